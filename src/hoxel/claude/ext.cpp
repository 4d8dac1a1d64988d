// The adapter's extension methods: the dispatcher, and the methods whose work
// lies here (warm, rewind, holders, takeover, MCP reconnect, transcript
// stat), plus the working-folder notes of a session.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/uuid.h"
#include "hoxel/claude/history.h"
#include "hoxel/claude/rules.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/transcript.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/sysenv/sysenv.h"
#include "platform/proc_info.h"

namespace hoxel::claude {

namespace fs = std::filesystem;

namespace {

// The answer of methods that have nothing to report: an empty JSON object rather than null.
bj::value empty() { return bj::object{}; }

// Lets a typed result leave the dispatcher: an error passes through unchanged, a value is encoded
// as JSON.
template <typename T>
base::Result<bj::value> encoded(base::Result<T> r) {
  if (!r.ok()) return r.error();
  return acp::Encode(*r);
}

// Whether a process still looks like the holder its session file named: a
// Claude Code program (by its executable or command line) that started no
// later than the file was written. A pid reused since by another program
// fails this, so it is never terminated.
bool stillHolder(int pid, std::chrono::system_clock::time_point written) {
  auto info = platform::InspectProcess(pid);
  // A process that cannot be inspected is not taken for the holder, so in doubt it is left alone.
  if (!info.ok()) return false;
  auto claude = [](const std::string& s) { return base::ToLower(s).find("claude") != std::string::npos; };
  bool program = claude(info->exe);
  // Only the first two arguments count. They cover a script run by an interpreter, such as `node
  // …/claude/cli.js`, while a later argument may mention "claude" merely as a file name.
  for (size_t i = 0; i < info->cmdline.size() && i < 2 && !program; ++i) program = claude(info->cmdline[i]);
  // A process started at 10:05 cannot have written a file at 10:00, so it must have received the
  // pid later.
  return program && info->started <= written;
}

}  // namespace

// Dispatches by method name. Every branch but usage decodes its parameters first and returns that
// error before touching a session; branches that need a session then return lookup's error as it
// is. An unknown name ends in MethodNotFound.
base::Result<bj::value> Agent::HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                     const bj::value& params) {
  // Looks the session of a request up.
  auto sessionOf = [this](const std::string& id) { return lookup(id); };

  if (method == acpx::kUsage) return encoded(usage(ctx));
  if (method == acpx::kWarm) {
    auto req = acp::DecodeParams<acpx::WarmRequest>(params);
    if (!req.ok()) return req.error();
    auto s = sessionOf(req->sessionId);
    if (!s.ok()) return s.error();
    // The answer waits for ensure, so a child that cannot be started is reported here and not
    // first at the next prompt.
    if (auto st = (*s)->ensure(ctx); !st.ok()) return st.error();
    return empty();
  }
  if (method == acpx::kRewind) {
    auto req = acp::DecodeParams<acpx::RewindRequest>(params);
    if (!req.ok()) return req.error();
    return rewind(*req);
  }
  if (method == acpx::kHolders) {
    auto req = acp::DecodeParams<acpx::HoldersRequest>(params);
    if (!req.ok()) return req.error();
    bj::array list;
    for (const auto& h : holdersOf(req->sessionId)) list.push_back(acp::Encode(h.holder));
    // With none the list goes out as null.
    return bj::value(bj::object{{"holders", list.empty() ? bj::value(nullptr) : bj::value(std::move(list))}});
  }
  if (method == acpx::kComplete) {
    auto req = acp::DecodeParams<acpx::CompleteRequest>(params);
    if (!req.ok()) return req.error();
    auto text = complete(ctx, req->prompt);
    if (!text.ok()) return text.error();
    acpx::CompleteResponse r;
    r.text = *text;
    return acp::Encode(r);
  }
  if (method == acpx::kTakeover) {
    auto req = acp::DecodeParams<acpx::TakeoverRequest>(params);
    if (!req.ok()) return req.error();
    return takeover(ctx, *req);
  }
  if (method == acpx::kWithdraw) {
    auto req = acp::DecodeParams<acpx::WithdrawRequest>(params);
    if (!req.ok()) return req.error();
    auto s = sessionOf(req->sessionId);
    if (!s.ok()) return s.error();
    acpx::WithdrawResponse r;
    r.withdrawn = (*s)->withdraw(ctx, req->messageIds);
    return acp::Encode(r);
  }
  if (method == acpx::kTaskStop) {
    auto req = acp::DecodeParams<acpx::TaskStopRequest>(params);
    if (!req.ok()) return req.error();
    auto s = sessionOf(req->sessionId);
    if (!s.ok()) return s.error();
    if (auto st = (*s)->stopTask(ctx, req->taskId); !st.ok()) return st.error();
    return empty();
  }
  if (method == acpx::kTaskBackground) {
    auto req = acp::DecodeParams<acpx::TaskBackgroundRequest>(params);
    if (!req.ok()) return req.error();
    auto s = sessionOf(req->sessionId);
    if (!s.ok()) return s.error();
    auto b = (*s)->backgroundTool(ctx, req->toolCallId);
    if (!b.ok()) return b.error();
    acpx::TaskBackgroundResponse r;
    r.backgrounded = *b;
    return acp::Encode(r);
  }
  if (method == acpx::kAllowRules) {
    auto req = acp::DecodeParams<acpx::AllowRulesRequest>(params);
    if (!req.ok()) return req.error();
    auto s = sessionOf(req->sessionId);
    if (!s.ok()) return s.error();
    std::string dir;
    {
      // The folder is copied under the lock, and the rules are then written without holding it, so
      // other work on the session is not held up.
      std::lock_guard lock((*s)->mu);
      dir = (*s)->cwd;
    }
    if (auto st = addAllowRules(dir, req->rules); !st.ok()) return st.error();
    return empty();
  }
  if (method == acpx::kMCPReconnect) {
    auto req = acp::DecodeParams<acpx::MCPReconnectRequest>(params);
    if (!req.ok()) return req.error();
    // Not wrapped in encoded: failures of the children are reported inside the response, so the
    // call itself succeeds.
    return acp::Encode(mcpReconnect(ctx, req->server));
  }
  if (method == acpx::kTranscriptStat) {
    auto req = acp::DecodeParams<acpx::TranscriptStatRequest>(params);
    if (!req.ok()) return req.error();
    return encoded(transcriptStat(*req));
  }
  if (method == acpx::kSteering) {
    auto req = acp::DecodeParams<acpx::SteerRequest>(params);
    if (!req.ok()) return req.error();
    auto s = sessionOf(req->sessionId);
    if (!s.ok()) return s.error();
    auto outcome = (*s)->steer(req->prompt, req->messageId, req->now);
    if (!outcome.ok()) return outcome.error();
    acpx::SteerResponse r;
    r.outcome = *outcome;
    return acp::Encode(r);
  }
  return jsonrpc::MethodNotFound(method);
}

