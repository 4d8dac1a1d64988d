#include "lumbra/token.h"

#include <sys/stat.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "brand/endpoints.h"
#include "lumbra/internal.h"
#include "lumbra/lumbra.h"
#include "lumbra/platform_fixture_test.h"
#include "platform/changes.h"
#include "platform/file_lock.h"
#include "platform/process.h"

namespace pelmar::lumbra {
namespace {

using namespace testing;  // the fixture, deadline, bj and the time literals

unsigned modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

bj::object fileOf(const std::string& host) {
  auto text = base::ReadFile(oauthPath(host));
  EXPECT_TRUE(text.ok());
  return text.ok() ? bj::parse(*text).as_object() : bj::object{};
}

// The token file is kept between calls: whatever another process does to it
// (a sign-in, a token replaced, a sign-out, the file or its folder removed) is
// seen by the next call, with no wait.
TEST_F(PlatformTest, ChangesByAnotherProcessAreSeenAtTheNextCall) {
  const std::string host = "https://one.example";
  const std::string path = oauthPath(host);
  // The process: a shell that writes the file beside it and renames it in,
  // as writers do, or removes the file or the folders.
  auto other = [](const std::string& script, const std::string& arg) {
    auto r = platform::Run(deadline(), platform::RealLauncher(), platform::Command("sh", {"-c", script, arg}));
    ASSERT_TRUE(r.ok() && r->status.Success()) << script;
  };
  auto write = [&](const std::string& token) {
    const std::string body = R"({"host":"https://one.example","client_id":"","access_token":")" + token +
                             R"(","expiry":"0001-01-01T00:00:00Z","static":true})";
    other(R"sh(mkdir -p "$(dirname "$0")" && printf '%s' ')sh" + body + R"sh(' > "$0.tmp" && mv "$0.tmp" "$0")sh",
          path);
  };
  auto token = [&] {
    auto t = ReadToken(host);
    return t.ok() ? *t : "(" + t.error().Message() + ")";
  };
  const std::string out = "(" + ErrNotConnected().Message() + ")";

  EXPECT_EQ(token(), out);  // no folder yet
  write("pat-1");
  EXPECT_EQ(token(), "pat-1");
  EXPECT_TRUE(Connected(host));
  write("pat-2");
  EXPECT_EQ(token(), "pat-2");
  other(R"(rm "$0")", path);
  EXPECT_EQ(token(), out);
  EXPECT_FALSE(Connected(host));
  write("pat-3");
  EXPECT_EQ(token(), "pat-3");
  other(R"(rm -r "$0")", data / "connections");
  EXPECT_EQ(token(), out);
  write("pat-4");
  EXPECT_EQ(token(), "pat-4");
  // And this process's own writes.
  ASSERT_TRUE(Disconnect(host).ok());
  EXPECT_EQ(token(), out);
  ASSERT_TRUE(StoreStaticToken(host, "pat-5").ok());
  EXPECT_EQ(token(), "pat-5");
}

// Each thread keeps its own copy of the files it read. A write by any thread
// of this process is seen by every other at its next call, even inside the
// moment in which that thread kept its copy; a thread asking for more hosts
// than it keeps, in any spelling, still gets each host's own file.
TEST_F(PlatformTest, EveryThreadsCopyFollowsEveryWrite) {
  const std::string host = "https://one.example";
  auto token = [](const std::string& h) {
    auto t = ReadToken(h);
    return t.ok() ? *t : "(" + t.error().Message() + ")";
  };
  const std::string out = "(" + ErrNotConnected().Message() + ")";
  ASSERT_TRUE(StoreStaticToken(host, "pat-1").ok());
  {
    platform::Changes::Moment moment;
    EXPECT_EQ(token(host), "pat-1");
    std::thread([&] { ASSERT_TRUE(StoreStaticToken(host, "pat-2").ok()); }).join();
    EXPECT_EQ(token(host), "pat-2");
    EXPECT_TRUE(HasToken(host));
    std::thread([&] { ASSERT_TRUE(Disconnect(host).ok()); }).join();
    EXPECT_EQ(token(host), out);
    EXPECT_FALSE(HasToken(host));
    EXPECT_FALSE(Connected(host));
  }
  std::vector<std::string> hosts;
  for (int i = 0; i < 7; i++) {
    hosts.push_back("https://h" + std::to_string(i) + ".example");
    ASSERT_TRUE(StoreStaticToken(hosts.back(), "pat-h" + std::to_string(i)).ok());
  }
  for (int round = 0; round < 2; round++)
    for (int i = 0; i < 7; i++) {
      EXPECT_EQ(token(hosts[i]), "pat-h" + std::to_string(i)) << hosts[i];
      EXPECT_EQ(token(" HTTPS://H" + std::to_string(i) + ".Example/ "), "pat-h" + std::to_string(i));
    }
}

