/*
 * Chooses the connected browser profile that should serve a page. Pick takes a profile named by id
 * directly; otherwise it filters the candidates through Allows and lets latest choose by activity.
 * Allows parses the address once and tries the patterns in turn through PatternAllows, which
 * leaves the host part to hostMatches. Nothing is kept between calls.
 */
#include "extbridge/ws/sites.h"

#include <boost/url/parse.hpp>

#include "i18n/i18n.h"

namespace pelmar::extbridge {
namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool hostMatches(const std::string& pattern, const std::string& host) {
  if (pattern == "*") return true;
  if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0) {
    const std::string name = pattern.substr(2);
    // With "*.example.com", "a.example.com" passes because a dot stands before the name, while
    // "badexample.com" has a 'd' there. The size test comes first so that the subtractions cannot
    // wrap below zero.
    return host == name ||
           (host.size() > name.size() + 1 && host.compare(host.size() - name.size(), name.size(), name) == 0 &&
            host[host.size() - name.size() - 1] == '.');
  }
  return pattern == host;
}

// The most recently active of the candidates that pass; none: npos.
template <typename F>
size_t latest(const std::vector<Candidate>& conns, F pass) {
  size_t best = std::string::npos;
  // Starting at -1 lets a candidate whose lastActive is still 0 be chosen.
  int64_t at = -1;
  for (size_t i = 0; i < conns.size(); i++)
    if (pass(conns[i]) && conns[i].lastActive > at) {
      best = i;
      at = conns[i].lastActive;
    }
  return best;
}

}  // namespace

bool PatternAllows(const std::string& pattern, const std::string& scheme, const std::string& host) {
  const size_t sep = pattern.find("://");
  if (sep == std::string::npos) return false;
  const std::string s = pattern.substr(0, sep);
  if (s != "*" && s != scheme) return false;
  const std::string rest = pattern.substr(sep + 3);
  return hostMatches(lower(rest.substr(0, rest.find('/'))), host);
}

bool Allows(const std::vector<std::string>& sites, const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty()) return false;
  const std::string scheme(u->scheme());
  const std::string host = lower(std::string(u->host()));
  for (const std::string& p : sites)
    if (PatternAllows(p, scheme, host)) return true;
  return false;
}

base::Result<Picked> Pick(const std::vector<Candidate>& conns, const std::string& id, const std::string& url) {
  if (!id.empty()) {
    for (size_t i = 0; i < conns.size(); i++)
      if (conns[i].id == id) return Picked{i, !url.empty() && !Allows(conns[i].sites, url)};
    return i18n::Errorf("这个 Chrome 现在没连上（%s）：打开它，确认 Pelmar 插件开着",
                        "That Chrome isn't connected (%s): open it and make sure the Pelmar extension is on", id);
  }
  if (conns.empty()) return ErrNotConnected();
  if (!url.empty()) {
    size_t allowed = latest(conns, [&](const Candidate& c) { return Allows(c.sites, url); });
    if (allowed != std::string::npos) return Picked{allowed, false};
    return Picked{latest(conns, [](const Candidate&) { return true; }), true};
  }
  return Picked{latest(conns, [](const Candidate&) { return true; }), false};
}

}  // namespace pelmar::extbridge
