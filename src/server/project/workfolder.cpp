// The open project's work folder: its disk folder, its backend for the
// current storage settings, and the projects kept on this computer.
#include "server/project/workfolder.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/env.h"
#include "base/log.h"
#include "config/config.h"
#include "lumbra/workdir.h"
#include "lumbra/workspace.h"
#include "platform/platform.h"
#include "server/family.h"
#include "workfs/linked.h"
#include "workfs/s3.h"

namespace pelmar::server {

namespace fs = std::filesystem;

std::string workCacheDir(const Server& s, const std::string& id) {
  return (fs::path(configOf(s)->Dir) / "cache" / "work" / id).string();
}

namespace {

// workFilesDir's answer, held by the calling thread until its next call.
const std::string& keptWorkFilesDir(const Server& s) {
  static const std::string none;
  const lumbra::Workspace& ws = projectWS(s);
  if (ws.ProjectID.empty()) return none;
  const config::Config& cfg = *configOf(s);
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
    dir = lumbra::WorkFilesDir(cfg.Dir, cfg.Server, name, ws.ProjectID);
    if (dir.empty()) return none;
    std::lock_guard<std::mutex> lock(mu);
    if (found.size() >= 1024) found.clear();
    found[key] = dir;
  }
  last = lastAnswer{cfg.Dir, name, ws.ProjectID, dir, cfg.Server, env};
  return last->dir;
}

}  // namespace

std::string workFilesDir(const Server& s) { return keptWorkFilesDir(s); }

std::optional<config::S3Config> storageSettings(const Server& s) {
  const std::shared_ptr<const config::Settings> set = configOf(s)->Current();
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
      if (!swept.ok())
        base::Logf("清理没写完的临时文件失败：%s", swept.error().Message());
      else if (*swept > 0)
        base::Logf("清理了 %d 个没写完的临时文件：%s", *swept, disk->Root());
    } catch (const std::exception& e) {
      base::Logf("清理没写完的临时文件失败：%s", e.what());
    }
  }).detach();
}

}  // namespace

std::shared_ptr<workfs::Disk> workDisk(const Server& s) {
  // The disk folder; without one (no home folder) there is no work folder,
  // rather than one in the service's current folder.
  if (projectWS(s).ProjectID.empty()) return nullptr;
  const std::string& dir = keptWorkFilesDir(s);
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
  const std::string& id = projectWS(s).ProjectID;
  std::shared_ptr<workfs::Disk> disk = workDisk(s);
  if (!disk) return nullptr;
  // Without a store the disk folder is the work folder.
  const std::shared_ptr<const config::Settings> set = configOf(s)->Current();
  if (!set->Storage) return disk;
  // The store's backend is immutable and safe for concurrent use, so one
  // is kept per project and settings, and built again only when the storage
  // settings (or the folder) change.
  const config::S3Config& settings = set->Storage->S3;
  const bool server = configOf(s)->Server;
  const std::string cache = workCacheDir(s, id);
  const std::string linkedTo = server ? std::string() : disk->Root();
  static std::mutex storesMu;
  static std::vector<keptStore> stores;  // guarded by storesMu
  constexpr size_t kStores = 64;         // a bound for servers with many projects
  std::lock_guard<std::mutex> lock(storesMu);
  for (const keptStore& k : stores)
    if (k.id == id && k.cache == cache && k.disk == linkedTo && sameSettings(k.settings, settings)) return k.fs;
  // Settings that changed replace the backend of the project built on the old ones.
  std::erase_if(stores, [&](const keptStore& k) { return k.id == id && k.cache == cache; });
  if (stores.size() >= kStores) stores.erase(stores.begin());
  auto store = workfs::NewS3(settings, id, cache);
  std::shared_ptr<workfs::FS> fs =
      server ? std::shared_ptr<workfs::FS>(store) : std::make_shared<workfs::Linked>(disk, store);
  stores.push_back(keptStore{settings, id, cache, linkedTo, fs});
  return fs;
}

}  // namespace pelmar::server
