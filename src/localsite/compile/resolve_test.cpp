/*
 * Checks resolveLocal against a real temporary folder and cleanPath on plain strings. The files
 * are empty because resolution depends on names and places, not on content. Error texts are
 * compared whole, so the tests that read them choose the locale before calling.
 */
#include "localsite/compile/resolve.h"

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "testkit/temp_dir.h"

namespace pelmar::localsite::compile {
namespace {

TEST(ResolveLocal, CandidatesAndRefusals) {
  i18n::SetLocale([] { return std::string("en"); });
  testkit::TempDir dir;
  // The set holds deliberate neighbours: util.tsx beside util.ts for priority, lib.d for a dot in
  // a folder name, a folder without an index, and existing files whose extensions are not
  // accepted.
  for (const char* f : {"pages/a.tsx", "pages/util.tsx", "pages/util.ts", "pages/only.ts", "pages/lib/index.tsx",
                        "pages/lib.d/index.js", "lib/x.ts", "pages/data.json", "pages/logo.svg", "pages/x.cjs",
                        "pages/folder/readme.md"})
    dir.Write(f, "");
  // An empty error means success is expected and want is compared; otherwise want is not looked
  // at.
  struct Case {
    std::string importer, specifier, want, error;
  };
  // The "." case cleans to "pages", which is a folder; neither pages.tsx and its like nor
  // pages/index.tsx and its like exist, so it ends as not found.
  const Case cases[] = {
      {"pages/a.tsx", "./util", "pages/util.tsx", ""},
      {"pages/a.tsx", "./only", "pages/only.ts", ""},
      {"pages/a.tsx", "./lib", "pages/lib/index.tsx", ""},
      {"pages/a.tsx", "./lib.d", "pages/lib.d/index.js", ""},
      {"pages/a.tsx", "./util.ts", "pages/util.ts", ""},
      {"pages/a.tsx", "./data.json", "pages/data.json", ""},
      {"pages/a.tsx", "/lib/x", "lib/x.ts", ""},
      {"pages/a.tsx", "../lib/x", "lib/x.ts", ""},
      {"pages/a.tsx", ".", "", "pages/a.tsx: can't find the imported file \".\""},
      {"pages/a.tsx", "./folder", "", "pages/a.tsx: can't find the imported file \"./folder\""},
      {"pages/a.tsx", "../../x", "", "pages/a.tsx: import \"../../x\" points outside the project"},
      {"pages/a.tsx", "/../etc/passwd", "", "pages/a.tsx: import \"/../etc/passwd\" points outside the project"},
      {"pages/a.tsx", "./a.css", "",
       "pages/a.tsx: local rendering doesn't support importing CSS from code (\"./a.css\"); put styles in index.css"},
      {"pages/a.tsx", "./A.CSS", "",
       "pages/a.tsx: local rendering doesn't support importing CSS from code (\"./A.CSS\"); put styles in index.css"},
      {"pages/a.tsx", "./data?raw", "",
       "pages/a.tsx: local rendering doesn't support imports with ?, like \"./data?raw\" (?raw / ?url)"},
      {"pages/a.tsx", "./logo.svg", "", "pages/a.tsx: import \"./logo.svg\" is not a code file"},
      {"pages/a.tsx", "./x.cjs", "", "pages/a.tsx: import \"./x.cjs\" is not a code file"},
      {"pages/a.tsx", "./missing", "", "pages/a.tsx: can't find the imported file \"./missing\""},
  };
  for (const auto& c : cases) {
    base::Result<std::string> r = resolveLocal(dir.str(), c.importer, c.specifier);
    if (c.error.empty()) {
      // ASSERT leaves the test on failure, so the next line does not read a value from a failed
      // result. The streamed error is evaluated only when the assertion fails.
      ASSERT_TRUE(r.ok()) << c.specifier << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.specifier;
    } else {
      ASSERT_FALSE(r.ok()) << c.specifier << " gave " << *r;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

TEST(ResolveLocal, ChineseMessages) {
  i18n::SetLocale([] { return std::string("zh"); });
  testkit::TempDir dir;
  // The folder can stay empty: "pages/../../x" cleans to "../x" and is refused before any file is
  // looked for.
  base::Result<std::string> r = resolveLocal(dir.str(), "pages/a.tsx", "../../x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "pages/a.tsx: import \"../../x\" 指到了项目目录外面");
  // The locale outlives this test, so English is put back for whatever runs later in the process.
  i18n::SetLocale([] { return std::string("en"); });
}

TEST(ResolveLocal, CleanPath) {
  // ".." above a rooted path vanishes ("/../a" gives "/a"), while a relative path keeps it
  // ("a/../.." gives "..").
  const std::pair<std::string, std::string> cases[] = {{"", "."},          {"a/./b", "a/b"},      {"a//b/", "a/b"},
                                                       {"a/../..", ".."},  {"a/../../b", "../b"}, {"/../a", "/a"},
                                                       {"pages/../x", "x"}};
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

}  // namespace
}  // namespace pelmar::localsite::compile
