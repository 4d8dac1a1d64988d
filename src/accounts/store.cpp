/*
 * Keeps accounts, invites and sign-in sessions in memory and writes a whole JSON file back after a
 * change. Open loads the lists, and methods then work on them under one reader-writer lock;
 * helpers ending in Locked expect the caller to hold it. Taking the lock exclusively also moves a
 * generation number, which voids the lookups that each thread keeps for itself. A session lookup
 * tries those kept results first, then the shared lock, and the exclusive lock only for a renewal.
 * Secrets are looked up by SHA-256 digest, and account data is handed out as copies with the
 * password hash cleared.
 */
#include "accounts/store.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>

#include "accounts/internal.h"
#include "accounts/names.h"
#include "accounts/password.h"
#include "base/clock_sleep.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "i18n/i18n.h"

namespace pelmar::accounts {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Counted from sign-in and again from each renewal. A use that does not renew leaves at least 29
// days, so an unused session lapses 29 to 30 days after its last use.
constexpr auto kSessionLife = std::chrono::hours(24 * 30);
// A session used with less than this left is renewed: one write a day at most.
constexpr auto kSessionRenewBelow = std::chrono::hours(24 * 29);
constexpr auto kInviteLife = std::chrono::hours(24 * 7);
// Comes on top of any throttle wait, for an unknown name and a wrong password alike.
constexpr auto kFailedLoginWait = 300ms;
constexpr size_t kPasswordMinBytes = 8;
// ArmSetupCode writes and removes this file, Setup removes it, and the text of ErrSetupCode names
// it to the user, so a new name has to change there too.
constexpr const char* kSetupCodeFile = "setup-code";

// The form of users.json.
struct usersFile {
  // Invites and accounts share one file, so a change to either list rewrites both.
  std::vector<Invite> invites;
  std::vector<User> users;
};
constexpr auto JSONMembers(const usersFile*) {
  using namespace base::json;
  // These strings are the keys of users.json on disk; existing files hold them, whatever the C++
  // members are called.
  return Members(Member("invites", &usersFile::invites), Member("users", &usersFile::users));
}

// One entry of sessions.json; the expiry is RFC 3339 with fraction and the
// local offset.
struct sessionEntry {
  // The account's id, not its name. An entry whose id matches no account signs nobody in.
  std::string user;
  std::string expires;
};
constexpr auto JSONMembers(const sessionEntry*) {
  using namespace base::json;
  return Members(Member("user", &sessionEntry::user), Member("expires", &sessionEntry::expires));
}

// Works on its own copy, so the stored account keeps its hash. An empty hash is also left out of
// the JSON, because the member is marked kOmitEmpty.
User withoutHash(User u) {
  u.hash.clear();
  return u;
}

// The SHA-256 of a secret as the files keep it.
std::string hexDigestOf(std::string_view secret) { return base::SHA256Hex(secret); }

// Makes the keys of sessions.json. DigestFromHex turns them back at the next start and takes
// lowercase digits only.
std::string hexOf(const base::SHA256Sum& d) {
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Lengths count bytes, and the limits themselves pass: 8 bytes is accepted, 7 is not. The NUL
// check matters because bcrypt would ignore whatever follows the NUL.
base::Status checkNewPassword(std::string_view password) {
  if (password.size() < kPasswordMinBytes) return ErrPasswordShort();
  if (password.size() > kPasswordMaxBytes) return ErrPasswordLong();
  if (password.find('\0') != std::string_view::npos) return ErrPasswordNul();
  return base::Ok();
}

}  // namespace

// --- Errors -------------------------------------------------------------------

#define PELMAR_ACCOUNTS_ERROR(fn, kind, zh, en)                                                           \
  const base::Error& fn() {                                                                               \
    static const base::SentinelTag tag{#fn};                                                              \
    static const base::Error e = base::Error::Sentinel(&tag, base::Kind::kind, base::Text::Pair(zh, en)); \
    return e;                                                                                             \
  }

// Each use defines a function with two local statics, built once at the first call. The address of
// the tag is the error's identity, so the tag is declared before the error that points to it, and
// each call returns the same object.
PELMAR_ACCOUNTS_ERROR(ErrWrongLogin, kRefused, "名字或密码不对", "Wrong name or password")
PELMAR_ACCOUNTS_ERROR(ErrInvite, kInvalid, "邀请链接无效或已过期，请管理员重新发一个",
                      "This invite link is invalid or has expired; ask an admin for a new one")
PELMAR_ACCOUNTS_ERROR(ErrLastAdmin, kPrecondition, "至少要留一个管理员", "There must be at least one admin")
PELMAR_ACCOUNTS_ERROR(ErrNoAccount, kNotExist, "没有这个账号", "No such account")
PELMAR_ACCOUNTS_ERROR(ErrAdminExists, kExist, "已经有管理员了，请登录", "An admin already exists; please sign in")
PELMAR_ACCOUNTS_ERROR(ErrPasswordShort, kInvalid, "密码至少 8 位", "The password must be at least 8 characters")
PELMAR_ACCOUNTS_ERROR(ErrPasswordLong, kInvalid, "密码最多 72 个字节", "The password can be at most 72 bytes")
PELMAR_ACCOUNTS_ERROR(ErrPasswordNul, kInvalid, "密码里不能有空字符（NUL）",
                      "The password can't contain a NUL character")
PELMAR_ACCOUNTS_ERROR(ErrName, kInvalid, "名字不能为空，最多 40 个字，不能有空格",
                      "The name can't be empty, must be at most 40 characters, and can't contain spaces")
PELMAR_ACCOUNTS_ERROR(ErrNameTaken, kExist, "这个名字已经有人用了", "That name is already taken")
PELMAR_ACCOUNTS_ERROR(ErrOldPassword, kRefused, "原密码不对", "The current password is wrong")
PELMAR_ACCOUNTS_ERROR(ErrRole, kInvalid, "角色只能是 admin、member、viewer", "The role must be admin, member or viewer")
PELMAR_ACCOUNTS_ERROR(ErrTokenName, kInvalid, "给令牌起个名字（最多 40 个字），比如「我的 MacBook」",
                      "Name the token (at most 40 characters), e.g. \"My MacBook\"")
PELMAR_ACCOUNTS_ERROR(ErrNoToken, kNotExist, "没有这个令牌", "No such token")
PELMAR_ACCOUNTS_ERROR(ErrSetupCode, kRefused,
                      "初始化码不对：它印在服务启动时的输出和日志里，也存在数据目录的 setup-code 文件里",
                      "Wrong setup code: it is printed in the service's start-up output and log, and kept in the "
                      "file setup-code in the data folder")

#undef PELMAR_ACCOUNTS_ERROR

bool ValidRole(std::string_view role) { return role == kAdmin || role == kMember || role == kViewer; }

// The flag is read for members only, so a viewer with the flag set still gets false. SetRole
// leaves the flag alone: a member made viewer and then member again has the same right as before.
bool CanEditBackend(const User* user) {
  if (!user) return false;
  if (user->role == kAdmin) return true;
  if (user->role == kMember) return user->backend;
  return false;
}

// --- Opening ------------------------------------------------------------------

Store::Store(fs::path dir, base::Clock& clock)
    : dir_(std::move(dir)), clock_(clock), throttle_(clock), generation_(internal::NewGeneration()) {}

// The generation moves once the lock is held and before anything changes. A lookup that reads the
// new number finds nothing kept under it, goes to the shared lock and waits there until the change
// is complete. The release order pairs with the acquire load in UserBySession.
Store::writeLock::writeLock(Store& s) : lock_(s.mu_) {
  s.generation_.store(internal::NewGeneration(), std::memory_order_release);
}

// Copies the bytes instead of casting the pointer, since a byte array need not be aligned for
// size_t.
size_t Store::digestHash::operator()(const digest& d) const {
  size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

bool Store::digestEqual::operator()(const digest& a, const digest& b) const {
  return base::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(a.data()), a.size()),
                                 std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

// Builds a new object instead of editing the old one, so snapshots already handed out stay as they
// were. Call it under the exclusive lock after changing any field that the view shows; a new hash
// alone does not need it.
void Store::account::publish() { view = std::make_shared<const accounts::User>(withoutHash(user)); }

namespace internal {

namespace {

// One counter for all stores of the process. NewGeneration hands out 1 first, so 0, the value a
// new thread starts with, matches no store.
std::atomic<uint64_t> g_generations{0};

// One remembered answer: this secret of this kind belongs to this account until the given time. An
// entry without a view is unused.
struct keptLookup {
  SecretKind kind = SecretKind::kSession;
  std::string secret;
  std::shared_ptr<const User> view;  // as the store gave it
  std::shared_ptr<const User> mine;  // this thread's own copy of it, made at the first use from here
  std::chrono::system_clock::time_point until;
};
// A few: a thread serves the requests of many connections in turn.
struct keptLookups {
  // One number covers all four entries, so a thread that alternates between two stores drops what
  // it kept at each switch.
  uint64_t generation = 0;
  std::array<keptLookup, 4> entries;
  // Counts upwards without being reset to the array size; the remainder picks the entry to
  // overwrite.
  size_t next = 0;
};
thread_local keptLookups tKept;

}  // namespace

uint64_t NewGeneration() { return g_generations.fetch_add(1) + 1; }

// Answers from this thread's entries without any lock. Null means only that nothing usable is kept
// here, not that the secret is unknown, so the caller has to go on to the store.
std::shared_ptr<const User> KeptLookup(uint64_t generation, SecretKind kind, std::string_view secret,
                                       std::chrono::system_clock::time_point now) {
  if (tKept.generation != generation) return nullptr;
  for (keptLookup& k : tKept.entries) {
    // The kind is part of the match, so a text kept as one kind of secret never answers for
    // another. The end time itself still counts as valid.
    if (!k.view || k.kind != kind || now > k.until || k.secret.size() != secret.size() ||
        !base::ConstantTimeEqual(k.secret, secret))
      continue;
    // Copying the view's pointer would write a reference count shared with other threads. A
    // separate object has a count of its own, and it is made only when an entry is used again.
    if (!k.mine) k.mine = std::make_shared<const User>(*k.view);
    return k.mine;
  }
  return nullptr;
}

// Call it with the store's lock held and the generation read under that lock. Otherwise an account
// from before a change could be filed under the number that follows it.
void KeepLookup(uint64_t generation, SecretKind kind, std::string_view secret, std::shared_ptr<const User> user,
                std::chrono::system_clock::time_point until) {
  if (tKept.generation != generation) {
    // What was kept before goes, secrets first.
    for (keptLookup& k : tKept.entries) {
      std::fill(k.secret.begin(), k.secret.end(), '\0');
      k.secret.clear();
      k.view.reset();
      k.mine.reset();
    }
    tKept.generation = generation;
    tKept.next = 0;
  }
  // Entries are replaced in turn: with four of them, the fifth lookup of a generation takes the
  // place of the first.
  keptLookup& k = tKept.entries[tKept.next++ % tKept.entries.size()];
  k.kind = kind;
  k.secret.assign(secret);
  k.view = std::move(user);
  // Needed when an entry is reused: KeptLookup returns this copy whenever it is set, and would
  // otherwise answer the new secret with the previous account.
  k.mine.reset();
  k.until = until;
}

// Mode 0600 lets only the owner of the file read the hashes and digests in it.
base::Status SaveJSON(const fs::path& path, const boost::json::value& v) {
  return base::WriteFileAtomic(path, base::json::WriteFile(v), 0600);
}

// Wants exactly two lowercase digits per byte, 64 for a SHA-256. On false the output may already
// be partly overwritten, so the caller must not use it.
bool DigestFromHex(std::string_view hex, base::SHA256Sum* out) {
  if (hex.size() != 2 * out->size()) return false;
  for (size_t i = 0; i < out->size(); ++i) {
    int v[2];
    for (int k = 0; k < 2; ++k) {
      const char c = hex[2 * i + k];
      // Uppercase gives -1 and is refused. For "1f" the two values are 1 and 15, which make 1 * 16
      // + 15 = 31.
      v[k] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v[k] < 0) return false;
    }
    (*out)[i] = static_cast<unsigned char>(v[0] << 4 | v[1]);
  }
  return true;
}

// Returns true only when the file has been renamed. On false it is still in place, and a caller
// that wants to keep its content must not write over it. With logFailure false, a caller can try
// again without repeating the log line.
bool MoveAside(const fs::path& file, std::chrono::system_clock::time_point now, const base::Error& why,
               bool logFailure) {
  // Nanoseconds in the name keep files set aside at different times apart.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const fs::path aside = file.string() + ".broken-" + std::to_string(nanos);
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec) {
    if (logFailure) base::Logf("账号数据文件 %s 读不了，也挪不开（%s）：%v", file.string(), ec.message(), why);
    return false;
  }
  base::Logf("账号数据文件 %s 读不了，原文件留在 %s：%v", file.string(), aside.string(), why);
  return true;
}

}  // namespace internal

// No lock is taken, because nobody else has the store yet. Tokens are not read here. An error on
// the way destroys the half-filled store, and the caller gets none.
base::Result<std::unique_ptr<Store>> Store::Open(const fs::path& dir, Options options) {
  base::Clock& clock = options.clock ? *options.clock : base::SystemClock();
  PELMAR_TRY(base::MkdirAll(dir, 0700));
  std::unique_ptr<Store> s(new Store(dir, clock));

  const fs::path usersPath = dir / "users.json";
  if (auto data = base::ReadFile(usersPath); data.ok()) {
    usersFile f;
    if (auto st = base::json::Decode(*data, f); !st.ok())
      return i18n::KindErrorf(base::Kind::kInvalid, "账号文件 %s 读不了：%w", "The account file %s can't be read: %w",
                              usersPath.string(), st.error());
    s->invites_ = std::move(f.invites);
    for (accounts::User& u : f.users) {
      // Folded before the next line moves the account, and its name with it, into the list.
      std::string folded = FoldName(u.name).value_or(u.name);
      s->users_.push_back(account{std::move(u), std::move(folded), nullptr});
      s->users_.back().publish();
    }
  } else if (!base::Is(data.error(), base::Kind::kNotExist)) {
    return data.error();
  }

  const fs::path sessionsPath = dir / "sessions.json";
  if (auto data = base::ReadFile(sessionsPath); data.ok()) {
    std::map<std::string, sessionEntry> entries;
    if (auto st = base::json::Decode(*data, entries); !st.ok()) {
      // Sessions can be given up (everyone signs in again); the file is kept.
      if (!internal::MoveAside(sessionsPath, clock.Now(), st.error())) return st.error();
    } else {
      for (auto& [hex, e] : entries) {
        auto expires = base::ParseRFC3339(e.expires);
        if (!expires.ok()) continue;  // an expiry that does not read has passed
        digest d;
        if (!internal::DigestFromHex(hex, &d)) continue;  // no token has it as digest
        // Entries are not checked against the time or the accounts here. sessionAccountLocked
        // refuses those that have expired or have no account, and the next save drops the expired
        // ones.
        s->sessions_[d] = session{std::move(e.user), *expires};
      }
    }
  } else if (!base::Is(data.error(), base::Kind::kNotExist)) {
    return data.error();
  }
  return s;
}

// --- Internal steps (mu_ held) ------------------------------------------------

Store::account* Store::findByIDLocked(std::string_view id) {
  // The pointer leads into the vector, so adding or deleting an account can invalidate it, and it
  // must not outlive the lock.
  for (account& a : users_)
    if (a.user.id == id) return &a;
  return nullptr;
}

const Store::account* Store::findByIDLocked(std::string_view id) const {
  for (const account& a : users_)
    if (a.user.id == id) return &a;
  return nullptr;
}

// Callers compare the result with 1 after checking that the account in hand is an admin; 1 then
// means that it is the only one.
size_t Store::adminsLocked() const {
  size_t n = 0;
  for (const account& a : users_)
    if (a.user.role == kAdmin) ++n;
  return n;
}

// Writes the full accounts, hashes included, not the views. As the whole state goes out each time,
// a change whose write failed reaches the disk with the next save that works.
base::Status Store::saveUsersLocked() {
  usersFile f;
  f.invites = invites_;
  f.users.reserve(users_.size());
  for (const account& a : users_) f.users.push_back(a.user);
  return internal::SaveJSON(dir_ / "users.json", base::json::ToValue(f));
}

base::Status Store::saveSessionsLocked() {
  const auto t = now();
  // Drops only what lookups already refuse: both sides treat a session that expires exactly now as
  // valid.
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires < t; });
  // The ordered map writes the entries sorted by digest, whatever the order of the hash table.
  std::map<std::string, sessionEntry> entries;
  for (const auto& [d, s] : sessions_) entries[hexOf(d)] = sessionEntry{s.user, base::RFC3339Nano(s.expires, false)};
  return internal::SaveJSON(dir_ / "sessions.json", base::json::ToValue(entries));
}

