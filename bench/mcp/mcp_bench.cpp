// MCP client benchmarks, run by hand:
//   build/bench/mcp/mcp_bench
// 1. Ten stdio servers that each take 1 s to start, connected by one get:
//    the wall time should be about 1 s (they start in parallel).
// 2. 1,000 concurrent tools/call over one stdio connection from 16 threads:
//    throughput and latency percentiles.
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "hoxel/mcp/pool.h"

using namespace std::chrono;
namespace bj = boost::json;
using hoxel::mcp::MCPServer;

// The blocks keep the two measurements apart: the pool of the first is destroyed before the second
// starts its connection.
int main() {
  auto bg = pelmar::base::Context::Background();
  {
    hoxel::mcp::mcpPool pool;
    std::vector<MCPServer> servers;
    for (int i = 0; i < 10; ++i) {
      MCPServer s;
      s.Name = "s" + std::to_string(i);
      s.Command = FAKE_MCP;
      s.Args = {"--start-delay", "1000"};
      servers.push_back(s);
    }
    auto t0 = steady_clock::now();
    // The 30 s leave room for ten starts in turn (about 10 s), so a loss of parallelism shows in
    // the time and not as failures.
    auto got = pool.get(bg, servers, seconds(30));
    double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    std::printf("10 servers x 1 s start: %zu connected, %zu failed, %.0f ms\n", got.clients.size(), got.errors.size(),
                ms);
  }
  {
    MCPServer s;
    s.Name = "x";
    s.Command = FAKE_MCP;
    auto c = hoxel::mcp::startMCP(bg, nullptr, nullptr, s);
    if (!c.ok()) {
      std::printf("start failed: %s\n", c.error().Message().c_str());
      return 1;
    }
    // All rounds use the same connection and are printed one by one, so a slower first round stays
    // visible.
    for (int round = 0; round < 3; ++round) {
      // Sized in advance, so each thread writes to its own slots without a lock and nothing is
      // reallocated under it.
      std::vector<double> lat(1000);
      std::vector<std::thread> ts;
      auto t0 = steady_clock::now();
      for (int t = 0; t < 16; ++t)
        ts.emplace_back([&, t] {
          // Steps of 16 share out the indexes without overlap: thread 0 takes 0, 16, ... 992.
          // Threads 0 to 7 make 63 calls and 8 to 15 make 62, 1,000 in all.
          for (int i = t; i < 1000; i += 16) {
            auto a = steady_clock::now();
            auto r = (*c)->call(bg, "tools/call",
                                bj::object{{"name", "echo"}, {"arguments", {{"message", "m" + std::to_string(i)}}}});
            // Stored before the result is checked, so a failed call counts in the percentiles too.
            lat[i] = duration<double, std::micro>(steady_clock::now() - a).count();
            if (!r.ok()) std::printf("call failed: %s\n", r.error().Message().c_str());
          }
        });
      // Every thread must have ended before lat is sorted. The total therefore includes starting
      // and joining them.
      for (auto& t : ts) t.join();
      double total = duration<double>(steady_clock::now() - t0).count();
      std::sort(lat.begin(), lat.end());
      std::printf(
          "1000 calls / 16 threads / one stdio connection: %.0f calls/s, p50 %.0f us, p99 %.0f us, max %.0f us\n",
          1000 / total, lat[500], lat[990], lat[999]);
    }
    (*c)->conn->close();
  }
  return 0;
}
