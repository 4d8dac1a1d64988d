// Benchmarks of the service's platform routes, against fake platforms on
// loopback (Node):
//
//   lumbra_routes_bench status [n]   n status answers (default 100) while
//                                    signed in: reads of the platform's
//                                    account at the fake (goal: 1, as the
//                                    account is kept for 300 s) and the time.
//   lumbra_routes_bench regions [n]  the region list over n signed-in regions
//                                    (default 5) whose tokens are due, each
//                                    fake answering its token request after
//                                    1 s: the list's time (goal: about 1 s,
//                                    not n) and the refreshes made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "bench/lumbra/token_file.h"
#include "bench/timing.h"
#include "lumbra/host.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "server/handler_names.h"
#include "server/lumbra/platform_family.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using bench::loadAverage;

// The path is appended as it stands, so callers pass it without a leading slash ("status",
// "settings/lumbra").
http::Recorder get(const server::testing::TestServer& ts, const std::string& path) {
  return ts.serve(server::testing::apiRequest("GET", "/_velmont/api/" + path));
}

// One server answers all n requests, one after another. What ties the pieces together is the token
// "pat-bench": the fake accepts it, the token store holds it for host, and the server's settings
// name the same host.
int statusBench(int n) {
  testkit::TempDir data("routes-bench");
  // Set before the token is stored and the server is built, and declared after data, so it is
  // destroyed before the folder it points to.
  testkit::ScopedEnv env("PELMAR_DIR", data.str());
  testkit::FakeLumbra fake("127.0.0.5");
  if (fake.url().empty()) {
    std::fprintf(stderr, "fake-lumbra: %s\n", fake.error().c_str());
    return 1;
  }
  fake.State({{"tokens", bj::array{bj::object{{"access", "pat-bench"}}}}});
  // The normalized form is used both for storing the token and for the server's Lumbra setting, so
  // the two name the host alike.
  const std::string host = lumbra::NormHost(fake.url());
  (void)lumbra::StoreStaticToken(host, "pat-bench");
  server::testing::TestServer ts(
      [](server::Registry& r) {
        server::registerCore(r);
        server::lumbra::registerLumbra(r);
      },
      [&](config::Config& c) { server::testing::tweakSettings(c, [&](config::Settings& s) { s.Lumbra = host; }); });
  int loggedIn = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < n; i++) {
    auto w = get(ts, "status");
    auto v = base::json::Parse(w.body());
    // The order of the tests matters: the body is looked into only after a 200 and a successful
    // parse.
    if (w.code() == 200 && v.ok() && v->at("lumbra").at("logged_in") == true) ++loggedIn;
  }
  // The time covers parsing every body as well as serving it.
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const int reads = fake.Count("/api/p/self");
  std::printf(
      "status x %d signed in: %d answered logged_in, %d read(s) of /api/p/self (goal 1), %.1f ms in all (load %s)\n", n,
      loggedIn, reads, secs * 1e3, loadAverage().c_str());
  // An answer that is not signed in fails the run even when the read count is right.
  return reads == 1 && loggedIn == n ? 0 : 1;
}

// All the fakes run before the server is built, as its settings take the finished map of their
// URLs. Each of the three rounds then arms the fakes anew and times one request for the list.
int regionsBench(int n) {
  testkit::TempDir data("routes-bench");
  testkit::ScopedEnv env("PELMAR_DIR", data.str());
  // Held by pointer, so that a growing vector moves only the pointers and not the running fakes.
  std::vector<std::unique_ptr<testkit::FakeLumbra>> fakes;
  std::map<std::string, std::string> custom;
  for (int i = 0; i < n; i++) {
    // Each region gets a loopback address of its own, ending in i + 1: region 0 ends in 1, region
    // 4 in 5. This holds for n up to 255.
    auto f = std::make_unique<testkit::FakeLumbra>(base::Format("127.0.1.%d", i + 1));
    if (f->url().empty()) {
      std::fprintf(stderr, "fake-lumbra: %s\n", f->error().c_str());
      return 1;
    }
    custom[lumbra::NormHost(f->url())] = base::Format("Region %d", i + 1);
    fakes.push_back(std::move(f));
  }
  server::testing::TestServer ts([](server::Registry& r) { server::lumbra::registerLumbra(r); },
                                 [&](config::Config& c) {
                                   server::testing::tweakSettings(
                                       c, [&](config::Settings& s) { s.LumbraCustom = custom; });
                                 });
  // Every region's token is due, and its fake answers the refresh after 1 s.
  auto arm = [&](int round) {
    for (size_t i = 0; i < fakes.size(); i++) {
      // The name differs by region and round (index 2 in round 1 gives "rt-2-1"), and the same
      // string goes to the fake and into the token file, so the refresh is one the fake knows.
      const std::string refresh = base::Format("rt-%d-%d", static_cast<int>(i), round);
      // Comes before State and Fault, which set up the fake for this round. The check refreshes ==
      // n also relies on the grant count starting again here.
      fakes[i]->Reset();
      fakes[i]->State({{"tokens", bj::array{bj::object{{"refresh", refresh}, {"client_id", "c-bench"}}}}});
      fakes[i]->Fault({{"path", "/api/oauth/token"}, {"times", 1}, {"delay_ms", 1000}});
      bench::putToken(fakes[i]->url(), "at-old", refresh, 10s);
    }
  };
  int failed = 0;
  std::vector<double> rounds;
  int refreshes = 0, signedIn = 0;
  for (int round = 0; round < 3; round++) {
    arm(round);
    auto t0 = Clock::now();
    auto w = get(ts, "settings/lumbra");
    // Stored before the answer is checked, so rounds has three entries for the printf below even
    // when a round failed. Parsing is not in this time, unlike in statusBench.
    rounds.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    auto v = base::json::Parse(w.body());
    if (w.code() != 200 || !v.ok()) {
      ++failed;
      continue;
    }
    // Set back each round, so the sums printed at the end belong to the last round that answered
    // and are not totals over three.
    refreshes = 0, signedIn = 0;
    for (auto& f : fakes) refreshes += f->Grants("refresh_token");
    // Only custom clusters are counted, as those are the regions set up here; others in the list
    // would spoil the comparison with n.
    for (const bj::value& c : v->at("clusters").as_array())
      if (c.at("custom") == true && c.at("logged_in") == true) ++signedIn;
  }
  std::printf(
      "region list, %d signed-in regions with due tokens, each refresh answered after 1 s: "
      "%.2f s, %.2f s, %.2f s (goal about 1 s, not %d); last round %d refresh(es), %d signed in (load %s)\n",
      n, rounds[0], rounds[1], rounds[2], n, refreshes, signedIn, loadAverage().c_str());
  // The list's time is printed but not checked: five regions refreshed in turn would take about 5
  // s and still give 0.
  return failed == 0 && refreshes == n && signedIn == n ? 0 : 1;
}

}  // namespace

// Exit status 1 means a missed goal or a failed setup, 2 an unknown mode.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "status";
  if (mode == "status") return statusBench(argc > 2 ? std::atoi(argv[2]) : 100);
  if (mode == "regions") return regionsBench(argc > 2 ? std::atoi(argv[2]) : 5);
  std::fprintf(stderr, "usage: lumbra_routes_bench status [n] | regions [n]\n");
  return 2;
}
