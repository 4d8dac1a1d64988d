// The project MCP server's own tools through the running service, run by
// hand (node and tests/interop installed):
//   build/bench/mcp/project_tools_bench [rounds] [calls per session] [sessions]
// The service is the pelmar program of this build, started as a user starts
// it (its own data folder and a free port) over a project of 12 function
// files (each with a header comment and documented exports, a few importing
// a shared helper); an outside agent's MCP SDK client (mcp-load-client.mjs)
// calls list_functions at /_velmont/mcp as the service's own local clients
// do. The peer, in the same run, is the SDK's own Streamable HTTP server
// (server-everything) answering its echo tool to the same client. Rounds
// alternate (ours, then the peer); printed are each round's figures, the
// medians of the rounds' p50 latency and calls per second, their ratio
// (ours / peer), and the load average before and after. Goal: at most 1.2x.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/context.h"
#include "base/env.h"
#include "base/file.h"
#include "bench/mcp/load_client.h"
#include "bench/timing.h"
#include "http/http.h"
#include "httpc/client.h"
#include "platform/process.h"
#include "testkit/listener.h"

using namespace std::chrono;
namespace bj = boost::json;
namespace fs = std::filesystem;
namespace pb = pelmar::base;
namespace pp = pelmar::platform;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

void write(const fs::path& p, const std::string& text) {
  (void)pb::MkdirAll(p.parent_path());
  if (!pb::WriteFileAtomic(p, text).ok()) die("cannot write " + p.string());
}

// The project's function files: a header comment, three documented exports,
// every third importing a helper of the same folder.
void writeProject(const fs::path& project) {
  write(project / ".velmont/project.json",
        R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
  write(project / "local/shared/util.ts", "export function twice(n: number) { return n * 2; }\n");
  for (int i = 0; i < 12; ++i) {
    std::string name = "fn" + std::to_string(i);
    std::string text = "// " + name + ": the functions of area " + std::to_string(i) +
                       ".\n// Each takes an object and answers one.\n\n";
    if (i % 3 == 0) text += "import { twice } from './shared/util';\n\n";
    for (const char* e : {"check", "list", "save"})
      text += std::string("/** ") + e + " the rows of " + name + " (input: { n }). */\nexport async function " + e +
              "(input: { n: number }) {\n  return { n: " + (i % 3 == 0 ? "twice(input.n)" : "input.n + 1") +
              " };\n}\n\n";
    write(project / "local" / (name + ".ts"), text);
  }
}

int freePort() {
  auto l = pelmar::http::Listen("127.0.0.1", 0);
  return l.ok() ? (*l)->Port() : 0;
}

class Service {
 public:
  explicit Service(const fs::path& dir) {
    write(dir / "data/config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
    writeProject(dir / "data/backends/demo");
    fs::create_directories(dir / "home");
    port_ = freePort();
    pp::Command cmd(PELMAR_BIN);
    cmd.env = {"HOME=" + (dir / "home").string(),
               "PELMAR_DIR=" + (dir / "data").string(),
               "PELMAR_PORT=" + std::to_string(port_),
               "PELMAR_SYSTEM_LANGUAGE=en",
               "NO_PROXY=*",
               "no_proxy=*",
               "PATH=" + pb::Getenv("PATH")};
    cmd.out = pp::Stdio::kNull;
    cmd.err = pp::Stdio::kNull;
    auto p = pp::RealLauncher().Start(cmd);
    if (!p.ok()) die("start pelmar: " + p.error().Message());
    proc_ = std::move(*p);
    const auto client = pelmar::httpc::NewClient(30s);
    pelmar::httpc::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port_) + "/_velmont/api/status";
    req.header.Set("X-Pelmar", "1");
    for (auto until = steady_clock::now() + 30s;;) {
      auto r = client.Do(pb::Context::WithTimeout(pb::Context::Background(), 2s), req);
      if (r.ok() && r->status == 200) break;
      if (steady_clock::now() > until) die("the service did not answer");
      std::this_thread::sleep_for(50ms);
    }
  }
  ~Service() { (void)proc_->KillTree(2s); }  // ended either way
  std::string mcpURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/_velmont/mcp"; }

 private:
  int port_ = 0;
  std::unique_ptr<pp::Process> proc_;
};

struct Figures {
  double p50 = 0, perSecond = 0;
  std::string line;
};

// The load client's sessions, each making `calls` calls of the tool.
Figures load(const std::string& url, int sessions, int calls, const std::string& tool, const std::string& args,
             const std::string& headers) {
  pelmar::bench::LoadClient client(url, sessions, calls, tool, args, headers);
  if (!client.Open()) die("the load client could not open its sessions at " + url);
  Figures f;
  f.line = client.Go();
  boost::system::error_code ec;
  bj::value v = bj::parse(f.line, ec);
  if (ec || !v.is_object()) die("the load client answered " + f.line);
  f.p50 = v.at("p50_ms").to_number<double>();
  f.perSecond = v.at("calls_per_s").to_number<double>();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 200;
  const int sessions = argc > 3 ? std::atoi(argv[3]) : 1;
  std::printf("load before: %s\n", pelmar::bench::loadAverage().c_str());

  const fs::path dir = fs::temp_directory_path() / ("project-tools-bench-" + pb::RandomHex(6));
  {
    Service ours(dir);
    pelmar::testkit::Listener everything(pelmar::testkit::NodePeer("mcp-everything.mjs", {"streamableHttp"}));
    if (everything.url().empty()) die("server-everything did not start: " + everything.error());

    // Warm both: the first listing bundles every file.
    load(ours.mcpURL(), 1, 5, "list_functions", "{}", R"({"X-Pelmar":"1"})");
    load(everything.url() + "/mcp", 1, 5, "echo", R"({"message":"m"})", "{}");

    std::vector<double> oursP50, peerP50, oursRate, peerRate;
    for (int r = 0; r < rounds; ++r) {
      Figures a = load(ours.mcpURL(), sessions, calls, "list_functions", "{}", R"({"X-Pelmar":"1"})");
      Figures b = load(everything.url() + "/mcp", sessions, calls, "echo", R"({"message":"m"})", "{}");
      std::printf("round %d  ours list_functions: %s\n          SDK echo:           %s\n", r + 1, a.line.c_str(),
                  b.line.c_str());
      oursP50.push_back(a.p50);
      peerP50.push_back(b.p50);
      oursRate.push_back(a.perSecond);
      peerRate.push_back(b.perSecond);
    }
    const double o = pelmar::bench::median(oursP50), p = pelmar::bench::median(peerP50);
    const double orate = pelmar::bench::median(oursRate), prate = pelmar::bench::median(peerRate);
    std::printf("%d session(s), %d calls each, median of %d rounds:\n", sessions, calls, rounds);
    std::printf("  p50: ours %.3f ms, SDK %.3f ms, ratio %.2fx\n", o, p, p > 0 ? o / p : 0);
    std::printf("  calls/s: ours %.0f, SDK %.0f, ratio (SDK/ours) %.2fx\n", orate, prate,
                orate > 0 ? prate / orate : 0);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);  // a left-over folder only costs space
  std::printf("load after: %s\n", pelmar::bench::loadAverage().c_str());
  return 0;
}