// HasToken says what ReadToken would, for every kind of file.
TEST_F(PlatformTest, HasTokenAgreesWithReadToken) {
  const std::string host = "https://two.example";
  const bj::object files[] = {
      {{"access_token", "pat"}, {"static", true}, {"expiry", "0001-01-01T00:00:00Z"}},
      {{"access_token", ""}, {"static", true}, {"expiry", "0001-01-01T00:00:00Z"}},
      {{"access_token", "at"}, {"refresh_token", "rt"}, {"expiry", expiryIn(3600s)}},
      {{"access_token", "at"}, {"expiry", expiryIn(3600s)}},
  };
  for (const bj::object& f : files) {
    putToken(host, f);
    EXPECT_EQ(HasToken(host), ReadToken(host).ok()) << bj::serialize(f);
  }
}

class SignIn : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    fake = startFake();
  }
  std::unique_ptr<testkit::FakeLumbra> fake;
};

TEST_F(SignIn, AuthorizeAddressRegistrationAndTokenFile) {
  const std::string redirect = "http://127.0.0.1:7799/_velmont/oauth/callback";
  auto start = StartOAuth(deadline(), fake->url(), redirect);
  ASSERT_TRUE(start.ok()) << start.error().Message();
  // The authorize address.
  ASSERT_EQ(start->URL.rfind(fake->url() + "/api/oauth/authorize?", 0), 0u) << start->URL;
  http::Values q = queryOf(start->URL);
  EXPECT_EQ(q.Get("response_type"), "code");
  EXPECT_EQ(q.Get("code_challenge_method"), "S256");
  EXPECT_EQ(q.Get("code_challenge").size(), 43u);
  EXPECT_EQ(q.Get("resource"), fake->url() + "/api");
  EXPECT_EQ(q.Get("scope"), "profile templates projects tables llm remote site:read site:write");
  EXPECT_EQ(q.Get("redirect_uri"), redirect);  // exactly as passed, port and all
  EXPECT_EQ(start->State, q.Get("state"));
  EXPECT_EQ(start->State.rfind("lumbra.", 0), 0u);
  EXPECT_EQ(start->State.size(), 7u + 22u);
  // The registration of an http return address: the loopback address without port.
  bj::value reg = bj::parse(std::string(fake->Last("/api/oauth/register").at("body").as_string()));
  EXPECT_EQ(reg.at("redirect_uris"), (bj::array{"http://127.0.0.1/_velmont/oauth/callback"}));
  EXPECT_EQ(reg.at("token_endpoint_auth_method"), "none");
  EXPECT_EQ(reg.at("client_name"), "Pelmar");

  // The browser comes back; the code becomes tokens in the host's file.
  http::Values back = queryOf(followAuthorize(start->URL));
  auto [host, st] = FinishOAuth(deadline(), back.Get("state"), back.Get("code"), "");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(host, fake->url());
  const std::string path = oauthPath(fake->url());
  EXPECT_EQ(path, data.str("connections/lumbra/" + base::SHA256Hex(fake->url()).substr(0, 12) + ".json"));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(data.str("connections/lumbra")), 0700u);
  std::string text = *base::ReadFile(path);
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"host\": "), std::string::npos) << text;  // two-space indentation
  bj::object f = bj::parse(text).as_object();
  EXPECT_EQ(f.at("host").as_string(), fake->url());
  EXPECT_FALSE(f.at("client_id").as_string().empty());
  EXPECT_FALSE(f.at("access_token").as_string().empty());
  EXPECT_FALSE(f.at("refresh_token").as_string().empty());
  EXPECT_FALSE(f.contains("client_redirect"));
  EXPECT_TRUE(Connected(fake->url()));
  EXPECT_TRUE(Connected("HTTP://" + fake->url().substr(7) + "/any/path"));  // one file per normalised host

  // The same state again is refused.
  auto [again, st2] = FinishOAuth(deadline(), back.Get("state"), back.Get("code"), "");
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(again, "");
  EXPECT_EQ(st2.error().Message(),
            "This authorization link was already used or has expired: connect lumbra again from Settings");

  // A second sign-in with an http return address reuses the registration.
  signIn(fake->url());
  EXPECT_EQ(fake->Count("/api/oauth/register"), 1);
}

