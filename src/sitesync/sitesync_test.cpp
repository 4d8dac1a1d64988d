/*
 * Checks pulls, pushes and diffs by running the real client against a fake platform that holds the
 * site p/s. A typical test puts files on the site, pulls them into a temporary folder, changes one
 * side or both, runs the next operation, and compares the folder, the saved state, the site and
 * the log. The first pull matters to the rest, because it records the base that later edits are
 * measured against. The fixture shares one fake, one client and one log; the log only grows, so
 * tests clear it before they compare its whole text.
 */
#include "sitesync/sitesync.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "lumbra/host.h"
#include "sitesync/workspace/files.h"
#include "sitesync/workspace/state.h"
#include "testkit/fake_lumbra.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::sitesync {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
namespace ws = workspace;
using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

// Built anew for each operation, so the 30 seconds limit a single call and not a whole test; a
// request that hangs then fails instead of blocking the run.
base::Context deadline() { return base::Context::WithTimeout(base::Context::Background(), 30s); }

// Request paths whose calls the tests count: the first shows that the site was listed, the second
// that a push was sent. They hold the ids p and s, so they must change together with the site
// putSite creates.
constexpr const char* kListPS = "/api/u/project/p/site/s/file_list";
constexpr const char* kAction = "/api/u/project/p/site/s/site_action";

// Gives each test a fresh fake, client and log, with helpers that change the site from one side
// and read the folder from the other.
class SyncTest : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so the tests may dereference client
  // without a check. The log callback captures the fixture, so the client must not be used beyond
  // it.
  void SetUp() override {
    ASSERT_FALSE(fake.url().empty()) << fake.error();
    auto c = Client::New(fake.url(), nullptr, [this](std::string_view s) { log += s; });
    ASSERT_TRUE(c.ok()) << c.error().Message();
    client.emplace(std::move(*c));
  }

  // The live site p/s: path -> body; read-only paths listed apart.
  void putSite(const Files& files, const std::set<std::string>& readonly = {}, bj::object extra = {}) {
    bj::array list;
    for (const auto& [p, b] : files)
      list.push_back(bj::object{{"path", p}, {"body", b}, {"readonly", readonly.count(p) > 0}});
    // Set last, so the files argument wins over a "files" member in extra; the other members, such
    // as versions or token, go to the fake as given.
    extra["files"] = std::move(list);
    fake.State({{"sites", {{"p/s", std::move(extra)}}}});
  }
  // The site as it stands.
  Files siteFiles() {
    // The sorted map makes comparisons independent of the order in which the site lists its files.
    Files out;
    bj::value s = fake.Site("p/s");
    for (const auto& f : s.at("files").as_array())
      out[std::string(f.at("path").as_string())] = std::string(f.at("body").as_string());
    return out;
  }
  // Changes one file of the site, as another editor would (an empty body
  // with remove deletes it).
  void editSite(const std::string& path, const std::string& body, bool remove = false) {
    // Works on a copy of the whole site object and puts it back, so members other than the file
    // list survive the edit.
    bj::value s = fake.Site("p/s");
    bj::object site = s.as_object();
    bj::array files;
    bool found = false;
    for (auto& f : site["files"].as_array()) {
      bj::object o = f.as_object();
      // The hash belongs to the body the entry had before, so it must not go back beside a new
      // one.
      o.erase("hash");
      if (o["path"] == bj::value(path)) {
        found = true;
        // A file is deleted by not copying it to the new list.
        if (remove) continue;
        o["body"] = body;
      }
      files.push_back(std::move(o));
    }
    // An unknown path becomes a new file, unless a delete was asked for; deleting a path that is
    // not there changes nothing.
    if (!found && !remove) files.push_back(bj::object{{"path", path}, {"body", body}});
    site["files"] = std::move(files);
    fake.State({{"sites", {{"p/s", std::move(site)}}}});
  }

  // Pulls p/s with the fixture's client. The local result stands in when the caller wants none,
  // and version 0 means the live pull.
  base::Status pull(const std::string& dir, SitePullResult* r = nullptr, PullOptions o = {}, int64_t version = 0) {
    SitePullResult ignored;
    return client->Pull(deadline(), dir, "p", "s", version, o, r ? r : &ignored);
  }
  std::string read(const testkit::TempDir& d, const std::string& rel) { return testkit::ReadFile(d.path() / rel); }
  std::string stateText(const testkit::TempDir& d) { return read(d, ".lumbra/state.json"); }
  // Reads the file again on each call and returns a copy. Looking up a missing path with brackets
  // gives an empty record, so tests that want to prove absence use count instead.
  ws::WorkspaceState state(const testkit::TempDir& d) { return ws::LoadWorkspaceState(d.str())->state; }

  testkit::FakeLumbra fake{"127.0.0.3"};
  // Optional because Client has no default constructor and can only be made in SetUp, once the
  // fake has its address.
  std::optional<Client> client;
  std::string log;
};

// A first pull writes everything, a repeat writes nothing, and a folder whose state names another
// site is refused.
TEST_F(SyncTest, FirstPullAndRepeat) {
  putSite({{"/index.html", "<h1>hi</h1>\n"}, {"/page/Index.tsx", "export default 1\n"}, {"/ro.txt", "ro"}},
          {"/ro.txt"});
  testkit::TempDir d("sync");
  SitePullResult r;
  ASSERT_TRUE(pull(d.str(), &r).ok()) << log;
  EXPECT_EQ(r.Dir, d.str());
  // The read-only file counts like the others. AGENTS.md is not part of the count; it is reported
  // by AgentsWritten.
  EXPECT_EQ(r.Changed, 3);
  EXPECT_TRUE(r.AgentsWritten);
  EXPECT_FALSE(r.snapshot);
  EXPECT_EQ(read(d, "page/Index.tsx"), "export default 1\n");
  EXPECT_EQ(read(d, "ro.txt"), "ro");
  // A search from the end limited to position 0 matches only at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(read(d, "AGENTS.md").rfind("# Lumbra Project Agent Notes", 0), 0u);
  EXPECT_NE(stateText(d).find("\"site_id\": \"p/s\""), std::string::npos);
  EXPECT_EQ(state(d).APIHost, fake.url());
  EXPECT_TRUE(state(d).Files["/ro.txt"].Readonly);

  // Noted after the first pull: the repeat must ask the site again exactly once, even though it
  // finds nothing to write.
  const int lists = fake.Count(kListPS);
  ASSERT_TRUE(pull(d.str(), &r).ok());
  EXPECT_EQ(r.Changed, 0);
  EXPECT_FALSE(r.AgentsWritten);
  EXPECT_EQ(fake.Count(kListPS), lists + 1);

  // A folder of another site.
  testkit::TempDir other("sync");
  // A hand-written state is enough here, because the site id is compared before the files matter.
  other.Write(".lumbra/state.json", R"({"site_id":"p/a","files":{}})");
  auto st = pull(other.str());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "workspace state belongs to p/a, not p/s");
  // A state without a site id takes any site.
  testkit::TempDir blank("sync");
  blank.Write(".lumbra/state.json", R"({"site_id":"","files":{}})");
  EXPECT_TRUE(pull(blank.str()).ok());

  // Skipping the notes file; a site with its own.
  testkit::TempDir skip("sync");
  PullOptions o;
  o.SkipAgentsFile = true;
  ASSERT_TRUE(pull(skip.str(), &r, o).ok());
  EXPECT_FALSE(fs::exists(skip.path() / "AGENTS.md"));
}

