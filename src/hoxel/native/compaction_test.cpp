// Compaction of a session's context: sizes and shrinking, dropping the
// oldest messages within a budget, and automatic and asked-for compaction.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/complete.h"
#include "hoxel/native/context_fixture.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/prompt.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

namespace fs = std::filesystem;
namespace json = pelmar::base::json;
using pelmar::testkit::WriteFile;

using namespace context_testing;

// --- compaction ---

llm::Message msgOf(const std::string& role, const std::string& text) {
  // Assistant text goes into Message.Text and other roles' text into a Content part, so the tests
  // reach both places where sizes are counted and texts are cut.
  llm::Message m;
  m.Role = role;
  if (role == "assistant")
    m.Text = text;
  else
    m.Content.push_back(llm::TextPart(text));
  return m;
}

TEST(Compaction, SizesAndShrinking) {
  llm::Message m = msgOf("assistant", std::string(10, 'a'));
  m.Content = {llm::Part{"image", "", "image/png", "data"}, llm::TextPart(std::string(20, 't'))};
  m.Reasoning.push_back(llm::Thought{"think", "id", "sig1234"});
  m.ToolCalls.push_back(llm::ToolCall{"c1", "read", "{\"a\":}"});
  // In order: the text, the flat image size, the text part, the reasoning as 5 + 7, and the tool
  // call as name 4 plus arguments 6. Ids and the image data add nothing. The sum is 5052.
  EXPECT_EQ(msgSize(m), 10 + 5000 + 20 + 12 + 10);
  // Scale 0 falls back to 0.5: 5055 bytes give 2527.5, and the fraction is dropped just as the
  // integer division drops it.
  EXPECT_EQ(estimate("sys", {m}, 0), (3 + 5052) / 2);
  EXPECT_EQ(estimate("sys", {m}, 2), 2 * 5055);

  auto [shrunk, changed] = shrinkMsg(m);
  EXPECT_TRUE(changed);
  EXPECT_TRUE(shrunk.Reasoning.empty());
  EXPECT_EQ(shrunk.Content[0].Type, "text");
  EXPECT_EQ(shrunk.Content[0].Text, "[image left out]");
  // The 3000 bytes lie between the limit for tool results, 2000, and the 8000 of other roles, so
  // this is cut only because of its role.
  llm::Message tool = msgOf("tool", std::string(3000, 'r'));
  auto [t2, ch2] = shrinkMsg(tool);
  EXPECT_TRUE(ch2);
  EXPECT_NE(t2.Content[0].Text.find("characters omitted"), std::string::npos);
  // The slack over 2000 leaves room for the marker that stands for the omitted middle.
  EXPECT_LT(t2.Content[0].Text.size(), 2100u);
  llm::Message args = msgOf("assistant", "");
  args.ToolCalls.push_back(llm::ToolCall{"c2", "write", std::string(2500, 'x')});
  EXPECT_EQ(shrinkMsg(args).first.ToolCalls[0].Args, R"({"omitted":"2500 characters of arguments left out"})");
  // Exactly 8000 bytes is still within the limit; only a longer text is cut.
  EXPECT_FALSE(shrinkMsg(msgOf("user", std::string(8000, 'u'))).second);

  // The last four messages are never shrunk; fewer than three are never left out.
  std::vector<llm::Message> four(4, tool);
  // Each of these would be cut by shrinkMsg, but all four fall within the spared tail, and budget
  // 0 switches off leaving messages out.
  EXPECT_FALSE(shrinkForSummary(four, 0, 1).second);
  std::vector<llm::Message> two{msgOf("user", std::string(5000, 'u')), msgOf("assistant", std::string(5000, 'a'))};
  // The size is far above the budget of 10, yet two messages leave no middle to remove.
  EXPECT_FALSE(shrinkForSummary(two, 10, 1).second);

  // At scale 1 the first message counts 100, each middle one 1000 and the last 10, so five roles
  // make 3110. Budget 500 needs all three middle ones gone (110 remain). Budget 1500 is met after
  // two (1110 remain), unless the next message is a tool result, which then goes too.
  struct {
    std::vector<std::string> roles;
    int64_t budget;
    size_t left;                    // messages left out after the first
    std::vector<std::string> kept;  // roles after the first
  } cases[] = {
      {{"user", "assistant", "tool", "assistant", "user"}, 500, 3, {"user"}},
      {{"user", "assistant", "tool", "assistant", "user"}, 1500, 2, {"assistant", "user"}},
      {{"user", "assistant", "tool", "tool", "user"}, 1500, 3, {"user"}},  // the tail never starts with a tool result
      {{"user", "assistant", "user"}, 100000, 0, {"assistant", "user"}},
  };
  for (const auto& c : cases) {
    std::vector<llm::Message> ms{msgOf(c.roles[0], std::string(100, 'q'))};
    for (size_t i = 1; i + 1 < c.roles.size(); ++i) ms.push_back(msgOf(c.roles[i], std::string(1000, 'm')));
    ms.push_back(msgOf(c.roles.back(), std::string(10, 'z')));
    auto [out, ch] = shrinkForSummary(ms, c.budget, 1);
    std::vector<std::string> kept;
    for (size_t i = 1; i < out.size(); ++i) kept.push_back(out[i].Role);
    EXPECT_EQ(kept, c.kept) << c.budget;
    // No text here is long enough to be cut, so changed can only come from messages being left
    // out.
    EXPECT_EQ(ch, c.left > 0);
    if (c.left > 0) {
      // The note is the last part of the first message, behind the original text, which stays
      // whole.
      EXPECT_EQ(out[0].Content.back().Text,
                base::Format("[%d messages after this one were left out here to keep this summary request within the "
                             "context window.]",
                             static_cast<int64_t>(c.left)));
      EXPECT_EQ(out[0].Content.front().Text, std::string(100, 'q'));
    }
  }
  // A first message that is not the user's gives way to a note of its own.
  std::vector<llm::Message> ms{msgOf("assistant", "a"), msgOf("assistant", std::string(1000, 'm')), msgOf("user", "z")};
  // The sizes 1, 1000 and 1 make 1002. Leaving out the middle message brings that to 2, within the
  // budget of 10, so the result is the note and the last message.
  auto [out, ch] = shrinkForSummary(ms, 10, 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Role, "user");
  ASSERT_EQ(out[0].Content.size(), 1u);
  EXPECT_EQ(out[0].Content[0].Text.rfind("[1 messages after this one", 0), 0u);
}

