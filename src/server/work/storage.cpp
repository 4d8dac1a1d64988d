// The work-folder backend of the open project, the storage settings and the
// move of work folders into object storage.
#include "server/work/storage.h"

#include <filesystem>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/workdir.h"
#include "projects/projects.h"
#include "server/family.h"
#include "server/project/workfolder.h"
#include "server/reply.h"
#include "workfs/disk.h"
#include "workfs/ignore.h"
#include "workfs/linked.h"
#include "workfs/s3.h"

namespace pelmar::server::work {

struct storageState {
  std::mutex migrationMu;
  migrationState migration;  // guarded by migrationMu
};

namespace {

// The core's storage state, owned by the core record.
storageState& storageOf(const Server& s) { return coreState(s).Get<storageState>(); }

namespace fs = std::filesystem;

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
  const config::Config& cfg = *configOf(s);
  storageState& state = storageOf(s);
  std::mutex& migrationMu = state.migrationMu;
  migrationState& migrationNow = state.migration;
  for (projects::backendInfo row : projects::offlineBackends(cfg)) {
    if (ctx.Done()) break;
    // A folder in the platform-only layout goes by the name remembered for it.
    if (row.Legacy) row.Name = projectName(s, row.ProjectID, row.Dir);
    // The project's disk work folder, when it has one.
    std::string dir = pelmar::lumbra::WorkFilesDir(cfg.Dir, cfg.Server, row.Name, row.ProjectID);
    if (dir.empty() || !pelmar::lumbra::isDir(dir)) continue;
    // Progress names the project being copied.
    {
      std::lock_guard<std::mutex> lock(migrationMu);
      migrationNow.project = row.Name;
      migrationNow.done = migrationNow.total = 0;
    }
    // Copied with a limit of 6 hours.
    base::Context projectCtx = base::Context::WithTimeout(ctx, std::chrono::hours(6));
    workfs::Disk disk(dir);
    auto store = workfs::NewS3(settings, row.ProjectID, workCacheDir(s, row.ProjectID));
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
  o["server"] = configOf(s)->Server;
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
      return fail(w, 400,
                  i18n::Errorf("连不上这个对象存储：%v", "Can't connect to this object storage: %v", st.error()));
  }

  // Installed whole, and in force only once saved.
  config::Config& cfg = *configOf(s);
  if (auto st = cfg.Update([&](config::Settings& set) -> base::Status {
        set.Storage = config::StorageConfig{next};
        return {};
      });
      !st.ok())
    return fail(w, 500, st.error());

  // A new store of a server deployment gets every project's work folder.
  if (cfg.Server &&
      (!prev || prev->Endpoint != next.Endpoint || prev->Bucket != next.Bucket || prev->Prefix != next.Prefix)) {
    if (beginMigration(storageOf(s)))
      startTask(s, [next](const Server& v, const base::Context& ctx) { runMigration(v, next, ctx); });
  }

  writeJSON(w, boost::json::object{{"ok", true}});
}

void deleteSettings(const Server& s, http::ResponseWriter& w) {
  // config.json still naming the store after a failed save, so does the
  // running service.
  if (auto st = configOf(s)->Update([](config::Settings& set) -> base::Status {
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
  fail(w, 404, errNoSuchEndpoint("settings/storage/" + rest));
}

}  // namespace pelmar::server::work
