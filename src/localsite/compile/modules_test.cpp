/*
 * Tests the module pipeline from one source text up to a linked graph, with fake transformers in
 * place of the real one. Source files are written into one temporary directory and cache files
 * into another, then a graph is built and its errors, versions, compile counts and served text are
 * checked. Several tests build repeatedly through the same cache, so their later counts depend on
 * what the earlier builds stored. The concurrency test uses a transformer that holds compilations
 * open until enough of them overlap. The last two tests check plain functions and need no files.
 */
#include "localsite/compile/modules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "i18n/i18n.h"
#include "testkit/temp_dir.h"

namespace pelmar::localsite::compile {
namespace {

// Keeps the source as the module text and reads its imports and exports the
// way a real transformer reports them; a source holding "SYNTAX" fails.
class FakeTransformer : public Transformer {
 public:
  std::string Version() const override { return version; }
  base::Result<Transformed> Transform(const std::string&, const std::string& file, const std::string& source) override {
    calls++;
    Transformed t;
    if (source.find("SYNTAX") != std::string::npos) {
      // The padding around the source line is deliberate: the failure test expects it trimmed from
      // the formatted message.
      t.errors.push_back({"Unexpected \"SYNTAX\"", file, 1, 4, "  let SYNTAX here  "});
      return t;
    }
    t.code = source;
    t.map = "{\"version\":3}";
    // The closing quote must be followed by a semicolon, so import("./x"); at the start of a line
    // is not also counted as a static import.
    static const RE2 statics(R"re((?m)^(?:import|export)\b[^"\n]*"([^"]+)";)re");
    // An import( directly after a backtick is skipped, which keeps the template literal in the
    // placeholder test out of the reported imports.
    static const RE2 dynamic(R"re((?:^|[^`])import\("([^"]+)"\))re");
    static const RE2 exported(R"((?m)^export (?:default|const|function) ?(\w*))");
    // FindAndConsume moves this view past each match, so it is set back to the whole source before
    // the next pattern runs.
    re2::StringPiece in(source);
    std::string path;
    while (RE2::FindAndConsume(&in, statics, &path)) t.imports.push_back({path, false});
    in = source;
    while (RE2::FindAndConsume(&in, dynamic, &path)) t.imports.push_back({path, true});
    in = source;
    std::string name;
    while (RE2::FindAndConsume(&in, exported, &name)) t.exports.push_back(name.empty() ? "default" : name);
    return t;
  }
  // Public and not const, so a test can change it to play an upgraded transformer.
  std::string version = "fake-1";
  // Atomic because buildGraph calls Transform from several threads. It is raised before the SYNTAX
  // check, so failed compiles count too.
  std::atomic<int> calls{0};
};

class ModulesTest : public ::testing::Test {
 protected:
  // The expected error texts are in English, so the locale is fixed before each test.
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  // Uses the fixture's own cache and transformer, so a second build in one test finds the modules
  // stored by the first, and tr.calls keeps adding up.
  Graph build(const std::vector<std::string>& routes) { return buildGraph(cache, tr, dir.str(), routes); }
  testkit::TempDir dir;
  testkit::TempDir data;
  FakeTransformer tr;
  // Must stay declared after data, whose path it is built from.
  ModuleCache cache{data / "render/modules"};
};

TEST_F(ModulesTest, LocalImportsBecomePlaceholdersPackagesStay) {
  // Both targets must exist on disk: "./util" has no extension, and resolving it to pages/util.ts
  // takes a file to find.
  dir.Write("pages/util.ts", "export const x = 1;\n");
  dir.Write("pages/Heavy.tsx", "export default 1;\n");
  const std::string src =
      "import React from \"react\";\n"
      "import { x } from \"./util\";\n"
      "const t = `import(\"./util\")`; const s = \"./util\"; // from \"./util\"\n"
      "const re = /\"/g; const d = 4 / 2;\n"
      "const Heavy = () => import(\"./Heavy\");\n"
      "export * from \"./util\";\n";
  Compiled c = compileSource(tr, dir.str(), "pages/a.tsx", src);
  ASSERT_EQ(c.Error, "");
  // Only real import positions change. The same text in a template literal, a string and a comment
  // stays, and the lone quote inside the regular expression must not hide the import() on the next
  // line.
  EXPECT_EQ(c.Code,
            "import React from \"react\";\n"
            "import { x } from \"/@velmont-dep/pages/util.ts\";\n"
            "const t = `import(\"./util\")`; const s = \"./util\"; // from \"./util\"\n"
            "const re = /\"/g; const d = 4 / 2;\n"
            "const Heavy = () => import(\"/@velmont-dep/pages/Heavy.tsx\");\n"
            "export * from \"/@velmont-dep/pages/util.ts\";\n");
  // Two statements name util.ts, yet it is listed once.
  EXPECT_EQ(c.Deps, std::vector<std::string>{"pages/util.ts"});
  EXPECT_EQ(c.Lazy, std::vector<std::string>{"pages/Heavy.tsx"});
  EXPECT_TRUE(c.ExportStar);
}

