// Whole calls through the fake provider: request shape on the wire, retries,
// error texts, broken and stalled streams, cancellation, pooling and proxies.
#include <atomic>
#include <thread>

#include <boost/json/parse.hpp>

#include "hoxel/llm/test_util.h"
#include "httpc/policy.h"
#include "testkit/wait.h"

namespace hoxel::llm {
namespace {

using testing::Call;
using testing::eventsText;
using testing::FakeProvider;
using testing::fastOptions;

namespace bj = boost::json;

// Adds nothing to its base and only gives these tests a suite name. GoogleTest builds a new
// fixture object for each test, but not for each row of a table, so the loops below call
// fake.Reset() themselves; otherwise the requests of earlier rows would be counted again.
class StreamTest : public FakeProvider {};

// Throws when the body is not valid JSON, which GoogleTest reports as a failure of the running
// test.
bj::value bodyOf(const fakellm::Recorded& r) { return bj::parse(r.body); }

TEST_F(StreamTest, AnthropicRequestOnTheWire) {
  // The base address already ends in "/v1/", and the path checked below is still "/v1/messages",
  // with neither the version nor the slash doubled. The key is empty, so no credential header may
  // appear at all. With no scene queued, the fake provider answers with "echo: " and the user's
  // text.
  Call c = call("anthropic", userSays("hi", "claude-opus-4-6"), fastOptions(), base::Context::Background(),
                Endpoint{fake.URL() + "/v1/", "", {}});
  ASSERT_FALSE(c.err) << c.errText();
  EXPECT_EQ(c.result.Stop, "end");
  EXPECT_EQ(c.result.Message.Text, "echo: hi");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.path, "/v1/messages");
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("x-api-key"), "");
  EXPECT_EQ(r.Header("Authorization"), "");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // Keys are sorted at every level: writing the parsed body sorted gives the same bytes.
  EXPECT_EQ(r.body, pelmar::base::json::Write(bodyOf(r), {.sort_keys = true}));
  // The comma belongs to the check: it rules out a longer number that merely starts with 32000,
  // and it can be relied on because "max_tokens" sorts before "messages", "model" and "stream".
  EXPECT_NE(r.body.find("\"max_tokens\":32000,"), std::string::npos);
  EXPECT_NE(r.body.find("\"stream\":true"), std::string::npos);
}

TEST_F(StreamTest, HeadersOfKeysSessionsAndEndpoint) {
  // Each row lists just the headers it cares about. The first two rows differ in the thinking mode
  // alone: "updates" needs the beta header and "adaptive" must not send it. The anthropic and chat
  // rows also check that the key goes into one credential header and leaves the other absent.
  struct Case {
    std::string api, thinking;
    std::vector<std::pair<std::string, std::string>> want;  // header, value ("" = absent)
  } cases[] = {
      {"anthropic",
       "updates",
       {{"x-api-key", "sk-test"},
        {"Authorization", ""},
        {"anthropic-beta", "thinking-display-updates-2026-08-18"},
        {"X-Session-Id", "conv-1"},
        {"X-Extra", "1"}}},
      {"anthropic", "adaptive", {{"anthropic-beta", ""}}},
      {"chat",
       "",
       {{"Authorization", "Bearer sk-test"}, {"x-api-key", ""}, {"X-Session-Id", "conv-1"}, {"X-Extra", "1"}}},
      {"responses", "", {{"Authorization", "Bearer sk-test"}, {"X-Session-Id", "conv-1"}}},
  };
  for (const auto& tc : cases) {
    fake.Reset();
    Request req = userSays("hi");
    req.Thinking = tc.thinking;
    req.Effort = "high";
    // The cache key is what comes out as X-Session-Id, for each of the three dialects.
    req.CacheKey = "conv-1";
    // The name is given in lower case and looked up as "X-Extra", so the check does not depend on
    // the spelling used on the wire.
    Endpoint ep{baseFor(tc.api), "sk-test", {{"x-extra", "1"}}};
    Call c = call(tc.api, req, fastOptions(), base::Context::Background(), ep);
    ASSERT_FALSE(c.err) << tc.api << ": " << c.errText();
    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    for (const auto& [h, v] : tc.want) EXPECT_EQ(reqs[0].Header(h), v) << tc.api << " " << tc.thinking << " " << h;
  }
}

