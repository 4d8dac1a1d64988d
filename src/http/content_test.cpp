#include "http/content.h"

#include <clocale>

#include <gtest/gtest.h>

namespace pelmar::http {
namespace {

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
      {"image/jpeg", ".jpeg"},
      {"IMAGE/PNG; x=y", ".png"},
      {"text/plain; charset=utf-8", ".txt"},
      {"application/pdf", ".pdf"},
      {"application/x-unknown", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionFor(c.type), c.want) << c.type;
}

TEST(HTTPDate, EnglishNamesWhateverTheLocale) {
  const auto t = std::chrono::system_clock::from_time_t(1136214245);  // 2006-01-02 15:04:05 UTC
  EXPECT_EQ(httpDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
  // A locale with other day and month names, when this computer has one.
  if (std::setlocale(LC_TIME, "de_DE.UTF-8") || std::setlocale(LC_TIME, "fr_FR.UTF-8")) {
    EXPECT_EQ(httpDate(t), "Mon, 02 Jan 2006 15:04:05 GMT");
    std::setlocale(LC_TIME, "C");
  }
}

}  // namespace
}  // namespace pelmar::http
