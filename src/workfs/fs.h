// The work-folder file system: one interface for every place a project's work
// folder can live (a disk folder, an object store, a disk folder with object
// store copies, the copy-on-write layer of trial runs).
//
// Work paths are relative to the work folder's root, "/"-separated; the root is
// the empty path. Every path argument goes through Clean before use and its
// errors come back unchanged. Used by the work-folder and artifact-folder HTTP
// API, local functions, the assistant, function runs, project moves and the
// command line.
//
// Concurrency: every FS implementation is safe for concurrent use by many
// threads; each backend guards its own state (the disk backend holds one lock
// per root from a condition test until the change it guards is done). The
// free functions below keep no state.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/json_members.h"
#include "base/reader.h"

namespace pelmar::workfs {

using Time = std::chrono::system_clock::time_point;

// One file or folder.
struct Entry {
  // Relative to the work folder root in the answers of Stat, Open and Write;
  // relative to the listed folder in the answers of List and AllFiles.
  std::string Path;
  bool Dir = false;
  int64_t Size = 0;  // bytes of a file; 0 for folders
  Time MTime{};      // not written to JSON
  std::string ETag;  // version of a file's content; empty for folders
};

// {"path", "dir", "size", "etag" (left out when empty)}; MTime is not written.
constexpr auto JSONMembers(const Entry*) {
  using namespace base::json;
  return Members(Member("path", &Entry::Path), Member("dir", &Entry::Dir), Member("size", &Entry::Size),
                 Member("etag", &Entry::ETag, kOmitEmpty));
}
boost::json::value ToJSON(const Entry& e);

// The precondition of Write, Remove and PresignPut.
struct Cond {
  std::string IfMatch;       // the ETag the file must still have; empty: none
  bool IfNoneMatch = false;  // the path must not exist yet
  bool empty() const { return IfMatch.empty() && !IfNoneMatch; }
};

// Errors of the package, recognised with base::Is(err, ErrX()), also through
// wrapping. Operating-system not-found and exists errors raised inside this
// package carry ErrNotExist / ErrExist as their cause (see OSError), so a
// not-found from the disk and one raised by a backend compare equal.
const base::Error& ErrPrecondition();  // "precondition failed"
const base::Error& ErrUnsupported();   // "unsupported"
const base::Error& ErrNotExist();      // "file does not exist"
const base::Error& ErrExist();         // "file already exists"
const base::Error& ErrNoFolder();      // No such artifact folder
const base::Error& ErrRefGone();       // The referenced file is gone

// The refusal to read what is neither a regular file nor a folder (a FIFO, a
// socket, a device), kInvalid, naming path.
base::Error NotRegularFile(std::string_view path);

// An error of the platform for errno, as "<op> <path>: <strerror>", whose
// cause is ErrNotExist for ENOENT/ENOTDIR and ErrExist for EEXIST.
base::Error OSError(int errnum, std::string_view op, std::string_view path);

// A source of bytes: the program's one reader interface.
using Reader = base::Reader;
using base::NewStringReader;

// What Open hands back: the reader (owned by the caller) and the file's entry,
// with its ETag, as of opening.
struct Opened {
  std::unique_ptr<Reader> reader;
  Entry entry;
};

// What PresignPut hands back: the upload address and the request headers that
// carry the condition.
struct Presigned {
  std::string url;
  std::map<std::string, std::string> headers;
};

class FS {
 public:
  virtual ~FS() = default;

