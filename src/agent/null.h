// The null assistant: this build's, since the engines are not built in.
#pragma once

#include <memory>

#include "agent/agent.h"

namespace pelmar::agent {

// The root assistant for the configuration: it keeps no chats (lists are
// empty), reads and writes the language and thinking settings of the
// configuration directly, resolves the configured active model, and refuses
// chat changes with the "not available in this build" error. Its forks are
// null assistants too, of the same family. Never fails.
std::shared_ptr<Agent> NewNull(std::shared_ptr<config::Config> cfg);

}  // namespace pelmar::agent
