// The session record of the Claude Code adapter, shared by the adapter's
// source files (not part of the package's interface).
//
// One record per ACP session: the Claude Code conversation id, the settings
// that shape its child, the child, the running turn, and what the event
// translation keeps between messages. session.cpp holds its lifecycle and
// turns, translate.cpp the translation of the child's output.
//
// `mu` guards every field below it; it is never held while writing to the
// child, waiting for it, stopping it or sending to the client, and never
// together with the adapter lock. The translation runs on the child's reader
// task, one message after another; every other operation may run on any task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hoxel/acpx/acpx.h"
#include "hoxel/claude/agent.h"
#include "hoxel/claude/proc.h"

namespace hoxel::claude {

// How a prompt turn ended.
struct turnResult {
  std::string stop;                // ACP stop reason
  std::optional<base::Error> err;  // the turn failed
  std::string login;               // login command to offer with err
};

// One client turn. Its fields are guarded by the session's `mu`; `result` is
// the one-slot channel: set once, by finishTurn or onExit, with `cv` notified.
struct turnState {
  std::optional<turnResult> result;
  std::string id;  // the prompt's message id when it is a UUID
  bool sawRunning = false;
  bool cancelled = false;
  bool interrupting = false;  // a cancel is already interrupting the child for this turn
  std::string errText;
  std::string login;
  std::string stop;
};

// A tool call seen in this session.
struct toolState {
  std::string name;
  std::string parent;  // the sub-agent call it runs under; empty for the main agent
  bj::value input;     // null until the assistant message brings it
};

struct Agent::session : std::enable_shared_from_this<Agent::session> {
  explicit session(Agent* owner);

  Agent* const a;

  std::mutex mu;
  std::condition_variable cv;  // a start ended, a turn got its result, a turn ended
  bj::object meta;
  std::vector<acp::McpServer> mcp;
  std::string id;
  std::string cwd;
  std::string workdir;
  bj::array cmds;
  std::string mode, model, effort;
  bool respawn = false;
  std::string extFP, mcpFP;
  bool fresh = false;
  std::string forkFrom, forkAt;
  std::shared_ptr<proc> p;
  std::shared_ptr<proc> exiting;
  std::shared_ptr<proc> spawning;
  bool starting = false;
  bool started = false;  // a start (successful or not) has finished (tests)
  std::function<void()> abortWait;
  std::shared_ptr<turnState> turn;
  int openInputs = 0;
  std::chrono::steady_clock::time_point lastUsed;
  bool sawState = false;
  bool retrying = false;
  std::map<std::string, acpx::Task> tasks;
  bool autoTurn = false;
  std::string lastWake;
  acpx::TokenMeter tok;  // has a lock of its own
  int64_t ctxTokens = 0, ctxWindow = 0;
  std::string compactID;
  bool compactOpen = false;
  std::map<std::string, toolState> tools;
  std::set<std::string> msgDelta;
  std::function<void(const bj::object& update)> emitHook;
  bool replaying = false;
  std::string lastTitle;
  // One title check at a time, so that two turn ends close together send a
  // changed title once, and never an older one after a newer.
  std::mutex titleMu;

  // --- lifecycle and turns (session.cpp) ---
  base::Status ensure(const base::Context& ctx);
  base::Status start(const base::Context& ctx);
  // With mu held: whether the conversation is new or a fork is pending; both
  // are cleared once the session's own transcript exists.
  struct pending {
    bool fresh = false;
    std::string forkFrom, forkAt;
  };
  pending pendingLocked();
  void onExit(const std::shared_ptr<proc>& child);
  void kill();
  void adoptID(const std::string& newID);
  // Sends one session/update payload (or hands it to emitHook).
  void update(const bj::object& payload);
  void withEmit(std::function<void(const bj::object&)> hook, const std::function<void()>& fn);
  base::Result<acp::PromptResponse> prompt(const base::Context& ctx, const std::vector<acp::ContentBlock>& blocks,
                                           const std::string& messageID);
  base::Result<std::string> steer(const std::vector<acp::ContentBlock>& blocks, const std::string& messageID,
                                  bool urgent);
  void cancel();
  void finishTurn(const std::string& stop);
  void syncTitle(std::chrono::milliseconds delay);

