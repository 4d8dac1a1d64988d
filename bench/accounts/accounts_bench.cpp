// The account store's two request paths under load.
//
// Look-ups: a request's session check (UserBySession) and access-token check
// (UserByToken) against a store holding 10,000 other sessions and 10,000
// other tokens, beside the same look-ups in a store holding only the one
// session and token looked up (the same 100 accounts in both). The stores'
// files are written as the store writes them, so no bcrypt runs to set up.
//
// Sign-in: a good sign-in started together with 16 failing ones (fresh
// unknown names, so the guessing brake stays out of it: each compares with
// bcrypt and then waits its 300 ms), beside one crypt_rn of the same hash
// alone, and beside one crypt_rn while 16 other crypt_rn run (the same
// crowd without the store, so that a busy machine shows in the peer too).
//
// Run by hand from a Release build:
//   bench_accounts [--others N] [--rounds N] [--failures N]
#include <crypt.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "accounts/password.h"
#include "accounts/store.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "bench/timing.h"
#include "testkit/temp_dir.h"

namespace pelmar {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using bench::median;
using bench::ms;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "the right password";
constexpr int kAccounts = 100;

struct Known {
  std::string userID;
  std::string session;
  std::string token;
};

// Writes a data folder of kAccounts accounts (all with hash), the session and
// token of Known, and `others` more sessions and tokens spread over the
// accounts.
void writeFolder(const fs::path& dir, const std::string& hash, const Known& k, int others) {
  fs::create_directories(dir);
  const auto now = std::chrono::system_clock::now();
  const std::string created = base::RFC3339(now);
  const std::string expires = base::RFC3339Nano(now + std::chrono::hours(24 * 30), false);
  bj::array users;
  for (int i = 0; i < kAccounts; ++i)
    users.push_back(bj::object{{"id", i == 0 ? k.userID : "u" + base::RandomHex(6)},
                               {"name", "user" + std::to_string(i)},
                               {"role", i == 0 ? "admin" : "member"},
                               {"hash", hash},
                               {"created_at", created}});
  bj::object sessions;
  bj::array tokens;
  auto add = [&](const std::string& session, const std::string& token, const std::string& user) {
    sessions[base::SHA256Hex(session)] = bj::object{{"user", user}, {"expires", expires}};
    tokens.push_back(bj::object{{"id", "t" + base::RandomHex(6)},
                                {"user", user},
                                {"name", "cli"},
                                {"hash", base::SHA256Hex(token)},
                                {"created_at", created},
                                {"last_used", created}});
  };
  for (int i = 0; i < others; ++i)
    add(base::RandomHex(32), "pelmar_pat_" + base::RandomHex(24),
        users[i % kAccounts].as_object().at("id").as_string().c_str());
  add(k.session, k.token, k.userID);
  (void)base::WriteFileAtomic(dir / "users.json",
                              base::json::WriteFile(bj::object{{"invites", bj::array{}}, {"users", users}}), 0600);
  (void)base::WriteFileAtomic(dir / "sessions.json", base::json::WriteFile(sessions), 0600);
  (void)base::WriteFileAtomic(dir / "tokens.json", base::json::WriteFile(bj::object{{"tokens", tokens}}), 0600);
}

// Nanoseconds per call of f, the median of the rounds.
template <typename F>
double perCall(int rounds, int calls, F f) {
  for (int i = 0; i < calls / 10; ++i) f();  // warm
  std::vector<double> each;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) f();
    each.push_back(ms(Clock::now() - t0) * 1e6 / calls);
  }
  return median(each);
}

int argInt(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

}  // namespace
}  // namespace pelmar

