#include "platform/platform.h"

#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "base/env.h"
#include "base/format.h"
#include "platform/process.h"

namespace pelmar::platform {
namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

base::Status OpenURL(std::string_view url) {
  // In a session of its own, never waited for: the opener may stay as long
  // as the program it opened.
  PELMAR_ASSIGN(auto p, RealLauncher().Start(Command("xdg-open", {std::string(url)})));
  p->Detach();
  return {};
}

base::Status MakeDirLink(const std::string& oldPath, const std::string& target) {
  std::error_code ec;
  fs::path abs = fs::absolute(target, ec);
  if (ec) abs = target;
  if (::symlink(abs.c_str(), oldPath.c_str()) != 0)
    return base::FromErrno(errno, "symlink " + oldPath + " -> " + abs.string());
  return {};
}

std::string OSVersion() {
  struct utsname u;
  if (::uname(&u) != 0) return "";
  return u.release;
}

std::string HomeDir() {
  if (std::string h = base::Getenv("HOME"); !h.empty()) return h;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) return res->pw_dir;
  return "";
}

std::string TempFolder() {
  if (std::string t = base::Getenv("TMPDIR"); fs::path(t).is_absolute()) return t;
  return "/tmp";
}

base::Result<std::string> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::FromErrno(ec.value(), "readlink /proc/self/exe");
  fs::path real = fs::canonical(p, ec);
  return ec ? p.string() : real.string();
}

int64_t FreeDisk(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

base::Result<std::string> LookPath(std::string_view name) { return LookPath(name, base::Getenv("PATH")); }

base::Result<std::string> LookPath(std::string_view name, std::string_view path) {
  std::string n(name);
  auto notFound = [&] { return base::NotExist(base::Format("exec: %q: executable file not found in $PATH", n)); };
  if (n.empty()) return notFound();
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return notFound();
  }
  for (const std::string& dir : base::Split(path, ":")) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string p = dir + "/" + n;
    if (isExecutableFile(p)) return p;
  }
  return notFound();
}

uint64_t RaiseOpenFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return rl.rlim_cur;
}

void BoundMallocArenas(int n) {
  if (n > 0) (void)::mallopt(M_ARENA_MAX, n);  // on failure the allocator keeps its default
}

void FixMallocThresholds(size_t trimBytes, size_t mmapBytes) {
  // On failure the allocator keeps its own thresholds.
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<size_t>(trimBytes, INT_MAX)));
  (void)::mallopt(M_MMAP_THRESHOLD, static_cast<int>(std::min<size_t>(mmapBytes, INT_MAX)));
}

void ReleaseFreeMemory() { (void)::malloc_trim(0); }  // gives whether anything was released

uint64_t PhysicalMemory() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(size) : 0;
}

void EndWithParent(int parentPid) {
  // The death signal is set after the exec, so the parent may already be
  // gone: then this process was handed to another one, and ends now.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parentPid) ::_exit(1);
}

}  // namespace pelmar::platform
