// acp-stdio <engine>: serves the engine's adapter as a protocol agent on
// standard input and output until standard input ends. The adapter finds its
// program the usual way (HOXEL_CLAUDE_BIN, HOXEL_CODEX_BIN, or the search).
// Diagnostics go to standard error when ACP_STDIO_LOG is set.
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/env.h"
#include "hoxel/acp/conn.h"
#include "hoxel/claude/agent.h"
#include "hoxel/codex/codex.h"
#include "hoxel/jsonrpc/stream.h"

namespace {

namespace base = pelmar::base;
using namespace hoxel;

using Logger = std::function<void(const std::string&)>;

std::unique_ptr<acp::Agent> newClaude(Logger log) { return claude::Agent::New(std::move(log), claude::Options{}); }

// The Codex adapter with the assistant's settings, approvals off or on.
std::unique_ptr<acp::Agent> codexAgent(Logger log, bool noApprovals) {
  codex::Options o;
  o.Args = {"-c", "features.hooks=false", "-c", "notify=[]"};
  o.NoGUIHint = true;
  o.StrictMCP = o.Network = true;
  o.NoApprovals = noApprovals;
  codex::Logger l;
  if (log) l = [log](std::string_view line) { log(std::string(line)); };
  return std::make_unique<codex::Agent>(std::move(o), std::move(l));
}

std::unique_ptr<acp::Agent> newCodex(Logger log) { return codexAgent(std::move(log), true); }
std::unique_ptr<acp::Agent> newCodexApprovals(Logger log) { return codexAgent(std::move(log), false); }

struct Engine {
  const char* name;
  std::unique_ptr<acp::Agent> (*make)(Logger);
};

const Engine kEngines[] = {
    {"claude", newClaude},
    {"codex", newCodex},
    {"codex-approvals", newCodexApprovals},
};

}  // namespace

int main(int argc, char** argv) {
  std::string name = argc > 1 ? argv[1] : "";
  Logger log;
  if (!base::Getenv("ACP_STDIO_LOG").empty()) log = [](const std::string& l) { std::cerr << l << std::endl; };
  for (const auto& e : kEngines) {
    if (name != e.name) continue;
    auto agent = e.make(log);
    {
      acp::ConnOptions o;
      o.name = "acp-stdio";
      o.cancelPendingPrompt = true;
      acp::AgentSideConnection conn(agent.get(), jsonrpc::StdioStream(), o);
      conn.WaitClosed(base::Context::Background());
      // Stop the children while the connection stands: the adapter's tasks (a
      // session's warm start, say) may still send to it. Leaving the block
      // waits for the requests being answered, which need the adapter.
      agent->Close();
    }
    agent.reset();
    return 0;
  }
  std::cerr << "usage: acp-stdio <engine>   (engines:";
  for (const auto& e : kEngines) std::cerr << " " << e.name;
  std::cerr << ")\n";
  return 2;
}