// One safe pull meets each mix of local and site changes that it can settle by itself, then a
// later one meets markers nobody has resolved.
TEST_F(SyncTest, SafePullOutcomes) {
  // Ten lines leave room for edits at both ends that do not touch each other, so the three-way
  // merge can take both.
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  putSite({{"/merge.txt", ten},
           {"/overlap.txt", "a\nb\nc\n"},
           {"/site-only-change.txt", "old"},
           {"/site-deleted.txt", "x"},
           {"/local-change.txt", "old"},
           {"/hidden.log", "h"}});
  testkit::TempDir d("sync");
  // Written before the first pull, so the log file never reaches the folder or the recorded state.
  d.Write(".lumbraignore", "*.log\n");
  ASSERT_TRUE(pull(d.str()).ok()) << log;
  EXPECT_FALSE(fs::exists(d.path() / "hidden.log"));
  EXPECT_EQ(state(d).Files.count("/hidden.log"), 0u);

  // Local edits and site edits.
  d.Write("merge.txt", "ONE\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  editSite("/merge.txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\nTEN\n");
  d.Write("overlap.txt", "a\nLOCAL\nc\n");
  editSite("/overlap.txt", "a\nSITE\nc\n");
  editSite("/site-only-change.txt", "new");
  editSite("/site-deleted.txt", "", true);
  // Changed only locally: a pull has nothing to bring for it and must leave it alone.
  d.Write("local-change.txt", "mine");
  // A change to an ignored site file must not bring it into the folder or into the count.
  editSite("/hidden.log", "changed");
  editSite("/brand-new.txt", "fresh");
  d.Write("local-only.txt", "keep");

  SitePullResult r;
  ASSERT_TRUE(pull(d.str(), &r).ok()) << log;
  EXPECT_EQ(r.Merged, std::vector<std::string>{"/merge.txt"});
  EXPECT_EQ(r.Conflicted, std::vector<std::string>{"/overlap.txt"});
  // The updates are site-only-change.txt and the new brand-new.txt. A file written with conflict
  // markers counts too, and the pull still succeeds.
  EXPECT_EQ(r.Changed, 5);  // two updates, one merge, one conflict, one delete
  EXPECT_EQ(read(d, "merge.txt"), "ONE\n2\n3\n4\n5\n6\n7\n8\n9\nTEN\n");
  EXPECT_EQ(read(d, "overlap.txt"), "a\n<<<<<<< local\nLOCAL\n=======\nSITE\n>>>>>>> remote\nc\n");
  EXPECT_EQ(read(d, "site-only-change.txt"), "new");
  EXPECT_EQ(read(d, "brand-new.txt"), "fresh");
  EXPECT_FALSE(fs::exists(d.path() / "site-deleted.txt"));
  EXPECT_EQ(read(d, "local-change.txt"), "mine");
  EXPECT_EQ(read(d, "local-only.txt"), "keep");
  EXPECT_FALSE(fs::exists(d.path() / "hidden.log"));
  // The local versions the merges replaced are kept.
  ASSERT_FALSE(r.BackupDir.empty());
  // The name is a date, a time, the side whose files were saved and a number.
  EXPECT_TRUE(std::regex_match(fs::path(r.BackupDir).filename().string(), std::regex(R"(\d{8}-\d{6}-local-\d+)")))
      << r.BackupDir;
  EXPECT_EQ(fs::path(r.BackupDir).parent_path(), d.path() / ".lumbra/backup");
  EXPECT_EQ(testkit::ReadFile(r.BackupDir + "/merge.txt"), "ONE\n2\n3\n4\n5\n6\n7\n8\n9\n10\n");
  EXPECT_EQ(testkit::ReadFile(r.BackupDir + "/overlap.txt"), "a\nLOCAL\nc\n");
  // The site's version is the base, so the marked file counts as a local change.
  EXPECT_EQ(state(d).Files["/overlap.txt"].Hash, ws::QetagHash("a\nSITE\nc\n"));

  // Markers left locally and the site changes the file again: a conflict.
  editSite("/overlap.txt", "a\nSITE2\nc\n");
  // Cleared so that the comparison below sees the lines of this pull alone.
  log.clear();
  auto st = pull(d.str());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(log,
            "conflict file /overlap.txt: contains unresolved conflict markers; edit the file or run lumbra resolve\n");
}

// Cases a safe pull will not settle. It must name the files in the log and leave both the folder
// and its state as they were.
TEST_F(SyncTest, SafePullRefusals) {
  putSite({{"/x", "base\n"}, {"/y", "base\n"}, {"/z", "base\n"}});
  testkit::TempDir d("sync");
  ASSERT_TRUE(pull(d.str()).ok());
  // The state text is compared byte by byte afterwards, which would also show a state saved again
  // without need.
  const std::string before = stateText(d);
  // x is deleted locally and changed on the site, y the other way round. Neither leaves two texts
  // to merge, so both are conflicts.
  fs::remove(d.path() / "x");
  editSite("/x", "site\n");
  d.Write("y", "local\n");
  editSite("/y", "", true);
  // Changed on one side only, so it must not appear among the conflicts in the log.
  d.Write("z", "untouched by this pull\n");
  // This file could be written without trouble. It must still be missing afterwards, because one
  // conflict stops the whole pull.
  editSite("/new.txt", "n");
  log.clear();
  auto st = pull(d.str());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "pull has conflicts; resolve local changes first, or use --force to overwrite local files");
  EXPECT_EQ(log,
            "conflict file /x: changed both locally and remotely\n"
            "conflict file /y: changed both locally and remotely\n");
  EXPECT_FALSE(fs::exists(d.path() / "x"));
  EXPECT_FALSE(fs::exists(d.path() / "new.txt"));
  EXPECT_EQ(stateText(d), before);

  // No readable base copy for a file changed on both sides.
  testkit::TempDir e("sync");
  putSite({{"/f", "a\nb\nc\n"}});
  ASSERT_TRUE(pull(e.str()).ok());
  fs::remove_all(e.path() / ".lumbra/base");
  e.Write("f", "A\nb\nc\n");
  editSite("/f", "a\nb\nC\n");
  log.clear();
  ASSERT_FALSE(pull(e.str()).ok());
  EXPECT_EQ(log, "conflict file /f: changed both locally and remotely\n");

  // A folder with files but no state: equal or missing files pull cleanly,
  // a different one is refused.
  testkit::TempDir f("sync");
  putSite({{"/same", "s"}, {"/other", "site"}});
  // Equal to the site's body, so it needs no base; "other" is missing here and is simply written.
  f.Write("same", "s");
  log.clear();
  ASSERT_TRUE(pull(f.str()).ok()) << log;
  testkit::TempDir g("sync");
  // With no state there is no telling whether this text is an old copy or the user's own work, so
  // the pull refuses to replace it.
  g.Write("other", "mine");
  log.clear();
  ASSERT_FALSE(pull(g.str()).ok());
  EXPECT_EQ(log, "conflict file /other: no base state for local file; move it aside or use pull --force\n");

  // A site file that would land in .git is refused before anything is written.
  testkit::TempDir h("sync");
  putSite({{"/a.txt", "a"}, {"/.git/hooks/pre-commit", "#!/bin/sh\n"}});
  auto unsafe = pull(h.str());
  ASSERT_FALSE(unsafe.ok());
  EXPECT_EQ(unsafe.error().Message(), "unsafe remote path: /.git/hooks/pre-commit");
  EXPECT_FALSE(fs::exists(h.path() / "a.txt"));
  EXPECT_FALSE(fs::exists(h.path() / ".git"));
}

