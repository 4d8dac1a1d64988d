// Line-delimited JSON-RPC figures, run by hand:
//   build/bench/rpcline/rpcline_bench [round trips] [notifications]
// Round trips per second between two connections through a pair of
//    operating-system pipes (as with the app-server child), with one caller
//    and with eight callers at once.
// 10,000 notifications (and then ten times as many) to a slow handler
//    (about 20 µs each): every one arrives in order, and the resident memory
//    stays bounded because a full queue (4096) pauses the reader and a full
//    pipe pauses the sender.
#include <fcntl.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>

#include "bench/echo_handler.h"
#include "hoxel/rpcline/rpcline.h"

namespace {

using namespace hoxel;
namespace bj = boost::json;
namespace base = pelmar::base;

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
  pelmar::bench::printRoundTrips("os pipes", a, "thread/turns/list", params, n, callers);
}

void notifications(int n) {
  auto [sa, sb] = osPipes();
  Echo ha, hb;
  hb.slow = true;
  rpcline::Conn a(std::move(sa), &ha), b(std::move(sb), &hb);
  const std::string chunk(200, 'x');
  pelmar::bench::printNotifications(a, hb, "item/agentMessage/delta", n, [&](int i) -> bj::value {
    return {{"threadId", "t"}, {"n", i}, {"itemId", "msg_1"}, {"delta", chunk}};
  });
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
