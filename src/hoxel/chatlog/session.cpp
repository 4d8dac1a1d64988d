/*
 * Runs one chat session: it sends prompts to the agent, records what comes back as numbered
 * events, and keeps the event list, the visible state and the log file in step. Send starts a
 * detached thread in runTurn, while the agent's updates come in through Update and onInfo. mu_
 * guards the list, the state and the open requests; wmu_ orders the file writes and is taken
 * before mu_. Events are recorded under mu_ and announced after its release, so a listener may
 * call back into the session. Methods ending in Locked expect mu_ to be held.
 */
#include "hoxel/chatlog/session.h"

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/uuid.h"
#include "hoxel/chatlog/rules.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"

namespace hoxel::chatlog {

namespace {

// One counter for all sessions of the process. It may also rise when nothing changed, as when
// withdrawAllLocked runs with no open request, so a new value means "look again" and not
// "something moved".
std::atomic<uint64_t> turnStateGen{0};

// After a change of running_ or pending_, under the session's mu_.
void turnStateMoved() { turnStateGen.fetch_add(1, std::memory_order_release); }

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(pelmar::base::SystemClock().Now().time_since_epoch())
      .count();
}

// Zero stands for a missing, non-numeric or non-positive value alike, which lets onInfo use the
// result as its own test and keep the old count.
int64_t positive(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v || !v->is_number()) return 0;
  int64_t n = v->is_double() ? static_cast<int64_t>(v->get_double()) : v->to_number<int64_t>();
  return n > 0 ? n : 0;
}

std::string messageText(const std::vector<acp::ContentBlock>& prompt) {
  std::string out;
  bool first = true;
  for (const auto& b : prompt)
    if (b.type == "text" && b.text) {
      // A flag and not out.empty(), so an empty first block still gets its line break: "" and "a"
      // give "\na".
      if (!first) out += '\n';
      out += *b.text;
      first = false;
    }
  return out;
}

}  // namespace

uint64_t TurnStateGeneration() { return turnStateGen.load(std::memory_order_acquire); }

// A request waiting for the user. Both pending_ and the thread blocked in await hold it, so it
// outlives its removal from the map. Closed without an answer means it was withdrawn.
struct Session::Open {
  std::string kind;  // "permission" or "ask"
  bj::value req;
  int64_t at = 0;
  std::mutex m;  // guards answer and closed
  std::condition_variable cv;
  std::optional<bj::value> answer;
  bool closed = false;
};

// The most specific text wins: data.message, then data.error, then the RPC message, then the
// error's own. An empty string counts as missing at each step.
std::string Session::ErrText(const base::Error& err) {
  if (const jsonrpc::RpcError* re = jsonrpc::AsRpcError(err)) {
    if (re->data && re->data->is_object()) {
      const bj::object& d = re->data->get_object();
      for (const char* key : {"message", "error"})
        if (const bj::value* v = d.if_contains(key); v && v->is_string() && !v->get_string().empty())
          return std::string(v->get_string());
    }
    if (!re->message.empty()) return re->message;
  }
  return err.Message();
}

Session::Session(Agent* agent, std::string sessionId, Options opts) : agent_(agent), o_(std::move(opts)) {
  st_.SessionID = std::move(sessionId);
  st_.Status = "idle";
}

