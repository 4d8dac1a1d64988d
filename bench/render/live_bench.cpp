// The live renderer's watcher: the time from saving a component to the
// `update` event on an open page's stream, and to the changed module served
// with the edit in it, over edits of a generated project of one page and 20
// components, beside the dev servers of Vite 6 and of Vite 8 with its React
// plugin on the same project (the time to the HMR message, and to serving the
// changed module), the three taking turns for a number of rounds, each round
// printed with the machine's load, then the medians of the rounds' p50 and
// p95 and our ratios to each; and what the watcher costs at rest on a project
// of 500 pages and 10,000 other files (CPU time per second of waiting).
//
// Run by hand after `npm ci` in bench/render (Vite 6) and bench/render/vite8
// (Vite 8 with its React plugin):  live_bench [edits [rounds]]
// (30 edits a round, 5 rounds unless given)
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "http/http.h"
#include "localsite/render/render.h"
#include "testkit/temp_dir.h"
#include "vite_run.h"

namespace {

using namespace pelmar;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kComponents = 20;

std::string component(int i, int version) {
  const std::string n = std::to_string(i);
  return "type Props = { label: string };\n\n"
         "export default function C" +
         n +
         "({ label }: Props) {\n"
         "  return (\n"
         "    <section className=\"rounded border p-4\">\n"
         "      <h2>{label} v" +
         std::to_string(version) +
         "</h2>\n"
         "    </section>\n"
         "  );\n}\n\n"
         "if (import.meta.hot) import.meta.hot.accept();\n";
}

// One page of 20 components; returns every module's path.
std::vector<std::string> generateEditProject(const testkit::TempDir& dir) {
  std::vector<std::string> files{"pages/index.tsx"};
  std::string index, body;
  for (int i = 0; i < kComponents; i++) {
    const std::string n = std::to_string(i);
    dir.Write("components/C" + n + ".tsx", component(i, 0));
    files.push_back("components/C" + n + ".tsx");
    index += "import C" + n + " from \"../components/C" + n + "\";\n";
    body += "      <C" + n + " label=\"item " + n + "\" />\n";
  }
  index += "\nexport default function Home() {\n  return (\n    <main>\n" + body + "    </main>\n  );\n}\n";
  dir.Write("pages/index.tsx", index);
  return files;
}

// 500 pages and 10,000 other files: library code no page imports, images,
// and documents in a folder the renderer passes over.
void generateRestProject(const testkit::TempDir& dir) {
  for (int i = 0; i < 500; i++)
    dir.Write("pages/p" + std::to_string(i) + ".tsx", "export default function P" + std::to_string(i) +
                                                          "() { return <p>page " + std::to_string(i) + "</p>; }\n");
  for (int i = 0; i < 4000; i++)
    dir.Write("lib/m" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".ts",
              "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n");
  for (int i = 0; i < 3000; i++)
    dir.Write("public/img" + std::to_string(i / 100) + "/i" + std::to_string(i) + ".png", "not really a png");
  for (int i = 0; i < 3000; i++)
    dir.Write("docs/d" + std::to_string(i / 100) + "/n" + std::to_string(i) + ".md", "# note\n");
}

// An event stream's writer that wakes a waiter on each event.
class EventWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int) override {}
  bool Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(mu_);
    if (data.find("\"type\":\"update\"") != std::string_view::npos) {
      updates_++;
      last_ = std::string(data);
      cv_.notify_all();
    }
    return true;
  }
  // The last update event as written ("event: message\ndata: {...}\n\n").
  std::string last() {
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }
  bool Flush() override { return true; }
  int status() const override { return 200; }
  bool wroteHeader() const override { return false; }

  int updates() {
    std::lock_guard<std::mutex> l(mu_);
    return updates_;
  }
  // Waits until more than `seen` updates came; false after 10 s.
  bool waitPast(int seen) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return updates_ > seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  http::Header header_;
  int updates_ = 0;
  std::string last_;
};

