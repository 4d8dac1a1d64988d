// Usage report figures, run by hand:
//   build/bench/usage/usage_bench [lines] [warm calls]
// Writes a usage log of 1,000,000 lines (about 150 MB) by default in a
// temporary folder and prints, for GET usage?days=365 and the token mix: a
// read of every line (what the log gave before it was summarised), the first
// call (which folds the log into its summary), warm calls, and warm calls with
// a log just under the fold size, and the cost of writing lines (the write
// that folds among them). Every answer is compared with the full read.
// The folder is removed at the end.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "assistant/usage/usage.h"
#include "assistant/usage/usage_fixture.h"
#include "base/json_write.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmar::assistant::usage;
using Steady = std::chrono::steady_clock;

double msSince(Steady::time_point t) { return std::chrono::duration<double, std::milli>(Steady::now() - t).count(); }

void print(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s calls %3zu  p50 %9.2f ms  max %9.2f ms\n", what, ms.size(), ms[ms.size() / 2], ms.back());
}

std::string text(const UsageReport& r) { return pelmar::base::json::Write(ToJSON(r)); }

bool sameMix(const pelmar::config::TokenMix& a, const pelmar::config::TokenMix& b) {
  return a.Cached == b.Cached && a.Input == b.Input && a.Output == b.Output;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 1000000;
  int warm = argc > 2 ? std::atoi(argv[2]) : 20;
  char tmpl[] = "/tmp/usage-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl, log = dir / kLogName, copy = dir / "reference.jsonl";
  GenerateLog({log, copy}, lines, 7);
  std::printf("log: %d lines, %.1f MB\n", lines, fs::file_size(copy) / 1e6);
  int bad = 0;

  auto now = std::chrono::system_clock::now();
  auto t = Steady::now();
  auto full = ReportFromLog(copy, 365, now);
  print("full read, usage?days=365", {msSince(t)});
  t = Steady::now();
  auto fullMix = TokenMixFromLog(copy);
  print("full read, token mix", {msSince(t)});
  if (!full.ok()) return 1;

  t = Steady::now();
  auto first = Report(dir, 365, now);
  print("first call (folds the log), usage?days=365", {msSince(t)});
  bad += !first.ok() || text(*first) != text(*full);
  std::printf("summary: %.1f MB, log after folding: %ju B\n", fs::file_size(dir / kSummaryName) / 1e6,
              static_cast<uintmax_t>(fs::file_size(log)));

  auto measure = [&](const char* what, const char* mixWhat) {
    std::vector<double> rep, mix;
    for (int i = 0; i < warm; ++i) {
      t = Steady::now();
      auto r = Report(dir, 365, now);
      rep.push_back(msSince(t));
      bad += !r.ok() || text(*r) != text(*full);
      t = Steady::now();
      auto m = TokenMix(dir);
      mix.push_back(msSince(t));
      bad += !sameMix(m, fullMix);
    }
    print(what, rep);
    print(mixWhat, mix);
  };
  measure("warm, usage?days=365", "warm, token mix");

  // A log just under the fold size: the most a warm call reads line by line.
  // Its lines are timed after the generated ones and so change the answers:
  // the full read is taken again over the reference copy.
  std::string more;
  auto at = std::chrono::system_clock::now();
  while (more.size() < static_cast<size_t>(kFoldSize) - 512) {
    UsageRecord r{std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count(),
                  "chat-x",
                  "project-x",
                  "gpt-5",
                  1200,
                  300,
                  40000,
                  0,
                  0.0125};
    more += LineOf(r);
  }
  for (const fs::path& p : {log, copy}) {
    FILE* f = std::fopen(p.c_str(), "ab");
    std::fwrite(more.data(), 1, more.size(), f);
    std::fclose(f);
  }
  full = ReportFromLog(copy, 365, now);
  fullMix = TokenMixFromLog(copy);
  measure("warm with 512 KiB unfolded, usage?days=365", "warm with 512 KiB unfolded, token mix");

  // Writing lines: most calls append one line; the one that crosses the fold
  // size folds the log into the summary and rewrites it, under the usage lock.
  std::vector<double> writes;
  double worst = 0;
  for (int i = 0; i < 8000; ++i) {
    UsageRecord r{
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count(),
        "chat-y",
        "project-y",
        "gpt-5",
        1200,
        300,
        40000,
        0,
        0.0125};
    t = Steady::now();
    Record(dir, r);
    double ms = msSince(t);
    worst = std::max(worst, ms);
    writes.push_back(ms);
  }
  print("Record (8000 lines, one or more folds)", writes);
  std::printf("slowest Record (the fold): %.2f ms\n", worst);

  std::printf("answers equal to the full read: %s\n", bad ? "NO" : "yes");
  fs::remove_all(dir);
  return bad ? 1 : 0;
}
