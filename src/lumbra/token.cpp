#include "lumbra/token.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "brand/brand.h"
#include "brand/endpoints.h"
#include "http/http.h"
#include "httpc/client.h"
#include "httpc/oauth.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "lumbra/internal.h"
#include "lumbra/lumbra.h"
#include "platform/changes.h"
#include "platform/file_lock.h"
#include "platform/platform.h"

namespace pelmar::lumbra {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

namespace {

constexpr auto kReadTokenLimit = 30s;
constexpr auto kTokenClientLimit = 30s;
constexpr auto kRefreshAhead = 60s;
constexpr auto kPendingLife = 15min;
constexpr const char* kLoopbackRedirect = "http://127.0.0.1/_velmont/oauth/callback";
constexpr const char* kScope = "profile templates projects tables llm remote site:read site:write";
constexpr const char* kConnectionsScope =
    "profile templates projects tables llm remote site:read site:write connections";

// --- the token file -------------------------------------------------------------

// A time that may be the zero time (written "0001-01-01T00:00:00Z"), which a
// system_clock cannot hold.
struct tokenTime {
  std::optional<SysTime> at;
};

base::Status FromJSON(const bj::value& v, tokenTime& out) {
  if (!v.is_string()) return base::Invalid("json: expiry is not a time text");
  std::string_view s = v.as_string();
  out.at.reset();
  int year = 0;
  for (size_t i = 0; i < 4 && i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); i++)
    year = year * 10 + (s[i] - '0');
  if (year < 1900) return base::Ok();  // the zero time, or one no token expires at
  PELMAR_ASSIGN(SysTime t, base::ParseRFC3339(s));
  out.at = t;
  return base::Ok();
}

bj::value ToJSON(const tokenTime& t) {
  if (!t.at) return bj::value("0001-01-01T00:00:00Z");
  return bj::value(base::RFC3339Nano(*t.at, false));
}

struct oauthFile {
  std::string host;
  std::string client_id;
  std::string access_token;
  std::string refresh_token;
  tokenTime expiry;
  std::string scope;
  std::string client_redirect;
  bool isStatic = false;
};
constexpr auto JSONMembers(const oauthFile*) {
  using namespace base::json;
  return Members(Member("host", &oauthFile::host), Member("client_id", &oauthFile::client_id),
                 Member("access_token", &oauthFile::access_token, kOmitEmpty),
                 Member("refresh_token", &oauthFile::refresh_token, kOmitEmpty), Member("expiry", &oauthFile::expiry),
                 Member("scope", &oauthFile::scope, kOmitEmpty),
                 Member("client_redirect", &oauthFile::client_redirect, kOmitEmpty),
                 Member("static", &oauthFile::isStatic, kOmitEmpty));
}

// An OAuth error answer ("invalid_grant", ...), kept as the error's detail.
struct oauthError {
  std::string Code;
  std::string Desc;
};

std::string tokenDir() {
  std::string dir = brand::DataDir();
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir.append("connections/lumbra");
}

// Runs step again while it fails with anything but "does not exist", 20 ms
// apart, at most 50 more times: another process replacing the same file at
// that moment is what this rides out.
template <typename F>
auto retryShared(F step) -> decltype(step()) {
  auto r = step();
  for (int i = 0; i < 50 && !r.ok() && !base::Is(r.error(), base::Kind::kNotExist); i++) {
    std::this_thread::sleep_for(20ms);
    r = step();
  }
  return r;
}

base::Result<oauthFile> readOAuthFile(const std::string& path) {
  PELMAR_ASSIGN(std::string text, retryShared([&] { return base::ReadFile(path); }));
  oauthFile f;
  PELMAR_TRY(base::json::Decode(text, f));
  return f;
}

// The token files as last read. Every status answer and model lookup asks
// for the host's token, so a file is read again only when its folder changed
// since (platform::Changes) or this process wrote a token file since
// (writeEpoch): a sign-in or sign-out by any process, this one included, is
// seen at the next call, by the writing thread even inside the moment that
// wrote it. A file that is missing is kept as missing; other failures are not
// kept.
//
// Each thread keeps its own last reads (the common case: no lock, no copy);
// the shared table keeps the same for the other threads, so that a change is
// read from the disk once rather than once per thread.
std::atomic<uint64_t> writeEpoch{1};  // moved after every token file written here

struct keptFile {
  uint64_t generation = 0;  // platform::Changes' generation before the read
  uint64_t epoch = 0;       // writeEpoch before the read
  base::Result<oauthFile> file = base::Invalid("unread");
};
constexpr size_t kKeptFiles = 64;  // a bound for data folders changed by tests
std::mutex keptMu;
std::map<std::string, keptFile>& kept() {  // by path; guarded by keptMu
  static auto* files = new std::map<std::string, keptFile>;
  return *files;
}

// A read of this thread, by normalised host and data folder.
struct threadFile {
  std::string host, dir, path;
  keptFile read;  // generation 0: not to be trusted
};
constexpr size_t kThreadFiles = 4;  // hosts a thread asks for in turn
struct threadFiles {
  threadFile files[kThreadFiles];
  size_t next = 0;  // the one to replace
};
thread_local threadFiles tFiles;

// The host's file as last read, or read now. The reference stays valid until
// this thread's next call.
const base::Result<oauthFile>& readOAuth(std::string_view rawHost) {
  const std::string& host = keptNormHost(rawHost);
  // The epoch before the generation and before any read: a write finished
  // after it moves it past what is kept now.
  const uint64_t epoch = writeEpoch.load(std::memory_order_acquire);
  platform::Changes& changes = platform::Changes::Shared();
  const uint64_t now = changes.Current();
  const std::string& dir = brand::DataDirRef();
  threadFile* slot = nullptr;
  for (threadFile& t : tFiles.files)
    if (t.host == host && t.dir == dir && !t.path.empty()) {
      slot = &t;
      break;
    }
  if (slot && now != 0 && slot->read.generation == now && slot->read.epoch == epoch) return slot->read.file;
  if (!slot) {
    slot = &tFiles.files[tFiles.next];
    tFiles.next = (tFiles.next + 1) % kThreadFiles;
    slot->host.assign(host);
    slot->dir = dir;
    slot->path = oauthPath(slot->host);
  }
  slot->read.generation = 0;
  if (now != 0) {
    std::lock_guard<std::mutex> lock(keptMu);
    auto it = kept().find(slot->path);
    if (it != kept().end() && it->second.generation == now && it->second.epoch == epoch) {
      slot->read = it->second;
      return slot->read.file;
    }
  }
  const uint64_t generation = changes.Watch(slot->path);
  auto f = readOAuthFile(slot->path);
  if (generation != 0 && (f.ok() || base::Is(f.error(), base::Kind::kNotExist))) {
    std::lock_guard<std::mutex> lock(keptMu);
    if (kept().size() >= kKeptFiles) kept().clear();
    kept()[slot->path] = keptFile{generation, epoch, f};
    slot->read = keptFile{generation, epoch, std::move(f)};
  } else {
    slot->read = keptFile{0, epoch, std::move(f)};
  }
  return slot->read.file;
}

// Replaces the file in one rename (0600, in a 0700 folder); two-space JSON
// without a final line feed.
base::Status writeOAuth(const oauthFile& f) {
  PELMAR_TRY(base::MkdirAll(tokenDir(), 0700));
  base::json::WriteOptions opts;
  opts.indent = 2;
  const std::string path = oauthPath(f.host);
  base::Status st = base::WriteFileAtomic(path, base::json::Write(base::json::ToValue(f), opts), 0600);
  {
    std::lock_guard<std::mutex> lock(keptMu);
    kept().erase(path);
  }
  // Every thread's next read takes the file again, this one's even inside
  // the moment that wrote it (platform::Changes::Moment).
  writeEpoch.fetch_add(1, std::memory_order_release);
  return st;
}

void apply(oauthFile& f, const httpc::TokenAnswer& t) {
  f.access_token = t.access_token;
  if (!t.refresh_token.empty()) f.refresh_token = t.refresh_token;
  f.expiry.at = clock().Now() + std::chrono::seconds(t.expires_in);
  if (!t.scope.empty()) f.scope = t.scope;
}

bool freshFor(const oauthFile& f) {
  return !f.access_token.empty() && f.expiry.at && *f.expiry.at - clock().Now() > kRefreshAhead;
}

const httpc::Client& tokenClient() {
  static const httpc::Client c =
      httpc::NewClient(std::chrono::duration_cast<std::chrono::milliseconds>(kTokenClientLimit));
  return c;
}

// --- requests to the authorization server ----------------------------------------

base::Result<httpc::TokenAnswer> tokenRequest(const base::Context& ctx, const std::string& host, const Query& form) {
  httpc::Request req;
  req.method = "POST";
  req.url = host + "/api/oauth/token";
  req.body = EncodeQuery(form);
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("Accept", "application/json");
  PELMAR_ASSIGN(httpc::Response resp, tokenClient().Do(ctx, req));
  const std::string head(base::FirstChars(resp.body, 200));
  auto answer = httpc::DecodeTokenAnswer(resp.body);
  if (resp.status == 200) {
    if (!answer.ok() || answer->access_token.empty()) return base::IOError("lumbra OAuth: bad token response: " + head);
    return std::move(*answer);
  }
  if (answer.ok()) {
    oauthError e{answer->error, answer->error_description};
    if (!e.Code.empty()) {
      std::string text = "lumbra OAuth: " + e.Code + (e.Desc.empty() ? "" : ": " + e.Desc);
      return base::Error(base::Kind::kIO, std::move(text)).WithDetail(std::move(e));
    }
  }
  return base::IOError(base::Format("lumbra OAuth: HTTP %d: %s", resp.status, head));
}

bool isInvalidGrant(const base::Error& err) {
  const oauthError* e = base::DetailOf<oauthError>(err);
  return e && e->Code == "invalid_grant";
}

// The return address to register: an https address as it is, anything else
// as empty (the built-in loopback address).
std::string registeredRedirect(const std::string& redirect) {
  const std::string h = normHost(redirect);
  return base::HasPrefix(h, "https://") && h.size() > 8 ? redirect : std::string();
}

base::Result<std::string> registerClient(const base::Context& ctx, const std::string& host,
                                         const std::string& redirect) {
  // What to register.
  const std::string want = registeredRedirect(redirect);
  // The registration already on file for that address.
  if (auto f = readOAuth(host); f.ok() && !f->client_id.empty() && f->client_redirect == want) return f->client_id;
  // Register.
  bj::object body{{"client_name", "Pelmar"},
                  {"redirect_uris", bj::array{bj::value(want.empty() ? kLoopbackRedirect : want)}},
                  {"token_endpoint_auth_method", "none"},
                  {"grant_types", bj::array{"authorization_code", "refresh_token"}},
                  {"response_types", bj::array{"code"}}};
  httpc::Request req;
  req.method = "POST";
  req.url = host + "/api/oauth/register";
  req.body = base::json::Write(body);
  req.header.Set("Content-Type", "application/json");
  PELMAR_ASSIGN(httpc::Response resp, tokenClient().Do(ctx, req));
  // A client id: kept with the address it was registered for.
  if (resp.status >= 200 && resp.status < 300) {
    if (auto v = base::json::Parse(resp.body); v.ok() && v->is_object()) {
      std::string id = base::json::StringAt(v->as_object(), "client_id");
      if (!id.empty()) {
        auto f = readOAuth(host);
        oauthFile rec = f.ok() ? *f : oauthFile{};
        if (!f.ok()) rec.host = host;
        rec.client_id = id;
        rec.client_redirect = want;
        PELMAR_TRY(writeOAuth(rec));
        return id;
      }
    }
  }
  // Refused.
  return i18n::Errorf("在 %s 注册客户端失败：HTTP %d %.200s", "Registering the client on %s failed: HTTP %d %.200s",
                      host, resp.status, resp.body);
}

// --- pending sign-ins --------------------------------------------------------------

struct OAuthPending {
  std::string Host;
  std::string ClientID;
  std::string Verifier;
  std::string Redirect;
  std::chrono::steady_clock::time_point At;
  OAuthFinish Finish;  // may be empty
};

std::mutex pendingMu;
std::map<std::string, OAuthPending>& pending() {  // guarded by pendingMu
  static std::map<std::string, OAuthPending> table;
  return table;
}

const base::Error& usedOrExpired() {
  static const base::Error err =
      i18n::New("授权链接已经用过或者过期了：回到设置里重新连接 lumbra",
                "This authorization link was already used or has expired: connect lumbra again from Settings",
                base::Kind::kNotExist);
  return err;
}

base::Result<OAuthStart> startOAuth(const base::Context& ctx, const std::string& rawHost, const std::string& redirect,
                                    const char* scope, OAuthFinish finish) {
  // The host and its client.
  const std::string host = normHost(rawHost);
  PELMAR_ASSIGN(std::string clientID, registerClient(ctx, host, redirect));
  // PKCE.
  PELMAR_ASSIGN(const httpc::PKCE pkce, httpc::NewPKCE());
  PELMAR_ASSIGN(std::string state, httpc::RandomToken(16));
  state = "lumbra." + state;
  // Remember it; forget the stale ones.
  {
    std::lock_guard<std::mutex> lock(pendingMu);
    auto& table = pending();
    const auto now = clock().Monotonic();
    for (auto it = table.begin(); it != table.end();)
      it = now - it->second.At > kPendingLife ? table.erase(it) : std::next(it);
    table[state] = OAuthPending{host, clientID, pkce.verifier, redirect, now, std::move(finish)};
  }
  // The authorize address.
  Query q{{"response_type", "code"},          {"client_id", clientID},
          {"redirect_uri", redirect},         {"scope", scope},
          {"resource", host + "/api"},        {"state", state},
          {"code_challenge", pkce.challenge}, {"code_challenge_method", "S256"}};
  return OAuthStart{host + "/api/oauth/authorize?" + EncodeQuery(q), state};
}

// --- reading a token -------------------------------------------------------------

// The token as the file holds it, without the lock: kToken (with *token
// pointing at it in this thread's copy, valid until the thread's next read),
// kNotConnected, or kDue when a refresh is due.
enum class onFile { kToken, kNotConnected, kDue };
onFile tokenOnFile(std::string_view host, const std::string** token) {
  const base::Result<oauthFile>& f = readOAuth(host);
  if (!f.ok()) return onFile::kNotConnected;
  if (f->isStatic && !f->access_token.empty()) {
    *token = &f->access_token;
    return onFile::kToken;
  }
  if (f->refresh_token.empty()) return onFile::kNotConnected;
  if (freshFor(*f)) {
    *token = &f->access_token;
    return onFile::kToken;
  }
  return onFile::kDue;
}

// The refresh of a token that is due, under the lock; ctx limits the lock's
// wait and the refresh.
base::Result<std::string> refreshToken(const base::Context& ctx, const std::string& host) {
  // The refresh lock; its wait ends with ctx.
  PELMAR_TRY(base::MkdirAll(tokenDir(), 0700));
  PELMAR_ASSIGN(platform::FileLock lock, platform::FileLock::Lock(ctx, oauthPath(host) + ".lock"));
  // Another process may have refreshed meanwhile: the file itself, not a
  // copy kept from before the lock.
  auto f = readOAuthFile(oauthPath(host));
  if (!f.ok() || f->refresh_token.empty()) return ErrNotConnected();
  if (freshFor(*f)) return f->access_token;
  // Refresh.
  auto t = tokenRequest(ctx, f->host,
                        {{"grant_type", "refresh_token"},
                         {"refresh_token", f->refresh_token},
                         {"client_id", f->client_id},
                         {"resource", f->host + "/api"}});
  // A refused refresh token signs the host out.
  if (!t.ok()) {
    if (!isInvalidGrant(t.error())) return t.error();
    f->access_token.clear();
    f->refresh_token.clear();
    (void)writeOAuth(*f);  // the refusal stands whether or not the file could be cleared
    return ErrReconnectRequired();
  }
  // Keep the new token.
  apply(*f, *t);
  PELMAR_TRY(writeOAuth(*f));
  return f->access_token;
}

}  // namespace