TEST_F(StreamTest, EndpointHeaderReplacesTheClientsOwn) {
  Endpoint ep{baseFor("chat"), "sk-test", {{"authorization", "Token other"}, {"accept", "application/json"}}};
  Call c = call("chat", userSays("hi"), fastOptions(), base::Context::Background(), ep);
  ASSERT_FALSE(c.err) << c.errText();
  auto r = fake.Requests().at(0);
  EXPECT_EQ(r.Header("Authorization"), "Token other");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  // Header() gives back one value and could hide a duplicate, so the raw list is counted under
  // both spellings. A count of 2 would mean that the client's own bearer header was sent beside
  // the endpoint's.
  int auths = 0;
  for (const auto& [k, v] : r.headers) auths += (k == "Authorization" || k == "authorization");
  EXPECT_EQ(auths, 1);
}

TEST_F(StreamTest, SceneListFromAMarker) {
  // The marker in the user's text picks the scene list by name from this directory, so nothing is
  // queued here. The directory has to be set before the call.
  fake.SetScenesDir(SCENES_DIR);
  Call c = call("anthropic", userSays("go [[scene:retry-503]]"));
  ASSERT_FALSE(c.err) << c.errText();
  ASSERT_EQ(c.retries.size(), 1u);
  EXPECT_EQ(std::get<1>(c.retries[0]), 30000);
  EXPECT_EQ(std::get<2>(c.retries[0]), "model API 503: busy");
  EXPECT_EQ(c.result.Message.Text, "Hello after a retry.");
}

TEST_F(StreamTest, RetryAfterThenSuccess) {
  // An array queues one scene per request: the first attempt gets the 503, the second the stream.
  // Retry-After counts seconds, so 30 shows up as 30000 ms in the notice, in place of the 1000 ms
  // that a first retry waits otherwise.
  queue(R"([{"status":503,"headers":{"Retry-After":"30"},"body":{"error":{"message":"busy"}}},
            {"steps":[{"text":"Hi"},{"text":" there"}]}])");
  Call c = call("anthropic", userSays("hi"));
  ASSERT_FALSE(c.err) << c.errText();
  ASSERT_EQ(c.retries.size(), 1u);
  // A notice is a tuple of the retry's number, counted from 1, the wait in milliseconds and the
  // text of the error that caused it.
  EXPECT_EQ(std::get<0>(c.retries[0]), 1);
  EXPECT_EQ(std::get<1>(c.retries[0]), 30000);
  EXPECT_EQ(std::get<2>(c.retries[0]), "model API 503: busy");
  EXPECT_EQ(c.result.Message.Text, "Hi there");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // A retry has to send the same bytes again, not a request built anew with differences.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

// The retry rules: which statuses are retried, the waits, the notices and
// the error that ends the call.
TEST_F(StreamTest, RetryTable) {
  // Without a usable Retry-After the waits double from one second: 1000, 2000, 4000, 8000. Five
  // attempts leave room for four waits, so the fifth 503 ends the call and its body becomes the
  // error text. A Retry-After of 120 is out of range and falls back to the wait due at that point,
  // 4000 on the third retry, and "soon" falls back to 1000. A status such as 201 is an error too,
  // although it is in the 2xx range, because the call expects a 200.
  struct Case {
    std::string name;
    std::string scenes;
    std::vector<int64_t> waits;  // ms, one per retry notice
    std::string err;             // "" = success
    size_t requests;
  } cases[] = {
      {"five failures",
       R"([{"status":503},{"status":503},{"status":503},{"status":503},{"status":503,"body":"down"}])",
       {1000, 2000, 4000, 8000},
       "model API 503: down",
       5},
      {"retry-after out of range on the third retry",
       R"([{"status":500},{"status":502},{"status":503,"headers":{"Retry-After":"120"}},{"steps":[{"text":"ok"}]}])",
       {1000, 2000, 4000},
       "",
       4},
      {"retry-after not a number",
       R"([{"status":429,"headers":{"Retry-After":"soon"}},{"steps":[{"text":"ok"}]}])",
       {1000},
       "",
       2},
      {"408 is retried", R"([{"status":408},{"steps":[{"text":"ok"}]}])", {1000}, "", 2},
      {"400 is not", R"([{"status":400,"body":{"error":{"message":"bad model"}}}])", {}, "model API 400: bad model", 1},
      {"404 with plain error text",
       R"([{"status":404,"body":{"error":"no such model"}}])",
       {},
       "model API 404: no such model",
       1},
      {"201 is not retried", R"([{"status":201,"body":{"message":"created?"}}])", {}, "model API 201: created?", 1},
  };
  for (const auto& tc : cases) {
    fake.Reset();
    queue(tc.scenes);
    Call c = call("chat", userSays("hi"));
    std::vector<int64_t> waits;
    // Compares the whole list, so a missing, extra or reordered notice fails the row as well as a
    // wrong wait.
    for (const auto& r : c.retries) waits.push_back(std::get<1>(r));
    EXPECT_EQ(waits, tc.waits) << tc.name;
    EXPECT_EQ(c.errText(), tc.err) << tc.name;
    EXPECT_EQ(fake.Requests().size(), tc.requests) << tc.name;
    // The error keeps its HTTP kind even when retries came before it, so callers can test for
    // ErrHTTP and need not read the text.
    if (!tc.err.empty()) {
      EXPECT_EQ(c.result.Stop, "cancelled") << tc.name;
      EXPECT_TRUE(base::Is(*c.err, ErrHTTP())) << tc.name;
    }
  }
}

