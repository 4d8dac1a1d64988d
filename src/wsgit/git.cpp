#include "wsgit/git.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"
#include "platform/process.h"
#include "wsgit/internal.h"

namespace pelmar::wsgit {
namespace fs = std::filesystem;
namespace {

// The longest one git command or the wait for the repository's lock may take.
constexpr std::chrono::minutes kGitLimit{10};
// The longest the `git --version` probe may hold the lookup mutex.
constexpr std::chrono::seconds kProbeLimit{30};

// Settings of this package: where the no-git message sends the user, and the
// committer address of repositories on a machine without a git identity.
constexpr char kGitDownload[] = "https://git-scm.com/downloads";
constexpr char kLocalEmail[] = "pelmar@localhost";

constexpr char kDefaultIgnore[] = ".lumbra/\nAGENTS.md\n";
constexpr char kFirstCommit[] = "初始化：从 lumbra 拉下来的运营后台";
constexpr std::string_view kMarker = "<<<<<<< ";

std::mutex gitMu;
std::string gitPath;                   // guarded by gitMu; empty until found
std::optional<base::Error> gitFailed;  // guarded by gitMu; the remembered failure
// Moved under gitMu after every change of gitPath or gitFailed: each thread
// keeps the answer it got with the generation it got it at.
std::atomic<uint64_t> gitGen{0};

// Both languages are kept: the failure is remembered, and shown later in
// whatever language is current then.
base::Error noGit(const std::string& detail) {
  return base::Error(
      base::Kind::kNotExist,
      base::Text::Pair(base::Format("本机没有可用的 git：安装 git（%s）后点「重新检测」：%s", kGitDownload, detail),
                       base::Format("No usable git on this machine: install git (%s), then click "
                                    "Check again: %s",
                                    kGitDownload, detail)));
}

// The lookup itself; gitMu is held.
base::Result<std::string> lookupLocked() {
  if (!gitPath.empty()) return gitPath;
  if (gitFailed) return *gitFailed;
  std::string path = localcmd::Find("git");
  std::string detail = "git not found";
  if (!path.empty()) {
    base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kProbeLimit);
    std::string printed;
    auto st = platform::RunInto(ctx, platform::RealLauncher(), platform::Command(path, {"--version"}),
                                [&](std::string_view chunk) { printed.append(chunk); });
    ctx.Cancel();
    if (st.ok() && st->Success()) {
      gitPath = path;
      gitGen.fetch_add(1, std::memory_order_release);
      return gitPath;
    }
    detail = base::TrimSpace(printed);
    if (detail.empty()) detail = st.ok() ? st->String() : st.error().Message();
  }
  gitFailed = noGit(detail);
  gitGen.fetch_add(1, std::memory_order_release);
  return *gitFailed;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The folders whose repository is being made in the background.
struct marks {
  std::mutex mu;
  std::condition_variable ended;
  std::set<std::string> marked;                      // guarded by mu
  std::map<std::string, int> waiting;                // guarded by mu: folder → its waiters
  std::function<void(const std::string&)> testHook;  // guarded by mu
};
marks& ensuring() {
  static auto* m = new marks;  // lives for the process: background work may outlast main
  return *m;
}

}  // namespace

bool fileHolds(const fs::path& p, std::string_view text, bool atLineStart) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec))) return false;
  std::ifstream in(p, std::ios::binary);
  const std::string needle = (atLineStart ? "\n" : "") + std::string(text);
  std::string window = atLineStart ? "\n" : "";  // the start of the file counts as a line start
  char block[64 * 1024];
  while (in) {
    in.read(block, sizeof block);
    if (in.gcount() <= 0) break;
    window.append(block, static_cast<size_t>(in.gcount()));
    if (window.find(needle) != std::string::npos) return true;
    window.erase(0, window.size() - std::min(window.size(), needle.size() - 1));
  }
  return false;
}

ScratchIndex::ScratchIndex(const std::string& project, const std::string& name)
    : path_((fs::path(project) / ".git" / name).string()), env_{"GIT_INDEX_FILE=" + path_} {
  std::error_code ec;
  fs::remove(path_, ec);  // a leftover of an interrupted run; a failure shows in the git command that uses it
}

ScratchIndex::~ScratchIndex() {
  std::error_code ec;
  fs::remove(path_, ec);  // nothing to do about a failure: the next use removes it first
}

bool mergeInProgress(const std::string& dir) { return present(fs::path(dir) / ".git" / "MERGE_HEAD"); }

