/*
 * Checks the route table as data and the entry module as text. The table cases compare whole
 * lists, while the entry module is searched for the exact lines that matter, so its fixed
 * JavaScript can change without breaking them.
 */
#include "localsite/compile/routes.h"

#include <gtest/gtest.h>

namespace pelmar::localsite::compile {
namespace {

TEST(Routes, TableOfFiles) {
  struct Case {
    std::vector<std::string> files;
    std::vector<Route> want;
  };
  // The last case expects no routes at all, each file failing for its own reason: a declaration, a
  // canvas file, an extension that is not a page's, no extension, a dot only in the folder name,
  // or a top folder that is not a page folder.
  const Case cases[] = {
      {{"pages/index.tsx"}, {{"pages/index.tsx", "/"}}},
      {{"pages/blog/[slug].tsx"}, {{"pages/blog/[slug].tsx", "/blog/:slug"}}},
      {{"pages/[lang]/docs/index.jsx"}, {{"pages/[lang]/docs/index.jsx", "/:lang/docs"}}},
      {{"pages/[...slug].tsx"}, {{"pages/[...slug].tsx", "/:...slug"}}},
      {{"pages/[index].tsx"}, {{"pages/[index].tsx", "/:index"}}},
      {{"pages/Index.tsx"}, {{"pages/Index.tsx", "/"}}},
      {{"pages/a.b.tsx"}, {{"pages/a.b.tsx", "/a.b"}}},
      // Uppercase sorts first and wins the path compared ignoring case.
      {{"pages/about.tsx", "pages/About.tsx"}, {{"pages/About.tsx", "/About"}}},
      {{"pages/about/index.tsx", "pages/about.tsx"}, {{"pages/about.tsx", "/about"}}},
      // pages/ before page/, whatever the order of the list.
      {{"page/x.tsx", "pages/x.tsx"}, {{"pages/x.tsx", "/x"}}},
      {{"page/y.js"}, {{"page/y.js", "/y"}}},
      {{"pages/types.d.ts", "pages/hero.canvas.tsx", "pages/data.json", "pages/a.mjs", "pages/b.cjs", "pages/index.css",
        "pages/README", "pages/v1.0/readme", "lib/x.tsx", "pagesx/y.tsx"},
       {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& f : c.files) label += f + " ";
    // Route's own equality compares file and path, so order and letter case count here.
    EXPECT_EQ(buildRoutes(c.files), c.want) << label;
  }
}

TEST(Routes, EntryModuleImportsEveryPageAndPicksTheNotFoundPage) {
  // Stands in for versioned module addresses; entrySource uses whatever this returns.
  auto url = [](const std::string& f) { return "/_client/m/" + f + "?v=abc"; };
  // The "/404" page is second in the list, so it must be P1 in its import, its own row and the
  // catch-all row.
  std::string with404 = entrySource({{"pages/index.tsx", "/"}, {"pages/404.tsx", "/404"}}, url);
  EXPECT_NE(with404.find("import P0 from \"/_client/m/pages/index.tsx?v=abc\";\n"), std::string::npos);
  EXPECT_NE(with404.find("import P1 from \"/_client/m/pages/404.tsx?v=abc\";\n"), std::string::npos);
  EXPECT_NE(with404.find("  { path: \"/404\", Component: page(P1) },\n"), std::string::npos);
  EXPECT_NE(with404.find("  { path: \"*\", Component: page(P1) },\n"), std::string::npos);
  EXPECT_NE(with404.find("export function createApp(basename)"), std::string::npos);

  // Without routes there is no page import, and the catch-all falls back to the built-in
  // component.
  std::string none = entrySource({}, url);
  EXPECT_EQ(none.find("import P0"), std::string::npos);
  EXPECT_NE(none.find("  { path: \"*\", Component: NotFound },\n"), std::string::npos);

  // A path is written as a quoted literal, never as code.
  std::string odd = entrySource({{"pages/[a\"b].tsx", "/:a\"b"}}, url);
  // Once the C++ escapes are read, the expected text holds a backslash before the inner quote, so
  // the JavaScript string goes on past it.
  EXPECT_NE(odd.find("{ path: \"/:a\\\"b\", Component: page(P0) }"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::localsite::compile
