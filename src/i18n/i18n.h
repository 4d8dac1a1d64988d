// Bilingual messages.
//
// Every user-facing text exists in Chinese and English. T picks one by the
// current language (Chinese until the configuration installs a language
// source with SetLocale) and passes it through the edition's renaming of the
// product name. Errorf builds an error whose text is chosen now; New builds an
// error that keeps both texts and picks one each time it is shown. All
// functions are thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace pelmar::i18n {

// Installs the language source (the configuration's language setting).
void SetLocale(std::function<std::string()> source);
// "en" when the source gives exactly "en"; "zh" otherwise.
std::string Locale();
bool En();

std::string T(std::string_view zh, std::string_view en);

template <typename... A>
std::string Tf(std::string_view zh, std::string_view en, const A&... args) {
  return base::Format(T(zh, en), args...);
}

// An error with the text of T formatted now; a %w argument is kept as the
// cause (and gives the error its kind).
template <typename... A>
base::Error Errorf(std::string_view zh, std::string_view en, const A&... args) {
  return base::ErrorfArgs(base::Kind::kOther, T(zh, en), std::vector<base::Arg>{base::Arg(args)...});
}
template <typename... A>
base::Error KindErrorf(base::Kind kind, std::string_view zh, std::string_view en, const A&... args) {
  return base::ErrorfArgs(kind, T(zh, en), std::vector<base::Arg>{base::Arg(args)...});
}

// An error that keeps both texts and shows the current language's.
base::Error New(std::string_view zh, std::string_view en, base::Kind kind = base::Kind::kOther);

}  // namespace pelmar::i18n
