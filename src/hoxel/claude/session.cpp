// A session's child, its start and exit, and the turns it runs.
#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "base/scope.h"
#include "hoxel/claude/history.h"
#include "hoxel/claude/permission.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/tasks.h"
#include "hoxel/claude/tools.h"
#include "hoxel/claude/transcript.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"

namespace hoxel::claude {

using namespace std::chrono_literals;

namespace {

// An empty string passes, so isUUID checks the total length before it cuts out the pieces it hands
// over. The cast is needed because isxdigit is undefined for negative char values, which bytes
// above 127 can be.
bool isHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Waits on cv (lock held) until pred holds or ctx ends; true when pred holds.
template <typename Pred>
bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, const base::Context& ctx, Pred pred) {
  // Kept apart from the lock, because the callback may run on another thread and has to take the
  // mutex itself.
  std::mutex* mu = lock.mutex();
  // Registered without the lock: a context that has ended already runs the
  // callback at once, on this thread.
  lock.unlock();
  // The callback takes the mutex before notifying. Otherwise the notification could fall between a
  // waiter's check of ctx.Done() and its sleep, and be lost.
  uint64_t token = ctx.OnCancel([mu, &cv] {
    std::lock_guard l(*mu);
    cv.notify_all();
  });
  lock.lock();
  cv.wait(lock, [&] { return pred() || ctx.Done(); });
  // Asked again under the lock, so a result that arrives together with the cancel still counts as
  // success.
  bool ok = pred();
  // Removed without the lock too, since a callback running right now needs the mutex to finish.
  // The caller's state can change in this gap: ensure() checks again in its loop, and the
  // predicates in prompt() stay true once they are true.
  lock.unlock();
  ctx.RemoveOnCancel(token);
  lock.lock();
  return ok;
}

}  // namespace

Agent::session::session(Agent* owner) : a(owner), tok(owner->opts_.clock) {}

bool isUUID(std::string_view s) {
  // Wrapped forms are cut down to the 36-character form first: 38 less two braces, or 45 less the
  // nine characters of the urn prefix. The prefix matches only in all lower or all upper case.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}')
    s = s.substr(1, 36);
  else if (s.size() == 45 && (s.rfind("urn:uuid:", 0) == 0 || s.rfind("URN:UUID:", 0) == 0))
    s = s.substr(9);
  // The bare form: 32 hex digits without hyphens.
  if (s.size() == 32) return isHex(s);
  if (s.size() != 36) return false;
  // Hyphens at 8, 13, 18 and 23 leave groups of 8, 4, 4, 4 and 12 characters, which must all be
  // hex digits.
  for (size_t i : {8, 13, 18, 23})
    if (s[i] != '-') return false;
  return isHex(s.substr(0, 8)) && isHex(s.substr(9, 4)) && isHex(s.substr(14, 4)) && isHex(s.substr(19, 4)) &&
         isHex(s.substr(24));
}

std::vector<bj::value> toClaudeContent(const std::vector<acp::ContentBlock>& blocks) {
  auto stripFile = [](std::string uri) { return uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri; };
  std::vector<bj::value> out;
  for (const auto& b : blocks) {
    if (b.type == "text") {
      out.push_back(bj::object{{"type", "text"}, {"text", b.text.value_or("")}});
    } else if (b.type == "image") {
      out.push_back(bj::object{
          {"type", "image"},
          {"source",
           bj::object{{"type", "base64"}, {"media_type", b.mimeType.value_or("")}, {"data", b.data.value_or("")}}}});
    } else if (b.type == "resource_link") {
      out.push_back(bj::object{{"type", "text"}, {"text", "@" + stripFile(b.uri.value_or(""))}});
    } else if (b.type == "resource" && b.resource && b.resource->text) {
      // Embedded text travels inside a file tag that names its path. A resource without text
      // matches no branch and is left out, as is any unknown block type.
      out.push_back(bj::object{
          {"type", "text"},
          {"text", "<file path=" + base::Quote(stripFile(b.resource->uri)) + ">\n" + *b.resource->text + "\n</file>"}});
    }
  }
  // The content array is never empty, even when every block was left out.
  if (out.empty()) out.push_back(bj::object{{"type", "text"}, {"text", ""}});
  return out;
}

