// The built-in engine's MCP connections: server settings, the pool that keeps
// one live connection per distinct setting for all sessions of an engine, the
// start of a connection (initialize, tool listing) and the memory of failed
// starts. A start runs within the time limit of the caller that began it.
//
// One mcpPool belongs to one engine; every method may be called from any
// thread. The pool's lock `mu_` guards its maps and is never held while a
// start runs or a connection closes. A connection that no caller has used for
// the idle limit (10 minutes by default), or whose setting a caller replaced
// with another under the same name, is closed unless a run holds it
// (mcpHold); time comes from the pool's Clock.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "hoxel/mcp/transport.h"

namespace hoxel::mcp {

// One server setting, as configured (before expansion).
struct MCPServer {
  std::string Name;
  std::string Type;  // "http", "sse", or anything else
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;

  bool remote() const { return Type == "http" || Type == "sse" || (Command.empty() && !URL.empty()); }
};

// An optional source of bearer tokens for Streamable HTTP servers.
class MCPAuth {
 public:
  virtual ~MCPAuth() = default;
  virtual void Invalidate(const std::string& server, const std::string& url) = 0;
  virtual std::string Token(const base::Context& ctx, const std::string& server, const std::string& url,
                            const std::map<std::string, std::string>& headers) = 0;
};

// A tool as a server lists it.
struct mcpTool {
  std::string Name;
  std::string Description;
  std::optional<bj::object> InputSchema;
  bool hasAnnotations = false;
  bool ReadOnlyHint = false;
  std::string Title;
};

// A connected server: its name, connection and listed tools.
class mcpClient {
 public:
  mcpClient(std::string name, std::shared_ptr<mcpConn> conn, std::vector<mcpTool> tools)
      : name(std::move(name)), conn(std::move(conn)), tools(std::move(tools)) {}
  const std::string name;
  const std::shared_ptr<mcpConn> conn;
  const std::vector<mcpTool> tools;

  // A request through the connection that counts as use of it (the idle
  // close leaves a client alone while a call runs).
  base::Result<bj::value> call(const base::Context& ctx, std::string_view method, const bj::value& params);

  std::atomic<int64_t> lastUsed{0};  // the pool clock's monotonic reading, in ms
  std::atomic<int> inflight{0};
  std::atomic<int> holds{0};  // live mcpHolds
  const base::Clock* clock = nullptr;
};

// Keeps a client open while it lives: neither the idle close nor a changed
// setting closes a client that a run holds (its tools call through it later).
// A run holds each client it took tools from for as long as those tools live.
class mcpHold {
 public:
  explicit mcpHold(std::shared_ptr<mcpClient> c);
  ~mcpHold();
  mcpHold(const mcpHold&) = delete;
  mcpHold& operator=(const mcpHold&) = delete;
  const std::shared_ptr<mcpClient>& client() const { return c_; }

 private:
  std::shared_ptr<mcpClient> c_;
};

// 16 lower-case hex digits naming a setting.
std::string mcpKey(const MCPServer& s);

struct PoolOptions {
  MCPAuth* auth = nullptr;
  EnvFunc env;
  base::Clock* clock = nullptr;  // the system clock when null
  // How long a connection may go unused before it is closed; 0 keeps it.
  std::chrono::milliseconds idle = std::chrono::minutes(10);
  // The limit of one tools/call (see callTool of tools.h); 0: none.
  std::chrono::milliseconds callLimit{0};
  // The whole start's limit (60 s).
  std::chrono::milliseconds startLimit = std::chrono::seconds(60);
};

struct GetResult {
  std::vector<std::shared_ptr<mcpClient>> clients;  // sorted by name
  std::map<std::string, base::Error> errors;        // by server name
};

// Who the client says it is in `initialize`.
struct ClientInfo {
  std::string name = "hoxel";
  std::string version = "1";
};

// Opens the session on conn: `initialize` (with no client capabilities), then
// the `initialized` notice. Gives the server's answer (protocolVersion,
// serverInfo, capabilities, ...).
base::Result<bj::value> Initialize(const base::Context& ctx, mcpConn& conn, const ClientInfo& who);
// Every tool of the server: the pages of `tools/list`, each asked for with the
// cursor of the page before, until a page names no next one (at most
// maxPages pages).
base::Result<std::vector<mcpTool>> ListTools(const base::Context& ctx, mcpConn& conn, int maxPages = 20);

base::Result<std::shared_ptr<mcpClient>> startMCP(const base::Context& ctx, MCPAuth* auth, const EnvFunc& env,
                                                  const MCPServer& s,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(60));

class mcpPool {
 public:
  explicit mcpPool(PoolOptions o = {});
  ~mcpPool();  // closeAll
  mcpPool(const mcpPool&) = delete;
  mcpPool& operator=(const mcpPool&) = delete;

  // Connects the servers in parallel; waits for another caller's start at
  // most `limit`. With an owner (a session id, say), a server of that owner
  // whose setting changed since its last get gives up the old connection,
  // which is closed when no other owner holds it.
  GetResult get(const base::Context& ctx, const std::vector<MCPServer>& servers, std::chrono::milliseconds limit,
                const std::string& owner = "");
  base::Result<std::shared_ptr<mcpClient>> client(const base::Context& ctx, const MCPServer& s);
  void drop(const std::shared_ptr<mcpClient>& c);
  void forget(const std::string& name);
  void closeAll();
  // Forgets an owner's settings (its session closed).
  void release(const std::string& owner);

  std::chrono::milliseconds callLimit() const { return o_.callLimit; }
  // Closes what the idle rule says; runs by itself on the clock's timer.
  void sweep();

 private:
  struct mcpFailure {
    base::Error err;
    std::chrono::steady_clock::time_point at;
  };
  struct signal {
    std::mutex m;
    std::condition_variable cv;
    bool raised = false;
  };
  void arm();
  int64_t nowMs() const;
  std::vector<std::shared_ptr<mcpClient>> unhold(const std::string& owner, const std::string& name,
                                                 const std::string& key);

  const PoolOptions o_;
  base::Clock& clock_;
  base::Context life_ = base::Context::WithCancel(base::Context::Background());
  struct sweepGuard {
    std::mutex m;
    bool gone = false;  // guarded by m: the pool is being destroyed
  };
  std::shared_ptr<sweepGuard> guard_ = std::make_shared<sweepGuard>();
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<mcpClient>> clients_;       // guarded by mu_
  std::map<std::string, mcpFailure> failed_;                        // guarded by mu_
  std::map<std::string, std::shared_ptr<signal>> starting_;         // guarded by mu_
  std::map<std::string, std::map<std::string, std::string>> held_;  // guarded by mu_: owner → name → key
};

}  // namespace hoxel::mcp
