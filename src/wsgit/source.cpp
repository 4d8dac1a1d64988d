// Git sources of templates and plugins: the bare mirror of each source's
// repository (its tags only), the version tags and their numbers, the files
// of a version through `git archive`, the display texts and the folders of a
// catalog repository.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>

#include <re2/re2.h>
#include <boost/json/value.hpp>

#include "base/env.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"
#include "lazylib/lazylib.h"
#include "platform/process.h"
#include "wsgit/git.h"
#include "wsgit/internal.h"

namespace pelmar::wsgit {
namespace fs = std::filesystem;
namespace {

// The limits of one version, unless the settings say otherwise.
constexpr uint64_t kVersionMaxMB = 200;
constexpr size_t kVersionMaxFiles = 20000;

std::string archiveError(struct archive* a) {
  const char* e = archive_error_string(a);
  return std::string("read the archive: ") + (e != nullptr ? e : "unknown error");
}

// Compiled on first use rather than at every start.
const RE2& versionTag() {
  static const RE2 re("^v?(\\d+)\\.(\\d+)\\.(\\d+)$");
  return re;
}
constexpr std::string_view kSignature = "-----BEGIN PGP SIGNATURE-----";

std::atomic<bool> serverDeployment{false};

// What the process keeps of one mirror folder, made on first use and kept
// for the process. `fetchMu` orders its init and fetch; `mu` guards the rest:
// the remote's tag list as ls-remote gave it when the mirror was last
// fetched, and what was read from the mirror since (its tags, and files shown
// from them), all of which that list determines.
struct mirrorState {
  std::mutex fetchMu;
  std::mutex mu;
  bool fetched = false;                      // guarded by mu
  uint64_t generation = 0;                   // guarded by mu; counts the fetches
  std::string remoteRefs;                    // guarded by mu
  std::optional<std::vector<gitTag>> tags;   // guarded by mu
  std::map<std::string, std::string> shown;  // guarded by mu; object name → content
};

std::mutex mirrorsMu;
std::unordered_map<std::string, std::unique_ptr<mirrorState>> mirrors;  // guarded by mirrorsMu

mirrorState& stateOf(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mirrorsMu);
  auto& slot = mirrors[dir];
  if (!slot) slot = std::make_unique<mirrorState>();
  return *slot;
}

// `git show <object>` on a mirror, remembered while the mirror is unchanged.
base::Result<std::string> showCached(const base::Context& ctx, const std::string& address, const std::string& dir,
                                     const std::string& object) {
  mirrorState& st = stateOf(dir);
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    auto it = st.shown.find(object);
    if (it != st.shown.end()) return it->second;
    generation = st.generation;
  }
  PELMAR_ASSIGN(std::string body, gitRun(ctx, address, {"--git-dir=" + dir, "show", object}));
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.fetched && st.generation == generation) st.shown[object] = body;  // not when a fetch came between
  return body;
}

