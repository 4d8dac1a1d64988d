/*
 * Keeps a folder tree under watch on a thread of its own and hands changed relative paths to a
 * callback in batches. Open sets up either inotify watches or a first snapshot, and only then
 * starts the thread. There loop sleeps in poll, and kernel events or the comparison of two
 * snapshots put paths into one pending set, which deliver empties into the callback. When the
 * kernel's watches run out, the same loop carries on with snapshots. Stop raises a flag, wakes the
 * thread through an eventfd and joins it.
 */
#include "platform/watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/log.h"

namespace pelmar::platform {
namespace {

using Clock = std::chrono::steady_clock;

// IN_ONLYDIR and IN_DONT_FOLLOW make adding a watch fail for anything but a real folder, so an
// entry swapped for a file or link is not watched by mistake. IN_EXCL_UNLINK silences files
// already unlinked but still open.
constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                IN_EXCL_UNLINK;

// The root is the empty path, so its entries get no leading slash: "" and "a" give "a", "a" and
// "b" give "a/b".
std::string join(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out = rel;
  out += '/';
  out += name;
  return out;
}

// What the polling mode compares of one entry.
struct Seen {
  bool dir = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  // Catches changes that leave size and modification time as they were, such as a change of
  // permissions.
  int64_t ctimeNs = 0;
  uint64_t ino = 0;
  bool operator==(const Seen&) const = default;
};

class TreeWatcher final : public Watcher {
 public:
  TreeWatcher(std::filesystem::path root, WatchOptions opts, WatchCallback cb)
      : root_(std::move(root)), opts_(std::move(opts)), cb_(std::move(cb)) {}
  // The thread works on this object's members, so it has to be joined before they are destroyed.
  ~TreeWatcher() override { Stop(); }

  base::Status Open() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return base::FromErrno(errno, "eventfd");
    if (opts_.mode == WatchMode::kPoll) {
      mode_ = WatchMode::kPoll;
    } else {
      notify_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
      bool ok = notify_.ok() && addTree("", false);
      if (!ok) {
        int err = errno;
        if (opts_.mode == WatchMode::kNotify) return base::FromErrno(err, "inotify " + root_.string());
        toPolling();
      }
    }
    if (mode_ == WatchMode::kPoll) seen_ = scan();
    // The state at the start is the baseline, so the whole-tree mark that toPolling leaves is not
    // reported.
    pending_.clear();
    thread_ = std::thread([this] { loop(); });
    return base::Ok();
  }

  void Stop() override {
    // True before the thread has started and after it was joined, which makes a second Stop, or
    // the destruction after a failed Open, do nothing.
    if (!thread_.joinable()) return;
    stopping_ = true;
    uint64_t one = 1;
    // A full counter (it cannot be) would still leave the descriptor readable.
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }

  WatchMode mode() const override { return mode_; }

 private:
  // The root is let through before the filter is asked, so opts_.enter never sees an empty path.
  bool entered(const std::string& rel) const { return rel.empty() || !opts_.enter || opts_.enter(rel); }

  // Watches the folder rel and the folders under it; with report, every entry
  // found counts as changed (it appeared before its folder was watched).
  // False when the kernel's watches ran out.
  bool addTree(const std::string& rel, bool report) {
    std::filesystem::path dir = rel.empty() ? root_ : root_ / rel;
    // The watch comes before the listing: an entry made in between shows up as an event, in the
    // listing or in both, and the pending set absorbs the repeat. The other order could miss it.
    int wd = ::inotify_add_watch(notify_.get(), dir.c_str(), kWatchMask);
    if (wd < 0) {
      if (errno == ENOSPC || errno == ENOMEM) return false;
      return true;  // a folder that went away or cannot be read is passed over
    }
    wdPath_[wd] = rel;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string child = join(rel, it->path().filename().string());
      std::error_code tec;
      // is_directory follows links, hence the second test; a link to a folder is not entered, so
      // links cannot lead the walk round in a circle.
      bool isDir = it->is_directory(tec) && !it->is_symlink(tec);
      if (report) pending_.insert(child);
      if (isDir && entered(child) && !addTree(child, report)) return false;
    }
    return true;
  }

