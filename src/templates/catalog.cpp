// The makers' catalogs of template and plugin folders.
#include <openssl/sha.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json/value.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "brand/brand.h"
#include "templates/internal.h"
#include "templates/templates.h"

namespace pelmar::templates {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

constexpr auto kStale = 10min;   // a list this old is refreshed
// Counted from the start of a refresh whether it succeeds or not, so a repository that cannot be
// reached is tried about once a minute, not on every call.
constexpr auto kRetry = 60s;     // after a refresh began, the next waits this long
constexpr auto kFirstWait = 3s;  // the longest a caller with nothing known waits
// Longer than the 3 s a caller waits: the refresh carries on after the caller has given up, and a
// later call gets its result.
constexpr auto kRefreshLimit = 30s;

// Settings: the makers' public repositories.
constexpr char kTemplatesRepo[] = "https://github.com/pelmar-app/templates.git";
constexpr char kPluginsRepo[] = "https://github.com/pelmar-app/plugins.git";

// Null means the system clock. The pointer is not owned, and it is atomic because refresh threads
// read it as well.
std::atomic<base::Clock*> testClock{nullptr};

std::string sha1Prefix(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Six bytes give 12 hex digits, the high half of each byte first: 0xAF becomes "af".
  for (int i = 0; i < 6; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The end of one refresh, shared by the callers that wait for it.
struct signal {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;  // guarded by m
  // done is set under m so that a waiter cannot check it, find it false and then miss the
  // notification before it sleeps.
  void Close() {
    std::lock_guard<std::mutex> lock(m);
    done = true;
    cv.notify_all();
  }
};

}  // namespace

base::Clock& templatesClock() {
  base::Clock* c = testClock.load();
  return c != nullptr ? *c : base::SystemClock();
}

void UseTemplatesClockForTest(base::Clock* clock) { testClock = clock; }

std::string templateSHA1Prefix(const std::string& text) { return sha1Prefix(text); }

// Shared between the catalog and its detached refresh threads, each of which holds a reference, so
// it outlives whichever goes first. The first four fields are set in the constructor and not
// changed afterwards, so they are read without the lock. mu and a signal's m are never held
// together.
struct catalog::state {
  std::string kind, repo;
  std::vector<std::string> markers, fallback;

  std::mutex mu;
  // Set before the first disk read and not cleared, so a missing or unusable file is not read
  // again on later calls.
  bool loaded = false;                                         // guarded by mu
  std::vector<std::string> dirs;                               // guarded by mu
  std::optional<std::chrono::system_clock::time_point> at;     // guarded by mu
  // When the latest refresh began; at is when the latest successful one ended.
  std::optional<std::chrono::system_clock::time_point> tried;  // guarded by mu
  std::shared_ptr<signal> running;                             // guarded by mu

  std::string word() const { return kind == "plugins" ? "插件" : "模板"; }
  // One file per kind, not per repository, which is why the stored "repo" is compared on reading.
  fs::path diskPath(const std::string& dataDir) const { return fs::path(dataDir) / ("catalog-" + kind + ".json"); }

  wsgit::Template versioning(const std::string& dataDir) const {
    const std::string site = "git:" + repo;
    // The folder name carries a hash of the repository, so mirrors of different repositories do
    // not share a folder.
    wsgit::Template t{site, (fs::path(dataDir) / kind / ("catalog-" + sha1Prefix(site))).string(), 0, ""};
    t.Typed = true;  // a repository the settings name
    return t;
  }

  // mu is held.
  void readDisk(const std::string& dataDir) {
    auto body = base::ReadFile(diskPath(dataDir));
    if (!body.ok()) return;
    auto v = base::json::Parse(*body);
    if (!v.ok() || !v->is_object()) return;
    const boost::json::object& o = v->as_object();
    if (base::json::StringAt(o, "repo") != repo) return;  // a list of another repository
    auto list = o.find("dirs");
    if (list == o.end() || !list->value().is_array()) return;
    std::vector<std::string> read;
    for (const boost::json::value& d : list->value().as_array())
      if (d.is_string()) read.emplace_back(d.as_string());
    // An empty list counts as nothing known, so dirs is assigned only once there is at least one
    // entry.
    if (read.empty()) return;
    auto when = base::ParseRFC3339(base::json::StringAt(o, "at"));
    dirs = std::move(read);
    at.reset();
    if (when.ok()) at = *when;  // an unreadable time counts as very old
  }

  // mu is held; a write error is logged, the list in memory stays.
  void writeDisk(const std::string& dataDir) const {
    boost::json::object o;
    o["repo"] = repo;
    boost::json::array list;
    for (const std::string& d : dirs) list.emplace_back(d);
    o["dirs"] = std::move(list);
    o["at"] = at ? base::RFC3339Nano(*at, false) : "";
    if (auto st = base::WriteFileAtomic(diskPath(dataDir), base::json::WriteFile(o), 0600); !st.ok())
      base::Logf("写 %s 失败：%v", diskPath(dataDir).string(), st.error());
  }

  // mu is held: the running refresh's signal, or a new refresh's.
  std::shared_ptr<signal> refresh(const std::shared_ptr<state>& self, const std::string& dataDir) {
    if (running) return running;
    auto sig = std::make_shared<signal>();
    // running and tried are set before the thread starts, while mu is held, so a second caller
    // joins this refresh instead of starting another.
    running = sig;
    tried = templatesClock().Now();
    // The thread is detached and outlives this call, so it captures copies, including the shared
    // pointer that keeps the state alive.
    std::thread([self, sig, dataDir] {
      try {
        self->refreshTask(dataDir, sig);
      } catch (const std::exception& e) {
        base::Logf("读 %s 里有哪些%s失败：%v", self->repo, self->word(), e.what());
        // Unwinding has already released the lock taken in refreshTask, so mu can be taken again.
        // The comparison matters when the exception came after running was cleared: another
        // refresh may have begun since, and its signal must stay.
        std::lock_guard<std::mutex> lock(self->mu);
        if (self->running == sig) self->running.reset();
      }
      // Comes after the new list is stored and mu is released, so a woken caller finds the result
      // when it looks.
      sig->Close();
    }).detach();
    return sig;
  }

  void refreshTask(const std::string& dataDir, const std::shared_ptr<signal>& sig) {
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kRefreshLimit);
    // Runs without mu, so other callers are still served the known list while the repository is
    // being read.
    auto found = wsgit::CatalogDirs(ctx, versioning(dataDir), markers);
    ctx.Cancel();
    std::lock_guard<std::mutex> lock(mu);
    if (running == sig) running.reset();
    if (!found.ok() || found->empty()) {
      // dirs and at stay as they were
      if (!found.ok())
        base::Logf("读 %s 里有哪些%s失败：%v", repo, word(), found.error());
      else
        base::Logf("读 %s 里有哪些%s失败：%v", repo, word(), "没有找到任何一个");
      return;
    }
    // Must come before the move below, which empties found; an unchanged list is not logged.
    if (*found != dirs) base::Logf("%s 里的%s：%v", repo, word(), base::Join(*found, " "));
    dirs = std::move(*found);
    at = templatesClock().Now();
    writeDisk(dataDir);
  }
};

catalog::catalog(std::string kind, std::string repo, std::vector<std::string> markers,
                 std::vector<std::string> fallback)
    : st_(std::make_shared<state>()) {
  st_->kind = std::move(kind);
  st_->repo = std::move(repo);
  st_->markers = std::move(markers);
  st_->fallback = std::move(fallback);
}

const std::string& catalog::kind() const { return st_->kind; }
const std::string& catalog::repo() const { return st_->repo; }

wsgit::Template catalog::versioning(const std::string& dataDir) const { return st_->versioning(dataDir); }

bool catalog::Refreshing() const {
  std::lock_guard<std::mutex> lock(st_->mu);
  return st_->running != nullptr;
}

// A known list is returned at once, even a stale one, with the refresh going on behind it. Only a
// caller with nothing known waits, and if the wait brings no list it gets the fallback.
std::vector<std::string> catalog::list(const std::string& dataDir) {
  state& st = *st_;
  std::vector<std::string> noted;
  std::shared_ptr<signal> sig;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (dataDir.empty()) return st.dirs.empty() ? st.fallback : st.dirs;  // nowhere to keep a mirror
    if (!st.loaded) {
      st.loaded = true;
      st.readDisk(dataDir);
    }
    noted = st.dirs;
    const auto now = templatesClock().Now();
    // The bounds differ: a list exactly 10 minutes old is stale, but exactly 60 s after the last
    // attempt is still too early to retry.
    const bool old = !st.at || now - *st.at >= kStale;
    const bool retry = !st.tried || now - *st.tried > kRetry;
    // With nothing known and an attempt less than a minute old, the caller joins the refresh still
    // running. If that one has already ended, sig stays null and the fallback is returned without
    // a wait.
    if (old && retry)
      sig = st.refresh(st_, dataDir);
    else if (noted.empty())
      sig = st.running;
  }
  if (!noted.empty()) return noted;
  if (sig) {
    // Wait for the refresh or for the catalog clock's 3 s, whichever is first.
    auto timeUp = std::make_shared<std::atomic<bool>>(false);
    // The callback holds shared pointers because it may still run after this call has returned. It
    // takes m before setting the flag so that the wake-up cannot fall between the waiter's check
    // and its sleep.
    base::Timer timer = templatesClock().AfterFunc(base::Context::Background(), kFirstWait, [sig, timeUp] {
      std::lock_guard<std::mutex> lock(sig->m);
      timeUp->store(true);
      sig->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(sig->m);
      // The condition also covers spurious wake-ups and a refresh that ended before the wait
      // began.
      sig->cv.wait(lock, [&] { return sig->done || timeUp->load(); });
    }
    timer.Stop();
  }
  // Reads dirs again, since noted was copied before the refresh could fill it.
  std::lock_guard<std::mutex> lock(st.mu);
  return st.dirs.empty() ? st.fallback : st.dirs;
}

std::vector<std::string> catalog::sources(const std::string& dataDir) {
  // Differs from list, which answers with known or fallback names even without a data folder.
  if (dataDir.empty()) return {};
  std::vector<std::string> out;
  for (const std::string& d : list(dataDir)) out.push_back(st_->repo + "#" + d);
  return out;
}

namespace {

// One catalog per repository a setting has named, for the process.
catalog& catalogFor(const std::string& kind, const std::string& setting, const char* fallbackRepo,
                    std::vector<std::string> markers, std::vector<std::string> fallback) {
  // Entries are not erased and each catalog sits behind its own pointer, so the returned reference
  // stays valid as the map grows.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<catalog>> made;
  std::string repo = brand::Env(setting);
  if (repo.empty()) repo = fallbackRepo;
  std::lock_guard<std::mutex> lock(mu);
  // The kind is part of the key, so templates and plugins kept in one repository still get
  // separate catalogs.
  auto& slot = made[kind + "\n" + repo];
  // The markers and fallback count only when the catalog is first made; later calls for the same
  // key leave them unused.
  if (!slot) slot = std::make_unique<catalog>(kind, repo, std::move(markers), std::move(fallback));
  return *slot;
}

}  // namespace

catalog& templatesCatalog() {
  return catalogFor("templates", "TEMPLATES_REPO", kTemplatesRepo, {"pelmar.json", "velmont.json"},
                    {"blank", "creator"});
}

catalog& pluginsCatalog() { return catalogFor("plugins", "PLUGINS_REPO", kPluginsRepo, {"plugin.json"}, {"social"}); }

}  // namespace pelmar::templates
