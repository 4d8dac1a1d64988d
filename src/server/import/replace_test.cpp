// Replacing a project of the team server on import: what a failed import
// puts back, what a successful one leaves in the trash, and the refusals
// that change nothing.
#include "server/import/replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "agent/fake.h"
#include "base/fd.h"
#include "base/io.h"
#include "chunkup/chunkup.h"
#include "connect/fake.h"
#include "localdb/localdb.h"
#include "lumbra/workdir.h"
#include "server/import/import.h"
#include "server/import/test_bundle.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "testkit/file.h"
#include "testkit/need.h"
#include "testkit/postgres.h"
#include "testkit/temp_dir.h"
#include "workfs/s3.h"
#include "workfs/testdata/fake_s3.h"

namespace pelmar::server::import {
namespace {

namespace fs = std::filesystem;
using bundles::metaOf;
using bundles::writeBundle;
using testing::TestServer;

// Connections: managed ones in the projects named, and the projects whose
// connections were removed.
struct connections : connect::FakeStore {
  // replaceProject asks this before it looks at the id or touches a file, so an id put into
  // managedIn is refused at the very start.
  bool HasManagedConnections(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    return managedIn.count(id) > 0;
  }
  // Notes the call in place of removing anything. In the replacement it is commit that calls this,
  // so an entry in removed shows that a replacement was made final, and an empty list that it was
  // not.
  base::Status RemoveProject(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    removed.push_back(id);
    return base::Ok();
  }
  std::set<std::string> managedIn;   // guarded by mu
  // A list and not a set, so that a commit run twice would show as two entries.
  std::vector<std::string> removed;  // guarded by mu
};

// Every file under a folder with its content, what is given left out.
std::map<std::string, std::string> filesUnder(const fs::path& root, const std::set<std::string>& skip) {
  // Folders themselves are not noted, so an empty one left behind makes no difference to the
  // result.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // Paths are relative to root, so an entry of skip such as config.json matches at the top level
    // and not a file of that name further down.
    const std::string rel = fs::relative(it->path(), root).string();
    if (skip.count(rel)) {
      // Keeps the iterator out of a skipped folder; a plain continue would still walk its
      // contents, whose relative paths are not in skip.
      it.disable_recursion_pending();
      continue;
    }
    // A records file is compared by its records: closing it changes its bytes.
    if (!it->is_regular_file() || it->path().filename().string().rfind("data.db", 0) == 0) continue;
    // Long contents by their digest, so that a difference prints short.
    std::string text = testkit::ReadFile(it->path());
    // The hash is compared with others from the same run and never stored, which is all std::hash
    // promises to support.
    out[rel] = text.size() <= 200 ? text : "#" + std::to_string(std::hash<std::string>{}(text));
  }
  return out;
}

// A server with fake connections and a fake assistant, and helpers that fill it, import into it
// and take comparable pictures of it. A test takes state() and records() before an import and
// compares them afterwards.
class Replace : public ::testing::Test {
 protected:
  // An empty database address leaves the records in each project's own data.db; a PostgreSQL
  // address sends replaceProject down the path that copies and deletes them row by row.
  explicit Replace(std::string database = "")
      : conns(std::make_shared<connections>()),
        ts(
            {},
            [database](config::Config& cfg) {
              cfg.Server = true;
              cfg.DatabaseURL = database;
            },
            [this](Services& sv) {
              sv.conns = conns;
              sv.root = agent;
            }) {}

  // Project id of the server, the default one, with its code, records, a
  // chat, a local file of its own and a work file.
  void project(const std::string& id, const std::string& name) {
    const fs::path d = ts.dir;
    // The metadata lies under .velmont here and under .pelmar in the incoming bundles, so a
    // replacement has to recognise both.
    testkit::WriteFile(d / "backends" / id / ".velmont" / "project.json", metaOf(id, name));
    testkit::WriteFile(d / "backends" / id / "index.html", "<p>the server's own</p>");
    testkit::WriteFile(d / "workspaces" / id / "chats" / "c9.jsonl", "{\"own\":true}\n");
    // brokenBundle brings a local file of this very name. An import does not replace a local file
    // that exists, so the two are told apart by their contents.
    testkit::WriteFile(d / "files" / id / (std::string(32, 'e') + ".png"), "own local file");
    // replaceProject finds the work folder through the same lookup, so the note lies where it will
    // be moved from.
    testkit::WriteFile(lumbra::WorkFilesDir(ts.dir.string(), true, name, id) + "/notes.txt", "own work file");
    auto db = openLocalData(ts.s, id);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    // Fixed times far from the present: a restore that stamped the record anew would show.
    ASSERT_TRUE(
        (*db)->ImportRecord("orders", "own1", "{\"own\":1}", "2025-05-05T05:05:05Z", "2025-06-06T06:06:06Z").ok());
    // Each call makes its project the default, so after several calls the last one holds that
    // place.
    ASSERT_TRUE(ts.cfg
                    ->Update([&](config::Settings& s) -> base::Status {
                      s.Backend = id;
                      return base::Ok();
                    })
                    .ok());
  }

