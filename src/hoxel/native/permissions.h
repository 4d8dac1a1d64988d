// The permission decision of the built-in engine: whether one tool call runs,
// asks the user first or is refused, from the session's mode, the tool, its
// arguments, the working directory and the session's allow rules; and the
// secrets guard that keeps keys and credentials behind the user's approval of
// each call, whatever the mode.
//
// The turn loop calls decide for every tool call, from several tasks at
// once; everything here is a pure function over fixed tables, except that
// paths are resolved through symbolic links on the disk (resolvePath) before
// they are judged, so a link inside a project cannot lead past the checks.
#pragma once

#include <boost/json/object.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hoxel/native/session.h"  // verdict

namespace hoxel::native {

namespace bj = boost::json;

// The four modes, in the order the engine offers them.
struct modeInfo {
  std::string_view id;
  std::string_view name;
  std::string_view zh, en;  // descriptions
};
const std::vector<modeInfo>& modes();

// The global and the project memory folder; either may be empty.
struct memoryDirs {
  std::string global;
  std::string project;
  // The path is a Markdown file inside one of the folders (not the folder itself).
  bool inMemory(const std::string& path) const;
};

// What one decision weighs.
struct permCall {
  std::string mode;
  std::string tool;
  bool readOnly = false;
  const bj::object* args = nullptr;
  std::string cwd;
  std::function<bool(const std::string& rule)> allowed;  // may be empty: nothing held
  std::function<bool(const std::string& command)> safe;  // may be empty
  memoryDirs memory;
  // The program search path of the session's shell (none: not looked up).
  std::optional<std::string> path;
  // Secret places beyond the fixed ones (the host's data folder).
  const std::vector<std::string>* secretDirs = nullptr;
  // The outbound-address policy is off: local addresses are fetched like any.
  bool allowPrivate = false;
};

// The verdict and, for an ask, the allow rule the user may grant (or none).
// A web fetch of a local or private network address always asks, with no
// rule, in every mode: the fetch reaches such an address only when the user
// approved that one call.
std::pair<verdict, std::string> decide(const permCall& c);

// Where a command runs, for the read-only test: the working directory and
// the program search path of its shell. Without a directory the text alone
// is judged; without a search path programs are not looked up.
struct cmdSite {
  std::string cwd;
  std::optional<std::string> path;
};

// The command only reads: the shell splits it into segments that each run
// a known reading program (the system's, not one of the project's), with
// words the shell expands nothing in and no option that writes files or
// runs other programs; git only where the repository's own configuration
// names no program for it to run.
bool readOnlyCommand(std::string_view command, const cmdSite& site = {});
// The command split at line feeds, "&", ";" and "|" outside quotes and not
// after a backslash, trimmed.
std::vector<std::string> segments(std::string_view command);
// The first word, with the second when it looks like a subcommand.
std::string cmdPrefix(std::string_view segment);
// "~" expanded, joined to cwd when relative, cleaned (no disk access).
std::string absPath(const std::string& path, const std::string& cwd);
// The path lies in the folder or is the folder (lexical).
bool within(const std::string& path, const std::string& folder);
// The command only removes memory files ("rm" with "-f" at most).
bool memoryRm(std::string_view command, const std::string& cwd, const memoryDirs& m);

// The path with every symbolic link of its existing part resolved; the part
// that does not exist yet is appended as written. Cleaned when nothing resolves.
std::string resolvePath(const std::string& path);

// --- secrets guard ---

// The path (or the file it links to) is a key, credential or token file.
bool secretPath(const std::string& path, const std::vector<std::string>* secretDirs = nullptr);
// The call reads or writes a secret.
bool touchesSecret(const std::string& tool, const bj::object& args, const std::string& cwd,
                   const std::vector<std::string>* secretDirs = nullptr);
// Some word of the shell command names a secret.
bool secretCommand(std::string_view command, const std::string& cwd,
                   const std::vector<std::string>* secretDirs = nullptr);
// A KEY=VALUE environment without the named variables (the provider key
// variables the engine itself reads, kept from shell commands).
std::vector<std::string> withoutVars(const std::vector<std::string>& env, const std::vector<std::string>& names);

}  // namespace hoxel::native
