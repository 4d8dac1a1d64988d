#include <string>

#include "base/codec.h"
#include "connect/store.h"

namespace pelmar::connect {

namespace {

// The path with %XX escapes decoded; false for a malformed escape.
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

bool under(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/');
}

}  // namespace

bool ValidReturnPath(std::string_view path) {
  if (path.empty()) return true;
  if (path.size() > 2048 || path[0] != '/') return false;
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;  // a host would follow
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  // The path part (without query or fragment), with its escapes decoded.
  std::string_view raw = path.substr(0, path.find_first_of("?#"));
  std::string decoded;
  if (!unescape(raw, decoded)) return false;
  for (unsigned char c : decoded)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  if (decoded.size() > 1 && decoded[1] == '/') return false;
  size_t start = 1;
  for (;;) {
    size_t end = decoded.find('/', start);
    std::string_view seg = std::string_view(decoded).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg == "." || seg == "..") return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return !under(decoded, "/_velmont") && !under(decoded, "/_pelmar");
}

}  // namespace pelmar::connect
