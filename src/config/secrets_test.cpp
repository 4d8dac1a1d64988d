/*
 * Runs the secret store against real files in temporary folders and guarded environment variables,
 * checking both returned values and what reaches the disk. Constructing a Secrets does not load
 * its file, so tests that start from saved content call Read, or LoadSecrets, which does it for
 * them. LoadSecrets also sets a process-wide store that stays set, which is why the state before
 * any load is checked in a child process. Tests that compare messages switch the locale to English
 * and reset it at the end.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "config/config.h"
#include "config/test_env.h"
#include "i18n/i18n.h"

namespace pelmar::config {
namespace {
namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;
using testenv::WriteFile;

// Checked in a fresh copy of this program, where no store has been loaded.
TEST(SecretsBeforeLoadDeathTest, LookupReadsTheEnvironmentAndAllIsEmpty) {
  // The "fast" style only forks, so the child would inherit a store loaded by an earlier test;
  // "threadsafe" runs the program again from the start.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScopedEnv env("SECRETS_TEST_ONLY_ENV", "e");
  // The checks are folded into the exit code, since a failed expectation inside the child would
  // not be counted in the parent.
  EXPECT_EXIT(
      {
        bool ok = Lookup("SECRETS_TEST_ONLY_ENV") == "e" && Lookup("SECRETS_TEST_MISSING").empty() && All().empty();
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Success maps to an empty string, so a table row can hold either the expected message or "".
std::string errText(const base::Status& st) { return st.ok() ? "" : st.error().Message(); }

TEST(Secrets, NameAndValueRules) {
  i18n::SetLocale([] { return "en"; });
  TempDir d;
  Secrets s(d.str("secrets.json"));
  const std::string badName = "Use uppercase letters, digits and underscores, e.g. PERPLEXITY_API_KEY";
  // The length limits are met from both sides: "A" plus 63 letters is 64 characters and passes,
  // one more is refused, and a single "A" is too short.
  struct Case {
    std::string name, value, err;
  } cases[] = {
      {"A", "v", badName},
      {"AB", "v", ""},
      {"A" + std::string(63, 'B'), "v", ""},
      {"A" + std::string(64, 'B'), "v", badName},
      {"1AB", "v", badName},
      {"_AB", "v", badName},
      {"Ab", "v", badName},
      {"A-B", "v", badName},
      {"A_9", "v", ""},
      {"GOOD_NAME", "", "The value is empty"},
      {"bad", "", badName},  // the name rule comes first
  };
  for (const auto& c : cases) EXPECT_EQ(errText(s.Set(c.name, c.value)), c.err) << c.name;
  i18n::SetLocale(nullptr);
}

TEST(Secrets, SavedPrivatelyInNameOrderAndReadBack) {
  TempDir d;
  std::string path = d.str("secrets.json");
  Secrets s(path);
  // ZED_KEY is saved first and API_KEY second, so the expected text below shows sorting by name
  // and not order of insertion. The third call replaces a value without adding a second member.
  ASSERT_TRUE(s.Set("ZED_KEY", "z-value").ok());
  ASSERT_TRUE(s.Set("API_KEY", "a \"quoted\" value").ok());
  ASSERT_TRUE(s.Set("ZED_KEY", "replaced").ok());
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n  \"API_KEY\": \"a \\\"quoted\\\" value\",\n  \"ZED_KEY\": \"replaced\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator{}), 1);

  // A separate store on the same path, so the values can only have come from the file.
  Secrets again(path);
  again.Read();
  EXPECT_EQ(again.Get("API_KEY"), (std::pair<std::string, bool>{"a \"quoted\" value", true}));
  EXPECT_EQ(again.Get("ZED_KEY").first, "replaced");
  ASSERT_TRUE(again.Delete("ZED_KEY").ok());
  // Deleting must reach the disk too, which only another fresh read can show.
  Secrets third(path);
  third.Read();
  EXPECT_FALSE(third.Get("ZED_KEY").second);
}

TEST(Secrets, UnreadableFilesLeaveTheTableEmptyOrPartial) {
  TempDir d;
  // No text means no file at all. "{" does not parse, "[]" parses but is not an object, and the
  // last text keeps its two strings while the number and the null are skipped.
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> entries;
  } cases[] = {
      {std::nullopt, {}},
      {"{", {}},
      {"[]", {}},
      {R"({"A1": "x", "B2": 5, "C3": null, "D4": "y"})", {"A1=x", "D4=y"}},
  };
  for (const auto& c : cases) {
    std::string path = d.str("secrets.json");
    std::error_code ec;
    // Removes what the previous case wrote, so each case sees only its own file.
    fs::remove(path, ec);
    if (c.text) WriteFile(path, *c.text);
    Secrets s(path);
    s.Read();
    auto got = s.Entries();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.entries) << c.text.value_or("(none)");
  }
}

TEST(Secrets, StoredValuesComeBeforeTheEnvironment) {
  TempDir d;
  // Written directly because Set refuses an empty value, which BLANK_KEY needs.
  WriteFile(d.path() / "secrets.json", R"({"SHARED_KEY": "stored", "BLANK_KEY": "", "SHORT_KEY": "1234567"})");
  ScopedEnv env("SHARED_KEY", "env");
  env.Set("BLANK_KEY", "env-blank");
  env.Set("ENV_ONLY_KEY", "12345678");
  // Removed explicitly, so a variable inherited from the shell cannot change the result.
  env.Set("UNSET_KEY", std::nullopt);
  Secrets s(d.str("secrets.json"));
  s.Read();
  EXPECT_EQ(s.Get("SHARED_KEY"), (std::pair<std::string, bool>{"stored", true}));
  EXPECT_EQ(s.Get("BLANK_KEY"), (std::pair<std::string, bool>{"env-blank", true}));
  EXPECT_EQ(s.Get("ENV_ONLY_KEY").first, "12345678");
  EXPECT_FALSE(s.Get("UNSET_KEY").second);

  // The request names a stored key, an unset one and a repeated one; of these names only
  // ENV_ONLY_KEY adds an environment row, and only once. BLANK_KEY is still listed as stored,
  // although Get answered from the environment.
  auto rows = s.List({"SHARED_KEY", "ENV_ONLY_KEY", "UNSET_KEY", "ENV_ONLY_KEY"});
  struct Row {
    const char* name;
    const char* hint;
    const char* source;
  } want[] = {
      {"BLANK_KEY", "…", "velmont"},
      {"ENV_ONLY_KEY", "…5678", "env"},
      {"SHARED_KEY", "…", "velmont"},
      {"SHORT_KEY", "…", "velmont"},
  };
  // Must stop the test on a mismatch, since the loop indexes want by the size of rows.
  ASSERT_EQ(rows.size(), std::size(want));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].Name, want[i].name);
    EXPECT_EQ(rows[i].Hint, want[i].hint) << rows[i].Name;
    EXPECT_EQ(rows[i].Source, want[i].source) << rows[i].Name;
  }

  i18n::SetLocale([] { return "en"; });
  // Delete looks at the table alone, so a name known only from the environment is not found.
  EXPECT_EQ(errText(s.Delete("ENV_ONLY_KEY")), "No such key: ENV_ONLY_KEY");
  i18n::SetLocale(nullptr);
}

TEST(Secrets, FailedSaveLeavesTheTableAsItWas) {
  TempDir d;
  fs::create_directory(d.path() / "data");
  std::string path = d.str("data/secrets.json");
  Secrets s(path);
  ASSERT_TRUE(s.Set("KEPT_KEY", "old").ok());
  fs::remove_all(d.path() / "data");  // every later save fails

  // A new name takes the erase branch of the rollback, while KEPT_KEY below takes the one that
  // restores the old value.
  EXPECT_FALSE(s.Set("NEW_KEY", "v").ok());
  EXPECT_FALSE(s.Get("NEW_KEY").second);
  EXPECT_FALSE(s.Set("KEPT_KEY", "new").ok());
  EXPECT_EQ(s.Get("KEPT_KEY").first, "old");
  EXPECT_FALSE(s.Delete("KEPT_KEY").ok());
  EXPECT_EQ(s.Get("KEPT_KEY").first, "old");
  EXPECT_EQ(s.Entries(), std::vector<std::string>{"KEPT_KEY=old"});
}

TEST(Secrets, LoadSecretsBecomesTheCurrentStore) {
  TempDir d;
  WriteFile(d.path() / "secrets.json", R"({"LOOKUP_KEY": "stored"})");
  ScopedEnv env("LOOKUP_KEY", "env");
  env.Set("LOOKUP_ENV_ONLY", "env-only");
  Config c;
  c.Dir = d.str();
  auto store = c.LoadSecrets();
  EXPECT_EQ(store->path(), d.str("secrets.json"));
  EXPECT_EQ(Lookup("LOOKUP_KEY"), "stored");
  EXPECT_EQ(Lookup("LOOKUP_ENV_ONLY"), "env-only");
  EXPECT_EQ(All(), std::vector<std::string>{"LOOKUP_KEY=stored"});
  // The returned store and the published one are the same object, so this change shows in All
  // without another load.
  ASSERT_TRUE(store->Set("OTHER_KEY", "o").ok());
  auto all = All();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"LOOKUP_KEY=stored", "OTHER_KEY=o"}));

  // A provider's key variable goes through the store first.
  Provider p;
  p.APIKeyEnv = "LOOKUP_KEY";
  EXPECT_EQ(p.Key(), "stored");
  // A key set directly on the provider wins over the one found through APIKeyEnv.
  p.APIKey = "inline";
  EXPECT_EQ(p.Key(), "inline");
}

}  // namespace
}  // namespace pelmar::config
