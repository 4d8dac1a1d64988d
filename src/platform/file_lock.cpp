#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pelmar::platform {
namespace {

// Opens the file and tries the lock once. *busy is set when another holder has it.
base::Result<base::Fd> tryOnce(const std::string& path, FileLock::Mode mode, bool* busy) {
  *busy = false;
  PELMAR_ASSIGN(base::Fd fd, base::Open(path, O_RDWR | O_CREAT, 0600));
  int op = (mode == FileLock::Mode::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(fd.get(), op) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      *busy = true;
      return base::Exist("lock " + path + ": held by another process");
    }
    return base::FromErrno(errno, "lock " + path);
  }
}

}  // namespace

base::Result<FileLock> FileLock::TryLock(const std::string& path, Mode mode) {
  bool busy;
  PELMAR_ASSIGN(base::Fd fd, tryOnce(path, mode, &busy));
  return FileLock(std::move(fd));
}

base::Result<FileLock> FileLock::Lock(const base::Context& ctx, const std::string& path, Mode mode) {
  // flock cannot be interrupted for a context, so a busy lock is tried again
  // after a short pause that grows to 50 ms.
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (ctx.Done()) return ctx.Err().error();
    bool busy;
    auto fd = tryOnce(path, mode, &busy);
    if (fd.ok()) return FileLock(std::move(fd).value());
    if (!busy) return fd.error();
    if (!ctx.Wait(pause)) return ctx.Err().error();
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace pelmar::platform