std::string oauthPath(const std::string& host) {
  // The file name of the host last asked for on this thread: every status
  // answer asks for the same one.
  thread_local std::string lastHost, lastName;  // the host as given, and its file's name
  if (host != lastHost || lastName.empty()) {
    lastName = base::SHA256Hex(normHost(host)).substr(0, 12) + ".json";
    lastHost = host;
  }
  // tokenDir(), then the name, made in one piece.
  std::string path = brand::DataDir();
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.reserve(path.size() + 20 + lastName.size());
  path.append("connections/lumbra/").append(lastName);
  return path;
}

base::Result<std::string> ReadToken(const std::string& host) {
  const std::string* token = nullptr;
  switch (tokenOnFile(host, &token)) {
    case onFile::kToken:
      return *token;
    case onFile::kNotConnected:
      return ErrNotConnected();
    case onFile::kDue:
      break;
  }
  // The time limit is set only for a refresh: most calls need none.
  return refreshToken(base::Context::WithTimeout(base::Context::Background(), kReadTokenLimit), normHost(host));
}

bool HasToken(const std::string& host) {
  const std::string* token = nullptr;
  switch (tokenOnFile(host, &token)) {
    case onFile::kToken:
      return true;
    case onFile::kNotConnected:
      return false;
    case onFile::kDue:
      break;
  }
  return refreshToken(base::Context::WithTimeout(base::Context::Background(), kReadTokenLimit), normHost(host)).ok();
}

