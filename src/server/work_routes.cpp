// Registers the routes of the work-folder storage: chunked uploads, local
// files, storage settings, the work-folder and artifact-folder APIs and the
// work-file addresses.
#include "server/chunks.h"
#include "server/core.h"

namespace pelmar::server {

void registerWorkFolder(Registry& r) {
  r.api["apiChunks"] = apiChunks;
}

}  // namespace pelmar::server
