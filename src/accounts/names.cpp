#include "accounts/names.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/codec.h"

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
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace pelmar::accounts
