#include "workfs/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "i18n/i18n.h"
#include "workfs/beneath.h"
#include "workfs/open_files.h"

namespace pelmar::workfs {

using base::Error;
using base::Kind;
using base::Result;
using base::Status;
using internal::Fd;

struct Disk::Loc {
  std::string clean;      // the cleaned work path
  std::string joined;     // root + "/" + clean: what Path answers
  std::string realRoot;   // the root through its links
  std::string parentRel;  // the parent folder through its links, relative to realRoot
  std::string name;       // the last segment of clean; empty for the root
  std::string realRel;    // the item itself through its links (when it exists)
};

namespace {

std::atomic<int64_t> gFixedWriteTime{0};

// One lock per root, shared by every Disk on it for as long as one lives.
std::shared_ptr<std::mutex> lockFor(const std::string& root) {
  static std::mutex regMu;
  static std::map<std::string, std::weak_ptr<std::mutex>> reg;
  std::lock_guard<std::mutex> g(regMu);
  for (auto it = reg.begin(); it != reg.end();) {
    if (it->second.expired())
      it = reg.erase(it);
    else
      ++it;
  }
  std::weak_ptr<std::mutex>& w = reg[root];
  std::shared_ptr<std::mutex> mu = w.lock();
  if (!mu) {
    mu = std::make_shared<std::mutex>();
    w = mu;
  }
  return mu;
}

Time mtimeOf(const struct stat& st) {
  auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return Time(std::chrono::duration_cast<Time::duration>(ns));
}

Entry diskEntry(std::string path, const struct stat& st) {
  Entry e;
  e.Path = std::move(path);
  e.Dir = S_ISDIR(st.st_mode);
  e.MTime = mtimeOf(st);
  if (!e.Dir) {
    e.Size = st.st_size;
    e.ETag = diskETag(e.MTime, e.Size);
  }
  return e;
}

Error outside(std::string_view rel) {
  return i18n::KindErrorf(Kind::kRefused, "%s 在工作目录外面", "%s is outside the work folder", rel);
}

// Maps a -errno of the descriptor primitives: a path that would leave the
// root is reported as outside the work folder.
Error useError(int neg, std::string_view op, const std::string& shown, std::string_view rel) {
  if (neg == -EXDEV) return outside(rel);
  return OSError(-neg, op, shown);
}

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  return p.substr(0, slash);
}

Result<std::string> realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return OSError(errno, "lstat", p);
  std::string out(r);
  std::free(r);
  return out;
}

bool within(const std::string& realRoot, const std::string& p) {
  if (p == realRoot) return true;
  if (realRoot == "/") return true;
  return p.size() > realRoot.size() && p.compare(0, realRoot.size(), realRoot) == 0 && p[realRoot.size()] == '/';
}

std::string relTo(const std::string& realRoot, const std::string& p) {
  if (p == realRoot) return "";
  return p.substr(realRoot == "/" ? 1 : realRoot.size() + 1);
}

bool isNotFound(int e) { return e == ENOENT || e == ENOTDIR; }

// The length of the valid UTF-8 sequence at the start of s; 0 when none.
size_t utf8Run(std::string_view s) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(0);
  size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >> 4) == 0xE ? 3 : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((b(k) & 0xC0) != 0x80) return 0;
  if (len == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;  // overlong, surrogate
  if (len == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return len;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8Run(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// How a name on disk is listed: as it is when it is valid UTF-8 without
// control characters; otherwise with each byte outside a valid sequence, each
// control character and each "%" as "%XX", so that the listed name is text a
// path may hold and leads back to the file (see diskName).
std::string listedName(const std::string& raw) {
  if (validUTF8(raw) && !hasControl(raw)) return raw;
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    size_t n = utf8Run(std::string_view(raw).substr(i));
    if (n == 0 || raw[i] == '%' || static_cast<unsigned char>(raw[i]) < 0x20) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(raw[i]));
      out += hex;
      i += 1;
    } else {
      out.append(raw, i, n);
      i += n;
    }
  }
  return out;
}

