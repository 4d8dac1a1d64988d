// Writing into a site folder: a site's file list, the agent notes file
// AGENTS.md a pull leaves, the time-stamped backups kept before local or site
// files are overwritten, and the content hash every part of the engine uses.
//
// Site files are written in place (mode 0644, folders 0755); each backup gets
// a new folder of mode 0700 under .lumbra/backup/. Every site path goes
// through RemotePathToLocal, so none of these writes leaves the folder or
// reaches .git or the engine's own state, and none follows a link below the
// folder: a link on the way, or at the file itself, is refused with a
// bilingual kRefused error naming it. Plain functions; one pull, snapshot or
// push at a time per folder.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sitesync/site/client.h"
#include "sitesync/workspace/records.h"

namespace pelmar::sitesync::workspace {

// Writes every file of the list that is not a folder and not ignored
// (read-only ones too), in list order; the first failure ends the run and
// what was written stays.
base::Status WriteRemoteFilesToWorkspace(const std::string& dir, const std::vector<site::File>& files);

// Writes AGENTS.md at the top of dir when it is missing, the ignore file does
// not list it and the site has none of its own; true when it wrote it.
base::Result<bool> EnsurePulledAgentsFile(const std::string& dir, const std::vector<site::File>& files);
// The text of that file.
std::string_view AgentNotesText();

// Writes a backup set (site path -> content) into a new folder
// .lumbra/backup/<YYYYMMDD-HHMMSS>-<kind>-<n>/ (kind "local" or "remote") and
// returns that folder's path.
base::Result<std::string> WriteBackupFiles(const std::string& dir, std::string_view kind,
                                           const std::map<std::string, std::string>& files);

// Keeps the local contents a write of `incoming` (site path -> new content)
// would destroy: files that exist, differ from the new content and, with
// useState, are not unchanged since the last sync. The backup folder, or
// empty when nothing needed keeping (then nothing is created).
base::Result<std::string> BackupOverwrittenLocalFiles(const std::string& dir, bool useState, const Snapshot& local,
                                                      const std::map<std::string, std::string>& incoming,
                                                      const WorkspaceState& state);

// The content hash (the platform's Qiniu etag form).
std::string QetagHash(std::string_view data);

}  // namespace pelmar::sitesync::workspace
