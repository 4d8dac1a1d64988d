// Prompts as Codex turns, the slash commands /clear and /compact, cancelling,
// and the extension methods: steering, rewinding, one-shot completion,
// takeover and plan usage.
#include <stdlib.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/scope.h"
#include "base/text.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/rollout.h"
#include "hoxel/codex/texts.h"
#include "hoxel/codex/wire.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/rpcline/rpcline.h"

namespace hoxel::codex {

namespace {

// How many given-up turn ids a session remembers.
constexpr size_t kAbandonedKept = 64;
// The end of a one-shot run's output kept for its error text.
constexpr size_t kExecOutputKept = 64 * 1024;

std::string noFileScheme(std::string_view uri) {
  if (uri.rfind("file://", 0) == 0) uri.remove_prefix(7);
  return std::string(uri);
}

// ACP content blocks as Codex user inputs.
bj::array toInputs(const std::vector<acp::ContentBlock>& blocks) {
  bj::array out;
  for (const acp::ContentBlock& b : blocks) {
    if (b.type == "text") {
      out.push_back({{"type", "text"}, {"text", b.text.value_or("")}});
    } else if (b.type == "image") {
      // The prefix test also matches https. An image at a web address is passed by reference; any
      // other is inlined as a data URL, so mimeType image/png with data AAAA gives
      // data:image/png;base64,AAAA.
      if (b.uri && b.uri->rfind("http", 0) == 0)
        out.push_back({{"type", "image"}, {"url", *b.uri}});
      else
        out.push_back(
            {{"type", "image"}, {"url", "data:" + b.mimeType.value_or("") + ";base64," + b.data.value_or("")}});
    } else if (b.type == "resource_link") {
      out.push_back({{"type", "text"}, {"text", "@" + noFileScheme(b.uri.value_or(""))}});
    } else if (b.type == "resource" && b.resource && b.resource->text) {
      // Embedded text is sent along with its path. A resource without text matches no branch and
      // adds nothing.
      out.push_back(
          {{"type", "text"},
           {"text", base::Format("<file path=%q>\n%s\n</file>", noFileScheme(b.resource->uri), *b.resource->text)}});
    }
  }
  // The input array is never empty: a prompt of which no block could be used still yields one
  // empty text.
  if (out.empty()) out.push_back({{"type", "text"}, {"text", ""}});
  return out;
}

// "clear" or "compact" when the prompt is that slash command alone, else empty.
std::string slashCommand(const std::vector<acp::ContentBlock>& blocks) {
  // The command must be the only block and, once trimmed, the whole text. "/compact now", or
  // "/clear" next to an attachment, is an ordinary prompt.
  if (blocks.size() != 1 || blocks[0].type != "text") return "";
  std::string t = base::TrimSpace(blocks[0].text.value_or(""));
  if (t == "/clear") return "clear";
  if (t == "/compact") return "compact";
  return "";
}

acp::PromptResponse stop(std::string reason) {
  acp::PromptResponse out;
  out.stopReason = std::move(reason);
  return out;
}

}  // namespace

// Runs one prompt and returns when its turn has ended or was cancelled. It claims the session by
// storing a TurnSlot in turnDone, starts the turn or the compaction, then blocks on that slot.
// Calls to the server are made without s->mu held, so each later step under the lock first
// compares turnDone with its own slot.
base::Result<acp::PromptResponse> Agent::Prompt(const base::Context& ctx, const acp::PromptRequest& req) {
  PELMAR_ASSIGN(auto s, session(req.sessionId));
  PELMAR_ASSIGN(auto conn, client(ctx));
  // On a server just started, the thread must be back on it before its turn.
  PELMAR_TRY(resumeAfterRestart(ctx, *conn, *s));
  std::string command = slashCommand(req.prompt);
  bool waiting;
  {
    std::lock_guard sl(s->mu);
    waiting = s->turnDone != nullptr;
  }
  // A session seen busy gets neither a new thread nor a refresh under its running turn. This is
  // only a first look, as the lock has been released since; the claim below decides.
  if (!waiting) {
    if (command == "clear") return clear(ctx, *conn, *s);
    refreshExt(ctx, *conn, *s);
  }

  auto slot = std::make_shared<TurnSlot>();
  std::string id, mode, model, effort;
  {
    std::lock_guard sl(s->mu);
    // The test and the claim share one lock, so of two prompts arriving together one takes the
    // session and the other is refused.
    if (s->turnDone) return jsonrpc::InvalidRequest(bj::value("a turn is already running; use _session/steering"));
    s->turnDone = slot;
    s->turnConn = conn.get();
    // What the previous turn left behind is reset in the same step as the claim. A cancel flag
    // still set would make this prompt interrupt its own turn at once.
    s->cancel = false;
    s->interruptOn.reset();
    s->early.reset();
    // Copied while locked, so the whole request is built from one state of the session even if the
    // mode or model changes meanwhile.
    id = s->id;
    mode = s->mode;
    model = s->model;
    effort = s->effort;
  }
  // Gives the session back when no turn came about. The comparison keeps it from releasing a slot
  // that another prompt has claimed since.
  auto idle = [&] {
    std::lock_guard sl(s->mu);
    if (s->turnDone == slot) {
      s->turnDone.reset();
      s->turnConn = nullptr;
    }
  };
  // The start call outlives the prompt's request: a cancel meanwhile is
  // remembered and the turn interrupted once its id is known (the answer of
  // turn/start, or turn/started), instead of the turn running on unasked. A
  // start not answered within the interrupt's limit after a cancel is given up.
  base::Context callCtx = base::Context::WithCancel(base::Context::Background());
  uint64_t armed = ctx.OnCancel(
      [this, callCtx] { (void)clock_->AfterFunc(callCtx, timing_.interrupt, [callCtx] { callCtx.Cancel(); }); });
  // Runs on each return path. The callback is removed from ctx, which may outlive this prompt, and
  // the call context that the timer was given is cancelled with it.
  struct Disarm {
    const base::Context& ctx;
    base::Context call;
    uint64_t token;
    ~Disarm() {
      ctx.RemoveOnCancel(token);
      call.Cancel();
    }
  } disarm{ctx, callCtx, armed};
  // The session is released first, so the next prompt can be accepted. A start that failed after
  // the client cancelled is reported as a cancelled stop and not as an error.
  auto startFailed = [&](const base::Error& err) -> base::Result<acp::PromptResponse> {
    idle();
    if (ctx.Done()) return stop("cancelled");
    return err;
  };
  // A prompt cancelled before anything was sent starts nothing.
  if (ctx.Done()) return startFailed(base::Canceled());
  // Stays empty for a compaction; the cancel path below then looks for the id in s->turnID.
  std::string turnId;
  if (command == "compact") {
    // The compaction's turn id comes with its turn/started.
    if (auto r = conn->Call(callCtx, "thread/compact/start", bj::object{{"threadId", id}}); !r.ok())
      return startFailed(r.error());
  } else {
    // Approval and sandbox go with each turn, so the mode read at the claim is the one this turn
    // runs under.
    auto [approval, sandbox] = modeParams(mode);
    bj::object params{
        {"threadId", id}, {"input", toInputs(req.prompt)}, {"approvalPolicy", approval}, {"sandboxPolicy", sandbox}};
    // The client's own message id goes along with the input; rewind is later asked for a message
    // by such an id, which findTurn looks up.
    if (req.messageId && !req.messageId->empty()) params["clientUserMessageId"] = *req.messageId;
    // An empty model or effort is left out of the request instead of being sent as an empty
    // string.
    if (!model.empty()) params["model"] = model;
    if (!effort.empty()) params["effort"] = effort;
    auto started = conn->Call(callCtx, "turn/start", params);
    if (!started.ok()) return startFailed(started.error());
    // An answer without a turn object is no failure here: turnId stays empty, and the wait goes by
    // the slot, not by the id.
    if (const bj::object* o = started->if_object())
      if (const bj::value* t = o->if_contains("turn"); t && t->is_object()) turnId = str(&t->get_object(), "id");
    std::optional<TurnResult> early;
    {
      std::lock_guard sl(s->mu);
      // The id is recorded only while the session is still this prompt's and has none yet, so an
      // id set by then is left alone.
      if (s->turnDone == slot && s->turnID.empty()) {
        s->turnID = turnId;
        // The turn may have ended before its id was known here.
        if (s->early && s->early->id == turnId) early = std::move(s->early);
        s->early.reset();
      }
    }
    // The result was held back because its id could not be matched yet. If turn t1 ends before the
    // answer naming t1 is handled, early->id equals turnId and the end is played through finish
    // now. Without this the wait below would be for an end that has already passed. Both calls are
    // made after s->mu is released.
    if (early) {
      s->withdrawRequests();
      s->finish(early->id, early->status, early->errMessage, early->errDetails);
    }
  }

  // Agent::Cancel sets this flag without ending ctx, so a cancel that came during the start call
  // has to be looked for here.
  bool cancelledEarly;
  {
    std::lock_guard sl(s->mu);
    cancelledEarly = s->cancel;
  }
  std::optional<TurnResult> r;
  // Wait yields nothing when ctx ends first. Both ways of cancelling, the flag and the context,
  // thus meet in the branch below.
  if (!cancelledEarly) r = slot->Wait(ctx);
  if (!r) {
    // The client cancelled: interrupt the turn and wait a while for its end.
    {
      std::lock_guard sl(s->mu);
      // Covers a compaction, and a start answer without an id: turn/started may have supplied it
      // by now. The slot check avoids picking up the id of another prompt's turn.
      if (turnId.empty() && s->turnDone == slot) turnId = s->turnID;
      // Its id not known yet: turn/started interrupts it.
      if (turnId.empty() && s->turnDone == slot) s->interruptOn = conn;
    }
    if (!turnId.empty()) {
      // Built on a background context, because ctx may already be cancelled and could not carry
      // another call.
      base::Context ictx = base::Context::WithTimeout(base::Context::Background(), timing_.interrupt);
      (void)conn->Call(ictx, "turn/interrupt", bj::object{{"threadId", id}, {"turnId", turnId}});  // outcome unused
    }
    // This limit starts once the interrupt call has returned, so a cancelled prompt may wait for
    // both limits one after the other.
    base::Context wctx = base::Context::WithTimeout(base::Context::Background(), timing_.cancelGiveUp);
    if (!slot->Wait(wctx)) {
      bool gaveUp = false;
      {
        std::lock_guard sl(s->mu);
        // The turn may have ended between the wait running out and this lock. The slot is then no
        // longer ours and there is nothing to give up.
        if (s->turnDone == slot) {
          s->interruptOn.reset();
          // The turn may still run in Codex: its late notifications must not
          // end or claim the next prompt's turn.
          if (!s->turnID.empty()) s->abandoned.insert(s->turnID);
          // One id is added at a time, so removing one is enough to keep the bound: 65 entries go
          // back to 64.
          if (s->abandoned.size() > kAbandonedKept) s->abandoned.erase(s->abandoned.begin());
          // Releasing the slot lets the next prompt in. The turn id must be cleared with it, since
          // a prompt records the id from its start answer only when none is set.
          s->turnDone.reset();
          s->turnConn = nullptr;
          s->turnID.clear();
          s->early.reset();
          gaveUp = true;
        }
      }
      // Called after the lock is released, and only by the path that gave the turn up.
      if (gaveUp) s->withdrawRequests();
    }
    // The client asked for a cancel, so this is the answer even if the slot delivered another
    // result while waiting.
    return stop("cancelled");
  }
  bool cancelled;
  {
    std::lock_guard sl(s->mu);
    // Read again, as a cancel may have come during the wait. Under the same lock a compaction's
    // turn is noted by message id: its start call carries no message, so rewind could not find it
    // in the thread's user messages.
    cancelled = s->cancel;
    if (command == "compact" && req.messageId && !req.messageId->empty() && !r->id.empty())
      s->compacts[*req.messageId] = r->id;
  }
  // A turn that fails after a cancel is reported as cancelled. Otherwise message and details are
  // joined by a line break, and "turn failed" stands in for an empty message.
  if (r->status == "failed") {
    if (cancelled) return stop("cancelled");
    std::string text = r->errMessage.value_or("");
    if (!text.empty() && !r->errDetails.empty()) text += "\n" + r->errDetails;
    if (text.empty()) text = "turn failed";
    // The readable text travels in the error's data; the error message itself is the fixed
    // "Internal error".
    bj::value data = {{"message", text}};
    return jsonrpc::MakeError(jsonrpc::kInternalError, "Internal error", &data);
  }
  // An interrupted turn counts as cancelled whoever interrupted it. Each status other than
  // "failed" and "interrupted" ends the prompt normally.
  return stop(r->status == "interrupted" ? "cancelled" : "end_turn");
}

// Carries out /clear by starting a new thread with the session's directory, mode, model, meta and
// MCP servers, then pointing the same Session object at it. No turn runs. Prompt calls this only
// after seeing no turn in progress.
base::Result<acp::PromptResponse> Agent::clear(const base::Context& ctx, rpcline::Conn& conn, Session& s) {
  std::string old, cwd, mode, model;
  bj::object meta;
  std::vector<acp::McpServer> mcp;
  {
    std::lock_guard sl(s.mu);
    old = s.id;
    cwd = s.cwd;
    mode = s.mode;
    model = s.model;
    meta = s.meta;
    mcp = s.mcp;
  }
  auto [approval, sandbox] = modeParams(mode);
  bj::object params{{"cwd", cwd},
                    {"approvalPolicy", approval},
                    {"sandbox", sandboxName(sandbox)},
                    {"developerInstructions", instructions("", cwd, meta)}};
  if (!model.empty()) params["model"] = model;
  std::string fp;
  bj::value answer;
  {
    // Held from building the configuration until the thread is started from it, so no other holder
    // of attachMu_ gets in between the two.
    std::lock_guard al(attachMu_);
    ThreadConfig tc = threadConfig(ctx, conn, "", cwd, meta, mcp);
    if (tc.config) params["config"] = std::move(*tc.config);
    fp = tc.fingerprint;
    PELMAR_ASSIGN(answer, conn.Call(ctx, "thread/start", params));
  }
  const bj::object* ao = answer.if_object();
  const bj::value* tv = ao ? ao->if_contains("thread") : nullptr;
  std::string fresh = str(tv ? tv->if_object() : nullptr, "id");
  // Nothing in the session has changed up to here, so a failed start leaves it on its old thread.
  if (fresh.empty()) return base::Other("codex thread/start answered without a thread id");

  // Addressed to the old id, the one the client knows; the new one is in the _meta member.
  send(old, {{"sessionUpdate", "session_info_update"},
             {"_meta", bj::object{{"hoxel", bj::object{{"sessionId", fresh}, {"cleared", true}}}}}});
  // The table needs a shared_ptr while this method was given a reference. The pointer comparison
  // makes sure that the entry under the old id is this very object; if it is not, self stays null
  // and no entry is added.
  std::shared_ptr<Session> self;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(old); it != sessions_.end() && it->second.get() == &s) self = it->second;
  }
  {
    // The id and the configuration's fingerprint change together. Compaction turns and items
    // belong to the old thread and would be wrong for the new one.
    std::lock_guard sl(s.mu);
    s.id = fresh;
    s.extFP = fp;
    s.compacts.clear();
    s.items.clear();
  }
  if (std::shared_ptr<RollTail> t = s.roll) {
    // The cells of the new thread are in its own rollout file, read from its start.
    std::lock_guard l(t->mu);
    t->thread = fresh;
    t->path.clear();
    t->off = 0;
    t->fromEnd = false;
    t->lastLook.reset();
  }
  if (self) {
    // The old id stays in the table, so the client may go on using it.
    std::lock_guard lock(mu_);
    sessions_[fresh] = self;
  }
  (void)conn.Call(ctx, "thread/unsubscribe", bj::object{{"threadId", old}});  // outcome unused
  return stop("end_turn");
}

