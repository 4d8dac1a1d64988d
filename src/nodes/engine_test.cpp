/*
 * Exercises the preferences file and the rule for which stored choice counts, on real files in a
 * temporary folder. The first two tests drive EnginePrefs directly and compare the file's exact
 * text. The last one goes through a Registry opened on the same folder, because ChatEngine needs
 * its token records.
 */
#include "nodes/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/file.h"
#include "nodes/registry.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::nodes {
namespace {

namespace fs = std::filesystem;

class EnginePrefsTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "engine-prefs.json"; }
  std::string read() const {
    auto t = base::ReadFile(file());
    return t.ok() ? *t : "<missing>";
  }
  size_t asideCount() const {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename().string().starts_with("engine-prefs.json.broken-")) ++n;
    return n;
  }

  testkit::TempDir dir_{"pelmar-engine-prefs"};
};

TEST_F(EnginePrefsTest, TheWholeTableIsWrittenSortedIndentedAndPrivate) {
  {
    EnginePrefs p(file());
    // No file exists yet, which counts as an empty table. The folder check further down also shows
    // that nothing was set aside for it.
    EXPECT_EQ(p.Get("u1"), "");
    ASSERT_TRUE(p.Set("u2", "node:n2/codex").ok());
    ASSERT_TRUE(p.Set("u1", "node:n1/claude-code/opus#high").ok());
    // u2 was stored first but u1 comes first in the file, so the order is that of the keys and not
    // of the calls.
    EXPECT_EQ(read(), "{\n  \"u1\": \"node:n1/claude-code/opus#high\",\n  \"u2\": \"node:n2/codex\"\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // An empty engine removes the entry; an empty table is written as {}.
    ASSERT_TRUE(p.Set("u2", "").ok());
    ASSERT_TRUE(p.Set("u1", "").ok());
    EXPECT_EQ(read(), "{}");
    ASSERT_TRUE(p.Set("u1", "node:n1/codex").ok());
  }
  // No temporary file is left beside it, and a new table reads it back.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_EQ(e.path().filename(), "engine-prefs.json") << e.path();
  // A second object is needed here: p reads the file only once and would answer from memory.
  EnginePrefs again(file());
  EXPECT_EQ(again.Get("u1"), "node:n1/codex");
}

TEST_F(EnginePrefsTest, AnUnusableFileCountsAsEmptyAndIsKeptAside) {
  // A number where a string belongs, an array in place of the object, and a text cut off inside a
  // string. The first two are well-formed JSON of the wrong shape.
  for (const char* bad : {"{\"u1\": 3}", "[\"node:n1/codex\"]", "{\"u1\": \"node:n1/co"}) {
    SCOPED_TRACE(bad);
    const size_t before = asideCount();
    testkit::WriteFile(file(), bad);
    // Made anew for each text, since an object that has loaded its table does not look at the file
    // again.
    EnginePrefs p(file());
    EXPECT_EQ(p.Get("u1"), "");
    EXPECT_EQ(asideCount(), before + 1);
    ASSERT_TRUE(p.Set("u2", "node:n2/codex").ok());
    EXPECT_EQ(read(), "{\n  \"u2\": \"node:n2/codex\"\n}");
    fs::remove(file());
  }
}

TEST_F(EnginePrefsTest, AChoiceCountsOnlyOnANodeTheAccountOwns) {
  auto reg = Registry::Open(dir_.path());
  auto mine = reg->CreateFor("Laptop", "u1");
  auto theirs = reg->CreateFor("Desk", "u2");
  auto shared = reg->CreateFor("Office", "");
  ASSERT_TRUE(mine.ok() && theirs.ok() && shared.ok());
  EnginePrefs& p = reg->Engines();
  struct Case {
    std::string stored;
    std::string want;
  };
  // Only the first choice names a node with a token owned by u1 and one of the two known engines.
  // The shared node has no owner, so it serves nobody's chats. The last string lacks the "node:"
  // prefix and does not parse.
  const Case cases[] = {
      {"node:" + mine->record.id + "/codex/gpt-5#high", "node:" + mine->record.id + "/codex/gpt-5#high"},
      {"node:" + theirs->record.id + "/codex", ""},
      {"node:" + shared->record.id + "/codex", ""},
      {"node:n000000000000/codex", ""},  // no such node
      {"node:" + mine->record.id + "/gemini", ""},
      {"claude-code", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(p.Set("u1", c.stored).ok());
    EXPECT_EQ(ChatEngine(p, *reg, "u1"), c.want) << c.stored;
  }
  EXPECT_EQ(ChatEngine(p, *reg, ""), "");
  // A choice whose node was deleted no longer counts, though it stays stored.
  ASSERT_TRUE(p.Set("u1", "node:" + mine->record.id + "/claude-code").ok());
  ASSERT_TRUE(reg->Remove(mine->record.id).ok());
  EXPECT_EQ(ChatEngine(p, *reg, "u1"), "");
  // Remove leaves the preferences alone. ChatEngine answers empty because the registry no longer
  // has a record for the node.
  EXPECT_EQ(p.Get("u1"), "node:" + mine->record.id + "/claude-code");
}

}  // namespace
}  // namespace pelmar::nodes
