// The live renderer's watcher: the time from saving a component to the
// `update` event on an open page's stream, over 50 edits of a generated
// project of one page and 20 components, beside Vite's dev server on the
// same project (the time to its HMR message, and to serving the changed
// module); and what the watcher costs at rest on a project of 500 pages and
// 10,000 other files (CPU time per second of waiting).
//
// Run by hand after `npm ci` in bench/render:  live_bench [edits]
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
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

constexpr int kComponents = 20;

std::string component(int i, int version) {
  const std::string n = std::to_string(i);
  return "type Props = { label: string };\n\n"
         "export default function C" + n + "({ label }: Props) {\n"
         "  return (\n"
         "    <section className=\"rounded border p-4\">\n"
         "      <h2>{label} v" + std::to_string(version) + "</h2>\n"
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
    dir.Write("pages/p" + std::to_string(i) + ".tsx",
              "export default function P" + std::to_string(i) + "() { return <p>page " + std::to_string(i) +
                  "</p>; }\n");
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
      cv_.notify_all();
    }
    return true;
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

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::filesystem::path benchDir = RENDER_BENCH_DIR;
  const bool haveVite = std::filesystem::exists(benchDir / "node_modules/vite/package.json");
  if (!haveVite) std::cerr << "Vite is missing: run `npm ci` in " << benchDir.string() << " for its figures\n";

  // Edit to update event.
  {
    testkit::TempDir project("pelmar-live-bench");
    testkit::TempDir data("pelmar-live-data");
    std::vector<std::string> files = generateEditProject(project);
    std::vector<double> ours;
    {
      Watching w(project.str(), data.str("render"));
      if (!waitFor([&] { return w.poller().builds() >= 1; }, std::chrono::seconds(60))) {
        std::cerr << "the first build did not finish\n";
        return 1;
      }
      for (int i = 0; i < edits; i++) {
        int seen = w.events.updates();
        const int c = i % kComponents;
        auto t0 = Clock::now();
        writeInPlace(project.path() / ("components/C" + std::to_string(c) + ".tsx"), component(c, i + 1));
        if (!w.events.waitPast(seen)) {
          std::cerr << "edit " << i << ": no update within 10 s\n";
          continue;
        }
        ours.push_back(ms(Clock::now() - t0));
      }
    }
    for (int c = 0; c < kComponents; c++) project.Write("components/C" + std::to_string(c) + ".tsx", component(c, 0));

    std::string viteLine = "(not run)";
    if (haveVite) {
      auto v = bench::runVite(benchDir, project, files, "vite_hmr.mjs",
                              {std::to_string(kComponents), std::to_string(edits)});
      if (!v.ok()) {
        viteLine = "failed: " + v.error().Message();
      } else {
        auto num = [&](const char* k) { return v->at(k).to_number<double>(); };
        viteLine = base::Format("message p50 %.1f p95 %.1f ms; message and changed module p50 %.1f p95 %.1f ms (%s)",
                                num("msg_p50"), num("msg_p95"), num("mod_p50"), num("mod_p95"),
                                std::string(v->at("kind").as_string()));
      }
    }
    std::cout << base::Format("edit to update, %d edits: ours p50 %.1f p95 %.1f ms (%d seen)\n", edits,
                              percentile(ours, 0.5), percentile(ours, 0.95), static_cast<int>(ours.size()))
              << "                      vite " << viteLine << "\n"
              << std::flush;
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
    std::cout << base::Format("watcher at rest, 500 pages and 10000 other files: %.2f%% of one core (%.0f ms CPU in %.1f s)\n",
                              100 * cpu / wall, cpu * 1000, wall);
  }
  return 0;
}