base::Result<std::shared_ptr<Session>> Session::New(Agent* agent, std::string sessionId, Options opts) {
  // Only an unset list gets the defaults; an empty one is kept and means that runTurn never
  // retries.
  if (!opts.RetryWaits) opts.RetryWaits = DefaultRetryWaits();
  if (opts.RetryPrompt.empty())
    opts.RetryPrompt = i18n::T("继续。上一次请求因为网络错误中断了，请从中断的地方接着做。",
                               "Continue. The last request was cut off by a network error; pick up where it stopped.");
  std::shared_ptr<Session> s(new Session(agent, std::move(sessionId), std::move(opts)));
  // Without a file there is no lock and file_ stays unset, which makes flush return at once.
  if (s->o_.File.empty()) return s;
  // One writer per log: two would hand out the same seq numbers and append
  // over each other. The lock is a file of its own because a rewrite
  // replaces the log file by rename. A lock that cannot be made for another
  // reason (a missing or read-only folder) leaves nothing to protect: no
  // writer can write there either.
  auto lock = pelmar::platform::FileLock::TryLock(s->o_.File + ".lock");
  if (lock.ok()) {
    s->lock_ = std::move(*lock);
  } else if (base::Is(lock.error(), base::Kind::kExist)) {
    return base::Error(base::Kind::kPrecondition,
                       base::Text::Pair("这个聊天的记录已经被另一个会话打开在写：" + s->o_.File,
                                        "This chat's log is already open for writing elsewhere: " + s->o_.File),
                       lock.error());
  }
  ReadReport report;
  PELMAR_ASSIGN(EventList events, ReadEvents(s->o_.File, &report));
  // What was read counts as flushed, so Add will not merge a new chunk into an event that is
  // already on disk.
  s->file_ = chatlog::File{s->o_.File, static_cast<int64_t>(events.size())};
  // The highest seq and not the last one, so new events are numbered above everything read,
  // whatever its order.
  for (const Event& e : events) s->seq_ = std::max(s->seq_, e.Seq);
  // Restore the context counts of the last turn since the last clear.
  for (size_t i = events.size(); i-- > 0;) {
    const Event& e = events[i];
    if (e.Kind == "notice" && e.Level == "clear") break;
    if (e.Kind == "turn_end" && e.ContextTokens > 0 && e.ContextWindow > 0) {
      s->st_.ContextTokens = e.ContextTokens;
      s->st_.ContextWindow = e.ContextWindow;
      break;
    }
  }
  bool interrupted = false;
  // Going backward, whichever of turn_end and turn_start is met first decides: a turn_start with
  // no end after it was cut off and gets its turn_end below.
  for (size_t i = events.size(); i-- > 0;) {
    if (events[i].Kind == "turn_end") break;
    if (events[i].Kind == "turn_start") {
      interrupted = true;
      break;
    }
  }
  // Must come before the emits below, which append to this list. They also call OnEvents, so a
  // listener can hear of these events before New has returned.
  s->events_ = std::move(events);
  if (report.longLines > 0) {
    // A line too long to read was left out; say so in the chat rather than lose the whole of it.
    Event n;
    n.Kind = "notice";
    n.Level = "warn";
    n.Text = i18n::T("聊天记录里有一行太长，读不了，已跳过",
                     "A line of this chat's log was too long to read and was skipped");
    s->emit(std::move(n));
  }
  if (interrupted) {
    Event end;
    end.Kind = "turn_end";
    end.StopReason = "cancelled";
    end.Error = "interrupted";
    s->emit(std::move(end));
  }
  if (interrupted || report.longLines > 0) s->flush(true);
  return s;
}

std::vector<Event> Session::Events() const { return SharedEvents().ToVector(); }

EventList Session::SharedEvents() const {
  std::lock_guard lock(mu_);
  return events_;
}

// The status is worked out here and not kept in st_: an open request outranks a running turn,
// which outranks the error of the last one. A turn that is waiting for a permission therefore
// shows "waiting".
State Session::snapshotLocked() const {
  State s = st_;
  if (!pending_.empty())
    s.Status = "waiting";
  else if (running_)
    s.Status = "running";
  else if (!st_.Error.empty())
    s.Status = "error";
  else
    s.Status = "idle";
  if (!running_) {
    s.TurnStarted = 0;
    s.TurnTokens = 0;
  }
  return s;
}

State Session::GetState() const {
  std::lock_guard lock(mu_);
  return snapshotLocked();
}

// Call it without holding mu_, since GetState takes it. The listener gets a copy made at this
// moment.
void Session::changed() {
  if (!o_.OnState) return;
  State s = GetState();
  o_.OnState(s);
}

std::string Session::sid() const {
  std::lock_guard lock(mu_);
  return st_.SessionID;
}

void Session::SetSessionID(std::string id) {
  {
    std::lock_guard lock(mu_);
    st_.SessionID = std::move(id);
  }
  changed();
}

void Session::SetOptions(const std::optional<acp::SessionModeState>& modes,
                         const std::optional<std::vector<acp::SessionConfigOption>>& config) {
  {
    std::lock_guard lock(mu_);
    if (modes) st_.Modes = modes;
    if (config) st_.Config = *config;
  }
  changed();
}

void Session::emit(Event e) { emit(std::make_shared<Event>(std::move(e))); }

// The seq is given and the event appended under one lock, so list order and seq order agree. The
// listener receives e itself even when Add merged its text into the last event: it hears the
// single chunk while the list holds the joined text.
void Session::emit(std::shared_ptr<Event> e) {
  {
    std::lock_guard lock(mu_);
    e->Seq = ++seq_;
    e->TS = nowMs();
    Add(events_, file_ ? file_->Flushed : 0, e);
  }
  announce(std::move(e));
}

