// The agent library's own language, "zh" or "en", decided once per process.
//
// Separate from the service's bilingual messages: the library follows
// HOXEL_LANG, then a build-time switch, then LC_ALL, LC_MESSAGES and LANG, and
// speaks English when none of them decides. Callers compare Current() with
// "zh". Any thread may call Current; concurrent first calls wait for one
// decision and all see it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace hoxel::i18n {

// "zh" or "en". The first call decides; later calls return the same value for
// the life of the process, whatever the environment does afterwards.
const std::string& Current();

// True when Current() is "zh".
bool Chinese();

// The text in the library's language.
inline std::string_view T(std::string_view zh, std::string_view en) { return Chinese() ? zh : en; }

// An environment look-up: the value of a variable, nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The decision itself, for a given environment and build switch ("1" forces
// Chinese unless HOXEL_LANG says otherwise).
std::string Detect(const EnvLookup& env, std::string_view buildSwitch);

// "zh" when the value, lower-cased, begins with "zh"; "en" otherwise.
std::string Parse(std::string_view value);

// The build-time switch of this build ("0" in the shipped build).
std::string_view BuildSwitch();

}  // namespace hoxel::i18n
