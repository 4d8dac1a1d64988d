// Inside the built-in engine: one open session (its history, settings,
// running turn, steering queue and token counts), the tool record the turn
// loop runs, and one turn's run. Package-internal; the public face is Agent
// (agent.h).
//
// Locks: `mu` guards every session field not marked otherwise; `tok` has its
// own lock. No update is sent, no file written and no turn cancelled while
// `mu` is held. File appends are serialised by `fileMu`, which is taken
// before `mu` (briefly, to take the unsaved entries in history order) and
// never while the agent's lock is held.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hoxel/acp/schema.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/llm/llm.h"
#include "hoxel/native/config.h"
#include "hoxel/native/store.h"

namespace hoxel::native {

class Agent;
struct run;
struct memoryDirs;
struct subRun;

// A user message or note waiting to enter the running turn.
struct queued {
  std::string id;
  std::vector<acp::ContentBlock> blocks;
  std::string note;  // an automatic note; blocks are ignored when set
  bool now = false;
};

// --- Tools as the turn loop sees them (built-in, caller and MCP tools) ---

struct toolInvocation {
  base::Context ctx;
  run* r = nullptr;
  std::string callId;
};

struct toolResult {
  std::string text;
  std::vector<llm::Part> images;
  bool isError = false;
  std::optional<bj::array> display;  // the card's content, when the tool shapes it
};

struct toolShow {
  std::string title;
  std::string kind = "other";
  bj::array locs;
};

struct tool {
  std::string name;
  std::string description;
  std::string schema;  // JSON schema object as text
  bool readOnly = false;
  bool hidden = false;
  bool pages = false;  // results pass whole, without the head-and-tail cut
  std::function<toolShow(const bj::object& args, const std::string& cwd)> show;
  std::function<toolResult(const toolInvocation& inv, const bj::object& args)> run;
};

// Token counts of the current turn.
struct turnCounts {
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  int64_t totalTokens = 0;
  std::optional<int64_t> cachedReadTokens;
  std::optional<int64_t> cachedWriteTokens;
  std::optional<int64_t> thoughtTokens;
  bj::value toJSON() const;
};

// The note that tells the model a background task ended.
std::string taskNote(const std::string& text);

class session : public std::enable_shared_from_this<session> {
 public:
  session(Agent* agent, std::string id, std::vector<entry> entries, sessionMeta meta);
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  Agent* const a;

  // --- short accessors, each one lock hold ---
  std::string currentID();
  std::string cwd();
  std::string mode();
  bj::object clientMetaMap();
  bool allowed(const std::string& rule);
  void allow(const std::string& rule);
  void markRead(const std::string& path, const std::string& version);
  std::string readVersion(const std::string& path);
  void setStreamCancel(std::optional<base::Context> c);
  void setLastInput(int64_t input, int64_t chars);
  bool isBusy();
  bool isUrgent();
  bool hasQueued();
  base::Context urgentWait();
  // The messages for the next model call (buildContext of the history).
  std::vector<llm::Message> contextMessages();
  // The same messages handed over without a copy, with their fingerprints
  // (llm::MessageKey, made once as each message came in) and their size in
  // characters (msgSize), for one model call of the running turn; give them
  // back with returnContext when the call is over. Meanwhile
  // contextMessages builds them afresh. A second lender at once gets a
  // fresh build without fingerprints.
  struct lent {
    std::vector<llm::Message> msgs;
    std::vector<uint64_t> keys;
    int64_t chars = 0;
  };
  lent lendContext();
  void returnContext(lent back);
  // The ids among calls that an earlier tool call of the history already has.
  std::set<std::string> takenCallIDs(const std::vector<llm::ToolCall>& calls);
  // Whether a context note entered the history since its last compaction.
  bool notedSinceCompact();
  // The memory folders of the session's cwd; both empty with NoMemory (prompt.cpp).
  memoryDirs memory();
  void send(const acp::SessionUpdate& u);
  void cancel();

