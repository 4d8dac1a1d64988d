// Figures of the built-in engine's file and web tools, run by hand:
//   build/bench/native_tools/native_tools_bench [folder]   (default: the system's temporary folder)
// Read of a 60 MiB text file (time, peak resident memory).
// HtmlToText of an 8 MiB page.
// 8 parallel reads of files from 1 to 8 MiB against the slowest alone.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/memory.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/tools.h"
#include "hoxel/native/web_fetch.h"

namespace {

using namespace hoxel::native;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void writeLines(const std::string& path, size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  std::string line(99, 'x');
  line += '\n';
  for (size_t n = 0; n < bytes; n += line.size()) f << line;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = fs::path(argc > 1 ? argv[1] : fs::temp_directory_path().string()) / "native-tools-bench";
  fs::create_directories(dir);
  Options opt;
  opt.Dir = (dir / "agent").string();
  Agent agent(opt);
  sessionMeta meta;
  meta.Cwd = dir.string();
  auto s = std::make_shared<session>(&agent, "bench", std::vector<entry>{}, meta);
  run r;
  r.s = s;
  toolInvocation inv{pelmar::base::Context::Background(), &r, "c"};

  // Reading a 60 MiB text file.
  const std::string big = (dir / "big.txt").string();
  writeLines(big, 60u << 20);
  pelmar::bench::resetPeak();
  long before = pelmar::bench::statusKiB("VmRSS:");
  auto t0 = Clock::now();
  toolResult res = readTool(inv, bj::object{{"path", big}});
  auto t1 = Clock::now();
  std::printf("read 60 MiB: %.1f ms, result %zu bytes, peak RSS +%ld KiB\n", ms(t1 - t0), res.text.size(),
              pelmar::bench::statusKiB("VmHWM:") - before);

  // Converting an 8 MiB page to text.
  std::string html = "<html><head><title>Big</title></head><body>";
  for (int i = 0; html.size() < (8u << 20); ++i)
    html += "<h2>Section " + std::to_string(i) + "</h2><p>Some <b>text</b> with <a href=\"/p/" + std::to_string(i) +
            "\">a link</a> and more words to read.</p><ul><li>one</li><li>two</li></ul>";
  html += "</body></html>";
  pelmar::bench::resetPeak();
  before = pelmar::bench::statusKiB("VmRSS:");
  t0 = Clock::now();
  std::string text = htmlToText(html, "http://example.com/");
  t1 = Clock::now();
  std::printf("htmlToText %zu bytes: %.1f ms, text %zu bytes, peak RSS +%ld KiB\n", html.size(), ms(t1 - t0),
              text.size(), pelmar::bench::statusKiB("VmHWM:") - before);

  // Eight parallel reads against the slowest alone.
  std::vector<std::string> files;
  for (int i = 1; i <= 8; ++i) {
    files.push_back((dir / ("f" + std::to_string(i) + ".txt")).string());
    writeLines(files.back(), static_cast<size_t>(i) << 20);
  }
  t0 = Clock::now();
  readTool(inv, bj::object{{"path", files.back()}, {"limit", 1000000}});
  auto slowest = Clock::now() - t0;
  t0 = Clock::now();
  std::vector<std::thread> th;
  for (const std::string& f : files)
    th.emplace_back([&inv, f] { readTool(inv, bj::object{{"path", f}, {"limit", 1000000}}); });
  for (auto& t : th) t.join();
  std::printf("8 parallel reads: %.1f ms; the slowest alone: %.1f ms\n", ms(Clock::now() - t0), ms(slowest));
  fs::remove_all(dir);
  return 0;
}
