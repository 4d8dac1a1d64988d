/*
 * Checks the conversions by comparing exact text: events are encoded to their log lines and
 * matched against literal JSON, so a change in key order, numbering or omitted fields shows up as
 * a failure. The first test goes through ChatFiles and real files in a temporary folder, the
 * second feeds a table of messages straight to legacyEvents, and the third builds events by hand
 * for historyText. The helpers parse and lines turn literals into values and events back into
 * text.
 */
#include "assistant/chats/legacy.h"

#include <gtest/gtest.h>
#include <filesystem>

#include "base/json.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant {
namespace {

namespace fs = std::filesystem;

// Calls value() without checking first, so it is meant for literals known to be valid JSON.
bj::value parse(std::string_view text) { return base::json::Parse(text).value(); }

// The events as their lines, one per line.
std::string lines(const std::vector<chatlog::Event>& events) {
  std::string out;
  for (const auto& e : events) out += chatlog::EncodeLine(e) + "\n";
  return out;
}

TEST(Legacy, OpeningAnOldChatWritesItsLogOnce) {
  testkit::TempDir data;
  ChatFiles::Options o;
  o.Dir = data / "workspaces/demo/chats";
  ChatFiles files(o);
  // Neither message has an id or metadata, so the expected log shows both fallbacks: the id
  // "legacy-0" from the index, and ts 1000 on all four events. The second line's own timestamp,
  // 1001, does not appear, since legacyEvents looks only at metadata.startedAt.
  const std::string chat =
      R"({"type":"meta","timestamp":1000,"title":"old"})"
      "\n"
      R"({"type":"message","timestamp":1000,"message":{"role":"user","parts":[{"type":"text","text":"hi"}]}})"
      "\n"
      R"({"type":"message","timestamp":1001,"message":{"role":"assistant","parts":[{"type":"text","text":"hello"}]}})"
      "\n";
  data.Write("workspaces/demo/chats/old.jsonl", chat);

  // A null lookup is enough here because the chat has no file parts.
  ASSERT_TRUE(ensureEventsFile(files, "old", nullptr).ok());
  auto events = chatlog::ReadFile(files.EventsPath("old"));
  ASSERT_TRUE(events.ok());
  EXPECT_EQ(
      lines(*events),
      R"({"seq":1,"ts":1000,"kind":"user","messageId":"legacy-0","content":[{"type":"text","text":"hi"}]})"
      "\n"
      R"({"seq":2,"ts":1000,"kind":"turn_start","messageId":"legacy-0"})"
      "\n"
      R"({"seq":3,"ts":1000,"kind":"update","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello"}}})"
      "\n"
      R"({"seq":4,"ts":1000,"kind":"turn_end","messageId":"legacy-0","stopReason":"end_turn"})"
      "\n");
  // The conversion must leave the old chat file byte for byte as it was.
  EXPECT_EQ(testkit::ReadFile(files.ChatPath("old")), chat);

  // A log that exists is never made again.
  testkit::WriteFile(files.EventsPath("old"), "");
  // The log was just emptied, so this shows that its existence decides, not its content: an empty
  // log stays empty instead of being filled again.
  ASSERT_TRUE(ensureEventsFile(files, "old", nullptr).ok());
  EXPECT_EQ(testkit::ReadFile(files.EventsPath("old")), "");

  // A chat without messages, or one that does not load, gets no log.
  data.Write("workspaces/demo/chats/new.jsonl", R"({"type":"meta","timestamp":1})"
                                                "\n");
  // Both calls must succeed although nothing is written. "new" loads but holds no message, while
  // "gone" has no chat file at all.
  ASSERT_TRUE(ensureEventsFile(files, "new", nullptr).ok());
  ASSERT_TRUE(ensureEventsFile(files, "gone", nullptr).ok());
  EXPECT_FALSE(fs::exists(files.EventsPath("new")));
  EXPECT_FALSE(fs::exists(files.EventsPath("gone")));
}

TEST(Legacy, ConvertsMessages) {
  testkit::TempDir dir;
  dir.Write("up.png", "PNG!");
  // Without an extension there is nothing to derive a type from, so the expected block has an
  // empty mimeType unless the part names its own.
  dir.Write("noext", "abc");
  const UploadLookup lookup = [&](std::string_view name) -> std::string {
    if (name == "a.png") return dir / "up.png";
    if (name == "plain") return dir / "noext";
    // This path is returned but no such file is created, so the read fails. That is a different
    // route to the placeholder from the empty string below, which stands for a name the lookup
    // refuses.
    if (name == "gone.png") return dir / "gone.png";
    return "";
  };
  // Each case gives one chat as JSON messages in order, and the complete log text expected from
  // it.
  struct Case {
    const char* name;
    std::vector<std::string_view> in;
    std::string want;
  };
  // In the first case the blank user message produces no event but still moves the time from 50 to
  // 60. The assistant's startedAt of 0 counts as unset, so its turn is stamped 60 and keeps the id
  // u1.
  const Case cases[] = {
      {"blank user message: the turn keeps the earlier id",
       {R"({"id":"u1","role":"user","parts":[{"type":"text","text":"a"}],"metadata":{"startedAt":50}})",
        R"({"role":"user","parts":[{"type":"text","text":" \n "}],"metadata":{"startedAt":60}})",
        R"({"role":"assistant","metadata":{"startedAt":0}})"},
       R"({"seq":1,"ts":50,"kind":"user","messageId":"u1","content":[{"type":"text","text":"a"}]})"
       "\n"
       R"({"seq":2,"ts":60,"kind":"turn_start","messageId":"u1"})"
       "\n"
       R"({"seq":3,"ts":60,"kind":"turn_end","messageId":"u1","stopReason":"end_turn"})"
       "\n"},
      {"assistant first: empty id; aborted keeps its error and stats",
       {R"({"role":"assistant","parts":[{"type":"reasoning","text":"hm"},{"type":"text","text":""},{"type":"step"}],)"
        R"("metadata":{"aborted":true,"error":"boom","stats":{"durationMs":7,"outputTokens":3}}})"},
       R"({"seq":1,"ts":9,"kind":"turn_start"})"
       "\n"
       R"({"seq":2,"ts":9,"kind":"update","update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}}})"
       "\n"
       R"({"seq":3,"ts":9,"kind":"turn_end","stopReason":"cancelled","durationMs":7,"outputTokens":3,"error":"boom"})"
       "\n"},
      {"unreadable messages and other roles produce nothing but take their place",
       {R"("text")", R"({"role":"user","parts":"x"})", R"({"role":"system","parts":[{"type":"text","text":"s"}]})",
        R"({"role":"user","parts":[{"type":"text","text":"q"}]})"},
       R"({"seq":1,"ts":9,"kind":"user","messageId":"legacy-3","content":[{"type":"text","text":"q"}]})"
       "\n"},
      {"files: uploads inline, anything else the image text",
       {R"({"id":"u","role":"user","parts":[)"
        R"({"type":"file","url":"/_velmont/uploads/a.png"},)"
        R"({"type":"file","url":"/_velmont/uploads/plain","mediaType":"image/webp"},)"
        R"({"type":"file","url":"/_velmont/uploads/plain"},)"
        R"({"type":"file","url":"/_velmont/uploads/gone.png"},)"
        R"({"type":"file","url":"/elsewhere/a.png"},)"
        R"({"type":"file","url":"/_velmont/uploads/other.png"}]})"},
       R"({"seq":1,"ts":9,"kind":"user","messageId":"u","content":[)"
       R"({"type":"image","data":"UE5HIQ==","mimeType":"image/png"},)"
       R"({"type":"image","data":"YWJj","mimeType":"image/webp"},)"
       R"({"type":"image","data":"YWJj","mimeType":""},)"
       R"({"type":"text","text":"[图片]"},{"type":"text","text":"[图片]"},{"type":"text","text":"[图片]"}]})"
       "\n"},
      {"tool calls",
       {R"({"id":"r","role":"assistant","parts":[)"
        R"({"type":"dynamic-tool","toolCallId":"t1","toolName":"run","state":"output-error","input":{"cmd":"ls"}},)"
        R"({"type":"dynamic-tool","toolCallId":"t2","toolName":"read","state":"output-available","output":"text out"},)"
        R"({"type":"dynamic-tool","toolCallId":"t3","toolName":"list","output":{"n":1},"input":null},)"
        R"({"type":"dynamic-tool","toolCallId":"t4","toolName":"x","errorText":"bad","output":"ignored"}]})"},
       R"({"seq":1,"ts":9,"kind":"turn_start"})"
       "\n"
       R"({"seq":2,"ts":9,"kind":"update","update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"run","kind":"other","status":"failed","rawInput":{"cmd":"ls"}}})"
       "\n"
       R"({"seq":3,"ts":9,"kind":"update","update":{"sessionUpdate":"tool_call","toolCallId":"t2","title":"read","kind":"other","status":"completed","content":[{"type":"content","content":{"type":"text","text":"text out"}}]}})"
       "\n"
       R"({"seq":4,"ts":9,"kind":"update","update":{"sessionUpdate":"tool_call","toolCallId":"t3","title":"list","kind":"other","status":"completed","content":[{"type":"content","content":{"type":"text","text":"{\"n\":1}"}}]}})"
       "\n"
       R"({"seq":5,"ts":9,"kind":"update","update":{"sessionUpdate":"tool_call","toolCallId":"t4","title":"x","kind":"other","status":"failed","content":[{"type":"content","content":{"type":"text","text":"bad"}}]}})"
       "\n"
       R"({"seq":6,"ts":9,"kind":"turn_end","stopReason":"end_turn"})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<bj::value> in;
    for (std::string_view t : c.in) in.push_back(parse(t));
    // The 9 is createdAt, which is why cases without a startedAt expect ts 9 on every event.
    EXPECT_EQ(lines(legacyEvents(in, 9, lookup)), c.want);
  }
  // nullptr becomes a JSON null here, which must give empty text and not the word "null".
  EXPECT_EQ(legacyOutput(nullptr), "");
  EXPECT_EQ(legacyOutput(parse(R"([1,"a"])")), R"([1,"a"])");
  EXPECT_EQ(itoa(-42), "-42");
}

