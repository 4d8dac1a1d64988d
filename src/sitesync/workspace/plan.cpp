/*
 * Compares the last synced state, the folder and the site path by path, by hash, and sorts the
 * differences into a plan; it writes and sends nothing itself. BuildSyncPlan plans a push and
 * BuildPullEntryPlan a pull. Both go through the union of paths and read a hash that differs from
 * the recorded one as a change on that side. The push plan reports changes on both sides as
 * conflicts, while the pull plan tries a three-way merge first.
 */
#include "sitesync/workspace/plan.h"

#include <algorithm>
#include <set>

#include "sitesync/workspace/merge.h"

namespace pelmar::sitesync::workspace {

namespace {

std::set<std::string> unionKeys(const StateFiles& base, const Snapshot& local, const Snapshot& remote) {
  std::set<std::string> out;
  for (const auto& [p, e] : base) out.insert(p);
  for (const auto& [p, e] : local) out.insert(p);
  for (const auto& [p, e] : remote) out.insert(p);
  return out;
}

const SnapshotEntry* find(const Snapshot& s, const std::string& p) {
  auto it = s.find(p);
  return it == s.end() ? nullptr : &it->second;
}

// A missing entry hashes as "", so a deletion counts as a change against any non-empty recorded
// hash. The static string keeps the returned reference valid.
const std::string& hashOf(const SnapshotEntry* e) {
  static const std::string kEmpty;
  return e ? e->Hash : kEmpty;
}

void sortByPath(std::vector<SnapshotEntry>& v) {
  std::sort(v.begin(), v.end(), [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.Path < b.Path; });
}

void sortConflicts(std::vector<PlanConflict>& v) {
  std::stable_sort(v.begin(), v.end(), [](const PlanConflict& a, const PlanConflict& b) { return a.Path < b.Path; });
}

}  // namespace

site::SiteActionChange CreateAction(const std::string& path, const std::string& body) {
  return {"file_create", {"", path, body}};
}
// An update names the file by ID and leaves the path unset; create and delete leave the ID empty
// and go by path.
site::SiteActionChange UpdateAction(const std::string& id, const std::string& body) {
  return {"file_update", {id, std::nullopt, body}};
}
site::SiteActionChange DeleteAction(const std::string& path) { return {"file_delete", {"", path, std::nullopt}}; }

SyncPlan BuildSyncPlan(const WorkspaceState& state, const Snapshot& local, const Snapshot& remote, bool allowDelete) {
  SyncPlan plan;
  const StateFiles& base = state.Files;
  for (const std::string& p : unionKeys(base, local, remote)) {
    const SnapshotEntry* l = find(local, p);
    const SnapshotEntry* r = find(remote, p);
    if (!l && !r) continue;
    if (r && r->Readonly) continue;  // read-only site files are never pushed nor reported
    auto conflict = [&](const char* reason) { plan.Conflicts.push_back({"file", p, reason}); };
    auto b = base.find(p);
    if (b != base.end()) {
      const std::string& bh = b->second.Hash;
      // With recorded h1, local h2 and site h1, only the folder changed and an action can follow;
      // local h1 and site h2 goes to RemoteUpdates; h2 and h3 conflict. The same new hash on both
      // sides needs nothing.
      const bool localChanged = hashOf(l) != bh, remoteChanged = hashOf(r) != bh;
      if (l && r && l->Hash == r->Hash) continue;
      if (!localChanged) {
        if (remoteChanged) plan.RemoteUpdates.push_back(p);
        continue;
      }
      if (remoteChanged) {
        conflict(kReasonBothChanged);
      } else if (!l) {
        // The file is gone locally and unchanged on the site. Without allowDelete the path is only
        // listed.
        if (allowDelete) {
          plan.Actions.push_back({p, DeleteAction(p)});
        } else {
          plan.SkippedDeletes.push_back(p);
        }
      } else if (HasConflictMarkers(l->Body)) {
        conflict(kReasonMarkers);
      } else if (!r) {
        // Reached only with an empty recorded hash; otherwise a missing site file has already
        // counted as a remote change.
        plan.Actions.push_back({p, CreateAction(p, l->Body)});
      } else {
        plan.Actions.push_back({p, UpdateAction(r->ID, l->Body)});
      }
      continue;
    }
    if (l && !r) {
      if (HasConflictMarkers(l->Body)) {
        conflict(kReasonMarkers);
      } else {
        plan.Actions.push_back({p, CreateAction(p, l->Body)});
      }
    } else if (l && r && l->Hash != r->Hash) {
      // Without a record neither side can be called the newer one, so the path is both listed and
      // a conflict.
      plan.NoBase.push_back(p);
      conflict(kReasonNoBaseRemote);
    }
    // On both sides alike, or only on the site: nothing (a pull brings it).
  }
  sortPlan(plan);
  return plan;
}

void sortPlan(SyncPlan& plan) {
  std::stable_sort(plan.Actions.begin(), plan.Actions.end(),
                   [](const LocalFileAction& a, const LocalFileAction& b) { return a.RemotePath < b.RemotePath; });
  sortConflicts(plan.Conflicts);
  std::sort(plan.SkippedDeletes.begin(), plan.SkippedDeletes.end());
  std::sort(plan.RemoteUpdates.begin(), plan.RemoteUpdates.end());
  std::sort(plan.NoBase.begin(), plan.NoBase.end());
}

PullEntryPlan BuildPullEntryPlan(const StateFiles& base, bool hasBase, const Snapshot& local, const Snapshot& remote,
                                 const BaseReader& readBase) {
  PullEntryPlan plan;
  for (const std::string& p : unionKeys(base, local, remote)) {
    const SnapshotEntry* l = find(local, p);
    const SnapshotEntry* r = find(remote, p);
    if (!l && !r) continue;
    auto conflict = [&](const char* reason) { plan.Conflicts.push_back({"file", p, reason}); };
    // Without hasBase the recorded hashes are ignored, so differing files conflict instead of
    // being merged.
    auto b = hasBase ? base.find(p) : base.end();
    if (b != base.end()) {
      const std::string& bh = b->second.Hash;
      const bool localChanged = hashOf(l) != bh, remoteChanged = hashOf(r) != bh;
      if (l && r && l->Hash == r->Hash) continue;
      if (!localChanged) {
        if (remoteChanged) {
          if (r) {
            plan.Updates.push_back(*r);
          } else {
            plan.Deletes.push_back(p);
          }
        }
        continue;
      }
      if (!remoteChanged) continue;  // the local change stays
      if (l && r && HasConflictMarkers(l->Body)) {
        conflict(kReasonMarkers);
        continue;
      }
      std::optional<std::string> baseText;
      // A merge needs both texts and the base text found by its recorded hash. An edit against a
      // deletion, an absent reader or a base it can't supply leaves baseText unset; an empty base
      // text is still a value and merges.
      if (l && r && readBase) baseText = readBase(bh);
      if (!baseText) {
        conflict(kReasonBothChanged);
        continue;
      }
      MergeResult m = Merge3(*baseText, l->Body, r->Body);
      // Hash stays the site's and is not recomputed for the merged text.
      SnapshotEntry e{r->ID, p, r->Hash, std::move(m.text), r->Readonly};
      (m.clean ? plan.Merged : plan.Conflicted).push_back(std::move(e));
      continue;
    }
    if (r && !l) {
      plan.Updates.push_back(*r);
    } else if (l && r && l->Hash != r->Hash) {
      conflict(kReasonNoBaseLocal);
    }
    // Equal on both sides, or only in the folder: nothing.
  }
  sortByPath(plan.Updates);
  sortByPath(plan.Merged);
  sortByPath(plan.Conflicted);
  std::sort(plan.Deletes.begin(), plan.Deletes.end());
  sortConflicts(plan.Conflicts);
  return plan;
}

}  // namespace pelmar::sitesync::workspace