bj::object userMessage(const std::vector<acp::ContentBlock>& blocks, const std::string& uuid,
                       const std::string& priority) {
  auto content = toClaudeContent(blocks);
  bj::object m{{"type", "user"},
               {"message", bj::object{{"role", "user"}, {"content", bj::array(content.begin(), content.end())}}},
               {"parent_tool_use_id", nullptr},
               {"session_id", ""},
               {"origin", bj::object{{"kind", "human"}}}};
  // An id in any other form is dropped without an error; the message then goes out without a uuid.
  if (isUUID(uuid)) m["uuid"] = uuid;
  if (!priority.empty()) m["priority"] = priority;
  return m;
}

// --- the child ---

base::Status Agent::session::ensure(const base::Context& ctx) {
  std::string fp;
  if (a->opts_.Ext) {
    bj::object m;
    {
      // The copy lets Fingerprint run without mu.
      std::lock_guard lock(mu);
      m = meta;
    }
    fp = a->opts_.Ext->Fingerprint(m);
  }
  std::unique_lock lock(mu);
  for (;;) {
    // The present child is kept only if it is alive, not on its way out, not marked for
    // replacement and started with the same extension fingerprint. A changed fingerprint is
    // tolerated while a turn runs, so that the turn is not cut off; the next call without a turn
    // replaces the child.
    if (p && !p->done() && p != exiting && !respawn && (fp == extFP || turn)) return base::Ok();
    if (!starting) break;
    // One start at a time. After the wait the loop judges the child afresh, so a caller that
    // waited for a failed start goes on to try one of its own.
    if (!waitUntil(lock, cv, ctx, [&] { return !starting; })) return ctx.Err().error();
  }
  // Taking the child out of p first makes its onExit return early, so a planned replacement is not
  // handled as an unexpected exit.
  auto old = std::move(p);
  respawn = false;
  starting = true;
  lock.unlock();
  if (old) old->stop();
  auto st = start(ctx);
  lock.lock();
  // Cleared after a failure as well, or the callers waiting above would stay blocked until their
  // contexts end.
  starting = false;
  started = true;
  cv.notify_all();
  return st;
}

Agent::session::pending Agent::session::pendingLocked() {
  // Settled sessions return here without searching for a transcript.
  if (!fresh && forkFrom.empty()) return {};
  if (findTranscript(a->projectsDir(), id, cwd).ok()) {
    fresh = false;
    forkFrom.clear();
    forkAt.clear();
    return {};
  }
  // The marks survive until a transcript exists, so a start that failed early is repeated as the
  // same new conversation or the same fork.
  return {fresh, forkFrom, forkAt};
}

