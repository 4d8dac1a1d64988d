// The work-folder backend of the open project, the storage settings and the
// move of work folders into object storage.
#include "server/work/storage.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include <boost/json.hpp>

#include "agent/workdir.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/workspace.h"
#include "platform/platform.h"
#include "server/core.h"
#include "server/reply.h"
#include "workfs/disk.h"
#include "workfs/ignore.h"
#include "workfs/linked.h"
#include "workfs/s3.h"

namespace pelmar::server {

struct storageState {
  std::mutex migrationMu;
  migrationState migration;  // guarded by migrationMu
};

namespace {

// The core's storage state, owned by the core record.
storageState& storageOf(const Server& s) { return s.C().state.Get<storageState>(); }

namespace fs = std::filesystem;

std::string cacheDir(const Server& s, const std::string& id) {
  return (fs::path(s.C().cfg->Dir) / "cache" / "work" / id).string();
}

config::S3Config normalised(config::S3Config c) {
  auto trimRight = [](std::string t, char ch) {
    while (!t.empty() && t.back() == ch) t.pop_back();
    return t;
  };
  c.Endpoint = trimRight(base::TrimSpace(c.Endpoint), '/');
  c.Region = base::TrimSpace(c.Region);
  c.Bucket = base::TrimSpace(c.Bucket);
  c.AccessKey = base::TrimSpace(c.AccessKey);
  std::string prefix = trimRight(base::TrimSpace(c.Prefix), '/');
  size_t lead = prefix.find_first_not_of('/');
  c.Prefix = lead == std::string::npos ? "" : prefix.substr(lead);
  return c;
}

// Marks a move as running; false when one runs already.
bool beginMigration(storageState& st) {
  std::lock_guard<std::mutex> lock(st.migrationMu);
  if (st.migration.running) return false;
  st.migration.running = true;
  st.migration.results.emplace();
  st.migration.error.clear();
  return true;
}

// The move itself, after beginMigration.
void runMigration(const Server& s, const config::S3Config& settings, const base::Context& ctx) {
  const config::Config& cfg = *s.C().cfg;
  storageState& state = storageOf(s);
  std::mutex& migrationMu = state.migrationMu;
  migrationState& migrationNow = state.migration;
  for (const backendInfo& row : offlineBackends(s)) {
    if (ctx.Done()) break;
    // The project's disk work folder, when it has one.
    std::string dir = agent::WorkFilesDir(cfg.Dir, cfg.Server, row.Name, row.ProjectID);
    if (dir.empty() || !agent::isDir(dir)) continue;
    // Progress names the project being copied.
    {
      std::lock_guard<std::mutex> lock(migrationMu);
      migrationNow.project = row.Name;
      migrationNow.done = migrationNow.total = 0;
    }
    // Copied with a limit of 6 hours.
    base::Context projectCtx = base::Context::WithTimeout(ctx, std::chrono::hours(6));
    workfs::Disk disk(dir);
    auto store = workfs::NewS3(settings, row.ProjectID, cacheDir(s, row.ProjectID));
    workfs::BackupResult result;
    base::Status st = workfs::Backup(projectCtx, disk, *store, &result, [&](int done, int total, const std::string&) {
      std::lock_guard<std::mutex> lock(migrationMu);
      migrationNow.done = done;
      migrationNow.total = total;
    });
    // Its result, and the first error.
    {
      std::lock_guard<std::mutex> lock(migrationMu);
      if (!st.ok() && migrationNow.error.empty()) migrationNow.error = row.Name + ": " + st.error().Message();
      (*migrationNow.results)[row.ProjectID] = result;
    }
    base::Logf("工作目录搬进对象存储：%s 传了 %d 个、跳过 %d 个、失败 %d 个", row.Name, result.Uploaded, result.Skipped,
               result.Failed);
  }
  std::lock_guard<std::mutex> lock(migrationMu);
  migrationNow.running = false;
  migrationNow.project.clear();
}

base::Error noStorage() {
  return i18n::New("还没接对象存储（服务端部署接上以后工作目录本来就在里面，不用备份）",
                   "No object storage is connected (on a server deployment the work folder already lives in it, "
                   "so there's nothing to back up)",
                   base::Kind::kUnsupported);
}

void getSettings(const Server& s, http::ResponseWriter& w) {
  boost::json::object o;
  auto cur = storageSettings(s);
  o["configured"] = cur.has_value();
  o["server"] = s.C().cfg->Server;
  if (cur) {
    o["has_secret"] = !cur->SecretKey.empty();
    config::S3Config shown = *cur;
    shown.SecretKey.clear();  // never sent back
    o["s3"] = base::json::ToValue(shown);
  }
  migrationState m = migration(s);
  if (m.running || m.results || !m.error.empty()) {
    boost::json::object mj;
    mj["running"] = m.running;
    mj["project"] = m.project;
    mj["done"] = m.done;
    mj["total"] = m.total;
    boost::json::object results;
    if (m.results)
      for (const auto& [id, r] : *m.results) results[id] = workfs::BackupResultJSON(r);
    mj["results"] = std::move(results);
    mj["error"] = m.error;
    o["migration"] = std::move(mj);
  }
  writeJSON(w, o);
}

void putSettings(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // The body.
  auto body = readJSONValue(r);
  if (!body.ok()) return fail(w, 400, body.error());
  config::S3Config sent;
  if (!body->is_object()) return fail(w, 400, errBadJSON());
  if (const auto* m = base::json::FindFold(body->get_object(), "s3"))
    if (!base::json::Bind(*m, sent).ok()) return fail(w, 400, errBadJSON());

  // Normalised; an empty secret keeps the stored one.
  config::S3Config next = normalised(sent);
  std::optional<config::S3Config> prev = storageSettings(s);
  if (next.SecretKey.empty() && prev) next.SecretKey = prev->SecretKey;

  // A complete set of settings.
  if (auto st = workfs::Valid(next); !st.ok()) return fail(w, 400, st.error());

  // The store must answer within 20 seconds.
  {
    base::Context ctx = base::Context::WithTimeout(r.ctx, std::chrono::seconds(20));
    workfs::S3 probe(next, "", fs::temp_directory_path().string());
    if (auto st = probe.Check(ctx); !st.ok())
      return fail(w, 400, i18n::Errorf("连不上这个对象存储：%v", "Can't connect to this object storage: %v", st.error()));
  }

  // Installed whole, and in force only once saved.
  config::Config& cfg = *s.C().cfg;
  if (auto st = cfg.Update([&](config::Settings& set) -> base::Status {
        set.Storage = config::StorageConfig{next};
        return {};
      });
      !st.ok())
    return fail(w, 500, st.error());

  // A new store of a server deployment gets every project's work folder.
  if (cfg.Server && (!prev || prev->Endpoint != next.Endpoint || prev->Bucket != next.Bucket ||
                     prev->Prefix != next.Prefix)) {
    if (beginMigration(storageOf(s)))
      startTask(s, [next](const Server& v, const base::Context& ctx) { runMigration(v, next, ctx); });
  }

  writeJSON(w, boost::json::object{{"ok", true}});
}

void deleteSettings(const Server& s, http::ResponseWriter& w) {
  // config.json still naming the store after a failed save, so does the
  // running service.
  if (auto st = s.C().cfg->Update([](config::Settings& set) -> base::Status {
        set.Storage.reset();
        return {};
      });
      !st.ok())
    return fail(w, 500, st.error());
  writeJSON(w, boost::json::object{{"ok", true}});
}

void backupNow(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Only a desktop work folder linked to a store.
  auto linked = std::dynamic_pointer_cast<workfs::Linked>(workFS(s));
  if (!linked) return fail(w, 400, noStorage());
  // With a limit of 30 minutes, leaving out what the folders' rules ignore.
  base::Context ctx = base::Context::WithTimeout(r.ctx, std::chrono::minutes(30));
  auto ignored = workfs::IgnoredInFolders(ctx, *linked->Disk);
  workfs::BackupResult result;
  base::Status st = workfs::Backup(ctx, *linked->Disk, *linked->S3, &result, {},
                                   [&](const std::string& path) { return ignored(path); });
  if (!st.ok()) return fail(w, 502, st.error());
  writeJSON(w, workfs::BackupResultJSON(result));
}

}  // namespace

std::string workFilesDir(const Server& s) {
  const lumbra::Workspace& ws = s.P().ws;
  if (ws.ProjectID.empty()) return "";
  const config::Config& cfg = *s.C().cfg;
  std::string name = projectName(s, ws.ProjectID, ws.Dir);
  // The folder follows the display name (a rename moves it, and the choice
  // is recorded), so it is found again only when the name changes, not on
  // every request. Each thread keeps its last answer (no lock while the
  // folder, the name and the environment stay as they were); the table
  // behind it is shared.
  struct lastAnswer {
    std::string dataDir, name, id, dir;
    bool server = false;
    uint64_t env = 0;
  };
  thread_local std::optional<lastAnswer> last;
  const uint64_t env = base::EnvGeneration();
  if (last && last->env == env && last->server == cfg.Server && last->id == ws.ProjectID && last->name == name &&
      last->dataDir == cfg.Dir)
    return last->dir;
  static std::mutex mu;
  static std::map<std::tuple<std::string, std::string, std::string, std::string>, std::string> found;  // guarded by mu
  auto key = std::make_tuple(cfg.Dir, cfg.Server ? std::string() : platform::HomeDir(), name, ws.ProjectID);
  std::string dir;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto it = found.find(key);
    if (it != found.end()) {
      dir = it->second;
      known = true;
    }
  }
  if (!known) {
    dir = agent::WorkFilesDir(cfg.Dir, cfg.Server, name, ws.ProjectID);
    if (dir.empty()) return dir;
    std::lock_guard<std::mutex> lock(mu);
    if (found.size() >= 1024) found.clear();
    found[key] = dir;
  }
  last = lastAnswer{cfg.Dir, name, ws.ProjectID, dir, cfg.Server, env};
  return dir;
}

