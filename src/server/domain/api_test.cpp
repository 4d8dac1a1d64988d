/*
 * Builds servers inside the test process from a registry of handlers and checks their answers for
 * the domain settings and for the certificate warning in the status answer. Setup runs in
 * callbacks while a server is being built: one can write a certificate and its binding into the
 * data folder, another points the certificate authority at an unreachable local port. The fixture
 * signs in one account per role and sends its API requests through one helper. Its resolver can be
 * held with a mutex and a condition variable, which freezes a bind halfway while other requests
 * are made.
 */
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "accounts/store.h"
#include "acme/acme.h"
#include "base/clock.h"
#include "base/json.h"
#include "domain/domain.h"
#include "server/domain/api.h"
#include "server/test_util.h"
#include "testkit/wait.h"

namespace pelmar::server::domain {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::apiRequest;

constexpr const char* kPassword = "correct horse";

// On a single computer every settings/domain request is refused the same way.
TEST(DomainAPI, SingleComputerRefusesEveryRequest) {
  // With no configuration callback the server stays a single computer, so domainOf gives null and
  // there is no TLS configuration.
  testing::TestServer ts([](Registry& r) { registerDomain(r); });
  ASSERT_TRUE(ts.s.CorePtr());
  EXPECT_FALSE(ts.s.TLSConfig());
  const std::pair<const char*, const char*> cases[] = {
      {"GET", "/_velmont/api/settings/domain"},       {"PUT", "/_velmont/api/settings/domain"},
      {"DELETE", "/_velmont/api/settings/domain"},    {"POST", "/_velmont/api/settings/domain/renew"},
      {"GET", "/_velmont/api/settings/domain/other"},
  };
  // The handler looks for the manager before it looks at the method or the path, so even the
  // unknown "other" path gets the deployment text and not "no such endpoint". The body is a valid
  // bind with force, which shows that the refusal doesn't come from parsing.
  for (const auto& [method, target] : cases) {
    SCOPED_TRACE(std::string(method) + " " + target);
    auto w = ts.serve(apiRequest(method, target, R"({"domain":"pelmar.test","force":true})"));
    EXPECT_EQ(w.code(), 404);
    EXPECT_NE(w.body().find("Domains and certificates are only managed by Pelmar in server deployments"),
              std::string::npos)
        << w.body();
  }
}

// A stored certificate for pelmar.test valid for `days` more days, and a
// domain.json binding it (with a recorded failure when failed).
void storeBinding(const fs::path& dir, int days, bool failed) {
  // The certificate is self-signed, so its issuer is the domain itself;
  // ServesTheBoundNameAndUnbinds relies on that.
  auto kp = acme::SelfSigned({"pelmar.test"}, std::chrono::hours(24 * days));
  ASSERT_TRUE(kp.ok());
  // An ofstream doesn't create missing folders and would fail without a word, so the folder must
  // exist before the two files are written.
  fs::create_directories(dir / "certs");
  std::ofstream(dir / "certs/pelmar.test.crt") << kp->certPEM;
  std::ofstream(dir / "certs/pelmar.test.key") << kp->keyPEM;
  // The first piece ends in a comma, so either branch has to add at least one member and the
  // closing brace to make one valid object.
  std::ofstream(dir / "domain.json") << R"({"domain":"pelmar.test","bound_at":"2026-01-01T00:00:00Z",)"
                                     << (failed ? R"("last_error":"boom","error_at":"2026-01-02T00:00:00Z"})"
                                                : R"("error_at":"0001-01-01T00:00:00Z"})");
}

// A server deployment with the domain family, its first admin and a member
// and a viewer signed in; the self-check's resolver is the test's.
class ServerDomain : public ::testing::Test {
 protected:
  explicit ServerDomain(std::function<void(const fs::path&)> before = {})
      : ts([](Registry& r) { registerDomain(r); },
           [before](config::Config& cfg) {
             // This callback runs before the core is built, so the files that `before` stores are
             // in place when the domain manager starts.
             cfg.Server = true;
             cfg.TLSPort = 8443;
             if (before) before(cfg.Dir);
           },
           [this](Services& sv) {
             sv.domain = [this](pelmar::domain::Config& c) {
               // No authority is reached: whatever asks one fails at once.
               c.acmeDirectory = "https://127.0.0.1:1/dir";
               // Captures the fixture, so a bind that runs its self-check ends up in resolve
               // below, on whatever thread handles the request.
               c.resolve = [this](const base::Context& ctx, const std::string& name) { return resolve(ctx, name); };
             };
           }) {
    // A constructor can't use gtest's ASSERT macros, so it only stops here; each test repeats the
    // check with ASSERT_TRUE before it touches the server.
    if (!ts.s.CorePtr()) return;
    auto& store = *accountsOf(ts.s);
    auto admin = store.Setup("root", kPassword);
    EXPECT_TRUE(admin.ok());
    if (admin.ok()) sessions["admin"] = admin->token;
    for (const char* role : {"member", "viewer"}) {
      auto inv = store.CreateInvite(role, admin.ok() ? admin->user.id : "");
      EXPECT_TRUE(inv.ok());
      // A role whose invite fails gets no session. call would then send an empty token for it, and
      // the failed expectation above tells why later checks go wrong.
      if (!inv.ok()) continue;
      auto in = store.AcceptInvite(*inv, std::string("a-") + role, kPassword);
      EXPECT_TRUE(in.ok());
      if (in.ok()) sessions[role] = in->token;
    }
  }