  // "disk" for disk-based backends, "s3" for object storage.
  virtual std::string Kind() const = 0;
  // For display: the root folder for disk, s3://bucket/prefix for object storage.
  virtual std::string Where() const = 0;
  // The entry at path; ErrNotExist when nothing is there. The root is a folder.
  virtual base::Result<Entry> Stat(const base::Context& ctx, std::string_view path) = 0;
  // Every file and folder below folder at any depth, paths relative to it.
  // Dot names and node_modules are left out with everything below them. A
  // positive limit caps the count; a missing folder gives an empty list.
  virtual base::Result<std::vector<Entry>> List(const base::Context& ctx, std::string_view folder, int limit) = 0;
  // A reader of the file and its entry; a folder is refused.
  virtual base::Result<Opened> Open(const base::Context& ctx, std::string_view path) = 0;
  // Replaces the file's content in one step with what r delivers (size bytes,
  // or unknown when negative), creating missing parents. ErrPrecondition when
  // cond does not hold, and then nothing changes. Returns the new entry.
  virtual base::Result<Entry> Write(const base::Context& ctx, std::string_view path, Reader& r, int64_t size,
                                    const Cond& cond) = 0;
  // Deletes one file (on disk also an empty folder) when cond holds.
  virtual base::Status Remove(const base::Context& ctx, std::string_view path, const Cond& cond) = 0;
  // Renames a file or a whole folder; ErrExist when to is taken.
  virtual base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
  // Copies one file; ErrExist when to is taken.
  virtual base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) = 0;
  // Creates the folder with its parents; an existing folder is fine.
  virtual base::Status Mkdir(const base::Context& ctx, std::string_view path) = 0;
  // Moves a file or folder into the backend's trash.
  virtual base::Status Trash(const base::Context& ctx, std::string_view path) = 0;
  // A path on the local disk that holds the file's content.
  virtual base::Result<std::string> Local(const base::Context& ctx, std::string_view path) = 0;
  // An address to fetch the file directly, valid for ttl; ErrUnsupported when
  // the backend has none.
  virtual base::Result<std::string> PresignGet(const base::Context& ctx, std::string_view path,
                                               std::chrono::seconds ttl) = 0;
  // An address and headers to upload the file directly under cond;
  // ErrUnsupported when the backend has none.
  virtual base::Result<Presigned> PresignPut(const base::Context& ctx, std::string_view path, std::chrono::seconds ttl,
                                             const Cond& cond) = 0;
};

// Offered by backends that can list every file below a folder, dot names
// included (disk, object store, linked). Ask with dynamic_cast.
class AllFilesLister {
 public:
  virtual ~AllFilesLister() = default;
  virtual base::Result<std::vector<Entry>> AllFiles(const base::Context& ctx, std::string_view folder) = 0;
};

// The longest work path Clean accepts, in bytes and in "/"-separated segments.
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxPathSegments = 255;

// The cleaned work path: "\" becomes "/", absolute paths, drive-like paths and
// ".." segments are refused, "." segments, repeated and trailing "/" drop.
// Control characters (below 0x20, NUL included) and paths longer than
// kMaxPathBytes or with more than kMaxPathSegments segments are refused
// (kInvalid, which the HTTP API answers with 400).
base::Result<std::string> Clean(std::string_view path);
// Whether path is its own Clean answer, as most paths asked for are: no
// control character or "\\", within the limits, not absolute or drive-like,
// and none of its "/"-separated segments empty, "." or "..".
bool IsClean(std::string_view path);

// The refusal of a move whose target lies inside its source (a folder moved
// into its own subfolder), for cleaned paths; ok otherwise. Every backend's
// Move runs it before it changes anything.
base::Status CheckMoveTarget(std::string_view from, std::string_view to);

// The whole content of a file, refused when larger than max bytes (positive).
// *entry, when given, receives the entry Open gave, also with the size error.
base::Result<std::string> ReadAll(const base::Context& ctx, FS& fs, std::string_view path, int64_t max,
                                  Entry* entry = nullptr);

// Write of fs with the bytes as reader and their count as size.
base::Result<Entry> WriteBytes(const base::Context& ctx, FS& fs, std::string_view path, std::string_view data,
                               const Cond& cond);

// Opens a file on the local disk for reading without ever waiting on it: a
// regular file or a folder; anything else is refused with NotRegularFile.
base::Result<base::Fd> OpenLocalForReading(const std::string& file);

// Copies the file src to dst, both paths on the local disk; dst must not exist
// yet. A failed copy leaves no partial dst.
base::Status CopyFile(const std::string& src, const std::string& dst);

// The condition test every backend runs: stat is the backend's own lookup.
// An empty cond passes without looking.
template <typename StatFn>
base::Status CheckCond(const Cond& cond, StatFn&& stat) {
  if (cond.empty()) return {};
  base::Result<Entry> cur = stat();
  if (!cur.ok() && !base::Is(cur.error(), ErrNotExist())) return cur.error();
  if (cond.IfNoneMatch && cur.ok()) return ErrPrecondition();
  if (cond.IfMatch.empty()) return {};
  if (!cur.ok() || cur->ETag != cond.IfMatch) return ErrPrecondition();
  return {};
}

}  // namespace pelmar::workfs
