// The request chain: canonical paths, the guard, the project's route table and
// the project's own site.
#include <arpa/inet.h>

#include <string>

#include <boost/url/parse.hpp>

#include "auth/user.h"
#include "base/format.h"
#include "base/json_write.h"
#include "base/log.h"
#include "brand/brand.h"
#include "i18n/i18n.h"
#include "localsite/renderer.h"
#include "relay/hub.h"
#include "remoteaccess/remoteaccess.h"
#include "server/core.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server {

namespace {

constexpr std::string_view kAPIPrefix = "/_velmont/api/";

// Go's net.SplitHostPort, reduced to what the guard needs: the host part, or
// nullopt when the text has no port part.
std::optional<std::string_view> splitHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 >= hostport.size() || hostport[end + 1] != ':') return std::nullopt;
    return hostport.substr(1, end - 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (hostport.find(':') != colon) return std::nullopt;  // too many colons
  return hostport.substr(0, colon);
}

// The host without its port (the whole text when it has none).
std::string_view hostOnly(std::string_view hostport) {
  auto h = splitHost(hostport);
  return h ? *h : hostport;
}

// isLoopbackHost of the listening host, which every request asks about: the
// thread keeps the last answer with the text it was for.
bool listensOnLoopback(const std::string& host) {
  thread_local std::string last;
  thread_local bool lastLoopback = false;
  thread_local bool known = false;
  if (!known || last != host) {
    lastLoopback = isLoopbackHost(host);
    last = host;
    known = true;
  }
  return lastLoopback;
}

bool parseIP(const std::string& s, bool* loopback) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    if (loopback) *loopback = buf[0] == 127;
    return true;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (loopback)
      *loopback = std::equal(buf, buf + 16, kLoop) || (std::equal(buf, buf + 12, kMapped) && buf[12] == 127);
    return true;
  }
  return false;
}

bool isAPI(std::string_view path) { return base::HasPrefix(path, kAPIPrefix); }

// Refuses on the API with a JSON error and elsewhere with plain text.
void refuse(http::ResponseWriter& w, const http::Request& r, int status, const base::Error& err) {
  // A refused peer does not keep its connection open.
  w.header().Set("Connection", "close");
  if (isAPI(r.path)) {
    fail(w, status, err);
  } else {
    http::Error(w, err.Message(), status);
  }
}

thread_local const Server* tServing = nullptr;

// Calls f with the view of v for this request: the chain's own when it pairs
// v's records (the chain holds them until the request ends), else v locked;
// records gone by now are answered as the service shutting down.
template <class F>
void withView(const WeakServer& v, http::ResponseWriter& w, F&& f) {
  if (const Server* cur = tServing; cur && v.Names(*cur)) return f(*cur);
  std::optional<Server> s = v.Lock();
  if (!s) return failGone(w);
  f(*s);
}

}  // namespace

servingView::servingView(const Server& v) : outer_(tServing) { tServing = &v; }
servingView::~servingView() { tServing = outer_; }
const Server* servingView::Current() { return tServing; }

bool isLoopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  while (!h.empty() && h.front() == '[') h.erase(h.begin());
  while (!h.empty() && h.back() == ']') h.pop_back();
  if (h == "localhost") return true;
  bool loop = false;
  return parseIP(h, &loop) && loop;
}

std::string hostProject(std::string_view host) {
  constexpr std::string_view kSuffix = ".localhost";
  std::string_view only = hostOnly(host);
  // Most hosts name no project: told without a copy.
  if (only.size() < kSuffix.size() || !base::EqualFold(only.substr(only.size() - kSuffix.size()), kSuffix)) return "";
  std::string h = base::ToLower(only);
  std::string id = h.substr(0, h.size() - kSuffix.size());
  return validProjectID(id) ? id : "";
}

http::Handler canonicalPaths(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Only the old prefix has another form: other paths pass without a copy.
    if (!base::HasPrefix(r.path, "/_pelmar")) return next(w, r);
    std::string p = brand::CanonicalPath(r.path);
    if (p == r.path) return next(w, r);
    http::Request copy = r;
    copy.path = std::move(p);
    copy.rawPath.clear();
    next(w, copy);
  };
}

