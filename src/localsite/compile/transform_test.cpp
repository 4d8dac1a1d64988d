/*
 * Checks both ends of a page compile without running esbuild: metadata written by hand goes into
 * compileOutputs, and the flags are compared as strings. Only the tsconfig.json check needs a real
 * folder.
 */
#include "localsite/compile/transform.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testkit/temp_dir.h"

namespace pelmar::localsite::compile {
namespace {

TEST(PageCompile, ReadsImportsAndExportsFromTheMetadata) {
  // The metadata's shape as esbuild gives it, cut down.
  const char* meta = R"({
    "inputs": {"pages/a.tsx": {"bytes": 1, "imports": [
      {"path": "react", "kind": "import-statement", "external": true},
      {"path": "./util", "kind": "import-statement", "external": true},
      {"path": "./Heavy", "kind": "dynamic-import", "external": true},
      {"path": "./t*", "kind": "import-statement", "external": true}]}},
    "outputs": {"out.js.map": {"imports": [], "exports": []},
                "out.js": {"exports": ["Foo", "default"], "entryPoint": "pages/a.tsx"}}})";
  // The code and map are expected back unchanged, so they need not agree with the metadata.
  base::Result<Transformed> t = compileOutputs("import { x } from \"./util\";\n", "{\"version\":3}", meta);
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->code, "import { x } from \"./util\";\n");
  EXPECT_EQ(t->map, "{\"version\":3}");
  // Four imports go in and three come out, since "./t*" is a pattern. ASSERT stops the test before
  // the indexing below if the count is wrong.
  ASSERT_EQ(t->imports.size(), 3u);
  EXPECT_EQ(t->imports[1].path, "./util");
  EXPECT_FALSE(t->imports[1].dynamic);
  EXPECT_EQ(t->imports[2].path, "./Heavy");
  EXPECT_TRUE(t->imports[2].dynamic);
  EXPECT_EQ(t->exports, (std::vector<std::string>{"Foo", "default"}));

  // The empty and the cut-off text fail to parse; "[1]" parses but is not an object.
  for (const char* bad : {"", "[1]", "{\"inputs\":"}) EXPECT_FALSE(compileOutputs("", "", bad).ok()) << bad;
}

TEST(PageCompile, LoaderAndArguments) {
  // "a.TSX" shows that the match respects case: it gets the js loader.
  const std::pair<std::string, std::string> loaders[] = {{"a.tsx", "tsx"},   {"a.ts", "ts"},  {"a.jsx", "jsx"},
                                                         {"a.json", "json"}, {"a.mjs", "js"}, {"a.TSX", "js"}};
  for (const auto& [file, want] : loaders) EXPECT_EQ(loaderFor(file), want) << file;

  testkit::TempDir root;
  // The output folder is only joined into a flag, so "/tmp/x" need not exist.
  auto args = pageCompileArgs(root.str(), "pages/a.tsx", "/tmp/x");
  EXPECT_NE(std::find(args.begin(), args.end(), "--sourcefile=pages/a.tsx"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--outfile=/tmp/x/out.js"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--external:*"), args.end());
  // The new folder has no tsconfig.json, so no such flag may appear; the same call is repeated
  // below once the file is written.
  EXPECT_TRUE(
      std::none_of(args.begin(), args.end(), [](const std::string& a) { return a.rfind("--tsconfig", 0) == 0; }));
  root.Write("tsconfig.json", "{}");
  args = pageCompileArgs(root.str(), "pages/a.tsx", "/tmp/x");
  // Reading the last argument works because pageCompileArgs appends this flag after the fixed
  // ones.
  EXPECT_EQ(args.back(), "--tsconfig=" + root.str("tsconfig.json"));
}

}  // namespace
}  // namespace pelmar::localsite::compile
