// Prompts as Codex turns, and the server's turn notifications that end them.
#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "hoxel/codex/codex.h"
#include "hoxel/codex/wire.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/rpcline/rpcline.h"

namespace hoxel::codex {

namespace {

// How many given-up turn ids a session remembers.
constexpr size_t kAbandonedKept = 64;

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
      if (b.uri && b.uri->rfind("http", 0) == 0)
        out.push_back({{"type", "image"}, {"url", *b.uri}});
      else
        out.push_back({{"type", "image"}, {"url", "data:" + b.mimeType.value_or("") + ";base64," + b.data.value_or("")}});
    } else if (b.type == "resource_link") {
      out.push_back({{"type", "text"}, {"text", "@" + noFileScheme(b.uri.value_or(""))}});
    } else if (b.type == "resource" && b.resource && b.resource->text) {
      out.push_back({{"type", "text"},
                     {"text", base::Format("<file path=%q>\n%s\n</file>", noFileScheme(b.resource->uri), *b.resource->text)}});
    }
  }
  if (out.empty()) out.push_back({{"type", "text"}, {"text", ""}});
  return out;
}

}  // namespace

base::Result<acp::PromptResponse> Agent::Prompt(const base::Context& ctx, const acp::PromptRequest& req) {
  PELMAR_ASSIGN(auto s, session(req.sessionId));
  PELMAR_ASSIGN(auto conn, client(ctx));
  auto slot = std::make_shared<TurnSlot>();
  std::string id, mode, model, effort;
  {
    std::lock_guard sl(s->mu);
    if (s->turnDone)
      return jsonrpc::InvalidRequest(bj::value("a turn is already running; use _session/steering"));
    s->turnDone = slot;
    s->turnConn = conn.get();
    s->cancel = false;
    s->early.reset();
    id = s->id;
    mode = s->mode;
    model = s->model;
    effort = s->effort;
  }
  auto [approval, sandbox] = modeParams(mode);
  bj::object params{{"threadId", id}, {"input", toInputs(req.prompt)}, {"approvalPolicy", approval},
                    {"sandboxPolicy", sandbox}};
  if (req.messageId && !req.messageId->empty()) params["clientUserMessageId"] = *req.messageId;
  if (!model.empty()) params["model"] = model;
  if (!effort.empty()) params["effort"] = effort;
  auto started = conn->Call(ctx, "turn/start", params);
  if (!started.ok()) {
    std::lock_guard sl(s->mu);
    if (s->turnDone == slot) {
      s->turnDone.reset();
      s->turnConn = nullptr;
    }
    return started.error();
  }
  std::string turnId;
  if (const bj::object* o = started->if_object())
    if (const bj::value* t = o->if_contains("turn"); t && t->is_object()) turnId = str(&t->get_object(), "id");
  std::optional<TurnResult> early;
  {
    std::lock_guard sl(s->mu);
    if (s->turnDone == slot && s->turnID.empty()) {
      s->turnID = turnId;
      // The turn may have ended before its id was known here.
      if (s->early && s->early->id == turnId) early = std::move(s->early);
      s->early.reset();
    }
  }
  if (early) {
    s->withdrawRequests();
    s->finish(early->id, early->status, early->errMessage, early->errDetails);
  }

  std::optional<TurnResult> r = slot->Wait(ctx);
  if (!r) {
    // The client cancelled: interrupt the turn and wait a while for its end.
    if (turnId.empty()) {
      std::lock_guard sl(s->mu);
      if (s->turnDone == slot) turnId = s->turnID;
    }
    if (!turnId.empty()) {
      base::Context ictx = base::Context::WithTimeout(base::Context::Background(), timing_.interrupt);
      (void)conn->Call(ictx, "turn/interrupt", bj::object{{"threadId", id}, {"turnId", turnId}});  // outcome unused
    }
    base::Context wctx = base::Context::WithTimeout(base::Context::Background(), timing_.cancelGiveUp);
    if (!slot->Wait(wctx)) {
      bool gaveUp = false;
      {
        std::lock_guard sl(s->mu);
        if (s->turnDone == slot) {
          // The turn may still run in Codex: its late notifications must not
          // end or claim the next prompt's turn.
          if (!s->turnID.empty()) s->abandoned.insert(s->turnID);
          if (s->abandoned.size() > kAbandonedKept) s->abandoned.erase(s->abandoned.begin());
          s->turnDone.reset();
          s->turnConn = nullptr;
          s->turnID.clear();
          s->early.reset();
          gaveUp = true;
        }
      }
      if (gaveUp) s->withdrawRequests();
    }
    acp::PromptResponse out;
    out.stopReason = "cancelled";
    return out;
  }
  bool cancelled;
  {
    std::lock_guard sl(s->mu);
    cancelled = s->cancel;
  }
  acp::PromptResponse out;
  if (r->status == "failed") {
    if (cancelled) {
      out.stopReason = "cancelled";
      return out;
    }
    std::string text = r->errMessage.value_or("");
    if (!text.empty() && !r->errDetails.empty()) text += "\n" + r->errDetails;
    if (text.empty()) text = "turn failed";
    bj::value data = {{"message", text}};
    return jsonrpc::MakeError(jsonrpc::kInternalError, "Internal error", &data);
  }
  out.stopReason = r->status == "interrupted" ? "cancelled" : "end_turn";
  return out;
}

void Agent::Cancel(const acp::CancelNotification& n) {
  std::shared_ptr<Session> s;
  std::shared_ptr<rpcline::Conn> conn;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(n.sessionId);
    if (it == sessions_.end()) return;
    s = it->second;
    if (rpc_ && !rpc_->Closed()) conn = rpc_;
  }
  std::string thread, turn;
  {
    std::lock_guard sl(s->mu);
    s->cancel = true;
    thread = s->id;
    turn = s->turnID;
  }
  if (turn.empty() || !conn) return;
  std::lock_guard tl(tasksMu_);
  tasks_.emplace_back([this, conn, thread, turn] {
    base::Context ictx = base::Context::WithTimeout(base::Context::Background(), timing_.interrupt);
    if (auto r = conn->Call(ictx, "turn/interrupt", bj::object{{"threadId", thread}, {"turnId", turn}}); !r.ok())
      logf("turn/interrupt failed: err=" + r.error().Message());
  });
}

base::Result<bj::value> Agent::HandleExtensionMethod(const base::Context&, std::string_view method,
                                                     const bj::value& params) {
  if (method == acpx::kTranscriptStat) return transcriptStat(params);
  return jsonrpc::MethodNotFound(method);
}


}  // namespace hoxel::codex