base::Result<std::string> gitBin() {
  // Every status answer asks: the answer stays until the next change, and is
  // read on this thread without the lock.
  struct kept {
    uint64_t generation = 0;
    base::Result<std::string> answer = std::string();
  };
  thread_local std::optional<kept> last;
  if (last && last->generation == gitGen.load(std::memory_order_acquire)) return last->answer;
  std::lock_guard<std::mutex> lock(gitMu);
  auto answer = lookupLocked();
  // Changes happen under gitMu only: this is the generation of the answer.
  last = kept{gitGen.load(std::memory_order_relaxed), answer};
  return answer;
}

base::Status Recheck() {
  std::lock_guard<std::mutex> lock(gitMu);
  gitFailed.reset();
  gitGen.fetch_add(1, std::memory_order_release);
  localcmd::Forget("git");  // a git installed since the last look is found now
  auto git = lookupLocked();
  if (!git.ok()) return git.error();
  return base::Ok();
}

base::Status Available() {
  auto git = gitBin();
  if (!git.ok()) return git.error();
  return base::Ok();
}

void ResetForTest() {
  std::lock_guard<std::mutex> lock(gitMu);
  gitPath.clear();
  gitFailed.reset();
  gitGen.fetch_add(1, std::memory_order_release);
}

Output gitEnv(const std::string& dir, const std::vector<std::string>& env, const std::vector<std::string>& args) {
  auto git = gitBin();
  if (!git.ok()) return {"", git.error()};
  // No program that the repository's or the user's configuration names
  // starts: hooks, file-system monitors, signing and the signature checks of
  // merges and logs, ssh and askpass commands are set aside here, and the
  // filters, merge drivers and diff programs the configuration sets by the
  // screen. Nor does an automatic maintenance run follow a commit.
  Screen screen = screenFor(*git, dir, false);
  if (screen.refusal) return {"", *screen.refusal};
  platform::Command cmd(*git, {"-c", "core.hooksPath=/dev/null",
                               "-c", "core.fsmonitor=false",
                               "-c", "commit.gpgSign=false",
                               "-c", "tag.gpgSign=false",
                               "-c", "gpg.program=",
                               "-c", "gpg.openpgp.program=",
                               "-c", "gpg.x509.program=",
                               "-c", "gpg.ssh.program=",
                               "-c", "log.showSignature=false",
                               "-c", "merge.verifySignatures=false",
                               "-c", "core.sshCommand=",
                               "-c", "core.askPass=",
                               "-c", "maintenance.auto=false"});
  cmd.args.insert(cmd.args.end(), screen.args.begin(), screen.args.end());
  cmd.args.insert(cmd.args.end(), {"-C", dir});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  // The entries set here replace inherited ones of the same name: a child
  // reads the first of two, which would be the service's own.
  std::vector<std::string> set = {"GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS="};
  set.insert(set.end(), env.begin(), env.end());
  std::vector<std::string> all;
  for (std::string& e : base::Environ()) {
    const std::string_view name = std::string_view(e).substr(0, e.find('=') + 1);
    if (std::none_of(set.begin(), set.end(), [&](const std::string& s) { return base::HasPrefix(s, name); }))
      all.push_back(std::move(e));
  }
  all.insert(all.end(), set.begin(), set.end());
  cmd.env = std::move(all);

  Output out;
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kGitLimit);
  auto st = platform::RunInto(ctx, platform::RealLauncher(), std::move(cmd),
                              [&](std::string_view chunk) { out.text.append(chunk); });
  ctx.Cancel();
  const std::string sub = args.empty() ? "" : args[0];
  if (st.ok()) out.code = st->code;
  if (!st.ok()) {
    out.err = i18n::Errorf("git %s 失败：%s", "git %s failed: %s", sub, st.error().Message());
  } else if (!st->Success()) {
    std::string detail = base::TrimSpace(out.text);
    if (detail.empty()) detail = st->String();
    out.err = i18n::Errorf("git %s 失败：%s", "git %s failed: %s", sub, detail);
  }
  return out;
}

base::Result<RepoLock> Lock(const std::string& dir) {
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kGitLimit);
  auto lock = platform::FileLock::Lock(ctx, (fs::path(dir) / ".git" / "velmont.lock").string());
  ctx.Cancel();
  if (!lock.ok()) {
    if (base::Is(lock.error(), base::Kind::kTimeout))
      return i18n::KindErrorf(base::Kind::kTimeout, "项目仓库一直被别的操作占着，等了 %s 还没轮到",
                              "The project repository stayed busy with another operation for %s", "10m0s");
    return lock.error();
  }
  return RepoLock(std::move(lock).value());
}

std::vector<std::string> splitZ(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t z = text.find('\0', start);
    out.emplace_back(text.substr(start, z == std::string_view::npos ? std::string_view::npos : z - start));
    if (z == std::string_view::npos) break;
    start = z + 1;
  }
  return out;
}

