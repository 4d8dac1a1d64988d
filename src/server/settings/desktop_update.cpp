// Forwarding of the web application's update commands (desktop/update/<action>)
// to the desktop shell's own endpoint on this computer's loopback address,
// announced by the shell in desktop-shell.json of the data folder. The file is
// read on every command, so a restarted shell is picked up at once.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server::settings {

namespace {

constexpr std::string_view kShellPrefix = "http://127.0.0.1:";
constexpr size_t kMaxCommandBody = 4096;
constexpr size_t kMaxShellAnswer = 1 << 20;
constexpr auto kShellLimit = std::chrono::seconds(40);

struct shellFile {
  std::string url;
  std::string token;
};
constexpr auto JSONMembers(const shellFile*) {
  using namespace base::json;
  return Members(Member("url", &shellFile::url), Member("token", &shellFile::token));
}

bool knownAction(std::string_view a) {
  return a == "auto" || a == "check" || a == "state" || a == "install" || a == "download";
}

// Whether url is the shell's loopback address: "http://127.0.0.1:<port>",
// optionally followed by a path. Only the port may follow the prefix before
// the path, so "http://127.0.0.1:1@elsewhere/" (a user name and another host)
// is refused too.
bool shellAddress(std::string_view url) {
  if (!base::HasPrefix(url, kShellPrefix)) return false;
  std::string_view rest = url.substr(kShellPrefix.size());
  std::string_view port = rest.substr(0, rest.find('/'));
  if (port.empty() || port.size() > 5) return false;
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The announcement, when the file exists, decodes and names a loopback address.
std::optional<shellFile> readShellFile(const config::Config& cfg) {
  auto text = base::ReadFile((std::filesystem::path(cfg.Dir) / "desktop-shell.json").string());
  if (!text.ok()) return std::nullopt;
  auto v = base::json::Parse(*text);
  if (!v.ok()) return std::nullopt;
  shellFile f;
  if (!base::json::Bind(*v, f).ok()) return std::nullopt;
  if (!shellAddress(f.url)) return std::nullopt;
  return f;
}

base::Error errShellSilent() { return i18n::New("桌面外壳没有应答", "The desktop app didn't answer", base::Kind::kIO); }

}  // namespace

void apiDesktopUpdate(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& action) {
  // Whatever makes forwarding impossible is the same plain 404.
  const config::Config& cfg = *configOf(s);
  if (cfg.Server || !knownAction(action)) return http::NotFound(w, r);
  std::optional<shellFile> shell = readShellFile(cfg);
  if (!shell) return http::NotFound(w, r);

  // The outgoing request: the action's method, the first 4096 bytes of the
  // body and the token; nothing else is added.
  auto body = r.ReadBody(kMaxCommandBody);
  if (!body.ok()) return fail(w, 502, errShellSilent());
  httpc::Request out;
  out.method = action == "state" ? "GET" : "POST";
  out.url = shell->url + "/" + action;
  out.body = std::move(*body);
  out.header.Set("X-Pelmar-Shell-Token", shell->token);

  // The shell's answer goes back as it is, cut at 1 MiB. The token may
  // travel only to the shell: a redirect elsewhere is not followed.
  httpc::ClientOptions opts;
  opts.timeout = kShellLimit;
  opts.checkRedirect = [](const std::string& url) -> base::Status {
    if (shellAddress(url)) return base::Ok();
    return base::Refused("redirect away from the desktop app refused");
  };
  httpc::Client client(opts);
  size_t written = 0;
  bool answered = false;
  httpc::BodySink sink;
  sink.onHead = [&](const httpc::Response& resp) -> base::Status {
    answered = true;
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(resp.status);
    return base::Ok();
  };
  sink.onData = [&](std::string_view data) -> base::Status {
    size_t room = kMaxShellAnswer - written;
    size_t n = std::min(room, data.size());
    w.Write(data.substr(0, n));  // a failed write means the client is gone
    written += n;
    if (n < data.size()) return base::Error(base::Kind::kTooLarge, "the desktop app's answer is cut at 1 MiB");
    return base::Ok();
  };
  auto sent = client.Stream(r.ctx, out, sink);
  // No answer at all is a 502; a transfer cut after the head (the size
  // limit, the client leaving) ends the answer as it stands.
  if (!sent.ok() && !answered) fail(w, 502, errShellSilent());
}

void registerDesktopUpdate(Registry& r) {
  r.api[kApiDesktopUpdate] = [](const Server& s, http::ResponseWriter& w, http::Request& req,
                                const std::string& action) { apiDesktopUpdate(s, w, req, action); };
}

}  // namespace pelmar::server::settings