  // The self-check's resolver: none resolves, unless a test holds it.
  base::Result<std::vector<std::string>> resolve(const base::Context&, const std::string&) {
    std::unique_lock<std::mutex> lock(mu);
    // Set before the wait, so a test can tell that a bind has reached its self-check while it is
    // still held there. It is never set back, so it serves one wait per fixture.
    resolving = true;
    cv.notify_all();
    // Waiting releases mu, which lets the test thread take it to read resolving and to clear hold.
    // With hold false this returns at once.
    cv.wait(lock, [this] { return !hold; });
    return base::NotExist("no such host");
  }

  // body stays null when the answer isn't JSON; text keeps the raw answer for failure messages.
  struct Answer {
    int code = 0;
    bj::value body;
    std::string text;
  };
  Answer call(const std::string& role, const std::string& method, const std::string& path, const std::string& body = "",
              std::function<void(http::Request&)> tweak = {}) {
    http::Request r = apiRequest(method, "/_velmont/api/" + path, body);
    // An empty role stands for a stranger: no cookie is sent at all.
    if (!role.empty()) r.header.Set("Cookie", "pelmar_session=" + sessions[role]);
    // Runs last, so a test can change the host or any header, the cookie included.
    if (tweak) tweak(r);
    http::Recorder w = ts.serve(std::move(r));
    Answer a{w.code(), {}, w.body()};
    if (auto v = base::json::Parse(w.body()); v.ok()) a.body = *v;
    return a;
  }
  std::string error(const Answer& a) {
    // Falls back to the raw text, so a comparison that fails still shows what the server said.
    return a.body.is_object() && a.body.as_object().contains("error") ? std::string(a.body.at("error").as_string())
                                                                      : a.text;
  }