bool hostOK(const Server&, const http::Request& r) {
  // The usual hosts, told without a copy.
  std::string_view only = hostOnly(r.host);
  if (only == "127.0.0.1" || base::EqualFold(only, "localhost")) return true;
  std::string h(only);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.erase(h.begin());
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.pop_back();
  h = base::ToLower(h);
  if (h == "localhost") return true;
  if (parseIP(h, nullptr)) return true;
  return !hostProject(h).empty();
}

bool originOK(const http::Request& r) {
  if (!r.header.Has("Origin")) return true;
  // An address with a scheme and an authority; its host and port (no user
  // part) must be the request's host.
  const std::string origin = r.header.Get("Origin");
  auto u = boost::urls::parse_uri(origin);
  if (!u || !u->has_authority()) return false;
  return base::EqualFold(u->encoded_host_and_port(), r.host);
}

bool hasCSRFHeader(const http::Request& r) {
  // The first value of each name counts, as Get gives it.
  bool velmont = false, pelmar = false;
  for (const auto& [k, v] : r.header.Fields()) {
    bool* seen = base::EqualFold(k, "X-Pelmar") ? &pelmar : base::EqualFold(k, "X-Velmont") ? &velmont : nullptr;
    if (!seen || *seen) continue;
    *seen = true;
    if (!v.empty()) return true;
  }
  return false;
}

namespace {

// The anti-forgery checks of API paths; false when a refusal was written.
bool apiChecksPass(http::ResponseWriter& w, const http::Request& r) {
  if (isAPI(r.path)) {
    if (r.method == "OPTIONS") {
      fail(w, 403,
           i18n::New("不接受跨站预检请求", "Cross-site preflight requests aren't accepted", base::Kind::kRefused));
      return false;
    }
    if (!originOK(r)) {
      std::string origin = r.header.Get("Origin");
      base::Logf("api %s %s 被拒：Origin %q 和 Host %q 不一致", r.method, r.path, origin, r.host);
      fail(
          w, 403,
          i18n::KindErrorf(base::Kind::kRefused, "跨站请求被拒：Origin %s 和当前地址 %s 不一致",
                           "Cross-site request rejected: Origin %s doesn't match the current host %s", origin, r.host));
      return false;
    }
    if (!hasCSRFHeader(r)) {
      fail(w, 403,
           i18n::KindErrorf(base::Kind::kRefused, "缺少 %s 请求头（接口请求要带 X-Pelmar: 1）",
                            "Missing %s request header (API requests carry X-Pelmar: 1)", "X-Velmont"));
      return false;
    }
  }
  return true;
}

}  // namespace

http::Handler guard(const Server& s, http::Handler next) {
  return [s, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    const config::Config& cfg = *s.C().cfg;
    if (const auth::Remote* remote = auth::RemoteOf(r)) {
      // Tunnelled requests: remote access switched on, the device approved on
      // this computer, and none of the computer-only paths.
      remoteaccess::Device device;
      switch (remoteaccess::Check(cfg.Current()->RemoteTunnel, remoteaccess::Devices(cfg.Dir), *remote, r.method,
                                  r.path, &device)) {
        case remoteaccess::Verdict::kPass:
          break;
        case remoteaccess::Verdict::kOff:
          return http::Error(w, i18n::T("这台电脑关掉了远程访问", "Remote access is turned off on this computer"), 403);
        case remoteaccess::Verdict::kComputerOnly:
          return fail(w, 403,
                      i18n::New("远程访问时不能用：在电脑上操作",
                                "Not available over remote access: do it on the computer", base::Kind::kRefused));
        case remoteaccess::Verdict::kPending:
          if (!isAPI(r.path)) return remoteaccess::WritePendingPage(w, device);
          w.header().Set("Content-Type", "application/json; charset=utf-8");
          w.WriteHeader(403);
          w.Write(base::json::Write(boost::json::object{
              {"error", i18n::T("等电脑上确认这台设备", "Waiting for this device to be approved on the computer")},
              {"code", "device_pending"}}));
          return;
      }
    } else if (cfg.Server) {
      // Who the request is; an anonymous one on a closed path is answered here.
      // The request leaves with the context it came with, without the
      // account's mark: the connection may then give that context to its next
      // request instead of making a new one.
      const base::Context own = r.ctx;
      if (!authenticate(s, w, r)) return;
      if (apiChecksPass(w, r)) next(w, r);
      r.ctx = own;
      return;
    } else {
      // Listening beyond loopback must not open the service to the network:
      // only this computer's own requests are served.
      if (!listensOnLoopback(cfg.Host)) {
        auto peer = splitHost(r.remoteAddr);
        if (!peer || !isLoopbackHost(*peer)) {
          refuse(w, r, 403,
                 i18n::New("只接受这台电脑本机的请求", "Only requests from this computer itself are accepted",
                           base::Kind::kRefused));
          return;
        }
      }
      if (!hostOK(s, r)) {
        w.header().Set("Content-Type", "text/plain; charset=utf-8");
        w.WriteHeader(421);
        w.Write(i18n::Tf("Host %q 不在白名单里。请用 http://127.0.0.1:%d 访问。\n",
                         "Host %q isn't allowed. Open http://127.0.0.1:%d instead.\n", r.host, cfg.Port));
        return;
      }
    }
    if (apiChecksPass(w, r)) next(w, r);
  };
}