// Does not check the role: Setup passes admin, and AcceptInvite passes a role that CreateInvite
// has checked. The new account is in memory before the write and is taken out again if the write
// fails, so an error leaves no account behind.
base::Result<User> Store::addUserLocked(std::string_view name, std::string_view password, std::string_view role) {
  const std::string_view trimmed = TrimName(name);
  if (!AccountNameFits(trimmed)) return ErrName();
  PELMAR_TRY(checkNewPassword(password));
  const std::string folded = FoldName(trimmed).value_or(std::string(trimmed));
  for (const account& a : users_)
    if (a.folded == folded) return ErrNameTaken();
  // Password hashing is slow on purpose, so it comes after the checks that can refuse the name.
  PELMAR_ASSIGN(std::string hash, HashPassword(password));
  accounts::User u;
  u.id = internal::NewID('u', [&](const std::string& id) { return findByIDLocked(id) != nullptr; });
  u.name = std::string(trimmed);
  u.role = std::string(role);
  u.hash = std::move(hash);
  u.created_at = base::RFC3339(now());
  // Copies u, because it is still needed for the return value below.
  users_.push_back(account{u, folded, nullptr});
  users_.back().publish();
  if (auto st = saveUsersLocked(); !st.ok()) {
    // The last element is still the new account, as the exclusive lock has been held since it was
    // added.
    users_.pop_back();
    return st.error();
  }
  return withoutHash(std::move(u));
}

