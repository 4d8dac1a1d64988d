// The account store of a server deployment: accounts, the invitations that
// create them, the sign-in sessions behind the session cookie and the
// personal access tokens, kept in users.json, sessions.json and tokens.json
// in the data folder; and the command-line secret in cli-token.
//
// The server core opens one store at start-up of a server deployment and
// keeps it for the life of the process; request authentication, the accounts
// API, git pushes, moves and node turns call it. On a single computer there is
// no store.
//
// Thread safety: every method may be called from any thread. One reader-writer
// lock (mu_) covers accounts, invites, sessions and tokens. A method that
// changes them holds it exclusively for its whole run, file writes and
// password hashing included; lookups (the sessions and tokens of every
// request among them) share it, and take it exclusively only for a write they
// have to make (a session's renewal, a token's last use). Each thread also
// keeps what its last lookups found, and answers the same secret from there
// without the lock while the store has not changed since (every exclusive
// hold of the lock counts as a change) and no renewal or last use is due:
// a request that comes back with its cookie or token writes nothing that
// other threads share. Login alone compares
// the password and waits outside it, so failed sign-ins never hold up other
// requests. Secrets (passwords, session tokens, invite secrets, access tokens)
// are never logged; the files hold only their digests and the password hashes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "accounts/throttle.h"
#include "base/clock.h"
#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::accounts {

// Roles: what each may do is decided by the request guard, not here.
inline constexpr std::string_view kAdmin = "admin";
inline constexpr std::string_view kMember = "member";
inline constexpr std::string_view kViewer = "viewer";
// Whether role is exactly one of the three.
bool ValidRole(std::string_view role);

// One account. Every User that leaves the store has an empty hash.
struct User {
  std::string id;          // "u" and 12 hexadecimal digits
  std::string name;        // trimmed, 1 to 40 characters, unique without regard to case
  std::string role;        // admin, member or viewer
  std::string hash;        // bcrypt hash of the password
  std::string created_at;  // RFC 3339 UTC, whole seconds
  bool backend = false;    // a member may change the back office (CanEditBackend)
};
constexpr auto JSONMembers(const User*) {
  using namespace base::json;
  return Members(Member("id", &User::id), Member("name", &User::name), Member("role", &User::role),
                 Member("hash", &User::hash, kOmitEmpty), Member("created_at", &User::created_at),
                 Member("backend", &User::backend, kOmitEmpty));
}

// A one-time invitation to create an account. Its secret is shown once,
// inside the invite link; the store keeps only the secret's SHA-256.
struct Invite {
  std::string id;  // "i" and 12 hexadecimal digits
  std::string hash;
  std::string role;        // the role the new account gets
  std::string created_by;  // the inviting account's id, empty when unknown
  std::string expires_at;  // RFC 3339 UTC: creation plus 7 days
};
constexpr auto JSONMembers(const Invite*) {
  using namespace base::json;
  return Members(Member("id", &Invite::id), Member("hash", &Invite::hash, kOmitEmpty), Member("role", &Invite::role),
                 Member("created_by", &Invite::created_by), Member("expires_at", &Invite::expires_at));
}

// A personal access token. Its text ("pelmar_pat_" and 48 hexadecimal
// digits) is returned once, at creation; the store keeps only its SHA-256.
struct Token {
  std::string id;    // "t" and 12 hexadecimal digits
  std::string user;  // the owning account's id
  std::string name;  // the owner's label, trimmed, 1 to 40 characters
  std::string hash;
  std::string created_at;  // RFC 3339 UTC, whole seconds
  std::string expires_at;  // same form; empty: never expires
  std::string last_used;   // same form; refreshed at most once an hour
};
constexpr auto JSONMembers(const Token*) {
  using namespace base::json;
  return Members(Member("id", &Token::id), Member("user", &Token::user), Member("name", &Token::name),
                 Member("hash", &Token::hash, kOmitEmpty), Member("created_at", &Token::created_at),
                 Member("expires_at", &Token::expires_at, kOmitEmpty),
                 Member("last_used", &Token::last_used, kOmitEmpty));
}

// The errors of the store, recognised by identity (base::Is). Each carries
// its Chinese and English text. The accounts API answers ErrWrongLogin with
// 401 and the others with 400.
const base::Error& ErrWrongLogin();
const base::Error& ErrInvite();
const base::Error& ErrLastAdmin();
const base::Error& ErrNoAccount();
const base::Error& ErrAdminExists();
const base::Error& ErrPasswordShort();
const base::Error& ErrPasswordLong();  // over 72 bytes: bcrypt would ignore the rest
const base::Error& ErrPasswordNul();   // a NUL byte: bcrypt would ignore the rest
const base::Error& ErrName();
const base::Error& ErrNameTaken();
const base::Error& ErrOldPassword();
const base::Error& ErrRole();
const base::Error& ErrTokenName();
const base::Error& ErrNoToken();
// A first-admin setup without the right one-time setup code.
const base::Error& ErrSetupCode();

