/*
 * Turns a folder descriptor and a relative path into descriptors, new folders, renames and copies,
 * with OpenBeneath as the gate that keeps path lookups under that folder. It asks openat2 first
 * and falls back to walkBeneath once the kernel reports ENOSYS, a choice held in one process-wide
 * flag. MkdirAllBeneath and RemoveMadeBeneath reopen folders through that gate, while the rename
 * and copy helpers take parent folders already opened and a single name in them.
 */
#include "workfs/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/io.h"

namespace pelmar::workfs::internal {

namespace {

// Cleared on the first ENOSYS (a kernel before 5.6) or by the test knob.
std::atomic<bool> gUseOpenat2{true};

// Empty and "." parts are dropped, so "a//./b/" gives "a" and "b". A ".." is kept, which lets
// walkBeneath refuse it instead of silently reading another path.
std::vector<std::string> segments(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    if (!seg.empty() && seg != ".") out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

// Opens every component with O_NOFOLLOW and refuses links, so nothing but the
// folders named in rel is ever passed through.
int walkBeneath(int dirfd, std::string_view rel, int flags, unsigned mode) {
  std::vector<std::string> segs = segments(rel);
  if (segs.empty()) {
    int fd = ::openat(dirfd, ".", flags | O_CLOEXEC, mode);
    return fd < 0 ? -errno : fd;
  }
  Fd cur;
  int at = dirfd;
  for (size_t i = 0; i + 1 < segs.size(); ++i) {
    if (segs[i] == "..") return -EXDEV;
    int fd = ::openat(at, segs[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    // Owns the descriptor at once, so the early returns below close it. The folder held in cur
    // stays open until its child is open and checked, because at refers to it.
    Fd next(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -errno;
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so only this test catches
    // one.
    if (S_ISLNK(st.st_mode)) return -EXDEV;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    cur = std::move(next);
    at = cur.get();
  }
  const std::string& last = segs.back();
  if (last == "..") return -EXDEV;
  int fd = ::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    // Saved first, since fstatat may overwrite errno.
    int e = errno;
    // O_NOFOLLOW reports a final link as ELOOP, or as ENOTDIR with O_DIRECTORY.
    struct stat st {};
    if ((e == ELOOP || e == ENOTDIR) && ::fstatat(at, last.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      return -EXDEV;
    return -e;
  }
  if (flags & O_PATH) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(fd);
      return -EXDEV;
    }
  }
  return fd;
}

}  // namespace

int ReadNoWaitFlags() { return O_RDONLY | O_NONBLOCK | O_NOCTTY; }

// The descriptor stays the caller's to close, also when this refuses it.
int CheckReadable(int fd, struct stat* st) {
  if (fd == -ENXIO || fd == -ENODEV || fd == -EOPNOTSUPP) return -ENXIO;
  if (fd < 0) return fd;
  if (::fstat(fd, st) != 0) return -errno;
  if (!S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) return -ENXIO;
  // Of the flags ReadNoWaitFlags opens with, O_NONBLOCK is the only one
  // F_SETFL changes: clearing them all restores blocking reads.
  if (::fcntl(fd, F_SETFL, 0) != 0) return -errno;
  return 0;
}

bool SetUseOpenat2(bool use) { return gUseOpenat2.exchange(use); }

int OpenBeneath(int dirfd, std::string_view rel, int flags, unsigned mode) {
  if (gUseOpenat2.load()) {
    // openat2 fails on an empty path, so the folder itself is asked for as ".".
    std::string p = rel.empty() ? std::string(".") : std::string(rel);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a non-zero mode when nothing is to be created.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long r = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    // Any other error is final: a path refused with EXDEV is not tried again by the walk.
    if (errno != ENOSYS) return -errno;
    gUseOpenat2.store(false);
  }
  return walkBeneath(dirfd, rel, flags, mode);
}

int MkdirAllBeneath(int dirfd, std::string_view rel, int* made) {
  if (made) *made = 0;
  int fd = OpenBeneath(dirfd, "", O_PATH | O_DIRECTORY);
  if (fd < 0) return fd;
  Fd cur(fd);
  std::string prefix;
  for (const std::string& seg : segments(rel)) {
    if (::mkdirat(cur.get(), seg.c_str(), 0755) == 0) {
      if (made) ++*made;
    } else if (errno != EEXIST) {
      return -errno;
    } else if (made) {
      *made = 0;  // only a run of new folders at the end counts
    }
    // The path so far is reopened from dirfd, not from cur, so a link such as "a/l" to "../b" is
    // judged against the whole folder rather than against "a".
    if (!prefix.empty()) prefix += '/';
    prefix += seg;
    fd = OpenBeneath(dirfd, prefix, O_PATH | O_DIRECTORY);
    if (fd < 0) return fd;
    cur = Fd(fd);
  }
  return cur.release();
}

// With "a/b/c" and a count of 2, removes "a/b/c", then "a/b", and leaves "a".
void RemoveMadeBeneath(int dirfd, std::string_view rel, int count) {
  std::vector<std::string> segs = segments(rel);
  for (int i = 0; i < count && !segs.empty(); ++i) {
    std::string name = segs.back();
    segs.pop_back();
    std::string parent;
    for (const std::string& s : segs) parent += (parent.empty() ? "" : "/") + s;
    int pf = OpenBeneath(dirfd, parent, O_PATH | O_DIRECTORY);
    if (pf < 0) return;
    Fd p(pf);
    if (::unlinkat(pf, name.c_str(), AT_REMOVEDIR) != 0) return;  // filled meanwhile: keep it
  }
}

int RenameNoReplace(int fromDir, const std::string& fromName, int toDir, const std::string& toName) {
  if (::syscall(SYS_renameat2, fromDir, fromName.c_str(), toDir, toName.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
  // The file system does not know the flag (or the move itself is invalid,
  // which the plain rename reports again).
  struct stat st {};
  // Not following links makes a dangling link count as taken too.
  if (::fstatat(toDir, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return -EEXIST;
  if (::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) != 0) return -errno;
  return 0;
}

// Reads from the current offset of in and leaves it open.
int CopyInto(int in, int dir, const std::string& name, const char** where) {
  struct stat st {};
  *where = "read";
  if (::fstat(in, &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  *where = "open";
  int out = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Returns before fail exists, so a file already standing under that name is not unlinked.
  if (out < 0) return -errno;
  auto fail = [&](int e, const char* w) {
    ::close(out);
    ::unlinkat(dir, name.c_str(), 0);
    *where = w;
    return -e;
  };
  std::vector<char> buf(1 << 20);
  while (true) {
    size_t n = 0;
    if (int e = base::ReadFullErrno(in, buf.data(), buf.size(), &n)) return fail(e, "read");
    if (n == 0) break;
    if (int e = base::WriteAllErrno(out, buf.data(), n)) return fail(e, "write");
  }
  // A delayed write error can surface here. The descriptor is spent even then, so this path
  // unlinks by itself instead of calling fail, which would close it twice.
  if (::close(out) != 0) {
    int e = errno;
    ::unlinkat(dir, name.c_str(), 0);
    *where = "close";
    return -e;
  }
  return 0;
}

}  // namespace pelmar::workfs::internal
