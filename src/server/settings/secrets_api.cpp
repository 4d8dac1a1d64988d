// The secrets endpoints: which named secrets are set, writing and deleting
// one, and the settings page's list with hints. Values are written to the
// store only; no answer, error or log line carries one.
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "config/config.h"
#include "plugin/plugin.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server::settings {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

struct secretBody {
  std::string name;
  std::string value;
};
constexpr auto JSONMembers(const secretBody*) {
  using namespace base::json;
  return Members(Member("name", &secretBody::name), Member("value", &secretBody::value));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isNameChar(char c) { return isUpper(c) || (c >= '0' && c <= '9') || c == '_'; }

// Appends each NAME of secrets.get('NAME') or secrets.get("NAME") in text
// (an upper-case letter, then at least one more upper-case letter, digit or
// "_"; either quote on either side) not seen yet.
void scanSecretNames(std::string_view text, std::vector<std::string>& out) {
  constexpr std::string_view call = "secrets.get(";
  for (size_t at = text.find(call); at != std::string_view::npos; at = text.find(call, at + 1)) {
    size_t i = at + call.size();
    while (i < text.size() && isSpace(text[i])) i++;
    if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) continue;
    size_t start = ++i;
    if (i >= text.size() || !isUpper(text[i])) continue;
    while (i < text.size() && isNameChar(text[i])) i++;
    if (i - start < 2 || i >= text.size() || (text[i] != '\'' && text[i] != '"')) continue;
    std::string name(text.substr(start, i - start));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
}

// Names of the secrets that the project's function files read: the
// project's own local/ files, then each plugin's, files in name order, names
// in order of first appearance. What cannot be read is skipped.
std::vector<std::string> secretNamesInUse(const Server& s) {
  std::vector<std::string> names;
  if (!projectReady(s)) return names;
  const fs::path root = projectWS(s).Dir;
  std::vector<std::string> ids = plugin::IDs(root.string());
  ids.insert(ids.begin(), "");
  for (const std::string& id : ids) {
    const fs::path dir = (id.empty() ? root : root / "plugins" / id) / "local";
    std::error_code ec;
    std::vector<fs::path> files;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files)
      if (auto text = base::ReadFile(f); text.ok()) scanSecretNames(*text, names);
  }
  return names;
}

bj::array strings(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& x : list) a.push_back(bj::value(x));
  return a;
}

bj::array secretList(const Server& s, const std::vector<std::string>& names) {
  bj::array a;
  for (const config::SecretInfo& row : secretsOf(s)->List(names)) a.push_back(config::ToJSON(row));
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
  if (auto st = secretsOf(s)->Set(base::TrimSpace(body.name), base::TrimSpace(body.value)); !st.ok()) {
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
    set[name] = secretsOf(s)->Get(name).second;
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
  if (auto st = secretsOf(s)->Delete(name); !st.ok()) return fail(w, 400, st.error());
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

}  // namespace pelmar::server::settings