// Moves the session back to before a message by giving it a new id and a fork point; no transcript
// is changed here. The child is stopped, and the fork is left pending in the session's fields and
// returned to the caller.
base::Result<bj::value> Agent::rewind(const acpx::RewindRequest& req) {
  // The session, with no turn running.
  auto found = lookup(req.sessionId);
  if (!found.ok()) return found.error();
  auto s = *found;
  std::string oldID, dir;
  session::pending pend;
  {
    // The turn check and the copies belong to one moment, hence one lock. It is released before
    // the transcript is searched.
    std::lock_guard lock(s->mu);
    if (s->turn) return jsonrpc::InvalidRequest(bj::value("cannot rewind while a turn is running"));
    oldID = s->id;
    pend = s->pendingLocked();
    dir = s->cwd;
  }
  // A session rewound or forked before and not started since still reads
  // its source's transcript.
  std::string source = pend.forkFrom.empty() ? oldID : pend.forkFrom;
  auto path = findTranscript(projectsDir(), source, dir);
  if (!path.ok()) return path.error();
  // The parent of the message in the transcript.
  auto point = parentOf(*path, req.messageId);
  if (!point.ok()) return point.error();
  // Two cases must stay apart: a message that is absent is an error, while a message found without
  // a parent is the first one and leads to a fresh start below.
  if (!point->found)
    return jsonrpc::InvalidParams(
        bj::object{{"messageId", req.messageId}, {"error", "message not found in transcript"}});
  // The session takes a new id and forks at that parent (or starts afresh); its child stops.
  std::string newID = pelmar::base::NewUUID();
  acpx::PendingFork fork;
  std::shared_ptr<proc> old;
  {
    std::lock_guard lock(s->mu);
    if (s->p) {
      old = s->p;
      // s->p stays set. Marking the process as exiting makes liveProcs skip it, while holdersOf
      // still counts it among our own children.
      s->exiting = old;
    }
    // The new conversation keeps everything up to the parent. Rewinding to message C in A, B, C
    // forks at B; rewinding to A, which has no parent, takes the other branch.
    if (!point->parent.empty()) {
      s->fresh = false;
      s->forkFrom = source;
      s->forkAt = point->parent;
      fork.from = source;
      fork.at = point->parent;
    } else {
      // Fork fields left from an earlier rewind have to go, or the fresh session would still point
      // at its old source.
      s->fresh = true;
      s->forkFrom.clear();
      s->forkAt.clear();
    }
    s->id = newID;
  }
  // The stop is handed over so the answer need not wait for the child to end. The captured pointer
  // keeps the process object alive until then.
  if (old) runAlways([old] { old->stop(); });
  {
    // mu_ is taken only after s->mu has been released, so the two locks are not nested here. The
    // new id is registered before the caller learns it.
    std::lock_guard lock(mu_);
    // Erased only while the old id still leads to this session, so that another one registered
    // under it is not lost.
    if (auto it = sessions_.find(oldID); it != sessions_.end() && it->second == s) sessions_.erase(it);
    sessions_[newID] = s;
  }
  return bj::value(bj::object{{"sessionId", newID}, {"fork", acp::Encode(fork)}});
}

