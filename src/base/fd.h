// Fd: the one owned file descriptor of the program.
//
// An Fd owns one descriptor and closes it when destroyed or reset; it can be
// moved, never copied. Every descriptor the program opens is close-on-exec, so
// a child started meanwhile on another thread never inherits it: Open and
// NewPipe add O_CLOEXEC themselves. An Fd is not thread-safe; distinct Fds are
// independent.
#pragma once

#include <string>

#include "base/error.h"

namespace pelmar::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  explicit operator bool() const { return ok(); }
  // Gives up ownership: the caller closes the returned descriptor.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1);
  // Closes now and reports close's failure (a write-back error of some file
  // systems shows only here).
  Status Close();

 private:
  int fd_ = -1;
};

// Opens path with flags (O_CLOEXEC is added) and mode for a new file.
Result<Fd> Open(const std::string& path, int flags, unsigned mode = 0);

// A pipe, both ends close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};
Result<Pipe> NewPipe();

}  // namespace pelmar::base
