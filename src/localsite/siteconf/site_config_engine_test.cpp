/*
 * Runs site configurations through loadConfig with a real engine, so the reader script, the way a
 * run ends and the reading of its result are checked together. One fixture skips compilation by
 * passing CommonJS straight through; the derived one writes files and lets esbuild compile them.
 * The tests share one engine, whose worker is this same binary started with js-worker, which is
 * why main looks at its arguments before starting the tests.
 */
#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "localfn/esbuild/esbuild.h"
#include "localfn/js/engine.h"
#include "localsite/siteconf/site_config.h"
#include "platform/platform.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::localsite::siteconf {
namespace {

// This test binary is its own engine worker (see main below). The engine is
// a static object ended at exit, after the tests, as a program's would be.
std::shared_ptr<localfn::js::Engine> engine() {
  // Created on the first call; later tests reuse the same engine.
  static std::shared_ptr<localfn::js::Engine> e = [] {
    localfn::js::EngineOptions o;
    o.program = *platform::ExecutablePath();
    o.args = {"js-worker"};
    o.warm = 1;
    // 1ull << 30 is 1073741824 bytes, or 1 GiB.
    o.memoryBytes = 1ull << 30;
    return localfn::js::NewEngine(o);
  }();
  return e;
}

class SiteConfigEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected messages are the English ones, so the locale is fixed before each test.
    i18n::SetLocale([] { return std::string("en"); });
  }
  // The configuration written as CommonJS, the form the compile step gives.
  base::Result<SiteConfig> load(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    dir.Write("quendor.config.cjs", script);
    // Takes the bundler's place and returns the source unchanged, so the script must already be
    // CommonJS.
    ConfigCompiler asIs = [](const base::Context&, const std::string&, const std::string& source,
                             bool) -> base::Result<std::string> { return source; };
    return loadConfig(base::Context::Background(), dir.str(), asIs, engineConfigRunner(engine(), limit));
  }
  testkit::TempDir dir;
};

