// Offline projects, local exclusions, site pulls and the push to the
// platform's code remote.
#include "wsgit/offline.h"

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"
#include "lumbra/lumbra.h"
#include "lumbra/token.h"
#include "sitesync/sitesync.h"
#include "wsgit/git.h"
#include "wsgit/internal.h"

namespace pelmar::wsgit {
namespace fs = std::filesystem;

namespace {

// The text that makes holdsMarker count a file as conflicted. It is looked for anywhere in a line,
// not only at its start.
constexpr std::string_view kLocalMarker = "<<<<<<< local";
// Stands in for an empty message in both CommitOffline and Push.
constexpr char kPushMessage[] = "推送前的改动";

// Passes the text on as it is, so a caller brings its own line end; line adds one. An empty
// Progress drops the text.
void say(const Progress& out, std::string_view text) {
  if (out) out(text);
}
void line(const Progress& out, const std::string& text) { say(out, text + "\n"); }

// Adds line to a file of lines unless a trimmed line already equals it.
base::Status appendLine(const fs::path& file, const std::string& add, bool readErrors) {
  // A file that doesn't exist counts as empty text. With readErrors, any other read failure ends
  // here, before the write below could replace contents that were never seen.
  std::string text;
  if (auto body = base::ReadFile(file); body.ok()) {
    text = *body;
  } else if (readErrors && !base::Is(body.error(), base::Kind::kNotExist)) {
    return body.error();
  }
  // Only the existing lines are trimmed, so add must come without blanks around it to be found
  // again. A match returns without a write, which makes repeated calls harmless.
  for (const std::string& l : base::Split(text, "\n"))
    if (base::TrimSpace(l) == add) return base::Ok();
  // Without this, a last line "a" that has no line end and an added "b" would become the single
  // line "ab".
  if (!text.empty() && text.back() != '\n') text += '\n';
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);  // a failure shows in the write
  return base::WriteFileAtomic(file, text + add + "\n", 0644);
}

base::Status excludeLine(const std::string& project, const std::string& add) {
  return appendLine(fs::path(project) / ".git" / "info" / "exclude", add, true);
}

// Push applies this again to whatever its engine returns, since another SyncEngine may hand back
// the raw error. A second pass changes nothing.
base::Error engineErr(const base::Error& err) {
  if (base::Is(err, sitesync::ErrUnauthorized())) return lumbra::ErrNotConnected();
  return err;
}

// Both lambdas capture by value, because the client keeps using them after this function has
// returned. The token is looked up by the same address the client talks to, the default host
// included.
base::Result<sitesync::Client> syncClient(const std::string& host, const Progress& log) {
  const std::string address = host.empty() ? lumbra::DefaultHost() : host;
  sitesync::Writer writer;
  if (log) writer = [log](std::string_view s) { log(s); };
  return sitesync::Client::New(
      address, [address](const base::Context&) { return lumbra::ReadToken(address); }, writer);
}

// A folder that can't be opened as a workspace gets the default host instead of an error.
// PullRemote therefore opens the workspace itself first, so that its failure shows.
std::string workspaceHost(const std::string& dir) {
  auto info = sitesync::OpenWorkspace(dir);
  if (!info.ok() || info->Host.empty()) return lumbra::DefaultHost();
  return info->Host;
}

class realEngine : public SyncEngine {
 public:
  base::Result<std::vector<PlanEntry>> Diff(const base::Context& ctx, const std::string& dir) override {
    PELMAR_ASSIGN(sitesync::Client c, syncClient(workspaceHost(dir), nullptr));
    auto plan = c.Diff(ctx, dir, true);
    if (!plan.ok()) return engineErr(plan.error());
    std::vector<PlanEntry> out;
    for (const sitesync::DiffEntry& e : plan->Entries) out.push_back({e.Path, e.Status, e.Action});
    return out;
  }
  base::Result<std::vector<std::string>> PullRemote(const base::Context& ctx, const std::string& dir,
                                                    const Progress& log) override {
    PELMAR_ASSIGN(sitesync::WorkspaceInfo info, sitesync::OpenWorkspace(dir));
    PELMAR_ASSIGN(sitesync::Client c, syncClient(workspaceHost(dir), log));
    sitesync::SitePullResult res;
    auto st = c.Pull(ctx, dir, info.ProjectID, info.SiteID, 0, {}, &res);
    if (!st.ok()) return engineErr(st.error());
    // Conflicts are a successful result here, not an error; Push turns a list that isn't empty
    // into the push-conflict error.
    return res.Conflicted;
  }
  base::Status PushRemote(const base::Context& ctx, const std::string& dir, const Progress& log, bool allowDelete,
                          bool force) override {
    PELMAR_ASSIGN(sitesync::Client c, syncClient(workspaceHost(dir), log));
    sitesync::PushOutcome res;
    auto st = c.Push(ctx, dir, allowDelete, force, false, &res);
    if (!st.ok()) return engineErr(st.error());
    return base::Ok();
  }
};

bool holdsMarker(const fs::path& file) { return fileHolds(file, kLocalMarker, false); }

// The paths a pull of a push left marked, kept until a push finds each free
// of markers: an ordinary commit (the end of an assistant's turn, say) stages
// a marked file, after which it is no longer an unstaged change.
fs::path keptFile(const std::string& project) { return fs::path(project) / ".git" / "pelmar-push-conflicts"; }

std::vector<std::string> keptConflicts(const std::string& project) {
  std::vector<std::string> out;
  auto text = base::ReadFile(keptFile(project));
  if (!text.ok()) return out;  // none kept (or unreadable: the unstaged changes still count)
  for (const std::string& line : base::Split(*text, "\n")) {
    // Paths relative to the project, never climbing out of it.
    const fs::path p = fs::path(line).lexically_normal();
    // Checked after normalising, so "src/../../x" is caught as "../x". The empty line comes from
    // the line end that keepConflicts writes last.
    if (line.empty() || p.is_absolute() || p.empty() || *p.begin() == "..") continue;
    out.push_back(p.generic_string());
  }
  return out;
}

// Adds to the list instead of replacing it, so paths kept earlier stay until Push removes the
// file. The paths must be relative: keptConflicts drops absolute ones when it reads them back.
base::Status keepConflicts(const std::string& project, const std::vector<std::string>& paths) {
  std::vector<std::string> all = keptConflicts(project);
  for (const std::string& p : paths)
    if (std::find(all.begin(), all.end(), p) == all.end()) all.push_back(p);
  return base::WriteFileAtomic(keptFile(project), base::Join(all, "\n") + "\n", 0644);
}

// The statuses that make Push pull before it uploads. "local-change" is not among them; Push
// counts it separately.
bool remoteChange(const PlanEntry& e) {
  return e.status == "no-base" || e.status == "conflict" || e.status == "remote-only";
}

int removeCloud(const PushOptions& opts, const std::string& project) {
  return opts.removeCloud ? opts.removeCloud(project) : 0;
}

}  // namespace

