/*
 * Answers the requests under auth/ by translating them into calls on the account store and its
 * results into JSON. handleAuth picks a branch from the method and the rest of the path, reads the
 * body into one of the small structs, calls the store and answers. Setup, login and invite
 * acceptance all end in signedIn, which hands out the session cookie, while a program's sign-in
 * goes through token and gets an access token instead. The functions keep no state between
 * requests, and the store holds all that lasts.
 */
#include <chrono>
#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "accounts/store.h"
#include "auth/user.h"
#include "base/json.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "server/accounts/accounts.h"
#include "server/family.h"
#include "server/handler_names.h"

namespace pelmar::server::accounts {

namespace bj = boost::json;
using pelmar::accounts::Store;

namespace {

// One body shape serves setup, login, token, invite/accept and the creation of a token. Each reads
// just the members it needs; for POST tokens that is name alone, which there names the token and
// not an account.
struct credentials {
  std::string name;
  std::string password;
  std::string label;
  std::string setup_code;
  std::string token;
};
constexpr auto JSONMembers(const credentials*) {
  using namespace base::json;
  return Members(Member("name", &credentials::name), Member("password", &credentials::password),
                 Member("label", &credentials::label), Member("setup_code", &credentials::setup_code),
                 Member("token", &credentials::token));
}

struct passwordBody {
  std::string old;
  std::string fresh;
};
constexpr auto JSONMembers(const passwordBody*) {
  using namespace base::json;
  return Members(Member("old", &passwordBody::old), Member("new", &passwordBody::fresh));
}

// An empty role means no change. backend is optional because false is a real value here:
// {"backend": false} withdraws the right, while a body without it leaves the right alone.
struct userPatch {
  std::string role;
  std::optional<bool> backend;
};
constexpr auto JSONMembers(const userPatch*) {
  using namespace base::json;
  return Members(Member("role", &userPatch::role), Member("backend", &userPatch::backend));
}

struct inviteBody {
  std::string role;
};
constexpr auto JSONMembers(const inviteBody*) {
  using namespace base::json;
  return Members(Member("role", &inviteBody::role));
}

// A user as answers carry it: no hash, backend only when set.
bj::value userJSON(const auth::User& u) {
  bj::object o{{"id", u.id}, {"name", u.name}, {"role", u.role}, {"created_at", u.created_at}};
  if (u.backend) o["backend"] = true;
  return o;
}
// Goes through auth::User so that the other overload alone decides which fields leave the server;
// a field of the store's record not copied here can't reach an answer.
bj::value userJSON(const pelmar::accounts::User& u) {
  return userJSON(auth::User{u.id, u.name, u.role, u.created_at, u.backend});
}

// Whether the account may change the back office; the command line always.
bool canEditBackend(const auth::User& u) {
  if (auth::IsCLI(&u)) return true;
  // The store's rule takes its own account type, so a temporary one is filled with the role and
  // the backend flag; its other fields keep their defaults.
  pelmar::accounts::User a;
  a.role = u.role;
  a.backend = u.backend;
  return pelmar::accounts::CanEditBackend(&a);
}

void ok(http::ResponseWriter& w) { writeJSON(w, bj::object{{"ok", true}}); }

// A store failure: wrong sign-ins 401, a wrong setup code 403, others 400.
void storeFail(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, pelmar::accounts::ErrWrongLogin())) return fail(w, 401, err);
  if (base::Is(err, pelmar::accounts::ErrSetupCode())) return fail(w, 403, err);
  fail(w, 400, err);
}

// The shared last step of setup, sign-in and invite acceptance.
void signedIn(const Server& s, http::ResponseWriter& w, const http::Request& r, const base::Result<Store::Signin>& in) {
  if (!in.ok()) return storeFail(w, in.error());
  // The cookie travels in a header, so it has to be set before writeJSON sends the answer.
  setSession(s, w, r, in->token);
  writeJSON(w, bj::object{{"user", userJSON(in->user)}});
}