  // The records of a project: "id body created updated" per record.
  std::vector<std::string> records(const std::string& id) {
    // A record reads "orders/own1 {"own":1} 2025-05-05T05:05:05Z 2025-06-06T06:06:06Z", with its
    // table in front. A store that does not open fails the test and gives an empty list.
    std::vector<std::string> out;
    auto db = openLocalData(ts.s, id);
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return out;
    auto tables = (*db)->Tables();
    EXPECT_TRUE(tables.ok());
    for (const std::string& t : *tables) {
      auto rows = (*db)->Dump(t);
      EXPECT_TRUE(rows.ok());
      for (const records::Record& r : *rows)
        out.push_back(t + "/" + r.id + " " + r.body + " " + r.created_at + " " + r.updated_at);
    }
    return out;
  }

  // What an import may not leave changed after a failure: the data folder's
  // files, the records store and the trash aside.
  std::map<std::string, std::string> state() {
    // config.json is left out because the default project is taken out and put back in it; tests
    // check that value by itself. Assets are shared between projects and stay after a failed
    // import.
    return filesUnder(ts.dir, {"trash", "config.json", "chunks", "assets", "uploads"});
  }

  // Imports bytes as an uploaded bundle file, replacing replace.
  base::Result<importResult> importFile(const std::string& bytes, const std::string& replace) {
    // The upload lies inside the data folder that state() walks, so it has to be removed again
    // before the caller compares.
    const fs::path path = ts.dir / "upload.part";
    testkit::WriteFile(path, bytes);
    auto fd = base::Open(path.string(), O_RDONLY, 0);
    EXPECT_TRUE(fd.ok());
    // fd keeps ownership and closes the descriptor when this function returns. The import gets the
    // bare number twice, within src and as file: checkBundle reads ahead through it and restores
    // the position, so src still starts at the manifest.
    const int file = fd->get();
    bundle::Source src = [file](char* buf, size_t n) -> base::Result<size_t> {
      // read gives 0 at the end of the file, which passes on as a count of 0 and not as an error.
      const ssize_t k = ::read(file, buf, n);
      if (k < 0) return base::FromErrno(errno, "read");
      return static_cast<size_t>(k);
    };
    auto got = importProject(ts.s, base::Context::Background(), src, replace, file);
    fs::remove(path);
    return got;
  }

  std::vector<fs::path> trashFolders() {
    std::vector<fs::path> out;
    std::error_code ec;
    // Without a trash folder ec is set and the list stays empty. The order is whatever the file
    // system gives, so a caller that wants the newest has to sort.
    for (auto it = fs::directory_iterator(ts.dir / "trash", ec); !ec && it != fs::directory_iterator(); ++it)
      out.push_back(it->path());
    return out;
  }

