// The fs push child against a stand-in program (a shell script): what it is
// given, its progress lines, the error made of its output, and its end when
// the push is stopped or the child never ends on its own.
#include "server/project/fs_push.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::server {
namespace {

class FSPush : public ::testing::Test {
 protected:
  // The child is started in the home folder, so it has to exist before the first push.
  FSPush() { std::filesystem::create_directories(dir.path() / "home"); }
  // A stand-in for this program whose body is script.
  std::string program(const std::string& script) {
    // Every script goes to this same path, so a later call replaces the earlier program; the
    // pushes of a test run one after another.
    const std::string path = dir.str("pelmar");
    testkit::WriteFile(path, "#!/bin/sh\n" + script);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  base::Status push(const std::string& exe, const base::Context& ctx = base::Context::Background()) {
    return pushOne(
        ctx, "http://127.0.0.1:9", "pelmar_pat_secret", "p1", [this](int64_t n) { sent.push_back(n); },
        dir.str("home/reports"), "reports", exe);
  }

  testkit::TempDir dir{"fs-push"};
  // Declared after dir, whose path it needs. The preset PELMAR_SERVER shows that an inherited
  // target does not reach the child.
  testkit::ScopedEnv env{{{"HOME", dir.str("home")}, {"PELMAR_SERVER", "http://elsewhere"}}};
  std::vector<int64_t> sent;
};

TEST_F(FSPush, TheChildPushesForTheGivenTargetAndReportsBytesSent) {
  const std::string seen = dir.str("seen");
  const std::string exe = program(
      "{ echo \"$@\"; pwd; echo \"$PELMAR_SERVER $PELMAR_SERVER_TOKEN $PELMAR_PROJECT "
      "$PELMAR_PROGRESS\"; } > " +
      seen +
      "\n"
      "echo '@sent 10' >&2; echo '@sent ten' >&2; echo '  ↑ reports/a.pdf' >&2\n"
      "head -c 300000 /dev/zero\n"  // more than a pipe holds, never read by anyone
      "printf '@sent 5' >&2\n");
  ASSERT_TRUE(push(exe).ok());
  // "ten" is no number and is skipped; the 5 arrives although its line has no line break, because
  // the stream's end closes it.
  EXPECT_EQ(sent, (std::vector<int64_t>{10, 5}));
  EXPECT_EQ(testkit::ReadFile(seen), "fs push " + dir.str("home/reports") + " reports\n" + dir.str("home") +
                                         "\nhttp://127.0.0.1:9 pelmar_pat_secret p1 1\n");
}

TEST_F(FSPush, AFailureIsTheChildsOwnLastWords) {
  const std::string x600(600, 'x');
  // In the last case the long line is cut to 65536 characters; the final 400 are then 395 of its
  // y, one line break and the four letters of "last".
  struct Case {
    const char* what;
    std::string script;
    std::string want;
  } cases[] = {
      {"its error line without the mark", "echo '@sent 3' >&2; echo '  ✗ Upload failed: boom' >&2; exit 1",
       "Upload failed: boom"},
      {"the last 400 characters", "echo 'start' >&2; echo '" + x600 + "' >&2; exit 1", "…" + std::string(400, 'x')},
      {"counted in characters", "printf 'é%.0s' $(seq 500) >&2; exit 1",
       [] {
         // Each é takes two bytes, so a cut by bytes would keep only 200 of them.
         std::string s = "…";
         for (int i = 0; i < 400; ++i) s += "é";
         return s;
       }()},
      {"no output", "exit 3", "exit status 3"},
      {"a line of 1 MiB is cut, and reading goes on",
       "head -c 1048576 /dev/zero | tr '\\0' y >&2; echo >&2; "
       "echo 'last' >&2; exit 2",
       "…" + std::string(395, 'y') + "\nlast"},
  };
  for (const Case& c : cases) {
    auto st = push(program(c.script));
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
  }
}

TEST_F(FSPush, AStopEndsAChildThatNeverEnds) {
  const std::string exe = program("echo '@sent 1' >&2\nexec sleep 600\n");
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto st = pushOne(
      ctx, "http://127.0.0.1:9", "t", "p1", [&](int64_t) { ctx.Cancel(); }, dir.str("home/x"), "x", exe);
  ASSERT_FALSE(st.ok());
  // The child has no kept output here; the kind shows that the error is the context's own and not
  // an exit status.
  EXPECT_EQ(st.error().kind(), base::Kind::kCanceled) << st.error().Message();
}

}  // namespace
}  // namespace pelmar::server
