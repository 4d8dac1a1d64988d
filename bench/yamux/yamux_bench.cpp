// bench_yamux [streams] [MiB]: MB/s of streams × MiB echoed over a socket
// pair by our yamux (server role, one echo thread per stream) against
// hashicorp's yamux doing the same on its own pair, both driven by the Go
// peer's client role; then the resident memory that 256 idle accepted
// streams add to a session. Three rounds each; medians printed.
#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/stream.h"
#include "bench/memory.h"
#include "bench/timing.h"
#include "platform/process.h"
#include "yamux/yamux.h"

using namespace pelmar;

namespace {

// The peer's "MB/s <n>" line; a negative figure when it failed.
double runPeer(const std::vector<std::string>& args, int fd) {
  platform::Command cmd(PELMAR_TUNNEL_PEER, args);
  cmd.out = platform::Stdio::kPipe;
  cmd.err = platform::Stdio::kStdout;
  if (fd >= 0) cmd.extraFds = {fd};
  auto p = platform::RealLauncher().Start(cmd);
  if (!p.ok()) {
    std::fprintf(stderr, "peer: %s\n", p.error().Message().c_str());
    return -1;
  }
  if (fd >= 0) ::close(fd);
  auto out = base::ReadToEnd((*p)->Stdout().get());
  auto st = (*p)->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(5)));
  if (!out.ok() || !st.ok() || !st->Success() || out->rfind("MB/s ", 0) != 0) {
    std::fprintf(stderr, "peer failed: %s\n", out.ok() ? out->c_str() : "");
    return -1;
  }
  return std::stod(out->substr(5));
}

void echo(std::unique_ptr<yamux::Stream> s) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto n = s->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    if (!s->Write(std::string_view(buf.data(), *n)).ok()) break;
  }
  (void)s->CloseWrite();
}

yamux::Config config() {
  yamux::Config c;
  c.keepAlive = false;
  return c;
}

double ours(int streams, int mib) {
  auto pair = base::NewSocketPair();
  if (!pair.ok()) return -1;
  auto sess = yamux::Session::Server(base::NewSocketStream(std::move(pair->b)), config());
  if (!sess.ok()) return -1;
  std::thread acceptor([s = *sess] {
    std::vector<std::thread> echoes;
    for (;;) {
      auto st = s->Accept(base::Context::Background());
      if (!st.ok()) break;
      echoes.emplace_back(echo, std::move(*st));
    }
    for (auto& t : echoes) t.join();
  });
  const int fd = pair->a.release();
  double mbs = runPeer({"-bench", "ours", "-streams", std::to_string(streams), "-size", std::to_string(mib << 20)}, fd);
  (*sess)->Close();
  acceptor.join();
  return mbs;
}

double peer(int streams, int mib) {
  return runPeer({"-bench", "peer", "-streams", std::to_string(streams), "-size", std::to_string(mib << 20)}, -1);
}

// KiB of resident memory that 256 opened and accepted streams add.
long idleStreamsKiB() {
  auto pair = base::NewSocketPair();
  if (!pair.ok()) return -1;
  auto sess = yamux::Session::Server(base::NewSocketStream(std::move(pair->b)), config());
  if (!sess.ok()) return -1;
  base::Fd peerEnd = std::move(pair->a);
  // The answers are read and dropped so that the session never waits.
  std::thread drain([fd = peerEnd.get()] {
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  const long before = bench::statusKiB("VmRSS:");
  std::vector<std::unique_ptr<yamux::Stream>> open;
  std::string syns;
  for (uint32_t id = 1; id <= 511; id += 2)
    syns += yamux::EncodeHeader(
        yamux::Header{0, static_cast<uint8_t>(yamux::FrameType::kWindowUpdate), yamux::kFlagSYN, id, 0});
  (void)::send(peerEnd.get(), syns.data(), syns.size(), MSG_NOSIGNAL);
  for (int i = 0; i < 256; ++i) {
    auto st = (*sess)->Accept(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
    if (!st.ok()) break;
    open.push_back(std::move(*st));
  }
  const long after = bench::statusKiB("VmRSS:");
  const size_t n = open.size();
  open.clear();
  (*sess)->Close();
  ::shutdown(peerEnd.get(), SHUT_RDWR);
  drain.join();
  return n == 256 ? after - before : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int streams = argc > 1 ? std::atoi(argv[1]) : 50;
  const int mib = argc > 2 ? std::atoi(argv[2]) : 10;
  std::vector<double> a, b;
  std::vector<double> kib;
  for (int round = 0; round < 3; ++round) {
    a.push_back(ours(streams, mib));
    b.push_back(peer(streams, mib));
    kib.push_back(static_cast<double>(idleStreamsKiB()));
  }
  const double o = bench::median(a), p = bench::median(b);
  std::printf("yamux, %d streams x %d MiB echoed over a socket pair (median of 3)\n", streams, mib);
  std::printf("  ours (server role, Go client): %8.1f MB/s\n", o);
  std::printf("  hashicorp yamux (Go, both):    %8.1f MB/s\n", p);
  std::printf("  ratio ours/peer:               %8.2f (goal >= 0.70)\n", p > 0 ? o / p : 0.0);
  std::printf("  RSS added by 256 idle streams: %8.0f KiB\n", bench::median(kib));
  std::printf("  load average: %s\n", bench::loadAverage().c_str());
  return o > 0 && p > 0 ? 0 : 1;
}