TEST_F(StreamTest, ErrorBodyIsOneLineCutAt600Characters) {
  // The newlines and the spaces after them must shrink to one space before the cut is made. "line
  // one line two " then takes 18 of the 600 characters, which leaves 582 of the 700 x's; the
  // ellipsis comes on top of the 600.
  std::string body = "line one\n\n   line two " + std::string(700, 'x');
  bj::object scene{{"status", 400}, {"body", body}};
  // Written through the JSON writer because the body holds raw newlines, which have to be escaped
  // inside a JSON string.
  queue(pelmar::base::json::Write(scene));
  Call c = call("chat", userSays("hi"));
  ASSERT_TRUE(c.err);
  std::string want = "model API 400: " + ("line one line two " + std::string(700, 'x')).substr(0, 600) + "…";
  EXPECT_EQ(c.errText(), want);
  EXPECT_EQ(HTTPStatusOf(*c.err), 400);
}

TEST_F(StreamTest, BadModelFailsOnce) {
  queue(R"({"status":400,"body":{"error":{"message":"bad model"}}})");
  Call c = call("anthropic", userSays("hi"));
  EXPECT_EQ(c.errText(), "model API 400: bad model");
  EXPECT_EQ(c.result.Stop, "cancelled");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(StreamTest, ChatToolCallInPieces) {
  // The arguments are cut inside a key and inside a value, so no piece is valid JSON by itself.
  // Each piece must come out as its own event, unparsed and in order, under tool index 0; the
  // finished message joins them to {"path":"a"}.
  queue(R"({"steps":[{"tool":{"id":"call_7","name":"read","args":["{\"pa","th\":\"a","\"}"]}}]})");
  Call c = call("chat", userSays("hi"));
  ASSERT_FALSE(c.err) << c.errText();
  EXPECT_EQ(eventsText(c.events),
            "tool||0|read\n"
            "tool_args|{\"pa|0|\n"
            "tool_args|th\":\"a|0|\n"
            "tool_args|\"}|0|\n");
  EXPECT_EQ(c.result.Stop, "tool_use");
  ASSERT_EQ(c.result.Message.ToolCalls.size(), 1u);
  EXPECT_EQ(c.result.Message.ToolCalls[0].ID, "call_7");
  EXPECT_EQ(c.result.Message.ToolCalls[0].Args, "{\"path\":\"a\"}");
}

// A 200 answer that is no event stream says what the provider sent.
TEST_F(StreamTest, OkAnswerThatIsNoStreamReportsItsBody) {
  // The rows go from most to least structured: an error message is lifted out of its JSON, JSON
  // without one is quoted whole, and HTML is quoted with its newline turned into a space. The
  // status is 200 in each of them, so the status alone cannot tell such an answer from a stream.
  struct Case {
    std::string scene, err;
  } cases[] = {
      {R"({"body":{"error":{"message":"quota exceeded"}}})", "model API 200: quota exceeded"},
      {R"({"body":{"id":"x","choices":[]}})", R"(model API 200: {"id":"x","choices":[]})"},
      {R"({"headers":{"Content-Type":"text/html"},"body":"<html>\n<body>Sign in to the proxy</body></html>"})",
       "model API 200: <html> <body>Sign in to the proxy</body></html>"},
  };
  for (const auto& tc : cases)
    for (std::string api : {"anthropic", "chat", "responses"}) {
      fake.Reset();
      queue(tc.scene);
      Call c = call(api, userSays("hi"));
      EXPECT_EQ(c.errText(), tc.err) << api;
      EXPECT_EQ(c.result.Stop, "cancelled") << api;
      // The answer is final: asking again would not turn it into a stream, so one request is
      // expected.
      EXPECT_EQ(fake.Requests().size(), 1u) << api;
    }
}