std::string summary(const std::vector<std::string>& paths) {
  if (paths.size() <= 3) return base::Join(paths, "、");
  std::vector<std::string> first(paths.begin(), paths.begin() + 3);
  return base::Format("%s 等 %d 个文件", base::Join(first, "、"), paths.size());
}

std::vector<std::string> conflictMarked(const std::string& dir) {
  // Listing errors are ignored: an unreadable list marks nothing.
  std::vector<std::string> paths = splitZ(gitEnv(dir, {}, {"diff", "--name-only", "-z", "--diff-filter=U"}).text);
  if (mergeInProgress(dir)) {
    // A marked file added by hand is no longer unmerged but is still staged.
    for (std::string& p : splitZ(gitEnv(dir, {}, {"diff", "--cached", "--name-only", "-z"}).text))
      if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  }
  std::vector<std::string> marked;
  for (const std::string& p : paths)
    if (fileHolds(fs::path(dir) / p, kMarker, true))
      marked.push_back(p);  // a missing file (deleted on one side) is not marked
  return marked;
}

base::Result<bool> commit(const std::string& dir, const std::string& message) {
  const bool inMerge = mergeInProgress(dir);
  if (inMerge) {
    std::vector<std::string> marked = conflictMarked(dir);
    if (!marked.empty())
      return i18n::Errorf("模板升级的冲突还没解决完，这些文件里还有冲突标记（<<<<<<< / >>>>>>>）：%s",
                          "The template upgrade conflicts aren't fully resolved; these files still have conflict "
                          "markers (<<<<<<< / >>>>>>>): %s",
                          base::Join(marked, ", "));
  }
  if (Output r = gitEnv(dir, {}, {"add", "-A"}); !r.err.ok()) return r.err.error();
  return commitStaged(dir, message);
}

Output pendingEdits(const std::string& dir) {
  // Without the index's lock, so that it may run beside another look.
  return gitEnv(dir, {"GIT_OPTIONAL_LOCKS=0"},
                {"status", "--porcelain", "-z", "--untracked-files=all", "--no-renames"});
}

base::Result<bool> commitPending(const std::string& dir, const Output& listed, const std::string& message) {
  if (!listed.err.ok()) return listed.err.error();
  if (listed.text.empty()) return false;
  if (Output r = gitEnv(dir, {}, {"add", "-A"}); !r.err.ok()) return r.err.error();
  return commitStaged(dir, message);
}

base::Result<bool> commitStaged(const std::string& dir, const std::string& message) {
  // git commit itself tells whether anything is staged (during a merge it
  // always commits, concluding the merge); its messages are read in English.
  // Nothing is left untracked after add -A, so the status it shows when
  // nothing is staged need not look for untracked files.
  Output r = gitEnv(dir, {"LC_ALL=C"}, {"commit", "-q", "--no-verify", "--untracked-files=no", "-m", message});
  if (r.err.ok()) return true;
  if (r.code == 1 && !mergeInProgress(dir) &&
      (r.text.find("nothing to commit") != std::string::npos ||
       r.text.find("nothing added to commit") != std::string::npos ||
       r.text.find("no changes added to commit") != std::string::npos))
    return false;
  return r.err.error();
}

std::string_view defaultIgnore() { return kDefaultIgnore; }

void ensureIdentity(const std::string& dir) {
  // A user's own identity wins; without one, commits would fail. Errors of
  // these settings are ignored: the next commit reports a missing identity.
  if (base::TrimSpace(gitEnv(dir, {}, {"config", "user.email"}).text).empty()) {
    (void)gitEnv(dir, {}, {"config", "user.name", "Pelmar"});
    (void)gitEnv(dir, {}, {"config", "user.email", kLocalEmail});
  }
}

namespace {

// Ensure without waiting for a making in the background.
base::Status ensureNow(const std::string& dir) {
  if (auto git = gitBin(); !git.ok()) return git.error();
  // The repository lock lives inside .git, so it can't order the making of
  // one: two first commits at once (two turns ending together) would both
  // init and then meet on git's own index lock, and a commit could slip in
  // before the first one. While one caller makes a folder's repository, the
  // others wait for it here.
  static std::mutex mu;
  static std::condition_variable madeOne;
  static std::set<std::string> making;
  {
    std::unique_lock<std::mutex> held(mu);
    madeOne.wait(held, [&] { return making.count(dir) == 0; });
    if (present(fs::path(dir) / ".git")) return base::Ok();
    making.insert(dir);
  }
  struct Made {
    const std::string& dir;
    ~Made() {
      {
        std::lock_guard<std::mutex> held(mu);
        making.erase(dir);
      }
      madeOne.notify_all();
    }
  } made{dir};

  if (Output r = gitEnv(dir, {}, {"init", "-q"}); !r.err.ok()) return r.err;
  (void)gitEnv(dir, {}, {"config", "core.autocrlf", "false"});  // an old git without it still works
  fs::path ignore = fs::path(dir) / ".gitignore";
  if (!present(ignore)) PELMAR_TRY(base::WriteFileAtomic(ignore, kDefaultIgnore, 0644));
  ensureIdentity(dir);
  PELMAR_ASSIGN(RepoLock lock, Lock(dir));  // another process may already commit here
  auto first = commit(dir, kFirstCommit);
  if (!first.ok()) return first.error();
  return base::Ok();
}

}  // namespace