  // --- translation of the child's output (translate.cpp) ---
  void onLine(const std::shared_ptr<proc>& child, const bj::object& msg, const std::string& line);
  void onSystem(const bj::object& msg, const std::string& line);
  void onStreamEvent(const bj::value& event, const std::string& messageID);
  void onAssistantBlock(const std::string& messageID, const std::string& parent, const bj::value& block);
  void onToolResult(const bj::value& block, const bj::value* toolUseResult);
  void compactStatus(bool running, const std::string& result);
  void compactBoundary(int64_t pre, int64_t post);
  void pushTokens(bool force);
  void markDelta(const std::string& messageID);

  // --- what other parts of the adapter answer (hooks.cpp) ---
  // A control request of the child (permissions, questions), on a task of its own.
  // Always writes exactly one control_response to child (permission.cpp).
  void onControlRequest(const std::shared_ptr<proc>& child, const std::string& requestID, const bj::value& request);
  void cancelControl(const std::string& requestID);
  void learnSkills(const bj::array& skills);
  std::string currentID();
  // Sends session/request_permission and waits for the client: the chosen
  // option id, a cancellation error, or the transport's error.
  base::Result<std::string> askPermission(const base::Context& ctx, const std::string& toolCallID,
                                          const std::string& title, const std::string& kind, const bj::value& input,
                                          const std::string& detail, std::vector<acp::PermissionOption> options);
  // Permission rules that would allow a call the automatic mode refused.
  std::vector<std::string> allowRules(const std::string& tool, const bj::value& input);
  // --- background tasks (tasks.cpp) ---
  // Applies one task event of the child and sends the task list.
  void taskEvent(const std::string& subtype, const std::string& line);
  // With mu held: the list to send, running tasks and the 20 most recently
  // ended agent and plain tasks each, by start time; older finished ones are
  // dropped from the table.
  std::vector<acpx::Task> taskListLocked();
  // Announces a turn the child began by itself, with what woke it when known.
  void autoStart();
  std::optional<acpx::Wake> wakeOf();
  // Whether the tool call belongs to a background task.
  bool backgroundTask(const std::string& toolUseID);
  base::Status stopTask(const base::Context& ctx, const std::string& taskID);
  base::Result<bool> backgroundTool(const base::Context& ctx, const std::string& toolCallID);
  // The queued messages the child took back, in the order asked.
  std::vector<std::string> withdraw(const base::Context& ctx, const std::vector<std::string>& messageIDs);
  // The time of day in milliseconds since 1970, from the adapter's clock.
  int64_t nowMs() const;
  // The working folder the child reports or its tools move to.
  void noteWorkdir(const std::string& dir);
  void workdirFromTool(const std::string& tool, const bj::value* toolUseResult);
  // The session's configuration options changed or became known.
  void configOptionsChanged();
};

// The `user` message written for a prompt or a steering message; priority
// empty for a prompt.
bj::object userMessage(const std::vector<acp::ContentBlock>& blocks, const std::string& uuid,
                       const std::string& priority);
std::vector<bj::value> toClaudeContent(const std::vector<acp::ContentBlock>& blocks);
// Whether s reads as a UUID in any of its usual text forms.
bool isUUID(std::string_view s);

// A session_info_update carrying these members under _meta.hoxel.
bj::object infoUpdate(bj::object hoxel);
// A finished compaction card (a tool_call update); meta null for none.
bj::object compactedCard(const std::string& id, const bj::value& meta);
// A sub-agent's report from its tool result text.
std::string subReport(const std::string& text);
// A tool result's content as text.
std::string resultText(const bj::value& content);

}  // namespace hoxel::claude