// A forced pull takes the site's text over local edits, but keeps the replaced text in a backup
// and does not delete files the site has never had.
TEST_F(SyncTest, ForcedPull) {
  putSite({{"/synced", "v1"}, {"/edited", "v1"}});
  testkit::TempDir d("sync");
  ASSERT_TRUE(pull(d.str()).ok());
  // Both files change on the site, but only this one also changes locally, so only this one needs
  // a backup.
  d.Write("edited", "local edit");
  d.Write("local-only", "stays");
  editSite("/synced", "v2");
  editSite("/edited", "v2");
  PullOptions o;
  o.Force = true;
  SitePullResult r;
  ASSERT_TRUE(pull(d.str(), &r, o).ok()) << log;
  // The local-only file is neither touched nor counted.
  EXPECT_EQ(r.Changed, 2);
  EXPECT_EQ(read(d, "synced"), "v2");
  EXPECT_EQ(read(d, "edited"), "v2");
  EXPECT_EQ(read(d, "local-only"), "stays");
  ASSERT_FALSE(r.BackupDir.empty());
  EXPECT_EQ(testkit::ReadFile(r.BackupDir + "/edited"), "local edit");
  EXPECT_FALSE(fs::exists(r.BackupDir + "/synced"));  // unchanged since the last sync: its base copy holds it
  EXPECT_EQ(state(d).Files["/edited"].Hash, ws::QetagHash("v2"));

  // Without a state every differing file is kept.
  testkit::TempDir e("sync");
  e.Write("synced", "mine");
  ASSERT_TRUE(pull(e.str(), &r, o).ok());
  EXPECT_EQ(testkit::ReadFile(r.BackupDir + "/synced"), "mine");
}

// Follows one folder through a row of pushes. The steps build on each other: what one push records
// as the base decides what the next one finds changed.
TEST_F(SyncTest, SafePush) {
  putSite({{"/a.txt", "a\n"}, {"/b.txt", "b\n"}, {"/c.txt", "c\n"}, {"/ro.txt", "ro"}}, {"/ro.txt"});
  testkit::TempDir d("sync");
  d.Write(".lumbraignore", "AGENTS.md\n");  // as project setup writes it
  ASSERT_TRUE(pull(d.str()).ok());

  // Nothing to do: the line, and the state written again.
  const std::string before = stateText(d);
  // The log still holds the lines of the pull, and the whole text is compared next.
  log.clear();
  PushOutcome out;
  ASSERT_TRUE(client->Push(deadline(), d.str(), true, false, false, &out).ok()) << log;
  EXPECT_EQ(log, "No local changes to push\n");
  EXPECT_TRUE(out.Changes.empty());
  // The state text differs although no file did, which shows that a push with nothing to send
  // still saves the state.
  EXPECT_NE(stateText(d), before);
  EXPECT_EQ(fake.Count(kAction), 0);

  // Unresolved markers: the plan, then the refusal; nothing is sent.
  d.Write("a.txt", "<<<<<<< local\nx\n=======\ny\n>>>>>>> remote\n");
  log.clear();
  auto st = client->Push(deadline(), d.str(), true, false, false, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "push has conflicts; run lumbra pull to merge remote changes (then resolve if needed), use "
            "--skip-conflicts to push the rest, or --force to overwrite remote changes");
  EXPECT_EQ(log, "conflict file /a.txt: contains unresolved conflict markers; edit the file or run lumbra resolve\n");
  EXPECT_EQ(fake.Count(kAction), 0);

  // With skipping: two actions in one request, the conflict left.
  d.Write("b.txt", "B\n");
  // An empty body must be sent as a create and not be taken for a missing file.
  d.Write("new.txt", "");
  // Read-only on the site, so this edit is left out: of four changed files, two are sent, one is
  // skipped as a conflict and this one is passed over.
  d.Write("ro.txt", "local ro");
  log.clear();
  ASSERT_TRUE(client->Push(deadline(), d.str(), true, false, true, &out).ok()) << log;
  EXPECT_EQ(fake.Count(kAction), 1);
  // The fake keeps the last push request it received, so its content can be checked apart from
  // what the client reports.
  bj::value sent = fake.Site("p/s").at("last_action");
  EXPECT_TRUE(std::regex_match(std::string(sent.at("client_id").as_string()), std::regex("lumbra-cli-[0-9a-f]{32}")));
  EXPECT_EQ(sent.at("changes").as_array().size(), 2u);
  EXPECT_EQ(out.Skipped, std::vector<std::string>{"/a.txt"});
  // Must stop the test on failure, since the entries are read by index below.
  ASSERT_EQ(out.Changes.size(), 2u);
  EXPECT_EQ(out.Changes[0].Path, "/b.txt");
  EXPECT_EQ(out.Changes[0].Action, "file_update");
  EXPECT_EQ(out.Changes[1].Path, "/new.txt");
  EXPECT_EQ(out.Changes[1].Action, "file_create");
  // The order is fixed: the changes, then the conflicts, then the summary line.
  EXPECT_EQ(log,
            "update /b.txt\ncreate /new.txt\n"
            "conflict file /a.txt: contains unresolved conflict markers; edit the file or run lumbra resolve\n"
            "synced 2 files, skipped 1 conflicted file(s)\n");
  Files site = siteFiles();
  EXPECT_EQ(site["/b.txt"], "B\n");
  EXPECT_EQ(site["/new.txt"], "");
  EXPECT_EQ(site["/ro.txt"], "ro");
  // The pushed files are the new base; the skipped one keeps its old base.
  EXPECT_EQ(state(d).Files["/b.txt"].Hash, ws::QetagHash("B\n"));
  EXPECT_EQ(state(d).Files["/a.txt"].Hash, ws::QetagHash("a\n"));

  // Two pushes carry different client ids.
  d.Write("c.txt", "C1\n");
  ASSERT_TRUE(client->Push(deadline(), d.str(), true, false, true, &out).ok());
  bj::value second = fake.Site("p/s").at("last_action");
  EXPECT_NE(second.at("client_id"), sent.at("client_id"));

  // A batch the platform partly refuses leaves the state as it was.
  d.Write("c.txt", "C2\n");
  // Copied before the refused push and used again below; that push applies nothing, so the copy is
  // still right then.
  bj::object s = fake.Site("p/s").as_object();
  // Tells the fake to refuse this path, so the single change sent is also the single failure:
  // "1/1".
  s["fail_paths"] = bj::array{"/c.txt"};
  for (auto& f : s["files"].as_array()) f.as_object().erase("hash");
  fake.State({{"sites", {{"p/s", s}}}});
  const std::string kept = stateText(d);
  st = client->Push(deadline(), d.str(), true, false, true, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "site action partially failed: 1/1");
  // c.txt keeps its old base, so a later push would still see the edit and send it again.
  EXPECT_EQ(stateText(d), kept);

  // Deletes: skipped without permission, sent with it.
  s["fail_paths"] = bj::array{};
  fake.State({{"sites", {{"p/s", s}}}});
  // Back to the text last pushed, so the removed new.txt is the only change left besides the
  // skipped a.txt.
  d.Write("c.txt", "C1\n");
  fs::remove(d.path() / "new.txt");
  log.clear();
  ASSERT_TRUE(client->Push(deadline(), d.str(), false, false, true, &out).ok());
  EXPECT_NE(log.find("skip delete /new.txt (use --delete to delete remote files removed locally)\n"), std::string::npos)
      << log;
  EXPECT_EQ(siteFiles().count("/new.txt"), 1u);
  // The push before left new.txt in the recorded state, so the deletion is found again and now
  // sent.
  ASSERT_TRUE(client->Push(deadline(), d.str(), true, false, true, &out).ok());
  EXPECT_EQ(siteFiles().count("/new.txt"), 0u);
}

