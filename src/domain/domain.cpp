/*
 * Binds one domain name to the server, gets and renews its TLS certificate over ACME, and answers
 * the HTTP and TLS requests that this involves. bind, renew, the startup task and the renewal
 * timer all go through manage, which installs a certificate in memory, writes a newly issued one
 * to disk and arms the next renewal. While the ACME client works, it calls back into Present and
 * CleanUp, and the two front hooks read the answers stored there. State shared between threads
 * sits under mu_, which is not recursive, so code releases it before calling a method that locks
 * it again. Each change of visible state also takes a new generation number, which lets the HTTP
 * front cache the bound name.
 */
#include "domain/domain.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <boost/json.hpp>
#include <filesystem>
#include <regex>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "brand/brand.h"
#include "httpc/client.h"
#include "i18n/i18n.h"

namespace pelmar::domain {

namespace bj = boost::json;
namespace fs = std::filesystem;
using base::Result;
using base::Status;

// The output is reset before parsing, so a string that fails to parse leaves it unset, not at an
// older value. The zero time is matched by prefix, so a fraction or zone after the seconds still
// reads as unset.
base::Status FromJSON(const bj::value& v, Time& out) {
  if (!v.is_string()) return base::Invalid("json: a time must be a string");
  std::string s(v.as_string());
  out.at.reset();
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) return base::Ok();
  auto t = base::ParseRFC3339(s);
  if (!t.ok()) return t.error();
  out.at = *t;
  return base::Ok();
}
bj::value ToJSON(const Time& t) {
  return bj::value(t.at ? base::RFC3339Nano(*t.at) : std::string("0001-01-01T00:00:00Z"));
}

// The two times carry no omit flag: when unset they are written as the zero time, which FromJSON
// turns back into unset.
constexpr auto JSONMembers(const Data*) {
  using namespace pelmar::base::json;
  return Members(Member("domain", &Data::Domain, kOmitEmpty), Member("email", &Data::Email, kOmitEmpty),
                 Member("bound_at", &Data::BoundAt), Member("last_error", &Data::LastError, kOmitEmpty),
                 Member("error_at", &Data::ErrorAt));
}

namespace {

// Bounds the whole of manage: the startup load, a renewal, and the part of bind after the
// self-check.
constexpr auto kObtainLimit = std::chrono::seconds(180);
// Bounds the self-check's HTTP request only; the name lookup before it is not covered.
constexpr auto kCheckLimit = std::chrono::seconds(10);
// A renewal that failed is tried again after this long.
constexpr auto kRenewRetry = std::chrono::hours(1);
constexpr const char* kExampleDomain = "pelmar.example.com";

std::string certsDir(const Config& c) { return (fs::path(c.dir) / "certs").string(); }
std::string chainFile(const Config& c, const std::string& d) { return certsDir(c) + "/" + d + ".crt"; }
std::string keyFile(const Config& c, const std::string& d) { return certsDir(c) + "/" + d + ".key"; }
std::string accountFile(const Config& c) { return certsDir(c) + "/acme-account.key"; }
std::string dataFile(const Config& c) { return (fs::path(c.dir) / "domain.json").string(); }

// When a certificate is renewed: a third of its validity before its end.
SysTime renewAt(const acme::Leaf& l) { return l.notAfter - (l.notAfter - l.notBefore) / 3; }

// An existing folder is no error here, so callers run this before each write under certs/.
Status ensureCertsDir(const Config& c) {
  std::error_code ec;
  fs::create_directories(certsDir(c), ec);
  if (ec) return base::IOError("certs: " + ec.message());
  ::chmod(certsDir(c).c_str(), 0700);  // best effort: the files in it are 0600 in any case
  return base::Ok();
}

// The context is not used: getaddrinfo blocks until the system resolver answers and can't be
// cancelled from here.
Result<std::vector<std::string>> systemResolve(const base::Context&, const std::string& host) {
  addrinfo hints{};
  // Without a socket type getaddrinfo may list each address once per type. The family stays zero,
  // which is AF_UNSPEC, so IPv4 and IPv6 addresses both come back.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::NotExist(gai_strerror(rc));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Duplicates are dropped but the resolver's order is kept, because selfCheck sends its request
    // to the first entry.
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf) && std::find(out.begin(), out.end(), buf) == out.end())
      out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

