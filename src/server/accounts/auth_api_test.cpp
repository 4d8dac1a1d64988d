// The auth/ API and request authentication of a server deployment, through
// the whole request chain of a core over a temporary data folder.
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include "accounts/store.h"
#include "auth/user.h"
#include "base/json.h"
#include "nodes/registry.h"
#include "server/accounts/accounts.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "testkit/file.h"

namespace pelmar::server::accounts {
namespace {

namespace bj = boost::json;
using testing::TestServer;

// The account helpers below use this password; several tests repeat it literally inside their JSON
// bodies, so the two have to change together.
constexpr const char* kPassword = "correct horse";

// When set, the handler below keeps each request's context here, as work a
// request starts may keep it after the answer.
std::vector<base::Context>* keptContexts = nullptr;

// A handler that answers who the request is.
void whoami(const Server&, http::ResponseWriter& w, http::Request& r, const std::string&) {
  // The copy is taken inside the handler, while the chain's mark for the account is still on the
  // context.
  if (keptContexts) keptContexts->push_back(r.ctx);
  const auth::User* u = auth::UserOf(r);
  // An anonymous request that gets this far answers with a null user and an empty role, which
  // tells it apart from one the chain refused.
  writeJSON(w, bj::object{{"user", u ? bj::value(u->id) : bj::value()}, {"role", u ? u->role : ""}});
}

// body stays null when the text isn't JSON, as with the plain refusals. cookie holds the whole
// Set-Cookie value, attributes included; sessionOf takes the token out of it.
struct Answer {
  int status = 0;
  bj::value body;
  std::string text;
  std::string cookie;
  std::string location;
};

// Each test gets a server of its own with a fresh data folder. Since whoami stands in for the
// listed handlers, a status of 200 means that the chain let the request through, and the body
// shows which account it settled on.
class AuthAPI : public ::testing::Test {
 protected:
  // ownStatus keeps the core's own status answer instead of whoami.
  explicit AuthAPI(bool server = true, bool ownStatus = false)
      : ts(
            [ownStatus](Registry& r) {
              registerAccounts(r);
              if (ownStatus) registerCore(r);
              // This loop runs last so that whoami replaces what was registered before it. With
              // ownStatus the status entry is left out and the core's handler stays. The names are
              // compared as string_view, by content, as comparing the pointers would not be
              // reliable.
              for (const char* name : {kApiStatus, kApiDB, kApiLLMUpdate, kApiLLMGet, kApiRemoteProjects, kApiNodePAT,
                                       kApiSetupGet, kApiLocalRun})
                if (!ownStatus || std::string_view(name) != kApiStatus) r.api[name] = whoami;
            },
            [server](config::Config& cfg) { cfg.Server = server; }) {
    // call names p1 in its project header, so the project has to be ready before the first
    // request.
    if (ts.s.CorePtr()) ts.readyProject("p1");
  }

  // One request through the chain; headers given as name, value pairs.
  Answer call(const std::string& method, const std::string& target, const std::string& body = "",
              std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
    http::Request r = testing::apiRequest(method, target, body);
    r.header.Set("X-Pelmar-Project", "p1");
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    http::Recorder w = ts.serve(std::move(r));
    Answer a;
    a.status = w.code();
    a.text = w.body();
    auto v = base::json::Parse(w.body());
    // A text that doesn't parse isn't a failure here, since some answers are plain text; such
    // tests look at text instead.
    if (v.ok()) a.body = *v;
    a.cookie = w.sentHeader().Get("Set-Cookie");
    a.location = w.sentHeader().Get("Location");
    return a;
  }
  Answer api(const std::string& method, const std::string& path, const std::string& body = "",
             std::initializer_list<std::pair<const char*, std::string>> headers = {}) {
    return call(method, "/_velmont/api/" + path, body, headers);
  }

  // The session token of a Set-Cookie value.
  static std::string sessionOf(const std::string& cookie) {
    // Exactly 64 hex digits have to follow the name, so a cleared cookie or an empty value yields
    // "".
    std::smatch m;
    return std::regex_search(cookie, m, std::regex("pelmar_session=([0-9a-f]{64})")) ? m[1].str() : "";
  }

  std::string setupCode() const { return ts.s.SetupCode(); }
  std::string cliToken() const { return std::string(base::TrimSpace(testkit::ReadFile(ts.dir / "cli-token"))); }

