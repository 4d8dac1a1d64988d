/*
 * Answers requests for content of known size, with conditional requests, single byte ranges and a
 * Content-Type found from the name or the first bytes, and maps between file extensions and media
 * types. serveContent wraps bytes in memory as a reader and passes them to serveSized, which
 * checks preconditions, settles the headers, picks the range and then copies the body through one
 * buffer. The caller sets ETag, and Content-Type if it knows it, on the writer beforehand, since
 * serveSized reads both from there. Two type tables, one built in and one read from the system,
 * are built on first use and kept until the process ends.
 */
#include "http/content.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "http/sniff.h"

namespace pelmar::http {

namespace {

using Clock = std::chrono::system_clock;

// Types by extension: the common document, image, audio, video, archive and
// web types. Text types carry the charset the way browsers and object stores
// expect it.
const std::unordered_map<std::string_view, std::string_view>& mimeTable() {
  // Allocated once and not freed, so views into it stay valid even while other static objects are
  // destroyed. Keys are lower case with their dot, the form ExtensionOf gives.
  static const auto* table = new std::unordered_map<std::string_view, std::string_view>{
      // web and text
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".tsv", "text/tab-separated-values; charset=utf-8"},
      {".ics", "text/calendar; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
      {".wasm", "application/wasm"},
      // documents
      {".pdf", "application/pdf"},
      {".rtf", "application/rtf"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".epub", "application/epub+zip"},
      // images
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".heic", "image/heic"},
      // audio
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".flac", "audio/flac"},
      {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},
      {".opus", "audio/opus"},
      // video
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".avi", "video/x-msvideo"},
      {".mkv", "video/x-matroska"},
      {".ogv", "video/ogg"},
      // archives
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".bz2", "application/x-bzip2"},
      {".xz", "application/x-xz"},
      {".7z", "application/x-7z-compressed"},
      {".rar", "application/vnd.rar"},
      // fonts
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      // bytes of no particular kind, by their name
      {".bin", "application/octet-stream"},
  };
  return *table;
}

std::optional<Clock::time_point> parseHTTPDate(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The three date forms HTTP recipients accept: the current one, the older one with a two-digit
  // year, and that of C's asctime.
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    // Cleared for each layout, since a failed attempt may have filled some of the fields.
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), layout, &tm);
    // The layout must use up the whole text, so trailing characters make it fail. timegm reads the
    // fields as UTC, where mktime would apply the local zone.
    if (end && *end == '\0') return Clock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

// Whole seconds: HTTP dates carry no fraction.
Clock::time_point seconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

// An entity tag list matches the tag (weak comparison when weak is true).
bool etagMatch(const std::string& list, const std::string& etag, bool weak) {
  if (etag.empty()) return false;
  auto strip = [&](std::string t) {
    t = base::TrimSpace(t);
    // Weak comparison drops the W/ mark on both sides, so W/"a" equals "a". In strong comparison
    // the mark stays, and a listed W/"a" cannot equal the unmarked tag wanted.
    if (weak && base::HasPrefix(t, "W/")) t = t.substr(2);
    return t;
  };
  std::string want = strip(etag);
  if (!weak && base::HasPrefix(want, "W/")) return false;
  for (const std::string& one : base::Split(list, ",")) {
    std::string t = strip(one);
    if (t == "*" || t == want) return true;
  }
  return false;
}

// A single range "bytes=a-b", "bytes=a-" or "bytes=-n" over size bytes.
// Returns false when the header cannot be satisfied; sets *whole when it is
// to be ignored (several ranges, a unit other than bytes).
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
    // Eighteen digits stay below the int64_t limit of about 9.2e18, so stoll cannot overflow.
    // Signs and blanks inside the number are refused by the digit check.
    if (t.empty() || t.size() > 18) return false;
    for (char c : t)
      if (c < '0' || c > '9') return false;
    *out = std::stoll(t);
    return true;
  };
  int64_t x = 0, y = 0;
  // A suffix range counts from the end: "bytes=-200" over 1000 bytes gives start 800 and length
  // 200. A suffix longer than the source takes all of it, and an empty source has nothing to give.
  if (a.empty()) {
    if (!num(b, &y) || y == 0) return false;
    if (y > size) y = size;
    *start = size - y;
    *len = y;
    return size > 0;
  }
  // A start at or past the end fails, which also covers every start when the size is 0.
  if (!num(a, &x) || x >= size) return false;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!num(b, &y) || y < x) return false;
    // An end past the source is cut to the last byte: "bytes=900-1999" over 1000 bytes becomes 900
    // to 999, a length of 100.
    if (y >= size) y = size - 1;
  }
  *start = x;
  *len = y - x + 1;
  return true;
}

}  // namespace

