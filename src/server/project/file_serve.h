// Serving a file of this computer over HTTP as a static file, streamed from
// disk in pieces (local files and work files may be gigabytes): content type
// from the name's extension, else from the first bytes; Last-Modified;
// conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, the first two against an ETag the caller set); single
// byte ranges (Range, If-Range). The same rules as serveContent, which serves
// bytes held in memory. Stateless; call from any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "http/http.h"

namespace pelmar::server {

// Answers r with the regular file at diskPath, named name for its type. A
// missing file (or a folder) answers the plain-text 404 "404 page not found";
// another open failure answers 500. HEAD gets the headers only.
void serveFile(http::ResponseWriter& w, const http::Request& r, const std::string& diskPath, std::string_view name);
// The same for a file already open for reading (the caller keeps and closes
// the descriptor); a descriptor of anything but a regular file answers 404.
void serveFD(http::ResponseWriter& w, const http::Request& r, int fd, std::string_view name);
// serveFD for a descriptor whose status the caller has already read.
void serveFD(http::ResponseWriter& w, const http::Request& r, int fd, const struct stat& st, std::string_view name);

}  // namespace pelmar::server
