// Project display names: the project's own metadata, else the name remembered
// from the hosting platform's project list (project-names.json), else the id.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "server/core.h"

namespace pelmar::server {

namespace {

namespace bj = boost::json;

constexpr std::chrono::seconds kRefreshEvery{300};
constexpr std::chrono::seconds kListLimit{10};

std::filesystem::path namesFile(const core& c) { return std::filesystem::path(c.cfg->Dir) / "project-names.json"; }

// The file's map; a missing or unreadable file, or one that is not an object
// of texts, gives an empty map.
std::map<std::string, std::string> readNames(const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  auto text = base::ReadFile(file);
  if (!text.ok()) return out;
  auto v = base::json::Parse(*text);
  if (!v.ok() || !v->is_object()) return out;
  for (const auto& kv : v->as_object()) {
    if (!kv.value().is_string()) return {};
    out[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return out;
}

// One refresh from the platform's project list, in a task of its own.
void refreshNames(const Server& s, const base::Context& loops) {
  core& c = s.C();
  base::Context ctx = base::Context::WithTimeout(loops, kListLimit);
  auto rows = listBackends(s, ctx);
  bj::object o;
  {
    std::lock_guard<std::mutex> lock(c.names.mu);
    c.names.last = c.clock->Monotonic();
    if (!rows.ok()) {
      c.names.running = false;
      return;  // the cache stays as it was; retried after the pause
    }
    for (const projects::backendInfo& row : *rows) c.names.names[row.ProjectID] = row.Name;
    for (const auto& [id, name] : c.names.names) o[id] = name;
  }
  // Written outside the lock that every status answer takes, and before the
  // next refresh may start, so that writes stay in order.
  base::json::WriteOptions opts;
  opts.sort_keys = true;
  // Written whole through a temporary file so that a crash never leaves a
  // torn file that the next start would throw away. A failure is ignored:
  // the names are only a cache.
  (void)base::WriteFileAtomic(namesFile(c), base::json::Write(o, opts), 0644);
  std::lock_guard<std::mutex> lock(c.names.mu);
  c.names.running = false;
}

// What identifies one version of a file: it changes with every write
// (project files are replaced whole, so the inode changes too).
struct fileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  bool operator==(const fileStamp&) const = default;
};

fileStamp stampOf(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return {};
  return {true,
          st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

struct metaEntry {
  fileStamp pelmar, velmont;  // the two places ReadProject looks
  base::Result<lumbra::ProjectMeta> meta = base::Invalid("unread");
  std::chrono::steady_clock::time_point checked;  // the clock's reading at the last stat
};

std::mutex metaMu;
std::map<std::string, metaEntry, std::less<>> metaByDir;  // guarded by metaMu
constexpr size_t kMetaEntries = 1024;                     // a bound for servers with many projects
// Moves whenever a kept entry is read again or dropped, so that the copies
// each thread keeps of its last answer are given up at once.
std::atomic<uint64_t> metaGeneration{0};

// The last answer on this thread: every status answer and work request asks
// for the open project's folder, and takes no lock while the copy is fresh.
struct recentMeta {
  std::string dir;
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point checked;
  base::Result<lumbra::ProjectMeta> meta = base::Invalid("unread");
};
thread_local std::optional<recentMeta> recent;

bool fresh(std::chrono::steady_clock::time_point checked, std::chrono::steady_clock::time_point now) {
  // A reading from before the check (another clock) counts as stale.
  return now >= checked && now - checked < kProjectFileCheck;
}

std::string placeOf(const std::string& dir, std::string_view folder) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p.push_back('/');
  p.append(folder).append("/project.json");
  return p;
}

}  // namespace

base::Result<lumbra::ProjectMeta> projectMeta(const base::Clock& clock, const std::string& dir) {
  const auto now = clock.Monotonic();
  const uint64_t generation = metaGeneration.load(std::memory_order_acquire);
  if (recent && recent->generation == generation && recent->dir == dir && fresh(recent->checked, now))
    return recent->meta;
  auto keep = [&](const metaEntry& e) {
    if (!recent) recent.emplace();
    recent->dir = dir;
    recent->generation = generation;
    recent->checked = e.checked;
    recent->meta = e.meta;
  };
  {
    std::lock_guard<std::mutex> lock(metaMu);
    auto it = metaByDir.find(dir);
    if (it != metaByDir.end() && fresh(it->second.checked, now)) {
      keep(it->second);
      return it->second.meta;
    }
  }
  fileStamp a = stampOf(placeOf(dir, ".pelmar"));
  fileStamp b = stampOf(placeOf(dir, ".velmont"));
  {
    std::lock_guard<std::mutex> lock(metaMu);
    auto it = metaByDir.find(dir);
    if (it != metaByDir.end() && it->second.pelmar == a && it->second.velmont == b) {
      it->second.checked = now;
      keep(it->second);
      return it->second.meta;
    }
  }
  auto meta = lumbra::ReadProject(dir);
  // A file written between the stat and the read is read again at the next
  // check: its stamp differs from the one kept.
  std::lock_guard<std::mutex> lock(metaMu);
  if (metaByDir.size() >= kMetaEntries) metaByDir.clear();
  metaEntry& e = metaByDir[dir];
  e = metaEntry{a, b, meta, now};
  metaGeneration.fetch_add(1, std::memory_order_acq_rel);
  return meta;
}

base::Result<std::vector<projects::backendInfo>> listBackends(const Server& s, const base::Context& ctx) {
  return s.C().listBackends(*s.C().cfg, ctx, loginHost(s));
}

std::string projectName(const Server& s, const std::string& id, const std::string& dir) {
  // The project's own metadata.
  if (auto meta = projectMeta(*s.C().clock, dir); meta.ok()) return meta->name;

  // The cache, for the rest of the call.
  core& c = s.C();
  std::lock_guard<std::mutex> lock(c.names.mu);
  // Loaded from the file once.
  if (!c.names.loaded) {
    c.names.loaded = true;
    c.names.names = readNames(namesFile(c));
  }
  // A refresh in the background, at most one every 5 minutes.
  auto now = c.clock->Monotonic();
  if (!c.names.running && (!c.names.last || now - *c.names.last > kRefreshEvery)) {
    c.names.running = true;
    startTask(s, refreshNames);
  }
  // The remembered name, else the id.
  auto it = c.names.names.find(id);
  return it != c.names.names.end() && !it->second.empty() ? it->second : id;
}

}  // namespace pelmar::server
