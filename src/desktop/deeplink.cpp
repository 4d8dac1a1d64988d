#include "desktop/deeplink.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "base/clock_sleep.h"
#include "base/format.h"
#include "base/json_write.h"
#include "base/log.h"
#include "desktop/launcher.h"
#include "http/http.h"

namespace pelmar::desktop {

namespace {

using namespace std::chrono_literals;

constexpr size_t kValueLimit = 300;
constexpr size_t kPathLimit = 2048;
constexpr int kTries = 60;
constexpr auto kTryGap = 250ms;

// One or more (or, with empty, zero or more) of a-z and "-".
bool lowerWord(std::string_view s, bool empty) {
  if (s.empty()) return empty;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// A URL scheme: a letter, then letters, digits, "+", "-" and ".".
bool schemeWord(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The byte limit of an action's parameter; 0 when the action does not take it.
size_t limitOf(std::string_view action, std::string_view name) {
  if (action == "new" && (name == "cluster" || name == "template" || name == "name")) return kValueLimit;
  if (action == "open" && name == "project") return kValueLimit;
  if (action == "open" && name == "path") return kPathLimit;
  return 0;
}

}  // namespace

std::string DeepLinkURL(std::string_view link, std::string_view base, const std::vector<std::string>& schemes) {
  // The URL's parts; control characters make no URL.
  if (std::any_of(link.begin(), link.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return "";
  const size_t colon = link.find(':');
  if (colon == std::string_view::npos) return "";
  std::string_view scheme = link.substr(0, colon), rest = link.substr(colon + 1);
  std::string_view rawFragment, rawQuery;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rawFragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (!schemeWord(scheme) || !base::HasPrefix(rest, "//")) return "";
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  std::string_view action = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  auto fragment = http::PathUnescape(rawFragment);
  if (!fragment.ok()) return "";

  // Scheme, action, fragment, no user information or port (neither
  // "@" nor ":" is a letter), no path.
  if (std::none_of(schemes.begin(), schemes.end(), [&](const std::string& s) { return base::EqualFold(s, scheme); }))
    return "";
  if (!lowerWord(action, false) || !lowerWord(*fragment, true)) return "";
  if (!path.empty() && path != "/") return "";

  // The parameters, each value checked; the last one of a name wins.
  const http::Values given = http::Values::Parse(rawQuery);
  http::Values kept;
  for (const auto& [name, values] : given.All()) {
    const size_t limit = limitOf(action, name);
    if (limit == 0) return "";
    for (const std::string& v : values) {
      if (v.size() > limit) return "";
      if (std::any_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) return "";
      kept.Set(name, v);
    }
  }
  if (!rawQuery.empty() && kept.All().empty()) return "";

  // The address.
  std::string out = std::string(base) + std::string(action);
  if (!kept.All().empty()) out += "?" + kept.Encode();
  if (!fragment->empty()) out += "#" + *fragment;
  return out;
}

void Backend::OpenLink(webview::App& app, const std::string& link, const std::vector<std::string>& schemes,
                       const base::Context& ctx) {
  const std::string target = DeepLinkURL(link, AppURL(), schemes);
  if (target.empty()) {
    base::Logf("不认的链接：%q", link);
    return;
  }
  base::Logf("打开链接 %s → %s", link, target);
  for (int i = 0; i < kTries; ++i) {
    if (i > 0 && !base::SleepFor(clock_, ctx, kTryGap)) return;
    std::vector<std::string> windows = app.Windows();
    if (windows.empty()) continue;
    const std::string& w = windows.front();
    boost::json::object params{{"url", target}};
    if (!app.Call(w, "Page.navigate", params).ok()) {
      // The window may be closing meanwhile: then the link has nowhere to go.
      (void)app.Evaluate(w, "location.href = " + base::json::Write(boost::json::value(target)));
    }
    (void)app.Focus(w);  // a window that closed meanwhile needs no focus
    return;
  }
  if (auto st = app.Open(target); !st.ok()) base::Logf("打开链接：%v", st.error());
}

}  // namespace pelmar::desktop
