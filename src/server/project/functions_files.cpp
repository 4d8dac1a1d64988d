// The run hooks for the open project's files: the work folder, the local
// files, uploads into the asset store and opening with the system.
#include "assets/assets.h"
#include "server/family.h"
#include "server/project/functions.h"
#include "server/project/local_files.h"
#include "server/project/media.h"
#include "server/project/workfolder.h"

namespace pelmar::server {

void fileHooks(const Server& s, localfn::Host& h) {
  h.FilesDir = localFilesDir(s);
  h.WorkFiles = workFilesDir(s);
  h.WorkFS = workFS(s);
  // ctx.upload publishes into the service's asset store.
  h.Upload = [data = configOf(s)->Dir](const base::Context&, const std::string& name, const std::string& contentType,
                                       const std::string& bytes) -> base::Result<localfn::Record> {
    PELMAR_ASSIGN(assets::Asset a, assets::saveOfflineAsset(data, name, contentType, bytes));
    return assets::assetRecord(a);
  };
  // A server deployment's runs have no screen of their own to open files on.
  if (configOf(s)->Server) return;
  h.Open = [s](const std::string& path, bool reveal) { return openInSystem(s, path, reveal); };
}

}  // namespace pelmar::server
