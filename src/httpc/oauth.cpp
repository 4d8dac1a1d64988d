/*
 * Makes the random and hashed values of an OAuth sign-in, and reads token answers by turning
 * either body format into one JSON object that is normalised before it is bound.
 */
#include "httpc/oauth.h"

#include <openssl/rand.h>

#include <cmath>
#include <cstdlib>

#include "base/codec.h"
#include "base/json.h"
#include "http/http.h"

namespace pelmar::httpc {

namespace bj = boost::json;

base::Result<std::string> RandomToken(size_t n) {
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    return base::IOError("the system's random source failed");
  return base::Base64URL(raw);
}

base::Result<PKCE> NewPKCE() {
  PELMAR_ASSIGN(std::string verifier, RandomToken(32));
  // Hashed before the verifier is moved into the result below; afterwards the string could be
  // empty.
  std::string challenge = PKCEChallenge(verifier);
  return PKCE{std::move(verifier), std::move(challenge)};
}

std::string PKCEChallenge(std::string_view verifier) { return base::Base64URL(base::SHA256(verifier)); }

base::Result<TokenAnswer> DecodeTokenAnswer(std::string_view body) {
  bj::object o;
  if (auto v = base::json::Parse(body); v.ok() && v->is_object()) {
    o = std::move(v->get_object());
  } else {
    const http::Values form = http::Values::Parse(body);
    // Form values are strings, so expires_in=60 relies on the string branch below; a repeated
    // field keeps its first value.
    for (const auto& [k, vs] : form.All())
      if (!vs.empty()) o[k] = vs.front();
  }
  // The lifetime in the other forms servers give it: 3600.0, "3600".
  if (bj::value* e = o.if_contains("expires_in")) {
    // 59.9 becomes 59; infinite or huge values become 0, since casting them to int64_t would be
    // undefined.
    if (e->is_double()) {
      const double d = e->get_double();
      *e = std::isfinite(d) && std::fabs(d) < 9e18 ? static_cast<int64_t>(d) : 0;
    } else if (e->is_string()) {
      *e = static_cast<int64_t>(std::strtoll(e->get_string().c_str(), nullptr, 10));
    }
  }
  TokenAnswer a;
  PELMAR_TRY(base::json::Bind(bj::value(std::move(o)), a));
  return a;
}

}  // namespace pelmar::httpc
