#include "hoxel/i18n/i18n.h"

#include <cctype>

#include "base/env.h"

#ifndef HOXEL_LANG_SWITCH
#define HOXEL_LANG_SWITCH "0"
#endif

namespace hoxel::i18n {

std::string Parse(std::string_view value) {
  if (value.size() >= 2 && std::tolower(static_cast<unsigned char>(value[0])) == 'z' &&
      std::tolower(static_cast<unsigned char>(value[1])) == 'h')
    return "zh";
  return "en";
}

std::string Detect(const EnvLookup& env, std::string_view buildSwitch) {
  // HOXEL_LANG decides whenever it is set and not empty.
  if (auto v = env("HOXEL_LANG"); v && !v->empty()) return Parse(*v);
  // The build switch.
  if (buildSwitch == "1") return "zh";
  // The locale variables in order; unset, empty, "C" and "POSIX" are skipped.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto v = env(name);
    if (!v || v->empty() || *v == "C" || *v == "POSIX") continue;
    return Parse(*v);
  }
  return "en";
}

std::string_view BuildSwitch() { return HOXEL_LANG_SWITCH; }

const std::string& Current() {
  // A function-local static: initialised once, concurrent first callers wait.
  static const std::string lang = Detect([](const char* name) { return pelmar::base::LookupEnv(name); }, BuildSwitch());
  return lang;
}

bool Chinese() { return Current() == "zh"; }

}  // namespace hoxel::i18n