namespace {

// httpDate written into buf (room for 48 bytes); gives the text.
std::string_view formatHTTPDate(char* buf, Clock::time_point t) {
  // Names from tables, not strftime: %a and %b follow the locale. Worked out
  // here rather than by gmtime_r, which takes the time-zone lock that every
  // thread shares, and written without printf: answers carry one or two.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  // Whole seconds as time_t counts them (towards zero).
  const int64_t secs = duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t days = secs / 86400, rest = secs % 86400;
  // Division rounds towards zero, so times before 1970 leave a negative rest; borrowing a day
  // mends that. For -1 second, days 0 and rest -1 become days -1 and rest 86399, which is 23:59:59
  // on 31 December 1969.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  const unsigned wday = weekday{sys_days{std::chrono::days{days}}}.c_encoding();
  const int hour = static_cast<int>(rest / 3600), minute = static_cast<int>(rest / 60 % 60),
            second = static_cast<int>(rest % 60);
  // The fixed layout below has room for exactly four year digits, so other years go through
  // snprintf. It returns the length it would have needed, hence the clamp to what the buffer can
  // hold.
  if (year < 0 || year > 9999) {
    int n = std::snprintf(buf, 48, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wday], static_cast<unsigned>(ymd.day()),
                          kMonths[static_cast<unsigned>(ymd.month()) - 1], year, hour, minute, second);
    return std::string_view(buf, static_cast<size_t>(std::clamp(n, 0, 47)));
  }
  // Writes exactly two digits, so v must lie between 0 and 99.
  auto two = [](char* at, int v) {
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(buf, kDays[wday], 3);
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, static_cast<int>(static_cast<unsigned>(ymd.day())));
  buf[7] = ' ';
  std::memcpy(buf + 8, kMonths[static_cast<unsigned>(ymd.month()) - 1], 3);
  buf[11] = ' ';
  // The year goes out in two halves: 2024 is written as 20 and then 24.
  two(buf + 12, year / 100);
  two(buf + 14, year % 100);
  buf[16] = ' ';
  two(buf + 17, hour);
  buf[19] = ':';
  two(buf + 20, minute);
  buf[22] = ':';
  two(buf + 23, second);
  std::memcpy(buf + 25, " GMT", 4);
  // 25 characters and the four of " GMT" make 29. No terminating zero is written, so the text is
  // usable only through the returned view, while buf lives.
  return std::string_view(buf, 29);
}

}  // namespace

std::string httpDate(Clock::time_point t) {
  char buf[48];
  return std::string(formatHTTPDate(buf, t));
}

namespace {

// The system's MIME table (/etc/mime.types: "type ext1 ext2 ..."), read
// once; empty without one.
struct systemTable {
  std::unordered_map<std::string, std::string> extensions;  // type -> its first extension
  std::unordered_map<std::string, std::string> types;       // extension -> the first type listing it
};
const systemTable& systemMimes() {
  // Initialising a local static is thread-safe, so concurrent first callers wait for a single read
  // of the file. Later changes to the file are not seen.
  static const auto* table = [] {
    auto* t = new systemTable();
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string type, ext;
      if (!(fields >> type)) continue;
      type = base::ToLower(type);
      bool first = true;
      while (fields >> ext) {
        ext = "." + base::ToLower(ext);
        // emplace keeps an entry that already exists, so the earliest line wins for a repeated
        // type, and likewise below for a repeated extension. A type listed without extensions gets
        // no entry.
        if (first) t->extensions.emplace(type, ext);
        first = false;
        t->types.emplace(ext, type);
      }
    }
    return t;
  }();
  return *table;
}

}  // namespace

