// Storage settings, the choice of the work-folder backend and the move into
// object storage, against the fake object store of the workfs tests.
#include "server/work/storage.h"
#include "server/project/workfolder.h"

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "server/work/work_api.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "workfs/disk.h"
#include "workfs/linked.h"
#include "workfs/s3.h"
#include "workfs/testdata/fake_s3.h"

namespace pelmar::server::work {
namespace {

using namespace std::chrono_literals;
using testing::apiRequest;
using testing::TestServer;
namespace fs = std::filesystem;

std::string fakeScript() { return testkit::SourcePath("src/workfs/testdata/fake_s3.py"); }

// One fake store serves the whole suite, while each test gets a fresh server, home folder and view
// of the project "shop". homeEnv is declared before ts and so destroyed after it: the server is
// gone before the variable's guard ends.
class Storage : public ::testing::Test {
 protected:
  // Buckets "b" and "b2" exist in the store and any other name is unknown to it. The instance is
  // shared between tests, so a test that counts uploads works under a prefix of its own.
  static void SetUpTestSuite() { fake = new workfs::testing::FakeS3(fakeScript(), "AK", "SK", {"b", "b2"}); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }

  Storage()
      : ts([](Registry& reg) {
          registerCore(reg);
          registerProjectSteps(reg);
          registerWorkFolder(reg);
        }) {
    // HOME points into the test's own folder before any work folder is looked up, because the
    // desktop work folder is found under it as Pelmar/<name>.
    home = ts.dir / "home";
    homeEnv.Set("HOME", home.string());
    view = ts.readyProject("shop");
    fs::create_directories(view.P().ws.Dir);
  }
  testkit::ScopedEnv homeEnv;

  // An answer through the whole chain.
  http::Recorder call(const std::string& method, const std::string& path, const std::string& body = "") {
    // The header names the open project, so routing resolves to the same project as view, and what
    // a request changes can be checked through view.
    http::Request r = apiRequest(method, "/_velmont/api/" + path, body);
    r.header.Set("X-Pelmar-Project", "shop");
    return ts.serve(r);
  }
  // An answer of the settings handler itself (server deployments, whose
  // requests this build's guard refuses).
  http::Recorder direct(const std::string& method, const std::string& rest, const std::string& body = "") {
    // The path is the same for all calls; rest alone picks the subroute, "" for the settings and
    // "backup" for the copy. No project header is needed, since view is handed over directly.
    http::Request r = apiRequest(method, "/_velmont/api/settings/storage", body);
    http::Recorder w;
    apiStorage(view, w, r, rest);
    return w;
  }
  // Both arguments are pasted into the JSON unescaped. extra follows the last member and must
  // therefore begin with a comma: ,"prefix":"x" ends the body as "path_style":true,"prefix":"x"}}.
  static std::string s3Body(const std::string& bucket, const std::string& extra = "") {
    return R"({"s3":{"endpoint":")" + fake->Endpoint() + R"(","bucket":")" + bucket +
           R"(","access_key":"AK","secret_key":"SK","path_style":true)" + extra + "}}";
  }

  static workfs::testing::FakeS3* fake;
  TestServer ts;
  Server view;
  fs::path home;
};
workfs::testing::FakeS3* Storage::fake = nullptr;

// A body that is not JSON becomes null instead of stopping here. The value is returned by copy, so
// callers keep a member with auto, not with a reference into the temporary.
boost::json::value bodyOf(const http::Recorder& w) { return base::json::Parse(w.body()).value_or(nullptr); }
// Falls back to the raw body when there is no error member, so a failed comparison prints what the
// server really answered.
std::string errorOf(const http::Recorder& w) {
  auto v = bodyOf(w);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : w.body();
}

