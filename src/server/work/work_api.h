// The work-folder and artifact-folder APIs ("work/..." and "folders...") and
// the work-file addresses ("/_velmont/work-ref/", "/_velmont/work-files/"),
// all over the open project's backend from workFS. Handlers keep no state;
// concurrent writers are kept apart by the write conditions the backends
// check.
#pragma once

#include <string>

#include <boost/json/value.hpp>

#include "base/error.h"
#include "http/http.h"
#include "server/server.h"
#include "workfs/fs.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::work {

// The API's form of an entry: exactly dir, etag ("" when none), mtime (Unix
// milliseconds), path and size.
boost::json::value entryJSON(const workfs::Entry& e);

// Answers a backend failure: 404 "No such file: %s", 409 "%s already exists",
// 412 "%s was changed by someone else (it isn't the version you read)", else
// 400 with the failure's own message.
void workFail(http::ResponseWriter& w, const base::Error& err, const std::string& name);

// "work/<route>".
// Registers the work-folder family's handlers (work folder, folders, work
// files, storage, chunks, local files).
void registerWorkFolder(Registry& r);

void apiWork(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& route);
// "folders" and "folders/<rest>".
void apiFolders(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest);

// "/_velmont/work-ref/<reference>": 302 to the work-files address of the file.
void handleWorkRef(const Server& s, http::ResponseWriter& w, http::Request& r);
// "/_velmont/work-files/<path>": the file, sandboxed, or 302 to the store.
void handleWorkFile(const Server& s, http::ResponseWriter& w, http::Request& r);
void handleWorkFileS3(workfs::FS& fs, http::ResponseWriter& w, const http::Request& r, const std::string& path);

}  // namespace pelmar::server::work
