// The run hooks for the open project's files: the work folder, the local
// files and opening with the system.
#include "server/agent/media.h"
#include "server/core.h"
#include "server/runs/runs.h"
#include "server/work/local_files.h"
#include "server/work/storage.h"

namespace pelmar::server {

void fileHooks(const Server& s, localfn::Host& h) {
  h.FilesDir = localFilesDir(s);
  h.WorkFiles = workFilesDir(s);
  h.WorkFS = workFS(s);
  // A server deployment's runs have no screen of their own to open files on.
  if (s.C().cfg->Server) return;
  h.Open = [s](const std::string& path, bool reveal) { return openInSystem(s, path, reveal); };
}

}  // namespace pelmar::server