// Builds an event with just the field historyText reads for its kind: an array of blocks for
// "user", and the update value for anything else. The JSON for "user" must therefore be an array,
// or as_array fails.
chatlog::Event ev(std::string kind, const std::string& json) {
  chatlog::Event e;
  e.Kind = std::move(kind);
  bj::value v = parse(json);
  if (e.Kind == "user")
    e.Content.assign(v.as_array().begin(), v.as_array().end());
  else
    e.Update = std::move(v);
  return e;
}

TEST(Legacy, HistoryText) {
  // The list mixes events that print with ones that must not. The two text blocks " a" and "b "
  // are joined before trimming, giving "ab", and the image between them is passed over.
  const std::vector<chatlog::Event> events = {
      ev("user", R"([{"type":"text","text":" a"},{"type":"image","data":"x"},{"type":"text","text":"b "}])"),
      ev("update", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"b"}})"),
      ev("update", R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hidden"}})"),
      ev("update", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"c"}})"),
      ev("update", R"({"sessionUpdate":"tool_call","title":"t"})"),
      ev("update", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"d"}})"),
      ev("user", R"([{"type":"image","data":"x"}])"),  // no text: the reply goes on
      ev("update", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"e"}})"),
      ev("update", R"("not an update")"),
      ev("turn_end", "null"),
  };
  // The hidden thought does not split "b" and "c", so they read "bc". The tool line does end the
  // paragraph, so "d" opens a new one, and "e" joins it because the image-only user message leaves
  // no trace.
  EXPECT_EQ(historyText(events, kHistoryLimit), "用户：ab\n\n助手：bc\n（调用了 t）\n\n助手：de");

  // The transcript is 3 characters of label, 10 Chinese characters and 10 letters, 23 in all. The
  // limits below therefore drop 13, drop 11, and keep everything without an ellipsis.
  std::vector<chatlog::Event> long_ = {ev("user", R"([{"type":"text","text":"一二三四五六七八九十abcdefghij"}])")};
  EXPECT_EQ(historyText(long_, 10), "…abcdefghij");
  EXPECT_EQ(historyText(long_, 12), "…九十abcdefghij");
  EXPECT_EQ(historyText(long_, 23), "用户：一二三四五六七八九十abcdefghij");

  // The hand-over cap keeps the last 60,000 characters.
  std::vector<chatlog::Event> huge = {ev("user", R"([{"type":"text","text":")" + std::string(70000, 'x') + R"(y"}])")};
  const std::string kept = historyText(huge, kHistoryLimit);
  // The ellipsis comes on top of the limit. The full transcript has 70,004 characters, label
  // included, so 10,004 are dropped. What is left is ASCII, which lets bytes stand for characters.
  EXPECT_EQ(kept.size(), std::string("…").size() + 60000);
  // The ellipsis takes three bytes in UTF-8.
  EXPECT_EQ(kept.substr(0, 3), "…");
  // The final y proves that the end of the text was kept and the front was cut.
  EXPECT_EQ(kept.back(), 'y');
}

}  // namespace
}  // namespace pelmar::assistant