// Adds input to the running turn. The outcome tells the client what became of it: injected, to be
// held because this turn takes no input, or to be sent as a prompt because no such turn is
// running.
base::Result<acpx::SteerResponse> Agent::steer(const base::Context& ctx, const acpx::SteerRequest& req) {
  PELMAR_ASSIGN(auto s, session(req.sessionId));
  acpx::SteerResponse out;
  std::string turn, thread;
  {
    // Read under one lock, so the turn and the thread belong together even if /clear is replacing
    // the thread.
    std::lock_guard sl(s->mu);
    turn = s->turnID;
    thread = s->id;
  }
  if (turn.empty()) {
    out.outcome = acpx::kPromptRequired;
    return out;
  }
  PELMAR_ASSIGN(auto conn, client(ctx));
  bj::object params{{"threadId", thread}, {"expectedTurnId", turn}, {"input", toInputs(req.prompt)}};
  if (!req.messageId.empty()) params["clientUserMessageId"] = req.messageId;
  auto r = conn->Call(ctx, "turn/steer", params);
  if (r.ok()) {
    out.outcome = acpx::kInjected;
    return out;
  }
  // The turn may have ended while the call was under way. If the session's turn id has changed,
  // the failure means a new prompt is required, whatever the error says.
  bool same;
  {
    std::lock_guard sl(s->mu);
    same = s->turnID == turn;
  }
  // The error is recognised by its text, so case is removed first: "ActiveTurnNotSteerable" is
  // then found too.
  std::string text = base::ToLower(r.error().Message());
  if (same &&
      (text.find("cannot steer") != std::string::npos || text.find("activeturnnotsteerable") != std::string::npos)) {
    out.outcome = acpx::kHold;
    return out;
  }
  // The order of the tests matters. "cannot steer active turn" also contains "active turn" and
  // must be caught above as a hold. What remains with these words, such as "no active turn", asks
  // for a prompt; other errors on an unchanged turn are returned as they are.
  if (same && text.find("active turn") == std::string::npos) return r.error();
  out.outcome = acpx::kPromptRequired;
  return out;
}

