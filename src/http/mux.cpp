// Go's ServeMux (Go 1.21 rules: exact and subtree patterns, host patterns,
// redirects to the slash form and to the clean path).

#include "base/log.h"
#include "http/http.h"
#include "http/internal.h"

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

// A request's handler as the mux picks it: one of its entries, or a redirect
// or the 404 made for the request.
struct Pick {
  const Handler* h = nullptr;  // an entry's; else `made`
  Handler made;
  std::string pattern;
  const std::string* entryPattern = nullptr;  // an entry's pattern; else `pattern`
  const Handler& handler() const { return h ? *h : made; }
  const std::string& patternText() const { return entryPattern ? *entryPattern : pattern; }
};

}  // namespace

// The lookups of Match and Serve, without copying the entry picked.
class ServeMuxLookup {
 public:
  explicit ServeMuxLookup(const ServeMux& m) : m_(m) {}

  void Pick(const Request& r, struct Pick& out) const {
    if (r.method == "CONNECT") {
      // The path of a CONNECT is not cleaned, but the slash redirect applies.
      if (shouldRedirect(r.host, r.path)) {
        out.pattern = r.path + "/";
        out.made = redirectHandler(pathURL(out.pattern, r.rawQuery));
        return;
      }
      return handler(r.host, r.path, out);
    }
    // Without host patterns, and with a host that cannot begin with a slash
    // once its port is off, a clean path is looked up alone: once for its
    // entry, once more only when it misses (the slash redirect).
    if (!m_.hosts_ && r.host.find('/') == std::string::npos && internal::IsCleanPath(r.path)) {
      const std::string& path = r.path;
      if (auto it = m_.exact_.find(path); it != m_.exact_.end()) {
        out.h = &it->second.h;
        out.entryPattern = &it->second.pattern;
        return;
      }
      // One pass over the subtrees, longest first, tells both: path + "/"
      // as a pattern (the redirect, which wins) is longer than any pattern
      // path lies in, so it comes first when it is there.
      const bool slashForm = !path.empty() && path.back() != '/';
      for (const ServeMux::Entry& e : m_.subtrees_) {
        const size_t n = e.pattern.size();
        if (n > path.size() + 1) continue;
        if (n == path.size() + 1) {
          if (slashForm && path.compare(0, path.size(), e.pattern, 0, path.size()) == 0) {
            out.pattern = path + "/";
            out.made = redirectHandler(pathURL(out.pattern, r.rawQuery));
            return;
          }
          continue;
        }
        if (path.compare(0, n, e.pattern) == 0) {
          out.h = &e.h;
          out.entryPattern = &e.pattern;
          return;
        }
      }
      out.made = [](ResponseWriter& w, Request& rq) { NotFound(w, rq); };
      return;
    }
    std::string host = stripHostPort(r.host);
    // Most paths are clean already: no copy then.
    std::string cleaned;
    const bool clean = internal::IsCleanPath(r.path);
    if (!clean) cleaned = CleanPath(r.path);
    const std::string& path = clean ? r.path : cleaned;
    if (shouldRedirect(host, path)) {
      out.pattern = path + "/";
      out.made = redirectHandler(pathURL(out.pattern, r.rawQuery));
      return;
    }
    if (!clean) {
      handler(host, path, out);
      out.pattern = out.patternText();
      out.entryPattern = nullptr;
      out.h = nullptr;
      out.made = redirectHandler(pathURL(path, r.rawQuery));
      return;
    }
    handler(host, r.path, out);
  }

 private:
  // The entry of the longest subtree pattern `path` lies in, or null.
  const ServeMux::Entry* subtreeMatch(const std::string& path) const {
    for (const ServeMux::Entry& e : m_.subtrees_) {
      if (path.compare(0, e.pattern.size(), e.pattern) == 0) return &e;
    }
    return nullptr;
  }
  // The entry of the longest pattern matching `path`, or null.
  const ServeMux::Entry* match(const std::string& path) const {
    auto it = m_.exact_.find(path);
    if (it != m_.exact_.end()) return &it->second;
    return subtreeMatch(path);
  }
  void handler(const std::string& host, const std::string& path, struct Pick& out) const {
    const ServeMux::Entry* e = nullptr;
    // Host patterns are looked up only when there are any.
    if (m_.hosts_) e = match(host + path);
    if (!e) e = match(path);
    if (!e) {
      out.made = [](ResponseWriter& w, Request& rq) { NotFound(w, rq); };
      return;
    }
    out.h = &e->h;
    out.entryPattern = &e->pattern;
  }
  // Whether `c` + "/" is a pattern: those ending in a slash are the subtrees.
  bool subtreeOf(std::string_view c) const {
    for (const ServeMux::Entry& e : m_.subtrees_) {
      if (e.pattern.size() == c.size() + 1 && std::string_view(e.pattern).substr(0, c.size()) == c) return true;
    }
    return false;
  }
  bool shouldRedirect(const std::string& host, const std::string& path) const {
    // Without host patterns, host + path names a pattern only when the
    // host begins with a slash (and is path itself when the host is empty).
    const bool hostToo = !host.empty() && (m_.hosts_ || host.front() == '/');
    const std::string hostPath = hostToo ? host + path : std::string();
    if (m_.exact_.count(path) || (hostToo && m_.exact_.count(hostPath))) return false;
    if (path.empty()) return false;
    if (subtreeOf(path) || (hostToo && subtreeOf(hostPath))) return path.back() != '/';
    return false;
  }

  const ServeMux& m_;
};

std::pair<Handler, std::string> ServeMux::Match(const Request& r) const {
  struct Pick p;
  ServeMuxLookup(*this).Pick(r, p);
  return {p.handler(), p.patternText()};
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const {
  if (r.target == "*") {
    if (r.proto != "HTTP/1.0") w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  struct Pick p;
  ServeMuxLookup(*this).Pick(r, p);
  p.handler()(w, r);
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { Serve(w, r); };
}

}  // namespace pelmar::http