// For events that must enter the list in the same locked step as a state change; the caller
// announces the returned event once mu_ is released.
std::shared_ptr<Event> Session::recordLocked(Event e) {
  auto p = std::make_shared<Event>(std::move(e));
  p->Seq = ++seq_;
  p->TS = nowMs();
  Add(events_, file_ ? file_->Flushed : 0, p);
  return p;
}

void Session::announce(std::shared_ptr<Event> e) {
  if (o_.OnEvents) o_.OnEvents(EventList{std::move(e)}, false);
}

void Session::flush(bool final) {
  if (!file_) return;
  std::lock_guard w(wmu_);
  int64_t old, n;
  {
    std::lock_guard lock(mu_);
    // With 5 events of which 2 are flushed and the last still mergeable, n becomes 4 and the
    // events at 2 and 3 are written; a final flush takes the fifth too.
    n = static_cast<int64_t>(events_.size());
    // The last event stays in memory while later chunks may still merge into it.
    if (!final && n > 0 && Mergeable(events_.back())) n--;
    if (file_->Flushed >= n) return;
    old = file_->Flushed;
    for (int64_t i = old; i < n; i++) flushOut_.push_back(events_.Shared(static_cast<size_t>(i)));
    // Raised under mu_ before the write begins, so a chunk arriving meanwhile is not merged into
    // an event on its way to the file.
    file_->Flushed = n;
  }
  base::Status st = file_->Append(flushOut_);
  // Let go of the events at once: a shared last event would be copied at its
  // next merge. The room of a large append is not kept.
  if (n - old > 1024)
    flushOut_ = EventList();
  else
    flushOut_.clear();
  if (!st.ok()) {
    base::Logf("write chat log: %v", st.error());
    std::lock_guard lock(mu_);
    // Puts the mark back so that the next flush takes the same events again.
    if (file_->Flushed == n) file_->Flushed = old;
  }
}

void Session::replaced() {
  EventList all;
  {
    // Held across both the copy and the rewrite, so no append can fall between them; mu_ is let go
    // before the write, so readers do not wait for the disk.
    std::lock_guard w(wmu_);
    {
      std::lock_guard lock(mu_);
      all = events_;
      if (file_) file_->Flushed = static_cast<int64_t>(all.size());
    }
    if (file_)
      if (auto st = file_->WriteAll(all); !st.ok()) base::Logf("rewrite chat log: %v", st.error());
  }
  if (o_.OnEvents) o_.OnEvents(all, true);
}

// Finds a user event through an index that grows with the list instead of scanning it each time.
// userUpto_ is the number of events covered, and userLast_ the last of them: when the list is
// shorter or holds another event there, it was changed behind the index, which then starts over.
// The returned pointer is good only while mu_ is held.
const Event* Session::userEventLocked(const std::string& messageId) {
  if (userUpto_ > events_.size() || (userUpto_ > 0 && events_.Shared(userUpto_ - 1) != userLast_)) {
    userAt_.clear();
    userUpto_ = 0;
  }
  // emplace keeps the first entry, so of two user events with one id the earlier is found.
  for (; userUpto_ < events_.size(); ++userUpto_)
    if (const Event& e = events_[userUpto_]; e.Kind == "user") userAt_.emplace(e.MessageID, userUpto_);
  userLast_ = userUpto_ > 0 ? events_.Shared(userUpto_ - 1) : nullptr;
  auto it = userAt_.find(messageId);
  return it == userAt_.end() ? nullptr : &events_[it->second];
}

std::optional<std::vector<bj::value>> Session::LastPrompt() const {
  std::lock_guard lock(mu_);
  // Steered messages are passed over: only a message that was not sent into a running turn counts.
  for (size_t i = events_.size(); i-- > 0;)
    if (const Event& e = events_[i]; e.Kind == "user" && !e.Steer) return e.Content;
  return std::nullopt;
}

