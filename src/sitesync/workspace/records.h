// The records the site sync engine passes between its parts: the sync state of
// a site folder (.lumbra/state.json) with one entry per file agreed with the
// platform at the last sync, the marker of a read-only version snapshot
// folder, and the in-memory snapshot of a folder's or a site's files.
//
// Plain values; copy freely.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_members.h"

namespace pelmar::sitesync::workspace {

// One file of the base: its content hash and whether the platform marks it
// read-only.
struct StateEntry {
  std::string Hash;
  bool Readonly = false;
};
constexpr auto JSONMembers(const StateEntry*) {
  using namespace base::json;
  return Members(Member("hash", &StateEntry::Hash), Member("readonly", &StateEntry::Readonly, kOmitEmpty));
}

// The version a snapshot folder holds.
struct SnapshotInfo {
  int64_t VersionNo = 0;
  int64_t VersionID = 0;
  std::string Note;
  std::string CreatedAt;
};
constexpr auto JSONMembers(const SnapshotInfo*) {
  using namespace base::json;
  return Members(
      Member("version_no", &SnapshotInfo::VersionNo), Member("version_id", &SnapshotInfo::VersionID, kOmitEmpty),
      Member("note", &SnapshotInfo::Note, kOmitEmpty), Member("created_at", &SnapshotInfo::CreatedAt, kOmitEmpty));
}

// Site path -> base entry; ordered by the bytes of the path.
using StateFiles = std::map<std::string, StateEntry>;

struct WorkspaceState {
  std::string SiteID;                    // "<project_id>/<site_id>"
  std::string APIHost;                   // canonical; left out when empty
  std::string UpdatedAt;                 // local time, RFC 3339 with up to nine fraction digits
  StateFiles Files;                      // empty in a version snapshot folder
  std::optional<SnapshotInfo> Snapshot;  // present only in a version snapshot folder
};
constexpr auto JSONMembers(const WorkspaceState*) {
  using namespace base::json;
  return Members(Member("site_id", &WorkspaceState::SiteID), Member("api_host", &WorkspaceState::APIHost, kOmitEmpty),
                 Member("updated_at", &WorkspaceState::UpdatedAt), Member("files", &WorkspaceState::Files),
                 Member("snapshot", &WorkspaceState::Snapshot, kOmitEmpty));
}

// One file of a snapshot. ID is the platform's file id (empty for a file read
// from the folder).
struct SnapshotEntry {
  std::string ID;
  std::string Path;
  std::string Hash;
  std::string Body;
  bool Readonly = false;
};

// Site path -> file; ordered by the bytes of the path.
using Snapshot = std::map<std::string, SnapshotEntry>;

// Receives the engine's progress lines; an empty Writer discards them.
using Writer = std::function<void(std::string_view)>;

// Where every file of the site folder's own state lives.
inline constexpr const char* kStateDir = ".lumbra";

}  // namespace pelmar::sitesync::workspace
