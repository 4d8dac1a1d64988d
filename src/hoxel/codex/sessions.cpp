// Sessions as Codex threads: initialize, new, resume, load, list, close, and
// the session table.
#include <boost/json.hpp>
#include <chrono>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/rollout.h"
#include "hoxel/codex/texts.h"
#include "hoxel/codex/wire.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/rpcline/rpcline.h"

namespace hoxel::codex {

namespace {

// Missing key, null object and non-object value all give null, so look-ups can be chained:
// obj(meta, "hoxel") needs no check of meta first.
const bj::object* obj(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v ? v->if_object() : nullptr;
}

// The thread/start or thread/resume answer.
struct ThreadAnswer {
  std::string id, cwd, model, effort;
};
// The fields come from two levels: id and cwd from the nested "thread" object, model and effort
// from the answer itself. With {"thread": {"id": "t1"}, "model": "m"}, id is "t1" and model is
// "m".
ThreadAnswer readThreadAnswer(const bj::value& v) {
  ThreadAnswer a;
  const bj::object* o = v.if_object();
  const bj::object* t = obj(o, "thread");
  a.id = str(t, "id");
  a.cwd = str(t, "cwd");
  a.model = str(o, "model");
  a.effort = str(o, "reasoningEffort");
  return a;
}

}  // namespace

void TurnSlot::Put(TurnResult r) {
  std::lock_guard l(m_);
  if (r_) return;  // one slot: a second result for the same wait is dropped
  r_ = std::move(r);
  cv_.notify_all();
}

// Blocks until Put has stored a result or ctx is done. An empty return means that ctx ended first.
// The result is copied out, so the slot stays filled and a later Wait returns at once.
std::optional<TurnResult> TurnSlot::Wait(const base::Context& ctx) {
  // Registered before m_ is taken, because the callback locks m_ itself. That lock keeps a
  // cancellation from slipping in between the predicate check and the sleep, where its wake-up
  // would be lost.
  uint64_t token = ctx.OnCancel([this] {
    std::lock_guard l(m_);
    cv_.notify_all();
  });
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return r_.has_value() || ctx.Done(); });
  // Read whatever ended the wait: a result that is already there is returned even if ctx is done
  // too.
  std::optional<TurnResult> r = r_;
  // The callback needs m_, so the lock is released before the callback is removed; if removal
  // waits for a running callback, holding m_ here would deadlock.
  l.unlock();
  ctx.RemoveOnCancel(token);
  return r;
}

// Ends the current turn, if there is one. The slot is taken out of the session under mu, so of two
// racing calls only one finds it and the other merely clears fields that are already clear. onExit
// passes an empty turnId, since it ends whatever turn is running.
void Session::finish(const std::string& turnId, const std::string& status, std::optional<std::string> errMessage,
                     std::string errDetails) {
  std::shared_ptr<TurnSlot> slot;
  {
    std::lock_guard l(mu);
    slot = std::move(turnDone);
    turnDone.reset();
    turnConn = nullptr;
    turnID.clear();
    interruptOn.reset();
  }
  // Filled after mu is released, so the woken prompt can lock the session straight away.
  if (slot) slot->Put(TurnResult{turnId, status, std::move(errMessage), std::move(errDetails)});
}

// Turns the "type" of a sandbox policy into the spelling sent as "sandbox" in thread/start and
// thread/resume. Any other type, or none, becomes "workspace-write".
const char* sandboxName(const bj::object& policy) {
  std::string type = str(&policy, "type");
  if (type == "readOnly") return "read-only";
  if (type == "dangerFullAccess") return "danger-full-access";
  return "workspace-write";
}

std::string OneLineTitle(std::string_view s, size_t max) { return base::OneLine(s, max); }

// The caller shares ownership, so the record stays valid even if CloseSession erases it from the
// table meanwhile.
base::Result<std::shared_ptr<Session>> Agent::session(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return jsonrpc::InvalidParams(bj::value{{"sessionId", id}, {"error", "unknown session"}});
  return it->second;
}

// A requested mode counts only if its id is among modes(); an absent or unknown one falls back to
// kAuto.
std::string Agent::chooseMode(const bj::object* meta) const {
  std::string mode = str(obj(meta, "hoxel"), "mode");
  for (const acp::SessionMode& m : modes())
    if (m.id == mode) return mode;
  return std::string(kAuto);
}