// --- new local projects ------------------------------------------------------------------

base::Status InitOffline(const std::string& project, const Version& v, const std::string& source) {
  // Gives the project two commits: a root snapshot on the template branch, then an ordinary commit
  // on top. The repository must exist first, since the exclude lines and the scratch index live in
  // .git, and the identity must be set before anything is committed.
  PELMAR_TRY(gitBin());
  PELMAR_TRY(gitEnv(project, {}, {"init", "-q"}).err);
  (void)gitEnv(project, {}, {"config", "core.autocrlf", "false"});  // an old git without it still works
  ensureIdentity(project);
  // Written before add -A below, which honours this file, so neither folder gets into the
  // snapshot.
  PELMAR_TRY(excludeLine(project, "/.pelmar/"));
  PELMAR_TRY(excludeLine(project, "/.velmont/"));

  const ScratchIndex index(project, "velmont-template.index");
  const std::vector<std::string>& env = index.Env();
  // Stages into the scratch index, leaving the project's own index alone. The two exclusions hold
  // for this command only, unlike the lines written to the exclude file.
  PELMAR_TRY(gitEnv(project, env, {"add", "-A", "--", ".", ":(exclude).lumbra", ":(exclude)AGENTS.md"}).err);
  Output tree = gitEnv(project, env, {"write-tree"});
  PELMAR_TRY(tree.err);
  PELMAR_ASSIGN(std::string snapshot, commitTemplate(project, base::TrimSpace(tree.text), "", source, v));
  // Points the project's still unborn branch at the snapshot and loads it into the real index,
  // without touching the work tree. The project's branch and the template branch thus share a
  // commit, which later merges need as their common base.
  PELMAR_TRY(gitEnv(project, {}, {"reset", "-q", snapshot}).err);

  const fs::path ignore = fs::path(project) / ".gitignore";
  std::error_code ec;
  // Comes after the snapshot, so a default .gitignore is not recorded as part of the template. An
  // existing one is kept.
  if (!fs::exists(ignore, ec)) PELMAR_TRY(base::WriteFileAtomic(ignore, defaultIgnore(), 0644));
  auto made = commit(project, base::Format("初始化：从模板 v%s 新建的项目", vlabel(source, v.no)));
  if (!made.ok()) return made.error();
  return base::Ok();
}

