// Per-turn cost of the built-in engine as a chat grows, run by hand:
//   build/bench/native/native_turns_bench [turns]   (default 1000)
// One session over the agent protocol (in-memory pipes) with its real
// Chat Completions client talking over loopback to a provider in this
// process that does what real ones do with a request: reads the whole body
// and parses it, then answers at once (streamed), a call of the read tool
// when the last message is a prompt asking for it, else a short text. So
// what is timed is the engine's own work per turn, the request's writing
// and the provider's reading of it among it: each turn is a short prompt
// and an answer; every fifth turn the model first calls the read tool (a
// small file) and then answers, so the history holds tool calls and results
// as a real chat does, each call under the same id (as some providers give
// them). Prints the load, the median time of a prompt round trip of every
// hundred turns, the provider's own parsing time at the start and the end,
// and the plain turns around turn 10 and among the last ten, with their
// ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/jsonrpc/stream.h"
#include "hoxel/llm/llm.h"
#include "hoxel/native/internal.h"
#include "http/http.h"

namespace {

using namespace hoxel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace bj = boost::json;

class quietClient : public acp::Client {
 public:
  void SessionUpdate(const acp::SessionNotification&) override {}
  pelmar::base::Result<acp::RequestPermissionResponse> RequestPermission(
      const pelmar::base::Context&, const acp::RequestPermissionRequest&) override {
    return acp::RequestPermissionResponse::Selected("allow_once");
  }
};

// The model provider over loopback (Chat Completions): parses each request
// whole, as a real provider must before it answers, and streams its answer.
class Provider {
 public:
  explicit Provider(std::string readArgs) : readArgs_(std::move(readArgs)) {
    srv_ = std::make_unique<pelmar::http::Server>(
        [this](pelmar::http::ResponseWriter& w, pelmar::http::Request& r) { serve(w, r); });
    auto l = pelmar::http::Listen("127.0.0.1", 0);
    if (!l.ok()) std::exit(1);
    port_ = (*l)->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_->Serve(std::move(l)); });
  }
  ~Provider() {
    srv_->Shutdown(std::chrono::seconds(3));
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  // Microseconds the provider took to read and parse each request, in order.
  std::vector<double> Parsing() {
    std::lock_guard<std::mutex> l(mu_);
    return parsing_;
  }

 private:
  void serve(pelmar::http::ResponseWriter& w, pelmar::http::Request& r) {
    const auto t0 = Clock::now();
    auto body = r.ReadBody(64 << 20);
    boost::system::error_code ec;
    bj::value req = body.ok() ? bj::parse(*body, ec) : bj::value();
    {
      std::lock_guard<std::mutex> l(mu_);
      parsing_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    const bj::array* msgs = nullptr;
    if (!ec && req.is_object())
      if (const bj::value* m = req.as_object().if_contains("messages"); m && m->is_array()) msgs = &m->as_array();
    if (!msgs || msgs->empty()) return pelmar::http::Error(w, R"({"error":{"message":"no messages"}})", 400);
    const bj::value& last = msgs->back();
    bool read = false;
    if (const bj::value* role = last.as_object().if_contains("role"); role && *role == "user")
      if (const bj::value* c = last.as_object().if_contains("content"); c && c->is_string())
        read = std::string_view(c->as_string()).find("read the notes") != std::string_view::npos;
    w.header().Set("Content-Type", "text/event-stream");
    std::string out;
    if (read) {
      out +=
          R"(data: {"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"read","arguments":)" +
          pelmar::base::json::Write(bj::value(readArgs_)) + "}}]}}]}\n\n";
      out += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})"
             "\n\n";
    } else {
      out += R"(data: {"choices":[{"index":0,"delta":{"content":"done"}}]})"
             "\n\n";
      out += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
             "\n\n";
    }
    out += R"(data: {"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5}})"
           "\n\ndata: [DONE]\n\n";
    w.Write(out);
    w.Flush();
  }

  std::string readArgs_;
  std::unique_ptr<pelmar::http::Server> srv_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<double> parsing_;  // guarded by mu_
};

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string one;
  in >> one;
  return one;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int turns = argc > 1 ? std::max(20, std::atoi(argv[1])) : 1000;
  const fs::path root = fs::temp_directory_path() / ("native-turns-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "work");
  std::ofstream(root / "work" / "notes.txt") << "a short file for the read tool\n";
  const std::string readArgs =
      pelmar::base::json::Write(bj::value(bj::object{{"path", (root / "work" / "notes.txt").string()}}));

  Provider provider(readArgs);
  native::Options opt;
  opt.Dir = (root / "engine").string();
  opt.NoInstructionFiles = true;
  const std::string config = R"({"providers":[{"id":"fake","baseUrl":")" + provider.URL() +
                             R"(","apiKey":"sk-bench","models":[{"id":"test-model"}]}]})";
  opt.Config = [config] {
    native::Config c;
    (void)pelmar::base::json::Decode(config, c);  // a fixed, valid text
    return c;
  };
  native::Agent agent(std::move(opt));
  auto [a, b] = jsonrpc::PipePair();
  acp::AgentSideConnection agentConn(&agent, a);
  quietClient client;
  acp::ClientSideConnection conn(&client, b);
  const auto ctx = pelmar::base::Context::Background();

  acp::NewSessionRequest nreq;
  nreq.cwd = (root / "work").string();
  auto ns = conn.NewSession(ctx, nreq);
  if (!ns.ok()) return std::fprintf(stderr, "session/new: %s\n", ns.error().Message().c_str()), 1;

  const std::string load0 = loadavg();
  std::vector<double> us;
  for (int t = 1; t <= turns; ++t) {
    acp::PromptRequest p;
    p.sessionId = ns->sessionId;
    p.prompt = {
        acp::ContentBlock::Text("turn " + std::to_string(t) + (t % 5 == 0 ? ": read the notes" : ": carry on"))};
    const auto t0 = Clock::now();
    auto r = conn.Prompt(ctx, p);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r.ok() || r->stopReason != "end_turn")
      return std::fprintf(stderr, "turn %d failed: %s\n", t,
                          r.ok() ? r->stopReason.c_str() : r.error().Message().c_str()),
             1;
  }
  // Plain turns only (one model call each), around turn 10 and at the end.
  auto plain = [&](int from, int to) {
    std::vector<double> v;
    for (int t = from; t <= to; ++t)
      if (t % 5 != 0) v.push_back(us[t - 1]);
    return median(v);
  };
  const double early = plain(6, 15), late = plain(turns - 9, turns);
  const std::vector<double> parsing = provider.Parsing();
  auto parsed = [&](size_t from, size_t to) {
    return median({parsing.begin() + static_cast<long>(std::min(from, parsing.size())),
                   parsing.begin() + static_cast<long>(std::min(to, parsing.size()))});
  };
  std::printf("turns: %d (a tool call every fifth turn), load %s at the start, %s now\n", turns, load0.c_str(),
              loadavg().c_str());
  for (int from = 0; from + 100 <= turns; from += 100)
    std::printf("  turns %4d-%4d: median %.0f µs\n", from + 1, from + 100,
                median({us.begin() + from, us.begin() + from + 100}));
  std::printf("the provider reading and parsing a request: %.0f µs at the start, %.0f µs at the end\n", parsed(5, 20),
              parsed(parsing.size() - 12, parsing.size()));
  std::printf("plain turn: turn 10 (median of 6-15) %.0f µs; turn %d (median of the last ten) %.0f µs; ratio %.2f\n",
              early, turns, late, late / early);
  agent.Close();
  fs::remove_all(root);
  return 0;
}