// A forced push makes the site match the folder except for read-only and ignored files, and saves
// site changes it overwrites.
TEST_F(SyncTest, ForcedPush) {
  putSite({{"/a.txt", "a"}, {"/gone.txt", "g"}, {"/ro.txt", "ro"}, {"/hidden.log", "h"}, {"/theirs.txt", "t1"}},
          {"/ro.txt"});
  testkit::TempDir d("sync");
  d.Write(".lumbraignore", "AGENTS.md\n*.log\n");
  ASSERT_TRUE(pull(d.str()).ok());
  fs::remove(d.path() / "gone.txt");
  // Removed locally like gone.txt, but read-only, so it must stay on the site.
  fs::remove(d.path() / "ro.txt");
  d.Write("a.txt", "A");
  d.Write("theirs.txt", "mine");
  editSite("/theirs.txt", "t2");  // changed on the site since the pull
  log.clear();
  PushOutcome out;
  // allowDelete is false here and gone.txt still goes, because a forced push does not look at that
  // argument.
  ASSERT_TRUE(client->Push(deadline(), d.str(), false, true, false, &out).ok()) << log;
  Files site = siteFiles();
  EXPECT_EQ(site["/a.txt"], "A");
  EXPECT_EQ(site["/theirs.txt"], "mine");
  EXPECT_EQ(site.count("/gone.txt"), 0u);
  EXPECT_EQ(site.count("/ro.txt"), 1u);
  // The file was never in the folder because of the ignore list; being absent must not count as
  // being deleted.
  EXPECT_EQ(site.count("/hidden.log"), 1u);
  std::smatch m;
  // Takes the backup folder from the log, since PushOutcome has no field for it. The pattern stops
  // at white space, so the temporary path must not hold any.
  ASSERT_TRUE(std::regex_search(log, m, std::regex("Backed up overwritten remote files to (\\S+)\n"))) << log;
  EXPECT_NE(m[1].str().find("/.lumbra/backup/"), std::string::npos);
  EXPECT_NE(m[1].str().find("-remote-"), std::string::npos);
  // The text someone else put on the site after the pull, which this push replaced.
  EXPECT_EQ(testkit::ReadFile(m[1].str() + "/theirs.txt"), "t2");
  EXPECT_FALSE(fs::exists(m[1].str() + "/a.txt"));  // unchanged on the site since the pull
  // The three are the updates of a.txt and theirs.txt and the deletion of gone.txt.
  EXPECT_NE(log.find("synced 3 files\n"), std::string::npos) << log;
  EXPECT_EQ(out.Changes.size(), 3u);
  EXPECT_EQ(state(d).Files["/theirs.txt"].Hash, ws::QetagHash("mine"));

  // A folder of another site fails before any request.
  testkit::TempDir other("sync");
  other.Write(".lumbra/state.json", R"({"site_id":"p/a","files":{}})");
  auto c = Client::New(fake.url());
  // Clears the counts of the requests made above, so that the zero counts below speak for these
  // calls alone.
  fake.Reset();
  // The facade opens the folder as p/a, so push the folder with the engine for p/s.
  auto s = ws::Syncer::New(site::Client(fake.url(), ""), "p", "s", other.str(), fake.url(), nullptr);
  ASSERT_TRUE(s.ok());
  ws::PushResult pr;
  auto st = (*s)->Push(deadline(), &pr);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "workspace state belongs to p/a, not p/s");
  EXPECT_EQ(fake.Count(kListPS), 0);
  // No state at all: the not-a-workspace message of the facade, no request.
  testkit::TempDir none("sync");
  // Even with force and deletes allowed, the folder's state is read first, so the missing file
  // ends the push before the site is asked.
  auto no = client->Push(deadline(), none.str(), true, true, false, &out);
  ASSERT_FALSE(no.ok());
  EXPECT_EQ(no.error().Message(),
            none.str() + " is not a lumbra workspace (missing .lumbra/state.json); pull the site into it first");
  EXPECT_EQ(fake.Count(kListPS), 0);
}

