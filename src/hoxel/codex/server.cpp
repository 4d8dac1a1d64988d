// The app-server process: look-up, start, initialize, feature probe, exit
// handling, re-resuming threads after a restart, the developer instructions
// and the thread configuration.
#include <signal.h>

#include <toml++/toml.h>
#include <boost/json.hpp>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/childio/childio.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/rollout.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/stream.h"
#include "hoxel/rpcline/rpcline.h"
#include "hoxel/sysenv/sysenv.h"

namespace hoxel::codex {

namespace {

constexpr size_t kStderrTail = 2000;

const char kWakeNote[] =
    "Sub-agents you start and don't wait for wake you when they finish: their result arrives in a new turn of "
    "yours. So to wait for something long (a build, a deploy, another Hoxel session) without making the user wait, "
    "hand the waiting to a sub-agent and end your turn. Tell it to wait inside one exec cell, polling in a "
    "JavaScript loop with long yield_time_ms (300000), not one model call per 30 seconds.";

}  // namespace

// The running server: its child and what keeps its standard error.
struct Agent::Server {
  std::unique_ptr<platform::Process> proc;
  std::shared_ptr<childio::RingBuf> stderrTail = std::make_shared<childio::RingBuf>(kStderrTail);
  std::thread drain;
};

Lookup Lookup::Default() {
  Lookup l;
  l.FindCodex = [] { return sysenv::FindCodex(); };
  l.FindBin = [](const std::string& p) { return sysenv::FindBin(p); };
  l.ChildEnv = [](const std::vector<std::string>& extra) { return sysenv::ChildEnv(extra); };
  return l;
}

Agent::Agent(Options opts, Logger log, Lookup lookup, platform::Launcher* launcher, Timing timing, base::Clock* clock)
    : log_(std::move(log)),
      opts_(std::move(opts)),
      lookup_(std::move(lookup)),
      launcher_(launcher),
      timing_(timing),
      clock_(clock) {}

Agent::~Agent() {
  // Rollout pollers use the session table; they end first.
  std::vector<std::shared_ptr<RollTail>> rolls;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, s] : sessions_)
      if (s->roll) rolls.push_back(s->roll);
  }
  for (auto& t : rolls) rollStop(*t);
  Close();
  // The exit waiter of a killed server runs onExit; re-resume tasks end when
  // their calls fail on the dead connection.
  tasks_.JoinAll();
  std::shared_ptr<rpcline::Conn> rpc;
  {
    std::lock_guard lock(mu_);
    rpc = std::move(rpc_);
  }
}

void Agent::logf(std::string_view line) const {
  if (log_) log_(line);
}

void Agent::Close() {
  auto until = std::chrono::steady_clock::now() + timing_.closeWait;
  closing_ = true;
  tasks_.Refuse();
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  // Ending the child's group ends the tools it started too; its exit waiter
  // then runs onExit. Outside the lock, which onExit takes.
  if (server && server->proc) (void)server->proc->KillTree();
  // The prompts learn of the exit before Close returns, unless it is slow to
  // come; the destructor waits for what is left.
  if (!tasks_.Wait(until)) logf("close: codex adapter tasks still running");
}

base::Result<std::shared_ptr<rpcline::Conn>> Agent::client(const base::Context& ctx) {
  std::shared_ptr<rpcline::Conn> dead;  // destroyed after the lock is released
  std::lock_guard lock(mu_);
  if (rpc_ && !rpc_->Closed()) return rpc_;
  dead = std::move(rpc_);
  // Close reads server_ under this lock after setting closing_: a server
  // started here is one it kills.
  if (closing_) return base::Canceled("the adapter is closing");
  return startLocked(ctx);
}

