// Function runtime figures, run by hand:
//   build/bench/functions/functions_bench [runs] [files]
// A trivial function run, warm: the engine's time per run (Run, with the
//    bundle kept, and RunCode of the bundle) against node running the same
//    bundled file as a fresh process, side by side.
// List of a project of [files] function files, cold (a fresh runtime) and
//    warm (the same runtime again): time and esbuild processes started.
// This binary is also its own engine worker (js-worker, as the program is).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "localfn/js/engine.h"
#include "localfn/run/runtime.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
namespace base = pelmar::base;
namespace localfn = pelmar::localfn;
namespace platform = pelmar::platform;
using Clock = std::chrono::steady_clock;

// Keeps fractions of a millisecond, so a run shorter than 1 ms does not count as 0.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  double mean = 0, p50 = 0, p95 = 0;
};
// Takes the times by value because it sorts them; the caller's vector keeps its order. There must
// be at least one time, since the mean divides by the count and both percentiles index into the
// vector.
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Figures f;
  for (double x : v) f.mean += x;
  f.mean /= static_cast<double>(v.size());
  // With an even count this is the upper of the two middle times: for 200 values, index 100, the
  // 101st smallest.
  f.p50 = v[v.size() / 2];
  // Integer division rounds the index down: 200 times give 200 * 95 / 100 = 190, and 10 times give
  // 9, the slowest one.
  f.p95 = v[std::min(v.size() - 1, v.size() * 95 / 100)];
  return f;
}

std::shared_ptr<localfn::run::FunctionRuntime> runtime() {
  localfn::run::Options o;
  o.engine.program = *platform::ExecutablePath();
  // The engine starts this same executable for its workers. The js-worker argument sends such a
  // process into the first branch of main, so it serves the engine and does not start the
  // benchmark again.
  o.engine.args = {"js-worker"};
  return localfn::run::NewRuntime(o);
}

void write(const fs::path& p, const std::string& text) {
  (void)base::MkdirAll(p.parent_path());
  // A missing source file would make every later figure meaningless, so a failed write ends the
  // program. A folder that could not be made shows up here too.
  if (!base::WriteFileAtomic(p, text).ok()) {
    std::fprintf(stderr, "cannot write %s\n", p.c_str());
    std::exit(1);
  }
}