// Gathers the options under mu, spawns the child and completes the initialize exchange, and only
// then publishes the child in p. Until that point Close can reach it through spawning. ensure()
// sees to it that two starts never overlap.
base::Status Agent::session::start(const base::Context& ctx) {
  auto b = a->bin();
  if (!b.ok()) return b.error();
  const Options& opts = a->opts_;
  spawnOpts o;
  std::string root = a->projectsDir();
  {
    // SessionEnv, AppendPrompt and the Ext calls below run with mu held. They must not call back
    // into session methods that lock it, because the mutex is not recursive.
    std::lock_guard lock(mu);
    o.Bin = *b;
    o.Dir = cwd;
    o.Model = model;
    o.Mode = mode;
    o.Effort = effort;
    o.Env = opts.Env;
    if (opts.SessionEnv) {
      auto extra = opts.SessionEnv(id, meta);
      o.Env.insert(o.Env.end(), extra.begin(), extra.end());
    }
    o.Prompt = opts.Prompt;
    if (opts.AppendPrompt)
      if (auto t = trim(opts.AppendPrompt(id, cwd, meta)); !t.empty()) o.Prompt = trim(o.Prompt + "\n\n" + t);
    o.NoGUIHint = opts.NoGUIHint;
    // The fingerprint this child was started with. prompt() and adoptID() compare against it to
    // decide whether the child must be replaced.
    mcpFP = opts.Ext && !opts.StrictMCP ? opts.Ext->MCPFingerprint(cwd) : "";
    if (opts.Ext) {
      extFP = opts.Ext->Fingerprint(meta);
      o.Args = opts.Ext->Args(id, cwd, meta);
    }
    auto mcpArgs = clientMCPArgs(mcp, opts.StrictMCP);
    o.Args.insert(o.Args.end(), mcpArgs.begin(), mcpArgs.end());
    o.Args.insert(o.Args.end(), opts.Args.begin(), opts.Args.end());
    pending pend = pendingLocked();
    // A fork resumes the source but writes under its own id: with id B and forkFrom A, Resume is
    // A, SessionID is B and Fork is set.
    if (!pend.forkFrom.empty()) {
      o.Resume = pend.forkFrom;
      o.ResumeAt = pend.forkAt;
      o.Fork = true;
      o.SessionID = id;
    } else if (!pend.fresh && findTranscript(root, id, cwd).ok()) {
      o.Resume = id;
    } else {
      // Also reached when the session is not fresh but has no transcript: there is nothing to
      // resume, so a conversation begins under the same id.
      o.SessionID = id;
    }
    // Ids come from the client: one that could read as an option never
    // reaches the command line.
    for (const std::string* v : {&o.Resume, &o.ResumeAt, &o.SessionID})
      if (!v->empty() && !validID(*v))
        return jsonrpc::InvalidParams(bj::object{{"sessionId", id}, {"error", "invalid session id: " + *v}});
    sawState = false;
  }
  if (!o.Resume.empty()) o.Cost = resumedCost(root, o.Resume, o.Dir);

  // The reader hands lines over before spawn returns: the child is found
  // through this holder once it is known.
  struct holder {
    std::mutex mu;
    std::weak_ptr<proc> child;
  };
  auto h = std::make_shared<holder>();
  // The callbacks hold the session weakly, so that a child still running does not keep its record
  // alive.
  std::weak_ptr<session> weak = weak_from_this();
  auto onLine = [weak, h](const bj::object& fields, const std::string& line) {
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<proc> child;
    {
      // A line that arrives before the child is stored below is passed on with a null child, which
      // onLine has to accept.
      std::lock_guard lock(h->mu);
      child = h->child.lock();
    }
    s->onLine(child, fields, line);
  };
  Logger log;
  // The id is copied at spawn, so this child's log lines keep it even after adoptID() changes the
  // session's id.
  if (a->log_)
    log = [base = a->log_, sid = o.SessionID.empty() ? o.Resume : o.SessionID](const std::string& l) {
      base(l + " session=" + sid);
    };
  auto spawned = proc::spawn(log, onLine, o, opts.timing, *opts.launcher);
  if (!spawned.ok()) return spawned.error();
  std::shared_ptr<proc> child = *spawned;
  {
    std::lock_guard lock(h->mu);
    h->child = child;
  }
  bool closing;
  {
    std::lock_guard lock(mu);
    // Close reads spawning under this lock after setting closing_: the child
    // is either stopped by Close or here.
    closing = a->closing_;
    if (!closing) spawning = child;
  }
  if (closing) {
    child->stop();
    return base::Canceled("the adapter is closing");
  }
  // Registered before the initialize exchange. If the child dies during it, onExit finds that p is
  // another child or none and leaves the turn and tasks alone.
  a->runAlways([weak, child, end = a->endCtx_] {
    if (!child->waitDone(end)) return;
    if (auto s = weak.lock()) s->onExit(child);
  });
  // Runs on every return below, successful or not, so spawning does not outlast the start.
  auto clear = base::Defer([this, c = child.get()] {
    std::lock_guard lock(mu);
    if (spawning.get() == c) spawning.reset();
  });

  auto initCtx = base::Context::WithTimeout(ctx, opts.timing.initialize);
  auto init = child->control(initCtx, bj::object{{"subtype", "initialize"}});
  if (!init.ok()) {
    child->stop();
    // The child's own error, when it has one, is preferred to the failed request, which may only
    // say that no answer came.
    base::Error cause = child->err().value_or(init.error());
    return base::Error::Wrap(std::string(i18n::T("claude 启动失败：", "claude failed to start: ")), cause);
  }
  bj::array commands;
  std::string curMode;
  std::set<std::string> skills;
  if (init->is_object()) {
    const auto& ans = init->as_object();
    if (auto* c = ans.if_contains("commands"); c && c->is_array()) commands = c->as_array();
    curMode = base::json::StringAt(ans, "current_permission_mode");
    // This is the adapter lock, not the session's. Its scope closes before mu is taken below,
    // since the two are never held together here. Empty lists do not overwrite what an earlier
    // child reported, and the first reported mode stays the default.
    std::lock_guard lock(a->mu_);
    if (auto* m = ans.if_contains("models"); m && m->is_array() && !m->as_array().empty()) a->models_ = m->as_array();
    if (!commands.empty()) a->commands_ = commands;
    if (a->defMode_.empty()) a->defMode_ = curMode;
    skills = a->skills_;
  }
  {
    std::lock_guard lock(mu);
    // From here on prompts, steering and cancels can reach the child. A mode chosen for the
    // session wins over the one the child reports.
    p = child;
    if (mode.empty()) mode = curMode;
    lastUsed = a->now();
  }
  configOptionsChanged();
  if (!commands.empty()) {
    bj::array list = commandList(commands, skills);
    {
      std::lock_guard lock(mu);
      cmds = commands;
    }
    update(bj::object{{"sessionUpdate", "available_commands_update"}, {"availableCommands", std::move(list)}});
  }
  return base::Ok();
}

