// Benchmarks of the account-connection store, on loopback only:
//
//   connect_bench token [n]   Token of a valid Google token, n calls (default
//                             20000): p50 and p99. Every call lists the
//                             provider's folder and reads and decodes the file.
//   connect_bench storm       4 processes x 16 threads ask for the token of one
//                             grant 30 s from expiry, against the fake Google
//                             (Node, a build with -DPELMAR_TEST_HOOKS=ON): token
//                             calls (goal: 1) and the storm's time beside one
//                             refresh on its own.
//   connect_bench renew [n]   RenewDue over n token files (default 1000) of a
//                             renewing provider with nothing due: time per pass.
//   connect_bench managed [n] ManagedRequest through the managed Instagram
//                             service against the fake platform answering after
//                             50 ms, n calls (default 40): time per call and
//                             service requests per call; then an operation
//                             answer of 2 MiB, cut at 1 MiB: the peak memory
//                             it added.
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
#include "bench/memory.h"
#include "bench/probes.h"
#include "bench/timing.h"
#include "brand/endpoints.h"
#include "connect/store/internal.h"
#include "connect/store/store.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;
namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Gives the time d away from now as RFC 3339 text. A negative d gives a past time, so at(-3600s)
// is one hour ago.
std::string at(std::chrono::seconds d) { return base::RFC3339Nano(std::chrono::system_clock::now() + d, false); }

// Writes one token file the way the benchmarks need the store to find it: rel is the path under
// connections/, and left puts the expiry that far after now. The connected and issued times are
// one hour back whatever left is, so left = 30s describes a token issued an hour ago that has half
// a minute to live.
void putFile(const testkit::TempDir& data, const std::string& rel, const std::string& access,
             const std::string& refresh, std::chrono::seconds left, const std::string& grant) {
  bj::object o{
      {"grant", grant},
      {"token",
       bj::object{
           {"access_token", access}, {"token_type", "Bearer"}, {"refresh_token", refresh}, {"expiry", at(left)}}},
      {"scopes", bj::array{"openid", "email"}},
      {"account", "u@example.com"},
      {"connected_at", at(-3600s)},
      {"issued_at", at(-3600s)}};
  const fs::path p = data.str("connections/" + rel);
  // Each project and provider has its own folder, and the atomic write needs it to exist. Calling
  // this again for a folder already there does nothing, so files can share one.
  fs::create_directories(p.parent_path());
  (void)base::WriteFileAtomic(p, bj::serialize(o), 0600);
}

// Calls run one after another on one thread, so the figures hold no contention. n must be at least
// 1, because the percentiles index into the samples; main sees to that.
int tokenBench(int n) {
  testkit::TempDir data("connect-bench");
  testkit::ScopedEnv env("PELMAR_GOOGLE_CLIENT_ID", "bench");
  // The expiry is an hour ahead, so the calls measure a token that is still valid. It is the one
  // file in the folder, and Token is asked with an empty last argument instead of the account's
  // name.
  putFile(data, "projects/demo/google/u@example.com.json", "at-bench", "rt-bench", 3600s, "g-bench");
  auto store = connect::store::NewStore(data.str(), {"demo"});
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    auto tok = store->Token(base::Context::Background(), "demo", "google", "");
    // The clock is read before the result is checked, which keeps the error branch out of the
    // sample.
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!tok.ok()) {
      std::fprintf(stderr, "Token: %s\n", tok.error().Message().c_str());
      return 1;
    }
  }
  // Percentiles are read by position, so the samples must be in ascending order. With n = 20000,
  // p50 is us[10000], p99 is us[19800] and the last element is the maximum.
  std::sort(us.begin(), us.end());
  std::printf("Token, valid Google token, %d calls: p50 %.1f us, p99 %.1f us, max %.1f us (load %s)\n", n,
              us[us.size() / 2], us[us.size() * 99 / 100], us.back(), bench::loadAverage().c_str());
  return 0;
}

// Starts procs copies of the token probe, each told to use the given number of threads on the demo
// project's google provider. The caller multiplies the returned time by 1000 to print
// milliseconds, so it is in seconds. failures goes through by reference and is read after the
// runs.
double runProbes(const std::string& dataDir, int procs, int threads, int& failures) {
  return bench::runProbes(TOKEN_PROBE, {dataDir, "demo", "google", std::to_string(threads)}, procs, failures);
}

