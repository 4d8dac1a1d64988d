// Site paths and the files of a site folder: how a site path maps to a file
// of the folder and back, which local files take part in syncing (the skip
// rules, the ignore file, the refusal of the old frontend/ layout), and the
// canonical forms of site paths and platform hosts.
//
// A site path is the platform's name of a file: "/"-separated, beginning with
// "/" ("/page/Index.tsx"). Plain functions without state; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "sitesync/workspace/ignore.h"

namespace pelmar::sitesync::workspace {

// The local file of a site path under dir. Fails with "invalid remote path:
// %q" (empty or "/") or "unsafe remote path: %s": a path that leaves the
// folder, names the folder itself, holds a NUL byte, or has a segment that is
// (in any letter case) .git, .lumbra, .pelmar or .velmont, which would reach
// the repository's hooks or this engine's own state. A backslash separates
// folders like "/".
base::Result<std::string> RemotePathToLocal(const std::string& dir, std::string_view sitePath);

// The site path of a file under dir: "relative path: ..." when it has no
// relative form, "path is outside sync dir: %s" for dir itself or outside it.
base::Result<std::string> LocalPathToRemote(const std::string& dir, const std::string& localPath);

// The fixed skip rules: a segment of the path relative to dir that begins
// with "." or is node_modules, dist, build, vendor, coverage or
// bower_components. dir itself is never skipped.
bool ShouldSkipLocalPath(const std::string& dir, const std::string& localPath);

// Whether the skip rules leave the file of a site path out of every walk of
// a folder (the site path in the form of NormalizeSitePath). A pull still
// writes such files; a push never sees them locally.
bool SkippedSitePath(std::string_view sitePath);

// Calls fn for every file of dir that takes part in syncing, depth first,
// names in byte order: skipped entries left out (a skipped folder is not
// entered), files whose site path the ignore file matches left out. A missing
// dir yields nothing. Fails with the ignore file's error, the legacy layout
// refusal, a listing error, or fn's error, which ends the walk.
base::Status WalkWorkspaceFiles(const std::string& dir, const std::function<base::Status(const std::string&)>& fn);

// Refuses a folder in the old layout (a frontend/ folder holding a file the
// ignore rules don't hide, or holding no file at all).
base::Status rejectLegacyFrontendLayout(const std::string& dir, const LumbraIgnore& rules);

// "/" separators, a leading "/", cleaned (never above "/").
std::string NormalizeSitePath(std::string_view s);

// Trimmed; an address with a scheme and a host comes back with both in lower
// case and without trailing "/", query and fragment; other text trimmed only.
std::string CanonicalAPIHost(std::string_view host);

// The host to record: the recorded one when there is one, else the given one,
// canonical.
std::string recordHost(std::string_view recorded, std::string_view given);

// The folder made absolute (against the working folder) and cleaned.
base::Result<std::string> AbsolutePath(const std::string& dir);

// Go's path.Clean of a "/"-separated path ("" is ".").
std::string cleanPath(std::string_view p);

}  // namespace pelmar::sitesync::workspace