TEST(Compaction, DropOldestKeepsTheNewestWithinBudget) {
  std::vector<llm::Message> ms{
      msgOf("user", std::string(kSummaryOpening) + "the old summary"),
      msgOf("assistant", std::string(100, 'a')),
      msgOf("tool", std::string(100, 't')),
      msgOf("user", "later ask"),
      msgOf("user", "<system-reminder>Context usage</system-reminder>"),
      msgOf("assistant", std::string(100, 'b')),
      msgOf("tool", std::string(100, 'u')),
      msgOf("assistant", std::string(50, 'c')),
  };
  // From the end, 50 and 100 make 150, and the next 100 would go past 160, so two messages fit.
  // The older of the two is a tool result, which lowers K to 1 and leaves 7 of the 8 dropped.
  auto [K, text] = dropOldest(ms, 160, "model API 400: bad", 1);
  EXPECT_EQ(K, 1);  // the tool result that would lead the tail is dropped too
  EXPECT_EQ(text.rfind("Summarizing the earlier part of this conversation failed (model API 400: bad), so its oldest 7 "
                       "messages were dropped without a summary.",
                       0),
            0u);
  // The opening of the old summary is gone from the first quote. The last quote is "later ask"
  // because the newer user message is a system reminder.
  at(text,
     "\n\nThe first message of the dropped part (the original request, or the summary of what came before it):\n"
     "the old summary\n\nThe last user message in the dropped part:\nlater ask");
  EXPECT_EQ(text.find("<system-reminder>"), std::string::npos);
  EXPECT_EQ(dropOldest(ms, 10, "e", 1).first, 0);      // smaller than the newest message
  EXPECT_EQ(dropOldest(ms, 100000, "e", 1).first, 7);  // the first message is never counted
  // Line breaks are folded into one line, which is cut to 300 and ends in an ellipsis. size()
  // counts bytes, so the ellipsis is measured the same way instead of as 1.
  EXPECT_EQ(errText(base::Other("line one\n  line two " + std::string(400, 'x'))).size(),
            300 + std::string("…").size());
}

