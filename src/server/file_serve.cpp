/*
 * Answers an HTTP request with one regular file from disk, honouring conditional headers, byte
 * ranges and HEAD. serveFile opens a path and hands the descriptor to serveFD, which works from a
 * single fstat: the size and modification time read there drive the preconditions, the range and
 * the headers. Preconditions are settled before a type or range is worked out, and headers are set
 * before WriteHeader sends them. An ETag counts only if the caller has put it in the response
 * headers beforehand.
 */
#include "server/file_serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <vector>

#include "base/format.h"
#include "server/content.h"
#include "workfs/fs.h"

namespace pelmar::server {

namespace {

using Clock = std::chrono::system_clock;

// Owns one descriptor and closes it on every way out of the scope. Copying is deleted because two
// owners would close the same number twice, possibly hitting a file opened in between.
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

std::optional<Clock::time_point> parseHTTPDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The three date forms of HTTP. A layout counts only if strptime consumes the whole text, so
  // trailing characters make it fail.
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), layout, &tm);
    if (end && *end == '\0') return Clock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

// HTTP dates carry whole seconds, file times finer ones. Without the cut, a file changed at
// 10:00:00.7 would look newer than the 10:00:00 the client was given in Last-Modified, and would
// not count as unmodified.
Clock::time_point seconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Browsers' sniffing in brief: markup, text, or opaque bytes.
std::string sniff(std::string_view head) {
  size_t i = head.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos) {
    // Fourteen characters hold the longest tag in the list, "<!doctype html".
    std::string lead = base::ToLower(head.substr(i, 14));
    for (const char* tag : {"<!doctype html", "<html", "<head", "<body", "<script", "<div", "<p>"})
      if (base::HasPrefix(lead, tag)) return "text/html; charset=utf-8";
    if (base::HasPrefix(head.substr(i), "%PDF-")) return "application/pdf";
  }
  if (base::HasPrefix(head, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (base::HasPrefix(head, "\xff\xd8\xff")) return "image/jpeg";
  if (base::HasPrefix(head, "GIF87a") || base::HasPrefix(head, "GIF89a")) return "image/gif";
  // Bytes from 0x80 up pass, so UTF-8 stays text, and so does an empty head.
  for (unsigned char c : head)
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

bool etagMatch(const std::string& list, const std::string& etag, bool weak) {
  if (etag.empty()) return false;
  auto strip = [&](std::string t) {
    t = base::TrimSpace(t);
    if (weak && base::HasPrefix(t, "W/")) t = t.substr(2);
    return t;
  };
  std::string want = strip(etag);
  // Strong comparison refuses weak tags: W/"a" does not even match itself. Weak comparison strips
  // the mark on both sides, so W/"a" equals "a".
  if (!weak && base::HasPrefix(want, "W/")) return false;
  for (const std::string& one : base::Split(list, ",")) {
    std::string t = strip(one);
    if (t == "*" || t == want) return true;
  }
  return false;
}

// One range "bytes=a-b", "bytes=a-" or "bytes=-n" over size bytes; false when
// it cannot be satisfied; *whole when it is to be ignored.
bool parseRange(const std::string& h, int64_t size, int64_t* start, int64_t* len, bool* whole) {
  *whole = false;
  if (!base::HasPrefix(h, "bytes=")) {
    *whole = true;
    return true;
  }
  std::string spec = base::TrimSpace(h.substr(6));
  if (spec.find(',') != std::string::npos) {
    *whole = true;
    return true;
  }
  size_t dash = spec.find('-');
  if (dash == std::string::npos) return false;
  std::string a = base::TrimSpace(spec.substr(0, dash)), b = base::TrimSpace(spec.substr(dash + 1));
  auto num = [](const std::string& t, int64_t* out) {
    // Eighteen digits stay below the int64_t limit, so stoll cannot overflow.
    if (t.empty() || t.size() > 18) return false;
    for (char c : t)
      if (c < '0' || c > '9') return false;
    *out = std::stoll(t);
    return true;
  };
  int64_t x = 0, y = 0;
  if (a.empty()) {
    if (!num(b, &y) || y == 0) return false;
    // A suffix longer than the file means all of it. Over 1000 bytes, "-200" gives start 800 and
    // length 200, "-5000" gives 0 and 1000.
    if (y > size) y = size;
    *start = size - y;
    *len = y;
    return size > 0;
  }
  if (!num(a, &x) || x >= size) return false;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!num(b, &y) || y < x) return false;
    // An end past the file is cut, not refused: "900-2000" over 1000 bytes becomes 900 to 999,
    // length 100.
    if (y >= size) y = size - 1;
  }
  *start = x;
  *len = y - x + 1;
  return true;
}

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

