// Test equipment of the desktop shell: a temporary installation whose
// service program is the fake (testdata/fake_service.cpp), its data folder,
// the fake's request and environment log, free loopback ports, and a fake
// service started on its own as another program would have left it running.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "platform/process.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::desktop {

using testkit::FreePort;

// Whether something takes connections on the loopback port.
inline bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// <root>/inst/bin/pelmar (the fake), <root>/data/logs, <root>/home, <root>/fake.log.
struct Installation {
  testkit::TempDir root{"desktop"};
  Installation() {
    std::filesystem::create_directories(root.path() / "inst" / "bin");
    std::filesystem::create_directories(root.path() / "data" / "logs");
    std::filesystem::create_directories(root.path() / "home");
    std::filesystem::copy_file(PELMAR_FAKE_SERVICE, root.path() / "inst" / "bin" / "pelmar");
  }
  std::string inst() const { return root / "inst"; }
  std::string bin() const { return root / "inst/bin"; }
  std::string data() const { return root / "data"; }
  std::string home() const { return root / "home"; }
  std::string fakeLog() const { return root / "fake.log"; }
  // The fake's log lines.
  std::vector<std::string> Lines() const {
    auto text = base::ReadFile(fakeLog());
    if (!text.ok() || text->empty()) return {};
    auto lines = base::Split(*text, "\n");
    if (lines.back().empty()) lines.pop_back();
    return lines;
  }
  bool Logged(const std::string& line) const {
    for (const std::string& l : Lines())
      if (l == line) return true;
    return false;
  }
};

// The fake service running on its own on a port (as a service the user
// started before the shell), ended when this goes away.
struct RunningService {
  std::unique_ptr<platform::Process> proc;
  RunningService(int port, const std::string& version, const std::string& log) {
    platform::Command c(PELMAR_FAKE_SERVICE, {"--app"});
    std::vector<std::string> env;
    for (const std::string& e : base::Environ())
      if (!base::HasPrefix(e, "FAKE_") && !base::HasPrefix(e, "PELMAR_PORT=")) env.push_back(e);
    env.push_back("PELMAR_PORT=" + std::to_string(port));
    env.push_back("FAKE_VERSION=" + version);
    env.push_back("FAKE_LOG=" + log);
    c.env = env;
    c.in = platform::Stdio::kPipe;
    auto p = platform::RealLauncher().Start(c);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (p.ok()) proc = std::move(*p);
    EXPECT_TRUE(
        testkit::Eventually([&] { return base::ReadFile(log).value_or("").find("args --app") != std::string::npos; }));
    EXPECT_TRUE(testkit::Eventually([&] { return Listening(port); }));
  }
};

}  // namespace pelmar::desktop
