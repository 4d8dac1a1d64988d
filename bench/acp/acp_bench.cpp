// Protocol peer figures, run by hand:
//   build/bench/acp/acp_bench [round trips] [notifications]
// Request/response round trips per second between two peers, over the
//    in-memory pipe pair and over a Unix socketpair, with one caller and with
//    eight callers at once.
// 100,000 notifications to a slow handler (about 20 µs each): every one
//    arrives in order, and the resident memory stays bounded because a full
//    queue pauses the reader and a full pipe pauses the sender.
#include <fcntl.h>
#include <sys/socket.h>

#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>

#include "bench/echo_handler.h"
#include "hoxel/jsonrpc/peer.h"

namespace {

using namespace hoxel;
namespace bj = boost::json;
namespace base = pelmar::base;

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
  pelmar::bench::printRoundTrips(label, a, "_session/steering", params, n, callers);
}

void notifications(int n, bool slow) {
  auto [sa, sb] = jsonrpc::PipePair();
  Echo ha, hb;
  hb.slow = slow;
  jsonrpc::Peer a(std::move(sa), &ha), b(std::move(sb), &hb);
  a.Start();
  b.Start();
  const std::string chunk(200, 'x');
  pelmar::bench::printNotifications(a, hb, "session/update", n, [&](int i) -> bj::value {
    return {{"sessionId", "s"},
            {"n", i},
            {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", chunk}}}}}};
  });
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
