// Benchmarks of the platform client, on loopback only:
//
//   lumbra_bench token [n]   ReadToken with a valid token, n calls (default
//                            20000): p50 and p99. Every call reads the host's
//                            token file, as the token store has no cache.
//   lumbra_bench storm       4 processes x 16 threads call ReadToken at once on
//                            a token 30 s from expiry, against the fake
//                            platform (Node): refresh requests (goal: 1) and
//                            the storm's time beside one refresh on its own.
//   lumbra_bench qetag [mib] QetagHash over a file of mib MiB (default 256)
//                            beside sha1sum of the same file: throughput and
//                            the peak memory the hash added.
//   lumbra_bench records [n] ListRecords over n records of the fake platform
//                            (default 50000, pages of 1000): time and peak memory.
#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/fd.h"
#include "base/file.h"
#include "base/format.h"
#include "base/reader.h"
#include "bench/lumbra/token_file.h"
#include "bench/memory.h"
#include "bench/probes.h"
#include "lumbra/client.h"
#include "lumbra/host.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

double loadAverage() {
  double l[1] = {0};
  return getloadavg(l, 1) == 1 ? l[0] : -1;
}

using bench::putToken;

int tokenBench(int n) {
  testkit::TempDir data("lumbra-bench");
  testkit::ScopedEnv env("PELMAR_DIR", data.str());
  const std::string host = "https://bench.example";
  putToken(host, "at-bench", "rt-bench", 3600s);
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    auto tok = lumbra::ReadToken(host);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!tok.ok()) {
      std::fprintf(stderr, "ReadToken: %s\n", tok.error().Message().c_str());
      return 1;
    }
  }
  std::sort(us.begin(), us.end());
  std::printf("ReadToken, valid token, %d calls: p50 %.1f us, p99 %.1f us, max %.1f us (load %.2f)\n", n,
              us[us.size() / 2], us[us.size() * 99 / 100], us.back(), loadAverage());
  return 0;
}

// Starts `procs` probes of `threads` threads each at once; the seconds until all ended.
double runProbes(const std::string& host, int procs, int threads, int& failures) {
  return bench::runProbes(TOKEN_PROBE, {host, std::to_string(threads)}, procs, failures);
}

int stormBench() {
  testkit::TempDir data("lumbra-bench");
  testkit::ScopedEnv env("PELMAR_DIR", data.str());
  testkit::FakeLumbra fake;
  if (fake.url().empty()) {
    std::fprintf(stderr, "fake-lumbra: %s\n", fake.error().c_str());
    return 1;
  }
  const std::string host = fake.url();
  int failures = 0;
  // One refresh on its own: one process, one thread.
  fake.State({{"tokens", bj::array{bj::object{{"refresh", "rt-1"}, {"client_id", "c-bench"}}}}});
  putToken(host, "at-old", "rt-1", 30s);
  double single = runProbes(host, 1, 1, failures);
  int singleRefreshes = fake.Grants("refresh_token");
  // The storm.
  fake.Reset();
  fake.State({{"tokens", bj::array{bj::object{{"refresh", "rt-2"}, {"client_id", "c-bench"}}}}});
  putToken(host, "at-old", "rt-2", 30s);
  double storm = runProbes(host, 4, 16, failures);
  std::printf("refresh alone: %.1f ms, %d refresh request(s)\n", single * 1e3, singleRefreshes);
  std::printf("storm 4 processes x 16 threads: %.1f ms, %d refresh request(s), %d failed (load %.2f)\n", storm * 1e3,
              fake.Grants("refresh_token"), failures, loadAverage());
  return failures == 0 && fake.Grants("refresh_token") == 1 ? 0 : 1;
}

int qetagBench(int mib) {
  testkit::TempDir dir("lumbra-bench");
  const std::string path = dir.str("content.bin");
  {
    // Pseudo-random content, written once.
    std::string chunk(1u << 20, '\0');
    uint64_t x = 88172645463325252ull;
    FILE* f = std::fopen(path.c_str(), "wb");
    for (int i = 0; i < mib; i++) {
      for (size_t j = 0; j < chunk.size(); j += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(&chunk[j], &x, 8);
      }
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
  }
  // sha1sum first (it also brings the file into the page cache for both).
  auto t0 = Clock::now();
  auto peer = platform::Run(base::Context::WithTimeout(base::Context::Background(), 300s), platform::RealLauncher(),
                            platform::Command("sha1sum", {path}));
  double peerSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!peer.ok()) {
    std::fprintf(stderr, "sha1sum: %s\n", peer.error().Message().c_str());
    return 1;
  }
  auto fd = base::Open(path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return 1;
  base::FdReader r(std::move(*fd));
  bench::resetPeak();
  long before = bench::statusKiB("VmHWM:");
  t0 = Clock::now();
  auto hash = lumbra::QetagHash(r);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long added = bench::statusKiB("VmHWM:") - before;
  if (!hash.ok()) return 1;
  std::printf(
      "QetagHash %d MiB: %.0f MiB/s (%.2f s), peak memory +%ld KiB; sha1sum: %.0f MiB/s (%.2f s); ratio %.2f (load "
      "%.2f)\n",
      mib, mib / secs, secs, added, mib / peerSecs, peerSecs, peerSecs / secs, loadAverage());
  return 0;
}

int recordsBench(int n) {
  testkit::TempDir data("lumbra-bench");
  testkit::ScopedEnv env("PELMAR_DIR", data.str());
  testkit::FakeLumbra fake;
  if (fake.url().empty()) {
    std::fprintf(stderr, "fake-lumbra: %s\n", fake.error().c_str());
    return 1;
  }
  bj::array records;
  for (int i = 0; i < n; i++) {
    char id[16];
    std::snprintf(id, sizeof id, "r%07d", i);
    records.push_back(bj::object{{"id", id},
                                 {"body", {{"n", i}, {"title", "record number " + std::to_string(i)}}},
                                 {"created_at", "2026-01-01T00:00:00Z"}});
  }
  fake.State({{"records", {{"p/t", records}}}, {"tokens", bj::array{bj::object{{"access", "pat-bench"}}}}});
  records.clear();
  (void)lumbra::StoreStaticToken(fake.url(), "pat-bench");
  const lumbra::Client c = lumbra::NewClient(fake.url());
  malloc_trim(0);  // the fixture's records go back to the system, so the peak below is the listing's
  bench::resetPeak();
  long before = bench::statusKiB("VmHWM:");
  auto t0 = Clock::now();
  auto list = c.ListRecords(base::Context::WithTimeout(base::Context::Background(), 300s), "p", "t", {});
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  long added = bench::statusKiB("VmHWM:") - before;
  if (!list.ok()) {
    std::fprintf(stderr, "ListRecords: %s\n", list.error().Message().c_str());
    return 1;
  }
  std::printf("ListRecords %zu records, %d pages: %.2f s, peak memory +%ld KiB (load %.2f)\n", list->size(),
              fake.Count("/api/p/project/p/table/t/record_list"), secs, added, loadAverage());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "token";
  if (mode == "token") return tokenBench(argc > 2 ? std::atoi(argv[2]) : 20000);
  if (mode == "storm") return stormBench();
  if (mode == "qetag") return qetagBench(argc > 2 ? std::atoi(argv[2]) : 256);
  if (mode == "records") return recordsBench(argc > 2 ? std::atoi(argv[2]) : 50000);
  std::fprintf(stderr, "usage: lumbra_bench token [n] | storm | qetag [mib] | records [n]\n");
  return 2;
}
