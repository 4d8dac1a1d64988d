// fake-llm's own rules: scene choice (queue, marker, built-in), loopback only,
// the renderers' event names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <chrono>

#include "base/codec.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/fakellm/scene.h"

namespace hoxel::fakellm {
namespace {

// Runs a scene through the real parser and renderer and joins the events, so a test can look for a
// fragment without knowing which event holds it.
std::string joined(Dialect d, const std::string& sceneJSON) {
  auto s = parseScene(bj::parse(sceneJSON));
  EXPECT_TRUE(s.ok());
  std::string out;
  for (const auto& e : render(d, *s, "m")) out += e;
  return out;
}

// The scene names no stop reason, so the tool step must decide it: "tool_use" for Anthropic,
// "tool_calls" for Chat.
TEST(Scenes, RenderersSpeakEachDialect) {
  const std::string scene = R"({"steps":[{"text":"a"},{"tool":{"id":"c","name":"ls","args":["{}"]}}]})";
  std::string a = joined(Dialect::kAnthropic, scene);
  for (const char* want : {"event: message_start", "\"type\":\"text_delta\"", "\"type\":\"input_json_delta\"",
                           "\"stop_reason\":\"tool_use\"", "event: message_stop"})
    EXPECT_NE(a.find(want), std::string::npos) << want;
  std::string c = joined(Dialect::kChat, scene);
  for (const char* want :
       {"\"content\":\"a\"", "\"finish_reason\":\"tool_calls\"", "\"choices\":[],\"usage\"", "data: [DONE]"})
    EXPECT_NE(c.find(want), std::string::npos) << want;
  std::string r = joined(Dialect::kResponses, scene);
  for (const char* want :
       {"response.output_text.delta", "response.function_call_arguments.delta", "response.completed"})
    EXPECT_NE(r.find(want), std::string::npos) << want;
  // The pattern ends with the opening quote of a value, so it finds only a finish_reason that is a
  // string; a null one would still pass.
  EXPECT_EQ(joined(Dialect::kChat, R"({"omit_stop":true,"omit_done":true})").find("finish_reason\":\""),
            std::string::npos);
  // A step whose key is no known kind must fail the whole parse, not be skipped.
  EXPECT_FALSE(parseScene(bj::parse(R"({"steps":[{"bogus":1}]})")).ok());
}

TEST(Scenes, ChoiceAndLoopback) {
  Server srv;
  // Both refusals happen before a socket is opened or state is stored, so the same Server can
  // still be started below.
  EXPECT_FALSE(srv.Start("0.0.0.0:0").ok());
  EXPECT_FALSE(srv.Start("192.0.2.1:0").ok());
  ASSERT_TRUE(srv.Start("127.0.0.1:0").ok());
  // Built-in scenes by the last user text.
  EXPECT_EQ(defaultScene("say hi").name, "echo");
  // The marker sits in the middle of a sentence, yet one step is expected: the words around it
  // yield no text step.
  Scene t = defaultScene("please [[tool:read {\"path\":\"x\"}]] now");
  ASSERT_EQ(t.steps.size(), 1u);
  EXPECT_EQ(t.steps[0].name, "read");
  EXPECT_EQ(t.steps[0].args[0] + t.steps[0].args[1], "{\"path\":\"x\"}");
}

// The echo and a tool call's arguments come in two pieces; each piece is
// whole UTF-8, so that a client's own mojibake is not hidden behind ours.
TEST(Scenes, PiecesAreWholeCharacters) {
  // The samples mix 2, 3 and 4 byte characters. A cut at half the bytes, 7 of 15 for "echo: 你好吗",
  // would fall inside the first character, which fills bytes 6 to 8.
  for (const std::string text : {"你好吗", "你你你你你", "éé", "😀😀", "plain"}) {
    Scene e = defaultScene(text);
    ASSERT_EQ(e.steps.size(), 2u) << text;
    EXPECT_TRUE(pelmar::base::ValidUTF8(e.steps[0].text)) << text;
    EXPECT_TRUE(pelmar::base::ValidUTF8(e.steps[1].text)) << text;
    // Joining the pieces must give the text back, so moving the cut to a character boundary may
    // neither drop nor double bytes.
    EXPECT_EQ(e.steps[0].text + e.steps[1].text, "echo: " + text);
    Scene t = defaultScene("[[tool:write {\"content\":\"" + text + "\"}]]");
    ASSERT_EQ(t.steps.size(), 1u) << text;
    EXPECT_TRUE(pelmar::base::ValidUTF8(t.steps[0].args[0])) << text;
    EXPECT_TRUE(pelmar::base::ValidUTF8(t.steps[0].args[1])) << text;
  }
}

// One Messages request on a raw connection, read as it arrives.
class RawStream {
 public:
  // Connects and sends the request at once. Any failure leaves ok_ false, and ReadUntil then
  // returns false without touching the descriptor.
  explicit RawStream(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    std::string body = R"({"model":"m","messages":[{"role":"user","content":"x"}]})";
    std::string req = "POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    ok_ = ok_ && ::write(fd_, req.data(), req.size()) == static_cast<ssize_t>(req.size());
  }
  ~RawStream() { ::close(fd_); }
  // Reads until the text holds want; false after ten seconds or at the end.
  bool ReadUntil(const std::string& want) {
    // The deadline is fixed once and the time left is worked out anew on each turn, so a trickle
    // of small reads can't stretch the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ok_ && got_.find(want) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      // The text keeps headers and chunk size lines and carries over between calls. A wanted
      // string must therefore lie within one chunk, which holds here because the default cuts fall
      // at event ends.
      got_.append(buf, static_cast<size_t>(n));
    }
    return ok_;
  }
  const std::string& Got() const { return got_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string got_;
};

// Each gate uses up one release. The first half releases while the answer is waiting, the second
// before the request is even sent.
TEST(Scenes, GateHoldsTheAnswerUntilReleased) {
  Server srv;
  ASSERT_TRUE(srv.Start("127.0.0.1:0").ok());
  const std::string gated = R"({"steps":[{"text":"one"},{"gate":true},{"text":"two"}]})";
  ASSERT_TRUE(srv.Queue(gated).ok());
  {
    RawStream r(srv.Port());
    ASSERT_TRUE(r.ReadUntil("\"one\""));
    EXPECT_EQ(r.Got().find("\"two\""), std::string::npos);  // held at the gate
    srv.Release();
    ASSERT_TRUE(r.ReadUntil("message_stop"));
    EXPECT_NE(r.Got().find("\"two\""), std::string::npos);
  }
  // A release given before the answer reaches its gate is kept for it.
  ASSERT_TRUE(srv.Queue(gated).ok());
  // The first half left both counters at 1. This makes released 2 against passed 1, so the next
  // gate opens without waiting.
  srv.Release();
  RawStream r(srv.Port());
  ASSERT_TRUE(r.ReadUntil("message_stop"));
  EXPECT_NE(r.Got().find("\"two\""), std::string::npos);
}

}  // namespace
}  // namespace hoxel::fakellm
