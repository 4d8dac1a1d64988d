/*
 * Runs the sessions of the adapter: it creates, resumes, prompts and closes them, stops children
 * that sit idle, shuts everything down and offers a one-shot completion. A request finds its
 * record in sessions_ under mu_, takes a shared_ptr copy and goes on under the record's own lock
 * or none, so a record erased meanwhile stays alive for whoever is using it. A new session's child
 * is started by a background task, so the reply can come before the child is up. Shutdown has two
 * stages: Close refuses new tasks, stops the children and waits up to one deadline, then the
 * destructor waits for whatever is left.
 */
#include "hoxel/claude/agent.h"

#include <filesystem>

#include "base/env.h"
#include "base/json.h"
#include "base/uuid.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/claude/modes.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/transcript.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/sysenv/sysenv.h"

namespace hoxel::claude {

using namespace std::chrono_literals;

namespace {

base::Error unknownSession(const std::string& id) {
  return jsonrpc::InvalidParams(bj::object{{"sessionId", id}, {"error", "unknown session"}});
}

// Stops the session's child and one still being started, waiting for both.
void stopChildren(Agent::session& s);

}  // namespace

std::unique_ptr<Agent> Agent::New(Logger log, Options opts) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Agent>(new Agent(std::move(log), std::move(opts)));
}

Agent::Agent(Logger log, Options opts) : log_(std::move(log)), opts_(std::move(opts)) {
  if (opts_.IdleTimeout == 0ms) opts_.IdleTimeout = opts_.timing.idleDefault;
  if (!opts_.clock) opts_.clock = &base::SystemClock();
  if (!opts_.launcher) opts_.launcher = &platform::RealLauncher();
  // Started last because the thread reads opts_, whose defaults are filled in above. A negative
  // IdleTimeout starts no thread, which is why the destructor checks joinable().
  if (opts_.IdleTimeout > 0ms) reaper_ = std::thread([this] { reaper(); });
}

Agent::~Agent() {
  Close();
  if (reaper_.joinable()) reaper_.join();
  // Only now are the exit watchers told to give up; Close leaves them running so that a child
  // ending late still reaches its session.
  endCtx_.Cancel();
  // The sessions go before the tasks list: a child's reader may still hand
  // over a line (and ask for a task) until its proc is gone.
  std::map<std::string, std::shared_ptr<session>> sessions;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the records are destroyed without mu_ held.
    sessions.swap(sessions_);
  }
  sessions.clear();
  tasks_.JoinAll();
}

void Agent::SetConn(acp::AgentSideConnection* conn) {
  // Blocks while a send or a request to the client holds connMu_ shared, so once this returns
  // nobody is still using the former connection.
  std::unique_lock lock(connMu_);
  conn_ = conn;
}

std::chrono::steady_clock::time_point Agent::now() const { return opts_.clock->Monotonic(); }

base::Result<acp::InitializeResponse> Agent::Initialize(const base::Context&, const acp::InitializeRequest&) {
  return acpx::EngineInitialize("hoxel-claude", "Claude Code",
                                {{"supported", true}, {"rewind", true}, {"commands", true}});
}

base::Result<acp::Empty> Agent::Authenticate(const base::Context&, const acp::AuthenticateRequest&) {
  return acp::Empty{};
}
base::Result<acp::Empty> Agent::Logout(const base::Context&, const acp::Empty&) { return acp::Empty{}; }

base::Result<std::string> Agent::bin() const {
  if (!opts_.Bin.empty()) return sysenv::FindBin(opts_.Bin);
  return sysenv::FindClaude();
}

std::string Agent::projectsDir() const { return projectsRoot(opts_.Env); }

base::Result<std::shared_ptr<Agent::session>> Agent::lookup(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return unknownSession(id);
  return it->second;
}

std::shared_ptr<Agent::session> Agent::newSession(const std::string& id, const std::string& cwd,
                                                  const bj::object& meta) {
  // The record is filled without its lock because no other thread can reach it before it enters
  // the table at the end. An entry already under this id is replaced.
  auto s = std::make_shared<session>(this);
  s->id = id;
  s->cwd = cwd;
  s->meta = meta;
  s->lastUsed = now();
  if (auto* h = meta.if_contains("hoxel"); h && h->is_object()) {
    const auto& ho = h->as_object();
    // A mode that isMode rejects is dropped without an error and the record keeps its initial one.
    if (std::string mode = base::json::StringAt(ho, "mode"); isMode(mode)) s->mode = mode;
    if (auto* v = ho.if_contains("model"); v && v->is_string()) s->model = v->as_string().c_str();
    if (auto* v = ho.if_contains("effort"); v && v->is_string()) s->effort = v->as_string().c_str();
  }
  if (auto fork = acpx::GetPendingFork(meta)) {
    s->fresh = fork->from.empty();
    s->forkFrom = fork->from;
    s->forkAt = fork->at;
  }
  std::lock_guard lock(mu_);
  sessions_[id] = s;
  return s;
}