  // Declared before ts and so destroyed after it: the resolver given to the server uses these
  // members for as long as the server lives.
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, resolving = false;
  testing::TestServer ts;
  std::map<std::string, std::string> sessions;
};

TEST_F(ServerDomain, RolesAndTheStatusMap) {
  ASSERT_TRUE(ts.s.CorePtr());
  // Admins change it, members read it, viewers and strangers neither.
  struct Case {
    const char* role;
    const char* method;
    const char* path;
    int want;
  };
  // Only refused changes are listed, so no row alters the binding and the checks after the loop
  // still find nothing bound. The admin's 404 comes from the handler itself, while the 401 and 403
  // rows are stopped by the role check.
  const Case cases[] = {
      {"admin", "GET", "settings/domain", 200},         {"member", "GET", "settings/domain", 200},
      {"viewer", "GET", "settings/domain", 403},        {"", "GET", "settings/domain", 401},
      {"member", "PUT", "settings/domain", 403},        {"member", "DELETE", "settings/domain", 403},
      {"member", "POST", "settings/domain/renew", 403}, {"viewer", "PUT", "settings/domain", 403},
      {"admin", "GET", "settings/domain/other", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.method + " " + c.path);
    Answer a = call(c.role, c.method, c.path, R"({"domain":"pelmar.test","force":true})");
    EXPECT_EQ(a.code, c.want) << a.text;
  }
  EXPECT_EQ(error(call("admin", "GET", "settings/domain/other")), "no such endpoint: settings/domain/other");

  // Nothing bound: the status map with the HTTPS listener's flag, and the
  // proxy's host only behind an HTTPS proxy.
  Answer a = call("admin", "GET", "settings/domain");
  EXPECT_EQ(a.body.at("status"), "none");
  EXPECT_EQ(a.body.at("domain"), "");
  // True because the fixture sets TLSPort to 8443 and the handler reports any port above 0; it
  // doesn't depend on a bound domain.
  EXPECT_EQ(a.body.at("https"), true);
  EXPECT_FALSE(a.body.as_object().contains("proxy"));
  // The handler repeats the request's host as "proxy" when no domain is bound, the request didn't
  // come over TLS and the header says https.
  a = call("admin", "GET", "settings/domain", "", [](http::Request& r) {
    r.host = "pelmar.example.com";
    r.header.Set("X-Forwarded-Proto", "https");
  });
  EXPECT_EQ(a.body.at("proxy"), "pelmar.example.com");
}

TEST_F(ServerDomain, RefusedBindsAndRenewals) {
  ASSERT_TRUE(ts.s.CorePtr());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int want;
    const char* error;
  };
  // The rows share one server. Without force the bind stops at the resolver; with force it goes on
  // to the authority. No bind succeeds, so the final renew still finds no domain. A failed renew
  // answers 502 where a failed bind answers 400.
  const Case cases[] = {
      {"PUT", "settings/domain", R"({"domain":"https://a.com","force":true})", 400, "Invalid domain: write it like"},
      {"PUT", "settings/domain", R"({"domain":"1.2.3.4","force":true})", 400, "Invalid domain"},
      {"PUT", "settings/domain", R"({"domain":"single","force":true})", 400, "Invalid domain"},
      {"PUT", "settings/domain", R"({"Domain":"a.com/x","FORCE":true})", 400, "Invalid domain"},
      {"PUT", "settings/domain", R"(not json)", 400, "isn't valid JSON"},
      {"PUT", "settings/domain", R"({"domain":"pelmar.test"})", 400,
       "pelmar.test doesn't resolve yet: add an A record"},
      // The authority cannot be reached: the failure is the answer, and recorded.
      {"PUT", "settings/domain", R"({"domain":"pelmar.test","force":true})", 400, "Couldn't get a certificate: "},
      {"POST", "settings/domain/renew", "", 502, "No domain is bound yet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body);
    Answer a = call("admin", c.method, c.path, c.body);
    EXPECT_EQ(a.code, c.want) << a.text;
    // A part of the text is enough, since several messages go on with advice or with the network's
    // own error.
    EXPECT_NE(error(a).find(c.error), std::string::npos) << a.text;
  }
  Answer a = call("admin", "GET", "settings/domain");
  EXPECT_EQ(a.body.at("domain"), "");
  // The failure recorded by the last bind is still there after the refused renew, and the domain
  // is still empty: a failed bind leaves a record but no binding.
  EXPECT_NE(std::string(a.body.at("last_error").as_string()).find("127.0.0.1:1"), std::string::npos) << a.text;
  EXPECT_TRUE(a.body.as_object().contains("error_at"));
}

TEST_F(ServerDomain, ASecondBindWaitsForTheFirst) {
  ASSERT_TRUE(ts.s.CorePtr());
  {
    // hold must be set before the thread starts, or the first bind could run through the resolver
    // and finish before the second is sent.
    std::lock_guard<std::mutex> lock(mu);
    hold = true;
  }
  Answer first;
  // Sent without force, because only then does the bind ask the resolver and stop there.
  std::thread t([&] { first = call("admin", "PUT", "settings/domain", R"({"domain":"pelmar.test"})"); });
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [this] { return resolving; }));
  }
  // The status is answered while the bind is still held, so reading it doesn't wait for the bind
  // to end.
  EXPECT_EQ(call("member", "GET", "settings/domain").body.at("status"), "issuing");
  // With force this bind has no need of the held resolver, so its refusal can only come from the
  // bind already running.
  Answer second = call("admin", "PUT", "settings/domain", R"({"domain":"other.test","force":true})");
  EXPECT_EQ(second.code, 400);
  EXPECT_EQ(error(second), "A certificate is being issued; please wait");
  {
    std::lock_guard<std::mutex> lock(mu);
    hold = false;
  }
  cv.notify_all();
  // first is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first.code, 400);
  EXPECT_NE(error(first).find("doesn't resolve yet"), std::string::npos) << first.text;
  EXPECT_EQ(call("admin", "GET", "settings/domain").body.at("status"), "none");
}

// A deployment whose pelmar.test certificate is stored with 60 days left.
class BoundDomain : public ServerDomain {
 protected:
  BoundDomain() : ServerDomain([](const fs::path& dir) { storeBinding(dir, 60, false); }) {}
};