// Gives the last extension in lower case with its dot: "a/B.tar.GZ" gives ".gz". The directory
// part is cut off first, so the dot in "v1.2/readme" does not count. A name that is all extension,
// such as ".profile", is returned whole.
std::string ExtensionOf(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(last.substr(dot));
}

namespace {

// MimeOf's answer as the table holds it.
std::string_view mimeView(std::string_view path) {
  std::string ext = ExtensionOf(path);
  if (ext.empty()) return {};
  const auto& table = mimeTable();
  auto it = table.find(ext);
  // The view points at a string literal in the table, so it outlives both ext and the path.
  return it == table.end() ? std::string_view() : it->second;
}

}  // namespace

std::string MimeOf(std::string_view path) { return std::string(mimeView(path)); }

// Consults the system's table alone, with no fall-back to the built-in one that MimeOf uses.
std::string SystemMimeOf(std::string_view path) {
  std::string ext = ExtensionOf(path);
  if (ext.empty()) return "";
  auto it = systemMimes().types.find(ext);
  return it == systemMimes().types.end() ? "" : it->second;
}

std::string ExtensionFor(std::string_view mimeType) {
  // Drops parameters and case, so "Text/HTML; charset=utf-8" compares as "text/html". Without a
  // semicolon, substr gets npos and takes the whole text.
  auto bare = [](std::string_view t) {
    size_t semi = t.find(';');
    return base::ToLower(base::TrimSpace(t.substr(0, semi)));
  };
  const std::string want = bare(mimeType);
  if (want.empty()) return "";
  const auto& system = systemMimes().extensions;
  // The system's choice comes first, so the answer for a type may differ between machines.
  if (auto it = system.find(want); it != system.end()) return it->second;
  // The table has no fixed order, so the alphabetically smallest extension is taken to make the
  // result repeatable: image/jpeg gives ".jpeg" rather than ".jpg".
  std::string best;
  for (const auto& [ext, type] : mimeTable())
    if (bare(type) == want && (best.empty() || ext < best)) best = std::string(ext);
  return best;
}

