// A peer program that listens on loopback (a Node SDK peer, a fake platform,
// a fake MCP server), started the one way every test starts such peers: the
// program prints "listening <url>" on standard output once it accepts
// connections; the Listener reads that line, keeps draining the rest of the
// output so the peer never blocks on a full pipe, and ends the peer's whole
// process tree when it is destroyed.
//
// A Listener belongs to one test; its members are not for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace pelmar::base {
class FdReader;
}

namespace pelmar::testkit {

class Listener {
 public:
  // Starts cmd (its standard output is taken over) and waits up to wait for
  // the "listening " line. url() stays empty when the program could not start,
  // ended, or printed nothing in time; the reason is in error().
  explicit Listener(platform::Command cmd, std::chrono::milliseconds wait = std::chrono::seconds(30));
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  Listener(Listener&&) = delete;
  Listener& operator=(Listener&&) = delete;

  // What followed "listening ", as "http://127.0.0.1:PORT"; empty on failure.
  const std::string& url() const { return url_; }
  // Why url() is empty.
  const std::string& error() const { return error_; }
  // The peer's process id (0 when it did not start).
  int pid() const;

 private:
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<base::FdReader> out_;
  std::thread drain_;
  std::string url_;
  std::string error_;
};

// The command that runs a script of tests/interop under Node with args, e.g.
// NodePeer("fake-lumbra.mjs", {"--listen", "127.0.0.2:0"}).
platform::Command NodePeer(const std::string& script, std::vector<std::string> args = {});
// The folder of the Node peers (tests/interop of the source tree).
std::string InteropDir();
// Empty when Node and the peers' npm packages are installed; else why not,
// for PELMAR_NEED_PART.
std::string NodePeersMissing();

}  // namespace pelmar::testkit
