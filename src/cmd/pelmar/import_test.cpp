// A project moved into a team server end to end: the built service in a
// server deployment on loopback, the bundle uploaded in chunks and imported,
// on SQLite and on PostgreSQL; the same routes on a single computer.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json.h"
#include "bundle/bundle.h"
#include "testkit/file.h"
#include "testkit/need.h"
#include "testkit/postgres.h"
#include "testkit/service.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::cmd {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

bj::value jsonOf(const std::string& body) {
  auto v = base::json::Parse(body);
  return v.ok() ? *v : bj::value();
}

// A request of the command line on the server machine (an admin).
std::pair<int, std::string> asCLI(const testkit::Service& svc, const std::string& token, const std::string& method,
                                  const std::string& target, const std::string& body = "") {
  return svc.Call(method + " /_velmont/api/" + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\n" +
                  "X-Pelmar-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

std::string bundleOf(const std::string& id) {
  std::string out;
  auto w = bundle::Writer::Open([&](std::string_view d) {
    out.append(d);
    return base::Ok();
  });
  EXPECT_TRUE(w.ok());
  const std::string meta = "{\"project_id\":\"" + id + "\",\"name\":\"Sales\"}";
  EXPECT_TRUE((*w)->AddBytes("manifest.json", "{\"version\":1," + meta.substr(1), 0644, {}).ok());
  std::string rows;
  for (int i = 0; i < 3; ++i) bundle::AppendRow(rows, {"r" + std::to_string(i), "{\"n\":1}", "", ""});
  EXPECT_TRUE((*w)->AddBytes("tables/orders.jsonl", rows, 0644, {}).ok());
  EXPECT_TRUE((*w)->AddBytes("code/.pelmar/project.json", meta, 0644, {}).ok());
  EXPECT_TRUE((*w)->AddBytes("code/big.txt", std::string(3 << 20, 'x'), 0644, {}).ok());  // more than one piece
  EXPECT_TRUE((*w)->AddBytes("workspace/chats/c1.jsonl", "{}\n", 0644, {}).ok());
  EXPECT_TRUE((*w)->Close().ok());
  return out;
}

// Moves a bundle into a fresh server deployment (with the database given)
// through the chunk routes and the import, and checks what arrived.
void moveIn(const std::string& database) {
  testkit::TempDir top("import-e2e");
  top.Write("data/config.json", "{\"language\":\"en\"}");
  testkit::Service::Options opts;
  opts.program = PELMAR_PROGRAM;
  opts.dataDir = top.str("data");
  opts.server = true;
  if (!database.empty()) opts.env.push_back("PELMAR_DATABASE_URL=" + database);
  testkit::Service svc(opts);
  ASSERT_FALSE(svc.url().empty()) << svc.error();
  const std::string cli = testkit::ReadFile(top.str("data/cli-token"));
  ASSERT_FALSE(cli.empty());

  // The upload, in pieces (smaller than the server's largest).
  const std::string bytes = bundleOf("sales-e2e");
  auto [status, body] = asCLI(svc, cli, "POST", "chunks", "{\"size\":" + std::to_string(bytes.size()) + "}");
  ASSERT_EQ(status, 200) << body;
  const std::string id(jsonOf(body).at("id").as_string());
  const size_t piece = 1 << 20;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    std::tie(status, body) =
        asCLI(svc, cli, "PUT", "chunks/" + id + "?offset=" + std::to_string(at), bytes.substr(at, piece));
    ASSERT_EQ(status, 200) << body;
  }

  // The import, and its job to its end.
  std::tie(status, body) = asCLI(svc, cli, "POST", "setup/import", "{\"chunk\":\"" + id + "\",\"replace\":\"\"}");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(jsonOf(body).at("job"), bj::value(id));
  bj::value job;
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        job = jsonOf(asCLI(svc, cli, "GET", "setup/import/status?job=" + id).second);
        return job.is_object() && job.at("state") != "running";
      },
      60s))
      << svc.log();
  ASSERT_EQ(job.at("state"), "done") << base::json::Write(job);
  EXPECT_EQ(base::json::Write(job.at("result").at("counts")),
            "{\"tables\":1,\"rows\":3,\"work\":0,\"chats\":1,\"files\":0}");

  // The project is the server's, and its default; its records are where the
  // server keeps records.
  EXPECT_EQ(testkit::ReadFile(top.str("data/backends/sales-e2e/.pelmar/project.json")),
            "{\"project_id\":\"sales-e2e\",\"name\":\"Sales\"}");
  EXPECT_EQ(jsonOf(testkit::ReadFile(top.str("data/config.json"))).at("backend"), "sales-e2e");
  if (database.empty()) {
    EXPECT_TRUE(std::filesystem::exists(top.str("data/workspaces/sales-e2e/data.db")));
  } else {
    testkit::PgSession pg(database);
    EXPECT_EQ(pg.Exec("SELECT count(*) FROM pelmar_records WHERE project = $1", {"sales-e2e"}), "3");
  }

  std::tie(status, body) = asCLI(svc, cli, "GET", "setup/import/status?job=c0123456789abcdef01234567");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(jsonOf(body).at("error"), "No such import (did the server restart? move it again)");
}

TEST(ProjectMove, ABundleUploadedInChunksIsImportedIntoAFreshTeamServer) { moveIn(""); }

TEST(ProjectMove, ABundleUploadedInChunksIsImportedIntoATeamServerOnPostgres) {
  PELMAR_NEED_PART(testkit::PgUnavailable());
  moveIn(testkit::PgAddress());
}

TEST(ProjectMove, ADesktopImportsNothing) {
  testkit::TempDir top("import-e2e");
  top.Write("data/config.json", "{\"language\":\"en\"}");
  testkit::Service::Options opts;
  opts.program = PELMAR_PROGRAM;
  opts.dataDir = top.str("data");
  testkit::Service svc(opts);
  ASSERT_FALSE(svc.url().empty()) << svc.error();
  auto [status, body] = svc.API("GET", "setup/import?project_id=p1&name=Sales");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(jsonOf(body).at("error"), "Only a team server can import projects");
}

}  // namespace
}  // namespace pelmar::cmd
