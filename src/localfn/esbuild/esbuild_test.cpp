/*
 * Checks the esbuild wrapper from two sides: ParseErrors on fixed log texts, which needs no
 * esbuild, and Run on small TypeScript sources in a temporary directory. Both tests turn the
 * parsed messages into text with the same helper, so file, line, column, text and order are
 * compared at once.
 */
#include "localfn/esbuild/esbuild.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::localfn::esbuild {
namespace {

// Writes one line per message, so a missing, extra or reordered message changes the string; an
// empty list gives "".
std::string show(const std::vector<Message>& ms) {
  std::string out;
  for (const auto& m : ms)
    out += m.file + ":" + std::to_string(m.line) + ":" + std::to_string(m.column) + " " + m.text + "\n";
  return out;
}

TEST(ParseErrors, ReadsTheBundlersLog) {
  struct Case {
    const char* log;
    const char* want;
  };
  // Lines count from 1 and columns from 0: in "  return 1 +;" the semicolon has 12 characters
  // before it, hence 2:12. The last path holds spaces and a colon, so only the final two numbers
  // may be split off.
  const Case cases[] = {
      {"", ""},
      {"\xE2\x9C\x98 [ERROR] Unexpected \";\"\n\n    local/syn.ts:2:12:\n      2 \xE2\x94\x82   return 1 +;\n"
       "        \xE2\x95\xB5             ^\n\n",
       "local/syn.ts:2:12 Unexpected \";\"\n"},
      // Two errors; the second without a location, then a note's location
      // that belongs to no error.
      {"\xE2\x9C\x98 [ERROR] Could not resolve \"../plugins/social/local/x\"\n\n    local/bad.ts:1:18:\n"
       "      1 \xE2\x94\x82 import { x } from \"../plugins/social/local/x\";\n\n"
       "\xE2\x9C\x98 [ERROR] Cannot use \"metafile\" without an output path\n\n",
       "local/bad.ts:1:18 Could not resolve \"../plugins/social/local/x\"\n:0:0 Cannot use \"metafile\" without an "
       "output path\n"},
      {"\xE2\x9C\x98 [ERROR] Unterminated string literal\n\n    dir with spaces/a:b.ts:10:0:\n",
       "dir with spaces/a:b.ts:10:0 Unterminated string literal\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(ParseErrors(c.log)), c.want) << c.log;
}

TEST(Bundler, BundlesAndReportsErrors) {
  PELMAR_NEED_PART(Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)" : "");
  testkit::TempDir dir;
  namespace fs = std::filesystem;
  ASSERT_TRUE(base::MkdirAll(dir.path() / "local").ok());
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "local/a.ts", "import { b } from './b'; export const a = b;").ok());
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "local/b.ts", "export const b: number = 2;").ok());
  ASSERT_TRUE(base::WriteFileAtomic(dir.path() / "local/c.ts", "export const c = (;").ok());
  auto ctx = base::Context::Background();
  auto r = esbuild::Run(ctx, {"local/a.ts", "--bundle", "--format=cjs"}, dir.str());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->ok);
  // The value comes from b.ts, so finding it in the output shows that the import was followed and
  // the type annotation dropped.
  EXPECT_NE(r->out.find("var b = 2"), std::string::npos) << r->out;

  r = esbuild::Run(ctx, {"local/c.ts", "--bundle"}, dir.str());
  // A source that does not compile is still a successful Run: the failure shows in the value's ok
  // and errors.
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(show(r->errors), "local/c.ts:1:18 Unexpected \";\"\n");

  // Standard input with a source file name.
  r = esbuild::Run(ctx, {"--loader=ts", "--format=cjs", "--sourcefile=x.ts"}, dir.str(),
                   "export const x: string = 'y'");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->out.find("x = \"y\""), std::string::npos) << r->out;
}

}  // namespace
}  // namespace pelmar::localfn::esbuild
