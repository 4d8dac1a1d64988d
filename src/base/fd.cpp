/*
 * Opens and closes descriptors for Fd, turning failed system calls into errors.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pelmar::base {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset(int fd) {
  // close is not retried after EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

Status Fd::Close() {
  if (fd_ < 0) return {};
  // release empties the Fd before the outcome is known, so the destructor cannot close the same
  // number again, which another thread may have been given meanwhile.
  int rc = ::close(release());
  if (rc != 0 && errno != EINTR) return FromErrno(errno, "close");
  return {};
}

Result<Fd> Open(const std::string& path, int flags, unsigned mode) {
  int fd;
  // An open interrupted by a signal is tried again.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return FromErrno(errno, "open " + path);
  return Fd(fd);
}

Result<Pipe> NewPipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return FromErrno(errno, "pipe");
  return Pipe{Fd(p[0]), Fd(p[1])};
}

}  // namespace pelmar::base
