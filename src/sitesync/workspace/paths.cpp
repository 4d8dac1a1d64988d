/*
 * Maps site paths to local ones and back, and reads, walks and writes the files below a workspace
 * folder. cleanPath does the text work under the conversions, and siteRel adds the refusals for
 * paths that come from the site. A walk loads the ignore rules, checks the folder's layout, then
 * goes down the tree, dropping names by fixed skip rules and files by the ignore rules. Writes go
 * through Below, which reaches each folder from its parent's open descriptor and keeps it for
 * later calls.
 */
#include "sitesync/workspace/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "sitesync/workspace/internal.h"

namespace pelmar::sitesync::workspace {

namespace {

// Empty pieces are kept: "a//b" gives "a", "", "b", and "" gives one empty piece, so the result is
// never empty. The pieces are views into p, which must outlive them.
std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i)
    if (i == p.size() || p[i] == '/') {
      out.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

// Go's filepath.Rel for "/"-separated paths.
base::Result<std::string> relPath(const std::string& base, const std::string& target) {
  // From "/w/a" to "/w/b/c" the shared start is "w"; one ".." leaves "a" and "b/c" follows, giving
  // "../b/c". The current folder is not asked, so a rooted and an unrooted path cannot be related.
  const std::string b = cleanPath(base), t = cleanPath(target);
  if (b == t) return std::string(".");
  const bool babs = !b.empty() && b[0] == '/', tabs = !t.empty() && t[0] == '/';
  if (babs != tabs) return base::Invalid("Rel: can't make " + target + " relative to " + base);
  std::vector<std::string_view> bs, ts;
  // Neither "." nor "/" has a name in it. Split like the others they would yield a piece to climb
  // out of, and a false "..".
  if (b != "." && b != "/") bs = segments(babs ? std::string_view(b).substr(1) : std::string_view(b));
  if (t != "." && t != "/") ts = segments(tabs ? std::string_view(t).substr(1) : std::string_view(t));
  size_t i = 0;
  while (i < bs.size() && i < ts.size() && bs[i] == ts[i]) ++i;
  for (size_t j = i; j < bs.size(); ++j)
    if (bs[j] == "..") return base::Invalid("Rel: can't make " + target + " relative to " + base);
  std::vector<std::string> parts;
  for (size_t j = i; j < bs.size(); ++j) parts.emplace_back("..");
  for (size_t j = i; j < ts.size(); ++j) parts.emplace_back(ts[j]);
  return base::Join(parts, "/");
}

// The folder names the engine never lets a site path reach.
bool reservedSegment(std::string_view seg) {
  // Compared without regard to case, since on a file system that ignores case ".GIT" opens the
  // same folder as ".git".
  static constexpr std::array<std::string_view, 4> kNames = {".git", ".lumbra", ".pelmar", ".velmont"};
  for (std::string_view n : kNames)
    if (base::EqualFold(seg, n)) return true;
  return false;
}

bool skippedName(std::string_view seg) {
  static constexpr std::array<std::string_view, 6> kNames = {"node_modules", "dist",     "build",
                                                             "vendor",       "coverage", "bower_components"};
  // Every name with a leading dot is skipped, which takes in .lumbraignore and the reserved
  // folders; the listed names must match in exact case.
  if (!seg.empty() && seg[0] == '.') return true;
  return std::find(kNames.begin(), kNames.end(), seg) != kNames.end();
}

std::string joinPath(const std::string& dir, std::string_view rel) { return cleanPath(dir + "/" + std::string(rel)); }

}  // namespace

namespace internal {

namespace {

// The entries of an open listing, which it closes; dir is its folder.
base::Result<std::vector<DirEntry>> readDir(DIR* d, int dir, const std::string& path) {
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR, isFile = e->d_type == DT_REG;
    // Some file systems do not report the type in the entry, so it is looked up here. A link is
    // looked at itself and ends up neither folder nor file.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        isDir = S_ISDIR(st.st_mode);
        isFile = S_ISREG(st.st_mode);
      }
    }
    out.push_back({std::move(name), isDir, isFile});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::FromErrno(err, "read " + path);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

base::Result<std::vector<DirEntry>> listDirAt(int dir, const std::string& path) {
  // A descriptor of its own, read from the start, which closedir closes.
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  // On success the stream owns fd, and closing it closes both; on failure fd is still this
  // function's to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int err = errno;
    ::close(fd);
    return base::FromErrno(err, "open " + path);
  }
  return readDir(d, dir, path);
}

base::Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::FromErrno(errno, "open " + dir);
  return readDir(d, ::dirfd(d), dir);
}

