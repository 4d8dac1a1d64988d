// Template versions, three figures:
//  - Versions of a git source on a warm mirror (a fetch of the tags, their
//    listing and the change log) beside `git ls-remote --tags <address>`, the
//    command a user would run to see a repository's tags, alternating round
//    by round on one local repository;
//  - 10,000 Base() calls on an unchanged template tip, with the git programs
//    they start (counted by a git on PATH that notes each start);
//  - the first base (bootstrap, through Upgrade) of a project of 5,000 commits
//    against a source of 30 versions: its wall time and how many snapshots it
//    wrote (write-tree runs, counted the same way in a pass of its own);
//  - Modified on a project of 10,000 template files beside the same
//    `git diff --name-status` run by hand, alternating round by round.
//
// Over ssh to localhost needs an ssh server on this machine; without one that
// row is left out and says so. Prints the load average before and after.
//   bench_wsgit_template [--rounds N] [--commits N] [--versions N] [--files N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "bench/timing.h"
#include "bench/wsgit/by_hand.h"
#include "bench/wsgit/counter.h"
#include "localcmd/localcmd.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/restore.h"
#include "wsgit/template.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::byHand;
using bench::Counter;
using bench::loadAverage;
using bench::median;
using bench::ms;

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_wsgit_template: %s\n", what.c_str());
  std::exit(1);
}

base::Context limit() { return base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(10)); }

