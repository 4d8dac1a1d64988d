/*
 * Checks name-to-type lookup, date formatting, content sniffing and piecewise serving, mostly by
 * running tables of inputs against fixed answers. Dates are also compared with the C library's
 * calendar. The serving test joins the pieces: generated bytes go through a counting reader into
 * serveSized, and a Recorder keeps the answer so that body, type and number of reads can be
 * compared. Each case there builds its own source, request and recorder, so nothing carries over
 * between cases.
 */
#include "http/content.h"
#include "http/sniff.h"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

namespace pelmar::http {
namespace {

// Only the last dot of the last segment counts: "archive.tar.gz" goes by ".gz", and the dot in
// "dir.d/noext" belongs to the directory, so that path has no type.
TEST(MimeOf, ByLastExtension) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"report.PDF", "application/pdf"},
      {"a.b/photo.jpeg", "image/jpeg"},
      {"archive.tar.gz", "application/gzip"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"clip.mp4", "video/mp4"},
      {"Makefile", ""},
      {"dir.d/noext", ""},
      {"x.unknownext", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeOf(c.path), c.want) << c.path;
}

TEST(ExtensionFor, ParametersAndCaseIgnored) {
  struct Case {
    const char* type;
    const char* want;
  } cases[] = {
      {"image/jpeg", ".jpeg"},     {"IMAGE/PNG; x=y", ".png"},    {"text/plain; charset=utf-8", ".txt"},
      {"application/pdf", ".pdf"}, {"application/x-unknown", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionFor(c.type), c.want) << c.type;
}

TEST(HTTPDate, EnglishNamesWhateverTheLocale) {
  const auto t = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(httpDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // A locale with other day and month names, when this computer has one.
  if (std::setlocale(LC_TIME, "de_DE.UTF-8") || std::setlocale(LC_TIME, "fr_FR.UTF-8")) {
    EXPECT_EQ(httpDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
    // The locale is process-wide, so it is put back for the tests that follow. The check above is
    // an EXPECT, which carries on after a mismatch and still reaches this line.
    std::setlocale(LC_TIME, "C");
  }
}

TEST(HTTPDate, AgreesWithGmtimeAcrossCalendarEdges) {
  // The calendar is worked out by hand: compare it with the C library's over
  // month ends, leap days (2000 yes, 1900 and 2100 no), times before 1970
  // and fractions of a second, which count towards zero as time_t does.
  auto reference = [](std::time_t tt) {
    // Fixed English names, indexed from Sunday and January as struct tm counts, keep the reference
    // independent of the locale; strftime would follow it.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return std::string(buf);
  };
  using std::chrono::system_clock;
  // Pairs straddle the boundaries: 86399 is the last second of 1970-01-01 and 86400 the next
  // midnight; one day after 1900-02-28 must be 1 March, since 1900 has no leap day.
  const std::time_t edges[] = {0,
                               -1,
                               86399,
                               86400,
                               951782400 /* 2000-02-29 */,
                               951868799,
                               -2203977600 /* 1900-02-28 */,
                               -2203891200,
                               4107456000 /* 2100-02-28 */,
                               4107542400,
                               7258118399 /* 2199-12-31 23:59:59 */};
  // Every edge is reported even if one fails, while the long sweep below stops at its first
  // mismatch rather than printing up to some 315,000.
  for (std::time_t tt : edges) EXPECT_EQ(httpDate(system_clock::from_time_t(tt)), reference(tt)) << tt;
  // Every 7 h 13 min 17 s from 1890 to 2150.
  for (std::time_t tt = -2524521600; tt < 5680281600; tt += 25997)
    ASSERT_EQ(httpDate(system_clock::from_time_t(tt)), reference(tt)) << tt;
  // A fraction of a second: towards zero on both sides of 1970.
  EXPECT_EQ(httpDate(system_clock::from_time_t(10) + std::chrono::milliseconds(999)), reference(10));
  // This side tells truncation from flooring: -10.999 s must count as -10, where flooring would
  // give -11. At 10.999 both give 10.
  EXPECT_EQ(httpDate(system_clock::from_time_t(-10) - std::chrono::milliseconds(999)), reference(-10));
}

// A source that counts its reads.
struct CountedSource {
  std::string data;
  int reads = 0;
  // The returned function points back at this object, which must stay alive and in place while it
  // is used.
  ReadAt reader() {
    return [this](int64_t off, char* buf, size_t n) -> int64_t {
      ++reads;
      // Also keeps the unsigned subtraction below from wrapping when off lies past the end.
      if (off >= static_cast<int64_t>(data.size())) return 0;
      size_t k = std::min(n, data.size() - static_cast<size_t>(off));
      std::memcpy(buf, data.data() + off, k);
      return static_cast<int64_t>(k);
    };
  }
};

TEST(ServeSized, SmallSourceIsReadOnceForSniffingAndBody) {
  struct Case {
    std::string name;
    size_t size;
    std::string range;
    int reads;  // at most
    std::string type;
  };
  const Case cases[] = {
      {"blob", 1024, "", 1, "text/plain; charset=utf-8"},
      {"note.txt", 1024, "", 1, "text/plain; charset=utf-8"},
      {"blob", 0, "", 1, "text/plain; charset=utf-8"},
      {"blob", 1024, "bytes=2-5", 2, "text/plain; charset=utf-8"},
      {"blob", 600 * 1024, "", 5, "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    CountedSource src;
    for (size_t i = 0; i < c.size; ++i) src.data.push_back(static_cast<char>('a' + i % 26));
    Request r = NewRequest("GET", "/" + c.name);
    if (!c.range.empty()) r.header.Set("Range", c.range);
    Recorder w;
    serveSized(w, r, c.name, std::nullopt, static_cast<int64_t>(c.size), src.reader());
    // "bytes=2-5" includes both ends, so four bytes, "cdef". The numbers are fixed here; a case
    // with another range needs this line changed.
    std::string want = c.range.empty() ? src.data : src.data.substr(2, 4);
    EXPECT_EQ(w.body(), want) << c.name << " " << c.size << " " << c.range;
    EXPECT_LE(src.reads, c.reads) << c.name << " " << c.size << " " << c.range;
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), c.type) << c.name << " " << c.size;
  }
}

}  // namespace
namespace {

TEST(DetectContentType, TheSniffingRules) {
  struct {
    // A std::string with an explicit length can hold zero bytes, where a plain literal would end
    // at the first. The MP4 literal is split after \x18 because the "f" of "ftyp" would otherwise
    // be read as another hex digit.
    std::string bytes;
    const char* want;
  } sniffs[] = {
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"GIF89a...", "image/gif"},
      {std::string("\x00\x00\x00\x18"
                   "ftypmp42\x00\x00\x00\x00mp41isom",
                   24),
       "video/mp4"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
      {"", "text/plain; charset=utf-8"},
  };
  for (const auto& c : sniffs) EXPECT_EQ(DetectContentType(c.bytes), c.want) << c.want;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(600, 'a') + std::string("\x01", 1)), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace pelmar::http
