// Each GET local/tasks reads every task file and prompt file again (the
// task list keeps no cache). This puts its time per request beside what a
// shell takes to read the same task files, round by round on one tree, and
// prints the machine's load before and after: a loaded machine slows both
// sides alike.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/timing.h"
#include "server/automation/automation.h"
#include "server/test_util.h"
#include "testkit/file.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::loadAverage;
using bench::median;
using bench::ms;

// Fills one project with 300 task files and 150 prompt files, then times two readers in turn: a
// request through the test server and a shell pipeline run by std::system. The tree is complete
// before the first read and is not written again here, so both sides meet the same files in each
// round. One untimed pass of each comes first, and a failure there or in a later round ends the
// program before any figure is printed. The rounds feed two lists, which give the medians,
// minimums and ratio.
std::string taskText(int i) {
  return "---\nname: Task " + std::to_string(i) + "\ndescription: Writes report " + std::to_string(i) +
         ": numbers and notes\nthinking: low\n---\n" + std::string(1500, 'x') + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  // Stopping one short of argc keeps argv[i + 1] in range; a trailing --rounds without a number is
  // ignored and 50 stays.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);

  server::testing::TestServer ts{[](server::Registry& r) {
                                   server::registerCore(r);
                                   server::automation::registerAutomation(r);
                                 },
                                 [](config::Config& cfg) {
                                   server::testing::tweakSettings(cfg,
                                                                  [](config::Settings& s) { s.Backend = "bench"; });
                                 }};
  server::Server view = ts.readyProject("bench");
  const fs::path dir = view.P().ws.Dir;
  int files = 0;
  for (int i = 0; i < 200; ++i) {
    testkit::WriteFile(dir / ("tasks/task-" + std::to_string(i) + ".md"), taskText(i));
    if (i % 2 == 0) testkit::WriteFile(dir / ("prompts/task-" + std::to_string(i) + ".md"), "Be brief.\n");
    // Only task files are counted. Even numbers alone get a prompt, so the prompts printed below
    // are half of this: (200 + 5 x 20) / 2 = 150.
    ++files;
  }
  for (int p = 0; p < 5; ++p) {
    const std::string plugin = "plug" + std::to_string(p);
    testkit::WriteFile(dir / "plugins" / plugin / "plugin.json", "{}");
    for (int i = 0; i < 20; ++i) {
      testkit::WriteFile(dir / "plugins" / plugin / ("tasks/t" + std::to_string(i) + ".md"), taskText(i));
      if (i % 2 == 0)
        testkit::WriteFile(dir / "plugins" / plugin / ("prompts/t" + std::to_string(i) + ".md"), "Short.\n");
      ++files;
    }
  }

  auto serve = [&] {
    http::Recorder w = ts.serve(server::testing::apiRequest("GET", "/_velmont/api/local/tasks"));
    // An error answer could come back quickly and pass for a good time, so it stops the run.
    if (w.code() != 200) {
      std::fprintf(stderr, "bench_tasks: GET local/tasks answered %d: %s\n", w.code(), w.body().c_str());
      std::exit(1);
    }
    return w.body().size();
  };
  const std::string shell =
      "cd '" + dir.string() + "' && find tasks plugins/*/tasks -name '*.md' | xargs cat > /dev/null";
  auto byShell = [&] {
    if (std::system(shell.c_str()) != 0) {
      std::fprintf(stderr, "bench_tasks: the shell pipeline failed\n");
      std::exit(1);
    }
  };

  const std::string before = loadAverage();
  const size_t bytes = serve();  // warm both sides once
  byShell();
  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    serve();
    // One reading ends the first interval and starts the second; storing the times falls outside
    // both.
    auto t1 = Clock::now();
    byShell();
    auto t2 = Clock::now();
    ours.push_back(ms(t1 - t0));
    theirs.push_back(ms(t2 - t1));
  }
  std::printf("task files: %d (200 in the project, 5 plugins x 20), prompt files: %d; answer %zu bytes\n", files,
              files / 2, bytes);
  std::printf("rounds: %d; load average before %s, after %s\n", rounds, before.c_str(), loadAverage().c_str());
  std::printf("GET local/tasks        median %.2f ms  min %.2f ms\n", median(ours),
              *std::min_element(ours.begin(), ours.end()));
  std::printf("find | xargs cat (sh)  median %.2f ms  min %.2f ms\n", median(theirs),
              *std::min_element(theirs.begin(), theirs.end()));
  // Above 1 the request is the slower side: medians of 6 ms and 3 ms print 2.00x.
  std::printf("ratio (medians)        %.2fx\n", median(ours) / median(theirs));
  return 0;
}
