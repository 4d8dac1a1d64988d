// Tests: an http::Server on a free loopback port, serving one handler until
// the value goes away. Use from the test's own thread.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/http.h"

namespace pelmar::mcpserver {

class LoopbackServer {
 public:
  explicit LoopbackServer(http::Handler h) : srv_(std::move(h)) {
    auto l = http::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return;
    port_ = (*l)->Port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_.Serve(std::move(l)); });
  }
  ~LoopbackServer() {
    srv_.Shutdown(std::chrono::seconds(3));
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  http::Server srv_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace pelmar::mcpserver
