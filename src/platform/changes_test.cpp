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
      {"removed", [](const fs::path& d) { put(d / "f.json", "1"); },
       [](const fs::path& d) { fs::remove(d / "f.json"); }},
      {"mode changed", [](const fs::path& d) { put(d / "f.json", "1"); },
       [](const fs::path& d) { fs::permissions(d / "f.json", fs::perms::owner_read); }},
      {"written by another process", [](const fs::path&) {},
       [](const fs::path& d) {
         auto r = platform::Run(
             base::Context::Background(), RealLauncher(),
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

// Inside a moment the kernel is asked once: a change finished before the
// moment is seen by its first call, one made during it by the next moment's.
// A Watch in the moment gives the generation its calls give afterwards, so a
// copy read then is trusted for the rest of the moment.
TEST(Changes, AMomentAsksOnce) {
  struct Case {
    const char* name;
    // Calls in one moment after a change made before it; returns what the
    // moment's last Current gave.
    std::function<uint64_t(Changes& c, const fs::path& dir, uint64_t before)> inMoment;
    bool seenAfter;  // whether the moment's end shows a change made in it
  };
  const Case cases[] = {
      {"a change during the moment waits for the next one",
       [](Changes& c, const fs::path& dir, uint64_t before) {
         const uint64_t first = c.Current();
         EXPECT_NE(first, before);  // the change made before the moment
         put(dir / "f.json", "3");
         EXPECT_EQ(c.Current(), first);
         return first;
       },
       true},
      {"a watch in the moment is what its later calls give",
       [](Changes& c, const fs::path& dir, uint64_t) {
         (void)c.Current();
         put(dir / "f.json", "3");
         const uint64_t watched = c.Watch(dir / "f.json");
         EXPECT_EQ(c.Current(), watched);
         return watched;
       },
       false},
      {"an inner moment does not end the outer one",
       [](Changes& c, const fs::path& dir, uint64_t) {
         uint64_t first = 0;
         {
           Changes::Moment inner;
           first = c.Current();
         }
         put(dir / "f.json", "3");
         EXPECT_EQ(c.Current(), first);
         return first;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir("changes");
    put(dir.path() / "f.json", "1");
    Changes changes;
    const uint64_t before = changes.Watch(dir / "f.json");
    put(dir.path() / "f.json", "2");
    uint64_t last = 0;
    {
      Changes::Moment moment;
      last = c.inMoment(changes, dir.path(), before);
    }
    EXPECT_EQ(changes.Current() != last, c.seenAfter);
  }
}

// A moment holds for the object it first asked; another one asks the kernel
// at every call as before.
TEST(Changes, AMomentHoldsForOneObject) {
  testkit::TempDir dir("changes");
  Changes a, b;
  const uint64_t ga = a.Watch(dir / "f.json"), gb = b.Watch(dir / "f.json");
  Changes::Moment moment;
  EXPECT_EQ(a.Current(), ga);
  put(dir.path() / "f.json", "1");
  EXPECT_EQ(a.Current(), ga);
  EXPECT_NE(b.Current(), gb);
}

}  // namespace
}  // namespace pelmar::platform
