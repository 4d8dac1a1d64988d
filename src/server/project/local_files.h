// Local files: a project's uploaded images, documents and media, kept apart
// from the work folder in the flat folder "files/<project id>" of the data
// folder under random names, referred to as "local:<name>" or by the address
// "/_velmont/files/<name>". Used by the upload, delete and file routes of the
// work-folder family, and by project setup, function runs and the
// assistant's media routes, which find the folder through localFilesDir.
//
// Pruning moves files that are old and named by no table record into the
// folder's ".trash" (not reachable by any route), from where the next pruning
// deletes them once they have lain there for the grace period; a file asked
// for at its address while it lies in the trash is put back. At most one
// pruning task runs per open project (the project's `pruning` flag).
#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "server/server.h"

namespace pelmar::server {

// The folder of pruned files inside a project's local files folder.
inline constexpr const char* kLocalFileTrash = ".trash";

// How old an unreferenced file must be before it is pruned, and how long a
// pruned file stays in the trash.
inline constexpr std::chrono::hours kLocalFileMaxAge{90 * 24};
inline constexpr std::chrono::hours kLocalFileTrashGrace{30 * 24};

// "files/<project id>" in the data folder; empty when the view's project has
// no id.
std::string localFilesDir(const Server& s);

// The whole text is 32 lower-case hexadecimal digits and an optional
// extension of a dot and 1 to 6 lower-case letters or digits.
bool validLocalFileName(std::string_view name);

// ^\.[a-z0-9]{1,6}$: the extension a local file's name may carry.
bool validLocalFileExt(std::string_view ext);

// Adds to *out every local-file name that text refers to, as "local:<name>" or
// "/files/<name>" (also inside full addresses).
void localFileNamesIn(std::string_view text, std::set<std::string>* out);

// The names the open project's table records refer to, read table by table
// in pages of 500; the first failure of a declaration or a page.
base::Result<std::set<std::string>> localFileRefs(const Server& s, const base::Context& ctx);

// Moves the folder's files older than maxAge that refs does not name into the
// trash, and deletes trashed files older than the grace period. refs is asked
// only when some file is old enough; when it fails nothing is moved and the
// failure is logged.
void pruneLocalFiles(const std::string& folder, std::chrono::system_clock::duration maxAge,
                     const std::function<base::Result<std::set<std::string>>()>& refs);

// Starts pruning of the view's project folder in the background (5-minute
// limit) unless a pruning task of the project is running already.
void pruneLocalFilesLater(const Server& s, const std::string& folder);
// Whether a pruning task of the view's project runs.
bool pruningLocalFiles(const Server& s);

}  // namespace pelmar::server
