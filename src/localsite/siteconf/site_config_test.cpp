/*
 * Checks the configuration code without a bundler or an engine. The result reader is fed
 * hand-written JSON in the form the reader script answers, and loadConfig is given fake compile
 * and run steps that record what they receive, so the order of files and the wording of errors can
 * be tested alone.
 */
#include "localsite/siteconf/site_config.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "i18n/i18n.h"
#include "testkit/temp_dir.h"

namespace pelmar::localsite::siteconf {
namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON.
boost::json::value parse(const std::string& s) { return *base::json::Parse(s); }

TEST(SiteConfigResult, ReadsEveryPart) {
  base::Result<SiteConfig> r = readConfigResult(
      "quendor.config.ts",
      parse(R"({"importMap":{"gsap":"https://x/gsap@3"},"i18n":{"locales":["en","zh"],"localeDetection":false},
               "pages":[{"locale":"en","meta":{"title":"en","description":"d","htmlAttrs":{"class":"dark"},
                         "bodyAttrs":null,"head":"<meta>","bodyEnd":""}},
                        {"locale":"zh","meta":{"title":"zh","description":"","htmlAttrs":null,"bodyAttrs":null,
                         "head":"","bodyEnd":"<script></script>"}}]})"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ImportMap.at("gsap"), "https://x/gsap@3");
  EXPECT_TRUE(r->I18n.enabled());
  EXPECT_EQ(r->I18n.defaultLocaleOrFirst(), "en");
  // localeDetection is given as false here; when absent, detection() would be true.
  EXPECT_FALSE(r->I18n.detection());
  ASSERT_EQ(r->pages.size(), 2u);
  EXPECT_EQ(r->pages["en"].Title, "en");
  EXPECT_EQ(r->pages["en"].HTMLAttrs, (std::map<std::string, std::string>{{"class", "dark"}}));
  // A null in the result means the attributes were not given, which is kept apart from an empty
  // map.
  EXPECT_FALSE(r->pages["zh"].HTMLAttrs.has_value());
  EXPECT_EQ(r->pages["zh"].BodyEnd, "<script></script>");
}

TEST(SiteConfigResult, FailuresNameTheFile) {
  i18n::SetLocale([] { return std::string("en"); });
  struct Case {
    std::string result, error;
  };
  // An empty member means the error belongs to no member, so the message follows the file name
  // directly. In the last case just the start is fixed, up to the i18n prefix.
  const Case cases[] = {
      {R"({"error":{"member":"head","message":"Error: boom"}})", "quendor.config.ts: head: Error: boom"},
      {R"({"error":{"member":"","message":"ReferenceError: x is not defined"}})",
       "quendor.config.ts: ReferenceError: x is not defined"},
      {R"({"i18n":{"locales":"en"},"pages":[]})", "quendor.config.ts: i18n: "},
  };
  for (const auto& c : cases) {
    base::Result<SiteConfig> r = readConfigResult("quendor.config.ts", parse(c.result));
    ASSERT_FALSE(r.ok()) << c.result;
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
  // The result none is no error: it gives the defaults, a single page under the empty key and no
  // locales.
  base::Result<SiteConfig> none = readConfigResult("quendor.config.ts", parse(R"({"none":true})"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->pages.size(), 1u);
  EXPECT_TRUE(none->pages.count(""));
  EXPECT_FALSE(none->I18n.enabled());
}

TEST(SiteConfigLoad, FileOrderAndCompileErrors) {
  testkit::TempDir dir;
  std::vector<std::string> compiled;
  std::string compileError;
  // Both fakes capture by reference, so setting compileError later changes what the next load
  // sees.
  ConfigCompiler compile = [&](const base::Context&, const std::string& name, const std::string& source,
                               bool ts) -> base::Result<std::string> {
    compiled.push_back(name + (ts ? " ts " : " js ") + source);
    if (!compileError.empty()) return base::Invalid(compileError);
    return std::string("compiled");
  };
  std::string ran;
  ConfigRunner run = [&](const base::Context&, const std::string& script) -> base::Result<boost::json::value> {
    ran = script;
    return parse(R"({"none":true})");
  };
  auto ctx = base::Context::Background();

  base::Result<SiteConfig> missing = loadConfig(ctx, dir.str(), compile, run);
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(compiled.empty());
  EXPECT_EQ(missing->pages.size(), 1u);

  // Two names exist; quendor.config.js comes earlier in the list and wins, and the other file
  // isn't compiled at all.
  dir.Write("sorvel.config.ts", "b");
  dir.Write("quendor.config.js", "a");
  ASSERT_TRUE(loadConfig(ctx, dir.str(), compile, run).ok());
  EXPECT_EQ(compiled, std::vector<std::string>{"quendor.config.js js a"});
  // The runner's script must contain the compiled text, with a line break right after it.
  EXPECT_NE(ran.find(" compiled\n"), std::string::npos);

  compileError = "Expected \";\" but found \"x\"";
  base::Result<SiteConfig> bad = loadConfig(ctx, dir.str(), compile, run);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "quendor.config.js: Expected \";\" but found \"x\"");

  compileError.clear();
  run = [](const base::Context&, const std::string&) -> base::Result<boost::json::value> {
    return base::Timeout("didn't finish in time");
  };
  base::Result<SiteConfig> slow = loadConfig(ctx, dir.str(), compile, run);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(), "quendor.config.js: didn't finish in time");
  // Putting the file name in front must keep the kind of the error, so callers can still tell a
  // timeout.
  EXPECT_TRUE(base::Is(slow.error(), base::Kind::kTimeout));
}

}  // namespace
}  // namespace pelmar::localsite::siteconf