// Streams that end without their dialect's stop marker.
TEST_F(StreamTest, MissingStopMarker) {
  struct Case {
    std::string api, err;
  } cases[] = {
      {"anthropic", "stream disconnected: no stop_reason"},
      {"chat", "stream disconnected: no finish_reason"},
      {"responses", "stream disconnected: no response.completed"},
  };
  for (const auto& tc : cases) {
    fake.Reset();
    // The connection ends in good order here and only the dialect's own marker is left out. That
    // is why each row expects the name of the missing marker in its error.
    queue(R"({"steps":[{"text":"partial"}],"omit_stop":true})");
    Call c = call(tc.api, userSays("hi"));
    EXPECT_EQ(c.errText(), tc.err);
    // Stop stays empty here, unlike the "cancelled" of a connection that breaks mid-answer. The
    // partial text is kept, but Blocks must be empty so that an unfinished turn is not replayed as
    // if it were whole.
    EXPECT_EQ(c.result.Stop, "");
    EXPECT_EQ(c.result.Message.Text, "partial") << tc.api;
    EXPECT_TRUE(c.result.Message.Blocks.empty());
  }
}

TEST_F(StreamTest, ResponsesRequestOnTheWire) {
  Call c = call("responses", userSays("hi"));
  ASSERT_FALSE(c.err) << c.errText();
  auto r = fake.Requests().at(0);
  EXPECT_EQ(r.path, "/v1/responses");
  // With "store" false the service keeps no state between calls, so the encrypted reasoning has to
  // be asked for in order to send it back on a later turn. The pattern for "reasoning" includes
  // both braces, which proves that "summary" is its sole key when no effort is set.
  EXPECT_NE(r.body.find("\"store\":false"), std::string::npos);
  EXPECT_NE(r.body.find("\"include\":[\"reasoning.encrypted_content\"]"), std::string::npos);
  EXPECT_NE(r.body.find("\"reasoning\":{\"summary\":\"auto\"}"), std::string::npos);
}

// A connection closed in the middle of the answer, for every dialect.
TEST_F(StreamTest, ClosedAfterHel) {
  for (std::string api : {"anthropic", "chat", "responses"}) {
    fake.Reset();
    queue(R"({"steps":[{"text":"Hel"},{"close":true},{"text":"lo"}]})");
    Call c = call(api, userSays("hi"));
    ASSERT_TRUE(c.err) << api;
    // rfind with position 0 is a test for a prefix. The rest of the text comes from the transport
    // and may differ between systems, so it is left unchecked.
    EXPECT_EQ(c.errText().rfind("stream disconnected: ", 0), 0u) << c.errText();
    EXPECT_EQ(c.result.Stop, "cancelled");
    EXPECT_EQ(c.result.Message.Text, "Hel") << api;
    // By now "Hel" has reached the caller as an event, and a second attempt would deliver the
    // start of the answer twice.
    EXPECT_EQ(fake.Requests().size(), 1u) << "a broken stream is not resent";
  }
}

TEST_F(StreamTest, StalledStreamEndsAtTheIdleLimit) {
  auto opts = fastOptions();
  // The limit counts silence between pieces of data, so "Hel" still arrives and is kept. The
  // configured value appears in the error text checked below, so both have to change together.
  opts.idleTimeout = std::chrono::milliseconds(300);
  for (std::string api : {"anthropic", "chat", "responses"}) {
    fake.Reset();
    queue(R"({"steps":[{"text":"Hel"},{"stall":true}]})");
    Call c = call(api, userSays("hi"), opts);
    EXPECT_EQ(c.errText(), "stream disconnected: no data received for 300ms") << api;
    EXPECT_EQ(c.result.Stop, "cancelled");
    EXPECT_EQ(c.result.Message.Text, "Hel");
  }
}

TEST_F(StreamTest, LateHeadersAreANetworkErrorRetried) {
  auto opts = fastOptions();
  opts.headerTimeout = std::chrono::milliseconds(150);
  // The first two answers hold back their headers for 10 s against a limit of 150 ms, so both
  // attempts time out and the third succeeds. Unlike the idle limit above, this one strikes before
  // any part of the answer has arrived, so the request can be sent again.
  queue(R"([{"delay_headers_ms":10000},{"delay_headers_ms":10000},{"steps":[{"text":"ok"}]}])");
  Call c = call("chat", userSays("hi"), opts);
  ASSERT_FALSE(c.err) << c.errText();
  ASSERT_EQ(c.retries.size(), 2u);
  EXPECT_EQ(std::get<2>(c.retries[0]).rfind("network error: ", 0), 0u);
  EXPECT_NE(std::get<2>(c.retries[0]).find("timeout awaiting response headers"), std::string::npos);
  EXPECT_EQ(c.result.Message.Text, "ok");
}

