#include "testkit/listener.h"

#include <poll.h>

#include <cerrno>
#include <filesystem>

#include "base/reader.h"
#include "testkit/temp_dir.h"

namespace pelmar::testkit {

namespace {
using Ms = std::chrono::milliseconds;

// Waits until fd has something to read or end of file; false at the deadline.
bool readable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<Ms>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the read report it
  }
}
}  // namespace

Listener::Listener(platform::Command cmd, Ms wait) {
  cmd.out = platform::Stdio::kPipe;
  auto p = platform::RealLauncher().Start(cmd);
  if (!p.ok()) {
    error_ = "cannot start " + cmd.program + ": " + p.error().Message();
    return;
  }
  proc_ = std::move(*p);
  out_ = std::make_unique<base::FdReader>(std::move(proc_->Stdout()));
  base::FdReader& r = *out_;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // A line names the address; the program ends (EOF) if it cannot listen.
  const std::string prefix = "listening ";
  std::string line;
  char buf[256];
  while (url_.empty()) {
    if (!readable(r.fd(), deadline)) {
      error_ = cmd.program + " printed no \"listening\" line in time";
      break;
    }
    auto n = r.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) {
      error_ = cmd.program + " ended before it listened";
      break;
    }
    for (size_t i = 0; i < *n && url_.empty(); i++) {
      if (buf[i] != '\n') {
        line += buf[i];
        continue;
      }
      if (line.rfind(prefix, 0) == 0) url_ = line.substr(prefix.size());
      line.clear();
    }
  }
  // The rest of its output is read and dropped, so that its writes never fail.
  drain_ = std::thread([r = out_.get()] {
    char chunk[4096];
    for (;;) {
      auto n = r->Read(chunk, sizeof chunk);
      if (!n.ok() || *n == 0) return;
    }
  });
}

Listener::~Listener() {
  if (proc_) (void)proc_->KillTree(Ms(100));  // the peer's end is all that matters here
  if (drain_.joinable()) drain_.join();
}

int Listener::pid() const { return proc_ ? proc_->Pid() : 0; }

std::string InteropDir() { return SourcePath("tests/interop"); }

platform::Command NodePeer(const std::string& script, std::vector<std::string> args) {
  args.insert(args.begin(), InteropDir() + "/" + script);
  return platform::Command("node", std::move(args));
}

std::string NodePeersMissing() {
  namespace fs = std::filesystem;
  if (!fs::exists(fs::path(InteropDir()) / "node_modules/@modelcontextprotocol/sdk/package.json"))
    return "the npm packages of tests/interop are not installed (run tools/install-deps.sh)";
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  if (!platform::Run(ctx, platform::RealLauncher(), platform::Command("node", {"--version"})).ok())
    return "node is not installed";
  return "";
}

}  // namespace pelmar::testkit