base::Result<SendResult> Session::Send(const base::Context& ctx, const std::vector<acp::ContentBlock>& prompt,
                                       std::string messageId, bool now) {
  if (messageId.empty()) messageId = pelmar::base::NewUUID();
  bool turnRuns;
  std::vector<std::string> questions;
  {
    std::lock_guard lock(mu_);
    // An id already in the log sends nothing and returns the earlier outcome, so a repeated call
    // does not start a second turn.
    if (const Event* e = userEventLocked(messageId)) return SendResult{messageId, e->Steer};
    turnRuns = running_;
    // The ids are copied out first because Answer takes mu_ itself and erases from pending_.
    for (const auto& [id, req] : pending_)
      if (req->kind == "ask") questions.push_back(id);
  }
  // The user wrote in the chat instead of answering the open questions.
  // A question settled meanwhile is simply no longer open: that Answer's failure changes nothing.
  for (const std::string& id : questions)
    (void)Answer(id, bj::object{{"cancelled", true}, {"reason", "replied"}, {"text", messageText(prompt)}});
  std::vector<bj::value> content;
  for (const auto& b : prompt) content.push_back(acp::Encode(b));

  if (turnRuns && !o_.Steering)
    return base::Error(base::Kind::kPrecondition, "this agent can't take a message mid-turn: wait for the turn to end");
  if (turnRuns) {
    {
      std::lock_guard lock(mu_);
      // The entry gives onInfo a place to keep a steer state that arrives before the user event is
      // in the log; without it that state would find no message and be dropped.
      steering_[messageId] = "";
    }
    auto leave = base::Defer([&] {
      std::lock_guard lock(mu_);
      steering_.erase(messageId);
    });
    // Asks up to 100 times, waiting SteerInterval between tries; a reply that does not decode
    // counts as "not yet". If the turn ends meanwhile, the loop is left and the message starts a
    // turn of its own below.
    for (int attempt = 0; attempt < 100; attempt++) {
      acpx::SteerRequest req;
      req.sessionId = sid();
      req.prompt = prompt;
      req.messageId = messageId;
      req.now = now;
      auto r = agent_->CallExtension(ctx, acpx::kSteering, acp::Encode(req));
      if (!r.ok()) return r.error();
      auto resp = acp::DecodeParams<acpx::SteerResponse>(*r);
      if (resp.ok() && resp->outcome == acpx::kInjected) {
        Event u;
        u.Kind = "user";
        u.MessageID = messageId;
        u.Content = content;
        u.Steer = true;
        // Recorded ahead of the kept steer state, so that in the log a state follows the message
        // it speaks of.
        emit(std::move(u));
        std::string state;
        {
          std::lock_guard lock(mu_);
          state = steering_[messageId];
          steering_.erase(messageId);
        }
        if (!state.empty()) {
          Event ss;
          ss.Kind = "steer_state";
          ss.MessageID = messageId;
          ss.Text = state;
          emit(std::move(ss));
        }
        return SendResult{messageId, true};
      }
      if (!ctx.Wait(o_.SteerInterval)) return ctx.Err().error();
      std::lock_guard lock(mu_);
      if (!running_) break;
    }
  }
  std::shared_ptr<Event> user, start;
  {
    std::lock_guard lock(mu_);
    // Asked again under the lock that sets running_, because turnRuns may be out of date: of two
    // sends at once only one starts a turn. This also refuses a message that was not taken in
    // after all the tries above.
    if (running_) return base::Error(base::Kind::kPrecondition, "a turn is already running");
    running_ = true;
    turnStateMoved();
    auto_ = false;
    turnMsg_ = messageId;
    st_.Error.clear();
    st_.TurnStarted = nowMs();
    st_.TurnTokens = 0;
    Event u;
    u.Kind = "user";
    u.MessageID = messageId;
    u.Content = std::move(content);
    // Both events are recorded in one locked step, user first, so no other event comes between a
    // message and its turn_start.
    user = recordLocked(std::move(u));
    Event ts;
    ts.Kind = "turn_start";
    ts.MessageID = messageId;
    start = recordLocked(std::move(ts));
  }
  announce(std::move(user));
  announce(std::move(start));
  changed();
  // The captured shared_ptr keeps the session alive until the detached thread is done.
  std::thread([self = shared_from_this(), messageId, prompt] { self->runTurn(messageId, prompt); }).detach();
  return SendResult{messageId, false};
}

// True when the whole wait passed, false when it was ended early. retrying_ tells Close that there
// is a wait to end; retryEnded_ is cleared before and after, so an old stop cannot end a later
// wait, and as the predicate it keeps a spurious wakeup from doing so.
bool Session::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  retrying_ = true;
  retryEnded_ = false;
  bool ended = retryCv_.wait_for(lock, d, [&] { return retryEnded_; });
  retrying_ = false;
  retryEnded_ = false;
  return !ended;
}

