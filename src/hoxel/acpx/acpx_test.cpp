/*
 * Checks the token estimate, the fork marker and the JSON shapes of the extension records. The
 * meter is fed streamed characters or exact counts per key and read back as one total, with a
 * manual clock standing in for time. The fork and record cases go through parsing or encoding and
 * compare the result with literal JSON, so a renamed key, a changed key order or a newly written
 * empty member shows up here as a failure.
 */
#include "hoxel/acpx/acpx.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/json.h"

namespace hoxel::acpx {
namespace {

namespace bjson = pelmar::base::json;
using namespace std::chrono_literals;

TEST(TokenMeter, EstimatesFromCharactersAndExactCounts) {
  TokenMeter m;
  m.Chars("m1", 10);
  m.Chars("m2", 3);
  // Four characters make a token, rounded up: 10 give 3 and 3 give 1, so 4 in all. An exact count
  // then replaces its key's estimate instead of adding to it: 7 + 1 = 8.
  EXPECT_EQ(m.Total(), 4);
  m.Exact("m1", 7);
  EXPECT_EQ(m.Total(), 8);
  m.Chars("m3", 0);  // a new key with nothing streamed counts 0
  EXPECT_EQ(m.Total(), 8);
  m.Exact("only-exact", 5);
  EXPECT_EQ(m.Total(), 13);
  m.Reset();
  EXPECT_EQ(m.Total(), 0);
}

TEST(TokenMeter, DueAtMostEvery400ms) {
  pelmar::base::ManualClock clock;
  TokenMeter m(&clock);
  EXPECT_TRUE(m.Due());
  clock.Advance(100ms);
  EXPECT_FALSE(m.Due());
  clock.Advance(299ms);
  // 399 ms have passed since the first true. The false answer at 100 ms must not restart the
  // interval, or the call at 400 ms would be false too.
  EXPECT_FALSE(m.Due());
  clock.Advance(1ms);  // 400 ms after the first true
  EXPECT_TRUE(m.Due());
  EXPECT_FALSE(m.Due());
  m.Reset();
  EXPECT_TRUE(m.Due());
}

TEST(TokenMeter, CountsFromManyThreads) {
  TokenMeter m;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 1000; i++) m.Chars("k" + std::to_string(t), 4);
    });
  for (auto& t : ts) t.join();
  // Each key gets 1000 × 4 characters, which is 1000 tokens, times 8 threads. A lost update would
  // lower the total.
  EXPECT_EQ(m.Total(), 8000);
}

TEST(PendingFork, ReadsOnlyAnObjectUnderHoxel) {
  struct Case {
    const char* meta;
    bool some;
    const char* from;
  };
  // An empty fork object still counts as a fork, with an empty from, while a from of the wrong
  // type discards the whole fork. Unknown keys such as "later" do no harm.
  const Case cases[] = {
      {R"({})", false, ""},
      {R"({"hoxel":"x"})", false, ""},
      {R"({"hoxel":{}})", false, ""},
      {R"({"hoxel":{"fork":null}})", false, ""},
      {R"({"hoxel":{"fork":5}})", false, ""},
      {R"({"hoxel":{"fork":"s1"}})", false, ""},
      {R"({"hoxel":{"fork":{"from":7}}})", false, ""},
      {R"({"hoxel":{"fork":{}}})", true, ""},
      {R"({"hoxel":{"fork":{"from":"s1","at":"m4","later":true}}})", true, "s1"},
  };
  for (const Case& c : cases) {
    auto v = bjson::Parse(c.meta);
    ASSERT_TRUE(v.ok());
    auto f = GetPendingFork(v->get_object());
    EXPECT_EQ(f.has_value(), c.some) << c.meta;
    if (f) {
      EXPECT_EQ(f->from, c.from) << c.meta;
    }
  }
  // Read from a session request's own _meta.
  auto req = acp::DecodeParams<acp::NewSessionRequest>(
      *bjson::Parse(R"({"cwd":"/","mcpServers":[],"_meta":{"hoxel":{"fork":{"from":"a","at":"b"}}}})"));
  ASSERT_TRUE(req.ok());
  auto f = GetPendingFork(*req);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->at, "b");
}

TEST(Records, OmitWhenEmptyAndAlwaysWritten) {
  struct Case {
    bj::value got;
    const char* want;
  };
  AskRequest ask;
  ask.sessionId = "s";
  ask.questions = {AskQuestion{{}, "q1", "", "Which?", {AskOption{{}, "A", ""}}, false, false, true}};
  RewindResponse rewind;
  rewind.sessionId = "s2";
  // A fork that is set but empty is written as {}, unlike nullopt, which leaves the key out.
  rewind.fork = PendingFork{};
  SteerRequest steer;
  steer.sessionId = "s";
  steer.prompt = {acp::ContentBlock::Text("go")};
  const Case cases[] = {
      {acp::Encode(ask),
       R"({"sessionId":"s","questions":[{"id":"q1","question":"Which?","options":[{"label":"A"}],"secret":true}]})"},
      {acp::Encode(AskResponse{}), R"({})"},
      {acp::Encode(rewind), R"({"sessionId":"s2","fork":{}})"},
      {acp::Encode(RewindResponse{{}, "s3", std::nullopt}), R"({"sessionId":"s3"})"},
      {acp::Encode(steer), R"({"sessionId":"s","prompt":[{"type":"text","text":"go"}]})"},
      {acp::Encode(WithdrawResponse{}), R"({"withdrawn":[]})"},
      {acp::Encode(Tokens{{}, "m", 0, 5, 0, 0}), R"({"model":"m","output":5})"},
  };
  for (const Case& c : cases) EXPECT_EQ(bjson::Write(c.got), c.want);

  // Lists written as null read as empty; unknown keys are ignored by readers.
  auto w = acp::DecodeParams<WithdrawRequest>(*bjson::Parse(R"({"sessionId":"s","messageIds":null,"x":1})"));
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->messageIds.empty());
  // An answer with cancelled false and no answers is an answer with no choices.
  auto a = acp::DecodeParams<AskResponse>(*bjson::Parse(R"({"cancelled":false})"));
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->cancelled);
  EXPECT_TRUE(a->answers.empty());
}

}  // namespace
}  // namespace hoxel::acpx
