// Personal access tokens of the account store.
#include <algorithm>

#include "accounts/internal.h"
#include "accounts/names.h"
#include "accounts/store.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"

namespace pelmar::accounts {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTokenPrefix = "pelmar_pat_";
// How stale the recorded last use may get before a use is written.
constexpr auto kLastUsedEvery = 1h;

// The form of tokens.json.
struct tokensFile {
  std::vector<Token> tokens;
};
constexpr auto JSONMembers(const tokensFile*) {
  using namespace base::json;
  return Members(Member("tokens", &tokensFile::tokens));
}

Token withoutHash(Token t) {
  t.hash.clear();
  return t;
}

}  // namespace

bool Store::tokenExpired(const accounts::Token& t) const {
  if (t.expires_at.empty()) return false;
  auto at = base::ParseRFC3339(t.expires_at);
  return !at.ok() || *at < now();
}

void Store::indexTokensLocked() {
  tokens_.byDigest.clear();
  tokens_.byDigest.reserve(tokens_.items.size());
  tokens_.times.clear();
  tokens_.times.reserve(tokens_.items.size());
  for (size_t i = 0; i < tokens_.items.size(); ++i) {
    const accounts::Token& t = tokens_.items[i];
    tokenTimes times{std::nullopt, time_point::min()};
    if (!t.expires_at.empty()) {
      auto at = base::ParseRFC3339(t.expires_at);
      times.expires = at.ok() ? *at : time_point::min();
    }
    if (auto last = base::ParseRFC3339(t.last_used); last.ok()) times.lastUsed = *last;
    tokens_.times.push_back(times);
    // A stored digest that is not one never matches, and is kept as it is.
    if (digest d; internal::DigestFromHex(t.hash, &d)) tokens_.byDigest[d].push_back(i);
  }
}

base::Status Store::loadTokensLocked() {
  if (tokens_.loaded) return base::Ok();
  const fs::path path = dir_ / "tokens.json";
  auto data = base::ReadFile(path);
  tokensFile f;
  if (!data.ok() && !base::Is(data.error(), base::Kind::kNotExist)) {
    // Unreadable: kept aside rather than replaced by the next write.
    if (!internal::MoveAside(path, now(), data.error(), !tokens_.reported)) {
      tokens_.reported = true;  // tried again at each use, logged once
      return data.error();
    }
  } else if (data.ok()) {
    if (auto st = base::json::Decode(*data, f); !st.ok()) {
      if (!internal::MoveAside(path, now(), st.error(), !tokens_.reported)) {
        tokens_.reported = true;
        return st.error();
      }
      f.tokens.clear();
    }
  }
  tokens_.items = std::move(f.tokens);
  tokens_.loaded = true;
  indexTokensLocked();
  return base::Ok();
}

base::Status Store::saveTokensLocked() {
  std::erase_if(tokens_.items, [&](const accounts::Token& t) { return tokenExpired(t); });
  indexTokensLocked();
  tokensFile f{tokens_.items};
  return internal::SaveJSON(dir_ / "tokens.json", base::json::ToValue(f));
}

base::Result<Store::NewToken> Store::CreateToken(std::string_view userID, std::string_view name,
                                                 std::chrono::seconds lifetime) {
  const std::string_view trimmed = TrimName(name);
  if (!NameLengthFits(trimmed)) return ErrTokenName();
  writeLock lock(*this);
  PELMAR_TRY(loadTokensLocked());
  if (!findByIDLocked(userID)) return ErrNoAccount();

  std::string text = std::string(kTokenPrefix) + base::RandomHex(24);
  const auto t = now();
  accounts::Token tok;
  tok.id = internal::NewID('t', [&](const std::string& id) {
    return std::any_of(tokens_.items.begin(), tokens_.items.end(),
                       [&](const accounts::Token& x) { return x.id == id; });
  });
  tok.user = std::string(userID);
  tok.name = std::string(trimmed);
  tok.hash = base::SHA256Hex(text);
  tok.created_at = base::RFC3339(t);
  if (lifetime > std::chrono::seconds::zero()) tok.expires_at = base::RFC3339(t + lifetime);
  tokens_.items.push_back(tok);
  if (auto st = saveTokensLocked(); !st.ok()) {
    // Nobody will ever hold its text: it goes again.
    std::erase_if(tokens_.items, [&](const accounts::Token& x) { return x.id == tok.id; });
    indexTokensLocked();
    return st.error();
  }
  return NewToken{withoutHash(std::move(tok)), std::move(text)};
}

const Store::account* Store::tokenAccountLocked(const digest& d, size_t* at) const {
  // The digest finds its tokens through the index; the index compares digests
  // in constant time. Of equal digests, the first usable one in stored order.
  auto it = tokens_.byDigest.find(d);
  if (it == tokens_.byDigest.end()) return nullptr;
  for (size_t i : it->second) {
    if (tokenExpired(tokens_.times[i])) continue;
    if (const account* a = findByIDLocked(tokens_.items[i].user)) {
      *at = i;
      return a;
    }
  }
  return nullptr;
}

std::shared_ptr<const User> Store::UserByToken(std::string_view text) {
  if (text.size() < kTokenPrefix.size() || !text.starts_with(kTokenPrefix)) return nullptr;
  if (auto kept =
          internal::KeptLookup(generation_.load(std::memory_order_acquire), internal::SecretKind::kToken, text, now()))
    return kept;
  const digest d = base::SHA256Of(text);
  size_t at = 0;
  {
    std::shared_lock lock(mu_);
    if (tokens_.loaded) {
      const account* a = tokenAccountLocked(d, &at);
      if (!a) return nullptr;
      const tokenTimes& times = tokens_.times[at];
      if (times.lastUsed >= now() - kLastUsedEvery) {
        // Kept until it expires or its next use is to be recorded.
        time_point until = times.lastUsed + kLastUsedEvery;
        if (times.expires && *times.expires < until) until = *times.expires;
        internal::KeepLookup(generation_.load(std::memory_order_relaxed), internal::SecretKind::kToken, text, a->view,
                             until);
        return a->view;
      }
    }
  }
  // Not loaded yet, or a use to record: again under the exclusive lock.
  writeLock lock(*this);
  if (!loadTokensLocked().ok()) return nullptr;
  const account* a = tokenAccountLocked(d, &at);
  if (!a) return nullptr;
  const auto t = now();
  if (tokens_.times[at].lastUsed < t - kLastUsedEvery) {
    tokens_.items[at].last_used = base::RFC3339(t);
    tokens_.times[at].lastUsed = t;
    (void)saveTokensLocked();  // ignored: at worst the next use writes it again
  }
  return a->view;
}

std::vector<Token> Store::Tokens(std::string_view userID) {
  writeLock lock(*this);
  std::vector<Token> out;
  if (!loadTokensLocked().ok()) return out;
  for (const accounts::Token& t : tokens_.items)
    if (t.user == userID && !tokenExpired(t)) out.push_back(withoutHash(t));
  return out;
}

base::Status Store::DeleteToken(std::string_view userID, std::string_view tokenID) {
  writeLock lock(*this);
  PELMAR_TRY(loadTokensLocked());
  // Someone else's token answers as an unknown one does.
  const size_t removed =
      std::erase_if(tokens_.items, [&](const accounts::Token& t) { return t.id == tokenID && t.user == userID; });
  if (removed == 0) return ErrNoToken();
  return saveTokensLocked();
}

}  // namespace pelmar::accounts
