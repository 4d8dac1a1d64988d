// The null assistant: this build's, since the engines are not built in.
#pragma once

#include <memory>

#include "agent/agent.h"

namespace pelmar::agent {

// An assistant without the optional parts: the level asked for is the level
// used and models offer no levels; no skills (changes fail as not available
// in this build); completions and model lookups fail the same way; no model
// operations, function models, tool server or chat sessions. The null
// assistant and the test fakes build on it.
class BasicAgent : public Agent {
 public:
  std::string EffectiveThinking(const std::string& level, const config::LLM& model) override;
  ThinkingInfo ModelThinking(const config::LLM& model) override;
  SkillLists ListSkills() override;
  base::Status SetSkillEnabled(const std::string& name, bool enabled) override;
  base::Status RemoveSkill(const std::string& name) override;
  base::Result<std::vector<SkillInfo>> InstallSkill(const base::Context& ctx, const std::string& source,
                                                    bool link) override;
  Models* ModelOps() override;
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& system,
                                     const std::string& prompt) override;
  base::Result<std::string> CompleteAgent(const base::Context& ctx, const std::string& system,
                                          const std::string& prompt) override;
  base::Result<std::string> CompleteBrowser(const base::Context& ctx, const std::string& system,
                                            const std::string& prompt) override;
  base::Result<std::string> CompleteWith(const base::Context& ctx, const config::LLM& model, const std::string& system,
                                         const std::string& prompt) override;
  base::Result<config::LLM> ModelFor(const base::Context& ctx, const std::string& provider,
                                     const std::string& model) override;
  std::vector<boost::json::object> LLMProviders(const base::Context& ctx) override;
  localfn::FunctionModels* FunctionModels() override;
  http::Handler MCPHandler() override;
  ChatSessions* Sessions() override;
  // Not available in this build.
  base::Result<std::vector<boost::json::value>> ChatMessages(const std::string& chatID) override;
  base::Status SetFeedback(const std::string& chatID, const std::string& messageID, const std::string& rating) override;
};

// The root assistant for the configuration: it keeps no chats (lists are
// empty), reads and writes the language and thinking settings of the
// configuration directly, resolves the configured active model, and refuses
// chat changes with the "not available in this build" error. Its forks are
// null assistants too, of the same family. Never fails.
std::shared_ptr<Agent> NewNull(std::shared_ptr<config::Config> cfg);

}  // namespace pelmar::agent