std::shared_ptr<const routeTable> routes(const Server& s) {
  core& c = s.C();
  std::lock_guard<std::mutex> lock(c.projMu);
  if (s.P().mux) return s.P().mux;

  auto table = std::make_shared<routeTable>();
  // The table belongs to the record: its handlers hold the view weakly and
  // take it whole at the request's entry.
  const WeakServer v(s);
  const Registry& reg = *c.handlers;
  table->mux.Handle("/_velmont/api/", logAPI([v](http::ResponseWriter& w, http::Request& r) {
                      withView(v, w, [&](const Server& s) { handleAPI(s, w, r); });
                    }));
  for (const PathRoute& route : pathRoutes()) {
    if (route.nodeHubOnly) {
      if (!c.nodeHub) continue;
      auto hub = c.nodeHub;
      table->mux.Handle(route.pattern, [hub](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); });
      continue;
    }
    const PathFactory* f = reg.Path(route.handler);
    if (!f || !(*f)(s)) continue;  // not built, or not served by this record
    // The handler is made for each request from the view taken then.
    http::Handler h = [v, f](http::ResponseWriter& w, http::Request& r) {
      withView(v, w, [&](const Server& s) { (*f)(s)(w, r); });
    };
    if (std::string_view(route.pattern) == "/_velmont/") table->webApp = h;
    table->mux.Handle(route.pattern, std::move(h));
  }
  table->mux.Handle("/_velmont", [](http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "/", 302); });
  table->mux.Handle("/", [v](http::ResponseWriter& w, http::Request& r) {
    withView(v, w, [&](const Server& s) { handleSite(s, w, r); });
  });
  s.P().mux = table;
  s.P().muxBuilt.store(table.get(), std::memory_order_release);
  return table;
}

const routeTable& routeTableOf(const Server& s) {
  if (const routeTable* t = s.P().muxBuilt.load(std::memory_order_acquire)) return *t;
  return *routes(s);  // the record keeps the table
}

const std::vector<PathRoute>& pathRoutes() {
  static const std::vector<PathRoute> kRoutes = {
      {"/_velmont/api/browser/ext", kHandleBrowserExt, false},
      {"/_velmont/api/nodes/connect", kNodeHub, true},
      {"/_velmont/oauth/callback", kHandleOAuthCallback, false},
      {"/_velmont/open", kHandleProjectReturn, false},
      {"/_inbox/", kHandleInbox, false},
      {"/_velmont/uploads/", kHandleUploads, false},
      {"/_velmont/files/", kHandleLocalFile, false},
      {"/_velmont/media/", kHandleMedia, false},
      {"/_velmont/img", kHandleImage, false},
      {"/_velmont/uploaded/", kHandleUploaded, false},
      {"/_velmont/project-files/", kHandleProjectFiles, false},
      {"/_velmont/work-ref/", kHandleWorkRef, false},
      {"/_velmont/work-files/", kHandleWorkFile, false},
      {"/_velmont/port/", kHandlePort, false},
      {"/_velmont/git/", kHandleGit, false},
      {"/_velmont/mcp", kMcpHandler, false},
      {"/_velmont/manifest.webmanifest", kHandleManifest, false},
      {"/_velmont/", kHandleStatic, false},
  };
  return kRoutes;
}