// What the starter of a sign-in gave runs once, when the sign-in's return is
// taken, with the outcome: success, a refusal, a stale link. A return taken
// again, or a state no sign-in holds, runs nothing.
TEST_F(SignIn, TheStartersFinishRunsOnce) {
  std::vector<std::pair<std::string, std::string>> seen;  // the state, the error ("" for success)
  auto note = [&seen](const std::string& state, const base::Status& st) {
    seen.emplace_back(state, st.ok() ? "" : st.error().Message());
  };
  const std::string cb = "http://127.0.0.1:1/_velmont/oauth/callback";
  const std::string stale =
      "This authorization link was already used or has expired: connect lumbra again from Settings";
  auto good = StartOAuth(deadline(), fake->url(), cb, note);
  ASSERT_TRUE(good.ok()) << good.error().Message();
  http::Values back = queryOf(followAuthorize(good->URL));
  ASSERT_TRUE(FinishOAuth(deadline(), back.Get("state"), back.Get("code"), "").second.ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{good->State, ""}}));
  EXPECT_FALSE(FinishOAuth(deadline(), back.Get("state"), back.Get("code"), "").second.ok());
  EXPECT_FALSE(FinishOAuth(deadline(), "lumbra.unknown", "c", "").second.ok());
  EXPECT_EQ(seen.size(), 1u);

  auto denied = StartOAuth(deadline(), fake->url(), cb, note);
  ASSERT_TRUE(denied.ok());
  (void)FinishOAuth(deadline(), denied->State, "", "access_denied");  // its outcome is what note records
  auto late = StartOAuth(deadline(), fake->url(), cb, note);
  ASSERT_TRUE(late.ok());
  clock.Advance(15min + 1s);
  (void)FinishOAuth(deadline(), late->State, "c", "");
  EXPECT_EQ(seen,
            (std::vector<std::pair<std::string, std::string>>{
                {good->State, ""}, {denied->State, "lumbra didn't authorize: access_denied"}, {late->State, stale}}));
}

TEST_F(SignIn, RefusedAndStaleSignIns) {
  // The platform says no.
  fake->State({{"deny", "access_denied"}});
  auto start = StartOAuth(deadline(), fake->url(), "http://127.0.0.1:1/_velmont/oauth/callback");
  ASSERT_TRUE(start.ok()) << start.error().Message();
  http::Values back = queryOf(followAuthorize(start->URL));
  EXPECT_EQ(back.Get("error"), "access_denied");
  auto [host, st] = FinishOAuth(deadline(), back.Get("state"), back.Get("code"), back.Get("error"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(host, fake->url());
  EXPECT_EQ(st.error().Message(), "lumbra didn't authorize: access_denied");
  EXPECT_FALSE(Connected(fake->url()));

  // A sign-in finished more than 15 minutes after its start is refused.
  fake->State({{"deny", ""}});
  start = StartOAuth(deadline(), fake->url(), "http://127.0.0.1:1/_velmont/oauth/callback");
  ASSERT_TRUE(start.ok());
  back = queryOf(followAuthorize(start->URL));
  clock.Advance(15min + 1s);
  auto [late, st2] = FinishOAuth(deadline(), back.Get("state"), back.Get("code"), "");
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().Message(),
            "This authorization link was already used or has expired: connect lumbra again from Settings");
  EXPECT_EQ(fake->Grants("authorization_code"), 0);
  EXPECT_FALSE(Connected(fake->url()));

  // A refused registration names the host and the answer.
  fake->Fault({{"path", "/api/oauth/register"}, {"status", 500}, {"body", "down"}});
  ASSERT_TRUE(Disconnect(fake->url()).ok());
  ASSERT_TRUE(base::WriteFileAtomic(oauthPath(fake->url()), "{}", 0600).ok());  // no registration on file
  auto refused = StartOAuth(deadline(), fake->url(), "https://app.example/cb");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "Registering the client on " + fake->url() + " failed: HTTP 500 down");
}

TEST_F(SignIn, ConnectionsScopeOnlyOnTheMainRegion) {
  auto r = StartConnectionsOAuth(deadline(), fake->url(), "http://127.0.0.1:1/cb");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "connections preview is only available on " + brand::WithoutScheme(BuiltinHost()));
  EXPECT_EQ(fake->Count("/api/oauth/register"), 0);
}