// Measures the same refresh twice, first with one thread in one process and then with 4 x 16 = 64
// threads. This process opens no store itself: the token file, the endpoints file and the
// environment must be ready before the probes start.
int stormBench() {
  // Checked first, so a build without the hooks stops before any fake service is started or any
  // file written.
  if (!brand::TestHooks()) {
    std::fprintf(stderr, "storm needs a build with -DPELMAR_TEST_HOOKS=ON\n");
    return 1;
  }
  testkit::TempDir data("connect-bench");
  testkit::FakeLumbra google("127.0.0.7", "google");
  if (google.url().empty()) {
    std::fprintf(stderr, "fake-lumbra: %s\n", google.error().c_str());
    return 1;
  }
  const std::string u = google.url();
  // All three Google addresses point at the fake, so its grant counter sees the refreshes.
  data.Write("endpoints.json", bj::serialize(bj::object{{"google", bj::object{{"auth", u + "/o/oauth2/v2/auth"},
                                                                              {"token", u + "/token"},
                                                                              {"userinfo", u + "/v1/userinfo"}}}}));
  testkit::ScopedEnv env(testkit::ScopedEnv::Vars{{"PELMAR_TEST_ENDPOINTS", data.str("endpoints.json")},
                                                  {"PELMAR_GOOGLE_CLIENT_ID", "fake-google-id"},
                                                  {"PELMAR_GOOGLE_CLIENT_SECRET", "fake-google-secret"}});
  int failures = 0;
  const std::string file = "projects/demo/google/u@example.com.json";
  // One refresh token for each run, so the storm does not depend on what the lone refresh did to
  // rt-1.
  google.State({{"tokens", bj::array{bj::object{{"refresh", "rt-1"}}, bj::object{{"refresh", "rt-2"}}}}});
  putFile(data, file, "at-old", "rt-1", 30s, "g-single");
  const double single = runProbes(data.str(), 1, 1, failures);
  // Taken before Reset, so the lone refresh's count stays apart from the storm's.
  const int singleCalls = google.Grants("refresh_token");
  // rt-2 was registered before this call and is used after it, so the benchmark relies on Reset
  // leaving the tokens in place.
  google.Reset();
  // Overwrites whatever the first run left at the same path. The storm needs a token close to
  // expiry again; a freshly renewed one would give it nothing to refresh.
  putFile(data, file, "at-old", "rt-2", 30s, "g-storm");
  const double storm = runProbes(data.str(), 4, 16, failures);
  std::printf("refresh alone: %.1f ms, %d token call(s)\n", single * 1e3, singleCalls);
  std::printf("storm 4 processes x 16 threads on one grant: %.1f ms, %d token call(s), %d failed (load %s)\n",
              storm * 1e3, google.Grants("refresh_token"), failures, bench::loadAverage().c_str());
  // The exit status judges the failures and the storm's single token call. The times and the lone
  // run's call count are only printed.
  return failures == 0 && google.Grants("refresh_token") == 1 ? 0 : 1;
}

// Measures the cost of a pass that looks at the files and renews none. With n = 1000 they fall
// into projects p0 to p49, 20 files in each, with tokens issued an hour ago that expire in 60
// days.
int renewBench(int n) {
  testkit::TempDir data("connect-bench");
  auto p = std::make_shared<connect::store::Provider>();
  p->Key = "longlived";
  p->Name = "Longlived";
  p->noRefresh = true;
  int calls = 0;
  // Stands in for a provider's renewal: it counts the call and hands the token back unchanged.
  // calls is captured by reference, so it has to outlive the store that may run this.
  p->renew = [&calls](const base::Context&,
                      const connect::store::OAuthToken& t) -> base::Result<connect::store::OAuthToken> {
    calls++;
    return t;
  };
  // Young tokens far from their expiry: nothing is due.
  for (int i = 0; i < n; i++)
    putFile(data, base::Format("projects/p%d/longlived/a%d.json", i % 50, i), "at", "", 60 * 86400s, "");
  connect::store::Options o;
  o.extra.push_back(p);
  auto store = connect::store::NewStore(data.str(), {}, std::move(o));
  std::vector<double> rounds;
  for (int r = 0; r < 5; r++) {
    auto t0 = Clock::now();
    store->RenewDue(base::Context::Background());
    rounds.push_back(bench::ms(Clock::now() - t0));
  }
  std::printf("RenewDue over %d token files, nothing due: median %.1f ms of 5 passes, %d renewals (load %s)\n", n,
              bench::median(rounds), calls, bench::loadAverage().c_str());
  // Even one renewal in the five passes fails the run, since the time would then no longer be that
  // of an idle pass.
  return calls == 0 ? 0 : 1;
}