base::Result<acp::NewSessionResponse> Agent::NewSession(const base::Context& ctx, const acp::NewSessionRequest& req) {
  // Fails the request at once when the program cannot be found, before a record exists; the
  // background start could only log it.
  if (auto b = bin(); !b.ok()) return b.error();
  std::string id = pelmar::base::NewUUID();
  const bj::object* meta = req.Meta();
  auto s = newSession(id, req.cwd, meta ? *meta : bj::object{});
  {
    // The record is already in the table here, so its fields need the lock. Setting fresh also
    // overrides the false that newSession stores for a fork with a source; forkFrom and forkAt
    // stay as they are.
    std::lock_guard lock(s->mu);
    s->mcp = req.mcpServers;
    s->fresh = true;
  }
  // Start the child in the background, with the request's values but not its
  // end. Once Close has begun nothing starts: a prompt then says so.
  (void)ctx;
  (void)runTask([this, s] {
    auto st = s->ensure(base::Context::Background());
    if (!st.ok()) {
      if (log_) log_("start new session session=" + s->id + " err=" + st.error().Message());
      return;
    }
    std::string cur;
    {
      std::lock_guard lock(s->mu);
      // The id is read again because it may have changed during the start, and copied so that
      // s->mu is released before mu_ is taken.
      cur = s->id;
    }
    bool registered;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(cur);
      // Comparing the record as well as the id tells this session from another one since filed
      // under the same id.
      registered = it != sessions_.end() && it->second == s;
    }
    // The session was closed while its child was starting. The child is taken out of the record
    // under the lock and stopped after it, since nothing else would look for it through the table.
    if (!registered) {
      std::shared_ptr<proc> p;
      {
        std::lock_guard lock(s->mu);
        p = std::move(s->p);
      }
      if (p) p->stop();
    }
  });
  acp::NewSessionResponse r;
  r.sessionId = id;
  r.modes = modeState(*s);
  r.configOptions = configOptions(*s);
  return r;
}

base::Result<acp::ResumeSessionResponse> Agent::ResumeSession(const base::Context&,
                                                              const acp::ResumeSessionRequest& req) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(req.sessionId);
    if (it != sessions_.end()) s = it->second;
  }
  if (s) {
    std::lock_guard lock(s->mu);
    // A record can be listed under a former id too. Resuming that former id must not pick up the
    // session that has moved on, so a separate record is made and takes over the entry.
    if (s->id != req.sessionId) s.reset();
  }
  if (!s) {
    const bj::object* meta = req.Meta();
    s = newSession(req.sessionId, req.cwd, meta ? *meta : bj::object{});
  }
  // Fetched before s->mu is taken, because the default mode is guarded by mu_ and the two locks
  // are never held together.
  std::string def = defaultMode();
  {
    std::lock_guard lock(s->mu);
    if (!req.mcpServers.empty()) s->mcp = req.mcpServers;  // none given: the session keeps its own
    if (s->mode.empty()) s->mode = def;
  }
  (void)runTask([s] { s->syncTitle(s->a->opts_.timing.resumeTitle); });  // none once Close has begun
  acp::ResumeSessionResponse r;
  r.modes = modeState(*s);
  r.configOptions = configOptions(*s);
  return r;
}

namespace {
void stopChildren(Agent::session& s) {
  // The copies keep both children alive while they are being stopped, even if the session drops or
  // replaces them meanwhile.
  std::shared_ptr<proc> p, spawning;
  {
    std::lock_guard lock(s.mu);
    p = s.p;
    spawning = s.spawning;
  }
  if (spawning) spawning->stop();
  if (p) p->stop();
}
}  // namespace

base::Result<acp::Empty> Agent::CloseSession(const base::Context&, const acp::CloseSessionRequest& req) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(req.sessionId);
    // Closing an unknown or already closed session succeeds, so a repeated request does no harm.
    if (it == sessions_.end()) return acp::Empty{};
    s = it->second;
    // Erased before the children are stopped: new requests no longer find the session, and a start
    // still under way sees that it is gone and stops its own child.
    sessions_.erase(it);
  }
  stopChildren(*s);
  return acp::Empty{};
}

base::Result<acp::PromptResponse> Agent::Prompt(const base::Context& ctx, const acp::PromptRequest& req) {
  auto s = lookup(req.sessionId);
  if (!s.ok()) return s.error();
  return (*s)->prompt(ctx, req.prompt, req.messageId.value_or(""));
}

void Agent::Cancel(const acp::CancelNotification& n) {
  auto s = lookup(n.sessionId);
  // A notification has no reply, so an unknown session is ignored.
  if (s.ok()) (*s)->cancel();
}

