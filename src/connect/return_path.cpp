#include <string>

#include "base/codec.h"
#include "connect/store.h"

namespace pelmar::connect {

namespace {

// The text with %XX escapes decoded ("+" stays itself); false for a
// malformed escape.
bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    int hi = i + 1 < in.size() ? base::HexValue(in[i + 1]) : -1;
    int lo = i + 2 < in.size() ? base::HexValue(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

bool ValidReturnPath(std::string_view path) {
  // No return path.
  if (path.empty()) return true;
  // A reference without scheme or host, beginning with "/"; a raw control
  // character does not parse.
  if (path.size() > 2048 || path[0] != '/') return false;
  for (unsigned char c : path)
    if (control(c)) return false;
  // "//" would name a host.
  if (path.size() > 1 && path[1] == '/') return false;
  // The whole text decoded (the query too): no backslash, no control
  // character.
  std::string decoded;
  if (!unescape(path, decoded)) return false;
  for (unsigned char c : decoded)
    if (c == '\\' || control(c)) return false;
  // The parsed path: the part before the query or fragment, decoded.
  std::string parsed;
  (void)unescape(path.substr(0, path.find_first_of("?#")), parsed);  // decodes: the whole text did
  if (parsed.size() > 1 && parsed[1] == '/') return false;
  // No "." or ".." segment.
  size_t start = 1;
  for (;;) {
    size_t end = parsed.find('/', start);
    std::string_view seg =
        std::string_view(parsed).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg == "." || seg == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The service's own paths, by plain prefix.
  return parsed.rfind("/_velmont", 0) != 0 && parsed.rfind("/_pelmar", 0) != 0;
}

}  // namespace pelmar::connect
