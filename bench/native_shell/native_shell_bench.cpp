// Figures of the built-in engine's bash tool, run by hand:
//   build/bench/native_shell/native_shell_bench [MiB]   (default 200)
// A flood command (`yes | head -c <MiB>M`) run raw (its output read and
// dropped) and through the bash tool in the same run: time of each, the
// tool's peak resident memory above what the process held before, the
// progress updates the card got, and the size of the text for the model.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/env.h"
#include "bench/memory.h"
#include "hoxel/acp/conn.h"
#include "hoxel/jsonrpc/stream.h"
#include "hoxel/native/bash.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "platform/process.h"

namespace {

using namespace hoxel::native;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace base = pelmar::base;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Counts the progress updates of tool cards.
class counter : public hoxel::acp::Client {
 public:
  void SessionUpdate(const hoxel::acp::SessionNotification& n) override {
    if (n.update.Kind() == "tool_call_update" && n.update.Raw().contains("content")) ++progress;
  }
  base::Result<hoxel::acp::RequestPermissionResponse> RequestPermission(
      const base::Context&, const hoxel::acp::RequestPermissionRequest&) override {
    return hoxel::acp::RequestPermissionResponse::Cancelled();
  }
  std::atomic<int> progress{0};
};

}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string command = "yes | head -c " + std::to_string(mib) + "M";
  fs::path dir = fs::temp_directory_path() / "native-shell-bench";
  fs::create_directories(dir);
  base::SetEnv("SHELL", "/bin/bash");

  Options opt;
  opt.Dir = (dir / "agent").string();
  Agent agent(opt);
  auto [a, b] = hoxel::jsonrpc::PipePair();
  hoxel::acp::AgentSideConnection agentConn(&agent, a);
  counter cards;
  hoxel::acp::ClientSideConnection clientConn(&cards, b);
  sessionMeta meta;
  meta.Cwd = dir.string();
  run r;
  r.s = std::make_shared<session>(&agent, "bench", std::vector<entry>{}, meta);
  toolInvocation inv{base::Context::Background(), &r, "b1"};

  for (int round = 1; round <= 2; ++round) {
    // Raw: the same shell command, its output read and dropped.
    size_t rawBytes = 0;
    auto t0 = Clock::now();
    auto st = pelmar::platform::RunInto(base::Context::Background(), pelmar::platform::RealLauncher(),
                                        pelmar::platform::Command("/bin/bash", {"-c", command}),
                                        [&](std::string_view p) { rawBytes += p.size(); });
    auto t1 = Clock::now();
    if (!st.ok()) {
      std::fprintf(stderr, "raw run: %s\n", st.error().Message().c_str());
      return 1;
    }

    // Through the bash tool.
    cards.progress = 0;
    pelmar::bench::resetPeak();
    long before = pelmar::bench::statusKiB("VmRSS:");
    auto t2 = Clock::now();
    toolResult res = runBash(inv, bj::object{{"command", command}, {"timeout", 600}});
    auto t3 = Clock::now();
    long peak = pelmar::bench::statusKiB("VmHWM:") - before;
    std::printf(
        "round %d: %s: raw %.0f ms (%zu bytes read); bash tool %.0f ms (%.2fx), peak RSS +%ld KiB, %d progress "
        "updates, model text %zu bytes%s\n",
        round, command.c_str(), ms(t1 - t0), rawBytes, ms(t3 - t2), ms(t3 - t2) / ms(t1 - t0), peak,
        cards.progress.load(), res.text.size(), res.isError ? " (error)" : "");
  }
  agent.Close();
  return 0;
}