TEST_F(Storage, WithoutStorageTheWorkFolderIsTheDisk) {
  auto w = call("GET", "settings/storage");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"configured\":false,\"server\":false}\n");

  // The cast tells the concrete backends apart: a plain Disk here, a Linked once a store is
  // connected on a desktop.
  auto disk = std::dynamic_pointer_cast<workfs::Disk>(workFS(view));
  ASSERT_TRUE(disk);
  // The project has no display name here, so its folder is named by its id.
  EXPECT_EQ(disk->Root(), (home / "Pelmar" / "shop").string());
  EXPECT_EQ(workFilesDir(view), (home / "Pelmar" / "shop").string());
  // A view without a project has no work folder. apiWork relies on this null to answer 409 instead
  // of using a backend.
  EXPECT_EQ(workFS(noneView(view)), nullptr);
}

// The first use of a work folder in a process sweeps away the temporary files
// of writes an earlier run never finished.
TEST_F(Storage, FirstUseSweepsAbandonedWrites) {
  const fs::path dir = home / "Pelmar" / "shop";
  fs::create_directories(dir / "up");
  const fs::path left = dir / "up" / ".pelmar-write-123";
  // The leftover has to be in place before the first workFS call of this test, as that call is
  // what sets off the sweep.
  ASSERT_TRUE(base::WriteFileAtomic(left, std::string(1000, 'x'), 0600).ok());
  // Sets the modification time one day back and leaves the access time alone (UTIME_OMIT), so the
  // file does not look like a write still under way. This local ts hides the fixture's server
  // until the test ends.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), ts, 0), 0);
  ASSERT_TRUE(workFS(view));
  // The sweep need not be finished when workFS returns, so the test polls every 5 ms and gives up
  // after 20 seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(left) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(left));
}

TEST_F(Storage, TheWorkFolderFollowsARenameOfTheProject) {
  // Found once per display name, and again after the name changed (a change
  // of the project file is seen within a second).
  base::ManualClock clock;
  // The server outlives this test body and would be left with a pointer to a dead local clock. The
  // guard below is declared after the clock, so it runs first and puts the system clock back, also
  // when an ASSERT returns early.
  ts.s.C().clock = &clock;
  struct restore {
    base::Clock*& c;
    ~restore() { c = &base::SystemClock(); }
  } restoreClock{ts.s.C().clock};
  const fs::path meta = fs::path(view.P().ws.Dir) / ".pelmar" / "project.json";
  fs::create_directories(meta.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(meta, R"({"project_id":"shop","name":"Shop A"})", 0644).ok());
  // The lookup gives the path from the display name even though the folder does not exist yet; the
  // test creates it next.
  EXPECT_EQ(workFilesDir(view), (home / "Pelmar" / "Shop A").string());
  fs::create_directories(home / "Pelmar" / "Shop A");
  ASSERT_TRUE(base::WriteFileAtomic(home / "Pelmar" / "Shop A" / "kept.txt", "x", 0644).ok());
  EXPECT_EQ(workFilesDir(view), (home / "Pelmar" / "Shop A").string());
  ASSERT_TRUE(base::WriteFileAtomic(meta, R"({"project_id":"shop","name":"Shop B"})", 0644).ok());
  // The manual clock stands still by itself. Without this step the project file would not be due
  // for another check, and the old name could still be answered.
  clock.Advance(kProjectFileCheck);
  // This lookup is what carries out the rename on disk, as the kept file shows. A backend taken
  // afterwards must have the new root too, not one remembered for "Shop A".
  EXPECT_EQ(workFilesDir(view), (home / "Pelmar" / "Shop B").string());
  EXPECT_TRUE(fs::exists(home / "Pelmar" / "Shop B" / "kept.txt"));  // the folder moved with the name
  auto disk = std::dynamic_pointer_cast<workfs::Disk>(workFS(view));
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Root(), (home / "Pelmar" / "Shop B").string());
}

