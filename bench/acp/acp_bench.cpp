// Protocol peer figures, run by hand:
//   build/bench/acp/acp_bench [round trips] [notifications]
// 1. Request/response round trips per second between two peers, over the
//    in-memory pipe pair and over a Unix socketpair, with one caller and with
//    eight callers at once.
// 2. 100,000 notifications to a slow handler (about 20 µs each): every one
//    arrives in order, and the resident memory stays bounded because a full
//    queue pauses the reader and a full pipe pauses the sender.
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../echo_handler.h"
#include "../memory.h"
#include "hoxel/jsonrpc/peer.h"

namespace {

using namespace hoxel;
namespace bj = boost::json;
namespace base = pelmar::base;
using Clock = std::chrono::steady_clock;

using Echo = pelmar::bench::EchoHandler;

std::pair<jsonrpc::Stream, jsonrpc::Stream> socketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    std::perror("socketpair");
    std::exit(1);
  }
  base::Fd a(fds[0]), b(fds[1]);
  base::Fd a2(::fcntl(a.get(), F_DUPFD_CLOEXEC, 0)), b2(::fcntl(b.get(), F_DUPFD_CLOEXEC, 0));
  return {jsonrpc::Stream{jsonrpc::FdInput(std::move(a)), jsonrpc::FdOutput(std::move(a2))},
          jsonrpc::Stream{jsonrpc::FdInput(std::move(b)), jsonrpc::FdOutput(std::move(b2))}};
}

void roundTrips(const char* label, std::pair<jsonrpc::Stream, jsonrpc::Stream> streams, int n, int callers) {
  Echo ha, hb;
  jsonrpc::Peer a(std::move(streams.first), &ha), b(std::move(streams.second), &hb);
  a.Start();
  b.Start();
  bj::value params = {{"sessionId", "0b7e3c9a-1111-4222-8333-944455556666"}, {"text", "a short steering message"}};
  auto start = Clock::now();
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int c = 0; c < callers; c++)
    ts.emplace_back([&] {
      for (int i = 0; i < n / callers; i++)
        if (!a.Call(base::Context::Background(), "_session/steering", params).ok()) failed++;
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-12s %d caller%s: %8.0f round trips/s (%d calls in %.2f s, %d failed)\n", label, callers,
              callers == 1 ? " " : "s", n / secs, n, secs, failed.load());
}

void notifications(int n, bool slow) {
  auto [sa, sb] = jsonrpc::PipePair();
  Echo ha, hb;
  hb.slow = slow;
  jsonrpc::Peer a(std::move(sa), &ha), b(std::move(sb), &hb);
  a.Start();
  b.Start();
  pelmar::bench::resetPeak();
  long before = pelmar::bench::statusKiB("VmRSS:");
  std::string chunk(200, 'x');
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    bj::value params = {{"sessionId", "s"},
                        {"n", i},
                        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", chunk}}}}}};
    if (!a.Notify("session/update", &params).ok()) {
      std::printf("notify failed\n");
      return;
    }
  }
  double sent = std::chrono::duration<double>(Clock::now() - start).count();
  while (hb.notes.load() < n) std::this_thread::yield();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long peak = pelmar::bench::statusKiB("VmHWM:");
  std::printf("%d notifications, %s handler: sent in %.2f s, handled in %.2f s (%.0f/s), %lld out of order; "
              "RSS %ld KiB before, peak %ld KiB (+%ld KiB)\n",
              n, slow ? "slow (20 us)" : "fast", sent, secs, n / secs, static_cast<long long>(hb.outOfOrder.load()),
              before, peak, peak - before);
}

}  // namespace

int main(int argc, char** argv) {
  int trips = argc > 1 ? std::atoi(argv[1]) : 50000;
  int notes = argc > 2 ? std::atoi(argv[2]) : 100000;
  roundTrips("pipe pair", jsonrpc::PipePair(), trips, 1);
  roundTrips("pipe pair", jsonrpc::PipePair(), trips, 8);
  roundTrips("socketpair", socketPair(), trips, 1);
  roundTrips("socketpair", socketPair(), trips, 8);
  notifications(notes, false);
  notifications(notes, true);
  return 0;
}
