// The shared transport pieces: event reading, error texts, header names, the
// usage union, the records' JSON form and address joining.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "base/text.h"
#include "hoxel/llm/internal.h"
#include "hoxel/llm/test_util.h"

namespace hoxel::llm {
namespace {

namespace bj = boost::json;

// Runs a whole body through the reader in one piece and returns copies of the payloads. The final
// status goes to end when the caller wants it.
std::vector<std::string> payloads(std::string_view body, base::Status* end = nullptr) {
  std::vector<std::string> got;
  SSEReader r([&](std::string_view p) {
    got.emplace_back(p);
    return base::Status();
  });
  base::Status st = r.Feed(body);
  // End is what delivers an unterminated last line, such as "data: b" in the second case of the
  // table below. A failed Feed skips it and keeps its own error.
  if (st.ok()) st = r.End();
  if (end) *end = st;
  return got;
}

// The rows pin down that every data line is a payload by itself, not joined with its neighbours,
// and that nothing after "[DONE]" is handed on.
TEST(ReadSSE, Table) {
  struct Case {
    std::string name, body;
    std::vector<std::string> want;
  } cases[] = {
      {"done ends the stream", "data: a\n\ndata: [DONE]\n\ndata: b\n\n", {"a"}},
      {"no done is a normal end", "data: a\n\ndata: b", {"a", "b"}},
      {"no space after the colon", "data:a\n\ndata:  b \n\n", {"a", "b"}},
      {"two data lines are two payloads", "data: {\"a\":1}\ndata: {\"b\":2}\n\n", {"{\"a\":1}", "{\"b\":2}"}},
      {"other lines ignored", "event: x\nid: 3\n: comment\nretry: 5\ndata: a\n\n", {"a"}},
      {"carriage returns", "data: a\r\n\r\ndata: [DONE]\r\n", {"a"}},
      {"empty data is handed on", "data:\n\ndata: x\n\n", {"", "x"}},
      {"blank lines alone dispatch nothing", "\n\n\n", {}},
      {"done with white space", "data:  [DONE]  \ndata: z\n", {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(payloads(tc.body), tc.want) << tc.name;
}

TEST(ReadSSE, HandlerErrorEndsTheStream) {
  int calls = 0;
  SSEReader r([&](std::string_view) {
    ++calls;
    return base::Status(base::Invalid("stop here"));
  });
  base::Status st = r.Feed("data: a\n\ndata: b\n\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "stop here");
  // The second event was already in the same piece, yet the handler must not see it after its
  // error.
  EXPECT_EQ(calls, 1);
}

TEST(ReadSSE, LineLimit) {
  // "data: " takes 6 bytes, so this line is exactly kMaxLine long; the newline added below does
  // not count towards it.
  std::string atLimit = "data: " + std::string(SSEReader::kMaxLine - 6, 'x');
  base::Status st;
  auto got = payloads(atLimit + "\n", &st);
  EXPECT_TRUE(st.ok());
  ASSERT_EQ(got.size(), 1u);
  // One byte more fails, whether it comes in one piece or in many.
  SSEReader r([](std::string_view) { return base::Status(); });
  std::string over = atLimit + "x";
  base::Status fed;
  // Feeds 1 MiB at a time with no newline anywhere, so the limit has to act while the line is
  // still being gathered, not when it ends.
  for (size_t i = 0; i < over.size() && fed.ok(); i += 1 << 20) fed = r.Feed(std::string_view(over).substr(i, 1 << 20));
  EXPECT_FALSE(fed.ok());
}

TEST(ErrorTexts, BodyMessageAndOneLine) {
  struct Case {
    std::string body, want;
  } cases[] = {
      {R"({"error":{"message":"bad model","type":"x"}})", "bad model"},
      {R"(  {"error":"plain text"}  )", "plain text"},
      {R"({"message":"top level"})", "top level"},
      {R"({"error":{"message":"  "},"message":"fallback"})", "fallback"},
      {R"({"error":{"code":1}})", R"({"error":{"code":1}})"},
      {"<html>Bad\n\tGateway</html>", "<html>Bad Gateway</html>"},
      {R"({"ERROR":{"MESSAGE":"any case"}})", "any case"},
  };
  for (const auto& tc : cases) EXPECT_EQ(base::OneLine(bodyMessage(tc.body), 600), tc.want) << tc.body;
  EXPECT_EQ(base::OneLine("  a \n\n b\t", 600), "a b");
  // The limit counts characters and not bytes: "héll" is four characters in five bytes. The
  // ellipsis comes on top, and a text of exactly the limit gets none.
  EXPECT_EQ(base::OneLine("héllo wörld", 4), "héll…");
  EXPECT_EQ(base::OneLine("abcd", 4), "abcd");
  EXPECT_EQ((HTTPError{503, R"({"error":{"message":"busy"}})"}.ToError().Message()), "model API 503: busy");
  EXPECT_EQ(APIError{"a\nb"}.ToError().Message(), "model API error: a b");
  EXPECT_TRUE(base::Is((APIError{"x"}.ToError()), ErrAPI()));
  // The status is found through an outer wrapper, and also when the body is empty.
  EXPECT_EQ(HTTPStatusOf(base::Error::Wrap("outer: ", (HTTPError{429, ""}.ToError()))), 429);
  // The wording alone is not enough: without the HTTP sentinel as a cause the status is 0.
  EXPECT_EQ(HTTPStatusOf(base::IOError("model API 500: not ours")), 0);
}

TEST(ErrorTexts, StreamErrClassification) {
  auto bg = base::Context::Background();
  EXPECT_FALSE(streamErr(bg, std::nullopt));
  EXPECT_EQ(streamErr(bg, base::IOError("read: connection reset"))->Message(),
            "stream disconnected: read: connection reset");
  base::Error api = APIError{"overloaded"}.ToError();
  EXPECT_EQ(streamErr(bg, api)->Message(), "model API error: overloaded");
  auto done = base::Context::WithCancel(bg);
  done.Cancel();
  // The context is already cancelled, so that wins over the read error passed in.
  EXPECT_TRUE(base::Is(*streamErr(done, base::IOError("x")), base::Kind::kCanceled));
}

TEST(Transport, CanonicalHeaderNames) {
  EXPECT_EQ(canonicalHeader("x-api-key"), "X-Api-Key");
  EXPECT_EQ(canonicalHeader("AUTHORIZATION"), "Authorization");
  EXPECT_EQ(canonicalHeader("anthropic-BETA"), "Anthropic-Beta");
}

TEST(Transport, RawUsageUnion) {
  rawUsage u;
  // An empty union is an empty text and not "{}".
  EXPECT_EQ(u.json(), "");
  u.add(bj::parse(R"({"a":1,"b":{"x":1}})"));
  u.add(bj::parse(R"({"b":2})"));
  // A value that is no object is ignored, and the empty object after it removes nothing.
  u.add(bj::parse(R"([1,2])"));
  u.add(bj::parse(R"({})"));
  EXPECT_EQ(u.json(), R"({"a":1,"b":2})");
}

TEST(Transport, BodyWriterKeepsRawTextVerbatim) {
  BodyWriter w;
  std::string raw = R"([{"z":1.0,"a":"\u00e9"}])";
  // The second member imitates a placeholder but lacks the writer's nonce, so it has to come out
  // as ordinary escaped text. The raw value holds 1.0, an unsorted key order and an escape, which
  // parsing and writing again could change.
  bj::object o{{"b", w.Raw(raw)}, {"a", "\x01raw:not-ours"}};
  EXPECT_EQ(w.Write(o), "{\"a\":\"\\u0001raw:not-ours\",\"b\":" + raw + "}");
}

TEST(Records, MessageJSONForm) {
  Message u;
  u.Role = "user";
  u.Content.push_back(TextPart("hi"));
  EXPECT_EQ(pelmar::base::json::Write(ToJSON(u)), R"({"role":"user","content":[{"type":"text","text":"hi"}]})");

  Message a;
  a.Role = "assistant";
  a.Text = "t";
  a.Reasoning = {{"r", "id1", "enc"}};
  a.ToolCalls = {{"c", "n", ""}};
  a.API = "anthropic";
  a.Blocks = R"([{"type":"text","text":"t"}])";
  Message t;
  t.Role = "tool";
  t.CallID = "c";
  t.IsError = true;
  t.Content = {Part{"image", "", "image/png", "AAA"}};
  // Each record goes to JSON, back, and to JSON again, and the two texts must match. A field lost
  // in reading shows up here; one that is never written would not, which the exact text below
  // covers for the assistant record.
  for (const Message& m : {u, a, t}) {
    std::string text = pelmar::base::json::Write(ToJSON(m));
    Message back;
    ASSERT_TRUE(FromJSON(bj::parse(text), back).ok()) << text;
    EXPECT_EQ(pelmar::base::json::Write(ToJSON(back)), text);
  }
  EXPECT_EQ(
      pelmar::base::json::Write(ToJSON(a)),
      R"({"role":"assistant","text":"t","reasoning":[{"text":"r","id":"id1","encrypted":"enc"}],)"
      R"("toolCalls":[{"id":"c","name":"n","args":""}],"api":"anthropic","blocks":[{"type":"text","text":"t"}]})");
  Message bad;
  // A content that is plain text is an error, whereas names in another case and unknown members
  // are accepted.
  EXPECT_FALSE(FromJSON(bj::parse(R"({"role":"user","content":"text"})"), bad).ok());
  EXPECT_TRUE(FromJSON(bj::parse(R"({"ROLE":"user","Text":"x","unknown":1})"), bad).ok());
  EXPECT_EQ(bad.Role, "user");
}

class AddressTest : public testing::FakeProvider {};

// The joined address keeps what the base gives: no second "/v1".
TEST_F(AddressTest, BaseAddressJoining) {
  struct Case {
    std::string api, suffix, path;
  } cases[] = {
      {"chat", "/v1/", "/v1/chat/completions"}, {"chat", "", "/chat/completions"},
      {"responses", "/v1//", "/v1/responses"},  {"anthropic", "", "/v1/messages"},
      {"anthropic", "/v1", "/v1/messages"},
  };
  for (const auto& tc : cases) {
    // Clears the requests of the previous case, so that at(0) below is the one just sent.
    fake.Reset();
    // The endpoint brings its own address, so call() does not put in the one from baseFor.
    auto c = call(tc.api, userSays("hi"), testing::fastOptions(), base::Context::Background(),
                  Endpoint{fake.URL() + tc.suffix, "", {}});
    ASSERT_FALSE(c.err) << c.errText();
    EXPECT_EQ(fake.Requests().at(0).path, tc.path) << tc.api << " " << tc.suffix;
  }
}

TEST(Records, NewPicksTheDialect) {
  // Each dialect has its own missing-marker text, which tells them apart.
  struct Case {
    std::string api, stream, err;
  } cases[] = {{"anthropic", "data: {}\n\n", "stream disconnected: no stop_reason"},
               {"responses", "data: {}\n\n", "stream disconnected: no response.completed"},
               {"", "data: {}\n\n", "stream disconnected: no finish_reason"},
               {"other", "data: {}\n\n", "stream disconnected: no finish_reason"}};
  fakellm::Server fake;
  testing::noProxyForLoopback();
  ASSERT_TRUE(fake.Start().ok());
  for (const auto& tc : cases) {
    // An answer with no steps, no stop reason and no "[DONE]": the stream opens and ends normally,
    // and the decoder has to notice what is missing.
    ASSERT_TRUE(fake.Queue(R"({"steps":[],"omit_stop":true,"omit_done":true})").ok());
    // The anthropic dialect adds "/v1" itself; the others expect it in the base address.
    auto client = New(tc.api, Endpoint{fake.URL() + (tc.api == "anthropic" ? "" : "/v1"), "", {}});
    Request r;
    r.Model = "m";
    // No options are set on this context, so the default transport options apply here, not those
    // of fastOptions.
    auto [res, err] = client->Stream(base::Context::Background(), r, [](const Event&) {});
    ASSERT_TRUE(err) << tc.api;
    EXPECT_EQ(err->Message(), tc.err) << tc.api;
  }
}

}  // namespace
}  // namespace hoxel::llm
