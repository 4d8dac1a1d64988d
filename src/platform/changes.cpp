#include "platform/changes.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

namespace pelmar::platform {

namespace {

// Everything that can change what a file of the folder reads as, or whether
// it is there: entries made, removed or renamed, files written or their
// attributes changed, and the folder itself removed or renamed. Links are
// followed, so a folder reached through a link is watched where it is.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The open moment of this thread: its depth, and the generation its first
// call found (0: none asked yet).
struct moment {
  int depth = 0;
  const Changes* of = nullptr;
  uint64_t generation = 0;
};
thread_local moment tMoment;

}  // namespace

Changes::Moment::Moment() { ++tMoment.depth; }

Changes::Moment::~Moment() {
  if (--tMoment.depth == 0) tMoment = moment{};
}

Changes& Changes::Shared() {
  static Changes* c = new Changes;  // lives for the process: callers on any thread until the end
  return *c;
}

Changes::Changes() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

uint64_t Changes::Watch(const std::string& path) {
  if (!fd_.ok()) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  // The file's folder, else the nearest one above it that exists: its
  // appearance is a change there.
  for (std::string dir = parentOf(path);; dir = parentOf(dir)) {
    if (wdOfDir_.count(dir)) break;
    int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), kMask);
    if (wd >= 0) {
      // A folder reached under two names has one watch, known by both.
      wdOfDir_[dir] = wd;
      dirsOfWd_[wd].push_back(dir);
      break;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || dir == "/" || dir == ".") return 0;  // cannot watch it
  }
  // What is pending now is taken here; what comes after the watch moves the
  // generation past the one returned.
  if (pending()) drainLocked();
  const uint64_t g = gen_.load(std::memory_order_acquire);
  // A copy read in this moment right after this call is trusted for the
  // rest of the moment.
  if (tMoment.depth > 0 && tMoment.of == this) tMoment.generation = g;
  return g;
}

uint64_t Changes::Current() {
  if (!fd_.ok()) return 0;
  const bool inMoment = tMoment.depth > 0 && (tMoment.of == nullptr || tMoment.of == this);
  if (inMoment && tMoment.generation != 0) return tMoment.generation;
  if (pending()) {
    std::lock_guard<std::mutex> lock(mu_);
    if (pending()) drainLocked();
  }
  const uint64_t g = gen_.load(std::memory_order_acquire);
  if (inMoment) {
    tMoment.of = this;
    tMoment.generation = g;
  }
  return g;
}

bool Changes::pending() const {
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void Changes::drainLocked() {
  // The generation moves before the notifications are taken: a caller that
  // finds none pending after this point (they were taken here) already reads
  // the moved generation. It moves again after them, past any generation
  // Watch gave while they were being taken.
  gen_.fetch_add(1, std::memory_order_seq_cst);
  alignas(inotify_event) char buf[8192];
  bool any = false;
  for (;;) {
    ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n <= 0) break;  // EAGAIN: nothing more pending
    any = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // A folder renamed away no longer answers for its names, and the
      // kernel drops the watch of one removed: the next Watch of a file
      // there adds a watch on whatever folder has the name then.
      if (ev->mask & (IN_IGNORED | IN_MOVE_SELF)) {
        auto it = dirsOfWd_.find(ev->wd);
        if (it != dirsOfWd_.end()) {
          for (const std::string& dir : it->second) wdOfDir_.erase(dir);
          dirsOfWd_.erase(it);
        }
        if (ev->mask & IN_MOVE_SELF) (void)::inotify_rm_watch(fd_.get(), ev->wd);  // its IN_IGNORED finds nothing left
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  if (any) gen_.fetch_add(1, std::memory_order_seq_cst);
}

}  // namespace pelmar::platform
