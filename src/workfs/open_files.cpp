#include "workfs/open_files.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "workfs/beneath.h"

namespace pelmar::workfs::internal {

namespace {

// Everything that can change what a name of the folder leads to, or whether
// it may be opened: entries made, removed or renamed, and the folder itself
// removed or moved. Writes are left out: a kept file's own are seen by its
// status change time, and writes elsewhere in the folder (an upload) would
// move the generation with every block. A folder is watched through its
// descriptor's name in /proc, so the watch is on the very folder open there.
constexpr uint32_t kMask =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
// And attributes (permissions, owners, link counts) changed, of the folder
// and of what it holds: on every folder above a kept file's own, which so
// reports its folder below, down to the file's own folder. The file's own
// folder has no need of them (the file's own are seen by its status change
// time, the folder's by the watch above), and a watch for them there would
// make the system tell the watch about every read of the file.
// The masks add up, so a folder that one kept file needs this on keeps it.
constexpr uint32_t kMaskAbove = kMask | IN_ATTRIB;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name of a descriptor in /proc, which leads to exactly what it has open.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// OpenFiles objects told apart for as long as the process runs.
std::atomic<uint64_t> gInstances{0};

// What a thread found last, found again without the lock while the
// generation holds. It holds the descriptor weakly: one that OpenFiles let
// go is closed as soon as no request reads it, whatever this thread does.
struct lastHit {
  uint64_t instance = 0, owner = 0, gen = 0;
  int rootFd = -1;
  std::string clean;
  std::weak_ptr<const base::Fd> fd;
  struct timespec changed {};
};
thread_local lastHit tLastHit;

// Whether the kept file's status now, read into *st, is the one it was
// kept with.
bool unchanged(const base::Fd& fd, const struct timespec& changed, struct stat* st) {
  return ::fstat(fd.get(), st) == 0 && st->st_ctim.tv_sec == changed.tv_sec && st->st_ctim.tv_nsec == changed.tv_nsec &&
         st->st_size <= OpenFiles::kMaxFileBytes;
}

}  // namespace

OpenFiles& OpenFiles::Shared() {
  static OpenFiles* f = new OpenFiles;  // lives for the process: callers on any thread until the end
  return *f;
}

OpenFiles::OpenFiles() : notify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), instance_(gInstances.fetch_add(1) + 1) {}

uint64_t OpenFiles::current() {
  if (!notify_.ok()) return 0;
  if (pending()) {
    std::lock_guard<std::mutex> lock(notifyMu_);
    drainLocked();
  }
  return gen_.load(std::memory_order_acquire);
}

bool OpenFiles::pending() const {
  // The count of bytes waiting, which leaves them waiting; a failure to
  // ask counts as some, and the caller takes them.
  int n = 0;
  return ::ioctl(notify_.get(), FIONREAD, &n) != 0 || n > 0;
}

