// Test fixtures of the table subsystem: a ready project with declared tables
// on either records-store backend, and a page renderer that records the
// notices it is given.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "localdb/localdb.h"
#include "localsite/fake.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "testkit/postgres.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::testing {

using localsite::FakeRenderer;

// The data folder's own SQLite file per project.
struct SQLiteData {
  static constexpr const char* kName = "SQLite";
  static std::string Unavailable() { return ""; }
  static std::string URL() { return ""; }
};

// The shared PostgreSQL store of the test server.
struct PostgresData {
  static constexpr const char* kName = "PostgreSQL";
  static std::string Unavailable() { return testkit::PgUnavailable(); }
  static std::string URL() { return testkit::PgAddress(); }
};

using DataBackends = ::testing::Types<SQLiteData, PostgresData>;

struct DataBackendNames {
  template <typename T>
  static std::string GetName(int) {
    return T::kName;
  }
};

// A ready project "p-<n>" with a folder, a fake renderer and declared tables;
// fill registers the handlers its core serves (the records' attach steps
// unless told otherwise).
class TableProject {
 public:
  explicit TableProject(const std::string& databaseURL = "", std::function<void(Registry&)> fill = registerProjectSteps)
      : ts(std::move(fill), [databaseURL](config::Config& c) { c.DatabaseURL = databaseURL; }) {
    id = testkit::Unique("p");
    view = ts.readyProject(id);
    root = view.P().ws.Dir;
    std::filesystem::create_directories(root);
    site = std::make_shared<FakeRenderer>();
    view.P().site = site;
  }
  ~TableProject() {
    if (view.C().cfg->DatabaseURL.empty())
      (void)localdb::Close(view.C().cfg->Dir + "/workspaces/" + id + "/data.db");  // this case's own file
  }

  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories((std::filesystem::path(root) / rel).parent_path());
    std::ofstream(std::filesystem::path(root) / rel) << text;
  }
  void declare(const std::string& key) const {
    write("tables/" + key + ".json", R"({"name":")" + key + R"(","json_schema":{"type":"object"}})");
  }

  // An API request to this project.
  http::Recorder api(const std::string& method, const std::string& target, const std::string& body = "") const {
    http::Request r = apiRequest(method, "/_velmont/api/" + target, body);
    r.header.Set("X-Pelmar-Project", id);
    return ts.serve(r);
  }

  TestServer ts;
  std::string id;
  Server view;
  std::string root;
  std::shared_ptr<FakeRenderer> site;
};

// The decoded body of an answer.
inline boost::json::value bodyOf(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  return v.ok() ? *v : boost::json::value();
}

inline std::string errorOf(const http::Recorder& w) {
  boost::json::value v = bodyOf(w);
  if (!v.is_object() || !v.get_object().contains("error")) return "(no error) " + w.body();
  return std::string(v.at("error").get_string());
}

}  // namespace pelmar::server::testing