// Borrows fd: the caller still has to close it. Reading with pread leaves its file offset alone.
void serveFD(http::ResponseWriter& w, const http::Request& r, int fd, std::string_view name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return http::Error(w, "500 Internal Server Error", 500);
  if (!S_ISREG(st.st_mode)) return http::Error(w, "404 page not found", 404);
  const int64_t size = static_cast<int64_t>(st.st_size);
  const Clock::time_point modTime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));

  const bool get = r.method == "GET" || r.method == "HEAD";
  const std::string etag = w.header().Get("ETag");

  // Preconditions that fail the request.
  if (std::string im = r.header.Get("If-Match"); !im.empty()) {
    if (!etagMatch(im, etag, false)) return w.WriteHeader(412);
  } else if (auto t = parseHTTPDate(r.header.Get("If-Unmodified-Since")); t && seconds(modTime) > *t) {
    return w.WriteHeader(412);
  }
  // Preconditions that make the answer "not modified".
  bool notModified = false;
  // When If-None-Match is present, If-Modified-Since is not looked at, even if no tag matches.
  if (std::string inm = r.header.Get("If-None-Match"); !inm.empty()) {
    if (etagMatch(inm, etag, true)) {
      if (!get) return w.WriteHeader(412);
      notModified = true;
    }
  } else if (get) {
    if (auto t = parseHTTPDate(r.header.Get("If-Modified-Since")); t && seconds(modTime) <= *t) notModified = true;
  }
  if (seconds(modTime).time_since_epoch().count() > 0) w.header().Set("Last-Modified", httpDate(modTime));
  if (notModified) {
    w.header().Del("Content-Type");
    w.header().Del("Content-Length");
    return w.WriteHeader(304);
  }

  // Serves both for sniffing and for copying. At least one byte, so that an empty file still has a
  // buffer, and at most 256 KiB, whatever the file's size.
  std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), 256 * 1024)));
  if (!w.header().Has("Content-Type")) {
    std::string type = workfs::mimeOf(name);
    if (type.empty()) {
      ssize_t n = ::pread(fd, buf.data(), std::min<size_t>(buf.size(), 512), 0);
      type = sniff(std::string_view(buf.data(), n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.header().Set("Content-Type", type);
  }
  w.header().Set("Accept-Ranges", "bytes");

  // A range, unless If-Range names another version.
  int64_t start = 0, len = size;
  int status = 200;
  std::string range = r.header.Get("Range");
  if (get && !range.empty()) {
    bool useRange = true;
    if (std::string ir = r.header.Get("If-Range"); !ir.empty()) {
      if (ir.front() == '"' || base::HasPrefix(ir, "W/")) {
        useRange = etagMatch(ir, etag, false);
      } else {
        auto t = parseHTTPDate(ir);
        // The date must be equal, not merely later. An unreadable date gives false, and the whole
        // file is sent with 200.
        useRange = t && seconds(modTime) == *t;
      }
    }
    if (useRange) {
      bool whole = false;
      if (!parseRange(range, size, &start, &len, &whole)) {
        w.header().Set("Content-Range", base::Format("bytes */%d", size));
        http::Error(w, "invalid range: failed to overlap", 416);
        return;
      }
      if (whole) {
        start = 0;
        len = size;
      } else {
        status = 206;
        // The end is inclusive: start 800 and length 200 of 1000 bytes read "bytes 800-999/1000".
        w.header().Set("Content-Range", base::Format("bytes %d-%d/%d", start, start + len - 1, size));
      }
    }
  }
  w.header().Set("Content-Length", std::to_string(len));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;

  // The bytes, piece by piece; a file that shrank meanwhile ends the answer
  // early, and the client sees the short body against its Content-Length.
  int64_t off = start, left = len;
  // Bounded by left, so a file that grew since fstat never exceeds Content-Length. 600 KiB go out
  // as 256, 256 and 88.
  while (left > 0) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))),
                        off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;  // the client has gone
    off += n;
    left -= n;
  }
}

}  // namespace pelmar::server