// A transformer that gives a set answer.
class SetTransformer : public Transformer {
 public:
  explicit SetTransformer(Transformed t) : t_(std::move(t)) {}
  std::string Version() const override { return "set"; }
  base::Result<Transformed> Transform(const std::string&, const std::string&, const std::string&) override {
    return t_;
  }

 private:
  Transformed t_;
};

TEST_F(ModulesTest, EscapedSpecifiersInTheOutputAreMatched) {
  // The UTF-8 bytes of U+00FC, and on the next line those of U+1F600, which a JavaScript string
  // writes as the surrogate pair D83D DE00.
  dir.Write("pages/\xC3\xBC.ts", "");
  dir.Write("pages/\xF0\x9F\x98\x80.ts", "");
  Transformed t;
  // esbuild writes non-ASCII paths with escapes; the metadata has them plain.
  t.code = "import \"./\\u00FC\";\nimport \"./\\uD83D\\uDE00\";\nimport(\"./\\xFC\");\n";
  t.imports = {{"./\xC3\xBC", false}, {"./\xF0\x9F\x98\x80", false}, {"./\xC3\xBC", true}};
  SetTransformer set(t);
  Compiled c = compileSource(set, dir.str(), "pages/a.ts", "");
  ASSERT_EQ(c.Error, "");
  EXPECT_EQ(c.Code,
            "import \"/@velmont-dep/pages/\xC3\xBC.ts\";\nimport \"/@velmont-dep/pages/\xF0\x9F\x98\x80.ts\";\n"
            "import(\"/@velmont-dep/pages/\xC3\xBC.ts\");\n");
}

TEST_F(ModulesTest, FailuresAreReportedNotCached) {
  dir.Write("pages/a.tsx", "import \"./a.css\";\nimport \"./nope\";\n");
  dir.Write("pages/b.tsx", "let SYNTAX here\n");
  // gone.tsx is never written, so it fails on reading and does not reach the transformer.
  Graph g = build({"pages/a.tsx", "pages/b.tsx", "pages/gone.tsx"});
  // One text for each failed file: the two bad imports of a.tsx share a single entry, joined by a
  // line feed.
  ASSERT_EQ(g.errs.size(), 3u);
  EXPECT_EQ(g.errs[0],
            "pages/a.tsx: local rendering doesn't support importing CSS from code (\"./a.css\"); put styles in "
            "index.css\npages/a.tsx: can't find the imported file \"./nope\"");
  EXPECT_EQ(g.errs[1], "pages/b.tsx:1:4: Unexpected \"SYNTAX\"\n    let SYNTAX here");
  // Only the prefix is compared, since the rest is the text of the read failure.
  EXPECT_EQ(g.errs[2].rfind("pages/gone.tsx: ", 0), 0u) << g.errs[2];
  // Failed modules keep a version (they are watched) and compile again.
  EXPECT_EQ(g.version.size(), 3u);
  int before = tr.calls;
  build({"pages/a.tsx", "pages/b.tsx"});
  EXPECT_EQ(tr.calls - before, 2);
  // Nothing has compiled without an error so far, so no cache file has been written and the
  // directory was not created.
  EXPECT_FALSE(std::filesystem::exists(data / "render/modules"));
  // Once fixed, it is cached.
  dir.Write("pages/b.tsx", "export default 1;\n");
  build({"pages/b.tsx"});
  // Taken after the build that compiles the corrected file, so the next build must add nothing.
  before = tr.calls;
  build({"pages/b.tsx"});
  EXPECT_EQ(tr.calls, before);
}