base::Status CommitOffline(const std::string& project, const std::string& message, const Progress& out) {
  PELMAR_TRY(Ensure(project));
  PELMAR_ASSIGN(RepoLock lock, Lock(project));
  const std::string msg = message.empty() ? kPushMessage : message;
  PELMAR_ASSIGN(bool made, commit(project, msg));
  if (made)
    line(out, i18n::T("  · 已提交本地改动：", "  · Committed local changes: ") + msg);
  else
    line(out, i18n::T("  · 没有要提交的改动", "  · Nothing to commit"));
  line(out,
       i18n::T("  ✓ 改动记在本机 git，左侧后台已经是最新的（项目没有代码远端：在 设置 → 项目 里把代码同步到 lumbra "
               "后，push 会把代码推上去）",
               "  ✓ Changes are kept in local git; the back office already shows them (the project has no code "
               "remote: sync its code to lumbra in Settings → Projects, and push will upload the code)"));
  return base::Ok();
}

base::Status ExcludeLocal(const std::string& project) {
  // The leading slash ties each pattern to the project's root: "/AGENTS.md" leaves docs/AGENTS.md
  // alone.
  for (const char* add : {"/.lumbra/", "/AGENTS.md", "/.pelmar/", "/.velmont/"}) PELMAR_TRY(excludeLine(project, add));
  return base::Ok();
}

// --- the site sync engine ----------------------------------------------------------------

std::unique_ptr<SyncEngine> NewSyncEngine() { return std::make_unique<realEngine>(); }

base::Status PullSite(const base::Context& ctx, const std::string& host, const std::string& site,
                      const std::string& dir, const Progress& out) {
  PELMAR_ASSIGN(auto parts, sitesync::ParseSite(site));
  PELMAR_ASSIGN(sitesync::Client c, syncClient(host, out));
  sitesync::SitePullResult res;
  auto st = c.Pull(ctx, dir, parts.first, parts.second, 0, {}, &res);
  if (!st.ok()) return i18n::Errorf("拉取 %s 失败：%w", "Pulling %s failed: %w", site, engineErr(st.error()));
  // Done after the pull, so the line is added to whatever .lumbraignore the pull left in the
  // folder.
  return appendLine(fs::path(dir) / ".lumbraignore", "AGENTS.md", false);
}

// With git, the candidates are the unstaged changes plus the kept paths; without it, the files of
// the whole folder. Either way a path is returned only when the file holds the marker now, so a
// fixed or deleted file drops out by itself.
std::vector<std::string> conflictFiles(const std::string& dir, bool git) {
  std::vector<std::string> candidates;
  if (git) {
    // With -z git separates names by NUL and doesn't quote unusual ones, so they can be opened as
    // they stand.
    candidates = splitZ(gitEnv(dir, {}, {"diff", "--name-only", "-z"}).text);
    for (std::string& p : keptConflicts(dir))
      if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(std::move(p));
  } else {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      std::error_code typeErr;
      if (it->is_directory(typeErr)) {
        // Skips everything below dot folders such as .git; files whose own name starts with a dot
        // are still looked at.
        if (p.filename().string().starts_with(".")) it.disable_recursion_pending();
        continue;
      }
      candidates.push_back(p.lexically_relative(dir).generic_string());
    }
    // Directory iteration has no defined order; sorting keeps the reported list stable.
    std::sort(candidates.begin(), candidates.end());
  }
  std::vector<std::string> out;
  for (const std::string& c : candidates)
    if (holdsMarker(fs::path(dir) / c)) out.push_back(c);
  return out;
}

// Both objects are static because the error refers to the tag by address. NewPushConflict wraps
// this one error.
const base::Error& ErrRemoteConflict() {
  static const base::SentinelTag tag{"remote-conflict"};
  static const base::Error err =
      base::Error::Sentinel(&tag, base::Kind::kPrecondition, base::Text::Plain("合并远端改动有冲突"));
  return err;
}

base::Error NewPushConflict(std::vector<std::string> files) {
  base::Error err =
      i18n::Errorf("%w，这些文件里有冲突标记（<<<<<<< local / >>>>>>> remote）：%s。改好后重新 pelmar push",
                   "%w; these files have conflict markers (<<<<<<< local / >>>>>>> remote): %s. Fix "
                   "them, then run pelmar push again",
                   ErrRemoteConflict(), base::Join(files, ", "));
  // The move has to come after the message is built, which still reads files.
  return err.WithDetail(PushConflict{std::move(files)});
}