void notFound(http::ResponseWriter& w, const std::string& rest) {
  fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这个接口：%s", "No such endpoint: %s", rest));
}

void me(const Server& s, http::ResponseWriter& w, const http::Request& r, Store& store) {
  const bool required = store.Empty();
  bj::object o{{"server", true}, {"setup_required", required}};
  if (required && !s.SetupCode().empty()) o["setup_code_required"] = true;
  if (const auth::User* u = auth::UserOf(r)) {
    o["user"] = userJSON(*u);
    // This is the effective right, whereas the backend member inside user shows the account's own
    // flag. The command line gets true here whatever its flag says.
    o["backend"] = canEditBackend(*u);
  }
  writeJSON(w, o);
}

void token(http::ResponseWriter& w, http::Request& r, Store& store, const credentials& in) {
  // Name and password are checked by an ordinary sign-in, which also opens a session. That session
  // has to be closed again before the access token is made.
  auto login = store.Login(r.ctx, in.name, in.password, clientAddress(r));
  if (!login.ok()) return storeFail(w, login.error());
  store.Logout(login->token);  // a program's sign-in leaves no session
  std::string label(base::TrimSpace(in.label));
  // A label of blanks counts as none: "  " is trimmed to "" and the token is listed as "pelmar
  // login".
  if (label.empty()) label = "pelmar login";
  auto made = store.CreateToken(login->user.id, label, std::chrono::seconds(0));
  if (!made.ok()) return fail(w, 400, made.error());
  const auth::User user{login->user.id, login->user.name, login->user.role, login->user.created_at,
                        login->user.backend};
  writeJSON(
      w,
      bj::object{
          {"token", made->text}, {"id", made->token.id}, {"user", userJSON(user)}, {"backend", canEditBackend(user)}});
}