base::Result<std::shared_ptr<rpcline::Conn>> Agent::startLocked(const base::Context& ctx) {
  // The program.
  auto found = lookup_.FindCodex();
  if (!opts_.Bin.empty()) found = lookup_.FindBin(opts_.Bin);
  if (!found.ok()) return found.error();

  // 3-4. The command and its pipes.
  platform::Command cmd(*found, {"app-server"});
  cmd.args.insert(cmd.args.end(), opts_.Args.begin(), opts_.Args.end());
  cmd.env = lookup_.ChildEnv(opts_.Env);
  cmd.in = cmd.out = cmd.err = platform::Stdio::kPipe;
  auto proc = launcher_->Start(cmd);
  if (!proc.ok()) return base::Error::Wrap("start codex app-server: ", proc.error());
  auto server = std::make_shared<Server>();
  server->proc = std::move(*proc);
  server->drain = childio::Drain(std::move(server->proc->Stderr()), server->stderrTail);

  // The connection.
  jsonrpc::Stream stream{jsonrpc::FdInput(std::move(server->proc->Stdout())),
                         jsonrpc::FdOutput(std::move(server->proc->Stdin()))};
  auto conn = std::make_shared<rpcline::Conn>(std::move(stream), static_cast<jsonrpc::Handler*>(this));

  // The exit waiter.
  spawnAlways([this, server, c = conn.get()] {
    auto st = server->proc->Wait(base::Context::Background());
    if (server->drain.joinable()) server->drain.join();
    std::string how = st.ok() ? st->String() : st.error().Message();
    logf(base::Format("codex app-server exited: err=%s stderr=%q", how, base::TrimSpace(server->stderrTail->String())));
    onExit(c);
  });

  // 7-8. initialize, then initialized.
  bj::value init = {{"clientInfo", {{"name", "hoxel"}, {"title", "hoxel"}, {"version", "1"}}},
                    {"capabilities", {{"experimentalApi", true}}}};
  base::Context ictx = base::Context::WithTimeout(ctx, timing_.initialize);
  if (auto r = conn->Call(ictx, "initialize", init); !r.ok()) {
    (void)server->proc->Signal(SIGKILL);
    return base::Error::Wrap("codex initialize: ", r.error());
  }
  (void)conn->Notify("initialized");  // a failed write shows as a closed connection on the next call

  // Can this server wake a thread when its sub-agents report?
  wake_ = detectWake(ctx, *conn);

  // Store.
  rpc_ = conn;
  server_ = server;

  // Put every known thread back on the new server: each thread once, with
  // its own record's settings. A sub-agent record stands for its parent's
  // thread without the parent's MCP servers and metadata, so it is skipped.
  std::map<std::string, std::shared_ptr<Session>> toResume;
  for (auto& [key, s] : sessions_) {
    std::lock_guard sl(s->mu);
    if (s->sub) continue;
    s->resumeOn = conn.get();
    toResume.emplace(s->id, s);
  }
  for (auto& [id, s] : toResume)
    (void)spawn([this, conn, s] {  // none once Close has begun: it kills this server
      // Errors are ignored: the session stays in the table and its next
      // prompt tries again, reporting them.
      (void)resumeAfterRestart(base::Context::Background(), *conn, *s);
    });
  return conn;
}

base::Status Agent::resumeAfterRestart(const base::Context& ctx, rpcline::Conn& conn, Session& s) {
  std::lock_guard rl(s.resumeMu);
  {
    std::lock_guard sl(s.mu);
    if (s.resumeOn != &conn) return base::Ok();
  }
  PELMAR_TRY(resumeThread(ctx, conn, s));
  std::lock_guard sl(s.mu);
  if (s.resumeOn == &conn) s.resumeOn = nullptr;
  return base::Ok();
}

bool Agent::detectWake(const base::Context& ctx, rpcline::Conn& conn) {
  base::Context pctx = base::Context::WithTimeout(ctx, timing_.featureProbe);
  bool multiAgent = false, wakePresent = false;
  std::string cursor;
  for (int page = 0; page < 20; page++) {
    bj::object params{{"limit", 200}};
    if (page > 0) params["cursor"] = cursor;
    auto r = conn.Call(pctx, "experimentalFeature/list", params);
    if (!r.ok()) {
      logf("experimentalFeature/list: err=" + r.error().Message());
      return false;
    }
    const bj::object* o = r->if_object();
    if (!o) break;
    if (const bj::value* d = o->if_contains("data"); d && d->is_array())
      for (const bj::value& e : d->get_array()) {
        const bj::object* f = e.if_object();
        if (!f) continue;
        const bj::value* name = f->if_contains("name");
        if (!name || !name->is_string()) continue;
        if (name->get_string() == "multi_agent") {
          const bj::value* en = f->if_contains("enabled");
          multiAgent = en && en->is_bool() && en->get_bool();
        }
        if (name->get_string() == "wake_on_agent_messages") wakePresent = true;
      }
    const bj::value* next = o->if_contains("nextCursor");
    if (!next || !next->is_string() || next->get_string().empty()) break;
    cursor = next->get_string();
  }
  return wakePresent && multiAgent;
}

