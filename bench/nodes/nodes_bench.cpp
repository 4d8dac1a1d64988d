// The node link's round trip and its progress stream, on loopback.
//
// Round trips: the hub (on an HTTP server of its own, as the service mounts
// it) calls an empty operation on the node client over one connection, one
// call after the other; beside it the same number of keep-alive HTTP
// requests of the call's size, one after the other over one connection, to
// the service started from the program given. Both print p50 and p99.
//
// Progress: a node (a raw socket speaking the protocol) answers one call
// with 20 MiB of progress, in 64 KiB messages and then as one message, while
// it pings the hub every 10 ms on the same connection; the pings' round
// trips during the stream are printed beside those of an idle connection
// (the node gives up on a pong after 15 s).
//
//   bench_nodes <path to the pelmar program> [--calls N] [--stream MiB]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "bench/loopback.h"
#include "bench/timing.h"
#include "http/http.h"
#include "platform/process.h"
#include "relay/ws/relay_ws.h"
#include "ws/ws.h"

namespace pelmar {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_nodes: %s\n", why.c_str());
  std::exit(1);
}

struct Spread {
  double p50 = 0, p99 = 0, max = 0;
};
Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// One keep-alive HTTP/1.1 connection to 127.0.0.1:port.
class KeepAlive {
 public:
  explicit KeepAlive(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect to the service");
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~KeepAlive() { ::close(fd_); }

  // Sends request and reads its whole answer (with a Content-Length); the
  // answer's size.
  size_t RoundTrip(const std::string& request) {
    for (size_t done = 0; done < request.size();) {
      ssize_t n = ::write(fd_, request.data() + done, request.size() - done);
      if (n <= 0) die("write to the service");
      done += static_cast<size_t>(n);
    }
    size_t head;
    while ((head = buf_.find("\r\n\r\n")) == std::string::npos) fill();
    const std::string lower = base::ToLower(buf_.substr(0, head));
    const size_t cl = lower.find("content-length:");
    if (cl == std::string::npos) die("the service answered without a Content-Length");
    const size_t length = std::strtoul(lower.c_str() + cl + 15, nullptr, 10);
    while (buf_.size() < head + 4 + length) fill();
    buf_.erase(0, head + 4 + length);
    return head + 4 + length;
  }

 private:
  void fill() {
    char b[65536];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) die("the service closed the connection");
    buf_.append(b, static_cast<size_t>(n));
  }
  int fd_;
  std::string buf_;
};

// The hub on an HTTP server of its own on 127.0.0.1.
struct HubServer {
  std::shared_ptr<relay::Hub> hub = relay::NewHub([](const std::string& t) -> std::optional<std::string> {
    if (t == "bench-token") return "nBench";
    return std::nullopt;
  });
  http::Server srv{[this](http::ResponseWriter& w, http::Request& r) { hub->ServeHTTP(w, r); }};
  uint16_t port = 0;
  std::thread thread;

  HubServer() {
    auto l = http::Listen("127.0.0.1", 0);
    if (!l.ok()) die("listen: " + l.error().Message());
    port = (*l)->Port();
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
  }
  ~HubServer() {
    srv.Shutdown(5000ms);
    thread.join();
  }
  std::string url() const { return base::Format("ws://127.0.0.1:%d/_velmont/api/nodes/connect", port); }
  void waitForNode() {
    const auto until = steady::now() + 20s;
    while (hub->Nodes().empty()) {
      if (steady::now() > until) die("the node did not register within 20 s");
      std::this_thread::sleep_for(1ms);
    }
  }
};

// Starts the service over the folder t on port; waits for its status answer.
std::unique_ptr<platform::Process> startService(const std::string& program, const fs::path& t, int port) {
  fs::create_directories(t / "data");
  std::FILE* f = std::fopen((t / "data/config.json").c_str(), "w");
  if (f) {
    std::fputs("{\"language\":\"en\"}", f);
    std::fclose(f);
  }
  platform::Command cmd(program, {"--no-open"});
  cmd.env = bench::serviceEnv(t);
  cmd.env->push_back("PELMAR_PORT=" + std::to_string(port));
  cmd.env->push_back("PELMAR_HOST=127.0.0.1");
  auto child = platform::RealLauncher().Start(cmd);
  if (!child.ok()) die("start the service: " + child.error().Message());
  const auto until = steady::now() + 30s;
  for (;;) {
    int status = 0;
    bench::roundTrip(port,
                     "GET /_velmont/api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\nConnection: close\r\n\r\n",
                     [&](std::string_view b) {
                       if (!status) status = bench::statusOf(b);
                     });
    if (status == 200) break;
    if (steady::now() > until) die("the service did not answer within 30 s");
    std::this_thread::sleep_for(100ms);
  }
  return std::move(*child);
}