  // The first admin, signed in: its session token.
  std::string admin() {
    // Works once per server: after the first admin exists, setup is refused.
    Answer a =
        api("POST", "auth/setup",
            R"({"name":"root","password":")" + std::string(kPassword) + R"(","setup_code":")" + setupCode() + "\"}");
    // EXPECT and not ASSERT, because ASSERT_* returns without a value and so can't be used in a
    // function that returns one.
    EXPECT_EQ(a.status, 200) << a.text;
    return sessionOf(a.cookie);
  }
  // A further account of the role, signed in: its session token and id.
  std::pair<std::string, std::string> account(const std::string& adminSession, const std::string& name,
                                              const std::string& role) {
    // Takes the same two steps as a person would: the admin creates an invite, then the newcomer
    // accepts it without any cookie. The secret exists only inside the link, hence the cut after
    // "invite=", which is 7 characters long.
    Answer inv =
        api("POST", "auth/invites", R"({"role":")" + role + "\"}", {{"Cookie", "pelmar_session=" + adminSession}});
    EXPECT_EQ(inv.status, 200) << inv.text;
    const std::string url(inv.body.at("url").as_string());
    const std::string secret = url.substr(url.find("invite=") + 7);
    Answer in = api("POST", "auth/invite/accept",
                    R"({"token":")" + secret + R"(","name":")" + name + R"(","password":")" + kPassword + "\"}");
    EXPECT_EQ(in.status, 200) << in.text;
    return {sessionOf(in.cookie), std::string(in.body.at("user").at("id").as_string())};
  }
  // Shaped like one entry of the header list that call takes, so it can stand beside others such
  // as a bearer token.
  static std::pair<const char*, std::string> cookie(const std::string& session) {
    return {"Cookie", "pelmar_session=" + session};
  }

  TestServer ts;
};

// The same fixture with cfg.Server false.
class SingleComputer : public AuthAPI {
 protected:
  SingleComputer() : AuthAPI(false) {}
};

// Keeps the real status handler, because these tests are about what that handler keeps between
// requests; whoami would answer afresh each time and show nothing.
class StatusOfAccounts : public AuthAPI {
 protected:
  StatusOfAccounts() : AuthAPI(true, true) {}
};

// The status answer is kept between requests, but each request's answer
// names its own account, as it stands at that request.
TEST_F(StatusOfAccounts, EachAnswerNamesTheAccountOfItsRequest) {
  const std::string root = admin();
  const auto [mia, miaID] = account(root, "mia", "member");
  auto userOf = [&](const std::string& session) {
    Answer a = api("GET", "status", "", {cookie(session)});
    EXPECT_EQ(a.status, 200) << a.text;
    return a.body.is_object() ? a.body.at("user") : bj::value();
  };
  // The first round may fill whatever is kept, and the second reads it. Alternating between the
  // two accounts would show an answer kept for one being handed to the other.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(userOf(root).at("name"), "root");
    EXPECT_EQ(userOf(root).at("role"), "admin");
    EXPECT_EQ(userOf(mia).at("name"), "mia");
    EXPECT_EQ(userOf(mia).at("role"), "member");
  }
  ASSERT_EQ(api("PATCH", "auth/users/" + miaID, R"({"role":"viewer"})", {cookie(root)}).status, 200);
  // No wait and no new sign-in: the very next answer on the same session has to show the new role.
  EXPECT_EQ(userOf(mia).at("role"), "viewer");
  EXPECT_EQ(userOf(root).at("role"), "admin");

  // Apart from its user, the answer is the same for both.
  Answer a = api("GET", "status", "", {cookie(root)}), b = api("GET", "status", "", {cookie(mia)});
  // as_object throws on any other kind of value, so the test stops here with a readable failure
  // first.
  ASSERT_TRUE(a.body.is_object() && b.body.is_object());
  a.body.as_object().erase("user");
  b.body.as_object().erase("user");
  EXPECT_EQ(a.body, b.body);
}

