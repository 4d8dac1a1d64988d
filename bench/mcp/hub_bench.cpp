// MCP hub benchmarks, run by hand (node and tests/interop installed):
//   build/bench/mcp/hub_bench [calls]
// 1. echo of server-everything through the hub's CallIn, beside the MCP SDK's
//    own Client against the same server and transport, over stdio and over
//    Streamable HTTP: calls/s, p50 and p99 (sequential calls, 1,000 each).
// 2. Status and Tools("") with 20 servers of 200 tools each (one HTTP peer
//    under 20 names): time per call, and the requests the servers saw while
//    they ran (none is expected).
// The machine's load average is printed beside the figures.
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/file.h"
#include "base/reader.h"
#include "httpc/client.h"
#include "mcphub/hub/hub.h"
#include "platform/process.h"
#include "testkit/listener.h"

using namespace std::chrono;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pb = pelmar::base;
namespace pp = pelmar::platform;

namespace {

const std::string kInterop = pelmar::testkit::InteropDir();

// Cuts at the third space, which the nested finds reach from the inside out: "0.52 0.48 0.40 1/300
// 4242" gives "0.52 0.48 0.40", the averages over 1, 5 and 15 minutes.
std::string load() {
  auto t = pb::ReadFile("/proc/loadavg");
  return t.ok() ? t->substr(0, t->find(' ', t->find(' ', t->find(' ') + 1) + 1)) : "?";
}

// A node program whose first line of output is read.
struct Node {
  std::unique_ptr<pp::Process> proc;
  std::unique_ptr<pb::FdReader> out;
  // Reads byte by byte, so nothing after the newline is taken from the pipe. End of output and a
  // read error also end the line, and what came before them is returned.
  std::string line() {
    std::string l;
    char c;
    for (;;) {
      auto n = out->Read(&c, 1);
      if (!n.ok() || *n == 0 || c == '\n') return l;
      l += c;
    }
  }
  // Runs before the members are destroyed, so the program is ended while its pipe is still open on
  // this side.
  ~Node() {
    if (proc) (void)proc->KillTree(milliseconds(100));
  }
};

// Null when the program did not start; a Node that is returned has both proc and out set, which
// line() needs.
std::unique_ptr<Node> node(std::vector<std::string> args) {
  pp::Command cmd("node", std::move(args));
  cmd.out = pp::Stdio::kPipe;
  auto p = pp::RealLauncher().Start(cmd);
  if (!p.ok()) return nullptr;
  auto n = std::make_unique<Node>();
  n->proc = std::move(*p);
  n->out = std::make_unique<pb::FdReader>(std::move(n->proc->Stdout()));
  return n;
}

// Polls every 20 ms for up to 120 s. The count must equal want exactly, so a server that failed to
// connect keeps it waiting until the time is up.
bool waitConnected(pelmar::mcphub::Hub& h, size_t want) {
  for (auto until = steady_clock::now() + seconds(120); steady_clock::now() < until;) {
    size_t n = 0;
    for (auto& s : h.Status()) n += s.status == "connected";
    if (n == want) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

struct Figures {
  double perSecond = 0, p50 = 0, p99 = 0;
};

// Calls run one after another on this thread. A single failed call drops the whole run and returns
// zeros, which then appear in the printed line.
Figures measure(int calls, const std::function<bool()>& one) {
  std::vector<double> lat;
  lat.reserve(calls);
  auto t0 = steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    auto s = steady_clock::now();
    if (!one()) return {};
    lat.push_back(duration<double, std::milli>(steady_clock::now() - s).count());
  }
  double total = duration<double>(steady_clock::now() - t0).count();
  std::sort(lat.begin(), lat.end());
  // With 1,000 sorted samples, at(0.5) reads index 500 and at(0.99) index 990. The min keeps q = 1
  // on the last sample.
  auto at = [&](double q) { return lat[std::min(lat.size() - 1, static_cast<size_t>(q * lat.size()))]; };
  return {calls / total, at(0.5), at(0.99)};
}

// servers is the text of a JSON object and goes into mcp.json as it stands. The file must be
// written before Reload, and it replaces the one an earlier hub used in the same folder.
std::shared_ptr<pelmar::mcphub::Hub> hubFor(const fs::path& dir, const std::string& servers) {
  (void)pb::WriteFileAtomic(dir / "mcp.json", "{\"mcpServers\":" + servers + "}", 0600);
  pelmar::mcphub::hub::Options o;
  o.dir = dir.string();
  o.version = "bench";
  o.lookup = [](std::string_view) { return std::string(); };
  o.secrets = [] { return std::vector<std::string>(); };
  auto h = pelmar::mcphub::hub::NewHub(std::move(o));
  (void)h->Reload();
  return h;
}

// The names "stdio" and "http" do double duty: they are the hub's server names and also choose
// which transport the SDK client is given.
void calls(const fs::path& dir, int n) {
  pelmar::testkit::Listener http(pelmar::testkit::NodePeer("mcp-everything.mjs", {"streamableHttp"}));
  const std::string url = http.url();
  if (url.empty()) {
    std::printf("server-everything did not start\n");
    return;
  }
  auto h = hubFor(dir, "{\"stdio\":{\"command\":\"node\",\"args\":[\"" + kInterop +
                           "/mcp-everything.mjs\",\"stdio\"]},\"http\":{\"url\":\"" + url + "/mcp\"}}");
  if (!waitConnected(*h, 2)) {
    std::printf("the hub did not connect\n");
    return;
  }
  auto bg = pb::Context::Background();
  for (const char* name : {"stdio", "http"}) {
    int i = 0;
    // The hub's run ends before the SDK client is started, so the two do not compete for the
    // machine. The counter makes each message different.
    Figures hub = measure(n, [&] {
      auto r = h->Call(bg, name, "echo", bj::object{{"message", "m" + std::to_string(i++)}});
      return r.ok();
    });
    auto sdk = node(
        {kInterop + "/mcp-bench-client.mjs", std::string(name) == "stdio" ? "stdio" : url + "/mcp", std::to_string(n)});
    // Blocks until the client has made its n calls and printed its figures; empty when it did not
    // start.
    std::string line = sdk ? sdk->line() : "";
    double sdkRate = 0, sdk50 = 0, sdk99 = 0;
    boost::system::error_code ec;
    // The error code form does not throw, so an empty or broken line leaves the SDK figures at 0
    // and the hub's are still printed.
    auto v = bj::parse(line, ec);
    if (!ec && v.is_object()) {
      // to_number takes integers too, so a figure printed without a fraction is still accepted.
      sdkRate = v.at("calls_per_s").to_number<double>();
      sdk50 = v.at("p50_ms").to_number<double>();
      sdk99 = v.at("p99_ms").to_number<double>();
    }
    std::printf(
        "echo x %d over %-5s hub CallIn: %7.0f calls/s p50 %.3f ms p99 %.3f ms | SDK Client: %7.0f calls/s p50 "
        "%.3f ms p99 %.3f ms (load %s)\n",
        n, name, hub.perSecond, hub.p50, hub.p99, sdkRate, sdk50, sdk99, load().c_str());
  }
  h->Close();
}

// Asks the peer for its own count of POSTs; -1 when the request or the parse failed.
int posts(const pelmar::httpc::Client& c, const std::string& url) {
  auto r = c.Get(pb::Context::Background(), url + "/_count");
  if (!r.ok()) return -1;
  boost::system::error_code ec;
  auto v = bj::parse(r->body, ec);
  return ec ? -1 : static_cast<int>(v.at("posts").to_number<int64_t>());
}

void lists(const fs::path& dir) {
  pelmar::testkit::Listener peer(pelmar::testkit::NodePeer("mcp-hub-peer.mjs", {"http", "--tools", "200"}));
  const std::string url = peer.url();
  if (url.empty()) {
    std::printf("the hub peer did not start\n");
    return;
  }
  std::string servers = "{";
  // Builds {"s0":{"url":...},"s1":...}, with a comma before every entry but the first. All 20
  // names lead to the same URL, so one count covers them all.
  for (int i = 0; i < 20; ++i)
    servers += (i ? "," : "") + std::string("\"s") + std::to_string(i) + "\":{\"url\":\"" + url + "/mcp\"}";
  auto h = hubFor(dir, servers + "}");
  if (!waitConnected(*h, 20)) {
    std::printf("the hub did not connect\n");
    return;
  }
  pelmar::httpc::Client c;
  // Taken once all 20 are connected, so it holds the requests made while connecting, and after -
  // before leaves those out.
  const int before = posts(c, url);
  const int rounds = 200;
  size_t tools = 0;
  auto t0 = steady_clock::now();
  // The sum only gives the result a use; the next loop overwrites it.
  for (int i = 0; i < rounds; ++i) tools += h->Status().size();
  double statusUs = duration<double, std::micro>(steady_clock::now() - t0).count() / rounds;
  t0 = steady_clock::now();
  // Assigned, not added, so the printed number is that of one call: 20 x 200 = 4000 when every
  // tool is listed.
  for (int i = 0; i < rounds; ++i) tools = h->Tools("").size();
  double toolsUs = duration<double, std::micro>(steady_clock::now() - t0).count() / rounds;
  const int after = posts(c, url);
  std::printf(
      "20 servers x 200 tools: Status %.0f us per call, Tools(\"\") %.0f us per call (%zu tools); "
      "requests to the servers meanwhile: %d; MCP requests while connecting (initialize, initialized, tools/list per "
      "server): %d (load %s)\n",
      statusUs, toolsUs, tools, after - before, before, load().c_str());
  h->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  // The process id keeps runs at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("hub_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Must end before lists starts, as both write mcp.json in dir.
  calls(dir, n);
  lists(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