base::Error errDomainInvalid() {
  return base::Error(
      base::Kind::kInvalid,
      base::Text::Pair(std::string("域名不对：写成 ") + kExampleDomain + " 这样，不带 http:// 和路径",
                       std::string("Invalid domain: write it like ") + kExampleDomain + ", without http:// or a path"));
}

// The listener's form is built once here and shared by pointer, so a handshake that holds it is
// not disturbed when cert_ is replaced.
std::shared_ptr<const Certificate> makeCert(const std::string& chain, const std::string& key, const acme::Leaf& leaf) {
  auto tls = std::make_shared<const http::TLSCertificate>(http::TLSCertificate{chain, key});
  return std::make_shared<const Certificate>(Certificate{chain, key, leaf, tls});
}

// The Host field's name: lower case, without the port.
std::string hostName(const std::string& host) {
  std::string h = base::ToLower(host);
  // A bracketed IPv6 host keeps its brackets and loses the port: "[::1]:80" gives "[::1]". Without
  // a closing bracket find returns npos, npos + 1 wraps to 0 and the result is empty, which
  // matches no bound name.
  if (!h.empty() && h.front() == '[') return h.substr(0, h.find(']') + 1);
  if (auto colon = h.rfind(':'); colon != std::string::npos) h.resize(colon);
  return h;
}

}  // namespace

Config ConfigFromEnvironment(const std::string& dir) {
  Config c;
  c.dir = dir;
  c.acmeDirectory = brand::Env("ACME_CA");
  if (c.acmeDirectory.empty()) c.acmeDirectory = kDefaultDirectory;
  c.acmeEmail = brand::Env("ACME_EMAIL");
  // An unreadable roots file is ignored: the system's roots hold.
  std::string roots = brand::Env("ACME_CA_ROOT");
  // Only the path is kept; the read just proves that the file can be opened.
  if (!roots.empty() && base::ReadFile(roots).ok()) c.acmeRoots = roots;
  return c;
}

// " Example.COM. " becomes "example.com". Just one trailing dot is removed, so "example.com.." is
// rejected by the pattern.
std::optional<std::string> Manager::Normalize(const std::string& domain) {
  std::string d = base::ToLower(std::string(base::TrimSpace(domain)));
  if (!d.empty() && d.back() == '.') d.pop_back();
  // Each label has 1 to 63 characters (1 + 61 + 1) with no hyphen at either end, and the last one
  // is letters only. A single label such as "localhost" and a dotted IPv4 address are therefore
  // refused. Slashes can't pass either, which matters because the name becomes part of the
  // certificate file names.
  static const std::regex re("^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\\.)+[a-z]{2,63}$");
  if (d.size() > 253 || !std::regex_match(d, re)) return std::nullopt;
  return d;
}

namespace {

// The last generation given to any manager.
std::atomic<uint64_t> g_generations{0};

}  // namespace

// fetch_add returns the old value, so the first generation handed out is 1 and 0 is left to mean
// "nothing read yet" in HTTPHandler.
Manager::Manager(Config cfg)
    : cfg_(std::move(cfg)),
      life_(base::Context::WithCancel(base::Context::Background())),
      generation_(g_generations.fetch_add(1) + 1) {
  // Domain.json; one that does not parse is kept aside, never overwritten.
  const std::string file = dataFile(cfg_);
  // A file that can't be read, as on a first start, leaves data_ empty and the manager unbound.
  if (auto text = base::ReadFile(file); text.ok()) {
    Data d;
    // Decoding goes into a local, so a file that fails halfway leaves nothing in data_.
    if (auto st = base::json::Decode(*text, d); st.ok()) {
      data_ = d;
    } else {
      const std::string aside = file + ".broken";
      std::error_code ec;
      fs::rename(file, aside, ec);
      base::Logf("域名设置 %s 读不了，已挪到 %s：%v", file, aside, st.error());
    }
  }
  // A bound domain's certificate is loaded (or obtained) in the background.
  if (!data_.Domain.empty()) {
    // The task gets its own copy of the name, since data_ may change under mu_ while it runs.
    std::string d = data_.Domain;
    startTask([this, d] {
      auto ctx = base::Context::WithTimeout(life_, kObtainLimit);
      // A failure that comes from the manager being destroyed is not a certificate failure, so it
      // is not recorded.
      if (Status st = manage(ctx, d, false); !st.ok() && !life_.Done()) fail(st.error());
    });
  }
}