// Requests reading the storage settings (the work folder's backend, the
// settings answer) on many threads while one writer replaces and removes
// them: each read sees one whole record. Run under ThreadSanitizer
// (make tsan) to check the publication.
TEST_F(Storage, SettingsChangeWhileRequestsRead) {
  std::atomic<bool> stop{false};
  // Counts bad observations of all kinds, a foreign bucket as well as an answer other than 200, so
  // the readers need no assertions of their own.
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; i++)
    readers.emplace_back([&] {
      while (!stop) {
        // No settings at all is a valid reading, because the writer removes them between two
        // saves. The pointer is taken once and then tested, so both comparisons look at the same
        // record.
        if (auto now = storageSettings(view); now && now->Bucket != "b" && now->Bucket != "b2") torn++;
        // Between a DELETE and the next PUT the backend is the plain disk; the cast then gives
        // null and the check is skipped.
        if (auto l = std::dynamic_pointer_cast<workfs::Linked>(workFS(view));
            l && l->S3->Config().Bucket != "b" && l->S3->Config().Bucket != "b2")
          torn++;
        if (call("GET", "settings/storage").code() != 200) torn++;
      }
    });
  // Even rounds save "b" and odd ones "b2", so the bucket differs from one save to the next.
  // EXPECT is used until the threads are joined: an ASSERT would return and destroy joinable
  // threads, which terminates the process.
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(call("PUT", "settings/storage", s3Body(i % 2 ? "b2" : "b")).code(), 200);
    EXPECT_EQ(call("DELETE", "settings/storage").code(), 200);
  }
  // A last save without a DELETE fixes the final state, so the checks after the join have one
  // right answer.
  EXPECT_EQ(call("PUT", "settings/storage", s3Body("b2")).code(), 200);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  ASSERT_TRUE(storageSettings(view));
  EXPECT_EQ(storageSettings(view)->Bucket, "b2");
  auto linked = std::dynamic_pointer_cast<workfs::Linked>(workFS(view));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->S3->Config().Bucket, "b2");
}

// The store's backend is built once per project and storage settings, shared
// by every request and thread, and built again when the settings change.
TEST_F(Storage, TheStoreBackendIsKeptUntilTheSettingsChange) {
  ASSERT_EQ(call("PUT", "settings/storage", s3Body("b")).code(), 200);
  // Holding first keeps the old backend alive, so the new one cannot be given the same address and
  // the inequality below means something.
  auto first = std::dynamic_pointer_cast<workfs::Linked>(workFS(view));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->S3->Config().Bucket, "b");
  std::shared_ptr<workfs::FS> onOther;
  // The join comes before onOther is read, which makes the plain shared pointer safe to compare
  // without a lock.
  std::thread([&] { onOther = workFS(view); }).join();
  EXPECT_EQ(onOther, first);
  EXPECT_EQ(workFS(view), first);

  ASSERT_EQ(call("PUT", "settings/storage", s3Body("b2")).code(), 200);
  auto second = std::dynamic_pointer_cast<workfs::Linked>(workFS(view));
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->S3->Config().Bucket, "b2");
  EXPECT_EQ(second->Disk, first->Disk);  // the disk folder stays
  // The same settings saved again keep the backend.
  ASSERT_EQ(call("PUT", "settings/storage", s3Body("b2")).code(), 200);
  EXPECT_EQ(workFS(view), second);

  // Without storage the disk answers alone.
  ASSERT_EQ(call("DELETE", "settings/storage").code(), 200);
  // The linked backend and the disk-only answer share one Disk object, so connecting or removing a
  // store does not rebuild the disk side.
  EXPECT_EQ(workFS(view), second->Disk);
}

