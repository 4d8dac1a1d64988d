/*
 * Loops over the raw descriptor calls, repeating one that fails with EINTR. The two Errno
 * functions report plain error numbers; WriteAll and ReadFull wrap them and turn a nonzero number
 * into an error value, while ReadToEnd builds on ReadSome.
 */
#include "base/io.h"

#include <unistd.h>

#include <cerrno>

namespace pelmar::base {

// With n at 0 no call is made and the result is 0. After a failure part of the data may already be
// written, and how much is not reported.
int WriteAllErrno(int fd, const void* p, size_t n) noexcept {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t k = ::write(fd, c, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    c += k;
    n -= static_cast<size_t>(k);
  }
  return 0;
}

int ReadFullErrno(int fd, void* buf, size_t n, size_t* got) noexcept {
  char* c = static_cast<char*>(buf);
  size_t have = 0;
  int err = 0;
  while (have < n) {
    ssize_t k = ::read(fd, c + have, n - have);
    if (k < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    // The end of the file is no error: err stays 0 and the caller sees a count below n.
    if (k == 0) break;
    have += static_cast<size_t>(k);
  }
  if (got) *got = have;
  return err;
}

Status WriteAll(int fd, std::string_view data, std::string_view what) {
  if (int e = WriteAllErrno(fd, data.data(), data.size())) return FromErrno(e, what);
  return {};
}

Result<size_t> ReadFull(int fd, char* buf, size_t n, std::string_view what) {
  size_t got = 0;
  if (int e = ReadFullErrno(fd, buf, n, &got)) return FromErrno(e, what);
  return got;
}

Result<size_t> ReadSome(int fd, char* buf, size_t n, std::string_view what) {
  for (;;) {
    ssize_t k = ::read(fd, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return FromErrno(errno, what);
  }
}

Result<size_t> ReadAt(int fd, char* buf, size_t n, int64_t offset, std::string_view what) {
  for (;;) {
    // pread leaves the descriptor's own offset where it was.
    ssize_t k = ::pread(fd, buf, n, static_cast<off_t>(offset));
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return FromErrno(errno, what);
  }
}

Result<std::string> ReadToEnd(int fd, std::string_view what) {
  std::string out;
  char buf[65536];
  for (;;) {
    PELMAR_ASSIGN(size_t n, ReadSome(fd, buf, sizeof buf, what));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace pelmar::base
