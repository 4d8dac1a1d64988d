#include "server/project/platform_user.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "lumbra/client.h"
#include "lumbra/token.h"
#include "server/family.h"

namespace pelmar::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kUserKept = 300s;
constexpr auto kUserRead = 5s;
constexpr auto kSignedOutFor = 60s;

struct userCache {
  std::mutex mu;                             // held across the self read
  std::string host;                          // guarded by mu: the host the account was read from
  std::chrono::system_clock::time_point at;  // guarded by mu
  std::optional<lumbra::User> user;          // guarded by mu
  // guarded by mu: host → the end of its "signed out" after a failed read
  std::map<std::string, std::chrono::system_clock::time_point> failedUntil;
};

userCache& cacheOf(const Server& s) { return coreState(s).Get<userCache>(); }

// The account of host; c.mu is held.
std::optional<lumbra::User> userOn(const Server& s, userCache& c, const std::string& host, const base::Context& ctx) {
  const auto now = clockOf(s)->Now();
  if (c.user && c.host == host && now - c.at < kUserKept) return c.user;
  auto self = lumbra::NewClient(host).Self(base::Context::WithTimeout(ctx, kUserRead));
  if (!self.ok()) return std::nullopt;  // the kept account of another host stays for its own return
  c.host = host;
  c.user = *self;
  c.at = now;
  return c.user;
}

}  // namespace

std::optional<lumbra::User> currentUser(const Server& s, const base::Context& ctx) {
  userCache& c = cacheOf(s);
  std::lock_guard<std::mutex> lock(c.mu);
  return userOn(s, c, loginHost(s), ctx);
}

void forgetUser(const Server& s) {
  userCache& c = cacheOf(s);
  std::lock_guard<std::mutex> lock(c.mu);
  c.user.reset();
  c.host.clear();
  c.failedUntil.clear();
}

bool signedIn(const Server& s, const base::Context& ctx) {
  const std::string host = loginHost(s);
  if (!lumbra::ReadToken(host).ok()) return false;
  userCache& c = cacheOf(s);
  std::lock_guard<std::mutex> lock(c.mu);
  const auto now = clockOf(s)->Now();
  if (auto it = c.failedUntil.find(host); it != c.failedUntil.end()) {
    if (now < it->second) return false;
    c.failedUntil.erase(it);
  }
  if (userOn(s, c, host, ctx)) return true;
  c.failedUntil[host] = clockOf(s)->Now() + kSignedOutFor;
  return false;
}

}  // namespace pelmar::server