void Session::runTurn(std::string messageId, std::vector<acp::ContentBlock> prompt) {
  base::Context ctx = base::Context::Background();  // stopping goes through Cancel
  acp::PromptRequest req;
  req.sessionId = sid();
  req.messageId = messageId;
  req.prompt = prompt;
  auto r = agent_->Prompt(ctx, req);
  const auto& waits = *o_.RetryWaits;
  // k counts the retries: with the eight default waits the agent is prompted at most nine times.
  for (size_t k = 0; !r.ok() && k < waits.size(); k++) {
    std::string text = ErrText(r.error());
    {
      std::lock_guard lock(mu_);
      // A session closed while the agent worked gets no retry notice and no further prompt.
      if (closed_) break;
    }
    if (!Retryable(text)) break;
    int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(waits[k]).count();
    Event n;
    n.Kind = "notice";
    n.Level = "retry";
    n.Until = nowMs() + waits[k].count();
    n.Text =
        base::Format(std::string(i18n::T("出错了：%s。%d 秒后自动重试（第 %d/%d 次），按停止可以取消。",
                                         "Error: %s — retrying in %ds (attempt %d/%d); press Stop to cancel.")),
                     base::OneLine(text, 200), secs, static_cast<int64_t>(k + 1), static_cast<int64_t>(waits.size()));
    emit(std::move(n));
    if (!sleepUnlessStopped(waits[k])) break;
    // A retry asks the agent to go on instead of repeating the user's prompt. Its message id is
    // new and not logged, and the session id is read again because onInfo may have changed it.
    acp::PromptRequest again;
    again.sessionId = sid();
    again.messageId = pelmar::base::NewUUID();
    again.prompt = {acp::ContentBlock::Text(o_.RetryPrompt)};
    r = agent_->Prompt(ctx, again);
  }
  Event end;
  end.Kind = "turn_end";
  end.MessageID = messageId;
  std::shared_ptr<Event> ended, next;
  {
    std::lock_guard lock(mu_);
    // Counted from the start set in Send, so the waits between retries are included.
    end.DurationMs = nowMs() - st_.TurnStarted;
    end.OutputTokens = st_.TurnTokens;
    end.ContextTokens = st_.ContextTokens;
    end.ContextWindow = st_.ContextWindow;
    if (!r.ok()) {
      end.Error = ErrText(r.error());
      end.StopReason = "error";
      st_.Error = end.Error;
    } else {
      end.StopReason = r->stopReason;
    }
    // No request outlives its turn: threads blocked in RequestPermission or Ask wake without an
    // answer and return a cancelled response.
    withdrawAllLocked();
    running_ = false;
    turnStateMoved();
    turnMsg_.clear();
    bool autoNext = autoNext_;
    bj::value wake = std::move(autoWake_);
    autoNext_ = false;
    autoWake_ = nullptr;
    // The end is recorded with the state change: a turn started as soon as
    // this one is seen to end must not put its start before this end.
    ended = recordLocked(std::move(end));
    // An automatic turn asked for during this one starts before mu_ is released, so no Send can
    // get in between. After a failed turn the wish is dropped, as autoNext_ is already cleared.
    if (r.ok() && autoNext) {
      running_ = true;
      turnStateMoved();
      auto_ = true;
      st_.TurnStarted = nowMs();
      st_.TurnTokens = 0;
      Event ts;
      ts.Kind = "turn_start";
      ts.Auto = true;
      ts.Wake = std::move(wake);
      next = recordLocked(std::move(ts));
    }
  }
  announce(std::move(ended));
  if (next) announce(std::move(next));
  flush(true);
  changed();
}

// Applies an update that changes the state rather than the log; false when
// the update is one to record as an event.
bool Session::applyUpdate(const acp::SessionUpdate& update) {
  std::string_view kind = update.Kind();
  if (kind == "current_mode_update") {
    {
      std::lock_guard lock(mu_);
      // Without known modes there is nothing to change; the update still goes into the log.
      if (st_.Modes) st_.Modes->currentModeId = std::string(update.Str("currentModeId"));
    }
    changed();
    return false;  // recorded as well
  }
  if (kind == "available_commands_update") {
    {
      std::lock_guard lock(mu_);
      // Each update carries the whole list, so the old commands go even when the new value is
      // missing or no array.
      st_.Commands.clear();
      if (const bj::value* c = update.Raw().if_contains("availableCommands"); c && c->is_array())
        for (const auto& x : c->get_array()) st_.Commands.push_back(x);
    }
    changed();
    return true;
  }
  if (kind == "config_option_update") {
    {
      std::lock_guard lock(mu_);
      if (const bj::value* c = update.Raw().if_contains("configOptions"))
        (void)base::json::Bind(*c, st_.Config);  // a list that does not read leaves what it could
    }
    changed();
    return true;
  }
  if (kind == "session_info_update") {
    // The raw update is not recorded; onInfo makes the events that belong in the log.
    if (const bj::object* info = update.HoxelMeta()) onInfo(*info);
    return true;
  }
  // A usage_update is taken as handled: it changes no state and leaves no event.
  return kind == "usage_update";
}

namespace {

// Chunks and tool calls end what came before them: the log is written then.
bool flushesBefore(std::string_view kind) { return kind == "agent_message_chunk" || kind == "tool_call"; }

}  // namespace

