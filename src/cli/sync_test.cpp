// The pure rules of the work-folder commands and the folder sync (sizes,
// destinations, conflict names, which manifest names are safe), and a sync
// against a loopback peer that lists hostile names or a very large folder.
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "cli/sync.h"
#include "cli/work.h"
#include "config/config.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"

namespace pelmar::cli {
namespace {

TEST(WorkRules, HumanSize) {
  struct Case {
    int64_t bytes;
    const char* shown;
  } cases[] = {{0, "0B"},
               {5, "5B"},
               {1023, "1023B"},
               {1024, "1.0K"},
               {1536, "1.5K"},
               {1048575, "1024.0K"},
               {1048576, "1.0M"},
               {9437184, "9.0M"},
               {1073741823, "1024.0M"},
               {1073741824, "1.0G"},
               {int64_t{5} << 40, "5120.0G"}};
  for (const Case& c : cases) EXPECT_EQ(humanSize(c.bytes), c.shown) << c.bytes;
}

TEST(WorkRules, Destinations) {
  struct Case {
    const char *local, *dest, *want;
  } puts[] = {{"a.txt", "docs/", "docs/a.txt"}, {"a.txt", ".", "a.txt"},       {"dir/a.txt", "/x/", "x/a.txt"},
              {"a.txt", "b.txt", "b.txt"},      {"a.txt", "docs/.", "docs/."}, {"a.txt", "/", "a.txt"}};
  for (const auto& c : puts) EXPECT_EQ(putDestination(c.local, c.dest), c.want) << c.local << " " << c.dest;

  struct Last {
    const char *path, *want;
  } lasts[] = {{"x/y.txt", "y.txt"}, {"x/y/", "y"}, {"", "."}, {"/", "/"}, {"y", "y"}};
  for (const auto& c : lasts) EXPECT_EQ(lastElement(c.path), c.want) << c.path;

  testkit::TempDir top("cli-dest");
  std::filesystem::create_directories(top.path() / "out");
  EXPECT_EQ(getDestination("x/y.txt", ""), "y.txt");
  EXPECT_EQ(getDestination("x/y.txt", top.str("out")), top.str("out") + "/y.txt");
  EXPECT_EQ(getDestination("x/y.txt", top.str("file")), top.str("file"));
}

TEST(SyncRules, ConflictNames) {
  const std::set<std::string> taken = {"notes (local).txt", "notes (local 2).txt"};
  auto isTaken = [&](const std::string& n) { return taken.count(n) > 0; };
  struct Case {
    const char *name, *want;
  } cases[] = {{"archive.tar.gz", "archive.tar (local).gz"},
               {".pelmarignore", ".pelmarignore (local)"},
               {"notes.txt", "notes (local 3).txt"},
               {"docs/readme", "docs/readme (local)"},
               {"a.b/c", "a.b/c (local)"},
               {"docs/.env", "docs/.env (local)"}};
  for (const Case& c : cases) EXPECT_EQ(conflictName(c.name, "local", isTaken), c.want) << c.name;
  EXPECT_EQ(conflictName("notes.txt", "local", [](const std::string& n) { return n == "notes (local).txt"; }),
            "notes (local 2).txt");
}

TEST(SyncRules, ManifestNamesThatLeaveTheFolderAreRefused) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"a.txt", true},
      {"sub/dir/b.bin", true},
      {".pelmarignore", true},
      {"x..y", true},
      {std::string(255, 'n'), true},
      {"../evil", false},
      {"a/../../evil", false},
      {"..", false},
      {"/etc/x", false},
      {"a\\b", false},
      {"a//b", false},
      {"a/./b", false},
      {"", false},
      {std::string("a\0b", 3), false},
      {std::string(256, 'n'), false},
      {std::string(4000, 'n'), false},
      {"d/" + std::string(4000, 'n'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(safeName(c.name), c.safe) << c.name.substr(0, 40);
}

// A local service whose folder manifest lists what the test says, and that
// records every other request.
class FakeManifest : public ::testing::Test {
 protected:
  void SetUp() override {
    top.Write("data/config.json", R"({"language":"en"})");
    env.Set("PELMAR_DIR", top.str("data"));
    env.Set("PELMAR_PROJECT", std::nullopt);
    ASSERT_TRUE(config::Load().ok());
  }
  Target target() const {
    Target t;
    t.local = "127.0.0.1:" + std::to_string(peer.port());
    return t;
  }
  syncState state() const {
    syncState s;
    s.Folder.ID = "f0123456789ab";
    s.Folder.Path = "reports";
    return s;
  }

  testkit::TempDir top{"cli-manifest"};
  testkit::ScopedEnv env;
  std::string manifestBody;
  std::mutex mu;
  std::vector<std::string> others;
  std::string ifMatch;
  testkit::TestServer peer{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.method == "GET" && r.target.rfind("/_velmont/api/folders/f0123456789ab", 0) == 0) {
      c.Write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(manifestBody.size()) + "\r\nConnection: close\r\n\r\n" + manifestBody);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      others.push_back(r.method + " " + r.target);
      if (r.method == "DELETE") ifMatch = r.header.count("if-match") ? r.header.at("if-match") : "<none>";
    }
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nbytes");
  }};
};

