// Byte codecs: standard Base64, UTF-8 validity, SHA-256. Stateless; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar::base {

// The value of a character of the standard Base64 alphabet, -1 for any other.
int Base64Value(char c);
// The value of a hexadecimal digit of either case, -1 for any other character.
int HexValue(char c);
// Standard Base64 with "=" fill.
std::string Base64Encode(std::string_view bytes);
// The bytes of standard Base64 (fill required, line breaks ignored); none
// for anything else.
std::optional<std::string> Base64Decode(std::string_view text);
// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool ValidUTF8(std::string_view bytes);
// The SHA-256 of the bytes in 64 lowercase hexadecimal digits.
std::string SHA256Hex(std::string_view bytes);

}  // namespace pelmar::base
