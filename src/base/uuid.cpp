/*
 * Builds a UUID from random hex digits, fixing the version and variant digits.
 */
#include "base/uuid.h"

#include "base/codec.h"
#include "base/file.h"

namespace pelmar::base {

std::string NewUUID() {
  std::string h = RandomHex(16);
  h[12] = '4';
  // Keeps two random bits: 'e' is 14, 14 & 3 is 2, giving 'a'.
  h[16] = "89ab"[HexValue(h[16]) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace pelmar::base
