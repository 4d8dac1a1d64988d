// The store's files: token files, the settings list, custom clients, the move
// of older global files, project removal and the lock files.
#include "connect/store/store.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <system_error>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "connect/store/internal.h"
#include "httpc/oauth.h"
#include "i18n/i18n.h"

namespace pelmar::connect::store {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kLockWait = 30s;
using namespace std::chrono_literals;

struct clientConf {
  std::string client_id;
  std::string client_secret;
};
constexpr auto JSONMembers(const clientConf*) {
  using namespace base::json;
  return Members(Member("client_id", &clientConf::client_id), Member("client_secret", &clientConf::client_secret));
}

using clientMap = std::map<std::string, clientConf>;

// clients.json as it stands; a missing or invalid file is no entries.
clientMap readClients(const fs::path& path) {
  clientMap out;
  auto text = base::ReadFile(path);
  if (!text.ok() || !base::json::Decode(*text, out).ok()) return {};
  return out;
}

// One account row of the settings list.
struct accountInfo {
  std::string label;
  std::string account;
  Time connected_at;
  bool needs_reconnect = false;
  std::vector<std::string> missing_scopes;
  std::optional<Time> expires_at;
  std::string renew_error;
};
constexpr auto JSONMembers(const accountInfo*) {
  using namespace base::json;
  return Members(Member("label", &accountInfo::label, kOmitEmpty), Member("account", &accountInfo::account),
                 Member("connected_at", &accountInfo::connected_at),
                 Member("needs_reconnect", &accountInfo::needs_reconnect, kOmitEmpty),
                 Member("missing_scopes", &accountInfo::missing_scopes, kOmitEmpty),
                 Member("expires_at", &accountInfo::expires_at, kOmitEmpty),
                 Member("renew_error", &accountInfo::renew_error, kOmitEmpty));
}

// One provider row of the settings list.
struct info {
  std::string credential_store;
  std::string key;
  std::string name;
  std::string desc;
  std::vector<std::string> scopes;
  bool available = false;
  bool connected = false;
  std::vector<accountInfo> accounts;
  bool pending = false;
};
constexpr auto JSONMembers(const info*) {
  using namespace base::json;
  return Members(Member("credential_store", &info::credential_store, kOmitEmpty), Member("key", &info::key),
                 Member("name", &info::name), Member("desc", &info::desc), Member("scopes", &info::scopes, kNullEmpty),
                 Member("available", &info::available), Member("connected", &info::connected),
                 Member("accounts", &info::accounts), Member("pending", &info::pending));
}

bool olderFirst(const saved& a, const saved& b) {
  if (!a.connected_at.at || !b.connected_at.at) return !a.connected_at.at && b.connected_at.at;
  return *a.connected_at.at < *b.connected_at.at;
}

// The ".json" files of a folder (no folders), in file-name order.
std::vector<fs::path> jsonFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    const std::string name = it->path().filename().string();
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool onlyDots(std::string_view s) { return s.find_first_not_of('.') == std::string_view::npos; }

}  // namespace

const base::Error& errNoProject() {
  static const base::Error err = i18n::New("先打开一个项目：连接是按项目分开的",
                                           "Open a project first: connections are per project", base::Kind::kInvalid);
  return err;
}

const base::Error& errServiceHeld() {
  static const base::Error err =
      i18n::New("这个连接的口令由授权服务保管，请使用 ctx.connections.request",
                "This connection's credentials are held by the authorization service; use ctx.connections.request",
                base::Kind::kUnsupported);
  return err;
}

bool usableProject(std::string_view project) { return !project.empty() && !onlyDots(safeName(project)); }

// --- names, records and files ---------------------------------------------------------

base::Status FromJSON(const bj::value& v, Time& out) {
  out.at.reset();
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Invalid("json: a time is not a text");
  std::string_view s = v.get_string();
  int year = 0;
  for (size_t i = 0; i < 4 && i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++)
    year = year * 10 + (s[i] - '0');
  if (year < 1900) return base::Ok();  // the zero time
  PELMAR_ASSIGN(SysTime t, base::ParseRFC3339(s));
  out.at = t;
  return base::Ok();
}