// The on-disk name a listed segment stands for when it is the listed form of a
// name that is not UTF-8 or holds a control character ("%XX" escapes decoding
// to such a name, without NUL or "/"); nullopt for every other segment.
std::optional<std::string> diskName(std::string_view seg) {
  if (seg.find('%') == std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] != '%') {
      out += seg[i];
      continue;
    }
    if (i + 2 >= seg.size()) return std::nullopt;
    const int hi = base::HexValue(seg[i + 1]), lo = base::HexValue(seg[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  if (validUTF8(out) && !hasControl(out)) return std::nullopt;
  if (out.find('\0') != std::string::npos || out.find('/') != std::string::npos) return std::nullopt;
  return out;
}

// What a walk's visitor asks for next.
enum class Visit { kSkip, kEnter, kStop };
// Sees one entry: the folder's descriptor, the name on disk, the work path
// (listed form) relative to the walk's start, and the entry's own status.
using Visitor = std::function<Visit(int dfd, const std::string& name, const std::string& path, const struct stat& st)>;

// Walks the open folder d depth first, names in byte order, each entry before
// what is below it, never following links; kEnter on a folder goes into it.
// Returns false once the visitor stopped or the context ended.
bool walk(const base::Context& ctx, Fd d, const std::string& prefix, const Visitor& visit) {
  DIR* dir = ::fdopendir(d.get());
  if (!dir) return true;  // unreadable: skipped silently
  d.release();
  std::vector<std::string> names;
  while (dirent* de = ::readdir(dir)) {
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  int dfd = ::dirfd(dir);
  bool go = true;
  for (const std::string& name : names) {
    if (ctx.Done()) {
      go = false;
      break;
    }
    struct stat st {};
    if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string shown = listedName(name);
    std::string path = prefix.empty() ? shown : prefix + "/" + shown;
    Visit v = visit(dfd, name, path, st);
    if (v == Visit::kStop) {
      go = false;
      break;
    }
    if (v == Visit::kEnter && S_ISDIR(st.st_mode)) {
      int c = ::openat(dfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (c < 0) continue;
      if (!walk(ctx, Fd(c), path, visit)) {
        go = false;
        break;
      }
    }
  }
  ::closedir(dir);
  return go;
}

// The target of a write or remove as the condition test sees it: with links
// followed, and never outside the root.
Result<Entry> statTarget(int rootFd, int parentFd, const Disk::Loc& l, std::string_view rel) {
  struct stat st {};
  if (::fstatat(parentFd, l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return OSError(errno, "lstat", l.joined);
  if (S_ISLNK(st.st_mode)) {
    PELMAR_ASSIGN(std::string real, realPath(l.joined));
    if (!within(l.realRoot, real)) return outside(rel);
    int fd = internal::OpenBeneath(rootFd, relTo(l.realRoot, real), O_PATH);
    if (fd < 0) return useError(fd, "stat", l.joined, rel);
    Fd f(fd);
    if (::fstat(fd, &st) != 0) return OSError(errno, "stat", l.joined);
  }
  return diskEntry(l.clean, st);
}

std::string randomDigits() {
  std::string hex = base::RandomHex(8);
  return std::to_string(std::stoull(hex, nullptr, 16));
}

// ---- filling a new file from a reader ----

// A body is read into a block of this size first; most fit.
constexpr size_t kFirstBlock = 64 << 10;
// One that does not is copied in blocks of this size, read on the calling
// thread and written on another, so that receiving and writing go on at
// once; this many are in use then at most (read ahead of the writer, or being
// written).
constexpr size_t kFillBlock = 1 << 20;
constexpr size_t kFillBlocks = 4;
// The writer asks the kernel to start writing each span of this size to disk
// as soon as it is in the file, so that the final sync finds little left; and
// it waits for the span before to be on disk, so that a body faster than the
// disk holds a few spans in memory, not all of it.
constexpr int64_t kWritebackSpan = 8 << 20;

struct block {
  std::unique_ptr<char[]> data;
  size_t cap = 0;  // bytes at data
  size_t n = 0;    // bytes read into it
};

block newBlock(size_t cap) { return {std::make_unique_for_overwrite<char[]>(cap), cap, 0}; }

// Reads until b is full or r ends.
Status readBlock(const base::Context& ctx, Reader& r, block& b) {
  b.n = 0;
  while (b.n < b.cap) {
    if (ctx.Done()) return ctx.Err().error();
    PELMAR_ASSIGN(size_t k, r.Read(b.data.get() + b.n, b.cap - b.n));
    if (k == 0) break;
    b.n += k;
  }
  return base::Ok();
}

// The writing side of a fill: blocks handed over by the reading thread are
// written in order on a thread of its own. One reading thread takes an empty
// block, fills it and puts it back, and calls finish at the end.
class blockWriter {
 public:
  explicit blockWriter(int fd) : fd_(fd) {
    thread_ = std::thread([this] { run(); });
  }
  ~blockWriter() { finish(true); }

  // An empty block to fill next (waits while all are taken); none once a
  // write failed.
  std::optional<block> take() {
    std::unique_lock<std::mutex> lk(mu_);
    if (err_ != 0) return std::nullopt;
    if (made_ < kFillBlocks && free_.empty()) {
      ++made_;
      return newBlock(kFillBlock);
    }
    cv_.wait(lk, [&] { return !free_.empty() || err_ != 0; });
    if (err_ != 0) return std::nullopt;
    block b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Queues b for writing.
  void put(block b) {
    std::lock_guard<std::mutex> lk(mu_);
    full_.push_back(std::move(b));
    cv_.notify_all();
  }
  // Waits until the queued blocks are written, or, with drop, drops them;
  // the errno of the failed write, or 0.
  int finish(bool drop) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closing_ = true;
      drop_ = drop_ || drop;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void run() {
    // Bytes written; where the span being written out begins, and the one
    // before it.
    int64_t at = 0, started = 0, before = 0;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !full_.empty() || closing_; });
      if (full_.empty() || drop_) return;
      block b = std::move(full_.front());
      full_.pop_front();
      lk.unlock();
      int e = base::WriteAllErrno(fd_, b.data.get(), b.n);
      at += static_cast<int64_t>(b.n);
      if (e == 0 && at - started >= kWritebackSpan) {
        // Hints only: the final sync makes the file durable either way.
        (void)::sync_file_range(fd_, started, at - started, SYNC_FILE_RANGE_WRITE);
        if (before < started) {
          (void)::sync_file_range(fd_, before, started - before,
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        }
        before = started;
        started = at;
      }
      lk.lock();
      if (b.cap == kFillBlock) free_.push_back(std::move(b));
      if (e != 0) {
        err_ = e;
        cv_.notify_all();
        return;
      }
      cv_.notify_all();
    }
  }

  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t made_ = 0;
  std::vector<block> free_;
  std::deque<block> full_;
  bool closing_ = false;
  bool drop_ = false;
  int err_ = 0;
  std::thread thread_;
};

// Copies everything r holds into the file fd (at its offset): a body that
// fits in the first block is written here, a larger one through a
// blockWriter. A read failure or cancellation is returned as it is; a write
// failure as a "write" error of `shown`, the file's name.
Status fillFile(const base::Context& ctx, Reader& r, int fd, const std::string& shown) {
  auto written = [&](int e) -> Status {
    if (e != 0) return OSError(e, "write", shown);
    return base::Ok();
  };
  block first = newBlock(kFirstBlock);
  PELMAR_TRY(readBlock(ctx, r, first));
  std::optional<blockWriter> w;
  if (first.n == first.cap) {
    try {
      w.emplace(fd);
    } catch (const std::system_error&) {
      // No thread to be had: the body is written here, block by block.
    }
  }
  if (!w) {
    for (;;) {
      if (first.n > 0) PELMAR_TRY(written(base::WriteAllErrno(fd, first.data.get(), first.n)));
      if (first.n < first.cap) return base::Ok();
      PELMAR_TRY(readBlock(ctx, r, first));
    }
  }
  w->put(std::move(first));
  for (;;) {
    std::optional<block> b = w->take();
    if (!b) break;  // a write failed
    if (Status st = readBlock(ctx, r, *b); !st.ok()) {
      w->finish(true);
      return st;
    }
    const bool last = b->n < b->cap;
    if (b->n > 0) w->put(std::move(*b));
    if (last) break;
  }
  return written(w->finish(false));
}

// "name HHMMSS.ext" (a folder: "name HHMMSS"), with " n" before the
// extension from the second try on.
std::string stampedName(const std::string& elem, bool isDir, int n) {
  std::string name = elem, ext;
  size_t dot = elem.rfind('.');
  if (!isDir && dot != std::string::npos) {
    name = elem.substr(0, dot);
    ext = elem.substr(dot);
  }
  std::time_t now = std::time(nullptr);
  struct tm lt {};
  ::localtime_r(&now, &lt);
  char stamp[16];
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
  std::string out = name + " " + stamp;
  if (n > 1) out += " " + std::to_string(n);
  return out + ext;
}

}  // namespace

namespace internal {
void SetFixedWriteTimeForTest(int64_t unixNanos) { gFixedWriteTime.store(unixNanos); }
}  // namespace internal

std::string diskETag(Time mtime, int64_t size) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
  char buf[48];
  char* end = buf;
  if (ns < 0) *end++ = '-';
  // The magnitude, as "%llx" of its unsigned value writes it.
  const unsigned long long magnitude = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : ns;
  end = std::to_chars(end, buf + sizeof buf, magnitude, 16).ptr;
  *end++ = '-';
  end = std::to_chars(end, buf + sizeof buf, static_cast<unsigned long long>(size), 16).ptr;
  return std::string(buf, end);
}

std::string diskETagOf(const struct stat& st) { return diskETag(mtimeOf(st), st.st_size); }

namespace {
uint64_t nextSerial() {
  static std::atomic<uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

Disk::Disk(std::string root) : serial_(nextSerial()) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(root, ec);
  if (ec) p = root;
  root_ = p.lexically_normal().string();
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  std::filesystem::path key = std::filesystem::weakly_canonical(root_, ec);
  mu_ = lockFor(ec ? root_ : key.string());
  kept_ = std::make_unique<rootHandle>();
}

// The root folder opened once for the direct reads (each read then opens
// beneath it in one call, without walking the root's own path again). Other
// threads may be using a descriptor while a check replaces it, so a replaced
// one stays open until the Disk ends; after many replacements the root is
// opened per read again, as it would be without keeping.
struct Disk::rootHandle {
  static constexpr std::chrono::seconds kCheckEvery{1};
  static constexpr size_t kMaxRetired = 16;
  std::atomic<int> fd{-1};
  std::atomic<int64_t> checked{std::numeric_limits<int64_t>::min()};  // steady clock, ns
  std::atomic<bool> off{false};
  std::mutex mu;             // one check at a time
  dev_t dev = 0;             // guarded by mu: the folder fd names
  ino_t ino = 0;             // guarded by mu
  std::vector<int> retired;  // guarded by mu
  ~rootHandle() {
    if (int f = fd.load(); f >= 0) ::close(f);
    for (int f : retired) ::close(f);
  }
};

Disk::~Disk() = default;

int Disk::keptRoot() {
  rootHandle& k = *kept_;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const int64_t every = std::chrono::nanoseconds(rootHandle::kCheckEvery).count();
  auto fresh = [&] {
    int64_t at = k.checked.load(std::memory_order_acquire);
    return at != std::numeric_limits<int64_t>::min() && now >= at && now - at < every;
  };
  if (fresh()) return k.fd.load(std::memory_order_acquire);
  std::lock_guard<std::mutex> lock(k.mu);
  if (fresh()) return k.fd.load(std::memory_order_acquire);
  auto retire = [&] {
    if (int old = k.fd.exchange(-1); old >= 0) k.retired.push_back(old);
    if (k.retired.size() >= rootHandle::kMaxRetired) k.off = true;
  };
  struct stat st {};
  int cur = k.fd.load();
  if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    retire();  // gone for now: resolve decides (and makes the root)
  } else if (cur < 0 || st.st_dev != k.dev || st.st_ino != k.ino) {
    // First use, or the path names another folder now.
    retire();
    int f = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct stat fst {};
    if (f >= 0 && ::fstat(f, &fst) == 0) {
      k.dev = fst.st_dev;
      k.ino = fst.st_ino;
      k.fd.store(f, std::memory_order_release);
    } else if (f >= 0) {
      ::close(f);
    }
  }
  k.checked.store(now, std::memory_order_release);
  return k.fd.load(std::memory_order_acquire);
}

void Disk::recheckRoot() { kept_->checked.store(std::numeric_limits<int64_t>::min(), std::memory_order_release); }

std::shared_ptr<Disk> NewDisk(std::string root) { return std::make_shared<Disk>(std::move(root)); }

Result<Disk::Loc> Disk::resolve(std::string_view rel, bool mustExist) {
  Loc l;
  PELMAR_ASSIGN(l.clean, Clean(rel));
  // A listed name of a name that is not UTF-8 stands for that name, unless a
  // file of the listed name itself exists.
  std::string onDisk = l.clean;
  if (onDisk.find('%') != std::string::npos) {
    std::string built;
    for (const std::string& seg : base::Split(l.clean, "/")) {
      std::string next = built.empty() ? seg : built + "/" + seg;
      if (auto raw = diskName(seg)) {
        struct stat st {};
        std::string literal = root_ + "/" + next;
        std::string decoded = root_ + "/" + (built.empty() ? *raw : built + "/" + *raw);
        if (::lstat(literal.c_str(), &st) != 0 && ::lstat(decoded.c_str(), &st) == 0)
          next = built.empty() ? *raw : built + "/" + *raw;
      }
      built = std::move(next);
    }
    onDisk = std::move(built);
  }
  l.joined = onDisk.empty() ? root_ : (root_ == "/" ? "/" : root_ + "/") + onDisk;
  PELMAR_TRY(base::MkdirAll(root_, 0755));
  PELMAR_ASSIGN(l.realRoot, realPath(root_));

  // The item, or for one that does not exist yet its nearest existing
  // ancestor, must lie inside the root once its links are resolved.
  std::string p = l.joined;
  while (true) {
    char* r = ::realpath(p.c_str(), nullptr);
    if (r) {
      std::string real(r);
      std::free(r);
      if (!within(l.realRoot, real)) return outside(rel);
      if (p == l.joined) l.realRel = relTo(l.realRoot, real);
      break;
    }
    int e = errno;
    if (!isNotFound(e)) return OSError(e, "lstat", p);
    if (mustExist) return OSError(ENOENT, "lstat", l.joined);
    std::string up = std::filesystem::path(p).parent_path().string();
    if (up == p || up.empty()) return outside(rel);
    p = up;
  }
  if (l.clean.empty()) return l;

  // The parent folder through its links, for the accesses that act on the
  // item itself (rename, unlink, create) rather than on what a link names.
  size_t slash = onDisk.rfind('/');
  l.name = slash == std::string::npos ? onDisk : onDisk.substr(slash + 1);
  std::string parent = parentOf(l.joined);
  std::string suffix;
  while (true) {
    char* r = ::realpath(parent.c_str(), nullptr);
    if (r) {
      std::string real(r);
      std::free(r);
      if (!within(l.realRoot, real)) return outside(rel);
      l.parentRel = relTo(l.realRoot, real);
      if (!suffix.empty()) l.parentRel = l.parentRel.empty() ? suffix : l.parentRel + "/" + suffix;
      break;
    }
    int e = errno;
    if (!isNotFound(e)) return OSError(e, "lstat", parent);
    size_t s = parent.rfind('/');
    std::string base = parent.substr(s + 1);
    suffix = suffix.empty() ? base : base + "/" + suffix;
    parent = parent.substr(0, s);
    if (parent.size() < l.realRoot.size() && parent.size() < root_.size()) return outside(rel);
  }
  return l;
}

Fd Disk::openDirect(const std::string& clean, int flags) {
  // A listed name may stand for another name on disk; resolve handles it.
  if (clean.find('%') != std::string::npos) return Fd();
  Fd own;
  int root = -1;
  if (!kept_->off.load(std::memory_order_relaxed)) {
    root = keptRoot();
  } else {
    root = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    own = Fd(root);
  }
  if (root < 0) return Fd();
  // The kernel keeps every step, links included, beneath the root; a link it
  // will not follow (an absolute one, one leading out) fails here and is
  // judged by resolve.
  int fd = internal::OpenBeneath(root, clean, flags);
  return Fd(fd >= 0 ? fd : -1);
}

Result<std::string> Disk::Path(std::string_view rel, bool mustExist) {
  PELMAR_ASSIGN(Loc l, resolve(rel, mustExist));
  return l.joined;
}

namespace {
Result<Fd> openRoot(const Disk::Loc& l) {
  int fd = ::open(l.realRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OSError(errno, "open", l.realRoot);
  return Fd(fd);
}
Result<Fd> openParent(int root, const Disk::Loc& l, std::string_view rel) {
  int fd = internal::OpenBeneath(root, l.parentRel, O_PATH | O_DIRECTORY);
  if (fd < 0) return useError(fd, "open", parentOf(l.joined), rel);
  return Fd(fd);
}
Result<Fd> makeParent(int root, const Disk::Loc& l, std::string_view rel, int* made = nullptr) {
  int fd = internal::MkdirAllBeneath(root, l.parentRel, made);
  if (fd < 0) return useError(fd, "mkdir", parentOf(l.joined), rel);
  return Fd(fd);
}

// Opens a checked path for reading beneath its root without ever waiting (a
// FIFO would wait for a writer, a device for the device): a regular file or a
// folder comes back, anything else is refused.
Result<Fd> openNoWait(const Disk::Loc& l, std::string_view path, struct stat* st) {
  PELMAR_ASSIGN(Fd root, openRoot(l));
  int fd = internal::OpenBeneath(root.get(), l.realRel, internal::ReadNoWaitFlags());
  Fd f(fd >= 0 ? fd : -1);
  int rc = internal::CheckReadable(fd, st);
  if (rc == -ENXIO) return NotRegularFile(path);
  if (rc < 0) return useError(rc, "open", l.joined, path);
  return f;
}

// Opens a checked path for reading beneath its root; a folder is refused.
Result<Fd> openForReading(const Disk::Loc& l, std::string_view path, struct stat* st) {
  PELMAR_ASSIGN(Fd f, openNoWait(l, path, st));
  if (S_ISDIR(st->st_mode)) return i18n::KindErrorf(Kind::kInvalid, "%s 是目录", "%s is a directory", path);
  return f;
}

// ErrExist when something (a link included) already stands at the target of a
// move or copy; a missing parent folder is fine, it is made later.
Status targetFree(const Fd& root, const Disk::Loc& dst, std::string_view to) {
  int pf = internal::OpenBeneath(root.get(), dst.parentRel, O_PATH | O_DIRECTORY);
  if (pf >= 0) {
    Fd p(pf);
    struct stat st {};
    if (::fstatat(pf, dst.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ErrExist();
  } else if (!isNotFound(-pf)) {
    return useError(pf, "open", parentOf(dst.joined), to);
  }
  return {};
}

}  // namespace

Result<Entry> Disk::Stat(const base::Context&, std::string_view path) {
  PELMAR_ASSIGN(std::string clean, Clean(path));
  if (Fd f = openDirect(clean, O_PATH)) {
    struct stat st {};
    if (::fstat(f.get(), &st) == 0) return diskEntry(std::move(clean), st);
  }
  PELMAR_ASSIGN(Loc l, resolve(path, true));
  PELMAR_ASSIGN(Fd root, openRoot(l));
  int fd = internal::OpenBeneath(root.get(), l.realRel, O_PATH);
  if (fd < 0) return useError(fd, "stat", l.joined, path);
  Fd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OSError(errno, "stat", l.joined);
  return diskEntry(l.clean, st);
}

Result<Fd> Disk::openTree(std::string_view folder) {
  Result<Loc> l = resolve(folder, true);
  if (!l.ok()) {
    if (base::Is(l.error(), ErrNotExist())) return Fd();
    return l.error();
  }
  PELMAR_ASSIGN(Fd root, openRoot(*l));
  int fd = internal::OpenBeneath(root.get(), l->realRel, O_RDONLY | O_DIRECTORY);
  if (fd == -ENOTDIR || fd == -ENOENT) return Fd();  // a file lists nothing
  if (fd < 0) return useError(fd, "open", l->joined, folder);
  return Fd(fd);
}

Result<std::vector<Entry>> Disk::List(const base::Context& ctx, std::string_view folder, int limit) {
  std::vector<Entry> out;
  PELMAR_ASSIGN(Fd d, openTree(folder));
  if (!d.ok()) return out;
  walk(ctx, std::move(d), "", [&](int, const std::string& name, const std::string& path, const struct stat& st) {
    bool isDir = S_ISDIR(st.st_mode);
    if (name[0] == '.' || (isDir && name == "node_modules")) return Visit::kSkip;
    if (limit > 0 && static_cast<int>(out.size()) >= limit) return Visit::kStop;
    out.push_back(diskEntry(path, st));
    return isDir ? Visit::kEnter : Visit::kSkip;
  });
  if (ctx.Done()) return ctx.Err().error();
  return out;
}

Result<std::vector<Entry>> Disk::AllFiles(const base::Context& ctx, std::string_view folder) {
  std::vector<Entry> out;
  PELMAR_ASSIGN(Fd d, openTree(folder));
  if (!d.ok()) return out;
  walk(ctx, std::move(d), "", [&](int, const std::string& name, const std::string& path, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return name == ".trash" || name == "node_modules" ? Visit::kSkip : Visit::kEnter;
    if (S_ISREG(st.st_mode) && name != ".DS_Store") out.push_back(diskEntry(path, st));
    return Visit::kSkip;
  });
  if (ctx.Done()) return ctx.Err().error();
  return out;
}

Result<int> Disk::SweepWriteLeftovers(const base::Context& ctx, std::chrono::seconds minAge) {
  // The root as it is: a sweep (in the background, maybe after the folder
  // was removed) never makes it, as resolving a path would.
  int removed = 0;
  const int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) {
    if (isNotFound(errno)) return removed;
    return OSError(errno, "open", root_);
  }
  Fd d(rootFd);
  const auto cutoff = std::chrono::system_clock::now() - minAge;
  walk(ctx, std::move(d), "", [&](int dfd, const std::string& name, const std::string&, const struct stat& st) {
    if (S_ISDIR(st.st_mode)) return Visit::kEnter;
    if (!S_ISREG(st.st_mode) || !base::HasPrefix(name, kWritePrefix) || mtimeOf(st) > cutoff) return Visit::kSkip;
    // A writer holds its temporary file locked until it is renamed or gone.
    int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Visit::kSkip;
    Fd f(fd);
    struct stat now {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &now) != 0 || now.st_ino != st.st_ino) return Visit::kSkip;
    if (::unlinkat(dfd, name.c_str(), 0) == 0) ++removed;
    return Visit::kSkip;
  });
  if (ctx.Done()) return ctx.Err().error();
  return removed;
}

namespace {
// A regular file opened by openDirect, made blocking; empty when it is
// anything else (resolve then gives the answer, refusals included).
Fd directFile(Fd f, struct stat* st) {
  if (!f) return Fd();
  if (internal::CheckReadable(f.get(), st) != 0 || !S_ISREG(st->st_mode)) return Fd();
  return f;
}
}  // namespace

Result<Opened> Disk::Open(const base::Context&, std::string_view path) {
  struct stat st {};
  Opened op;
  PELMAR_ASSIGN(std::string clean, Clean(path));
  if (Fd f = directFile(openDirect(clean, internal::ReadNoWaitFlags()), &st)) {
    std::string shown = clean.empty() ? root_ : (root_ == "/" ? "/" : root_ + "/") + clean;
    op.entry = diskEntry(std::move(clean), st);
    op.reader = std::make_unique<base::FdReader>(
        std::move(f), [shown = std::move(shown)](int e) { return OSError(e, "read", shown); });
    return op;
  }
  PELMAR_ASSIGN(Loc l, resolve(path, true));
  PELMAR_ASSIGN(Fd f, openForReading(l, path, &st));
  op.entry = diskEntry(l.clean, st);
  op.reader =
      std::make_unique<base::FdReader>(std::move(f), [shown = l.joined](int e) { return OSError(e, "read", shown); });
  return op;
}

Result<base::Fd> Disk::OpenFD(std::string_view path, struct stat* st) {
  struct stat own {};
  if (!st) st = &own;
  PELMAR_ASSIGN(std::string clean, Clean(path));
  if (Fd f = directFile(openDirect(clean, internal::ReadNoWaitFlags()), st)) return f;
  PELMAR_ASSIGN(Loc l, resolve(path, true));
  return openForReading(l, path, st);
}

Result<std::shared_ptr<const Fd>> Disk::OpenShared(std::string_view path, struct stat* st) {
  PELMAR_ASSIGN(std::string clean, Clean(path));
  return OpenSharedCleaned(clean, st);
}

Result<std::shared_ptr<const Fd>> Disk::OpenSharedCleaned(const std::string& clean, struct stat* st) {
  // A listed name may stand for another name on disk; OpenFD handles it.
  if (!clean.empty() && clean.find('%') == std::string::npos && !kept_->off.load(std::memory_order_relaxed)) {
    internal::OpenFiles& files = internal::OpenFiles::Shared();
    for (int tries = 0; tries < 2; ++tries) {
      const int root = keptRoot();
      if (root < 0) break;
      if (auto f = files.Find(serial_, root, clean, st)) return f;
      std::shared_ptr<const Fd> f;
      auto kept = files.Keep(serial_, root, root_, clean, &f, st);
      if (kept == internal::OpenFiles::Kept::kKept) return f;
      if (kept != internal::OpenFiles::Kept::kRootMoved) break;
      // The root's path names another folder now: the root is opened
      // again, as if its check were due.
      recheckRoot();
    }
  }
  PELMAR_ASSIGN(Fd f, OpenFD(clean, st));
  return std::make_shared<const Fd>(std::move(f));
}

Result<Entry> Disk::Write(const base::Context& ctx, std::string_view path, Reader& r, int64_t, const Cond& cond) {
  PELMAR_ASSIGN(Loc l, resolve(path, false));
  if (l.clean.empty()) return i18n::KindErrorf(Kind::kInvalid, "要给文件路径", "A file path is required");
  PELMAR_ASSIGN(Fd root, openRoot(l));
  int made = 0;
  PELMAR_ASSIGN(Fd parent, makeParent(root.get(), l, path, &made));
  // A failed write leaves no folder it made behind.
  auto unmake = [&](Error e) -> Error {
    parent = Fd();
    internal::RemoveMadeBeneath(root.get(), l.parentRel, made);
    return e;
  };

  // The new content goes into a temporary file beside the target, so the
  // final rename stays on one volume; any failure from here deletes it. It
  // stays locked while it exists, so a sweep of leftovers never takes it.
  std::string tmp;
  Fd out;
  for (int tries = 0; tries < 10 && !out.ok(); ++tries) {
    tmp = std::string(kWritePrefix) + randomDigits();
    int fd = ::openat(parent.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
      out = Fd(fd);
    else if (errno != EEXIST)
      return unmake(OSError(errno, "open", parentOf(l.joined) + "/" + tmp));
  }
  if (!out.ok()) return unmake(OSError(EEXIST, "open", parentOf(l.joined) + "/" + tmp));
  (void)::flock(out.get(), LOCK_EX);  // a new file: never waits; without locks a sweep only goes by age
  const std::string shownTmp = parentOf(l.joined) + "/" + tmp;
  auto fail = [&](Error e) -> Error {
    out = Fd();
    ::unlinkat(parent.get(), tmp.c_str(), 0);
    return unmake(std::move(e));
  };

  if (Status st = fillFile(ctx, r, out.get(), shownTmp); !st.ok()) return fail(st.error());
  if (::fchmod(out.get(), 0644) != 0) return fail(OSError(errno, "chmod", shownTmp));
  if (int64_t fixed = gFixedWriteTime.load()) {
    struct timespec ts[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(fixed / 1000000000), static_cast<long>(fixed % 1000000000)}};
    if (::futimens(out.get(), ts) != 0) return fail(OSError(errno, "chtimes", shownTmp));
  }
  if (::fsync(out.get()) != 0) return fail(OSError(errno, "sync", shownTmp));

  std::lock_guard<std::mutex> g(*mu_);
  Result<Entry> cur = statTarget(root.get(), parent.get(), l, path);
  Status ok = CheckCond(cond, [&] { return cur; });
  if (!ok.ok()) return fail(ok.error());
  if (!cur.ok() && !base::Is(cur.error(), ErrNotExist())) return fail(cur.error());

  struct stat st {};
  if (::fstat(out.get(), &st) != 0) return fail(OSError(errno, "stat", shownTmp));
  // Successive versions of a file must never share a tag, or a writer holding
  // an old one would win. Within the file system's time granularity the new
  // file can carry the same time as the one it replaces (or an earlier one,
  // so an older tag could come back): move its time just past the old one.
  if (cur.ok() && !cur->Dir) {
    using namespace std::chrono_literals;
    const Time old = cur->MTime;
    Time now = mtimeOf(st);
    if (now <= old && old - now <= std::chrono::seconds(2)) {
      for (std::chrono::nanoseconds d :
           {std::chrono::nanoseconds(1ns), std::chrono::nanoseconds(1us), std::chrono::nanoseconds(1ms),
            std::chrono::nanoseconds(1s), std::chrono::nanoseconds(2s)}) {
        auto t = std::chrono::duration_cast<std::chrono::nanoseconds>(old.time_since_epoch()) + d;
        struct timespec ts[2];
        ts[0].tv_sec = 0;
        ts[0].tv_nsec = UTIME_OMIT;
        ts[1].tv_sec = static_cast<time_t>(t.count() / 1000000000);
        ts[1].tv_nsec = static_cast<long>(t.count() % 1000000000);
        if (::futimens(out.get(), ts) != 0) return fail(OSError(errno, "chtimes", shownTmp));
        if (::fstat(out.get(), &st) != 0) return fail(OSError(errno, "stat", shownTmp));
        if (mtimeOf(st) > old) break;
      }
    }
  }
  if (::renameat(parent.get(), tmp.c_str(), parent.get(), l.name.c_str()) != 0)
    return fail(OSError(errno, "rename", l.joined));
  return diskEntry(l.clean, st);
}

Status Disk::Remove(const base::Context&, std::string_view path, const Cond& cond) {
  PELMAR_ASSIGN(Loc l, resolve(path, true));
  if (l.clean.empty())
    return i18n::KindErrorf(Kind::kRefused, "不能删整个工作目录", "Can't delete the whole work folder");
  PELMAR_ASSIGN(Fd root, openRoot(l));
  PELMAR_ASSIGN(Fd parent, openParent(root.get(), l, path));
  std::lock_guard<std::mutex> g(*mu_);
  PELMAR_TRY(CheckCond(cond, [&] { return statTarget(root.get(), parent.get(), l, path); }));
  if (::unlinkat(parent.get(), l.name.c_str(), 0) == 0) return {};
  if (errno != EISDIR) return OSError(errno, "remove", l.joined);
  if (::unlinkat(parent.get(), l.name.c_str(), AT_REMOVEDIR) != 0) return OSError(errno, "remove", l.joined);
  return {};
}

Status Disk::Move(const base::Context&, std::string_view from, std::string_view to) {
  PELMAR_ASSIGN(Loc src, resolve(from, true));
  if (src.clean.empty())
    return i18n::KindErrorf(Kind::kRefused, "不能挪整个工作目录", "Can't move the whole work folder");
  PELMAR_ASSIGN(Loc dst, resolve(to, false));
  if (dst.clean.empty()) return ErrExist();
  PELMAR_TRY(CheckMoveTarget(src.clean, dst.clean));
  PELMAR_ASSIGN(Fd root, openRoot(src));
  PELMAR_TRY(targetFree(root, dst, to));
  PELMAR_ASSIGN(Fd fromParent, openParent(root.get(), src, from));
  PELMAR_ASSIGN(Fd toParent, makeParent(root.get(), dst, to));
  // Never replaces what another writer put at the target meanwhile.
  int rc = internal::RenameNoReplace(fromParent.get(), src.name, toParent.get(), dst.name);
  if (rc == -EEXIST) return ErrExist();
  if (rc < 0) return OSError(-rc, "rename", src.joined);
  return {};
}

Status Disk::Copy(const base::Context&, std::string_view from, std::string_view to) {
  PELMAR_ASSIGN(Loc src, resolve(from, true));
  PELMAR_ASSIGN(Loc dst, resolve(to, false));
  if (dst.clean.empty()) return ErrExist();
  PELMAR_ASSIGN(Fd root, openRoot(src));
  PELMAR_TRY(targetFree(root, dst, to));
  struct stat st {};
  PELMAR_ASSIGN(Fd inFd, openNoWait(src, from, &st));
  int in = inFd.get();
  PELMAR_ASSIGN(Fd toParent, makeParent(root.get(), dst, to));
  const char* where = "";
  int rc = internal::CopyInto(in, toParent.get(), dst.name, &where);
  if (rc == -EISDIR)
    return i18n::KindErrorf(Kind::kInvalid, "只能复制文件，不能复制目录", "Only files can be copied, not folders");
  if (rc == -EEXIST) return ErrExist();
  if (rc < 0) return OSError(-rc, where, std::string(where) == "read" ? src.joined : dst.joined);
  return {};
}

Status Disk::Mkdir(const base::Context&, std::string_view path) {
  PELMAR_ASSIGN(Loc l, resolve(path, false));
  if (l.clean.empty()) return {};
  PELMAR_ASSIGN(Fd root, openRoot(l));
  std::string rel = l.parentRel.empty() ? l.name : l.parentRel + "/" + l.name;
  int fd = internal::MkdirAllBeneath(root.get(), rel);
  if (fd < 0) return useError(fd, "mkdir", l.joined, path);
  Fd f(fd);
  return {};
}

Status Disk::Trash(const base::Context&, std::string_view path) {
  PELMAR_ASSIGN(Loc l, resolve(path, true));
  if (l.clean.empty())
    return i18n::KindErrorf(Kind::kRefused, "不能删整个工作目录", "Can't delete the whole work folder");
  PELMAR_ASSIGN(Fd root, openRoot(l));
  std::string hook = TrashDir ? TrashDir() : std::string();
  Fd trash;
  if (!hook.empty()) {
    PELMAR_TRY(base::MkdirAll(hook, 0755));
    int fd = ::open(hook.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return OSError(errno, "open", hook);
    trash = Fd(fd);
  } else {
    int fd = internal::MkdirAllBeneath(root.get(), ".trash");
    if (fd < 0) return useError(fd, "mkdir", root_ + "/.trash", path);
    trash = Fd(fd);
  }
  PELMAR_ASSIGN(Fd parent, openParent(root.get(), l, path));
  struct stat st {};
  if (::fstatat(parent.get(), l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return OSError(errno, "lstat", l.joined);
  bool isDir = S_ISDIR(st.st_mode);

  // The plain name first, then the time-stamped one; an earlier trashed item
  // is never replaced.
  std::string target = l.name;
  if (::fstatat(trash.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) target = stampedName(l.name, isDir, 1);
  for (int n = 1;; ++n) {
    int rc = internal::RenameNoReplace(parent.get(), l.name, trash.get(), target);
    if (rc == 0) return {};
    if (rc != -EEXIST || n >= 1000) return OSError(-rc, "rename", l.joined);
    target = stampedName(l.name, isDir, n + 1);
  }
}

Result<std::string> Disk::Local(const base::Context&, std::string_view path) { return Path(path, true); }

Result<std::string> Disk::PresignGet(const base::Context&, std::string_view, std::chrono::seconds) {
  return ErrUnsupported();
}

Result<Presigned> Disk::PresignPut(const base::Context&, std::string_view, std::chrono::seconds, const Cond&) {
  return ErrUnsupported();
}

}  // namespace pelmar::workfs