base::Result<std::string> Store::newSessionLocked(const std::string& userID) {
  std::string token = base::RandomHex(32);
  sessions_[base::SHA256Of(token)] = session{userID, now() + kSessionLife};
  PELMAR_TRY(saveSessionsLocked());  // the session lives in memory either way
  return token;
}

// An expiry that does not parse counts as passed, and an invite is no longer valid at the very
// moment it expires. The pointer leads into invites_ and holds only until that list changes or the
// lock is released.
const Invite* Store::findInviteLocked(std::string_view secret) const {
  const std::string digest = hexDigestOf(secret);
  const auto t = now();
  for (const Invite& inv : invites_) {
    if (!base::ConstantTimeEqual(inv.hash, digest)) continue;
    auto expires = base::ParseRFC3339(inv.expires_at);
    if (expires.ok() && *expires > t) return &inv;
  }
  return nullptr;
}

// --- Accounts and sessions ----------------------------------------------------

bool Store::Empty() const {
  std::shared_lock lock(mu_);
  return users_.empty();
}

// The check for accounts and the creation happen under one exclusive hold, so of two setups at the
// same time the second finds an account and is refused.
base::Result<Store::Signin> Store::Setup(std::string_view name, std::string_view password) {
  writeLock lock(*this);
  if (!users_.empty()) return ErrAdminExists();
  PELMAR_ASSIGN(accounts::User u, addUserLocked(name, password, kAdmin));
  // Reached only once the account exists; a refused name or password leaves the code armed for
  // another try.
  if (!setupDigest_.empty()) {
    setupDigest_.clear();
    std::error_code ec;
    fs::remove(dir_ / kSetupCodeFile, ec);  // a leftover file no longer opens anything
  }
  PELMAR_ASSIGN(std::string token, newSessionLocked(u.id));
  return Signin{std::move(u), std::move(token)};
}