base::Result<std::optional<std::string>> readRegularFile(const std::string& path, bool followLink, bool listed) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer (regular files
  // ignore it). A file the listing just saw is no link, and stays none.
  const int noFollow = !followLink || listed ? O_NOFOLLOW : 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | noFollow);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  base::Fd owned(fd);
  if (!listed) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::FromErrno(errno, "stat " + path);
    if (!S_ISREG(st.st_mode)) return std::optional<std::string>();
  }
  PELMAR_ASSIGN(std::string body, base::ReadToEnd(fd, "read " + path));
  return std::optional<std::string>(std::move(body));
}

base::Status mkdirAll(const std::string& dir) { return base::MkdirAll(dir, 0755); }

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

base::Error linkRefused(const std::string& path) {
  return base::Error(
      base::Kind::kRefused,
      base::Text::Pair(path + " 是符号链接；站点同步从不经由链接写入（链接可能通向文件夹之外）：请把它移开后再试",
                       path + " is a symbolic link; site sync never writes through a link (it could "
                              "lead out of the folder): move it aside and try again"));
}

namespace {

// Writes all of data to fd.
base::Status writeAll(int fd, std::string_view data, const std::string& what) {
  if (int e = base::WriteAllErrno(fd, data.data(), data.size())) return base::FromErrno(e, what);
  return base::Ok();
}

// Asked after an open with O_NOFOLLOW has failed, to tell a link from other causes of the same
// errno.
bool isLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

base::Result<Below> Below::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::FromErrno(errno, "open " + dir);
  return Below(base::Fd(fd), cleanPath(dir));
}

std::string Below::pathOf(std::string_view rel) const {
  if (rel.empty()) return path_;
  return path_ == "/" ? "/" + std::string(rel) : path_ + "/" + std::string(rel);
}

base::Status Below::Check(std::string_view rel) const {
  std::string prefix;
  // For "docs/a.md" this looks at "docs", then "docs/a.md". With rel "" the one piece is empty,
  // which fstatat reports as missing, so the folder itself passes.
  for (std::string_view seg : segments(rel)) {
    if (!prefix.empty()) prefix += '/';
    prefix += seg;
    struct stat st {};
    // Each part is looked at without following it, and only after the one
    // before it proved a folder, so the lookup never passes a link.
    if (::fstatat(root_.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return base::Ok();  // missing
    if (S_ISLNK(st.st_mode)) return linkRefused(pathOf(prefix));
    if (!S_ISDIR(st.st_mode)) return base::Ok();  // the write itself reports a file on the way
  }
  return base::Ok();
}

// Works from the top down by recursion: "a/b/c" first asks for "a/b", which asks for "a". Each
// folder opened stays in folders_, so a later "a/b/d" costs one open. The map keeps ownership;
// callers must not close the descriptor.
base::Result<int> Below::Folder(std::string_view rel, bool create) {
  if (rel.empty()) return root_.get();
  if (auto it = folders_.find(rel); it != folders_.end()) return it->second.get();
  const std::string r(rel);
  const size_t slash = r.rfind('/');
  PELMAR_ASSIGN(int parent, Folder(slash == std::string::npos ? std::string_view() : rel.substr(0, slash), create));
  const std::string name = slash == std::string::npos ? r : r.substr(slash + 1);
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT && create) {
    // EEXIST is fine: someone else made the name since the first open. The second open decides
    // what it is and still refuses a link.
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
      return base::FromErrno(errno, "mkdir " + pathOf(rel));
    fd = ::openat(parent, name.c_str(), kFlags);
  }
  if (fd < 0) {
    const int err = errno;
    // Opening a link with these flags can fail with either errno, and a plain file gives ENOTDIR
    // too, so the entry is looked at before it is called a link.
    if ((err == ELOOP || err == ENOTDIR) && isLinkAt(parent, name)) return linkRefused(pathOf(rel));
    return base::FromErrno(err, "open " + pathOf(rel));
  }
  return folders_.emplace(r, base::Fd(fd)).first->second.get();
}

base::Result<std::pair<int, std::string>> Below::split(std::string_view rel) {
  const size_t slash = rel.rfind('/');
  // A missing folder is not made here but reported, which Remove depends on to treat the file as
  // already gone.
  PELMAR_ASSIGN(int dir, Folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash), false));
  return std::pair{dir, std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1))};
}

