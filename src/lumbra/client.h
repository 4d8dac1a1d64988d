// Client: the service's client of one hosting-platform host. Every platform
// call goes through Do (signed in: the host's token from ReadToken) or send
// (an explicit token, possibly none); both count only status 200 as success,
// turn 401 into ErrNotConnected and any other status into a StatusError.
//
// A Client holds the normalised host and an HTTP client with a 30 s limit per
// request, nothing else: no token, no cache. Any number of threads may use
// one Client at once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "httpc/client.h"

namespace pelmar::lumbra {

// Query parameters; sent in URL form encoding with the keys in sorted order.
using Query = std::vector<std::pair<std::string, std::string>>;

// One back-office template of the platform.
struct OpsTemplate {
  std::string key;
  std::string project_id;
  std::string site_id;
  std::map<std::string, std::string> name_locales;
  std::map<std::string, std::string> desc_locales;
  int64_t sort = 0;
  int64_t version_no = 0;
  std::string preview_url;
};
constexpr auto JSONMembers(const OpsTemplate*) {
  using namespace base::json;
  return Members(Member("key", &OpsTemplate::key), Member("project_id", &OpsTemplate::project_id),
                 Member("site_id", &OpsTemplate::site_id), Member("name_locales", &OpsTemplate::name_locales),
                 Member("desc_locales", &OpsTemplate::desc_locales), Member("sort", &OpsTemplate::sort),
                 Member("version_no", &OpsTemplate::version_no), Member("preview_url", &OpsTemplate::preview_url));
}

class Client {
 public:
  Client(std::string apiHost, httpc::Client http) : APIHost(std::move(apiHost)), http_(std::move(http)) {}

  // The host's normalised address (scheme, "://", host and port).
  std::string APIHost;

  // GET path through Do, without a body.
  base::Status Get(const base::Context& ctx, const std::string& path, const Query& query,
                   boost::json::value* out) const;
  // The signed-in call: the host's token from ReadToken (its error is
  // returned unchanged and nothing is sent), then send.
  base::Status Do(const base::Context& ctx, std::string_view method, const std::string& path, const Query& query,
                  const boost::json::value* body, boost::json::value* out) const;
  // One request with an explicit token (empty: no Authorization). path is an
  // absolute API path whose variable segments are already escaped. out, when
  // given, receives the JSON answer of a 200.
  base::Status send(const base::Context& ctx, std::string_view method, const std::string& path, const Query& query,
                    const boost::json::value* body, boost::json::value* out, const std::string& token) const;
  // The host's token, or empty when there is none (for the calls that also
  // work without a sign-in).
  std::string token() const;

  // The platform's back-office templates (GET /api/p/ops_tpl_list, with
  // token(), so it also works signed out).
  base::Result<std::vector<OpsTemplate>> OpsTemplates(const base::Context& ctx) const;

 private:
  httpc::Client http_;
};

// A client of the host (normalised) with a 30 s limit per request.
Client NewClient(const std::string& host);

// The form encoding of a query, keys sorted ("a=1&b=x+y"); empty for none.
std::string EncodeQuery(const Query& query);

}  // namespace pelmar::lumbra