// Each call replaces the code before it, since only one digest is kept.
std::string Store::ArmSetupCode() {
  writeLock lock(*this);
  const fs::path path = dir_ / kSetupCodeFile;
  if (!users_.empty()) {
    setupDigest_.clear();
    std::error_code ec;
    fs::remove(path, ec);  // nothing to set up; a missing file is fine
    return "";
  }
  std::string code = base::RandomHex(8);
  // Set before the file is written, so the code works even if the write fails.
  setupDigest_ = hexDigestOf(code);
  if (auto st = base::WriteFileAtomic(path, code + "\n", 0600); !st.ok())
    base::Logf("初始化码文件 %s 写不了（本次运行仍可用）：%v", path.string(), st.error());
  return code;
}

base::Result<Store::Signin> Store::SetupWithCode(const base::Context& ctx, std::string_view code, std::string_view name,
                                                 std::string_view password, std::string_view client) {
  std::string want;
  {
    // Only the copy is made under the lock. The throttle may sleep for seconds, and Setup takes
    // the same lock exclusively, which would deadlock if the shared hold were still there.
    std::shared_lock lock(mu_);
    want = setupDigest_;
  }
  if (want.empty()) return Setup(name, password);
  // Keyed apart from every account name: folded names never hold a NUL.
  const Throttle::Keys keys{std::string("\0setup", 6), std::string(client)};
  const Throttle::Duration brake = throttle_.Begin(keys);
  bool matched = false;
  // If the wait is cut short, the code is not compared at all and the attempt counts as failed,
  // even with the right code.
  if (brake <= Throttle::Duration::zero() || base::SleepFor(clock_, ctx, brake))
    matched = base::ConstantTimeEqual(hexDigestOf(code), want);
  throttle_.End(keys, !matched);
  if (!matched) return ErrSetupCode();
  return Setup(name, password);
}