class Refresh : public SignIn {
 protected:
  // A signed-in file whose access token has `left` before it expires.
  void expiring(std::chrono::seconds left, const std::string& refresh = "rt-seed") {
    fake->State({{"tokens", bj::array{bj::object{{"refresh", refresh}, {"client_id", "c-seed"}}}}});
    putToken(fake->url(), {{"access_token", "at-old"}, {"refresh_token", refresh}, {"expiry", expiryIn(left)}});
  }
};

TEST_F(Refresh, SixtySecondsAheadAndAnswersWithoutExpiry) {
  expiring(61s);
  EXPECT_EQ(*ReadToken(fake->url()), "at-old");
  EXPECT_EQ(fake->Grants("refresh_token"), 0);

  expiring(60s);
  auto tok = ReadToken(fake->url());
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_NE(*tok, "at-old");
  EXPECT_EQ(fake->Grants("refresh_token"), 1);
  const bj::value sent = fake->Last("/api/oauth/token");
  http::Values form = http::Values::Parse(std::string(sent.at("body").as_string()));
  EXPECT_EQ(form.Get("grant_type"), "refresh_token");
  EXPECT_EQ(form.Get("refresh_token"), "rt-seed");
  EXPECT_EQ(form.Get("client_id"), "c-seed");
  EXPECT_EQ(form.Get("resource"), fake->url() + "/api");
  // The refreshed token is used until it nears expiry (the fake gives an hour).
  EXPECT_EQ(*ReadToken(fake->url()), *tok);
  EXPECT_EQ(fake->Grants("refresh_token"), 1);
  EXPECT_EQ(fileOf(fake->url()).at("refresh_token"), "rt-seed");  // kept: the answer had none

  // An answer without expires_in expires at once: every call refreshes again.
  fake->State({{"expires_in", nullptr}});
  expiring(0s);
  ASSERT_TRUE(ReadToken(fake->url()).ok());
  ASSERT_TRUE(ReadToken(fake->url()).ok());
  EXPECT_EQ(fake->Grants("refresh_token"), 3);
}

// A status answer reads the token file once for all its calls
// (platform::Changes::Moment); a refresh in it writes the file, and the
// answer's later calls take the new token instead of refreshing again with
// the copy from before.
TEST_F(Refresh, ARefreshInsideOneMomentIsSentOnce) {
  expiring(30s);
  platform::Changes::Moment moment;
  auto first = ReadToken(fake->url());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_NE(*first, "at-old");
  auto again = ReadToken(fake->url());
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fake->Grants("refresh_token"), 1);
}

TEST_F(Refresh, RefusedRefreshTokenSignsTheHostOut) {
  putToken(fake->url(), {{"access_token", "at-old"},
                         {"refresh_token", "rt-gone"},
                         {"expiry", expiryIn(10s)},
                         {"client_redirect", "https://app.example/cb"}});
  auto tok = ReadToken(fake->url());
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(base::Is(tok.error(), ErrReconnectRequired()));
  EXPECT_EQ(tok.error().Message(), "lumbra: reconnect required");
  bj::object f = fileOf(fake->url());
  EXPECT_EQ(f.at("host").as_string(), fake->url());
  EXPECT_EQ(f.at("client_id"), "c-seed");
  EXPECT_EQ(f.at("client_redirect"), "https://app.example/cb");
  EXPECT_FALSE(f.contains("access_token"));
  EXPECT_FALSE(f.contains("refresh_token"));
  EXPECT_TRUE(base::Is(ReadToken(fake->url()).error(), ErrNotConnected()));

  // Another failure leaves the file as it was.
  expiring(10s);
  fake->Fault({{"path", "/api/oauth/token"}, {"status", 503}, {"body", "busy"}});
  tok = ReadToken(fake->url());
  ASSERT_FALSE(tok.ok());
  EXPECT_EQ(tok.error().Message(), "lumbra OAuth: HTTP 503: busy");
  EXPECT_EQ(fileOf(fake->url()).at("access_token"), "at-old");
}

