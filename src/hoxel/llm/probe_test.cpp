// The two programs together: fake-llm as a process, hoxel-llm making one call
// to it, and the control routes read over plain HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/env.h"
#include "base/io.h"
#include "base/json.h"
#include "hoxel/llm/test_util.h"
#include "platform/process.h"

namespace hoxel::llm {
namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

// A child process with its standard output on a pipe.
class Child {
 public:
  // Needs at least the program path in argv: argv[0] is started and the rest become its arguments.
  // A failed start leaves proc_ null, which started() shows; line() and finish() use proc_
  // unchecked and so need a started child.
  explicit Child(std::vector<std::string> argv) {
    pelmar::platform::Command cmd(argv[0], {argv.begin() + 1, argv.end()});
    cmd.out = pelmar::platform::Stdio::kPipe;
    // The child's diagnostics go to the test's own error output, so they cannot mix with the lines
    // read from the pipe.
    cmd.err = pelmar::platform::Stdio::kInherit;
    auto p = pelmar::platform::RealLauncher().Start(cmd);
    if (p.ok()) proc_ = std::move(*p);
  }

  bool started() const { return proc_ != nullptr; }

  // The next line of output, or nullopt at the end or when the deadline passes.
  std::optional<std::string> line(std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The limit covers the whole call. Bytes that arrive without a newline do not extend it.
    auto deadline = Clock::now() + limit;
    for (;;) {
      // The buffer is searched before the pipe is read, since one read may bring several lines:
      // after "a\nb\n" this call returns "a" and the next one returns "b" without polling.
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Returning here also keeps a negative timeout away from poll, which would take it as "wait
      // forever".
      if (left <= 0) return std::nullopt;
      pollfd p{proc_->Stdout().get(), POLLIN, 0};
      // A timeout or an interrupted poll goes back to the deadline check, which alone decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char tmp[4096];
      auto n = pelmar::base::ReadSome(proc_->Stdout().get(), tmp, sizeof tmp);
      // At the end of the output an unfinished last line stays in buf_ and is not returned.
      if (!n.ok() || *n == 0) return std::nullopt;
      buf_.append(tmp, *n);
    }
  }

  // Every remaining line, then the exit status (-1 when it did not end in time).
  int finish(std::vector<std::string>& lines) {
    while (auto l = line()) lines.push_back(*l);
    // The wait comes after the output is drained, because a child blocked on a full pipe would not
    // exit.
    auto st =
        proc_->Wait(pelmar::base::Context::WithTimeout(pelmar::base::Context::Background(), std::chrono::seconds(20)));
    return st.ok() ? st->code : -1;
  }

 private:
  std::unique_ptr<pelmar::platform::Process> proc_;  // its tree is killed when it is still running at the end
  std::string buf_;
};

// One plain HTTP/1.0 exchange with the fake on loopback; the answer's body.
std::string exchange(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = method + " " + path +
                      " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body;
    // The request must go out in a single send; a short one skips the reading and gives an empty
    // body.
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char tmp[65536];
      // The answer's length is not parsed: reading goes on until the server closes the connection,
      // as HTTP/1.0 servers do, or until 20 seconds pass without data.
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0) break;
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        out.append(tmp, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  // The status line and headers are dropped, so callers judge by the body alone. A failed
  // connection and an answer with an empty body both give "".
  size_t at = out.find("\r\n\r\n");
  return at == std::string::npos ? "" : out.substr(at + 4);
}

// Googletest builds a new fixture for each test, so every test has its own fake process and starts
// with an empty queue and an empty request record.
class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::noProxyForLoopback();
    // Port 0 lets the system choose a free port, so test runs side by side do not collide; the
    // real port is then read from the program's first line.
    fake_ = std::make_unique<Child>(
        std::vector<std::string>{FAKE_LLM_PROGRAM, "--listen", "127.0.0.1:0", "--scenes", SCENES_DIR});
    ASSERT_TRUE(fake_->started());
    auto l = fake_->line();
    ASSERT_TRUE(l) << "fake-llm did not start";
    const std::string mark = "listening on ";
    ASSERT_NE(l->find(mark), std::string::npos) << *l;
    url_ = l->substr(l->find(mark) + mark.size());
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  }

  // Runs the probe; its output lines parsed; the exit status in rc.
  std::vector<bj::value> probe(std::vector<std::string> args, int& rc) {
    args.insert(args.begin(), HOXEL_LLM_PROBE);
    Child p(args);
    std::vector<std::string> lines;
    rc = p.finish(lines);
    std::vector<bj::value> out;
    // Output that is not JSON makes parse throw, which fails the test. A run that stops before the
    // call, as with an unset key variable, gives an empty list.
    for (const auto& l : lines) out.push_back(bj::parse(l));
    return out;
  }

  std::unique_ptr<Child> fake_;
  std::string url_;
  int port_ = 0;
};

