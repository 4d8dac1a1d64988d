// What an assistant without skills answers.
#include "agent/agent.h"
#include "i18n/unavailable.h"

namespace pelmar::agent {

// Fails whatever the arguments, hence the unnamed parameters: nothing is looked up or changed, and
// RemoveSkill and InstallSkill answer with the same error.
base::Status Agent::SetSkillEnabled(const std::string&, bool) { return i18n::Unavailable(); }

base::Status Agent::RemoveSkill(const std::string&) { return i18n::Unavailable(); }

base::Result<std::vector<SkillInfo>> Agent::InstallSkill(const base::Context&, const std::string&, bool) {
  return i18n::Unavailable();
}

}  // namespace pelmar::agent
