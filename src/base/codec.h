// Byte codecs: standard and URL-safe Base64, Base32, hexadecimal, UTF-8 validity,
// SHA-256 and HMAC. Stateless; any thread.
#pragma once

#include <array>
#include <memory>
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
// The same written to out, which holds Base64Len(bytes.size()) characters.
void Base64EncodeTo(std::string_view bytes, char* out);
inline size_t Base64Len(size_t bytes) { return (bytes + 2) / 3 * 4; }
// The bytes of standard Base64 (fill required, line breaks ignored); none
// for anything else.
std::optional<std::string> Base64Decode(std::string_view text);
// The same written to out, which holds text.size() / 4 * 3 bytes: the
// number of bytes written, or none for text that Base64Decode refuses (out
// then holds anything).
std::optional<size_t> Base64DecodeTo(std::string_view text, char* out);
// URL-safe Base64 ("-" and "_" for "+" and "/"), without "=" fill unless
// asked for (PKCE, OAuth states and JWTs write none).
std::string Base64URL(std::string_view bytes, bool fill = false);
// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool ValidUTF8(std::string_view bytes);
// The SHA-256 of the bytes in 64 lowercase hexadecimal digits.
std::string SHA256Hex(std::string_view bytes);
// The SHA-256 of the bytes, raw (32 bytes).
std::string SHA256(std::string_view bytes);
// A raw SHA-256 digest as a plain value.
using SHA256Sum = std::array<unsigned char, 32>;
// The SHA-256 of the bytes, raw, without allocating.
SHA256Sum SHA256Of(std::string_view bytes);
// The SHA-256 of bytes that come in pieces (a download, a file read in
// blocks). One owner; not thread-safe.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Add(std::string_view bytes);
  // The digest of everything added, in 64 lowercase hexadecimal digits; the
  // stream starts over afterwards.
  std::string Hex();

 private:
  struct state;
  std::unique_ptr<state> s_;
};
// Lower-case hexadecimal, two digits a byte.
std::string HexEncode(std::string_view bytes);
// Standard Base32 (RFC 4648 alphabet, upper case) without "=" fill.
std::string Base32Encode(std::string_view bytes);

// The digests an HMAC can be made with.
enum class Digest { kSHA1, kSHA256, kSHA512 };
// HMAC of data under key with that digest, raw (20, 32 or 64 bytes).
std::string HMAC(Digest digest, std::string_view key, std::string_view data);
// Whether two texts are equal, in a time that depends only on their length
// (for comparing a signature someone sent with the expected one).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace pelmar::base
