/*
 * Runs the lookup functions on real files in a temporary home, with a clock moved by hand so that
 * a minute of cache age takes no waiting. The fixture sets the environment and then resets the
 * kept state, because the login path, the cache and the generation counter are shared by the whole
 * process. The lookup cases run one after another over the same folders. The other tests follow
 * the generation counter, the child environment and the Git bash setting.
 */
#include "localcmd/localcmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/env.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::localcmd {
namespace {

namespace fs = std::filesystem;

// A temporary home with a PATH folder, ~/.local/bin and an npm prefix; the
// service's PATH is "<tmp>/path:<tmp>/path:<tmp>/home/.local/bin".
class Lookup : public ::testing::Test {
 public:
  void SetUp() override {
    env.Set("HOME", dir / "home");
    env.Set("NPM_CONFIG_PREFIX", dir / "npm");
    env.Set("npm_config_prefix", std::nullopt);
    // The login path keeps each absolute folder once: the second copy goes, "relative" goes, and
    // ~/.local/bin stays at its place here when it is added again from HOME.
    env.Set("PATH", pathDir() + ":" + pathDir() + ":" + localBin() + ":relative");
    fs::create_directories(pathDir());
    fs::create_directories(localBin());
    fs::create_directories(dir / "npm/bin");
    // The login path is worked out at the first lookup after this, so it is built from the
    // variables set above.
    ResetForTest(&clock);
  }
  // Only a pointer to the fixture's clock is kept, so it must be dropped before the fixture is
  // destroyed.
  void TearDown() override { ResetForTest(); }

  std::string pathDir() { return dir / "path"; }
  std::string localBin() { return dir / "home/.local/bin"; }
  std::string npmBin() { return dir / "npm/bin"; }
  std::string program(const std::string& folder, const std::string& name, bool exec = true) {
    std::string p = folder + "/" + name;
    // The temporary stream closes at the end of this statement, so the file exists when its mode
    // is set.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), exec ? 0755 : 0644);
    return p;
  }

  testkit::TempDir dir{"localcmd"};
  testkit::ScopedEnv env;
  base::ManualClock clock;
};

TEST_F(Lookup, FindFollowsPathLoginPathAndCache) {
  struct Case {
    const char* name;
    std::function<void(Lookup&)> run;
  };
  const Case cases[] = {
      {"a PATH hit wins over the login path",
       [](Lookup& t) {
         std::string inPath = t.program(t.pathDir(), "tool");
         t.program(t.npmBin(), "tool");
         EXPECT_EQ(Find("tool"), inPath);
       }},
      {"the login path's npm folder is searched after PATH",
       [](Lookup& t) {
         std::string p = t.program(t.npmBin(), "npmonly");
         EXPECT_EQ(Find("npmonly"), p);
       }},
      {"a miss is kept for 60 s: a program installed after it is found after that",
       [](Lookup& t) {
         EXPECT_EQ(Find("later"), "");
         std::string p = t.program(t.npmBin(), "later");
         t.clock.Advance(std::chrono::seconds(59));
         EXPECT_EQ(Find("later"), "");
         // The age is now 61 s; the cache is dropped only when older than 60 s.
         t.clock.Advance(std::chrono::seconds(2));
         EXPECT_EQ(Find("later"), p);
       }},
      {"a name forgotten is searched again at once",
       [](Lookup& t) {
         EXPECT_EQ(Find("fresh"), "");
         std::string p = t.program(t.npmBin(), "fresh");
         EXPECT_EQ(Find("fresh"), "");
         Forget("fresh");
         EXPECT_EQ(Find("fresh"), p);
       }},
      {"a removed program is still returned inside 60 s, and not after",
       [](Lookup& t) {
         std::string p = t.program(t.npmBin(), "gone");
         EXPECT_EQ(Find("gone"), p);
         fs::remove(p);
         t.clock.Advance(std::chrono::seconds(59));
         // A kept hit is returned without looking at the disk.
         EXPECT_EQ(Find("gone"), p);
         t.clock.Advance(std::chrono::seconds(2));
         EXPECT_EQ(Find("gone"), "");
       }},
      {"a folder or a file without the executable bit is never a program",
       [](Lookup& t) {
         fs::create_directories(t.npmBin() + "/adir");
         t.program(t.npmBin(), "plain", false);
         EXPECT_EQ(Find("adir"), "");
         EXPECT_EQ(Find("plain"), "");
       }},
      {"a name with a slash is taken as it is",
       [](Lookup& t) {
         std::string p = t.program(t.npmBin(), "direct");
         EXPECT_EQ(Find(p), p);
         EXPECT_EQ(Find(t.npmBin() + "/missing"), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files and clock time carry over between cases, so each case uses its own program names; the
    // next Find stamps the new cache with the time reached.
    ResetForTest(&clock);
    c.run(*this);
  }
}

// Generation moves whenever Find may answer otherwise, so a caller that kept
// what Find gave sees a program installed once the kept lookups are dropped.
TEST_F(Lookup, GenerationMovesWhenFindMayAnswerOtherwise) {
  EXPECT_EQ(Find("later"), "");
  const uint64_t g = Generation();
  EXPECT_NE(g, 0u);
  std::string p = program(npmBin(), "later");
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(Generation(), g);  // Find still gives the miss
  EXPECT_EQ(Find("later"), "");
  clock.Advance(std::chrono::seconds(2));
  // From here the counter runs g+1, g+2 on the next call, g+3 when Find drops the cache, and g+4
  // at Forget.
  const uint64_t due = Generation();
  EXPECT_NE(due, g);
  EXPECT_NE(Generation(), due);  // still due: every call moves
  EXPECT_EQ(Find("later"), p);
  const uint64_t found = Generation();
  EXPECT_EQ(Generation(), found);
  Forget("later");
  EXPECT_NE(Generation(), found);
}

TEST_F(Lookup, LoginPathAndEnvironment) {
  // Repeated, relative and later-listed folders appear once, at their first place.
  EXPECT_EQ(Path(), pathDir() + ":" + localBin() + ":" + npmBin() + ":/usr/local/bin");

  testkit::ScopedEnv other("Path", "/kept/as/is");
  std::vector<std::string> e = Env({"A=1", "PATH=/extra"});
  // Stops the test here, since size() - 3 would wrap around on a shorter list.
  ASSERT_GE(e.size(), 3u);
  EXPECT_EQ(e[e.size() - 3], "PATH=" + Path());
  EXPECT_EQ(e[e.size() - 2], "A=1");
  EXPECT_EQ(e.back(), "PATH=/extra");
  // One entry is built by Env and one comes from extra; the service's own would make three.
  EXPECT_EQ(std::count_if(e.begin(), e.end(), [](const std::string& kv) { return kv.rfind("PATH=", 0) == 0; }), 2);
  EXPECT_NE(std::find(e.begin(), e.end(), "Path=/kept/as/is"), e.end());
}

TEST_F(Lookup, GitBashOnlyWhenTheNamedFileRuns) {
  std::string bash = program(npmBin(), "bash");
  testkit::ScopedEnv set("CLAUDE_CODE_GIT_BASH_PATH", bash);
  EXPECT_EQ(GitBash(), bash);
  // The bash made above still exists, but GitBash looks only at the named file.
  testkit::ScopedEnv missing("CLAUDE_CODE_GIT_BASH_PATH", npmBin() + "/nothing");
  EXPECT_EQ(GitBash(), "");
}

}  // namespace
}  // namespace pelmar::localcmd