// Runs the engine against a fake model with a window of 200000, for which the tests below find the
// compaction point at 180000. Tests queue the model's answers in the order in which the requests
// will come.
class Compacting : public Engine {
 protected:
  void SetUp() override {
    Engine::SetUp();
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() +
              R"(","models":[{"id":"test-model","window":200000}]}]})";
  }
  // Scripts an answer that calls a tool and reports the given input size. The tool call forces
  // another model call in the same turn, and the check for automatic compaction comes before that
  // call.
  static std::string toolWithInput(int64_t input) {
    return base::Format(R"({"steps":[{"tool":{"id":"c1","name":"nosuch","args":["{}"]}},)"
                        R"({"usage":{"prompt_tokens":%d,"completion_tokens":5}}]})",
                        input);
  }
  // The compaction card's last update.
  std::optional<acp::SessionNotification> compactCard() {
    std::optional<acp::SessionNotification> last;
    for (auto& n : rec.of("tool_call_update"))
      if (n.update.ToolCallId().starts_with("compact-")) last = n;
    return last;
  }
  // Counts compact entries in the session's file, which shows what was stored rather than what was
  // displayed.
  size_t compactLines(const std::string& sid) {
    size_t n = 0;
    for (auto& l : fileLines(sid)) n += l.at("t") == "compact";
    return n;
  }
  std::string notices() {
    std::string all;
    for (auto& n : rec.of("session_info_update", "notice"))
      all += std::string(n.update.HoxelMeta()->at("notice").as_string()) + "\n";
    return all;
  }
  // Makes the fake refuse a request; the error then reads "model API 400: bad request" in the
  // texts checked below.
  const std::string kFail = R"({"status":400,"body":{"error":{"message":"bad request"}}})";
};

TEST_F(Compacting, AutomaticallyAtTheCompactionPointBeforeTheNextCall) {
  const std::string sid = newSession();
  // Exactly the compaction point, which already triggers.
  ASSERT_TRUE(fake.Queue(toolWithInput(180000)).ok());
  ASSERT_TRUE(
      fake.Queue(R"({"steps":[{"text":"the summary"},{"usage":{"prompt_tokens":9,"completion_tokens":300}}]})").ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"done"}]})").ok());
  auto r = client->Prompt(ctx, prompt(sid, "go", "m-1"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto reqs = fake.Requests();
  // The tool call, the summary request and the call that carries on the turn.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(lastUserText(reqs[1]).rfind("Summarize the conversation so far", 0), 0u);
  // The summary request keeps the session's system prompt; its instruction travels as the last
  // user message.
  EXPECT_EQ(systemOf(reqs[1]), systemOf(reqs[0]));
  // The next call starts from the summary alone.
  auto next = json::Parse(reqs[2].body);
  // Index 1 is the first message after the system prompt.
  const std::string firstUser = pelmar::base::json::Write(next->at("messages").as_array().at(1));
  at(firstUser, "This session is being continued from an earlier conversation that ran out of context.");
  at(firstUser, "the summary");
  // The earlier tool call is no longer sent, so the summary really replaced the old messages.
  EXPECT_EQ(reqs[2].body.find("nosuch"), std::string::npos);
  ASSERT_EQ(compactLines(sid), 1u);
  // The answer follows the compact entry in the file, so the turn went on after compacting.
  EXPECT_EQ(fileLines(sid).back().at("msg").at("text"), "done");
  auto card = compactCard();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->update.Str("status"), "completed");
  const bj::object& c = card->update.HoxelMeta()->at("compact").as_object();
  // The size before is the input reported by the first answer, the size after is the summary's
  // output count.
  EXPECT_EQ(c.at("preTokens"), 180000);
  EXPECT_EQ(c.at("postTokens"), 300);
  EXPECT_EQ(c.at("contextWindow"), 200000);
  bool opened = false;
  for (auto& n : rec.of("tool_call"))
    opened = opened || (n.update.Str("title") == "Compacting context" && n.update.Str("kind") == "think");
  EXPECT_TRUE(opened);

  // One token below the point: no compaction.
  const std::string other = newSession();
  // Clears the earlier requests, so the count below covers this session alone.
  fake.Reset();
  ASSERT_TRUE(fake.Queue(toolWithInput(179999)).ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"done"}]})").ok());
  ASSERT_TRUE(client->Prompt(ctx, prompt(other, "go")).ok());
  reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(lastUserText(reqs[1]).find("Summarize"), std::string::npos);
  EXPECT_EQ(compactLines(other), 0u);
}

