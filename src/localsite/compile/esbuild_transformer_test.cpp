/*
 * Runs page files through the real esbuild and the module graph, and checks the compiled code, the
 * error texts, the versions and the cache on disk. The fixture keeps one transformer and one cache
 * for all builds of a test, so the transformer's counters tell what was compiled and what came
 * from the cache. Each test writes a small project into a temporary folder, builds its graph and
 * compares the result.
 */
#include "localsite/compile/esbuild_transformer.h"
#include "localsite/compile/routes.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>

#include "i18n/i18n.h"
#include "localfn/esbuild/esbuild.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::localsite::compile {
namespace {

// Page modules compiled by the real bundler.
class EsbuildPages : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(
        localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)" : "");
    // The expected error texts are the English ones.
    i18n::SetLocale([] { return std::string("en"); });
  }
  Graph build(const std::vector<std::string>& routes) { return buildGraph(cache, tr, dir.str(), routes); }
  testkit::TempDir dir;
  testkit::TempDir data;
  EsbuildTransformer tr;
  // Declared after data, because members are made in order of declaration and this one takes its
  // path from data.
  ModuleCache cache{data / "render/modules"};
};

TEST_F(EsbuildPages, CompilesAPageIntoAModuleWithPlaceholders) {
  dir.Write("pages/a.tsx",
            "import { useState } from \"react\";\n"
            "import { label } from \"./util\";\n"
            "import data from \"./data.json\";\n"
            "export { shout } from \"../lib/shout\";\n"
            "const Heavy = () => import(\"./Heavy\");\n"
            "const note = `import(\"./util\")`;\n"
            "type P = { n: number };\n"
            "export function Button({ n }: P) { return <b>{label(n)}{data.x}{note}</b>; }\n"
            "export default function Page() {\n"
            "  const [n] = useState(1);\n"
            "  if (process.env.NODE_ENV === \"development\") Heavy();\n"
            "  return <Button n={n} />;\n"
            "}\n");
  // Both util.tsx and util.ts exist, and "./util" must find the .tsx one; the other is there to be
  // passed over.
  dir.Write("pages/util.tsx", "export const label = (n: number) => `#${n}`;\n");
  dir.Write("pages/util.ts", "export const label = 0;\n");
  dir.Write("pages/data.json", "{\"x\": 1}\n");
  dir.Write("pages/Heavy.tsx", "export default function Heavy() { return null; }\n");
  dir.Write("lib/shout.ts", "export const shout = (s: string) => s + \"!\";\n");
  Graph g = build({"pages/a.tsx"});
  ASSERT_TRUE(g.errs.empty()) << g.errs[0];
  const Compiled& a = g.mods["pages/a.tsx"];
  // Sorted by path, not in the order of the imports; "react" is missing because it is not a local
  // file.
  EXPECT_EQ(a.Deps, (std::vector<std::string>{"lib/shout.ts", "pages/data.json", "pages/util.tsx"}));
  EXPECT_EQ(a.Lazy, std::vector<std::string>{"pages/Heavy.tsx"});
  // The compiled code names its imports by placeholder, without a version; link puts the versions
  // in later.
  EXPECT_NE(a.Code.find("from \"/@velmont-dep/pages/util.tsx\""), std::string::npos) << a.Code;
  EXPECT_NE(a.Code.find("import(\"/@velmont-dep/pages/Heavy.tsx\")"), std::string::npos) << a.Code;
  // The same words inside a template are text, so the rewriting must leave them.
  EXPECT_NE(a.Code.find("`import(\"./util\")`"), std::string::npos) << a.Code;
  EXPECT_NE(a.Code.find("from \"react/jsx-dev-runtime\""), std::string::npos);
  EXPECT_EQ(a.Code.find("process.env"), std::string::npos);
  EXPECT_EQ(a.Exports, (std::vector<std::string>{"Button", "default", "shout"}));
  EXPECT_NE(a.Map.find("\"sources\": [\"pages/a.tsx\"]"), std::string::npos) << a.Map;
  EXPECT_FALSE(boundary(a, "pages/a.tsx"));  // shout is not a component
  // The page, util.tsx, data.json, Heavy.tsx and shout.ts: JSON files and lazy imports are modules
  // of the graph too.
  EXPECT_EQ(g.mods.size(), 5u);

  std::string linked = link(g, "pages/a.tsx");
  EXPECT_NE(linked.find("from \"/_client/m/pages/util.tsx?v=" + g.version["pages/util.tsx"] + "\""), std::string::npos);
  EXPECT_EQ(linked.find("/@velmont-dep/"), std::string::npos);
}