struct Options {
  // Time of day, token and session ages, and the waits of failed sign-ins;
  // the system clock when null. Tests give a ManualClock.
  base::Clock* clock = nullptr;
};

class Store {
 public:
  // An account just signed in and its new session token.
  struct Signin {
    accounts::User user;
    std::string token;
  };
  // Accounts in stored order and the invites not yet expired (hashes empty).
  struct Listing {
    std::vector<accounts::User> users;
    std::vector<Invite> invites;
  };
  // A new access token (hash empty) and its text, shown only now.
  struct NewToken {
    accounts::Token token;
    std::string text;
  };

  // Opens the store of the data folder (made with mode 0700 when missing).
  // A missing file reads as empty. A users.json that cannot be read or does
  // not parse is the error, and the file is left as it is: the service must
  // not start without its accounts. A sessions.json that does not parse is
  // logged and moved aside (sessions.json.broken-<n>), and everyone signs in
  // again; one that cannot be read is the error.
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& dir, Options options = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // True when there is no account.
  bool Empty() const;

  // The first account (an admin) and its session; ErrAdminExists once any
  // account exists. Name and password rules as AcceptInvite's. The setup
  // code, if any, is used up.
  base::Result<Signin> Setup(std::string_view name, std::string_view password);

  // The one-time code that the first admin's setup needs while no account
  // exists (a fresh server is otherwise owned by whoever reaches it first):
  // made anew at every call (16 hexadecimal digits), kept in memory as a
  // digest and in setup-code in the data folder (mode 0600), and returned
  // for the start-up banner. Empty, with the file removed, once an account
  // exists. A failed write of the file is logged; the code still works.
  std::string ArmSetupCode();
  // Setup, for a request that presents a setup code: the code is compared
  // (in constant time) after the same throttle wait as a sign-in from client,
  // and a wrong or missing one counts as a failed sign-in there and answers
  // ErrSetupCode. Without an armed code it is Setup.
  base::Result<Signin> SetupWithCode(const base::Context& ctx, std::string_view code, std::string_view name,
                                     std::string_view password, std::string_view client);

  // Signs in. Unknown names and wrong passwords give the same ErrWrongLogin
  // after the same work (one bcrypt comparison and a 300 ms wait). After 5
  // failures within 15 minutes for one name or for one client address (the
  // host, without port; empty when unknown), each further attempt first waits
  // 2 s more than the one before, up to 10 s; a right password still signs
  // in. The waits end early when ctx ends (the answer is then ErrWrongLogin).
  // A failed write of sessions.json is returned as the error; the session
  // then lives in memory only.
  base::Result<Signin> Login(const base::Context& ctx, std::string_view name, std::string_view password,
                             std::string_view client = {});

  // The account of a session token as it stands now (an immutable snapshot,
  // hash empty, that a later change of the account does not touch), or null
  // for an unknown, expired or empty token or a deleted account. A session
  // used with less than 29 days left is renewed for 30 days from now (at most
  // one write a day).
  std::shared_ptr<const accounts::User> UserBySession(std::string_view token);
  // Ends that one session, if it exists.
  void Logout(std::string_view token);

  // A new invite for role made by createdBy; its secret (40 hexadecimal
  // digits). A failed write of users.json is returned (the invite stays in
  // memory and works).
  base::Result<std::string> CreateInvite(std::string_view role, std::string_view createdBy);
  // The role of a valid (known, unexpired) invite.
  std::optional<std::string> InviteRole(std::string_view secret);
  // Creates an account with the invite's role and signs it in; the invite is
  // used up. ErrInvite for an invalid invite; a refused name or password
  // leaves the invite usable.
  base::Result<Signin> AcceptInvite(std::string_view secret, std::string_view name, std::string_view password);

  Listing Users() const;
  // ErrRole, ErrNoAccount, or ErrLastAdmin when it would demote the only admin.
  base::Status SetRole(std::string_view id, std::string_view role);
  // Deletes the account with its sessions and tokens. ErrNoAccount, or
  // ErrLastAdmin for the only admin. Invites it made stay.
  base::Status Delete(std::string_view id);
  // ErrNoAccount ("No such account") for an unknown invite id.
  base::Status DeleteInvite(std::string_view id);
  // Sessions and tokens stay valid. ErrOldPassword when old does not match.
  base::Status SetPassword(std::string_view id, std::string_view oldPassword, std::string_view newPassword);