// Measures one function four ways on a single runtime: Run, RunCode, a new node process each time,
// and Run from 32 threads. The order matters, as the warm-up has to come before the first timed
// loop.
void trivialRun(const fs::path& dir, int runs) {
  write(dir / "local/t.ts", "export async function f(input: { n: number }) { return { n: input.n + 1 }; }\n");
  auto rt = runtime();
  localfn::Host h;
  h.WorkDir = dir.string();
  auto ctx = base::Context::Background();
  boost::json::value input = boost::json::object{{"n", 1}};
  // Warm up: the bundle is made and a worker is warm.
  for (int i = 0; i < 3; i++)
    if (auto r = rt->Run(ctx, "t.f", input, nullptr, h); !r.ok()) {
      std::fprintf(stderr, "run: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
  std::vector<double> run, code;
  // The same bundled text goes to RunCode and into the node script below, so both sides execute
  // identical code.
  auto script = *rt->Bundle(dir.string(), "t.f");
  for (int i = 0; i < runs; i++) {
    // Run and RunCode take turns within one loop, so a change in the machine's load during the
    // benchmark falls on both about equally.
    auto t = Clock::now();
    (void)rt->Run(ctx, "t.f", input, nullptr, h);
    run.push_back(ms(Clock::now() - t));
    t = Clock::now();
    (void)rt->RunCode(ctx, "t.f", script, input, nullptr, h);
    code.push_back(ms(Clock::now() - t));
  }

  // node: the same bundle in a fresh process each time.
  std::string harness =
      "const module = { exports: {} }; const exports = module.exports;\n"
      "const require = (n) => { throw new TypeError('no require: ' + n); };\n" +
      script +
      "\nPromise.resolve(module.exports.f({ n: 1 }, {})).then((v) => "
      "process.stdout.write(JSON.stringify(v)));\n";
  // The bundle assigns to module.exports, which plain script text needs supplied, so the harness
  // defines module and exports around it. Its require throws, so a bundle with an import left in
  // it fails instead of loading something from disk.
  write(dir / "node-run.js", harness);
  // Starting a process is slow, so node gets a quarter of the runs but at least 10: 200 runs give
  // 50, and 20 runs give 10 rather than 5.
  int nodeRuns = std::max(10, runs / 4);
  std::vector<double> node;
  for (int i = 0; i < nodeRuns; i++) {
    auto t = Clock::now();
    auto out =
        platform::Run(ctx, platform::RealLauncher(), platform::Command("node", {(dir / "node-run.js").string()}));
    node.push_back(ms(Clock::now() - t));
    // The function adds 1 to n, so an input of 1 must print exactly this compact JSON. The check
    // keeps a node process that failed quickly from counting as a fast run.
    if (!out.ok() || out->out != "{\"n\":2}") {
      std::fprintf(stderr, "node: %s\n", out.ok() ? out->out.c_str() : out.error().Message().c_str());
      std::exit(1);
    }
  }
  // 32 threads at once, each running the function in turn.
  std::vector<double> many;
  // Guards only the merge into many. While timing, each thread writes to a vector of its own, so
  // waiting for this lock never enters a measured time.
  std::mutex mu;
  std::vector<std::thread> ts;
  auto t32 = Clock::now();
  for (int c = 0; c < 32; c++)
    ts.emplace_back([&] {
      std::vector<double> mine;
      // Each thread makes an eighth of the runs, at least one: 200 runs give 25 per thread, 800 in
      // all.
      for (int i = 0; i < std::max(1, runs / 8); i++) {
        auto t = Clock::now();
        auto r = rt->Run(ctx, "t.f", input, nullptr, h);
        if (!r.ok()) {
          std::fprintf(stderr, "run: %s\n", r.error().Message().c_str());
          std::exit(1);
        }
        mine.push_back(ms(Clock::now() - t));
      }
      std::lock_guard<std::mutex> lock(mu);
      many.insert(many.end(), mine.begin(), mine.end());
    });
  for (auto& t : ts) t.join();
  // Read after every join, so it spans from the first thread's start to the last one's end. The
  // joins also make it valid to read many without the lock.
  double wall32 = ms(Clock::now() - t32);
  Figures fr = figures(run), fc = figures(code), fn = figures(node), fm = figures(many);
  std::printf("1. trivial function, warm (%d runs; node %d fresh processes)\n", runs, nodeRuns);
  std::printf("   engine Run      mean %7.2f ms  p50 %7.2f  p95 %7.2f\n", fr.mean, fr.p50, fr.p95);
  std::printf("   engine RunCode  mean %7.2f ms  p50 %7.2f  p95 %7.2f\n", fc.mean, fc.p50, fc.p95);
  std::printf("   node            mean %7.2f ms  p50 %7.2f  p95 %7.2f\n", fn.mean, fn.p50, fn.p95);
  // The rate uses wall time, not the sum of the latencies: 800 runs in 400 ms are 1000 * 800 / 400
  // = 2000 runs/s.
  std::printf("   engine Run, 32 threads at once: mean %7.2f ms  p50 %7.2f  p95 %7.2f  (%.0f runs/s)\n", fm.mean,
              fm.p50, fm.p95, 1000.0 * static_cast<double>(many.size()) / wall32);
  // The ratio compares means. The worker count covers the runtime's whole life, with the warm-up
  // and the 32 threads included.
  std::printf("   Run / node = %.3fx (goal: at most 0.3x); workers started: %llu\n", fr.mean / fn.mean,
              static_cast<unsigned long long>(rt->WorkersStarted()));
}

void listing(const fs::path& dir, int files) {
  for (int i = 0; i < files; i++) {
    std::string n = "f" + std::to_string(i);
    // Each file exports two functions, a and b, and an array that must not be listed as one. The
    // import number is i % 5, so f0 and f5 share h0 and every helper is used by several files.
    write(dir / "local" / (n + ".ts"), "import { helper } from './lib/h" + std::to_string(i % 5) +
                                           "';\nexport function a() { return helper(1); }\n"
                                           "export const b = async () => 2;\nexport const list = ['a'];\n");
  }
  for (int i = 0; i < 5; i++)
    write(dir / "local/lib" / ("h" + std::to_string(i) + ".ts"), "export const helper = (n: number) => n + 1;\n");
  // The files must be older than the bundles that read them to be kept.
  auto old = fs::file_time_type::clock::now() - std::chrono::seconds(10);
  // The walk is recursive so that the helpers in local/lib get the old time as well; they are
  // inputs of the bundles just as the function files are.
  for (const auto& e : fs::recursive_directory_iterator(dir / "local"))
    if (e.is_regular_file()) fs::last_write_time(e.path(), old);
  auto rt = runtime();
  auto t = Clock::now();
  auto l = rt->List(dir.string());
  double cold = ms(Clock::now() - t);
  // The counter adds up over the runtime's life, so the cold count is saved here and subtracted
  // when the warm one is printed.
  uint64_t coldSpawns = rt->BundlerSpawns();
  // Two functions per file are expected, so 50 files must give 100. A different count means the
  // timed work was not the intended work.
  if (!l.ok() || l->size() != static_cast<size_t>(files * 2)) {
    std::fprintf(stderr, "list: %s\n", l.ok() ? std::to_string(l->size()).c_str() : l.error().Message().c_str());
    std::exit(1);
  }
  t = Clock::now();
  l = rt->List(dir.string());
  double warm = ms(Clock::now() - t);
  std::printf("2. List of %d function files (%zu functions)\n", files, l->size());
  std::printf("   cold  %8.1f ms  esbuild processes %llu\n", cold, static_cast<unsigned long long>(coldSpawns));
  std::printf("   warm  %8.1f ms  esbuild processes %llu\n", warm,
              static_cast<unsigned long long>(rt->BundlerSpawns() - coldSpawns));
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the counts are read: in a worker process the first argument is a mode, not a
  // number of runs.
  if (argc > 1 && std::string(argv[1]) == "js-worker")
    return localfn::js::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  int files = argc > 2 ? std::atoi(argv[2]) : 50;
  fs::path root = fs::temp_directory_path() / ("pelmar-functions-bench-" + base::RandomHex(6));
  trivialRun(root / "one", runs);
  listing(root / "many", files);
  std::error_code ec;
  // The error_code form does not throw, so a folder that cannot be removed does not spoil a
  // finished benchmark.
  fs::remove_all(root, ec);
  return 0;
}
