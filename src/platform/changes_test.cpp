#include "platform/changes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/process.h"
#include "testkit/temp_dir.h"

namespace pelmar::platform {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

// Each change, made after a copy was read with the generation Watch gave,
// moves the generation at once: the next Current differs, with no wait.
TEST(Changes, EveryKindOfChangeIsSeenAtTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> before;  // the folder as it was read
    std::function<void(const fs::path& dir)> change;
  };
  const Case cases[] = {
      {"created", [](const fs::path&) {}, [](const fs::path& d) { put(d / "f.json", "1"); }},
      {"replaced by rename", [](const fs::path& d) { put(d / "f.json", "1"); },
       [](const fs::path& d) {
         put(d / "f.tmp", "2");
         fs::rename(d / "f.tmp", d / "f.json");
       }},
      {"written in place", [](const fs::path& d) { put(d / "f.json", "1"); },
       [](const fs::path& d) { std::ofstream(d / "f.json", std::ios::app) << "2"; }},
      {"removed", [](const fs::path& d) { put(d / "f.json", "1"); }, [](const fs::path& d) { fs::remove(d / "f.json"); }},
      {"mode changed", [](const fs::path& d) { put(d / "f.json", "1"); },
       [](const fs::path& d) { fs::permissions(d / "f.json", fs::perms::owner_read); }},
      {"written by another process", [](const fs::path&) {},
       [](const fs::path& d) {
         auto r = platform::Run(base::Context::Background(), RealLauncher(),
                      Command("sh", {"-c", "printf 1 > \"$0\"/f.tmp && mv \"$0\"/f.tmp \"$0\"/f.json", d.string()}));
         ASSERT_TRUE(r.ok() && r->status.Success());
       }},
  };
  Changes changes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("changes");
    c.before(dir.path());
    const uint64_t g = changes.Watch(dir / "f.json");
    ASSERT_NE(g, 0u);
    EXPECT_EQ(changes.Current(), g);
    c.change(dir.path());
    EXPECT_NE(changes.Current(), g);
  }
}

TEST(Changes, QuietFoldersKeepTheGeneration) {
  testkit::TempDir dir("changes");
  testkit::TempDir other("changes");
  put(dir.path() / "a.json", "1");
  Changes changes;
  const uint64_t g = changes.Watch(dir / "a.json");
  // Reading, watching a second file of the folder, and changes in a folder
  // that is not watched leave it.
  std::ifstream(dir.path() / "a.json").get();
  EXPECT_EQ(changes.Watch(dir / "b.json"), g);
  put(other.path() / "x", "1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(changes.Current(), g);
}

// A file whose folder is missing is watched through the folder above: the
// folder's appearance moves the generation, and once watched again, so does
// the file's.
TEST(Changes, AFolderThatAppearsLaterIsWatched) {
  testkit::TempDir dir("changes");
  const fs::path file = dir.path() / "connections" / "lumbra" / "t.json";
  Changes changes;
  uint64_t g = changes.Watch(file);
  ASSERT_NE(g, 0u);
  fs::create_directories(file.parent_path());
  EXPECT_NE(changes.Current(), g);
  g = changes.Watch(file);
  EXPECT_EQ(changes.Current(), g);
  put(file, "1");
  EXPECT_NE(changes.Current(), g);
}

// A watched folder renamed away, and a new one made under its name: the
// rename is a change, and the new folder is the one watched afterwards.
TEST(Changes, AReplacedFolderIsWatchedUnderItsName) {
  testkit::TempDir dir("changes");
  const fs::path sub = dir.path() / "sub";
  fs::create_directories(sub);
  Changes changes;
  uint64_t g = changes.Watch((sub / "f.json").string());
  fs::rename(sub, dir.path() / "old");
  fs::create_directories(sub);
  EXPECT_NE(changes.Current(), g);
  g = changes.Watch((sub / "f.json").string());
  put(dir.path() / "old" / "f.json", "stale");  // the folder renamed away no longer counts...
  EXPECT_EQ(changes.Current(), g);
  put(sub / "f.json", "1");  // ...the new one does
  EXPECT_NE(changes.Current(), g);
}

}  // namespace
}  // namespace pelmar::platform