// The kept status answer and the store's lookups never outlive a change: a
// session and a token in use just before each change answer for the account
// as it stands right after it.
TEST_F(StatusOfAccounts, NoAnswerOutlivesAChangeOfItsAccount) {
  const std::string root = admin();
  // Each row makes one change and gives the status that the account's session and its token must
  // get afterwards. Sign-out ends the session but not the token, token deletion the reverse, a
  // role change neither, and removal both.
  struct {
    const char* change;
    // The request that makes the change; the account's session, token id and
    // account id fill in.
    std::function<Answer(const std::string& session, const std::string& tokenID, const std::string& id)> apply;
    int sessionStatus, tokenStatus;
    const char* role;  // of the answers that still name the account
  } cases[] = {
      {"sign-out", [this](auto& session, auto&, auto&) { return api("POST", "auth/logout", "", {cookie(session)}); },
       401, 200, "member"},
      {"token deletion",
       [this](auto& session, auto& tokenID, auto&) {
         return api("DELETE", "auth/tokens/" + tokenID, "", {cookie(session)});
       },
       200, 401, "member"},
      {"role change",
       [this, &root](auto&, auto&, auto& id) {
         return api("PATCH", "auth/users/" + id, R"({"role":"viewer"})", {cookie(root)});
       },
       200, 200, "viewer"},
      {"account removal",
       [this, &root](auto&, auto&, auto& id) { return api("DELETE", "auth/users/" + id, "", {cookie(root)}); }, 401,
       401, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // Each row works on a new account, mia0 to mia3, because a row may leave its account signed
    // out or removed.
    const auto [session, id] = account(root, "mia" + std::to_string(n++), "member");
    Answer made = api("POST", "auth/tokens", R"({"name":"laptop"})", {cookie(session)});
    ASSERT_EQ(made.status, 200) << made.text;
    const std::pair<const char*, std::string> bearer{"Authorization",
                                                     "Bearer " + std::string(made.body.at("token").as_string())};
    // Both credentials are used twice before the change, so that any lookup or answer that can be
    // kept has been kept and used by then.
    for (int i = 0; i < 2; ++i)
      for (const auto& h : {cookie(session), bearer}) ASSERT_EQ(api("GET", "status", "", {h}).status, 200);
    Answer changed = c.apply(session, std::string(made.body.at("item").at("id").as_string()), id);
    ASSERT_EQ(changed.status, 200) << changed.text;
    // The pairs hold the credential and its expected status; h.first, the header's name, tells the
    // two apart in a failure message.
    for (const auto& [h, want] : {std::pair{cookie(session), c.sessionStatus}, std::pair{bearer, c.tokenStatus}}) {
      SCOPED_TRACE(h.first);
      Answer a = api("GET", "status", "", {h});
      EXPECT_EQ(a.status, want) << a.text;
      // After a 401 there is no user to compare, which is why the removal row can leave its role
      // empty.
      if (want == 200 && a.status == 200) {
        EXPECT_EQ(a.body.at("user").at("id"), bj::value(id));
        EXPECT_EQ(a.body.at("user").at("role"), c.role);
      }
    }
  }
}

// A request leaves the chain with the context it came with, unmarked and
// held by nobody else, so that its connection can give that context to the
// next request, which may be someone else's or anonymous.
TEST_F(AuthAPI, ARequestLeavesWithItsOwnContext) {
  const std::string root = admin();
  http::Request r = testing::apiRequest("GET", "/_velmont/api/db/x");
  r.header.Set("X-Pelmar-Project", "p1");
  r.header.Set("Cookie", "pelmar_session=" + root);
  const base::Context own = base::Context::WithCancel(base::Context::Background());
  r.ctx = own;
  http::Recorder w;
  // The handler is called directly and not through ts.serve, which takes the request over; r has
  // to remain here so that its context can be looked at afterwards.
  ts.s.Handler()(w, r);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_NE(w.body().find("\"role\":\"admin\""), std::string::npos) << w.body();
  EXPECT_TRUE(r.ctx == own);
  // The chain marks the context with the account while the handler runs; a mark left behind would
  // make the connection's next request look signed in as root.
  EXPECT_EQ(auth::UserOf(r), nullptr);
  // The two holders are own and r.ctx. A copy kept anywhere in the chain would be a third and fail
  // this.
  EXPECT_TRUE(own.HeldOnlyBy(2));
}

// A context kept past its answer goes on naming its own account, as it stood
// then, while the same thread serves other accounts and changes of them.
TEST_F(AuthAPI, AKeptContextKeepsItsAccount) {
  const std::string root = admin();
  const auto [mia, miaID] = account(root, "mia", "member");
  Answer made = api("POST", "auth/tokens", R"({"name":"laptop"})", {cookie(mia)});
  ASSERT_EQ(made.status, 200) << made.text;
  const std::pair<const char*, std::string> bearer{"Authorization",
                                                   "Bearer " + std::string(made.body.at("token").as_string())};
  std::vector<base::Context> kept;
  // Resets the global when the test ends, also when an ASSERT returns early. Without that, whoami
  // in a later test would push into a vector that no longer exists.
  struct keeping {
    explicit keeping(std::vector<base::Context>* to) { keptContexts = to; }
    ~keeping() { keptContexts = nullptr; }
  } keepingNow(&kept);
  // Only the status requests reach whoami, so the PATCH and the DELETE add nothing to kept. The
  // four entries are mia by cookie, mia by token, root, and mia again after the role change.
  ASSERT_EQ(api("GET", "status", "", {cookie(mia)}).status, 200);
  ASSERT_EQ(api("GET", "status", "", {bearer}).status, 200);
  ASSERT_EQ(api("GET", "status", "", {cookie(root)}).status, 200);
  ASSERT_EQ(api("PATCH", "auth/users/" + miaID, R"({"role":"viewer"})", {cookie(root)}).status, 200);
  ASSERT_EQ(api("GET", "status", "", {cookie(mia)}).status, 200);
  ASSERT_EQ(api("DELETE", "auth/users/" + miaID, "", {cookie(root)}).status, 200);
  const std::pair<const char*, const char*> want[] = {
      {"mia", "member"}, {"mia", "member"}, {"root", "admin"}, {"mia", "viewer"}};
  ASSERT_EQ(kept.size(), std::size(want));
  for (size_t i = 0; i < kept.size(); ++i) {
    SCOPED_TRACE(i);
    http::Request r = http::NewRequest("GET", "/");
    // A blank request serves just to carry the kept context to UserOf. By now mia's account is
    // deleted, yet her entries still have to name her with the role of their own moment.
    r.ctx = kept[i];
    const auth::User* u = auth::UserOf(r);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->name, want[i].first);
    EXPECT_EQ(u->role, want[i].second);
  }
}

