/*
 * Drives the domain manager through normalizing, binding, restarting, renewing and unbinding, and
 * reads the results back from cert(), status() and the files in a temporary directory. Tests with
 * real issuance start a Pebble ACME server, whose validation requests come back to a local
 * listener that asks the manager for its answers. The others use an ACME directory on loopback
 * port 1 or write the certificate and domain.json before the manager is constructed. The listeners
 * reach the manager through a plain or atomic pointer, set once the manager exists and cleared
 * before it is destroyed.
 */
#include "domain/domain.h"

#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "http/tls.h"
#include "i18n/i18n.h"
#include "testkit/capture.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/pebble.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::domain {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs during static initialization, before any test body; the comma operator turns the call into
// a bool that can be stored. The message texts expected below are the English ones.
const bool kEnglish = (i18n::SetLocale([] { return std::string("en"); }), true);

// Keeps the nine permission bits, so the result compares directly with 0600u. The struct starts
// zeroed: a path that can't be found gives 0 and fails such a comparison.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The plain listener's part a manager needs from it: HTTP-01 answers and the
// self-check's token.
struct PlainFront {
  // Not owned. While it is null, both prefix branches are passed over and the answer is 404.
  Manager* m = nullptr;
  std::mutex mu;
  std::string lastCheck;  // the last self-check token answered
  // Declared last, so it is destroyed first: its handler uses m, mu and lastCheck through this.
  testkit::TestServer srv{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    const std::string acmePrefix = "/.well-known/acme-challenge/", checkPrefix = "/_pelmar/domain-check/";
    // rfind from position 0 can match only at the start, so this is a prefix test.
    // "/.well-known/acme-challenge/tok" asks the manager for "tok"; a token it doesn't know falls
    // through to the 404.
    if (m && r.target.rfind(acmePrefix, 0) == 0)
      if (auto ka = m->httpChallenge(r.target.substr(acmePrefix.size()))) return c.Respond(200, {}, *ka);
    // The token is echoed only while the manager calls it pending. It is also recorded, so that a
    // test can ask about the same token once bind has returned.
    if (m && r.target.rfind(checkPrefix, 0) == 0 && m->checkPending(r.target.substr(checkPrefix.size()))) {
      std::lock_guard<std::mutex> lock(mu);
      lastCheck = r.target.substr(checkPrefix.size());
      return c.Respond(200, {}, lastCheck);
    }
    c.Respond(404, {}, "404 page not found");
  }};
};

// Pebble is given the front's port, so front is declared first: it is listening before Pebble
// starts and is still there when Pebble is destroyed.
struct Authority {
  PlainFront front;
  std::unique_ptr<testkit::Pebble> pebble;
  explicit Authority(long validitySeconds = 0) {
    auto listen = acme::SelfSigned({"127.0.0.1"}, std::chrono::hours(24));
    testkit::PebbleOptions o{front.srv.port(), testkit::FreePort(), listen->certPEM,
                             listen->keyPEM,   validitySeconds,     {}};
    pebble = std::make_unique<testkit::Pebble>(o);
  }
  Config config(const std::string& dir, base::Clock* clock = &base::SystemClock()) const {
    Config c;
    c.dir = dir;
    c.acmeDirectory = pebble->directory();
    c.acmeRoots = pebble->caFile();
    // HTTP-01 alone, the one challenge PlainFront can answer.
    c.challenges = {acme::Challenge::kHTTP01};
    c.clock = clock;
    c.resolve = [](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    c.port80 = front.srv.port();
    return c;
  }
};

// Each call starts a new 60 second limit, so one bind or renew doesn't use up the time of the
// next.
base::Context within() { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)); }

