#include "assistant/testengine/testengine.h"

#include "hoxel/acpx/acpx.h"
#include "hoxel/jsonrpc/peer.h"

namespace pelmar::assistant::testengine {

namespace acp = hoxel::acp;
namespace bj = boost::json;

base::Result<acp::InitializeResponse> Engine::Initialize(const base::Context& ctx, const acp::InitializeRequest& req) {
  ++rec_->initializes_;
  {
    std::lock_guard<std::mutex> lock(rec_->mu_);
    rec_->init_ = acp::Encode(req);
  }
  if (script_.hangInitialize) {
    // Until the client gives up on the request (its limit ends it) or the engine closes.
    std::unique_lock<std::mutex> lock(mu_);
    while (!ctx.Done() && !rec_->closed_) cv_.wait_for(lock, std::chrono::milliseconds(5));
    return base::Canceled("initialize given up");
  }
  acp::InitializeResponse r;
  r.protocolVersion = 1;
  return r;
}

base::Result<acp::NewSessionResponse> Engine::NewSession(const base::Context&, const acp::NewSessionRequest&) {
  std::lock_guard<std::mutex> lock(mu_);
  acp::NewSessionResponse r;
  r.sessionId = "test-session-" + std::to_string(++sessions_);
  return r;
}

base::Result<acp::PromptResponse> Engine::Prompt(const base::Context& ctx, const acp::PromptRequest& req) {
  const std::string& sid = req.sessionId;
  acp::PromptResponse out;
  out.stopReason = "end_turn";
  for (const Step& s : script_.steps) {
    switch (s.kind) {
      case Step::kText:
      case Step::kThought:
        (void)conn_->SessionUpdate(
            sid, acp::SessionUpdate::Chunk(s.kind == Step::kText ? "agent_message_chunk" : "agent_thought_chunk",
                                           acp::ContentBlock::Text(s.text)));
        break;
      case Step::kToolCall:
        (void)conn_->SessionUpdate(sid, acp::SessionUpdate(bj::object{{"sessionUpdate", "tool_call"},
                                                                      {"toolCallId", "call-" + s.text},
                                                                      {"title", s.text},
                                                                      {"status", "completed"}}));
        break;
      case Step::kAsk:
      case Step::kRequest: {
        bj::value params = s.kind == Step::kAsk
                               ? bj::value(bj::object{{"sessionId", sid}, {"toolCallId", "ask-1"}, {"questions", s.params}})
                               : s.params;
        auto r = conn_->CallExtension(ctx, s.kind == Step::kAsk ? "_hoxel/ask" : s.text, params);
        bj::value got = r.ok() ? *r : bj::value(bj::object{{"error", r.error().Message()}});
        if (!r.ok())
          if (const auto* rpc = hoxel::jsonrpc::AsRpcError(r.error())) {
            bj::object e{{"code", rpc->code}, {"message", rpc->message}};
            if (rpc->data) e["data"] = *rpc->data;
            got = std::move(e);
          }
        std::lock_guard<std::mutex> lock(rec_->mu_);
        rec_->answers_.push_back(std::move(got));
        break;
      }
      case Step::kWaitCancel: {
        std::unique_lock<std::mutex> lock(mu_);
        while (!ctx.Done() && !rec_->closed_ && !cancelled_.count(sid)) cv_.wait_for(lock, std::chrono::milliseconds(5));
        cancelled_.erase(sid);
        out.stopReason = "cancelled";
        return out;
      }
    }
  }
  return out;
}

void Engine::Cancel(const acp::CancelNotification& n) {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_.insert(n.sessionId);
  cv_.notify_all();
}

void Engine::Close() {
  rec_->closed_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  cv_.notify_all();
}

std::vector<bj::value> Record::answers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_;
}

bj::value Record::lastInitialize() const {
  std::lock_guard<std::mutex> lock(mu_);
  return init_;
}

}  // namespace pelmar::assistant::testengine
