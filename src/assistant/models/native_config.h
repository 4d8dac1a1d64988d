// The model configuration lent to the built-in engine: one provider holding
// the one model given, with its window, image flag and the efforts its
// thinking levels allow. A pure function, safe from any thread; chat sessions
// and completions call it with a model resolved by the registry.
#pragma once

#include "config/config.h"
#include "hoxel/native/config.h"

namespace pelmar::assistant {

// The built-in engine's configuration for a resolved model (provider fields
// filled in): provider "pelmar", default model "pelmar/<model id>".
hoxel::native::Config NativeConfigFor(const config::LLM& model);

// The configuration for the active model as the registry resolved it: empty
// (no providers, no default model) when resolving failed or the model is a
// command-line agent's, which the built-in engine cannot run.
hoxel::native::Config NativeConfigOfActive(const config::Resolved& active);

}  // namespace pelmar::assistant
