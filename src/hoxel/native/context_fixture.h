// What the context test files share: readers of the recorded model requests.
#pragma once

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <future>
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/complete.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/prompt.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace hoxel::native::context_testing {

namespace fs = std::filesystem;
namespace json = pelmar::base::json;
using pelmar::testkit::WriteFile;

// The system prompt of a recorded Chat Completions request.
inline std::string systemOf(const fakellm::Recorded& r) {
  auto v = json::Parse(r.body);
  if (!v.ok()) return "";
  // Returns at the first system message. Its content may be a plain string or an array of parts,
  // whose texts are joined.
  for (const bj::value& m : v->at("messages").as_array())
    if (m.at("role") == "system") {
      if (m.at("content").is_string()) return std::string(m.at("content").as_string());
      std::string out;
      for (const bj::value& p : m.at("content").as_array()) out += std::string(p.at("text").as_string());
      return out;
    }
  return "";
}

// The text of the last user message of a recorded request.
inline std::string lastUserText(const fakellm::Recorded& r) {
  auto v = json::Parse(r.body);
  if (!v.ok()) return "";
  std::string out;
  for (const bj::value& m : v->at("messages").as_array()) {
    if (m.at("role") != "user") continue;
    if (m.at("content").is_string()) {
      // Each later user message overwrites out, so the last one remains when the loop ends.
      out = std::string(m.at("content").as_string());
      continue;
    }
    // Drops the text of the earlier message before the parts of this one are added.
    out.clear();
    for (const bj::value& p : m.at("content").as_array())
      if (p.at("type") == "text") out += std::string(p.at("text").as_string());
  }
  return out;
}

// Checks that needle is present and returns its offset, so callers can also compare the order of
// sections. The check does not stop the test: after a miss the result is npos, which is larger
// than any real offset. The failure text shows only the first 200 bytes of the needle.
inline size_t at(const std::string& hay, const std::string& needle) {
  size_t p = hay.find(needle);
  EXPECT_NE(p, std::string::npos) << "missing: " << needle.substr(0, 200);
  return p;
}

}  // namespace hoxel::native::context_testing