  std::shared_ptr<connections> conns;
  std::shared_ptr<agent::FakeAgent> agent = std::make_shared<agent::FakeAgent>();  // open projects' assistant
  TestServer ts;
};

// A bundle of the project that breaks off after its code and local file.
std::string brokenBundle(const std::string& id) {
  // The entries collide on purpose with what project() writes: the same local file name, the same
  // record id own1 and the same work file notes.txt. Anything not put back shows as incoming
  // content.
  std::string whole = writeBundle([&](bundle::Writer& w) {
    ASSERT_TRUE(w.AddBytes("manifest.json", bundles::manifestOf(id, "Sales"), 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("code/.pelmar/project.json", metaOf(id, "Sales"), 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("code/index.html", "<p>incoming</p>", 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("files/" + std::string(32, 'e') + ".png", "incoming local file", 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("workspace/tasks.json", "[]", 0644, {}).ok());
    std::string rows;
    bundle::AppendRow(rows, {"own1", "{\"incoming\":1}", "", ""});
    // own1 has to get its old body back, while new1 has no counterpart on the server and has to
    // disappear.
    bundle::AppendRow(rows, {"new1", "{\"incoming\":2}", "", ""});
    ASSERT_TRUE(w.AddBytes("tables/orders.jsonl", rows, 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("work/notes.txt", "incoming work file", 0644, {}).ok());
    // The large file comes last, so everything before it has been stored when the import fails.
    ASSERT_TRUE(w.AddBytes("code/big.bin", std::string(200000, 'z'), 0644, {}).ok());
  });
  // Taking 150000 bytes off the end cuts into the 200000 bytes of big.bin and leaves a little over
  // 50000 of them; the entries before it stay whole.
  return whole.substr(0, whole.size() - 150000);
}

TEST_F(Replace, AFailedImportPutsTheReplacedProjectBackWhole) {
  project("sales1", "Sales");
  const auto before = state();
  const auto rowsBefore = records("sales1");
  testing::LogCapture log;
  auto got = importFile(brokenBundle("sales1"), "sales1");
  ASSERT_FALSE(got.ok());
  // The bundle breaks inside a file's content, so the error names that file. What follows the name
  // is not compared.
  EXPECT_EQ(got.error().Message().rfind("Failed to write code/big.bin", 0), 0u) << got.error().Message();
  EXPECT_EQ(state(), before);
  EXPECT_EQ(records("sales1"), rowsBefore);
  EXPECT_EQ(ts.cfg->Current()->Backend, "sales1");
  // No connection was removed, so commit did not run.
  EXPECT_TRUE(conns->removed.empty());
  EXPECT_NE(log.text().find("搬项目 Sales（sales1）没搬成，收了一半的已经清掉："), std::string::npos) << log.text();
  // This line is written when no undo step failed. It comes on top of the import's own line about
  // clearing what it had received.
  EXPECT_NE(log.text().find("搬项目没搬成，被覆盖的项目 sales1 放回去了"), std::string::npos) << log.text();
}

TEST_F(Replace, OnlyWhatExistsIsSetAsideAndPutBack) {
  // A project of its folder alone: no workspace, local files or work folder.
  testkit::WriteFile(ts.dir / "backends" / "bare1" / ".velmont" / "project.json", metaOf("bare1", "Sales"));
  auto got = importFile(brokenBundle("bare1"), "bare1");
  ASSERT_FALSE(got.ok());
  // Compared with a written-out list and not with an earlier state. Setting aside a folder that is
  // missing records no undo step, so the rollback may not bring back a workspace, local files or
  // work folder that never existed.
  EXPECT_EQ(filesUnder(ts.dir, {"trash", "config.json", "cli-token", "setup-code"}),
            (std::map<std::string, std::string>{{"backends/bare1/.velmont/project.json", metaOf("bare1", "Sales")}}));
}

TEST_F(Replace, ASuccessfulImportLeavesTheReplacedProjectInTheTrash) {
  project("sales1", "Sales");
  auto got = importFile(bundles::projectBundle("sales1", "Sales"), "sales1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::vector<fs::path> trash = trashFolders();
  // ASSERT, since the lines below index into the list.
  ASSERT_EQ(trash.size(), 1u);
  // The id and the local time of the replacement, in the form sales1-20260102-030405.
  EXPECT_TRUE(std::regex_match(trash[0].filename().string(), std::regex("sales1-[0-9]{8}-[0-9]{6}"))) << trash[0];
  EXPECT_EQ(testkit::ReadFile(trash[0] / "backend" / "index.html"), "<p>the server's own</p>");
  EXPECT_EQ(testkit::ReadFile(trash[0] / "workspace" / "chats" / "c9.jsonl"), "{\"own\":true}\n");
  EXPECT_EQ(testkit::ReadFile(trash[0] / "files" / (std::string(32, 'e') + ".png")), "own local file");
  EXPECT_EQ(testkit::ReadFile(trash[0] / "work" / "notes.txt"), "own work file");
  // The incoming project in its place, the default again, its records its own.
  EXPECT_EQ(testkit::ReadFile(ts.dir / "backends" / "sales1" / "index.html"), "<p>Sales</p>");
  // replaceProject had cleared the default, so finding it set shows that the import chose the
  // project again.
  EXPECT_EQ(ts.cfg->Current()->Backend, "sales1");
  const std::vector<std::string> rows = records("sales1");
  // Both rows come from the bundle. The old record own1 went into the trash with the workspace
  // folder that holds data.db.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], "orders/o1 {\"n\":1} 2026-01-01T00:00:00Z 2026-01-02T00:00:00Z");
  EXPECT_EQ(conns->removed, std::vector<std::string>{"sales1"});
}

TEST_F(Replace, RefusalsChangeNothing) {
  project("sales1", "Sales");
  project("other", "Other");  // the default now
  conns->managedIn.insert("managed");
  // Becomes the default in turn, which is why the loop expects managed there after each case.
  project("managed", "Managed");
  const auto before = state();
  // The manifest names sales1 and the code sales2. checkBundle finds this before anything is set
  // aside.
  const std::string noCode = writeBundle([&](bundle::Writer& w) {
    ASSERT_TRUE(w.AddBytes("manifest.json", bundles::manifestOf("sales1", "Sales"), 0644, {}).ok());
    ASSERT_TRUE(w.AddBytes("code/.pelmar/project.json", metaOf("sales2", "Sales"), 0644, {}).ok());
  });
  const std::string sales = bundles::projectBundle("sales1", "Sales");
  const std::string others = bundles::projectBundle("other", "Other");
  // replace is the id to be set aside, which need not be the one in the bundle; in several cases
  // the two differ.
  struct Case {
    const std::string* bytes;
    std::string replace;
    std::string want;
  } cases[] = {
      {&noCode, "sales1", "The bundle has no project code (incomplete? move it again)"},
      {&sales, "managed", "Disconnect managed connections in the destination project before replacing it"},
      {&sales, "nobody", "The project to replace (nobody) isn't on the server"},
      {&sales, "..", "The project to replace (..) isn't on the server"},
      {&sales, "a/b", "The project to replace (a/b) isn't on the server"},
      // Project sales1 replaced by a bundle of other, which the server has.
      {&others, "sales1", "The server already has this project (Other): choose Replace when moving"},
  };
  for (const Case& c : cases) {
    auto got = importFile(*c.bytes, c.replace);
    ASSERT_FALSE(got.ok()) << c.replace;
    EXPECT_EQ(got.error().Message(), c.want);
    // The ids "..", "a/b" and nobody are turned down before anything moves. In the last case
    // sales1 has already been set aside when the import finds other in place, so there the
    // equality rests on the rollback.
    EXPECT_EQ(state(), before) << c.want;
    EXPECT_EQ(ts.cfg->Current()->Backend, "managed") << c.want;
  }
}

TEST_F(Replace, AnOpenProjectIsClosedUnlessAChatStillRunsInIt) {
  project("sales1", "Sales");
  // Opens the project, so that replaceProject finds a view of it and asks its assistant for
  // running chats.
  ts.readyProject("sales1");
  agent->SetRunning({"chat1"});
  // Taken after the project was opened, so files that opening may write are part of the picture.
  const auto before = state();
  auto refused = importFile(bundles::projectBundle("sales1", "Sales"), "sales1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "A chat is still running in the project being replaced; wait for it to finish");
  EXPECT_EQ(state(), before);
  // The refusal comes before the project is detached, so users keep the view they had.
  EXPECT_TRUE(openView(ts.s, "sales1").has_value());

  agent->SetRunning({});
  auto done = importFile(bundles::projectBundle("sales1", "Sales"), "sales1");
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // The old view was closed for the replacement, and the import opens no new one.
  EXPECT_FALSE(openView(ts.s, "sales1").has_value());
}

TEST_F(Replace, EachUndoStepThatFailsIsLoggedAndTheOthersStillRun) {
  project("sales1", "Sales");
  // Called without an import, to hold the replacement and run its rollback by hand after damaging
  // the trash.
  auto made = replaceProject(ts.s, "sales1");
  ASSERT_TRUE(made.ok()) << made.error().Message();
  EXPECT_FALSE(fs::exists(ts.dir / "backends" / "sales1"));
  EXPECT_EQ(ts.cfg->Current()->Backend, "");
  const std::vector<fs::path> trash = trashFolders();
  ASSERT_EQ(trash.size(), 1u);
  // The undo step for the workspace clears the old place and then renames this folder back; with
  // the folder gone the rename fails.
  fs::remove_all(trash[0] / "workspace");  // this one cannot come back
  testing::LogCapture log;
  made->rollback();
  EXPECT_NE(log.text().find("把被覆盖的项目 sales1 放回去时，工作区 没放回去："), std::string::npos) << log.text();
  // This phrase ends the line for a complete rollback. The texts for a failed step and for the
  // count of failures do not contain it.
  EXPECT_EQ(log.text().find("放回去了"), std::string::npos) << log.text();
  // Steps are undone last first: work folder, local files, workspace, project folder, default
  // project. The files were back before the failing step, while the project folder and the default
  // come after it and show that the rollback went on.
  EXPECT_EQ(testkit::ReadFile(ts.dir / "backends" / "sales1" / "index.html"), "<p>the server's own</p>");
  EXPECT_EQ(testkit::ReadFile(ts.dir / "files" / "sales1" / (std::string(32, 'e') + ".png")), "own local file");
  EXPECT_EQ(ts.cfg->Current()->Backend, "sales1");
}

class ReplaceOnPostgres : public Replace {
 protected:
  // Hands the address to the base fixture, so the server is set up on the shared database from the
  // start.
  ReplaceOnPostgres() : Replace(testkit::PgAddress()) {}
  const std::string id = "pg-" + chunkup::NewID().substr(1, 12);  // records of other runs never meet these
};

TEST_F(ReplaceOnPostgres, RecordsComeBackWithTheirIdsAndTimesAndStayInTheTrash) {
  PELMAR_NEED_PART(testkit::PgUnavailable());
  project(id, "Sales");
  const auto rowsBefore = records(id);
  ASSERT_EQ(rowsBefore.size(), 1u);
  auto got = importFile(brokenBundle(id), id);
  ASSERT_FALSE(got.ok());
  // The undo step reads the rows from the trash copy and imports them again, which has to keep
  // ids, bodies and both times.
  EXPECT_EQ(records(id), rowsBefore);
  const std::vector<fs::path> trash = trashFolders();
  ASSERT_EQ(trash.size(), 1u);
  const fs::path copy = trash[0] / "tables" / "orders.jsonl";
  // Unlike the folders, which are renamed back out of the trash, the copy of the records is read
  // and left there, so it still exists after a rollback.
  EXPECT_EQ(testkit::ReadFile(copy),
            "{\"id\":\"own1\",\"body\":{\"own\":1},\"created_at\":\"2025-05-05T05:05:05Z\",\"updated_at\":\"2025-06-"
            "06T06:06:06Z\"}\n");
  struct stat info {};
  ASSERT_EQ(::stat(copy.c_str(), &info), 0);
  // Records may be private to the project, so the copy is readable by the server's own account
  // alone, and so is the folder around it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((trash[0] / "tables").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Replaced for good: the store holds the incoming records only.
  auto done = importFile(bundles::projectBundle(id, "Sales"), id);
  ASSERT_TRUE(done.ok()) << done.error().Message();
  // The database does not move with the workspace folder, so the old rows have to be deleted one
  // by one. A count of 2 shows that own1 is gone.
  EXPECT_EQ(records(id).size(), 2u);
  EXPECT_EQ(records(id)[0].rfind("orders/o1 ", 0), 0u);
}

// With object storage, the work files live in the store under the project's
// key; a replacement moves them under another key of the same store.
class ReplaceOnObjectStorage : public Replace {
 protected:
  // One fake store serves all cases of the suite; the prefix set in the constructor keeps their
  // files apart.
  static void SetUpTestSuite() {
    fake = new workfs::testing::FakeS3(testkit::SourcePath("src/workfs/testdata/fake_s3.py"), "AK", "SK", {"b"});
  }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  ReplaceOnObjectStorage() {
    settings.Endpoint = fake->Endpoint();
    settings.Bucket = "b";
    settings.Prefix = "imp" + chunkup::NewID().substr(1, 8);  // each case a store of its own
    // The same key pair the fake was started with.
    settings.AccessKey = "AK";
    settings.SecretKey = "SK";
    // Puts the bucket into the path of the address and not into its host name.
    settings.PathStyle = true;
    EXPECT_TRUE(ts.cfg
                    ->Update([&](config::Settings& s) -> base::Status {
                      // With Storage set, replaceProject moves the work files from key to key and
                      // does not look for a work folder on disk.
                      s.Storage = config::StorageConfig{settings};
                      return base::Ok();
                    })
                    .ok());
  }
  std::shared_ptr<workfs::S3> store(const std::string& key) {
    // Built from the same settings, key and cache folder as replaceProject uses for the project's
    // own store, so the tests see the same objects.
    return workfs::NewS3(settings, key, (ts.dir / "cache" / "work" / key).string());
  }
  void put(const std::string& key, const std::string& path, const std::string& text) {
    auto r = base::NewStringReader(text);
    ASSERT_TRUE(store(key)->Write(base::Context::Background(), path, *r, static_cast<int64_t>(text.size()), {}).ok());
  }
  // Every file of a store with its content.
  std::map<std::string, std::string> files(const std::string& key) {
    std::map<std::string, std::string> out;
    auto all = store(key)->AllFiles(base::Context::Background(), "");
    EXPECT_TRUE(all.ok());
    if (!all.ok()) return out;
    for (const workfs::Entry& e : *all) {
      auto opened = store(key)->Open(base::Context::Background(), e.Path);
      EXPECT_TRUE(opened.ok());
      if (!opened.ok()) continue;
      std::string text(static_cast<size_t>(opened->entry.Size), '\0');
      size_t at = 0;
      // A read may return less than asked for. An error or an early end leaves the rest of text as
      // zero bytes, so the comparison with the expected content fails.
      while (at < text.size()) {
        auto n = opened->reader->Read(text.data() + at, text.size() - at);
        if (!n.ok() || *n == 0) break;
        at += *n;
      }
      out[e.Path] = text;
    }
    return out;
  }

  config::S3Config settings;
  static workfs::testing::FakeS3* fake;
};
workfs::testing::FakeS3* ReplaceOnObjectStorage::fake = nullptr;

TEST_F(ReplaceOnObjectStorage, WorkFilesMoveAsideAndComeBack) {
  project("sales1", "Sales");
  put("sales1", "a.txt", "own a");
  put("sales1", "b.txt", "own b");
  const std::map<std::string, std::string> own = {{"a.txt", "own a"}, {"b.txt", "own b"}};

  // A failed import writes its work file into the store and takes it back.
  auto failed = importFile(brokenBundle("sales1"), "sales1");
  ASSERT_FALSE(failed.ok());
  // Both files went to the other key and came back, and the incoming notes.txt is not among them.
  EXPECT_EQ(files("sales1"), own);

  // A store that fails while the files move: those moved come back first.
  fake->Fault({{"method", "GET"}, {"key", settings.Prefix + "/sales1/b.txt"}, {"status", 500}, {"times", 5}});
  const auto before = state();
  auto refused = importFile(bundles::projectBundle("sales1", "Sales"), "sales1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("Failed to move the replaced project's files aside: ", 0), 0u)
      << refused.error().Message();
  // Clears the fault, since files() below has to read b.txt. The stored objects stay.
  fake->Reset();
  EXPECT_EQ(files("sales1"), own);
  // The work files are moved last, after the folders. Their failure therefore has to bring the
  // folders back out of the trash as well.
  EXPECT_EQ(state(), before);

  // A successful one leaves them under the set-aside key.
  auto done = importFile(bundles::projectBundle("sales1", "Sales"), "sales1");
  ASSERT_TRUE(done.ok()) << done.error().Message();
  std::vector<fs::path> trash = trashFolders();
  ASSERT_FALSE(trash.empty());
  // The names differ in their time stamp, whose digits run from year to second, so sorting by name
  // puts the latest replacement last.
  std::sort(trash.begin(), trash.end());
  // Drops the 7 characters of "sales1-" and keeps the stamp, which the set-aside key shares with
  // the trash folder.
  const std::string stamp = trash.back().filename().string().substr(std::string("sales1-").size());
  EXPECT_EQ(files("sales1-replaced-" + stamp), own);
  // The bundle brings no work files, so an empty store shows that the old ones were moved and not
  // just copied.
  EXPECT_TRUE(files("sales1").empty());
}

}  // namespace
}  // namespace pelmar::server::import