// Finds the turn that holds the user message with this client id, going from the newest turn
// backwards. It reads at most 100 pages of 50, so 5000 turns, which also ends the loop if the
// server keeps returning a cursor.
base::Result<std::string> Agent::findTurn(const base::Context& ctx, rpcline::Conn& conn, const std::string& threadId,
                                          const std::string& messageId) {
  std::string cursor;
  for (int page = 0; page < 100; page++) {
    bj::object params{{"threadId", threadId}, {"limit", 50}, {"sortDirection", "desc"}, {"itemsView", "full"}};
    // The first request goes without a cursor, as there is none until a page has been answered.
    if (page > 0) params["cursor"] = cursor;
    PELMAR_ASSIGN(bj::value r, conn.Call(ctx, "thread/turns/list", params));
    const bj::object* o = r.if_object();
    if (const bj::value* d = o ? o->if_contains("data") : nullptr; d && d->is_array())
      for (const bj::value& t : d->get_array()) {
        const bj::object* turn = t.if_object();
        const bj::value* items = turn ? turn->if_contains("items") : nullptr;
        // A turn without an item list is passed over, and the search goes on with the next.
        if (!items || !items->is_array()) continue;
        for (const bj::value& item : items->get_array()) {
          const bj::object* io = item.if_object();
          // A message without a client id is nobody's to rewind to.
          const bj::value* cid = io ? io->if_contains("clientId") : nullptr;
          if (str(io, "type") == "userMessage" && cid && cid->is_string() && cid->get_string() == messageId)
            return str(turn, "id");
        }
      }
    // An absent cursor reads as empty and marks the last page.
    cursor = str(o, "nextCursor");
    if (cursor.empty()) break;
  }
  return jsonrpc::InvalidParams(bj::value{{"messageId", messageId}, {"error", "message not found in thread"}});
}

