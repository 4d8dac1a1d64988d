// bench_bundle [--files N] [--rounds N]: MB/s of the bundle writer packing a
// project folder (N small code files in nested folders, plus four files of
// 32 MiB) into a file, against `bsdtar -cf` of the same folder into a file
// on the same disk; the peak resident memory of both. Our side walks the
// folder in lexical order as the move does. Medians of the rounds.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/io.h"
#include "bench/memory.h"
#include "bench/timing.h"
#include "bundle/bundle.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

using namespace pelmar;
namespace fs = std::filesystem;

namespace {

// Sizes, names and contents depend on the index alone, so equal `files` values give an equal
// folder. The sum returned counts file contents only and is what both speeds are computed from.
int64_t makeProject(const fs::path& root, int files) {
  int64_t total = 0;
  std::string text;
  for (int i = 0; i < files; i++) {
    // File 3 gets 512 + 23757 % 16384 = 7885 bytes; sizes range from 512 to 16895. The cast comes
    // before the product so that a large `i` cannot overflow an int.
    const size_t size = 512 + (static_cast<size_t>(i) * 7919) % 16384;
    text.assign(size, static_cast<char>('a' + i % 26));
    testkit::WriteFile(root / ("src/m" + std::to_string(i % 50)) / ("f" + std::to_string(i) + ".ts"), text);
    total += static_cast<int64_t>(size);
  }
  std::string big(32 << 20, 'x');
  for (int i = 0; i < 4; i++) {
    // `k` is a multiple of 4096, so the cast to char leaves just `i`: file 2 holds a byte 2 at the
    // start of each 4 KiB, which makes the four files differ.
    for (size_t k = 0; k < big.size(); k += 4096) big[k] = static_cast<char>(i + k);
    testkit::WriteFile(root / ("assets/big" + std::to_string(i) + ".bin"), big);
    total += static_cast<int64_t>(big.size());
  }
  return total;
}

// Depth first, with `root` unchanged through the recursion so that names stay relative to the top.
// Each folder is sorted because directory_iterator gives its entries in no set order.
void walk(const fs::path& root, const fs::path& dir, std::vector<std::pair<std::string, std::string>>& out) {
  std::vector<fs::directory_entry> entries{fs::directory_iterator(dir), fs::directory_iterator()};
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    // Tested first because is_directory() follows links: a link to a parent folder would otherwise
    // be walked again and again.
    if (e.is_symlink()) continue;
    if (e.is_directory()) {
      walk(root, e.path(), out);
    } else if (e.is_regular_file()) {
      // Archive name, then disk path: src/m3/f3.ts under root is stored as code/src/m3/f3.ts.
      out.emplace_back("code/" + fs::relative(e.path(), root).generic_string(), e.path().string());
    }
  }
}

bool writeOurs(const fs::path& root, const std::string& outPath) {
  auto fd = base::Open(outPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd.ok()) return false;
  // The move writes through a 1 MiB buffer into its temporary file.
  std::string buf;
  buf.reserve(1 << 20);
  const int out = fd->get();
  // The lambda holds `buf` and `out` by reference, so both are declared before the writer and
  // outlive it.
  auto w = bundle::Writer::Open([&](std::string_view d) -> base::Status {
    // With 1,000,000 bytes held, a piece of 100,000 would pass 1,048,576, so the held bytes go out
    // first and the order is kept.
    if (buf.size() + d.size() > (1 << 20)) {
      PELMAR_TRY(base::WriteAll(out, buf));
      buf.clear();
      // The buffer is empty here, so a piece this large can go straight to the file without
      // overtaking earlier bytes.
      if (d.size() >= (1 << 20)) return base::WriteAll(out, d);
    }
    buf.append(d);
    return base::Ok();
  });
  if (!w.ok()) return false;
  std::vector<std::pair<std::string, std::string>> files;
  walk(root, root, files);
  if (!(*w)->AddBytes("manifest.json", "{\"version\":1}", 0644, {}).ok()) return false;
  for (const auto& [name, path] : files)
    if (!(*w)->AddFile(name, path).ok()) return false;
  if (!(*w)->Close().ok()) return false;
  // Flushed only after the writer's Close(), since anything that call hands to the lambda may
  // still sit in `buf`.
  return base::WriteAll(out, buf).ok() && fd->Close().ok();
}

}  // namespace

int main(int argc, char** argv) {
  int files = 20000, rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  auto bsdtar = platform::LookPath("bsdtar");
  if (!bsdtar.ok()) {
    std::fprintf(stderr, "bsdtar is not installed (libarchive-tools)\n");
    return 1;
  }
  testkit::TempDir dir("bench-bundle");
  const fs::path root = dir.path() / "project";
  const int64_t bytes = makeProject(root, files);
  const std::string ours = dir / "ours.tar", theirs = dir / "theirs.tar";

  std::vector<double> oursMs, peerMs;
  const long rssBefore = bench::statusKiB("VmRSS:");
  // Comes after makeProject, whose 32 MiB string would otherwise count towards our peak.
  bench::resetPeak();
  for (int r = 0; r < rounds; r++) {
    ::sync();
    // Started after the sync, so writing back earlier dirty pages is not charged to this side.
    auto t0 = std::chrono::steady_clock::now();
    if (!writeOurs(root, ours)) {
      std::fprintf(stderr, "our writer failed\n");
      return 1;
    }
    oursMs.push_back(bench::ms(std::chrono::steady_clock::now() - t0));
    ::sync();
    t0 = std::chrono::steady_clock::now();
    // This span also includes starting the process and waiting for its exit.
    auto run = platform::Run(base::Context::Background(), platform::RealLauncher(),
                             platform::Command(*bsdtar, {"-cf", theirs, "-C", root.string(), "."}));
    if (!run.ok() || !run->status.Success()) {
      std::fprintf(stderr, "bsdtar failed: %s\n", run.ok() ? run->err.c_str() : run.error().Message().c_str());
      return 1;
    }
    peerMs.push_back(bench::ms(std::chrono::steady_clock::now() - t0));
  }
  const long oursPeak = bench::statusKiB("VmHWM:");
  struct rusage kids {};
  ::getrusage(RUSAGE_CHILDREN, &kids);
  const double mb = static_cast<double>(bytes) / 1e6;
  const double a = mb / (bench::median(oursMs) / 1000), b = mb / (bench::median(peerMs) / 1000);
  std::printf("bundle write of %d files + 4 x 32 MiB (%.0f MB), median of %d rounds\n", files, mb, rounds);
  std::printf("  ours        %8.1f MB/s  peak RSS %ld KiB (%ld KiB before)\n", a, oursPeak, rssBefore);
  // For RUSAGE_CHILDREN, ru_maxrss is the largest single waited-for child, not a sum over the
  // rounds.
  std::printf("  bsdtar -cf  %8.1f MB/s  peak RSS %ld KiB\n", b, kids.ru_maxrss);
  std::printf("  ratio %.2fx (goal >= 0.8x)   load average %s\n", a / b, bench::loadAverage().c_str());
  return 0;
}