TEST_F(Programs, AnthropicCallRecordedByTheFake) {
  int rc = 0;
  auto lines =
      probe({"--api", "anthropic", "--base-url", url_ + "/v1/", "--model", "claude-opus-4-6", "--prompt", "hi"}, rc);
  EXPECT_EQ(rc, 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().at("stop"), "end");
  EXPECT_EQ(lines.front().at("kind"), "text");

  bj::value reqs = bj::parse(exchange(port_, "GET", "/_fake/requests"));
  // A single entry shows that the call was not retried and that the control request reading the
  // record is not itself recorded.
  ASSERT_EQ(reqs.as_array().size(), 1u);
  const bj::object& r = reqs.as_array()[0].as_object();
  // The base address was given with a trailing slash, so this also checks that joining the path
  // does not double it.
  EXPECT_EQ(r.at("path"), "/v1/messages");
  const bj::object& h = r.at("headers").as_object();
  EXPECT_EQ(h.at("anthropic-version"), "2023-06-01");
  // Without --key-env the key is empty, and the header must then be left out, not sent empty.
  EXPECT_FALSE(h.contains("x-api-key"));
  EXPECT_EQ(h.at("Accept"), "text/event-stream");
  std::string body(r.at("body").as_string());
  // Parsing the body and writing it again with sorted keys must give the same bytes, which holds
  // only if the client sent compact JSON with its keys in order.
  EXPECT_EQ(body, pelmar::base::json::Write(bj::parse(body), {.sort_keys = true}));
  // No --max-tokens was given, so this is the dialect's default. The comma in the pattern keeps a
  // longer number such as 320000 from matching.
  EXPECT_NE(body.find("\"max_tokens\":32000,"), std::string::npos);
  EXPECT_NE(body.find("\"stream\":true"), std::string::npos);
}

TEST_F(Programs, RetryNoticeAndFailureLines) {
  // The second scene answers the retry; a 30 s wait is real here, so the
  // retry scene asks for the shortest wait the transport allows.
  exchange(port_, "POST", "/_fake/queue",
           R"([{"status":503,"headers":{"Retry-After":"1"}},{"steps":[{"text":"answer"}]},
               {"status":400,"body":{"error":{"message":"bad model"}}}])");
  int rc = 0;
  // This call uses up two queued scenes, the 503 and then the answer to its retry. The 400 stays
  // queued for the second call below.
  auto lines = probe({"--api", "chat", "--base-url", url_ + "/v1", "--model", "m", "--prompt", "hi"}, rc);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].at("retry"), 1);
  EXPECT_EQ(lines[0].at("wait_ms"), 1000);
  // The 503 scene has no body, so nothing follows the colon.
  EXPECT_EQ(lines[0].at("error"), "model API 503: ");
  EXPECT_EQ(lines[1].at("text"), "answer");
  EXPECT_EQ(lines[2].at("stop"), "end");

  lines = probe({"--api", "chat", "--base-url", url_ + "/v1", "--model", "m", "--prompt", "hi"}, rc);
  EXPECT_EQ(rc, 1);
  // The result is the only line: a 400 is not retried, so there is no notice, and no event was
  // streamed.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("error"), "model API 400: bad model");
  EXPECT_EQ(lines[0].at("stop"), "error");
  EXPECT_EQ(lines[0].at("status"), 400);
}