base::Result<Store::Signin> Store::Login(const base::Context& ctx, std::string_view name, std::string_view password,
                                         std::string_view client) {
  const std::string_view given = TrimName(name);  // the password is taken as it is
  const std::optional<std::string> folded = FoldName(given);
  // A name that cannot be folded matches no account, but is still used as a key so that its
  // failures count.
  const Throttle::Keys keys{folded ? *folded : std::string(given), std::string(client)};

  bool matched = false;
  std::string id;
  const Throttle::Duration brake = throttle_.Begin(keys);
  // Without a wait, or after a full one, exactly one password comparison follows. A wait cut short
  // skips it and ends as a failed sign-in.
  if (brake <= Throttle::Duration::zero() || base::SleepFor(clock_, ctx, brake)) {
    // The account is copied under the lock and its hash compared outside it.
    std::optional<accounts::User> found;
    if (folded) {
      std::shared_lock lock(mu_);
      for (const account& a : users_)
        if (a.folded == *folded) {
          found = a.user;
          break;
        }
    }
    if (found) {
      matched = PasswordMatches(password, found->hash);
      id = found->id;
    } else {
      // An unknown name costs what a wrong password costs.
      (void)PasswordMatches(password, DummyHash());
    }
  }
  throttle_.End(keys, !matched);

  if (matched) {
    // The account is looked up again by id, because it may have changed or gone since it was
    // copied. The lock ends with this block, so the wait below never holds it.
    writeLock lock(*this);
    // Deleted while its password was being compared: no sign-in.
    if (const account* a = findByIDLocked(id)) {
      accounts::User u = withoutHash(a->user);
      PELMAR_ASSIGN(std::string token, newSessionLocked(id));
      return Signin{std::move(u), std::move(token)};
    }
  }
  // Ends early only when the client has gone; the answer is the same.
  (void)base::SleepFor(clock_, ctx, kFailedLoginWait);
  return ErrWrongLogin();
}