void OpenFiles::drainLocked() {
  // The generation moves before the notifications are taken: a lookup that
  // finds none pending after this point (they were taken here) already
  // reads the moved generation.
  gen_.fetch_add(1, std::memory_order_seq_cst);
  alignas(inotify_event) char buf[8192];
  bool any = false;
  for (;;) {
    ssize_t n = ::read(notify_.get(), buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more pending
    any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // The kernel drops the watch of a folder removed; one moved away
      // is dropped here (it may be watched again where it is now).
      if (ev->mask & IN_IGNORED) watches_.erase(ev->wd);
      if (ev->mask & IN_MOVE_SELF) {
        (void)::inotify_rm_watch(notify_.get(), ev->wd);  // its IN_IGNORED finds nothing left
        watches_.erase(ev->wd);
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  if (any) gen_.fetch_add(1, std::memory_order_seq_cst);
}

bool OpenFiles::watch(int dirfd, uint32_t mask) {
  if (watches_.size() >= kMaxFolders) {
    // Too many folders: every watch goes, and with them every kept
    // descriptor (the generation moves); this opening keeps nothing.
    for (int wd : watches_) (void)::inotify_rm_watch(notify_.get(), wd);  // their IN_IGNORED find nothing left
    watches_.clear();
    gen_.fetch_add(1, std::memory_order_seq_cst);
    return false;
  }
  int wd = ::inotify_add_watch(notify_.get(), procPath(dirfd).c_str(), mask);
  if (wd < 0) return false;
  watches_.insert(wd);
  return true;
}

std::shared_ptr<const base::Fd> OpenFiles::Find(uint64_t owner, int rootFd, const std::string& clean, struct stat* st) {
  const uint64_t gen = current();
  if (gen == 0) return nullptr;
  // This thread's last hit, while nothing has moved the generation. Its
  // status is checked as a kept descriptor's is below.
  lastHit& last = tLastHit;
  if (last.instance == instance_ && last.gen == gen && last.owner == owner && last.rootFd == rootFd &&
      last.clean == clean) {
    if (auto f = last.fd.lock(); f && unchanged(*f, last.changed, st)) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      return f;
    }
  }
  const std::pair<uint64_t, std::string_view> key(owner, clean);
  Files stale;
  std::shared_ptr<const base::Fd> found;
  struct timespec changed {};
  {
    std::lock_guard<std::mutex> lock(filesMu_);
    if (filesGen_ != gen) {
      // Something changed: every kept descriptor goes now (closed below,
      // once no request reads it), not at its next lookup.
      stale.swap(files_);
      filesGen_ = gen;
    } else if (auto it = files_.find(key); it != files_.end()) {
      if (it->second.gen == gen && it->second.rootFd == rootFd) {
        found = it->second.fd;
        changed = it->second.changed;
      }
    }
  }
  if (!found) return nullptr;
  // The file as it is now. Its status changed (permissions, owner, links,
  // bytes) through a name no watch sees: opened anew.
  if (!unchanged(*found, changed, st)) {
    std::lock_guard<std::mutex> lock(filesMu_);
    if (auto it = files_.find(key); it != files_.end() && it->second.fd == found) {
      stale.emplace(it->first, std::move(it->second));
      files_.erase(it);
    }
    return nullptr;
  }
  last = lastHit{instance_, owner, gen, rootFd, clean, found, changed};
  hits_.fetch_add(1, std::memory_order_relaxed);
  return found;
}

OpenFiles::Kept OpenFiles::Keep(uint64_t owner, int rootFd, const std::string& rootPath, const std::string& clean,
                                std::shared_ptr<const base::Fd>* out, struct stat* st) {
  if (!notify_.ok() || clean.empty() || rootFd < 0) return Kept::kNot;
  std::vector<std::string_view> segs;
  for (std::string_view rest(clean);;) {
    size_t slash = rest.find('/');
    segs.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  const std::string name(segs.back());
  segs.pop_back();

  // The root's name in the folder that holds it, through its links.
  char link[4096];
  ssize_t n = ::readlink(procPath(rootFd).c_str(), link, sizeof link);
  if (n <= 1 || static_cast<size_t>(n) >= sizeof link || link[0] != '/') return Kept::kNot;
  std::string_view real(link, static_cast<size_t>(n));
  const std::string rootName(real.substr(real.rfind('/') + 1));
  if (rootName.empty()) return Kept::kNot;  // the root is "/"

  // The folders on the way, open: the one above the root, the root, then
  // each folder down to the file's, none through a link.
  std::vector<base::Fd> own;
  std::vector<int> folders;
  std::vector<struct stat> ids;
  own.reserve(segs.size() + 1);
  auto add = [&](int fd) {
    struct stat s {};
    if (fd < 0 || ::fstat(fd, &s) != 0 || !S_ISDIR(s.st_mode)) return false;
    folders.push_back(fd);
    ids.push_back(s);
    return true;
  };
  own.emplace_back(::openat(rootFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!add(own.back().get()) || !add(rootFd)) return Kept::kNot;
  for (std::string_view seg : segs) {
    own.emplace_back(::openat(folders.back(), std::string(seg).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!add(own.back().get())) return Kept::kNot;
  }

  // Watched before the generation is taken: whatever changes from then on
  // moves it past the one the descriptor is kept with.
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(notifyMu_);
    for (size_t i = 0; i < folders.size(); ++i) {
      if (!watch(folders[i], i + 1 < folders.size() ? kMaskAbove : kMask)) return Kept::kNot;
    }
    if (pending()) drainLocked();
    gen = gen_.load(std::memory_order_acquire);
  }

  // The names lead to the watched folders now: the root's path, the root's
  // name in the folder above, and each folder's name in the one before it.
  struct stat s {};
  if (::stat(rootPath.c_str(), &s) != 0 || !sameFile(s, ids[1])) return Kept::kRootMoved;
  if (::fstatat(folders[0], rootName.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(s, ids[1])) return Kept::kNot;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (::fstatat(folders[i + 1], std::string(segs[i]).c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(s, ids[i + 2]))
      return Kept::kNot;
  }

  // The file itself, never through a link, never waiting on it.
  int fd = ::openat(folders.back(), name.c_str(), ReadNoWaitFlags() | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Kept::kNot;
  base::Fd file(fd);
  if (CheckReadable(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size > kMaxFileBytes) return Kept::kNot;

  auto shared = std::make_shared<const base::Fd>(std::move(file));
  Files stale;
  {
    std::lock_guard<std::mutex> lock(filesMu_);
    if (gen > filesGen_) {
      stale.swap(files_);
      filesGen_ = gen;
    }
    if (gen == filesGen_) {
      if (files_.size() >= kMaxFiles) files_.erase(files_.begin());
      files_[Key(owner, clean)] = Entry{shared, gen, rootFd, st->st_ctim};
      keeps_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  *out = std::move(shared);
  return Kept::kKept;
}

}  // namespace pelmar::workfs::internal
