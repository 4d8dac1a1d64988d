// The pure rules of the work-folder commands and the folder sync (sizes,
// destinations, conflict names, which manifest names are safe), and a sync
// against a loopback peer that lists hostile names or a very large folder.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "cli/sync.h"
#include "cli/work.h"
#include "config/config.h"
#include "http/http.h"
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

// The command line of a sync test: a data folder of its own and no project
// named, syncing the folder "reports" with a loopback service.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    top.Write("data/config.json", R"({"language":"en"})");
    env.Set("PELMAR_DIR", top.str("data"));
    env.Set("PELMAR_PROJECT", std::nullopt);
    ASSERT_TRUE(config::Load().ok());
  }
  // The service at port as the service on this computer.
  static Target localAt(int port) {
    Target t;
    t.local = "127.0.0.1:" + std::to_string(port);
    return t;
  }
  static syncState state() {
    syncState s;
    s.Folder.ID = "f0123456789ab";
    s.Folder.Path = "reports";
    return s;
  }

  testkit::TempDir top{"cli-sync"};
  testkit::ScopedEnv env;
};

// A local service whose folder manifest lists what the test says, and that
// records every other request.
class FakeManifest : public SyncTest {
 protected:
  Target target() const { return localAt(peer.port()); }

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

// A local service holding one artifact folder ("reports") in memory: its
// manifest, reads, plain uploads and deletions with their version
// conditions, and a hook that sees each request before it is answered.
class FakeFolder : public SyncTest {
 protected:
  struct served {
    std::string etag, body;
  };
  Target target() const { return localAt(peer.port()); }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> lock(mu);
    return log;
  }

  void hook(std::function<void(const testkit::TestRequest&)> f) {
    std::lock_guard<std::mutex> lock(mu);
    onRequest = std::move(f);
  }

  // The service's side, guarded by mu: the files by name in the folder, the
  // uploads and deletions in order, the names whose writes fail, the last
  // copy report's body, and the hook.
  std::mutex mu;
  std::map<std::string, served> files;
  std::vector<std::string> log;
  int versions = 0;
  std::set<std::string> refused;
  std::string copyReport;
  std::function<void(const testkit::TestRequest&)> onRequest;
  testkit::TestServer peer{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    std::function<void(const testkit::TestRequest&)> hook;
    {
      std::lock_guard<std::mutex> lock(mu);
      hook = onRequest;
    }
    if (hook) hook(r);
    std::lock_guard<std::mutex> lock(mu);
    const std::string prefix = "/_velmont/api/";
    const std::string route = r.target.substr(prefix.size());
    if (r.method == "GET" && route == "folders/f0123456789ab") {
      boost::json::array list;
      for (const auto& [n, f] : files)
        list.push_back(
            boost::json::object{{"path", n}, {"size", static_cast<int64_t>(f.body.size())}, {"etag", f.etag}});
      c.Respond(200, {},
                base::json::Write(boost::json::value(
                    boost::json::object{{"folder", boost::json::object{{"id", "f0123456789ab"}, {"path", "reports"}}},
                                        {"files", std::move(list)}})));
      return;
    }
    if (route == "work/upload-url") return c.Respond(200, {}, R"({"url":""})");
    const std::string filePrefix = "work/file?path=reports%2F";
    if (route.rfind(filePrefix, 0) == 0) {
      const std::string name = http::QueryUnescape(route.substr(filePrefix.size())).value_or("");
      auto f = files.find(name);
      auto header = [&](const char* k) { return r.header.count(k) ? r.header.at(k) : ""; };
      const bool holds =
          header("if-match").empty() || (f != files.end() && header("if-match") == "\"" + f->second.etag + "\"");
      const bool fresh = header("if-none-match") != "*" || f == files.end();
      log.push_back(r.method + " " + name);
      if (!holds || !fresh) return c.Respond(412, {}, R"({"error":"changed"})");
      if (refused.count(name)) return c.Respond(500, {}, R"({"error":"the disk is full"})");
      if (r.method == "GET" && f != files.end())
        return c.Respond(200, {{"ETag", "\"" + f->second.etag + "\""}}, f->second.body);
      if (r.method == "DELETE") {
        files.erase(name);
        return c.Respond(200, {}, R"({"ok":true})");
      }
      if (r.method == "PUT") {
        served& now = files[name];
        now = served{"v" + std::to_string(++versions), r.body};
        return c.Respond(
            200, {},
            base::json::Write(boost::json::value(boost::json::object{
                {"path", "reports/" + name}, {"size", static_cast<int64_t>(r.body.size())}, {"etag", now.etag}})));
      }
    }
    const std::string statPrefix = "work/stat?path=reports%2F";
    if (r.method == "GET" && route.rfind(statPrefix, 0) == 0) {
      const std::string name = http::QueryUnescape(route.substr(statPrefix.size())).value_or("");
      auto f = files.find(name);
      if (f == files.end()) return c.Respond(404, {}, R"({"error":"no such file"})");
      return c.Respond(200, {},
                       base::json::Write(
                           boost::json::value(boost::json::object{{"path", "reports/" + name},
                                                                  {"size", static_cast<int64_t>(f->second.body.size())},
                                                                  {"etag", f->second.etag}})));
    }
    if (r.method == "POST" && route == "folders/f0123456789ab/copy") {
      copyReport = r.body;
      return c.Respond(200, {}, "{}");
    }
    c.Respond(404, {}, R"({"error":"no such route"})");
  }};
};