// Returns each session once, even if it is registered under two ids, as it is after a takeover by
// fork. The copy lets callers lock the individual sessions with mu_ already released.
std::vector<std::shared_ptr<Agent::session>> Agent::allSessions() {
  std::vector<std::shared_ptr<session>> all;
  std::lock_guard lock(mu_);
  for (auto& [id, s] : sessions_)
    if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  return all;
}

// Picks the children that can still take a request: present, not on their way out and not ended.
// The returned pointers keep them alive, though one may still end before it is used.
std::vector<std::shared_ptr<proc>> Agent::liveProcs() {
  std::vector<std::shared_ptr<proc>> live;
  for (auto& s : allSessions()) {
    std::lock_guard lock(s->mu);
    if (s->p && !s->exiting && !s->p->done()) live.push_back(s->p);
  }
  return live;
}

// Finds processes outside this agent that have the session open, judging by the files in the
// "sessions" folder beside the projects folder. A file that is unreadable, malformed or about
// another session is passed over without an error.
std::vector<Agent::holderFile> Agent::holdersOf(const std::string& sessionID) {
  std::vector<holderFile> out;
  if (sessionID.empty()) return out;
  // The session files of running claude processes.
  fs::path dir = fs::path(projectsDir()).parent_path() / "sessions";
  std::vector<fs::path> files;
  std::error_code ec;
  // The error code keeps a missing folder from throwing; the list is then simply empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".json") files.push_back(it->path());
  // Directory order is unspecified, so sorting gives the holders a stable order.
  std::sort(files.begin(), files.end());
  // Our own children are not holders.
  std::set<int> own;
  for (auto& s : allSessions()) {
    std::lock_guard lock(s->mu);
    // A child can be starting, running or being stopped; leaving one of these out would report our
    // own process as a foreign holder.
    for (const auto* c : {&s->p, &s->spawning, &s->exiting})
      if (*c) own.insert((*c)->pid());
  }
  // A file naming the session, of a live process that is not ours.
  for (const auto& f : files) {
    auto text = base::ReadFile(f);
    // A plain search for the id spares parsing files that cannot match. The exact comparison
    // follows once the fields are read.
    if (!text.ok() || text->find(sessionID) == std::string::npos) continue;
    boost::system::error_code pec;
    auto v = bj::parse(*text, pec);
    if (pec || !v.is_object()) continue;
    const auto& o = v.as_object();
    auto* pidv = o.if_contains("pid");
    if (!pidv || !pidv->is_int64()) continue;
    bool texts = true;
    // These fields may be absent or null, but a value of any other type disqualifies the whole
    // file.
    for (const char* k : {"sessionId", "cwd", "name", "status"})
      if (auto* m = o.if_contains(k); m && !m->is_string() && !m->is_null()) texts = false;
    if (!texts || base::json::StringAt(o, "sessionId") != sessionID) continue;
    int64_t pid = pidv->as_int64();
    // The range is checked before the cast to int: a larger number would turn into a different
    // pid, and 0 or a negative one would address process groups when signalled.
    if (pid <= 0 || pid > INT32_MAX || pid == ::getpid() || own.count(static_cast<int>(pid))) continue;
    if (!sysenv::PidAlive(static_cast<int>(pid))) continue;
    struct stat st {};
    // The file may have disappeared since it was read. Without its time, stillHolder would have
    // nothing to compare, so the entry is dropped.
    if (::stat(f.c_str(), &st) != 0) continue;
    holderFile h;
    h.holder.pid = pid;
    h.holder.name = base::json::StringAt(o, "name");
    h.holder.status = base::json::StringAt(o, "status");
    h.holder.cwd = base::json::StringAt(o, "cwd");
    // Seconds and nanoseconds are joined and converted to the clock's own tick, so the value can
    // be compared with a process's start time.
    h.written = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    out.push_back(std::move(h));
  }
  return out;
}

