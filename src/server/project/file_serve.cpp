/*
 * Answers a request with a regular file read from disk piece by piece. The three functions form a
 * chain: the path form opens the file, the descriptor form reads its status, and the last form
 * checks its type and hands size, time and a read callback to http::serveSized. Each step answers
 * its own failures and ends there.
 */
#include "server/project/file_serve.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/fd.h"
#include "base/io.h"
#include "http/content.h"

namespace pelmar::server {

namespace {

using Clock = std::chrono::system_clock;

}  // namespace

void serveFile(http::ResponseWriter& w, const http::Request& r, const std::string& diskPath, std::string_view name) {
  int fd = ::open(diskPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return http::Error(w, "404 page not found", 404);
    return http::Error(w, "500 Internal Server Error", 500);
  }
  // serveFD leaves the descriptor open, so it is owned here until the answer is done.
  base::Fd owned(fd);
  serveFD(w, r, fd, name);
}

void serveFD(http::ResponseWriter& w, const http::Request& r, int fd, std::string_view name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return http::Error(w, "500 Internal Server Error", 500);
  serveFD(w, r, fd, st, name);
}

void serveFD(http::ResponseWriter& w, const http::Request& r, int fd, const struct stat& st, std::string_view name) {
  // A folder opens without error under O_RDONLY, so it is turned away here and not at the open.
  if (!S_ISREG(st.st_mode)) return http::Error(w, "404 page not found", 404);
  const Clock::time_point modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  http::serveSized(w, r, name, modTime, static_cast<int64_t>(st.st_size), [fd](int64_t off, char* buf, size_t n) {
    auto k = base::ReadAt(fd, buf, n, off);
    return k.ok() ? static_cast<int64_t>(*k) : int64_t{-1};
  });
}

}  // namespace pelmar::server