// Whether the platform's account sign-in is offered follows each request's
// address: only HTTPS or this machine's own address can take the return.
TEST_F(StatusOfAccounts, TheSignInOffersFollowTheRequestsAddress) {
  const std::string root = admin();
  // The first row comes back as the fourth, after two that allow the sign-in, so an offer kept
  // from an earlier request would show up there. The last row requires the protocol in lower case.
  struct Case {
    const char* host;
    const char* proto;
    bool oauth;
  } cases[] = {
      {"10.0.0.5:8080", "", false}, {"10.0.0.5:8080", "https", true},  {"127.0.0.1:7799", "", true},
      {"10.0.0.5:8080", "", false}, {"10.0.0.5:8080", "HTTPS", false},
  };
  for (const Case& c : cases) {
    // Built by hand because call has no way to set the host.
    http::Request r = testing::apiRequest("GET", "/_velmont/api/status");
    r.host = c.host;
    r.header.Set("X-Pelmar-Project", "p1");
    r.header.Set("Cookie", "pelmar_session=" + root);
    // An empty proto means that the header is absent, not that it is sent empty.
    if (*c.proto) r.header.Set("X-Forwarded-Proto", c.proto);
    http::Recorder w = ts.serve(std::move(r));
    auto v = base::json::Parse(w.body());
    ASSERT_TRUE(v.ok() && v->is_object()) << w.body();
    EXPECT_EQ(v->at("lumbra_oauth"), c.oauth) << c.host << " " << c.proto;
  }
}

TEST_F(SingleComputer, EveryAuthPathAnswersServerFalse) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "auth/me"},
                                                                                     {"POST", "auth/setup"},
                                                                                     {"POST", "auth/login"},
                                                                                     {"DELETE", "auth/users/u1"},
                                                                                     {"GET", "auth/no-such-thing"}}) {
    // The list includes a path that doesn't exist, since the answer is given before any routing:
    // it gets 200 like the others and not 404.
    Answer a = api(method, path, "{}");
    EXPECT_EQ(a.status, 200) << method << " " << path;
    EXPECT_EQ(a.text, "{\"server\":false}\n") << method << " " << path;
  }
  // None of these requests may leave an account file behind, not even the setup.
  EXPECT_FALSE(std::filesystem::exists(ts.dir / "users.json"));
}

