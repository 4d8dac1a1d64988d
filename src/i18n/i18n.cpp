/*
 * Hands the language source and the choice between two texts to base, so that this layer and base
 * follow the same current language.
 */
#include "i18n/i18n.h"

#include "base/lang.h"

namespace pelmar::i18n {

void SetLocale(std::function<std::string()> source) { base::SetLocaleSource(std::move(source)); }
std::string Locale() { return base::CurrentLocale(); }
bool En() { return base::English(); }
std::string T(std::string_view zh, std::string_view en) { return base::Pick(zh, en); }

base::Error New(std::string_view zh, std::string_view en, base::Kind kind) {
  return base::Error(kind, base::Text::Pair(std::string(zh), std::string(en)));
}

}  // namespace pelmar::i18n