std::string urlQueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '&':
        out += "%26";
        break;
      case '#':
        out += "%23";
        break;
      case '+':
        out += "%2B";
        break;
      case ' ':
        out += "%20";
        break;
      case '?':
        out += "%3F";
        break;
      case '=':
        out += "%3D";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool isPageRequest(const http::Request& r) {
  const std::string& p = r.path;
  if (base::HasPrefix(p, "/api/") || base::HasPrefix(p, "/func/") || base::HasPrefix(p, "/_client/")) return false;
  std::string trimmed = p;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string last = trimmed.substr(trimmed.rfind('/') == std::string::npos ? 0 : trimmed.rfind('/') + 1);
  if (last.find('.') != std::string::npos) return false;
  std::string dest = r.header.Get("Sec-Fetch-Dest");
  if (dest == "iframe" || dest == "frame") return true;
  if (dest.empty() || dest == "empty") return r.header.Get("Accept").find("text/html") != std::string::npos;
  return false;
}

void handleSite(const Server& s, http::ResponseWriter& w, http::Request& r) {
  const bool navigation = r.header.Get("Sec-Fetch-Dest") == "document";
  const config::Config& cfg = *s.C().cfg;

  // A server deployment's navigation that names a valid project: remember
  // it when it can be had and drop the parameter.
  if (navigation && cfg.Server) {
    http::Values q = r.Query();
    if (std::string id = q.Get("project"); validProjectID(id)) {
      if (projectView(s, id).ok()) rememberProject(s, w, id);
      q.Del("project");
      std::string target = r.path;
      std::string enc = q.Encode();
      if (!enc.empty()) target += "?" + enc;
      http::Redirect(w, r, target, 302);
      return;
    }
  }

  // A navigation gets the web application's page.
  if (navigation) {
    auto table = routes(s);
    if (!table->webApp) return http::NotFound(w, r);
    http::Request copy = r.WithContext(base::Context::WithValue(r.ctx, kShellHereKey, r.target));
    copy.path = "/_velmont/";
    copy.rawPath.clear();
    table->webApp(w, copy);
    return;
  }

  // No ready project: send the browser to the web application.
  project& p = s.P();
  if (!p.ready || !p.site) {
    if (r.path == "/" && r.rawQuery.empty()) {
      http::Redirect(w, r, "/_velmont/", 302);
    } else {
      http::Redirect(w, r, "/_velmont/?path=" + urlQueryEscape(r.target), 302);
    }
    return;
  }

  // The project's pages, modules and public files.
  if (r.method == "GET") {
    if (r.path == "/_client/events") return p.site->ServeEvents(w, r);
    if (base::HasPrefix(r.path, "/_client/m/") && p.site->ServeModule(w, r)) return;
    if (isPageRequest(r)) {
      auto st = p.site->ServePage(w, r);
      if (st.ok()) return;
      // A renderer without that page leaves the path to the answers below.
      if (st.error().kind() != base::Kind::kNotExist) {
        base::Logf("渲染页面失败：%v", st.error());
        http::Error(w, i18n::Tf("渲染页面失败：%v", "Failed to render the page: %v", st.error()), 500);
        return;
      }
    } else if (p.site->ServePublic(w, r)) {
      return;
    }
  }

  // A page module that is not there (any more).
  if (base::HasPrefix(r.path, "/_client/")) {
    http::Error(w,
                i18n::T("页面模块还没编译好或者已经更新了：刷新页面再试",
                        "The page module isn't compiled yet or has changed: reload the page"),
                503);
    return;
  }

  // Nothing serves this path.
  http::Error(
      w, i18n::Tf("项目没有 lumbra 站点，%s 用不了", "The project has no lumbra site, so %s isn't available", r.path),
      404);
}

}  // namespace pelmar::server
