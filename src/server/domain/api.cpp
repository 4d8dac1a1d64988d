#include <boost/json/object.hpp>

#include "auth/user.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_same.h"
#include "base/text.h"
#include "config/config.h"
#include "domain/domain.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "server/domain/api.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server::domain {

namespace bj = boost::json;

namespace {

base::Error errLocal() {
  return i18n::New("域名和证书只在服务端部署时由 Pelmar 管理",
                   "Domains and certificates are only managed by Pelmar in server deployments", base::Kind::kNotExist);
}

// The body of PUT settings/domain.
struct bindBody {
  std::string domain;
  std::string email;
  bool force = false;
};

constexpr auto JSONMembers(const bindBody*) {
  using namespace pelmar::base::json;
  return Members(Member("domain", &bindBody::domain), Member("email", &bindBody::email),
                 Member("force", &bindBody::force));
}

// A request that did not come over TLS, while HTTPS is provided in front of
// the service: the proxy says so, or the public address is https.
bool behindHTTPSProxy(const Server& s, const http::Request& r) {
  if (r.tls) return false;
  return r.header.Get("X-Forwarded-Proto") == "https" || base::HasPrefix(s.Cfg().PublicURL, "https://");
}

// The manager's status map, with what the listeners and the request add.
void writeStatus(const Server& s, const pelmar::domain::Manager& m, http::ResponseWriter& w, const http::Request& r) {
  bj::object o = m.status();
  o["https"] = s.Cfg().TLSPort > 0;
  if (o.at("domain").as_string().empty() && behindHTTPSProxy(s, r)) o["proxy"] = r.host;
  writeJSON(w, o);
}

// settings/domain: the bound domain and its certificate (admins change it,
// members read it: the role tables see to that).
void apiDomain(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  const std::shared_ptr<pelmar::domain::Manager>& m = domainOf(s);
  if (!m) return fail(w, 404, errLocal());
  if (rest.empty() && r.method == "GET") return writeStatus(s, *m, w, r);
  if (rest.empty() && r.method == "PUT") {
    bindBody body;
    if (base::Status st = readJSONObject(r, body); !st.ok()) return fail(w, 400, st.error());
    if (base::Status st = m->bind(r.ctx, body.domain, body.email, body.force); !st.ok())
      return fail(w, 400, st.error());
    return writeStatus(s, *m, w, r);
  }
  if (rest.empty() && r.method == "DELETE") {
    m->unbind();
    return writeStatus(s, *m, w, r);
  }
  if (rest == "renew" && r.method == "POST") {
    if (base::Status st = m->renew(r.ctx); !st.ok()) return fail(w, 502, st.error());
    return writeStatus(s, *m, w, r);
  }
  fail(w, 404, base::NotExist("no such endpoint: settings/domain/" + rest));
}

// The warning of a status map, for a request over HTTPS (its own or a
// proxy's) or not: what an admin should know of the certificate.
bj::value warningOf(const bj::object& st, bool https) {
  const std::string domain(st.at("domain").as_string());
  const std::string status(st.at("status").as_string());
  if (!domain.empty()) {
    if (status == "error") return bj::object{{"kind", "error"}, {"domain", domain}, {"message", st.at("last_error")}};
    if (status == "expiring" && st.at("days_left").to_number<int64_t>() < 14)
      return bj::object{{"kind", "expiring"}, {"domain", domain}, {"days_left", st.at("days_left")}};
    return nullptr;
  }
  if (!https) return bj::object{{"kind", "no_domain"}};
  return nullptr;
}

// The status answer's "cert" for admins. Every status answer of an admin
// asks: each thread keeps the warning it made last with what it was made
// from, and makes it again only when the manager has changed, a day of the
// certificate has gone, or the request's HTTPS differs.
KeptStatusValue certWarning(const Server& s, const http::Request& r) {
  const std::shared_ptr<pelmar::domain::Manager>& m = domainOf(s);
  if (!m) return {};
  const auth::User* u = auth::UserOf(r);
  if (!u || u->role != "admin") return {};
  struct keptWarning {
    bool made = false;
    uint64_t generation = 0;  // the manager's; unique in the process
    bool https = false;
    std::optional<pelmar::domain::SysTime> notAfter;  // of the bound domain's certificate
    long days = 0;                                    // left then
    bj::value warning;
    uint64_t serial = 0;  // moves with every other warning
  };
  thread_local keptWarning k;
  const uint64_t generation = m->generation();
  const bool https = r.tls || behindHTTPSProxy(s, r);
  const long days = k.notAfter ? pelmar::domain::DaysLeft(*k.notAfter, m->now()) : 0;
  if (!k.made || k.generation != generation || k.https != https || k.days != days) {
    k.made = false;
    // The day count before the map: a day that ends between the two makes
    // the next answer look again.
    const std::string bound = m->domain();
    const auto c = bound.empty() ? nullptr : m->cert(bound);
    k.notAfter.reset();
    if (c) k.notAfter = c->leaf.notAfter;
    k.days = k.notAfter ? pelmar::domain::DaysLeft(*k.notAfter, m->now()) : 0;
    bj::value w = warningOf(m->status(), https);
    if (k.serial == 0 || !base::json::SameJSON(w, k.warning)) {
      k.warning = std::move(w);
      ++k.serial;
    }
    k.generation = generation;
    k.https = https;
    k.made = true;
  }
  return {k.warning.is_null() ? nullptr : &k.warning, k.warning.is_null() ? 0 : k.serial};
}

}  // namespace

void registerDomain(Registry& r) {
  r.api[kApiDomain] = apiDomain;
  r.keptStatus[kCertWarning] = certWarning;
}

}  // namespace pelmar::server::domain