TEST_F(ModulesTest, CycleSharesOneVersionAndChangesPropagate) {
  dir.Write("pages/index.tsx", "import \"./a\";\nexport default 1;\n");
  dir.Write("pages/a.tsx", "import \"./b\";\nimport \"../lib/leaf\";\n");
  dir.Write("pages/b.tsx", "import \"./a\";\n");
  dir.Write("lib/leaf.ts", "export const v = 1;\n");
  dir.Write("pages/other.tsx", "export default 2;\n");
  Graph g1 = build({"pages/index.tsx", "pages/other.tsx"});
  // The message after << is evaluated only when the assertion fails, so errs[0] is not touched
  // while the list is empty.
  ASSERT_TRUE(g1.errs.empty()) << g1.errs[0];
  EXPECT_EQ(g1.version["pages/a.tsx"], g1.version["pages/b.tsx"]);
  EXPECT_TRUE(RE2::FullMatch(g1.version["pages/a.tsx"], "[0-9a-f]{12}"));
  // index.tsx imports the cycle but nothing in the cycle imports it back, so it stands outside
  // with its own version.
  EXPECT_NE(g1.version["pages/a.tsx"], g1.version["pages/index.tsx"]);
  EXPECT_EQ(g1.importers["pages/a.tsx"], (std::vector<std::string>{"pages/b.tsx", "pages/index.tsx"}));

  // Editing one member of the cycle changes both and everything above.
  dir.Write("pages/b.tsx", "import \"./a\";\n// edited\n");
  Graph g2 = build({"pages/index.tsx", "pages/other.tsx"});
  EXPECT_EQ(g2.version["pages/a.tsx"], g2.version["pages/b.tsx"]);
  EXPECT_NE(g2.version["pages/a.tsx"], g1.version["pages/a.tsx"]);
  EXPECT_NE(g2.version["pages/index.tsx"], g1.version["pages/index.tsx"]);
  // Versions flow from imported file to importer. The leaf imports nothing, so an edit above it
  // leaves its version alone.
  EXPECT_EQ(g2.version["lib/leaf.ts"], g1.version["lib/leaf.ts"]);
  EXPECT_EQ(g2.version["pages/other.tsx"], g1.version["pages/other.tsx"]);

  // Editing the leaf changes everything that reaches it, nothing else.
  dir.Write("lib/leaf.ts", "export const v = 2;\n");
  Graph g3 = build({"pages/index.tsx", "pages/other.tsx"});
  for (const char* f : {"lib/leaf.ts", "pages/a.tsx", "pages/b.tsx", "pages/index.tsx"})
    EXPECT_NE(g3.version[f], g2.version[f]) << f;
  EXPECT_EQ(g3.version["pages/other.tsx"], g2.version["pages/other.tsx"]);

  // The served text names each import at its version.
  std::string linked = link(g3, "pages/a.tsx");
  EXPECT_NE(linked.find("import \"/_client/m/pages/b.tsx?v=" + g3.version["pages/b.tsx"] + "\";"), std::string::npos);
  EXPECT_NE(linked.find("import \"/_client/m/lib/leaf.ts?v=" + g3.version["lib/leaf.ts"] + "\";"), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(linked, "\n//# sourceMappingURL=a.tsx.map?v=" + g3.version["pages/a.tsx"] + "\n"));
}

TEST_F(ModulesTest, DiskCacheServesAColdStartWithoutCompiling) {
  dir.Write("pages/index.tsx", "import \"./a\";\n");
  dir.Write("pages/a.tsx", "export default 1;\n");
  Graph g1 = build({"pages/index.tsx"});
  EXPECT_EQ(tr.calls, 2);
  // The key covers the source bytes, so this text must match the written file exactly, line feed
  // included.
  const std::string key = moduleKey(tr.version, "pages/a.tsx", "export default 1;\n");
  EXPECT_TRUE(RE2::FullMatch(key, "[0-9a-f]{32}"));
  EXPECT_EQ(cache.path(key), data / ("render/modules/" + key.substr(0, 2) + "/" + key + ".json"));
  ASSERT_TRUE(std::filesystem::exists(cache.path(key)));

  // A new cache on the same directory starts with an empty memory table, as after a restart, so
  // each hit has to come from disk.
  ModuleCache restarted(data / "render/modules");
  FakeTransformer fresh;
  Graph g2 = buildGraph(restarted, fresh, dir.str(), {"pages/index.tsx"});
  EXPECT_EQ(fresh.calls, 0);
  EXPECT_EQ(g2.version, g1.version);
  EXPECT_EQ(link(g2, "pages/index.tsx"), link(g1, "pages/index.tsx"));

  // A damaged cache file counts as missing and is written again.
  ASSERT_TRUE(base::WriteFileAtomic(restarted.path(key), "{not json").ok());
  // The cache named restarted still holds this module in memory and would not notice the damaged
  // file, so another one is needed.
  ModuleCache again(data / "render/modules");
  buildGraph(again, fresh, dir.str(), {"pages/index.tsx"});
  // index.tsx still loads from its intact file; only a.tsx is compiled.
  EXPECT_EQ(fresh.calls, 1);
  Compiled back;
  // Another empty cache, so a successful get shows that the file on disk was replaced and decodes
  // again.
  ModuleCache check(data / "render/modules");
  EXPECT_TRUE(check.get(key, back));

  // Another transformer version never reads these entries.
  FakeTransformer upgraded;
  upgraded.version = "fake-2";
  ModuleCache afterUpgrade(data / "render/modules");
  buildGraph(afterUpgrade, upgraded, dir.str(), {"pages/index.tsx"});
  EXPECT_EQ(upgraded.calls, 2);
}