// A file the push cannot read once its deletions and some uploads went out:
// the push fails naming the file, the state records what went through, and
// the next push sends only what was not sent, with no conflict copies.
TEST_F(FakeFolder, AnUnreadableUploadStopsThePushAndKeepsWhatWentThrough) {
  files["a.txt"] = served{"e1", "old"};
  files["gone.txt"] = served{"e2", "gone"};
  const std::string folder = top.str("pulled");
  top.Write("pulled/a.txt", "a, edited");
  top.Write("pulled/b.txt", "b");
  top.Write("pulled/c.txt", "c");
  syncState s = state();
  s.Files["a.txt"] = syncedFile{"e1", 3, 1};
  s.Files["gone.txt"] = syncedFile{"e2", 4, 1};
  ASSERT_TRUE(s.save(folder).ok());
  // b.txt goes away while a.txt is on its way up.
  hook([&](const testkit::TestRequest& r) {
    if (r.method == "PUT" && r.target.find("a.txt") != std::string::npos)
      std::filesystem::rename(top.path() / "pulled/b.txt", top.path() / "b.txt.away");
  });

  syncReport report;
  base::Status st = syncFolder(target(), folder, s, true, report);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find(folder + "/b.txt"), std::string::npos) << st.error().Message();
  EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE gone.txt", "PUT a.txt"}));
  EXPECT_EQ(report.removed, std::vector<std::string>{"gone.txt"});
  EXPECT_EQ(report.up, std::vector<std::string>{"a.txt"});
  auto saved = loadSync(folder);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(saved->Files.size(), 1u);
  ASSERT_TRUE(saved->Files.count("a.txt"));
  EXPECT_EQ(saved->Files["a.txt"].ETag, "v1");
  EXPECT_EQ(saved->Files["a.txt"].Size, 9);

  hook(nullptr);
  std::filesystem::rename(top.path() / "b.txt.away", top.path() / "pulled/b.txt");
  syncReport again;
  st = syncFolder(target(), folder, *saved, true, again);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(sent(), (std::vector<std::string>{"DELETE gone.txt", "PUT a.txt", "PUT b.txt", "PUT c.txt"}));
  EXPECT_EQ(again.up, (std::vector<std::string>{"b.txt", "c.txt"}));
  EXPECT_TRUE(again.conflicts.empty()) << again.conflicts.front();
  EXPECT_TRUE(again.down.empty()) << again.down.front();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(files["a.txt"].body, "a, edited");
  EXPECT_EQ(files["b.txt"].body, "b");
  EXPECT_EQ(files.count("gone.txt"), 0u);
}

