/*
 * Checks the sync state on real temporary folders: loading and saving the state file, its exact
 * text, the base copies beside it, and the snapshots taken of the site and of the folder. Tests
 * that touch the disk plant files first, call the functions under test and then read the folder
 * back. The rules for the next base after a push run in memory, driven by a table. Expected hashes
 * mostly come from QetagHash, so the tests pin how hashes are used more than how they are
 * computed.
 */
#include "sitesync/workspace/state.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "sitesync/workspace/files.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::sitesync::workspace {
namespace {

namespace fs = std::filesystem;

// Hash and body always agree here; tests that need a blank or a mismatched hash build the
// SnapshotEntry by hand.
SnapshotEntry entry(const std::string& path, const std::string& body, bool ro = false, std::string id = "") {
  return SnapshotEntry{std::move(id), path, QetagHash(body), body, ro};
}

// Sorted because directory iteration has no fixed order. The iterator throws when .lumbra/base is
// missing, so call this only after something was written there.
std::vector<std::string> baseNames(const testkit::TempDir& d) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(d.path() / ".lumbra/base")) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SyncState, MissingAndNull) {
  testkit::TempDir d("state");
  auto none = LoadWorkspaceState(d.str());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->exists);
  // A null member loads like an absent one and an unknown member is ignored; exists says only that
  // the file is there.
  d.Write(".lumbra/state.json", R"({"site_id":"p/s","files":null,"extra":1})");
  auto nul = LoadWorkspaceState(d.str());
  ASSERT_TRUE(nul.ok());
  EXPECT_TRUE(nul->exists);
  EXPECT_EQ(nul->state.SiteID, "p/s");
  EXPECT_TRUE(nul->state.Files.empty());
  d.Write(".lumbra/state.json", R"({"site_id":"p/s"})");
  EXPECT_TRUE(LoadWorkspaceState(d.str())->state.Files.empty());
  // Damaged JSON must be an error, not exists=false, or the folder would pass for one that was
  // never pulled.
  d.Write(".lumbra/state.json", "{not json");
  auto bad = LoadWorkspaceState(d.str());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("parse state: ", 0), 0u);
}

