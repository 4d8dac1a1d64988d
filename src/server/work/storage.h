// The object-storage settings routes and, in a server deployment, the move of
// every project's disk work folder into newly connected storage. The work
// folder itself is the open project's (server/project/workfolder.h).
//
// Thread safety: the move runs as one background task per process; its state
// is guarded by the core's `migrationMu`.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "http/http.h"
#include "server/server.h"
#include "workfs/backup.h"

namespace pelmar::server::work {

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

}  // namespace pelmar::server::work
