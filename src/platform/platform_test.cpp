/*
 * Runs the platform layer against the real system. Tests build temporary folders, point PATH, HOME
 * or TMPDIR at them for a scope where needed, and compare the answers with what was put there. The
 * environment and the current folder belong to the whole process, so the tests rely on nothing
 * else changing them meanwhile.
 */
#include "platform/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::platform {
namespace {
namespace fs = std::filesystem;

using testkit::ScopedEnv;
using testkit::TempDir;

// A failed assertion here returns from this helper only; the calling test records the failure but
// runs on without the file.
void writeFile(const fs::path& p, const std::string& text, unsigned mode) {
  ASSERT_TRUE(base::WriteFileAtomic(p, text, mode).ok());
}

TEST(LookPath, SearchesOnlyAbsolutePathEntriesForExecutableFiles) {
  TempDir a, b;
  writeFile(a.path() / "tool", "#!/bin/sh\n", 0644);  // not executable: skipped
  writeFile(b.path() / "tool", "#!/bin/sh\n", 0755);
  // A folder with execute bits passes a bare access check, so the dirtool case below holds only if
  // the lookup also tests the file type.
  fs::create_directory(a.path() / "dirtool");
  ::chmod((a.path() / "dirtool").c_str(), 0755);
  // Four entries: a, an empty one, a relative one and b. The search must pass over a's tool and
  // both middle entries before it reaches b.
  ScopedEnv path("PATH", a.path().string() + "::relative:" + b.path().string());

  auto got = LookPath("tool");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, (b.path() / "tool").string());
  // Another PATH value, such as a child's, is searched the same way.
  auto inB = LookPath("tool", "relative:" + b.path().string());
  ASSERT_TRUE(inB.ok());
  EXPECT_EQ(*inB, (b.path() / "tool").string());
  // PATH still names b at this point, so the failure shows that the given value replaces the
  // variable instead of adding to it.
  EXPECT_FALSE(LookPath("tool", a.path().string()).ok());

  // The last two names hold a slash and bypass PATH: b's tool is accepted by its path, a's is
  // refused for its mode 0644.
  struct Case {
    std::string name;
    bool found;
  } cases[] = {
      {"dirtool", false},
      {"missing", false},
      {"", false},
      {(b.path() / "tool").string(), true},
      {(a.path() / "tool").string(), false},
  };
  for (const auto& c : cases) {
    auto r = LookPath(c.name);
    EXPECT_EQ(r.ok(), c.found) << c.name;
    if (!r.ok()) {
      EXPECT_TRUE(base::Is(r.error(), base::Kind::kNotExist)) << c.name;
    }
  }
}

TEST(LookPath, DoesNotSearchTheCurrentFolderThroughAnEmptyEntry) {
  TempDir d;
  writeFile(d.path() / "here", "#!/bin/sh\n", 0755);
  fs::path before = fs::current_path();
  fs::current_path(d.path());
  // Two spellings of the current folder, the empty entry and the dot; searching either one would
  // find the executable.
  ScopedEnv path("PATH", ":.");
  auto r = LookPath("here");
  // Restored before the check and before d goes out of scope, so later tests do not inherit this
  // folder.
  fs::current_path(before);
  EXPECT_FALSE(r.ok());
}

TEST(MakeDirLink, LinksToTheTargetAndRefusesAnExistingPath) {
  TempDir d;
  fs::create_directory(d.path() / "new");
  writeFile(d.path() / "new" / "f", "x", 0644);
  ASSERT_TRUE(MakeDirLink((d.path() / "old").string(), (d.path() / "new").string()).ok());
  EXPECT_TRUE(fs::is_symlink(d.path() / "old"));
  EXPECT_TRUE(fs::exists(d.path() / "old" / "f"));
  // The same call again: old now exists, and is refused even though it already leads to the right
  // place.
  EXPECT_FALSE(MakeDirLink((d.path() / "old").string(), (d.path() / "new").string()).ok());
}

TEST(System, FoldersVersionAndFreeSpace) {
  TempDir d;
  {
    ScopedEnv home("HOME", d.path().string());
    EXPECT_EQ(HomeDir(), d.path().string());
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_FALSE(HomeDir().empty());  // from the user database
  }
  // Only the absolute value is taken; an empty, a relative and an unset variable (nullopt) fall
  // back to /tmp.
  for (const auto& [tmpdir, want] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {d.path().string(), d.path().string()}, {"", "/tmp"}, {"relative/tmp", "/tmp"}, {std::nullopt, "/tmp"}}) {
    ScopedEnv tmp("TMPDIR", tmpdir);
    EXPECT_EQ(TempFolder(), want) << tmpdir.value_or("(unset)");
  }
  EXPECT_FALSE(OSVersion().empty());
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe.ok());
  // Tied to the name of the test binary: built under another name, this fails.
  EXPECT_EQ(fs::path(*exe).filename(), "platform_test");
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  EXPECT_GT(FreeDisk(d.path().string()), 0);
  EXPECT_EQ(FreeDisk((d.path() / "missing").string()), -1);
}

TEST(OpenURL, StartsTheOpenerDetachedInItsOwnSession) {
  TempDir d;
  fs::path out = d.path() / "opened";
  // The fake opener records its argument and its session id.
  writeFile(d.path() / "xdg-open",
            "#!/bin/sh\nset -- \"$1\" $(cat /proc/$$/stat)\nprintf '%s %s\\n' \"$1\" \"$7\" > " + out.string() +
                ".tmp\nmv " + out.string() + ".tmp " + out.string() + "\n",
            0755);
  // The fake comes first, so it wins over an installed opener; the system folders stay for the cat
  // and mv it calls.
  ScopedEnv path("PATH", d.path().string() + ":/usr/bin:/bin");
  ASSERT_TRUE(OpenURL("https://example.com/a?b=c d").ok());

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The script writes under a .tmp name and renames it, so once out exists its line is complete.
  while (!fs::exists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto text = base::ReadFile(out);
  ASSERT_TRUE(text.ok()) << "the opener did not run";
  // "/proc/<pid>/stat" fields after the shell's set: $1 url, then pid, comm,
  // state, ppid, pgrp, session.
  auto parts = base::Split(base::TrimSpace(*text), " ");
  ASSERT_GE(parts.size(), 2u);
  EXPECT_EQ(base::Join({parts.begin(), parts.end() - 1}, " "), "https://example.com/a?b=c d");
  EXPECT_NE(std::stol(parts.back()), static_cast<long>(::getsid(0)));
}

TEST(OpenURL, FailsWhenNoOpenerIsInstalled) {
  TempDir d;
  ScopedEnv path("PATH", d.path().string());
  EXPECT_FALSE(OpenURL("https://example.com").ok());
}

}  // namespace
}  // namespace pelmar::platform