// A push of several uploads, one of which the service refuses: the push
// fails with that refusal and records every upload that went through, so the
// next push sends exactly what did not go up, with no conflict copies. When
// the first is refused, nothing else is sent.
TEST_F(FakeFolder, ARefusedUploadAmongSeveralKeepsEveryOneThatWentThrough) {
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt", "h.txt"};
  for (const char* refusedName : {"a.txt", "c.txt", "h.txt"}) {
    SCOPED_TRACE(refusedName);
    const std::string folder = top.str(std::string("pulled-") + refusedName);
    syncState s = state();
    {
      std::lock_guard<std::mutex> lock(mu);
      files.clear();
      log.clear();
      refused = {refusedName};
      for (const std::string& n : names) {
        files[n] = served{"old-" + n, "old"};
        s.Files[n] = syncedFile{"old-" + n, 3, 1};
      }
    }
    for (const std::string& n : names) top.Write("pulled-" + std::string(refusedName) + "/" + n, n + ", edited");
    ASSERT_TRUE(s.save(folder).ok());

    syncReport report;
    base::Status st = syncFolder(target(), folder, s, true, report);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "the disk is full");
    auto saved = loadSync(folder);
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
    std::vector<std::string> recorded, left;
    {
      std::lock_guard<std::mutex> lock(mu);
      std::multiset<std::string> puts;
      for (const std::string& line : log) puts.insert(line);
      for (const std::string& n : names) {
        SCOPED_TRACE(n);
        EXPECT_LE(puts.count("PUT " + n), 1u);
        const syncedFile& rec = saved->Files.at(n);
        // Recorded exactly when the service stored it.
        if (files[n].body == n + ", edited") {
          EXPECT_EQ(rec.ETag, files[n].etag);
          EXPECT_EQ(rec.Size, static_cast<int64_t>(n.size() + 8));
          recorded.push_back(n);
        } else {
          EXPECT_EQ(rec, (syncedFile{"old-" + n, 3, 1}));
          left.push_back(n);
        }
      }
      if (std::string(refusedName) == "a.txt") {
        EXPECT_EQ(log, std::vector<std::string>{"PUT a.txt"});
      }
      log.clear();
      refused.clear();
    }
    EXPECT_EQ(report.up, recorded);
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(left.front(), refusedName);

    syncReport again;
    st = syncFolder(target(), folder, *saved, true, again);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(again.up, left);
    EXPECT_TRUE(again.conflicts.empty()) << again.conflicts.front();
    std::vector<std::string> sentAgain = sent();
    std::sort(sentAgain.begin(), sentAgain.end());
    std::vector<std::string> wanted;
    for (const std::string& n : left) wanted.push_back("PUT " + n);
    EXPECT_EQ(sentAgain, wanted);
  }
}

// A file changed on the server while the push is under way goes up as a
// conflict copy and the server's version comes down under its name; the
// uploads around it go through and are recorded as usual.
TEST_F(FakeFolder, AFileChangedOnTheServerDuringThePushKeepsBothCopies) {
  const std::string folder = top.str("pulled");
  syncState s = state();
  for (const std::string n : {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"}) {
    files[n] = served{"old-" + n, "old"};
    s.Files[n] = syncedFile{"old-" + n, 3, 1};
    top.Write("pulled/" + n, n + ", mine");
  }
  ASSERT_TRUE(s.save(folder).ok());
  // Someone else writes c.txt while the first upload is on its way.
  hook([&](const testkit::TestRequest& r) {
    if (r.method != "PUT" || r.target.find("a.txt") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(mu);
    files["c.txt"] = served{"theirs", "c.txt, theirs"};
  });

  syncReport report;
  base::Status st = syncFolder(target(), folder, s, true, report);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(report.up, (std::vector<std::string>{"a.txt", "b.txt", "c (local).txt", "d.txt", "e.txt"}));
  EXPECT_EQ(report.down, std::vector<std::string>{"c.txt"});
  EXPECT_EQ(report.conflicts,
            std::vector<std::string>{
                "c.txt changed on both sides: the server's copy keeps the name, yours was pushed as c (local).txt"});
  EXPECT_EQ(base::ReadFile(top.path() / "pulled/c.txt").value_or(""), "c.txt, theirs");
  EXPECT_EQ(base::ReadFile(top.path() / "pulled/c (local).txt").value_or(""), "c.txt, mine");
  auto saved = loadSync(folder);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(files["c.txt"].body, "c.txt, theirs");
    EXPECT_EQ(files["c (local).txt"].body, "c.txt, mine");
    EXPECT_EQ(saved->Files.size(), 6u);
    for (const auto& [n, f] : files) EXPECT_EQ(saved->Files[n].ETag, f.etag) << n;
  }
  hook(nullptr);
  syncReport again;
  ASSERT_TRUE(syncFolder(target(), folder, *saved, true, again).ok());
  EXPECT_TRUE(again.up.empty() && again.down.empty() && again.conflicts.empty() && again.removed.empty());
}

// A sync that fails before it has moved anything leaves the state file as it was.
TEST_F(FakeFolder, AFailureBeforeAnyTransferLeavesTheStateAlone) {
  files["a.txt"] = served{"e1", "old"};
  refused.insert("a.txt");
  const std::string folder = top.str("pulled");
  top.Write("pulled/a.txt", "a, edited");
  syncState s = state();
  s.Folder.Path = "an older place";
  s.Files["a.txt"] = syncedFile{"e1", 3, 1};
  ASSERT_TRUE(s.save(folder).ok());
  const std::string before = base::ReadFile(top.path() / "pulled/.pelmar/sync.json").value_or("");
  syncReport report;
  base::Status st = syncFolder(target(), folder, s, true, report);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "the disk is full");
  EXPECT_EQ(base::ReadFile(top.path() / "pulled/.pelmar/sync.json").value_or(""), before);
}