base::Status Below::Write(std::string_view rel, std::string_view data, bool replaceLink) {
  PELMAR_ASSIGN(auto at, split(rel));
  const auto& [dir, name] = at;
  // O_NONBLOCK: a FIFO planted under a site file's name fails instead of
  // waiting for a reader; regular files ignore it.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(dir, name.c_str(), kFlags, 0644);
  if (fd < 0 && errno == ELOOP && isLinkAt(dir, name)) {
    if (!replaceLink) return linkRefused(pathOf(rel));
    if (::unlinkat(dir, name.c_str(), 0) != 0) return base::FromErrno(errno, "remove " + pathOf(rel));
    // O_EXCL accepts only a new file, so anything put under the name since the link was removed
    // makes this fail instead of being written to.
    fd = ::openat(dir, name.c_str(), kFlags | O_EXCL, 0644);
  }
  if (fd < 0) return base::FromErrno(errno, "open " + pathOf(rel));
  base::Fd owned(fd);
  // The mode given to openat is cut by the umask and ignored for a file that exists; this sets it
  // in both cases.
  if (::fchmod(fd, 0644) != 0) return base::FromErrno(errno, "chmod " + pathOf(rel));
  PELMAR_TRY(writeAll(fd, data, "write " + pathOf(rel)));
  return owned.Close();
}

base::Status Below::Replace(std::string_view rel, std::string_view data, bool sync) {
  PELMAR_ASSIGN(auto at, split(rel));
  const auto& [dir, name] = at;
  // The temporary file sits in the same folder, since a rename replaces a name in one step only
  // within a file system.
  const std::string tmp = name + ".tmp-" + base::RandomHex(6);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::FromErrno(errno, "create " + pathOf(rel) + ".tmp");
  base::Fd owned(fd);
  // Every failure after the create passes through here to remove the temporary file; rel keeps its
  // old content until the rename.
  auto fail = [&](base::Error e) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return e;
  };
  if (::fchmod(fd, 0644) != 0) return fail(base::FromErrno(errno, "chmod " + pathOf(rel)));
  if (auto st = writeAll(fd, data, "write " + pathOf(rel)); !st.ok()) return fail(st.error());
  if (sync && ::fsync(fd) != 0) return fail(base::FromErrno(errno, "sync " + pathOf(rel)));
  // Closed before the rename, so a write error reported late still leaves the old file in place.
  if (auto st = owned.Close(); !st.ok()) return fail(st.error());
  if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0)
    return fail(base::FromErrno(errno, "rename " + pathOf(rel)));
  return base::Ok();
}

base::Status Below::Remove(std::string_view rel) {
  auto at = split(rel);
  if (!at.ok()) {
    if (base::Is(at.error(), base::Kind::kNotExist)) return base::Ok();  // its folder is gone, and so is it
    return at.error();
  }
  if (::unlinkat(at->first, at->second.c_str(), 0) != 0 && errno != ENOENT)
    return base::FromErrno(errno, "remove " + pathOf(rel));
  return base::Ok();
}

}  // namespace internal

// Pure text: nothing on disk is looked at, so "a/x/.." is "a" even where x is a link.
// "../../a/../b" keeps its two leading ".." (dotdots is 2), drops "a" and gives "../../b"; "/../a"
// gives "/a", as nothing lies above the root.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  for (std::string_view seg : segments(p)) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
        ++dotdots;
      }
      continue;
    }
    out.push_back(seg);
  }
  std::string s;
  if (rooted) s = "/";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

base::Result<std::string> internal::siteRel(std::string_view sitePath) {
  const std::string trimmed = base::TrimSpace(sitePath);
  if (trimmed.empty() || trimmed == "/") return base::Invalid("invalid remote path: " + base::Quote(trimmed));
  std::string rel = trimmed[0] == '/' ? trimmed.substr(1) : trimmed;
  // Must come before the cleaning: "a\..\..\b" then cleans to "../b" and is refused, where
  // backslashes left in would make it one odd name.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  std::string cleaned = cleanPath(rel);
  // A NUL byte would cut the path short in system calls. The ".." test also refuses a first name
  // that merely starts with two dots.
  bool unsafe = cleaned == "." || base::HasPrefix(cleaned, "..") || trimmed.find('\0') != std::string::npos;
  if (!unsafe)
    for (std::string_view seg : segments(cleaned))
      if (reservedSegment(seg)) unsafe = true;
  if (unsafe) return base::Refused("unsafe remote path: " + trimmed);
  return cleaned;
}

