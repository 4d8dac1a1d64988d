#include "agent/agent.h"

namespace pelmar::agent {

// This build knows no model's levels: the level asked for is the one used.
std::string EffectiveThinking(const std::string& level, const config::LLM&) { return level; }

ThinkingInfo ModelThinking(const config::LLM&) { return {}; }

std::string Agent::EffectiveThinking(const std::string& level, const config::LLM& model) {
  return agent::EffectiveThinking(level, model);
}

ThinkingInfo Agent::ModelThinking(const config::LLM& model) { return agent::ModelThinking(model); }

}  // namespace pelmar::agent