base::Result<std::string> readTokenWithin(const base::Context& ctx, const std::string& host) {
  const std::string* token = nullptr;
  switch (tokenOnFile(host, &token)) {
    case onFile::kToken:
      return *token;
    case onFile::kNotConnected:
      return ErrNotConnected();
    case onFile::kDue:
      break;
  }
  return refreshToken(ctx, normHost(host));
}

bool Connected(const std::string& host) {
  auto f = readOAuth(host);
  return f.ok() && (!f->refresh_token.empty() || (f->isStatic && !f->access_token.empty()));
}

base::Status Disconnect(const std::string& host) {
  auto f = readOAuth(host);
  if (!f.ok()) return base::Ok();  // nothing to sign out of
  f->access_token.clear();
  f->refresh_token.clear();
  f->expiry.at.reset();
  f->scope.clear();
  f->isStatic = false;
  return writeOAuth(*f);
}

base::Status StoreStaticToken(const std::string& host, const std::string& token) {
  oauthFile f;
  f.host = normHost(host);
  f.access_token = token;
  f.isStatic = true;
  return writeOAuth(f);
}

base::Result<OAuthStart> StartOAuth(const base::Context& ctx, const std::string& host, const std::string& redirect,
                                    OAuthFinish finish) {
  return startOAuth(ctx, host, redirect, kScope, std::move(finish));
}