TEST_F(AuthAPI, TheFirstAdminNeedsTheSetupCode) {
  // accountsOf is dereferenced further down, so the test ends here if the server has no core.
  ASSERT_TRUE(ts.s.CorePtr());
  Answer me = api("GET", "auth/me");
  // The text is compared as a whole, which fixes the order of the members and also shows that an
  // anonymous caller gets no user.
  EXPECT_EQ(me.text, "{\"server\":true,\"setup_required\":true,\"setup_code_required\":true}\n");

  // Missing or wrong codes: 403 saying where the code is, and no account.
  for (const std::string code : {"", "0123456789abcdef"}) {
    Answer a = api("POST", "auth/setup", R"({"name":"root","password":"correct horse","setup_code":")" + code + "\"}");
    EXPECT_EQ(a.status, 403) << code;
    EXPECT_NE(a.text.find("setup-code"), std::string::npos) << a.text;
    EXPECT_EQ(a.cookie, "");
  }
  // A refused setup must leave the store empty, or the real first admin would be turned away.
  EXPECT_TRUE(accountsOf(ts.s)->Empty());

  // The key is spelled Setup_Code on purpose: member names are matched without regard to case.
  Answer a =
      api("POST", "auth/setup", R"({"name":"root","password":"correct horse","Setup_Code":")" + setupCode() + "\"}");
  ASSERT_EQ(a.status, 200) << a.text;
  // Max-Age counts seconds: 30 days of 86400 s make 2592000. There is no Secure attribute, because
  // this request carries no HTTPS header.
  EXPECT_TRUE(std::regex_match(a.cookie, std::regex("pelmar_session=[0-9a-f]{64}; Path=/; Max-Age=2592000; "
                                                    "HttpOnly; SameSite=Lax")))
      << a.cookie;
  EXPECT_EQ(a.body.at("user").at("role"), "admin");
  EXPECT_FALSE(a.body.at("user").as_object().contains("hash"));
  // The code has done its work once an admin exists, so its file goes away with the setup.
  EXPECT_FALSE(std::filesystem::exists(ts.dir / "setup-code"));

  me = api("GET", "auth/me", "", {cookie(sessionOf(a.cookie))});
  EXPECT_EQ(me.body.at("setup_required"), false);
  EXPECT_FALSE(me.body.as_object().contains("setup_code_required"));
  EXPECT_EQ(me.body.at("user").at("name"), "root");
  EXPECT_EQ(me.body.at("backend"), true);

  Answer again =
      api("POST", "auth/setup", R"({"name":"other","password":"correct horse","setup_code":")" + setupCode() + "\"}");
  // 400 and not 403: the existing admin is the reason, not the code, so storeFail ends in its
  // general branch.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body.at("error"), "An admin already exists; please sign in");
  EXPECT_EQ(again.cookie, "");
}

TEST_F(AuthAPI, TheCommandLineSetsUpWithoutTheCode) {
  // The header alone identifies the command line, so the body can do without setup_code and
  // handleAuth calls Setup instead of SetupWithCode.
  Answer a =
      api("POST", "auth/setup", R"({"name":"root","password":"correct horse"})", {{"X-Pelmar-Token", cliToken()}});
  ASSERT_EQ(a.status, 200) << a.text;
  Answer me = api("GET", "auth/me", "", {{"X-Pelmar-Token", cliToken()}});
  EXPECT_EQ(me.body.at("user").at("id"), "cli");
  EXPECT_EQ(me.body.at("user").at("role"), "admin");
  EXPECT_EQ(me.body.at("backend"), true);
  // A wrong secret is no error by itself: the request is anonymous.
  EXPECT_EQ(api("GET", "status", "", {{"X-Pelmar-Token", cliToken() + "0"}}).status, 401);
  // whoami gives the bare id, so user is a string here and not the object that auth/me returns.
  EXPECT_EQ(api("GET", "status", "", {{"X-Pelmar-Token", cliToken()}}).body.at("user"), "cli");
}

TEST_F(AuthAPI, TheSessionCookieIsSecureOnlyOverHTTPS) {
  std::string body = R"({"name":"root","password":"correct horse","setup_code":")" + setupCode() + "\"}";
  ASSERT_EQ(api("POST", "auth/setup", body).status, 200);
  // Only the exact text "https" turns the attribute on; other spelling or a trailing blank counts
  // as plain HTTP.
  struct {
    const char* proto;
    bool secure;
  } cases[] = {{"https", true}, {"HTTPS", false}, {"http", false}, {"https ", false}};
  for (const auto& c : cases) {
    // Each row signs in anew, because the attribute is decided when the cookie is made.
    Answer a =
        api("POST", "auth/login", R"({"name":"root","password":"correct horse"})", {{"X-Forwarded-Proto", c.proto}});
    ASSERT_EQ(a.status, 200) << a.text;
    EXPECT_EQ(a.cookie.find("; Secure") != std::string::npos, c.secure) << c.proto << ": " << a.cookie;
  }
}