// Offers two ways out when another process has the session: "fork" leaves that process alone and
// continues under a new id, "kill" ends it and keeps the id. Any other action is refused as
// invalid parameters.
base::Result<bj::value> Agent::takeover(const base::Context& ctx, const acpx::TakeoverRequest& req) {
  auto found = lookup(req.sessionId);
  if (!found.ok()) return found.error();
  auto s = *found;
  std::string cur;
  {
    std::lock_guard lock(s->mu);
    cur = s->id;
  }
  if (req.action == "fork") {
    // Our own child still runs under the old id, so it is ended before the id changes. The call is
    // made without holding s->mu.
    s->kill();
    std::string newID = pelmar::base::NewUUID();
    {
      std::lock_guard lock(s->mu);
      s->fresh = false;
      s->forkFrom = cur;
      // With no message given, the fork is not tied to a point in the source, unlike a rewind,
      // which names one.
      s->forkAt.clear();
      s->id = newID;
    }
    {
      std::lock_guard lock(mu_);
      // The old id stays registered, so both ids lead to the same session.
      sessions_[newID] = s;
    }
    acpx::TakeoverResponse r;
    r.sessionId = newID;
    return acp::Encode(r);
  }
  if (req.action == "kill") {
    std::vector<int> ended;
    for (const auto& h : holdersOf(cur)) {
      int pid = static_cast<int>(h.holder.pid);
      // The process is examined again right before the signal, since its pid may have passed to
      // another program after the file was written.
      if (!stillHolder(pid, h.written)) {
        if (log_) log_("takeover: pid " + std::to_string(pid) + " is no longer the session's holder; left alone");
        continue;
      }
      sysenv::TerminatePid(pid);
      ended.push_back(pid);
    }
    // One deadline covers all the processes. If the first uses up the time, the next is checked
    // once and not waited for.
    auto deadline = std::chrono::steady_clock::now() + opts_.timing.holderExit;
    for (int pid : ended) {
      while (sysenv::PidAlive(pid) && std::chrono::steady_clock::now() < deadline)
        if (!ctx.Wait(opts_.timing.holderPoll)) return ctx.Err().error();
      // The loop ends either because the process is gone or because time ran out, so its state has
      // to be asked once more.
      if (sysenv::PidAlive(pid))
        return base::Error(base::Kind::kTimeout,
                           base::Format(std::string(i18n::T("pid %d 没有退出", "pid %d didn't exit")), pid));
    }
    acpx::TakeoverResponse r;
    // The id does not change here. With no holder found, the takeover succeeds at once.
    r.sessionId = cur;
    return acp::Encode(r);
  }
  return jsonrpc::InvalidParams(bj::object{{"action", req.action}});
}