bj::value ToJSON(const Time& t) {
  if (!t.at) return bj::value("0001-01-01T00:00:00Z");
  return bj::value(base::RFC3339Nano(*t.at, false));
}

constexpr auto JSONMembers(const OAuthToken*) {
  using namespace base::json;
  return Members(Member("access_token", &OAuthToken::access_token),
                 Member("token_type", &OAuthToken::token_type, kOmitEmpty),
                 Member("refresh_token", &OAuthToken::refresh_token, kOmitEmpty), Member("expiry", &OAuthToken::expiry),
                 Member("expires_in", &OAuthToken::expires_in, kOmitEmpty));
}
constexpr auto JSONMembers(const saved*) {
  using namespace base::json;
  return Members(Member("grant", &saved::grant, kOmitEmpty), Member("token", &saved::token),
                 Member("scopes", &saved::scopes, kNullEmpty), Member("account", &saved::account, kOmitEmpty),
                 Member("connected_at", &saved::connected_at), Member("issued_at", &saved::issued_at),
                 Member("renew_error", &saved::renew_error, kOmitEmpty));
}

bj::value tokenValue(const OAuthToken& t) { return base::json::ToValue(t); }

std::string safeName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (!(std::isalnum(u) && u < 0x80) && c != '@' && c != '.' && c != '_' && c != '-' && c != '+') c = '_';
  }
  return out;
}

std::string safeLowerAccount(std::string_view account) { return safeName(base::ToLower(account)); }

std::string safeAccount(std::string_view account) {
  std::string s = safeLowerAccount(account);
  return onlyDots(s) ? "default" : s;
}

