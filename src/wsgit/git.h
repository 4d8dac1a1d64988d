// Project git: the lookup of the git program, one git command in a project
// folder, the repository's lock, and the commits of a project folder (no git
// library is linked). Everything later versioning work does to a project
// repository (template and plugin branches, restores, offline pushes) stands
// on these.
//
// No program that the repository's or the user's git configuration names
// starts during the service's own git work (a shell, a pulled change or a
// template may have planted one): every project command runs with hooks,
// file-system monitors, signing, signature checks, ssh and askpass commands
// and automatic maintenance set aside by "-c" options (`--no-verify` alone
// still runs post-commit and prepare-commit-msg), and with the filters,
// merge drivers and diff programs the configuration sets overridden by ones
// that start nothing (a merge driver by git's own text merge). The user's
// own git commands keep their configuration.
//
// Threads: every function may be called from any thread. gitBin keeps its
// answer under one mutex (a found path for the life of the process, a failure
// until Recheck). Writes to one repository are ordered by its lock file
// `.git/velmont.lock` (Lock), which also orders them against other processes
// (the command-line client); the lock is not re-entrant: code that holds it
// calls commit, never Commit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/file_lock.h"

namespace pelmar::wsgit {

// The path of git, looked up once: the program lookup's "git", checked by
// running `git --version`. Fails with the bilingual no-git error, which is
// remembered until Recheck.
base::Result<std::string> gitBin();
// Forgets a remembered lookup failure (a path once found stays) and looks
// again; gitBin's error.
base::Status Recheck();
// None when a usable git was found; else gitBin's error.
base::Status Available();

// What one git command printed, and whether it failed.
struct Output {
  std::string text;  // standard output and error together, untrimmed
  base::Status err;  // "git <sub> failed: <trimmed output>", or none
  int code = -1;     // the exit code; -1 when git did not start or was stopped
};

// Runs `git -C dir args…` with the service's environment, then
// GIT_TERMINAL_PROMPT=0, then env's "NAME=value" entries in order (for
// example GIT_INDEX_FILE). The output is there also on failure (an unset
// configuration value exits 1 with no output). Each command may take up to
// 10 minutes.
Output gitEnv(const std::string& dir, const std::vector<std::string>& env, const std::vector<std::string>& args);

// The repository lock of a project folder held; Release (or the destruction)
// lets it go. Move-only.
class RepoLock {
 public:
  RepoLock() = default;
  RepoLock(RepoLock&&) noexcept = default;
  RepoLock& operator=(RepoLock&&) noexcept = default;
  RepoLock(const RepoLock&) = delete;
  RepoLock& operator=(const RepoLock&) = delete;

  void Release() { lock_.Unlock(); }
  bool Held() const { return lock_.Held(); }

 private:
  friend base::Result<RepoLock> Lock(const std::string& dir);
  explicit RepoLock(platform::FileLock lock) : lock_(std::move(lock)) {}
  platform::FileLock lock_;
};

// Takes the repository lock: an exclusive lock on `.git/velmont.lock`
// (created with mode 0600), waiting while another thread or process holds
// it, for at most 10 minutes.
base::Result<RepoLock> Lock(const std::string& dir);

// Makes the project folder a repository when it has no `.git` (of any kind):
// git init, core.autocrlf off, the default .gitignore (".lumbra/" and
// "AGENTS.md") when there is none, a local identity when git has no user
// e-mail, and a first commit of what is there (unlocked). A making of the
// folder in the background (below) is waited for first, with its limit.
base::Status Ensure(const std::string& dir);

// A folder's repository made in the background, so that opening a project
// waits for no git: MarkEnsuring marks the folder at once, the background
// work runs EnsureMarked, and whatever needs the repository first waits for
// that work with WaitEnsured (Ensure, and so Commit and every versioning
// operation, does). Two makings of one folder never overlap.
//
// Marks the folder's making; false when it is marked already (an earlier
// opening's making is still under way), and the caller then starts none.
bool MarkEnsuring(const std::string& dir);
// Ensure (git's lookup included) of a folder marked by MarkEnsuring; the mark
// is cleared on every path, and the waiters go on. Ensure's error.
base::Status EnsureMarked(const std::string& dir);
// Waits while the folder's marked making runs, at most limit: true when none
// runs (any more), false when the limit passed first.
bool WaitEnsured(const std::string& dir, std::chrono::milliseconds limit);
// How long a request that needs the repository waits for its making.
inline constexpr std::chrono::minutes kEnsureWait{2};

// Ensure, then commit under the repository's lock.
base::Result<bool> Commit(const std::string& dir, const std::string& message);

// The guarded commit of every pending change; the caller holds the lock.
// False, without committing, when nothing is staged and no merge is in
// progress. During a merge it commits even when nothing changed, which
// concludes the merge, unless a file still holds conflict markers: then it
// fails and stages nothing.
base::Result<bool> commit(const std::string& dir, const std::string& message);

// Resolves conflicted files of the merge in progress with the incoming side
// (paths: the ones to take, or every unmerged path when empty; a path the
// incoming side deleted is removed), then concludes the merge with a commit.
// False, with the merge left open, when other files still hold markers.
// Takes the repository lock.
base::Result<bool> TakeIncoming(const std::string& dir, const std::vector<std::string>& paths);

// The files of the merge in progress whose text still holds a conflict marker
// line ("<<<<<<< " at the start of a line): the unmerged paths, and during a
// merge also the staged ones (a marked file added by hand is no longer
// unmerged). In git's order.
std::vector<std::string> conflictMarked(const std::string& dir);

// Splits git's NUL-separated path lists (trailing NULs dropped; "" gives none).
std::vector<std::string> splitZ(std::string_view text);

// A short list of paths for commit messages: up to three joined with "、";
// more as "a、b、c 等 4 个文件".
std::string summary(const std::vector<std::string>& paths);

// Tests: forgets the lookup entirely, a found path too.
void ResetForTest();
// Tests: runs at the start of every EnsureMarked with its folder, before any
// git (it may block, to hold the making back); empty for none.
void SetEnsureHookForTest(std::function<void(const std::string& dir)> hook);
// Tests: how many callers wait in WaitEnsured for the folder now.
int EnsureWaitersForTest(const std::string& dir);

}  // namespace pelmar::wsgit