// Answers without touching the app-server, which is started by the first request that goes through
// client().
base::Result<acp::InitializeResponse> Agent::Initialize(const base::Context&, const acp::InitializeRequest&) {
  return acpx::EngineInitialize("hoxel-codex", "Codex", {{"supported", true}});
}

base::Result<acp::Empty> Agent::Authenticate(const base::Context&, const acp::AuthenticateRequest&) {
  return acp::Empty{};
}
base::Result<acp::Empty> Agent::Logout(const base::Context&, const acp::Empty&) { return acp::Empty{}; }

base::Result<acp::NewSessionResponse> Agent::NewSession(const base::Context& ctx, const acp::NewSessionRequest& req) {
  PELMAR_ASSIGN(auto conn, client(ctx));
  const bj::object* meta = req.Meta();
  bj::object metaCopy = meta ? *meta : bj::object{};
  std::string mode = chooseMode(meta);
  auto [approval, sandbox] = modeParams(mode);
  // The thread has no id until Codex answers, so instructions and threadConfig are given an empty
  // one, and so are the AppendPrompt and SessionEnv hooks they call.
  bj::object params{{"cwd", req.cwd},
                    {"approvalPolicy", approval},
                    {"sandbox", sandboxName(sandbox)},
                    {"developerInstructions", instructions("", req.cwd, metaCopy)}};
  if (std::string m = str(obj(meta, "hoxel"), "model"); !m.empty()) params["model"] = m;
  std::string fp;
  bj::value answer;
  {
    // Held from building the configuration until Codex has answered, as in attach and
    // resumeThread, so that one thread at a time is configured and attached.
    std::lock_guard al(attachMu_);
    ThreadConfig tc = threadConfig(ctx, *conn, "", req.cwd, metaCopy, req.mcpServers);
    if (tc.config) params["config"] = std::move(*tc.config);
    // Kept in the record as extFP. refreshExt compares it with the current fingerprint and resumes
    // the thread again when they differ.
    fp = tc.fingerprint;
    PELMAR_ASSIGN(answer, conn->Call(ctx, "thread/start", params));
  }
  ThreadAnswer a = readThreadAnswer(answer);
  if (a.id.empty()) return base::Other("codex thread/start answered without a thread id");
  // The record is filled in before it enters the table, so no other thread can see it yet and its
  // mu is not needed.
  auto s = std::make_shared<Session>(clock_);
  s->id = a.id;
  s->cwd = req.cwd;
  s->mode = mode;
  s->model = a.model;
  s->effort = a.effort;
  s->extFP = fp;
  s->meta = std::move(metaCopy);
  s->mcp = req.mcpServers;
  s->roll = std::make_shared<RollTail>(a.id, false);
  {
    std::lock_guard lock(mu_);
    sessions_[a.id] = s;
  }
  sendCommands(a.id);
  acp::NewSessionResponse r;
  r.sessionId = a.id;
  r.configOptions = configOptions(ctx, *s);
  if (r.configOptions->empty()) r.configOptions.reset();
  r.modes = acp::SessionModeState{};
  r.modes->currentModeId = mode;
  r.modes->availableModes = modes();
  return r;
}

