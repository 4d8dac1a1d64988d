// Go's ServeMux (Go 1.21 rules: exact and subtree patterns, host patterns,
// redirects to the slash form and to the clean path).

#include "base/log.h"
#include "http/http.h"

namespace pelmar::http {

namespace {

// The host without its port, as Go's stripHostPort ("[::1]:80" gives "::1").
std::string stripHostPort(std::string_view h) {
  if (h.find(':') == std::string_view::npos) return std::string(h);
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return std::string(h);
    std::string_view after = h.substr(end + 1);
    if (after.empty() || after[0] != ':' || after.find(':', 1) != std::string_view::npos) {
      return std::string(h);
    }
    return std::string(h.substr(1, end - 1));
  }
  size_t colon = h.rfind(':');
  if (h.substr(0, colon).find(':') != std::string_view::npos) return std::string(h);
  return std::string(h.substr(0, colon));
}

// Go's url.URL{Path: path, RawQuery: query}.String().
std::string pathURL(std::string_view path, std::string_view query) {
  std::string u = PathEscape(path, true);
  if (!u.empty() && u[0] != '/') {
    size_t slash = u.find('/');
    if (u.substr(0, slash).find(':') != std::string::npos) u = "./" + u;
  }
  if (!query.empty()) {
    u += '?';
    u += query;
  }
  return u;
}

Handler redirectHandler(std::string url) {
  return [url = std::move(url)](ResponseWriter& w, Request& r) { Redirect(w, r, url, 301); };
}

[[noreturn]] void misuse(const std::string& what) { base::Fatalf("http: %s", what); }

}  // namespace

void ServeMux::Handle(std::string pattern, Handler h) {
  // Registration faults are program errors found at start-up, as Go's panics.
  if (pattern.empty()) misuse("invalid pattern");
  if (!h) misuse("nil handler");
  if (exact_.count(pattern)) misuse("multiple registrations for " + pattern);
  Entry e{pattern, h};
  exact_.emplace(pattern, e);
  if (pattern.back() == '/') {
    auto it = subtrees_.begin();
    while (it != subtrees_.end() && it->pattern.size() >= pattern.size()) ++it;
    subtrees_.insert(it, std::move(e));
  }
  if (pattern[0] != '/') hosts_ = true;
}

namespace {

struct Found {
  const Handler* h = nullptr;
  std::string pattern;
};

}  // namespace

std::pair<Handler, std::string> ServeMux::Match(const Request& r) const {
  auto match = [&](const std::string& path) -> Found {
    auto it = exact_.find(path);
    if (it != exact_.end()) return {&it->second.h, it->second.pattern};
    for (const Entry& e : subtrees_) {
      if (path.compare(0, e.pattern.size(), e.pattern) == 0) return {&e.h, e.pattern};
    }
    return {};
  };
  auto handler = [&](const std::string& host, const std::string& path) -> std::pair<Handler, std::string> {
    Found f;
    if (hosts_) f = match(host + path);
    if (!f.h) f = match(path);
    if (!f.h) return {[](ResponseWriter& w, Request& rq) { NotFound(w, rq); }, ""};
    return {*f.h, f.pattern};
  };
  auto shouldRedirect = [&](const std::string& host, const std::string& path) {
    const std::string cands[2] = {path, host + path};
    for (const auto& c : cands) {
      if (exact_.count(c)) return false;
    }
    if (path.empty()) return false;
    for (const auto& c : cands) {
      if (exact_.count(c + "/")) return path.back() != '/';
    }
    return false;
  };

  if (r.method == "CONNECT") {
    // The path of a CONNECT is not cleaned, but the slash redirect applies.
    if (shouldRedirect(r.host, r.path)) {
      std::string p = r.path + "/";
      return {redirectHandler(pathURL(p, r.rawQuery)), p};
    }
    return handler(r.host, r.path);
  }
  std::string host = stripHostPort(r.host);
  std::string path = CleanPath(r.path);
  if (shouldRedirect(host, path)) {
    std::string p = path + "/";
    return {redirectHandler(pathURL(p, r.rawQuery)), p};
  }
  if (path != r.path) {
    std::string pattern = handler(host, path).second;
    return {redirectHandler(pathURL(path, r.rawQuery)), pattern};
  }
  return handler(host, r.path);
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.proto != "HTTP/1.0") w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  auto [h, pattern] = Match(r);
  h(w, r);
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace pelmar::http