int main(int argc, char** argv) {
  using namespace pelmar;
  const int others = argInt(argc, argv, "--others", 10000);
  const int rounds = argInt(argc, argv, "--rounds", 7);
  const int failures = argInt(argc, argv, "--failures", 16);
  testkit::TempDir tmp("pelmar-bench-accounts");

  auto hash = accounts::HashPassword(kPassword);
  if (!hash.ok()) {
    std::fprintf(stderr, "bcrypt: %s\n", hash.error().Message().c_str());
    return 1;
  }
  const Known k{"u" + base::RandomHex(6), base::RandomHex(32), "pelmar_pat_" + base::RandomHex(24)};
  writeFolder(tmp.path() / "many", *hash, k, others);
  writeFolder(tmp.path() / "none", *hash, k, 0);
  auto many = accounts::Store::Open(tmp.path() / "many");
  auto none = accounts::Store::Open(tmp.path() / "none");
  if (!many.ok() || !none.ok()) {
    std::fprintf(stderr, "open: %s\n", (!many.ok() ? many : none).error().Message().c_str());
    return 1;
  }
  if (!(*many)->UserBySession(k.session) || !(*many)->UserByToken(k.token) || !(*none)->UserByToken(k.token)) {
    std::fprintf(stderr, "the known session or token is not found\n");
    return 1;
  }

  std::printf("load average: %s\n", bench::loadAverage().c_str());
  const int calls = 200000;
  const double sMany = perCall(rounds, calls, [&] { (void)(*many)->UserBySession(k.session); });
  const double sNone = perCall(rounds, calls, [&] { (void)(*none)->UserBySession(k.session); });
  std::printf("session look-up: %.0f ns with %d other sessions, %.0f ns with none: %.2fx\n", sMany, others, sNone,
              sMany / sNone);
  const double tMany = perCall(rounds, calls, [&] { (void)(*many)->UserByToken(k.token); });
  const double tNone = perCall(rounds, calls, [&] { (void)(*none)->UserByToken(k.token); });
  std::printf("token look-up:   %.0f ns with %d other tokens, %.0f ns with none: %.2fx\n", tMany, others, tNone,
              tMany / tNone);
  // For comparison: what a walk over every stored digest with a constant-time
  // comparison each would add to a token look-up.
  std::vector<std::string> digests;
  for (int i = 0; i < others; ++i) digests.push_back(base::SHA256Hex(base::RandomHex(8)));
  const std::string probe = base::SHA256Hex(k.token);
  std::atomic<int> sink{0};
  const double walk = perCall(rounds, 200, [&] {
    int hits = 0;
    for (const std::string& d : digests) hits += base::ConstantTimeEqual(d, probe);
    sink += hits;
  });
  std::printf("(a constant-time walk over %d digests alone: %.0f ns)\n", others, walk);

  // Sign-in while failures run.
  auto data = std::make_unique<crypt_data>();
  std::vector<double> peer;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    const char* out = crypt_rn(kPassword, hash->c_str(), data.get(), sizeof *data);
    peer.push_back(ms(Clock::now() - t0));
    if (!out || std::strcmp(out, hash->c_str()) != 0) {
      std::fprintf(stderr, "crypt_rn disagrees\n");
      return 1;
    }
  }
  accounts::Store& store = **none;
  std::vector<double> alone, loaded;
  int round = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    if (!store.Login(base::Context::Background(), "user0", kPassword).ok()) {
      std::fprintf(stderr, "the good sign-in failed\n");
      return 1;
    }
    alone.push_back(ms(Clock::now() - t0));
  }
  for (int r = 0; r < rounds; ++r, ++round) {
    std::barrier start(failures + 1);
    std::vector<std::thread> bad;
    for (int i = 0; i < failures; ++i)
      bad.emplace_back([&, i] {
        start.arrive_and_wait();
        (void)store.Login(base::Context::Background(), "ghost-" + std::to_string(round) + "-" + std::to_string(i),
                          "a wrong password");
      });
    start.arrive_and_wait();
    const auto t0 = Clock::now();
    const bool ok = store.Login(base::Context::Background(), "user0", kPassword, "198.51.100.1").ok();
    loaded.push_back(ms(Clock::now() - t0));
    for (std::thread& t : bad) t.join();
    if (!ok) {
      std::fprintf(stderr, "the good sign-in failed\n");
      return 1;
    }
  }
  // The same crowd of bcrypt work without the store: one crypt_rn while 16
  // others run, so that a busy machine shows in the peer too.
  std::vector<double> crowded;
  for (int r = 0; r < rounds; ++r) {
    std::barrier start(failures + 1);
    std::vector<std::thread> bad;
    for (int i = 0; i < failures; ++i)
      bad.emplace_back([&] {
        auto d = std::make_unique<crypt_data>();
        start.arrive_and_wait();
        (void)crypt_rn("a wrong password", hash->c_str(), d.get(), sizeof *d);
      });
    start.arrive_and_wait();
    const auto t0 = Clock::now();
    (void)crypt_rn(kPassword, hash->c_str(), data.get(), sizeof *data);
    crowded.push_back(ms(Clock::now() - t0));
    for (std::thread& t : bad) t.join();
  }
  const double p = median(peer), a = median(alone), l = median(loaded), c = median(crowded);
  std::printf("good sign-in: %.1f ms while %d failures run (%.1f ms alone); one crypt_rn: %.1f ms: %.2fx\n", l,
              failures, a, p, l / p);
  std::printf("one crypt_rn while %d others run: %.1f ms; the sign-in against it: %.2fx\n", failures, c, l / c);
  std::printf("load average: %s\n", bench::loadAverage().c_str());
  return sink.load() < 0;
}