// Files a pull writes under skipped names (dist/, vendor/, dot folders) never
// show in a push's walk of the folder: a push neither deletes them on the site
// nor reports them as deleted.
TEST_F(SyncTest, PushLeavesSkippedSiteFilesAlone) {
  const Files skipped = {{"/dist/app.js", "app\n"}, {"/vendor/lib.js", "lib\n"}, {"/.well-known/security.txt", "s\n"}};
  Files all = skipped;
  all["/a.txt"] = "a\n";
  putSite(all);
  testkit::TempDir d("sync");
  d.Write(".lumbraignore", "AGENTS.md\n");
  ASSERT_TRUE(pull(d.str()).ok()) << log;
  // The pull does write these files; it is only the push's walk that passes over them.
  EXPECT_EQ(read(d, "dist/app.js"), "app\n");

  d.Write("a.txt", "A\n");
  // Deletes are allowed on purpose: without that, a wrongly planned delete would be held back and
  // the test would prove nothing.
  auto plan = client->Diff(deadline(), d.str(), true);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_EQ(plan->Entries.size(), 1u);
  EXPECT_EQ(plan->Entries[0].Path, "/a.txt");
  EXPECT_EQ(plan->Entries[0].Action, "file_update");
  PushOutcome out;
  ASSERT_TRUE(client->Push(deadline(), d.str(), true, false, false, &out).ok()) << log;
  EXPECT_EQ(out.Changes.size(), 1u);
  // Checked in the request as well, so a delete missing from the report could not slip through.
  EXPECT_EQ(fake.Site("p/s").at("last_action").at("changes").as_array().size(), 1u);
  Files site = siteFiles();
  for (const auto& [p, b] : skipped) {
    EXPECT_EQ(site[p], b) << p;
    // The records must survive the push, even though its walk did not meet the files.
    EXPECT_EQ(state(d).Files.count(p), 1u) << p;
  }

  // The forced push leaves them too.
  d.Write("a.txt", "AA\n");
  // The harder case, since a forced push deletes what is missing locally without asking for
  // permission.
  ASSERT_TRUE(client->Push(deadline(), d.str(), true, true, false, &out).ok()) << log;
  EXPECT_EQ(out.Changes.size(), 1u);
  site = siteFiles();
  EXPECT_EQ(site["/a.txt"], "AA\n");
  for (const auto& [p, b] : skipped) EXPECT_EQ(site[p], b) << p;
}

// A link already in the folder never carries a write of the engine out of
// it, whatever it points at: live pulls refuse it before writing anything, a
// version snapshot replaces it with the version's file, and a link in the
// engine's own folder stops a pull or a push before anything is written or
// sent.
TEST_F(SyncTest, WritesNeverFollowLinks) {
  // Stands for a place the engine must not reach. Its only file is checked after each case for
  // changes, and the folder for additions.
  testkit::TempDir outside("outside");
  const std::string keep = outside.str("keep.txt");
  enum Op { kPull, kForcedPull, kPush, kSnapshot };
  // One row of the table: the site, how the link gets into the folder, the operation to run and
  // the expected end.
  struct Case {
    const char* name;
    Files site;
    bj::object extra;                                    // more members of the site
    std::function<void(const testkit::TempDir&)> setup;  // after a first pull when firstPull
    bool firstPull;
    Op op;
    const char* link;  // the link refused, below the folder; "" any failure; nullptr success
  };
  // The old entry must go first, since a link cannot be created over an existing path. Removing a
  // link this way takes away the link and not what it points to.
  auto linkTo = [](const std::string& target, const std::string& at) {
    fs::remove_all(at);
    fs::create_directory_symlink(target, at);
  };
  // Two versions of the same file: the first fills the folder, the second has to replace the link
  // put in its place.
  const bj::object versions = {{"versions",
                                {{"1", bj::array{bj::object{{"path", "/index.html"}, {"body", "one\n"}}}},
                                 {"2", bj::array{bj::object{{"path", "/index.html"}, {"body", "two\n"}}}}}}};
  // The rows differ in when the link can be noticed. The walk passes over dist, so that link has
  // to be found by checking the paths about to be written, while a link on .lumbra/base concerns
  // the engine's own copies and not a site file.
  const Case cases[] = {
      {"folder link under a skipped name",
       {{"/a.txt", "a\n"}, {"/dist/keep.txt", "site\n"}},
       {},
       [&](const testkit::TempDir& d) { linkTo(outside.str(), d.str("dist")); },
       false,
       kPull,
       "dist"},
      // The walk reads the link as a file and fails before any write.
      {"folder link holding a dot file",
       {{"/docs/.bashrc", "site\n"}},
       {},
       [&](const testkit::TempDir& d) { linkTo(outside.str(), d.str("docs")); },
       false,
       kPull,
       ""},
      {"file link, forced pull",
       {{"/index.html", "site\n"}},
       {},
       [&](const testkit::TempDir& d) { fs::create_symlink(keep, d.str("index.html")); },
       false,
       kForcedPull,
       "index.html"},
      // The link's target holds the base, so the site's change would be taken.
      {"file link, safe pull",
       {{"/index.html", "mine\n"}},
       {},
       [&](const testkit::TempDir& d) {
         // The pulled file has to go before a link can take its name.
         fs::remove(d.str("index.html"));
         fs::create_symlink(keep, d.str("index.html"));
         editSite("/index.html", "v2\n");
       },
       true,
       kPull,
       "index.html"},
      {"base copies through a link, pull",
       {{"/a.txt", "a\n"}},
       {},
       [&](const testkit::TempDir& d) {
         linkTo(outside.str(), d.str(".lumbra/base"));
         // A change on the site gives the pull a new base copy to write, which is what would go
         // through the link.
         editSite("/a.txt", "b\n");
       },
       true,
       kPull,
       ".lumbra/base"},
      {"base copies through a link, push",
       {{"/a.txt", "a\n"}},
       {},
       [&](const testkit::TempDir& d) {
         linkTo(outside.str(), d.str(".lumbra/base"));
         // Without a local change the push would have nothing to send, and the unchanged action
         // count would say little.
         d.Write("a.txt", "c\n");
       },
       true,
       kPush,
       ".lumbra/base"},
      {"file link, version snapshot",
       {{"/live.txt", "live\n"}},
       versions,
       [&](const testkit::TempDir& d) {
         // Inside a lambda, a failed assertion leaves only the lambda, so the loop would go on
         // with this case.
         ASSERT_TRUE(pull(d.str(), nullptr, {}, 1).ok()) << log;
         fs::remove(d.str("index.html"));
         fs::create_symlink(keep, d.str("index.html"));
       },
       false,
       kSnapshot,
       nullptr},
  };
  for (const Case& c : cases) {
    // Emptied and rebuilt for each case, so whatever one case left behind cannot make the next one
    // fail.
    fs::remove_all(outside.path());
    fs::create_directories(outside.path());
    testkit::WriteFile(keep, "mine\n");
    putSite(c.site, {}, c.extra);
    testkit::TempDir d("links");
    // A version snapshot wants an empty folder or an earlier snapshot, so its row must start
    // without this file.
    if (c.op != kSnapshot) d.Write(".lumbraignore", "AGENTS.md\n");
    if (c.firstPull) {
      ASSERT_TRUE(pull(d.str()).ok()) << c.name << ": " << log;
    }
    // Comes after the first pull, because several rows replace files which that pull has written.
    c.setup(d);
    // Taken after the setup, which may itself edit the site; from here on the site must not
    // change.
    const Files before = siteFiles();
    const int actions = fake.Count(kAction);

    base::Status st;
    if (c.op == kPush) {
      PushOutcome out;
      st = client->Push(deadline(), d.str(), true, false, false, &out);
    } else {
      PullOptions o;
      o.Force = c.op == kForcedPull;
      // Version 2 goes over the folder that the setup filled with version 1; the other rows use
      // the live pull.
      st = pull(d.str(), nullptr, o, c.op == kSnapshot ? 2 : 0);
    }

    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside.path())) names.push_back(e.path().filename().string());
    // Catches a new file written through a link, while the next check catches an overwritten one.
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"}) << c.name;
    EXPECT_EQ(testkit::ReadFile(keep), "mine\n") << c.name;
    EXPECT_EQ(fake.Count(kAction), actions) << c.name;
    EXPECT_EQ(siteFiles(), before) << c.name;
    if (!c.link) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
      // The link itself has to be gone. Reading the right text alone would not show that, as it
      // could come from the target.
      EXPECT_FALSE(fs::is_symlink(d.str("index.html"))) << c.name;
      EXPECT_EQ(read(d, "index.html"), "two\n") << c.name;
      continue;
    }
    EXPECT_FALSE(st.ok()) << c.name;
    // Rows with an empty link text promise a failure but no particular message, so the checks on
    // the wording end here.
    if (st.ok() || !*c.link) continue;
    EXPECT_TRUE(base::Is(st.error(), base::Kind::kRefused)) << c.name << ": " << st.error().Message();
    // The refusal may be wrapped by outer errors, so the chain of causes is followed to the first
    // one with text in both languages. The pointer ends as null when there is none.
    const base::Error* e = &st.error();
    while (e && !e->text().bilingual) e = e->cause();
    ASSERT_TRUE(e) << c.name << ": " << st.error().Message();
    EXPECT_EQ(e->text().en, d.str(c.link) +
                                " is a symbolic link; site sync never writes through a link (it could lead out of "
                                "the folder): move it aside and try again")
        << c.name;
    EXPECT_NE(e->text().zh.find(d.str(c.link)), std::string::npos) << c.name;
    // Refused before anything was written: the folder's files are as they were.
    if (c.site.count("/a.txt")) {
      // The file exists only if the first pull brought it; the refused operation must not have
      // created it.
      EXPECT_EQ(fs::exists(d.path() / "a.txt"), c.firstPull) << c.name;
      if (c.firstPull) {
        // For the push this is the edit made in the setup; for a pull it is the old text, although
        // the site already has "b\n".
        EXPECT_EQ(read(d, "a.txt"), c.op == kPush ? "c\n" : "a\n") << c.name;
      }
    }
  }
}