TEST_F(StreamTest, NoServerIsANetworkErrorAfterFiveAttempts) {
  // Started and stopped again to get an address that was valid a moment ago and now has nobody
  // listening on it.
  fakellm::Server gone;
  ASSERT_TRUE(gone.Start().ok());
  std::string url = gone.URL() + "/v1";
  gone.Stop();
  Call c = call("chat", userSays("hi"), fastOptions(), base::Context::Background(), Endpoint{url, "", {}});
  ASSERT_TRUE(c.err);
  EXPECT_EQ(c.errText().rfind("network error: ", 0), 0u) << c.errText();
  // Five attempts have four waits between them, the same count as for a repeated 503.
  EXPECT_EQ(c.retries.size(), 4u);
  EXPECT_EQ(c.result.Stop, "cancelled");
}

TEST_F(StreamTest, MalformedAddressFailsWithoutRetry) {
  Call c = call("chat", userSays("hi"), fastOptions(), base::Context::Background(), Endpoint{"not a url", "", {}});
  ASSERT_TRUE(c.err);
  // An address that cannot be parsed fails the same way each time, so it must not use up the retry
  // waits.
  EXPECT_TRUE(c.retries.empty());
  EXPECT_EQ(c.result.Stop, "cancelled");
}

TEST_F(StreamTest, CancelDuringAStalledStream) {
  queue(R"({"steps":[{"text":"Hel"},{"stall":true}]})");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto opts = fastOptions();
  Call c;
  auto client = New("anthropic", Endpoint{fake.URL(), "", {}});
  // The client is driven directly because the cancel has to come from inside the event callback.
  // Waiting for "Hel" makes sure that the stream is already open and the next thing it does is
  // stall, so without the cancel the call would sit there until the idle limit.
  auto [res, err] = client->Stream(WithTransportOptions(ctx, opts), userSays("hi"), [&](const Event& e) {
    c.events.push_back(e);
    if (e.Text == "Hel") ctx.Cancel();
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::Kind::kCanceled)) << err->Message();
  EXPECT_EQ(res.Stop, "cancelled");
  EXPECT_EQ(res.Message.Text, "Hel");
}

TEST_F(StreamTest, CancelDuringARetryWait) {
  queue(R"({"status":503})");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The single wait is long enough that the test could not pass by simply sitting it out.
  TransportOptions opts;  // a real wait of an hour, ended at once by the cancel
  opts.retryWaits = {std::chrono::hours(1)};
  // The notice comes before the wait it announces, so cancelling from it hits the call at the
  // start of that hour. c2 is derived from ctx, which is how the cancel reaches the running call.
  // One recorded request shows that no second attempt was made.
  auto c2 = WithRetryNotice(WithTransportOptions(ctx, opts),
                            [&](const base::Error&, int, std::chrono::milliseconds) { ctx.Cancel(); });
  auto client = New("chat", Endpoint{baseFor("chat"), "", {}});
  auto [res, err] = client->Stream(c2, userSays("hi"), [](const Event&) {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(*err, base::Kind::kCanceled)) << err->Message();
  EXPECT_EQ(res.Stop, "cancelled");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(StreamTest, SequentialCallsShareOneConnection) {
  for (int i = 0; i < 3; ++i)
    for (std::string api : {"anthropic", "chat", "responses"}) {
      Call c = call(api, userSays("hi"));
      ASSERT_FALSE(c.err) << c.errText();
    }
  // Nine calls in three dialects reuse one connection, so the pool goes by the host and not by the
  // dialect. A call that left its answer partly unread would make its connection unusable for the
  // next one and raise this count.
  EXPECT_EQ(fake.Connections(), 1);
}

TEST_F(StreamTest, ConcurrentCallsFromManyThreads) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Threads 0, 3 and 6 speak anthropic, 1, 4 and 7 chat, 2 and 5 responses, so the dialects
      // overlap in time.
      std::string api = t % 3 == 0 ? "anthropic" : t % 3 == 1 ? "chat" : "responses";
      auto client = New(api, Endpoint{baseFor(api), "", {}});
      for (int i = 0; i < 5; ++i) {
        // Each message is unique, for example "t3-2", whose answer must be "echo: t3-2". An answer
        // that reached the wrong thread would then not be counted.
        std::string said = "t" + std::to_string(t) + "-" + std::to_string(i);
        std::string got;
        auto [res, err] = client->Stream(WithTransportOptions(base::Context::Background(), fastOptions()),
                                         userSays(said), [&](const Event& e) { got += e.Text; });
        if (!err && got == "echo: " + said && res.Message.Text == got) ++ok;
      }
    });
  for (auto& th : threads) th.join();
  // 8 threads with 5 calls each. The count is read after the joins, when no thread can still be
  // adding to it.
  EXPECT_EQ(ok.load(), 40);
}

