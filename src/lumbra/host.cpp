#include "lumbra/host.h"

#include <atomic>
#include <cctype>

#include "base/format.h"
#include "base/clock.h"
#include "brand/brand.h"
#include "brand/endpoints.h"
#include "lumbra/internal.h"

namespace pelmar::lumbra {
namespace {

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

std::string BuiltinHost() { return normHost(brand::BuiltinEndpoints().LumbraRegions[0].Host); }

std::string DefaultHost() {
  const std::string& h = brand::CurrentEdition().LumbraHost;
  if (!base::TrimSpace(h).empty()) return normHost(h);
  return BuiltinHost();
}

namespace {
std::atomic<base::Clock*> testClock{nullptr};
}  // namespace

void UseClockForTest(base::Clock* c) { testClock.store(c); }

base::Clock& clock() {
  base::Clock* c = testClock.load();
  return c ? *c : base::SystemClock();
}

}  // namespace pelmar::lumbra