// Shared by ResumeSession and LoadSession. A null meta or mcp means "not given": the values stored
// for a known session are used again, and an unknown session gets empty ones. The table is
// consulted twice, before and after the thread/resume call, because mu_ is not held during the
// call.
base::Result<std::shared_ptr<Session>> Agent::attach(const base::Context& ctx, const std::string& id,
                                                     const std::string& cwd, const bj::object* meta,
                                                     const std::vector<acp::McpServer>* mcp) {
  PELMAR_ASSIGN(auto conn, client(ctx));
  std::string mode = chooseMode(meta);
  bj::object useMeta = meta ? *meta : bj::object{};
  std::vector<acp::McpServer> useMcp = mcp ? *mcp : std::vector<acp::McpServer>{};
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      // Lock order is mu_ first, then the session's mu, as in startLocked.
      std::lock_guard sl(it->second->mu);
      if (!meta) useMeta = it->second->meta;
      if (!mcp) useMcp = it->second->mcp;
    }
  }
  auto [approval, sandbox] = modeParams(mode);
  bj::object params{{"threadId", id},
                    {"excludeTurns", true},
                    {"approvalPolicy", approval},
                    {"sandbox", sandboxName(sandbox)},
                    {"developerInstructions", instructions(id, cwd, useMeta)}};
  if (!cwd.empty()) params["cwd"] = cwd;
  std::string fp;
  bj::value answer;
  {
    std::lock_guard al(attachMu_);
    ThreadConfig tc = threadConfig(ctx, *conn, id, cwd, useMeta, useMcp);
    if (tc.config) params["config"] = std::move(*tc.config);
    fp = tc.fingerprint;
    PELMAR_ASSIGN(answer, conn->Call(ctx, "thread/resume", params));
  }
  ThreadAnswer a = readThreadAnswer(answer);
  std::shared_ptr<Session> kept;
  {
    // The record of this thread is brought up to date in place: what runs on
    // it (a prompt's turn, an automatic turn, its sub-agents' tasks, whose
    // records point at it) goes on unchanged.
    std::lock_guard lock(mu_);
    // Looked up afresh: the session may have been closed, added or replaced while the call ran.
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      Session& old = *it->second;
      std::lock_guard sl(old.mu);
      // A sub-agent's record is not updated in place; the code below replaces it with a full
      // record.
      if (old.id == id && !old.sub) {
        old.cwd = a.cwd.empty() ? cwd : a.cwd;
        old.mode = mode;
        old.model = a.model;
        old.effort = a.effort;
        old.extFP = fp;
        old.meta = useMeta;
        old.mcp = useMcp;
        // The thread has just been resumed on this connection, so a waiting resumeAfterRestart
        // finds nothing to do. A mark for another connection stays, because that server still has
        // to resume the thread.
        if (old.resumeOn == conn.get()) old.resumeOn = nullptr;
        if (!old.roll) old.roll = std::make_shared<RollTail>(id, true);
        kept = it->second;
      }
    }
  }
  if (kept) {
    sendCommands(id);
    return kept;
  }
  auto s = std::make_shared<Session>(clock_);
  s->id = id;
  s->cwd = a.cwd.empty() ? cwd : a.cwd;
  s->mode = mode;
  s->model = a.model;
  s->effort = a.effort;
  s->extFP = fp;
  s->meta = std::move(useMeta);
  s->mcp = std::move(useMcp);
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      // A prompt waiting on the old record is resolved through the new one.
      std::lock_guard sl(it->second->mu);
      s->turnID = it->second->turnID;
      // The slot is shared, not moved: finish on either record fills the same one, and Put keeps
      // the first result.
      s->turnDone = it->second->turnDone;
      s->turnConn = it->second->turnConn;
      s->compacts = it->second->compacts;
      s->roll = it->second->roll;
    }
    if (!s->roll) s->roll = std::make_shared<RollTail>(id, true);
    sessions_[id] = s;
  }
  sendCommands(id);
  return s;
}

acp::LoadSessionResponse Agent::attachedAnswer(const base::Context& ctx, Session& s) {
  acp::LoadSessionResponse r;
  r.configOptions = configOptions(ctx, s);
  if (r.configOptions->empty()) r.configOptions.reset();
  r.modes = acp::SessionModeState{};
  {
    // The record is already in the table, where other threads can change its mode.
    std::lock_guard sl(s.mu);
    r.modes->currentModeId = s.mode;
  }
  r.modes->availableModes = modes();
  return r;
}

base::Result<acp::ResumeSessionResponse> Agent::ResumeSession(const base::Context& ctx,
                                                              const acp::ResumeSessionRequest& req) {
  // An empty server list is passed as null, so a known session keeps its stored MCP servers rather
  // than losing them.
  PELMAR_ASSIGN(auto s,
                attach(ctx, req.sessionId, req.cwd, req.Meta(), req.mcpServers.empty() ? nullptr : &req.mcpServers));
  return attachedAnswer(ctx, *s);
}