Manager::~Manager() {
  // Cancelling comes first: it makes startTask refuse new work and ends the contexts derived from
  // life_, so the joins below need not wait out the full limit.
  life_.Cancel();
  {
    std::lock_guard<std::mutex> lock(mu_);
    renewTimer_.Stop();
  }
  std::vector<std::thread> tasks;
  {
    std::lock_guard<std::mutex> lock(tasksMu_);
    // The threads are moved out so that join runs without tasksMu_. A timer callback may still be
    // in startTask waiting for that lock, and it must be able to get it, see the cancelled context
    // and return.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

void Manager::startTask(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(tasksMu_);
  // Tested under the same lock as the destructor's swap: a task is either in the list before the
  // swap and gets joined, or is not started at all.
  if (life_.Done()) return;
  tasks_.emplace_back([fn = std::move(fn)] {
    // An exception that leaves a thread's function would end the process through std::terminate.
    try {
      fn();
    } catch (const std::exception& e) {
      base::Logf("证书任务出错：%s", e.what());
    }
  });
}

// Numbers come from the process-wide counter, not from this manager's last value. With two
// managers at 1 and 2, a change in the first moves it to 3. The release store pairs with the
// acquire load in generation().
void Manager::changedLocked() { generation_.store(g_generations.fetch_add(1) + 1, std::memory_order_release); }

std::string Manager::domain() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_.Domain;
}

// Names are compared exactly, so a wildcard entry in the leaf does not match a host below it. The
// returned pointer stays valid after cert_ is replaced.
std::shared_ptr<const Certificate> Manager::cert(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!cert_ || domain.empty()) return nullptr;
  for (const auto& n : cert_->leaf.names)
    if (n == domain) return cert_;
  return nullptr;
}

// Takes a copy of the data so that callers can release mu_ first; a slow disk then doesn't hold up
// requests that need the lock.
void Manager::save(const Data& d) {
  // A failed write is logged; the data in memory holds until the next one.
  if (Status st = base::WriteFileAtomic(dataFile(cfg_), base::json::WriteFile(base::json::ToValue(d)), 0600); !st.ok())
    base::Logf("域名设置写不进 %s：%v", dataFile(cfg_), st.error());
}

// Locks mu_ itself, so it must be called without it. The bound name and the certificate held are
// left as they are.
void Manager::fail(const base::Error& err) {
  Data d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    data_.LastError = err.Message();
    data_.ErrorAt.at = cfg_.clock->Now();
    changedLocked();
    d = data_;
  }
  save(d);
}

Result<std::shared_ptr<acme::Client>> Manager::client() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // One client serves the whole life of the manager once made, so the options below are read
    // only the first time.
    if (client_) return client_;
  }
  PELMAR_TRY(ensureCertsDir(cfg_));
  std::string key;
  if (auto k = base::ReadFile(accountFile(cfg_)); k.ok()) key = *k;
  acme::Options o;
  o.directory = cfg_.acmeDirectory;
  o.caFile = cfg_.acmeRoots;
  o.challenges = cfg_.challenges;
  o.clock = cfg_.clock;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Order of preference: the address given to bind in this process, then the configured one,
    // then the one saved in domain.json.
    o.email = !clientEmail_.empty() ? clientEmail_ : !cfg_.acmeEmail.empty() ? cfg_.acmeEmail : data_.Email;
  }
  auto c = acme::Client::New(o, key);
  // The second attempt is made only if a stored key was there to blame; a failure without one is
  // returned as it is.
  if (!c.ok() && !key.empty()) {
    // An unreadable account key: a new account, the old key kept aside.
    base::Logf("证书机构的账号密钥 %s 读不了，换一个新的：%v", accountFile(cfg_), c.error());
    std::error_code ec;
    fs::rename(accountFile(cfg_), accountFile(cfg_) + ".broken", ec);
    // The empty key also makes the write below store the new account's key.
    key.clear();
    c = acme::Client::New(o, key);
  }
  if (!c.ok()) return c.error();
  std::shared_ptr<acme::Client> made = std::move(*c);
  // The key is stored before the client is handed out, so an account used for an order can be used
  // again after a restart.
  if (key.empty()) PELMAR_TRY(base::WriteFileAtomic(accountFile(cfg_), made->AccountKeyPEM(), 0600));
  std::lock_guard<std::mutex> lock(mu_);
  // The lock was released while the client was made, so another thread may have stored one
  // meanwhile; that one is kept and returned.
  if (!client_) client_ = made;
  return client_;
}