  // A watch follows a folder even when it is moved, so without this its events would still arrive
  // under the old path.
  void dropTree(const std::string& rel) {
    for (auto it = wdPath_.begin(); it != wdPath_.end();) {
      const std::string& p = it->second;
      // The slash test keeps siblings apart: dropping "a" takes "a" and "a/b" but leaves "ab".
      if (p == rel || (p.size() > rel.size() && p.compare(0, rel.size(), rel) == 0 && p[rel.size()] == '/')) {
        ::inotify_rm_watch(notify_.get(), it->first);
        it = wdPath_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void toPolling() {
    base::LogLine("文件监视改为轮询：" + root_.string());
    notify_.reset();
    wdPath_.clear();
    mode_ = WatchMode::kPoll;
    seen_ = scan();
    pending_.insert("");
  }

  void scanInto(const std::string& rel, std::map<std::string, Seen>& out) const {
    std::filesystem::path dir = rel.empty() ? root_ : root_ / rel;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string child = join(rel, it->path().filename().string());
      struct stat st {};
      // lstat describes a link itself, not its target. An entry that vanished since the listing is
      // left out, and so counts as removed.
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      Seen s;
      s.dir = S_ISDIR(st.st_mode);
      s.size = s.dir ? 0 : static_cast<int64_t>(st.st_size);
      s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      s.ctimeNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
      s.ino = st.st_ino;
      if (s.dir) s.mtimeNs = s.ctimeNs = 0;  // a folder's own times change with its entries, reported apart
      out[child] = s;
      if (s.dir && entered(child)) scanInto(child, out);
    }
  }

  std::map<std::string, Seen> scan() const {
    std::map<std::string, Seen> out;
    scanInto("", out);
    return out;
  }

  // Walks both sorted maps in step. With a, b before and b, c now, a is reported as gone, b only
  // if its data differ, and c as new.
  void pollOnce() {
    std::map<std::string, Seen> now = scan();
    auto a = seen_.begin();
    auto b = now.begin();
    while (a != seen_.end() || b != now.end()) {
      if (b == now.end() || (a != seen_.end() && a->first < b->first)) {
        pending_.insert(a->first);
        ++a;
      } else if (a == seen_.end() || b->first < a->first) {
        pending_.insert(b->first);
        ++b;
      } else {
        if (!(a->second == b->second)) pending_.insert(a->first);
        ++a;
        ++b;
      }
    }
    seen_ = std::move(now);
  }

  void readNotify() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(notify_.get(), buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: all read
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // len counts the name with its padding, so this lands on the next event.
        p += sizeof(inotify_event) + ev->len;
        if (!event(*ev)) {
          // This closes the descriptor, so reading must end here; the empty path it leaves pending
          // covers the events not yet handled.
          toPolling();
          return;
        }
      }
    }
  }

