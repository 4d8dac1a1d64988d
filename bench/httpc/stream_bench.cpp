// Streams a large body from a local server through httpc::Client::Stream and
// reports the time taken and how much the process's peak resident memory grew,
// which stays near libcurl's buffers rather than the body's size.
//
//   httpc_bench [megabytes]   (default 100)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "httpc/client.h"
#include "testkit/http_peer.h"

namespace {

long peakKB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelmar;
  size_t total = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100) << 20;
  testkit::TestServer srv([&](const testkit::TestRequest&, testkit::TestConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n");
    std::string piece(64 << 10, 'z');
    for (size_t sent = 0; sent < total; sent += piece.size())
      if (!c.Write(piece.substr(0, std::min(piece.size(), total - sent)))) return;
  });

  httpc::Client client = httpc::NewClient(std::chrono::milliseconds(0));
  // Warm up libcurl and the server so their one-time allocations are not counted.
  httpc::Request warm;
  warm.url = srv.URL("/");
  size_t got = 0;
  httpc::BodySink sink;
  sink.onData = [&](std::string_view s) {
    got += s.size();
    return base::Ok();
  };
  size_t saveTotal = total;
  total = 1 << 20;
  if (!client.Stream(base::Context::Background(), warm, sink).ok()) return 1;
  total = saveTotal;
  got = 0;

  long before = peakKB();
  auto start = std::chrono::steady_clock::now();
  auto res = client.Stream(base::Context::Background(), warm, sink);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!res.ok()) {
    std::fprintf(stderr, "stream failed: %s\n", res.error().Message().c_str());
    return 1;
  }
  long after = peakKB();
  std::printf("streamed %zu MB in %.2f s (%.0f MB/s); peak RSS %ld KB -> %ld KB (grew %ld KB)\n", got >> 20, secs,
              static_cast<double>(got >> 20) / secs, before, after, after - before);
  return got == total ? 0 : 1;
}