  void setClient(const bj::object* meta, const std::vector<acp::McpServer>& servers);
  void addUsage(const std::string& modelKey, const std::string& agentId, const llm::Usage& u);
  std::optional<bj::value> turnUsage();
  void addMsg(const std::string& id, std::optional<toolUI> ui, const llm::Message& m);
  void addEntry(entry e);
  void saveMeta();
  // Writes the entries not yet in the file, in history order; a failed
  // write keeps them for the next attempt.
  void flush();

  bool enqueue(const std::string& id, const std::vector<acp::ContentBlock>& blocks, bool now);
  void steerState(const std::string& id, const std::string& state);
  std::vector<std::string> withdraw(const std::vector<std::string>& ids);
  void drainQueue();

  using finishFn = std::function<void()>;
  base::Result<std::pair<base::Context, finishFn>> begin();
  bool endIfIdle(const finishFn& finish);
  base::Status rewind(const std::string& messageId);
  // Gives every tool call of the history without a result an "interrupted"
  // one (interruptedResults), appended when they all belong at the end and
  // by a rewrite of the file otherwise. Called when a session is opened from
  // its file and before each turn, never while a turn runs.
  void answerUnanswered();

  // --- background tasks (tasks.cpp) ---
  // Registers a running background task (a new entry, or a foreground one
  // moving to the background) and sends the task list.
  void track(const std::string& taskId, const std::string& type, const std::string& description,
             std::function<void()> stop);
  // Records a task's end and sends the task list. A background task's note
  // for the model (see queueNoteLocked) is taken in the same step, before the list
  // goes out: whoever sees the task ended while a turn runs knows its note
  // already waits for that turn.
  void finishTask(const std::string& taskId, const std::string& status, const std::string& summary,
                  const std::string& note = "");
  // Asks a running task to end; false when no running task has this id.
  bool stopTask(const std::string& taskId);
  void stopAll();
  // Offers a waiting tool call for moving to the background: the signal that
  // detach fires, and a clean-up for every way out of the call.
  std::pair<base::Context, std::function<void()>> detachable(const std::string& callId);
  bool detach(const std::string& callId);
  // Tells the model that a task ended (finishTask's note): queued for the
  // running turn, or when the engine is closed for the next turn the client
  // begins, and false; true when the session is idle and the note needs an
  // automatic turn of its own. Called with mu held.
  bool queueNoteLocked(const std::string& note);
  void autoTurn(const std::string& note);
  // Sends the task list; lists go out in the order they were read.
  void pushTasks();
  // The output of a background command, read by task_output.
  void setBgOut(const std::string& taskId, std::function<std::string()> output);

  // Held over pushTasks' read and send, so that a list read later never
  // goes out before one read earlier. Taken before mu.
  std::mutex pushMu;

  // The written head of the history, kept for the next model call (a lock
  // of its own).
  const std::shared_ptr<llm::BodyMemo> bodyMemo = llm::NewBodyMemo();

  // --- state, guarded by mu ---
  std::mutex mu;
  std::string id;
  std::vector<entry> entries;
  sessionMeta meta;
  std::set<std::string> rules;
  std::map<std::string, std::string> read;
  bool busy = false;
  std::optional<base::Context> turnCancel;
  std::optional<base::Context> streamCancel;
  std::shared_ptr<int> turnDone;
  std::vector<queued> queue;
  int64_t lastInput = 0;
  double charScale = 0;
  std::optional<base::Context> urgent;
  bool urgentOn = false;
  std::set<std::string> mcpWarned;
  bj::object clientMeta;
  std::vector<acp::McpServer> clientMCP;
  turnCounts usage;
  std::map<std::string, acpx::Task> tasks;
  std::map<std::string, std::function<void()>> stops;
  // Move-to-background signals of waiting calls, each with a number that
  // tells one call's signal from a later one under the same id.
  std::map<std::string, std::pair<uint64_t, base::Context>> fg;
  uint64_t fgSeq = 0;
  std::map<std::string, std::function<std::string()>> bgOut;