TEST_F(Compacting, AutomaticFallsBackToDroppingTheOldestWhenBothAttemptsFail) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(toolWithInput(180000)).ok());
  // Two refusals, one for each summary attempt; the third request after the tool call is the
  // continued turn.
  ASSERT_TRUE(fake.Queue(kFail).ok());
  ASSERT_TRUE(fake.Queue(kFail).ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"done"}]})").ok());
  // Longer than the 16000 bytes the first message may keep in the smaller request, so its text
  // gets cut there.
  auto r = client->Prompt(ctx, prompt(sid, "go " + std::string(20000, 'x')));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  // The second attempt left the middle out and cut the first message.
  EXPECT_LT(reqs[2].body.size(), reqs[1].body.size());
  // The context has only three messages, all within the four that are not shrunk one by one. The
  // smaller body therefore comes from the step that leaves messages out above the budget.
  at(reqs[2].body, "messages after this one were left out here");
  auto card = compactCard();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->update.Str("status"), "failed");
  // Of the three messages, the first is never kept; the assistant's call and its tool result fit
  // the budget, which gives 1 dropped and 2 kept.
  const std::string msg = base::Format(shown("Compacting the context failed (%s). Fell back to dropping the oldest %d "
                                             "messages without a summary, keeping the original request and the latest "
                                             "%d; carrying on."),
                                       "model API 400: bad request", 1, 2);
  // Both sides are written as JSON, so quotes and other escaped characters match.
  at(pelmar::base::json::Write(card->update.Raw().at("content")), pelmar::base::json::Write(bj::value(msg)));
  EXPECT_EQ(card->update.HoxelMeta()->at("compact").at("preTokens"), 180000);
  // Without a summary there is no output count to report as the new size.
  EXPECT_FALSE(card->update.HoxelMeta()->at("compact").as_object().contains("postTokens"));
  at(notices(), msg);
  // The next call sees the fallback text as the summary, then the kept messages.
  auto next = json::Parse(reqs[3].body)->at("messages").as_array();
  // The system prompt, the fallback text and the two kept messages.
  ASSERT_EQ(next.size(), 1u + 1u + 2u);
  const std::string first = pelmar::base::json::Write(next.at(1));
  at(first,
     "Summarizing the earlier part of this conversation failed (model API 400: bad request), so its oldest 1 "
     "messages were dropped without a summary.");
  at(first, "The first message of the dropped part");
  EXPECT_EQ(next.at(2).at("role"), "assistant");
  EXPECT_EQ(next.at(3).at("role"), "tool");
  auto lines = fileLines(sid);
  ASSERT_EQ(compactLines(sid), 1u);
  for (auto& l : lines)
    if (l.at("t") == "compact") {
      // The number of kept messages is stored with the entry, as the context is rebuilt from it.
      EXPECT_EQ(l.at("keep"), 2);
    }
}