void Agent::session::onExit(const std::shared_ptr<proc>& child) {
  std::shared_ptr<turnState> t;
  bool wasAuto = false;
  std::vector<acpx::Task> list;
  {
    std::lock_guard lock(mu);
    // Done before the check below, because the exiting child need not be the current one.
    if (exiting == child) exiting.reset();
    if (p != child) return;
    p.reset();
    // Taking the turn out under mu lets only one of onExit and finishTurn set its result.
    t = std::move(turn);
    openInputs = 0;
    wasAuto = autoTurn;
    autoTurn = false;
    int64_t now = nowMs();
    // Background tasks end with their process, so those still marked running are closed with the
    // time of the exit.
    for (auto& [tid, task] : tasks)
      if (task.status == "running") {
        task.status = "killed";
        task.endedAt = now;
      }
    list = taskListLocked();
  }
  // These updates go out before the result is set, so the client receives them ahead of the
  // prompt's answer.
  if (wasAuto) update(infoUpdate(bj::object{{"autoTurn", false}}));
  if (!list.empty()) update(infoUpdate(bj::object{{"tasks", taskListJSON(list)}}));
  if (t) {
    std::lock_guard lock(mu);
    // An exit after a cancel is the expected outcome, for instance when cancel() had to stop the
    // child. It is reported as cancelled, not as a failure.
    if (t->cancelled) {
      t->result = turnResult{"cancelled", std::nullopt, ""};
    } else {
      std::string why = child->err() ? child->err()->Message() : "claude exited";
      t->result = turnResult{
          "",
          base::Error(base::Kind::kIO,
                      std::string(i18n::T("claude 进程意外退出：", "the claude process exited unexpectedly: ")) + why),
          ""};
    }
  }
  cv.notify_all();
}

void Agent::session::kill() {
  std::shared_ptr<proc> child;
  {
    std::lock_guard lock(mu);
    child = p;
  }
  // p is left as it is; onExit clears it once the exit is seen.
  if (child) child->stop();
}

