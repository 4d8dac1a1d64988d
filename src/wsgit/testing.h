// Helpers of the package's tests: a time limit for calls, an error's text,
// a file's content.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"

namespace pelmar::wsgit::testing {

inline base::Context deadline() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

// The message of a failure; "" for a success.
inline std::string errText(const base::Status& s) { return s.ok() ? "" : s.error().Message(); }
template <typename T>
std::string errText(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().Message();
}

// The file's content; "<missing>" when it can't be read.
inline std::string read(const std::filesystem::path& p) {
  auto body = base::ReadFile(p);
  return body.ok() ? *body : "<missing>";
}

}  // namespace pelmar::wsgit::testing
