// The model settings of an assistant family (agent::Models), made once with
// the family's registry and shared by the root and its forks; and what the
// completions of the family use of the models package.
#pragma once

#include <memory>

#include "agent/models.h"
#include "assistant/complete/complete.h"
#include "assistant/models/registry.h"

namespace pelmar::assistant {

// The family's model settings over its registry. Thread-safe.
std::unique_ptr<agent::Models> NewModelOps(std::shared_ptr<Registry> r);

// The completions' environment over the registry: the built-in engine's
// configuration and effort for a model, and the command-line agents'
// programs and environment. Record is left empty.
complete::Env CompleteEnv(Registry& r);

}  // namespace pelmar::assistant
