// Session: drives one chat with one engine session over the Agent Client
// Protocol and records it as the event log (event.h): sending and steering
// messages, turns run in the background with automatic retries, the engine's
// updates turned into events and into the State the web application shows,
// and the engine's permission requests and questions held open until the user
// answers.
//
// Callers may use a Session from any thread. `mu_` guards the record and is
// never held across a call to the engine, a file write or a callback; `wmu_`
// serialises file writes and is taken before `mu_`. OnEvents and OnState run
// on the thread that made the change, outside the locks. Sessions are shared
// (New gives a shared_ptr) because a running turn's task keeps its session.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "hoxel/acp/schema.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/chatlog/event.h"
#include "platform/file_lock.h"

namespace hoxel::chatlog {

// What a Session needs of an engine connection.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual base::Result<bj::value> CallExtension(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) = 0;
  virtual base::Status Cancel(const base::Context& ctx, const acp::CancelNotification& n) = 0;
  virtual base::Result<acp::PromptResponse> Prompt(const base::Context& ctx, const acp::PromptRequest& req) = 0;
};

struct State {
  std::string SessionID;
  std::string Status;  // "waiting", "running", "error" or "idle"
  std::string Error;
  std::vector<acpx::Task> Tasks;
  std::vector<bj::value> Commands;
  std::optional<acp::SessionModeState> Modes;
  std::vector<acp::SessionConfigOption> Config;
  int64_t ContextTokens = 0;
  int64_t ContextWindow = 0;
  int64_t TurnStarted = 0;  // ms; 0 when no turn runs
  int64_t TurnTokens = 0;
};

constexpr auto JSONMembers(const State*) {
  using namespace pelmar::base::json;
  return Members(
      Member("sessionId", &State::SessionID), Member("status", &State::Status),
      Member("error", &State::Error, kOmitEmpty), Member("tasks", &State::Tasks, kOmitEmpty),
      Member("commands", &State::Commands, kOmitEmpty), Member("modes", &State::Modes, kOmitEmpty),
      Member("configOptions", &State::Config, kOmitEmpty), Member("ctxTokens", &State::ContextTokens, kOmitEmpty),
      Member("ctxWindow", &State::ContextWindow, kOmitEmpty), Member("turnStarted", &State::TurnStarted, kOmitEmpty),
      Member("turnTokens", &State::TurnTokens, kOmitEmpty));
}

struct SendResult {
  std::string MessageID;
  bool Steered = false;
};

constexpr auto JSONMembers(const SendResult*) {
  using namespace pelmar::base::json;
  return Members(Member("messageId", &SendResult::MessageID), Member("steered", &SendResult::Steered, kOmitEmpty));
}

// One open request as listed for the web application.
struct Pending {
  std::string ReqID;
  std::string Kind;  // "permission" or "ask"
  bj::value Request;
  int64_t At = 0;
};

constexpr auto JSONMembers(const Pending*) {
  using namespace pelmar::base::json;
  return Members(Member("reqId", &Pending::ReqID), Member("kind", &Pending::Kind), Member("request", &Pending::Request),
                 Member("at", &Pending::At));
}

// What Stop, Withdraw and WithdrawLast took back.
struct StopResult {
  std::vector<bj::value> Content;  // content blocks of the messages taken back, in log order
  bool RolledBack = false;         // the chat was rewound to before the turn's first message
  int64_t Withdrawn = 0;           // steering messages taken back
};

constexpr auto JSONMembers(const StopResult*) {
  using namespace pelmar::base::json;
  return Members(Member("content", &StopResult::Content), Member("rolledBack", &StopResult::RolledBack, kOmitEmpty),
                 Member("withdrawn", &StopResult::Withdrawn, kOmitEmpty));
}

struct Options {
  std::string File;  // the log file; empty keeps the log in memory only
  // After every recorded event: that event, replaced = false; after every
  // rewrite of the log: the whole list, replaced = true. The list shares the
  // record's events; keeping it costs no copy of them.
  std::function<void(const EventList& events, bool replaced)> OnEvents;
  std::function<void(const State&)> OnState;
  bool Steering = false;
  bool SteerRewind = false;
  // Waits before the automatic retries; nullopt: the defaults; empty: no retries.
  std::optional<std::vector<std::chrono::milliseconds>> RetryWaits;
  std::string RetryPrompt;  // empty: the default text in the library's language
  // Pause between steering attempts answered "hold" (tests shorten it).
  std::chrono::milliseconds SteerInterval{150};
  // How often Stop looks whether the cancelled turn has ended (200 looks at most).
  std::chrono::milliseconds StopPoll{100};
};