base::Status Ensure(const std::string& dir) {
  // A making in the background goes first: a change committed now would
  // otherwise go into the first commit.
  (void)WaitEnsured(dir, kEnsureWait);  // past the limit, the making below waits for it
  return ensureNow(dir);
}

bool MarkEnsuring(const std::string& dir) {
  marks& m = ensuring();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.marked.insert(dir).second;
}

base::Status EnsureMarked(const std::string& dir) {
  marks& m = ensuring();
  struct unmark {
    marks& m;
    const std::string& dir;
    ~unmark() {
      {
        std::lock_guard<std::mutex> lock(m.mu);
        m.marked.erase(dir);
      }
      m.ended.notify_all();
    }
  } cleared{m, dir};
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    hook = m.testHook;
  }
  if (hook) hook(dir);
  return ensureNow(dir);
}

bool WaitEnsured(const std::string& dir, std::chrono::milliseconds limit) {
  marks& m = ensuring();
  std::unique_lock<std::mutex> lock(m.mu);
  if (m.marked.count(dir) == 0) return true;
  ++m.waiting[dir];
  const bool ended = m.ended.wait_for(lock, limit, [&] { return m.marked.count(dir) == 0; });
  if (--m.waiting[dir] == 0) m.waiting.erase(dir);
  return ended;
}

int EnsureWaitersForTest(const std::string& dir) {
  marks& m = ensuring();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = m.waiting.find(dir);
  return it == m.waiting.end() ? 0 : it->second;
}

void SetEnsureHookForTest(std::function<void(const std::string& dir)> hook) {
  marks& m = ensuring();
  std::lock_guard<std::mutex> lock(m.mu);
  m.testHook = std::move(hook);
}

base::Result<bool> Commit(const std::string& dir, const std::string& message) {
  PELMAR_TRY(Ensure(dir));
  PELMAR_ASSIGN(RepoLock lock, Lock(dir));
  return commit(dir, message);
}

base::Result<bool> TakeIncoming(const std::string& dir, const std::vector<std::string>& paths) {
  PELMAR_ASSIGN(RepoLock lock, Lock(dir));
  if (!mergeInProgress(dir))
    return i18n::New("没有进行中的合并", "There's no merge in progress", base::Kind::kPrecondition);
  Output listed = gitEnv(dir, {}, {"diff", "--name-only", "-z", "--diff-filter=U"});
  if (!listed.err.ok()) return listed.err.error();
  const std::vector<std::string> unmerged = splitZ(listed.text);
  const std::vector<std::string>& take = paths.empty() ? unmerged : paths;
  // Every path is checked before anything changes.
  for (const std::string& p : take)
    if (std::find(unmerged.begin(), unmerged.end(), p) == unmerged.end())
      return i18n::KindErrorf(base::Kind::kInvalid, "%s 没有合并冲突", "%s has no merge conflict", p);

  for (const std::string& p : take) {
    const bool incoming = gitEnv(dir, {}, {"cat-file", "-e", "MERGE_HEAD:" + p}).err.ok();
    Output r = incoming ? gitEnv(dir, {}, {"--literal-pathspecs", "checkout", "MERGE_HEAD", "--", p})
                        : gitEnv(dir, {}, {"--literal-pathspecs", "rm", "-q", "-f", "--", p});
    if (!r.err.ok()) return r.err.error();
  }
  if (!conflictMarked(dir).empty()) return false;  // other conflicts remain: the merge stays open

  auto merged = base::ReadFile(fs::path(dir) / ".git" / "MERGE_MSG");
  std::string first = base::TrimSpace(merged.ok() ? *merged : "");  // unreadable: no line
  first = first.substr(0, first.find('\n'));
  if (first.empty()) first = "完成合并";
  return commit(dir, first + "（冲突文件用新版：" + summary(take) + "）");
}

}  // namespace pelmar::wsgit
