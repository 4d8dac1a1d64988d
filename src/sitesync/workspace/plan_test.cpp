/*
 * Runs both planners over tables of one-path cases and compares each plan, flattened to a short
 * string, with the expected one. A row gives the text of the path in the base, the folder and the
 * site; sides() turns the three into planner inputs, and a describe() overload turns the plan back
 * into text, so an unexpected extra update or conflict fails the row as well. A last test uses
 * several paths to check order and repeatability. Nothing here touches a disk or a site: base
 * copies come from a lambda, or the reader is null.
 */
#include "sitesync/workspace/plan.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "sitesync/workspace/files.h"

namespace pelmar::sitesync::workspace {
namespace {

using Text = std::optional<std::string>;
// Absent on that side. This is not the same as "", which is a file that exists and holds no text.
const Text none = std::nullopt;

// Planner inputs for the single path /f. A side that lacks the file has no entry in its map, which
// is how the planners see absence.
struct Sides {
  StateFiles base;
  Snapshot local, remote;
};

// Tests presence, not content, so "" still makes an entry. Only the site entry gets an id; an id-1
// in an expected string therefore shows that the planner took it from the site.
Sides sides(const Text& base, const Text& local, const Text& remote, bool remoteRO = false) {
  Sides s;
  // The base holds a hash and no text, which is why a merge has to ask its reader for the base
  // copy.
  if (base) s.base["/f"] = StateEntry{QetagHash(*base), false};
  if (local) s.local["/f"] = SnapshotEntry{"", "/f", QetagHash(*local), *local, false};
  if (remote) s.remote["/f"] = SnapshotEntry{"id-1", "/f", QetagHash(*remote), *remote, remoteRO};
  return s;
}

// The sync plan of one path in a compact form: "create:<body>", "update:<id>:<body>",
// "delete", "skip-delete", "remote-update", "conflict:<reason>", "no-base" (+ its
// conflict), or "" for nothing.
std::string describe(const SyncPlan& p) {
  std::vector<std::string> parts;
  for (const auto& a : p.Actions) {
    const auto& f = a.Action.File;
    // Body must be set for a create and an update, even when the file is empty: that row expects
    // "create:" with nothing after it.
    if (a.Action.Action == "file_create") parts.push_back("create:" + *f.Body);
    if (a.Action.Action == "file_update") parts.push_back("update:" + f.ID + ":" + *f.Body);
    if (a.Action.Action == "file_delete") parts.push_back("delete");
  }
  // The usual path /f is left out of the text and any other path is appended, so an entry about a
  // wrong path changes the string.
  for (const auto& s : p.SkippedDeletes) parts.push_back("skip-delete" + std::string(s == "/f" ? "" : s));
  for (const auto& s : p.RemoteUpdates) parts.push_back("remote-update" + std::string(s == "/f" ? "" : s));
  for (const auto& s : p.NoBase) parts.push_back("no-base" + std::string(s == "/f" ? "" : s));
  for (const auto& c : p.Conflicts) parts.push_back("conflict:" + c.Reason);
  return base::Join(parts, " ");
}

const std::string kMarked = "x\n<<<<<<< local\na\n=======\nb\n>>>>>>> remote\n";

TEST(SyncPlanner, Rows) {
  struct Case {
    const char* row;
    Text base, local, remote;
    bool allowDelete;
    std::string want;
  };
  const std::string both = std::string("conflict:") + kReasonBothChanged;
  const std::string markers = std::string("conflict:") + kReasonMarkers;
  // Row 1 shows that the same change made twice is no conflict: x differs from b on both sides,
  // yet nothing is planned. Rows 5 and 9 show that markers win over a plain update or create.
  const Case cases[] = {
      {"1 equal on both sides", "b", "x", "x", true, ""},
      {"2 remote changed", "b", "b", "r", true, "remote-update"},
      {"2 remote deleted", "b", "b", none, true, "remote-update"},
      {"3 nothing changed", "b", "b", "b", true, ""},
      {"4 local deleted, deletes allowed", "b", none, "b", true, "delete"},
      {"4 local deleted, deletes not allowed", "b", none, "b", false, "skip-delete"},
      {"5 local change with markers", "b", kMarked, "b", true, markers},
      // A base entry with an empty hash: an absent site file counts as unchanged.
      {"6 remote absent", "", "l", none, true, "create:l"},
      {"7 local changed", "b", "l", "b", true, "update:id-1:l"},
      {"8 changed on both sides", "b", "l", "r", true, both},
      {"8 deleted locally, changed remotely", "b", none, "r", true, both},
      {"8 changed locally, deleted remotely", "b", "l", none, true, both},
      {"9 new local file with markers", none, kMarked, none, true, markers},
      {"10 new local file", none, "l", none, true, "create:l"},
      {"10 new empty local file", none, "", none, true, "create:"},
      {"11 on both sides, different, no base", none, "l", "r", true,
       std::string("no-base conflict:") + kReasonNoBaseRemote},
      {"12 on both sides, equal, no base", none, "x", "x", true, ""},
      {"13 only on the site", none, none, "r", true, ""},
      {"only in the base", "b", none, none, true, ""},
  };
  for (const Case& c : cases) {
    Sides s = sides(c.base, c.local, c.remote);
    // sides() stores the hash of the text, but this row needs an entry whose hash is blank, so it
    // is overwritten here.
    if (c.base && c.base->empty()) s.base["/f"].Hash = "";
    WorkspaceState st;
    st.Files = s.base;
    EXPECT_EQ(describe(BuildSyncPlan(st, s.local, s.remote, c.allowDelete)), c.want) << c.row;
  }
  // Read-only site files are dropped before the table, whatever the sides say.
  for (auto [b, l, r] :
       {std::tuple<Text, Text, Text>{"b", "l", "b"}, {"b", none, "b"}, {none, "l", "r"}, {"b", "l", "r"}}) {
    Sides s = sides(b, l, r, true);
    WorkspaceState st;
    st.Files = s.base;
    // Deletes are allowed, so the second triple, a local deletion, stays silent only because the
    // site file is read-only. The same sides without the flag give "delete" in row 4.
    EXPECT_EQ(describe(BuildSyncPlan(st, s.local, s.remote, true)), "");
  }
}

std::string describe(const PullEntryPlan& p) {
  std::vector<std::string> parts;
  for (const auto& e : p.Updates) parts.push_back("update:" + e.Body);
  for (const auto& e : p.Merged) parts.push_back("merged:" + e.Body);
  for (const auto& e : p.Conflicted) parts.push_back("conflicted:" + e.Body);
  for (const auto& d : p.Deletes) parts.push_back("delete" + std::string(d == "/f" ? "" : d));
  for (const auto& c : p.Conflicts) parts.push_back("conflict:" + c.Reason);
  return base::Join(parts, " ");
}

TEST(PullPlanner, Rows) {
  struct Case {
    const char* row;
    Text base, local, remote;
    // False stands for a folder without a state file. The base is still passed, and the planner
    // has to disregard it.
    bool hasBase;
    bool baseReadable;
    std::string want;
  };
  const std::string both = std::string("conflict:") + kReasonBothChanged;
  const Case cases[] = {
      {"1 equal on both sides", "b", "x", "x", true, true, ""},
      {"2 deleted on the site", "b", "b", none, true, true, "delete"},
      {"3 changed on the site", "b", "b", "r", true, true, "update:r"},
      {"4 nothing changed", "b", "b", "b", true, true, ""},
      {"5 changed locally", "b", "l", "b", true, true, ""},
      {"5 deleted locally", "b", none, "b", true, true, ""},
      {"6 local markers, both changed", "a\nb\nc", kMarked, "a\nB\nc", true, true,
       std::string("conflict:") + kReasonMarkers},
      {"7 deleted locally, changed on the site", "b", none, "r", true, true, both},
      {"7 changed locally, deleted on the site", "b", "l", none, true, true, both},
      {"7 no base copy", "a\nb\nc", "A\nb\nc", "a\nb\nC", true, false, both},
      {"8 clean merge", "a\nb\nc", "A\nb\nc", "a\nb\nC", true, true, "merged:A\nb\nC"},
      {"8 merge with markers", "a\nb\nc", "a\nX\nc", "a\nY\nc", true, true,
       "conflicted:a\n<<<<<<< local\nX\n=======\nY\n>>>>>>> remote\nc"},
      {"9 no base, only on the site", none, none, "r", true, true, "update:r"},
      {"10 no base, different", none, "l", "r", true, true, std::string("conflict:") + kReasonNoBaseLocal},
      {"11 no base, equal", none, "x", "x", true, true, ""},
      {"12 no base, only local", none, "l", none, true, true, ""},
      {"no state file: a recorded path counts as no base", "b", "l", "r", false, true,
       std::string("conflict:") + kReasonNoBaseLocal},
      {"no state file: missing locally", "b", none, "r", false, true, "update:r"},
  };
  for (const Case& c : cases) {
    Sides s = sides(c.base, c.local, c.remote);
    int reads = 0;
    std::string baseText = c.base.value_or("");
    // Answers only for the hash of the base text. A planner that asked with the local or the site
    // hash would get nothing, and the merge rows would turn into conflicts.
    BaseReader read = [&](const std::string& hash) -> std::optional<std::string> {
      ++reads;
      if (!c.baseReadable || hash != QetagHash(baseText)) return std::nullopt;
      return baseText;
    };
    PullEntryPlan p = BuildPullEntryPlan(s.base, c.hasBase, s.local, s.remote, read);
    EXPECT_EQ(describe(p), c.want) << c.row;
    EXPECT_LE(reads, 1) << c.row;
    for (const auto& e : p.Merged) {
      // A merged entry keeps the id and hash of the site file while its Body is the merged text,
      // so Hash must not be taken for the hash of Body.
      EXPECT_EQ(e.ID, "id-1");
      EXPECT_EQ(e.Hash, QetagHash(*c.remote));
    }
  }
  // Read-only files are pulled like the others.
  Sides ro = sides("b", "b", "r", true);
  // A null reader will do because the folder still equals the base, so no merge needs the base
  // text.
  PullEntryPlan p = BuildPullEntryPlan(ro.base, true, ro.local, ro.remote, nullptr);
  ASSERT_EQ(p.Updates.size(), 1u);
  EXPECT_TRUE(p.Updates[0].Readonly);
}

TEST(Planners, SortedAndRepeatable) {
  StateFiles base;
  Snapshot local, remote;
  // Paths whose byte order differs from any insertion order.
  for (std::string p : {"/z", "/a", "/M", "/b/c", "/b-c", "/_"}) {
    base[p] = StateEntry{QetagHash("b"), false};
    local[p] = SnapshotEntry{"", p, QetagHash("l" + p), "l" + p, false};
    // Every local file differs from the base, but the site changed just /a and /_. Those two are
    // conflicts for a push and the other four are updates.
    remote[p] = SnapshotEntry{"id" + p, p, QetagHash(p == "/a" || p == "/_" ? "r" : "b"),
                              p == "/a" || p == "/_" ? "r" : "b", false};
  }
  WorkspaceState st;
  st.Files = base;
  SyncPlan a = BuildSyncPlan(st, local, remote, true), b = BuildSyncPlan(st, local, remote, true);
  std::vector<std::string> paths;
  for (const auto& x : a.Actions) paths.push_back(x.RemotePath);
  // Plain byte order: capital M sorts before b, and "-" before "/", so /b-c precedes /b/c.
  EXPECT_EQ(paths, (std::vector<std::string>{"/M", "/b-c", "/b/c", "/z"}));
  ASSERT_EQ(a.Conflicts.size(), 2u);
  EXPECT_EQ(a.Conflicts[0].Path, "/_");
  EXPECT_EQ(a.Conflicts[1].Path, "/a");
  EXPECT_EQ(describe(a), describe(b));
  PullEntryPlan pa = BuildPullEntryPlan(base, true, local, remote, nullptr);
  PullEntryPlan pb = BuildPullEntryPlan(base, true, local, remote, nullptr);
  EXPECT_EQ(describe(pa), describe(pb));
  // With no reader there is no base text to merge from, so the two paths changed on both sides end
  // as conflicts.
  ASSERT_EQ(pa.Conflicts.size(), 2u);
  EXPECT_EQ(pa.Conflicts[0].Path, "/_");
}

}  // namespace
}  // namespace pelmar::sitesync::workspace
