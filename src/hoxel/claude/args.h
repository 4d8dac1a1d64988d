// The command line, system-prompt addition and environment of a `claude`
// child, its MCP server arguments, and the small text helpers of the login
// answers. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hoxel/acp/schema.h"

namespace hoxel::claude {

// What a child is started with.
struct spawnOpts {
  std::string Bin;
  std::string Dir;
  std::string Model;
  std::string Mode;
  std::string Effort;
  std::string SessionID;
  std::string Resume;
  std::string ResumeAt;
  bool Fork = false;
  std::vector<std::string> Args;
  std::string Prompt;
  bool NoGUIHint = false;
  std::vector<std::string> Env;
  double Cost = 0;
};

// The text appended to Claude Code's system prompt; empty for none.
std::string systemPromptAddition(std::string_view prompt, bool noGUIHint);
// The arguments after the program name, in their fixed order.
std::vector<std::string> buildArgs(const spawnOpts& o);
// The child's environment: the library's child environment of the fixed
// entries, then o.Env; a name given twice keeps its last value.
std::vector<std::string> childEnvFor(const spawnOpts& o);

// The MCP server arguments for the servers the client listed: --mcp-config
// with the {"mcpServers":…} text, one --allowedTools pair per server taken,
// and --strict-mcp-config when strict. The configuration text holds secrets
// (headers, env values); the process start moves it into a private file.
std::vector<std::string> clientMCPArgs(const std::vector<acp::McpServer>& servers, bool strict);
// "mcp__" and the name with every character outside [A-Za-z0-9_-] as "_".
std::string toolPattern(std::string_view name);

// Whether id may go on a command line as a session or message id: hex digits
// and "-", 8 to 64 of them, so it can never read as an option.
bool validID(std::string_view id);

std::string shellQuote(std::string_view s);
bool authFailed(std::string_view text);
std::string loginError(std::string_view text);
// "claude auth login" for the configured program and CLAUDE_CONFIG_DIR entries.
std::string loginCommand(std::string_view bin, const std::vector<std::string>& env);

std::string trim(std::string_view s);

}  // namespace hoxel::claude