// Must be called without mu_. It does not touch data_.Domain; binding the name is left to bind.
Status Manager::manage(const base::Context& ctx, const std::string& domain, bool force) {
  // The stored certificate, when it is for this name and not yet due.
  if (!force) {
    auto chain = base::ReadFile(chainFile(cfg_, domain));
    auto key = base::ReadFile(keyFile(cfg_, domain));
    // Missing files, a chain that doesn't parse, a leaf for other names or one that is due all
    // fall through to a new order. A 90-day certificate counts as due from day 60.
    if (chain.ok() && key.ok()) {
      auto leaf = acme::ParseLeaf(*chain);
      if (leaf.ok() && std::find(leaf->names.begin(), leaf->names.end(), domain) != leaf->names.end() &&
          cfg_.clock->Now() < renewAt(*leaf)) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          cert_ = makeCert(*chain, *key, *leaf);
          changedLocked();
        }
        scheduleRenewal();
        return base::Ok();
      }
    }
  }
  PELMAR_ASSIGN(std::shared_ptr<acme::Client> c, client());
  // The manager passes itself as the solver. Present and CleanUp lock mu_, so holding it across
  // this call would deadlock.
  PELMAR_ASSIGN(acme::Issued issued, c->Obtain(ctx, domain, *this));
  // Parsed before anything is written, so a chain that can't be read doesn't replace the stored
  // files.
  PELMAR_ASSIGN(acme::Leaf leaf, acme::ParseLeaf(issued.chainPEM));
  PELMAR_TRY(ensureCertsDir(cfg_));
  PELMAR_TRY(base::WriteFilesAtomic(
      {{keyFile(cfg_, domain), issued.keyPEM}, {chainFile(cfg_, domain), issued.chainPEM}}, 0600));
  Data d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Until this point the previous certificate stays in cert_ and is still served, so a failed
    // renewal takes nothing away.
    cert_ = makeCert(issued.chainPEM, issued.keyPEM, leaf);
    // A certificate obtained clears the recorded failure.
    data_.LastError.clear();
    data_.ErrorAt.at.reset();
    changedLocked();
    d = data_;
  }
  save(d);
  scheduleRenewal();
  return base::Ok();
}

void Manager::scheduleRenewal() {
  std::lock_guard<std::mutex> lock(mu_);
  // At most one renewal is pending: the old timer is stopped before a new one takes its place.
  renewTimer_.Stop();
  if (!cert_) return;
  // A renewal already overdue gets a wait of zero, not a negative one. For a 90-day certificate
  // issued 10 days ago the wait is 50 days.
  auto wait = std::max<base::Clock::Duration>(base::Clock::Duration::zero(), renewAt(cert_->leaf) - cfg_.clock->Now());
  // The callback only starts a task, so the renewal runs on a thread that the destructor joins.
  renewTimer_ = cfg_.clock->AfterFunc(life_, wait, [this] { startTask([this] { renewDue(); }); });
}

void Manager::renewDue() {
  std::string d = domain();
  if (d.empty() || !cert(d)) return;  // unbound or rebound meanwhile
  auto ctx = base::Context::WithTimeout(life_, kObtainLimit);
  // On success manage arms the next timer itself, so only the failure path does it here.
  if (Status st = manage(ctx, d, true); !st.ok()) {
    if (life_.Done()) return;
    fail(st.error());
    // fail has released mu_ by now. The retry repeats at this interval until a renewal succeeds or
    // the name is no longer bound.
    std::lock_guard<std::mutex> lock(mu_);
    renewTimer_ = cfg_.clock->AfterFunc(life_, kRenewRetry, [this] { startTask([this] { renewDue(); }); });
  }
}