TEST_F(Refresh, StaticAndUnusableFiles) {
  struct Case {
    const char* name;
    bj::object file;
    const char* want;  // the token, or empty for ErrNotConnected
    bool connected;
  };
  const Case cases[] = {
      {"static", {{"access_token", "pat-1"}, {"static", true}}, "pat-1", true},
      {"static without a token", {{"access_token", ""}, {"static", true}}, "", false},
      {"no refresh token", {{"access_token", "at-x"}, {"expiry", "2999-01-01T00:00:00Z"}}, "", false},
      {"zero expiry, no tokens", {{"expiry", "0001-01-01T00:00:00Z"}}, "", false},
  };
  for (const Case& c : cases) {
    putToken(fake->url(), c.file);
    auto tok = ReadToken(fake->url());
    if (*c.want) {
      ASSERT_TRUE(tok.ok()) << c.name;
      EXPECT_EQ(*tok, c.want) << c.name;
    } else {
      ASSERT_FALSE(tok.ok()) << c.name;
      EXPECT_TRUE(base::Is(tok.error(), ErrNotConnected())) << c.name;
    }
    EXPECT_EQ(Connected(fake->url()), c.connected) << c.name;
  }
  // Not JSON, and no file at all.
  ASSERT_TRUE(base::WriteFileAtomic(oauthPath(fake->url()), "{", 0600).ok());
  EXPECT_TRUE(base::Is(ReadToken(fake->url()).error(), ErrNotConnected()));
  EXPECT_TRUE(Disconnect(fake->url()).ok());
  EXPECT_TRUE(base::Is(ReadToken("http://127.0.0.9:1").error(), ErrNotConnected()));
  EXPECT_EQ(fake->Count("/api/oauth/token"), 0);

  // StoreStaticToken replaces the whole file; Disconnect keeps the registration.
  putToken(fake->url(), {{"client_redirect", "https://app.example/cb"}, {"refresh_token", "r"}});
  ASSERT_TRUE(StoreStaticToken(fake->url(), "pat-2").ok());
  EXPECT_EQ(fileOf(fake->url()), (bj::object{{"host", fake->url()},
                                             {"client_id", ""},
                                             {"access_token", "pat-2"},
                                             {"expiry", "0001-01-01T00:00:00Z"},
                                             {"static", true}}));
  putToken(fake->url(), {{"client_redirect", "https://app.example/cb"},
                         {"refresh_token", "r"},
                         {"access_token", "a"},
                         {"scope", "s"},
                         {"expiry", expiryIn(100s)}});
  ASSERT_TRUE(Disconnect(fake->url()).ok());
  EXPECT_EQ(fileOf(fake->url()), (bj::object{{"host", fake->url()},
                                             {"client_id", "c-seed"},
                                             {"expiry", "0001-01-01T00:00:00Z"},
                                             {"client_redirect", "https://app.example/cb"}}));
}

TEST_F(Refresh, LockWaitEndsWithTheCallsLimit) {
  expiring(10s);
  auto held = platform::FileLock::Lock(deadline(), oauthPath(fake->url()) + ".lock");
  ASSERT_TRUE(held.ok());
  auto tok = readTokenWithin(base::Context::WithTimeout(base::Context::Background(), 300ms), fake->url());
  ASSERT_FALSE(tok.ok());
  EXPECT_TRUE(base::Is(tok.error(), base::Kind::kTimeout)) << tok.error().Message();
  EXPECT_EQ(fake->Grants("refresh_token"), 0);
}

TEST_F(Refresh, TwoProcessesAtOnceSendOneRefresh) {
  // 30 s before expiry (the probes use the real clock), the token answer 1 s late.
  UseClockForTest(nullptr);
  fake->State({{"tokens", bj::array{bj::object{{"refresh", "rt-seed"}, {"client_id", "c-seed"}}}}});
  putToken(fake->url(), {{"access_token", "at-old"},
                         {"refresh_token", "rt-seed"},
                         {"expiry", base::RFC3339Nano(std::chrono::system_clock::now() + 30s, false)}});
  fake->Fault({{"path", "/api/oauth/token"}, {"delay_ms", 1000}, {"times", 2}});
  std::vector<std::unique_ptr<platform::Process>> probes;
  for (int i = 0; i < 2; i++) {
    platform::Command cmd(TOKEN_PROBE, {fake->url()});
    cmd.out = platform::Stdio::kPipe;
    auto p = platform::RealLauncher().Start(cmd);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    probes.push_back(std::move(*p));
  }
  std::vector<std::string> printed;
  for (auto& p : probes) {
    base::FdReader r(std::move(p->Stdout()));
    auto out = base::ReadAllFrom(r);
    auto st = p->Wait(deadline());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->code, 0) << (out.ok() ? *out : "");
    printed.push_back(out.ok() ? *out : "");
  }
  EXPECT_EQ(printed[0], printed[1]);
  EXPECT_EQ(printed[0].rfind("token at-", 0), 0u) << printed[0];
  EXPECT_EQ(fake->Grants("refresh_token"), 1);
}

}  // namespace
}  // namespace pelmar::lumbra