TEST_F(StreamTest, AnthropicBlocksReplayByteForByte) {
  // The raw step sends a block type that has no step of its own in this scene, beside thinking,
  // redacted thinking, text and a tool call. The client has to carry over blocks it does not
  // interpret, not just the ones it turns into text or tool calls.
  queue(R"({"steps":[{"thought":"think","signature":"sig-1"},{"redacted":"opaque=="},
                     {"raw":"event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":9,\"content_block\":{\"type\":\"server_tool_use\",\"id\":\"srv_1\",\"name\":\"web_search\",\"input\":{\"q\":\"x\"}}}\n\n"},
                     {"text":"answer"},{"tool":{"id":"tu_1","name":"read","args":["{\"p\":1}"]}}]})");
  Call first = call("anthropic", userSays("hi"));
  ASSERT_FALSE(first.err) << first.errText();
  const Message& m = first.result.Message;
  ASSERT_FALSE(m.Blocks.empty());
  EXPECT_NE(m.Blocks.find("redacted_thinking"), std::string::npos);
  EXPECT_NE(m.Blocks.find("server_tool_use"), std::string::npos);
  ASSERT_EQ(m.Reasoning.size(), 1u);
  EXPECT_EQ(m.Reasoning[0].Encrypted, "sig-1");

  // Builds the next turn as a caller would: the question, the assistant's message as received,
  // then the tool's result. CallID has to repeat the id "tu_1" from the scene, since that is what
  // ties the result to the call.
  Request next = userSays("hi");
  next.Messages.push_back(m);
  Message result;
  result.Role = "tool";
  result.CallID = "tu_1";
  result.Content.push_back(TextPart("file body"));
  next.Messages.push_back(result);
  // Without this, at(0) below would return the body of the first call and not that of the replay.
  fake.Reset();
  ASSERT_FALSE(call("anthropic", next).err);
  std::string sent = fake.Requests().at(0).body;
  // Compared as text and not as parsed JSON, so a change in key order or escaping fails the test
  // even where the values are equal.
  EXPECT_NE(sent.find("\"content\":" + m.Blocks), std::string::npos) << sent;

  // The same turn replayed to another dialect carries no reasoning.
  fake.Reset();
  ASSERT_FALSE(call("responses", next).err);
  sent = fake.Requests().at(0).body;
  // The signature belongs to the provider that issued it, so it must not travel to another one.
  EXPECT_EQ(sent.find("sig-1"), std::string::npos);
  EXPECT_EQ(sent.find("\"reasoning\",\""), std::string::npos);
}

TEST_F(StreamTest, MidStreamErrorEvents) {
  // An overloaded provider counts as a broken stream, while a request it rejects is an error of
  // the model API, and the prefix of the text tells them apart. Newlines in a message become
  // spaces, and an empty failure message is replaced by "response failed" so that the text is not
  // left blank after the prefix.
  struct Case {
    std::string api, scene, err;
  } cases[] = {
      {"anthropic", R"({"steps":[{"text":"a"},{"error":{"type":"overloaded_error","message":"Overloaded"}}]})",
       "stream disconnected: overloaded_error: Overloaded"},
      {"anthropic", R"({"steps":[{"error":{"type":"invalid_request_error","message":"too long"}}]})",
       "model API error: invalid_request_error: too long"},
      {"chat", R"({"steps":[{"error":{"message":"rate\nlimited"}}]})", "model API error: rate limited"},
      {"responses", R"({"steps":[{"failed":"server broke"}]})", "model API error: server broke"},
      {"responses", R"({"steps":[{"failed":""}]})", "model API error: response failed"},
      {"responses", R"({"steps":[{"error":{"message":"bad"}}]})", "model API error: bad"},
  };
  for (const auto& tc : cases) {
    fake.Reset();
    queue(tc.scene);
    Call c = call(tc.api, userSays("hi"));
    EXPECT_EQ(c.errText(), tc.err) << tc.api;
    EXPECT_EQ(c.result.Stop, "cancelled");
  }
}