TEST_F(BoundDomain, ServesTheBoundNameAndUnbinds) {
  ASSERT_TRUE(ts.s.CorePtr());
  // The status may not be "ok" as soon as the server is built, so it is asked again until it is.
  ASSERT_TRUE(testkit::Eventually([&] { return call("admin", "GET", "settings/domain").body.at("status") == "ok"; }));
  Answer a = call("member", "GET", "settings/domain");
  EXPECT_EQ(a.body.at("domain"), "pelmar.test");
  EXPECT_EQ(a.body.at("issuer"), "pelmar.test");
  // Only whole days count: a moment after the certificate was made, 60 days have become 59 and
  // some hours.
  EXPECT_EQ(a.body.at("days_left"), 59);
  EXPECT_FALSE(a.body.as_object().contains("proxy"));

  // The public address is the bound name's, over https.
  EXPECT_EQ(publicBase(ts.s, apiRequest("GET", "/")), "https://pelmar.test");
  // The plain listener sends the bound name to https, keeping path and
  // query; another host goes on to the chain.
  http::Handler plain = ts.s.HTTPHandler();
  http::Request r = apiRequest("GET", "/_velmont/api/status?x=1&y=%20");
  // The mixed case and the port must not keep the host from matching. The Location below has the
  // bound name in lower case, without 8080 or the listener's 8443, and with %20 still encoded.
  r.host = "Pelmar.Test:8080";
  http::Recorder w;
  plain(w, r);
  EXPECT_EQ(w.code(), 308);
  EXPECT_EQ(w.sentHeader().Get("Location"), "https://pelmar.test/_velmont/api/status?x=1&y=%20");
  r.host = "127.0.0.1:8080";
  http::Recorder other;
  plain(other, r);
  EXPECT_NE(other.code(), 308);
  // The HTTPS listener gets the certificate by name only.
  auto tls = ts.s.TLSConfig();
  ASSERT_TRUE(tls);
  EXPECT_TRUE(tls->choose("pelmar.test", false));
  EXPECT_FALSE(tls->choose("other.test", false));
  EXPECT_FALSE(tls->choose("", false));

  // Unbound: the status is none again, the email stays, the address is the
  // request's own.
  a = call("admin", "DELETE", "settings/domain");
  EXPECT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(a.body.at("status"), "none");
  EXPECT_EQ(a.body.at("domain"), "");
  // The expected host is taken from an equal request, so the check doesn't depend on which host
  // the helper puts in.
  EXPECT_EQ(publicBase(ts.s, apiRequest("GET", "/")), "http://" + apiRequest("GET", "/").host);
}

