#include "base/error.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "server/domain/domain.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server::domain {

namespace {

base::Error errLocal() {
  return i18n::New("域名和证书只在服务端部署时由 Pelmar 管理",
                   "Domains and certificates are only managed by Pelmar in server deployments", base::Kind::kNotExist);
}

// settings/domain: without a domain manager (a single computer), nothing.
void apiDomain(const Server&, http::ResponseWriter& w, http::Request&, const std::string&) { fail(w, 404, errLocal()); }

}  // namespace

void registerDomain(Registry& r) { r.api[kApiDomain] = apiDomain; }

}  // namespace pelmar::server::domain
