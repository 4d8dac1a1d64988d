#include "nodes/address.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/format.h"
#include "base/text.h"

namespace pelmar::nodes {

namespace {

constexpr std::string_view kConnectPath = "/_pelmar/api/nodes/connect";

std::string_view withoutTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool loopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  if (h == "localhost" || h == "[::1]" || h == "::1") return true;
  if (!h.starts_with("127.")) return false;
  // Four decimal parts below 256.
  int parts = 0;
  size_t i = 0;
  // The bound includes h.size() so that a trailing dot yields an empty last part and fails:
  // "127.0.0." is no address. "127.0.0.1.example" fails at its fifth part.
  while (i <= h.size()) {
    size_t end = h.find('.', i);
    if (end == std::string::npos) end = h.size();
    std::string_view part(h.data() + i, end - i);
    // The length and digit tests come before stoi, which therefore sees one to three digits and
    // cannot throw.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoi(std::string(part)) > 255)
      return false;
    parts++;
    i = end + 1;
  }
  return parts == 4;
}

}  // namespace

std::string normServerURL(std::string_view text) {
  return std::string(withoutTrailingSlashes(base::TrimSpaceView(text)));
}

std::string nodeConnectURL(std::string_view address) {
  const std::string trimmed = normServerURL(address);
  auto parsed = boost::urls::parse_uri(trimmed);
  if (!parsed || parsed->encoded_host().empty()) return "";
  // The parse result only refers to the text in trimmed; changing the scheme and path needs a copy
  // that owns its text.
  boost::urls::url u(*parsed);
  const bool tls = base::ToLower(u.scheme()) == "https";
  u.set_scheme(tls ? "wss" : "ws");
  std::string path(withoutTrailingSlashes(u.encoded_path()));
  path += kConnectPath;
  u.set_encoded_path(path);
  return std::string(u.buffer());
}

bool clearTextLink(std::string_view address) {
  // The host is read by hand: the URL parser takes the start of a name such
  // as "127.0.0.1.example" for an IPv4 address.
  const std::string trimmed = normServerURL(address);
  const size_t scheme = trimmed.find("://");
  if (scheme == std::string::npos || base::ToLower(trimmed.substr(0, scheme)) != "http") return false;
  std::string_view authority = std::string_view(trimmed).substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // Brackets come first because an IPv6 address has colons of its own: "[::1]:7799" gives "[::1]".
  // An unclosed bracket makes npos + 1 = 0, an empty host.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return !host.empty() && !loopbackHost(host);
}

}  // namespace pelmar::nodes