Status Manager::selfCheck(const base::Context& ctx, const std::string& domain) {
  // A token this server answers while the check runs.
  const std::string token = base::RandomHex(12);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Registered before the request goes out, because the request comes back through HTTPHandler,
    // which answers only for tokens in this set.
    checks_.insert(token);
  }
  struct Forget {
    Manager* m;
    std::string token;
    // Runs on every way out of the function, so a token is not answered after its check has ended.
    ~Forget() {
      std::lock_guard<std::mutex> lock(m->mu_);
      m->checks_.erase(token);
    }
  } forget{this, token};

  // The name's addresses.
  auto addrs = cfg_.resolve ? cfg_.resolve(ctx, domain) : systemResolve(ctx, domain);
  if (!addrs.ok() || addrs->empty())
    return i18n::KindErrorf(base::Kind::kNotExist,
                            "%s 还没有解析：在域名服务商那里加一条 A 记录指向这台服务器的 IP，生效后再试",
                            "%s doesn't resolve yet: add an A record pointing to this server's IP at your DNS "
                            "provider, then try again once it takes effect",
                            domain);
  std::string joined;
  for (const auto& a : *addrs) joined += (joined.empty() ? "" : ", ") + a;

  // The check's request, to the first address, for the name.
  const std::string& first = addrs->front();
  // An IPv6 address needs brackets in a URL so that its colons aren't read as the port: "::1"
  // becomes "[::1]".
  std::string host = first.find(':') != std::string::npos ? "[" + first + "]" : first;
  httpc::ClientOptions ho;
  ho.timeout = kCheckLimit;
  // A redirect has to count as a wrong answer: its status isn't 200, so the check fails instead of
  // accepting what another address serves.
  ho.followRedirects = false;
  httpc::Request req;
  req.url = "http://" + host + ":" + std::to_string(cfg_.port80) + "/_pelmar/domain-check/" + token;
  // The URL holds the address, so the name travels in the Host header, with the port when it isn't
  // 80, such as "example.com:8080".
  req.header.Set("Host", cfg_.port80 == 80 ? domain : domain + ":" + std::to_string(cfg_.port80));
  auto opened = httpc::Client(ho).Open(ctx, req);
  if (!opened.ok())
    return i18n::Errorf(
        "%s 解析到 %s，但从这台服务器访问它的 80 端口不通（%v）：检查解析的 IP 是不是这台服务器、80 "
        "端口有没有映射到 Pelmar、防火墙和安全组有没有放行",
        "%s resolves to %s, but its port 80 can't be reached from this server (%v): check that the IP "
        "is this server's, port 80 is mapped to Pelmar, and the firewall / security group allows it",
        domain, joined, opened.error());
  // At most 256 bytes of the answer.
  std::string body;
  char buf[256];
  while (body.size() < sizeof buf) {
    auto n = opened->body->Read(buf, sizeof buf - body.size());
    // A read error ends the loop like the end of the body does; whatever arrived is then compared
    // with the whole token.
    if (!n.ok() || *n == 0) break;
    body.append(buf, *n);
  }
  if (opened->response.status == 200 && body == token) return base::Ok();
  // Something else answers for the name.
  return i18n::Errorf(
      "%s 解析到 %s，但请求没有打到这个 Pelmar（HTTP %d）：解析的 IP 是不是别的服务器，或者前面还有别的程序占着 80 "
      "端口",
      "%s resolves to %s, but the request didn't reach this Pelmar (HTTP %d): the IP may belong to "
      "another server, or another program holds port 80 in front",
      domain, joined, opened->response.status);
}

bool Manager::checkPending(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mu_);
  return checks_.count(token) > 0;
}

Status Manager::bind(const base::Context& ctx, const std::string& domainIn, const std::string& email, bool force) {
  // The name as stored.
  auto domain = Normalize(domainIn);
  if (!domain) return errDomainInvalid();
  // One bind at a time, for its whole length.
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second bind is refused at once and does not wait for the first.
    if (issuing_)
      return base::Error(base::Kind::kPrecondition,
                         base::Text::Pair("正在申请证书，等一下", "A certificate is being issued; please wait"));
    issuing_ = true;
    changedLocked();
  }
  struct Clear {
    Manager* m;
    // Clears the flag on success, error and exception alike. It locks mu_, so no return below may
    // happen with that lock held.
    ~Clear() {
      std::lock_guard<std::mutex> lock(m->mu_);
      m->issuing_ = false;
      m->changedLocked();
    }
  } clear{this};
  // The self-check.
  if (!force) PELMAR_TRY(selfCheck(ctx, *domain));
  // The contact address, for this and later accounts of the process.
  const std::string mail(base::TrimSpace(email));
  if (!mail.empty()) {
    std::shared_ptr<acme::Client> c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Kept for a client made later by client(); one that already exists is told directly, after
      // the lock is released.
      clientEmail_ = mail;
      c = client_;
    }
    if (c) c->SetEmail(mail);
  }
  // The certificate, within 180 s.
  auto within = base::Context::WithTimeout(ctx, kObtainLimit);
  // Not forced, even when the self-check was skipped: binding a name again reuses its stored
  // certificate while that isn't due, without a new order.
  if (Status st = manage(within, *domain, false); !st.ok()) {
    fail(st.error());
    return i18n::Errorf("申请证书失败：%v", "Couldn't get a certificate: %v", st.error());
  }
  // Bound.
  Data d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set only after the certificate is in place, so a failed bind leaves the earlier name bound.
    data_.Domain = *domain;
    data_.BoundAt.at = cfg_.clock->Now();
    data_.LastError.clear();
    data_.ErrorAt.at.reset();
    // An empty address keeps the one saved before.
    if (!mail.empty()) data_.Email = mail;
    changedLocked();
    d = data_;
  }
  save(d);
  return base::Ok();
}

