// The provider clients through fake-llm, run by hand:
//   build/bench/llm/llm_bench
// Figures:
//   1. time from Stream to the first event callback (cold connection, then the
//      median of 50 calls on a kept connection);
//   2. per dialect, 100,000 small text deltas: events/s and MB/s of the client,
//      against the same bytes read by a plain libcurl loop that parses nothing
//      (both timed from the first byte or event, so the fake's rendering of
//      the answer before it sends does not count);
//   3. peak memory growth of one Responses call carrying a 30 MiB encrypted
//      reasoning line;
//   4. TCP connections opened over 50 sequential calls.
// The fake provider runs in a child process forked before any thread starts,
// so its memory and CPU are not the client's.
#include <curl/curl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/env.h"
#include "base/json.h"
#include "bench/memory.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/llm/llm.h"

namespace bj = boost::json;
namespace llm = hoxel::llm;
using Clock = std::chrono::steady_clock;

namespace {

// Set once by main, from what the child writes to the pipe, before any of the benchmarks run; the
// request helpers build their addresses from it.
std::string gURL;

// libcurl takes a return value other than s * n as a write error and ends the transfer.
size_t collect(char* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// Valid only after a counted plainPost that received data; each such transfer overwrites it.
Clock::time_point gFirstByte;

size_t countOnly(char*, size_t s, size_t n, void* out) {
  // A total of zero marks the first chunk, so the caller's counter must start at 0 for every
  // transfer or the old time stays. The clock is read before the chunk is added.
  if (*static_cast<size_t*>(out) == 0) gFirstByte = Clock::now();
  *static_cast<size_t*>(out) += s * n;
  return s * n;
}

// A plain libcurl POST; the body collected or only counted.
std::string plainPost(const std::string& path, const std::string& body, size_t* counted = nullptr) {
  CURL* e = curl_easy_init();
  std::string out;
  std::string url = gURL + path;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer without copying and takes the length with strlen, so body must
  // outlive the transfer and hold no NUL byte.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  // An empty string turns proxies off for this handle, even when the environment names one.
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (counted) {
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, countOnly);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, counted);
  } else {
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  }
  curl_easy_perform(e);
  curl_easy_cleanup(e);
  return out;
}

void queue(const bj::value& scene) { plainPost("/_fake/queue", pelmar::base::json::Write(scene)); }

llm::Request hi() {
  llm::Request r;
  r.Model = "bench";
  llm::Message m;
  m.Role = "user";
  m.Content.push_back(llm::TextPart("hi"));
  r.Messages.push_back(std::move(m));
  return r;
}

// The base handed to a client, against the full path that plainPost puts after gURL: for "chat"
// the base ends in /v1, while pathFor itself returns /v1/chat/completions.
std::string baseFor(const std::string& api) { return api == "anthropic" ? gURL : gURL + "/v1"; }

