/*
 * Sends requests for the project return page through a test server that has one project folder,
 * "shop", and calls the sandbox header helper and the free-disk query directly. The fixture just
 * writes the project to disk; serving a valid request is what opens it.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "server/core.h"
#include "server/test_util.h"
#include "testkit/env.h"

namespace pelmar::server {
namespace {

namespace fs = std::filesystem;
using testing::localRequest;
using testing::TestServer;

class ProjectReturn : public ::testing::Test {
 protected:
  void SetUp() override {
    ts = std::make_unique<TestServer>([](Registry& reg) { registerCore(reg); });
    // The folder name has to equal the id in the request: "nope" has no folder here and gets the
    // 404 below.
    fs::path dir = ts->dir / "backends" / "shop" / ".pelmar";
    fs::create_directories(dir);
    std::ofstream(dir / "project.json") << R"({"project_id":"shop","name":"Shop"})";
  }
  std::unique_ptr<TestServer> ts;
};

TEST_F(ProjectReturn, RedirectsToTheProjectsOrigin) {
  // The escaped path is one query value and decodes to /orders?id=7. The project's base address
  // ends in a slash, so the handler drops the path's own first slash before joining them.
  auto w = ts->serve(localRequest("GET", "/_velmont/open?project=shop&path=/orders%3Fid%3D7"));
  EXPECT_EQ(w.code(), 303);
  EXPECT_EQ(w.sentHeader().Get("Location"), "http://shop.localhost:7799/orders?id=7");
  EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sentHeader().Get("Set-Cookie"), "");
  EXPECT_TRUE(openView(ts->s, "shop"));  // opened on the way
}

TEST_F(ProjectReturn, OneOriginForAllProjects) {
  // Held in an optional so that the variable is set while the request is served and put back
  // before the checks.
  std::optional<testkit::ScopedEnv> single(std::in_place, "PELMAR_SINGLE_ORIGIN", "1");
  auto w = ts->serve(localRequest("GET", "/_velmont/open?project=shop&path=/orders%3Fid%3D7"));
  single.reset();
  EXPECT_EQ(w.code(), 303);
  // With one shared origin the base address is empty, so the path alone is the target and the
  // cookie carries the project.
  EXPECT_EQ(w.sentHeader().Get("Location"), "/orders?id=7");
  EXPECT_EQ(w.sentHeader().Get("Set-Cookie"), "pelmar_project=shop; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
}

TEST_F(ProjectReturn, Refusals) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // null: not checked
  };
  // The method is checked first, then the id and path, then whether the project exists. "Shop"
  // fails as an id, while "nope" is a valid id and gets as far as the 404.
  const Case cases[] = {
      {"GET", "/_velmont/open?project=shop&path=//x.com", 400, "invalid project return\n"},
      {"GET", "/_velmont/open?project=shop&path=/a/../b", 400, "invalid project return\n"},
      {"GET", "/_velmont/open?project=shop&path=/_velmont/settings", 400, "invalid project return\n"},
      {"GET", "/_velmont/open?project=shop&path=", 400, "invalid project return\n"},
      {"GET", "/_velmont/open?project=shop", 400, "invalid project return\n"},
      {"GET", "/_velmont/open?project=Shop&path=/x", 400, "invalid project return\n"},
      {"GET", "/_velmont/open?project=nope&path=/x", 404, "{\"error\":\"This computer doesn't have project nope\"}\n"},
      {"POST", "/_velmont/open?project=shop&path=/x", 405, ""},
  };
  for (const Case& c : cases) {
    auto w = ts->serve(localRequest(c.method, c.target));
    EXPECT_EQ(w.code(), c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(w.body(), c.body) << c.target;
    }
  }
}

TEST(SandboxCSP, ByTheLastElementsExtension) {
  struct Case {
    const char* path;
    bool set;
  };
  const Case cases[] = {
      {"report.PDF", false},  {"a/b/report.pdf", false}, {"x.pdf/notes", true},
      {"x.pdf\\notes", true}, {"page.html", true},       {"noext", true},
  };
  for (const Case& c : cases) {
    http::Recorder w;
    // A value set beforehand tells "left alone" from "overwritten": a PDF keeps "old".
    w.header().Set("Content-Security-Policy", "old");
    setSandboxCSP(w, c.path, "sandbox");
    EXPECT_EQ(w.sentHeader().Get("Content-Security-Policy"), c.set ? "sandbox" : "old") << c.path;
  }
}

TEST(FreeDisk, MissingVolume) {
  EXPECT_EQ(freeDisk("/no/such/volume/here"), -1);
  EXPECT_GE(freeDisk(fs::temp_directory_path().string()), 0);
}

}  // namespace
}  // namespace pelmar::server