// The files under certs/ stay, so a later bind of the same name can load them. The new generation
// makes HTTPHandler stop redirecting.
void Manager::unbind() {
  Data d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    data_.Domain.clear();
    data_.BoundAt.at.reset();
    data_.LastError.clear();
    data_.ErrorAt.at.reset();
    renewTimer_.Stop();
    changedLocked();
    d = data_;
  }
  save(d);
}

Status Manager::renew(const base::Context& ctx) {
  std::string d = domain();
  if (d.empty()) return base::Error(base::Kind::kNotExist, base::Text::Pair("还没绑域名", "No domain is bound yet"));
  auto within = base::Context::WithTimeout(ctx, kObtainLimit);
  if (Status st = manage(within, d, true); !st.ok()) {
    fail(st.error());
    return i18n::Errorf("续期失败：%v", "Renewal failed: %v", st.error());
  }
  return base::Ok();
}

// Both steps round toward zero: 47 hours left is 1 day, 23 hours left is 0, and 5 hours past the
// end is also 0. Only from 24 hours past the end does it turn negative.
long DaysLeft(SysTime notAfter, SysTime now) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::hours>(notAfter - now).count() / 24);
}

bj::object Manager::status() const {
  Data d;
  bool issuing = false;
  {
    // The copy is taken in its own scope because cert() below locks mu_ again.
    std::lock_guard<std::mutex> lock(mu_);
    d = data_;
    issuing = issuing_;
  }
  bj::object m;
  m["domain"] = d.Domain;
  m["email"] = d.Email;
  m["last_error"] = d.LastError;
  if (d.ErrorAt.at) m["error_at"] = ToJSON(d.ErrorAt);
  m["status"] = issuing ? "issuing" : "none";
  // With no name bound the answer still carries the last error, so a failed first bind remains
  // visible.
  if (d.Domain.empty()) return m;
  auto c = cert(d.Domain);
  long days = 0;
  if (c) {
    days = DaysLeft(c->leaf.notAfter, cfg_.clock->Now());
    m["not_after"] = base::RFC3339(c->leaf.notAfter);
    m["issuer"] = c->leaf.issuer;
    m["days_left"] = days;
    // 30 days is still "ok" and 29 is "expiring". This replaces "issuing" when a certificate for
    // the bound name is already held.
    m["status"] = days < 30 ? "expiring" : "ok";
  }
  // A recorded failure shows as "error" only when it matters: with 45 days left the status stays
  // "ok" and last_error alone tells of it; with 29 days left, or no certificate, it becomes
  // "error".
  if (!d.LastError.empty() && (!c || days < 30)) m["status"] = "error";
  return m;
}

// Called by the ACME client during Obtain. The answer must be stored before this returns, since
// the authority may ask for it right afterwards.
Status Manager::Present(acme::Challenge type, const std::string& domain, const std::string& token,
                        const std::string& keyAuth) {
  if (type == acme::Challenge::kHTTP01) {
    std::lock_guard<std::mutex> lock(mu_);
    httpTokens_[token] = keyAuth;
    return base::Ok();
  }
  // The challenge certificate is made before the lock is taken, so requests don't wait for it.
  PELMAR_ASSIGN(acme::KeyPair kp, acme::ChallengeCertificate(domain, keyAuth));
  std::lock_guard<std::mutex> lock(mu_);
  alpnCerts_[domain] = kp;
  return base::Ok();
}

