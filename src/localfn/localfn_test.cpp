/*
 * Checks the error values and the two runtimes without a script engine or a browser. Wrapped
 * errors must still match by identity, and the text of an ended session must come back out of its
 * error. The null runtime must refuse, while the fake passes on preset events and records what it
 * was called with.
 */
#include "localfn/localfn.h"

#include <gtest/gtest.h>

#include "localfn/fake.h"
#include "localfn/null.h"

namespace pelmar::localfn {
namespace {

TEST(Sentinels, AreKnownThroughWrapping) {
  base::Error wrapped = base::Error::Wrap("browser: ", ErrNoAgentSession());
  EXPECT_TRUE(base::Is(wrapped, ErrNoAgentSession()));
  EXPECT_FALSE(base::Is(wrapped, ErrNoToolCalls()));
  EXPECT_EQ(ErrNoToolCalls().Message(), "no tool calls");
  // The same text is not the same error.
  EXPECT_FALSE(base::Is(base::Unsupported("no agent session"), ErrNoAgentSession()));
}

TEST(SessionEnded, TextAndCause) {
  base::Error plain = SessionEnded("all done");
  EXPECT_EQ(plain.Message(), "the local agent ended: all done");
  EXPECT_EQ(SessionEndedText(plain), "all done");
  // With a cause, message and kind are the cause's, and the agent's text is reachable only through
  // SessionEndedText.
  base::Error failed = SessionEnded("half way", base::IOError("pipe closed"));
  EXPECT_EQ(failed.Message(), "pipe closed");
  EXPECT_TRUE(base::Is(failed, base::Kind::kIO));
  EXPECT_EQ(SessionEndedText(failed), "half way");
  // nullopt tells an ordinary failure from an ended session.
  EXPECT_EQ(SessionEndedText(base::IOError("pipe closed")), std::nullopt);
}

TEST(Runtimes, NullRefusesAndFakeRecords) {
  auto null = NewNullRuntime();
  Host h;
  h.WorkDir = "/tmp/p";
  auto r = null->Run(base::Context::Background(), "geo.check", Value(), nullptr, h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), base::Kind::kUnsupported);
  EXPECT_FALSE(null->List("/tmp/p").ok());

  FakeRuntime fake;
  fake.events = {{"log", boost::json::object{{"level", "info"}, {"message", "hi"}}}};
  fake.result = Value(42);
  std::vector<std::string> seen;
  auto got = fake.RunCode(
      base::Context::Background(), "geo.check", "export function check() {}", Value("in"),
      [&](const Event& e) { seen.push_back(e.Type); }, h);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, Value(42));
  EXPECT_EQ(seen, (std::vector<std::string>{"log"}));
  // ASSERT, not EXPECT: calls[0] below needs an element to exist.
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].host.WorkDir, "/tmp/p");
  EXPECT_EQ(fake.calls[0].script, "export function check() {}");
}

}  // namespace
}  // namespace pelmar::localfn