std::optional<config::S3Config> storageSettings(const Server& s) {
  const std::shared_ptr<const config::Settings> set = s.C().cfg->Current();
  if (!set->Storage) return std::nullopt;
  return set->Storage->S3;
}

namespace {

// Deletes, in the background, what writes of an earlier run left behind (a
// process killed during an upload): the first use of a work folder in this
// process. A write in progress, in any process, keeps its file.
void sweepLeftovers(std::shared_ptr<workfs::Disk> disk) {
  std::thread([disk = std::move(disk)] {
    try {
      auto swept = disk->SweepWriteLeftovers(base::Context::Background(), std::chrono::minutes(1));
      if (!swept.ok()) base::Logf("清理没写完的临时文件失败：%s", swept.error().Message());
      else if (*swept > 0) base::Logf("清理了 %d 个没写完的临时文件：%s", *swept, disk->Root());
    } catch (const std::exception& e) {
      base::Logf("清理没写完的临时文件失败：%s", e.what());
    }
  }).detach();
}

}  // namespace

std::shared_ptr<workfs::Disk> workDisk(const Server& s) {
  // The disk folder; without one (no home folder) there is no work folder,
  // rather than one in the service's current folder.
  if (s.P().ws.ProjectID.empty()) return nullptr;
  std::string dir = workFilesDir(s);
  if (dir.empty()) return nullptr;
  // One disk backend per folder, kept: it is safe for concurrent use. Each
  // thread keeps the last one it used.
  thread_local std::pair<std::string, std::shared_ptr<workfs::Disk>> last;
  if (last.second && last.first == dir) return last.second;
  static std::mutex disksMu;
  static std::map<std::string, std::shared_ptr<workfs::Disk>> disks;  // guarded by disksMu
  std::lock_guard<std::mutex> lock(disksMu);
  auto it = disks.find(dir);
  if (it == disks.end()) {
    if (disks.size() >= 1024) disks.clear();  // a bound for servers with many projects
    it = disks.emplace(dir, workfs::NewDisk(dir)).first;
    sweepLeftovers(it->second);
  }
  last = {dir, it->second};
  return it->second;
}

