/*
 * Checks the access rules, the token lookup and the account marks with small in-memory requests
 * and no server. The rule tests run tables whose rows sit close to the edges of each rule, so that
 * a prefix match turned into an exact one, or the reverse, shows up. Each table loop prints its
 * input on failure, which identifies the row.
 */
#include "auth/roles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace pelmar::auth {
namespace {

// "auth/me" beside "auth/me/" shows that open API paths match whole, and "/_velmont/imgx" that a
// closed entry matches as a prefix. "/_velmontx" stays closed because neither the exact entry nor
// the prefix with its slash fits.
TEST(PublicPath, OpensOnlyTheSignInPathsAndTheWebApplication) {
  struct {
    const char* path;
    bool open;
  } cases[] = {
      {"/_velmont", true},
      {"/_velmont/", true},
      {"/_velmont/assets/app.js", true},
      {"/_velmont/api/auth/me", true},
      {"/_velmont/api/auth/invite/accept", true},
      {"/_velmont/api/nodes/connect", true},
      {"/_velmont/api/auth/logout", true},
      {"/_velmont/oauth/callback", true},
      {"/_velmont/mcp", true},
      {"/_inbox/abc", true},
      {"/_velmont/api/auth/tokens", false},
      {"/_velmont/api/auth/me/", false},
      {"/_velmont/api/status", false},
      {"/_velmont/img", false},
      {"/_velmont/img?u=x", false},
      {"/_velmont/imgx", false},
      {"/_velmont/files/x", false},
      {"/_velmont/git/p.git/info/refs", false},
      {"/_velmont/work-files/a", false},
      {"/_velmont/port/3000/", false},
      {"/", false},
      {"/index.html", false},
      {"/_velmontx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PublicPath(c.path), c.open) << c.path;
}

TEST(RoleAllows, FollowsTheRoleTables) {
  const User admin{"u1", "a", "admin", "", false};
  const User member{"u2", "m", "member", "", false};
  const User viewer{"u3", "v", "viewer", "", false};
  // A role outside the three known ones; its GET of "status", which even a viewer may do, must be
  // refused.
  const User odd{"u4", "o", "owner", "", false};
  // Neighbouring rows differ in one thing. A member may GET "settings/llm" but not HEAD it, and
  // may use "nodes/mine" and "nodesx" but not "nodes". A viewer may POST "local/run" but not GET
  // it, since that path is only in the write list.
  struct {
    // Null stands for a request without an account.
    const User* user;
    const char* method;
    const char* path;
    bool allowed;
  } cases[] = {
      {&admin, "PUT", "settings/llm", true},
      {&admin, "DELETE", "auth/users/u2", true},
      {&member, "PUT", "settings/llm", false},
      {&member, "GET", "settings/llm", true},
      {&member, "HEAD", "settings/llm", false},
      {&member, "GET", "login", false},
      {&member, "POST", "login/logout", false},
      {&member, "GET", "nodes", false},
      {&member, "DELETE", "nodes/n1", false},
      {&member, "GET", "nodes/mine", true},
      {&member, "POST", "nodes/mine/token", true},
      {&member, "GET", "nodesx", true},
      {&member, "POST", "setup/import", false},
      {&member, "GET", "setup/import/status", true},
      {&member, "POST", "setup", true},
      {&member, "GET", "template", true},
      {&member, "POST", "template/switch", false},
      {&member, "POST", "plugins/install", false},
      {&member, "GET", "auth/users", false},
      {&member, "POST", "auth/invites", false},
      {&member, "POST", "db/x", true},
      {&viewer, "GET", "db/x", true},
      {&viewer, "HEAD", "work/a.txt", true},
      {&viewer, "POST", "db/x", false},
      {&viewer, "GET", "settings/llm", false},
      {&viewer, "POST", "local/run", true},
      {&viewer, "GET", "local/run", false},
      {&viewer, "GET", "status", true},
      {&viewer, "GET", "statusx", false},
      {&viewer, "POST", "auth/tokens", true},
      {&viewer, "DELETE", "auth/tokens/t1", true},
      {&viewer, "POST", "auth/password", true},
      {&viewer, "POST", "auth/login", false},
      {&viewer, "GET", "auth/users", false},
      {&viewer, "GET", "local/runs/r1/log", true},
      {&viewer, "POST", "local/runs/r1/abort", false},
      {&odd, "GET", "status", false},
      {nullptr, "GET", "auth/me", true},
      {nullptr, "POST", "auth/login", true},
      {nullptr, "GET", "status", false},
      {nullptr, "GET", "db/x", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RoleAllows(c.user, c.method, c.path), c.allowed)
        << (c.user ? c.user->role : "anonymous") << " " << c.method << " " << c.path;
}

TEST(BearerToken, ReadsAuthorizationThenTheTokenHeader) {
  // A null header is left out of the request, which is different from sending it empty. The rows
  // with both headers show that an Authorization value without a usable token does not block
  // X-Pelmar-Token.
  struct {
    const char* authorization;
    const char* xToken;
    const char* want;
  } cases[] = {
      {"Bearer pelmar_pat_abc", nullptr, "pelmar_pat_abc"},
      {"Bearer   pelmar_pat_abc  ", nullptr, "pelmar_pat_abc"},
      {"pelmar_pat_bare", nullptr, "pelmar_pat_bare"},
      {"bearer pelmar_pat_lower", nullptr, ""},
      {"bearer pelmar_pat_lower", "pelmar_pat_x", "pelmar_pat_x"},
      {"Bearer other", "pelmar_pat_x", "pelmar_pat_x"},
      {nullptr, "pelmar_pat_", "pelmar_pat_"},
      {nullptr, "pelmar_pa", ""},
      {nullptr, " pelmar_pat_x", ""},
      {"Bearer ", nullptr, ""},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so no header carries over from the row before.
    http::Request r = http::NewRequest("GET", "/_velmont/api/status", "");
    if (c.authorization) r.header.Set("Authorization", c.authorization);
    if (c.xToken) r.header.Set("X-Pelmar-Token", c.xToken);
    EXPECT_EQ(auth::BearerToken(r), c.want)
        << (c.authorization ? c.authorization : "-") << " / " << (c.xToken ? c.xToken : "-");
    // The view points into the header of r, so it is compared while r is still in scope.
    EXPECT_EQ(auth::BearerTokenView(r), c.want)
        << (c.authorization ? c.authorization : "-") << " / " << (c.xToken ? c.xToken : "-");
  }
}

// The account mark is read whether the context holds the account itself or
// a shared pointer to it, and a context without one has no account.
TEST(UserOf, ReadsEitherFormOfTheMark) {
  // The last field is true, unlike its default, so a copy that lost it would fail the comparison
  // below.
  const User ann{"u0123456789ab", "ann", "member", "2026-01-02T03:04:05Z", true};
  http::Request plain = http::NewRequest("GET", "/_velmont/api/status", "");
  EXPECT_EQ(UserOf(plain), nullptr);

  http::Request byValue = plain;
  // WithValue returns a new context and leaves plain without a mark, so the later cases can start
  // from plain again.
  byValue.ctx = base::Context::WithValue(plain.ctx, kUserKey, ann);
  // ASSERT ends the test here on null, before the next line dereferences the pointer.
  ASSERT_NE(UserOf(byValue), nullptr);
  EXPECT_EQ(*UserOf(byValue), ann);

  // The const matters: any_cast needs the exact stored type, and UserOf asks for a shared pointer
  // to const User.
  const auto shared = std::make_shared<const User>(ann);
  http::Request byPointer = plain;
  byPointer.ctx = base::Context::WithValue(plain.ctx, kUserKey, shared);
  // Equal addresses show that UserOf returns the shared account itself and not a copy.
  EXPECT_EQ(UserOf(byPointer), shared.get());

  // Some other value under the key is no account.
  http::Request other = plain;
  // The pointer form of any_cast gives null on another type instead of throwing, so a wrong mark
  // reads as no account.
  other.ctx = base::Context::WithValue(plain.ctx, kUserKey, std::string("ann"));
  EXPECT_EQ(UserOf(other), nullptr);
}

TEST(CLIUser, IsAnAdminThatNoStoredAccountCanBe) {
  EXPECT_TRUE(IsCLI(&CLIUser()));
  // RoleAllows has no special case for this account; its full access comes from the role alone.
  EXPECT_EQ(CLIUser().role, "admin");
  EXPECT_EQ(CLIUser().name, "pelmar");
  // Has "cli" as its name but another id, which shows that a chosen name cannot turn a stored
  // account into the command line.
  const User stored{"u0123456789ab", "cli", "admin", "", false};
  EXPECT_FALSE(IsCLI(&stored));
  EXPECT_FALSE(IsCLI(nullptr));
}

}  // namespace
}  // namespace pelmar::auth