// Uses the same keys as Present: the token for HTTP-01, the name for the other type. Erasing an
// absent entry does nothing.
void Manager::CleanUp(acme::Challenge type, const std::string& domain, const std::string& token) {
  std::lock_guard<std::mutex> lock(mu_);
  if (type == acme::Challenge::kHTTP01)
    httpTokens_.erase(token);
  else
    alpnCerts_.erase(domain);
}

std::optional<std::string> Manager::httpChallenge(const std::string& token) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = httpTokens_.find(token);
  if (it == httpTokens_.end()) return std::nullopt;
  // Returned as a copy, because CleanUp may erase the entry as soon as the lock is released.
  return it->second;
}

std::optional<acme::KeyPair> Manager::alpnChallenge(const std::string& domain) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = alpnCerts_.find(domain);
  if (it == alpnCerts_.end()) return std::nullopt;
  return it->second;
}

http::TLSConfig Manager::TLSConfig() const {
  http::TLSConfig c;
  // The callback captures this, so the manager must outlive any listener that uses the
  // configuration.
  c.choose = [this](const std::string& name, bool acmeTLS) -> std::shared_ptr<const http::TLSCertificate> {
    // An ACME handshake gets the challenge certificate or nothing; it never falls back to the
    // ordinary one.
    if (acmeTLS) {
      auto kp = alpnChallenge(name);
      if (!kp) return nullptr;
      return std::make_shared<const http::TLSCertificate>(http::TLSCertificate{kp->certPEM, kp->keyPEM});
    }
    auto c = cert(name);
    return c ? c->tls : nullptr;
  };
  return c;
}

http::Handler Manager::HTTPHandler(http::Handler next) const {
  // The order matters: challenge and self-check answers come before the redirect, so they are
  // served over plain HTTP even when the name already has a certificate.
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The authority's HTTP-01 requests.
    static constexpr std::string_view kACME = "/.well-known/acme-challenge/";
    if (base::HasPrefix(r.path, kACME)) {
      // An unknown token is not answered here; the request goes on through the steps below like
      // any other.
      if (auto keyAuth = httpChallenge(r.path.substr(kACME.size()))) {
        w.header().Set("Content-Type", "text/plain");
        w.Write(*keyAuth);
        return;
      }
    }
    // The self-check's path (only the old prefix has another form: other
    // paths are looked at without a copy).
    static constexpr std::string_view kCheck = "/_velmont/domain-check/";
    // Declared outside the if below because path may become a view into it and is read later.
    std::string canonical;
    std::string_view path = r.path;
    if (base::HasPrefix(path, "/_pelmar")) path = canonical = brand::CanonicalPath(r.path);
    if (base::HasPrefix(path, kCheck)) {
      std::string token(path.substr(kCheck.size()));
      w.header().Set("Content-Type", "text/plain; charset=utf-8");
      if (!token.empty() && checkPending(token)) {
        w.Write(token);
      } else {
        w.WriteHeader(404);
        w.Write("404 page not found");
      }
      return;
    }
    // The bound name goes to https once there is a certificate for it. Every
    // request asks: the thread keeps the name with the generation it read.
    if (!r.tls) {
      struct keptName {
        uint64_t generation = 0;  // unique in the process
        std::string domain;       // empty: none bound, or no certificate for it
      };
      // One slot per thread, shared by all managers in the process. That works only because no two
      // managers ever have the same generation.
      thread_local keptName kept;
      // The number is read before the name and the certificate. If a change falls in between, the
      // slot keeps the older number and the next request reads again; the other order could keep a
      // stale name.
      if (const uint64_t generation = this->generation(); kept.generation != generation) {
        std::string d = domain();
        kept.domain = !d.empty() && cert(d) ? std::move(d) : std::string();
        kept.generation = generation;
      }
      // Other hosts, such as the bare IP address, are not redirected and go on to next.
      if (const std::string& d = kept.domain; !d.empty() && hostName(r.host) == d) {
        // The path as received is preferred, so the client's own escaping survives the redirect.
        std::string target = r.rawPath.empty() ? http::PathEscape(r.path, true) : r.rawPath;
        if (!r.rawQuery.empty()) target += "?" + r.rawQuery;
        w.header().Set("Location", "https://" + d + target);
        // 308 makes the client repeat the same method and body, where a 301 may turn a POST into a
        // GET.
        w.WriteHeader(308);
        return;
      }
    }
    next(w, r);
  };
}

}  // namespace pelmar::domain
