// One-shot completion with the built-in engine's model configuration, and
// the pieces of session titles: the title prompt, the cleaning of the
// model's answer and the slash-command test.
//
// Complete runs on the caller's task, holds no lock and keeps no state; any
// thread may call it. The models and completions subsystem uses it for its
// one-shot completions and connection tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "hoxel/llm/llm.h"
#include "hoxel/native/config.h"

namespace hoxel::native {

// Sends one request with the model of key (the default model when key is
// empty) and returns the final result with the stream's error; the result
// may hold a partial answer when the stream failed. Stream events are not
// passed on. With no models: the "No models available" error; a key that
// names no configured model: "no model %q in the configuration".
llm::StreamReply Complete(const base::Context& ctx, const Config& cfg, const std::string& key,
                          const std::string& effort, llm::Request req);

// The effort a request to the model carries when effort was asked for.
std::string effortFor(const Model& m, const std::string& effort);
// The configuration's small model, when it names a configured model exactly.
std::optional<resolved> smallModel(const Config& cfg);

// The prompt asking for a title of a conversation of these user texts.
std::string titlePrompt(const std::vector<std::string>& texts);
// The model's answer as a title; empty when it is not usable as one.
std::string cleanTitle(const std::string& answer);
// The text is a slash command when sent as a prompt's only text block.
bool isCommand(const std::string& text);

}  // namespace hoxel::native