// A renderer watching dir with a page's stream open, until destroyed.
class Watching {
 public:
  Watching(const std::string& dir, const std::string& cache) {
    localsite::render::RenderOptions o;
    o.base.Dir = dir;
    o.base.CacheDir = cache;
    renderer_ = localsite::render::NewRenderer(std::move(o));
    watch_ = std::thread([this] { renderer_->Watch(ctx_); });
    req_.ctx = ctx_;
    stream_ = std::thread([this] { renderer_->ServeEvents(events, req_); });
  }
  ~Watching() {
    ctx_.Cancel();
    watch_.join();
    stream_.join();
  }
  localsite::render::Poller& poller() { return *localsite::render::pollerOf(*renderer_); }
  localsite::Renderer& renderer() { return *renderer_; }

  EventWriter events;

 private:
  base::Context ctx_ = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<localsite::Renderer> renderer_;
  http::Request req_ = http::NewRequest("GET", "/_client/events");
  std::thread watch_, stream_;
};

void writeInPlace(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The address an update event gives for file; empty when it has none. The
// event as written: its name's line, then its data's ("data: {...}").
std::string moduleURL(const std::string& event, const std::string& file) {
  const size_t at = event.find("data: ");
  if (at == std::string::npos) return "";
  const size_t from = at + 6;
  auto v = base::json::Parse(std::string_view(event).substr(from, event.find('\n', from) - from));
  if (!v.ok() || !v->is_object()) return "";
  const bj::value* mods = v->as_object().if_contains("modules");
  if (!mods || !mods->is_object()) return "";
  const bj::value* m = mods->as_object().if_contains(file);
  if (!m || !m->is_object() || !m->as_object().contains("url") || !m->as_object().at("url").is_string()) return "";
  return std::string(m->as_object().at("url").as_string());
}

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

struct Figures {
  double p50 = -1, p95 = -1;
};

// One round of ours: edits of the project's components, each timed from the
// write to the changed module served with the edit in it.
Figures oursRound(const testkit::TempDir& project, const std::string& cache, int edits) {
  std::vector<double> took;
  Watching w(project.str(), cache);
  if (!waitFor([&] { return w.poller().builds() >= 1; }, std::chrono::seconds(60))) {
    std::cerr << "the first build did not finish\n";
    return {};
  }
  for (int i = 0; i < edits; i++) {
    int seen = w.events.updates();
    const int c = i % kComponents;
    const std::string file = "components/C" + std::to_string(c) + ".tsx";
    const std::string mark = "\" v" + std::to_string(i + 1) + "\"";
    auto t0 = Clock::now();
    writeInPlace(project.path() / file, component(c, i + 1));
    // The update may come from a state before the edit's last byte: the
    // module is asked for again on each later update until it holds the edit.
    bool served = false;
    while (!served && w.events.waitPast(seen)) {
      seen = w.events.updates();
      const std::string url = moduleURL(w.events.last(), file);
      if (url.empty()) continue;
      http::Recorder rec;
      http::Request req = http::NewRequest("GET", url);
      served = w.renderer().ServeModule(rec, req) && rec.body().find(mark) != std::string::npos;
    }
    if (!served) {
      std::cerr << "edit " << i << ": the changed module was not served within 10 s\n";
      continue;
    }
    took.push_back(ms(Clock::now() - t0));
  }
  for (int c = 0; c < kComponents; c++) project.Write("components/C" + std::to_string(c) + ".tsx", component(c, 0));
  return {percentile(took, 0.5), percentile(took, 0.95)};
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

// A Vite peer of the benchmark: its packages' folder under bench/render and
// the dev server module vite_hmr.mjs starts.
struct Peer {
  Peer(const char* n, const char* p, const char* s) : name(n), packages(p), server(s) {}
  const char* name;
  const char* packages;  // "" for bench/render's own
  const char* server;
  bool have = false;
  std::vector<double> msg50, msg95, mod50, mod95;
};

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::filesystem::path benchDir = RENDER_BENCH_DIR;
  Peer peers[] = {{"vite 6", "", "vite_server.mjs"}, {"vite 8 + plugin-react", "vite8", "vite8/vite_server.mjs"}};
  for (Peer& p : peers) {
    const std::filesystem::path dir = benchDir / p.packages;
    p.have = std::filesystem::exists(dir / "node_modules/vite/package.json");
    if (!p.have) std::cerr << p.name << " is missing: run `npm ci` in " << dir.string() << " for its figures\n";
  }

  // Edit to the changed module served: ours and each Vite in turn.
  {
    testkit::TempDir project("pelmar-live-bench");
    testkit::TempDir data("pelmar-live-data");
    std::vector<std::string> files = generateEditProject(project);
    std::vector<double> o50, o95;
    std::cout << base::Format("edit to the changed module served, %d edits a round (load %s at the start)\n", edits,
                              loadavg());
    for (int r = 1; r <= rounds; r++) {
      Figures ours = oursRound(project, data.str("render"), edits);
      o50.push_back(ours.p50);
      o95.push_back(ours.p95);
      std::string line = base::Format("round %d  ours p50 %.1f p95 %.1f ms", r, ours.p50, ours.p95);
      for (Peer& p : peers) {
        if (!p.have) continue;
        auto v = bench::runVite(benchDir, project, files, "vite_hmr.mjs",
                                {std::to_string(kComponents), std::to_string(edits), p.server}, p.packages);
        for (int c = 0; c < kComponents; c++)
          project.Write("components/C" + std::to_string(c) + ".tsx", component(c, 0));
        if (!v.ok()) {
          line += base::Format("; %s failed: %s", p.name, v.error().Message());
          continue;
        }
        auto num = [&](const char* k) { return v->at(k).to_number<double>(); };
        p.msg50.push_back(num("msg_p50"));
        p.msg95.push_back(num("msg_p95"));
        p.mod50.push_back(num("mod_p50"));
        p.mod95.push_back(num("mod_p95"));
        line += base::Format("; %s message p50 %.1f p95 %.1f, changed module p50 %.1f p95 %.1f ms (%s)", p.name,
                             num("msg_p50"), num("msg_p95"), num("mod_p50"), num("mod_p95"),
                             std::string(v->at("kind").as_string()));
      }
      std::cout << line << base::Format("; load %s\n", loadavg()) << std::flush;
    }
    const double a = median(o50), b = median(o95);
    std::cout << base::Format("median of the rounds: ours p50 %.1f p95 %.1f ms; load %s\n", a, b, loadavg());
    for (const Peer& p : peers) {
      if (p.mod50.empty()) continue;
      const double c = median(p.mod50), d = median(p.mod95);
      std::cout << base::Format(
          "  %s: changed module p50 %.1f p95 %.1f ms (message p50 %.1f p95 %.1f); ours/%s p50 %.2fx p95 %.2fx\n",
          p.name, c, d, median(p.msg50), median(p.msg95), p.name, a / c, b / d);
    }
  }

  // The watcher at rest.
  {
    testkit::TempDir project("pelmar-live-rest");
    testkit::TempDir data("pelmar-live-rest-data");
    generateRestProject(project);
    Watching w(project.str(), data.str("render"));
    if (!waitFor([&] { return w.poller().builds() >= 1; }, std::chrono::seconds(300))) {
      std::cerr << "the first build did not finish\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the build's own changes settle
    const auto wall0 = Clock::now();
    const double cpu0 = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = cpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    std::cout << base::Format(
        "watcher at rest, 500 pages and 10000 other files: %.2f%% of one core (%.0f ms CPU in %.1f s)\n",
        100 * cpu / wall, cpu * 1000, wall);
  }
  return 0;
}
