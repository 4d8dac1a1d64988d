// The open project's work folder: which backend holds it (the disk on a
// desktop without object storage, the disk linked to the store on a desktop
// with it, the store alone in a server deployment), the folder of the disk
// backend (`workFilesDir`) and the object-storage settings in force. Used by
// the work-folder routes, function runs, the assistant's media and the
// storage settings.
//
// Thread safety: any thread. `workFS` hands out backends kept for the current
// settings; the settings are one published snapshot (config::Config::Current)
// replaced whole by Update, so a request sees the backend of the old record
// or of the new one whole. The kept backends and folder lookups are guarded
// by this file's own locks, taken only for a lookup.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/s3_config.h"
#include "server/server.h"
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

// "cache/work/<id>" in the data folder: the object-store backend's cache of
// project id.
std::string workCacheDir(const Server& s, const std::string& id);

}  // namespace pelmar::server