  // What the turn loop reads of the history on every model call, kept up
  // to date with the entries as they are added (syncIndex, mu held), so a
  // call costs the same at the thousandth turn as at the first: the
  // context, its size, the tool call ids with and without a result, and
  // whether a context note came since the last compaction. Built afresh
  // after a rewrite of the history (resetIndex) or a new id (a clear).
  struct historyIndex {
    std::string id;
    size_t upto = 0;     // entries taken into the sets
    size_t ctxUpto = 0;  // entries taken into the context
    contextBuilder ctx;
    int64_t chars = 0;
    bool lent = false;
    std::set<std::string> calls, results, open;
    bool noted = false;
  };
  historyIndex idx;
  void syncIndex();
  void resetIndex();

  acpx::TokenMeter tok;  // its own lock

  // Entries of the history not yet written, with the id of the file they
  // belong to, in history order. Guarded by mu; written under fileMu.
  std::vector<std::pair<std::string, entry>> unsaved;
  std::mutex fileMu;
  // Orders the steer states of one message: "queued" leaves before
  // "started". Taken before mu, never while mu is held.
  std::mutex steerMu;
};

// The permission decision for one call: allow, ask (with the allow rule
// that answering "allow always" would add, or none) or deny.
enum class verdict { allow, ask, deny };
using decideFn = std::function<std::pair<verdict, std::string>(session& s, const tool& t, const bj::object& args)>;

// One turn's run.
struct run {
  std::shared_ptr<session> s;
  // Set for a sub-agent's run (tasks.h); none for the turn's main run.
  std::shared_ptr<subRun> sub;
  std::optional<resolved> model;
  std::string effort;
  std::vector<tool> tools;
  std::string system;
  acpx::TokenMeter* tok = nullptr;
  // The permission decision; empty allows every call.
  decideFn decide;
  int64_t reqN = 0;
  int64_t input = 0;
  // A sub-agent's own conversation and its final answer; the main run keeps
  // its conversation in the session.
  // Only ever appended to, so that msgKeys and msgsChars (the fingerprints
  // and size in characters of its first messages, brought up to date at each
  // model call) stay right.
  std::vector<llm::Message> msgs;
  std::vector<uint64_t> msgKeys;
  int64_t msgsChars = 0;
  std::shared_ptr<llm::BodyMemo> msgsMemo;  // its written head, made at its first call
  std::string last;

  // None when the model answered, the error "stopped" when cancelled.
  base::Status loop(const base::Context& turn);
  std::string effortValue() const;
  std::string cacheKey() const;
  // The ids among calls that an earlier call of this run's conversation has.
  std::set<std::string> takenCallIDs(const std::vector<llm::ToolCall>& calls) const;
  void out(const acp::SessionUpdate& u);
  // Appends a message of this run's conversation.
  void keep(const llm::Message& m, std::optional<toolUI> ui);
  void maybeNoteContext();
  // Compaction (compact.cpp): the automatic check before a model call, one
  // compaction (an error only when manual or cancelled), and its entry.
  base::Status maybeCompact(const base::Context& turn);
  base::Status compact(const base::Context& turn, const std::string& instructions, bool automatic);
  void commitCompact(entry e);

  struct answer {
    llm::Result res;
    bool interrupted = false;
    std::optional<base::Error> err;
  };
  answer callModel(const base::Context& turn);
  void keepPartial(const llm::Message& m);
  base::Status runTools(const base::Context& turn, const std::vector<llm::ToolCall>& calls);
  // Puts one call to the user; the chosen option id, empty when the client
  // answered that the request was cancelled.
  base::Result<std::string> askPermission(const base::Context& ctx, const std::string& callId, const toolUI& ui,
                                          const std::string& rule, const std::string& toolName = "");
};

// The error a cancelled turn loop returns.
const base::Error& ErrStopped();

// Starts one thread for fn; an error when the system has none to give.
using startFn = std::function<base::Result<std::thread>(std::function<void()> fn)>;
base::Result<std::thread> startThread(std::function<void()> fn);

// Runs job(0) .. job(n-1) on at most limit threads at once, each taking the
// next index until none is left, and waits for them. When not one thread
// can be started no job runs and the start's error is returned; a later
// start that fails only leaves fewer threads to share the jobs.
std::optional<base::Error> runBounded(size_t n, size_t limit, const std::function<void(size_t)>& job,
                                      const startFn& start = startThread);

int64_t nowMillis();

}  // namespace hoxel::native
