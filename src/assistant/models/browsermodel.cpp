/*
 * Resolves the stored browser model against the registry's list, then uses the cached platform
 * list to tell a removed platform model from an unreachable list.
 */
#include "assistant/models/browsermodel.h"

#include "assistant/models/settings.h"
#include "base/format.h"
#include "i18n/i18n.h"

namespace pelmar::assistant {

base::Result<std::string> browserModel(Registry& r) {
  std::string id = BrowserModel(r.cfg());
  if (id.empty()) return std::string();
  if (r.Model(id)) return id;
  if (base::HasPrefix(id, "lumbra:")) {
    PlatformList cached = r.CachedLumbraModels();
    // Without a fetch error, the id falls through to the empty result.
    if (cached.err)
      return i18n::Errorf("浏览器助手用的模型 %s 现在用不了：%w",
                          "The browser assistant's model %s isn't available right now: %w", id, *cached.err);
  }
  return std::string();
}

}  // namespace pelmar::assistant
