// The MCP SDK's load client (tests/interop/mcp-load-client.mjs) as the
// project server's benches run it: started with its sessions, it opens them
// all and says so, then calls the tool from all of them at once when told to
// go, and prints one line of figures (JSON: sessions, calls, calls_per_s,
// p50_ms, p99_ms). One LoadClient is one run of the client, used from one
// thread; it ends the client when destroyed.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "base/fd.h"
#include "base/io.h"
#include "base/reader.h"
#include "platform/process.h"
#include "testkit/listener.h"

namespace pelmar::bench {

class LoadClient {
 public:
  LoadClient(const std::string& url, int sessions, int calls, const std::string& tool, const std::string& args,
             const std::string& headers) {
    platform::Command cmd("node", {testkit::InteropDir() + "/mcp-load-client.mjs", url, std::to_string(sessions),
                                   std::to_string(calls), tool, args, headers});
    cmd.in = platform::Stdio::kPipe;
    cmd.out = platform::Stdio::kPipe;
    cmd.err = platform::Stdio::kInherit;
    auto p = platform::RealLauncher().Start(cmd);
    if (!p.ok()) return;
    proc_ = std::move(*p);
    out_ = std::make_unique<base::FdReader>(std::move(proc_->Stdout()));
  }
  ~LoadClient() {
    if (proc_) (void)proc_->KillTree(std::chrono::milliseconds(2000));  // ended either way
  }
  LoadClient(const LoadClient&) = delete;
  LoadClient& operator=(const LoadClient&) = delete;

  // Waits until every session is open; false when the client did not start
  // or could not open them.
  bool Open() { return proc_ && line() == "open"; }
  // Lets it call; its line of figures, empty when it gave none.
  std::string Go() {
    if (!proc_ || !base::WriteAll(proc_->Stdin().get(), "go\n").ok()) return "";
    return line();
  }

 private:
  std::string line() {
    std::string l;
    char c;
    for (;;) {
      auto n = out_->Read(&c, 1);
      if (!n.ok() || *n == 0 || c == '\n') return l;
      l += c;
    }
  }

  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<base::FdReader> out_;
};

}  // namespace pelmar::bench