void Session::recordUpdate(std::shared_ptr<Event> e, bool flushAfter) {
  emit(std::move(e));
  // The flush holds back a last event that may still grow. After a message chunk this writes what
  // stands before it; after a tool_call, which never merges, it writes the call too.
  if (flushAfter) flush(false);
}

void Session::Update(const acp::SessionUpdate& update) {
  if (applyUpdate(update)) return;
  auto e = std::make_shared<Event>();
  e->Kind = "update";
  e->Update = update.Raw();
  recordUpdate(std::move(e), flushesBefore(update.Kind()));
}

void Session::Update(acp::SessionUpdate&& update) {
  if (applyUpdate(update)) return;
  // The kind is read before the update is moved from.
  bool flushAfter = flushesBefore(update.Kind());
  auto e = std::make_shared<Event>();
  e->Kind = "update";
  // Moved when both sit on the same memory resource, else copied onto the event's own.
  e->Update.emplace_object() = std::move(update.Raw());
  recordUpdate(std::move(e), flushAfter);
}

// One info object may carry several of these keys; each is handled on its own, in this order. mu_
// is taken anew for each step because emit locks it as well. `report` gathers whether the state
// moved, so that the listener is called once at the end.
void Session::onInfo(const bj::object& info) {
  bool report = false;
  if (const bj::value* p = info.if_contains("progress"); p && p->is_object()) {
    std::lock_guard lock(mu_);
    const bj::object& po = p->get_object();
    if (int64_t n = positive(po, "outputTokens")) st_.TurnTokens = n;
    if (int64_t n = positive(po, "contextTokens")) st_.ContextTokens = n;
    if (int64_t n = positive(po, "contextWindow")) st_.ContextWindow = n;
    report = true;
  }
  if (const bj::value* u = info.if_contains("providerUsage"); u && u->is_object() && !u->get_object().empty()) {
    Event e;
    e.Kind = "usage";
    e.ProviderUsage = usageJSON(u->get_object());
    if (const bj::value* a = info.if_contains("providerUsageAgent"); a && a->is_string()) e.Agent = a->get_string();
    emit(std::move(e));
  }
  if (auto n = NoticeFromInfo(info, nowMs())) emit(std::move(*n));
  if (const bj::value* s = info.if_contains("steer"); s && s->is_object()) {
    const bj::object& so = s->get_object();
    std::string id(so.if_contains("id") && so.at("id").is_string() ? std::string_view(so.at("id").get_string()) : "");
    std::string state(
        so.if_contains("state") && so.at("state").is_string() ? std::string_view(so.at("state").get_string()) : "");
    if (!id.empty() && (state == "queued" || state == "started")) {
      bool record = false;
      {
        std::lock_guard lock(mu_);
        if (auto it = steering_.find(id); it != steering_.end()) {
          // Send is still steering this message, so the state is kept for it to record after the
          // user event; a later state replaces an earlier one.
          it->second = state;
        } else {
          for (size_t i = events_.size(); i-- > 0;)
            if (events_[i].Kind == "user" && events_[i].MessageID == id) {
              // Only a steered message gets a steer_state event; an id that is not in the log is
              // ignored.
              record = events_[i].Steer;
              break;
            }
        }
      }
      if (record) {
        Event e;
        e.Kind = "steer_state";
        e.MessageID = id;
        e.Text = state;
        emit(std::move(e));
      }
    }
  }
  if (const bj::value* s = info.if_contains("sessionId"); s && s->is_string() && !s->get_string().empty()) {
    bool cleared = false;
    {
      std::lock_guard lock(mu_);
      st_.SessionID = s->get_string();
      // "cleared" is looked at only beside a non-empty sessionId. The token count goes to zero,
      // while the window size stays.
      if (const bj::value* c = info.if_contains("cleared"); c && c->is_bool() && c->get_bool()) {
        st_.ContextTokens = 0;
        cleared = true;
      }
    }
    if (cleared) {
      Event e;
      e.Kind = "notice";
      e.Level = "clear";
      e.Text = i18n::T("上下文已清空", "Context cleared");
      emit(std::move(e));
    }
    report = true;
  }
  if (auto tasks = TasksFromInfo(info)) {
    std::vector<acpx::Task> old;
    {
      std::lock_guard lock(mu_);
      // The old list is taken out in the same locked step, so each new list is compared with the
      // one it replaced.
      old = std::move(st_.Tasks);
      st_.Tasks = *tasks;
    }
    for (Event& e : FinishedTasks(old, *tasks)) emit(std::move(e));
    report = true;
  }
  if (const bj::value* a = info.if_contains("autoTurn"); a && a->is_bool()) {
    bj::value wake;
    if (const bj::value* w = info.if_contains("autoTurnWake")) wake = *w;
    std::shared_ptr<Event> started, ended;
    {
      std::lock_guard lock(mu_);
      if (a->get_bool()) {
        // An idle session starts the automatic turn now. During a turn begun by Send the wish is
        // kept for runTurn to act on, and during an automatic turn it changes nothing.
        if (!running_) {
          running_ = true;
          turnStateMoved();
          auto_ = true;
          st_.Error.clear();
          st_.TurnStarted = nowMs();
          st_.TurnTokens = 0;
          Event ts;
          ts.Kind = "turn_start";
          ts.Auto = true;
          ts.Wake = wake;
          started = recordLocked(std::move(ts));
        } else if (!auto_) {
          autoNext_ = true;
          autoWake_ = wake;
        }
      } else {
        // The end signal also forgets a turn that was still to come. A running turn is ended only
        // if it is automatic; one begun by Send ends in runTurn.
        autoNext_ = false;
        autoWake_ = nullptr;
        if (running_ && auto_) {
          Event end;
          end.Kind = "turn_end";
          end.StopReason = "end_turn";
          end.Auto = true;
          end.DurationMs = nowMs() - st_.TurnStarted;
          end.OutputTokens = st_.TurnTokens;
          end.ContextTokens = st_.ContextTokens;
          end.ContextWindow = st_.ContextWindow;
          running_ = false;
          turnStateMoved();
          auto_ = false;
          withdrawAllLocked();
          ended = recordLocked(std::move(end));
        }
      }
    }
    if (started) announce(started);
    if (ended) {
      announce(ended);
      // An automatic turn has no runTurn of its own to write the log at its end, so it is done
      // here.
      flush(true);
    }
    report = report || started || ended;
  }
  if (report) changed();
}