TEST(SyncState, FileForm) {
  testkit::TempDir d("state");
  // Three files but two contents: /a.txt and /b.txt both hold "A", so the save must leave two base
  // copies. The entries are listed out of order to show that the file sorts them.
  Snapshot snap = {
      {"/z.txt", entry("/z.txt", "Z")}, {"/a.txt", entry("/a.txt", "A", true)}, {"/b.txt", entry("/b.txt", "A")}};
  // The host is given with spaces, capitals and a final slash to show that its canonical form is
  // what gets recorded.
  ASSERT_TRUE(SaveWorkspaceState(d.str(), "p/s", " HTTPS://Host.Example/ ", snap).ok());
  std::string text = testkit::ReadFile(d.path() / ".lumbra/state.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"re("updated_at": "([^"]+)")re"))) << text;
  // The time differs on each run, so only its form is checked here; the captured text is then put
  // into the expected file.
  EXPECT_TRUE(
      std::regex_match(m[1].str(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << m[1];
  // Compared byte for byte, which also pins that readonly is left out when false.
  const std::string want =
      "{\n  \"site_id\": \"p/s\",\n  \"api_host\": \"https://host.example\",\n  \"updated_at\": \"" + m[1].str() +
      "\",\n  \"files\": {\n    \"/a.txt\": {\n      \"hash\": \"" + QetagHash("A") +
      "\",\n      \"readonly\": true\n    },\n    \"/b.txt\": {\n      \"hash\": \"" + QetagHash("A") +
      "\"\n    },\n    \"/z.txt\": {\n      \"hash\": \"" + QetagHash("Z") + "\"\n    }\n  }\n}\n";
  EXPECT_EQ(text, want);
  struct stat st {};
  ::stat(d.str(".lumbra/state.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // One copy per distinct content.
  EXPECT_EQ(baseNames(d), (std::vector<std::string>{std::min(QetagHash("A"), QetagHash("Z")),
                                                    std::max(QetagHash("A"), QetagHash("Z"))}));
  EXPECT_EQ(*ReadBaseObject(d.str(), QetagHash("Z")), "Z");
}

TEST(SyncState, SavesOverOldState) {
  testkit::TempDir d("state");
  d.Write(
      ".lumbra/state.json",
      R"({"site_id":"p/s","api_host":"https://a.example","updated_at":"x","files":{},"snapshot":{"version_no":3}})");
  // A plain file no entry refers to is cleaned up, while a folder such as sub is passed over
  // together with what it holds.
  d.Write(".lumbra/base/stray", "x");
  d.Write(".lumbra/base/sub/keep", "x");
  d.Write(".lumbraignore", "hidden/\n");
  // Four entries leave three in the state: /hidden/x is dropped by the ignore rule, and /one and
  // /two share one copy.
  Snapshot snap = {{"/one", entry("/one", "same")},
                   {"/two", entry("/two", "same")},
                   {"/hidden/x", entry("/hidden/x", "secret")},
                   {"/blank", SnapshotEntry{"", "/blank", "", "b", false}}};
  ASSERT_TRUE(SaveWorkspaceState(d.str(), "p/s", "https://b.example", snap).ok());
  auto st = LoadWorkspaceState(d.str());
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->state.APIHost, "https://a.example");  // the first host stays
  EXPECT_FALSE(st->state.Snapshot.has_value());
  EXPECT_EQ(testkit::ReadFile(d.path() / ".lumbra/state.json").find("snapshot"), std::string::npos);
  EXPECT_EQ(st->state.Files.count("/hidden/x"), 0u);
  EXPECT_EQ(st->state.Files.size(), 3u);
  // Saving records a blank hash as it stands; filling it in is the job of RemoteFileSnapshot.
  EXPECT_EQ(st->state.Files["/blank"].Hash, "");
  EXPECT_FALSE(fs::exists(d.path() / ".lumbra/base/stray"));
  EXPECT_TRUE(fs::exists(d.path() / ".lumbra/base/sub/keep"));
  // The ignore rules drop the entry before the base copies are written, so its content is not kept
  // either.
  EXPECT_FALSE(fs::exists(d.path() / ".lumbra/base" / QetagHash("secret")));
  // One copy for the two files of the same content; dropping one keeps it.
  ASSERT_TRUE(SaveWorkspaceState(d.str(), "p/s", "", {{"/one", entry("/one", "same")}}).ok());
  // The clean-up goes by hash, not by path: /one still refers to the copy, and only the empty
  // snapshot below frees it.
  EXPECT_EQ(*ReadBaseObject(d.str(), QetagHash("same")), "same");
  ASSERT_TRUE(SaveWorkspaceState(d.str(), "p/s", "", {}).ok());
  EXPECT_FALSE(ReadBaseObject(d.str(), QetagHash("same")).has_value());

  // No host at all: no api_host member.
  testkit::TempDir e("state");
  ASSERT_TRUE(SaveWorkspaceState(e.str(), "p/s", "", {}).ok());
  EXPECT_EQ(testkit::ReadFile(e.path() / ".lumbra/state.json").find("api_host"), std::string::npos);
}

TEST(SyncState, RemoteHashesAndBaseCopies) {
  // Three cases: a blank hash to be computed, a reported hash that does not fit its body, and a
  // folder, marked by the last flag.
  std::vector<site::File> files = {{"1", "/blank", "body", "  ", false, false},
                                   {"2", "/wrong", "body2", "Fgnotthehash", false, false},
                                   {"3", "/dir", "", "", false, true}};
  Snapshot remote = RemoteFileSnapshot(files);
  ASSERT_EQ(remote.size(), 2u);
  EXPECT_EQ(remote["/blank"].Hash, QetagHash("body"));
  EXPECT_EQ(remote["/blank"].ID, "1");
  EXPECT_EQ(remote["/wrong"].Hash, "Fgnotthehash");

  testkit::TempDir d("state");
  ASSERT_TRUE(SaveWorkspaceState(d.str(), "p/s", "", remote).ok());
  // The reported hash is recorded as given, but its body hashes to something else, so only /blank
  // gets a base copy.
  EXPECT_EQ(LoadWorkspaceState(d.str())->state.Files["/wrong"].Hash, "Fgnotthehash");
  EXPECT_EQ(baseNames(d), std::vector<std::string>{QetagHash("body")});

  // A torn or planted copy is not a base: its content must hash to its name;
  // a FIFO or a link under the name is not read at all.
  d.Write(".lumbra/base/" + QetagHash("body"), "bo");
  EXPECT_FALSE(ReadBaseObject(d.str(), QetagHash("body")).has_value());
  d.Write("elsewhere", "body");
  // The link points at a file with the right content, so the hash check alone would accept it; the
  // read has to refuse the link itself. Opening the FIFO in blocking mode would hang the test.
  for (const char* planted : {"fifo", "link"}) {
    const std::string at = d.str(".lumbra/base/" + QetagHash("body"));
    fs::remove(at);
    if (std::string(planted) == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    } else {
      fs::create_symlink(d.str("elsewhere"), at);
    }
    EXPECT_FALSE(ReadBaseObject(d.str(), QetagHash("body")).has_value()) << planted;
  }
  // The link of the last round must go first: the save rewrites only a regular file of the wrong
  // size, here 2 bytes against 4, and leaves anything else under the name alone.
  fs::remove(d.str(".lumbra/base/" + QetagHash("body")));
  d.Write(".lumbra/base/" + QetagHash("body"), "bo");
  // The next save writes a copy that was cut short again.
  ASSERT_TRUE(SaveWorkspaceState(d.str(), "p/s", "", remote).ok());
  EXPECT_EQ(ReadBaseObject(d.str(), QetagHash("body")).value_or(""), "body");
  d.Write("outside.txt", "x");
  // Joined to the base folder, this would reach the file written just above; the name check
  // rejects it for its dots and slashes.
  EXPECT_FALSE(ReadBaseObject(d.str(), "../../outside.txt").has_value());
  EXPECT_FALSE(ReadBaseObject(d.str(), "").has_value());
  // A hash that is no file name gets no copy either.
  Snapshot odd = {{"/x", SnapshotEntry{"", "/x", "../../x", "x", false}}};
  // The entry is skipped without an error.
  EXPECT_TRUE(writeBaseObjects(d.str(), odd).ok());
  EXPECT_FALSE(fs::exists(d.path() / "x"));
}

TEST(SyncState, RemoteSnapshotForWorkspace) {
  testkit::TempDir d("state");
  d.Write(".lumbraignore", "*.log\n");
  auto snap = RemoteFileSnapshotForWorkspace(
      d.str(), {{"1", "/a.log", "", "", false, false}, {"2", "/a.txt", "", "", false, false}});
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->size(), 1u);
  EXPECT_EQ(snap->count("/a.txt"), 1u);
}

TEST(SyncState, LocalSnapshot) {
  testkit::TempDir d("state");
  d.Write("a.txt", "text");
  // The byte 0xff never occurs in UTF-8. The length is passed so that the final NUL is part of the
  // content.
  d.Write("bin.dat", std::string("\xff\xfe\x00", 3));
  d.Write("sub/b.txt", "");
  d.Write(".lumbra/state.json", "{}");
  // Skipped by the walk without any ignore file, as .lumbra is; of the six names planted, only
  // a.txt and sub/b.txt remain.
  d.Write("node_modules/x.js", "x");
  // A FIFO is no text file: it is left out without waiting for a writer.
  ASSERT_EQ(::mkfifo(d.str("pipe.txt").c_str(), 0644), 0);
  auto snap = LocalFileSnapshot(d.str());
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_EQ(snap->size(), 2u);
  EXPECT_EQ((*snap)["/a.txt"].Hash, QetagHash("text"));
  EXPECT_EQ((*snap)["/a.txt"].Body, "text");
  EXPECT_EQ((*snap)["/a.txt"].ID, "");
  // An empty file takes part too. This hash is a literal, so it also pins the Base64 padding.
  EXPECT_EQ((*snap)["/sub/b.txt"].Hash, "Fg==");
  // A missing folder gives an empty snapshot, not an error.
  auto missing = LocalFileSnapshot(d.str("nowhere"));
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->empty());
}

TEST(SyncState, NextBaseAfterPush) {
  struct Case {
    const char* name;
    // Contents of /f, not hashes; nullopt means that side has no such file.
    std::optional<std::string> base, local, remote;
    std::optional<std::string> want;  // the hash's content recorded; nullopt: the path leaves the base
    const char* from;                 // "base", "local" or "remote"
  };
  // In "both changed alike", base b and x on both sides, the two new hashes agree, so nothing was
  // skipped and the remote entry is recorded. In "deleted locally, changed on the site" no rule
  // matches and the path drops out.
  const Case cases[] = {
      {"remote change not brought in", "b", "b", "r", "b", "base"},
      {"remote deleted, local unchanged", "b", "b", std::nullopt, "b", "base"},
      {"both changed differently, skipped", "b", "l", "r", "b", "base"},
      {"both changed alike", "b", "x", "x", "x", "remote"},
      {"pushed", "b", "l", "l", "l", "remote"},
      {"deleted on the site while changed locally", "b", "l", std::nullopt, "l", "local"},
      {"new local, not on the site", std::nullopt, "l", std::nullopt, "l", "local"},
      {"new on both", std::nullopt, "l", "r", "r", "remote"},
      {"local deletion not pushed", "b", std::nullopt, "b", "b", "base"},
      {"local deletion pushed", "b", std::nullopt, std::nullopt, std::nullopt, ""},
      {"deleted locally, changed on the site", "b", std::nullopt, "r", std::nullopt, ""},
      {"only on the site", std::nullopt, std::nullopt, "r", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    StateFiles base;
    Snapshot local, remote;
    // Only the base entry is read-only and only the remote one has an id, so the checks below can
    // tell which side the result came from.
    if (c.base) base["/f"] = StateEntry{QetagHash(*c.base), true};
    if (c.local) local["/f"] = entry("/f", *c.local);
    if (c.remote) remote["/f"] = entry("/f", *c.remote, false, "id-r");
    Snapshot next = MergeStateSnapshot(base, local, remote);
    if (!c.want) {
      EXPECT_EQ(next.count("/f"), 0u) << c.name;
      continue;
    }
    ASSERT_EQ(next.count("/f"), 1u) << c.name;
    EXPECT_EQ(next["/f"].Hash, QetagHash(*c.want)) << c.name;
    const std::string from = c.from;
    EXPECT_EQ(next["/f"].Readonly, from == "base") << c.name;
    EXPECT_EQ(next["/f"].ID, from == "remote" ? "id-r" : "") << c.name;
    // A kept base entry has the old hash and no body; its content stays in the base copy already
    // on disk.
    EXPECT_EQ(next["/f"].Body, from == "base" ? "" : *c.want) << c.name;
  }
}

}  // namespace
}  // namespace pelmar::sitesync::workspace
