/*
 * Builds the shared configuration record, publishes its settings to many threads and derives keys,
 * endpoints, folders and language from them. Load layers defaults, environment, the port file and
 * config.json, then moves older forms of the settings into their lists in memory. Later changes go
 * through Update, which copies the value in force, changes and writes the copy, and publishes it
 * with Set, moving the generation. Current, Locale and LanguagePref compare that number with a
 * per-thread copy and take the lock only when it differs.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "i18n/i18n.h"

namespace pelmar::config {
namespace fs = std::filesystem;
namespace bj = boost::json;
using base::json::Bind;

namespace {

// A literal key wins over a named one. The name goes through Lookup on each call, so a secret
// stored later is picked up without touching the settings.
std::string keyOf(const std::string& key, const std::string& keyEnv) {
  if (!key.empty()) return key;
  if (!keyEnv.empty()) return Lookup(keyEnv);
  return "";
}

// A whole decimal number of type int64 (strconv.Atoi's rule: an optional sign
// and digits, nothing else).
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the bound depends on the
  // sign.
  const uint64_t limit =
      neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = uint64_t(s[i] - '0');
    // Tests before multiplying, so v never wraps. For a positive number with v =
    // 922337203685477580, a next digit of 7 still fits (limit - 7 over 10 equals v), while 8
    // lowers the bound by one and is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  // The negation is done unsigned, so a magnitude of 2^63 becomes the smallest int64 without
  // signed overflow.
  out = neg ? int64_t(0 - v) : int64_t(v);
  return true;
}

// The host part of an address ("host" or "host:port"), or empty when the
// text is not an address with a host.
std::string hostOf(std::string_view url) {
  // The text before the first colon must be a scheme followed by "//": "localhost:80" gives empty,
  // because "80" does not start with the slashes.
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  std::string_view rest = url.substr(colon + 1);
  if (!base::HasPrefix(rest, "//")) return "";
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  // Drops user information up to the last '@' but keeps the port: "u@h:81" gives "h:81".
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  for (char c : auth)
    if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f') return "";
  return std::string(auth);
}

// Moves the endpoint and key written inside a model into a provider that the model then names by
// id. Models with equal endpoint and key fields share one: the first adds it, the second finds it.
// A model that already names a provider, or has no BaseURL, is passed over, so a second run
// changes nothing.
void migrateProviders(Settings& c) {
  for (auto& m : c.Models) {
    if (!m.Provider.empty() || m.BaseURL.empty()) continue;
    const Provider* found = nullptr;
    for (const auto& p : c.Providers)
      if (p.Api == m.Api && p.BaseURL == m.BaseURL && p.APIKey == m.APIKey && p.APIKeyEnv == m.APIKeyEnv)
        found = &p;  // the last match wins
    std::string id;
    if (found) {
      id = found->ID;
    } else {
      Provider p;
      // Numbered from the list's length: with two providers present the new id is "p3".
      p.ID = "p" + std::to_string(c.Providers.size() + 1);
      p.Name = hostOf(m.BaseURL);
      if (p.Name.empty()) p.Name = m.BaseURL;
      p.Api = m.Api;
      p.BaseURL = m.BaseURL;
      p.APIKey = m.APIKey;
      p.APIKeyEnv = m.APIKeyEnv;
      // The id is copied out first because the next line moves p away.
      id = p.ID;
      c.Providers.push_back(std::move(p));
    }
    m.Provider = id;
    // With the inline fields empty the provider is the one place that holds them, and kOmitEmpty
    // keeps them out of the stored model.
    m.Api.clear();
    m.BaseURL.clear();
    m.APIKey.clear();
    m.APIKeyEnv.clear();
  }
}

}  // namespace

// --- Small rules ---------------------------------------------------------------

std::string Provider::Key() const { return keyOf(APIKey, APIKeyEnv); }
std::string LLM::Key() const { return keyOf(APIKey, APIKeyEnv); }
std::string LLM::Label() const { return Name.empty() ? Model : Name; }
bool LLM::Vision() const { return Images.value_or(true); }
// A negative window counts as unset, just like 0.
int LLM::Window() const { return ContextWindow > 0 ? ContextWindow : 512000; }

// Prices and amounts must use the same token unit. With Input 4, CachedInput 0 and Output 10, a
// mix of 5 cached, 1 input and 2 output costs 5*4 + 1*4 + 2*10 = 44, as cached tokens fall back to
// the input price.
double Cost(const Pricing& p, const TokenMix& mix) {
  double cached = p.CachedInput > 0 ? p.CachedInput : p.Input;
  return mix.Cached * cached + mix.Input * p.Input + mix.Output * p.Output;
}

// Reports the first thing missing, in the order model, endpoint, key. It looks only at the model's
// own fields, so a model that names a provider must go through Settings::Resolve first.
base::Status LLM::Ready() const {
  if (Model.empty())
    return i18n::New(
        "还没有能用的模型：在 设置 → 模型 里填自己的 API key，或者用这台电脑上的 Claude Code / Codex；连上 lumbra "
        "也能用平台的模型",
        "No model to use yet: add your own API key in Settings → Models, or use Claude Code / Codex on this computer; "
        "connecting lumbra also gives you the platform's models");
  if (Api.empty() || BaseURL.empty())
    return i18n::Errorf("模型「%s」没配置服务商地址", "Model \"%s\" has no provider URL", Label());
  if (!Key().empty()) return {};
  // Reached only after Key() came back empty, so the named variable gave nothing.
  if (!APIKeyEnv.empty()) return i18n::Errorf("环境变量 %s 是空的", "Environment variable %s is empty", APIKeyEnv);
  return i18n::New("模型缺 API Key", "The model has no API key");
}

std::string Settings::ThinkingLevel() const {
  static const char* const kLevels[] = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
  for (const char* l : kLevels)
    if (Thinking == l) return Thinking;
  return "medium";
}

bool Settings::AutoTitleOn() const { return AutoTitle.value_or(true); }

// Returns a copy, which the caller may move from without touching the shared settings.
std::pair<Provider, bool> Settings::ProviderByID(std::string_view id) const {
  for (const auto& p : Providers)
    if (p.ID == id) return {p, true};
  return {Provider{}, false};
}

std::string Config::Addr() const { return Host + ":" + std::to_string(Port); }

std::string Config::LocalAddr() const {
  // These hosts mean "listen on every interface" and are not a destination to connect to, so
  // loopback stands in.
  if (Host == "0.0.0.0" || Host == "::" || Host.empty()) return "127.0.0.1:" + std::to_string(Port);
  return Addr();
}

std::string Config::File() const { return (fs::path(Dir) / "config.json").string(); }
std::string Config::PortFile() const { return (fs::path(Dir) / "port").string(); }

std::string Settings::LanguagePref() const { return Language == "zh" || Language == "en" ? Language : "auto"; }

namespace {
// The settings this thread read last, of which record and generation.
struct lastRead {
  uint64_t owner = 0;  // id_ of the record read; 0: none
  uint64_t generation = 0;
  std::shared_ptr<const Settings> value;
};
// One slot per thread: reading a second record replaces the first one's entry. The slot also keeps
// its settings value alive until this thread reads a newer one.
thread_local lastRead tLastRead;
}  // namespace

std::string Config::Locale() const {
  // Every message text asks: the settings are read through this thread's
  // copy without taking a share of them, which many threads at once would
  // contend for.
  const lastRead& last = tLastRead;
  // Current() refreshes the slot that `last` refers to, so its returned pointer can be dropped and
  // the line below reads the new value.
  if (last.owner != id_ || last.generation != generation_.load(std::memory_order_acquire)) (void)Current();
  const std::string& lang = last.value->Language;
  if (lang == "zh" || lang == "en") return lang;
  return SystemLocale();
}

std::string Config::LanguagePref() const {
  const lastRead& last = tLastRead;
  if (last.owner != id_ || last.generation != generation_.load(std::memory_order_acquire)) (void)Current();
  return last.value->LanguagePref();
}

// The model's Provider decides the path: "lumbra" asks the platform resolver, the two local
// programs pass through unchanged and ready, an empty one means the inline form, and anything else
// is an id looked up in Providers. On failure the model comes back unfilled with the error beside
// it.
Resolved Settings::Resolve(const config::LLM& model, const PlatformResolver& platform) const {
  Provider prov;
  if (model.Provider == "lumbra") {
    base::Result<Provider> p =
        platform ? platform(model) : base::Result<Provider>(base::Unsupported("no platform resolver"));
    if (!p.ok()) return {model, p.error()};
    prov = std::move(*p);
  } else if (model.Provider == "claude-code" || model.Provider == "codex") {
    return {model, {}};
  } else if (model.Provider.empty()) {
    return {model, model.Ready()};
  } else {
    auto [p, ok] = ProviderByID(model.Provider);
    if (!ok)
      return {model,
              i18n::Errorf("模型「%s」的服务商已经删掉了，编辑模型换一个",
                           "The provider of model \"%s\" was deleted — edit the model to pick another", model.Label())};
    prov = std::move(p);
  }
  config::LLM filled = model;
  filled.Api = prov.Api;
  filled.BaseURL = prov.BaseURL;
  // The key is looked up here and the variable name cleared, so the filled model carries its final
  // key. If that key is empty, Ready reports a missing API key, not an empty variable.
  filled.APIKey = prov.Key();
  filled.APIKeyEnv.clear();
  // Checked in its own statement, because the braces below move `filled` before their second
  // element is evaluated.
  base::Status ready = filled.Ready();
  return {std::move(filled), std::move(ready)};
}

// --- Project folders -------------------------------------------------------------

std::string Config::LegacyProject() const {
  auto text = base::ReadFile(fs::path(Dir) / "backend" / ".lumbra" / "state.json");
  if (!text.ok()) return "";
  auto v = base::json::Parse(*text);
  if (!v.ok() || !v->is_object()) return "";
  const bj::value* site = base::json::FindFold(v->get_object(), "site_id");
  if (!site || !site->is_string()) return "";
  std::string id(site->get_string());
  return id.substr(0, id.find('/'));
}

std::string Config::DirFor(std::string_view id) const {
  // Asked afresh each time: once the legacy folder has been moved, its state file is gone from
  // there and the same id leads to backends/<id>.
  std::string legacy = LegacyProject();
  if (!legacy.empty() && id == legacy) return (fs::path(Dir) / "backend").string();
  return (fs::path(Dir) / "backends" / std::string(id)).string();
}

std::string Config::BackendDir() const {
  const std::string backend = Current()->Backend;
  if (!backend.empty()) return DirFor(backend);
  if (!LegacyProject().empty()) return (fs::path(Dir) / "backend").string();
  return "";
}

std::string Config::BackendID() const {
  const std::string backend = Current()->Backend;
  return backend.empty() ? LegacyProject() : backend;
}

base::Status Config::MigrateLegacyBackend() {
  // The id must be read before the rename, which takes the state file away from the path
  // LegacyProject looks at.
  std::string id = LegacyProject();
  if (id.empty()) return {};
  fs::path target = fs::path(Dir) / "backends" / id;
  struct stat st;
  if (::stat(target.c_str(), &st) == 0) return {};
  // rename does not create parent folders, so "backends" has to exist first.
  PELMAR_TRY(base::MkdirAll(fs::path(Dir) / "backends", 0755));
  fs::path legacy = fs::path(Dir) / "backend";
  if (::rename(legacy.c_str(), target.c_str()) != 0)
    return base::FromErrno(errno, "rename " + legacy.string() + " " + target.string());
  return Update([&](Settings& st) -> base::Status {
    // A default project the user has already chosen stays.
    if (st.Backend.empty()) st.Backend = id;
    return {};
  });
}

// --- Language --------------------------------------------------------------------

std::string SystemLocale() {
  // A function-local static is initialised once even with several threads calling, so later
  // changes to the environment have no effect.
  static const std::string locale = [] {
    std::string name = brand::Env("SYSTEM_LANGUAGE");
    // The desktop's user locale has no counterpart here beyond the locale
    // variables.
    for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      // The first variable that is not empty decides, whatever it says: LC_ALL=C with LANG=zh_CN
      // gives "en".
      if (!name.empty()) break;
      name = base::Getenv(var);
    }
    return base::HasPrefix(base::ToLower(name), "zh") ? std::string("zh") : std::string("en");
  }();
  return locale;
}

// --- JSON forms --------------------------------------------------------------------

namespace {

// The start-up fields config.json may still set, reached by their names.
struct startupKeys {
  std::string Host;
  int Port = 0;
  std::string Dir;
};
// Kept apart from the member list of Settings, so these keys can be read from config.json but are
// not written when the settings are saved.
constexpr auto JSONMembers(const startupKeys*) {
  using namespace base::json;
  return Members(Member("Host", &startupKeys::Host), Member("Port", &startupKeys::Port),
                 Member("Dir", &startupKeys::Dir));
}

}  // namespace

// These forms all work from the JSONMembers lists in the header: a new field is neither stored nor
// read until it is added there.
bj::value ToJSON(const Provider& p) { return base::json::ToValue(p); }
bj::value ToJSON(const Pricing& p) { return base::json::ToValue(p); }
bj::value ToJSON(const LLM& m) { return base::json::ToValue(m); }
bj::value ToJSON(const NodeConfig& n) { return base::json::ToValue(n); }
bj::value ToJSON(const StorageConfig& s) { return base::json::ToValue(s); }
bj::value ToJSON(const Settings& c) { return base::json::ToValue(c); }

base::Status FromJSON(const bj::value& v, Provider& out) { return Bind(v, out); }
base::Status FromJSON(const bj::value& v, Pricing& out) { return Bind(v, out); }
base::Status FromJSON(const bj::value& v, LLM& out) { return Bind(v, out); }
base::Status FromJSON(const bj::value& v, NodeConfig& out) { return Bind(v, out); }
base::Status FromJSON(const bj::value& v, StorageConfig& out) { return Bind(v, out); }
base::Status FromJSON(const bj::value& v, Settings& out) { return Bind(v, out); }

base::Status FromJSON(const bj::value& v, Config& out) {
  // Starts from the present values, so a key the JSON leaves out keeps what the record already
  // had.
  startupKeys start{out.Host, out.Port, out.Dir};
  PELMAR_TRY(Bind(v, start));
  out.Host = std::move(start.Host);
  out.Port = start.Port;
  out.Dir = std::move(start.Dir);
  // Published settings are const, so the JSON is decoded over a copy, and nothing is published if
  // that fails.
  Settings st = *out.Current();
  PELMAR_TRY(Bind(v, st));
  out.Set(std::move(st));
  return {};
}

// --- Load and Save -------------------------------------------------------------------

namespace {

// A count from 1 to max in the start-up setting `name`: of connections, or
// with processes of processes; an unset setting leaves `out` as it is.
base::Status countSetting(std::string_view name, int64_t max, int& out, bool processes = false) {
  std::string m = brand::Env(name);
  if (m.empty()) return base::Ok();
  int64_t n = 0;
  // Zero is refused, not taken as "default"; leaving the setting out is the way to get that. The
  // callers' maximums all fit an int, so the cast below loses nothing.
  if (!parseInt(m, n) || n < 1 || n > max) {
    if (processes)
      return i18n::Errorf("%s=%q 不是 1 到 %d 之间的进程数", "%s=%q is not a process count from 1 to %d",
                          brand::EnvName(name), m, max);
    return i18n::Errorf("%s=%q 不是 1 到 %d 之间的连接数", "%s=%q is not a connection count from 1 to %d",
                        brand::EnvName(name), m, max);
  }
  out = static_cast<int>(n);
  return base::Ok();
}

}  // namespace

base::Result<std::shared_ptr<Config>> Load() {
  // Defaults from the edition and the data folder.
  auto c = std::make_shared<Config>();
  c->Host = "127.0.0.1";
  c->Port = brand::DefaultPort();
  c->Dir = brand::DataDir();
  // Deployment settings.
  c->Server = brand::Env("MODE") == "server";
  c->DatabaseURL = brand::Env("DATABASE_URL");
  if (c->DatabaseURL.empty()) c->DatabaseURL = base::Getenv("DATABASE_URL");
  c->PublicURL = brand::Env("PUBLIC_URL");
  while (!c->PublicURL.empty() && c->PublicURL.back() == '/') c->PublicURL.pop_back();
  // Comes before the HOST setting is read, so an explicit host still replaces the open one. A TLS
  // port that does not parse or is not positive is ignored and stays 0, whereas a PORT that does
  // not parse stops the start.
  if (c->Server) {
    c->Host = "0.0.0.0";
    int64_t tls = 0;
    if (parseInt(brand::Env("TLS_PORT"), tls) && tls > 0 && tls <= std::numeric_limits<int>::max())
      c->TLSPort = static_cast<int>(tls);
  }
  // Host and a fixed port.
  if (std::string h = brand::Env("HOST"); !h.empty()) c->Host = h;
  if (std::string p = brand::Env("PORT"); !p.empty()) {
    int64_t port = 0;
    if (!parseInt(p, port) || port < std::numeric_limits<int>::min() || port > std::numeric_limits<int>::max())
      return i18n::Errorf("%s=%q 不是端口号", "%s=%q is not a port number", brand::EnvName("PORT"), p);
    c->Port = static_cast<int>(port);
    c->PortFixed = true;
  }
  // The connection cap (beyond it connections are answered 503) and the
  // PostgreSQL pool that all projects share.
  PELMAR_TRY(countSetting("MAX_CONNECTIONS", 1000000, c->MaxConnections));
  PELMAR_TRY(countSetting("DATABASE_POOL_SIZE", 1000, c->DatabasePoolSize));
  // The engine workers of function runs (each holds many runs at once).
  PELMAR_TRY(countSetting("FUNCTION_WORKERS", 1024, c->FunctionWorkers, true));
  // The data folder.
  if (auto st = base::MkdirAll(c->Dir, 0700); !st.ok())
    return i18n::Errorf("数据目录 %s 建不了：%v", "Can't create the data folder %s: %v", c->Dir, st.error());
  // The port recorded by the last start.
  if (!c->PortFixed) {
    if (auto text = base::ReadFile(c->PortFile()); text.ok()) {
      int64_t port = 0;
      // Trimmed because parseInt refuses a trailing newline. A missing file, or a number outside 1
      // to 65535, leaves the edition's port.
      if (parseInt(base::TrimSpace(*text), port) && port >= 1 && port <= 65535) c->Port = static_cast<int>(port);
    }
  }
  // The user's settings.
  auto text = base::ReadFile(c->File());
  // A missing file is a normal first start. Other read errors stop the load, since going on with
  // defaults would let the next save replace the user's settings.
  if (!text.ok() && !base::Is(text.error(), base::Kind::kNotExist)) return text.error();
  if (text.ok() && !text->empty()) {
    // Runs after the environment and the port file, so Host, Port and Dir given in config.json win
    // over both.
    auto st = [&]() -> base::Status {
      PELMAR_ASSIGN(bj::value v, base::json::ParseFile(*text));
      return FromJSON(v, *c);
    }();
    if (!st.ok()) return base::Errorf("%s: %w", c->File(), st.error());
  }
  Settings st = *c->Current();
  // The older single team-server link.
  if (!st.Node.URL.empty()) {
    bool known = false;
    // Load does not write the file, so the old link is still there next time unless the settings
    // were saved in between; comparing URLs keeps it from being listed twice.
    for (const auto& n : st.Nodes) known = known || n.URL == st.Node.URL;
    if (!known) st.Nodes.insert(st.Nodes.begin(), st.Node);
  }
  st.Node = NodeConfig{};
  // The older single model.
  if (st.Models.empty() && !st.LLM.Model.empty()) {
    config::LLM m = st.LLM;
    m.ID = "m1";
    m.Reasoning = true;
    st.Models.push_back(std::move(m));
    st.Active = "m1";
  }
  // The moved model still carries its endpoint and key inline, so the provider step has to come
  // after this one.
  st.LLM = config::LLM{};
  // Inline provider settings.
  migrateProviders(st);
  c->Set(std::move(st));
  // Messages follow this record's language from now on.
  std::shared_ptr<const Config> source = c;
  // The lambda holds a share of the record, so it lives as long as this language source is
  // installed.
  i18n::SetLocale([source] { return source->Locale(); });
  return c;
}

namespace {
std::atomic<uint64_t> lastConfigID{0};
}  // namespace

// Counting starts at 1, which leaves 0 free to mean "nothing read" in lastRead.
Config::Config() : current_(std::make_shared<const Settings>()), id_(++lastConfigID) {}

// The settings pointer can be shared because its value is never changed. The copy takes a new id,
// so a thread's slot for the source is not mistaken for one of this record.
Config::Config(const Config& o)
    : Host(o.Host),
      Port(o.Port),
      PortFixed(o.PortFixed),
      Dir(o.Dir),
      Server(o.Server),
      DatabaseURL(o.DatabaseURL),
      PublicURL(o.PublicURL),
      TLSPort(o.TLSPort),
      MaxConnections(o.MaxConnections),
      FunctionWorkers(o.FunctionWorkers),
      current_(o.Current()),
      id_(++lastConfigID) {}

// This record keeps its id and publishes through Set, so threads holding its old settings notice
// the move. The plain fields are assigned without a lock, so no other thread may be using the
// record.
Config& Config::operator=(const Config& o) {
  if (this == &o) return *this;
  Host = o.Host;
  Port = o.Port;
  PortFixed = o.PortFixed;
  Dir = o.Dir;
  Server = o.Server;
  DatabaseURL = o.DatabaseURL;
  PublicURL = o.PublicURL;
  TLSPort = o.TLSPort;
  MaxConnections = o.MaxConnections;
  FunctionWorkers = o.FunctionWorkers;
  Set(*o.Current());
  return *this;
}

std::shared_ptr<const Settings> Config::Current() const {
  lastRead& last = tLastRead;
  // The acquire load pairs with the release in Set. When both numbers match, the thread's own copy
  // is still in force and no lock is needed.
  if (last.owner == id_ && last.generation == generation_.load(std::memory_order_acquire)) return last.value;
  std::lock_guard<std::mutex> lock(publishMu_);
  last.owner = id_;
  // Value and generation are read under the same lock that Set holds for both, so they belong
  // together and relaxed order is enough. Reading them apart could pair an old value with a new
  // number and hide the change from this thread.
  last.generation = generation_.load(std::memory_order_relaxed);
  last.value = current_;
  return current_;
}

void Config::Set(Settings s) {
  auto next = std::make_shared<const Settings>(std::move(s));
  // Declared before the lock, so it is destroyed after the lock is released: if this was the last
  // share, the old settings are freed without holding up readers.
  std::shared_ptr<const Settings> old;
  std::lock_guard<std::mutex> lock(publishMu_);
  old = std::move(current_);
  current_ = std::move(next);
  generation_.fetch_add(1, std::memory_order_release);
}

base::Status Config::Update(const std::function<base::Status(Settings&)>& change) {
  // The mutex is not recursive, so `change` must not call Update or Save on this record. Calling
  // Current() there is fine, as it uses the other lock, and still gives the value from before the
  // change.
  std::lock_guard<std::mutex> lock(settingsMu_);
  Settings next = *Current();
  PELMAR_TRY(change(next));
  // The settings lock is the writers' own: readers never wait on the write.
  PELMAR_TRY(base::WriteFileAtomic(File(), base::json::WriteFile(ToJSON(next)), 0600));
  Set(std::move(next));
  return {};
}

base::Status Config::Save() const {
  // Shares the writers' lock with Update, so an older snapshot cannot be written over a newer
  // file.
  std::lock_guard<std::mutex> lock(settingsMu_);
  return base::WriteFileAtomic(File(), base::json::WriteFile(ToJSON(*Current())), 0600);
}

}  // namespace pelmar::config
