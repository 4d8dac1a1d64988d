// The import routes of a team server: the check before a move, the start of
// an import from an uploaded bundle, and the state of an import job.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "auth/user.h"
#include "base/fd.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "localdb/localdb.h"
#include "projects/projects.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/import/import.h"
#include "server/project/chunks.h"
#include "server/project/tables.h"

namespace pelmar::server::import {

namespace fs = std::filesystem;

// The pointer is never read: it only picks this overload by type. The strings are the names on the
// wire, and a test compares the finished result as exact text, so renaming or reordering them
// shows there.
constexpr auto JSONMembers(const importCounts*) {
  using namespace base::json;
  using C = importCounts;
  return Members(Member("tables", &C::tables), Member("rows", &C::rows), Member("work", &C::work),
                 Member("chats", &C::chats), Member("files", &C::files));
}
constexpr auto JSONMembers(const importResult*) {
  using namespace base::json;
  using R = importResult;
  return Members(Member("project_id", &R::project_id), Member("name", &R::name), Member("from", &R::from),
                 Member("counts", &R::counts));
}

namespace {

// One import, as its status request answers it.
struct importJob {
  std::string state;  // running, done or failed
  std::string error;
  std::optional<importResult> result;
};
constexpr auto JSONMembers(const importJob*) {
  using namespace base::json;
  // A done job is written without an error key and a failed one without a result key.
  return Members(Member("state", &importJob::state), Member("error", &importJob::error, kOmitEmpty),
                 Member("result", &importJob::result, kOmitEmpty));
}

// The jobs of this service, by chunk id; never removed while it runs.
struct importJobs {
  // Held only while an entry is read or written, never during an import, so status requests are
  // answered while one runs.
  std::mutex mu;
  std::map<std::string, importJob> jobs;  // guarded by mu
};
importJobs& jobsOf(const Server& s) { return coreState(s).Get<importJobs>(); }

// Imports run one at a time, in the order in which they take it.
std::mutex importMu;

struct conflictEntry {
  std::string project_id;
  std::string name;
  // False means that only the trimmed name matched.
  bool same_id = false;
  bool empty = false;
};
constexpr auto JSONMembers(const conflictEntry*) {
  using namespace base::json;
  using C = conflictEntry;
  return Members(Member("project_id", &C::project_id), Member("name", &C::name), Member("same_id", &C::same_id),
                 Member("empty", &C::empty));
}

struct checkAnswer {
  std::vector<conflictEntry> conflicts;
  int64_t free = -1;
};
constexpr auto JSONMembers(const checkAnswer*) {
  using namespace base::json;
  return Members(Member("conflicts", &checkAnswer::conflicts), Member("free", &checkAnswer::free));
}

struct startBody {
  std::string chunk;
  // Handed to importProject as it came; this file does not interpret it.
  std::string replace;
};
constexpr auto JSONMembers(const startBody*) {
  using namespace base::json;
  return Members(Member("chunk", &startBody::chunk), Member("replace", &startBody::replace));
}

// Whether a project holds no records and no chats.
bool projectEmpty(const Server& s, const std::string& id) {
  if (auto db = openLocalData(s, id); db.ok()) {
    if (auto tables = (*db)->Tables(); tables.ok()) {
      // The order decides only which table is read first, not the answer.
      std::sort(tables->begin(), tables->end());
      for (const std::string& t : *tables)
        if (auto rows = (*db)->Dump(t); rows.ok() && !rows->empty()) return false;
    }
  }
  std::error_code ec;
  // With an error code the iterator does not throw when the folder is missing; that counts as
  // having no chats. Any entry in the folder counts as a chat.
  auto it = fs::directory_iterator(fs::path(configOf(s)->Dir) / "workspaces" / id / "chats", ec);
  return ec || it == fs::directory_iterator();
}

// The server's projects the incoming one would collide with: the same id,
// or the same name once surrounding white space is gone.
std::vector<conflictEntry> importConflicts(const Server& s, const base::Context& ctx, const std::string& id,
                                           const std::string& name) {
  const std::string want = base::TrimSpace(name);
  std::vector<conflictEntry> out;
  for (const projects::backendInfo& row : projects::offlineBackends(*configOf(s), ctx)) {
    const bool sameID = row.ProjectID == id;
    // For the id p1 and the name " Sales", a row p2 named "  Sales " stays and one named "sales"
    // is skipped. An empty wanted name matches nothing, so that nameless projects don't collide
    // with each other.
    if (!sameID && (want.empty() || base::TrimSpace(row.Name) != want)) continue;
    out.push_back({row.ProjectID, row.Name, sameID, projectEmpty(s, row.ProjectID)});
  }
  return out;
}

void check(const Server& s, http::ResponseWriter& w, http::Request& r) {
  checkAnswer a;
  // The answer only informs: start does not repeat this check, and the import itself refuses a
  // project that is already there.
  a.conflicts = importConflicts(s, r.ctx, r.Query().Get("project_id"), r.Query().Get("name"));
  a.free = freeDisk(configOf(s)->Dir);
  writeJSON(w, a);
}

// The job's task: one import under the import lock, then the upload goes.
void runJob(const Server& s, const std::string& job, const takenChunk& upload, const std::string& replace) {
  // A Result has to hold something from the start; both branches below replace it.
  base::Result<importResult> got = base::Error(base::IOError("not run"));
  {
    std::lock_guard<std::mutex> lock(importMu);
    auto fd = base::Open(upload.path, O_RDONLY, 0);
    if (!fd.ok()) {
      got = fd.error();
    } else {
      // The reader captures the bare descriptor, so it may be used only while fd lives, which is
      // to the end of this block.
      const int file = fd->get();
      bundle::Source src = [file](char* buf, size_t n) -> base::Result<size_t> {
        for (;;) {
          const ssize_t k = ::read(file, buf, n);
          // A signal that interrupts the read is no failure, so it is tried again. A return of 0
          // is the end of the file and goes to the caller as it is.
          if (k < 0 && errno == EINTR) continue;
          if (k < 0) return base::FromErrno(errno, "read");
          return static_cast<size_t>(k);
        }
      };
      // The request that started the job has its answer already, so its context is not used here.
      // The reader and the descriptor share one read position.
      got = importProject(s, base::Context::Background(), src, replace, file);
    }
    importJobs& jobs = jobsOf(s);
    std::lock_guard<std::mutex> jl(jobs.mu);
    // Replaces the running entry that start made under the same id.
    importJob& j = jobs.jobs[job];
    if (got.ok()) {
      j = importJob{"done", "", std::move(*got)};
    } else {
      j = importJob{"failed", got.error().Message(), std::nullopt};
    }
  }
  upload.cleanup();
}

void start(const Server& s, http::ResponseWriter& w, http::Request& r) {
  startBody body;
  if (!readJSON(r, body).ok() || body.chunk.empty())
    return fail(w, 400,
                i18n::New("要先分块传项目包（两边的 Pelmar 版本不一样？都更新到最新）",
                          "Upload the project bundle in chunks first (different Pelmar versions? update both)",
                          base::Kind::kInvalid));
  // A taken upload can't be taken again, so a chunk id starts at most one job and can serve as the
  // job's id.
  auto taken = takeChunk(s, r, body.chunk);
  if (!taken.ok()) return fail(w, 400, taken.error());
  {
    importJobs& jobs = jobsOf(s);
    std::lock_guard<std::mutex> lock(jobs.mu);
    // Entered before the task starts: otherwise a quick task's end state could be overwritten by
    // "running", or a status request right after the answer could miss the job.
    jobs.jobs[body.chunk] = importJob{"running", "", std::nullopt};
  }
  // The task outlives this request, so it captures copies and uses the server it is handed instead
  // of s.
  startTask(s, [job = body.chunk, upload = *taken, replace = body.replace](const Server& view, const base::Context&) {
    runJob(view, job, upload, replace);
  });
  writeJSON(w, boost::json::object{{"job", body.chunk}});
}

void apiImportProject(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  // Asked before the user, so a single computer gets this reason rather than the one about admins.
  if (!configOf(s)->Server)
    return fail(w, 400,
                i18n::New("只有团队服务器能导入项目", "Only a team server can import projects", base::Kind::kInvalid));
  const auth::User* user = auth::UserOf(r);
  if (user == nullptr || user->role != "admin") return fail(w, 403, errImportNeedsAdmin());
  if (r.method == "GET") return check(s, w, r);
  start(s, w, r);
}

void apiImportStatus(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  std::optional<importJob> job;
  {
    importJobs& jobs = jobsOf(s);
    std::lock_guard<std::mutex> lock(jobs.mu);
    // Copied under the lock, so the answer is written without holding it.
    if (auto it = jobs.jobs.find(r.Query().Get("job")); it != jobs.jobs.end()) job = it->second;
  }
  if (!job)
    return fail(w, 404,
                i18n::New("没有这次导入（服务器重启过？再搬一次）",
                          "No such import (did the server restart? move it again)", base::Kind::kNotExist));
  writeJSON(w, *job);
}

}  // namespace

void registerImport(Registry& r) {
  r.api[kApiImportProject] = apiImportProject;
  r.api[kApiImportStatus] = apiImportStatus;
  registerMoveRoutes(r);
}

}  // namespace pelmar::server::import