TEST(DomainTest, NormalizesNames) {
  // A null second value means the name must be refused. Case, outer spaces and one trailing dot
  // are forgiven; a scheme, path, port, IPv4 address, single label, leading hyphen or empty label
  // is not.
  const std::pair<const char*, const char*> cases[] = {
      {"Pelmar.Test.", "pelmar.test"},
      {"  www.Example.COM ", "www.example.com"},
      {"a-b.c-d.example.org", "a-b.c-d.example.org"},
      {"https://a.com", nullptr},
      {"a.com/path", nullptr},
      {"1.2.3.4", nullptr},
      {"single", nullptr},
      {"-a.com", nullptr},
      {"a..com", nullptr},
      {"", nullptr},
      {"a.com:80", nullptr},
  };
  for (const auto& [in, want] : cases) {
    auto got = Manager::Normalize(in);
    if (want)
      EXPECT_EQ(got.value_or("<refused>"), want) << in;
    else
      EXPECT_FALSE(got) << in;
  }
}

TEST(DomainTest, BindsRestartsAndUnbinds) {
  PELMAR_NEED_PART(testkit::PebbleMissing());
  Authority ca;
  ASSERT_EQ(ca.pebble->error(), "");
  testkit::TempDir dir;
  // Carried from the first manager to the second: an equal serial shows that the stored
  // certificate was loaded and no new one issued.
  std::string serial;
  {
    Manager m(ca.config(dir.str()));
    ca.front.m = &m;
    // The last argument is force. It leaves out the self-check, not the check of the name.
    EXPECT_FALSE(m.bind(within(), "https://a.com", "", true).ok());
    // Without force the self-check runs through the plain listener.
    auto st = m.bind(within(), "Pelmar.Test.", "a@b.c", false);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    {
      // The check's token is answered only while the check runs.
      std::lock_guard<std::mutex> lock(ca.front.mu);
      // Also proves that the self-check went through the front, since lastCheck would otherwise
      // still be empty.
      EXPECT_EQ(ca.front.lastCheck.size(), 24u);
      EXPECT_FALSE(m.checkPending(ca.front.lastCheck));
    }
    bj::object s = m.status();
    EXPECT_EQ(s["status"], "ok");
    // The normalized name is kept, not "Pelmar.Test." as it was given.
    EXPECT_EQ(s["domain"], "pelmar.test");
    EXPECT_EQ(s["email"], "a@b.c");
    EXPECT_FALSE(bj::value_to<std::string>(s["issuer"]).empty());
    EXPECT_TRUE(s.contains("not_after"));
    auto c = m.cert("pelmar.test");
    ASSERT_TRUE(c);
    serial = c->leaf.serial;
    EXPECT_FALSE(m.cert("other.test"));
    // The state and the certificates are private.
    EXPECT_EQ(modeOf(dir.path() / "domain.json"), 0600u);
    // Counting every entry makes a leftover temporary file fail the test as well.
    int files = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / "certs")) {
      EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
      files++;
    }
    EXPECT_EQ(files, 3);  // the account key, the chain and its key
    // The front goes on listening after this block, where m is destroyed; its handler must not be
    // left with a dangling pointer.
    ca.front.m = nullptr;
  }
  // A restart serves the stored certificate without asking the authority:
  // here there is none to ask.
  Config offline = ca.config(dir.str());
  offline.acmeDirectory = "https://127.0.0.1:1/dir";
  {
    Manager m(offline);
    // The name is there as soon as the constructor returns, but the certificate is waited for:
    // callers can't count on cert() being filled at once.
    EXPECT_EQ(m.domain(), "pelmar.test");
    ASSERT_TRUE(testkit::Eventually([&] { return m.cert("pelmar.test") != nullptr; }));
    EXPECT_EQ(m.cert("pelmar.test")->leaf.serial, serial);
    m.unbind();
    bj::object s = m.status();
    EXPECT_EQ(s["status"], "none");
    // Unbinding forgets the name and keeps the contact address.
    EXPECT_EQ(s["email"], "a@b.c");
  }
  // Read after the manager is gone, so this checks what reached the disk. An unbound state drops
  // the domain key, while bound_at stays as the year 1 zero time.
  auto text = base::ReadFile(dir.path() / "domain.json");
  ASSERT_TRUE(text.ok());
  auto v = base::json::Parse(*text);
  EXPECT_FALSE(v->as_object().contains("domain"));
  EXPECT_EQ(v->as_object().at("bound_at"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(v->as_object().at("email"), "a@b.c");
}

// The validation by TLS-ALPN-01 through the HTTPS listener's front.
TEST(DomainTest, BindsByTLSALPN) {
  PELMAR_NEED_PART(testkit::PebbleMissing());
  // Breaks a circle: the manager's config needs Pebble, Pebble needs the TLS port, and the TLS
  // listener needs the manager. The callback therefore looks the manager up at each call and gives
  // no certificate while the pointer is null. It is atomic because the serving thread reads it.
  std::atomic<Manager*> mgr{nullptr};
  http::TLSConfig tc;
  tc.choose = [&](const std::string& name, bool acmeTLS) -> std::shared_ptr<const http::TLSCertificate> {
    Manager* m = mgr.load();
    return m ? m->TLSConfig().choose(name, acmeTLS) : nullptr;
  };
  auto l = http::ListenTLS("127.0.0.1", 0, tc);
  ASSERT_TRUE(l.ok());
  // Port 0 let the system choose. The number has to be read here, before the listener is moved
  // into the serving thread.
  const int tlsPort = (*l)->Port();
  http::Server https([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });
  std::thread serving([&, l = std::move(*l)]() mutable { (void)https.Serve(std::move(l)); });

  PlainFront front;
  auto listen = acme::SelfSigned({"127.0.0.1"}, std::chrono::hours(24));
  testkit::Pebble pebble({front.srv.port(), tlsPort, listen->certPEM, listen->keyPEM, 0, {}});
  ASSERT_EQ(pebble.error(), "");
  testkit::TempDir dir;
  Config c;
  c.dir = dir.str();
  c.acmeDirectory = pebble.directory();
  c.acmeRoots = pebble.caFile();
  c.challenges = {acme::Challenge::kTLSALPN01};
  {
    Manager m(c);
    mgr = &m;
    // Forced, because front.m is never set in this test and the self-check would get a 404.
    auto st = m.bind(within(), "pelmar.test", "", true);
    EXPECT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(m.status()["status"], "ok");
    // The bound certificate is the HTTPS listener's now.
    EXPECT_EQ(m.TLSConfig().choose("pelmar.test", false), m.cert("pelmar.test")->tls);
    EXPECT_FALSE(m.TLSConfig().choose("pelmar.test", true));  // no challenge pending
    // The HTTPS server runs until Shutdown below, so the callback must stop seeing m before this
    // block destroys it.
    mgr = nullptr;
  }
  // Shutdown has to come before join, since the thread ends when Serve returns.
  https.Shutdown(std::chrono::seconds(5));
  serving.join();
}

// The plain listener's front for a bound name with a certificate.
TEST(DomainTest, PlainFront) {
  testkit::TempDir dir;
  // 24 * 60 hours is 60 days, a remaining life that status() reports as "ok" rather than
  // "expiring". The files must be in place before the manager is constructed.
  auto kp = acme::SelfSigned({"pelmar.test"}, std::chrono::hours(24 * 60));
  dir.Write("certs/pelmar.test.crt", kp->certPEM);
  dir.Write("certs/pelmar.test.key", kp->keyPEM);
  dir.Write("domain.json", R"({"domain":"pelmar.test","bound_at":"2026-01-01T00:00:00Z"})");
  Config cfg;
  cfg.dir = dir.str();
  cfg.acmeDirectory = "https://127.0.0.1:1/dir";
  Manager m(cfg);
  ASSERT_TRUE(testkit::Eventually([&] { return m.cert("pelmar.test") != nullptr; }));
  // Registers an answer directly, without an ACME order; CleanUp below takes it away again.
  ASSERT_TRUE(m.Present(acme::Challenge::kHTTP01, "pelmar.test", "tok", "tok.thumb").ok());
  http::Handler h = m.HTTPHandler([](http::ResponseWriter& w, http::Request&) { w.Write("next"); });
  // An empty body is not compared, but location always is: an empty one asserts that no redirect
  // was sent.
  struct Case {
    const char* name;
    std::string target, host;
    bool tls;
    int status;
    std::string body, location;
  };
  // In the first case "Pelmar.Test:80" matches the bound name despite its capitals and port, and
  // the query "?c=1&d" survives the 308 unchanged. A known HTTP-01 token is answered ahead of the
  // redirect, since the authority asks under the bound name; an unknown one goes on to the next
  // handler.
  const Case cases[] = {
      {"the bound name", "/a/b?c=1&d", "Pelmar.Test:80", false, 308, "", "https://pelmar.test/a/b?c=1&d"},
      {"the server's address", "/a?c=1", "127.0.0.1:7799", false, 200, "next", ""},
      {"over TLS", "/a", "pelmar.test", true, 200, "next", ""},
      {"an HTTP-01 answer", "/.well-known/acme-challenge/tok", "pelmar.test", false, 200, "tok.thumb", ""},
      {"no such challenge", "/.well-known/acme-challenge/other", "127.0.0.1", false, 200, "next", ""},
      {"a finished self-check", "/_pelmar/domain-check/abc", "127.0.0.1", false, 404, "404 page not found", ""},
      {"the check path, new prefix", "/_velmont/domain-check/", "127.0.0.1", false, 404, "404 page not found", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = http::NewRequest("GET", c.target);
    r.host = c.host;
    r.tls = c.tls;
    http::Recorder w;
    h(w, r);
    EXPECT_EQ(w.code(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body(), c.body);
    }
    EXPECT_EQ(w.sentHeader().Get("Location"), c.location);
  }
  // Without the certificate there is no redirect.
  m.CleanUp(acme::Challenge::kHTTP01, "pelmar.test", "tok");
  // h was built while the name was bound. The same handler must now pass the request on, so it has
  // to consult the manager for each request.
  m.unbind();
  http::Request r = http::NewRequest("GET", "/a");
  r.host = "pelmar.test";
  http::Recorder w;
  h(w, r);
  EXPECT_EQ(w.body(), "next");
}

TEST(DomainTest, RenewsByItselfAndWhenAsked) {
  PELMAR_NEED_PART(testkit::PebbleMissing());
  Authority ca(3600);
  ASSERT_EQ(ca.pebble->error(), "");
  testkit::TempDir dir;
  // Declared before m, which holds a pointer to it and so must be destroyed first.
  base::ManualClock clock;
  Manager m(ca.config(dir.str(), &clock));
  ca.front.m = &m;
  // The authority's polls wait on the clock too: move it on as they do.
  auto onClock = [&](std::function<base::Status()> fn) {
    std::optional<base::Status> st;
    std::mutex stMu;
    std::thread t([&] {
      auto r = fn();
      std::lock_guard<std::mutex> lock(stMu);
      st = r;
    });
    // Only the polls' short waits: the renewal timer stays where it is.
    bool done = testkit::Eventually(
        [&] {
          // With a validity of 3600 seconds, renewal falls due after about 40 minutes. Jumping to
          // that timer would replace the certificate before the test has looked at it, so waits
          // above 5 seconds are left alone.
          if (auto next = clock.NextIn(); next && *next <= std::chrono::seconds(5)) clock.Advance(*next);
          std::lock_guard<std::mutex> lock(stMu);
          return st.has_value();
        },
        std::chrono::seconds(60));
    // Joined after a timeout too, since the thread uses st, stMu and fn by reference.
    t.join();
    EXPECT_TRUE(done);
    return st.value_or(base::Status(base::Timeout()));
  };
  ASSERT_TRUE(onClock([&] { return m.bind(within(), "pelmar.test", "", true); }).ok());
  const std::string first = m.cert("pelmar.test")->leaf.serial;
  // Nothing is due with more than a third of the validity left.
  clock.Advance(std::chrono::minutes(30));
  // 30 of 60 minutes are used, so half the validity is left.
  EXPECT_EQ(m.cert("pelmar.test")->leaf.serial, first);
  // Past two thirds the certificate is renewed by itself.
  clock.Advance(std::chrono::minutes(15));
  // Now 45 minutes have passed, beyond the 40 that make two thirds. Issuing again polls on the
  // clock, so time has to keep moving until the serial changes.
  ASSERT_TRUE(testkit::AdvanceUntil(clock, [&] { return m.cert("pelmar.test")->leaf.serial != first; }));
  const std::string second = m.cert("pelmar.test")->leaf.serial;
  // The second certificate is new and not due, yet an explicit renew must still replace it.
  ASSERT_TRUE(onClock([&] { return m.renew(within()); }).ok());
  EXPECT_NE(m.cert("pelmar.test")->leaf.serial, second);
  ca.front.m = nullptr;
}

TEST(DomainTest, RenewWithoutDomainAndFailuresAreRecorded) {
  testkit::TempDir dir;
  Config c;
  c.dir = dir.str();
  c.acmeDirectory = "https://127.0.0.1:1/dir";
  Manager m(c);
  auto st = m.renew(within());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "No domain is bound yet");
  // An authority that cannot be reached: E-OBTAIN, recorded.
  st = m.bind(within(), "pelmar.test", "", true);
  ASSERT_FALSE(st.ok());
  // Compares the start only, as the rest carries the cause of the failure.
  EXPECT_EQ(st.error().Message().rfind("Couldn't get a certificate: ", 0), 0u) << st.error().Message();
  bj::object s = m.status();
  EXPECT_EQ(s["domain"], "");  // not bound
  EXPECT_FALSE(bj::value_to<std::string>(s["last_error"]).empty());
  EXPECT_TRUE(s.contains("error_at"));
}

TEST(DomainTest, SelfCheckTellsWhyTheNameDoesNotReachUs) {
  testkit::TempDir dir;
  testkit::TestServer other([](const testkit::TestRequest&, testkit::TestConn& c) { c.Respond(403, {}, "nginx"); });
  struct Case {
    const char* name;
    bool resolves;
    int port;
    const char* want;
  };
  // Each want is the beginning of a message. The second stops at "(" because the text after it
  // comes from the failed connection.
  const Case cases[] = {
      {"no address", false, other.port(), "pelmar.test doesn't resolve yet: add an A record"},
      {"nothing on port 80", true, testkit::FreePort(),
       "pelmar.test resolves to 127.0.0.1, but its port 80 can't be reached from this server ("},
      {"another web server", true, other.port(),
       "pelmar.test resolves to 127.0.0.1, but the request didn't reach this Pelmar (HTTP 403)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.dir = dir.str();
    cfg.acmeDirectory = "https://127.0.0.1:1/dir";
    bool resolves = c.resolves;
    cfg.resolve = [resolves](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
      if (!resolves) return base::NotExist("no such host");
      return std::vector<std::string>{"127.0.0.1"};
    };
    cfg.port80 = c.port;
    Manager m(cfg);
    // Not forced, so the self-check comes first and its message is returned. Had the authority
    // been tried, the message would begin with "Couldn't get a certificate".
    auto st = m.bind(within(), "pelmar.test", "", false);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
    EXPECT_EQ(m.status()["last_error"], "");  // a self-check is no certificate failure
  }
}

TEST(DomainTest, OneBindAtATimeAndTokensOnlyWhileChecking) {
  testkit::TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  // A handshake under mu: resolving says the first bind has reached the resolver, release lets it
  // go on.
  bool resolving = false, release = false;
  Config cfg;
  cfg.dir = dir.str();
  cfg.acmeDirectory = "https://127.0.0.1:1/dir";
  // Holds the first bind in the middle of its self-check. The wait gives up mu, so the test can
  // take it to read resolving and set release.
  cfg.resolve = [&](const base::Context&, const std::string&) -> base::Result<std::vector<std::string>> {
    std::unique_lock<std::mutex> lock(mu);
    resolving = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::NotExist("no such host");
  };
  Manager m(cfg);
  std::thread first([&] { (void)m.bind(within(), "pelmar.test", "", false); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return resolving; }));
  }
  // Another name, and forced, is still turned away: the limit is one bind per manager, not per
  // name. The call must return without waiting, as the first bind is released only further down.
  auto st = m.bind(within(), "other.test", "", true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "A certificate is being issued; please wait");
  EXPECT_EQ(m.status()["status"], "issuing");
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  first.join();
  // The first bind failed in the resolver, and that path too must end the "issuing" state.
  EXPECT_EQ(m.status()["status"], "none");
}

