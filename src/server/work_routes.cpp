// Registers the routes of the work-folder storage: chunked uploads, local
// files, storage settings, the work-folder and artifact-folder APIs and the
// work-file addresses.
#include "server/chunks.h"
#include "server/core.h"
#include "server/local_files.h"

namespace pelmar::server {

void registerWorkFolder(Registry& r) {
  r.api["apiChunks"] = apiChunks;
  r.api["apiLocalFileUpload"] = [](const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
    apiLocalFileUpload(s, w, r);
  };
  r.api["apiLocalFileDelete"] = apiLocalFileDelete;
  r.paths["handleLocalFile"] = [](const Server& s) -> http::Handler {
    return [s](http::ResponseWriter& w, http::Request& r) { handleLocalFile(s, w, r); };
  };
}

}  // namespace pelmar::server
