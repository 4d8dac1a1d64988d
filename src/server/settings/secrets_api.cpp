// The secrets endpoints: which named secrets are set, writing and deleting
// one, and the settings page's list with hints. Values are written to the
// store only; no answer, error or log line carries one.
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/format.h"
#include "config/config.h"
#include "server/core.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server {

namespace bj = boost::json;

namespace {

struct secretBody {
  std::string name;
  std::string value;
};
constexpr auto JSONMembers(const secretBody*) {
  using namespace base::json;
  return Members(Member("name", &secretBody::name), Member("value", &secretBody::value));
}

// Names of the secrets that the project's local functions read with
// secrets.get('NAME'). The function runtime is not part of this build, so no
// function reads one.
std::vector<std::string> secretNamesInUse(const Server&) { return {}; }

bj::array strings(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& x : list) a.push_back(bj::value(x));
  return a;
}

bj::array secretList(const Server& s, const std::vector<std::string>& names) {
  bj::array a;
  for (const config::SecretInfo& row : s.C().secrets->List(names)) a.push_back(config::ToJSON(row));
  return a;
}

// Reads {name, value}, trims both and stores the secret. False when it has
// answered the failure.
bool putSecret(const Server& s, http::ResponseWriter& w, http::Request& r) {
  secretBody body;
  if (auto st = readJSON(r, body); !st.ok()) {
    fail(w, 400, st.error());
    return false;
  }
  if (auto st = s.C().secrets->Set(base::TrimSpace(body.name), base::TrimSpace(body.value)); !st.ok()) {
    fail(w, 400, st.error());
    return false;
  }
  return true;
}

// GET local/secrets?names=A,B: {"set": {name: bool}}.
void apiLocalSecretsGet(const Server& s, http::ResponseWriter& w, http::Request& r) {
  bj::object set;
  for (const std::string& item : base::Split(r.Query().Get("names"), ",")) {
    std::string name = base::TrimSpace(item);
    if (name.empty()) continue;
    set[name] = s.C().secrets->Get(name).second;
  }
  bj::object o;
  o["set"] = std::move(set);
  writeJSON(w, o);
}

// PUT local/secrets.
void apiLocalSecretsPut(const Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!putSecret(s, w, r)) return;
  writeJSON(w, bj::object{{"ok", true}});
}

// GET settings/secrets: the list with hints and the names the functions need.
void apiSecretsList(const Server& s, http::ResponseWriter& w, http::Request&) {
  std::vector<std::string> names = secretNamesInUse(s);
  bj::object o;
  o["list"] = secretList(s, names);
  o["needed"] = strings(names);
  writeJSON(w, o);
}

// PUT settings/secrets.
void apiSecretsPut(const Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!putSecret(s, w, r)) return;
  writeJSON(w, bj::object{{"list", secretList(s, secretNamesInUse(s))}});
}

// DELETE settings/secrets/<name>.
void apiSecretsDelete(const Server& s, http::ResponseWriter& w, const std::string& name) {
  if (auto st = s.C().secrets->Delete(name); !st.ok()) return fail(w, 400, st.error());
  writeJSON(w, bj::object{{"list", secretList(s, secretNamesInUse(s))}});
}

}  // namespace

void registerSecrets(Registry& r) {
  r.api[kApiLocalSecretsGet] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiLocalSecretsGet(s, w, req);
  };
  r.api[kApiLocalSecretsPut] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiLocalSecretsPut(s, w, req);
  };
  r.api[kApiSecretsList] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiSecretsList(s, w, req);
  };
  r.api[kApiSecretsPut] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiSecretsPut(s, w, req);
  };
  r.api[kApiSecretsDelete] = [](const Server& s, http::ResponseWriter& w, http::Request&, const std::string& name) {
    apiSecretsDelete(s, w, name);
  };
}

}  // namespace pelmar::server
