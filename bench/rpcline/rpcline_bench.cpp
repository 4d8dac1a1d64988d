// Line-delimited JSON-RPC figures, run by hand:
//   build/bench/rpcline/rpcline_bench [round trips] [notifications]
// 1. Round trips per second between two connections through a pair of
//    operating-system pipes (as with the app-server child), with one caller
//    and with eight callers at once.
// 2. 10,000 notifications (and then ten times as many) to a slow handler
//    (about 20 µs each): every one arrives in order, and the resident memory
//    stays bounded because a full queue (4096) pauses the reader and a full
//    pipe pauses the sender.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../echo_handler.h"
#include "../memory.h"
#include "hoxel/rpcline/rpcline.h"

namespace {

using namespace hoxel;
namespace bj = boost::json;
namespace base = pelmar::base;
using Clock = std::chrono::steady_clock;

using Echo = pelmar::bench::EchoHandler;

// Two ends joined by two pipe(2)s, one per direction.
std::pair<jsonrpc::Stream, jsonrpc::Stream> osPipes() {
  int ab[2], ba[2];
  if (::pipe2(ab, O_CLOEXEC) != 0 || ::pipe2(ba, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    std::exit(1);
  }
  return {jsonrpc::Stream{jsonrpc::FdInput(base::Fd(ba[0])), jsonrpc::FdOutput(base::Fd(ab[1]))},
          jsonrpc::Stream{jsonrpc::FdInput(base::Fd(ab[0])), jsonrpc::FdOutput(base::Fd(ba[1]))}};
}

void roundTrips(int n, int callers) {
  auto [sa, sb] = osPipes();
  Echo ha, hb;
  rpcline::Conn a(std::move(sa), &ha), b(std::move(sb), &hb);
  bj::value params = {{"threadId", "0b7e3c9a-1111-4222-8333-944455556666"}, {"limit", 50}};
  auto start = Clock::now();
  std::vector<std::thread> ts;
  std::atomic<int> failed{0};
  for (int c = 0; c < callers; c++)
    ts.emplace_back([&] {
      for (int i = 0; i < n / callers; i++)
        if (!a.Call(base::Context::Background(), "thread/turns/list", params).ok()) failed++;
    });
  for (auto& t : ts) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("os pipes %d caller%s: %8.0f round trips/s (%d calls in %.2f s, %d failed)\n", callers,
              callers == 1 ? " " : "s", n / secs, n, secs, failed.load());
}

void notifications(int n) {
  auto [sa, sb] = osPipes();
  Echo ha, hb;
  hb.slow = true;
  rpcline::Conn a(std::move(sa), &ha), b(std::move(sb), &hb);
  pelmar::bench::resetPeak();
  long before = pelmar::bench::statusKiB("VmRSS:");
  std::string chunk(200, 'x');
  auto start = Clock::now();
  for (int i = 0; i < n; i++) {
    bj::value params = {{"threadId", "t"}, {"n", i}, {"itemId", "msg_1"}, {"delta", chunk}};
    if (!a.Notify("item/agentMessage/delta", &params).ok()) {
      std::printf("notify failed\n");
      return;
    }
  }
  double sent = std::chrono::duration<double>(Clock::now() - start).count();
  while (hb.notes.load() < n) std::this_thread::yield();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  long peak = pelmar::bench::statusKiB("VmHWM:");
  std::printf("%d notifications, slow (20 us) handler: sent in %.2f s, handled in %.2f s (%.0f/s), %lld out of "
              "order; RSS %ld KiB before, peak %ld KiB (+%ld KiB)\n",
              n, sent, secs, n / secs, static_cast<long long>(hb.outOfOrder.load()), before, peak, peak - before);
}

}  // namespace

int main(int argc, char** argv) {
  int trips = argc > 1 ? std::atoi(argv[1]) : 50000;
  int notes = argc > 2 ? std::atoi(argv[2]) : 10000;
  roundTrips(trips, 1);
  roundTrips(trips, 8);
  notifications(notes);
  notifications(notes * 10);
  return 0;
}