void Agent::session::adoptID(const std::string& newID) {
  std::string old;
  {
    std::lock_guard lock(mu);
    if (newID == id) return;
    old = id;
  }
  // Sent before id changes below, because update() addresses the client by the current id and the
  // client knows only the former one so far.
  update(infoUpdate(bj::object{{"sessionId", newID}, {"cleared", true}}));
  std::string fp;
  if (a->opts_.Ext && !a->opts_.StrictMCP) {
    std::string dir;
    {
      std::lock_guard lock(mu);
      dir = cwd;
    }
    fp = a->opts_.Ext->MCPFingerprint(dir);
  }
  {
    std::lock_guard lock(mu);
    id = newID;
    fresh = false;
    forkFrom.clear();
    forkAt.clear();
    ctxTokens = 0;
    // Without an extension, or with strict MCP, both fingerprints are empty and no replacement is
    // asked for.
    if (fp != mcpFP) respawn = true;
  }
  std::lock_guard lock(a->mu_);
  a->sessions_[newID] = shared_from_this();
}

void Agent::session::update(const bj::object& payload) {
  std::function<void(const bj::object&)> hook;
  std::string sid;
  {
    std::lock_guard lock(mu);
    // The hook is copied out and called without mu, so it may itself use methods that lock the
    // session.
    hook = emitHook;
    sid = id;
  }
  if (hook) {
    hook(payload);
    return;
  }
  // The shared lock keeps the connection in place during the send while letting other senders
  // through.
  std::shared_lock conn(a->connMu_);
  if (!a->conn_) return;
  auto st = a->conn_->SessionUpdate(sid, acp::SessionUpdate(payload));
  if (!st.ok() && a->log_) a->log_("session update failed err=" + st.error().Message());
}

void Agent::session::withEmit(std::function<void(const bj::object&)> hook, const std::function<void()>& fn) {
  {
    std::lock_guard lock(mu);
    emitHook = std::move(hook);
    replaying = true;
  }
  // Runs without mu, because fn is expected to reach update(), which locks it. Until fn returns,
  // updates from any task go to the hook and not to the client.
  fn();
  std::lock_guard lock(mu);
  emitHook = nullptr;
  replaying = false;
}

// --- turns ---