base::Result<OAuthStart> StartConnectionsOAuth(const base::Context& ctx, const std::string& host,
                                               const std::string& redirect, OAuthFinish finish) {
  if (normHost(host) != BuiltinHost())
    return base::Invalid("connections preview is only available on " +
                         brand::BuiltinEndpoints().LumbraRegions[0].Domain);
  return startOAuth(ctx, host, redirect, kConnectionsScope, std::move(finish));
}

namespace {

// The return of the pending sign-in p: host and outcome. An entry older than
// 15 minutes is refused like an unknown one.
std::pair<std::string, base::Status> finishPending(const base::Context& ctx, const OAuthPending& p,
                                                   const std::string& code, const std::string& errorText) {
  if (clock().Monotonic() - p.At > kPendingLife) return {"", usedOrExpired()};
  // The platform said no.
  if (!errorText.empty())
    return {p.Host, i18n::Errorf("lumbra 没有授权：%s", "lumbra didn't authorize: %s", errorText)};
  // The code for tokens.
  auto t = tokenRequest(ctx, p.Host,
                        {{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", p.Redirect},
                         {"client_id", p.ClientID},
                         {"code_verifier", p.Verifier},
                         {"resource", p.Host + "/api"}});
  if (!t.ok()) return {p.Host, t.error()};
  // A new file: a former registered address or static token is gone.
  oauthFile f;
  f.host = p.Host;
  f.client_id = p.ClientID;
  apply(f, *t);
  return {p.Host, writeOAuth(f)};
}

}  // namespace

std::pair<std::string, base::Status> FinishOAuth(const base::Context& ctx, const std::string& state,
                                                 const std::string& code, const std::string& errorText) {
  // The pending entry, once.
  OAuthPending p;
  {
    std::lock_guard<std::mutex> lock(pendingMu);
    auto& table = pending();
    auto it = table.find(state);
    if (it == table.end()) return {"", usedOrExpired()};
    p = std::move(it->second);
    table.erase(it);
  }
  std::pair<std::string, base::Status> done = finishPending(ctx, p, code, errorText);
  if (p.Finish) p.Finish(state, done.second);
  return done;
}

std::vector<std::string> CLIEnv(const std::string& host) {
  std::vector<std::string> out{"LUMBRA_API_HOST=" + normHost(host), "LUMBRA_NO_AUTO_UPDATE=1"};
  if (auto exe = platform::ExecutablePath(); exe.ok() && !exe->empty()) {
    std::string quoted = "'";
    for (char c : *exe) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    out.push_back("LUMBRA_TOKEN_COMMAND=" + quoted + "' lumbra token");
  }
  return out;
}

}  // namespace pelmar::lumbra
