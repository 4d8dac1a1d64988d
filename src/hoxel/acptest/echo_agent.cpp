// acp-echo-agent: a small agent of the protocol over standard input and
// output, built on the library's agent side, for the interop checks.
//
// A prompt's text comes back word by word as agent_message_chunk updates
// (message id "echo-<n>"), then the agent asks the client one question with
// `_hoxel/ask` and ends with a chunk "answer: <labels>" and the stop reason
// "end_turn". The prompt "wait" sends one chunk "waiting", then waits until it
// is cancelled (session/cancel or the request's end) and answers "cancelled";
// "hold" does the same without the chunk. `_hoxel/rewind` answers the
// session id; every other extension method gets -32601. Ends when standard
// input ends.
#include <atomic>
#include <csignal>
#include <sstream>

#include "base/context.h"
#include "base/log.h"
#include "hoxel/acp/conn.h"
#include "hoxel/acpx/acpx.h"

namespace {

using namespace hoxel;
namespace base = pelmar::base;
namespace bj = boost::json;

class EchoAgent : public acp::Agent {
 public:
  void SetConn(acp::AgentSideConnection* conn) override { conn_ = conn; }

  base::Result<acp::InitializeResponse> Initialize(const base::Context&, const acp::InitializeRequest&) override {
    acp::InitializeResponse r;
    r.agentCapabilities.promptCapabilities.embeddedContext = true;
    r.agentInfo = acp::Implementation{{}, "acp-echo-agent", "Echo Agent", "1"};
    r.MutableMeta()["steering"] = bj::object{{"supported", true}};
    return r;
  }

  base::Result<acp::NewSessionResponse> NewSession(const base::Context&, const acp::NewSessionRequest&) override {
    acp::NewSessionResponse r;
    r.sessionId = "echo-session-" + std::to_string(++sessions_);
    return r;
  }

  base::Result<acp::PromptResponse> Prompt(const base::Context& ctx, const acp::PromptRequest& req) override {
    std::string text;
    for (const auto& b : req.prompt)
      if (b.type == "text" && b.text) text += *b.text;
    if (text == "hold") {  // like "wait", without a word
      while (!ctx.Done()) ctx.Wait(std::chrono::hours(1));
      return acp::PromptResponse{{}, "cancelled", nullptr};
    }
    if (text == "wait") {
      // Tell the client the prompt is held, so it knows when a cancel will find it.
      (void)conn_->SessionUpdate(req.sessionId,
                                 acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("waiting")));
      while (!ctx.Done()) ctx.Wait(std::chrono::hours(1));
      return acp::PromptResponse{{}, "cancelled", nullptr};
    }
    std::string messageId = "echo-" + std::to_string(++prompts_);
    std::istringstream words(text);
    std::string word;
    bool first = true;
    while (words >> word) {
      auto st = conn_->SessionUpdate(
          req.sessionId, acp::SessionUpdate::Chunk("agent_message_chunk",
                                                   acp::ContentBlock::Text(first ? word : " " + word), messageId));
      if (!st.ok()) return st.error();
      first = false;
    }
    acpx::AskRequest ask;
    ask.sessionId = req.sessionId;
    ask.questions = {
        acpx::AskQuestion{{}, "q1", "Echo", "Go on?", {acpx::AskOption{{}, "yes", ""}, acpx::AskOption{{}, "no", ""}}}};
    auto answer = conn_->CallExtension(ctx, acpx::kAsk, acp::Encode(ask));
    if (!answer.ok()) return answer.error();
    auto resp = acp::DecodeParams<acpx::AskResponse>(*answer);
    std::string labels = "none";
    if (resp.ok() && resp->answers.contains("q1")) {
      labels.clear();
      for (const auto& l : resp->answers["q1"]) labels += (labels.empty() ? "" : ",") + l;
    } else if (resp.ok() && resp->cancelled) {
      labels = "cancelled:" + resp->reason;
    }
    auto st = conn_->SessionUpdate(
        req.sessionId,
        acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("\nanswer: " + labels), messageId));
    if (!st.ok()) return st.error();
    return acp::PromptResponse{{}, "end_turn", nullptr};
  }

  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override {
    if (method == acpx::kRewind) {
      auto req = acp::DecodeParams<acpx::RewindRequest>(params);
      if (!req.ok()) return req.error();
      return acp::Encode(acpx::RewindResponse{{}, req->sessionId, std::nullopt});
    }
    return Agent::HandleExtensionMethod(ctx, method, params);
  }

 private:
  acp::AgentSideConnection* conn_ = nullptr;
  std::atomic<int> sessions_{0};
  std::atomic<int> prompts_{0};
};

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  pelmar::base::InitLog();
  EchoAgent agent;
  acp::AgentSideConnection conn(&agent, jsonrpc::StdioStream(),
                                acp::ConnOptions{.name = "acp-echo-agent", .cancelPendingPrompt = true});
  conn.WaitClosed(base::Context::Background());
  return 0;
}
