// The two previews of links the assistant gives the user: a file of the
// project folder in a sandbox, and a service on a local port behind a small
// reverse proxy.
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "base/format.h"
#include "brand/brand.h"
#include "config/config.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/pages/internal.h"
#include "server/project/file_serve.h"
#include "server/project/preview.h"

namespace pelmar::server::pages {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilesPrefix = "/_velmont/project-files/";
constexpr std::string_view kPortPrefix = "/_velmont/port/";
constexpr auto kDialLimit = std::chrono::seconds(2);
// How long a local service may take to start its answer.
constexpr auto kPortAnswerLimit = std::chrono::seconds(60);

std::string after(const std::string& path, std::string_view prefix) {
  return base::HasPrefix(path, prefix) ? path.substr(prefix.size()) : std::string();
}

bool hiddenSegment(std::string_view path) {
  for (const std::string& seg : base::Split(path, "/"))
    if (!seg.empty() && seg[0] == '.') return true;
  return false;
}

// The resolved path when it is dir itself or lies inside it.
std::optional<fs::path> inside(const fs::path& dir, const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  const std::string d = dir.string(), t = resolved.string();
  if (t != d && !base::HasPrefix(t, d + "/")) return std::nullopt;
  // Reached through a link, a hidden entry of the project (.git, .env) stays
  // as closed as when it is named in the address.
  if (hiddenSegment(t.substr(d.size()))) return std::nullopt;
  return resolved;
}

void handleProjectFile(const Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!previewAllowed(s, w, r)) return;
  if (r.method != "GET" && r.method != "HEAD")
    return http::Error(w, i18n::T("不支持这个方法", "method not allowed"), 405);
  const std::string clean = http::CleanPath("/" + after(r.path, kFilesPrefix));
  if (hiddenSegment(clean)) return http::NotFound(w, r);
  std::error_code ec;
  const fs::path dir = fs::canonical(projectWS(s).Dir, ec);
  if (ec) return http::NotFound(w, r);
  std::optional<fs::path> target = inside(dir, dir / clean.substr(1));
  if (!target) return http::NotFound(w, r);
  if (fs::is_directory(*target, ec)) {
    target = inside(dir, *target / "index.html");
    if (!target || !fs::is_regular_file(*target, ec))
      return http::Error(w, i18n::T("这是一个目录", "This is a directory"), 404);
  }
  w.header().Set("Content-Security-Policy", kPreviewCSP);
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Cache-Control", "no-cache");
  serveFile(w, r, target->string(), target->filename().string());
}

// The ports an administrator opened to the port preview of a server
// deployment: PREVIEW_PORTS, decimal ports separated by commas.
std::set<int> allowedPorts() {
  std::set<int> ports;
  for (const std::string& part : base::Split(brand::Env("PREVIEW_PORTS"), ",")) {
    const std::string t = base::TrimSpace(part);
    int n = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec == std::errc() && end == t.data() + t.size() && !t.empty()) ports.insert(n);
  }
  return ports;
}

