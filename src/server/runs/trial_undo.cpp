// local/dev-runs/<run>/undo: puts the tables back as they were before a
// committed trial run, newest write first, from the run's change file.
//
// A record changed again after the run is left as it is and reported; the
// changes that could not be reverted stay in the file un-reverted, so that
// the undo can be tried again once their cause is mended. Each reverted
// change is marked as it is reverted (in a marks file beside the change
// file, folded into the change file at the end), so an undo cut short by the
// service's end is resumed, not repeated. The file counts as undone once
// every change is.
#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "auth/user.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/io.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "server/handler_names.h"
#include "server/project/tables.h"
#include "server/reply.h"
#include "server/runs/trial.h"
#include "server/runs/trial_changes.h"

namespace pelmar::server::runs {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

base::Error errRole() {
  return i18n::New("你的角色没有这个权限，找管理员", "Your role doesn't allow this; ask an admin",
                   base::Kind::kRefused);
}

base::Error errBadRunID() { return i18n::New("运行 id 不对", "Invalid run id", base::Kind::kInvalid); }

base::Error errNoChangeFile(const std::string& id) {
  return pairErrorf(base::Kind::kNotExist, "没有这次试跑的记录：%s（只有 --commit 真写了的才能撤销）",
                    "No record of this trial run: %s (only runs with --commit that wrote something can be undone)", id);
}

base::Error errUndone() {
  return i18n::New("这次试跑已经撤销过了", "This trial run was already undone", base::Kind::kExist);
}

base::Error errNoProject() { return i18n::New("还没有打开项目", "No project is open", base::Kind::kNotExist); }

base::Error errChangedSince() {
  return i18n::New("试跑之后这条记录又被改过，没有动它",
                   "the record was changed after the trial run, so it was left as it is", base::Kind::kPrecondition);
}

// Two undos of one run at the same moment would both revert its changes.
std::mutex undoMu;

bool validRunID(const std::string& id) { return !id.empty() && id.find_first_of("/\\.") == std::string::npos; }

// Reverts one change on the project's store.
base::Status revert(localdb::DB& db, const devChange& c) {
  const base::Context ctx = base::Context::Background();
  PELMAR_ASSIGN(records::Record now, db.GetRecord(ctx, "", c.table, c.id));
  const bool present = !now.id.empty();
  if (c.op == "insert") {
    // Gone already counts as reverted.
    if (!present) return base::Ok();
    if (!sameJSON(now.body, c.after)) return errChangedSince();
    return db.DeleteRecord(ctx, "", c.table, c.id);
  }
  if (c.op == "update" || c.op == "delete") {
    // The record as the run left it (an update's body, no record after a
    // delete); anything else was written by someone after the run.
    if (c.op == "update" && present && !sameJSON(now.body, c.after)) return errChangedSince();
    if (c.op == "delete" && present) {
      if (sameJSON(now.body, c.before)) return base::Ok();
      return errChangedSince();
    }
    return db.ImportRecord(c.table, c.id, c.before, c.created_at, c.updated_at);
  }
  return base::Invalid("unknown change " + c.op);
}

std::string marksFile(const std::string& path) { return path + ".undo"; }

// Marks the changes that the marks file names as reverted. A line cut short
// (the service ended while writing it) names nothing; false when the file
// ends in such a line, so that the next mark starts a line of its own.
bool readMarks(const std::string& path, devRunLog& log) {
  auto text = base::ReadFile(marksFile(path));
  if (!text.ok()) return true;  // no marks: no undo has begun, or the last one finished
  size_t start = 0;
  for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text->data() + start, end - start);
    size_t i = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), i);
    if (ec == std::errc() && p == line.data() + line.size() && i < log.changes.size()) log.changes[i].undone = true;
  }
  return text->empty() || text->back() == '\n';
}

}  // namespace

undoReport revertDevRun(const std::string& path, devRunLog& log, localdb::DB* db,
                        const std::function<void(const devChange&)>& reverted) {
  bool lineStart = readMarks(path, log);
  // Marks are appended as changes are reverted; each is one short write, kept
  // by the system whatever becomes of this process.
  base::Fd marks(::open(marksFile(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!marks) base::Logf("试跑 %s 的撤销进度记不下来：%s", log.id, std::string(std::strerror(errno)));
  undoReport report;
  for (size_t i = log.changes.size(); i-- > 0;) {
    devChange& c = log.changes[i];
    if (c.undone) continue;  // reverted by an earlier undo
    base::Status st = db ? revert(*db, c) : base::Status(base::Other("store"));
    if (!st.ok()) {
      report.errors.push_back(base::Format("%s/%s: %v", c.table, c.id, st.error()));
      continue;
    }
    c.undone = true;
    if (marks) {
      std::string line = (lineStart ? "" : "\n") + std::to_string(i) + "\n";
      lineStart = true;
      if (auto w = base::WriteAll(marks.get(), line, "write " + marksFile(path)); !w.ok())
        base::Logf("试跑 %s 的撤销进度记不下来：%v", log.id, w.error());  // the file at the end still holds it
    }
    ++report.reverted;
    reverted(c);
  }

  // Undone once every change is; the file is written back either way, and
  // then holds every mark.
  log.undone = report.errors.empty();
  if (auto st = writeDevRunLog(path, log); !st.ok()) {
    base::Logf("试跑 %s 的改动记录写不回去：%v", log.id, st.error());  // the marks file keeps the progress
    return report;
  }
  marks.reset();
  std::error_code ec;
  fs::remove(marksFile(path), ec);  // a leftover repeats marks the file holds, which is harmless
  return report;
}

namespace {

void apiDevUndo(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& id) {
  // The same rule as for starting a trial run.
  if (configOf(s)->Server) {
    const auth::User* user = auth::UserOf(r);
    if (!user || !auth::MayChangeBackOffice(*user)) return fail(w, 403, errRole());
  }
  if (!validRunID(id)) return fail(w, 400, errBadRunID());
  if (!projectReady(s)) return fail(w, 400, errNoProject());

  std::lock_guard<std::mutex> lock(undoMu);
  // The run's change file, not undone yet.
  const std::string path = devRunFile(s, id);
  auto text = base::ReadFile(path);
  if (!text.ok()) return fail(w, 404, errNoChangeFile(id));
  auto log = decodeDevRunLog(*text);
  if (!log.ok()) return fail(w, 500, log.error());
  if (log->undone) return fail(w, 409, errUndone());

  // The changes are reverted in the project's own records store, newest first.
  std::shared_ptr<localdb::DB> db = openedLocalData(s);
  undoReport report = revertDevRun(path, *log, db.get(),
                                   [&s](const devChange& c) { dataChanged(s, base::Context::Background(), c.table); });

  bj::object out;
  out["reverted"] = report.reverted;
  bj::array errors;
  for (std::string& e : report.errors) errors.emplace_back(std::move(e));
  out["errors"] = errors.empty() ? bj::value(nullptr) : bj::value(std::move(errors));
  writeJSON(w, out);
}

}  // namespace

void registerDevRuns(Registry& r) {
  r.api[kApiDevUndo] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string& id) {
    apiDevUndo(s, w, req, id);
  };
}

}  // namespace pelmar::server::runs
