// The session record of the Claude Code adapter, shared by the adapter's
// source files (not part of the package's interface).
//
// `mu` guards every field; it is never held while writing to the child,
// waiting for it or sending to the client, and never together with the
// adapter lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "hoxel/claude/agent.h"

namespace hoxel::claude {

// One ACP session. `mu` guards every field but `a`.
struct Agent::session {
  std::mutex mu;
  std::condition_variable cv;  // starting ended, a result arrived
  std::string id;
  std::string cwd;
  bj::object meta;
  std::string mode, model, effort;
  bool respawn = false;  // restart the child at the next ensure
  bool fresh = false;
  std::string forkFrom, forkAt;
  std::shared_ptr<proc> p;
  std::shared_ptr<proc> exiting;   // a child being stopped; never reused
  std::shared_ptr<proc> spawning;  // the child being started, before its initialize answered
  bool starting = false;
  bool started = false;  // a start (successful or not) has finished
  bool turn = false;
  bool autoTurn = false;
  int openInputs = 0;
  std::map<std::string, std::string> tasks;  // task id → status
  std::chrono::steady_clock::time_point lastUsed;
  std::vector<acp::McpServer> mcp;
  std::optional<bj::object> result;  // the `result` of the running turn
};

}  // namespace hoxel::claude