// Takes the thread back to before the turn of the given message, so that turn is dropped along
// with those after it. It is refused while a prompt holds the session.
base::Result<acpx::RewindResponse> Agent::rewind(const base::Context& ctx, const acpx::RewindRequest& req) {
  PELMAR_ASSIGN(auto s, session(req.sessionId));
  {
    std::lock_guard sl(s->mu);
    if (s->turnDone) return jsonrpc::InvalidRequest(bj::value("cannot rewind while a turn is running"));
  }
  PELMAR_ASSIGN(auto conn, client(ctx));
  std::string thread, turn;
  {
    std::lock_guard sl(s->mu);
    thread = s->id;
    // Compactions are looked up first, since Prompt notes their turns here and findTurn knows user
    // messages only.
    if (auto it = s->compacts.find(req.messageId); it != s->compacts.end()) turn = it->second;
  }
  if (turn.empty()) {
    PELMAR_ASSIGN(turn, findTurn(ctx, *conn, thread, req.messageId));
  }
  PELMAR_ASSIGN(bj::value ignored,
                conn->Call(ctx, "thread/revert", bj::object{{"threadId", thread}, {"beforeTurnId", turn}}));
  (void)ignored;
  acpx::RewindResponse out;
  // Answers with the id the client used, which after a /clear can differ from the thread's id.
  out.sessionId = req.sessionId;
  return out;
}