// path.Clean of a slash-separated path, as Go has it.
std::string cleanSlash(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  for (const std::string& seg : base::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back("..");
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = (rooted ? "/" : "") + base::Join(parts, "/");
  return out.empty() ? "." : out;
}

std::string joinSlash(const std::string& dir, const std::string& name) {
  return cleanSlash(dir.empty() ? name : dir + "/" + name);
}

// The last segment of a slash-separated path ("." for an empty one).
std::string lastSegment(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos || p.size() == 1 ? p : p.substr(slash + 1);
}

// The environment of mirror commands: ours without the entries set here, then
// those. git must never ask for credentials, and its messages must be the
// English ones gitSourceError reads (Debian's git also speaks Chinese).
std::vector<std::string> mirrorEnv() {
  static const std::vector<std::string> kSet = {
      "GIT_TERMINAL_PROMPT=0", "GIT_ASKPASS=", "SSH_ASKPASS=", "GIT_SSH_COMMAND=ssh -o BatchMode=yes",
      "GIT_PROXY_COMMAND=",    "LC_ALL=C"};
  std::vector<std::string> env;
  for (std::string& e : base::Environ()) {
    const std::string name = e.substr(0, e.find('='));
    bool ours = name == "LANGUAGE";
    for (const std::string& s : kSet) ours = ours || s.compare(0, name.size() + 1, name + "=") == 0;
    if (!ours) env.push_back(std::move(e));
  }
  env.insert(env.end(), kSet.begin(), kSet.end());
  return env;
}

// The refusal texts of an address; the address is shown as given.
base::Error refusedAddress(const std::string& address, std::string_view zh, std::string_view en) {
  return i18n::KindErrorf(base::Kind::kInvalid, zh, en, address);
}

// Whether an address names a remote host: a URL of a network transport or
// git's scp-like "[user@]host:path".
// How an address reaches its repository.
enum class transport {
  kLocal,  // a path or file://
  kHTTPS,
  kSSH,    // ssh://, git+ssh://, ssh+git:// or git's scp-like "[user@]host:path"
  kPlain,  // http:// or git://
  kOther,  // another URL scheme or a remote helper ("fd::", …)
};

transport transportOf(const std::string& address) {
  static const RE2 kScheme("^([A-Za-z][A-Za-z0-9+.-]*)://");
  static const RE2 kScp("^[^/:]{2,}:");
  std::string scheme;
  if (RE2::PartialMatch(address, kScheme, &scheme)) {
    scheme = base::ToLower(scheme);
    if (scheme == "https") return transport::kHTTPS;
    if (scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git") return transport::kSSH;
    if (scheme == "http" || scheme == "git") return transport::kPlain;
    if (scheme == "file") return transport::kLocal;
    return transport::kOther;
  }
  if (address.find("::") != std::string::npos) return transport::kOther;
  if (RE2::PartialMatch(address, kScp)) return transport::kSSH;
  return transport::kLocal;
}

// Whether an address names a remote host: a URL of a network transport or
// git's scp-like "[user@]host:path".
bool remoteAddress(const std::string& address) {
  static const RE2 kURL("(?i)^(https?|ssh|git|git\\+ssh|ssh\\+git)://[^/]");
  if (address.find("://") != std::string::npos) return RE2::PartialMatch(address, kURL);
  const transport tr = transportOf(address);
  return tr == transport::kSSH;
}

// The host of a URL ("http://user@[::1]:8080/x" → "::1").
std::string urlHost(const std::string& address) {
  std::string rest = address.substr(address.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  rest = rest.substr(rest.rfind('@') + 1);
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

// The transports git may use for an address, stated to git itself as well:
// a source a project, template or plugin names reaches its repository over
// https, ssh or the file system only (no redirect leads elsewhere); one the
// user entered may also use plain http and git://, without redirects, which
// the outbound-address policy could not check.
std::vector<std::string> transportOptions(const Template& t, const std::string& address) {
  if (t.Typed) {
    if (transportOf(address) == transport::kPlain) return {"-c", "http.followRedirects=false"};
    return {};
  }
  return {"-c", "protocol.allow=never",      "-c", "protocol.https.allow=always",
          "-c", "protocol.ssh.allow=always", "-c", "protocol.file.allow=always"};
}

}  // namespace

void SetServerDeployment(bool server) { serverDeployment = server; }

bool HasGitPrefix(std::string_view text) { return base::HasPrefix(text, "git:") && !base::HasPrefix(text, "git://"); }

std::string_view WithoutGitPrefix(std::string_view text) { return HasGitPrefix(text) ? text.substr(4) : text; }

std::pair<std::string, std::string> ParseGitSite(std::string_view source) {
  source = WithoutGitPrefix(source);
  size_t hash = source.find('#');
  if (hash == std::string_view::npos) return {std::string(source), ""};
  std::string_view sub = source.substr(hash + 1);
  while (!sub.empty() && sub.front() == '/') sub.remove_prefix(1);
  while (!sub.empty() && sub.back() == '/') sub.remove_suffix(1);
  return {std::string(source.substr(0, hash)), std::string(sub)};
}

bool SemverNo(std::string_view label, int64_t* no) {
  std::string xs, ys, zs;
  if (!RE2::FullMatch(label, versionTag(), &xs, &ys, &zs)) return false;
  if (ys.size() > 3 || zs.size() > 3 || xs.size() > 12) return false;  // 12 digits keep X·10⁶ in range
  *no = std::stoll(xs) * 1000000 + std::stoll(ys) * 1000 + std::stoll(zs);
  return true;
}

std::string VersionLabel(std::string_view source, int64_t no) {
  if (base::HasPrefix(source, "git:")) return base::Format("v%d.%d.%d", no / 1000000, (no / 1000) % 1000, no % 1000);
  return std::to_string(no);
}

std::string vlabel(std::string_view source, int64_t no) {
  std::string l = VersionLabel(source, no);
  if (!l.empty() && l[0] == 'v') l.erase(0, 1);
  return l;
}

base::Error gitSourceError(const std::string& address, std::string_view errOutput, const base::Error& runErr) {
  const std::string out = base::TrimSpace(errOutput);
  const std::string low = base::ToLower(out);
  auto any = [&](std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles)
      if (low.find(n) != std::string::npos) return true;
    return false;
  };
  if (any({"authentication failed", "could not read username", "permission denied", "terminal prompts disabled",
           "403"}))
    return i18n::KindErrorf(
        base::Kind::kRefused,
        "没有权限读模板仓库 %s：私有仓库要先在这台电脑的 git 里登录（credential helper 或 SSH key）",
        "No access to the template repository %s: for a private repository, sign in with git on "
        "this computer first (credential helper or SSH key)",
        address);
  if (any({"repository not found", "not found", "does not appear to be a git repository"}))
    return i18n::KindErrorf(base::Kind::kNotExist, "找不到模板仓库 %s：检查地址对不对；私有仓库没登录时也会这样报",
                            "Template repository %s not found: check the address; a private repository you're not "
                            "signed in to also shows this",
                            address);
  if (any({"not a valid object name", "pathspec"}))
    return i18n::KindErrorf(base::Kind::kNotExist,
                            "模板仓库 %s 里没有这个子目录：检查 # 后面写的目录名（要和仓库里的大小写一样）",
                            "The template repository %s has no such subdirectory: check the directory name after # "
                            "(case matters)",
                            address);
  if (!any({"could not resolve host", "unable to access", "timed out"}))
    return i18n::KindErrorf(base::Kind::kOther, "读模板仓库 %s 失败：%s",
                            "Reading the template repository %s failed: %s", address,
                            out.empty() ? runErr.Message() : out);
  return i18n::KindErrorf(base::Kind::kIO, "连不上模板仓库 %s：%s", "Can't reach the template repository %s: %s",
                          address, out);
}

base::Result<platform::Command> gitCommand(const std::vector<std::string>& args) {
  PELMAR_ASSIGN(std::string git, gitBin());
  // ext:: runs a command of the address's choosing; git refuses it by
  // default, and so it stays whatever a configuration says. No hook of the
  // user's runs on a fetch, nor a filter of theirs on an archive of a
  // repository whose attributes name one (the screen of the mirror).
  platform::Command cmd(git, {"-c", "core.autocrlf=false", "-c", "protocol.ext.allow=never", "-c",
                              "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-c", "core.askPass=", "-c",
                              "core.sshCommand=ssh -o BatchMode=yes", "-c", "maintenance.auto=false"});
  for (const std::string& a : args)
    if (base::HasPrefix(a, "--git-dir=")) {
      Screen screen = screenFor(git, a.substr(10), true);
      if (screen.refusal) return *screen.refusal;
      cmd.args.insert(cmd.args.end(), screen.args.begin(), screen.args.end());
      break;
    }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = mirrorEnv();
  return cmd;
}

base::Result<std::string> gitRun(const base::Context& ctx, const std::string& address,
                                 const std::vector<std::string>& args) {
  PELMAR_ASSIGN(platform::Command cmd, gitCommand(args));
  auto run = platform::Run(ctx, platform::RealLauncher(), std::move(cmd));
  if (!run.ok()) return gitSourceError(address, "", run.error());
  if (!run->status.Success()) return gitSourceError(address, run->err, base::Other(run->status.String()));
  return std::move(run->out);
}

base::Status checkAddress(const std::string& address, bool typed) {
  if (base::TrimSpace(address).empty())
    return i18n::New("模板仓库地址是空的", "The template repository address is empty", base::Kind::kInvalid);
  if (address[0] == '-')
    return refusedAddress(address, "模板仓库地址不能以“-”开头：%s",
                          "A template repository address can't begin with \"-\": %s");
  if (base::HasPrefix(base::ToLower(address), "ext::"))
    return refusedAddress(address, "不能用 ext:: 形式的模板仓库地址：%s",
                          "ext:: template repository addresses aren't allowed: %s");
  if (serverDeployment && !remoteAddress(address))
    return refusedAddress(address, "服务器上不能用本机路径或 file:// 作模板仓库：%s",
                          "On a server, a template repository can't be a local path or file://: %s");
  const transport tr = transportOf(address);
  if (!typed && (tr == transport::kPlain || tr == transport::kOther))
    return refusedAddress(address,
                          "模板仓库地址 %s 不是 https 或 ssh：项目、模板或插件里写的来源只能用这两种（http 和 git:// "
                          "只能用在自己填的来源上）",
                          "The template repository address %s isn't https or ssh: a source that a project, template "
                          "or plugin names must use one of them (plain http and git:// only for a source you enter "
                          "yourself)");
  if (tr == transport::kPlain) PELMAR_TRY(httpc::checkTarget(urlHost(address), brand::AllowPrivateFetch()));
  return base::Ok();
}

base::Result<std::string> mirror(const base::Context& ctx, const Template& t) {
  PELMAR_TRY(gitBin());
  const std::string address = ParseGitSite(t.Site).first;
  PELMAR_TRY(checkAddress(address, t.Typed));
  const std::vector<std::string> transports = transportOptions(t, address);
  std::string dir = t.Cache;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  dir += ".git";

  mirrorState& st = stateOf(dir);
  std::lock_guard<std::mutex> lock(st.fetchMu);
  std::error_code ec;
  if (!fs::exists(fs::path(dir) / "HEAD", ec)) {
    PELMAR_TRY(base::MkdirAll(dir, 0755));
    PELMAR_TRY(gitRun(ctx, address, {"init", "-q", "--bare", dir}));
    std::lock_guard<std::mutex> cache(st.mu);
    st.fetched = false;
  }
  // The remote's tags first: when they are the ones last fetched, the mirror
  // already holds them and the fetch would bring nothing. The address follows
  // --end-of-options, so it is never an option.
  std::vector<std::string> listing = transports;
  listing.insert(listing.end(), {"ls-remote", "--tags", "--refs", "--end-of-options", address});
  PELMAR_ASSIGN(std::string refs, gitRun(ctx, address, listing));
  {
    std::lock_guard<std::mutex> cache(st.mu);
    if (st.fetched && st.remoteRefs == refs) return dir;
  }
  // Every tag of the remote, moved ones overwritten and deleted ones gone; no
  // branch.
  std::vector<std::string> fetch = transports;
  fetch.insert(fetch.end(), {"--git-dir=" + dir, "fetch", "-q", "--prune", "--force", "--no-tags",
                             "--no-auto-maintenance", "--end-of-options", address, "+refs/tags/*:refs/tags/*"});
  PELMAR_TRY(gitRun(ctx, address, fetch));
  std::lock_guard<std::mutex> cache(st.mu);
  st.fetched = true;
  ++st.generation;
  st.remoteRefs = std::move(refs);
  st.tags.reset();
  st.shown.clear();
  return dir;
}

base::Result<std::string> SourceTags(const base::Context& ctx, const Template& t) {
  if (!HasGitPrefix(t.Site)) return std::string();
  PELMAR_ASSIGN(std::string dir, mirror(ctx, t));
  mirrorState& st = stateOf(dir);
  std::lock_guard<std::mutex> lock(st.mu);
  return st.remoteRefs;
}

base::Result<std::vector<gitTag>> allTags(const base::Context& ctx, const std::string& address,
                                          const std::string& mirrorDir) {
  mirrorState& st = stateOf(mirrorDir);
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    if (st.fetched && st.tags) return *st.tags;
    generation = st.generation;
  }
  PELMAR_ASSIGN(std::string out,
                gitRun(ctx, address,
                       {"--git-dir=" + mirrorDir, "for-each-ref", "refs/tags",
                        "--format=%(refname:strip=2)%00%(creatordate:iso-strict)%00%(contents)%00%00"}));
  std::vector<gitTag> tags;
  // Records of name NUL date NUL contents NUL NUL, each ended by a newline.
  // The contents end at the first NUL NUL: contents hold no NUL, and an empty
  // one gives three NULs in a row, which the split still reads right.
  size_t pos = 0;
  while (pos < out.size()) {
    while (pos < out.size() && out[pos] == '\n') ++pos;
    size_t a = out.find('\0', pos);
    if (a == std::string::npos) break;
    size_t b = out.find('\0', a + 1);
    if (b == std::string::npos) break;
    size_t c = out.find(std::string_view("\0\0", 2), b + 1);
    if (c == std::string::npos) break;
    gitTag tag;
    tag.name = out.substr(pos, a - pos);
    tag.date = out.substr(a + 1, b - a - 1);
    std::string contents = out.substr(b + 1, c - b - 1);
    pos = c + 2;
    size_t slash = tag.name.find_last_of('/');
    tag.label = slash == std::string::npos ? tag.name : tag.name.substr(slash + 1);
    tag.dir = slash == std::string::npos ? "" : tag.name.substr(0, slash);
    if (!SemverNo(tag.label, &tag.no)) continue;
    size_t sig = contents.find(kSignature);
    if (sig != std::string::npos) contents.resize(sig);
    tag.note = base::TrimSpace(contents);
    tags.push_back(std::move(tag));
  }
  std::stable_sort(tags.begin(), tags.end(), [](const gitTag& x, const gitTag& y) { return x.no > y.no; });
  std::lock_guard<std::mutex> lock(st.mu);
  if (st.fetched && st.generation == generation) st.tags = tags;
  return tags;
}

base::Result<std::vector<gitTag>> gitTags(const base::Context& ctx, const std::string& address,
                                          const std::string& mirrorDir, const std::string& subdir) {
  PELMAR_ASSIGN(std::vector<gitTag> all, allTags(ctx, address, mirrorDir));
  std::vector<gitTag> root, own;
  for (gitTag& t : all) {
    if (t.dir.empty())
      root.push_back(t);
    else if (!subdir.empty() && t.dir == subdir)
      own.push_back(t);
  }
  if (own.empty()) return root;
  const int64_t oldest = own.back().no;
  for (gitTag& t : root)
    if (t.no < oldest) own.push_back(std::move(t));  // the folder's history continues the older root versions
  return own;
}

base::Result<std::vector<Version>> versionsGit(const base::Context& ctx, const Template& t) {
  auto [address, subdir] = ParseGitSite(t.Site);
  PELMAR_ASSIGN(std::string m, mirror(ctx, t));
  PELMAR_ASSIGN(std::vector<gitTag> tags, gitTags(ctx, address, m, subdir));
  std::vector<Version> out;
  out.reserve(tags.size());
  for (const gitTag& tag : tags) out.push_back({tag.no, tag.label, tag.note, tag.date});
  if (tags.empty()) return out;
  auto log = showCached(ctx, address, m,
                        "refs/tags/" + tags.front().name + "^{commit}:" + joinSlash(subdir, "changelog.yaml"));
  if (log.ok()) localizeNotes(out, parseChangelog(*log, SemverNo));  // without one, the tag notes stay
  return out;
}

uint64_t versionMaxBytes() {
  const std::string v = brand::Env("VERSION_MAX_MB");
  char* rest = nullptr;
  const unsigned long long mb = v.empty() ? 0 : std::strtoull(v.c_str(), &rest, 10);
  if (mb == 0 || mb > (1ull << 20) || (rest != nullptr && *rest != '\0')) return kVersionMaxMB << 20;
  return static_cast<uint64_t>(mb) << 20;
}

size_t versionMaxFiles() {
  const std::string v = brand::Env("VERSION_MAX_FILES");
  char* rest = nullptr;
  const unsigned long long n = v.empty() ? 0 : std::strtoull(v.c_str(), &rest, 10);
  if (n == 0 || n > 100000000ull || (rest != nullptr && *rest != '\0')) return kVersionMaxFiles;
  return static_cast<size_t>(n);
}

namespace {

// What `git archive` of one version streams to: each regular file's path
// (without a leading "./"), and a reader of its content (0 at its end).
using readFn = std::function<base::Result<size_t>(char* buf, size_t size)>;
using fileSink = std::function<base::Status(const std::string& path, const readFn& read)>;

struct pipeReader {
  int fd = -1;
  char buf[64 * 1024];
};
la_ssize_t readPipe(struct archive*, void* client, const void** out) {
  auto* r = static_cast<pipeReader*>(client);
  for (;;) {
    ssize_t n = ::read(r->fd, r->buf, sizeof r->buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    *out = r->buf;
    return n;
  }
}

base::Error versionTooLarge(const std::string& address, const std::string& tag, uint64_t limit) {
  return i18n::KindErrorf(base::Kind::kTooLarge,
                          "模板仓库 %s 的 %s 超过 %d MiB，没有用它（设 PELMAR_VERSION_MAX_MB 可以放宽）",
                          "The template repository %s at %s holds more than %d MiB, so it wasn't used (set "
                          "PELMAR_VERSION_MAX_MB to allow more)",
                          address, tag, limit >> 20);
}
base::Error versionTooMany(const std::string& address, const std::string& tag, size_t limit) {
  return i18n::KindErrorf(base::Kind::kTooLarge,
                          "模板仓库 %s 的 %s 里的文件超过 %d 个，没有用它（设 PELMAR_VERSION_MAX_FILES 可以放宽）",
                          "The template repository %s at %s holds more than %d files, so it wasn't used (set "
                          "PELMAR_VERSION_MAX_FILES to allow more)",
                          address, tag, limit);
}

// Streams the files of version no of t from `git archive` to onFile, entry
// by entry, within the version limits (counted before a file is taken, and
// again as its bytes come, whatever its header claims). An error of onFile,
// a limit or the context ends git at once; *tagName is the version's tag.
base::Status archiveGit(const base::Context& ctx, const Template& t, int64_t no, const fileSink& onFile,
                        std::string* tagName) {
  auto [address, subdir] = ParseGitSite(t.Site);
  PELMAR_ASSIGN(std::string m, mirror(ctx, t));
  PELMAR_ASSIGN(std::vector<gitTag> tags, gitTags(ctx, address, m, subdir));
  const gitTag* tag = nullptr;
  for (const gitTag& x : tags)
    if (x.no == no) {
      tag = &x;
      break;
    }
  if (tag == nullptr)
    return i18n::KindErrorf(base::Kind::kNotExist, "模板仓库 %s 里没有这一版",
                            "The template repository %s has no such version", address);
  *tagName = tag->name;
  std::string tree = "refs/tags/" + tag->name + "^{commit}";
  if (!subdir.empty()) tree += ":" + subdir;
  PELMAR_TRY(lazylib::Archive());
  PELMAR_ASSIGN(platform::Command cmd, gitCommand({"--git-dir=" + m, "archive", "--format=tar", tree}));
  cmd.out = platform::Stdio::kPipe;
  cmd.err = platform::Stdio::kPipe;
  auto started = platform::RealLauncher().Start(cmd);
  if (!started.ok()) return gitSourceError(address, "", started.error());
  std::unique_ptr<platform::Process> proc = std::move(*started);
  base::Fd out = std::move(proc->Stdout());
  base::Fd err = std::move(proc->Stderr());

  // git's own messages, kept up to 64 KiB; and git ended at once when the
  // caller's context ends or the reading below stops early.
  std::string errText;
  std::thread errReader([&] {
    char b[4096];
    for (;;) {
      ssize_t n = ::read(err.get(), b, sizeof b);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (errText.size() < 64 * 1024) errText.append(b, static_cast<size_t>(n));
    }
  });
  base::Context run = base::Context::WithCancel(ctx);
  std::atomic<bool> complete{false};
  std::thread watch([&] {
    while (run.Wait(std::chrono::hours(1))) {
    }
    if (!complete) (void)proc->KillTree();
  });

  const uint64_t maxBytes = versionMaxBytes();
  const size_t maxFiles = versionMaxFiles();
  base::Status result = base::Ok();
  {
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
    auto reader = std::make_unique<pipeReader>();
    reader->fd = out.get();
    archive_read_support_format_tar(a.get());
    if (archive_read_open(a.get(), reader.get(), nullptr, readPipe, nullptr) != ARCHIVE_OK)
      result = base::IOError(archiveError(a.get()));
    uint64_t total = 0;
    size_t files = 0;
    while (result.ok()) {
      struct archive_entry* entry = nullptr;
      int r = archive_read_next_header(a.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        result = base::IOError(archiveError(a.get()));
        break;
      }
      if (archive_entry_filetype(entry) != AE_IFREG) continue;  // folders, links and the rest
      if (++files > maxFiles) {
        result = versionTooMany(address, tag->name, maxFiles);
        break;
      }
      const la_int64_t size = archive_entry_size(entry);
      if (size < 0 || static_cast<uint64_t>(size) > maxBytes - std::min(total, maxBytes)) {
        result = versionTooLarge(address, tag->name, maxBytes);
        break;
      }
      std::string path = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
      if (base::HasPrefix(path, "./")) path.erase(0, 2);
      bool over = false;
      const readFn read = [&](char* buf, size_t size) -> base::Result<size_t> {
        la_ssize_t n = archive_read_data(a.get(), buf, size);
        if (n < 0) return base::IOError(archiveError(a.get()));
        total += static_cast<uint64_t>(n);
        if (total > maxBytes) {
          over = true;
          return versionTooLarge(address, tag->name, maxBytes);
        }
        return static_cast<size_t>(n);
      };
      result = onFile(path, read);
      if (over) result = versionTooLarge(address, tag->name, maxBytes);
    }
  }
  complete = result.ok();
  run.Cancel();
  watch.join();
  auto status = proc->Wait(base::Context::Background());
  errReader.join();
  if (!result.ok()) {
    if (ctx.Done()) return ctx.Err();
    if (!base::Is(result.error(), base::Kind::kTooLarge) && status.ok() && !status->Success())
      return gitSourceError(address, errText, base::Other(status->String()));
    return result;
  }
  if (!status.ok()) return status.error();
  if (!status->Success()) return gitSourceError(address, errText, base::Other(status->String()));
  return base::Ok();
}

base::Error noFiles(const std::string& address, const std::string& tag) {
  return i18n::KindErrorf(base::Kind::kNotExist, "模板仓库 %s 的 %s 里没有文件（子目录写对了吗？）",
                          "The template repository %s has no files in %s (is the subdirectory right?)", address, tag);
}

}  // namespace

base::Result<std::map<std::string, std::string>> filesGit(const base::Context& ctx, const Template& t, int64_t no) {
  std::map<std::string, std::string> files;
  std::string tag;
  PELMAR_TRY(archiveGit(
      ctx, t, no,
      [&](const std::string& path, const readFn& read) -> base::Status {
        std::string body;
        char block[64 * 1024];
        for (;;) {
          PELMAR_ASSIGN(size_t n, read(block, sizeof block));
          if (n == 0) break;
          body.append(block, n);
        }
        files[path] = std::move(body);
        return base::Ok();
      },
      &tag));
  if (files.empty()) return noFiles(ParseGitSite(t.Site).first, tag);
  return files;
}

base::Status pullVersionGit(const base::Context& ctx, const Template& t, int64_t no) {
  PELMAR_TRY(clearVersionFolder(t.Cache));
  std::string tag;
  size_t written = 0;
  base::Status st = archiveGit(
      ctx, t, no,
      [&](const std::string& path, const readFn& read) -> base::Status {
        const std::string target = versionFilePath(t.Cache, path);
        if (target.empty()) return base::Ok();  // a path that climbs out of the folder is skipped
        PELMAR_TRY(base::MkdirAll(fs::path(target).parent_path(), 0755));
        base::Fd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd.get() < 0) return base::FromErrno(errno, "open " + target);
        char block[64 * 1024];
        for (;;) {
          PELMAR_ASSIGN(size_t n, read(block, sizeof block));
          if (n == 0) break;
          for (size_t done = 0; done < n;) {
            ssize_t w = ::write(fd.get(), block + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return base::FromErrno(errno, "write " + target);
            done += static_cast<size_t>(w);
          }
        }
        ++written;
        return fd.Close();
      },
      &tag);
  if (st.ok() && written == 0) st = noFiles(ParseGitSite(t.Site).first, tag);
  if (!st.ok()) {
    (void)clearVersionFolder(t.Cache);  // what was written of a refused version goes; the folder names none
    return st;
  }
  return markVersionFolder(t.Cache, t.Site, no);
}

std::pair<std::string, std::string> localized(const boost::json::value& v) {
  if (v.is_string()) return {std::string(v.as_string()), std::string(v.as_string())};
  if (!v.is_object()) return {};
  for (const auto& kv : v.as_object())
    if (!kv.value().is_string()) return {};
  const boost::json::object& o = v.as_object();
  std::string zh = base::json::StringAt(o, "zh");
  if (zh.empty()) zh = base::json::StringAt(o, "zh-CN");
  std::string en = base::json::StringAt(o, "en");
  if (zh.empty()) zh = en;
  if (en.empty()) en = zh;
  return {zh, en};
}

base::Status GitMeta(const base::Context& ctx, const Template& t, TemplateMeta* meta) {
  auto [address, subdir] = ParseGitSite(t.Site);
  std::string repo = address;
  if (base::HasSuffix(repo, ".git")) repo.resize(repo.size() - 4);
  while (!repo.empty() && repo.back() == '/') repo.pop_back();
  const std::string name = subdir.empty() ? lastSegment(repo) : lastSegment(subdir);
  meta->Name = {name, name};
  meta->Desc = {"", ""};

  PELMAR_ASSIGN(std::string m, mirror(ctx, t));
  PELMAR_ASSIGN(std::vector<gitTag> tags, gitTags(ctx, address, m, subdir));
  if (tags.empty()) return base::Ok();
  for (const char* file : {"pelmar.json", "velmont.json"}) {
    auto body =
        gitRun(ctx, address,
               {"--git-dir=" + m, "show", "refs/tags/" + tags.front().name + "^{commit}:" + joinSlash(subdir, file)});
    if (!body.ok()) continue;
    auto v = base::json::Parse(*body);
    if (!v.ok() || !v->is_object()) continue;
    const boost::json::object& o = v->as_object();
    static const boost::json::value kAbsent;
    auto member = [&](const char* key) -> const boost::json::value& {
      auto it = o.find(key);
      return it == o.end() ? kAbsent : it->value();
    };
    auto texts = localized(member("name"));
    if (!texts.first.empty()) meta->Name = texts;
    meta->Desc = localized(member("description"));
    break;
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> CatalogDirs(const base::Context& ctx, const Template& t,
                                                   const std::vector<std::string>& markers) {
  const std::string address = ParseGitSite(t.Site).first;
  PELMAR_ASSIGN(std::string m, mirror(ctx, t));
  PELMAR_ASSIGN(std::vector<gitTag> tags, allTags(ctx, address, m));
  const gitTag* root = nullptr;
  std::map<std::string, const gitTag*> ownTag;  // one-segment folder → its newest tag
  for (const gitTag& tag : tags) {
    if (tag.dir.empty()) {
      if (root == nullptr) root = &tag;
    } else if (tag.dir.find('/') == std::string::npos) {
      ownTag.emplace(tag.dir, &tag);  // tags come newest first: the first one stays
    }
  }
  if (root == nullptr && ownTag.empty())
    return i18n::KindErrorf(base::Kind::kNotExist, "仓库 %s 还没有发过版本（vX.Y.Z 或 <目录>/vX.Y.Z 的 tag）",
                            "Repository %s has no versions yet (vX.Y.Z or <dir>/vX.Y.Z tags)", address);
  const std::set<std::string> isMarker(markers.begin(), markers.end());
  auto list = [&](const gitTag& tag) -> base::Result<std::vector<std::string>> {
    PELMAR_ASSIGN(std::string out, gitRun(ctx, address,
                                          {"--git-dir=" + m, "ls-tree", "-r", "--name-only", "-z",
                                           "refs/tags/" + tag.name + "^{commit}"}));
    return splitZ(out);
  };
  std::set<std::string> counted;
  for (const auto& [dir, tag] : ownTag) {
    PELMAR_ASSIGN(std::vector<std::string> paths, list(*tag));
    for (const std::string& p : paths)
      if (base::HasPrefix(p, dir + "/") && isMarker.count(p.substr(dir.size() + 1)) != 0) {
        counted.insert(dir);
        break;
      }
  }
  if (root != nullptr) {
    PELMAR_ASSIGN(std::vector<std::string> paths, list(*root));
    for (const std::string& p : paths) {
      size_t slash = p.find('/');
      if (slash == std::string::npos || p.find('/', slash + 1) != std::string::npos) continue;
      const std::string dir = p.substr(0, slash);
      if (ownTag.count(dir) == 0 && isMarker.count(p.substr(slash + 1)) != 0) counted.insert(dir);
    }
  }
  return std::vector<std::string>(counted.begin(), counted.end());
}

}  // namespace pelmar::wsgit
