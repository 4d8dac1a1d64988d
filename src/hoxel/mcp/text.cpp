/*
 * Computes a raw SHA-256 digest and writes bytes as lower-case hex; mcpKey chains the two to name
 * a setting.
 */
#include "hoxel/mcp/text.h"

#include <openssl/evp.h>

namespace hoxel::mcp {

std::string sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Unsigned, so c >> 4 stays within 0 to 15.
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace hoxel::mcp