  // Access tokens. tokens.json is read on the first token operation; one that
  // does not parse is logged and moved aside (tokens.json.broken-<n>) before
  // anything replaces it.
  //
  // A new token of account userID named name; it expires after lifetime when
  // that is above zero, else never. ErrTokenName, ErrNoAccount, or the write
  // error of tokens.json.
  base::Result<NewToken> CreateToken(std::string_view userID, std::string_view name, std::chrono::seconds lifetime);
  // The owning account of a token text, as UserBySession gives it, or null
  // (unknown, expired, or its account deleted). Records the use at most once
  // an hour per token.
  std::shared_ptr<const accounts::User> UserByToken(std::string_view text);
  // The account's tokens that have not expired, in stored order.
  std::vector<accounts::Token> Tokens(std::string_view userID);
  // Deletes one of the account's own tokens; ErrNoToken otherwise.
  base::Status DeleteToken(std::string_view userID, std::string_view tokenID);

  // The account with exactly this id, or none.
  std::optional<accounts::User> User(std::string_view id) const;
  // Sets the back-office flag (it counts only for members). ErrNoAccount.
  base::Status SetBackend(std::string_view id, bool flag);

 private:
  using time_point = std::chrono::system_clock::time_point;
  // The SHA-256 of a secret; the files keep it in hexadecimal.
  using digest = base::SHA256Sum;
  // Digests are spread evenly already: their first bytes serve as the hash.
  struct digestHash {
    size_t operator()(const digest& d) const;
  };
  // Digests of secrets are compared in constant time, also inside the maps.
  struct digestEqual {
    bool operator()(const digest& a, const digest& b) const;
  };
  template <typename V>
  using digestMap = std::unordered_map<digest, V, digestHash, digestEqual>;

  struct session {
    std::string user;
    time_point expires;
  };
  // An account, its name under case folding (not stored), and what lookups
  // hand out: a copy without the hash, made anew by publish() at every change.
  struct account {
    accounts::User user;
    std::string folded;
    std::shared_ptr<const accounts::User> view;
    void publish();
  };
  // The times of a token, read once from its texts.
  struct tokenTimes {
    std::optional<time_point> expires;  // none: never; an expiry that does not read has passed
    time_point lastUsed;                // the earliest time when none or unreadable
  };
  // Tokens, their times and the index of their digests; loaded on first use.
  struct tokenList {
    bool loaded = false;
    bool reported = false;  // a file that could neither be read nor moved aside was logged
    std::vector<accounts::Token> items;
    std::vector<tokenTimes> times;  // beside items
    // digest -> positions in items, in stored order.
    digestMap<std::vector<size_t>> byDigest;
  };

  Store(std::filesystem::path dir, base::Clock& clock);

  std::chrono::system_clock::time_point now() const { return clock_.Now(); }
  account* findByIDLocked(std::string_view id);
  const account* findByIDLocked(std::string_view id) const;
  size_t adminsLocked() const;
  base::Result<accounts::User> addUserLocked(std::string_view name, std::string_view password, std::string_view role);
  base::Result<std::string> newSessionLocked(const std::string& userID);
  const Invite* findInviteLocked(std::string_view secret) const;
  // The account of a session and, in *renew, whether it is due for renewal,
  // and in *due (when given) the time from which it is; null for none.
  const account* sessionAccountLocked(const digest& d, bool* renew, time_point* due = nullptr) const;
  // The account of a token and the token's position in *at; null for none.
  const account* tokenAccountLocked(const digest& d, size_t* at) const;
  base::Status saveUsersLocked();
  base::Status saveSessionsLocked();
  // Reads tokens.json once; an error leaves the list unloaded (empty, and
  // never written) so the file is not replaced.
  base::Status loadTokensLocked();
  base::Status saveTokensLocked();
  void indexTokensLocked();
  bool tokenExpired(const accounts::Token& t) const;
  bool tokenExpired(const tokenTimes& t) const { return t.expires && *t.expires < now(); }

  // mu_ held exclusively. Taking it moves generation_, so that what lookups
  // keep on their threads is void from then on.
  class writeLock {
   public:
    explicit writeLock(Store& s);

   private:
    std::lock_guard<std::shared_mutex> lock_;
  };

  const std::filesystem::path dir_;
  base::Clock& clock_;
  Throttle throttle_;

  mutable std::shared_mutex mu_;
  std::vector<account> users_;   // guarded by mu_; in creation order
  std::vector<Invite> invites_;  // guarded by mu_; in creation order
  digestMap<session> sessions_;  // guarded by mu_; by token digest
  tokenList tokens_;             // guarded by mu_
  std::string setupDigest_;      // guarded by mu_; empty: no setup code
  // Written under mu_ held exclusively, read without it; no two stores of
  // the process ever show the same.
  std::atomic<uint64_t> generation_;
};

// Whether an account may change the back office (push pages, local functions
// and tables, trial-run unpushed functions): admins always, members with
// their flag, viewers and anyone else never; false for none.
bool CanEditBackend(const User* user);

// The command-line secret of the data folder: the trimmed content of
// cli-token when it holds at least 32 bytes; otherwise a new one of 64
// hexadecimal digits written there with mode 0600 (a failed write is logged
// and the secret still returned). Called once at start-up.
std::string CLIToken(const std::filesystem::path& dir);

}  // namespace pelmar::accounts
