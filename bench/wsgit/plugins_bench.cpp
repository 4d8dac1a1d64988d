// What the plugin and template panels cost:
//  - GET plugins for a project listing 10 plugins of one repository: wall time
//    and the git fetches and ls-remotes it starts, against the 30 s budget,
//    beside `git ls-remote --tags <repo>` run 10 times by hand;
//  - the newest versions of 30 templates asked twice (project setup asks for
//    each template of its list): git starts of each pass; then how long a
//    call for a cached template waits behind one slow source, since one mutex
//    is held across each lookup;
//  - a push of 100 changed files through a scripted sync engine: the time
//    outside the engine, beside `git add -A` and `git commit` by hand.
// Over ssh to localhost needs an ssh server on this machine; without one that
// row says so.
//   bench_wsgit_plugins [--rounds N]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/fake.h"
#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "bench/timing.h"
#include "bench/wsgit/by_hand.h"
#include "bench/wsgit/counter.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "server/versions/versions.h"
#include "templates/templates.h"
#include "testkit/git.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/offline.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::ms;

void fail(const std::string& what) {
  std::fprintf(stderr, "bench_wsgit_plugins: %s\n", what.c_str());
  std::exit(1);
}

base::Context limit() { return base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(10)); }

// A push's engine whose plan holds every changed file and whose push takes no time.
class planEngine : public wsgit::SyncEngine {
 public:
  explicit planEngine(int files) : files_(files) {}
  base::Result<std::vector<wsgit::PlanEntry>> Diff(const base::Context&, const std::string&) override {
    std::vector<wsgit::PlanEntry> out;
    for (int i = 0; i < files_; ++i) out.push_back({"f" + std::to_string(i) + ".txt", "local-change", "file_update"});
    return out;
  }
  base::Result<std::vector<std::string>> PullRemote(const base::Context&, const std::string&,
                                                    const wsgit::Progress&) override {
    return std::vector<std::string>{};
  }
  base::Status PushRemote(const base::Context&, const std::string&, const wsgit::Progress&, bool, bool) override {
    return base::Ok();
  }

 private:
  int files_;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 10;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  std::printf("load average at start: %s (%u cores)\n", bench::loadAverage().c_str(),
              std::thread::hardware_concurrency());
  i18n::SetLocale([] { return std::string("en"); });
  testkit::GitSandbox sandbox;
  wsgit::ResetForTest();
  localcmd::ResetForTest();
  auto git = wsgit::gitBin();
  if (!git.ok()) fail(git.error().Message());

