// Claude Code's transcripts: the JSON-lines files in which Claude Code keeps
// each conversation, under <configuration folder>/projects/<project folder>/
// <session id>.jsonl. Claude Code writes them; the adapter only reads.
//
// Stateless functions: each call opens what it needs, reads it and keeps
// nothing, and takes no lock on the files (Claude Code may be appending).
// Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace hoxel::claude {

namespace base = pelmar::base;

// Whether id has the shape of a Claude Code session id: 8 to 64 characters,
// each a hexadecimal digit or "-". Such an id holds no path separator and no
// pattern character.
bool isSessionID(std::string_view id);

// The configuration folder's projects root for the adapter's extra child
// environment: the last CLAUDE_CONFIG_DIR= entry of env with a value, else
// the process's CLAUDE_CONFIG_DIR, else ~/.claude; a leading "~/" is the home
// folder.
std::string projectsRoot(const std::vector<std::string>& env);

// The project folder of a working folder: root joined with the folder's path
// in which every character that is not an ASCII letter or digit (one code
// point, whatever its length in bytes) is one "-".
std::string projectDirFor(const std::string& root, const std::string& cwd);

// The transcript of a session: first in the project folder of cwd (when cwd
// is not empty), else in the first project folder, in name order, holding it.
// With cwd given, a transcript recorded in another working folder is passed
// over: it belongs to another project.
// "invalid session id" for an id of another shape; -32602 {"sessionId",
// "error": "transcript not found"} when there is none.
base::Result<std::string> findTranscript(const std::string& root, const std::string& id, const std::string& cwd);

// The cost in US dollars recorded in a session's transcript by its last
// "cost-state" line for that session; 0 when there is none or no transcript.
double resumedCost(const std::string& root, const std::string& id, const std::string& cwd);

}  // namespace hoxel::claude
