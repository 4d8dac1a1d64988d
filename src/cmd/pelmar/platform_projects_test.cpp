// Platform projects through the built service: the picker opening a folder
// in the platform-only layout against the fake platform, and a server
// deployment refusing to link code to the platform.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "localdb/localdb.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/file.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"

namespace pelmar::cmd {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr const char* kID = "abc123def456";
constexpr const char* kToken = "pat-picker-e2e";

bj::value jsonOf(const std::string& body) {
  auto v = base::json::Parse(body);
  return v.ok() ? *v : bj::value();
}

std::string errorOf(const std::string& body) {
  bj::value v = jsonOf(body);
  const bj::value* e = v.is_object() ? v.as_object().if_contains("error") : nullptr;
  return e && e->is_string() ? std::string(e->as_string()) : body;
}

bj::array records(int n) {
  bj::array out;
  for (int i = 0; i < n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%05d", i);
    out.push_back(bj::object{{"id", id}, {"body", bj::object{{"n", i}}}, {"created_at", "2025-01-01T00:00:00Z"}});
  }
  return out;
}

// Signed out at the start, the folder stays as it is; opened from the
// picker once signed in, its tables are copied in whole and it becomes a
// local project.
TEST(PlatformProjects, ThePickerMovesAPlatformOnlyFolderIn) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  testkit::FakeLumbra fake("127.0.0.2");
  ASSERT_FALSE(fake.url().empty()) << fake.error();
  const std::string host = lumbra::normHost(fake.url());
  fake.State({{"tokens", bj::array{bj::object{{"access", kToken}}}},
              {"projects", bj::array{bj::object{{"id", kID},
                                                {"name", "Old shop"},
                                                {"kind", "ops_console"},
                                                {"site_list", bj::array{bj::object{{"id", "s1"}}}}}}},
              {"tables", bj::object{{kID, bj::array{bj::object{{"id", "t1"}, {"key", "orders"}}}}}},
              {"records", bj::object{{std::string(kID) + "/t1", records(1500)}}}});

  testkit::TempDir top("picker-e2e");
  const std::string data = top.str("data");
  const std::string dir = data + "/backends/" + kID;
  top.Write("data/config.json", bj::serialize(bj::object{{"language", "en"}, {"lumbra", host}}));
  top.Write("data/backends/" + std::string(kID) + "/.lumbra/state.json",
            bj::serialize(bj::object{{"site_id", std::string(kID) + "/s1"}, {"api_host", host}}));
  top.Write("data/backends/" + std::string(kID) + "/index.html", "<p>site</p>");

  testkit::Service::Options opts;
  opts.program = PELMAR_PROGRAM;
  opts.dataDir = data;
  auto svc = std::make_unique<testkit::Service>(opts);
  ASSERT_FALSE(svc->url().empty()) << svc->error();
  const std::string use = R"({"action":"use","project_id":")" + std::string(kID) + "\"}";

  // Signed out: it is refused, and nothing changes.
  auto [status, body] = svc->API("POST", "setup", use);
  EXPECT_NE(status, 200) << body;
  EXPECT_EQ(errorOf(body), "This project's data is still on lumbra (" + host +
                               "): connect lumbra in Settings → Connections first, and it will be moved to this "
                               "computer when you open it");
  EXPECT_TRUE(lumbra::IsLegacyDir(dir));
  EXPECT_FALSE(fs::exists(data + "/workspaces/" + kID + "/data.db"));

  // Signed in, as the settings would store it.
  {
    testkit::ScopedEnv env("PELMAR_DIR", data);
    ASSERT_TRUE(lumbra::StoreStaticToken(host, kToken).ok());
  }
  std::tie(status, body) = svc->API("POST", "setup", use);
  ASSERT_EQ(status, 200) << body;
  EXPECT_FALSE(lumbra::IsLegacyDir(dir));
  auto meta = lumbra::ReadProject(dir);
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  EXPECT_EQ(meta->project_id, kID);
  EXPECT_EQ(meta->name, "Old shop");
  // It is the open project now.
  bj::value st = jsonOf(svc->API("GET", "status").second);
  ASSERT_TRUE(st.is_object());
  EXPECT_EQ(st.at("backend").at("project_id"), kID);

  // Every record, read from the store the service wrote once it has stopped.
  svc.reset();
  auto db = localdb::Open(data + "/workspaces/" + kID + "/data.db");
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto dump = (*db)->Dump("orders");
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  EXPECT_EQ(dump->size(), 1500u);
}

// A server deployment keeps its projects' code itself.
TEST(PlatformProjects, AServerDeploymentLinksNoCodeToThePlatform) {
  testkit::TempDir top("server-remote");
  testkit::Service::Options opts;
  opts.program = PELMAR_PROGRAM;
  opts.dataDir = top.str("data");
  opts.server = true;
  testkit::Service svc(opts);
  ASSERT_FALSE(svc.url().empty()) << svc.error();
  const std::string cli(base::TrimSpace(testkit::ReadFile(top.path() / "data" / "cli-token")));
  ASSERT_FALSE(cli.empty());
  const std::string body = "{}";
  auto [status, answer] = svc.Call(
      "POST /_velmont/api/setup/remote HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\nX-Pelmar-Token: " + cli +
      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body);
  EXPECT_EQ(status, 400) << answer;
  EXPECT_EQ(errorOf(answer), "Projects on a server don't sync code to lumbra: the code is on this server");
}

}  // namespace
}  // namespace pelmar::cmd
