// Permission allow rules of Claude Code: the rule strings that one tool call
// gives (allowRules, splitShell) and their storage in a project's
// `.claude/settings.local.json` (addAllowRules).
//
// allowRules and splitShell are pure. addAllowRules may be called from any
// thread: additions to one settings file are serialised inside this process,
// so two sessions of one folder never lose each other's rules.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hoxel::claude {

namespace base = pelmar::base;

// The parts of a shell command line that each get a rule: split at ;, line
// feeds, &&, || and a single | outside quotes, each part trimmed, empty and
// repeated parts dropped. A command holding $(, a backquote or << — or an
// unclosed quote — is one part, the command itself.
std::vector<std::string> splitShell(std::string_view command);

// The allow rules for one tool call, possibly none: "Bash(part)" per shell
// part, "Edit(/<absolute path>)" for the file tools, "WebFetch(domain:host)",
// and an MCP tool's own name.
std::vector<std::string> allowRules(std::string_view toolName, const boost::json::object& input);

// Appends the rules that are not there yet to permissions.allow of
// <cwd>/.claude/settings.local.json (created when missing), written with
// sorted keys, two-space indentation and a final line feed. The file keeps
// its mode (a new one is 0600: it may hold keys). A file that is not a JSON
// object fails with the bilingual "isn't valid JSON, so it was left
// unchanged" error and is not touched.
base::Status addAllowRules(const std::string& cwd, const std::vector<std::string>& rules);

}  // namespace hoxel::claude