// Pulls fixed versions into a folder, switches between them, and checks that such a folder and a
// live workspace cannot be taken for each other.
TEST_F(SyncTest, VersionSnapshots) {
  // Version 3 mixes plain, nested, dot and read-only files. Version 4 names its file without a
  // leading slash, and version 5 has a read-only file only.
  bj::object versions = {
      {"3",
       bj::array{bj::object{{"path", "/index.html"}, {"body", "v3"}}, bj::object{{"path", "/old.txt"}, {"body", "o"}},
                 bj::object{{"path", "/dir/x.txt"}, {"body", "x"}}, bj::object{{"path", "/.env"}, {"body", "e"}},
                 bj::object{{"path", "/ro.txt"}, {"body", "r"}, {"readonly", true}}}},
      {"4", bj::array{bj::object{{"path", "index.html"}, {"body", "v4"}}}},
      {"5", bj::array{bj::object{{"path", "/ro.txt"}, {"body", "r"}, {"readonly", true}}}},
  };
  // Supplies the id, note and time of a version, matched by its number. The spaces in the note and
  // the fraction of the second are there to be dropped.
  bj::object publish = {{"versions", bj::array{bj::object{{"id", 33},
                                                          {"version_no", 3},
                                                          {"note", "  third  "},
                                                          {"created_at", "2026-03-04T05:06:07.123456+08:00"}},
                                               bj::object{{"id", 44}, {"version_no", 4}}}}};
  putSite({{"/live.txt", "live"}}, {}, {{"versions", versions}, {"publish", publish}});

  // A folder holding something else is refused before anything is fetched.
  testkit::TempDir stray("snap");
  stray.Write("notes.txt", "mine");
  const int lists = fake.Count(kListPS);
  auto st = pull(stray.str(), nullptr, {}, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            stray.str() +
                " is not empty and is not a lumbra version snapshot; pull a version into a new or "
                "empty directory, since the pull deletes files the version does not contain");
  // No listing was requested, so the folder was refused before the site was asked.
  EXPECT_EQ(fake.Count(kListPS), lists);

  testkit::TempDir root("snap");
  // Does not exist yet; the pull has to create it.
  const std::string dir = root.str("v");
  SitePullResult r;
  ASSERT_TRUE(pull(dir, &r, {}, 3).ok()) << log;
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(r.snapshot->VersionNo, 3);
  EXPECT_EQ(r.snapshot->VersionID, 33);
  EXPECT_EQ(r.snapshot->Note, "third");
  // Four of the five files: the read-only one is left out of a snapshot.
  EXPECT_EQ(r.snapshot->Files, 4);
  EXPECT_EQ(r.Changed, 4);
  EXPECT_FALSE(fs::exists(dir + "/ro.txt"));
  EXPECT_EQ(testkit::ReadFile(dir + "/.env"), "e");
  auto v = base::json::Parse(testkit::ReadFile(dir + "/.lumbra/state.json"));
  ASSERT_TRUE(v.ok());
  // No file records and, below, no base copies: a snapshot has nothing that a later sync could
  // compare against.
  EXPECT_EQ(bj::serialize(v->at("files")), "{}");
  EXPECT_EQ(bj::serialize(v->at("snapshot")),
            R"({"version_no":3,"version_id":33,"note":"third","created_at":"2026-03-04T05:06:07+08:00"})");
  EXPECT_FALSE(fs::exists(dir + "/.lumbra/base"));
  auto info = OpenWorkspace(dir);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->VersionNo, 3);

  // The folder refuses live operations.
  st = pull(dir);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            dir +
                " holds a read-only snapshot of version 3 of p/s (pulled with --version_no), so pull without "
                "--version_no is disabled there; pull the site into another directory to edit it, or run lumbra pull "
                "--version_no=<version_no> here to switch versions");
  PushOutcome out;
  st = client->Push(deadline(), dir, true, false, false, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("so syncing is disabled there"), std::string::npos) << st.error().Message();
  auto diff = client->Diff(deadline(), dir, true);
  ASSERT_FALSE(diff.ok());
  EXPECT_NE(diff.error().Message().find("so syncing is disabled there"), std::string::npos);

  // Switching: what version 4 lacks goes, top-level .git and .lumbra stay;
  // the publish state unreachable leaves the number alone.
  testkit::WriteFile(dir + "/.git/HEAD", "ref");
  // Folder names a push would ignore get no protection here, and neither does a .git below the top
  // level: a switch removes both.
  testkit::WriteFile(dir + "/node_modules/m.js", "m");
  testkit::WriteFile(dir + "/keep/.git/x", "nested");
  // The details of the version cannot be fetched now. The pull must still succeed, with id 0.
  fake.Fault({{"path", "/api/u/project/p/site/s/publish/state"}, {"status", 500}, {"body", "{}"}});
  ASSERT_TRUE(pull(dir, &r, {}, 4).ok()) << log;
  EXPECT_EQ(r.snapshot->Removed, 5);  // old.txt, dir/x.txt, .env, node_modules/m.js, keep/.git/x
  EXPECT_EQ(r.snapshot->VersionID, 0);
  EXPECT_EQ(testkit::ReadFile(dir + "/index.html"), "v4");
  EXPECT_TRUE(fs::exists(dir + "/.git/HEAD"));
  // Folders left empty by the removals go as well.
  EXPECT_FALSE(fs::exists(dir + "/dir"));
  EXPECT_FALSE(fs::exists(dir + "/node_modules"));
  EXPECT_FALSE(fs::exists(dir + "/old.txt"));
  v = base::json::Parse(testkit::ReadFile(dir + "/.lumbra/state.json"));
  // Values that are not known are left out of the state and not written as zero or empty text.
  EXPECT_EQ(bj::serialize(v->at("snapshot")), R"({"version_no":4})");

  // A version of read-only files only.
  st = pull(dir, &r, {}, 5);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(),
            "version 5 of p/s has no files; check the number with lumbra version list --site_id=p/s");
  // The version was found to be empty before anything was deleted, so the files of version 4 are
  // still there.
  EXPECT_EQ(testkit::ReadFile(dir + "/index.html"), "v4");

  // A live folder is not a snapshot target.
  testkit::TempDir live("snap");
  ASSERT_TRUE(pull(live.str()).ok());
  // The folder has a state file, but one of a live site, and a snapshot pull would delete files
  // the version lacks.
  st = pull(live.str(), &r, {}, 3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), live.str() +
                                      " is an editable workspace of p/s; pull a version into a separate --dir so the "
                                      "workspace is not overwritten");
  // A folder with only .git is empty enough.
  testkit::TempDir git("snap");
  git.Write(".git/HEAD", "x");
  EXPECT_TRUE(pull(git.str(), &r, {}, 4).ok());
}

