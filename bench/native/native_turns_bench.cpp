// Per-turn cost of the built-in engine as a chat grows, run by hand:
//   build/bench/native/native_turns_bench [turns]   (default 1000)
// One session over the agent protocol (in-memory pipes) with an in-process
// provider that answers at once without reading the request, so what is
// timed is the engine's own work per turn: each turn is a short prompt and
// an answer; every fifth turn the model first calls the read tool (a small
// file) and then answers, so the history holds tool calls and results as a
// real chat does, each call under the same id (as some providers give them).
// Prints the median time of a prompt round trip of every hundred turns, and
// of the plain turns around turn 10 and among the last ten, with their ratio.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/jsonrpc/stream.h"
#include "hoxel/llm/llm.h"
#include "hoxel/native/internal.h"

namespace {

using namespace hoxel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace bj = boost::json;

class quietClient : public acp::Client {
 public:
  void SessionUpdate(const acp::SessionNotification&) override {}
  pelmar::base::Result<acp::RequestPermissionResponse> RequestPermission(const pelmar::base::Context&,
                                                                         const acp::RequestPermissionRequest&) override {
    return acp::RequestPermissionResponse::Selected("allow_once");
  }
};

// Answers every call at once: a call of the read tool when the last message
// is a prompt asking for it, else a short text.
class instantProvider : public llm::Client {
 public:
  explicit instantProvider(std::string readArgs) : readArgs_(std::move(readArgs)) {}
  llm::StreamReply Stream(const pelmar::base::Context&, const llm::Request& req,
                          const llm::EventFn& onEvent) const override {
    llm::Result r;
    r.Message.Role = "assistant";
    r.Usage.Input = 100;
    r.Usage.Output = 5;
    const llm::Message& last = req.Messages.back();
    if (last.Role == "user" && !last.Content.empty() && last.Content[0].Text.find("read the notes") != std::string::npos) {
      r.Message.ToolCalls.push_back(llm::ToolCall{"call_1", "read", readArgs_});
      r.Stop = "tool_use";
    } else {
      r.Message.Text = "done";
      llm::Event ev;
      ev.Kind = "text";
      ev.Text = r.Message.Text;
      onEvent(ev);
      r.Stop = "end";
    }
    return {std::move(r), std::nullopt};
  }

 private:
  std::string readArgs_;
};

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

  native::Options opt;
  opt.Dir = (root / "engine").string();
  opt.NoInstructionFiles = true;
  opt.Config = [] {
    native::Config c;
    (void)pelmar::base::json::Decode(
        R"({"providers":[{"id":"fake","baseUrl":"http://127.0.0.1:9","models":[{"id":"test-model"}]}]})", c);  // a fixed, valid text
    return c;
  };
  opt.NewClient = [readArgs](const native::resolved&) { return std::make_unique<instantProvider>(readArgs); };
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

  std::vector<double> us;
  for (int t = 1; t <= turns; ++t) {
    acp::PromptRequest p;
    p.sessionId = ns->sessionId;
    p.prompt = {acp::ContentBlock::Text("turn " + std::to_string(t) + (t % 5 == 0 ? ": read the notes" : ": carry on"))};
    const auto t0 = Clock::now();
    auto r = conn.Prompt(ctx, p);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r.ok() || r->stopReason != "end_turn")
      return std::fprintf(stderr, "turn %d failed: %s\n", t, r.ok() ? r->stopReason.c_str() : r.error().Message().c_str()), 1;
  }
  // Plain turns only (one model call each), around turn 10 and at the end.
  auto plain = [&](int from, int to) {
    std::vector<double> v;
    for (int t = from; t <= to; ++t)
      if (t % 5 != 0) v.push_back(us[t - 1]);
    return median(v);
  };
  const double early = plain(6, 15), late = plain(turns - 9, turns);
  std::printf("turns: %d (a tool call every fifth turn)\n", turns);
  for (int from = 0; from + 100 <= turns; from += 100)
    std::printf("  turns %4d-%4d: median %.0f µs\n", from + 1, from + 100,
                median({us.begin() + from, us.begin() + from + 100}));
  std::printf("plain turn: turn 10 (median of 6-15) %.0f µs; turn %d (median of the last ten) %.0f µs; ratio %.2f\n",
              early, turns, late, late / early);
  agent.Close();
  fs::remove_all(root);
  return 0;
}