TEST_F(EsbuildPages, ResolutionAndSyntaxErrors) {
  dir.Write(
      "pages/a.tsx",
      "import \"./a.css\";\nimport raw from \"./data?raw\";\nimport x from \"../../x\";\nexport default raw + x;\n");
  dir.Write("pages/bad.tsx", "export default 1;\nlet x = ;\n");
  Graph g = build({"pages/a.tsx", "pages/bad.tsx"});
  // One entry per failing file, not per fault: the three bad imports of a.tsx are joined into the
  // first.
  ASSERT_EQ(g.errs.size(), 2u);
  EXPECT_EQ(g.errs[0],
            "pages/a.tsx: local rendering doesn't support importing CSS from code (\"./a.css\"); put styles in "
            "index.css\n"
            "pages/a.tsx: local rendering doesn't support imports with ?, like \"./data?raw\" (?raw / ?url)\n"
            "pages/a.tsx: import \"../../x\" points outside the project");
  EXPECT_EQ(g.errs[1], "pages/bad.tsx:2:8: Unexpected \";\"\n    let x = ;");
}

TEST_F(EsbuildPages, CyclesShareAVersionAndARestartCompilesNothing) {
  dir.Write("pages/index.tsx", "import { A } from \"./a\";\nexport default function I() { return <A />; }\n");
  dir.Write("pages/a.tsx", "import { b } from \"./b\";\nexport function A() { return <i>{b()}</i>; }\n");
  dir.Write("pages/b.tsx", "import { A } from \"./a\";\nexport const b = () => typeof A;\n");
  Graph g1 = build({"pages/index.tsx"});
  ASSERT_TRUE(g1.errs.empty()) << g1.errs[0];
  // Three files, three compiles: the cycle between a and b does not bring either back a second
  // time.
  EXPECT_EQ(tr.compiles(), 3u);
  EXPECT_EQ(tr.spawns(), 1u);
  EXPECT_TRUE(RE2::FullMatch(g1.version["pages/a.tsx"], "[0-9a-f]{12}"));
  // Neither member of a cycle can be versioned before the other, so they get one version together.
  EXPECT_EQ(g1.version["pages/a.tsx"], g1.version["pages/b.tsx"]);

  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(data / "render/modules"))
    if (e.is_regular_file()) {
      files++;
      std::string rel = e.path().lexically_relative(data / "render/modules").string();
      // The folder is the first two digits of the key, and they are repeated at the start of the
      // file name.
      EXPECT_TRUE(RE2::FullMatch(rel, "[0-9a-f]{2}/[0-9a-f]{32}\\.json") && rel.substr(0, 2) == rel.substr(3, 2))
          << rel;
    }
  // One file per module, which also shows that no temporary file was left behind.
  EXPECT_EQ(files, 3);

  // A cold start: a new cache over the same folder, a new bundler.
  ModuleCache restarted(data / "render/modules");
  EsbuildTransformer fresh;
  Graph g2 = buildGraph(restarted, fresh, dir.str(), {"pages/index.tsx"});
  // The keys come from version, path and source, all unchanged, so each module is read from disk
  // and no service process is needed.
  EXPECT_EQ(fresh.compiles(), 0u);
  EXPECT_EQ(fresh.spawns(), 0u);
  EXPECT_EQ(g2.version, g1.version);

  // Editing either member of the cycle changes both versions, and one
  // compile does it.
  dir.Write("pages/b.tsx", "import { A } from \"./a\";\nexport const b = () => typeof A + \"!\";\n");
  Graph g3 = buildGraph(restarted, fresh, dir.str(), {"pages/index.tsx"});
  // Only b's source has a new key; a and index come from the cache and get new versions because
  // what they import changed.
  EXPECT_EQ(fresh.compiles(), 1u);
  EXPECT_EQ(g3.version["pages/a.tsx"], g3.version["pages/b.tsx"]);
  EXPECT_NE(g3.version["pages/a.tsx"], g1.version["pages/a.tsx"]);
  EXPECT_NE(g3.version["pages/index.tsx"], g1.version["pages/index.tsx"]);
}

TEST_F(EsbuildPages, TheEntryModuleIsValidJavaScript) {
  auto url = [](const std::string& f) { return "/_client/m/" + f + "?v=0123456789ab"; };
  // The entry must compile both without routes and with some.
  for (const auto& routes :
       {std::vector<Route>{}, std::vector<Route>{{"pages/index.tsx", "/"}, {"pages/404.tsx", "/404"}}}) {
    base::Result<Transformed> t = tr.Transform(dir.str(), "@entry.js", entrySource(routes, url));
    // The entry is not a file in the project: its text is handed straight to the transformer under
    // a made-up name.
    ASSERT_TRUE(t.ok()) << t.error().Message();
    // A successful result can still carry the compiler's errors, so both are checked.
    ASSERT_TRUE(t->errors.empty()) << formatMessage(t->errors[0]);
    EXPECT_EQ(t->exports, std::vector<std::string>{"createApp"});
  }
}

}  // namespace
}  // namespace pelmar::localsite::compile