acpx::MCPReconnectResponse Agent::mcpReconnect(const base::Context& ctx, const std::string& server) {
  // One process after another.
  acpx::MCPReconnectResponse r;
  // Holds only the latest failure. With no live process it stays empty, and the response then
  // shows zero reconnected and no error.
  std::string lastErr;
  for (auto& p : liveProcs()) {
    // Each process gets the full limit of its own, bounded by ctx, so one that hangs does not use
    // up the time of those after it.
    auto limited = base::Context::WithTimeout(ctx, opts_.timing.mcpReconnect);
    auto ans = p->control(limited, bj::object{{"subtype", "mcp_reconnect"}, {"serverName", server}});
    if (ans.ok())
      ++r.reconnected;
    else
      lastErr = ans.error().Message();
  }
  // An error only when no process reconnected.
  if (r.reconnected == 0) r.error = lastErr;
  return r;
}

// Reports the size and time of a session's transcript and, when since is zero or more, the user
// texts from that byte offset on. A negative since asks for the figures alone.
base::Result<acpx::TranscriptStatResponse> Agent::transcriptStat(const acpx::TranscriptStatRequest& req) {
  auto path = findTranscript(projectsDir(), req.sessionId, req.cwd);
  if (!path.ok()) return path.error();
  // Size and modification time.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return base::FromErrno(errno, "stat " + *path);
  acpx::TranscriptStatResponse r;
  r.size = st.st_size;
  // Milliseconds since the epoch: 12 s and 345678901 ns give 12345. The cast comes before the
  // multiplication so that it is done in 64 bits.
  r.modTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // The user texts added since the offset asked for.
  if (req.since >= 0) r.newUserTexts = userTextsFrom(*path, req.since);
  return r;
}

// --- working folders ---

void Agent::session::noteWorkdir(const std::string& dir) {
  // Nothing is noted while a transcript replays.
  if (dir.empty()) return;
  {
    std::lock_guard lock(mu);
    if (replaying) return;
  }
  // The folder as resolved on disk.
  std::error_code ec;
  // The path as given is the fallback when it cannot be resolved, for instance because the folder
  // no longer exists.
  std::string resolved = dir;
  if (auto c = fs::canonical(dir, ec); !ec) resolved = c.string();
  // Only a change is noted.
  {
    // Resolving the path touches the disk and is therefore done between the two locked sections.
    // Comparing and storing share one lock, so two threads noting the same folder send a single
    // update.
    std::lock_guard lock(mu);
    if (resolved == workdir) return;
    workdir = resolved;
  }
  // Sent after the lock is released, so the session is not held while the client is told.
  update(infoUpdate(bj::object{{"workdir", resolved}}));
}

// Follows the session into and out of a worktree by reading the new folder from the tool's result.
// Other tools, and results that are no object, are ignored.
void Agent::session::workdirFromTool(const std::string& tool, const bj::value* toolUseResult) {
  const char* key = tool == "EnterWorktree" ? "worktreePath" : tool == "ExitWorktree" ? "restoredCwd" : nullptr;
  if (!key || !toolUseResult || !toolUseResult->is_object()) return;
  auto* v = toolUseResult->as_object().if_contains(key);
  if (v && !v->is_string() && !v->is_null()) return;  // the record does not read
  // A missing or null field becomes an empty string, which noteWorkdir ignores, so the last known
  // folder stays.
  noteWorkdir(v && v->is_string() ? std::string(v->as_string()) : std::string());
}

}  // namespace hoxel::claude
