// The native-messaging host's throughput, run by hand:
//   host_bench [rounds] [frames]   (defaults 5 and 200)
//
// Frames of 1 MiB (the largest the browser takes) go into the real `pelmar`
// host on its standard input, through its WebSocket to a service that echoes
// every message, and back out on its standard output; against `cat` of the
// same bytes on the same pipes. Median of the rounds. Goal: at most 3x.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/env.h"
#include "base/format.h"
#include "platform/process.h"
#include "testkit/temp_dir.h"
#include "timing.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace pelmar;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1u << 20;
const std::string kID = "abcdefghijklmnopabcdefghijklmnop";
constexpr std::string_view kHello = R"({"id":1,"op":"hello","args":{}})";

// A service whose extension socket sends back every message it gets.
class EchoService {
 public:
  EchoService() {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~EchoService() {
    ioc_.stop();
    thread_.join();
  }
  int Port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
  };
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s));
      c->ws.read_message_max(64 * kMiB);
      c->ws.write_buffer_bytes(256 << 10);
      c->ws.async_accept([c](beast::error_code ec2) {
        if (ec2) return;
        // A hello first, as the service's bridge sends one.
        c->ws.text(true);
        c->ws.async_write(asio::buffer(kHello), [c](beast::error_code ec3, size_t) {
          if (!ec3) echo(c);
        });
      });
      accept();
    });
  }
  static void echo(const std::shared_ptr<Conn>& c) {
    c->ws.async_read(c->buf, [c](beast::error_code ec, size_t) {
      if (ec) return;
      c->ws.text(c->ws.got_text());
      c->ws.async_write(c->buf.data(), [c](beast::error_code ec2, size_t) {
        if (ec2) return;
        c->buf.consume(c->buf.size());
        echo(c);
      });
    });
  }
  asio::io_context ioc_;
  tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
};

// Feeds input to a child and reads as many bytes back: the time from the
// first byte written to the last byte read, or -1 on a failure. With
// connect the service's hello frame is read first, untimed: the host then
// relays (before that it drops the browser's frames).
double pump(platform::Command cmd, const std::string& input, bool connect) {
  const size_t want = input.size();
  cmd.in = cmd.out = platform::Stdio::kPipe;
  cmd.err = platform::Stdio::kInherit;
  auto p = platform::RealLauncher().Start(cmd);
  if (!p.ok()) {
    std::fprintf(stderr, "%s\n", p.error().Message().c_str());
    return -1;
  }
  auto& proc = *p;
  const int out = proc->Stdout().get();
  std::vector<char> buf(4 * kMiB);
  if (connect) {
    size_t got = 0;
    while (got < kHello.size() + 4) {
      ssize_t k = ::read(out, buf.data() + got, kHello.size() + 4 - got);
      if (k <= 0) return -1;
      got += static_cast<size_t>(k);
    }
  }
  auto t0 = Clock::now();
  std::thread writer([&] { (void)platform::WriteToChild(proc->Stdin().get(), input); });
  size_t got = 0;
  while (got < want) {
    ssize_t k = ::read(out, buf.data(), buf.size());
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  double took = bench::ms(Clock::now() - t0);
  writer.join();
  proc->Stdin().reset();
  (void)proc->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
  (void)proc->KillTree();
  return got == want ? took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int frames = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;

  testkit::TempDir tmp("pelmar-host-bench");
  tmp.Write("edition/edition.json", R"({"extension_ids":[")" + kID + R"("]})");
  EchoService svc;
  tmp.Write("data/port", std::to_string(svc.Port()));

  // frames messages of exactly 1 MiB, each in its frame.
  std::string msg(kMiB, 'x');
  msg.front() = '"';
  msg.back() = '"';
  std::string input;
  input.reserve(frames * (kMiB + 4));
  for (int i = 0; i < frames; ++i) input += std::string("\x00\x00\x10\x00", 4) + msg;

  std::vector<std::string> env;
  for (const std::string& kv : base::Environ())
    if (!base::HasPrefix(kv, "PELMAR_") && !base::HasPrefix(kv, "VELMONT_")) env.push_back(kv);
  env.push_back("PELMAR_DIR=" + tmp / "data");
  env.push_back("PELMAR_EDITION=" + tmp / "edition");
  env.push_back("HOME=" + tmp / "home");
  platform::Command host(PELMAR_PROGRAM, {"chrome-extension://" + kID + "/"});
  host.env = env;
  platform::Command cat("cat");

  std::vector<double> ours, theirs;
  for (int r = 0; r < rounds; ++r) {
    double a = pump(host, input, true);
    double b = pump(cat, input, false);
    if (a < 0 || b < 0) {
      std::fprintf(stderr, "round %d failed (host %.1f, cat %.1f)\n", r, a, b);
      return 1;
    }
    ours.push_back(a);
    theirs.push_back(b);
  }
  const double mib = static_cast<double>(input.size()) / kMiB;
  const double a = bench::median(ours), b = bench::median(theirs);
  std::printf("%d frames of 1 MiB (%.0f MiB), median of %d rounds; load %s\n", frames, mib, rounds,
              bench::loadAverage().c_str());
  std::printf("  native host (through an echoing service socket): %8.1f ms  %7.0f MiB/s\n", a, mib / a * 1000);
  std::printf("  cat of the same bytes:                           %8.1f ms  %7.0f MiB/s\n", b, mib / b * 1000);
  std::printf("  ratio: %.2fx (goal: at most 3x)\n", a / b);
  return 0;
}