// The files the rules keep here reach the copy report, also those inside
// folders the sync does not enter; dot entries never do, and an entry of a
// kept folder that cannot be read fails nothing.
TEST_F(FakeFolder, TheCopyReportListsTheKeptFiles) {
  const std::string folder = top.str("pulled");
  top.Write("pulled/.pelmarignore", "*.tmp\n");
  top.Write("pulled/a.txt", "a");
  top.Write("pulled/scratch.tmp", "12345");
  top.Write("pulled/.hidden.tmp", "hidden");
  top.Write("pulled/drafts/d1.txt", "d1");
  top.Write("pulled/drafts/sub/d2.txt", "d2d2");
  top.Write("pulled/drafts/.dot.txt", "dot");
  top.Write("pulled/node_modules/x.js", "x");
  std::filesystem::create_symlink(top.path() / "nowhere", top.path() / "pulled/drafts/broken.txt");
  syncState s = state();
  syncReport report;
  base::Status st = syncFolder(target(), folder, s, true, report);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(report.up, (std::vector<std::string>{".pelmarignore", "a.txt"}));
  std::lock_guard<std::mutex> lock(mu);
  auto v = base::json::Parse(copyReport);
  ASSERT_TRUE(v.ok() && v->is_object()) << copyReport;
  std::vector<std::string> listed;
  for (const boost::json::value& f : v->at("files").as_array())
    listed.push_back(base::json::StringAt(f.as_object(), "path") + " " + std::to_string(f.at("size").as_int64()) +
                     (f.at("mtime").as_int64() > 0 ? "" : " no time"));
  EXPECT_EQ(listed, (std::vector<std::string>{"drafts/d1.txt 2", "drafts/sub/d2.txt 4", "node_modules/x.js 1",
                                              "scratch.tmp 5"}));
}

// A sync that changes nothing leaves the state file it read as it was (no
// new file put in its place); one that learns something new, or whose state
// was not read from that folder, writes it.
TEST_F(FakeFolder, OnlyASyncThatChangesSomethingWritesTheState) {
  const std::string folder = top.str("pulled");
  const std::filesystem::path stateFile = top.path() / "pulled/.pelmar/sync.json";
  top.Write("pulled/a.txt", "a");
  syncState first = state();
  syncReport pushed;
  ASSERT_TRUE(syncFolder(target(), folder, first, true, pushed).ok());
  ASSERT_EQ(pushed.up, std::vector<std::string>{"a.txt"});

  struct Case {
    const char* what;
    std::function<void(syncState&)> change;  // what differs from the state on disk
    bool written;
    std::string path;  // the folder's path in the state file afterwards
  };
  const Case cases[] = {
      {"nothing changed", [](syncState&) {}, false, "reports"},
      {"the folder moved on the server",
       [&](syncState& s) {
         s.Folder.Path = "an older place";
         ASSERT_TRUE(s.save(folder).ok());
       },
       true, "reports"},
      {"a state not read from this folder", [](syncState& s) { s.ReadFrom.clear(); }, true, "reports"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto loaded = loadSync(folder);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    c.change(*loaded);
    struct stat before {};
    ASSERT_EQ(::stat(stateFile.c_str(), &before), 0);
    syncReport report;
    base::Status st = syncFolder(target(), folder, *loaded, true, report);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_TRUE(report.up.empty() && report.down.empty() && report.removed.empty());
    struct stat after {};
    ASSERT_EQ(::stat(stateFile.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino != before.st_ino, c.written);
    auto saved = loadSync(folder);
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
    EXPECT_EQ(saved->Folder.Path, c.path);
    EXPECT_EQ(saved->Files.size(), 1u);
  }
}

// A local file cut short while its bytes are on their way fails the upload as
// a read of that file, not as a service out of reach.
TEST(WorkUpload, AFileCutShortWhileSentIsAReadError) {
  testkit::TempDir top("cli-shrink");
  const std::string file = top.str("big.bin");
  top.Write("big.bin", std::string(32u << 20, 'x'));

  // The store: takes the request's head, then, reading nothing more, sees the
  // file cut to nothing, and drains what still comes until the client stops.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  std::thread store([&] {
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::filesystem::resize_file(file, 0);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  });
  testkit::TestServer service([&](const testkit::TestRequest&, testkit::TestConn& c) {
    c.Respond(200, {}, R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/bucket/big.bin","headers":{}})");
  });
  Target t;
  t.local = "127.0.0.1:" + std::to_string(service.port());
  auto e = workUpload(t, file, "big.bin", "", false);
  store.join();
  ::close(lfd);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(base::Is(e.error(), base::Kind::kIO)) << e.error().Message();
  EXPECT_FALSE(base::Is(e.error(), base::Kind::kNotConnected)) << e.error().Message();
  EXPECT_EQ(e.error().Message().rfind("Couldn't read " + file + ", so it wasn't uploaded: the file got shorter", 0), 0u)
      << e.error().Message();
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
