// Request authentication of a server deployment: who the request is (an
// account by session cookie or access token, the command line on the server
// machine, a node acting for its owner, or nobody), the refusal of anonymous
// requests on closed paths, and the session cookie.

#include "accounts/store.h"
#include "auth/roles.h"
#include "auth/user.h"
#include "base/codec.h"
#include "base/text.h"
#include "domain/domain.h"
#include "http/views.h"
#include "i18n/i18n.h"
#include "nodes/registry.h"
#include "server/core.h"
#include "server/reply.h"

namespace pelmar::server {

namespace {

constexpr std::string_view kSessionCookie = "pelmar_session";

// The paths on which a node token stands for the node's owner.
bool nodeTokenPath(std::string_view path) {
  return path == "/_velmont/api/remote/projects" || path == "/_velmont/api/setup/import" ||
         path == "/_velmont/api/nodes/mine/token";
}

auth::User userOf(const accounts::User& u) { return auth::User{u.id, u.name, u.role, u.created_at, u.backend}; }

// The request's mark for a snapshot of the account store. A snapshot never
// changes, so the thread keeps the mark of the last one it was given and
// hands it to the next request with the same snapshot instead of copying the
// account again.
std::shared_ptr<const auth::User> markOf(std::shared_ptr<const accounts::User> snapshot) {
  struct keptMark {
    std::shared_ptr<const accounts::User> snapshot;  // held, so that its address is not taken again
    std::shared_ptr<const auth::User> mark;
  };
  thread_local keptMark kept;
  if (kept.snapshot != snapshot) {
    kept.mark = std::make_shared<const auth::User>(userOf(*snapshot));
    kept.snapshot = std::move(snapshot);
  }
  return kept.mark;
}

std::shared_ptr<const auth::User> requestUser(const core& c, const http::Request& r, std::string_view path) {
  if (const std::string_view cli = http::FieldView(r.header, "X-Pelmar-Token");
      !cli.empty() && !c.cliToken.empty() && cli.size() == c.cliToken.size() &&
      base::ConstantTimeEqual(cli, c.cliToken))
    return std::shared_ptr<const auth::User>(std::shared_ptr<const auth::User>(), &auth::CLIUser());  // never freed
  if (const std::string_view pat = auth::BearerTokenView(r); !pat.empty()) {
    // An invalid token never falls back to the cookie.
    if (auto u = c.accounts->UserByToken(pat)) return markOf(std::move(u));
    return nullptr;
  }
  if (const std::string_view node = http::FieldView(r.header, "X-Pelmar-Node-Token");
      !node.empty() && nodeTokenPath(path)) {
    if (auto id = c.nodeRegistry->Auth(node)) {
      if (auto rec = c.nodeRegistry->Get(*id); rec && !rec->owner.empty()) {
        auto u = c.accounts->User(rec->owner);
        return u ? std::make_shared<const auth::User>(userOf(*u)) : nullptr;
      }
    }
  }
  if (const std::string_view session = http::CookieView(r, kSessionCookie); !session.empty())
    if (auto u = c.accounts->UserBySession(session)) return markOf(std::move(u));
  return nullptr;
}

base::Error errSignInFirst() { return i18n::New("请先登录", "Please sign in first", base::Kind::kRefused); }

}  // namespace

bool authenticate(const Server& s, http::ResponseWriter& w, http::Request& r) {
  const core& c = s.C();
  // Roles are decided on the path the route table will see: dot segments
  // resolved, as the multiplexer resolves them before it dispatches.
  std::string cleaned;
  const std::string_view path = http::CleanPathView(r.path, cleaned);
  std::shared_ptr<const auth::User> user = requestUser(c, r, path);
  if (!user) {
    const bool document = r.header.Get("Sec-Fetch-Dest") == "document";
    // A page navigation outside the service's own paths: the page loads and
    // asks auth/me itself.
    if (document && !base::HasPrefix(path, "/_velmont/") && path != "/_velmont") return true;
    // The project MCP server is open to outside agents with a token only.
    const bool anonymousMCP = path == "/_velmont/mcp" && auth::BearerTokenView(r).empty();
    // The git address answers for itself, with the bearer challenge that git
    // clients are shown.
    const bool git = base::HasPrefix(path, "/_velmont/git/");
    if ((!auth::PublicPath(path) || anonymousMCP) && !git) {
      w.header().Set("Connection", "close");
      if (base::HasPrefix(path, "/_velmont/api/")) {
        w.header().Set("Content-Type", "application/json; charset=utf-8");
        w.header().Set("Cache-Control", "no-store");
        w.WriteHeader(401);
        boost::json::object body{{"error", errSignInFirst().Message()}, {"login_required", true}};
        w.Write(base::json::Write(body) + "\n");  // a failed write means the client is gone
      } else if (document) {
        http::Redirect(w, r, "/", 302);
      } else {
        http::Error(w, errSignInFirst().Message(), 401);
      }
      return false;
    }
    return true;
  }
  // In place: a copy of the request would cost more than the rest.
  r.ctx = base::Context::WithValue(r.ctx, auth::kUserKey, std::move(user));
  return true;
}

bool forwardedTLS(const Server& s, const http::Request& r) {
  return r.tls || r.header.Get("X-Forwarded-Proto") == "https" || base::HasPrefix(s.C().cfg->PublicURL, "https://");
}

void setSession(const Server& s, http::ResponseWriter& w, const http::Request& r, const std::string& token) {
  std::string cookie = std::string(kSessionCookie) + "=" + token + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax";
  if (forwardedTLS(s, r)) cookie += "; Secure";
  w.header().Add("Set-Cookie", cookie);
}

void clearSession(http::ResponseWriter& w) {
  w.header().Add("Set-Cookie", std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

std::string publicBase(const Server& s, const http::Request& r) {
  std::string out;
  publicBaseTo(s, r, out);
  return out;
}

void publicBaseTo(const Server& s, const http::Request& r, std::string& out) {
  const std::string& configured = s.C().cfg->PublicURL;
  if (!configured.empty()) {
    out.assign(configured);
    return;
  }
  // The bound custom domain, once it has a certificate. Every status answer
  // asks: the thread keeps the last address it made with the manager's
  // generation.
  if (const auto& m = s.C().domain) {
    struct keptBase {
      uint64_t generation = 0;  // unique in the process
      std::string https;        // empty: none
    };
    thread_local keptBase kept;
    if (const uint64_t generation = m->generation(); kept.generation != generation) {
      std::string d = m->domain();
      kept.https = !d.empty() && m->cert(d) ? "https://" + d : std::string();
      kept.generation = generation;
    }
    if (!kept.https.empty()) {
      out.assign(kept.https);
      return;
    }
  }
  const bool tls = r.tls || r.header.Get("X-Forwarded-Proto") == "https";
  out.assign(tls ? "https://" : "http://");
  out.append(r.host);
}

const std::shared_ptr<pelmar::accounts::Store>& accountsOf(const Server& s) { return s.C().accounts; }
const std::shared_ptr<pelmar::nodes::Registry>& nodeRegistryOf(const Server& s) { return s.C().nodeRegistry; }
const std::shared_ptr<pelmar::domain::Manager>& domainOf(const Server& s) { return s.C().domain; }

std::string clientAddress(const http::Request& r) {
  std::string_view a = r.remoteAddr;
  if (!a.empty() && a.front() == '[') {
    size_t end = a.find(']');
    return std::string(end == std::string_view::npos ? a : a.substr(1, end - 1));
  }
  size_t colon = a.rfind(':');
  if (colon != std::string_view::npos && a.find(':') == colon) return std::string(a.substr(0, colon));
  return std::string(a);
}

}  // namespace pelmar::server
