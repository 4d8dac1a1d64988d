// The process-wide language and product-name hooks behind every bilingual text.
//
// The language source is a function installed by the configuration (i18n's
// SetLocale); until one is installed every text is Chinese. The rename hook is
// installed by the edition (brand) and turns "Pelmar" into the edition's name.
// Both are stored atomically and may be read from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace pelmar::base {

using LocaleFn = std::function<std::string()>;
using RenameFn = std::function<std::string(std::string_view)>;

void SetLocaleSource(LocaleFn fn);
// "en" when a source is installed and gives exactly "en"; "zh" otherwise.
std::string CurrentLocale();
bool English();

void SetRenameHook(RenameFn fn);
// The text with the edition's renaming applied (unchanged without a hook).
std::string Rename(std::string_view text);

// The text of the current language, renamed.
std::string Pick(std::string_view zh, std::string_view en);

}  // namespace pelmar::base
