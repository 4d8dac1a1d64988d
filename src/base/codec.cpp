#include "base/codec.h"

#include <bit>
#include <cstdint>
#include <cstring>

// SHA-256 through its own functions, which OpenSSL 3 marks as deprecated:
// EVP's would load the library's configuration and providers first, which
// costs a start milliseconds for a digest of a few bytes.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace pelmar::base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64Value for every byte; for each place k of a group of four, the
// value of every byte shifted to its place (kBad for a byte outside the
// alphabet); and the two characters of every twelve bits.
constexpr uint32_t kBad = 1u << 24;
struct base64Table {
  int8_t v[256];
  uint32_t at[4][256];
  char chars[1 << 12][2];
  base64Table();
};
const base64Table& tables() {
  static const base64Table t;
  return t;
}

}  // namespace

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

base64Table::base64Table() {
  for (int c = 0; c < 256; c++) v[c] = static_cast<int8_t>(Base64Value(static_cast<char>(c)));
  for (int k = 0; k < 4; k++)
    for (int c = 0; c < 256; c++) at[k][c] = v[c] < 0 ? kBad : uint32_t(v[c]) << (18 - 6 * k);
  for (int x = 0; x < (1 << 12); x++) {
    chars[x][0] = kAlphabet[x >> 6];
    chars[x][1] = kAlphabet[x & 63];
  }
}

std::string Base64Encode(std::string_view bytes) {
  std::string out(Base64Len(bytes.size()), '\0');
  Base64EncodeTo(bytes, out.data());
  return out;
}

void Base64EncodeTo(std::string_view bytes, char* o) {
  const base64Table& t = tables();
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t i = 0;
  // Six bytes at a time (of eight read), as four quarters of twelve bits.
  constexpr bool little = std::endian::native == std::endian::little;
  for (; i + 8 <= bytes.size(); i += 6, o += 8) {
    uint64_t v;
    std::memcpy(&v, in + i, 8);
    if (little) v = __builtin_bswap64(v);  // the first byte on top
    std::memcpy(o, t.chars[v >> 52], 2);
    std::memcpy(o + 2, t.chars[(v >> 40) & 0xFFF], 2);
    std::memcpy(o + 4, t.chars[(v >> 28) & 0xFFF], 2);
    std::memcpy(o + 6, t.chars[(v >> 16) & 0xFFF], 2);
  }
  // Then three at a time, as two halves.
  for (; i + 3 <= bytes.size(); i += 3, o += 4) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(o, t.chars[v >> 12], 2);
    std::memcpy(o + 2, t.chars[v & 0xFFF], 2);
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (left == 2) v |= uint32_t(in[i + 1]) << 8;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

std::string Base64URL(std::string_view bytes, bool fill) {
  std::string s = Base64Encode(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  if (!fill)
    while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out(text.size() / 4 * 3, '\0');
  std::optional<size_t> n = Base64DecodeTo(text, out.data());
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

namespace {

// Base64DecodeTo of text without line breaks.
std::optional<size_t> decodeStrict(std::string_view text, char* out) {
  const base64Table& table = tables();
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  const int fill = in[n - 1] == '=' ? (in[n - 2] == '=' ? 2 : 1) : 0;
  char* o = out;
  size_t i = 0;
  // Every group but the last holds four alphabet characters; two groups at
  // a time while a third follows (its bytes leave room for the eight
  // written).
  auto group = [&](size_t g) {
    return table.at[0][in[g]] | table.at[1][in[g + 1]] | table.at[2][in[g + 2]] | table.at[3][in[g + 3]];
  };
  for (; i + 12 <= n; i += 8, o += 6) {
    const uint32_t a = group(i), b = group(i + 4);
    if ((a | b) & kBad) return std::nullopt;
    const uint64_t v = (uint64_t(a) << 24 | b) << 16;  // the six bytes first, in reading order
    const uint64_t stored = std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
    std::memcpy(o, &stored, 8);
  }
  for (; i + 4 < n; i += 4, o += 3) {
    const uint32_t v = group(i);
    if (v & kBad) return std::nullopt;
    o[0] = char(v >> 16);
    o[1] = char((v >> 8) & 0xFF);
    o[2] = char(v & 0xFF);
  }
  const uint8_t* g = in + n - 4;
  int v[4];
  for (int k = 0; k < 4; k++) {
    v[k] = k >= 4 - fill ? 0 : table.v[g[k]];
    if (v[k] < 0) return std::nullopt;  // also a "=" before the fill
  }
  const uint32_t last = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
  // Bits below the last byte must be zero, as a strict decoder requires.
  if ((fill == 1 && (last & 0xFF)) || (fill == 2 && (last & 0xFFFF))) return std::nullopt;
  o[0] = char(last >> 16);
  if (fill < 2) o[1] = char((last >> 8) & 0xFF);
  if (fill < 1) o[2] = char(last & 0xFF);
  return static_cast<size_t>(o - out) + 3 - fill;
}

}  // namespace

std::optional<size_t> Base64DecodeTo(std::string_view text, char* out) {
  if (std::optional<size_t> n = decodeStrict(text, out)) return n;
  // Line breaks are taken out first (a text without them is refused as it is).
  if (!std::memchr(text.data(), '\n', text.size()) && !std::memchr(text.data(), '\r', text.size())) return std::nullopt;
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') clean += c;
  return decodeStrict(clean, out);
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07;
    else
      return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; k++) {
      const uint8_t d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

SHA256Sum SHA256Of(std::string_view bytes) {
  static_assert(std::tuple_size_v<SHA256Sum> == SHA256_DIGEST_LENGTH);
  SHA256Sum md;
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, bytes.data(), bytes.size());
  SHA256_Final(md.data(), &c);
  return md;
}

std::string SHA256(std::string_view bytes) {
  const SHA256Sum md = SHA256Of(bytes);
  return std::string(reinterpret_cast<const char*>(md.data()), md.size());
}

std::string SHA256Hex(std::string_view bytes) { return HexEncode(SHA256(bytes)); }

struct SHA256Stream::state {
  SHA256_CTX c;
};

SHA256Stream::SHA256Stream() : s_(std::make_unique<state>()) { SHA256_Init(&s_->c); }

SHA256Stream::~SHA256Stream() = default;

void SHA256Stream::Add(std::string_view bytes) { SHA256_Update(&s_->c, bytes.data(), bytes.size()); }

std::string SHA256Stream::Hex() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256_Final(md, &s_->c);
  SHA256_Init(&s_->c);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string HexEncode(std::string_view bytes) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string Base32Encode(std::string_view bytes) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += abc[(acc >> bits) & 31];
    }
  }
  if (bits > 0) out += abc[(acc << (5 - bits)) & 31];
  return out;
}

std::string HMAC(Digest digest, std::string_view key, std::string_view data) {
  const EVP_MD* md = digest == Digest::kSHA1 ? EVP_sha1() : digest == Digest::kSHA512 ? EVP_sha512() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ::HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace pelmar::base