// Ends a retry wait, withdraws the open requests and writes the log. It does not wait for a turn's
// thread, which holds its own reference to the session and records and flushes its turn_end later.
void Session::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (retrying_) {
      retryEnded_ = true;
      retryCv_.notify_all();
    }
    withdrawAllLocked();
  }
  flush(true);
}

// --- Open requests ---

void Session::withdrawAllLocked() {
  for (auto& [id, req] : pending_) {
    // Takes a request's m while mu_ is held, so code that holds m must not go on to take mu_.
    std::lock_guard l(req->m);
    req->closed = true;
    req->cv.notify_all();
  }
  pending_.clear();
  turnStateMoved();
}

std::pair<std::string, std::shared_ptr<Session::Open>> Session::open(std::string kind, bj::value request) {
  auto req = std::make_shared<Open>();
  req->kind = kind;
  req->req = request;
  req->at = nowMs();
  std::string id = pelmar::base::NewUUID();
  {
    std::lock_guard lock(mu_);
    // Stored before the event is announced, so a listener may answer at once; await then finds the
    // answer already there and does not sleep.
    pending_[id] = req;
    turnStateMoved();
  }
  Event e;
  e.Kind = kind == "ask" ? "ask" : "permission";
  e.ReqID = id;
  e.Request = std::move(request);
  emit(std::move(e));
  changed();
  return {id, req};
}

void Session::resolve(const std::string& reqId, const char* doneKind) {
  bool wasOpen, logged = false;
  {
    std::lock_guard lock(mu_);
    wasOpen = pending_.erase(reqId) > 0;
    turnStateMoved();
    // An Answer that came in just as the wait ended may have logged its own done event; then no
    // second one is written.
    for (const Event& e : events_)
      if ((e.Kind == "permission_done" || e.Kind == "ask_done") && e.ReqID == reqId) logged = true;
  }
  if (!logged) {
    Event e;
    e.Kind = doneKind;
    e.ReqID = reqId;
    e.Response = bj::object{{"cancelled", true}};
    emit(std::move(e));
  }
  if (wasOpen) changed();
}

namespace {

// Waits for the answer, the end of ctx or the withdrawal; the answer when one came.
template <typename OpenT>
std::optional<bj::value> await(const base::Context& ctx, OpenT& req) {
  uint64_t token = ctx.OnCancel([&req] {
    // Taking m first closes the gap between the waiter's test of ctx.Done() and its sleep, where a
    // bare notify would be missed.
    std::lock_guard l(req.m);
    req.cv.notify_all();
  });
  std::unique_lock l(req.m);
  req.cv.wait(l, [&] { return req.answer || req.closed || ctx.Done(); });
  // Read whatever ended the wait, so an answer that came together with a cancel still counts.
  std::optional<bj::value> a = req.answer;
  // Released before the hook is removed, so that a hook running at this moment can get m and
  // finish.
  l.unlock();
  ctx.RemoveOnCancel(token);
  return a;
}

}  // namespace