void Agent::Close() {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // One deadline covers both waits below. With closeWait at 15 s, children that take 12 s to stop
  // leave 3 s for the tasks. It uses the real clock, not opts_.clock, which serves idle times.
  auto until = std::chrono::steady_clock::now() + opts_.timing.closeWait;
  closing_ = true;
  tasks_.Refuse();
  stopCv_.notify_all();
  std::vector<std::shared_ptr<session>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  // Every child stops, each on a task of its own.
  struct countdown {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;  // guarded by mu
  };
  // Shared with the tasks because they may still count down after Close has given up waiting and
  // returned.
  auto stops = std::make_shared<countdown>();
  stops->left = all.size();
  for (auto& s : all)
    runAlways([s, stops] {
      stopChildren(*s);
      std::lock_guard lock(stops->mu);
      if (--stops->left == 0) stops->cv.notify_all();
    });
  size_t stopping;
  {
    std::unique_lock lock(stops->mu);
    // With no sessions, left is 0 and the wait returns at once.
    stops->cv.wait_until(lock, until, [&] { return stops->left == 0; });
    stopping = stops->left;
  }
  if (stopping > 0 && log_) log_("close: claude children still stopping=" + std::to_string(stopping));
  // The waits of the tasks give up, questions to the client among them.
  // The exit watchers go on: a turn still ends when its child does.
  stopCtx_.Cancel();
  // With the children gone and the waits given up the tasks end soon.
  // Past the deadline Close returns all the same; the destructor waits for
  // what is left.
  if (!tasks_.Wait(until) && log_) log_("close: claude adapter tasks still running");
}

void Agent::reaper() {
  std::unique_lock lock(stopMu_);
  while (!stopped_) {
    if (stopCv_.wait_for(lock, opts_.timing.reaperTick, [&] { return stopped_; })) break;
    // Released during the pass, which may wait on children, so that Close can set stopped_
    // meanwhile; the loop condition sees it after the lock is taken again.
    lock.unlock();
    reapOnce();
    lock.lock();
  }
}

int Agent::reapOnce() {
  // Needed although no reaper thread runs in this case, because the method can also be called
  // directly.
  if (opts_.IdleTimeout < 0ms) return 0;
  std::vector<std::shared_ptr<session>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  int n = 0;
  for (auto& s : all) {
    std::shared_ptr<proc> p;
    {
      std::lock_guard lock(s->mu);
      bool running = false;
      for (auto& [id, t] : s->tasks) running |= t.status == "running";
      // A child counts as idle only with no turn, automatic turn, open input or running background
      // task, and when its last use is more than IdleTimeout ago. With 15 minutes and a 30 s tick,
      // it goes roughly 15 to 15.5 minutes after its last use.
      if (s->p && !s->turn && !s->autoTurn && s->openInputs <= 0 && !running && now() - s->lastUsed > opts_.IdleTimeout)
        p = s->p;
    }
    if (!p) continue;
    if (log_) log_("reap idle claude session=" + s->id);
    // Only the child is stopped; the record stays in the table, so the session can still be found
    // by its id.
    p->stop();
    ++n;
  }
  return n;
}

int Agent::childPid(const std::string& sessionID) {
  auto s = lookup(sessionID);
  if (!s.ok()) return -1;
  std::lock_guard lock((*s)->mu);
  return (*s)->p ? (*s)->p->pid() : -1;
}

std::shared_ptr<Agent::session> Agent::findSession(const std::string& id) {
  auto s = lookup(id);
  return s.ok() ? *s : nullptr;
}

bool Agent::waitStarted(const std::string& sessionID, std::chrono::milliseconds limit) {
  auto s = lookup(sessionID);
  if (!s.ok()) return false;
  std::unique_lock lock((*s)->mu);
  // False means the limit passed first; an unknown session gives false as well, without waiting.
  return (*s)->cv.wait_for(lock, limit, [&] { return (*s)->started; });
}

base::Result<std::string> Agent::complete(const base::Context& ctx, const std::string& prompt) {
  auto b = bin();
  if (!b.ok()) return b.error();
  platform::Command cmd(
      *b, {"-p", "--model", "haiku", "--no-session-persistence", "--output-format", "text", "--tools", ""});
  auto env = sysenv::ChildEnv();
  // The configured entries come after the inherited ones.
  env.insert(env.end(), opts_.Env.begin(), opts_.Env.end());
  cmd.env = std::move(env);
  cmd.dir = std::filesystem::temp_directory_path().string();
  // Whichever ends first counts, the caller's context or the timeout.
  auto limited = base::Context::WithTimeout(ctx, opts_.timing.complete);
  auto out = platform::Run(limited, *opts_.launcher, cmd, prompt);
  if (!out.ok()) return out.error();
  // A child that ran but failed is reported by its exit status alone; what it printed is dropped.
  if (!out->status.Success()) return base::Error(base::Kind::kIO, "claude -p: " + out->status.String());
  return trim(out->out);
}

std::string Agent::loginCommand() const { return claude::loginCommand(opts_.Bin, opts_.Env); }

}  // namespace hoxel::claude
