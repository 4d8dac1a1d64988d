/*
 * Maps a config::LLM onto the engine's own configuration types, filling gaps with defaults on the
 * way. The active-model variant filters out failed resolutions and agents' models, then goes
 * through the same mapping.
 */
#include "assistant/models/native_config.h"

#include "assistant/models/catalog.h"
#include "brand/brand.h"

namespace pelmar::assistant {

hoxel::native::Config NativeConfigFor(const config::LLM& model) {
  const std::string name = model.Name.empty() ? model.Model : model.Name;
  hoxel::native::Provider p;
  p.ID = "pelmar";
  p.Name = name;
  if (model.Api == "anthropic-messages") p.API = "anthropic";
  p.BaseURL = model.BaseURL;
  p.APIKey = model.APIKey.empty() && !model.APIKeyEnv.empty() ? config::Lookup(model.APIKeyEnv) : model.APIKey;
  if (model.Provider == "lumbra") p.Headers["User-Agent"] = brand::UserAgent();

  hoxel::native::Model m;
  m.ID = model.Model;
  m.Name = name;
  // An anthropic-messages model leaves m.API unset, because its protocol is set on the provider
  // above; an empty Api becomes chat.
  if (model.Api == "openai-responses")
    m.API = "responses";
  else if (model.Api != "anthropic-messages")
    m.API = "chat";
  m.Window = model.ContextWindow > 0 ? model.ContextWindow : 512000;
  m.Images = model.Images.value_or(true);
  if (model.Reasoning) m.Efforts = NativeEfforts(model);
  p.Models.push_back(std::move(m));

  hoxel::native::Config c;
  c.Providers.push_back(std::move(p));
  // The part before the slash repeats p.ID, which is how the default finds its provider.
  c.DefaultModel = "pelmar/" + model.Model;
  return c;
}

hoxel::native::Config NativeConfigOfActive(const config::Resolved& active) {
  if (!active.Err.ok() || IsCLIProvider(active.Model.Provider)) return {};
  return NativeConfigFor(active.Model);
}

}  // namespace pelmar::assistant
