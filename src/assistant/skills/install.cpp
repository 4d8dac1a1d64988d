// Installing skills from a local folder, a link to a SKILL.md, a GitHub link
// or a git address.
#include <atomic>
#include <filesystem>
#include <thread>

#include <boost/url.hpp>

#include "assistant/skills/skills.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/scope.h"
#include "httpc/client.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelmar::assistant::skills {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxSkillFile = 1u << 20;

// The host of an address, lower-cased; empty when it has none.
std::string hostOf(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u) return "";
  return base::ToLower(std::string(u->encoded_host_and_port()));
}

// The path parts of a GitHub web link, or nothing when it is not one.
std::optional<std::vector<std::string>> githubParts(const std::string& source, const InstallOptions& opts) {
  std::string host = hostOf(source);
  if (host.empty() || host != hostOf(opts.githubWeb)) return std::nullopt;
  auto u = boost::urls::parse_uri(source);
  std::string path = std::string(u->path());
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return base::Split(path, "/");
}

bool isMarkdownLink(const std::string& source) {
  std::string head = source.substr(0, source.find('?'));
  return base::HasSuffix(base::ToLower(head), ".md");
}

std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string gitProgram(const InstallOptions& opts) {
  if (!opts.git.empty()) return opts.git;
  std::string git = localcmd::Find("git");
  return git.empty() ? "git" : git;
}

platform::Command gitCommand(const InstallOptions& opts, std::vector<std::string> args) {
  platform::Command cmd(gitProgram(opts), std::move(args));
  std::vector<std::string> env = base::Environ();
  env.push_back("GIT_TERMINAL_PROMPT=0");
  cmd.env = env;
  return cmd;
}

base::Error cloneFailed(const std::string& why) {
  return i18n::Errorf("git clone 失败：%s", "git clone failed: %s", why);
}

base::Error repoTooLarge(const InstallOptions& opts) {
  return i18n::KindErrorf(base::Kind::kTooLarge, "仓库超过 %d MiB，没有安装",
                          "The repository is larger than %d MiB, so it wasn't installed", opts.cloneMaxBytes >> 20);
}

// The bytes of the files below dir (links not followed).
uint64_t treeBytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    if (!it->is_regular_file(fec)) continue;
    // A file git removes while it is measured (a failed clone cleans up)
    // has no size: file_size then gives -1, which must not count.
    uintmax_t n = it->file_size(fec);
    if (!fec) total += n;
  }
  return total;
}

// Runs one git command of the clone within limited. The clone's folder is
// measured while it runs: past the byte limit git is stopped and the answer
// is too large.
base::Result<platform::Output> runGit(const base::Context& limited, const platform::Command& cmd, const fs::path& dir,
                                      const InstallOptions& opts, bool* overSize) {
  auto run = base::Context::WithCancel(limited);
  std::atomic<bool> over{false};
  std::thread watch([&] {
    while (run.Wait(std::chrono::milliseconds(200))) {
      if (treeBytes(dir) > opts.cloneMaxBytes) {
        over = true;
        run.Cancel();
      }
    }
  });
  auto out = platform::Run(run, platform::RealLauncher(), cmd);
  run.Cancel();
  watch.join();
  *overSize = over || treeBytes(dir) > opts.cloneMaxBytes;
  return out;
}

// The entries of the tree that would be checked out for folder (the whole
// tree when empty): their count and bytes, from the clone's own record, so
// that nothing is written before both are known to be within the limits.
base::Status checkTree(const base::Context& ctx, const fs::path& repo, const std::string& folder,
                       const InstallOptions& opts, bool* empty) {
  std::vector<std::string> args = {"-C", repo.string(), "ls-tree", "-r", "-l", "-z", "HEAD"};
  if (!folder.empty()) {
    args.push_back("--");
    args.push_back(folder);
  }
  auto out = platform::Run(ctx, platform::RealLauncher(), gitCommand(opts, args));
  if (!out.ok()) {
    if (ctx.Done()) return ctx.Err();
    return cloneFailed(out.error().Message());
  }
  if (!out->status.Success()) return cloneFailed(base::TrimSpace(out->err + out->out));
  uint64_t total = 0;
  size_t files = 0;
  // "<mode> <type> <object> <size>\t<path>", each ended by a NUL; the size
  // is "-" for what has none (a submodule).
  for (const std::string& entry : base::Split(out->out, std::string(1, '\0'))) {
    if (entry.empty()) continue;
    std::string head = entry.substr(0, entry.find('\t'));
    std::vector<std::string> f = base::Split(base::TrimSpace(head), " ");
    ++files;
    if (files > opts.cloneMaxFiles)
      return i18n::KindErrorf(base::Kind::kTooLarge, "仓库的文件超过 %d 个，没有安装",
                              "The repository holds more than %d files, so it wasn't installed", opts.cloneMaxFiles);
    const std::string& size = f.back();
    if (size.empty() || size == "-") continue;
    uint64_t n = 0;
    for (char c : size) {
      if (c < '0' || c > '9') return cloneFailed(head);
      n = n * 10 + static_cast<uint64_t>(c - '0');
      if (n > opts.cloneMaxBytes) return repoTooLarge(opts);
    }
    total += n;
    if (total > opts.cloneMaxBytes) return repoTooLarge(opts);
  }
  *empty = files == 0;
  return base::Ok();
}