// Everything that changes headers or status is settled before WriteHeader, and the body follows.
// size is taken as given, and readAt must report the number of bytes it stored, with zero or less
// ending the copy.
void serveSized(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                std::optional<Clock::time_point> modTime, int64_t size, const ReadAt& readAt) {
  const bool get = r.method == "GET" || r.method == "HEAD";
  const std::string etag = w.header().Get("ETag");

  // Preconditions that fail the request.
  if (std::string im = r.header.Get("If-Match"); !im.empty()) {
    if (!etagMatch(im, etag, false)) return w.WriteHeader(412);
  } else if (modTime) {
    // This date is looked at only without If-Match, which takes precedence. The modification time
    // is cut to whole seconds, or a file changed at 12:00:00.7 would seem newer than its own
    // Last-Modified of 12:00:00.
    if (auto t = parseHTTPDate(r.header.Get("If-Unmodified-Since")); t && seconds(*modTime) > *t)
      return w.WriteHeader(412);
  }
  // Preconditions that make the answer "not modified".
  bool notModified = false;
  if (std::string inm = r.header.Get("If-None-Match"); !inm.empty()) {
    if (etagMatch(inm, etag, true)) {
      // For methods other than GET and HEAD a matching tag means the precondition failed, so they
      // get 412 and not 304.
      if (!get) return w.WriteHeader(412);
      notModified = true;
    }
  } else if (get && modTime) {
    // Reached only without If-None-Match: a tag that did not match must not be overruled by a date
    // that does.
    if (auto t = parseHTTPDate(r.header.Get("If-Modified-Since")); t && seconds(*modTime) <= *t) notModified = true;
  }
  // A time at or before the start of 1970 is not sent as a date. Setting the header ahead of the
  // 304 below lets that answer carry it too.
  if (modTime && seconds(*modTime).time_since_epoch().count() > 0) {
    char date[48];
    w.header().Set("Last-Modified", formatHTTPDate(date, *modTime));
  }
  if (notModified) {
    w.header().Del("Content-Type");
    w.header().Del("Content-Length");
    return w.WriteHeader(304);
  }

  // The copy buffer: on the stack for a small source, else up to 256 KiB.
  const size_t room = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), 256 * 1024));
  char onStack[8192];
  std::unique_ptr<char[]> onHeap;
  // new char[] leaves the bytes unset, which saves clearing up to 256 KiB that the reads
  // overwrite.
  if (room > sizeof onStack) onHeap.reset(new char[room]);
  const std::span<char> buf(onHeap ? onHeap.get() : onStack, room);
  // Bytes of the source from its start that buf already holds: a source that
  // fits in buf is read once, for sniffing and for the body.
  size_t held = 0;
  if (!w.header().Has("Content-Type")) {
    std::string_view type = mimeView(name);
    // Declared outside the inner block because type may become a view of it and is still used
    // after that block.
    std::string sniffed;
    if (type.empty()) {
      bool whole = size <= static_cast<int64_t>(buf.size());
      // A source that fits is read entirely and reused for the body. From a larger one at most 512
      // bytes are read here, and the body loop reads them again from offset 0.
      int64_t n = readAt(0, buf.data(), whole ? static_cast<size_t>(size) : std::min<size_t>(buf.size(), 512));
      size_t got = n > 0 ? static_cast<size_t>(n) : 0;
      sniffed = DetectContentType(std::string_view(buf.data(), std::min<size_t>(got, kSniffBytes)));
      type = sniffed;
      if (whole) held = got;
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
        // Strong comparison: a weak tag does not prove the bytes identical, so it leads to the
        // full body with 200 instead of a part that might not fit what the client holds.
        useRange = etagMatch(ir, etag, false);
      } else {
        auto t = parseHTTPDate(ir);
        // The date must equal the modification time to the second; a later one is not enough here,
        // unlike with If-Modified-Since.
        useRange = t && modTime && seconds(*modTime) == *t;
      }
    }
    if (useRange) {
      bool whole = false;
      if (!parseRange(range, size, &start, &len, &whole)) {
        // The star stands for the missing range, and the size tells the client what it could ask
        // for.
        w.header().Set("Content-Range", base::Format("bytes */%d", size));
        http::Error(w, "invalid range: failed to overlap", 416);
        return;
      }
      if (whole) {
        start = 0;
        len = size;
      } else {
        status = 206;
        // The end position is inclusive, hence the minus one: start 900 and length 100 of 1000
        // bytes give "bytes 900-999/1000".
        w.header().Set("Content-Range", base::Format("bytes %d-%d/%d", start, start + len - 1, size));
      }
    }
  }
  w.header().Set("Content-Length", std::to_string(len));
  w.WriteHeader(status);
  // HEAD leaves only here, so its headers, including a sniffed type and the length, match those of
  // GET.
  if (r.method == "HEAD") return;

  // The bytes, piece by piece; a source that shrank meanwhile ends the answer
  // early, and the client sees the short body against its Content-Length.
  int64_t off = start, left = len;
  // The held bytes begin at offset 0, so they serve only a body that starts there. For
  // "bytes=0-99" of a held 5000-byte source, 100 are written and the loop below has nothing left.
  if (start == 0 && held > 0) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(held)));
    if (!w.Write(std::string_view(buf.data(), n))) return;  // the client has gone
    off += static_cast<int64_t>(n);
    left -= static_cast<int64_t>(n);
  }
  while (left > 0) {
    // Asking for no more than left keeps a range from running past its end and the body from
    // exceeding Content-Length.
    int64_t n = readAt(off, buf.data(), static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size()))));
    if (n <= 0) return;
    if (!w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return;  // the client has gone
    off += n;
    left -= n;
  }
}

void serveContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                  std::optional<Clock::time_point> modTime, std::string_view data) {
  // The lambda keeps a view and not a copy, so the caller's bytes must stay in place until this
  // call returns. The copy is cut at the end of the data, and an offset there or beyond gives 0.
  serveSized(w, r, name, modTime, static_cast<int64_t>(data.size()), [data](int64_t off, char* buf, size_t n) {
    if (off >= static_cast<int64_t>(data.size())) return int64_t{0};
    size_t k = std::min(n, data.size() - static_cast<size_t>(off));
    std::memcpy(buf, data.data() + off, k);
    return static_cast<int64_t>(k);
  });
}

}  // namespace pelmar::http