// Connects an account through the store's own start and callback steps rather than with putFile,
// then times requests on that connection, and last measures memory for one large answer.
int managedBench(int n) {
  testkit::TempDir data("connect-bench");
  testkit::FakeLumbra platform("127.0.0.12", "platform");
  if (platform.url().empty()) {
    std::fprintf(stderr, "fake-lumbra: %s\n", platform.error().c_str());
    return 1;
  }
  // The connection and asset ids here must match those in req below, and the same object is put
  // into the fake's state again for the large answer.
  bj::object conn{
      {"id", "igc_1"},
      {"grant_id", "igg_1"},
      {"login_method", "unified_login"},
      {"status", "active"},
      {"scopes", bj::array{}},
      {"assets", bj::array{bj::object{{"id", "1"}, {"username", "a"}, {"kind", "ig"}, {"status", "active"}}}},
      {"created_at", "2026-01-01T00:00:00Z"}};
  platform.State({{"tokens", bj::array{bj::object{{"access", "at-bench"}}}},
                  {"self", bj::object{{"id", "u1"}}},
                  {"ig", bj::object{{"connections", bj::array{conn}}}}});
  connect::store::InstagramOptions o;
  // Returns the access token registered with the fake just above; the two strings must stay equal.
  o.token = [](const std::string&) -> base::Result<std::string> { return std::string("at-bench"); };
  auto store = connect::store::NewStore(data.str(), {"demo"});
  (void)store->RegisterManaged("instagram", "Instagram", "", "", {},
                               connect::store::NewInstagramService(platform.url(), o));
  auto url = store->StartContextReturn(base::Context::Background(), "demo", "instagram",
                                       "http://127.0.0.1:7799/_velmont/oauth/callback", "");
  if (!url.ok()) {
    std::fprintf(stderr, "start: %s\n", url.error().Message().c_str());
    return 1;
  }
  // The + 6 skips the characters of "state=", and the rest of the URL is taken as it is. This
  // needs state to be the last parameter: a URL ending in "&state=abc" gives "abc".
  const std::string state = url->substr(url->find("state=") + 6);
  if (auto [r, st] = store->CallbackReturn(base::Context::Background(), state, "c", ""); !st.ok()) {
    std::fprintf(stderr, "callback: %s\n", st.error().Message().c_str());
    return 1;
  }
  const bj::object req{
      {"connection_id", "igc_1"}, {"asset_id", "1"}, {"operation", "media.publish"}, {"operation_id", "op"}};
  // Drops what the connecting steps added to the request counts, so that the counts read after the
  // loop belong to the timed calls. The delay is set afterwards and therefore does not slow the
  // connecting steps.
  platform.Reset();
  platform.Fault({{"path", "/api/u/pelmar/instagram/*"}, {"delay_ms", 50}, {"times", 1000000}});
  std::vector<double> rounds;
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    auto r = store->ManagedRequest(base::Context::Background(), "demo", "instagram", req);
    rounds.push_back(bench::ms(Clock::now() - t0));
    if (!r.ok()) {
      std::fprintf(stderr, "request: %s\n", r.error().Message().c_str());
      return 1;
    }
  }
  // The two counts are added and divided by n: 40 inspections and 40 operations over 40 calls
  // would print 2.00.
  const int inspects = platform.Count("/api/u/pelmar/instagram/connections/igc_1");
  const int ops = platform.Count("/api/u/pelmar/instagram/connections/igc_1/operations");
  std::printf(
      "ManagedRequest, service answering after 50 ms, %d calls: median %.1f ms, %.2f service requests per call "
      "(%d inspections, %d operations), one grant-file write per call (load %s)\n",
      n, bench::median(rounds), double(inspects + ops) / n, inspects, ops, bench::loadAverage().c_str());
  // A 2 MiB operation answer.
  platform.Reset();
  platform.State({{"ig", bj::object{{"connections", bj::array{conn}}, {"op_answer", std::string(2 << 20, 'x')}}}});
  // Comes after the 2 MiB string has been built and handed to the fake, so that work does not
  // count towards the peak. VmHWM is compared rather than the current size because buffers freed
  // before the call returns would not show in the latter.
  bench::resetPeak();
  const long before = bench::statusKiB("VmHWM:");
  auto big = store->ManagedRequest(base::Context::Background(), "demo", "instagram", req);
  const long after = bench::statusKiB("VmHWM:");
  std::printf("2 MiB operation answer: %s; peak memory +%ld KiB\n",
              big.ok() ? "accepted" : big.error().Message().c_str(), after - before);
  // A refused large answer is a result to print, not a failure, so both outcomes end with 0.
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "token";
  // 0 means "use the mode's default". atoi also gives 0 for text that is not a number, and the n >
  // 0 tests below send negative values the same way, so no benchmark divides by zero or indexes an
  // empty list.
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (what == "token") return tokenBench(n > 0 ? n : 20000);
  if (what == "storm") return stormBench();
  if (what == "renew") return renewBench(n > 0 ? n : 1000);
  if (what == "managed") return managedBench(n > 0 ? n : 40);
  std::fprintf(stderr, "usage: connect_bench token [n] | storm | renew [n] | managed [n]\n");
  // 2 marks a wrong mode name, apart from the 1 of a benchmark that failed.
  return 2;
}