TEST_F(FakeManifest, HostileNamesRefuseTheWholeSync) {
  for (const std::string& bad : {std::string("../evil"), std::string("/etc/x"), std::string("a\\b"),
                                 std::string(4000, 'n'), std::string("ok/../../evil")}) {
    SCOPED_TRACE(bad.substr(0, 20));
    const std::string folder = top.str("pulled");
    std::filesystem::create_directories(folder);
    manifestBody =
        R"({"folder":{"id":"f0123456789ab","path":"reports"},"files":[{"path":"good.txt","size":5,"etag":"e1"},)" +
        std::string(R"({"path":)") + base::json::Write(boost::json::value(bad)) + R"(,"size":5,"etag":"e2"}]})";
    syncState s = state();
    syncReport report;
    base::Status st = syncFolder(target(), folder, s, false, report);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Message().find("The server listed a file name that can't be used, so nothing was changed"),
              std::string::npos)
        << st.error().Message();
    // Nothing was fetched or written, inside the folder or beside it.
    EXPECT_TRUE(others.empty()) << others.front();
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    EXPECT_FALSE(std::filesystem::exists(top.str("evil")));
    EXPECT_TRUE(report.down.empty());
  }
}

TEST_F(FakeManifest, ALocalDeleteIsSentWithTheRecordedVersion) {
  const std::string folder = top.str("pulled");
  std::filesystem::create_directories(folder);
  manifestBody =
      R"({"folder":{"id":"f0123456789ab","path":"reports"},"files":[{"path":"gone.txt","size":5,"etag":"e1"}]})";
  syncState s = state();
  s.Files["gone.txt"] = syncedFile{"e1", 5, 1};
  syncReport report;
  ASSERT_TRUE(syncFolder(target(), folder, s, true, report).ok());
  EXPECT_EQ(ifMatch, "\"e1\"");
  ASSERT_FALSE(others.empty());
  EXPECT_EQ(others.front(), "DELETE /_velmont/api/work/file?path=reports%2Fgone.txt");
  EXPECT_EQ(report.removed, std::vector<std::string>{"gone.txt"});
  EXPECT_TRUE(s.Files.empty());
}

// A work folder in object storage answers a read with a redirect to the
// store: followed without the token or the project, with the version the
// redirect carries.
TEST(WorkOpen, ARedirectLeavesTheCredentialsBehind) {
  std::mutex mu;
  std::map<std::string, std::string> seen;
  testkit::TestServer store([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen = r.header;
    }
    c.Write("HTTP/1.1 200 OK\r\nETag: \"s3-etag\"\r\nContent-Length: 6\r\nConnection: close\r\n\r\nstored");
  });
  testkit::TestServer service([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.header.count("authorization") == 0) {
      c.Write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    c.Write("HTTP/1.1 302 Found\r\nETag: \"v7\"\r\nLocation: " + store.URL("/bucket/obj?X-Amz-Signature=abc") +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  });
  testkit::TempDir top("cli-redirect");
  Target t;
  t.Server = service.URL("");
  t.Token = "pelmar_pat_secret";
  t.Project = "p1";
  auto etag = workDownload(t, "docs/a.bin", top.str("a.bin"));
  ASSERT_TRUE(etag.ok()) << etag.error().Message();
  EXPECT_EQ(*etag, "v7");
  EXPECT_EQ(base::ReadFile(top.str("a.bin")).value_or(""), "stored");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.count("authorization"), 0u);
  EXPECT_EQ(seen.count("x-pelmar-project"), 0u);
  EXPECT_EQ(seen.count("x-pelmar-token"), 0u);
}

TEST_F(FakeManifest, AMillionEntriesAreRead) {
  std::string body = R"({"folder":{"id":"f0123456789ab","path":"reports"},"files":[)";
  body.reserve(64u << 20);
  for (int i = 0; i < 1000000; ++i) {
    if (i) body += ",";
    body += base::Format(R"({"path":"d%d/f%d.bin","size":%d,"etag":"e%d"})", i % 1000, i, i, i);
  }
  body += "]}";
  manifestBody = std::move(body);
  auto m = folderManifest(target(), "f0123456789ab");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->files.size(), 1000000u);
  EXPECT_EQ(m->files.at("d999/f999999.bin").Size, 999999);
  EXPECT_EQ(m->folder.Path, "reports");
}

}  // namespace
}  // namespace pelmar::cli