TEST_F(Storage, SavedSettingsAreNormalisedAndTheSecretNeverShown) {
  // The outer member is written "S3" here and "s3" elsewhere, and both are accepted. Blanks around
  // the values go, as do the slashes after the endpoint and around the prefix: " /a/b/ " is stored
  // as "a/b".
  std::string body = R"({"S3":{"endpoint":"  )" + fake->Endpoint() +
                     R"(// ","region":" us-east-1 ","bucket":" b ","prefix":" /a/b/ ","access_key":" AK ",)"
                     R"("secret_key":"SK","path_style":true}})";
  auto put = call("PUT", "settings/storage", body);
  ASSERT_EQ(put.code(), 200) << put.body();
  EXPECT_EQ(put.body(), "{\"ok\":true}\n");

  // Read back from the file, not from memory, since these are the values the next start will load.
  auto stored = base::json::Parse(base::ReadFile(ts.dir / "config.json").value_or(""));
  ASSERT_TRUE(stored.ok());
  const auto& s3 = stored->at("storage").at("s3");
  EXPECT_EQ(s3.at("endpoint").as_string(), fake->Endpoint());
  EXPECT_EQ(s3.at("region").as_string(), "us-east-1");
  EXPECT_EQ(s3.at("bucket").as_string(), "b");
  EXPECT_EQ(s3.at("prefix").as_string(), "a/b");
  EXPECT_EQ(s3.at("access_key").as_string(), "AK");
  EXPECT_EQ(s3.at("secret_key").as_string(), "SK");

  auto get = call("GET", "settings/storage");
  auto v = bodyOf(get).as_object();
  EXPECT_EQ(v.at("configured"), true);
  EXPECT_EQ(v.at("has_secret"), true);
  EXPECT_FALSE(v.at("s3").as_object().contains("secret_key")) << get.body();
  // Searches the whole answer, so the secret would be found under another member name too.
  EXPECT_EQ(get.body().find("SK"), std::string::npos) << get.body();
  EXPECT_FALSE(v.contains("migration"));

  // An empty secret keeps the stored one.
  auto again = call("PUT", "settings/storage", s3Body("b2", R"(,"secret_key":"")"));
  ASSERT_EQ(again.code(), 200) << again.body();
  auto now = storageSettings(view);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Bucket, "b2");
  EXPECT_EQ(now->SecretKey, "SK");

  // On a desktop the disk stays the work folder, linked to the store.
  auto linked = std::dynamic_pointer_cast<workfs::Linked>(workFS(view));
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->Kind(), "disk");
  // The second PUT carried no prefix, so nothing of "a/b" is left and the project's id stands
  // alone.
  EXPECT_EQ(linked->S3->Prefix(), "shop");
}

TEST_F(Storage, RefusedSettingsLeaveThePreviousInForce) {
  // A working store is saved first, so that each refusal below has settings it could wrongly
  // replace.
  ASSERT_EQ(call("PUT", "settings/storage", s3Body("b")).code(), 200);
  struct Case {
    const char* name;
    std::string body;
    std::string message;  // the start of the error
  };
  const Case cases[] = {
      {"not JSON", "{", "The request body isn't valid JSON"},
      {"no bucket", s3Body(""), ""},
      {"unreachable", R"({"s3":{"endpoint":"http://127.0.0.1:1","bucket":"b","access_key":"AK","secret_key":"SK"}})",
       "Can't connect to this object storage: "},
      {"unknown bucket", s3Body("nope"), "Can't connect to this object storage: "},
  };
  // The unreachable endpoint and the unknown bucket show that a save tries the store before it
  // takes effect. The stored bucket is checked after each case, so a failure points at the case
  // that caused it.
  for (const Case& c : cases) {
    auto w = call("PUT", "settings/storage", c.body);
    EXPECT_EQ(w.code(), 400) << c.name;
    EXPECT_TRUE(base::HasPrefix(errorOf(w), c.message)) << c.name << ": " << errorOf(w);
    auto now = storageSettings(view);
    ASSERT_TRUE(now) << c.name;
    EXPECT_EQ(now->Bucket, "b") << c.name;
  }
}

