#include "lumbra/host.h"

#include <atomic>
#include <cctype>

#include "base/clock.h"
#include "base/format.h"
#include "base/text.h"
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

// Whether host is already in the form normHost gives: a scheme, "://" and a
// host part of printable ASCII without capitals, user, path, query or
// fragment. Every request asks for the normal form of a host that is almost
// always in it already.
bool alreadyNormal(std::string_view host) {
  size_t colon = host.find("://");
  if (colon == std::string_view::npos || colon == 0 || colon + 3 == host.size()) return false;
  if (!std::isalpha(static_cast<unsigned char>(host[0]))) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    const char c = host[i];
    if (i >= colon && i < colon + 3) continue;
    if (c <= ' ' || c >= 0x7f || (c >= 'A' && c <= 'Z')) return false;
    if (i < colon ? !std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.'
                  : c == '/' || c == '?' || c == '#' || c == '@')
      return false;
  }
  return true;
}

}  // namespace

const std::string& keptNormHost(std::string_view host) {
  struct kept {
    std::string asked, normal;
    bool made = false;
  };
  thread_local kept k;
  if (!k.made || k.asked != host) {
    k.made = false;
    k.asked.assign(host);
    k.normal = normHost(host);
    k.made = true;
  }
  return k.normal;
}

std::string normHost(std::string_view host) {
  if (alreadyNormal(host)) return std::string(host);
  std::string t = base::TrimSpace(host);
  std::string scheme, h;
  if (splitAddress(t, scheme, h)) return scheme + "://" + h;
  // Not an address with a host: the text as given (spaces kept), lower case.
  std::string l = base::ToLower(host);
  while (!l.empty() && l.back() == '/') l.pop_back();
  return l;
}

std::string BuiltinHost() { return normHost(brand::BuiltinLumbraHost()); }

std::string DefaultHost() {
  const std::string& h = brand::CurrentEdition().LumbraHost;
  if (!base::TrimSpaceView(h).empty()) return normHost(h);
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