// Clones the repository into dir with history depth 1 and checks out the
// folder to search (the whole tree when empty). Only the https, ssh and file
// transports are allowed, so an address can never run a command (ext::) or
// reach an unexpected transport. The download and the files checked out are
// both held to the clone's byte limit, and the tree to its file count;
// links in the repository are checked out as plain files, so nothing in it
// points the scan or the copy at files of this computer.
base::Status cloneRepo(const base::Context& ctx, const GitSource& src, const fs::path& dir,
                       const InstallOptions& opts) {
  auto limited = base::Context::WithTimeout(ctx, opts.cloneLimit);
  auto failed = [&](const base::Error& err) -> base::Status {
    if (ctx.Done()) return ctx.Err();
    if (limited.Done())
      return i18n::Errorf("git clone 失败：超过 %d 秒没完成", "git clone failed: it took longer than %d s",
                          std::chrono::duration_cast<std::chrono::seconds>(opts.cloneLimit).count());
    return cloneFailed(err.Message());
  };
  std::vector<std::string> args = {"-c",    "protocol.allow=never",
                                   "-c",    "protocol.https.allow=always",
                                   "-c",    "protocol.ssh.allow=always",
                                   "-c",    "protocol.file.allow=always",
                                   "clone", "--depth",
                                   "1",     "--no-checkout"};
  if (!src.branch.empty()) {
    args.push_back("--branch");
    args.push_back(src.branch);
  }
  args.push_back("--");
  args.push_back(src.url);
  args.push_back(dir.string());
  bool over = false;
  auto out = runGit(limited, gitCommand(opts, args), dir, opts, &over);
  if (over) return repoTooLarge(opts);
  if (!out.ok()) return failed(out.error());
  if (!out->status.Success()) return cloneFailed(base::TrimSpace(out->err + out->out));

  // A folder that climbs out of the repository holds none of its skills.
  fs::path want = fs::path(src.folder).lexically_normal();
  if (!src.folder.empty() && (want.is_absolute() || *want.begin() == "..")) return base::Ok();
  bool empty = false;
  PELMAR_TRY(checkTree(limited, dir, src.folder, opts, &empty));
  if (empty) return base::Ok();  // nothing there: the scan finds no skill
  out = runGit(limited,
               gitCommand(opts, {"-C", dir.string(), "-c", "core.symlinks=false", "checkout", "HEAD", "--",
                                 src.folder.empty() ? "." : src.folder}),
               dir, opts, &over);
  if (over) return repoTooLarge(opts);
  if (!out.ok()) return failed(out.error());
  if (!out->status.Success()) return cloneFailed(base::TrimSpace(out->err + out->out));
  return base::Ok();
}

}  // namespace

GitSource parseGitSource(const std::string& source, const InstallOptions& opts) {
  GitSource out{source, "", ""};
  auto parts = githubParts(source, opts);
  if (!parts || parts->size() < 2) return out;
  std::string repo = (*parts)[1];
  if (base::HasSuffix(repo, ".git")) repo.resize(repo.size() - 4);
  out.url = trimSlash(opts.githubWeb) + "/" + (*parts)[0] + "/" + repo + ".git";
  if (parts->size() >= 4 && ((*parts)[2] == "tree" || (*parts)[2] == "blob")) {
    out.branch = (*parts)[3];
    std::vector<std::string> rest(parts->begin() + 4, parts->end());
    out.folder = base::Join(rest, "/");
  }
  return out;
}

std::string githubRaw(const std::string& source, const InstallOptions& opts) {
  auto parts = githubParts(source, opts);
  if (!parts || parts->size() < 5 || (*parts)[2] != "blob") return source;
  std::vector<std::string> rest = {(*parts)[0], (*parts)[1]};
  rest.insert(rest.end(), parts->begin() + 3, parts->end());
  return trimSlash(opts.githubRaw) + "/" + base::Join(rest, "/");
}