TEST_F(AuthAPI, AProgramSignsInForATokenThatStandsForItsAccount) {
  const std::string session = admin();
  Answer t = api("POST", "auth/token", R"({"name":"root","password":"correct horse","label":"  "})");
  ASSERT_EQ(t.status, 200) << t.text;
  // A program receives its credential in the body, so no cookie may come with it.
  EXPECT_EQ(t.cookie, "");
  const std::string pat(t.body.at("token").as_string());
  EXPECT_TRUE(std::regex_match(pat, std::regex("pelmar_pat_[0-9a-f]{48}"))) << pat;
  EXPECT_EQ(t.body.at("backend"), true);
  // The sign-in's session did not stay.
  const std::string sessions = testkit::ReadFile(ts.dir / "sessions.json");
  EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '{'), 2) << sessions;  // the file and the admin's one

  Answer list = api("GET", "auth/tokens", "", {{"Authorization", "Bearer " + pat}});
  ASSERT_EQ(list.status, 200) << list.text;
  // The label sent was two blanks, so the default name appears in the list.
  EXPECT_EQ(list.body.at("tokens").as_array().at(0).at("name"), "pelmar login");
  EXPECT_EQ(api("GET", "status", "", {{"Authorization", "Bearer " + pat}}).body.at("role"), "admin");

  // A valid cookie with an invalid bearer is anonymous.
  Answer mixed =
      api("GET", "db/x", "", {cookie(session), {"Authorization", "Bearer pelmar_pat_" + std::string(48, '0')}});
  EXPECT_EQ(mixed.status, 401);
  EXPECT_EQ(mixed.text, "{\"error\":\"Please sign in first\",\"login_required\":true}\n");
  // The same cookie works by itself, so the 401 above came from the bearer token: a token that is
  // sent decides, and the cookie isn't tried after it.
  EXPECT_EQ(api("GET", "db/x", "", {cookie(session)}).status, 200);

  // Wrong credentials: 401.
  Answer wrong = api("POST", "auth/token", R"({"name":"root","password":"nope nope"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body.at("error"), "Wrong name or password");
}

TEST_F(AuthAPI, AnonymousRequestsAreRefusedByKind) {
  // The returned session is dropped on purpose, so that every request below is anonymous.
  admin();
  // A page load under files/ is sent to the start page, where one can sign in, while the same path
  // fetched by other means gets 401. API paths answer 401 even to a page load.
  struct {
    const char* target;
    const char* dest;
    int status;
    const char* location;
  } cases[] = {
      {"/_velmont/files/x", "document", 302, "/"},
      {"/_velmont/files/x", "", 401, ""},
      {"/_velmont/img?u=http://x", "", 401, ""},
      {"/_velmont/mcp", "", 401, ""},
      {"/_velmont/api/status", "document", 401, ""},
      // Dot segments are resolved before the paths are judged.
      {"/_velmont/assets/../api/db/x", "", 401, ""},
      {"/_pelmar/api/auth/../db/x", "", 401, ""},
      {"/_velmont/x/../files/a", "", 401, ""},
  };
  for (const auto& c : cases) {
    Answer a = call(c.target[8] == 'm' && std::string(c.target) == "/_velmont/mcp" ? "POST" : "GET", c.target, "",
                    {{"Sec-Fetch-Dest", c.dest}});
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.text;
    EXPECT_EQ(a.location, c.location) << c.target;
  }
  // The plain refusal is text, not JSON.
  Answer files = call("GET", "/_velmont/files/x");
  EXPECT_EQ(files.text, "Please sign in first\n");
  // A navigation outside the service's own paths loads without a user.
  EXPECT_NE(call("GET", "/", "", {{"Sec-Fetch-Dest", "document"}}).status, 401);
  // The same address without the navigation header is refused, so it is the kind of request that
  // decides and not the path.
  EXPECT_EQ(call("GET", "/", "").status, 401);
}

TEST_F(AuthAPI, RolesDecideBeforeTheHandler) {
  const std::string root = admin();
  auto [member, memberID] = account(root, "mia", "member");
  auto [viewer, viewerID] = account(root, "vic", "viewer");
  // The rows pair reading with changing for each role. A viewer may read and may use local/run,
  // but other POSTs are refused, even auth/login, which an anonymous caller may send.
  struct {
    std::string session;
    const char* method;
    const char* target;
    int status;
  } cases[] = {
      {member, "PUT", "/_velmont/api/settings/llm", 403},
      {member, "GET", "/_velmont/api/settings/llm", 200},
      {root, "PUT", "/_velmont/api/settings/llm", 200},
      {viewer, "GET", "/_velmont/api/db/x", 200},
      {viewer, "POST", "/_velmont/api/db/x", 403},
      {viewer, "POST", "/_velmont/api/local/run", 200},
      {viewer, "POST", "/_velmont/api/auth/login", 403},
      {member, "GET", "/_velmont/api/auth/users", 403},
      // The old prefix and dot segments do not get around the tables.
      {member, "PUT", "/_pelmar/api/settings/llm", 403},
  };
  // call and not api, because the targets spell out their prefix, which differs between rows.
  for (const auto& c : cases) {
    Answer a = call(c.method, c.target, "{}", {cookie(c.session)});
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target << " " << a.text;
    if (c.status == 403) {
      // The wording belongs to the role check, which shows that the refusal came from there and
      // not from a handler.
      EXPECT_EQ(a.body.at("error"), "Your role doesn't allow this; ask an admin");
    }
  }
  // A trick path is never served as the path it resolves to.
  Answer trick = call("PUT", "/_pelmar/api/../api/settings/llm", "{}", {cookie(member)});
  EXPECT_NE(trick.status, 200) << trick.text;
  // A role change applies to the next request.
  ASSERT_EQ(api("PATCH", "auth/users/" + memberID, R"({"role":"admin"})", {cookie(root)}).status, 200);
  // The session is the one from before the promotion, and the request is the one that got 403
  // above.
  EXPECT_EQ(call("PUT", "/_velmont/api/settings/llm", "{}", {cookie(member)}).status, 200);
}