// Checks the entries of a diff: plain changes, ignored site files, the kinds of conflict with
// their texts, and removals with and without permission.
TEST_F(SyncTest, DiffEntries) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\n";
  auto with = [&](std::map<int, std::string> changes) {
    std::string s;
    for (int i = 1; i <= 10; ++i) s += (changes.count(i) ? changes[i] : "line " + std::to_string(i)) + "\n";
    return s;
  };
  putSite({{"/x", ten}, {"/y", ten}, {"/del", "d\n"}, {"/hidden.log", "h"}, {"/nl", "a\nb"}, {"/plain", "p\n"}});
  testkit::TempDir d("sync");
  d.Write(".lumbraignore", "AGENTS.md\n*.log\n");
  ASSERT_TRUE(pull(d.str()).ok());

  d.Write("plain", "P\n");
  auto diff = client->Diff(deadline(), d.str(), true);
  ASSERT_TRUE(diff.ok()) << diff.error().Message();
  EXPECT_FALSE(diff->HasConflicts);
  // Only plain and hidden.log appear. AGENTS.md is ignored as well, but is not on the site, so
  // there is nothing to report for it.
  ASSERT_EQ(diff->Entries.size(), 2u);
  EXPECT_EQ(diff->Entries[0].Path, "/plain");
  EXPECT_EQ(diff->Entries[0].Status, "local-change");
  EXPECT_EQ(diff->Entries[0].Action, "file_update");
  EXPECT_EQ(diff->Entries[1].Status, "ignored-remote");
  EXPECT_EQ(diff->Entries[1].Path, "/hidden.log");
  EXPECT_EQ(diff->Entries[1].Reason,
            "hidden by .lumbraignore; still on the site, push cannot delete it, use lumbra rm");

  d.Write("x", with({{5, "local five"}}));
  editSite("/x", with({{9, "site nine"}}));
  d.Write("y", with({{5, "local five"}}));
  editSite("/y", with({{5, "site five"}}));
  fs::remove(d.path() / "del");
  editSite("/del", "changed\n");
  // Neither side ends with a line break, which the diff text has to mark.
  d.Write("nl", "a\nc");
  editSite("/nl", "z\nb");
  // Created on both sides after the pull, so no base was ever recorded for it.
  d.Write("nobase", "mine\n");
  editSite("/nobase", "theirs\n");
  // Back to the pulled text, so plain drops out of the diff and five conflicts remain: x, y, del,
  // nl and nobase.
  d.Write("plain", "p\n");
  diff = client->Diff(deadline(), d.str(), true);
  ASSERT_TRUE(diff.ok()) << diff.error().Message();
  EXPECT_TRUE(diff->HasConflicts);
  std::map<std::string, bj::object> conflicts;
  std::vector<std::string> noBase;
  for (const DiffEntry& e : diff->Entries) {
    // Turned into JSON so that the member names and the left-out members are checked too, not just
    // the fields of the struct.
    if (e.Status == "conflict") conflicts[e.Path] = base::json::ToValue(e).as_object();
    if (e.Status == "no-base") noBase.push_back(e.Path);
  }
  ASSERT_EQ(conflicts.size(), 5u);
  const bj::object& x = conflicts["/x"];
  EXPECT_EQ(x.at("reason"), "changed both locally and remotely");
  EXPECT_EQ(x.at("auto_mergeable"), true);
  EXPECT_EQ(std::string(x.at("base_to_local_diff").as_string()).rfind("--- base:/x\n+++ local:/x\n@@ -2,7 +2,7 @@", 0),
            0u)
      << x.at("base_to_local_diff");
  EXPECT_EQ(
      std::string(x.at("base_to_remote_diff").as_string()).rfind("--- base:/x\n+++ remote:/x\n@@ -6,5 +6,5 @@", 0), 0u)
      << x.at("base_to_remote_diff");
  EXPECT_EQ(conflicts["/y"].at("auto_mergeable"), false);
  // Deleted locally while changed on the site: the reason only.
  EXPECT_EQ(bj::serialize(conflicts["/del"]),
            R"({"path":"/del","status":"conflict","reason":"changed both locally and remotely"})");
  // No base: a conflict and a no-base entry.
  EXPECT_EQ(conflicts["/nobase"].at("reason"), ws::kReasonNoBaseRemote);
  // Without a base there is nothing to compare either side with, so the diffs are left out and not
  // given as empty text.
  EXPECT_EQ(conflicts["/nobase"].count("base_to_local_diff"), 0u);
  EXPECT_EQ(noBase, std::vector<std::string>{"/nobase"});
  // A last line without its line end.
  EXPECT_NE(std::string(conflicts["/nl"].at("base_to_local_diff").as_string()).find("\\ No newline at end of file\n"),
            std::string::npos);

  // Deletes not allowed: a file removed locally shows nowhere.
  testkit::TempDir e("sync");
  putSite({{"/a", "a"}, {"/b", "b"}});
  PullOptions noNotes;
  // Keeps the notes file out of the folder; otherwise it would be listed as a new file and the
  // first diff could not be empty.
  noNotes.SkipAgentsFile = true;
  ASSERT_TRUE(pull(e.str(), nullptr, noNotes).ok());
  fs::remove(e.path() / "a");
  diff = client->Diff(deadline(), e.str(), false);
  ASSERT_TRUE(diff.ok());
  EXPECT_TRUE(diff->Entries.empty());
  // The same folder with deletes allowed: the removal hidden a moment ago is now the only entry.
  diff = client->Diff(deadline(), e.str(), true);
  ASSERT_EQ(diff->Entries.size(), 1u);
  EXPECT_EQ(diff->Entries[0].Action, "file_delete");
}