// The proxy comes from the environment; loopback addresses never use it.
TEST_F(StreamTest, ProxyFromTheEnvironment) {
  fakellm::Server proxy;
  ASSERT_TRUE(proxy.Start().ok());
  // The HTTP client reads the program's environment table.
  using Var = pelmar::base::ScopedEnv;
  Call viaProxy, direct;
  {
    // Both spellings of NO_PROXY are unset so that the settings of the machine running the test
    // cannot exempt a host. The objects live until the end of the block, which covers both calls.
    Var noProxy("NO_PROXY", std::nullopt), noProxyLower("no_proxy", std::nullopt), httpProxy("HTTP_PROXY", proxy.URL());
    viaProxy = call("chat", userSays("hi"), fastOptions(), base::Context::Background(),
                    Endpoint{"http://provider.example/v1", "", {}});
    direct = call("chat", userSays("hi"));
  }
  ASSERT_FALSE(viaProxy.err) << viaProxy.errText() << proxy.RequestsJSON();
  ASSERT_FALSE(direct.err) << direct.errText();
  // The host name of the first call does not have to resolve, because only the proxy is contacted.
  // A proxy gets the full address as the request target, which is what the check on target relies
  // on. The second call must show up at the fake provider and not here.
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://provider.example/v1/chat/completions");
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST_F(StreamTest, LineOver32MiBBreaksTheStream) {
  // 33 MiB is 34603008 bytes against a limit of 33554432, so the reader must give up before the
  // line is complete. The text "a" from the event before it is still kept.
  std::string big(33u << 20, 'x');
  bj::object scene{{"steps", bj::array{bj::object{{"text", "a"}}, bj::object{{"raw", "data: " + big + "\n\n"}}}},
                   {"bulk", true}};
  queue(pelmar::base::json::Write(scene));
  Call c = call("chat", userSays("hi"));
  EXPECT_EQ(c.errText(), "stream disconnected: event line longer than 32 MiB");
  EXPECT_EQ(c.result.Message.Text, "a");
}

TEST_F(StreamTest, LongEncryptedReasoningLine) {
  // The counterpart of the test above: 30 MiB of reasoning leaves 2 MiB under the line limit for
  // the JSON around it, so the line must pass whole. Lowering kMaxLine below this size would break
  // such answers.
  bj::object scene{
      {"steps", bj::array{bj::object{{"thought", "t"}, {"signature_fill", 30u << 20}}, bj::object{{"text", "ok"}}}},
      {"bulk", true}};
  queue(pelmar::base::json::Write(scene));
  Call c = call("responses", userSays("hi"));
  ASSERT_FALSE(c.err) << c.errText();
  ASSERT_EQ(c.result.Message.Reasoning.size(), 1u);
  EXPECT_EQ(c.result.Message.Reasoning[0].Encrypted.size(), 30u << 20);
}

// A redirect stays with the provider's origin, passes the outbound-address
// policy and carries no credential.
TEST_F(StreamTest, RedirectsKeepToTheOriginAndDropCredentials) {
  // Two servers running at once cannot share both address and port, so this one is a different
  // origin even on the same machine.
  fakellm::Server other;
  ASSERT_TRUE(other.Start().ok());
  struct Case {
    std::string name, api, location;  // location: "same" or "other" server, same path
    bool allowPrivate;
    std::string err;  // a part of the error, "policy" for the policy's refusal; "" when followed
  } cases[] = {
      {"another origin", "chat", "other", true, "refused a redirect to another address"},
      {"another origin", "anthropic", "other", true, "refused a redirect to another address"},
      {"same origin, private address refused", "chat", "same", false, "policy"},
      {"same origin", "chat", "same", true, ""},
      {"same origin", "anthropic", "same", true, ""},
  };
  for (const auto& tc : cases) {
    std::string what = tc.name + " " + tc.api;
    fake.Reset();
    other.Reset();
    std::string path = tc.api == "anthropic" ? "/v1/messages" : "/v1/chat/completions";
    std::string to = (tc.location == "same" ? fake.URL() : other.URL()) + path;
    // A 307 requires the same method and body at the new address, which is why the two bodies are
    // compared at the end. Only the redirect is queued; the request that follows it gets the
    // default echo.
    queue(pelmar::base::json::Write(bj::object{{"status", 307}, {"headers", bj::object{{"Location", to}}}}));
    Endpoint ep{baseFor(tc.api), "sk-secret", {{"X-Custom-Key", "custom-secret"}}};
    TransportOptions opts = fastOptions();
    opts.allowPrivate = tc.allowPrivate;
    Call c = call(tc.api, userSays("hi"), opts, base::Context::Background(), ep);
    // Checked for every row, before the outcome is looked at: the other server must not even be
    // contacted, let alone receive a key.
    EXPECT_TRUE(other.Requests().empty()) << what;
    if (!tc.err.empty()) {
      ASSERT_TRUE(c.err) << what;
      if (tc.err == "policy")
        EXPECT_TRUE(base::Is(*c.err, pelmar::httpc::ErrPrivateAddress())) << what << ": " << c.errText();
      else
        EXPECT_NE(c.errText().find(tc.err), std::string::npos) << what << ": " << c.errText();
      // The one request is the original. It went through even in the row with allowPrivate false,
      // so the policy judges the target of the redirect and not the address the user configured. A
      // refusal is final and is not retried.
      EXPECT_EQ(fake.Requests().size(), 1u) << what;
      EXPECT_TRUE(c.retries.empty()) << what;
      continue;
    }
    ASSERT_FALSE(c.err) << what << ": " << c.errText();
    auto seen = fake.Requests();
    ASSERT_EQ(seen.size(), 2u) << what;
    // Shows that the first request did carry the key; otherwise the checks for absent headers
    // below would pass without proving anything. X-Custom-Key is dropped too, since a header set
    // on the endpoint may hold a secret under any name.
    EXPECT_NE(seen[0].Header(tc.api == "anthropic" ? "X-Api-Key" : "Authorization"), "") << what;
    for (const char* gone : {"Authorization", "X-Api-Key", "X-Custom-Key"})
      EXPECT_EQ(seen[1].Header(gone), "") << what << " " << gone;
    EXPECT_EQ(seen[1].Header("Content-Type"), "application/json") << what;
    EXPECT_EQ(seen[1].body, seen[0].body) << what;
  }
}

// Up to 8 connections of a provider stay open for the next calls.
TEST_F(StreamTest, PoolKeepsEightIdleConnectionsPerHost) {
  constexpr int kCalls = 10;
  auto round = [&] {
    fake.Reset();
    // Each answer stops at a gate after "a", which keeps all ten calls open together and forces
    // ten connections. Without the gate a quick call could hand its connection to a later one and
    // the counts would vary.
    for (int i = 0; i < kCalls; ++i) queue(R"({"steps":[{"text":"a"},{"gate":true},{"text":"b"}]})");
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i)
      threads.emplace_back([&] {
        auto client = New("chat", Endpoint{baseFor("chat"), "", {}});
        auto [res, err] = client->Stream(WithTransportOptions(base::Context::Background(), fastOptions()),
                                         userSays("hi"), [](const Event&) {});
        if (!err && res.Message.Text == "ab") ++ok;
      });
    // Every call holds a connection of its own until the gates open.
    EXPECT_TRUE(pelmar::testkit::Eventually([&] { return fake.Requests().size() == size_t(kCalls); }));
    // One release for each gated answer. The check above is an EXPECT because an ASSERT would
    // leave the lambda with the threads still joinable, and destroying those ends the program.
    for (int i = 0; i < kCalls; ++i) fake.Release();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kCalls);
  };
  round();
  EXPECT_EQ(fake.Connections(), kCalls);
  round();
  // The first round opens 10 connections and 8 of them stay in the pool. The second reuses those 8
  // and opens 2 more, which makes 12 in total; Reset() clears the requests but not this count.
  // Each thread has its own client, so the pool must outlive the clients.
  EXPECT_EQ(fake.Connections(), kCalls + (kCalls - 8));
}

TEST(TransportSettings, SilentStreamLimit) {
  // The setting is a number of seconds, and spaces around it are ignored. Zero is a valid value
  // and is kept as 0, while a negative number gives the same 15 minutes as an unset variable.
  struct Case {
    std::optional<std::string> value;
    std::chrono::milliseconds want;
  } cases[] = {
      {std::nullopt, std::chrono::minutes(15)}, {"3600", std::chrono::hours(1)},   {" 90 ", std::chrono::seconds(90)},
      {"0", std::chrono::milliseconds(0)},      {"15m", std::chrono::minutes(15)}, {"-5", std::chrono::minutes(15)},
  };
  for (const auto& tc : cases) {
    // Set before DefaultTransportOptions() is called, which has to read the variable anew each
    // time for the rows to differ.
    pelmar::base::ScopedEnv env(kIdleSetting, tc.value);
    EXPECT_EQ(DefaultTransportOptions().idleTimeout.count(), tc.want.count()) << tc.value.value_or("unset");
  }
}

}  // namespace
}  // namespace hoxel::llm
