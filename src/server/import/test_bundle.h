// Bundles for the import tests: written with the bundle writer into memory,
// read back from memory or from a file.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "bundle/bundle.h"

namespace pelmar::server::import::bundles {

// A source over bytes that outlive it.
inline bundle::Source over(const std::string& bytes) {
  auto at = std::make_shared<size_t>(0);
  return [&bytes, at](char* buf, size_t n) -> base::Result<size_t> {
    const size_t k = std::min(n, bytes.size() - *at);
    std::memcpy(buf, bytes.data() + *at, k);
    *at += k;
    return k;
  };
}

inline std::string writeBundle(const std::function<void(bundle::Writer&)>& fill) {
  std::string out;
  auto w = bundle::Writer::Open([&](std::string_view d) {
    out.append(d);
    return base::Ok();
  });
  EXPECT_TRUE(w.ok());
  fill(**w);
  EXPECT_TRUE((*w)->Close().ok());
  return out;
}

// The manifest and project metadata of a project id named name.
inline std::string manifestOf(const std::string& id, const std::string& name) {
  return "{\"version\":1,\"project_id\":\"" + id + "\",\"name\":\"" + name + "\",\"from\":\"box\"}";
}
inline std::string metaOf(const std::string& id, const std::string& name) {
  return "{\"project_id\":\"" + id + "\",\"name\":\"" + name + "\"}";
}

// A small whole bundle of project id: its code, one table of two rows, a
// chat and a local file.
inline std::string projectBundle(const std::string& id, const std::string& name) {
  return writeBundle([&](bundle::Writer& w) {
    ASSERT_TRUE(w.AddBytes("manifest.json", manifestOf(id, name), 0644, {}).ok());
    std::string rows;
    bundle::AppendRow(rows, {"o1", "{\"n\":1}", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
    bundle::AppendRow(rows, {"o2", "{\"n\":2}", "", ""});
    ASSERT_TRUE(w.AddBytes("tables/orders.jsonl", rows, 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("code/.pelmar/project.json", metaOf(id, name), 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("code/index.html", "<p>" + name + "</p>", 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("workspace/chats/c1.jsonl", "{}\n", 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("files/" + std::string(32, 'b') + ".pdf", "pdf of " + name, 0644, {}).ok());
  });
}

}  // namespace pelmar::server::import::bundles
