// FileLock: a lock on a file shared between processes (token files, state
// kept per host), taken with flock.
//
// The lock belongs to the open file, so two FileLocks on one path exclude
// each other whether they are held by two processes or two threads of one.
// Lock a file of its own ("tokens.json.lock") rather than the data file when
// the data file is replaced by rename, as atomic writes do: a new file is a
// new lock. Releasing happens at Unlock, at destruction, or when the holding
// process ends in any way. A FileLock is used by one thread at a time.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace pelmar::platform {

class FileLock {
 public:
  enum class Mode { kExclusive, kShared };

  // Opens path (creating it with mode 0600 when missing) and takes the lock,
  // waiting while another holder has it. Fails with ctx's error when ctx ends
  // first.
  static base::Result<FileLock> Lock(const base::Context& ctx, const std::string& path, Mode mode = Mode::kExclusive);
  // Takes the lock only when it is free; fails with kExist when it is held.
  static base::Result<FileLock> TryLock(const std::string& path, Mode mode = Mode::kExclusive);

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // closing the file releases the lock

  bool Held() const { return fd_.ok(); }
  void Unlock() { fd_.reset(); }

 private:
  explicit FileLock(base::Fd fd) : fd_(std::move(fd)) {}
  base::Fd fd_;
};

}  // namespace pelmar::platform
