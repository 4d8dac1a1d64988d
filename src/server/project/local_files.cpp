// Local files: the project's folder, the names records refer to, and pruning.
#include "server/project/local_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "cond/cond.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/project/tables.h"

namespace pelmar::server {

namespace {

namespace fs = std::filesystem;

// Whether a pruning task of the project runs (the project's state slot).
struct pruneState {
  std::atomic<bool> running{false};
};
using Clock = std::chrono::system_clock;

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isExtChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Clock::time_point mtimeOf(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Deletes what has lain in the trash for the grace period.
void emptyTrash(const fs::path& trash) {
  const auto cutoff = Clock::now() - kLocalFileTrashGrace;
  std::error_code ec;
  for (auto it = fs::directory_iterator(trash, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || mtimeOf(st) >= cutoff) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);  // failures are ignored: the next pruning tries again
  }
}

// Moves a file into the trash; its modification time becomes the time of the
// move, from which the grace period counts.
void moveToTrash(const fs::path& file, const fs::path& trash) {
  if (!base::MkdirAll(trash, 0700).ok()) return;
  const fs::path dest = trash / file.filename();
  if (::rename(file.c_str(), dest.c_str()) != 0) return;  // failures are ignored
  ::utimensat(AT_FDCWD, dest.c_str(), nullptr, 0);
}

}  // namespace

std::string localFilesDir(const Server& s) {
  const std::string& id = projectWS(s).ProjectID;
  if (id.empty()) return "";
  return (fs::path(configOf(s)->Dir) / "files" / id).string();
}

bool validLocalFileExt(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 7 || ext[0] != '.') return false;
  for (char c : ext.substr(1))
    if (!isExtChar(c)) return false;
  return true;
}

bool validLocalFileName(std::string_view name) {
  if (name.size() < 32) return false;
  for (char c : name.substr(0, 32))
    if (!isHex(c)) return false;
  return name.size() == 32 || validLocalFileExt(name.substr(32));
}

void localFileNamesIn(std::string_view text, std::set<std::string>* out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t lead = 0;
    if (text.substr(i, 6) == "local:")
      lead = 6;
    else if (text.substr(i, 7) == "/files/")
      lead = 7;
    size_t p = i + lead;
    if (lead == 0 || p + 32 > text.size()) {
      i++;
      continue;
    }
    bool hex = true;
    for (size_t k = p; k < p + 32 && hex; k++) hex = isHex(text[k]);
    if (!hex) {
      i++;
      continue;
    }
    size_t end = p + 32;
    if (end < text.size() && text[end] == '.') {
      size_t e = end + 1;
      while (e < text.size() && e - end - 1 < 6 && isExtChar(text[e])) e++;
      if (e > end + 1) end = e;
    }
    out->insert(std::string(text.substr(p, end - p)));
    i = end;
  }
}

base::Result<std::set<std::string>> localFileRefs(const Server& s, const base::Context& ctx) {
  // A project that was closed meanwhile has no tables to read: reading none
  // would make every old file look unreferenced.
  if (!projectReady(s)) return i18n::New("项目已经关了", "The project is no longer open", base::Kind::kNotExist);
  PELMAR_ASSIGN(tableDefList defs, tableDefs(s));
  localDB db(cur(s));
  std::set<std::string> names;
  for (const tableDef& def : *defs) {
    std::string cursor;
    for (;;) {
      cond::Query q;
      q.Limit = 500;
      q.Cursor = cursor;
      PELMAR_ASSIGN(rowPage page, db.Query(ctx, def.Key, q));
      for (const row& rec : page.rows) localFileNamesIn(base::json::Write(rec), &names);
      if (page.next_cursor.empty() || page.next_cursor == cursor) break;
      cursor = page.next_cursor;
    }
  }
  return names;
}

void pruneLocalFiles(const std::string& folder, Clock::duration maxAge,
                     const std::function<base::Result<std::set<std::string>>()>& refs) {
  const fs::path dir(folder);
  const fs::path trash = dir / kLocalFileTrash;
  emptyTrash(trash);

  // Files old enough to go.
  std::vector<fs::path> candidates;
  const auto cutoff = Clock::now() - maxAge;
  std::error_code ec;
  auto it = fs::directory_iterator(dir, ec);
  if (ec) return;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (mtimeOf(st) < cutoff) candidates.push_back(it->path());
  }
  // Nothing old: no table is read.
  if (candidates.empty()) return;

  // The names the records still use.
  auto used = refs();
  if (!used.ok()) {
    base::Logf("清理本机文件：读业务表失败，这次不清：%v", used.error());
    return;
  }
  // Into the trash with the others.
  for (const fs::path& file : candidates)
    if (!used->count(file.filename().string())) moveToTrash(file, trash);
}

void pruneLocalFilesLater(const Server& s, const std::string& folder) {
  // One pruning task per open project.
  std::atomic<bool>& pruning = projectState(s).Get<pruneState>().running;
  if (pruning.exchange(true)) return;
  // In the background. The task holds the project record (the view of a
  // route table does not own it), never the core, which outlives its tasks.
  std::optional<Server> open = openView(s, projectWS(s).ProjectID);
  if (!open || open->ProjectPtr() != s.ProjectPtr()) {
    pruning = false;  // the record is no longer the open one
    return;
  }
  std::shared_ptr<project> proj = open->ProjectPtr();
  startTask(s, [folder, proj](const Server& v, const base::Context& loops) {
    Server view(v.CorePtr(), proj);
    base::Context ctx = base::Context::WithTimeout(loops, std::chrono::minutes(5));
    pruneLocalFiles(folder, kLocalFileMaxAge, [&] { return localFileRefs(view, ctx); });
    projectState(view).Get<pruneState>().running = false;
  });
}

bool pruningLocalFiles(const Server& s) { return projectState(s).Get<pruneState>().running; }

}  // namespace pelmar::server
