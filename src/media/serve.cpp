/*
 * Gives out tokens for paths and serves files through an open descriptor. Remember files a path
 * under its token and PathOf finds it again; Open turns a path into an OpenFile whose size and
 * time are read from the descriptor, and Serve answers from that same descriptor. Serve only
 * borrows it, so the OpenFile must outlive the reads.
 */
#include "media/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/codec.h"
#include "base/format.h"
#include "base/io.h"
#include "http/content.h"
#include "media/paths.h"

namespace pelmar::media {

using Clock = std::chrono::system_clock;

std::string MediaToken(std::string_view key, std::string_view path) {
  // The cut is made on raw bytes before encoding: 16 bytes become the 32 hex digits.
  return base::HexEncode(base::HMAC(base::Digest::kSHA256, key, path).substr(0, 16));
}

std::string Tokens::Remember(const std::string& path) {
  // key_ never changes, so the hashing can stay outside the lock.
  std::string token = MediaToken(key_, path);
  std::lock_guard<std::mutex> lock(mu_);
  paths_[token] = path;
  return token;
}

std::string Tokens::PathOf(std::string_view token) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = paths_.find(token);
  return it == paths_.end() ? "" : it->second;
}

base::Result<OpenFile> Open(const std::string& path, const std::vector<std::string>& roots) {
  // Without O_NONBLOCK, opening a named pipe that has no writer would hang here before fstat could
  // refuse it. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::NotExist(base::Format("open %s: %s", path, std::strerror(errno)));
  OpenFile f;
  f.fd = base::Fd(fd);
  f.path = path;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return base::NotExist("not a regular file: " + path);
  // An empty list means no folder check at all, unlike Inside, which answers false for one.
  if (!roots.empty()) {
    // The file that was opened, not the name: a link swapped in after a
    // check of the name cannot lead outside.
    char real[4096];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), real, sizeof real - 1);
    // readlink writes no terminating zero, so n sets the length. A failed read is refused like a
    // file outside.
    if (n <= 0 || !Inside(std::string(real, static_cast<size_t>(n)), roots)) return ErrOutside(path);
  }
  // The nanoseconds are kept because Serve builds the ETag from them, which tells apart two
  // versions of equal size written within one second.
  f.size = static_cast<int64_t>(st.st_size);
  f.modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return f;
}

void Serve(http::ResponseWriter& w, const http::Request& r, const OpenFile& f) {
  int fd = f.fd.get();
  // A weak validator of the version on disk, so that If-None-Match works
  // beside If-Modified-Since.
  if (!w.header().Has("ETag"))
    w.header().Set(
        "ETag",
        base::Format("W/\"%x-%x\"", f.size,
                     static_cast<int64_t>(
                         std::chrono::duration_cast<std::chrono::nanoseconds>(f.modTime.time_since_epoch()).count())));
  if (!w.header().Has("Content-Type")) {
    if (std::string type = TypeOf(f.path); !type.empty()) w.header().Set("Content-Type", type);
  }
  // Every read names its own offset, so a range needs no seek. A failed read is passed on as -1,
  // which cannot be mistaken for a byte count.
  http::serveSized(w, r, f.path, f.modTime, f.size, [fd](int64_t off, char* buf, size_t n) {
    auto k = base::ReadAt(fd, buf, n, off);
    return k.ok() ? static_cast<int64_t>(*k) : int64_t{-1};
  });
}

void NotFound(http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); }

}  // namespace pelmar::media
