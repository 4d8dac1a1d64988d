// The search tools: the bodies of grep and glob and the pieces under them.
// Both prefer ripgrep, found on the PATH of the session's shell environment
// at every call; grep falls back to a system grep and then to the built-in
// search, glob to a built-in folder walk.
//
// Every function may be called from any thread and keeps no state; the tool
// bodies reach their session only through its locked accessors.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hoxel/native/session.h"

namespace hoxel::native {

toolResult grepTool(const toolInvocation& inv, const bj::object& args);
toolResult globTool(const toolInvocation& inv, const bj::object& args);

// What a search program left: its standard output and error in arrival
// order, its exit status (0, the status it exited with, or -1 when it gave
// none) and an error other than an exit status (it could not start, it ran
// past its minute, the call was cancelled).
struct capture {
  std::string out;
  int status = 0;
  std::optional<base::Error> err;
};
// Runs argv (argv[0] a program path) in dir with env, for at most 60 s; the
// whole tree is killed when the limit passes or ctx ends.
capture runCapture(const base::Context& ctx, const std::string& dir, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env);

// Every occurrence of dir (trailing "/" removed) followed by "/" deleted.
std::string relLines(const std::string& text, const std::string& dir);

// How far the built-in search went: files that passed the glob, and files
// it opened to scan.
struct grepStats {
  int64_t seen = 0;
  int64_t opened = 0;
};
// The built-in search under root (a folder, or one file): mode "files",
// "content" or "count". Fails with "bad pattern: ..." for a pattern RE2
// rejects, and with ctx's error when ctx ends during the walk. Entries for
// which skip answers true are neither scanned nor entered.
base::Result<std::string> goGrep(const base::Context& ctx, const std::string& pattern, const std::string& root,
                                 const std::string& glob, const std::string& mode, bool ignoreCase,
                                 grepStats* stats = nullptr, std::function<bool(const std::string&)> skip = {});

// A glob tool pattern as a ripgrep --glob: one without "/" is tied to the top
// of the search folder.
std::string rgGlob(std::string pattern);
// Whether the path relative to the search folder matches the pattern ("*",
// "?", "[...]" within one path piece; "**" across pieces).
bool globMatch(std::string pattern, const std::string& relPath);

}  // namespace hoxel::native