TEST_F(Programs, KeyComesFromTheNamedVariable) {
  // Set in the test's own environment, from which the probe started below inherits it.
  pelmar::base::ScopedEnv key("HOXEL_TEST_KEY", "sk-from-env");
  int rc = 0;
  probe({"--api", "responses", "--base-url", url_ + "/v1", "--model", "m", "--prompt", "hi", "--key-env",
         "HOXEL_TEST_KEY"},
        rc);
  EXPECT_EQ(rc, 0);
  bj::value reqs = bj::parse(exchange(port_, "GET", "/_fake/requests"));
  EXPECT_EQ(reqs.as_array().back().at("headers").at("Authorization"), "Bearer sk-from-env");
  // The variable must be unset wherever the tests run. The probe then exits with 2 before it sends
  // a request.
  probe({"--api", "chat", "--base-url", url_, "--model", "m", "--prompt", "hi", "--key-env", "HOXEL_TEST_UNSET"}, rc);
  EXPECT_EQ(rc, 2);
}

TEST_F(Programs, ResetClearsQueueAndRecord) {
  // The queue takes a single scene object as well as an array. If the reset left this scene in
  // place, the probe below would meet the 500 before the echo.
  exchange(port_, "POST", "/_fake/queue", R"({"status":500})");
  exchange(port_, "POST", "/_fake/reset");
  EXPECT_EQ(exchange(port_, "GET", "/_fake/requests"), "[]");
  int rc = 0;
  auto lines = probe({"--api", "chat", "--base-url", url_ + "/v1", "--model", "m", "--prompt", "again"}, rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(lines.back().at("message").at("text"), "echo: again");
  // A scene with the wrong type for its steps is refused; exchange() drops the status, so the
  // refusal is looked for in the body.
  EXPECT_NE(exchange(port_, "POST", "/_fake/queue", R"({"steps":"no"})").find("error"), std::string::npos);
}

// Scenes from the folder, chosen by a marker in the prompt.
TEST_F(Programs, SceneMarkers) {
  int rc = 0;
  auto lines =
      probe({"--api", "chat", "--base-url", url_ + "/v1", "--model", "m", "--prompt", "x [[scene:tool-args]]"}, rc);
  EXPECT_EQ(rc, 0);
  // One line for the start of the call, three for pieces of its arguments and one for the result.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].at("kind"), "tool");
  EXPECT_EQ(lines[0].at("index"), 0);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(lines[i].at("kind"), "tool_args");
  EXPECT_EQ(lines[4].at("stop"), "tool_use");

  lines = probe(
      {"--api", "responses", "--base-url", url_ + "/v1", "--model", "m", "--prompt", "[[scene:close-after-hel]]"}, rc);
  EXPECT_EQ(rc, 1);
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 can match only at the start, so this tests for a prefix; the reason
  // after it is left open.
  EXPECT_EQ(std::string(lines.back().at("error").as_string()).rfind("stream disconnected: ", 0), 0u);
  // The client's Stop for a broken stream is "cancelled"; the probe prints "error" because the
  // failure is not of the kind kCanceled.
  EXPECT_EQ(lines.back().at("stop"), "error");
  EXPECT_FALSE(lines.back().as_object().contains("status"));
  // The text that arrived before the break is kept in the message.
  EXPECT_EQ(lines.back().at("message").at("text"), "Hel");

  lines = probe({"--api", "chat", "--base-url", url_ + "/v1", "--model", "m", "--prompt", "[[scene:no-such]]"}, rc);
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(lines.back().at("error"), "model API 404: fake-llm: no scene named no-such");
  lines =
      probe({"--api", "chat", "--base-url", url_ + "/v1", "--model", "m", "--prompt", "[[scene:../etc/passwd]]"}, rc);
  // A name with path steps must not lead out of the scenes folder. Only the failing exit status is
  // checked here, not the message.
  EXPECT_EQ(rc, 1);
}

}  // namespace
}  // namespace hoxel::llm