void Agent::onExit(const rpcline::Conn* conn) {
  // The connection of the server that exited is given up before any prompt
  // learns of the exit: a request that comes next starts a new server
  // instead of writing to the dead one (its reader may not have read the
  // end of its output yet). Let go of at the end, once its requests are
  // withdrawn.
  std::shared_ptr<rpcline::Conn> dead;
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    if (rpc_.get() == conn) dead = std::move(rpc_);
    for (auto& [key, s] : sessions_) all.push_back(s);
  }
  std::string text(i18n::T("codex app-server 进程退出了", "the codex app-server process exited"));
  for (auto& s : all) {
    bool wasAuto, ours;
    std::string id;
    {
      std::lock_guard sl(s->mu);
      wasAuto = s->autoTurn;
      s->autoTurn = false;
      id = s->id;
      // A prompt already running on a newer server is not this exit's to end.
      ours = s->turnConn == conn || s->turnConn == nullptr;
    }
    if (ours) {
      // The turn is over: its last cells are read and those still open failed.
      rollEndTurn(base::Context::Background(), *s);
      // Questions and approvals of a dead server can never be answered; they
      // are withdrawn before the prompt learns that its turn failed.
      s->withdrawRequests();
      s->finish("", "failed", text);
    }
    if (wasAuto) {
      bj::object meta{{"hoxel", {{"autoTurn", false}}}};
      send(id, {{"sessionUpdate", "session_info_update"}, {"_meta", meta}});
    }
  }
}

base::Status Agent::resumeThread(const base::Context& ctx, rpcline::Conn& conn, Session& s) {
  bj::object meta;
  std::vector<acp::McpServer> mcp;
  std::string id, cwd;
  {
    std::lock_guard sl(s.mu);
    meta = s.meta;
    mcp = s.mcp;
    id = s.id;
    cwd = s.cwd;
  }
  bj::object params{{"threadId", id}, {"excludeTurns", true}, {"developerInstructions", instructions(id, cwd, meta)}};
  if (!cwd.empty()) params["cwd"] = cwd;
  std::string fp;
  {
    std::lock_guard al(attachMu_);
    ThreadConfig tc = threadConfig(ctx, conn, id, cwd, meta, mcp);
    if (tc.config) params["config"] = std::move(*tc.config);
    fp = tc.fingerprint;
    auto r = conn.Call(ctx, "thread/resume", params);
    if (!r.ok()) return r.error();
  }
  std::lock_guard sl(s.mu);
  s.extFP = fp;
  return base::Ok();
}

void Agent::refreshExt(const base::Context& ctx, rpcline::Conn& conn, Session& s) {
  if (!ext_) return;
  std::string id, fp;
  bj::object meta;
  {
    std::lock_guard sl(s.mu);
    id = s.id;
    meta = s.meta;
    fp = s.extFP;
  }
  if (ext_->Fingerprint(meta) == fp) return;
  if (auto r = conn.Call(ctx, "thread/unsubscribe", bj::object{{"threadId", id}}); !r.ok()) {
    logf("thread/unsubscribe failed: err=" + r.error().Message());
    return;
  }
  if (auto st = resumeThread(ctx, conn, s); !st.ok())
    logf("re-resume after ext change failed: err=" + st.error().Message());
}

std::string Agent::instructions(const std::string& sessionId, const std::string& cwd, const bj::object& meta) {
  std::vector<std::string> parts;
  if (!opts_.NoGUIHint) parts.push_back(std::string(acpx::kGUIHint));
  if (std::string p = base::TrimSpace(opts_.Prompt); !p.empty()) parts.push_back(p);
  if (wake_) parts.push_back(kWakeNote);
  if (opts_.AppendPrompt)
    if (std::string p = base::TrimSpace(opts_.AppendPrompt(sessionId, cwd, meta)); !p.empty()) parts.push_back(p);
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  return out;
}

