#include "base/text.h"

#include <cctype>

namespace pelmar::base {

std::string OneLine(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  size_t chars = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return out.substr(0, i) + "…";
    ++chars;
  }
  return out;
}

std::string_view FirstChars(std::string_view s, size_t n, bool* cut) {
  if (cut) *cut = false;
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (chars == n) {
      if (cut) *cut = true;
      return s.substr(0, i);
    }
    ++chars;
  }
  return s;
}

std::string_view TrimSpaceView(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace pelmar::base