// A project of n commits through fast-import, the first holding the source's
// oldest files, each later one changing one of 50 log files.
void bigProject(const std::string& dir, int n) {
  std::string stream;
  auto blob = [&](const std::string& path, const std::string& text) {
    stream += "M 100644 inline " + path + "\ndata " + std::to_string(text.size()) + "\n" + text + "\n";
  };
  for (int i = 0; i < n; ++i) {
    const std::string msg = "commit " + std::to_string(i);
    stream += "commit refs/heads/main\ncommitter Bench <bench@example.com> " + std::to_string(1700000000 + i) +
              " +0000\ndata " + std::to_string(msg.size()) + "\n" + msg + "\n";
    if (i == 0) {
      for (const auto& [path, text] : testkit::TemplateFiles("1.0.0")) blob(path, text);
    }
    blob("log/" + std::to_string(i % 50) + ".txt", "entry " + std::to_string(i) + "\n");
    stream += "\n";
  }
  testkit::Git(dir, {"init", "-q", "-b", "main"});
  platform::Command cmd("git", {"-C", dir, "fast-import", "--quiet"});
  auto out = platform::Run(limit(), platform::RealLauncher(), cmd, stream);
  if (!out.ok() || !out->status.Success()) fail("fast-import failed: " + (out.ok() ? out->err : out.error().Message()));
  testkit::Git(dir, {"checkout", "-q", "-f", "main"});
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 20, commits = 5000, versions = 30, files = 10000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rounds") == 0)
      rounds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--commits") == 0)
      commits = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--versions") == 0)
      versions = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--files") == 0)
      files = std::atoi(argv[i + 1]);
  }
  std::printf("load average at start: %s (%u cores)\n", loadAverage().c_str(), std::thread::hardware_concurrency());
  testkit::GitSandbox sandbox;
  wsgit::ResetForTest();
  localcmd::ResetForTest();
  auto git = wsgit::gitBin();
  if (!git.ok()) fail(git.error().Message());
  testkit::TempDir data("bench-template-data");

  // --- Versions on a warm mirror -------------------------------------------------
  auto repo = testkit::TemplateRepo();
  const wsgit::Template root{"git:" + repo->Bare(), data.str("root"), wsgit::kPelmarAPI, ""};
  if (auto warm = wsgit::Versions(limit(), root); !warm.ok() || warm->size() != 2) fail("Versions failed");
  const std::vector<std::string> env = base::Environ();
  std::vector<double> ours, hand;
  for (int r = 0; r < rounds; ++r) {
    auto a = Clock::now();
    if (!wsgit::Versions(limit(), root).ok()) fail("Versions failed");
    ours.push_back(ms(Clock::now() - a));
    auto b = Clock::now();
    if (!byHand(*git, {"ls-remote", "--tags", repo->Bare()}, env)) fail("ls-remote failed");
    hand.push_back(ms(Clock::now() - b));
  }
  std::printf(
      "Versions, warm local mirror, %d rounds: median %.2f ms (best %.2f); git ls-remote --tags median %.2f ms "
      "(best %.2f); ratio %.2fx\n",
      rounds, median(ours), *std::min_element(ours.begin(), ours.end()), median(hand),
      *std::min_element(hand.begin(), hand.end()), median(ours) / median(hand));
  std::error_code ec;
  if (!fs::exists("/usr/sbin/sshd", ec))
    std::printf("Versions over ssh to localhost: not measured (no ssh server on this machine)\n");

  // --- Base on an unchanged tip --------------------------------------------------
  testkit::TempDir proj("bench-template-project");
  const std::string p = proj.str("p");
  for (const auto& [path, text] : testkit::TemplateFiles("1.0.0")) proj.Write("p/" + path, text);
  if (!wsgit::Ensure(p).ok()) fail("Ensure failed");
  if (auto up = wsgit::Upgrade(limit(), p, 0, root); !up.ok()) fail("Upgrade failed: " + up.error().Message());
  {
    Counter count(*git);
    (void)wsgit::Base(p);  // the first may read the message
    const long first = count.Count();
    count.Clear();
    auto a = Clock::now();
    for (int i = 0; i < 10000; ++i)
      if (wsgit::Base(p) != 1001000) fail("Base changed");
    const double took = ms(Clock::now() - a);
    std::printf(
        "Base, 10,000 calls on an unchanged tip: %.1f ms in all (%.2f us each); git programs: %ld for the "
        "first call, %ld after it\n",
        took, took * 1000 / 10000, first, count.Count());
  }

  // --- the first base of a long project against many versions ----------------------
  testkit::RepoBuilder many;
  for (const auto& [path, text] : testkit::TemplateFiles("1.0.0")) many.Write(path, text);
  for (int v = 0; v < versions; ++v) {
    many.Write("pages/version.tsx", "export const v = " + std::to_string(v) + ";\n");
    many.Commit("version " + std::to_string(v));
    many.Tag(base::Format("v1.%d.0", v));
  }
  many.Publish();
  auto run = [&](const std::string& name, bool counted) {
    testkit::TempDir big("bench-template-big");
    const std::string dir = big.str("p");
    fs::create_directories(dir);
    bigProject(dir, commits);
    const wsgit::Template t{"git:" + many.Bare(), data.str(name), wsgit::kPelmarAPI, ""};
    if (auto warm = wsgit::Versions(limit(), t); !warm.ok()) fail("Versions failed");
    std::optional<Counter> count;
    if (counted) count.emplace(*git);
    auto a = Clock::now();
    auto up = wsgit::Upgrade(limit(), dir, 1000000, t);  // the oldest: bootstrap only, no merge after it
    const double took = ms(Clock::now() - a);
    if (!up.ok()) fail("Upgrade failed: " + up.error().Message());
    if (counted)
      std::printf("bootstrap, %d commits, %d versions: %ld snapshots (write-tree), %ld git programs in all\n", commits,
                  versions, count->Count("write-tree"), count->Count());
    else
      std::printf("bootstrap, %d commits, %d versions: %.0f ms, base v%s\n", commits, versions, took,
                  wsgit::VersionLabel("git:", wsgit::Base(dir)).c_str() + 1);
  };
  run("many-timed", false);
  run("many-counted", true);

  // --- Modified on a large project ---------------------------------------------------
  {
    testkit::RepoBuilder large;
    testkit::TempDir lp("bench-template-large");
    const std::string dir = lp.str("p");
    auto put = [&](const fs::path& root, int i, const std::string& text) {
      const fs::path f = root / ("pages/dir" + std::to_string(i % 100)) / ("file" + std::to_string(i) + ".tsx");
      if (i < 100) fs::create_directories(f.parent_path());
      std::ofstream(f, std::ios::binary) << text;
    };
    for (int i = 0; i < files; ++i) {
      put(large.Work(), i, "export const v = " + std::to_string(i) + ";\n");
      put(dir, i, "export const v = " + std::to_string(i) + ";\n");
    }
    large.Commit("large");
    large.Tag("v1.0.0");
    large.Publish();
    if (!wsgit::Ensure(dir).ok()) fail("Ensure failed");
    const wsgit::Template t{"git:" + large.Bare(), data.str("large"), wsgit::kPelmarAPI, ""};
    if (auto up = wsgit::Upgrade(limit(), dir, 0, t); !up.ok()) fail("Upgrade failed: " + up.error().Message());
    for (int i = 0; i < 20; ++i) put(dir, i * 37, "changed\n");
    for (int i = 1; i <= 5; ++i)
      fs::remove(fs::path(dir) / ("pages/dir" + std::to_string((i * 101) % 100)) /
                 ("file" + std::to_string(i * 101) + ".tsx"));
    std::vector<std::string> handArgs = {"-c",
                                         "core.hooksPath=/dev/null",
                                         "-c",
                                         "core.fsmonitor=false",
                                         "-C",
                                         dir,
                                         "diff",
                                         "--no-renames",
                                         "--name-status",
                                         "-z",
                                         "--diff-filter=MDT",
                                         "refs/heads/template",
                                         "--",
                                         ".",
                                         ":(exclude).gitignore",
                                         ":(exclude).lumbraignore",
                                         ":(exclude)types"};
    std::vector<double> mod, handMod;
    size_t listed = 0;
    for (int r = 0; r < rounds; ++r) {
      auto a = Clock::now();
      auto m = wsgit::Modified(dir);
      mod.push_back(ms(Clock::now() - a));
      if (!m.ok()) fail("Modified failed: " + m.error().Message());
      listed = m->size();
      auto b = Clock::now();
      if (!byHand(*git, handArgs, env)) fail("git diff failed");
      handMod.push_back(ms(Clock::now() - b));
    }
    std::printf(
        "Modified, %d files (%zu listed), %d rounds: median %.1f ms (best %.1f); git diff --name-status by "
        "hand median %.1f ms (best %.1f); ratio %.2fx\n",
        files, listed, rounds, median(mod), *std::min_element(mod.begin(), mod.end()), median(handMod),
        *std::min_element(handMod.begin(), handMod.end()), median(mod) / median(handMod));
  }
  std::printf("load average at end: %s\n", loadAverage().c_str());
  return 0;
}
