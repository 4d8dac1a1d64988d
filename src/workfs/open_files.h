// Package-internal: open descriptors of small files of work folders, kept so
// that a file served again and again (the work-files address) is not opened
// beneath its root for every request, and never handed out once anything
// could have changed what its path names.
//
// A descriptor is kept only for a path that leads to a regular file with no
// link anywhere on the way. The folders on that way are watched through the
// kernel's notifications (inotify): the folder above the root (through the
// root's links), the root and each folder down to the file's own. Any change
// in any of them (an entry made, removed or renamed, attributes or
// permissions changed, which the watch of the folder above reports, a
// folder removed or moved) moves one generation, and a kept descriptor is handed out only while the generation
// is the one it was opened at. The generation is read from the kernel at
// every lookup, without blocking, so a change that finished before a lookup
// is always seen, by whatever process made it. A kept descriptor is handed
// out only while the file's status change time is the one it had when kept
// (a change made through another name, which no watch sees: a hard link's
// permissions, bytes written), and what it reads is the file's bytes now.
//
// Changes of the links above the root are seen the way the root's own
// descriptor sees them (Disk checks it at most once a second), and a change
// in any watched folder of any work folder counts for every kept descriptor:
// such a change costs one reopening of each file, never a stale answer. At
// most kMaxFiles descriptors of files up to kMaxFileBytes are kept (a removed
// file's space is held until the next lookup at most), and at most
// kMaxFolders folders watched; beyond that the watches start afresh. Where
// notifications cannot be had nothing is kept and callers open as usual.
//
// Each thread finds the descriptor it found last again without the lock,
// under the same conditions (the generation it was found at, its status).
//
// One object serves the process; every function is safe to call from any
// thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/fd.h"

namespace pelmar::workfs::internal {

class OpenFiles {
 public:
  static constexpr size_t kMaxFiles = 64;
  static constexpr int64_t kMaxFileBytes = 256 << 10;
  static constexpr size_t kMaxFolders = 512;

  // The one of the process.
  static OpenFiles& Shared();

  OpenFiles();
  OpenFiles(const OpenFiles&) = delete;
  OpenFiles& operator=(const OpenFiles&) = delete;

  // The descriptor kept for `clean` of the work folder `owner`, opened
  // beneath its root descriptor rootFd, with its status now in *st; null
  // when none is kept or it may name something else now, or the file's
  // status changed since it was kept. `owner` tells work folders apart for
  // as long as the process runs (Disk's serial number).
  std::shared_ptr<const base::Fd> Find(uint64_t owner, int rootFd, const std::string& clean, struct stat* st);

  // What Keep found.
  enum class Kept {
    kKept,       // opened, kept, *st filled
    kNot,        // not kept (a link on the way, not a regular file, too large, no notifications...)
    kRootMoved,  // rootPath no longer names the folder open at rootFd
  };
  // Opens the cleaned path `clean` (not empty) beneath rootFd, the folder at
  // rootPath, watching the folders on its way, and keeps the descriptor;
  // *out receives it. Nothing is kept, and nothing handed out, unless all of
  // it plainly succeeds: the caller then opens as usual, which decides and
  // reports.
  Kept Keep(uint64_t owner, int rootFd, const std::string& rootPath, const std::string& clean,
            std::shared_ptr<const base::Fd>* out, struct stat* st);

  // Lookups that found a kept descriptor, and descriptors kept, so far.
  uint64_t hits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t kept() const { return keeps_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::shared_ptr<const base::Fd> fd;
    uint64_t gen = 0;
    int rootFd = -1;
    struct timespec changed {};  // the file's status change time when kept
  };
  using Key = std::pair<uint64_t, std::string>;
  // Orders keys by owner, then path; a lookup needs no copy of the path.
  struct KeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.first != b.first) return a.first < b.first;
      return std::string_view(a.second) < std::string_view(b.second);
    }
  };
  using Files = std::map<Key, Entry, KeyLess>;

  // The generation now, read from the kernel; 0 without notifications.
  uint64_t current();
  // Whether the kernel holds notifications not yet taken, without taking them.
  bool pending() const;
  // Takes the kernel's pending notifications; notifyMu_ held.
  void drainLocked();
  // Watches the folder open at dirfd for mask, on top of what it is watched
  // for already; false when it cannot be watched.
  bool watch(int dirfd, uint32_t mask);

  base::Fd notify_;          // the inotify instance; not ok when none could be had
  const uint64_t instance_;  // this object's number, never reused in the process
  std::atomic<uint64_t> gen_{1};
  std::mutex notifyMu_;    // held while watches are added and notifications taken
  std::set<int> watches_;  // guarded by notifyMu_: the watches in place
  std::mutex filesMu_;
  Files files_;            // guarded by filesMu_
  uint64_t filesGen_ = 0;  // guarded by filesMu_: the generation of every entry in files_
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> keeps_{0};
};

}  // namespace pelmar::workfs::internal