std::string oneLineTail(std::string_view output) {
  std::string one = base::OneLine(output, std::string::npos);
  // The last 200 characters: count code points from the end.
  size_t chars = 0, start = one.size();
  while (start > 0 && chars < 200) {
    start--;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // on the first byte of one. With 250 two-byte characters, 500 bytes in all, the walk stops at
    // byte 100 and keeps 200 whole characters.
    if ((static_cast<unsigned char>(one[start]) & 0xC0) != 0x80) chars++;
  }
  return one.substr(start);
}

// Runs "codex exec" as a child process outside the app server's threads. The prompt goes in on
// standard input and the answer comes back through the file given with -o; the captured output
// serves only for error texts.
base::Result<acpx::CompleteResponse> Agent::complete(const base::Context& ctx, const std::string& prompt) {
  base::Result<std::string> program = opts_.Bin.empty() ? lookup_.FindCodex() : lookup_.FindBin(opts_.Bin);
  if (!program.ok()) return program.error();
  std::error_code ec;
  std::filesystem::path tmpDir = std::filesystem::temp_directory_path(ec);
  if (ec) tmpDir = "/tmp";
  std::string path = (tmpDir / "hoxel-complete-XXXXXX.txt").string();
  // The 4 is the length of ".txt", which follows the X's. mkstemps creates the file and writes the
  // chosen name into path, so path must not be copied before this call. The descriptor is not
  // needed, as the child gets the file by name.
  int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return base::Errorf("codex exec: temporary file: %s", std::string(strerror(errno)));
  ::close(fd);
  // From here on the file is removed on each way out, failures included.
  auto remove = base::Defer([path] { ::unlink(path.c_str()); });

  // The final "-" makes codex read the prompt from standard input, which keeps it off the command
  // line.
  platform::Command cmd(*program, {"exec", "--ephemeral", "--skip-git-repo-check", "-s", "read-only", "-c",
                                   "model_reasoning_effort=low", "-o", path, "-"});
  cmd.dir = tmpDir.string();
  cmd.env = lookup_.ChildEnv(opts_.Env);
  // Derived from ctx, so the run ends at its own limit or when the caller cancels, whichever comes
  // first.
  base::Context rctx = base::Context::WithTimeout(ctx, timing_.exec);
  // What it wrote is kept whatever the end, a time-out's included: its tail
  // says what went wrong.
  std::string output;
  auto run = platform::RunInto(
      rctx, *launcher_, cmd,
      [&](std::string_view b) {
        output.append(b);
        // Trimmed from the front after each piece. 65000 bytes kept plus 4096 new ones make 69096,
        // so the first 3560 go and 65536 stay.
        if (output.size() > kExecOutputKept) output.erase(0, output.size() - kExecOutputKept);
      },
      prompt);
  // Two different failures: the run itself did not complete, a time-out for example, or the
  // program ended without success.
  if (!run.ok()) return base::Errorf("codex exec: %w: %s", run.error(), oneLineTail(output));
  if (!run->Success()) return base::Errorf("codex exec: %s: %s", run->String(), oneLineTail(output));
  std::ifstream in(path);
  if (!in) return base::Errorf("codex exec: read %s: %s", path, std::string(strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  acpx::CompleteResponse out;
  out.text = base::TrimSpace(ss.str());
  return out;
}

// Marks the session cancelled and asks the server to interrupt the turn, without waiting for the
// answer. Prompt, blocked on its slot, sees the turn end. An unknown session is ignored.
void Agent::Cancel(const acp::CancelNotification& n) {
  std::shared_ptr<Session> s;
  std::shared_ptr<rpcline::Conn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(n.sessionId);
    if (it == sessions_.end()) return;
    s = it->second;
    // A closed connection counts as none: the flag below is still set, but no interrupt is sent.
    if (rpc_ && !rpc_->Closed()) conn = rpc_;
  }
  std::string thread, turn;
  {
    std::lock_guard sl(s->mu);
    // Set even when the interrupt goes out at once, because Prompt also reads it to report a turn
    // that then fails as cancelled.
    s->cancel = true;
    thread = s->id;
    turn = s->turnID;
    // A prompt's turn whose id is not known yet is interrupted by turn/started.
    if (turn.empty() && s->turnDone && conn) s->interruptOn = conn;
  }
  if (turn.empty() || !conn) return;
  (void)spawn([this, conn, thread, turn] {  // none once Close has begun: it kills the server
    // The call has its own time limit, independent of any prompt. The captured shared_ptr keeps
    // the connection object alive until it is done.
    base::Context ictx = base::Context::WithTimeout(base::Context::Background(), timing_.interrupt);
    if (auto r = conn->Call(ictx, "turn/interrupt", bj::object{{"threadId", thread}, {"turnId", turn}}); !r.ok())
      logf("turn/interrupt failed: err=" + r.error().Message());
  });
}

// Picks the handler by method name. Parameters that cannot be decoded return their error before
// the handler runs, and an unknown name is answered with MethodNotFound.
base::Result<bj::value> Agent::HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                     const bj::value& params) {
  if (method == acpx::kTranscriptStat) return transcriptStat(params);
  if (method == acpx::kUsage) {
    PELMAR_ASSIGN(auto r, usage(ctx));
    return acp::Encode(r);
  }
  if (method == acpx::kRewind) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::RewindRequest>(params));
    PELMAR_ASSIGN(auto r, rewind(ctx, req));
    return acp::Encode(r);
  }
  if (method == acpx::kComplete) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::CompleteRequest>(params));
    PELMAR_ASSIGN(auto r, complete(ctx, req.prompt));
    return acp::Encode(r);
  }
  if (method == acpx::kTakeover) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::TakeoverRequest>(params));
    // Any action but "fork" is refused before the server is contacted.
    if (req.action != "fork")
      return jsonrpc::InvalidParams(bj::value{
          {"action", req.action}, {"error", i18n::T("codex 只能另起一份", "codex can only fork into a new copy")}});
    PELMAR_ASSIGN(auto conn, client(ctx));
    PELMAR_ASSIGN(bj::value r, conn->Call(ctx, "thread/fork", bj::object{{"threadId", req.sessionId}}));
    const bj::object* o = r.if_object();
    const bj::value* t = o ? o->if_contains("thread") : nullptr;
    acpx::TakeoverResponse out;
    // The answer names the new thread, not the one asked for. It is not entered in sessions_ here.
    out.sessionId = str(t ? t->if_object() : nullptr, "id");
    if (out.sessionId.empty()) return base::Other("codex thread/fork answered without a thread id");
    return acp::Encode(out);
  }
  if (method == acpx::kSteering) {
    PELMAR_ASSIGN(auto req, acp::DecodeParams<acpx::SteerRequest>(params));
    PELMAR_ASSIGN(auto r, steer(ctx, req));
    return acp::Encode(r);
  }
  return jsonrpc::MethodNotFound(method);
}

}  // namespace hoxel::codex