TEST_F(Storage, DeleteGoesBackToTheDisk) {
  ASSERT_EQ(call("PUT", "settings/storage", s3Body("b")).code(), 200);
  auto del = call("DELETE", "settings/storage");
  EXPECT_EQ(del.body(), "{\"ok\":true}\n");
  EXPECT_EQ(call("GET", "settings/storage").body(), "{\"configured\":false,\"server\":false}\n");
  EXPECT_TRUE(std::dynamic_pointer_cast<workfs::Disk>(workFS(view)));
  auto stored = base::json::Parse(base::ReadFile(ts.dir / "config.json").value_or(""));
  ASSERT_TRUE(stored.ok());
  // The member is removed altogether, not left behind as null or as an empty object.
  EXPECT_FALSE(stored->as_object().contains("storage"));
}

TEST_F(Storage, ADeleteWhoseSaveFailsKeepsTheStore) {
  ASSERT_EQ(call("PUT", "settings/storage", s3Body("b")).code(), 200);
  // A folder where config.json goes: the save cannot replace it.
  fs::remove(ts.dir / "config.json");
  // A file cannot be renamed over a folder, and the entry inside keeps the folder from counting as
  // empty.
  fs::create_directories(ts.dir / "config.json" / "x");
  auto del = call("DELETE", "settings/storage");
  EXPECT_EQ(del.code(), 500);
  // The settings in memory may change only once the save has succeeded; otherwise the server would
  // use the disk now and the store again after a restart.
  auto now = storageSettings(view);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->Bucket, "b");
  fs::remove_all(ts.dir / "config.json");
}

TEST_F(Storage, OtherRoutes) {
  struct Case {
    const char* method;
    const char* path;
    const char* message;
  };
  // The message is built from "settings/storage/" and the rest, so the bare route shows a trailing
  // slash. Backup exists for POST alone, hence the 404 for GET.
  const Case cases[] = {
      {"POST", "settings/storage", "No such endpoint: settings/storage/ (the API is described in docs/api.md)"},
      {"GET", "settings/storage/backup",
       "No such endpoint: settings/storage/backup (the API is described in docs/api.md)"},
      {"POST", "settings/storage/other",
       "No such endpoint: settings/storage/other (the API is described in docs/api.md)"},
  };
  for (const Case& c : cases) {
    auto w = call(c.method, c.path);
    EXPECT_EQ(w.code(), 404) << c.path;
    EXPECT_EQ(errorOf(w), c.message) << c.path;
  }
}

TEST_F(Storage, BackupCopiesTheDesktopWorkFolder) {
  const std::string noStore =
      "No object storage is connected (on a server deployment the work folder already lives in it, so there's "
      "nothing to back up)";
  auto none = call("POST", "settings/storage/backup");
  EXPECT_EQ(none.code(), 400);
  EXPECT_EQ(errorOf(none), noStore);

  ASSERT_EQ(call("PUT", "settings/storage", s3Body("b", R"(,"prefix":"backup-test")")).code(), 200);
  fs::path dir = workFilesDir(view);
  fs::create_directories(dir / "reports");
  std::ofstream(dir / "reports" / "q3.pdf") << "pdf";
  std::ofstream(dir / "notes.txt") << "notes";

  auto first = call("POST", "settings/storage/backup");
  ASSERT_EQ(first.code(), 200) << first.body();
  auto r1 = bodyOf(first).as_object();
  // A lower bound, so further files in the work folder would not break the test; the two written
  // above must be among those sent.
  EXPECT_GE(r1.at("uploaded").as_int64(), 2) << first.body();
  EXPECT_EQ(r1.at("failed").as_int64(), 0) << first.body();
  auto linked = std::dynamic_pointer_cast<workfs::Linked>(workFS(view));
  ASSERT_TRUE(linked);
  // Asks the store side directly, because the linked backend works on the disk folder, where the
  // files exist anyway.
  EXPECT_TRUE(linked->S3->Stat(base::Context::Background(), "reports/q3.pdf").ok());
  EXPECT_TRUE(linked->S3->Stat(base::Context::Background(), "notes.txt").ok());
  // Files whose store copy is the same are not sent again.
  auto second = call("POST", "settings/storage/backup");
  EXPECT_GE(bodyOf(second).at("skipped").as_int64(), 2) << second.body();

  // A server deployment's work folder already lives in the store.
  view.C().cfg->Server = true;
  auto server = direct("POST", "backup");
  view.C().cfg->Server = false;
  EXPECT_EQ(server.code(), 400);
  EXPECT_EQ(errorOf(server), noStore);
}

