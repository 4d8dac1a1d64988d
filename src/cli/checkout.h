// The steps of clone, pull and push that their tests drive one by one: git
// runs in a clone, its marker, MCP configuration, agent notes, skill links and
// exclude lines, and the commits, rebases and pushes of its code.
//
// Every git run is `git -C <folder> …` with the git found on the search path,
// never asking on the terminal. Main thread of the command line only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelmar::config {
struct Config;
}

namespace pelmar::cli {

// What one git run printed (standard output and error in arrival order), and
// on failure "git <arguments>: <output trimmed>" (the exit status when it
// printed nothing).
struct GitOut {
  std::string output;
  std::optional<base::Error> error;
};
GitOut gitIn(const std::string& folder, const std::vector<std::string>& args);

// Clones the server project into folder (git's own lines on standard error)
// and prepares it (WriteCheckout). The token reaches git through its
// environment only.
base::Status CloneProject(const std::string& server, const std::string& token, const std::string& id,
                          const std::string& name, const std::string& folder);
// Stores the clone's token for git (.git/pelmar-auth.config, 0600), writes
// the marker and .mcp.json (their errors are returned), then the best-effort
// steps: exclude lines, agent notes, skill links, the Codex registration.
base::Status WriteCheckout(const std::string& folder, const std::string& server, const std::string& token,
                           const std::string& id, const std::string& name);
// Adds each line to .git/info/exclude unless it is there already.
void ExcludeLines(const std::string& folder, const std::vector<std::string>& lines);
// AGENTS.md and CLAUDE.md, each unless git tracks a file of that name.
void WriteAgentNotes(const std::string& folder, const std::string& server, const std::string& name);
// Links under .agents/skills and .claude/skills to the skill folders of the
// built-in skills, the clone's skills/ and plugins/*/skills, first name wins;
// nothing that exists is replaced.
void LinkCheckoutSkills(const std::string& folder);
// Registers `pelmar mcp stdio` with Codex when codex is installed and has
// no pelmar server yet.
void SetupCodexMCP();

// git add -A and a commit when anything is staged.
base::Status CommitAll(const std::string& folder, const std::string& message);
// Commits local changes, then rebases them onto the server's branch; a rebase
// stopped by conflicts is left in progress and its files named.
base::Status PullCheckout(const std::string& root);
// Commits, rebases and pushes; says so when there is nothing to push.
base::Status PushCheckout(const std::string& root, const std::string& message);
// The back-office project folder at or above folder that push acts on
// outside a clone.
base::Result<std::string> BackendWorkspace(const config::Config& cfg, const std::string& folder);

}  // namespace pelmar::cli
