// Artifact folders: folders of the work folder registered under a stable id,
// found again after they move; and work-file references built on them.
//
// Registration writes "<folder>/.pelmar/folder.json" into the folder itself;
// ".pelmar/folders.json" at the root maps ids to paths and is only a cache:
// every lookup through it is verified against the record it names, and a
// stale or empty index is rebuilt by a scan of the whole work folder. Every
// operation works through any FS; nothing is kept in memory.
//
// Concurrency: no locks of their own. The index is updated optimistically
// (reread, written under IfMatch, retried), and a record is created only when
// absent, so concurrent registrations of one folder end with one id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "workfs/fs.h"

namespace pelmar::workfs {

// The record of one artifact folder.
struct Folder {
  std::string ID;         // "f" and 12 lower-case hexadecimal digits
  std::string Path;       // where the record was found (never the stored, stale value)
  std::string Name;       // display name
  std::string CreatedBy;  // creating account; empty on a single computer
  std::string CreatedAt;  // RFC 3339, UTC, whole seconds
};

// {"id", "path", "name", "created_by", "created_at"}, empty ones left out
// (except id and path).
constexpr auto JSONMembers(const Folder*) {
  using namespace base::json;
  return Members(Member("id", &Folder::ID), Member("path", &Folder::Path), Member("name", &Folder::Name, kOmitEmpty),
                 Member("created_by", &Folder::CreatedBy, kOmitEmpty),
                 Member("created_at", &Folder::CreatedAt, kOmitEmpty));
}
boost::json::value ToJSON(const Folder& f);
base::Status FromJSON(const boost::json::value& v, Folder& f);

// The whole text is "f" and 12 lower-case hexadecimal digits.
bool ValidFolderID(std::string_view id);

// Registers the folder at path (created when missing). A folder that already
// holds a valid record answers that record, whatever name and id say. id is
// honoured when valid and unused; otherwise a random id is drawn.
base::Result<Folder> CreateFolderID(const base::Context& ctx, FS& fs, std::string_view path, std::string_view name,
                                    std::string_view createdBy, std::string_view id);
base::Result<Folder> CreateFolder(const base::Context& ctx, FS& fs, std::string_view path, std::string_view name,
                                  std::string_view createdBy);

// ErrNoFolder when no folder has the id (also for an id of the wrong form).
base::Result<Folder> FolderByID(const base::Context& ctx, FS& fs, std::string_view id);
// ErrNoFolder when the folder has no record file.
base::Result<Folder> FolderByPath(const base::Context& ctx, FS& fs, std::string_view path);
// Every artifact folder, sorted by path.
base::Result<std::vector<Folder>> Folders(const base::Context& ctx, FS& fs);
// Moves the folder with the id to to (ErrExist when taken); the record at its new place.
base::Result<Folder> MoveFolder(const base::Context& ctx, FS& fs, std::string_view id, std::string_view to);
// Every file of the folder, paths relative to it, plus its ".pelmarignore".
base::Result<std::vector<Entry>> Manifest(const base::Context& ctx, FS& fs, const Folder& folder);

// The JSON file at path (up to 4 MiB) into out; *etag receives the file's
// ETag, also when parsing fails.
base::Status readJSONFile(const base::Context& ctx, FS& fs, std::string_view path, boost::json::value& out,
                          std::string* etag = nullptr);

// --- References ------------------------------------------------------------
// "work:<path>" or "folder:<id>/<rel>", each optionally followed by "#" and
// the ETag of the version meant.

// The text begins with "folder:" or "work:".
bool IsRef(std::string_view text);
// The reference of an existing file, through its innermost artifact folder,
// with its current ETag.
base::Result<std::string> Ref(const base::Context& ctx, FS& fs, std::string_view path);

struct ResolvedRef {
  std::string path;  // the work path named now
  std::string etag;  // the ETag the reference carried; empty when none
};
// ErrRefGone when the folder no longer exists (or its id has a wrong form).
base::Result<ResolvedRef> ResolveRef(const base::Context& ctx, FS& fs, std::string_view ref);

struct RefState {
  std::string path;
  bool gone = false;     // the file or its folder no longer exists
  bool changed = false;  // the reference carried an ETag and the file's differs
};
base::Result<RefState> RefStatus(const base::Context& ctx, FS& fs, std::string_view ref);

}  // namespace pelmar::workfs
