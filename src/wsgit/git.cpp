#include "wsgit/git.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "platform/file_lock.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelmar::wsgit {
namespace fs = std::filesystem;
namespace {
std::mutex gitMu;
std::optional<base::Result<std::string>> gitCached;  // guarded by gitMu

// The longest a git command or the wait for the repository's lock may take.
constexpr std::chrono::minutes kGitLimit{10};

constexpr char kDefaultIgnore[] = ".lumbra/\nAGENTS.md\n";
constexpr char kLocalEmail[] = "pelmar@localhost";
constexpr char kFirstCommit[] = "初始化：从 lumbra 拉下来的运营后台";

struct gitOut {
  std::string text;  // standard output and error
  base::Status err;
};

// Runs `git -C dir args…` with the service's environment and
// GIT_TERMINAL_PROMPT=0, so that git never asks on a terminal.
gitOut runGit(const std::string& dir, const std::vector<std::string>& args) {
  auto git = gitBin();
  if (!git.ok()) return {"", git.error()};
  platform::Command cmd(*git, {"-C", dir});
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  std::vector<std::string> env = base::Environ();
  env.push_back("GIT_TERMINAL_PROMPT=0");
  cmd.env = std::move(env);
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kGitLimit);
  auto out = platform::Run(ctx, platform::RealLauncher(), cmd);
  ctx.Cancel();
  const std::string sub = args.empty() ? "" : args[0];
  if (!out.ok()) return {"", i18n::Errorf("git %s 失败：%s", "git %s failed: %s", sub, out.error().Message())};
  std::string text = out->out + out->err;
  if (!out->status.Success()) {
    std::string detail = base::TrimSpace(text);
    if (detail.empty()) detail = out->status.String();
    return {text, i18n::Errorf("git %s 失败：%s", "git %s failed: %s", sub, detail)};
  }
  return {text, base::Ok()};
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Paths git lists NUL-separated.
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

// Unmerged paths whose text still holds a conflict marker, in git's order.
std::vector<std::string> conflictMarked(const std::string& dir) {
  gitOut r = runGit(dir, {"diff", "--name-only", "-z", "--diff-filter=U"});
  std::vector<std::string> marked;
  if (!r.err.ok()) return marked;  // an unreadable list marks nothing
  for (const std::string& p : splitZ(r.text)) {
    auto body = base::ReadFile(fs::path(dir) / p);
    if (!body.ok()) continue;  // deleted on one side: nothing to mark
    if (base::HasPrefix(*body, "<<<<<<< ") || body->find("\n<<<<<<< ") != std::string::npos) marked.push_back(p);
  }
  return marked;
}

// The guarded commit; the caller holds the repository's lock.
base::Result<bool> commitLocked(const std::string& dir, const std::string& message) {
  const bool merging = present(fs::path(dir) / ".git" / "MERGE_HEAD");
  if (merging) {
    std::vector<std::string> marked = conflictMarked(dir);
    if (!marked.empty())
      return i18n::Errorf("模板升级的冲突还没解决完，这些文件里还有冲突标记（<<<<<<< / >>>>>>>）：%s",
                          "The template upgrade conflicts aren't fully resolved; these files still have conflict "
                          "markers (<<<<<<< / >>>>>>>): %s",
                          base::Join(marked, ", "));
  }
  if (gitOut r = runGit(dir, {"add", "-A"}); !r.err.ok()) return r.err.error();
  gitOut staged = runGit(dir, {"diff", "--cached", "--name-only"});
  if (!staged.err.ok()) return staged.err.error();
  if (base::TrimSpace(staged.text).empty() && !merging) return false;
  if (gitOut r = runGit(dir, {"commit", "-q", "--no-verify", "-m", message}); !r.err.ok()) return r.err.error();
  return true;
}

}  // namespace

base::Result<std::string> gitBin() {
  std::lock_guard<std::mutex> lock(gitMu);
  if (!gitCached) {
    auto p = platform::LookPath("git");
    if (p.ok()) {
      gitCached = *p;
    } else {
      gitCached = base::Result<std::string>(
          i18n::New("没有找到 git：先安装 git（https://git-scm.com），装好后再试",
                    "git wasn't found: install git (https://git-scm.com), then try again",
                    base::Kind::kNotExist));
    }
  }
  return *gitCached;
}

void Recheck() {
  std::lock_guard<std::mutex> lock(gitMu);
  gitCached.reset();
}

base::Status Available() {
  auto git = gitBin();
  if (!git.ok()) return git.error();
  return base::Ok();
}

base::Status Ensure(const std::string& dir) {
  if (auto git = gitBin(); !git.ok()) return git.error();
  if (present(fs::path(dir) / ".git")) return base::Ok();
  if (gitOut r = runGit(dir, {"init", "-q"}); !r.err.ok()) return r.err;
  (void)runGit(dir, {"config", "core.autocrlf", "false"});  // an old git without it still works
  fs::path ignore = fs::path(dir) / ".gitignore";
  if (!present(ignore)) PELMAR_TRY(base::WriteFileAtomic(ignore, kDefaultIgnore, 0644));
  // A user's own identity wins; without one, commits would fail.
  if (base::TrimSpace(runGit(dir, {"config", "user.email"}).text).empty()) {
    (void)runGit(dir, {"config", "user.name", "Pelmar"});
    (void)runGit(dir, {"config", "user.email", kLocalEmail});
  }
  auto first = commitLocked(dir, kFirstCommit);
  if (!first.ok()) return first.error();
  return base::Ok();
}

base::Result<bool> Commit(const std::string& dir, const std::string& message) {
  PELMAR_TRY(Ensure(dir));
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), kGitLimit);
  auto lock = platform::FileLock::Lock(ctx, (fs::path(dir) / ".git" / "velmont.lock").string());
  ctx.Cancel();
  if (!lock.ok()) return lock.error();
  return commitLocked(dir, message);
}

}  // namespace pelmar::wsgit
