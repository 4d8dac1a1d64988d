// Folder sync: a whole artifact folder of the work folder kept on this
// computer and exchanged with the service both ways. A pulled folder keeps
// its state in <folder>/.pelmar/sync.json; each sync compares the server's
// manifest, the local copy and that state name by name, downloads, deletes
// and uploads with version conditions, and keeps both copies of a file
// changed on both sides. The fs pull / push / status commands and the older
// folder group drive it.
//
// Main thread of the command line only. A sync asks for the server's
// manifest while it lists the local copy; every other request goes alone.
// Two syncs of one folder at once are not guarded against (the state file
// has no lock).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_members.h"
#include "cli/target.h"
#include "workfs/folders.h"
#include "workfs/ignore.h"

namespace pelmar::cli {

// One file as of its last transfer. Size -1 and time 0 mark a merged ignore
// file that still has to go up.
struct syncedFile {
  std::string ETag;
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix nanoseconds
  bool operator==(const syncedFile&) const = default;
};
constexpr auto JSONMembers(const syncedFile*) {
  using namespace base::json;
  return Members(Member("etag", &syncedFile::ETag), Member("size", &syncedFile::Size),
                 Member("mtime", &syncedFile::MTime));
}

struct syncState {
  std::string Server;   // empty for the local service
  std::string Project;  // the project id; may be empty toward the local service
  workfs::Folder Folder;
  std::map<std::string, syncedFile> Files;  // by path relative to the folder
  // The state file this state was read from (loadSync), empty for a new one:
  // a sync of that folder that changes nothing leaves the file as it is.
  std::string ReadFrom;

  // Writes <folder>/.pelmar/sync.json (two-space JSON, keys in order) through
  // a temporary file and a rename, so a torn write never leaves half a state.
  base::Status save(const std::string& folder) const;
};
constexpr auto JSONMembers(const syncState*) {
  using namespace base::json;
  return Members(Member("server", &syncState::Server, kOmitEmpty), Member("project", &syncState::Project, kOmitEmpty),
                 Member("folder", &syncState::Folder), Member("files", &syncState::Files));
}

base::Result<syncState> loadSync(const std::string& folder);
struct pulledFolder {
  std::string dir;
  syncState state;
};
// The nearest folder at or above folder whose state loads.
std::optional<pulledFolder> findSynced(const std::string& folder);
syncState newSyncState(const Target& t, const workfs::Folder& folder);

struct remoteFile {
  std::string Path;
  int64_t Size = 0;
  std::string ETag;
};
struct manifest {
  workfs::Folder folder;
  std::map<std::string, remoteFile> files;
};
// The server's files of a folder, by id (f + 12 hex digits) or by path. A
// name that could lead a write out of the folder (absolute, "..", "\",
// empty or over-long elements) refuses the whole manifest.
base::Result<manifest> folderManifest(const Target& t, const std::string& idOrPath);
// Whether a manifest name stays inside the folder it is joined to.
bool safeName(const std::string& name);

workfs::Ignore ignoreOf(const std::string& folder);
struct localFile {
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix nanoseconds
};
// The files of the local copy the rules let through, plus the folder's own
// .pelmarignore. An entry that would take part and cannot be read fails the
// scan, so a sync never takes it for deleted.
base::Result<std::map<std::string, localFile>> scanLocal(const std::string& folder, const workfs::Ignore& rules);

// "<stem> (<label>)<ext>", then "<stem> (<label> 2)<ext>", ... the first
// name taken answers false for.
std::string conflictName(const std::string& name, const std::string& label,
                         const std::function<bool(const std::string&)>& taken);

// Adds the server's new lines of the ignore file at workPath to the local file.
base::Status mergeIgnore(const Target& t, const std::string& workPath, const std::string& localPath);

struct syncReport {
  std::vector<std::string> down, up, removed, conflicts;
  void print() const;
};
// One sync of folder; push false pulls only. The report so far comes back
// also with an error; the state file then records the transfers that went
// through before it, and is left as it was when there were none.
base::Status syncFolder(const Target& t, const std::string& folder, syncState& state, bool push, syncReport& report);

// The fs pull / push / status commands and the folder group.
base::Status syncPull(const std::vector<std::string>& args);
base::Status syncPush(const std::vector<std::string>& args, const std::string& ifMatch, bool isNew);
base::Status syncStatus();
base::Status FolderNew(const std::string& path, const std::string& from);
base::Status FolderList();

}  // namespace pelmar::cli