void roundTrips(const std::string& program, int calls) {
  char tmpl[] = "/tmp/pelmar-bench-nodes-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const fs::path t = tmpl;
  const int port = bench::freePort();
  auto service = startService(program, t, port);

  HubServer hs;
  relay::Host host;
  host.Token = [] { return std::string("bench-token"); };
  host.URL = [&] { return hs.url(); };
  host.MachineName = "bench";
  host.Capabilities = {"run"};
  host.Cap = [](const base::Context&, const relay::Call&) -> base::Result<bj::value> { return bj::value(); };
  auto client = relay::NewClient(host);
  client->Start(base::Context::Background());
  hs.waitForNode();

  // The call as it travels; the HTTP request padded to the same size.
  const std::string callText = base::json::Write(bj::object{
      {"type", "call"}, {"id", "c1000"}, {"cap", "run"}, {"op", "noop"}, {"args", nullptr}, {"timeout_ms", 0}});
  std::string request = "GET /_velmont/api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\n\r\n";
  const std::string pad = "X-Pad: ";
  if (request.size() + pad.size() + 2 < callText.size())
    request.insert(request.size() - 2,
                   pad + std::string(callText.size() - request.size() - pad.size() - 2, 'p') + "\r\n");

  std::vector<double> ours, peer;
  const base::Context bg = base::Context::Background();
  for (int i = 0; i < 100; ++i)
    if (!hs.hub->Call(bg, "nBench", "run", "noop", nullptr).ok()) die("a warm-up call failed");
  for (int i = 0; i < calls; ++i) {
    const auto t0 = steady::now();
    auto v = hs.hub->Call(bg, "nBench", "run", "noop", nullptr);
    ours.push_back(bench::ms(steady::now() - t0) * 1000);
    if (!v.ok()) die("a call failed: " + v.error().Message());
  }
  // The transport alone: a WebSocket echo of the call, accepted as the hub
  // accepts and dialled as the node dials.
  std::vector<double> echo;
  {
    http::Server srv([](http::ResponseWriter& w, http::Request& r) {
      ws::Options o;
      o.callbacksOnIOThread = true;
      auto s = ws::Accept(w, r, o);
      if (!s.ok()) return;
      ws::Socket* sock = s->release();
      sock->Start([sock](std::string d, ws::Type t) { (void)sock->Send(std::move(d), t); },
                  [sock](const base::Error&) { delete sock; });
    });
    auto l = http::Listen("127.0.0.1", 0);
    if (!l.ok()) die("listen: " + l.error().Message());
    const int echoPort = (*l)->Port();
    std::thread serving([&srv, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });
    ws::DialOptions o;
    o.callbacksOnIOThread = true;
    auto d = ws::Dial(bg, base::Format("ws://127.0.0.1:%d/", echoPort), o);
    if (!d.ok()) die("dial the echo: " + d.error().Message());
    std::mutex mu;
    std::condition_variable cv;
    int got = 0;  // guarded by mu
    (*d)->Start(
        [&](std::string, ws::Type) {
          std::lock_guard<std::mutex> g(mu);
          ++got;
          cv.notify_all();
        },
        [](const base::Error&) {});
    for (int i = 0; i < calls + 100; ++i) {
      const auto t0 = steady::now();
      if (!(*d)->Send(callText).ok()) die("echo send");
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return got == i + 1; });
      if (i >= 100) echo.push_back(bench::ms(steady::now() - t0) * 1000);
    }
    d->reset();
    srv.Shutdown(2000ms);
    serving.join();
  }

  KeepAlive conn(port);
  size_t answer = 0;
  for (int i = 0; i < 100; ++i) answer = conn.RoundTrip(request);
  for (int i = 0; i < calls; ++i) {
    const auto t0 = steady::now();
    conn.RoundTrip(request);
    peer.push_back(bench::ms(steady::now() - t0) * 1000);
  }
  client.reset();
  (void)service->KillTree(3000ms);
  fs::remove_all(t);

  const Spread a = spread(ours), b = spread(peer), e = spread(echo);
  std::printf("%d empty calls over one connection, one after the other\n", calls);
  std::printf("  %-44s p50 %7.1f us  p99 %7.1f us  (call %zu B, answer %zu B)\n", "node call through the hub", a.p50,
              a.p99, callText.size(), base::json::Write(bj::object{{"type", "result"}, {"id", "c1000"}}).size());
  std::printf("  %-44s p50 %7.1f us  p99 %7.1f us  (request %zu B, answer %zu B)\n",
              "keep-alive GET status of the service", b.p50, b.p99, request.size(), answer);
  std::printf("  %-44s p50 %7.1f us  p99 %7.1f us\n", "WebSocket echo of the call (the transport)", e.p50, e.p99);
  std::printf("  ratio of p50s, node call / HTTP %.2f (goal <= 2); WebSocket echo / HTTP %.2f\n", a.p50 / b.p50,
              e.p50 / b.p50);
}