// Covers what the client does around the engine: checking hosts and site ids, reading a folder's
// state, and passing on a refused sign-in.
TEST_F(SyncTest, Facade) {
  auto c = Client::New(" HTTPS://Host.Example/ ");
  ASSERT_TRUE(c.ok());
  // Outer spaces and the final slash are gone and the letters are lower case.
  EXPECT_EQ(c->Host(), "https://host.example");
  // In turn: no "://", nothing at all, no host after the scheme, and a scheme that starts with a
  // digit.
  for (const char* bad : {"Host.example", "", "https://", "1x://h"}) {
    auto b = Client::New(bad);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().Message(),
              "sitesync: invalid Host " + base::Quote(bad) + ": want an absolute URL such as " + lumbra::DefaultHost());
  }
  auto ok = ParseSite("  p1 / s1 ");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "p1");
  EXPECT_EQ(ok->second, "s1");
  // In turn: no slash, no project, no site, one slash too many, and two parts that are blank once
  // trimmed.
  for (const char* bad : {"p1", "/s", "p/", "p/s/t", " / "}) {
    auto b = ParseSite(bad);
    ASSERT_FALSE(b.ok()) << bad;
    EXPECT_EQ(b.error().Message(), "invalid site " + base::Quote(bad) + "; expected <project_id>/<site_id>");
  }

  testkit::TempDir d("facade");
  auto none = OpenWorkspace(d.str());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(),
            d.str() + " is not a lumbra workspace (missing .lumbra/state.json); pull the site into it first");
  d.Write(".lumbra/state.json", R"({"site_id":"p/s","api_host":"https://x.example","files":{}})");
  auto live = OpenWorkspace(d.str());
  ASSERT_TRUE(live.ok());
  // This state has no snapshot part, so the number keeps its default of 0.
  EXPECT_EQ(live->VersionNo, 0);
  EXPECT_EQ(live->Host, "https://x.example");
  EXPECT_EQ(live->ProjectID, "p");
  // Replaces the state with one whose site id has no slash; the error must name the folder and the
  // file as well as the id.
  d.Write(".lumbra/state.json", R"({"site_id":"broken","files":{}})");
  auto broken = OpenWorkspace(d.str());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(),
            d.str() + ": .lumbra/state.json: invalid site \"broken\"; expected <project_id>/<site_id>");

  testkit::TempDir untouched("facade");
  // The number is checked before the engine runs, so the target folder must not even be created.
  auto neg = pull(untouched.str("x"), nullptr, {}, -1);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().Message(), "invalid VersionNo -1; expected a positive version number");
  EXPECT_FALSE(fs::exists(untouched.path() / "x"));

  // Every refused sign-in matches ErrUnauthorized: a token the site refuses,
  // a token the callback could not give.
  putSite({{"/a", "a"}}, {}, {{"token", "good"}});
  auto signedOut = pull(untouched.str("y"));
  ASSERT_FALSE(signedOut.ok());
  EXPECT_TRUE(base::Is(signedOut.error(), ErrUnauthorized())) << signedOut.error().Message();
  auto good =
      Client::New(fake.url(), [](const base::Context&) -> base::Result<std::string> { return std::string("good"); });
  SitePullResult r;
  // Goes into the folder where the pull was refused, and leaves the state that Diff and Push need
  // to get as far as a request.
  ASSERT_TRUE(good->Pull(deadline(), untouched.str("y"), "p", "s", 0, {}, &r).ok());
  // The token is still right, but the listing now answers 401, as it would when a sign-in runs out
  // between two operations.
  fake.Fault({{"path", kListPS}, {"status", 401}, {"body", R"({"message":"expired"})"}});
  auto diff = good->Diff(deadline(), untouched.str("y"), true);
  ASSERT_FALSE(diff.ok());
  EXPECT_TRUE(base::Is(diff.error(), ErrUnauthorized()));
  PushOutcome out;
  fake.Fault({{"path", kListPS}, {"status", 401}, {"body", R"({"message":"expired"})"}});
  // Forced, so the refusal is also checked on the path that does not go through PushSafe.
  auto push = good->Push(deadline(), untouched.str("y"), true, true, false, &out);
  ASSERT_FALSE(push.ok());
  EXPECT_TRUE(base::Is(push.error(), ErrUnauthorized()));
}

}  // namespace
}  // namespace pelmar::sitesync