// Only reads, so the shared lock is enough. Signed in at day 0, a session expires at day 30 and is
// due from day 1; at day 1.5 it has 28.5 days left, and *renew is true. When the session is
// unknown or expired, *renew and *due are not written, so check the result first.
const Store::account* Store::sessionAccountLocked(const digest& d, bool* renew, time_point* due) const {
  auto it = sessions_.find(d);
  const auto t = now();
  // An expired entry stays until the next write of the sessions.
  if (it == sessions_.end() || t > it->second.expires) return nullptr;
  const account* a = findByIDLocked(it->second.user);
  *renew = a && it->second.expires - t < kSessionRenewBelow;
  if (due) *due = it->second.expires - kSessionRenewBelow;
  return a;
}

// Tries this thread's kept answers, then the store under the shared lock, and takes the exclusive
// lock only to renew. An answer from the first step touches neither the lock nor the digest.
std::shared_ptr<const User> Store::UserBySession(std::string_view token) {
  if (token.empty()) return nullptr;
  if (auto kept = internal::KeptLookup(generation_.load(std::memory_order_acquire), internal::SecretKind::kSession,
                                       token, now()))
    return kept;
  const digest d = base::SHA256Of(token);
  bool renew = false;
  {
    std::shared_lock lock(mu_);
    time_point due;
    const account* a = sessionAccountLocked(d, &renew, &due);
    if (!a) return nullptr;
    if (!renew) {
      // Kept until its renewal is due.
      internal::KeepLookup(generation_.load(std::memory_order_relaxed), internal::SecretKind::kSession, token, a->view,
                           due);
      return a->view;
    }
  }
  // Due for renewal: again under the exclusive lock, as things stand now.
  writeLock lock(*this);
  // The shared lock cannot be upgraded, so others may get in between. If one of them renewed the
  // session, renew is now false and nothing is written; if it was ended, the result is null.
  const account* a = sessionAccountLocked(d, &renew);
  if (!a) return nullptr;
  if (renew) {
    // The entry must exist, since the same lock was held when it was found just above.
    sessions_.find(d)->second.expires = now() + kSessionLife;
    (void)saveSessionsLocked();  // a failed write only costs an earlier renewal after a restart
  }
  return a->view;
}