// A node on a raw socket: hello, then for the call it is given, the
// progress of `chunks` messages of `size` bytes and an empty result, while a
// second thread pings every 10 ms.
void progressStream(size_t total, size_t chunk) {
  HubServer hs;
  ws::DialOptions o;
  o.headers = {{"Authorization", "Bearer bench-token"}};
  o.readLimit = 32u << 20;
  o.queueLimit = 256u << 20;
  auto dialed = ws::Dial(base::Context::Background(), hs.url(), o);
  if (!dialed.ok()) die("dial the hub: " + dialed.error().Message());
  std::unique_ptr<ws::Socket> sock = std::move(*dialed);
  std::mutex mu;
  std::condition_variable cv;
  std::string callID;  // guarded by mu
  sock->Start(
      [&](std::string data, ws::Type) {
        auto v = base::json::Parse(data);
        if (!v.ok() || base::json::StringAt(v->as_object(), "type") != "call") return;
        std::lock_guard<std::mutex> l(mu);
        callID = base::json::StringAt(v->as_object(), "id");
        cv.notify_all();
      },
      [](const base::Error&) {});
  (void)sock->Send(base::json::Write(bj::object{{"type", "hello"}, {"capabilities", {"run"}}}));
  hs.waitForNode();

  auto pings = [&](std::atomic<bool>& stop) {
    std::vector<double> rtt;
    while (!stop) {
      const auto t0 = steady::now();
      auto st = sock->Ping(base::Context::Background(), 15s);
      if (!st.ok()) die("a ping failed: " + st.error().Message());
      rtt.push_back(bench::ms(steady::now() - t0));
      std::this_thread::sleep_for(10ms);
    }
    return rtt;
  };
  // Idle.
  std::vector<double> idle;
  {
    std::atomic<bool> stop{false};
    std::thread p([&] { idle = pings(stop); });
    std::this_thread::sleep_for(500ms);
    stop = true;
    p.join();
  }

  std::atomic<size_t> got{0};
  relay::CallOpts opts;
  opts.Progress = [&](const bj::value& d) {
    if (d.is_string()) got += d.get_string().size();
  };
  std::vector<double> busy;
  std::atomic<bool> stop{false};
  std::thread p([&] { busy = pings(stop); });
  const auto t0 = steady::now();
  std::thread caller([&] {
    auto v = hs.hub->CallWith(base::Context::Background(), "nBench", "run", "stream", nullptr, opts);
    if (!v.ok()) die("the stream's call failed: " + v.error().Message());
  });
  std::string id;
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return !callID.empty(); });
    id = callID;
  }
  const std::string head = R"({"type":"progress","id":")" + id + R"(","data":")";
  for (size_t sent = 0; sent < total; sent += chunk)
    if (!sock->Send(head + std::string(std::min(chunk, total - sent), 'x') + "\"}").ok()) die("send progress");
  (void)sock->Send(base::json::Write(bj::object{{"type", "result"}, {"id", id}}));
  caller.join();
  const double secs = std::chrono::duration<double>(steady::now() - t0).count();
  stop = true;
  p.join();
  if (got != total) die("the hub got " + std::to_string(got.load()) + " bytes of progress");
  sock.reset();

  const Spread i = spread(idle), b = spread(busy);
  std::printf("%zu MiB of progress in %zu KiB messages: %.0f MiB/s through the hub's progress hook\n", total >> 20,
              chunk >> 10, (total >> 20) / secs);
  std::printf("  %-44s p50 %6.2f ms  max %6.2f ms  (%zu pings)\n", "pings of the node, idle", i.p50, i.max,
              idle.size());
  std::printf("  %-44s p50 %6.2f ms  max %6.2f ms  (%zu pings; pong wait 15 s)\n", "pings of the node, streaming",
              b.p50, b.max, busy.size());
}

}  // namespace
}  // namespace pelmar

int main(int argc, char** argv) {
  using namespace pelmar;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_nodes <path to the pelmar program> [--calls N] [--stream MiB]\n");
    return 2;
  }
  const std::string program = argv[1];
  int calls = 1000;
  size_t stream = 20;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--calls") calls = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--stream") stream = std::strtoul(argv[i + 1], nullptr, 10);
  }
  roundTrips(program, calls);
  progressStream(stream << 20, 64u << 10);
  progressStream(stream << 20, stream << 20);
  std::printf("load average %s\n", bench::loadAverage().c_str());
  return 0;
}
