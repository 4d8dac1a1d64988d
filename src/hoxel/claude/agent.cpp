#include "hoxel/claude/agent.h"

#include <filesystem>

#include "base/env.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/claude/transcript.h"
#include "hoxel/claude/modes.h"
#include "hoxel/claude/session.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/sysenv/sysenv.h"

namespace hoxel::claude {

using namespace std::chrono_literals;

namespace {

base::Error unknownSession(const std::string& id) {
  return jsonrpc::InvalidParams(bj::object{{"sessionId", id}, {"error", "unknown session"}});
}

std::string strOf(const bj::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Stops the session's child and one still being started, waiting for both.
void stopChildren(Agent::session& s);

}  // namespace

std::unique_ptr<Agent> Agent::New(Logger log, Options opts) {
  return std::unique_ptr<Agent>(new Agent(std::move(log), std::move(opts)));
}

Agent::Agent(Logger log, Options opts) : log_(std::move(log)), opts_(std::move(opts)) {
  if (opts_.IdleTimeout == 0ms) opts_.IdleTimeout = opts_.timing.idleDefault;
  if (!opts_.clock) opts_.clock = &base::SystemClock();
  if (!opts_.launcher) opts_.launcher = &platform::RealLauncher();
  if (opts_.IdleTimeout > 0ms) reaper_ = std::thread([this] { reaper(); });
}

Agent::~Agent() {
  Close();
  if (reaper_.joinable()) reaper_.join();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void Agent::SetConn(acp::AgentSideConnection* conn) { conn_ = conn; }

std::chrono::steady_clock::time_point Agent::now() const { return opts_.clock->Monotonic(); }

void Agent::runTask(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  tasks_.emplace_back(std::move(fn));
}

base::Result<acp::InitializeResponse> Agent::Initialize(const base::Context&, const acp::InitializeRequest&) {
  acp::InitializeResponse r;
  r.protocolVersion = 1;
  r.agentCapabilities.loadSession = true;
  r.agentCapabilities.promptCapabilities.image = true;
  r.agentCapabilities.promptCapabilities.embeddedContext = true;
  r.agentCapabilities.sessionCapabilities.list = bj::object{};
  r.agentCapabilities.sessionCapabilities.resume = bj::object{};
  r.agentCapabilities.sessionCapabilities.close = bj::object{};
  r.agentInfo = acp::Implementation{{}, "hoxel-claude", "Claude Code", "1"};
  r.MutableMeta()["steering"] = bj::object{{"supported", true}, {"rewind", true}, {"commands", true}};
  return r;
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
  auto s = std::make_shared<session>();
  s->id = id;
  s->cwd = cwd;
  s->meta = meta;
  s->lastUsed = now();
  if (auto* h = meta.if_contains("hoxel"); h && h->is_object()) {
    const auto& ho = h->as_object();
    if (std::string mode = strOf(ho, "mode"); isMode(mode)) s->mode = mode;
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
  if (auto b = bin(); !b.ok()) return b.error();
  std::string id = newUUID();
  const bj::object* meta = req.Meta();
  auto s = newSession(id, req.cwd, meta ? *meta : bj::object{});
  {
    std::lock_guard lock(s->mu);
    s->mcp = req.mcpServers;
    s->fresh = true;
  }
  // Start the child in the background, with the request's values but not its end.
  (void)ctx;
  runTask([this, s] {
    auto st = ensure(s, base::Context::Background());
    if (!st.ok()) {
      if (log_) log_("start new session session=" + s->id + " err=" + st.error().Message());
      return;
    }
    std::string cur;
    {
      std::lock_guard lock(s->mu);
      cur = s->id;
    }
    bool registered;
    {
      std::lock_guard lock(mu_);
      auto it = sessions_.find(cur);
      registered = it != sessions_.end() && it->second == s;
    }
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
    if (s->id != req.sessionId) s.reset();
  }
  if (!s) {
    const bj::object* meta = req.Meta();
    s = newSession(req.sessionId, req.cwd, meta ? *meta : bj::object{});
  }
  std::string def = defaultMode();
  {
    std::lock_guard lock(s->mu);
    s->mcp = req.mcpServers;
    if (s->mode.empty()) s->mode = def;
  }
  acp::ResumeSessionResponse r;
  r.modes = modeState(*s);
  r.configOptions = configOptions(*s);
  return r;
}

namespace {
void stopChildren(Agent::session& s) {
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
    if (it == sessions_.end()) return acp::Empty{};
    s = it->second;
    sessions_.erase(it);
  }
  stopChildren(*s);
  return acp::Empty{};
}

base::Status Agent::ensure(const std::shared_ptr<session>& s, const base::Context& ctx) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (s->p && !s->p->done() && s->p != s->exiting && !s->respawn) return base::Ok();
    if (!s->starting) break;
    s->cv.wait_for(lock, 100ms);
    if (ctx.Done()) return ctx.Err().error();
  }
  s->starting = true;
  s->respawn = false;
  auto old = std::move(s->p);
  lock.unlock();
  if (old) old->stop();
  auto st = start(s, ctx);
  lock.lock();
  s->starting = false;
  s->started = true;
  s->cv.notify_all();
  return st;
}

base::Status Agent::start(const std::shared_ptr<session>& s, const base::Context& ctx) {
  auto b = bin();
  if (!b.ok()) return b.error();
  spawnOpts o;
  {
    std::lock_guard lock(s->mu);
    o.Bin = *b;
    o.Dir = s->cwd;
    o.Model = s->model;
    o.Mode = s->mode;
    o.Effort = s->effort;
    o.Env = opts_.Env;
    if (opts_.SessionEnv) {
      auto extra = opts_.SessionEnv(s->id, s->meta);
      o.Env.insert(o.Env.end(), extra.begin(), extra.end());
    }
    o.Prompt = opts_.Prompt;
    if (opts_.AppendPrompt)
      if (auto t = trim(opts_.AppendPrompt(s->id, s->cwd, s->meta)); !t.empty()) o.Prompt = trim(o.Prompt + "\n\n" + t);
    o.NoGUIHint = opts_.NoGUIHint;
    if (opts_.Ext) o.Args = opts_.Ext->Args(s->id, s->cwd, s->meta);
    auto mcp = clientMCPArgs(s->mcp, opts_.StrictMCP);
    o.Args.insert(o.Args.end(), mcp.begin(), mcp.end());
    o.Args.insert(o.Args.end(), opts_.Args.begin(), opts_.Args.end());
    if (!s->forkFrom.empty()) {
      o.Resume = s->forkFrom;
      o.ResumeAt = s->forkAt;
      o.Fork = true;
      o.SessionID = s->id;
    } else if (s->fresh) {
      o.SessionID = s->id;
    } else {
      o.Resume = s->id;
    }
    // Ids come from the client: one that could read as an option never
    // reaches the command line.
    for (const std::string* id : {&o.Resume, &o.ResumeAt, &o.SessionID})
      if (!id->empty() && !validID(*id))
        return jsonrpc::InvalidParams(bj::object{{"sessionId", s->id}, {"error", "invalid session id: " + *id}});
  }
  std::weak_ptr<session> weak = s;
  auto onLine = [weak](const bj::object& fields, const std::string&) {
    auto s = weak.lock();
    if (!s) return;
    if (strOf(fields, "type") == "result") {
      std::lock_guard lock(s->mu);
      s->result = fields;
      s->cv.notify_all();
    }
  };
  auto p = proc::spawn(log_, onLine, o, opts_.timing, *opts_.launcher);
  if (!p.ok()) return p.error();
  {
    std::lock_guard lock(s->mu);
    s->spawning = *p;
  }
  struct clearSpawning {
    session* s;
    ~clearSpawning() {
      std::lock_guard lock(s->mu);
      s->spawning.reset();
    }
  } clear{s.get()};
  auto initCtx = base::Context::WithTimeout(ctx, opts_.timing.initialize);
  auto init = (*p)->control(initCtx, bj::object{{"subtype", "initialize"}});
  if (!init.ok()) {
    (*p)->stop();
    base::Error cause = (*p)->err().value_or(init.error());
    return base::Error::Wrap(std::string(i18n::T("claude 启动失败：", "claude failed to start: ")), cause);
  }
  std::string curMode;
  if (init->is_object()) {
    const auto& a = init->as_object();
    std::lock_guard lock(mu_);
    if (auto* m = a.if_contains("models"); m && m->is_array() && !m->as_array().empty()) models_ = m->as_array();
    if (auto* c = a.if_contains("commands"); c && c->is_array() && !c->as_array().empty()) commands_ = c->as_array();
    curMode = strOf(a, "current_permission_mode");
    if (defMode_.empty()) defMode_ = curMode;
  }
  std::lock_guard lock(s->mu);
  s->p = *p;
  if (s->mode.empty()) s->mode = curMode;
  s->lastUsed = now();
  return base::Ok();
}

base::Result<acp::PromptResponse> Agent::Prompt(const base::Context& ctx, const acp::PromptRequest& req) {
  auto s = lookup(req.sessionId);
  if (!s.ok()) return s.error();
  if (auto st = ensure(*s, ctx); !st.ok()) return st.error();
  bj::array content;
  for (const auto& b : req.prompt)
    if (b.type == "text" && b.text) content.push_back(bj::object{{"type", "text"}, {"text", *b.text}});
  if (content.empty()) content.push_back(bj::object{{"type", "text"}, {"text", ""}});
  std::shared_ptr<proc> p;
  {
    std::lock_guard lock((*s)->mu);
    p = (*s)->p;
    (*s)->turn = true;
    (*s)->result.reset();
    (*s)->lastUsed = now();
  }
  auto endTurn = [&] {
    std::lock_guard lock((*s)->mu);
    (*s)->turn = false;
    (*s)->lastUsed = now();
  };
  auto st = p->send(bj::object{{"type", "user"},
                               {"message", bj::object{{"role", "user"}, {"content", std::move(content)}}},
                               {"parent_tool_use_id", nullptr},
                               {"session_id", ""},
                               {"origin", bj::object{{"kind", "human"}}}});
  if (!st.ok()) {
    endTurn();
    return st.error();
  }
  uint64_t token = ctx.OnCancel([s = *s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::optional<bj::object> result;
  {
    std::unique_lock lock((*s)->mu);
    while (!(*s)->result && !ctx.Done() && !p->done()) (*s)->cv.wait_for(lock, 100ms);
    result = (*s)->result;
  }
  ctx.RemoveOnCancel(token);
  if (!result && ctx.Done()) {
    auto ictx = base::Context::WithTimeout(base::Context::Background(), opts_.timing.interrupt);
    (void)p->control(ictx, bj::object{{"subtype", "interrupt"}});  // the turn ends either way
    endTurn();
    return acp::PromptResponse{{}, "cancelled", nullptr};
  }
  endTurn();
  if (!result) return p->err().value_or(base::Error(base::Kind::kIO, "claude exited"));
  if (auto* c = result->if_contains("total_cost_usd"); c && c->is_number()) (void)proc::costDelta(p.get(), c->to_number<double>());
  auto* isErr = result->if_contains("is_error");
  if (isErr && isErr->is_bool() && isErr->as_bool()) {
    std::string text = strOf(*result, "result");
    if (authFailed(text))
      return jsonrpc::MakeError(-32000, "Authentication required",
                                &static_cast<const bj::value&>(bj::value(bj::object{{"error", loginError(text)},
                                                                                    {"loginCommand", loginCommand()}})));
    return base::Error(base::Kind::kOther, text);
  }
  return acp::PromptResponse{{}, "end_turn", nullptr};
}

void Agent::Cancel(const acp::CancelNotification&) {
  // The connection ends the pending prompt's context; the prompt interrupts the child.
}

void Agent::Close() {
  {
    std::lock_guard lock(stopMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopCv_.notify_all();
  std::vector<std::shared_ptr<session>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, s] : sessions_) all.push_back(s);
  }
  std::vector<std::thread> stops;
  for (auto& s : all)
    stops.emplace_back([s] { stopChildren(*s); });
  for (auto& t : stops) t.join();
}

void Agent::reaper() {
  std::unique_lock lock(stopMu_);
  while (!stopped_) {
    if (stopCv_.wait_for(lock, opts_.timing.reaperTick, [&] { return stopped_; })) break;
    lock.unlock();
    reapOnce();
    lock.lock();
  }
}

int Agent::reapOnce() {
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
      for (auto& [id, st] : s->tasks) running |= st == "running";
      if (s->p && !s->turn && !s->autoTurn && s->openInputs <= 0 && !running &&
          now() - s->lastUsed > opts_.IdleTimeout)
        p = s->p;
    }
    if (!p) continue;
    if (log_) log_("reap idle claude session=" + s->id);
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

bool Agent::waitStarted(const std::string& sessionID, std::chrono::milliseconds limit) {
  auto s = lookup(sessionID);
  if (!s.ok()) return false;
  std::unique_lock lock((*s)->mu);
  return (*s)->cv.wait_for(lock, limit, [&] { return (*s)->started; });
}

base::Result<std::string> Agent::complete(const base::Context& ctx, const std::string& prompt) {
  auto b = bin();
  if (!b.ok()) return b.error();
  platform::Command cmd(*b, {"-p", "--model", "haiku", "--no-session-persistence", "--output-format", "text", "--tools", ""});
  auto env = sysenv::ChildEnv();
  env.insert(env.end(), opts_.Env.begin(), opts_.Env.end());
  cmd.env = std::move(env);
  cmd.dir = std::filesystem::temp_directory_path().string();
  auto limited = base::Context::WithTimeout(ctx, opts_.timing.complete);
  auto out = platform::Run(limited, *opts_.launcher, cmd, prompt);
  if (!out.ok()) return out.error();
  if (!out->status.Success()) return base::Error(base::Kind::kIO, "claude -p: " + out->status.String());
  return trim(out->out);
}

std::string Agent::loginCommand() const { return claude::loginCommand(opts_.Bin, opts_.Env); }

}  // namespace hoxel::claude
