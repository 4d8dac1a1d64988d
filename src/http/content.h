// The static-file core: serving one file's bytes over HTTP with the usual
// semantics of static files (content type from the name's extension, else
// from the bytes; Last-Modified; conditional requests If-Modified-Since,
// If-Unmodified-Since, If-None-Match and If-Match against an ETag the caller
// set; single byte ranges Range, If-Range), the MIME table, and the HTTP date
// form. Used by the web application's files, the service's file routes, the
// work-folder backends and the server's Date header. Stateless; call from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"

namespace pelmar::http {

// Answers r with data as the file `name`. A Content-Type already set on w is
// kept; modTime, when given, is sent as Last-Modified and checked against the
// request's date conditions. HEAD gets the headers without the body.
void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::optional<std::chrono::system_clock::time_point> modTime, std::string_view data);

// Reads up to n bytes at offset off into buf; the count read, 0 at the end, or
// below 0 on a failure.
using ReadAt = std::function<int64_t(int64_t off, char* buf, size_t n)>;

// The same rules for a source of size bytes read in pieces through readAt
// (files of gigabytes are never held whole).
void serveSized(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                std::optional<std::chrono::system_clock::time_point> modTime, int64_t size, const ReadAt& readAt);

// The HTTP date form of a time ("Mon, 02 Jan 2006 15:04:05 GMT"), in English
// whatever the process's locale.
std::string httpDate(std::chrono::system_clock::time_point t);

// The extension of the last segment of path (after "/" or a backslash), from
// its last dot, lower-cased and dot included; empty when it has none.
std::string ExtensionOf(std::string_view path);

// The MIME type for the extension of the last segment of path (lower-cased,
// dot included); empty when there is no extension or none is known.
std::string MimeOf(std::string_view path);

// The MIME type that the system's MIME table (/etc/mime.types) lists first
// for the extension of the last segment of path; empty when it lists none.
std::string SystemMimeOf(std::string_view path);

// The extension (dot included) for a MIME type, parameters ignored and
// compared without regard to case: the first that the system's MIME table
// (/etc/mime.types) lists for it, else the first in byte order of those the
// table above lists; empty when neither lists one.
std::string ExtensionFor(std::string_view mimeType);

}  // namespace pelmar::http