// The order of the branches matters. The server check precedes all routing, then come the paths
// that work without an account, and those that test user are skipped for an anonymous request,
// which then ends in notFound.
void handleAuth(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  const std::shared_ptr<Store>& held = accountsOf(s);
  if (!configOf(s)->Server || !held) return writeJSON(w, bj::object{{"server", false}});
  Store& store = *held;
  const std::string& m = r.method;
  const auth::User* user = auth::UserOf(r);

  if (m == "GET" && rest == "me") return me(s, w, r, store);

  if (m == "POST" && (rest == "setup" || rest == "login" || rest == "token" || rest == "invite/accept")) {
    credentials in;
    if (auto st = readJSON(r, in); !st.ok()) return fail(w, 400, st.error());
    if (rest == "setup") {
      // The command line on the server machine needs no setup code.
      if (auth::IsCLI(user)) return signedIn(s, w, r, store.Setup(in.name, in.password));
      return signedIn(s, w, r, store.SetupWithCode(r.ctx, in.setup_code, in.name, in.password, clientAddress(r)));
    }
    if (rest == "login") return signedIn(s, w, r, store.Login(r.ctx, in.name, in.password, clientAddress(r)));
    if (rest == "token") return token(w, r, store, in);
    return signedIn(s, w, r, store.AcceptInvite(in.token, in.name, in.password));
  }

  if (user && rest == "tokens" && m == "GET") {
    bj::array list;
    for (const auto& t : store.Tokens(user->id)) list.push_back(base::json::ToValue(t));
    return writeJSON(w, bj::object{{"tokens", std::move(list)}});
  }
  if (user && rest == "tokens" && m == "POST") {
    credentials in;
    if (auto st = readJSON(r, in); !st.ok()) return fail(w, 400, st.error());
    auto made = store.CreateToken(user->id, in.name, std::chrono::seconds(0));
    if (!made.ok()) return fail(w, 400, made.error());
    return writeJSON(
        w, bj::object{
               {"token", made->text}, {"item", base::json::ToValue(made->token)}, {"server_url", publicBase(s, r)}});
  }
  if (user && m == "DELETE" && base::HasPrefix(rest, "tokens/")) {
    // "tokens/" has 7 characters, so "tokens/t1" yields "t1". The caller's own id goes along, so
    // the store looks for the token among that account's tokens; someone else's is reported as
    // missing.
    if (auto st = store.DeleteToken(user->id, rest.substr(7)); !st.ok()) return fail(w, 400, st.error());
    return ok(w);
  }

  if (m == "POST" && rest == "logout") {
    // Signing out twice or without a cookie still succeeds: the store is asked only when a session
    // was sent, and the browser's cookie is cleared either way.
    if (std::string session = r.Cookie("pelmar_session"); !session.empty()) store.Logout(session);
    clearSession(w);
    return ok(w);
  }
  if (m == "GET" && rest == "invite") {
    std::optional<std::string> role = store.InviteRole(r.Query().Get("token"));
    // An unknown invite is an ordinary answer with status 200, valid false and an empty role, not
    // an error.
    return writeJSON(w, bj::object{{"valid", role.has_value()}, {"role", role ? *role : std::string()}});
  }
  if (user && m == "POST" && rest == "password") {
    passwordBody in;
    if (auto st = readJSON(r, in); !st.ok()) return fail(w, 400, st.error());
    if (auto st = store.SetPassword(user->id, in.old, in.fresh); !st.ok()) return fail(w, 400, st.error());
    return ok(w);
  }

  // From here on the branches test no role themselves. They count on the request chain having
  // applied the role tables before the handler is called, so a new management path needs its entry
  // there too.
  if (m == "GET" && rest == "users") {
    Store::Listing all = store.Users();
    bj::array users, invites;
    for (const auto& u : all.users) users.push_back(userJSON(u));
    for (const auto& i : all.invites) invites.push_back(base::json::ToValue(i));
    return writeJSON(w, bj::object{{"users", std::move(users)}, {"invites", std::move(invites)}});
  }
  if (base::HasPrefix(rest, "users/") && rest.size() > 6 && (m == "PATCH" || m == "DELETE")) {
    // "users/" has 6 characters: "users/u1" gives "u1", and a bare "users/" fails the size test
    // above and ends in notFound.
    const std::string id = rest.substr(6);
    if (m == "PATCH") {
      userPatch in;
      if (auto st = readJSON(r, in); !st.ok()) return fail(w, 400, st.error());
      // The role is changed first, and a refused role returns before backend is touched.
      if (!in.role.empty())
        if (auto st = store.SetRole(id, in.role); !st.ok()) return fail(w, 400, st.error());
      if (in.backend)
        if (auto st = store.SetBackend(id, *in.backend); !st.ok()) return fail(w, 400, st.error());
      return ok(w);
    }
    if (user && user->id == id)
      return fail(w, 400, i18n::New("不能删自己", "You can't delete yourself", base::Kind::kRefused));
    if (auto st = store.Delete(id); !st.ok()) return fail(w, 400, st.error());
    return ok(w);
  }
  if (m == "POST" && rest == "invites") {
    inviteBody in;
    if (auto st = readJSON(r, in); !st.ok()) return fail(w, 400, st.error());
    auto secret = store.CreateInvite(in.role, user ? user->id : "");
    if (!secret.ok()) return fail(w, 400, secret.error());
    // The answer carries the secret only as part of this link; the person invited sends it back as
    // token in invite/accept.
    return writeJSON(w, bj::object{{"url", publicBase(s, r) + "/?invite=" + *secret}});
  }
  if (m == "DELETE" && base::HasPrefix(rest, "invites/") && rest.size() > 8) {
    if (auto st = store.DeleteInvite(rest.substr(8)); !st.ok()) return fail(w, 400, st.error());
    return ok(w);
  }
  notFound(w, rest);
}

}  // namespace

// One entry covers the whole family; handleAuth receives what follows auth/ as rest.
void registerAccounts(Registry& r) { r.api[kHandleAuth] = handleAuth; }

}  // namespace pelmar::server::accounts
