// The remote addresses of this computer's projects.
#include <chrono>
#include <map>
#include <memory>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "remoteaccess/remoteaccess.h"

namespace pelmar::remoteaccess {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// The platform's machine list.
struct machineEntry {
  std::string machine_id;
  std::map<std::string, std::string> projects;
};
constexpr auto JSONMembers(const machineEntry*) {
  using namespace base::json;
  return Members(Member("machine_id", &machineEntry::machine_id), Member("projects", &machineEntry::projects));
}
struct machineList {
  std::vector<machineEntry> list;
};
constexpr auto JSONMembers(const machineList*) {
  using namespace base::json;
  return Members(Member("list", &machineList::list));
}

constexpr auto kRefreshLimit = 10s;
constexpr auto kRefreshEvery = 30s;

}  // namespace

// A null clock falls back to the system one. The map starts empty rather than null, so readers can
// dereference it before the first answer arrives.
URLCache::URLCache(base::Clock* clock)
    : clock_(clock ? clock : &base::SystemClock()), urls(std::make_shared<const Map>()) {}

// Hands out a snapshot: a later Take swaps the pointer and leaves this map unchanged, so the
// caller can read it without the lock.
std::shared_ptr<const URLCache::Map> URLCache::Get() const {
  std::lock_guard<std::mutex> lock(mu);
  return urls;
}

// An answer that doesn't decode, or has no entry for this machine, leaves the known addresses in
// place. A matching entry replaces the whole map, even with an empty one.
void URLCache::Take(const std::string& answer, const std::string& machineID) {
  machineList got;
  if (auto st = base::json::Decode(answer, got); !st.ok()) {
    base::Logf("隧道：查项目的远程地址失败：%v", st.error());
    return;
  }
  for (machineEntry& m : got.list) {
    if (m.machine_id != machineID) continue;
    // Built before locking, so the mutex covers just the pointer swap.
    auto fresh = std::make_shared<const Map>(std::move(m.projects));
    std::lock_guard<std::mutex> lock(mu);
    urls = std::move(fresh);
    return;
  }
  // No entry for this computer: the addresses known stay.
}

// Asks without looking at when the last attempt was; RefreshSoon adds that limit. The lock is
// released before the request, so Get isn't held up by the network.
void URLCache::Refresh(const base::Context& ctx, const std::string& host, const std::string& machineID) {
  {
    std::lock_guard<std::mutex> lock(mu);
    at = clock_->Monotonic();  // before asking, so failures count too
    tried = true;
  }
  base::Context limited = base::Context::WithTimeout(ctx, kRefreshLimit);
  bj::value out;
  base::Status st = lumbra::NewClient(host).Do(limited, "GET", "/api/u/remote/machines", {}, nullptr, &out);
  if (!st.ok()) {
    base::Logf("隧道：查项目的远程地址失败：%v", st.error());
    return;
  }
  Take(base::json::Write(out), machineID);
}

void URLCache::RefreshSoon(const base::Context& ctx, const std::string& host, const std::string& machineID) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // After an attempt at 100 s, a call at 120 s returns and one at 130 s asks again. The tried
    // flag lets the first call through, when there is no attempt to measure from.
    if (tried && clock_->Monotonic() - at < kRefreshEvery) return;
  }
  Refresh(ctx, host, machineID);
}

// Ends the address in one slash, so "x//" becomes "x/". An unknown project and an empty address
// both give "".
std::string URLCache::ProjectURL(const std::string& id) const {
  std::shared_ptr<const Map> m = Get();
  auto it = m->find(id);
  if (it == m->end() || it->second.empty()) return "";
  std::string u = it->second;
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u + "/";
}

std::string PlatformHost(std::string_view configured) {
  return configured.empty() ? lumbra::DefaultHost() : lumbra::normHost(configured);
}

// The unique_ptr keeps each cache at a fixed address and entries stay in the map, so the returned
// reference remains valid after the lock is gone.
URLCache& URLs(const std::string& dataDir) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<URLCache>> caches;  // guarded by mu; never shrinks
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<URLCache>& c = caches[dataDir];
  if (!c) c = std::make_unique<URLCache>();
  return *c;
}

}  // namespace pelmar::remoteaccess