TEST_F(Storage, AServerDeploymentMovesEveryWorkFolderIntoANewStore) {
  config::Config& cfg = *view.C().cfg;
  cfg.Server = true;
  // Two projects on this computer with work folders, one without.
  for (auto [id, name] :
       std::vector<std::pair<std::string, std::string>>{{"alpha", "Alpha"}, {"beta", "Beta: B"}, {"gamma", "Gamma"}}) {
    // Each project is written under backends/<id>, where offlineBackends finds it without the
    // project running.
    ASSERT_TRUE(pelmar::lumbra::WriteProject((ts.dir / "backends" / id).string(), id, name, "", "").ok());
  }
  fs::create_directories(ts.dir / "work" / "Alpha");
  std::ofstream(ts.dir / "work" / "Alpha" / "a.txt") << "a";
  // The colon of "Beta: B" becomes a dash in the folder name. The move has to apply the same rule
  // to find this folder.
  fs::create_directories(ts.dir / "work" / "Beta- B" / "sub");
  std::ofstream(ts.dir / "work" / "Beta- B" / "sub" / "b.txt") << "bb";
  std::ofstream(ts.dir / "work" / "Beta- B" / "c.txt") << "ccc";

  std::vector<projects::backendInfo> rows = projects::offlineBackends(cfg);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ProjectID, "alpha");
  EXPECT_EQ(rows[1].Name, "Beta: B");

  // A server deployment's work folder lives in the store alone.
  ASSERT_EQ(direct("PUT", "", s3Body("b", R"(,"prefix":"move-test")")).code(), 200);
  EXPECT_EQ(workFS(view)->Kind(), "s3");

  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (migration(view).running && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  // A copy of the state, taken after the wait. If the 20 seconds ran out, running is still true
  // and the test stops here instead of reading unfinished results.
  migrationState m = migration(view);
  ASSERT_FALSE(m.running);
  ASSERT_TRUE(m.results);
  // gamma has no work folder and gets no entry, not even one with zeros. alpha counts a.txt; beta
  // counts c.txt and sub/b.txt, so files in subfolders are included.
  EXPECT_EQ(m.results->size(), 2u);
  EXPECT_EQ(m.results->at("alpha").Uploaded, 1);
  EXPECT_EQ(m.results->at("beta").Uploaded, 2);
  EXPECT_EQ(m.error, "");
  // The copies lie under each project's own prefix.
  config::S3Config c;
  c.Endpoint = fake->Endpoint();
  c.Bucket = "b";
  c.Prefix = "move-test";
  c.AccessKey = "AK";
  c.SecretKey = "SK";
  c.PathStyle = true;
  // A second backend built by hand, apart from the server's own, finds the file by the project's
  // id "beta" and not by its display name.
  auto beta = workfs::NewS3(c, "beta", (ts.dir / "cache-check").string());
  EXPECT_TRUE(beta->Stat(base::Context::Background(), "sub/b.txt").ok());

  auto get = direct("GET", "");
  auto mj = bodyOf(get).at("migration").as_object();
  EXPECT_EQ(mj.at("running"), false);
  EXPECT_EQ(mj.at("project").as_string(), "");
  EXPECT_EQ(mj.at("results").at("beta").at("uploaded").as_int64(), 2);

  // A change of region alone starts nothing: the results stay as they are.
  ASSERT_EQ(direct("PUT", "", s3Body("b", R"(,"prefix":"move-test","region":"us-east-1")")).code(), 200);
  m = migration(view);
  EXPECT_FALSE(m.running);
  EXPECT_EQ(m.results->size(), 2u);
  cfg.Server = false;
}

}  // namespace
}  // namespace pelmar::server::work