base::Result<std::string> RemotePathToLocal(const std::string& dir, std::string_view sitePath) {
  PELMAR_ASSIGN(std::string rel, internal::siteRel(sitePath));
  return joinPath(dir, rel);
}

base::Result<std::string> LocalPathToRemote(const std::string& dir, const std::string& localPath) {
  auto rel = relPath(dir, localPath);
  if (!rel.ok()) return base::Errorf("relative path: %w", rel.error());
  if (*rel == "." || base::HasPrefix(*rel, "..")) return base::Invalid("path is outside sync dir: " + localPath);
  std::string out = "/" + *rel;
  // A backslash in a local name becomes a separator, so "page\x.txt" and "page/x.txt" share one
  // site path.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Only the part below dir counts, so a workspace under "/srv/build" is not itself skipped. A path
// outside dir turns into "../x", whose ".." starts with a dot and is skipped; one that cannot be
// related to dir is not.
bool ShouldSkipLocalPath(const std::string& dir, const std::string& localPath) {
  auto rel = relPath(dir, localPath);
  if (!rel.ok() || *rel == ".") return false;
  std::string r = *rel;
  std::replace(r.begin(), r.end(), '\\', '/');
  for (std::string_view seg : segments(r))
    if (skippedName(seg)) return true;
  return false;
}

namespace {

// Whether a name of the folder's tree is left out by the skip rules; a
// backslash in it separates segments, as in a relative path.
bool skippedEntry(std::string_view name) {
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i)
    if (i == name.size() || name[i] == '\\') {
      if (skippedName(name.substr(start, i - start))) return true;
      start = i + 1;
    }
  return false;
}

using WalkFn = std::function<base::Result<bool>(const std::string& local, const std::string& rel, bool listed)>;

// Depth first, names in order; skipped entries left out. rel is dir's path
// below the walk's folder ("" for the folder itself); fn gets each file's
// local path and its path below the folder, and returns false to stop the
// walk early without an error.
base::Status walkTree(const std::string& dir, const std::string& rel, const WalkFn& fn) {
  PELMAR_ASSIGN(auto entries, internal::listDir(dir));
  for (const internal::DirEntry& e : entries) {
    // The parts above were tested on the way down; the skip rules look at
    // every segment, so testing this name completes the test of the path.
    if (skippedEntry(e.name)) continue;
    const std::string path = dir + "/" + e.name;
    const std::string r = rel.empty() ? e.name : rel + "/" + e.name;
    // Set only for real folders, so a link to a folder goes to fn and the walk cannot circle
    // through links.
    if (e.isDir) {
      PELMAR_TRY(walkTree(path, r, fn));
      continue;
    }
    PELMAR_ASSIGN(bool more, fn(path, r, e.isFile));
    // The stop climbs through the recursion as a kCanceled status, which callers must tell from a
    // real failure.
    if (!more) return base::Canceled("walk stopped");
  }
  return base::Ok();
}

// "/" and the path below the folder, backslashes read as "/".
std::string sitePathOf(const std::string& rel) {
  std::string out = "/" + rel;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Accepts a workspace without a frontend folder, with one the rules ignore, or with one whose
// files are all ignored. A single visible file refuses it, and so does a frontend folder in which
// the walk finds no file.
base::Status rejectLegacyFrontendLayout(const std::string& dir, const LumbraIgnore& rules) {
  const std::string frontend = cleanPath(dir) + "/frontend";
  if (!isDir(frontend)) return base::Ok();
  if (rules.Matches("/frontend") || rules.Matches("/frontend/__lumbra_ignore_probe__")) return base::Ok();
  bool seen = false, visible = false;
  auto st = walkTree(frontend, "frontend", [&](const std::string&, const std::string& rel, bool) -> base::Result<bool> {
    seen = true;
    if (!rules.Matches(sitePathOf(rel))) {
      visible = true;
      return false;
    }
    return true;
  });
  if (!st.ok() && !base::Is(st.error(), base::Kind::kCanceled)) return st;
  if (seen && !visible) return base::Ok();
  return base::Invalid(base::Format(
      "workspace %s uses the legacy frontend/ layout; local paths now mirror remote site paths exactly. Move files "
      "out of frontend/ to the workspace root (frontend/page/Index.tsx -> page/Index.tsx) or re-pull into a fresh "
      "directory",
      dir));
}

base::Status internal::walkWorkspace(const std::string& dir, const WalkFileFn& fn) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::FromErrno(errno, "lstat " + dir);
  }
  // Loaded before the first file is seen, so a bad .lumbraignore ends the walk with no call to fn.
  PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
  PELMAR_TRY(rejectLegacyFrontendLayout(dir, rules));
  // Carries fn's own status out; walkTree only knows that it was told to stop, so this one is
  // looked at first.
  base::Status failed;
  auto walked = walkTree(cleanPath(dir), "",
                         [&](const std::string& path, const std::string& rel, bool listed) -> base::Result<bool> {
                           const std::string sitePath = sitePathOf(rel);
                           // Asked for files, not folders: "!docs/keep.md" can bring back a file
                           // in an ignored folder, so such a folder is still walked. Names dropped
                           // by the skip rules do not get this far, so "!" cannot bring them back.
                           if (rules.Matches(sitePath)) return true;
                           if (auto s = fn(path, sitePath, listed); !s.ok()) {
                             failed = s;
                             return false;
                           }
                           return true;
                         });
  if (!failed.ok()) return failed;
  return walked;
}

