/*
 * Answers a request with a regular file, given by path or as an open descriptor. Both ways end in
 * serveFD, which takes size and time from the descriptor and lets http::serveSized pull the
 * content by offset.
 */
#include "server/work/file_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "http/content.h"

namespace pelmar::server {

namespace {

using Clock = std::chrono::system_clock;

class fdCloser {
 public:
  explicit fdCloser(int fd) : fd_(fd) {}
  ~fdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdCloser(const fdCloser&) = delete;
  fdCloser& operator=(const fdCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

void serveFile(http::ResponseWriter& w, const http::Request& r, const std::string& diskPath, std::string_view name) {
  int fd = ::open(diskPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return http::Error(w, "404 page not found", 404);
    return http::Error(w, "500 Internal Server Error", 500);
  }
  fdCloser closer(fd);
  serveFD(w, r, fd, name);
}

void serveFD(http::ResponseWriter& w, const http::Request& r, int fd, std::string_view name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return http::Error(w, "500 Internal Server Error", 500);
  // Opening a folder read-only succeeds, so folders are turned away here and not by the open.
  if (!S_ISREG(st.st_mode)) return http::Error(w, "404 page not found", 404);
  const Clock::time_point modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  http::serveSized(w, r, name, modTime, static_cast<int64_t>(st.st_size), [fd](int64_t off, char* buf, size_t n) {
    // A read interrupted by a signal is repeated; other results, 0 at the end and -1 on failure
    // included, go to serveSized. The descriptor stays the caller's to close.
    for (;;) {
      ssize_t k = ::pread(fd, buf, n, off);
      if (k < 0 && errno == EINTR) continue;
      return static_cast<int64_t>(k);
    }
  });
}

}  // namespace pelmar::server
