// The Claude Code adapter's transcript readers on a large configuration
// folder, all local files:
//
//   claude_transcripts_bench [files] [file-MB] [other-files] [other-folders] [big-MB]
//
// 1. session/list: `files` transcripts of `file-MB` each in one project folder
//    (sparse past their head, so they cost no disk), plus `other-files` small
//    ones spread over `other-folders` project folders. Time per listing of the
//    one folder and of all folders (no working folder), and the bytes read per
//    listed file (/proc/self/io rchar).
// 2. Whole-file readers on one `big-MB` transcript of mixed lines: userTextsFrom
//    and resumedCost in MB/s, and the bytes titles and inheritedTitle read.
// Defaults: 2000 files of 5 MB, 20000 others in 200 folders, a 200 MB transcript.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hoxel/claude/history.h"
#include "hoxel/claude/transcript.h"
#include "testkit/temp_dir.h"

namespace claude = hoxel::claude;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

long long rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  long long v = 0;
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

void writeHead(const fs::path& p, const std::string& cwd, const std::string& title, off_t size) {
  fs::create_directories(p.parent_path());
  std::string head = "{\"type\":\"user\",\"uuid\":\"u1\",\"cwd\":\"" + cwd +
                     "\",\"message\":{\"role\":\"user\",\"content\":\"" + title + "\"}}\n";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, head.data(), head.size()) != ssize_t(head.size())) std::abort();
  if (size > off_t(head.size()) && ::ftruncate(fd, size) != 0) std::abort();
  ::close(fd);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 2000;
  double fileMB = argc > 2 ? std::atof(argv[2]) : 5;
  int others = argc > 3 ? std::atoi(argv[3]) : 20000;
  int folders = argc > 4 ? std::atoi(argv[4]) : 200;
  double bigMB = argc > 5 ? std::atof(argv[5]) : 200;

  pelmar::testkit::TempDir dir("claude-transcripts-bench");
  std::string root = dir.str("projects");
  const std::string cwd = "/home/ann/site";
  auto t0 = Clock::now();
  for (int i = 0; i < files; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    writeHead(fs::path(claude::projectDirFor(root, cwd)) / (std::string(id) + ".jsonl"), cwd,
              "conversation " + std::to_string(i), off_t(fileMB * (1 << 20)));
  }
  for (int i = 0; i < others; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-1111-4000-8000-000000000000", i);
    std::string other = "/home/ann/p" + std::to_string(i % folders);
    writeHead(fs::path(claude::projectDirFor(root, other)) / (std::string(id) + ".jsonl"), other, "other", 0);
  }
  std::printf("setup: %d files of %.1f MB, %d others in %d folders (%.0f ms)\n", files, fileMB, others, folders,
              ms(Clock::now() - t0));

  for (const std::string& which : {cwd, std::string()}) {
    constexpr int kRuns = 5;
    double best = 1e18;
    size_t listed = 0;
    long long bytes = 0;
    for (int r = 0; r < kRuns; ++r) {
      long long before = rchar();
      auto s = Clock::now();
      auto list = claude::listTranscripts(root, which, 50);
      best = std::min(best, ms(Clock::now() - s));
      bytes = rchar() - before;
      listed = list.size();
    }
    std::printf("list %-14s best of 5: %8.1f ms, %zu listed, %.0f KiB read per listed file\n",
                which.empty() ? "(all folders)" : "(one folder)", best, listed,
                listed ? double(bytes) / double(listed) / 1024 : 0.0);
  }

  // One big transcript: assistant lines with a user line every 20 and a cost line every 1000.
  fs::path big = dir.path() / "big.jsonl";
  {
    std::ofstream out(big);
    std::string filler(900, 'a');
    long long target = (long long)(bigMB * (1 << 20)), written = 0;
    for (long long n = 0; written < target; ++n) {
      std::string line;
      if (n % 1000 == 999)
        line = "{\"type\":\"cost-state\",\"sessionId\":\"0000000b-0000-4000-8000-00000000b19b\",\"totalCostUSD\":" +
               std::to_string(n) + "}";
      else if (n % 20 == 0)
        line = "{\"type\":\"user\",\"uuid\":\"u" + std::to_string(n) +
               "\",\"message\":{\"role\":\"user\",\"content\":\"question " + std::to_string(n) + "\"}}";
      else
        line = "{\"type\":\"assistant\",\"message\":{\"id\":\"m\",\"content\":[{\"type\":\"text\",\"text\":\"" +
               filler + "\"}]}}";
      out << line << '\n';
      written += (long long)line.size() + 1;
    }
  }
  double mb = double(fs::file_size(big)) / (1 << 20);
  {
    auto s = Clock::now();
    auto texts = claude::userTextsFrom(big.string(), 0);
    double t = ms(Clock::now() - s);
    std::printf("userTextsFrom %.0f MB: %.0f ms, %.0f MB/s, %zu texts\n", mb, t, mb / (t / 1000), texts.size());
  }
  {
    // resumedCost finds the file by id under a projects root.
    fs::path proj = fs::path(claude::projectDirFor(root, "/big")) / "0000000b-0000-4000-8000-00000000b19b.jsonl";
    fs::create_directories(proj.parent_path());
    fs::rename(big, proj);
    auto s = Clock::now();
    double cost = claude::resumedCost(root, "0000000b-0000-4000-8000-00000000b19b", "/big");
    double t = ms(Clock::now() - s);
    std::printf("resumedCost %.0f MB: %.0f ms, %.0f MB/s (cost %.0f)\n", mb, t, mb / (t / 1000), cost);
    long long before = rchar();
    (void)claude::titles(proj.string());
    long long titleBytes = rchar() - before;
    before = rchar();
    (void)claude::inheritedTitle(proj.string());
    std::printf("titles read %lld KiB, inheritedTitle read %lld KiB\n", titleBytes / 1024, (rchar() - before) / 1024);
  }
  return 0;
}