TEST_F(AuthAPI, NodeTokensCountOnlyOnTheirThreeRoutes) {
  const std::string root = admin();
  auto [viewer, viewerID] = account(root, "vic", "viewer");
  // Nodes are created in the registry itself, as this test is about using their tokens and not
  // about handing them out.
  auto node = nodeRegistryOf(ts.s)->CreateFor("laptop", viewerID);
  ASSERT_TRUE(node.ok());
  auto ownerless = nodeRegistryOf(ts.s)->CreateFor("rack", "");
  ASSERT_TRUE(ownerless.ok());
  const std::pair<const char*, std::string> nodeHeader{"X-Pelmar-Node-Token", node->token};
  // The request counts as the node's owner, so user is the viewer's id and not the node's.
  EXPECT_EQ(api("GET", "remote/projects", "", {nodeHeader}).body.at("user"), bj::value(viewerID));
  // status isn't one of the routes that accept a node token, so the header is ignored and the
  // request is anonymous.
  EXPECT_EQ(api("GET", "status", "", {nodeHeader}).status, 401);
  // The node acts with its owner's role.
  EXPECT_EQ(api("POST", "nodes/mine/token", "{}", {nodeHeader}).status, 403);
  // Without an owner there is no account for the token to stand for, so even an accepted route
  // refuses it.
  EXPECT_EQ(api("GET", "remote/projects", "", {{"X-Pelmar-Node-Token", ownerless->token}}).status, 401);
  // An unknown node token falls through to the cookie.
  EXPECT_EQ(api("GET", "remote/projects", "", {{"X-Pelmar-Node-Token", "pelmar_node_x"}, cookie(root)}).body.at("role"),
            "admin");
}

TEST_F(AuthAPI, AdminsManageAccountsAndInvites) {
  const std::string root = admin();
  // Needed for the self-deletion further down, since admin returns only the session.
  const std::string rootID(api("GET", "auth/me", "", {cookie(root)}).body.at("user").at("id").as_string());
  auto [member, memberID] = account(root, "mia", "member");

  Answer invite = api("POST", "auth/invites", R"({"role":"viewer"})", {cookie(root), {"X-Forwarded-Proto", "https"}});
  ASSERT_EQ(invite.status, 200);
  const std::string url(invite.body.at("url").as_string());
  // The link starts with https because the request came with X-Forwarded-Proto; the secret is 40
  // hex digits.
  EXPECT_TRUE(std::regex_match(url, std::regex(R"(https://127\.0\.0\.1:7799/\?invite=[0-9a-f]{40})"))) << url;
  const std::string secret = url.substr(url.find('=') + 1);
  // Asked without a cookie, as the person invited has no account yet.
  EXPECT_EQ(api("GET", "auth/invite?token=" + secret).text, "{\"valid\":true,\"role\":\"viewer\"}\n");
  for (const std::string& bad : {std::string(), secret.substr(1), secret + "0"})
    EXPECT_EQ(api("GET", "auth/invite?token=" + bad).text, "{\"valid\":false,\"role\":\"\"}\n") << bad;
  // "owner" isn't a role, so no invite may come of it; the count of invites below would show one.
  EXPECT_EQ(api("POST", "auth/invites", R"({"role":"owner"})", {cookie(root)}).status, 400);

  Answer users = api("GET", "auth/users", "", {cookie(root)});
  ASSERT_EQ(users.status, 200);
  // Two accounts, root and mia, but one invite: mia's was used up when she accepted it, and only
  // the viewer's is still open.
  EXPECT_EQ(users.body.at("users").as_array().size(), 2u);
  EXPECT_EQ(users.body.at("invites").as_array().size(), 1u);
  EXPECT_FALSE(users.body.at("invites").as_array().at(0).as_object().contains("hash"));

  EXPECT_EQ(api("PATCH", "auth/users/" + memberID, R"({"backend":true})", {cookie(root)}).text, "{\"ok\":true}\n");
  // The member's running session sees the right at once, through the effective value that me
  // reports.
  EXPECT_EQ(api("GET", "auth/me", "", {cookie(member)}).body.at("backend"), true);
  Answer badRole = api("PATCH", "auth/users/" + memberID, R"({"role":"boss"})", {cookie(root)});
  // The role is refused as a bad value and not as a lack of permission, hence 400 and not 403.
  EXPECT_EQ(badRole.status, 400);
  EXPECT_EQ(badRole.body.at("error"), "The role must be admin, member or viewer");

  // Checked by id in the handler, before the store is asked to delete anything.
  Answer self = api("DELETE", "auth/users/" + rootID, "", {cookie(root)});
  EXPECT_EQ(self.status, 400);
  EXPECT_EQ(self.body.at("error"), "You can't delete yourself");
  EXPECT_EQ(api("DELETE", "auth/users/" + memberID, "", {cookie(root)}).status, 200);
  // The deleted account's session ends with it.
  EXPECT_EQ(api("GET", "status", "", {cookie(member)}).status, 401);

  Answer unknown = api("GET", "auth/nope", "", {cookie(root)});
  // An admin passes the role check, so this 404 comes from the end of handleAuth.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.at("error"), "No such endpoint: nope");
}