// The port of the address text: decimal digits only, 1024 to 65535; 0 otherwise.
int portOf(std::string_view text) {
  if (text.empty() || text.size() > 10 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  int64_t n = 0;
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n >= 1024 && n <= 65535 ? static_cast<int>(n) : 0;
}

// Whether something accepts TCP connections on 127.0.0.1:port within limit.
bool listening(int port, std::chrono::milliseconds limit) {
  const int fd = dialLoopback(port, limit);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Request fields never passed to the local service: the service's own
// credentials, the connection's own fields and the incoming forwarding fields.
const std::set<std::string>& droppedRequestFields() {
  static const std::set<std::string> names = {"cookie",
                                              "x-pelmar-token",
                                              "x-velmont-token",
                                              "connection",
                                              "keep-alive",
                                              "proxy-connection",
                                              "proxy-authorization",
                                              "te",
                                              "trailer",
                                              "transfer-encoding",
                                              "upgrade",
                                              "host",
                                              "content-length",
                                              "forwarded",
                                              "x-forwarded-for",
                                              "x-forwarded-host",
                                              "x-forwarded-proto",
                                              "x-forwarded-prefix",
                                              "x-real-ip"};
  return names;
}

const std::set<std::string>& droppedAnswerFields() {
  static const std::set<std::string> names = {
      "set-cookie", "connection", "keep-alive", "proxy-connection",       "transfer-encoding",
      "trailer",    "upgrade",    "te",         "content-security-policy"};
  return names;
}

// The request's body as the client sends it, read as it arrives.
class bodyOf : public base::Reader {
 public:
  explicit bodyOf(http::Request& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (r_.body) return r_.body->Read(buf, n);
    if (!r_.bodyText) return size_t{0};
    const size_t k = std::min(n, r_.bodyText->size() - off_);
    std::copy_n(r_.bodyText->data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  http::Request& r_;
  size_t off_ = 0;
};

void handlePort(const Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!previewAllowed(s, w, r)) return;
  const std::string tail = after(r.path, kPortPrefix);
  const size_t slash = tail.find('/');
  const std::string portText = tail.substr(0, slash);
  const std::string rest = slash == std::string::npos ? "" : tail.substr(slash + 1);
  const int port = portOf(portText);
  if (port == 0 || port == configOf(s)->Port)
    return http::Error(w,
                       i18n::T("端口要是 1024 到 65535 之间、不是 Pelmar 自己的",
                               "The port must be between 1024 and 65535 and not Pelmar's own"),
                       400);
  // On a shared server the server's own loopback services are not the
  // members' to reach: only the ports an administrator opened are.
  if (configOf(s)->Server && !allowedPorts().count(port))
    return http::Error(w,
                       i18n::Tf("这台服务器没有开放 %d 端口的预览，找管理员",
                                "The preview of port %d isn't open on this server; ask an admin", port),
                       403);
  if (slash == std::string::npos && !base::HasSuffix(r.path, "/")) return http::Redirect(w, r, r.path + "/", 302);
  if (!listening(port, kDialLimit))
    return http::Error(
        w, i18n::Tf("这台机器的 %d 端口上没有服务在跑", "Nothing is running on port %d on this machine", port), 502);

  PortTarget t;
  t.port = port;
  t.target = http::PathEscape("/" + rest, true) + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  t.prefix = std::string(kPortPrefix) + portText;
  for (const auto& [name, value] : r.header.Fields())
    if (!droppedRequestFields().count(base::ToLower(name))) t.header.Add(name, value);
  t.header.Set("X-Forwarded-Prefix", t.prefix);
  if (isUpgrade(r)) return proxyUpgrade(w, r, t);

  httpc::Request out;
  out.method = r.method;
  out.url = "http://127.0.0.1:" + std::to_string(port) + t.target;
  out.header = t.header;
  if (r.contentLength > 0 || (r.contentLength < 0 && r.header.Has("Transfer-Encoding")) ||
      (r.bodyText && !r.bodyText->empty())) {
    out.bodyReader = std::make_shared<bodyOf>(r);
    out.bodySize = r.bodyText && !r.body ? static_cast<int64_t>(r.bodyText->size()) : r.contentLength;
  }
  httpc::ClientOptions opts;
  opts.followRedirects = false;
  opts.headerTimeout = kPortAnswerLimit;
  auto opened = httpc::Client(opts).Open(r.ctx, out);
  if (!opened.ok())
    return http::Error(
        w, i18n::Tf("%d 端口上的服务没有正常回答", "The service on port %d didn't answer properly", port), 502);

  const httpc::Response& answer = opened->response;
  for (const auto& [name, value] : answer.header.Fields()) {
    const std::string lower = base::ToLower(name);
    if (droppedAnswerFields().count(lower)) continue;
    if (lower == "location" && base::HasPrefix(value, "/")) {
      w.header().Add(name, t.prefix + value);
      continue;
    }
    w.header().Add(name, value);
  }
  w.header().Set("Content-Security-Policy", kPreviewCSP);
  w.WriteHeader(answer.status);
  std::string buf(64 << 10, '\0');
  for (;;) {
    auto n = opened->body->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) return;  // a body broken off ends the answer there
    if (!w.Write(std::string_view(buf.data(), *n))) return;
  }
}

template <void (*H)(const Server&, http::ResponseWriter&, http::Request&)>
PathFactory pathOf() {
  return
      [](const Server& s) -> http::Handler { return [s](http::ResponseWriter& w, http::Request& r) { H(s, w, r); }; };
}

}  // namespace

void registerPreviews(Registry& r) {
  r.paths[kHandleProjectFiles] = pathOf<handleProjectFile>();
  r.paths[kHandlePort] = pathOf<handlePort>();
}

}  // namespace pelmar::server::pages
