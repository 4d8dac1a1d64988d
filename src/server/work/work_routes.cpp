// Registers the routes of the work-folder storage: chunked uploads, local
// files, storage settings, the work-folder and artifact-folder APIs and the
// work-file addresses.
#include "server/family.h"
#include "server/handler_names.h"
#include "server/project/workfolder.h"
#include "server/work/chunks.h"
#include "server/work/local_files.h"
#include "server/work/storage.h"
#include "server/work/work_api.h"

namespace pelmar::server::work {

void registerWorkFolder(Registry& r) {
  r.api[kApiChunks] = apiChunks;
  r.api[kApiStorage] = apiStorage;
  r.workFS = workFS;
  r.api[kApiWork] = apiWork;
  r.api[kApiFolders] = apiFolders;
  r.paths[kHandleWorkRef] = [](const Server& s) -> http::Handler {
    return [s](http::ResponseWriter& w, http::Request& r) { handleWorkRef(s, w, r); };
  };
  r.paths[kHandleWorkFile] = [](const Server& s) -> http::Handler {
    return [s](http::ResponseWriter& w, http::Request& r) { handleWorkFile(s, w, r); };
  };
  r.api[kApiLocalFileUpload] = [](const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
    apiLocalFileUpload(s, w, r);
  };
  r.api[kApiLocalFileDelete] = apiLocalFileDelete;
  r.paths[kHandleLocalFile] = [](const Server& s) -> http::Handler {
    return [s](http::ResponseWriter& w, http::Request& r) { handleLocalFile(s, w, r); };
  };
}

}  // namespace pelmar::server::work
