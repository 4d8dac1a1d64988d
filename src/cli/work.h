// The open project's work folder from the command line: listing, reading and
// writing single files with version conditions (large files in chunks toward
// a server), and the fs subcommands built on them. The folder sync
// (sync.h) and a project move's fs push children use the same transfers; a
// move reads the "@sent %d" progress lines reportSent writes.
//
// Main thread of the command line only; one request at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_members.h"
#include "base/reader.h"
#include "cli/target.h"

namespace pelmar::cli {

// One file or folder of the work folder as the work API reports it.
struct workEntry {
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix milliseconds
  std::string ETag;   // without quotes
};
constexpr auto JSONMembers(const workEntry*) {
  using namespace base::json;
  return Members(Member("path", &workEntry::Path), Member("dir", &workEntry::Dir), Member("size", &workEntry::Size),
                 Member("mtime", &workEntry::MTime), Member("etag", &workEntry::ETag));
}

// The detail of a conditional write the server refused (its copy is no
// longer the version named, or already exists when only a new file was
// wanted); the error's message is msg. IsConflict tells such an error apart.
struct conflictError {
  std::string msg;
};
base::Error ConflictErr(const std::string& msg);
bool IsConflict(const base::Error& err);

// 1023B, 1.0K, 1.5K, 1.0M, 1.0G.
std::string humanSize(int64_t bytes);

// "@sent <n>" on standard error when PELMAR_PROGRESS is exactly "1" and n > 0.
void reportSent(int64_t bytes);

base::Result<std::vector<workEntry>> workList(const Target& t, const std::string& dir);

struct openedWork {
  std::unique_ptr<base::Reader> body;
  std::string etag;
};
// Streams one work file. Redirects (object storage) are followed without the
// token and the project header; the first redirect's ETag is the version.
base::Result<openedWork> workOpen(const Target& t, const std::string& path);
// Writes one work file to local through <local>.pelmar-part and one rename;
// the version downloaded.
base::Result<std::string> workDownload(const Target& t, const std::string& path, const std::string& local);
// Writes one local file to a work path: ifMatch names the version it
// replaces (empty: no condition), isNew asks that it not exist yet.
base::Result<workEntry> workUpload(const Target& t, const std::string& local, const std::string& path,
                                   const std::string& ifMatch, bool isNew);
// The same through the chunked-upload API.
base::Result<workEntry> workUploadChunked(const Target& t, base::Reader& file, int64_t size, const std::string& path,
                                          const std::string& ifMatch, bool isNew);

// The work path a local file goes to: a destination ending in "/" or exactly
// "." takes the file's name ("docs/" -> "docs/a.txt", "." -> "a.txt").
std::string putDestination(const std::string& local, const std::string& dest);
// Where get and a single-file pull write: the path's last element in the
// current folder, or local (joined with that element when it is a folder).
std::string getDestination(const std::string& path, const std::string& local);
// The last element of a work path, trailing "/" removed ("" -> ".", "/" -> "/").
std::string lastElement(const std::string& path);

// The fs subcommands.
base::Status FsList(const std::string& dir, bool json);
base::Status FsCat(const std::string& path);
base::Status FsGet(const std::string& path, const std::string& local);
base::Status FsPut(const std::string& local, const std::string& path, const std::string& ifMatch, bool isNew);
// move, copy, trash, mkdir: one body route, nothing printed.
base::Status FsMove(const std::string& from, const std::string& to);
base::Status FsCopy(const std::string& from, const std::string& to);
base::Status FsTrash(const std::string& path);
base::Status FsMkdir(const std::string& path);
base::Status FsLink(const std::string& path, double days);

}  // namespace pelmar::cli
