/*
 * Fills the registry with the handlers of the whole settings family by calling one register
 * function per group.
 */
#include "server/settings/settings.h"

#include "server/family.h"

namespace pelmar::server::settings {

// Declared by hand, so a changed parameter type fails only at link time.
void registerSecrets(Registry& r);
void registerSmallAPI(Registry& r);
void registerUpdate(Registry& r);
void registerDesktopUpdate(Registry& r);
void registerLLMSettings(Registry& r);
void registerSkills(Registry& r);

void registerSettings(Registry& r) {
  registerSecrets(r);
  registerSmallAPI(r);
  registerUpdate(r);
  registerDesktopUpdate(r);
  registerLLMSettings(r);
  registerSkills(r);
}

}  // namespace pelmar::server::settings