  // --- GET plugins, 10 plugins of one repository ---------------------------------
  testkit::RepoBuilder repo;
  std::string listed;
  for (int i = 0; i < 10; ++i) {
    const std::string id = "p" + std::to_string(i) + "x";
    repo.Write(id + "/plugin.json", "{\"name\":\"" + id + "\"}");
    repo.Commit(id + " 1");
    repo.Tag(id + "/v1.0.0");
    repo.Write(id + "/README.md", "two\n");
    repo.Commit(id + " 2");
    repo.Tag(id + "/v1.1.0");
    listed += std::string(listed.empty() ? "" : ",") + "\"" + id + "\":\"" + repo.Bare() + "#" + id + "\"";
  }
  repo.Publish();
  testkit::ScopedEnv catalogRepo({{"PELMAR_PLUGINS_REPO", repo.Bare()}});
  server::testing::TestServer ts{
      [](server::Registry& r) {
        server::registerCore(r);
        server::versions::registerVersions(r);
      },
      [](config::Config& cfg) { server::testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "p"; }); }};
  ts.readyProject("p");
  const fs::path dir = ts.dir / "backends" / "p";
  fs::create_directories(dir);
  if (!base::WriteFileAtomic(dir / "pelmar.json", "{\"plugins\":{" + listed + "}}").ok()) fail("write pelmar.json");
  if (!wsgit::Ensure(dir.string()).ok()) fail("Ensure failed");
  auto getPlugins = [&] {
    auto w = ts.serve(server::testing::apiRequest("GET", "/_velmont/api/plugins"));
    if (w.code() != 200) fail("GET plugins: " + w.body());
  };
  getPlugins();  // the mirrors made once
  {
    bench::Counter count(*git);
    std::vector<double> ours;
    long fetches = 0, lsRemotes = 0, all = 0;
    for (int r = 0; r < rounds; ++r) {
      count.Clear();
      auto a = Clock::now();
      getPlugins();
      ours.push_back(ms(Clock::now() - a));
      fetches = count.Count(" fetch ");
      lsRemotes = count.Count("ls-remote");
      all = count.Count();
    }
    std::vector<double> hand;
    const std::vector<std::string> env = base::Environ();
    for (int r = 0; r < rounds; ++r) {
      auto a = Clock::now();
      for (int i = 0; i < 10; ++i)
        if (!bench::byHand(*git, {"ls-remote", "--tags", repo.Bare()}, env)) fail("ls-remote failed");
      hand.push_back(ms(Clock::now() - a));
    }
    std::printf(
        "GET plugins, 10 plugins of one local repository: median %.1f ms (budget 30000 ms); per call %ld "
        "git starts, %ld fetches, %ld ls-remotes\n",
        bench::median(ours), all, fetches, lsRemotes);
    std::printf("  git ls-remote --tags x10 by hand: median %.1f ms; ratio %.2fx\n", bench::median(hand),
                bench::median(ours) / bench::median(hand));
  }
  std::error_code ec;
  if (!fs::exists("/usr/sbin/sshd", ec))
    std::printf("GET plugins over ssh to localhost: not measured (no ssh server on this machine)\n");

  // --- the newest versions of 30 templates, twice ------------------------------------
  {
    auto tpl = testkit::TemplateRepo();
    testkit::TempDir data("bench-latest");
    std::vector<templates::templateDef> defs;
    for (int i = 0; i < 30; ++i) {
      templates::templateDef d;
      d.Key = d.Git = "git:" + tpl->Bare() + (i == 0 ? "" : "#d" + std::to_string(i));
      defs.push_back(d);
    }
    bench::Counter count(*git);
    for (int pass = 1; pass <= 2; ++pass) {
      count.Clear();
      auto a = Clock::now();
      for (const auto& d : defs) (void)templates::templateLatest(limit(), data.str(), d);
      std::printf("templateLatest of 30 templates, pass %d: %.1f ms, %ld git starts\n", pass, ms(Clock::now() - a),
                  count.Count());
    }
  }
  {
    // One source that takes 2 s to fail; a call for a cached template made
    // meanwhile waits for it.
    std::mutex mu;
    std::condition_variable cv;
    testkit::TestServer slow([&](const testkit::TestRequest&, testkit::TestConn&) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, 2s);
    });
    testkit::TempDir data("bench-latest-slow");
    auto tpl = testkit::TemplateRepo();
    templates::templateDef cached, late;
    cached.Key = cached.Git = "git:" + tpl->Bare();
    late.Key = late.Git = "git:" + slow.URL("/slow.git");
    (void)templates::templateLatest(limit(), data.str(), cached);
    auto a = Clock::now();
    double alone = 0;
    std::thread slowCall([&] { (void)templates::templateLatest(limit(), data.str(), late); });
    while (slow.requests() < 1) std::this_thread::yield();  // the slow lookup holds the mutex now
    auto b = Clock::now();
    (void)templates::templateLatest(limit(), data.str(), cached);
    alone = ms(Clock::now() - b);
    slowCall.join();
    std::printf(
        "a cached template asked while a slow source (2 s) is looked up: waits %.0f ms (the slow call took "
        "%.0f ms)\n",
        alone, ms(Clock::now() - a));
  }

  // --- a push of 100 changed files -------------------------------------------------------
  {
    testkit::TempDir d("bench-push");
    const std::string project = d.str("p");
    fs::create_directories(project);
    auto writeAll = [&](const std::string& round) {
      for (int i = 0; i < 100; ++i)
        if (!base::WriteFileAtomic(fs::path(project) / ("f" + std::to_string(i) + ".txt"), round + "\n").ok())
          fail("write");
    };
    writeAll("0");
    if (!wsgit::Ensure(project).ok()) fail("Ensure failed");
    planEngine engine(100);
    std::vector<double> ours, hand;
    const std::vector<std::string> env = base::Environ();
    wsgit::PushOptions opts;
    opts.git = true;
    for (int r = 0; r < rounds; ++r) {
      writeAll("ours " + std::to_string(r));
      auto a = Clock::now();
      if (!wsgit::Push(limit(), engine, project, "", opts, nullptr).ok()) fail("Push failed");
      ours.push_back(ms(Clock::now() - a));
      writeAll("hand " + std::to_string(r));
      auto b = Clock::now();
      if (!bench::byHand(*git,
                         {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C", project, "add", "-A"},
                         env) ||
          !bench::byHand(*git,
                         {"-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false", "-C", project, "commit", "-q",
                          "--no-verify", "-m", "by hand"},
                         env))
        fail("git by hand failed");
      hand.push_back(ms(Clock::now() - b));
    }
    std::printf(
        "Push of 100 changed files (scripted engine): median %.1f ms; git add -A + git commit by hand: median "
        "%.1f ms; ratio %.2fx\n",
        bench::median(ours), bench::median(hand), bench::median(ours) / bench::median(hand));
  }
  std::printf("load average at end: %s\n", bench::loadAverage().c_str());
  return 0;
}