TEST_F(AuthAPI, TokensPasswordsAndSignOut) {
  const std::string root = admin();
  auto [viewer, viewerID] = account(root, "vic", "viewer");
  Answer made = api("POST", "auth/tokens", R"({"name":"My laptop"})", {cookie(viewer)});
  ASSERT_EQ(made.status, 200) << made.text;
  // Here the address begins with http, since no forwarded protocol was sent.
  EXPECT_EQ(made.body.at("server_url"), "http://127.0.0.1:7799");
  EXPECT_FALSE(made.body.at("item").as_object().contains("hash"));
  const std::string id(made.body.at("item").at("id").as_string());
  // Even an admin can't delete another account's token. The answer is that there is none, and the
  // owner's deletion afterwards shows that it was left in place.
  Answer other = api("DELETE", "auth/tokens/" + id, "", {cookie(root)});
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body.at("error"), "No such token");
  EXPECT_EQ(api("DELETE", "auth/tokens/" + id, "", {cookie(viewer)}).status, 200);

  Answer wrongOld = api("POST", "auth/password", R"({"old":"nope nope","new":"battery staple"})", {cookie(viewer)});
  // 400 and not the 401 of a failed sign-in: the caller is signed in, and handleAuth answers any
  // failure of SetPassword this way.
  EXPECT_EQ(wrongOld.status, 400);
  EXPECT_EQ(api("POST", "auth/password", R"({"old":"correct horse","new":"battery staple"})", {cookie(viewer)}).status,
            200);
  // Signing in afresh shows that the new password was stored and not merely accepted.
  EXPECT_EQ(api("POST", "auth/login", R"({"name":"vic","password":"battery staple"})").status, 200);

  Answer out = api("POST", "auth/logout", "", {cookie(viewer)});
  EXPECT_EQ(out.text, "{\"ok\":true}\n");
  // rfind with position 0 tests for a prefix, so attributes after Max-Age=0 may vary.
  EXPECT_TRUE(out.cookie.rfind("pelmar_session=; Path=/; Max-Age=0", 0) == 0) << out.cookie;
  // The old cookie is sent again on purpose: the session has to be gone on the server, not just in
  // the browser.
  EXPECT_EQ(api("GET", "status", "", {cookie(viewer)}).status, 401);
  EXPECT_EQ(api("POST", "auth/logout").status, 200) << "no cookie, still ok";
}

TEST_F(AuthAPI, HostileInputsAreRefusedCleanly) {
  const std::string root = admin();
  // A body beyond 16 KiB.
  std::string big = R"({"name":"x","password":")" + std::string(16384, 'a') + "\"}";
  // The password alone fills 16 KiB, 16384 characters, so the rest of the body takes it over the
  // limit. The JSON itself is well formed; an oversized body gets the same message as a broken
  // one.
  Answer a = api("POST", "auth/login", big);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body.at("error"), "The request body isn't valid JSON");
  // Names with control characters.
  Answer inv = api("POST", "auth/invites", R"({"role":"member"})", {cookie(root)});
  const std::string url(inv.body.at("url").as_string());
  Answer ctl =
      api("POST", "auth/invite/accept",
          R"({"token":")" + url.substr(url.find('=') + 1) + R"(","name":"a\u0007b","password":"correct horse"})");
  EXPECT_EQ(ctl.status, 400) << ctl.text;
  // Cookies one digit short or long are nobody's.
  for (const std::string& c : {root.substr(1), root + "0"})
    EXPECT_EQ(api("GET", "status", "", {cookie(c)}).status, 401);
  // The unaltered token still works, so the two refusals above were due to the changed digits and
  // not to a lost session.
  EXPECT_EQ(api("GET", "status", "", {cookie(root)}).status, 200);
}

}  // namespace
}  // namespace pelmar::server::accounts