base::Result<acp::PromptResponse> Agent::session::prompt(const base::Context& ctx,
                                                         const std::vector<acp::ContentBlock>& blocks,
                                                         const std::string& messageID) {
  // The wait for the child can be ended by a cancel.
  auto waitCtx = base::Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu);
    // Lets cancel() end the wait while there is no turn yet for it to mark.
    abortWait = [waitCtx] { waitCtx.Cancel(); };
  }
  // "/clear" starts a new conversation: the MCP servers may have changed meanwhile.
  if (blocks.size() == 1 && blocks[0].type == "text" && trim(blocks[0].text.value_or("")) == "/clear" && a->opts_.Ext &&
      !a->opts_.StrictMCP) {
    std::string dir;
    {
      std::lock_guard lock(mu);
      dir = cwd;
    }
    std::string fp = a->opts_.Ext->MCPFingerprint(dir);
    std::lock_guard lock(mu);
    // Only marks the child; the ensure() below replaces it. A running turn keeps its child.
    if (p && !turn && fp != mcpFP) respawn = true;
  }
  // A start that has begun always completes, whatever happens to the request.
  struct started {
    std::optional<base::Status> st;
  };
  // Shared with the task, which can outlive this call when the wait is cancelled.
  auto res = std::make_shared<started>();
  auto self = shared_from_this();
  bool begun = a->runTask([self, res] {
    auto st = self->ensure(base::Context::Background());
    std::lock_guard lock(self->mu);
    res->st = st;
    self->cv.notify_all();
  });
  if (!begun) {
    std::lock_guard lock(mu);
    abortWait = nullptr;
    return base::Canceled("the adapter is closing");
  }
  {
    std::unique_lock lock(mu);
    // The return value is not needed: the checks that follow tell a failed start from a cancelled
    // wait, and a cancelled wait is answered as "cancelled" further down.
    waitUntil(lock, cv, waitCtx, [&] { return res->st.has_value(); });
    if (res->st && !res->st->ok() && !waitCtx.Done()) {
      abortWait = nullptr;
      return res->st->error();
    }
  }
  // The turn's record, under the client's message id when it is one.
  auto t = std::make_shared<turnState>();
  if (isUUID(messageID)) t->id = messageID;
  tok.Reset();
  // The turn starts unless one is running or the wait was cancelled.
  std::shared_ptr<proc> child;
  {
    std::lock_guard lock(mu);
    // Cleared under the same lock that installs the turn, so a concurrent cancel() finds either
    // the wait to abort or the turn to mark, with no gap between.
    abortWait = nullptr;
    if (waitCtx.Done()) return acp::PromptResponse{{}, "cancelled", nullptr};
    if (turn) {
      bj::value data("a turn is already running; use _session/steering");
      return jsonrpc::MakeError(-32600, "Invalid request", &data);
    }
    turn = t;
    child = p;
    lastUsed = a->now();
  }
  // The user's message goes to the child.
  base::Status st = child ? child->send(userMessage(blocks, messageID, ""))
                          : base::Status(base::Error(base::Kind::kNotConnected, "claude process is not running"));
  if (!st.ok()) {
    std::lock_guard lock(mu);
    // onExit may have taken the turn already, and another prompt may have set its own, so only
    // this prompt's turn is removed.
    if (turn == t) turn.reset();
    return st.error();
  }
  // Wait for the result; a cancel of the request cancels the turn.
  turnResult r;
  {
    std::unique_lock lock(mu);
    if (!waitUntil(lock, cv, ctx, [&] { return t->result.has_value(); })) {
      // cancel() locks mu itself. The wait after it has no limit of its own: it relies on
      // finishTurn or onExit to set the result, the latter after cancel() has stopped a child that
      // would not settle.
      lock.unlock();
      cancel();
      lock.lock();
      cv.wait(lock, [&] { return t->result.has_value(); });
    }
    r = *t->result;
    lastUsed = a->now();
  }
  // A failure with a login command becomes an authentication error, so the client can offer that
  // command.
  if (!r.login.empty()) {
    bj::value data = bj::object{{"message", r.err ? r.err->Message() : ""}, {"loginCommand", r.login}};
    return jsonrpc::MakeError(-32000, "Authentication required", &data);
  }
  if (!r.err) return acp::PromptResponse{{}, r.stop, nullptr};
  bj::value data = bj::object{{"message", r.err->Message()}};
  return jsonrpc::MakeError(-32603, "Internal error", &data);
}

base::Result<std::string> Agent::session::steer(const std::vector<acp::ContentBlock>& blocks,
                                                const std::string& messageID, bool urgent) {
  std::shared_ptr<proc> child;
  std::string priority;
  {
    std::lock_guard lock(mu);
    // With nothing running there is no turn to join. The caller learns this from a normal result,
    // not an error.
    if (!p || (!turn && !autoTurn)) return std::string(acpx::kPromptRequired);
    child = p;
    // Open inputs outrank urgency: with openInputs at 2 an urgent message still goes as "later".
    // With 0 it is "now" when urgent and "next" otherwise.
    priority = openInputs > 0 ? "later" : urgent ? "now" : "next";
  }
  if (auto st = child->send(userMessage(blocks, messageID, priority)); !st.ok()) return st.error();
  return std::string(acpx::kInjected);
}