base::Result<acp::LoadSessionResponse> Agent::LoadSession(const base::Context& ctx,
                                                          const acp::LoadSessionRequest& req) {
  PELMAR_ASSIGN(auto s,
                attach(ctx, req.sessionId, req.cwd, req.Meta(), req.mcpServers.empty() ? nullptr : &req.mcpServers));
  PELMAR_ASSIGN(auto conn, client(ctx));
  // The whole history, oldest first, 50 turns a page.
  bj::array turns;
  std::string cursor;
  // Stops at the first answer without a cursor, and at the latest after 50 pages, which at 50
  // turns each makes 2,500 turns. A failed page fails the load, but the session stays attached.
  for (int page = 0; page < 50; page++) {
    bj::object params{{"threadId", req.sessionId}, {"limit", 50}, {"sortDirection", "asc"}, {"itemsView", "full"}};
    if (page > 0) params["cursor"] = cursor;
    PELMAR_ASSIGN(bj::value r, conn->Call(ctx, "thread/turns/list", params));
    const bj::object* o = r.if_object();
    if (const bj::value* d = o ? o->if_contains("data") : nullptr; d && d->is_array())
      for (const bj::value& t : d->get_array()) turns.push_back(t);
    cursor = str(o, "nextCursor");
    if (cursor.empty()) break;
  }
  replayTurns(ctx, *s, turns);
  return attachedAnswer(ctx, *s);
}

base::Result<acp::ListSessionsResponse> Agent::ListSessions(const base::Context& ctx,
                                                            const acp::ListSessionsRequest& req) {
  PELMAR_ASSIGN(auto conn, client(ctx));
  bj::object params{{"limit", 50}, {"sortKey", "updated_at"}};
  if (req.cwd && !req.cwd->empty()) params["cwd"] = *req.cwd;
  if (req.cursor) params["cursor"] = *req.cursor;
  auto r = conn->Call(ctx, "thread/list", params);
  // Any failure is retried once without the sort key. If that fails too, the first error is the
  // one reported.
  if (!r.ok()) {
    params.erase("sortKey");
    auto again = conn->Call(ctx, "thread/list", params);
    if (!again.ok()) return r.error();
    r = std::move(again);
  }
  acp::ListSessionsResponse out;
  const bj::object* o = r->if_object();
  if (const bj::value* d = o ? o->if_contains("data") : nullptr; d && d->is_array())
    for (const bj::value& tv : d->get_array()) {
      const bj::object* t = tv.if_object();
      if (!t) continue;
      // Skipped threads are not made up for, so a page can hold fewer than 50 sessions and still
      // carry a cursor.
      if (const bj::value* e = t->if_contains("ephemeral"); e && e->is_bool() && e->get_bool()) continue;
      acp::SessionInfo info;
      info.sessionId = str(t, "id");
      info.cwd = str(t, "cwd");
      std::string title = str(t, "name");
      if (title.empty()) title = str(t, "preview");
      info.title = OneLineTitle(title);
      // Whole seconds since the Unix epoch. Boost.JSON may hold an integer as signed or unsigned,
      // so both are accepted; any other type leaves updatedAt unset.
      if (const bj::value* u = t->if_contains("updatedAt"); u && (u->is_int64() || u->is_uint64())) {
        int64_t secs = u->is_int64() ? u->get_int64() : static_cast<int64_t>(u->get_uint64());
        info.updatedAt = base::RFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(secs)), true);
      }
      out.sessions.push_back(std::move(info));
    }
  if (std::string next = str(o, "nextCursor"); !next.empty()) out.nextCursor = next;
  return out;
}

// Closing an unknown session succeeds and does nothing. A known one leaves the table first, so a
// server started from then on does not resume it.
base::Result<acp::Empty> Agent::CloseSession(const base::Context& ctx, const acp::CloseSessionRequest& req) {
  std::shared_ptr<Session> s;
  std::shared_ptr<rpcline::Conn> conn;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(req.sessionId); it != sessions_.end()) {
      s = it->second;
      sessions_.erase(it);
    }
    // Taken directly rather than through client(), which would start a new server just to
    // unsubscribe from it.
    if (rpc_ && !rpc_->Closed()) conn = rpc_;
  }
  // Called without mu_, because the rollout pollers use the session table.
  if (s && s->roll) rollStop(*s->roll);
  if (s && conn) {
    std::string id, turn;
    {
      std::lock_guard sl(s->mu);
      id = s->id;
      // Empty when no turn is known to be running; then only the unsubscribe is sent.
      turn = s->turnID;
    }
    // Failures are ignored: the thread stays in Codex's store either way.
    if (!turn.empty()) (void)conn->Call(ctx, "turn/interrupt", bj::object{{"threadId", id}, {"turnId", turn}});
    (void)conn->Call(ctx, "thread/unsubscribe", bj::object{{"threadId", id}});
  }
  return acp::Empty{};
}

}  // namespace hoxel::codex