base::Status fetchSkillFile(const base::Context& ctx, const std::string& address, const std::string& target,
                            const InstallOptions& opts) {
  httpc::Client client = httpc::newFetchClient(opts.downloadLimit, opts.allowPrivate);
  auto r = client.Get(ctx, address, kMaxSkillFile);
  if (!r.ok()) {
    // A longer file is refused rather than installed cut short.
    if (base::Is(r.error(), base::Kind::kTooLarge))
      return i18n::KindErrorf(base::Kind::kTooLarge, "%s 超过 1 MiB，没有安装",
                              "%s is larger than 1 MiB, so it wasn't installed", address);
    return r.error();
  }
  if (r->status != 200)
    return i18n::Errorf("下载 %s 失败：HTTP %d", "Failed to download %s: HTTP %d", address, r->status);
  if (auto m = base::MkdirAll(fs::path(target).parent_path()); !m.ok()) return m;
  return base::WriteFileAtomic(target, r->body, 0644);
}

base::Result<std::vector<agent::SkillInfo>> InstallSkill(const base::Context& ctx, const std::string& data,
                                                         const std::string& source, bool link,
                                                         const InstallOptions& opts) {
  std::string src = base::TrimSpace(source);
  if (src.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "要填 skill 的来源：GitHub 链接、git 地址、SKILL.md 链接或本机路径",
                            "Enter the skill source: a GitHub link, git URL, SKILL.md link or local path");
  std::error_code ec;
  fs::path tmpBase = opts.tempDir.empty() ? fs::temp_directory_path(ec) : fs::path(opts.tempDir);
  if (ec) return base::FromErrno(ec.value(), "temporary folder");
  fs::path tmp = tmpBase / ("velmont-skill-" + base::RandomHex(8));
  if (auto m = base::MkdirAll(tmp, 0700); !m.ok()) return m.error();
  base::ScopeExit cleanup([&] {
    std::error_code rec;
    fs::remove_all(tmp, rec);  // the temporary folder goes on every path
  });

  fs::path from;
  if (src[0] == '~' || src[0] == '/') {
    if (src[0] == '~') {
      std::string rest = src.substr(1);
      while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
      from = fs::path(platform::HomeDir()) / rest;
    } else {
      from = src;
    }
  } else if (isMarkdownLink(src)) {
    if (auto st = fetchSkillFile(ctx, githubRaw(src, opts), (tmp / "skill" / "SKILL.md").string(), opts); !st.ok())
      return st.error();
    from = tmp / "skill";
    link = false;
  } else {
    GitSource g = parseGitSource(src, opts);
    if (auto st = cloneRepo(ctx, g, tmp / "repo", opts); !st.ok()) return st.error();
    from = tmp / "repo";
    if (!g.folder.empty()) from /= g.folder;
    // A folder that climbs out of the clone is no folder of the repository.
    fs::path real = fs::weakly_canonical(from, ec);
    fs::path repoReal = fs::weakly_canonical(tmp / "repo", ec);
    if (!base::HasPrefix(real.string() + "/", repoReal.string() + "/")) from = tmp / "repo" / "-none-";
    link = false;
  }

  std::vector<Skill> found = loadSkills(from.string());
  if (found.empty())
    return i18n::KindErrorf(
        base::Kind::kNotExist, "%s 下没有找到 skill（需要含 SKILL.md、带 name 和 description 的目录）",
        "No skill found under %s (needs a folder with a SKILL.md that has name and description)", src);
  fs::path root = fs::path(data) / "skills";
  if (auto m = base::MkdirAll(root); !m.ok()) return m.error();
  std::vector<agent::SkillInfo> out;
  for (const Skill& s : found) {
    if (!ValidName(s.Name)) continue;
    fs::path target = root / s.Name;
    fs::remove_all(target, ec);  // an earlier installation of the name is replaced
    if (link) {
      fs::create_directory_symlink(s.BaseDir, target, ec);
      if (ec) return base::FromErrno(ec.value(), target.string());
    } else {
      CopyLimits limits{opts.skillMaxBytes, opts.skillMaxFiles, s.Name};
      if (auto c = copyDir(s.BaseDir, target.string(), limits); !c.ok()) {
        fs::remove_all(target, ec);  // no skill is left half copied
        return c.error();
      }
      // The origin only labels the skill in the listing.
      (void)base::WriteFileAtomic(target / ".velmont-origin", src + "\n", 0644);
    }
    agent::SkillInfo info;
    info.name = s.Name;
    info.description = s.Description;
    info.source = "installed";
    info.path = (target / fs::path(s.FilePath).filename()).string();
    info.enabled = true;
    info.origin = src;
    info.linked = link;
    out.push_back(std::move(info));
    // A failed write leaves the name switched off; the listing shows it so.
    (void)SetSkillEnabled(data, s.Name, true);
  }
  if (out.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "找到的 skill 名称不合法（只能用小写字母、数字和 -）",
                            "The skill's name is invalid (use lowercase letters, digits and - only)");
  return out;
}

}  // namespace pelmar::assistant::skills