std::optional<saved> readSaved(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return std::nullopt;
  auto v = base::json::Parse(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  const bj::value* tok = v->as_object().if_contains("token");
  if (!tok || tok->is_null()) return std::nullopt;
  saved rec;
  if (!base::json::Bind(*v, rec).ok()) return std::nullopt;
  return rec;
}

std::string encodeSaved(const saved& rec) {
  base::json::WriteOptions opts;
  opts.indent = 2;
  return base::json::Write(base::json::ToValue(rec), opts);
}

base::Status writeFile(const fs::path& path, std::string_view data) {
  // A unique temporary name beside the target, 0600 from the start, then one
  // rename: readers without a lock see the old file or the new.
  return base::WriteFileAtomic(path, data, 0600);
}

const base::Error& errNotConnected() {
  static const base::SentinelTag tag{"connect.errNotConnected"};
  static const base::Error err =
      base::Error::Sentinel(&tag, base::Kind::kNotConnected, base::Text::Plain("not connected"));
  return err;
}

// --- the store -----------------------------------------------------------------------

StoreImpl::StoreImpl(const std::string& dataDir, const std::vector<std::string>& projects, Options opts)
    : dir_(fs::path(dataDir) / "connections"),
      opts_(std::move(opts)),
      clock_(opts_.clock ? opts_.clock : &base::SystemClock()) {
  for (Provider& p : providers(opts_)) providers_[p.Key] = std::move(p);
  loadClients();
  migrateGlobal(projects);
}

std::shared_ptr<Store> NewStore(const std::string& dataDir, const std::vector<std::string>& projects, Options opts) {
  return std::make_shared<StoreImpl>(dataDir, projects, std::move(opts));
}

fs::path StoreImpl::root(const std::string& project) const { return dir_ / "projects" / safeName(project); }

fs::path StoreImpl::file(const std::string& project, const std::string& provider, const std::string& account) const {
  return root(project) / provider / (safeAccount(account) + ".json");
}

std::vector<saved> StoreImpl::accounts(const std::string& project, const std::string& provider) const {
  if (!usableProject(project)) return {};
  std::vector<saved> out;
  for (const fs::path& f : jsonFiles(root(project) / provider))
    if (auto rec = readSaved(f)) out.push_back(std::move(*rec));
  std::stable_sort(out.begin(), out.end(), olderFirst);
  return out;
}

std::optional<saved> StoreImpl::load(const std::string& project, const std::string& provider,
                                     const std::string& account) const {
  std::vector<saved> all = accounts(project, provider);
  for (saved& rec : all)
    if (account.empty() || base::EqualFold(rec.account, account)) return std::move(rec);
  return std::nullopt;
}

base::Status StoreImpl::save(const std::string& project, const std::string& provider, const saved& rec) const {
  if (!usableProject(project)) return errNoProject();
  const fs::path path = file(project, provider, rec.account);
  PELMAR_TRY(base::MkdirAll(path.parent_path(), 0700));
  return writeFile(path, encodeSaved(rec));
}

base::Result<Provider> StoreImpl::provider(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = providers_.find(key);
  if (it != providers_.end()) return it->second;
  std::vector<std::string> keys;
  for (const auto& [k, p] : providers_) keys.push_back("'" + k + "'");
  std::string joined;
  for (size_t i = 0; i < keys.size(); i++) joined += (i ? i18n::T("、", ", ") : "") + keys[i];
  return i18n::KindErrorf(base::Kind::kNotExist, "没有叫 %q 的连接，现在能连的是 %s",
                          "No connection named %q; available: %s", key, joined);
}

base::Result<std::vector<std::string>> StoreImpl::Accounts(const std::string& projectID, const std::string& key) {
  PELMAR_ASSIGN(Provider p, provider(key));
  if (p.managed) return errServiceHeld();
  std::vector<std::string> out;
  for (const saved& rec : accounts(projectID, key)) out.push_back(rec.account);
  return out;
}

std::vector<bj::value> StoreImpl::List(const std::string& projectID) {
  // The providers with a sign-in of this project in progress; the table.
  std::set<std::string> pendingKeys;
  std::vector<Provider> table;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto at = clock_->Monotonic();
    for (const auto& [state, ps] : pending_)
      if (ps.project == projectID && at - ps.at < kPendingLife) pendingKeys.insert(ps.provider);
    for (const auto& [k, p] : providers_) table.push_back(p);
  }
  const SysTime t = now();
  std::vector<info> rows;
  for (const Provider& p : table) {
    // The row.
    info row;
    row.key = p.Key;
    row.name = p.Name;
    row.desc = i18n::T(p.Desc, p.descEn);
    row.scopes = p.Scopes;
    row.available = !p.oauth.clientID.empty();
    row.pending = pendingKeys.count(p.Key) > 0;
    if (p.managed) {
      // A managed provider's connections as stored here; without a
      // location (the service not reached within 15 s) none.
      row.credential_store = "service";
      row.available = true;
      const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 15s);
      if (auto loc = managedLocation(ctx, projectID, p, false); loc.ok()) {
        auto held = managedLock(projectID, p.Key);
        for (const ManagedGrant& g : managedGrants(projectID, loc->storageKey)) {
          accountInfo a;
          a.label = g.label;
          a.account = g.id;
          if (auto at = base::ParseRFC3339(g.connected_at); at.ok()) a.connected_at.at = *at;
          a.needs_reconnect = g.needs_reconnect;
          for (const std::string& sc : p.Scopes)
            if (std::find(g.scopes.begin(), g.scopes.end(), sc) == g.scopes.end()) a.missing_scopes.push_back(sc);
          row.accounts.push_back(std::move(a));
        }
        std::stable_sort(row.accounts.begin(), row.accounts.end(), [](const accountInfo& x, const accountInfo& y) {
          if (!x.connected_at.at || !y.connected_at.at) return !x.connected_at.at && y.connected_at.at;
          return *x.connected_at.at < *y.connected_at.at;
        });
      }
    } else {
      // Every connected account.
      for (const saved& rec : accounts(projectID, p.Key)) {
        accountInfo a;
        a.account = rec.account;
        a.connected_at = rec.connected_at;
        a.renew_error = rec.renew_error;
        for (const std::string& s : p.Scopes)
          if (std::find(rec.scopes.begin(), rec.scopes.end(), s) == rec.scopes.end()) a.missing_scopes.push_back(s);
        if (p.noRefresh) {
          a.needs_reconnect = tokenExpired(rec.token, t);
          if (rec.token.expiry.at) a.expires_at = rec.token.expiry;
        }
        row.accounts.push_back(std::move(a));
      }
    }
    // Oldest first (accounts already are).
    row.connected = !row.accounts.empty();
    rows.push_back(std::move(row));
  }
  // By name, byte by byte.
  std::stable_sort(rows.begin(), rows.end(), [](const info& a, const info& b) { return a.name < b.name; });
  std::vector<bj::value> out;
  for (const info& r : rows) out.push_back(base::json::ToValue(r));
  return out;
}