void Store::Logout(std::string_view token) {
  writeLock lock(*this);
  // An unknown token ends here without a file write. For a known one, the generation moved by the
  // lock also voids the copies that threads keep.
  if (sessions_.erase(base::SHA256Of(token)) == 0) return;
  (void)saveSessionsLocked();  // ignored: the session has ended in memory, and sign-out never fails
}

// --- Invites ------------------------------------------------------------------

base::Result<std::string> Store::CreateInvite(std::string_view role, std::string_view createdBy) {
  // Checked before the lock, so a wrong role neither waits nor voids kept lookups.
  if (!ValidRole(role)) return ErrRole();
  writeLock lock(*this);
  std::string secret = base::RandomHex(20);
  Invite inv;
  // The callback reports whether an id is already in use among the invites, expired ones included.
  inv.id = internal::NewID('i', [&](const std::string& id) {
    for (const Invite& i : invites_)
      if (i.id == id) return true;
    return false;
  });
  inv.hash = hexDigestOf(secret);
  inv.role = std::string(role);
  inv.created_by = std::string(createdBy);
  inv.expires_at = base::RFC3339(now() + kInviteLife);
  invites_.push_back(std::move(inv));
  PELMAR_TRY(saveUsersLocked());  // the invite stays in memory
  return secret;
}

std::optional<std::string> Store::InviteRole(std::string_view secret) {
  std::shared_lock lock(mu_);
  // Returns a copy of the role, as the invite may be gone once the lock is released.
  if (const Invite* inv = findInviteLocked(secret)) return inv->role;
  return std::nullopt;
}

base::Result<Store::Signin> Store::AcceptInvite(std::string_view secret, std::string_view name,
                                                std::string_view password) {
  writeLock lock(*this);
  const Invite* inv = findInviteLocked(secret);
  if (!inv) return ErrInvite();
  // Copied because the erase below moves and destroys elements of the list that inv points into.
  const std::string inviteID = inv->id;
  PELMAR_ASSIGN(accounts::User u, addUserLocked(name, password, inv->role));
  // Done only after the account has been created, so a refused name or password leaves the invite
  // usable.
  std::erase_if(invites_, [&](const Invite& i) { return i.id == inviteID; });
  PELMAR_TRY(saveUsersLocked());
  PELMAR_ASSIGN(std::string token, newSessionLocked(u.id));
  return Signin{std::move(u), std::move(token)};
}

base::Status Store::DeleteInvite(std::string_view id) {
  writeLock lock(*this);
  // Expired invites are found too, although Users does not list them.
  const size_t removed = std::erase_if(invites_, [&](const Invite& i) { return i.id == id; });
  if (removed == 0) return ErrNoAccount();
  return saveUsersLocked();
}

// --- Account management -------------------------------------------------------