TEST_F(Compacting, CompactCommandFailsWithoutAnEntryOrSucceedsOnTheSecondAttempt) {
  const std::string sid = newSession();
  // 150000 lies below the compaction point, so only the command can start a compaction here.
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"ok"},{"usage":{"prompt_tokens":150000,"completion_tokens":5}}]})").ok());
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "go " + std::string(20000, 'x'))).ok());
  fake.Reset();
  ASSERT_TRUE(fake.Queue(kFail).ok());
  ASSERT_TRUE(fake.Queue(kFail).ok());
  auto r = client->Prompt(ctx, prompt(sid, "/compact", "m-c"));
  ASSERT_FALSE(r.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(r.error());
  ASSERT_TRUE(e);
  // The JSON-RPC code for an internal error; the readable reason is in the data.
  EXPECT_EQ(e->code, -32603);
  EXPECT_EQ(pelmar::base::json::Write(*e->data), R"({"message":"compact context: model API 400: bad request"})");
  EXPECT_EQ(fake.Requests().size(), 2u);
  // A failed command leaves the stored conversation as it was, and there is no fallback to
  // dropping messages.
  EXPECT_EQ(compactLines(sid), 0u);
  EXPECT_EQ(compactCard()->update.Str("status"), "failed");

  // The first attempt fails, the smaller second one works; a configured
  // small model summarizes.
  {
    // The configuration changes between two prompts of the same session, and the next compaction
    // already uses the small model.
    std::lock_guard l(cfgMu);
    cfgJSON = R"({"smallModel":"fake/small","providers":[{"id":"fake","baseUrl":")" + fake.URL() +
              R"(","models":[{"id":"test-model","window":200000},{"id":"small","window":200000}]}]})";
  }
  fake.Reset();
  // An answer of white space only counts as a failed attempt, though the request itself succeeded.
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":" \n "}]})").ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"short summary"}]})").ok());
  auto ok = client->Prompt(ctx, prompt(sid, "/compact keep the test names", "m-d"));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->stopReason, "end_turn");
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The text after the command reaches the model at the very end of the instruction, on the second
  // attempt too.
  EXPECT_TRUE(lastUserText(reqs[1]).ends_with("\n\nAdditional instructions from the user: keep the test names"));
  at(notices(), base::Format(shown("Compacting the context: the first summary attempt failed (%s); it worked after "
                                   "leaving out large tool results and images."),
                             "compaction returned an empty summary"));
  // Both attempts go to the small model; the retry does not switch to the session's own.
  for (const auto& q : reqs) EXPECT_EQ(json::Parse(q.body)->at("model"), "small");
  EXPECT_EQ(compactCard()->update.Str("status"), "completed");
  auto lines = fileLines(sid);
  ASSERT_EQ(compactLines(sid), 1u);
  EXPECT_EQ(lines.back().at("t"), "compact");
  EXPECT_EQ(lines.back().at("summary"), "short summary");
  // The prompt with the command is stored just before the compact entry.
  EXPECT_EQ(lines[lines.size() - 2].at("id"), "m-d");
}

TEST_F(Compacting, CancelledWhileSummarizingAppendsNothing) {
  const std::string sid = newSession();
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "go")).ok());
  // The stream sends a piece of text and then hangs, so the summary is under way but never
  // finishes.
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"par"},{"stall":true}]})").ok());
  // Prompt returns only when the turn ends, so it runs on another thread while this one cancels.
  auto running = std::async(std::launch::async, [&] { return client->Prompt(ctx, prompt(sid, "/compact")); });
  // The first request belongs to the earlier prompt. Waiting for the second makes sure the cancel
  // arrives during the summary request, not before it.
  ASSERT_TRUE(Eventually([&] { return fake.Requests().size() == 2; }));
  ASSERT_TRUE(client->Cancel(acp::CancelNotification{{}, sid}).ok());
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // A cancelled turn is a normal answer with its own stop reason, not an error.
  EXPECT_EQ(r->stopReason, "cancelled");
  EXPECT_EQ(compactCard()->update.Str("status"), "failed");
  // The partial text "par" must not be stored as a summary.
  EXPECT_EQ(compactLines(sid), 0u);
}

}  // namespace
}  // namespace hoxel::native