  // False when the kernel's watches ran out.
  bool event(const inotify_event& ev) {
    // Tested before the lookup because an overflow event carries no valid watch descriptor.
    if (ev.mask & IN_Q_OVERFLOW) {
      // Events were lost: everything may have changed, and folders made
      // meanwhile are watched now.
      pending_.insert("");
      std::set<std::string> known;
      for (const auto& [wd, rel] : wdPath_) known.insert(rel);
      return addMissing("", known);
    }
    auto it = wdPath_.find(ev.wd);
    // Events still queued for a watch that dropTree removed end up here.
    if (it == wdPath_.end()) return true;
    if (ev.mask & IN_IGNORED) {
      wdPath_.erase(it);
      return true;
    }
    const std::string dir = it->second;
    if (ev.len == 0 || ev.name[0] == 0) {
      // The watched folder itself; its parent reports its name. Only the root
      // has no parent to tell.
      if (dir.empty() && (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) pending_.insert("");
      return true;
    }
    std::string rel = join(dir, ev.name);
    pending_.insert(rel);
    if (!(ev.mask & IN_ISDIR)) {
      // A file being written is done once it is closed, moved in whole, or gone.
      if (ev.mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE)) {
        writing_.erase(rel);
      } else if (ev.mask & (IN_CREATE | IN_MODIFY)) {
        writing_.insert(rel);
      }
    }
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        // Entries may have been made before this watch existed, so what the walk finds is reported
        // as well.
        if (entered(rel)) return addTree(rel, true);
      } else if (ev.mask & IN_MOVED_FROM) {
        dropTree(rel);
      }
    }
    return true;
  }

  // Goes down through folders already watched and hands each unknown one to addTree. Nothing is
  // reported by name, since the pending empty path already stands for everything.
  bool addMissing(const std::string& rel, const std::set<std::string>& known) {
    if (!known.count(rel)) return addTree(rel, false);
    std::filesystem::path dir = rel.empty() ? root_ : root_ / rel;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string child = join(rel, it->path().filename().string());
      std::error_code tec;
      if (it->is_directory(tec) && !it->is_symlink(tec) && entered(child) && !addMissing(child, known)) return false;
    }
    return true;
  }

  void deliver() {
    std::vector<std::string> changed(pending_.begin(), pending_.end());
    pending_.clear();
    // A file still open is reported again with its close, in a call of its own.
    writing_.clear();
    // An exception leaving the thread's function would end the whole process.
    try {
      cb_(changed);
    } catch (const std::exception& e) {
      base::LogLine(std::string("文件监视的回调出错：") + e.what());
    } catch (...) {
      base::LogLine("文件监视的回调出错");
    }
  }

  void loop() {
    auto nextPoll = Clock::now() + opts_.poll;
    // End of the current batch's window; it has meaning only while pending_ is not empty.
    Clock::time_point flushAt{};
    while (!stopping_) {
      Clock::time_point until = Clock::time_point::max();
      if (!pending_.empty()) until = flushAt;
      if (mode_ == WatchMode::kPoll && nextPoll < until) until = nextPoll;
      int timeout = -1;
      if (until != Clock::time_point::max()) {
        // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
        // deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        timeout = left < 0 ? 0 : static_cast<int>(left);
      }
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {notify_.get(), POLLIN, 0}};
      int nfds = notify_ ? 2 : 1;
      if (::poll(fds, nfds, timeout) < 0 && errno != EINTR) {
        base::LogLine("文件监视出错：" + root_.string());
        return;
      }
      if (stopping_) return;
      // Taken before new changes are gathered, so only the first change of a batch sets flushAt;
      // later ones do not push it back, and a steady stream still gets delivered.
      bool had = !pending_.empty();
      if (notify_ && (fds[1].revents & POLLIN)) readNotify();
      if (mode_ == WatchMode::kPoll && Clock::now() >= nextPoll) {
        pollOnce();
        // Counted from the end of the walk, so a slow walk is still followed by a full pause.
        nextPoll = Clock::now() + opts_.poll;
      }
      if (!had && !pending_.empty()) flushAt = Clock::now() + opts_.coalesce;
      // Polling sees no closes, so there a batch always waits out its window. Changes that leave
      // no file open, such as a removal, go out at once.
      const bool saved = opts_.endAtClose && mode_ == WatchMode::kNotify && writing_.empty();
      if (!pending_.empty() && (saved || Clock::now() >= flushAt)) deliver();
    }
  }

  const std::filesystem::path root_;
  const WatchOptions opts_;
  const WatchCallback cb_;
  // Atomic because the owner may call mode() while the thread switches to polling.
  std::atomic<WatchMode> mode_{WatchMode::kNotify};
  std::atomic<bool> stopping_{false};
  base::Fd wake_;
  base::Fd notify_;
  std::thread thread_;
  // Owned by the watcher's thread once it runs (Open fills them before).
  std::map<int, std::string> wdPath_;
  std::map<std::string, Seen> seen_;
  std::set<std::string> pending_;
  // Files created or written since the last call and not closed since.
  std::set<std::string> writing_;
};

}  // namespace

base::Result<std::unique_ptr<Watcher>> Watcher::Start(const std::filesystem::path& root, WatchOptions opts,
                                                      WatchCallback cb) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return base::NotExist("not a folder: " + root.string());
  auto w = std::make_unique<TreeWatcher>(root, std::move(opts), std::move(cb));
  PELMAR_TRY(w->Open());
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace pelmar::platform