Store::Listing Store::Users() const {
  std::shared_lock lock(mu_);
  Listing out;
  out.users.reserve(users_.size());
  for (const account& a : users_) out.users.push_back(withoutHash(a.user));
  const auto t = now();
  for (const Invite& inv : invites_) {
    auto expires = base::ParseRFC3339(inv.expires_at);
    if (!expires.ok() || *expires <= t) continue;  // hidden, but kept in the file until deleted
    Invite copy = inv;
    copy.hash.clear();
    out.invites.push_back(std::move(copy));
  }
  return out;
}

base::Status Store::SetRole(std::string_view id, std::string_view role) {
  if (!ValidRole(role)) return ErrRole();
  writeLock lock(*this);
  account* a = findByIDLocked(id);
  if (!a) return ErrNoAccount();
  // With two admins one can be demoted, with one it is refused; setting an admin to admin again
  // passes. The count and the change share one hold of the lock, so two admins cannot demote each
  // other at the same moment.
  if (a->user.role == kAdmin && role != kAdmin && adminsLocked() == 1) return ErrLastAdmin();
  a->user.role = std::string(role);
  a->publish();
  return saveUsersLocked();
}

base::Status Store::Delete(std::string_view id) {
  writeLock lock(*this);
  account* a = findByIDLocked(id);
  if (!a) return ErrNoAccount();
  if (a->user.role == kAdmin && adminsLocked() == 1) return ErrLastAdmin();
  // Copied first: erasing shifts the accounts, and a reference to this id would change while the
  // comparison still uses it.
  const std::string userID = a->user.id;
  std::erase_if(users_, [&](const account& x) { return x.user.id == userID; });

  // Its sessions and tokens end with it. Write errors are ignored here: the
  // account is gone from memory, so neither authenticates any more.
  if (std::erase_if(sessions_, [&](const auto& kv) { return kv.second.user == userID; }) > 0)
    (void)saveSessionsLocked();
  // Loads the tokens if no token operation has done so yet; otherwise the account's tokens would
  // not be in memory to erase.
  if (loadTokensLocked().ok()) {
    std::erase_if(tokens_.items, [&](const accounts::Token& t) { return t.user == userID; });
    (void)saveTokensLocked();
  }
  return saveUsersLocked();
}

base::Status Store::SetPassword(std::string_view id, std::string_view oldPassword, std::string_view newPassword) {
  // Comes before the lock and the account lookup, so a bad new password is reported even when the
  // id is unknown.
  PELMAR_TRY(checkNewPassword(newPassword));
  writeLock lock(*this);
  account* a = findByIDLocked(id);
  if (!a) return ErrNoAccount();
  if (!PasswordMatches(oldPassword, a->user.hash)) return ErrOldPassword();
  PELMAR_ASSIGN(std::string hash, HashPassword(newPassword));
  // No publish() is needed, since the view carries no hash.
  a->user.hash = std::move(hash);
  return saveUsersLocked();
}

// Inside the class this method hides the type of the same name, which is why the code there writes
// accounts::User.
std::optional<User> Store::User(std::string_view id) const {
  std::shared_lock lock(mu_);
  if (const account* a = findByIDLocked(id)) return withoutHash(a->user);
  return std::nullopt;
}

// Takes the flag for any role; CanEditBackend decides whether it counts.
base::Status Store::SetBackend(std::string_view id, bool flag) {
  writeLock lock(*this);
  account* a = findByIDLocked(id);
  if (!a) return ErrNoAccount();
  a->user.backend = flag;
  a->publish();
  return saveUsersLocked();
}

// --- The command-line secret --------------------------------------------------

std::string CLIToken(const fs::path& dir) {
  const fs::path path = dir / "cli-token";
  if (auto data = base::ReadFile(path); data.ok()) {
    const std::string_view kept = base::TrimSpaceView(*data);
    // Returned as a copy, because the view leads into data, which ends with this block. Shorter
    // content is treated like a missing file and replaced.
    if (kept.size() >= 32) return std::string(kept);
  }
  std::string secret = base::RandomHex(32);
  if (auto st = base::WriteFileAtomic(path, secret, 0600); !st.ok())
    base::Logf("命令行密钥文件 %s 写不了（本次运行仍可用）：%v", path.string(), st.error());
  return secret;
}

}  // namespace pelmar::accounts