base::Status Push(const base::Context& ctx, SyncEngine& engine, const std::string& project, const std::string& message,
                  const PushOptions& opts, const Progress& out) {
  // Declared outside the if so that the lock, once taken, is held through the commits, the pull
  // and the upload.
  RepoLock lock;
  if (opts.git) {
    PELMAR_TRY(Ensure(project));
    PELMAR_ASSIGN(lock, Lock(project));
  }
  // Files still marked from an earlier pull are never committed or pushed.
  if (std::vector<std::string> marked = conflictFiles(project, opts.git); !marked.empty())
    return NewPushConflict(std::move(marked));
  if (opts.git) {
    // Every kept path is free of markers now.
    std::error_code ec;
    fs::remove(keptFile(project), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return base::FromErrno(ec.value(), "remove " + keptFile(project).string());
  }
  const std::string msg = message.empty() ? kPushMessage : message;
  // Runs before the commit and the Diff, so both see the project as the callback left it.
  if (int removed = removeCloud(opts, project); removed > 0)
    say(out, i18n::Tf("  · 删掉了 %d 个以前生成的本机函数云端版本\n",
                      "  · Removed %d old cloud copies of local functions\n", removed));
  if (opts.git) {
    // Local edits are committed before any pull, which lets the merged remote changes get a commit
    // of their own below.
    PELMAR_ASSIGN(bool made, commit(project, msg));
    if (made) line(out, i18n::T("  · 已提交本地改动：", "  · Committed local changes: ") + msg);
  }
  auto first = engine.Diff(ctx, project);
  if (!first.ok()) return engineErr(first.error());
  std::vector<PlanEntry> plan = std::move(*first);

  std::vector<std::string> remote;
  for (const PlanEntry& e : plan)
    if (remoteChange(e)) remote.push_back(e.path);
  if (!remote.empty()) {
    const std::string paths = base::Join(remote, ", ");
    say(out, i18n::Tf("  · 远端有别处的改动（编辑器或其他设备），先合进来：%s\n",
                      "  · The remote has changes from elsewhere (editor or another device); merging them first: %s\n",
                      paths));
    auto pulled = engine.PullRemote(ctx, project, out);
    if (!pulled.ok()) return engineErr(pulled.error());
    const std::vector<std::string>& conflicted = *pulled;
    if (!conflicted.empty()) {
      // Hides the outer pulled, which conflicted still refers to. The leading "/" goes,
      // "/src/a.ts" becoming "src/a.ts", because keptConflicts would skip an absolute path.
      std::vector<std::string> pulled;
      for (const std::string& p : conflicted) pulled.push_back(base::HasPrefix(p, "/") ? p.substr(1) : p);
      if (opts.git) PELMAR_TRY(keepConflicts(project, pulled));
      std::vector<std::string> files = conflictFiles(project, opts.git);
      // When no marker is found in any file, the engine's own list is reported, so the conflict
      // still stops the push.
      if (files.empty()) files = std::move(pulled);
      return NewPushConflict(std::move(files));
    }
    if (opts.git) {
      PELMAR_ASSIGN(bool made, commit(project, "合入远端改动：" + paths));
      if (made) line(out, i18n::T("  · 已把远端改动单独提交", "  · Committed the remote changes separately"));
    }
    (void)removeCloud(opts, project);
    // The pull made the first plan out of date. The callback's second run comes before this, so
    // the new plan takes in its effect too.
    auto again = engine.Diff(ctx, project);
    if (!again.ok()) return engineErr(again.error());
    plan = std::move(*again);
  }

  int count = 0;
  bool deletes = false;
  for (const PlanEntry& e : plan) {
    // For example, two "local-change" entries, one with the action "file_delete", give count 2 and
    // deletes true. Entries with another status are neither counted nor able to permit deletion.
    if (e.status != "local-change") continue;
    ++count;
    deletes = deletes || e.action == "file_delete";
  }
  if (count == 0) {
    line(out, i18n::T("  ✓ 没有要推的改动", "  ✓ Nothing to push"));
    return base::Ok();
  }
  // Deletion is allowed only when the plan holds a local one, and force is never set.
  if (auto pushed = engine.PushRemote(ctx, project, out, deletes, false); !pushed.ok())
    return engineErr(pushed.error());
  say(out, i18n::Tf("  ✓ 已把 %d 个文件推到代码远端\n", "  ✓ Pushed %d file(s) to the code remote\n", count));
  return base::Ok();
}

}  // namespace pelmar::wsgit
