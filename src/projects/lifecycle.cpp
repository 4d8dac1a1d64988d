// Renaming projects and moving deleted ones to the trash.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/workspace.h"
#include "projects/internal.h"
#include "projects/projects.h"

namespace pelmar::projects {

namespace fs = std::filesystem;

namespace {

// Identifies the error by tag rather than by text, so callers can test for it with base::Is in
// either language.
const base::SentinelTag kTrashTag{"projects.trash_move"};

// Ids that are malformed and ids that name no project get this same answer, so callers needn't
// tell the two apart.
base::Error errNoProject(const std::string& id) {
  return i18n::KindErrorf(base::Kind::kNotExist, "本机没有项目 %s", "No project %s on this computer", id);
}

// <id>-<local time as YYYYMMDD-HHMMSS>.
std::string trashName(const std::string& id) {
  // Uses the store's clock, which tests can replace, so a test can work out the folder name
  // beforehand.
  const std::time_t t = std::chrono::system_clock::to_time_t(projectsClock().Now());
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return id + "-" + stamp;
}

// Looks at the entry itself without following a symlink, so a link whose target is gone still
// counts and is moved as a link.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// The tag given here survives WithText, so the detailed errors made by trashError still match this
// one under base::Is.
const base::Error& ErrTrashMove() {
  static const base::Error err = base::Error::Sentinel(&kTrashTag, base::Kind::kIO, base::Text::Plain("trash move"));
  return err;
}

namespace {

// The failure to move from into the trash folder: logged, and an
// ErrTrashMove naming the path and the cause.
base::Error trashError(const fs::path& from, const base::Error& cause) {
  base::Logf("把 %s 挪到回收站失败：%v", from.string(), cause);
  return ErrTrashMove().WithText(
      base::Text::Pair(base::Format("把 %s 挪到回收站失败：%s", from.string(), cause.Message()),
                       base::Format("Couldn't move %s to the trash: %s", from.string(), cause.Message())));
}

// Makes the trash folder (0700) and renames from into it as to.
base::Status move(const fs::path& from, const fs::path& to) {
  // rename doesn't create parent folders, so the trash folder has to exist first.
  if (auto st = base::MkdirAll(to.parent_path(), 0700); !st.ok()) return trashError(from, st.error());
  // errno is read at once, before another call can change it. The rename also fails when the
  // target is a folder that isn't empty, so nothing already in the trash is overwritten.
  if (::rename(from.c_str(), to.c_str()) != 0) return trashError(from, base::FromErrno(errno, "rename"));
  return base::Ok();
}

}  // namespace

// The id is checked before it becomes a path, so "../x" never reaches the disk. The identity file
// is then rewritten with only the name changed; id, template and creation time are carried over
// from what was read.
base::Status renameOffline(const config::Config& cfg, const std::string& id, const std::string& name) {
  if (!lumbra::ValidProjectID(id)) return errNoProject(id);
  const std::string dir = cfg.DirFor(id);
  auto meta = lumbra::ReadProject(dir);
  if (!meta.ok()) return errNoProject(id);
  return lumbra::WriteProject(dir, meta->project_id, name, meta->templ, meta->created_at);
}

// Changes nothing, so it can run before any step of a delete. The assistant's workspace is refused
// before the name is compared, so the right name doesn't help there.
base::Status checkDelete(const config::Config& cfg, const std::string& id, const std::string& confirmation) {
  if (!lumbra::ValidProjectID(id)) return errNoProject(id);
  if (id == kWorkspaceID)
    return i18n::KindErrorf(base::Kind::kRefused, "助手自己的工作空间不能删",
                            "The assistant's own workspace can't be deleted");
  // The name that confirms it: its own, or the id of a platform-only folder.
  const std::string dir = cfg.DirFor(id);
  std::string name;
  if (auto meta = lumbra::ReadProject(dir); meta.ok())
    name = meta->name;
  else if (lumbra::ReadRemote(dir).ok())
    name = id;
  else
    return errNoProject(id);
  // Only the typed text is trimmed, and case counts: for a project named Shop, " Shop " passes and
  // "shop" doesn't.
  if (base::TrimSpace(confirmation) != name)
    return i18n::KindErrorf(base::Kind::kInvalid, "项目名字不对，删除要输入完整的项目名",
                            "The project name doesn't match; type the full project name to delete it");
  return base::Ok();
}

base::Status deleteOffline(const config::Config& cfg, const std::string& id, const std::string& confirmation,
                           const RemoveConnections& removeConnections) {
  PELMAR_TRY(checkDelete(cfg, id, confirmation));
  return moveToTrash(cfg, id, removeConnections);
}

// Repeats only the id check; the confirmation and the refusal of the assistant's workspace are
// checkDelete's, so a caller coming here directly must have settled both.
base::Status moveToTrash(const config::Config& cfg, const std::string& id, const RemoveConnections& removeConnections) {
  if (!lumbra::ValidProjectID(id)) return errNoProject(id);
  // Its account connections first: while they remain, nothing moves.
  if (removeConnections) PELMAR_TRY(removeConnections(id));
  // Named once for both moves, so they share a folder even if the second changes between them. For
  // local-abc at 03:04:05 on 2 January 2026 it is trash/local-abc-20260102-030405.
  const fs::path trash = fs::path(cfg.Dir) / "trash" / trashName(id);
  struct step {
    fs::path from, to;
  };
  const step steps[] = {{cfg.DirFor(id), trash / "backend"},
                        {fs::path(cfg.Dir) / "workspaces" / id, trash / "workspace"}};
  std::vector<const step*> done;
  for (const step& s : steps) {
    // A project may lack either folder. With neither present the result is still Ok, and no trash
    // folder is made.
    if (!present(s.from)) continue;
    base::Status st = move(s.from, s.to);
    if (st.ok()) {
      done.push_back(&s);
      continue;
    }
    // A half-done delete is undone, so the project stays whole and listed.
    for (const step* d : done)
      if (::rename(d->to.c_str(), d->from.c_str()) != 0)
        base::Logf("把 %s 从回收站放回去失败：%v", d->from.string(), base::FromErrno(errno, "rename"));
    // Returns the error that stopped the move; trouble while putting folders back is only logged,
    // so it can't hide the cause.
    return st;
  }
  return base::Ok();
}

}  // namespace pelmar::projects
