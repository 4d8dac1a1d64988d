// The project MCP server's benchmark, run by hand (node and tests/interop
// installed):
//   build/bench/mcp/project_server_bench [sessions] [calls per session]
// 50 concurrent MCP SDK sessions (mcp-load-client.mjs) call a cheap tool:
// our MCP server core serving a project tool (a tool through the same
// ToolSet and runTool as the project server's) beside server-everything's
// own Streamable HTTP server answering its echo tool. Prints requests/s,
// p50 and p99, and the server's resident memory per open session, with the
// machine's load average.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "agenttool/tool.h"
#include "base/context.h"
#include "base/file.h"
#include "base/json_write.h"
#include "bench/mcp/load_client.h"
#include "http/http.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/tool.h"
#include "testkit/listener.h"

using namespace std::chrono;
namespace bj = boost::json;
namespace pb = pelmar::base;

namespace {

std::string load() {
  auto t = pb::ReadFile("/proc/loadavg");
  return t.ok() ? t->substr(0, t->find(' ', t->find(' ', t->find(' ') + 1) + 1)) : "?";
}

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
long rssKiB(const std::string& pid) {
  auto t = pb::ReadFile("/proc/" + pid + "/status");
  if (!t.ok()) return 0;
  size_t at = t->find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(t->c_str() + at + 6);
}

struct Run {
  std::string figures;
  long perSessionBytes = 0;
};

// The load client against url: sessions opened, the server's memory taken,
// then the calls.
Run loadAgainst(const std::string& url, const std::string& serverPid, int sessions, int calls, const std::string& tool,
                const std::string& args, const std::string& headers) {
  const long before = rssKiB(serverPid);
  pelmar::bench::LoadClient client(url, sessions, calls, tool, args, headers);
  Run r;
  if (client.Open()) r.perSessionBytes = (rssKiB(serverPid) - before) * 1024 / std::max(1, sessions);
  r.figures = client.Go();
  if (r.figures.empty()) r.figures = "the load client gave no figures";
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int sessions = argc > 1 ? std::atoi(argv[1]) : 50;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  std::printf("load before: %s\n", load().c_str());

  // Ours: the MCP server core with one cheap project tool.
  auto echo = std::make_shared<pelmar::agenttool::Tool>();
  echo->Name = "echo";
  echo->Description = "Echoes its message";
  echo->Schema =
      bj::object{{"type", "object"}, {"properties", bj::object{{"message", bj::object{{"type", "string"}}}}}};
  echo->Run = [](const pb::Context&, const pelmar::agenttool::Call& call) -> pb::Result<pelmar::agenttool::Result> {
    pelmar::agenttool::Result r;
    pelmar::agenttool::Content c;
    c.Text = "Echo: " + pelmar::base::json::Write(call.Args);
    r.Content.push_back(std::move(c));
    return r;
  };
  pelmar::mcpserver::Options o;
  o.name = "pelmar";
  o.version = "bench";
  o.newSession = [echo](const pelmar::http::Request&) {
    return std::make_shared<pelmar::mcpserver::ToolSet>(pelmar::mcpserver::ToolList{echo});
  };
  pelmar::mcpserver::Server mcp(std::move(o));
  pelmar::http::Server srv([&](pelmar::http::ResponseWriter& w, pelmar::http::Request& r) { mcp.Serve(w, r); });
  auto l = pelmar::http::Listen("127.0.0.1", 0);
  if (!l.ok()) return 1;
  const std::string ours = "http://127.0.0.1:" + std::to_string((*l)->Port()) + "/mcp";
  std::thread serving([&, l = std::move(*l)]() mutable { (void)srv.Serve(std::move(l)); });

  // Theirs: server-everything's Streamable HTTP server.
  pelmar::testkit::Listener everything(pelmar::testkit::NodePeer("mcp-everything.mjs", {"streamableHttp"}));
  if (everything.url().empty()) {
    std::printf("server-everything did not start: %s\n", everything.error().c_str());
  }

  for (int round = 0; round < 2; ++round) {
    Run a = loadAgainst(ours, "self", sessions, calls, "echo", R"({"message":"m"})", "{}");
    std::printf("ours  (round %d): %s, %ld bytes per session, load %s\n", round + 1, a.figures.c_str(),
                a.perSessionBytes, load().c_str());
    if (!everything.url().empty()) {
      Run b = loadAgainst(everything.url() + "/mcp", std::to_string(everything.pid()), sessions, calls, "echo",
                          R"({"message":"m"})", "{}");
      std::printf("SDK   (round %d): %s, %ld bytes per session, load %s\n", round + 1, b.figures.c_str(),
                  b.perSessionBytes, load().c_str());
    }
  }
  std::printf("sessions open on ours at the end: %zu\n", mcp.Sessions());
  srv.Shutdown(seconds(3));
  serving.join();
  return 0;
}
