#include "localsite/compile/css.h"

#include <gtest/gtest.h>

#include <map>

#include "i18n/i18n.h"

namespace pelmar::localsite::compile {
namespace {

TEST(PageCSS, TailwindImportDroppedSilentlyOtherStatementsReported) {
  BrowserCSS out = browserCSS(
      "@import \"tailwindcss\";\n"
      "@plugin \"@tailwindcss/typography\";\n"
      ".a { color: red; }\n"
      "  @import url(\"https://fonts.example/x.css\") screen;\n"
      ".b { background: url(\"x;y\"); } @import \"mid-line\";\n");
  EXPECT_EQ(out.css, ".a { color: red; }\n.b { background: url(\"x;y\"); } @import \"mid-line\";\n");
  EXPECT_EQ(out.skipped, (std::vector<std::string>{"@plugin \"@tailwindcss/typography\";",
                                                   "@import url(\"https://fonts.example/x.css\") screen;"}));
  EXPECT_TRUE(browserCSS("@import 'tailwindcss';\n.x{}").skipped.empty());
  i18n::SetLocale([] { return std::string("en"); });
  EXPECT_EQ(skippedIssue(out.skipped[0]),
            "@plugin \"@tailwindcss/typography\"; in index.css isn't supported by local rendering (Tailwind browser) "
            "and was skipped");
}

TEST(PageCSS, IndexFilesJoinedInPathOrder) {
  std::map<std::string, std::string> files{{"styles/index.css", "\n.s {}\n\n"},
                                           {"index.css", "  .root {}  "},
                                           {"pages/Index.CSS", ".p {}"},
                                           {"other.css", ".no {}"},
                                           {"xindex.css", ".no {}"}};
  std::vector<std::string> names{"styles/index.css", "other.css",  "pages/Index.CSS",
                                 "index.css",        "xindex.css", "gone/index.css"};
  auto read = [&](const std::string& f) -> std::optional<std::string> {
    auto it = files.find(f);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(indexCSS(names, read), "\n.root {}\n.p {}\n.s {}\n");
}

TEST(PageCSS, BaseSheetKeepsTheTokensWithoutItsImports) {
  const std::string& css = baseCSS();
  EXPECT_EQ(css.find("@import"), std::string::npos);
  EXPECT_EQ(css.find("@plugin"), std::string::npos);
  for (const char* want : {"--background: oklch(1 0 0);", "--radius: 0.625rem;", "@theme inline",
                           "--color-sidebar-ring: var(--sidebar-ring);", "@apply bg-background text-foreground;"})
    EXPECT_NE(css.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace pelmar::localsite::compile