namespace {

// The object-store backend of one project under one set of storage settings,
// and the linked backend of a desktop built on it.
struct keptStore {
  config::S3Config settings;
  std::string id, cache, disk;  // disk: the root of the linked disk backend; empty in a server deployment
  std::shared_ptr<workfs::FS> fs;
};

bool sameSettings(const config::S3Config& a, const config::S3Config& b) {
  return a.Endpoint == b.Endpoint && a.Region == b.Region && a.Bucket == b.Bucket && a.Prefix == b.Prefix &&
         a.AccessKey == b.AccessKey && a.SecretKey == b.SecretKey && a.PathStyle == b.PathStyle;
}

}  // namespace

std::shared_ptr<workfs::FS> workFS(const Server& s) {
  // Without a disk folder there is no work folder.
  const std::string& id = s.P().ws.ProjectID;
  std::shared_ptr<workfs::Disk> disk = workDisk(s);
  if (!disk) return nullptr;
  // Without a store the disk folder is the work folder.
  const std::shared_ptr<const config::Settings> set = s.C().cfg->Current();
  if (!set->Storage) return disk;
  // The store's backend is immutable and safe for concurrent use, so one
  // is kept per project and settings, and built again only when the storage
  // settings (or the folder) change.
  const config::S3Config& settings = set->Storage->S3;
  const bool server = s.C().cfg->Server;
  const std::string cache = cacheDir(s, id);
  const std::string linkedTo = server ? std::string() : disk->Root();
  static std::mutex storesMu;
  static std::vector<keptStore> stores;  // guarded by storesMu
  constexpr size_t kStores = 64;          // a bound for servers with many projects
  std::lock_guard<std::mutex> lock(storesMu);
  for (const keptStore& k : stores)
    if (k.id == id && k.cache == cache && k.disk == linkedTo && sameSettings(k.settings, settings)) return k.fs;
  // Settings that changed replace the backend of the project built on the old ones.
  std::erase_if(stores, [&](const keptStore& k) { return k.id == id && k.cache == cache; });
  if (stores.size() >= kStores) stores.erase(stores.begin());
  auto store = workfs::NewS3(settings, id, cache);
  std::shared_ptr<workfs::FS> fs = server ? std::shared_ptr<workfs::FS>(store)
                                          : std::make_shared<workfs::Linked>(disk, store);
  stores.push_back(keptStore{settings, id, cache, linkedTo, fs});
  return fs;
}

std::vector<backendInfo> offlineBackends(const Server& s) {
  const config::Config& cfg = *s.C().cfg;
  std::vector<backendInfo> rows;
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(cfg.Dir) / "backends", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    auto meta = lumbra::ReadProject((fs::path(cfg.Dir) / "backends" / name).string());
    if (meta.ok()) rows.push_back({meta->project_id, meta->name});
  }
  if (std::string legacy = cfg.LegacyProject(); !legacy.empty()) {
    std::string dir = (fs::path(cfg.Dir) / "backend").string();
    rows.push_back({legacy, projectName(s, legacy, dir)});
  }
  return rows;
}

migrationState migration(const Server& s) {
  std::lock_guard<std::mutex> lock(storageOf(s).migrationMu);
  return storageOf(s).migration;
}

void apiStorage(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  if (rest.empty()) {
    if (r.method == "GET") return getSettings(s, w);
    if (r.method == "PUT") return putSettings(s, w, r);
    if (r.method == "DELETE") return deleteSettings(s, w);
  } else if (rest == "backup" && r.method == "POST") {
    return backupNow(s, w, r);
  }
  fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这个接口：settings/storage/%s",
                                "No such endpoint: settings/storage/%s", rest));
}

}  // namespace pelmar::server
