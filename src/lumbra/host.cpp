#include "lumbra/host.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "brand/brand.h"
#include "lumbra/lumbra.h"

namespace pelmar::lumbra {
namespace {
std::mutex customMu;
std::map<std::string, std::string> customHosts;  // guarded by customMu

// The scheme and authority of an absolute address, when it has both.
bool splitAddress(std::string_view s, std::string& scheme, std::string& host) {
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view sch = s.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(sch[0]))) return false;
  for (char c : sch)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  std::string_view rest = s.substr(colon + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  size_t at = auth.rfind('@');
  if (at != std::string_view::npos) auth = auth.substr(at + 1);
  if (auth.empty()) return false;
  scheme = base::ToLower(sch);
  host = base::ToLower(auth);
  return true;
}
}  // namespace

std::string normHost(std::string_view host) {
  std::string t = base::TrimSpace(host);
  std::string scheme, h;
  if (splitAddress(t, scheme, h)) return scheme + "://" + h;
  // Not an address with a host: the text as given (spaces kept), lower case.
  std::string l = base::ToLower(host);
  while (!l.empty() && l.back() == '/') l.pop_back();
  return l;
}

// The platform's main region. The region list of the platform client repeats
// this address as its first region.
std::string BuiltinHost() { return "https://lumbra.cn"; }

std::string DefaultHost() {
  const std::string& h = brand::CurrentEdition().LumbraHost;
  if (!base::TrimSpace(h).empty()) return normHost(h);
  return BuiltinHost();
}

void SetCustom(const std::map<std::string, std::string>& hosts) {
  std::lock_guard<std::mutex> lock(customMu);
  customHosts = hosts;
}

std::map<std::string, std::string> Custom() {
  std::lock_guard<std::mutex> lock(customMu);
  return customHosts;
}

base::Result<std::string> ReadToken(const std::string&) { return ErrNotConnected(); }

std::optional<SystemInfo> systemInfo(const std::string&) { return std::nullopt; }

bool Has(const std::string& host, std::string_view capability) {
  auto info = systemInfo(host);
  if (!info || info->capabilities.empty()) return true;
  return std::find(info->capabilities.begin(), info->capabilities.end(), capability) != info->capabilities.end();
}

}  // namespace pelmar::lumbra
