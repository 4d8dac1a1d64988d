// Request bodies through the running service: a body whose client stops
// sending ends its request once the body's idle limit has passed on the
// service's clock, whichever route reads it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "base/clock.h"
#include "base/format.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

using namespace std::chrono_literals;

// Sends text on a new connection to 127.0.0.1:port and keeps it open.
class RawClient {
 public:
  RawClient(int port, const std::string& text) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
      sent_ = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool sent() const { return sent_; }

  // What arrives until the service closes the connection; "<no close>" when
  // it has not closed within the limit.
  std::string ReadToClose(std::chrono::milliseconds limit) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "<no close>";
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool sent_ = false;
};

class RequestBodies : public ServiceTest {
 protected:
  RequestBodies() : ServiceTest("request-bodies") {}
  void SetUp() override {
    live.clock = &clock;
    Start();
  }
  base::ManualClock clock;
};

TEST_F(RequestBodies, AStalledBodyIsAnswered408AtTheIdleLimit) {
  struct Case {
    const char* method;
    const char* path;
    const char* type;
    const char* part;  // the part of the body sent before the client stops
  };
  const Case cases[] = {
      {"PUT", "work/file?path=up.bin", "application/octet-stream", "123456789"},
      {"POST", "local/run", "application/json", R"({"fn":"a)"},
      {"PUT", "project/instructions", "application/json", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(base::Format("%s %s", k.method, k.path));
    RawClient c(live.port, base::Format("%s /_velmont/api/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\n"
                                        "Content-Type: %s\r\nContent-Length: 100\r\n\r\n%s",
                                        k.method, k.path, k.type, k.part));
    ASSERT_TRUE(c.sent());
    // The route's read of the body waits, timed on the service's clock.
    ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
    clock.Advance(60s);
    const std::string answer = c.ReadToClose(10s);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 408 Request Timeout") << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(clock.Pending(), 0u);
  }
  // Nothing of the upload was written, and the service answers as before.
  EXPECT_EQ(call("GET", "work/file?path=up.bin").status, 404);
  EXPECT_EQ(call("GET", "status").status, 200);
}

}  // namespace
}  // namespace pelmar::app
