#include "accounts/names.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "base/codec.h"
#include "lazylib/lazylib.h"

namespace pelmar::accounts {
namespace {

// No stored name is longer (40 characters of at most 4 bytes, and their
// folded forms): a longer one given at sign-in matches nothing.
constexpr size_t kFoldMaxBytes = 4096;

// The code point that begins at s[i] (advancing i), or a negative value for
// a byte that does not begin a valid sequence.
UChar32 next(std::string_view s, size_t& i) {
  UChar32 c;
  int32_t at = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), at, static_cast<int32_t>(s.size()), c);
  i = static_cast<size_t>(at);
  return c;
}

}  // namespace

std::string_view TrimName(std::string_view s) {
  size_t b = 0, e = 0;
  bool leading = true;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const UChar32 c = next(s, i);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (leading) b = at;
    leading = false;
    e = i;
  }
  return leading ? s.substr(s.size()) : s.substr(b, e - b);
}

bool NameLengthFits(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.size() > kNameMaxChars * 4 || !base::ValidUTF8(trimmed)) return false;
  size_t chars = 0;
  for (unsigned char c : trimmed)
    if ((c & 0xC0) != 0x80) ++chars;
  return chars <= kNameMaxChars;
}

bool AccountNameFits(std::string_view trimmed) {
  if (!NameLengthFits(trimmed)) return false;
  for (size_t i = 0; i < trimmed.size();) {
    UChar32 c = next(trimmed, i);
    if (c == ' ' || u_charType(c) == U_CONTROL_CHAR) return false;
  }
  return true;
}

std::optional<std::string> FoldName(std::string_view name) {
  if (name.size() > kFoldMaxBytes || !base::ValidUTF8(name)) return std::nullopt;
  if (!lazylib::Icu().ok()) return std::nullopt;
  UErrorCode err = U_ZERO_ERROR;
  // Valid UTF-8 takes no more UTF-16 units than bytes.
  std::vector<UChar> wide(name.size() + 1);
  int32_t wideLen = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wideLen, name.data(),
                static_cast<int32_t>(name.size()), &err);
  if (U_FAILURE(err)) return std::nullopt;
  // Folding may lengthen the text; a first guess, then the size ICU asks for.
  std::vector<UChar> folded(static_cast<size_t>(wideLen) * 3 + 1);
  int32_t foldedLen = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(), wideLen,
                                    U_FOLD_CASE_DEFAULT, &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    err = U_ZERO_ERROR;
    folded.resize(static_cast<size_t>(foldedLen) + 1);
    foldedLen = u_strFoldCase(folded.data(), static_cast<int32_t>(folded.size()), wide.data(), wideLen,
                              U_FOLD_CASE_DEFAULT, &err);
  }
  if (U_FAILURE(err)) return std::nullopt;
  // At most 3 bytes of UTF-8 for each UTF-16 unit.
  std::string out(static_cast<size_t>(foldedLen) * 3 + 1, '\0');
  int32_t outLen = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLen, folded.data(), foldedLen, &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<size_t>(outLen));
  return out;
}

}  // namespace pelmar::accounts