// The status answer's certificate warning, for admins only.
TEST(DomainWarning, ByCertificateAndRequest) {
  struct Case {
    const char* name;
    int days;  // 0: nothing bound
    bool failed;
    const char* role;
    bool forwardedHTTPS;
    const char* want;  // the warning as JSON, "null" for none
  };
  // The warning starts below 14 whole days: 20 days count as 19 and give none, 10 count as 9 and
  // give "expiring". A recorded failure is reported at 20 days but not at 60, which the manager's
  // status decides, as warningOf only reads it.
  const Case cases[] = {
      {"nothing bound, plain HTTP", 0, false, "admin", false, R"({"kind":"no_domain"})"},
      {"nothing bound, behind an HTTPS proxy", 0, false, "admin", true, "null"},
      {"nothing bound, a member", 0, false, "member", false, "null"},
      {"60 days", 60, false, "admin", false, "null"},
      {"20 days", 20, false, "admin", false, "null"},
      {"10 days", 10, false, "admin", false, R"({"kind":"expiring","domain":"pelmar.test","days_left":9})"},
      {"10 days, a member", 10, false, "member", false, "null"},
      {"20 days, a failure recorded", 20, true, "admin", false,
       R"({"kind":"error","domain":"pelmar.test","message":"boom"})"},
      {"60 days, a failure recorded", 60, true, "admin", false, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a server of its own, while the warning kept per thread can outlive a server.
    // It is made again because a manager's generation is unique in the process.
    testing::TestServer ts(
        [](Registry& r) {
          // The status route comes from the core's handlers; registerDomain only supplies its
          // "cert" value.
          registerCore(r);
          registerDomain(r);
        },
        [&c](config::Config& cfg) {
          cfg.Server = true;
          if (c.days) storeBinding(cfg.Dir, c.days, c.failed);
        },
        [](Services& sv) {
          sv.domain = [](pelmar::domain::Config& d) { d.acmeDirectory = "https://127.0.0.1:1/dir"; };
        });
    ASSERT_TRUE(ts.s.CorePtr());
    auto& store = *accountsOf(ts.s);
    auto admin = store.Setup("root", kPassword);
    ASSERT_TRUE(admin.ok());
    std::string session = admin->token;
    if (std::string(c.role) == "member") {
      auto inv = store.CreateInvite("member", admin->user.id);
      ASSERT_TRUE(inv.ok());
      auto in = store.AcceptInvite(*inv, "m", kPassword);
      ASSERT_TRUE(in.ok());
      session = in->token;
    }
    if (c.days) {
      // Asking before the manager has the certificate could give an answer without its days.
      ASSERT_TRUE(testkit::Eventually([&] { return domainOf(ts.s)->cert("pelmar.test") != nullptr; }));
    }
    http::Request r = apiRequest("GET", "/_velmont/api/status");
    r.header.Set("Cookie", "pelmar_session=" + session);
    if (c.forwardedHTTPS) r.header.Set("X-Forwarded-Proto", "https");
    http::Recorder w = ts.serve(std::move(r));
    ASSERT_EQ(w.code(), 200) << w.body();
    auto v = base::json::Parse(w.body());
    ASSERT_TRUE(v.ok()) << w.body();
    // Compared as text, so the order of the members counts too. at throws when "cert" is absent,
    // so "null" means the member was written with a null value.
    EXPECT_EQ(bj::serialize(v->at("cert")), c.want);
  }
}

// The warning each thread keeps follows every change on the same server:
// the days of its certificate going by, a recorded failure, an unbound
// domain, and the request's HTTPS.
TEST(DomainWarning, FollowsChangesOnOneThread) {
  // Declared before the server, which keeps a pointer to it, so that it is destroyed after the
  // server.
  base::ManualClock clock;
  testing::TestServer ts(
      [](Registry& r) {
        registerCore(r);
        registerDomain(r);
      },
      [](config::Config& cfg) {
        cfg.Server = true;
        storeBinding(cfg.Dir, 20, false);
      },
      [&clock](Services& sv) {
        sv.domain = [&clock](pelmar::domain::Config& d) {
          d.acmeDirectory = "https://127.0.0.1:1/dir";
          d.clock = &clock;
        };
      });
  ASSERT_TRUE(ts.s.CorePtr());
  auto admin = accountsOf(ts.s)->Setup("root", kPassword);
  ASSERT_TRUE(admin.ok());
  const auto& m = domainOf(ts.s);
  ASSERT_TRUE(testkit::Eventually([&] { return m->cert("pelmar.test") != nullptr; }));
  struct Step {
    const char* name;
    std::function<void()> change;
    bool forwardedHTTPS;
    const char* want;  // the warning as JSON, "null" for none
  };
  // The steps add up on one server. 20 days less 167 hours leave about 13 days and 1 hour, counted
  // as 13; another 24 hours make it 12. Those two steps move only the clock, the failure and the
  // unbinding change the manager, and the last two change only the request's HTTPS, so each reason
  // to make the kept warning again is met.
  const Step steps[] = {
      {"20 days left", [] {}, false, "null"},
      {"asked again", [] {}, false, "null"},
      // An hour short of a whole day, whatever the certificate's seconds.
      {"a week later", [&] { clock.Advance(std::chrono::hours(24 * 7 - 1)); }, false,
       R"({"kind":"expiring","domain":"pelmar.test","days_left":13})"},
      {"another day", [&] { clock.Advance(std::chrono::hours(24)); }, false,
       R"({"kind":"expiring","domain":"pelmar.test","days_left":12})"},
      {"a failure recorded", [&] { m->fail(base::Invalid("boom")); }, false,
       R"({"kind":"error","domain":"pelmar.test","message":"boom"})"},
      {"unbound", [&] { m->unbind(); }, false, R"({"kind":"no_domain"})"},
      {"behind an HTTPS proxy", [] {}, true, "null"},
      {"plain HTTP again", [] {}, false, R"({"kind":"no_domain"})"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    // The change comes before the request, so a kept warning that wasn't made again would show the
    // previous step's value.
    st.change();
    http::Request r = apiRequest("GET", "/_velmont/api/status");
    r.header.Set("Cookie", "pelmar_session=" + admin->token);
    if (st.forwardedHTTPS) r.header.Set("X-Forwarded-Proto", "https");
    http::Recorder w = ts.serve(std::move(r));
    ASSERT_EQ(w.code(), 200) << w.body();
    auto v = base::json::Parse(w.body());
    ASSERT_TRUE(v.ok()) << w.body();
    EXPECT_EQ(bj::serialize(v->at("cert")), st.want);
  }
}

}  // namespace
}  // namespace pelmar::server::domain