// --- custom clients ------------------------------------------------------------------

void StoreImpl::loadClients() {
  const clientMap clients = readClients(dir_ / "clients.json");
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [key, c] : clients) {
    auto it = providers_.find(key);
    if (it == providers_.end() || c.client_id.empty()) continue;
    it->second.oauth.clientID = c.client_id;
    it->second.oauth.clientSecret = c.client_secret;
  }
}

ClientInfo StoreImpl::Client(const std::string& key) {
  // An unknown key.
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!providers_.count(key)) return {};
  }
  // The file as it stands now.
  const clientMap clients = readClients(dir_ / "clients.json");
  // The pair in use.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = providers_.find(key);
  if (it == providers_.end()) return {};
  return ClientInfo{it->second.oauth.clientID, clients.count(key) > 0, true};
}

base::Status StoreImpl::SetClient(const std::string& key, const std::string& rawID, const std::string& rawSecret) {
  // Only providers whose client is ours to configure.
  auto refused = [&] {
    return i18n::KindErrorf(base::Kind::kInvalid, "%s 不能在这里配客户端", "%s's client can't be configured here", key);
  };
  std::lock_guard<std::mutex> lock(mu_);
  auto it = providers_.find(key);
  if (it == providers_.end() || it->second.authorize || it->second.managed) return refused();
  // The file as it stands (the read-modify-write is under mu_).
  const fs::path path = dir_ / "clients.json";
  clientMap clients = readClients(path);
  // The new entry, or none.
  const std::string id(base::TrimSpaceView(rawID));
  OAuthConf conf = it->second.oauth;
  if (!id.empty()) {
    std::string secret(base::TrimSpaceView(rawSecret));
    if (secret.empty()) {
      auto old = clients.find(key);
      if (old != clients.end()) secret = old->second.client_secret;
    }
    if (secret.empty())
      return i18n::New("还要填客户端密钥（client secret）", "The client secret is required too", base::Kind::kInvalid);
    clients[key] = clientConf{id, secret};
    conf.clientID = id;
    conf.clientSecret = secret;
  } else {
    clients.erase(key);
    for (const Provider& p : providers(opts_))
      if (p.Key == key) conf = p.oauth;
  }
  // Written whole through a temporary file, so a crash never leaves a
  // torn clients.json that would read as no custom clients at all.
  PELMAR_TRY(base::MkdirAll(dir_, 0700));
  base::json::WriteOptions opts;
  opts.indent = 2;
  PELMAR_TRY(base::WriteFileAtomic(path, base::json::Write(base::json::ToValue(clients), opts), 0600));
  it->second.oauth = conf;
  return base::Ok();
}

// --- older global files ----------------------------------------------------------------