// A number that moves after every change of any session's turn state in the
// process (a turn starting or ending, a request opening or closing): what a
// caller read of the sessions' states after reading the number is current
// while the number stays.
uint64_t TurnStateGeneration();

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Fails when the log file exists and cannot be read, and with
  // kPrecondition when another Session (in this process or another) holds
  // the log: a Session holds "<File>.lock" for its whole life.
  static base::Result<std::shared_ptr<Session>> New(Agent* agent, std::string sessionId, Options opts);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A copy of the events.
  std::vector<Event> Events() const;
  // The content blocks of the last user message that began a turn (not
  // steered in), or nothing when there is none.
  std::optional<std::vector<bj::value>> LastPrompt() const;
  // The events as they stand, sharing them with the record: no copy of the
  // events is made, and later changes of the record leave the list as it is.
  EventList SharedEvents() const;
  State GetState() const;
  void SetSessionID(std::string id);
  void SetOptions(const std::optional<acp::SessionModeState>& modes,
                  const std::optional<std::vector<acp::SessionConfigOption>>& config);

  // Sends a user message: steered into a running turn when the engine
  // steers, else the start of a new turn. messageId may be empty (a new UUID).
  base::Result<SendResult> Send(const base::Context& ctx, const std::vector<acp::ContentBlock>& prompt,
                                std::string messageId, bool now);
  // Ends retries and withdraws open requests; a running turn finishes on its own.
  void Close();
  // One session update the engine sent for this session.
  void Update(const acp::SessionUpdate& update);
  // The same, taking the update over: one the record keeps is moved into its
  // event instead of copied. The update is left empty or as it was.
  void Update(acp::SessionUpdate&& update);

  // Open requests: the engine's calls wait here until answered, withdrawn or given up.
  base::Result<acp::RequestPermissionResponse> RequestPermission(const base::Context& ctx,
                                                                 const acp::RequestPermissionRequest& req);
  acpx::AskResponse Ask(const base::Context& ctx, const acpx::AskRequest& req);
  // Delivers the user's answer; fails with "this request is no longer open".
  base::Status Answer(const std::string& reqId, const bj::value& answer);
  std::vector<Pending> ListPending() const;

  // Stops the running turn. When the engine produced nothing yet the chat is
  // rewound to before the turn's message; otherwise the steering messages the
  // engine has not read are withdrawn. What was taken back is returned. Only
  // a failed cancel notification is an error.
  base::Result<StopResult> Stop(const base::Context& ctx);
  // Takes back one steering message the engine has not read; never fails.
  base::Result<StopResult> Withdraw(const base::Context& ctx, const std::string& messageId);
  base::Result<StopResult> WithdrawLast(const base::Context& ctx);
  // Rewinds the chat to before the user message; answers its content blocks.
  base::Result<std::vector<bj::value>> Rewind(const base::Context& ctx, const std::string& messageId);
  base::Status StopTask(const base::Context& ctx, const std::string& taskId);
  base::Result<bool> BackgroundTool(const base::Context& ctx, const std::string& toolCallId);

  // The text a turn's failure is recorded with (the engine's own message when
  // it sent one in a protocol error).
  static std::string ErrText(const base::Error& err);

 private:
  struct Open;  // one open request
  Session(Agent* agent, std::string sessionId, Options opts);

  void emit(Event e);
  void emit(std::shared_ptr<Event> e);  // e is the record's from here on
  // The two halves of emit, for a change of the turn's state that must be
  // recorded with its events: recordLocked adds the event under mu_ (held by
  // the caller), so that no other event comes between the change and it;
  // announce tells the listeners once the lock is released.
  std::shared_ptr<Event> recordLocked(Event e);
  void announce(std::shared_ptr<Event> e);
  void flush(bool final);
  void replaced();
  void changed();
  std::string sid() const;
  State snapshotLocked() const;
  void runTurn(std::string messageId, std::vector<acp::ContentBlock> prompt);
  bool sleepUnlessStopped(std::chrono::milliseconds d);
  bool applyUpdate(const acp::SessionUpdate& update);
  void recordUpdate(std::shared_ptr<Event> e, bool flushAfter);
  void onInfo(const bj::object& info);
  void withdrawAllLocked();
  std::pair<std::string, std::shared_ptr<Open>> open(std::string kind, bj::value request);
  void resolve(const std::string& reqId, const char* doneKind);
  bj::value redactLocked(const std::string& reqId, const bj::value& answer) const;
  std::vector<std::string> withdraw(const base::Context& ctx, const std::vector<std::string>& ids);
  void dropUsers(const std::vector<std::string>& ids, StopResult& result);
  void truncateFrom(const std::string& messageId);

  Agent* const agent_;
  const Options o_;
  std::optional<chatlog::File> file_;
  pelmar::platform::FileLock lock_;  // of "<File>.lock"; held until the Session is destroyed

  std::mutex escMu_;        // held for the whole of a stop; taken before wmu_ and mu_
  mutable std::mutex wmu_;  // serialises writes of the log file; taken before mu_
  EventList flushOut_;      // guarded by wmu_: the events of one append, empty between appends
  mutable std::mutex mu_;   // guards everything below
  EventList events_;
  // Send's look for a message sent before: the index of the first "user"
  // event with each message id among events_[0, userUpto_). events_ only
  // grows at its end or is cut or filtered, so that part stands as long as
  // its last event (userLast_, held so that its address is not reused) is
  // still in its place; otherwise the index is made again.
  std::map<std::string, size_t, std::less<>> userAt_;
  size_t userUpto_ = 0;
  EventList::Ptr userLast_;
  // The "user" event of messageId, or null.
  const Event* userEventLocked(const std::string& messageId);
  int64_t seq_ = 0;
  State st_;
  bool running_ = false;
  bool auto_ = false;
  bool autoNext_ = false;
  bj::value autoWake_;
  std::string turnMsg_;
  std::map<std::string, std::shared_ptr<Open>> pending_;
  std::map<std::string, std::string> steering_;
  bool retrying_ = false;    // a retry wait is in progress
  bool retryEnded_ = false;  // it was ended early
  std::condition_variable retryCv_;
  bool closed_ = false;
};

}  // namespace hoxel::chatlog