std::string pathFor(const std::string& api) {
  return api == "anthropic" ? "/v1/messages" : api == "chat" ? "/v1/chat/completions" : "/v1/responses";
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void firstEvent() {
  auto client = llm::New("chat", llm::Endpoint{baseFor("chat"), "", {}});
  std::vector<double> ms;
  for (int i = 0; i < 51; ++i) {
    Clock::time_point start = Clock::now(), first{};
    auto [res, err] = client->Stream(pelmar::base::Context::Background(), hi(), [&](const llm::Event&) {
      // The zero time point means no event has been seen yet, so later events of the same call
      // leave the time alone.
      if (first == Clock::time_point{}) first = Clock::now();
    });
    if (err) std::printf("  error: %s\n", err->Message().c_str());
    ms.push_back(seconds(first - start) * 1000);
  }
  // The sort starts at index 1, so the cold figure in ms[0] stays put whichever argument is
  // evaluated first. The 50 others fill indexes 1 to 50, and ms[26] is the upper of their two
  // middle values.
  std::printf("time to first event: cold %.3f ms; kept connection median %.3f ms\n", ms[0],
              (std::sort(ms.begin() + 1, ms.end()), ms[26]));
}

void throughput() {
  const int n = 100000;
  bj::array steps;
  for (int i = 0; i < n; ++i) steps.push_back(bj::object{{"text", "word "}});
  bj::object scene{{"steps", std::move(steps)}, {"bulk", true}};
  std::string reqBody = pelmar::base::json::Write(bj::object{{"model", "bench"}, {"messages", bj::array()}});
  for (std::string api : {"anthropic", "chat", "responses"}) {
    // Plain loop: the same answer read with no parsing.
    queue(scene);
    size_t bytes = 0;
    plainPost(pathFor(api), reqBody, &bytes);
    double plain = seconds(Clock::now() - gFirstByte);

    // The scene is queued a second time, once for the plain read and once for the client.
    queue(scene);
    auto client = llm::New(api, llm::Endpoint{baseFor(api), "", {}});
    size_t events = 0;
    Clock::time_point first;
    auto [res, err] = client->Stream(pelmar::base::Context::Background(), hi(), [&](const llm::Event&) {
      if (events++ == 0) first = Clock::now();
    });
    double t = seconds(Clock::now() - first);
    if (err) std::printf("  error: %s\n", err->Message().c_str());
    // The client's MB/s uses the byte count of the plain read, since the callback counts events
    // only. With 20,000,000 bytes and t = 0.5 s it prints 20.0 MB and 40.0 MB/s.
    std::printf(
        "%-9s %zu events, %.1f MB: client %.0f events/s, %.1f MB/s (%.3f s); plain libcurl %.1f MB/s (%.3f s)\n",
        api.c_str(), events, bytes / 1e6, events / t, bytes / 1e6 / t, t, bytes / 1e6 / plain, plain);
  }
}

void bigLine() {
  queue(bj::object{
      {"steps", bj::array{bj::object{{"thought", "t"}, {"signature_fill", 30 << 20}}, bj::object{{"text", "ok"}}}},
      {"bulk", true}});
  auto client = llm::New("responses", llm::Endpoint{baseFor("responses"), "", {}});
  // VmHWM is a high-water mark: without the reset, a higher peak left by throughput would hide
  // this call's growth. The scene and the client are built earlier, so that building them is not
  // measured as growth.
  pelmar::bench::resetPeak();
  long before = pelmar::bench::statusKiB("VmHWM:");
  auto [res, err] = client->Stream(pelmar::base::Context::Background(), hi(), [](const llm::Event&) {});
  long after = pelmar::bench::statusKiB("VmHWM:");
  size_t enc = res.Message.Reasoning.empty() ? 0 : res.Message.Reasoning[0].Encrypted.size();
  // The values are in KiB, so a difference of 61,440 prints as 60.0 MiB.
  std::printf("30 MiB encrypted reasoning line: peak grew %.1f MiB (kept %zu bytes)%s\n", (after - before) / 1024.0,
              enc, err ? (" error: " + err->Message()).c_str() : "");
}

void connects() {
  plainPost("/_fake/reset", "");
  for (int i = 0; i < 50; ++i) {
    std::string api = i % 3 == 0 ? "anthropic" : i % 3 == 1 ? "chat" : "responses";
    // Each call builds a new client, so a total below 50 means that connections were reused across
    // clients. The dialects take turns: 17 calls each for anthropic and chat, 16 for responses.
    auto [res, err] = llm::New(api, llm::Endpoint{baseFor(api), "", {}})
                          ->Stream(pelmar::base::Context::Background(), hi(), [](const llm::Event&) {});
    if (err) std::printf("  error: %s\n", err->Message().c_str());
  }
  // Written out here because plainPost can only POST, and this is a GET.
  CURL* e = curl_easy_init();
  std::string out;
  std::string url = gURL + "/_fake/requests";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(e);
  curl_easy_cleanup(e);
  std::set<int64_t> conns;
  size_t calls = 0;
  bj::value all = bj::parse(out);
  for (const auto& r : all.as_array()) {
    // Control requests travel on plainPost's own handles, and counting them would add connections
    // the clients never opened.
    if (r.at("path").as_string().starts_with("/_fake")) continue;
    ++calls;
    conns.insert(r.at("conn").to_number<int64_t>());
  }
  std::printf("TCP connections over %zu sequential calls: %zu\n", calls, conns.size());
}

}  // namespace

int main() {
  // ready carries the server's URL to the parent; stop carries no data, and its closing tells the
  // child to finish.
  int ready[2], stop[2];
  if (::pipe(ready) != 0 || ::pipe(stop) != 0) return 1;
  pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    hoxel::fakellm::Server srv;
    if (!srv.Start().ok()) _exit(1);
    std::string url = srv.URL();
    if (::write(ready[1], url.data(), url.size()) < 0) _exit(1);
    ::close(ready[1]);
    char c;
    // Blocks until every write end of stop is closed, which also happens if the parent dies. The
    // child had to close its own copy first, or the end of file would never come.
    while (::read(stop[0], &c, 1) > 0) {
    }
    srv.Stop();
    // _exit skips the exit handlers and the stdio buffers inherited from the parent.
    _exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char buf[128];
  // The parent has closed its copy of the write end, so a child that fails to start yields 0 here
  // instead of a hang.
  ssize_t n = ::read(ready[0], buf, sizeof buf);
  if (n <= 0) return 1;
  gURL.assign(buf, static_cast<size_t>(n));
  pelmar::base::SetEnv("NO_PROXY", "127.0.0.1,localhost");
  // Line buffering shows each result as it is printed, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::printf("fake-llm at %s\n", gURL.c_str());

  // Runs first, before another benchmark has contacted the provider, so that its first call is a
  // cold one.
  firstEvent();
  throughput();
  bigLine();
  connects();

  ::close(stop[1]);
  ::waitpid(child, nullptr, 0);
  return 0;
}
