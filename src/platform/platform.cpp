#include "platform/platform.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/format.h"

namespace pelmar::platform {
namespace fs = std::filesystem;

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Writes all of an int to a pipe from a forked child (async-signal-safe).
void reportErrno(int fd, int err) {
  ssize_t n;
  do n = ::write(fd, &err, sizeof err);
  while (n < 0 && errno == EINTR);
}

}  // namespace

base::Status OpenURL(std::string_view url) {
  PELMAR_ASSIGN(std::string opener, LookPath("xdg-open"));
  std::string arg(url);
  // Everything the children need is prepared before fork: after it only
  // async-signal-safe calls are made.
  char* argv[] = {opener.data(), arg.data(), nullptr};
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return base::FromErrno(errno, "pipe");
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return base::FromErrno(e, "fork");
  }
  if (pid == 0) {
    // The first child starts a new session and leaves at once, so the opener
    // is never our child and never waits to be reaped.
    ::setsid();
    pid_t grand = ::fork();
    if (grand < 0) {
      reportErrno(pipefd[1], errno);
      ::_exit(1);
    }
    if (grand > 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(opener.c_str(), argv);
    reportErrno(pipefd[1], errno);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  do n = ::read(pipefd[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) return base::FromErrno(childErr, "start " + opener);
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
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "";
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

base::Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  auto notFound = [&] {
    return base::NotExist(base::Format("exec: %q: executable file not found in $PATH", n));
  };
  if (n.empty()) return notFound();
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return notFound();
  }
  const char* env = std::getenv("PATH");
  for (const std::string& dir : base::Split(env ? env : "", ":")) {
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

}  // namespace pelmar::platform