// What status says about a stored certificate and a recorded failure.
TEST(DomainTest, StatusOfStoredCertificates) {
  struct Case {
    const char* name;
    int days;
    bool failed;
    const char* want;
  };
  // A recorded failure changes the status only once the certificate is running out: at 60 days it
  // stays "ok", at 20 it turns "expiring" into "error".
  const Case cases[] = {
      {"60 days", 60, false, "ok"},
      {"60 days, a failure recorded", 60, true, "ok"},
      {"20 days", 20, false, "expiring"},
      {"20 days, a failure recorded", 20, true, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    auto kp = acme::SelfSigned({"pelmar.test"}, std::chrono::hours(24 * c.days));
    ASSERT_TRUE(kp.ok());
    dir.Write("certs/pelmar.test.crt", kp->certPEM);
    dir.Write("certs/pelmar.test.key", kp->keyPEM);
    std::string data = R"({"domain":"pelmar.test","bound_at":"2026-01-01T00:00:00Z",)";
    data += c.failed ? R"("last_error":"boom","error_at":"2026-01-02T00:00:00Z"})"
                     : R"("error_at":"0001-01-01T00:00:00Z"})";
    dir.Write("domain.json", data);
    Config cfg;
    cfg.dir = dir.str();
    cfg.acmeDirectory = "https://127.0.0.1:1/dir";
    Manager m(cfg);
    ASSERT_TRUE(testkit::Eventually([&] { return m.cert("pelmar.test") != nullptr; }));
    bj::object s = m.status();
    EXPECT_EQ(s["status"], c.want);
    // Whole days, rounded down: a 60 day certificate made a moment ago has slightly less than 60
    // days left, which gives 59.
    EXPECT_EQ(s["days_left"], c.days - 1);
    EXPECT_EQ(s["issuer"], "pelmar.test");
    EXPECT_EQ(s["last_error"], c.failed ? "boom" : "");
  }
}

TEST(DomainTest, TornStateIsKeptAside) {
  testkit::TempDir dir;
  dir.Write("domain.json", R"({"domain":"pelmar.te)");
  // Has to exist before the manager, whose constructor reads the torn file and logs about it.
  testkit::LogCapture log;
  Config cfg;
  cfg.dir = dir.str();
  cfg.acmeDirectory = "https://127.0.0.1:1/dir";
  Manager m(cfg);
  EXPECT_EQ(m.domain(), "");
  EXPECT_EQ(base::ReadFile(dir.path() / "domain.json.broken").value_or(""), R"({"domain":"pelmar.te)");
  EXPECT_NE(log.text().find("domain.json.broken"), std::string::npos) << log.text();
  // The next save writes a whole new file; the broken one stays.
  m.unbind();
  // unbind saves the state even though no name was bound.
  EXPECT_TRUE(base::json::Parse(*base::ReadFile(dir.path() / "domain.json")).ok());
  EXPECT_TRUE(fs::exists(dir.path() / "domain.json.broken"));
}

}  // namespace
}  // namespace pelmar::domain