void Agent::session::cancel() {
  std::shared_ptr<turnState> t;
  std::shared_ptr<proc> child;
  std::function<void()> abort;
  bool wasAuto, interrupt = false;
  {
    std::lock_guard lock(mu);
    // Everything is read in one locked step, and the decision below works on that snapshot: abort
    // the wait for a start, interrupt the client's turn, or interrupt a turn the child began
    // itself.
    t = turn;
    child = p;
    abort = abortWait;
    wasAuto = autoTurn;
    if (t) {
      t->cancelled = true;
      // One interrupt per turn: a second cancel (the request's end after a
      // session/cancel) finds it on its way.
      interrupt = !t->interrupting;
      t->interrupting = true;
    }
  }
  const Timing& timing = a->opts_.timing;
  if (!t && abort) {
    abort();
  } else if (t && child && interrupt) {
    // None once Close has begun: it stops the child itself.
    auto self = shared_from_this();
    (void)a->runTask([self, t, child, timing] {
      // A context of its own, because the request that led here may already have ended.
      auto ictx = base::Context::WithTimeout(base::Context::Background(), timing.interrupt);
      auto r = child->control(ictx, bj::object{{"subtype", "interrupt"}});
      if (!r.ok() && self->a->log_) self->a->log_("interrupt failed err=" + r.error().Message());
      bool stillRunning;
      {
        // A child that did not even answer the interrupt within its limit
        // will not end the turn either: it is stopped at once.
        std::unique_lock lock(self->mu);
        // Built on stopCtx_, so closing the adapter ends the wait early. After a failed interrupt
        // the limit is zero.
        auto settle =
            base::Context::WithTimeout(self->a->stopCtx_, r.ok() ? timing.settle : std::chrono::milliseconds(0));
        // Compares with this very turn: a later prompt's turn also shows that this one ended, and
        // its child must not be stopped for it.
        waitUntil(lock, self->cv, settle, [&] { return self->turn != t || child->done(); });
        stillRunning = self->turn == t && !child->done();
      }
      if (stillRunning) {
        if (self->a->log_) self->a->log_("interrupt did not settle; killing claude");
        child->stop();
      }
    });
  } else if (!t && wasAuto && child) {
    (void)a->runTask([child, timing] {
      // A turn the child began itself gets the interrupt only; the child is not stopped if it
      // ignores it.
      auto ictx = base::Context::WithTimeout(base::Context::Background(), timing.interrupt);
      (void)child->control(ictx, bj::object{{"subtype", "interrupt"}});  // the outcome does not matter
    });
  }
}

void Agent::session::finishTurn(const std::string& stop) {
  bool sync = false;
  {
    std::lock_guard lock(mu);
    // A second call, or one after onExit, finds no turn and changes nothing.
    auto t = std::move(turn);
    if (!t) return;
    std::string reason = t->cancelled ? "cancelled" : stop;
    // A cancel hides any error text gathered on the way, so the prompt is answered with
    // "cancelled" and not with a failure.
    if (t->errText.empty() || reason == "cancelled") {
      t->result = turnResult{reason, std::nullopt, ""};
      sync = true;
    } else {
      t->result = turnResult{"", base::Error(base::Kind::kOther, t->errText), t->login};
    }
    cv.notify_all();
  }
  if (sync) {
    // On a task of its own, since syncTitle first waits out the delay and then reads files.
    auto self = shared_from_this();
    (void)a->runTask([self] { self->syncTitle(self->a->opts_.timing.titleDelay); });  // none once Close has begun
  }
}

void Agent::session::syncTitle(std::chrono::milliseconds delay) {
  if (!a->stopCtx_.Wait(delay)) return;  // the adapter is closing
  // Held from reading the id to sending the update. Of two checks close together, the second
  // therefore sees the first one's lastTitle and sends nothing when the title is the same.
  std::lock_guard one(titleMu);
  std::string sid, dir, last;
  {
    std::lock_guard lock(mu);
    sid = id;
    dir = cwd;
    last = lastTitle;
  }
  auto path = findTranscript(a->projectsDir(), sid, dir);
  if (!path.ok()) return;
  auto [customTitle, aiTitle] = titles(*path);
  // A custom title equal to the inherited one does not count as a rename: if both are "Plan", the
  // generated title is used and the renamed mark is left out.
  bool custom = !customTitle.empty() && customTitle != inheritedTitle(*path);
  std::string title = custom ? customTitle : aiTitle;
  if (title.empty() || title == last) return;
  {
    std::lock_guard lock(mu);
    lastTitle = title;
  }
  bj::object u{{"sessionUpdate", "session_info_update"}, {"title", title}};
  if (custom) u["_meta"] = bj::object{{"hoxel", bj::object{{"renamed", true}}}};
  update(u);
}

}  // namespace hoxel::claude