Agent::ThreadConfig Agent::threadConfig(const base::Context& ctx, rpcline::Conn& conn, const std::string& sessionId,
                                        const std::string& cwd, const bj::object& meta,
                                        const std::vector<acp::McpServer>& mcp) {
  ThreadConfig out;
  bj::object cfg;
  if (ext_) {
    out.fingerprint = ext_->Fingerprint(meta);
    bj::object hook = ext_->Config(ctx, conn, cwd, meta);
    if (!hook.empty()) cfg = std::move(hook);
  }
  std::vector<std::string> carried;
  for (const acp::McpServer& m : mcp) {
    if (m.type.empty() || m.type == "stdio") {
      bj::object o{{"command", m.command}};
      bj::array args;
      for (const auto& a : m.args) args.emplace_back(a);
      o["args"] = std::move(args);
      if (!m.env.empty()) {
        bj::object env;
        for (const auto& e : m.env) env[e.name] = e.value;
        o["env"] = std::move(env);
      }
      cfg["mcp_servers." + m.name] = std::move(o);
      carried.push_back(m.name);
    } else if (m.type == "http") {
      bj::object o{{"url", m.url}};
      if (!m.headers.empty()) {
        bj::object h;
        for (const auto& e : m.headers) h[e.name] = e.value;
        o["http_headers"] = std::move(h);
      }
      cfg["mcp_servers." + m.name] = std::move(o);
      carried.push_back(m.name);
    } else if (m.type == "sse") {
      logf("codex has no legacy SSE MCP transport; skipping: server=" + m.name);
    }
    // Servers of the agent-protocol kind are skipped silently.
  }
  (void)sessionId;
  if (wake_) cfg["features.wake_on_agent_messages"] = true;
  if (opts_.StrictMCP)
    for (const std::string& name : OwnMCPNames())
      if (std::find(carried.begin(), carried.end(), name) == carried.end())
        cfg["mcp_servers." + name + ".enabled"] = false;
  if (opts_.SessionEnv) {
    bj::object set;
    for (const std::string& e : opts_.SessionEnv(sessionId, meta)) {
      size_t eq = e.find('=');
      if (eq == std::string::npos) continue;
      set[e.substr(0, eq)] = e.substr(eq + 1);
    }
    if (!set.empty()) cfg["shell_environment_policy.set"] = std::move(set);
  }
  if (!cfg.empty()) out.config = std::move(cfg);
  return out;
}

std::vector<std::string> OwnMCPNames() {
  std::string home = base::Getenv("CODEX_HOME");
  if (home.empty()) home = base::Getenv("HOME") + "/.codex";
  std::vector<std::string> names;
  try {
    toml::table t = toml::parse_file(home + "/config.toml");
    if (const toml::table* servers = t["mcp_servers"].as_table())
      for (const auto& [k, v] : *servers) names.emplace_back(k.str());
  } catch (const std::exception&) {
    // A missing or unreadable file names no servers, so nothing is switched off.
  }
  return names;
}

void Agent::send(const std::string& sessionId, bj::object update) {
  std::shared_lock conn(connMu_);
  if (!conn_) return;
  // The client may be gone; updates are best effort.
  if (auto st = conn_->SessionUpdate(sessionId, acp::SessionUpdate(std::move(update))); !st.ok())
    logf("session update failed: err=" + st.error().Message());
}

void Agent::sendCommands(const std::string& sessionId) {
  bj::array cmds;
  cmds.push_back(
      {{"name", "clear"},
       {"description", i18n::T("清空上下文：另起一段新对话，之前说过的不再带上",
                               "Clear the context: start a fresh conversation, leaving earlier messages behind")}});
  cmds.push_back({{"name", "compact"},
                  {"description", i18n::T("压缩上下文：把之前的对话总结成摘要，腾出上下文空间",
                                          "Compact the context: summarize the conversation so far to free up space")}});
  send(sessionId, {{"sessionUpdate", "available_commands_update"}, {"availableCommands", std::move(cmds)}});
}

}  // namespace hoxel::codex
