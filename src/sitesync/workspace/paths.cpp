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
#include "sitesync/workspace/internal.h"

namespace pelmar::sitesync::workspace {

namespace internal {

base::Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return base::FromErrno(errno, "open " + dir);
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return base::FromErrno(err, "read " + dir);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Status writeFileInPlace(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  if (::fchmod(fd, 0644) != 0) {
    const int err = errno;
    ::close(fd);
    return base::FromErrno(err, "chmod " + path);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::FromErrno(err, "write " + path);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::FromErrno(errno, "close " + path);
  return base::Ok();
}

base::Status mkdirAll(const std::string& dir) { return base::MkdirAll(dir, 0755); }

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace internal

namespace {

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
  const std::string b = cleanPath(base), t = cleanPath(target);
  if (b == t) return std::string(".");
  const bool babs = !b.empty() && b[0] == '/', tabs = !t.empty() && t[0] == '/';
  if (babs != tabs) return base::Invalid("Rel: can't make " + target + " relative to " + base);
  std::vector<std::string_view> bs, ts;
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
  static constexpr std::array<std::string_view, 4> kNames = {".git", ".lumbra", ".pelmar", ".velmont"};
  for (std::string_view n : kNames)
    if (base::EqualFold(seg, n)) return true;
  return false;
}

bool skippedName(std::string_view seg) {
  static constexpr std::array<std::string_view, 6> kNames = {"node_modules", "dist",     "build",
                                                             "vendor",       "coverage", "bower_components"};
  if (!seg.empty() && seg[0] == '.') return true;
  return std::find(kNames.begin(), kNames.end(), seg) != kNames.end();
}

std::string joinPath(const std::string& dir, std::string_view rel) { return cleanPath(dir + "/" + std::string(rel)); }

}  // namespace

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

base::Result<std::string> RemotePathToLocal(const std::string& dir, std::string_view sitePath) {
  const std::string trimmed = base::TrimSpace(sitePath);
  if (trimmed.empty() || trimmed == "/") return base::Invalid("invalid remote path: " + base::Quote(trimmed));
  std::string rel = trimmed[0] == '/' ? trimmed.substr(1) : trimmed;
  std::replace(rel.begin(), rel.end(), '\\', '/');
  const std::string cleaned = cleanPath(rel);
  bool unsafe = cleaned == "." || base::HasPrefix(cleaned, "..") || trimmed.find('\0') != std::string::npos;
  if (!unsafe)
    for (std::string_view seg : segments(cleaned))
      if (reservedSegment(seg)) unsafe = true;
  if (unsafe) return base::Refused("unsafe remote path: " + trimmed);
  return joinPath(dir, cleaned);
}

base::Result<std::string> LocalPathToRemote(const std::string& dir, const std::string& localPath) {
  auto rel = relPath(dir, localPath);
  if (!rel.ok()) return base::Errorf("relative path: %w", rel.error());
  if (*rel == "." || base::HasPrefix(*rel, "..")) return base::Invalid("path is outside sync dir: " + localPath);
  std::string out = "/" + *rel;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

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

// Depth first, names in order; skipped entries left out. fn returns false to
// stop the walk early without an error.
base::Status walkTree(const std::string& root, const std::string& dir,
                      const std::function<base::Result<bool>(const std::string&)>& fn) {
  PELMAR_ASSIGN(auto entries, internal::listDir(dir));
  for (const internal::DirEntry& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (ShouldSkipLocalPath(root, path)) continue;
    if (e.isDir) {
      auto st = walkTree(root, path, fn);
      if (!st.ok()) return st;
      continue;
    }
    PELMAR_ASSIGN(bool more, fn(path));
    if (!more) return base::Canceled("walk stopped");
  }
  return base::Ok();
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Status rejectLegacyFrontendLayout(const std::string& dir, const LumbraIgnore& rules) {
  const std::string frontend = cleanPath(dir) + "/frontend";
  if (!isDir(frontend)) return base::Ok();
  if (rules.Matches("/frontend") || rules.Matches("/frontend/__lumbra_ignore_probe__")) return base::Ok();
  bool seen = false, visible = false;
  auto st = walkTree(cleanPath(dir), frontend, [&](const std::string& path) -> base::Result<bool> {
    seen = true;
    PELMAR_ASSIGN(std::string sitePath, LocalPathToRemote(dir, path));
    if (!rules.Matches(sitePath)) {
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

base::Status WalkWorkspaceFiles(const std::string& dir, const std::function<base::Status(const std::string&)>& fn) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::FromErrno(errno, "lstat " + dir);
  }
  PELMAR_ASSIGN(LumbraIgnore rules, LoadLumbraIgnore(dir));
  PELMAR_TRY(rejectLegacyFrontendLayout(dir, rules));
  const std::string root = cleanPath(dir);
  base::Status failed;
  auto walked = walkTree(root, root, [&](const std::string& path) -> base::Result<bool> {
    auto sitePath = LocalPathToRemote(root, path);
    if (!sitePath.ok()) {
      failed = sitePath.error();
      return false;
    }
    if (rules.Matches(*sitePath)) return true;
    if (auto s = fn(path); !s.ok()) {
      failed = s;
      return false;
    }
    return true;
  });
  if (!failed.ok()) return failed;
  return walked;
}

std::string NormalizeSitePath(std::string_view s) {
  std::string p(s);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  return cleanPath(p);
}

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
  const size_t at = authority.rfind('@');
  const std::string userinfo = at == std::string::npos ? "" : authority.substr(0, at + 1);
  const std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  if (hostPort.empty()) return t;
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
  std::string r = CanonicalAPIHost(recorded);
  return r.empty() ? CanonicalAPIHost(given) : r;
}

}  // namespace pelmar::sitesync::workspace