void StoreImpl::migrateGlobal(const std::vector<std::string>& projects) {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, p] : providers_) keys.push_back(k);
  }
  for (const std::string& key : keys) {
    // The provider's older records.
    std::vector<saved> recs;
    if (auto rec = readSaved(dir_ / (key + ".json"))) recs.push_back(std::move(*rec));
    for (const fs::path& f : jsonFiles(dir_ / key))
      if (auto rec = readSaved(f)) recs.push_back(std::move(*rec));
    // Nothing to move.
    if (recs.empty()) continue;
    // Without any project there is nowhere to copy to: the files wait for a
    // start that has one.
    bool anyProject = false;
    for (const std::string& p : projects) anyProject = anyProject || !p.empty();
    if (!anyProject) continue;
    // One grant per record, shared by all its copies. Without random bytes
    // the older files wait for a later start.
    bool granted = true;
    for (saved& rec : recs) {
      if (!rec.grant.empty()) continue;
      auto grant = httpc::RandomToken(32);
      if (!grant.ok()) {
        base::Logf("连接 %s 的旧文件先不搬：%v", key, grant.error());
        granted = false;
        break;
      }
      rec.grant = grant->substr(0, 16);
    }
    if (!granted) continue;
    // A copy in every project that has none yet.
    bool allSaved = true;
    for (const std::string& project : projects) {
      if (project.empty()) continue;
      for (const saved& rec : recs) {
        if (readSaved(file(project, key, rec.account))) continue;
        if (auto st = save(project, key, rec); !st.ok()) {
          base::Logf("连接 %s 的旧文件复制到项目 %s 失败：%v", key, project, st.error());
          allSaved = false;
        }
      }
    }
    // The older files go once every copy is saved.
    if (!allSaved) continue;
    std::error_code ec;
    fs::remove(dir_ / (key + ".json"), ec);
    fs::remove_all(dir_ / key, ec);
  }
}

// --- managed providers ----------------------------------------------------------------------

base::Status StoreImpl::RegisterManaged(const std::string& key, const std::string& name, const std::string& descZH,
                                        const std::string& descEN, const std::vector<std::string>& scopes,
                                        std::shared_ptr<ManagedBroker> broker) {
  bool keyOK = !key.empty() && key.size() <= 64 && key[0] >= 'a' && key[0] <= 'z';
  for (char c : key)
    keyOK = keyOK && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-');
  std::lock_guard<std::mutex> lock(mu_);
  if (!keyOK || name.empty() || !broker || providers_.count(key))
    return base::Invalid("invalid or duplicate managed provider");
  Provider p;
  p.Key = key;
  p.Name = name;
  p.Desc = descZH;
  p.descEn = descEN;
  p.Scopes = scopes;
  p.managed = std::move(broker);
  providers_[key] = std::move(p);
  return base::Ok();
}

// --- removing a project --------------------------------------------------------------------

base::Status StoreImpl::RemoveProject(const std::string& projectID) {
  // No project, nothing to do.
  if (projectID.empty()) return base::Ok();
  // An id of dots would name every project's connections at once.
  if (!usableProject(projectID)) return base::Invalid(base::Format("invalid project id %q", projectID));
  // Disconnect what the registered managed providers keep here.
  std::vector<Provider> managed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, p] : providers_)
      if (p.managed) managed.push_back(p);
  }
  const base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
  for (const Provider& p : managed) {
    bool present = false;
    std::error_code ec;
    for (fs::directory_iterator it(managedRoot(projectID), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      present = present || name == p.Key || name.rfind(p.Key + "-", 0) == 0;
    }
    if (present) PELMAR_TRY(disconnectManaged(ctx, projectID, p, ""));
  }
  // Connections no registered provider can disconnect.
  if (HasManagedConnections(projectID))
    return i18n::New("项目仍有托管连接，请在支持该连接的版本中断开后再删除",
                     "This project still has managed connections; disconnect them in a supporting version before "
                     "deleting it",
                     base::Kind::kPrecondition);
  // The managed area, then the token files.
  for (const fs::path& dir : {managedRoot(projectID), root(projectID)}) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return base::IOError(base::Format("remove %s: %s", dir.string(), ec.message()));
  }
  return base::Ok();
}

// --- lock files ----------------------------------------------------------------------------

base::Result<platform::FileLock> StoreImpl::lockFile(const base::Context& ctx, const std::string& name) const {
  const fs::path path = dir_ / "locks" / (name + ".lock");
  (void)base::MkdirAll(path.parent_path(), 0700);  // an error shows at the open below
  // The wait ends with the caller's context, and at most after 30 s: a holder
  // that hangs must not hang every token request behind it.
  return platform::FileLock::Lock(base::Context::WithTimeout(ctx, kLockWait), path.string());
}

}  // namespace pelmar::connect::store
