// Which backend holds the open project's work folder, and the object-storage
// settings: the disk on a desktop without object storage, the disk linked to
// the store on a desktop with it, the store alone in a server deployment.
// Also the folder of the disk backend (`workFilesDir`), the projects kept on
// this computer (`offlineBackends`) and, in a server deployment, the move of
// every project's disk work folder into newly connected storage.
//
// Thread safety: `workFS` hands out backends kept for the current settings;
// the settings are one published snapshot (config::Config::Current) replaced
// whole by Update, so a request sees the backend of the old record or of the
// new one whole. The move
// runs as one background task per process; its state is guarded by the core's
// `migrationMu`.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/s3_config.h"
#include "http/http.h"
#include "server/server.h"
#include "workfs/backup.h"
#include "workfs/disk.h"
#include "workfs/fs.h"

namespace pelmar::server {

// The open project's work folder on disk (the disk backend's root, the folder
// served at work-files/, the work folder of function runs); empty when the
// project has no id.
std::string workFilesDir(const Server& s);

// The open project's work-folder backend for the current settings; null when
// no project with an id is open. Backends are kept and shared: one disk
// backend per folder, one object-store backend per project and storage
// settings, built again when those settings change.
std::shared_ptr<workfs::FS> workFS(const Server& s);

// The disk backend of the open project's work folder (kept, one per folder),
// whatever the storage settings; null when no project with an id is open.
std::shared_ptr<workfs::Disk> workDisk(const Server& s);

// The object-storage settings in force, copied; none without object storage.
std::optional<config::S3Config> storageSettings(const Server& s);

// One project kept on this computer.
struct backendInfo {
  std::string ProjectID;  // project_id
  std::string Name;       // name: the display name
};
// The project folders of the data folder's "backends" in name order, then
// the legacy project folder when there is one; unreadable folders give no row.
std::vector<backendInfo> offlineBackends(const Server& s);

// The state of the move into object storage, as the settings answer shows it.
struct migrationState {
  bool running = false;
  std::string project;  // display name of the project being copied; empty after the end
  int done = 0;
  int total = 0;
  std::optional<std::map<std::string, workfs::BackupResult>> results;  // by project id
  std::string error;  // the first failure: display name, ": " and the message
};
migrationState migration(const Server& s);

// "settings/storage" and "settings/storage/<rest>".
void apiStorage(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest);

}  // namespace pelmar::server
