// The models of project functions as runs use them: ctx.llm with a provider
// or web search, ctx.llm.fetch through the run's own fetch, and the browser
// assistant's tool steps and sessions, with the assistant's two "cannot be
// offered" errors turned into the runtime's own.
#include "assistant/assistant.h"
#include "assistant/fnmodels/providers.h"
#include "httpc/policy_fetch.h"

namespace pelmar::assistant {

namespace {

// Fills each spec by position, so the order name, description, parameters has to match the fields
// of complete::ToolSpec. Tools and Session both send their tools through here; an empty list gives
// an empty vector.
std::vector<complete::ToolSpec> toolSpecs(const std::vector<localfn::AgentTool>& tools) {
  std::vector<complete::ToolSpec> out;
  out.reserve(tools.size());
  for (const localfn::AgentTool& t : tools) out.push_back({t.Name, t.Description, t.Params});
  return out;
}

// The engine's display name for the function.
std::string engineName(const std::string& id) {
  // Only these two ids have a display name: codex becomes Codex, and an id not listed comes back
  // unchanged.
  if (id == "claude-code") return "Claude Code";
  if (id == "codex") return "Codex";
  return id;
}

// A browser session as the run holds it: the assistant's session under the
// engine's display name.
class runSession : public localfn::AgentSession {
 public:
  // s must not be null, since the methods below dereference it without a check.
  explicit runSession(std::shared_ptr<fnmodels::BrowserSession> s) : s_(std::move(s)) {}
  void Close() override { s_->Close(); }
  base::Result<std::optional<localfn::SessionCall>> Next(const base::Context& ctx,
                                                         std::chrono::milliseconds wait) override {
    return s_->Next(ctx, wait);
  }
  // The one answer the wrapper changes: the inner session gives its provider id, such as
  // claude-code, and the caller gets Claude Code.
  std::string EngineName() override { return engineName(s_->EngineName()); }

 private:
  std::shared_ptr<fnmodels::BrowserSession> s_;
};

}  // namespace

// The callbacks hold this as a bare pointer, so the Assistant has to outlive env and any copy of
// it.
base::Result<localfn::LLMAnswer> Assistant::Ask(const base::Context& ctx, const localfn::LLMAsk& ask) {
  fnmodels::AskEnv env;
  env.ModelFor = [this](const base::Context& c, const std::string& provider, const std::string& model) {
    return ModelFor(c, provider, model);
  };
  env.Complete = [this](const base::Context& c, const std::string& system, const std::string& prompt,
                        const config::LLM& record) { return completeLLM(c, system, prompt, "", record); };
  env.CLISearch = [this](const base::Context& c, const config::LLM& record, const std::string& system,
                         const std::string& question) { return CLIWebSearch(c, record, system, question); };
  env.ResponsesSearch = [this](const base::Context& c, const config::LLM& record, const std::string& system,
                               const std::string& question) { return ResponsesSearch(c, record, system, question); };
  return fnmodels::llmAsk(ctx, env, ask);
}

base::Result<localfn::FetchResponse> Assistant::ProviderFetch(const base::Context& ctx, const std::string& provider,
                                                              const localfn::FetchRequest& req,
                                                              const localfn::FetchHook& send) {
  return fnmodels::llmFetch(ctx, registry(), provider, req, send);
}

// Converts the whole conversation on each call and keeps none of it here, so whatever the model is
// to see of earlier turns has to be in messages.
base::Result<localfn::AgentReply> Assistant::Tools(const base::Context& ctx, const std::string& system,
                                                   const std::vector<localfn::AgentMessage>& messages,
                                                   const std::vector<localfn::AgentTool>& tools) {
  std::vector<complete::ToolsMessage> msgs;
  msgs.reserve(messages.size());
  // Filled by position as well: a field added to or moved in ToolsMessage has to be followed here.
  for (const localfn::AgentMessage& m : messages) msgs.push_back({m.Role, m.Text, m.Raw, m.CallID, m.Name, m.Error});
  auto answer = CompleteAgentTools(ctx, system, msgs, toolSpecs(tools));
  if (!answer.ok()) {
    // Only this error is exchanged; any other goes back as it came, with its own kind and message.
    if (base::Is(answer.error(), complete::ErrNoToolCalls())) return localfn::ErrNoToolCalls();
    return answer.error();
  }
  localfn::AgentReply reply;
  reply.Text = answer->Text;
  reply.Raw = answer->Raw;
  reply.Usage.Model = answer->Model;
  // The counts are cast to int, so each has to fit that type: up to 2147483647 where int has 32
  // bits.
  reply.Usage.Input = static_cast<int>(answer->Input);
  reply.Usage.Output = static_cast<int>(answer->Output);
  reply.Usage.CacheRead = static_cast<int>(answer->CacheRead);
  reply.Usage.CacheWrite = static_cast<int>(answer->CacheWrite);
  // Order and IDs are kept, because a later message refers to its call by CallID. An answer
  // without calls leaves the list empty.
  for (const complete::ToolCallOut& c : answer->Calls) reply.Calls.push_back({c.ID, c.Name, c.Args});
  return reply;
}

base::Result<std::shared_ptr<localfn::AgentSession>> Assistant::Session(const base::Context& ctx,
                                                                        const std::string& system,
                                                                        const std::string& task,
                                                                        const std::vector<localfn::AgentTool>& tools) {
  auto s = StartBrowserSession(ctx, system, task, toolSpecs(tools));
  if (!s.ok()) {
    // A provider other than claude-code or codex ends here. A missing program is a different error
    // and passes through unchanged.
    if (base::Is(s.error(), fnmodels::ErrNotLocalAgent())) return localfn::ErrNoAgentSession();
    return s.error();
  }
  // Takes over the reference held by the result. The token registry has another one until Close,
  // so dropping this pointer alone does not stop the agent.
  return std::shared_ptr<localfn::AgentSession>(std::make_shared<runSession>(std::move(*s)));
}

}  // namespace pelmar::assistant
