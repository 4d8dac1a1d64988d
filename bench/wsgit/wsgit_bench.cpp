// Commit of one changed file in a large project, beside the two git commands
// a user would run by hand for it (started directly, no shell), alternating
// round by round on one repository so that both meet the same caches; then
// Commit on a clean tree, its time and how many git programs it starts
// (counted by a git on PATH that notes each start and runs the real one, in
// a pass of its own so the count costs the timed rounds nothing).
//
// Prints the machine's load average before and after: the figures of a
// loaded machine are slower for both sides alike, not only for ours.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "bench/timing.h"
#include "bench/wsgit/by_hand.h"
#include "localcmd/localcmd.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"

extern char** environ;

namespace {

using namespace pelmar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::byHand;
using bench::loadAverage;
using bench::median;
using bench::ms;

// The environment every child of this program sees (the test kit's settings
// live in the program's own table, not in environ).
std::vector<std::string> gEnv;

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_wsgit: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  int files = 10000;
  int rounds = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0)
      files = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::atoi(argv[i + 1]);
  }
  std::printf("load average at start: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());

  testkit::TempDir home("bench-git-home");
  testkit::TempDir project("bench-git-project");
  testkit::ScopedEnv env({{"HOME", home.str()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"LC_ALL", "C"}});
  if (!base::WriteFileAtomic(home.path() / ".gitconfig", "[user]\n\tname = Bench\n\temail = bench@example.com\n").ok())
    fail("cannot write the git configuration");
  gEnv = base::Environ();
  wsgit::ResetForTest();
  localcmd::ResetForTest();
  auto git = wsgit::gitBin();
  if (!git.ok()) fail(git.error().Message());

  // 10,000 files of a few hundred bytes in 100 folders.
  for (int i = 0; i < files; ++i) {
    fs::path p = project.path() / ("dir" + std::to_string(i % 100)) / ("file" + std::to_string(i) + ".txt");
    if (i < 100) fs::create_directories(p.parent_path());
    if (!base::WriteFileAtomic(p, std::string(300, 'a' + i % 26) + std::to_string(i) + "\n").ok()) fail("write");
  }
  auto t0 = Clock::now();
  if (!wsgit::Ensure(project.str()).ok()) fail("Ensure failed");
  std::printf("Ensure (init and first commit of %d files): %.0f ms\n", files, ms(Clock::now() - t0));

  const std::vector<std::string> off = {"-c",         "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C",
                                        project.str()};
  auto handArgs = [&](std::vector<std::string> rest) {
    std::vector<std::string> a = off;
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
  };
  std::vector<double> ours, hand;
  for (int r = 0; r < rounds; ++r) {
    const fs::path changed = project.path() / ("dir" + std::to_string(r % 100)) / ("file" + std::to_string(r) + ".txt");
    std::ofstream(changed, std::ios::app) << "ours " << r << "\n";
    auto a = Clock::now();
    auto done = wsgit::Commit(project.str(), "ours " + std::to_string(r));
    ours.push_back(ms(Clock::now() - a));
    if (!done.ok() || !*done) fail("Commit made no commit");

    std::ofstream(changed, std::ios::app) << "hand " << r << "\n";
    auto b = Clock::now();
    if (!byHand(*git, handArgs({"add", "-A"}), gEnv) ||
        !byHand(*git, handArgs({"commit", "-q", "--no-verify", "-m", "hand " + std::to_string(r)}), gEnv))
      fail("git by hand failed");
    hand.push_back(ms(Clock::now() - b));
  }
  const double mo = median(ours), mh = median(hand);
  std::printf(
      "one changed file of %d, %d rounds: Commit median %.1f ms (best %.1f), by hand median %.1f ms "
      "(best %.1f); ratio %.2fx\n",
      files, rounds, mo, *std::min_element(ours.begin(), ours.end()), mh, *std::min_element(hand.begin(), hand.end()),
      mo / mh);

  std::vector<double> clean;
  for (int r = 0; r < rounds; ++r) {
    auto a = Clock::now();
    auto done = wsgit::Commit(project.str(), "nothing");
    clean.push_back(ms(Clock::now() - a));
    if (!done.ok() || *done) fail("a clean tree was committed");
  }
  std::printf("clean tree: Commit median %.1f ms (best %.1f)\n", median(clean),
              *std::min_element(clean.begin(), clean.end()));

  // The count: a git on PATH that notes each start.
  testkit::TempDir shim("bench-git-shim");
  const fs::path starts = shim.path() / "starts";
  if (!base::WriteFileAtomic(shim.path() / "git",
                             "#!/bin/sh\necho \"$*\" >> '" + starts.string() + "'\nexec '" + *git + "' \"$@\"\n", 0755)
           .ok())
    fail("cannot write the counting git");
  testkit::ScopedEnv path("PATH", shim.str() + ":" + base::Getenv("PATH"));
  wsgit::ResetForTest();
  localcmd::ResetForTest();
  if (!wsgit::Available().ok()) fail("the counting git is not usable");
  std::filesystem::remove(starts);
  for (int r = 0; r < rounds; ++r)
    if (auto done = wsgit::Commit(project.str(), "nothing"); !done.ok() || *done) fail("a clean tree was committed");
  auto lines = base::ReadFile(starts);
  const long n = lines.ok() ? std::count(lines->begin(), lines->end(), '\n') : 0;
  std::printf("clean tree: %.1f git programs per Commit (%ld in %d)\n", double(n) / rounds, n, rounds);
  std::printf("load average at end: %s\n", loadAverage().c_str());
  return 0;
}
