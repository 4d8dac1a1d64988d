// Chunked uploads, the server side: the routes under "chunks". The uploads'
// files, their locks and the hand-over of a finished upload to the request
// that consumes it are server/project/chunks.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "http/http.h"
#include "server/project/chunks.h"
#include "server/server.h"

namespace pelmar::server::work {

// "1.5 GB", "12.0 MB", "300 KB".
std::string fmtBytes(int64_t n);

// The routes "chunks" and "chunks/<id>"; rest is the part after "chunks/".
void apiChunks(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest);

// The free bytes of the volume holding a folder, as the start of an upload
// asks for them; freeDisk unless a test replaces it.
std::function<int64_t(const std::string&)>& chunkFreeDisk();

}  // namespace pelmar::server::work
