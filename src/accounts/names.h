// Account and token names: trimming, the length and character rules, and
// comparison without regard to letter case (Unicode case folding through
// ICU). Used by the account store only. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar::accounts {

// The longest name of an account or a token, in characters (code points).
inline constexpr size_t kNameMaxChars = 40;

// s without Unicode white space at its ends.
std::string_view TrimName(std::string_view s);

// Whether a trimmed text is valid UTF-8 of 1 to kNameMaxChars characters.
bool NameLengthFits(std::string_view trimmed);

// Whether a trimmed account name is acceptable: NameLengthFits, and no space,
// tab, line feed or other control character inside.
bool AccountNameFits(std::string_view trimmed);

// The case-folded form of a name, the form names are compared in; none for
// text that is not valid UTF-8 or far longer than any account name.
std::optional<std::string> FoldName(std::string_view name);

}  // namespace pelmar::accounts