TEST_F(SiteConfigEngine, LocalesAndPerLocaleMetadata) {
  base::Result<SiteConfig> r = load(R"JS(
    const { defineConfig } = require("quendor");
    module.exports.default = defineConfig({
      i18n: { locales: ["en", "zh"] },
      importMap: { imports: { gsap: "https://x.example/gsap@3", n: 5 } },
      html: { class: "dark", "data-n": 1 },
      body: "not an object",
      head: ({ locale, defaultLocale }) => `<meta name="l" content="${locale}/${defaultLocale}">`,
      metadata: ({ locale }) => ({ title: locale, description: null }),
    });
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_EQ(r->pages["en"].Title, "en");
  EXPECT_EQ(r->pages["zh"].Title, "zh");
  // A null description becomes the text null, not an empty string.
  EXPECT_EQ(r->pages["zh"].Description, "null");
  // No defaultLocale is configured, so head is handed the first locale: for zh the content is
  // zh/en.
  EXPECT_EQ(r->pages["zh"].Head, "<meta name=\"l\" content=\"zh/en\">");
  EXPECT_EQ(r->pages["en"].HTMLAttrs, (std::map<std::string, std::string>{{"class", "dark"}, {"data-n", "1"}}));
  // A body that isn't an object leaves the attributes absent, and the load still succeeds.
  EXPECT_FALSE(r->pages["en"].BodyAttrs.has_value());
  EXPECT_EQ(r->ImportMap, (ImportMap{{"gsap", "https://x.example/gsap@3"}, {"n", "5"}}));
  EXPECT_EQ(r->I18n.locales, (std::vector<std::string>{"en", "zh"}));
}

TEST_F(SiteConfigEngine, ShapesOfTheExport) {
  struct Case {
    std::string script;
    std::string title;  // of the page under ""
  };
  // A title object gives its default, or an empty title when it has none; null and 42 become text.
  // An export with no usable members still loads, with one page under the empty key.
  const Case cases[] = {
      {"module.exports.default = defineConfig({ metadata: { title: { default: 'Home', template: '%s' } } });", "Home"},
      {"module.exports.default = { metadata: { title: { template: '%s' } } };", ""},
      {"module.exports.default = { metadata: { title: null } };", "null"},
      {"module.exports.default = { metadata: () => ({ title: 42 }) };", "42"},
      {"module.exports = { a: 1 };", ""},
      {"module.exports = null;", ""},
      {"module.exports.default = 'text';", ""},
  };
  for (const auto& c : cases) {
    base::Result<SiteConfig> r = load(c.script);
    ASSERT_TRUE(r.ok()) << c.script << ": " << r.error().Message();
    ASSERT_EQ(r->pages.size(), 1u) << c.script;
    EXPECT_EQ(r->pages[""].Title, c.title) << c.script;
  }
}

TEST_F(SiteConfigEngine, FailuresNameTheFileAndTheMember) {
  struct Case {
    std::string script, error;
  };
  // In the second case both members throw, and metadata's error is the one reported although head
  // comes first in the object. The third throws while the script loads, so no member is named.
  const Case cases[] = {
      {"module.exports.default = { head: () => { throw new Error('boom'); }, metadata: { title: 'x' } };",
       "quendor.config.cjs: head: Error: boom"},
      {"module.exports.default = { head: () => { throw 1; }, metadata: () => { throw new TypeError('late'); } };",
       "quendor.config.cjs: metadata: TypeError: late"},
      {"throw new Error('at the top');", "quendor.config.cjs: Error: at the top"},
      {"module.exports.default = { i18n: { locales: 'en' } };", "quendor.config.cjs: i18n: "},
  };
  for (const auto& c : cases) {
    base::Result<SiteConfig> r = load(c.script);
    ASSERT_FALSE(r.ok()) << c.script;
    // rfind with position 0 can match at the start alone, so this is a prefix test; the i18n case
    // leaves its reason open.
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
}

// The limit of 300 ms keeps the test short, and the message must show the limit that was passed.
TEST_F(SiteConfigEngine, AConfigurationThatNeverEndsIsStopped) {
  base::Result<SiteConfig> r =
      load("module.exports.default = { head: () => { for (;;) {} } };", std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kTimeout));
  EXPECT_EQ(r.error().Message(), "quendor.config.cjs: the site configuration didn't finish within 300ms");
  // The engine serves the next configuration as before.
  EXPECT_TRUE(load("module.exports.default = {};").ok());
}

// The whole road: the bundler compiles the file, the engine runs it.
class SiteConfigFile : public SiteConfigEngine {
 protected:
  void SetUp() override {
    // The check for esbuild comes before the base set-up; a non-empty text is the reason the part
    // is missing.
    PELMAR_NEED_PART(
        localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)" : "");
    SiteConfigEngine::SetUp();
  }
  // Both limits are left at their defaults, 30 seconds to compile and 5 seconds to run.
  base::Result<SiteConfig> loadFile(const std::string& name, const std::string& text) {
    dir.Write(name, text);
    return loadConfig(base::Context::Background(), dir.str(), esbuildConfigCompiler(), engineConfigRunner(engine()));
  }
};

// The type alias and the annotation are not valid JavaScript, so the load succeeds only if the
// file is compiled as TypeScript.
TEST_F(SiteConfigFile, TypeScriptConfigurationWithTheFrameworksDefineConfig) {
  base::Result<SiteConfig> r = loadFile("quendor.config.ts", R"TS(
    import { defineConfig } from "quendor";
    type Params = { locale: string };
    export default defineConfig({
      i18n: { locales: ["en", "zh"] },
      metadata: ({ locale }: Params) => ({ title: locale }),
    });
  )TS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_EQ(r->pages["en"].Title, "en");
  EXPECT_EQ(r->pages["zh"].Title, "zh");
  // No defaultLocale is given, so the first of the locales answers.
  EXPECT_EQ(r->I18n.defaultLocaleOrFirst(), "en");
}

TEST_F(SiteConfigFile, FailuresOfTheFile) {
  base::Result<SiteConfig> head =
      loadFile("quendor.config.ts", "export default { head: (): string => { throw new Error(\"no head\"); } };\n");
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().Message(), "quendor.config.ts: head: Error: no head");

  // The same file is written again and loaded anew. The failure comes from the compile step, so no
  // member is named.
  base::Result<SiteConfig> syntax = loadFile("quendor.config.ts", "export default { title: };\n");
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().Message(), "quendor.config.ts: Unexpected \"}\"");
}

}  // namespace
}  // namespace pelmar::localsite::siteconf

int main(int argc, char** argv) {
  // The worker mode is handled before GoogleTest sees the arguments. argv + 2 skips the program
  // name and js-worker, so the worker gets just what follows.
  if (argc > 1 && std::string(argv[1]) == "js-worker")
    return pelmar::localfn::js::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
