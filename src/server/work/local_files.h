// The local-file routes of the work-folder family: upload, delete and the
// file address "/_velmont/files/<name>" over the open project's local files
// (server/project/local_files.h). Handlers keep no state of their own.
#pragma once

#include <string>

#include "http/http.h"
#include "server/server.h"

namespace pelmar::server::work {

void apiLocalFileUpload(const Server& s, http::ResponseWriter& w, http::Request& r);
void apiLocalFileDelete(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& name);
void handleLocalFile(const Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace pelmar::server::work
