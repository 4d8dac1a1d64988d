// The Codex adapter's records and helpers shared by its own parts: a
// session's record (its lock `mu` guards what it says), the turn slot, item
// states and the texts of tool cards. Included only by this package's sources,
// tests and benchmarks; the host knows the adapter by codex.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "hoxel/acpx/acpx.h"
#include "hoxel/codex/codex.h"

namespace hoxel::codex {

// What a turn ended with, handed to the prompt waiting for it.
struct TurnResult {
  std::string id;
  std::string status;
  std::optional<std::string> errMessage;  // the turn error's message, when there was an error
  std::string errDetails;
};

// One slot for a turn result; Put never blocks.
class TurnSlot {
 public:
  void Put(TurnResult r);
  // Waits for the result or the end of ctx (nullopt).
  std::optional<TurnResult> Wait(const base::Context& ctx);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<TurnResult> r_;  // guarded by m_
};

// What the adapter keeps of one Codex item of a session; guarded by the
// session's mu.
struct ItemState {
  bool sawDelta = false;  // streamed text arrived
  std::string output;     // streamed command output (a sub-agent's message: its text so far)
  std::optional<std::chrono::steady_clock::time_point> lastPush;  // none before the first push
  std::string title;                                              // the tool card's title, for approval cards
};

struct Session;

// What a sub-agent thread's record knows of its place in the parent's chat.
struct SubInfo {
  std::shared_ptr<Session> parent;
  std::string toolCall;  // the parent's "Sub-agent" card: "subagent-" + the thread id
  std::string lastText;  // the sub-agent's latest message so far; guarded by the parent's mu
};

// One ACP session (a Codex thread), or a sub-agent thread of one.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(base::Clock* clock = nullptr) : tok(clock) {}
  std::string id;  // thread id (a sub-agent record: its parent's id)
  std::string cwd;
  // One resume of the thread after a server restart at a time; taken before mu.
  std::mutex resumeMu;
  std::mutex mu;  // guards the members below
  // The new server the thread is still to be resumed on after a restart.
  const rpcline::Conn* resumeOn = nullptr;
  std::string mode;
  std::string model;
  std::string effort;
  std::string turnID;
  std::shared_ptr<TurnSlot> turnDone;
  const rpcline::Conn* turnConn = nullptr;  // the server connection the waiting prompt's turn runs on
  std::map<std::string, std::string> compacts;
  std::string extFP;
  bj::object meta;
  std::vector<acp::McpServer> mcp;
  bool autoTurn = false;
  bool cancel = false;
  // Set when the waiting prompt was cancelled before its turn id was known:
  // turn/started sends turn/interrupt on it.
  std::shared_ptr<rpcline::Conn> interruptOn;
  std::shared_ptr<SubInfo> sub;             // set for a sub-agent thread; never changes
  std::map<std::string, acpx::Task> tasks;  // sub-agents of this thread, by their thread id
  std::optional<acpx::Wake> woke;           // what will explain the next automatic turn
  int64_t req = 0;                          // model requests whose exact usage was reported
  std::map<std::string, std::shared_ptr<ItemState>> items;
  // Turns a prompt gave up waiting for; their late notifications end nothing.
  std::set<std::string> abandoned;
  // A completion that came while the waiting prompt's turn id was unknown,
  // kept until the turn/start answer names the turn.
  std::optional<TurnResult> early;
  // Requests of the server to the user (approvals, questions) for this thread
  // run under scope; it ends, withdrawing them, when a turn completes and when
  // the server exits.
  base::Context scope = base::Context::WithCancel(base::Context::Background());
  acpx::TokenMeter tok;  // its own lock

  // The item's state, created empty when there is none.
  std::shared_ptr<ItemState> state(const std::string& itemId);
  // The current request scope.
  base::Context requestScope();
  // Ends the current request scope and starts a fresh one.
  void withdrawRequests();
  std::shared_ptr<RollTail> roll;  // follows the thread's rollout file; set when the record is made

  // Hands the waiting prompt, if any, its result and clears the turn.
  void finish(const std::string& turnId, const std::string& status, std::optional<std::string> errMessage,
              std::string errDetails = "");
};

// Titles and texts of the tool cards.
// "Create a.txt", "Delete a.txt", "Edit a.txt", "Edit 3 files", "Edit files".
std::string fileTitle(const bj::array& changes);
// The title of a generic item (sleep, imageView, collabAgentToolCall, …).
std::string genericTitle(std::string_view type, const bj::object& item);
// The text of an MCP tool result (null: absent).
std::string mcpResultText(const bj::value* result);
// A command line without a leading shell wrapper ("bash -lc '…'").
std::string stripShell(std::string_view command);
// s when it has at most n bytes, else "…" and its last n bytes (starting on a
// character boundary).
std::string cutTail(std::string_view s, size_t n);
// Words of output joined by single spaces, its last 200 characters.
std::string oneLineTail(std::string_view output);

// Plan usage: the answer of account/rateLimits/read as the client's record.
acpx::UsageResponse convertRateLimits(const bj::value& answer);
// "5 hours", "This week", "1 day", "90 minutes", "Quota" (absent: nullopt).
std::string windowLabel(std::optional<int64_t> mins);

// Texts of the list and of the answers, exposed for tests.
// A thread title: runs of white space as one blank, cut at 120 characters + "…".
std::string OneLineTitle(std::string_view s, size_t max = 120);
// Names of the MCP servers in Codex's own config.toml (CODEX_HOME, else ~/.codex).
std::vector<std::string> OwnMCPNames();

}  // namespace hoxel::codex