base::Status WalkWorkspaceFiles(const std::string& dir, const std::function<base::Status(const std::string&)>& fn) {
  return internal::walkWorkspace(dir, [&](const std::string& local, const std::string&, bool) { return fn(local); });
}

bool SkippedSitePath(std::string_view sitePath) {
  const std::string p = NormalizeSitePath(sitePath);
  for (std::string_view seg : segments(std::string_view(p).substr(1)))
    if (skippedName(seg)) return true;
  return false;
}

// Refuses nothing, unlike siteRel: "docs\a.md" becomes "/docs/a.md", "" becomes "/", and a ".."
// above the top is dropped.
std::string NormalizeSitePath(std::string_view s) {
  std::string p(s);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return cleanPath(p);
}

// Lower-cases the scheme and host, keeps the case of user info and path, and drops query, fragment
// and trailing slashes: "Me@Host:80" becomes "Me@host:80" and "/V1/?q" becomes "/V1". Text not of
// the form scheme, "://" and host comes back only trimmed.
std::string CanonicalAPIHost(std::string_view host) {
  std::string t = base::TrimSpace(host);
  while (!t.empty() && t.back() == '/') t.pop_back();
  if (t.empty()) return t;
  const size_t sep = t.find("://");
  if (sep == std::string::npos || sep == 0) return t;
  const std::string scheme = t.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return t;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return t;
  const size_t authStart = sep + 3;
  const size_t authEnd = t.find_first_of("/?#", authStart);
  std::string authority = t.substr(authStart, authEnd == std::string::npos ? std::string::npos : authEnd - authStart);
  // The last "@" ends the user info, so one inside a password does not end up in the host.
  const size_t at = authority.rfind('@');
  const std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at + 1);
  const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  if (hostPort.empty()) return t;
  // The cast matters where char is signed: bytes above 127 would be negative and taken for control
  // characters.
  for (char c : hostPort)
    if (static_cast<unsigned char>(c) <= ' ') return t;
  std::string path;
  if (authEnd != std::string::npos && t[authEnd] == '/') {
    const size_t pathEnd = t.find_first_of("?#", authEnd);
    path = t.substr(authEnd, pathEnd == std::string::npos ? std::string::npos : pathEnd - authEnd);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string out = base::ToLower(scheme) + "://" + userinfo + base::ToLower(hostPort) + path;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

base::Result<std::string> AbsolutePath(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(dir, ec);
  if (ec) return base::FromErrno(ec.value(), "abs " + dir);
  return cleanPath(p.string());
}

std::string recordHost(std::string_view recorded, std::string_view given) {
  // A recorded host of blanks or slashes alone trims to nothing and counts as absent.
  std::string r = CanonicalAPIHost(recorded);
  return r.empty() ? CanonicalAPIHost(given) : r;
}

}  // namespace pelmar::sitesync::workspace
