// Benchmarks of the platform client, on loopback only:
//
//   lumbra_bench token [n]   ReadToken with a valid token, n calls (default
//                            20000): p50 and p99. Every call reads the host's
//                            token file, as the token store has no cache.
//   lumbra_bench storm       4 processes x 16 threads call ReadToken at once on
//                            a token 30 s from expiry, against the fake
//                            platform (Node): refresh requests (goal: 1) and
//                            the storm's time beside one refresh on its own.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/reader.h"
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

void putToken(const std::string& host, const std::string& access, const std::string& refresh,
              std::chrono::seconds left) {
  bj::object o{{"host", lumbra::normHost(host)},
               {"client_id", "c-bench"},
               {"access_token", access},
               {"refresh_token", refresh},
               {"expiry", base::RFC3339Nano(std::chrono::system_clock::now() + left, false)}};
  std::filesystem::create_directories(std::filesystem::path(lumbra::oauthPath(host)).parent_path());
  (void)base::WriteFileAtomic(lumbra::oauthPath(host), bj::serialize(o), 0600);
}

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
  auto t0 = Clock::now();
  std::vector<std::unique_ptr<platform::Process>> ps;
  for (int i = 0; i < procs; i++) {
    platform::Command cmd(TOKEN_PROBE, {host, std::to_string(threads)});
    cmd.out = platform::Stdio::kPipe;
    auto p = platform::RealLauncher().Start(cmd);
    if (!p.ok()) {
      failures++;
      continue;
    }
    ps.push_back(std::move(*p));
  }
  for (auto& p : ps) {
    base::FdReader r(std::move(p->Stdout()));
    (void)base::ReadAllFrom(r);
    auto st = p->Wait(base::Context::WithTimeout(base::Context::Background(), 60s));
    if (!st.ok() || st->code != 0) failures++;
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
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

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "token";
  if (mode == "token") return tokenBench(argc > 2 ? std::atoi(argv[2]) : 20000);
  if (mode == "storm") return stormBench();
  std::fprintf(stderr, "usage: lumbra_bench token [n] | storm\n");
  return 2;
}