TEST_F(ModulesTest, ManyModulesCompileOnceEach) {
  std::string index;
  for (int i = 0; i < 60; i++) {
    std::string name = "m" + std::to_string(i);
    index += "import \"./" + name + "\";\n";
    // Each imports the next two, so files are reached many times over.
    dir.Write("pages/" + name + ".ts", "import \"./m" + std::to_string((i + 1) % 60) + "\";\nimport \"./m" +
                                           std::to_string((i + 2) % 60) + "\";\n");
  }
  dir.Write("pages/index.tsx", index);
  Graph g = build({"pages/index.tsx"});
  // The 60 ring files and index.tsx, although each ring file has three importers: m5 is named by
  // m3, m4 and index.tsx.
  EXPECT_EQ(tr.calls, 61);
  EXPECT_EQ(g.mods.size(), 61u);
  // All of m0..m59 form one cycle.
  EXPECT_EQ(g.version["pages/m0.ts"], g.version["pages/m59.ts"]);
}

// Counts how many compiles run at once; the first imported files wait (up
// to a deadline) until eight run together.
class CountingTransformer : public FakeTransformer {
 public:
  base::Result<Transformed> Transform(const std::string& root, const std::string& file,
                                      const std::string& source) override {
    {
      // The lock is dropped while waiting and again before the base Transform runs, so other
      // threads can enter and be counted.
      std::unique_lock<std::mutex> lock(mu);
      running++;
      peak = std::max(peak, running);
      // Never reset, so files that start after the first eight overlapped go straight through even
      // when fewer are running.
      if (running >= 8) full = true;
      cv.notify_all();
      // The route file is found alone; what it imports is found together.
      if (file != "pages/index.tsx") cv.wait_for(lock, std::chrono::seconds(5), [&] { return full; });
    }
    auto t = FakeTransformer::Transform(root, file, source);
    std::lock_guard<std::mutex> lock(mu);
    // Lowered only after the base Transform is done, so running covers the whole compile.
    running--;
    return t;
  }
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;  // guarded by mu
  bool full = false;          // guarded by mu
};

TEST_F(ModulesTest, EightCompileAtOnce) {
  std::string index;
  // More files than the limit of eight, so the test would also catch too many running together.
  for (int i = 0; i < 30; i++) {
    index += "import \"./m" + std::to_string(i) + "\";\n";
    dir.Write("pages/m" + std::to_string(i) + ".ts", "export const v = " + std::to_string(i) + ";\n");
  }
  dir.Write("pages/index.tsx", index);
  CountingTransformer counting;
  Graph g = buildGraph(cache, counting, dir.str(), {"pages/index.tsx"});
  EXPECT_EQ(g.mods.size(), 31u);
  std::lock_guard<std::mutex> lock(counting.mu);
  // A lower peak means the compiles did not overlap fully, which the wait's deadline turns into a
  // failure here rather than a hang; a higher one means the limit was passed.
  EXPECT_EQ(counting.peak, 8);
}

TEST(Boundary, OnlyComponentModules) {
  struct Case {
    std::string file;
    std::vector<std::string> exports;
    bool star, want;
  };
  // Each false row breaks one condition: a lower-case export, a .ts extension, an export *, and
  // finally no exports, which does not count as a component module.
  const Case cases[] = {
      {"Button.tsx", {"Button", "default"}, false, true},
      {"Button.jsx", {"default"}, false, true},
      {"Button.tsx", {"Button", "helper"}, false, false},
      {"util.ts", {"Button"}, false, false},
      {"Button.tsx", {"Button"}, true, false},
      {"Empty.tsx", {}, false, false},
  };
  for (const auto& c : cases) {
    Compiled m;
    m.Exports = c.exports;
    m.ExportStar = c.star;
    EXPECT_EQ(boundary(m, c.file), c.want) << c.file << " " << c.exports.size();
  }
}

TEST(FormatMessage, WithAndWithoutPlace) {
  EXPECT_EQ(formatMessage({"Oops", "", 0, 0, ""}), "Oops");
  // The leading tab and space and the trailing space are trimmed before the four-space indent is
  // added.
  EXPECT_EQ(formatMessage({"Expected \";\"", "pages/a.tsx", 3, 7, "\t let x = 1 "}),
            "pages/a.tsx:3:7: Expected \";\"\n    let x = 1");
}

}  // namespace
}  // namespace pelmar::localsite::compile