base::Result<acp::RequestPermissionResponse> Session::RequestPermission(const base::Context& ctx,
                                                                        const acp::RequestPermissionRequest& request) {
  auto [id, req] = open("permission", acp::Encode(request));
  auto answer = await(ctx, *req);
  if (!answer) {
    resolve(id, "permission_done");
    return acp::RequestPermissionResponse::Cancelled();
  }
  std::string option;
  // Stays true for an answer that is no object. For an object, a missing "cancelled" means false,
  // so {"optionId":"a"} alone selects "a"; without an option the result is a cancel too.
  bool cancelled = true;
  if (const bj::object* o = answer->if_object()) {
    if (const bj::value* v = o->if_contains("optionId"); v && v->is_string()) option = v->get_string();
    const bj::value* c = o->if_contains("cancelled");
    cancelled = c && c->is_bool() && c->get_bool();
  }
  if (!cancelled && !option.empty()) return acp::RequestPermissionResponse::Selected(option);
  return acp::RequestPermissionResponse::Cancelled();
}

acpx::AskResponse Session::Ask(const base::Context& ctx, const acpx::AskRequest& request) {
  auto [id, req] = open("ask", acp::Encode(request));
  auto answer = await(ctx, *req);
  if (!answer) {
    resolve(id, "ask_done");
    acpx::AskResponse r;
    r.cancelled = true;
    return r;
  }
  auto r = acp::DecodeParams<acpx::AskResponse>(*answer);
  // An answer that does not decode gives a default response; only a withdrawn or cancelled wait
  // sets `cancelled` above.
  return r.ok() ? *r : acpx::AskResponse{};
}

bj::value Session::redactLocked(const std::string& reqId, const bj::value& answer) const {
  // The typed answers of questions marked secret never reach the log or the listeners.
  auto it = pending_.find(reqId);
  if (it == pending_.end() || it->second->kind != "ask" || !answer.is_object()) return answer;
  acpx::AskRequest req;
  if (!base::json::Bind(it->second->req, req).ok()) return answer;
  // Changes a copy, because the waiting thread is to get the answer as it was typed.
  bj::value out = answer;
  bj::value* answers = out.get_object().if_contains("answers");
  if (!answers || !answers->is_object()) return out;
  for (const auto& q : req.questions) {
    if (!q.secret) continue;
    bj::value* a = answers->get_object().if_contains(q.id);
    if (!a || !a->is_array()) continue;
    for (auto& item : a->get_array()) {
      // Choosing an option gives away only its label, so that stays readable. With the options
      // "yes" and "no", the answer ["yes","abc"] is logged as ["yes","[redacted]"].
      bool isOption = false;
      for (const auto& opt : q.options)
        if (item.is_string() && item.get_string() == opt.label) isOption = true;
      if (!isOption) item = "[redacted]";
    }
  }
  return out;
}

base::Status Session::Answer(const std::string& reqId, const bj::value& answer) {
  std::shared_ptr<Open> req;
  bj::value logged;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(reqId);
    if (it == pending_.end()) return base::Error(base::Kind::kPrecondition, "this request is no longer open");
    // Must come before the erase, since redactLocked finds the questions through pending_.
    logged = redactLocked(reqId, answer);
    req = it->second;
    // Removed under the lock that found it, so of two answers to one request the second is
    // refused.
    pending_.erase(it);
    turnStateMoved();
  }
  Event e;
  e.Kind = req->kind == "ask" ? "ask_done" : "permission_done";
  e.ReqID = reqId;
  e.Response = std::move(logged);
  // Emitted before the waiter is woken, so the done event stands in the log ahead of what the
  // agent does with the answer.
  emit(std::move(e));
  {
    std::lock_guard l(req->m);
    // The waiter gets the full answer, not the logged copy.
    req->answer = answer;
    req->cv.notify_all();
  }
  changed();
  return {};
}

std::vector<Pending> Session::ListPending() const {
  std::vector<Pending> out;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, req] : pending_) out.push_back(Pending{id, req->kind, req->req, req->at});
  }
  // pending_ is keyed by random ids, so the order of asking comes from At; requests of the same
  // millisecond keep the map's order.
  std::stable_sort(out.begin(), out.end(), [](const Pending& a, const Pending& b) { return a.At < b.At; });
  return out;
}

}  // namespace hoxel::chatlog
