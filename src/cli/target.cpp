/*
 * Works out which Pelmar a command talks to, a remote server or the local service, and sends its
 * requests there. The choice comes from the environment, then from a clone or pulled folder at or
 * above the working folder, and at last from the local configuration; the result is a Target. A
 * Target shapes its own requests: api builds the URL, decorate adds the credentials, and Send
 * turns transport failures and refusals into errors a user can read. Tokens for servers come from
 * the environment or the store of signed-in servers, while the local token is read from the data
 * folder.
 */
#include "cli/target.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "brand/brand.h"
#include "cli/store.h"
#include "config/config.h"
#include "http/http.h"
#include "i18n/i18n.h"

namespace pelmar::cli {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// How long an answer's head may take once its request is sent: a template
// upgrade merges and pushes before it answers.
constexpr auto kAnswerHeadLimit = std::chrono::minutes(10);
// The most of a refusal's body read for its error text.
constexpr size_t kErrorBodyLimit = 1u << 20;
// The most ReadBody takes from a successful answer: 64 MiB.
constexpr size_t kBodyLimit = 64u << 20;

// The working folder; empty when it cannot be determined.
std::string workingFolder() {
  // With an error_code the call reports failure instead of throwing, for example when the working
  // folder has been deleted.
  std::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? "" : p.string();
}

// The same error shown with another text, the transport's failure kept as
// its cause.
base::Error withCause(const base::Error& shown, const base::Error& cause) {
  // The kind is taken from shown as well, so the new error is classed by what the user is told and
  // not by the transport's own kind.
  return base::Error(shown.kind(), shown.text(), cause);
}

// Shared by Target::unreachable and VelmontReq, which differ only in the program they tell the
// user to run.
base::Error localUnreachable(const std::string& address, std::string_view program) {
  return i18n::KindErrorf(base::Kind::kNotConnected, "连不上本机的 Pelmar（%s）：先打开 Pelmar App 或运行 %s",
                          "Can't reach Pelmar on this machine (%s): open the Pelmar app or run %s first", address,
                          std::string(program));
}

// The state of a folder pulled with fs pull, as far as a target needs it.
struct syncOrigin {
  // Both are left out when empty. An empty server means the folder was pulled from the local
  // service, so it gives resolveTarget nothing to go by.
  std::string server, project;
};
constexpr auto JSONMembers(const syncOrigin*) {
  using namespace base::json;
  return Members(Member("server", &syncOrigin::server, kOmitEmpty),
                 Member("project", &syncOrigin::project, kOmitEmpty));
}

// The nearest folder at or above folder whose .pelmar/sync.json reads.
std::optional<syncOrigin> findSynced(const std::string& folder) {
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (auto text = base::ReadFile(dir / ".pelmar" / "sync.json"); text.ok()) {
      syncOrigin o;
      // A state file that doesn't decode doesn't end the search; the walk goes on with the parent
      // folder.
      if (base::json::Decode(*text, o).ok()) return o;
    }
    // The root is its own parent, which is what ends the loop.
    if (dir == dir.parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

// The lookup is by exact text, so server has to be spelled as it was when the token was stored. An
// unknown server gives an empty token, which callers treat as not signed in.
std::string storedToken(const std::string& server) {
  RemoteStore store = LoadRemoteStore();
  auto it = store.servers.find(server);
  return it == store.servers.end() ? "" : it->second;
}

// The local command-line token of the data folder dir. It is read anew for
// every request: the service writes a new one when it starts.
std::string tokenIn(const std::string& dir) {
  // Trimmed because the text becomes a header value, where a trailing newline has no place. A file
  // that can't be read gives an empty token, and the callers then leave the header out.
  auto text = base::ReadFile(fs::path(dir) / "cli-token");
  return text.ok() ? std::string(base::TrimSpace(*text)) : "";
}

// Loads the configuration on each call, unlike Target::decorate, which keeps the data folder it
// found.
std::string localToken() {
  auto cfg = config::Load();
  if (!cfg.ok()) return "";
  return tokenIn((*cfg)->Dir);
}

}  // namespace

// --- Requests ------------------------------------------------------------------

const httpc::Client& Client() {
  // Built on first use and then shared by every request, so connection settings are the same for
  // all targets.
  static const httpc::Client client([] {
    httpc::ClientOptions o;
    o.headerTimeout = kAnswerHeadLimit;
    // The local command-line secret is for the local service only.
    o.redirectDrop = {"X-Pelmar-Token"};
    return o;
  }());
  return client;
}

// Prefers the service's own words: a 500 with {"error":"the disk is full"} gives "the disk is
// full". A body that can't be read, isn't a JSON object or has no error text falls back to the
// status, such as "502 Bad Gateway". Reading uses up the answer's body.
base::Error AnswerError(httpc::Opened& answer) {
  std::string body;
  if (answer.body) {
    auto text = base::ReadAllFrom(*answer.body, kErrorBodyLimit);
    if (text.ok()) body = std::move(*text);
  }
  if (auto v = base::json::Parse(body); v.ok() && v->is_object())
    if (std::string e = base::json::StringAt(v->as_object(), "error"); !e.empty()) return base::Other(e);
  const httpc::Response& r = answer.response;
  return base::Other(base::Format("%d %s", r.status, r.reason.empty() ? http::StatusText(r.status) : r.reason));
}

// An answer without a body is empty text, not an error.
base::Result<std::string> ReadBody(httpc::Opened& answer) {
  if (!answer.body) return std::string();
  return base::ReadAllFrom(*answer.body, kBodyLimit);
}

std::string Target::api(std::string_view path) const {
  if (remote()) return Server + "/_pelmar/api/" + std::string(path);
  return "http://" + local + "/_velmont/api/" + std::string(path);
}

void Target::decorate(base::Header& h) const {
  // A remote target returns from this branch, so the local token is not added to a request for a
  // server.
  if (remote()) {
    h.Set("Authorization", "Bearer " + Token);
    if (!Project.empty()) h.Set("X-Pelmar-Project", Project);
    return;
  }
  if (!loadLocal()) {
    // Without a configuration there is no token to send; the next request asks again.
    const std::string project = Project.empty() ? CurrentProject() : Project;
    if (!project.empty()) h.Set("X-Pelmar-Project", project);
    return;
  }
  // loadLocal succeeded and the target isn't remote, so localCtx holds a value here. A project set
  // on the target wins over the one found from the environment or working folder.
  const std::string& project = Project.empty() ? localCtx->project : Project;
  if (!project.empty()) h.Set("X-Pelmar-Project", project);
  if (std::string t = tokenIn(localCtx->dataDir); !t.empty()) h.Set("X-Pelmar-Token", t);
}

// Keeps the data folder and current project after the first success, so a later change of working
// folder doesn't change this target's project. A failure isn't kept.
bool Target::loadLocal() const {
  if (remote() || localCtx) return true;
  auto cfg = config::Load();
  if (!cfg.ok()) return false;
  localCtx = localContext{(*cfg)->Dir, CurrentProject()};
  return true;
}

base::Error Target::unreachable(const std::string& address) const {
  if (remote())
    return i18n::KindErrorf(base::Kind::kNotConnected, "连不上服务器 %s（%s）", "Can't reach the server %s (%s)",
                            Server, address);
  return localUnreachable(address, "pelmar");
}

base::Result<httpc::Opened> Target::Do(const std::string& method, std::string_view path,
                                       const std::optional<bj::value>& body) const {
  httpc::Request req;
  req.method = method;
  req.url = api(path);
  if (body) req.body = base::json::Write(*body);
  req.header.Set("X-Pelmar", "1");
  req.header.Set("Content-Type", "application/json");
  decorate(req.header);
  return Send(req);
}

// Sends the request as it stands, so the caller must have decorated it. Only status 200 counts as
// success; even a 204 becomes an error. On success the body is still unread and is the caller's to
// read.
base::Result<httpc::Opened> Target::Send(const httpc::Request& req) const {
  auto r = Client().Open(base::Context::Background(), req);
  if (!r.ok()) return withCause(unreachable(req.url), r.error());
  if (r->response.status != 200) return AnswerError(*r);
  return r;
}

base::Result<bj::value> Target::call(const std::string& method, std::string_view path,
                                     const std::optional<bj::value>& body) const {
  PELMAR_ASSIGN(httpc::Opened answer, Do(method, path, body));
  PELMAR_ASSIGN(std::string text, ReadBody(answer));
  // A blank body becomes a JSON null, which projects() then takes as an empty list.
  if (base::TrimSpace(text).empty()) return bj::value();
  return base::json::Parse(text);
}

base::Result<meInfo> Target::me() const {
  PELMAR_ASSIGN(bj::value v, call("GET", "auth/me"));
  meInfo info;
  PELMAR_TRY(base::json::Bind(v, info));
  // A 200 answer without a user id still means the token wasn't accepted.
  if (info.user.id.empty())
    return i18n::KindErrorf(base::Kind::kRefused, "令牌不对或者过期了：重新 pelmar login",
                            "The token is invalid or expired: run pelmar login again");
  return info;
}

base::Result<std::vector<remoteProject>> Target::projects() const {
  PELMAR_ASSIGN(bj::value v, call("GET", "remote/projects"));
  std::vector<remoteProject> list;
  // An answer that isn't an object, or whose projects are missing or null, gives an empty list; a
  // list of the wrong shape is an error.
  if (const bj::object* o = v.if_object())
    if (const bj::value* p = o->if_contains("projects"); p && !p->is_null()) {
      PELMAR_TRY(base::json::Bind(*p, list));
    }
  return list;
}

// --- Where requests go -----------------------------------------------------------

base::Result<std::string> NormServer(std::string_view text) {
  std::string s(base::TrimSpace(text));
  while (!s.empty() && s.back() == '/') s.pop_back();
  // An address without a scheme gets https; http has to be written out.
  if (s.find("://") == std::string::npos) s = "https://" + s;
  auto u = boost::urls::parse_uri_reference(s);
  // A colon after the host names a port: "https://" trimmed to "https:"
  // becomes "https://https:", which names none.
  if (u && u->has_scheme() && !u->encoded_host().empty() && (!u->has_port() || !u->port().empty())) {
    std::string scheme = base::ToLower(std::string(u->scheme()));
    if (scheme == "https" || scheme == "http") {
      std::string path(u->encoded_path());
      while (!path.empty() && path.back() == '/') path.pop_back();
      return scheme + "://" + std::string(u->encoded_host_and_port()) + path;
    }
  }
  return i18n::KindErrorf(base::Kind::kInvalid, "服务器地址不对：%s（写成 https://pelmar.example.com 这样）",
                          "Invalid server address: %s (use something like https://pelmar.example.com)", s);
}

namespace {

// ResolveTarget; a pulled folder's state lends its server only when
// fromSynced is set (its caller has not read that state already).
base::Result<Target> resolveTarget(bool fromSynced) {
  const std::string here = workingFolder();
  // A server named in the environment goes before any clone or pulled folder, and a bad address
  // there is an error, not a reason to try the next source.
  if (std::string server = brand::Env("SERVER"); !server.empty()) {
    PELMAR_ASSIGN(std::string address, NormServer(server));
    Target t;
    t.Server = address;
    t.Token = brand::Env("SERVER_TOKEN");
    t.Project = brand::Env("PROJECT");
    // Only a clone of this very server lends its folder and project.
    if (!here.empty())
      if (auto co = FindCheckout(here); co && co->marker.server == address) {
        t.Dir = co->root;
        if (t.Project.empty()) t.Project = co->marker.project;
      }
    if (t.Token.empty()) t.Token = storedToken(address);
    if (t.Token.empty())
      return i18n::KindErrorf(base::Kind::kNotConnected, "没有 %s 的访问令牌：先 pelmar login %s",
                              "No access token for %s: run pelmar login %s first", address, address);
    return t;
  }
  if (!here.empty()) {
    if (auto co = FindCheckout(here)) {
      std::string token = brand::Env("SERVER_TOKEN");
      if (token.empty()) token = storedToken(co->marker.server);
      if (token.empty())
        return i18n::KindErrorf(base::Kind::kNotConnected,
                                "这个项目是从 %s clone 的，但这台电脑没登录它：先 pelmar login %s",
                                "This project was cloned from %s, but this computer isn't signed in to it: run "
                                "pelmar login %s first",
                                co->marker.server, co->marker.server);
      // Filled by position: server, token, project, clone folder, and an empty local address.
      return Target{co->marker.server, token, co->marker.project, co->root, ""};
    }
    if (fromSynced)
      if (auto synced = findSynced(here); synced && !synced->server.empty())
        return TargetFor(synced->server, synced->project);
  }
  // Nothing named a server, so the target is the local service. Its project stays empty and is
  // found when the first request is decorated.
  PELMAR_ASSIGN(auto cfg, config::Load());
  Target t;
  t.local = cfg->LocalAddr();
  return t;
}

}  // namespace

base::Result<Target> ResolveTarget() { return resolveTarget(true); }

base::Result<Target> TargetFor(const std::string& server, const std::string& project) {
  if (server.empty()) {
    // The caller read the folder's state, which names no server: it is not
    // read again.
    PELMAR_ASSIGN(Target t, resolveTarget(false));
    // The environment or a clone around the working folder chose a server, which can't stand in
    // for the local service this folder came from.
    if (t.remote())
      return i18n::KindErrorf(base::Kind::kRefused, "这个文件夹是从本机的 Pelmar 拉的，不能在这里连服务器同步",
                              "This folder was pulled from Pelmar on this computer; it can't sync with a server here");
    t.Project = project;
    return t;
  }
  // This check also keeps the two functions from calling each other endlessly: resolveTarget calls
  // TargetFor with a server only when the environment names none, and then this branch is skipped.
  if (!brand::Env("SERVER").empty())
    if (auto t = ResolveTarget(); t.ok() && t->remote() && t->Server == server) {
      t->Project = project;
      return t;
    }
  std::string token = brand::Env("SERVER_TOKEN");
  if (token.empty()) token = storedToken(server);
  if (token.empty())
    return i18n::KindErrorf(base::Kind::kNotConnected, "这台电脑没登录 %s：先 pelmar login %s",
                            "This computer isn't signed in to %s: run pelmar login %s first", server, server);
  return Target{server, token, project, "", ""};
}

base::Result<Target> DefaultServer() {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  // A target already chosen by the environment or folder wins; the stored default is used only
  // where requests would otherwise go to the local service.
  if (t.remote()) return t;
  RemoteStore store = LoadRemoteStore();
  // A default server with no stored token counts as not signed in.
  if (!store.defaultServer.empty())
    if (auto it = store.servers.find(store.defaultServer); it != store.servers.end())
      return Target{store.defaultServer, it->second, "", "", ""};
  return i18n::KindErrorf(base::Kind::kNotConnected, "还没登录服务器：先 pelmar login <服务器地址>",
                          "Not signed in to a server yet: run pelmar login <server address> first");
}

std::optional<FoundCheckout> FindCheckout(const std::string& folder) {
  std::error_code ec;
  fs::path dir = fs::absolute(folder, ec);
  if (ec) return std::nullopt;
  for (;;) {
    if (auto text = base::ReadFile(dir / ".pelmar" / "remote.json"); text.ok()) {
      Checkout c;
      // A marker that doesn't decode or names no server is passed over, and the search goes on in
      // the parent folder.
      if (base::json::Decode(*text, c).ok() && !c.server.empty()) return FoundCheckout{dir.string(), std::move(c)};
    }
    if (dir == dir.parent_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

// --- The local service ------------------------------------------------------------

std::string ProjectOf(const std::string& root, const std::string& folder) {
  // Resolves symbolic links so that two routes to the same folder compare equal; a path that can't
  // be resolved, such as one that doesn't exist, is used as given.
  auto resolved = [](const std::string& p) {
    std::error_code ec;
    fs::path r = fs::canonical(p, ec);
    return ec ? fs::path(p) : r;
  };
  const fs::path from = resolved(root), to = resolved(folder);
  // One absolute and one relative path have no relation to compute, so there is no project.
  if (from.is_absolute() != to.is_absolute()) return "";
  const fs::path rel = to.lexically_normal().lexically_relative(from.lexically_normal());
  if (rel.empty() || rel == ".") return "";
  std::string text = rel.generic_string();
  for (char& c : text)
    if (c == '\\') c = '/';
  // The folder lies outside root. A folder inside it named "..x" still counts, since only ".." as
  // a whole element is matched.
  if (text == ".." || base::HasPrefix(text, "../")) return "";
  // The first element below root is the project: root /d/backends and folder /d/backends/shop/src
  // give "shop". Without a slash the whole text is returned.
  return text.substr(0, text.find('/'));
}

std::string CurrentProject() {
  // A project named in the environment wins over the one the working folder lies in.
  if (std::string p = brand::Env("PROJECT"); !p.empty()) return p;
  const std::string here = workingFolder();
  if (here.empty()) return "";
  auto cfg = config::Load();
  if (!cfg.ok()) return "";
  return ProjectOf((fs::path((*cfg)->Dir) / "backends").string(), here);
}

void SetProjectHeader(base::Header& h) {
  if (std::string p = CurrentProject(); !p.empty()) h.Set("X-Pelmar-Project", p);
  if (std::string t = localToken(); !t.empty()) h.Set("X-Pelmar-Token", t);
}

// The text ends in a slash, so a route is appended without one.
base::Result<std::string> LocalAPI() {
  PELMAR_ASSIGN(auto cfg, config::Load());
  return "http://" + cfg->LocalAddr() + "/_velmont/api/";
}

// Takes a full URL, such as LocalAPI's text with a route after it, and works without a Target. As
// in Target::Send, any status but 200 is an error and the body is left for the caller to read.
base::Result<httpc::Opened> VelmontReq(const std::string& method, const std::string& address,
                                       const std::optional<bj::value>& body) {
  httpc::Request req;
  req.method = method;
  req.url = address;
  if (body) req.body = base::json::Write(*body);
  req.header.Set("X-Velmont", "1");
  SetProjectHeader(req.header);
  req.header.Set("Content-Type", "application/json");
  auto r = Client().Open(base::Context::Background(), req);
  if (!r.ok()) return withCause(localUnreachable(address, "velmont"), r.error());
  if (r->response.status != 200) return AnswerError(*r);
  return r;
}

}  // namespace pelmar::cli
