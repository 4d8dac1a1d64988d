/*
 * Pins down the chat log from single events up to the decisions taken from a whole list. Events
 * are built by small helpers, merged into lists, written to files in temporary directories and
 * read back, with torn, oversized and cut-short lines among the input. The encoding tests hold the
 * direct event writer to the bytes of the generic JSON writer. The rest feed short event sequences
 * to the rules for retries, notices, finished tasks, stopping and rewinding, where the order of
 * the events decides the outcome.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "hoxel/chatlog/event.h"
#include "hoxel/chatlog/rules.h"
#include "hoxel/chatlog/test_full_disk.h"
#include "testkit/temp_dir.h"

namespace hoxel::chatlog {
namespace {

namespace bjson = pelmar::base::json;

// Text that does not parse fails the test but yields a null value, so the caller goes on without
// dereferencing an error.
bj::value json(std::string_view text) {
  auto v = bjson::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : bj::value();
}

// Builds a streamed text update. An empty id leaves messageId out of the update altogether instead
// of writing an empty string.
Event chunk(int64_t seq, int64_t ts, std::string_view kind, std::string_view id, std::string_view text) {
  Event e;
  e.Seq = seq;
  e.TS = ts;
  e.Kind = "update";
  bj::object u{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
  if (!id.empty()) u["messageId"] = id;
  e.Update = u;
  return e;
}

std::string textOf(const Event& e) { return std::string(e.Update.at("content").at("text").get_string()); }

// Builds an event from the members the rule tests look at. Seq and TS keep their defaults, since
// those rules are checked through the order of the list.
Event ev(std::string kind, std::string id = "", bool steer = false, std::string text = "", std::string level = "") {
  Event e;
  e.Kind = std::move(kind);
  e.MessageID = std::move(id);
  e.Steer = steer;
  e.Text = std::move(text);
  e.Level = std::move(level);
  return e;
}

TEST(Chatlog, ChunksOfOneMessageMergeUntilWritten) {
  EventList list;
  // Add returns true when the chunk was merged into the last event and false when it became an
  // event of its own, as the first one must.
  EXPECT_FALSE(Add(list, 0, chunk(1, 100, "agent_message_chunk", "m", "a")));
  EXPECT_TRUE(Add(list, 0, chunk(2, 200, "agent_message_chunk", "m", "b")));
  // A list taken meanwhile shares the events and keeps them as they were.
  EventList taken = list;
  EXPECT_TRUE(Add(list, 0, chunk(3, 300, "agent_message_chunk", "m", "c")));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(textOf(list[0]), "abc");
  // The merged event carries the Seq of its newest chunk but the TS of its first, so it keeps the
  // time at which the message began.
  EXPECT_EQ(list[0].Seq, 3);
  EXPECT_EQ(list[0].TS, 100);
  EXPECT_EQ(textOf(taken[0]), "ab");
  EXPECT_EQ(taken[0].Seq, 2);

  // The first chunk already in the file: it stays, the rest merge after it.
  EventList flushed;
  Add(flushed, 0, chunk(1, 100, "agent_message_chunk", "m", "a"));
  // The second argument is how many events at the front are already in the file. With 1, event "a"
  // may no longer change, so "b" starts a new event and "c" merges into that one.
  Add(flushed, 1, chunk(2, 200, "agent_message_chunk", "m", "b"));
  Add(flushed, 1, chunk(3, 300, "agent_message_chunk", "m", "c"));
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(textOf(flushed[0]), "a");
  EXPECT_EQ(textOf(flushed[1]), "bc");

  // Another kind, another message, or any _meta: never merged.
  EventList apart;
  Add(apart, 0, chunk(1, 1, "agent_message_chunk", "m", "a"));
  EXPECT_FALSE(Add(apart, 0, chunk(2, 2, "agent_thought_chunk", "m", "b")));
  EXPECT_FALSE(Add(apart, 0, chunk(3, 3, "agent_thought_chunk", "n", "c")));
  Event meta = chunk(4, 4, "agent_thought_chunk", "n", "d");
  meta.Update.get_object()["_meta"] = bj::object();
  EXPECT_FALSE(Add(apart, 0, meta));
  // This chunk has the kind and message id of the one before it, yet stays apart because that one
  // carries _meta. The rule holds on both sides of a merge.
  EXPECT_FALSE(Add(apart, 0, chunk(5, 5, "agent_thought_chunk", "n", "e")));
  EXPECT_EQ(apart.size(), 5u);
}

TEST(Chatlog, FileRoundTripKeepsFieldsAndSkipsBrokenLines) {
  pelmar::testkit::TempDir dir;
  File f{dir / "chat.events.jsonl", 0};
  Event kept = ev("future_kind", "m1");
  // An exit code of 0 is a real value and must be written, unlike an empty member, which is left
  // out. The expected line below contains "exit":0.
  kept.Exit = 0;
  kept.CostUSD = 0.25;
  kept.From = "elsewhere";
  // Keys the Event type has no member for live in Rest and must survive a round trip, as must the
  // unknown kind and the odd level.
  kept.Rest["newKey"] = "v";
  kept.Content = {json(R"({"type":"text","text":"hi","annotations":{"a":1}})")};
  ASSERT_TRUE(f.Append({kept, ev("notice", "", false, "x", "odd-level")}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(f.Path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadFile(f.Path);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(EncodeLine((*back)[0]), EncodeLine(kept));
  EXPECT_EQ(
      EncodeLine((*back)[0]),
      R"({"seq":0,"ts":0,"kind":"future_kind","messageId":"m1","content":[{"type":"text","text":"hi","annotations":{"a":1}}],"from":"elsewhere","costUsd":0.25,"exit":0,"newKey":"v"})");

  // A truncated middle line and an oversized one are passed over; the rest is read.
  std::string good = EncodeLine(ev("user", "a")) + "\n";
  // Between two good lines stand a truncated one, one of 5000 bytes against the limit of 4096, and
  // an empty one. The long line counts in both badLines and longLines, the empty one in neither: 2
  // and 1.
  dir.Write("mixed.jsonl", good + "{\"seq\":1,\"kind\":\"upd\n" + std::string(5000, 'x') + "\n\n" + good);
  ReadReport rep;
  auto mixed = ReadFile(dir / "mixed.jsonl", &rep, 4096);
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(mixed->size(), 2u);
  EXPECT_EQ(rep.badLines, 2);
  EXPECT_EQ(rep.longLines, 1);

  // A missing file reads as an empty log, not as an error.
  auto none = ReadFile(dir / "missing.jsonl");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  // A rewrite replaces the content through "<name>.tmp" and counts what is in the file.
  ASSERT_TRUE(f.Rewrite({ev("user", "only")}).ok());
  EXPECT_EQ(f.Flushed, 1);
  EXPECT_EQ(ReadFile(f.Path)->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(f.Path + ".tmp"));
}

TEST(Chatlog, AppendEndsATornLastLineFirst) {
  const std::string first = EncodeLine(ev("user", "u1"));
  // Append has to look at how the file ends before it writes. Without a line feed put in first, u2
  // would be glued to the text before it: the torn half would swallow u2, and in the second case
  // u1 would be lost as well.
  struct Case {
    const char* name;
    std::string before;             // the file as a cut-short write left it
    std::vector<std::string> want;  // message ids read back after appending u2
  } cases[] = {
      {"torn JSON", first + "\n{\"seq\":2,\"kind\":\"upd", {"u1", "u2"}},
      {"whole line without its line feed", first, {"u1", "u2"}},
      {"whole file", first + "\n", {"u1", "u2"}},
      {"empty file", "", {"u2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pelmar::testkit::TempDir dir;
    dir.Write("chat.events.jsonl", c.before);
    File f{dir / "chat.events.jsonl", 0};
    ASSERT_TRUE(f.Append({ev("user", "u2")}).ok());
    auto back = ReadFile(f.Path);
    ASSERT_TRUE(back.ok());
    std::vector<std::string> ids;
    for (const Event& e : *back) ids.push_back(e.MessageID);
    EXPECT_EQ(ids, c.want);
  }
}

// Compares AppendEvent, which writes straight into a string, with the generic route through
// ToValue and Write. A member added to one route and not to the other, or in another order, breaks
// the equality.
TEST(Chatlog, AppendedLinesAreTheGenericWritersBytes) {
  // Every member set, then the empties the writer leaves out, and kept keys
  // (one that a written member already has, one of a member left out).
  Event full;
  full.Seq = 7;
  full.TS = -3;
  full.Kind = "update";
  full.MessageID = "m<1>";
  full.Content = {json(R"({"type":"text","text":"a&b \u2028 é \"q\""})"), json("[]"), json("{}")};
  full.Steer = full.Now = full.Held = full.Auto = true;
  full.From = "x";
  full.Update = json(R"({"sessionUpdate":"tool_call","n":1.5,"big":1e21,"neg":-0.000001,"list":[null,true,{}]})");
  full.Wake = json(R"("later")");
  full.StopReason = "end_turn";
  full.DurationMs = 12;
  full.OutputTokens = 1;
  full.Error = "bad\n\ttab";
  // The sum is not exactly 0.3 in binary floating point, so both writers must agree on a long run
  // of digits.
  full.CostUSD = 0.1 + 0.2;
  full.ProviderUsage = json(R"({"input":3})");
  full.Agent = "a";
  full.ContextTokens = 5;
  full.ContextWindow = 6;
  full.ReqID = "r";
  full.Request = json("[1,2]");
  full.Response = json("false");
  full.Task = json(R"({"id":"t"})");
  full.Level = "warn";
  full.Text = "文字 <b>";
  full.Until = 9;
  full.Exit = 0;
  // Kind is written as a member, so both writers must treat the kept key of the same name alike.
  // In the bare event below, steer is left out as a member and its kept key has no such rival.
  full.Rest["kind"] = "shadowed";
  full.Rest["newKey"] = json(R"({"x":[1]})");
  Event bare;
  bare.Rest["steer"] = "kept, since steer is left out";
  bare.Rest["<odd key>"] = 1;
  Event zero = ev("user");
  zero.Exit = -1;
  for (const Event* e : {&full, &bare, &zero})
    for (bool html : {false, true}) {
      std::string got;
      AppendEvent(got, *e, html);
      EXPECT_EQ(got, bjson::Write(bjson::ToValue(*e), {.escape_html = html})) << "html " << html;
    }
  EXPECT_EQ(EncodeLine(full), bjson::Write(bjson::ToValue(full), {.escape_html = false}));
}

TEST(Chatlog, EventsJSONComesInPiecesOfTheWholeText) {
  // Block sets how much text gathers before a piece is handed on. With 1 each of the three events
  // goes out by itself and the closing bracket makes the fourth piece; with 1 << 20 everything
  // waits for the end.
  EventList events = {ev("user", "u1", false, "<a>"), ev("turn_start", "u1"), ev("notice", "", false, "文字", "warn")};
  struct Case {
    EventList list;
    size_t block;
    bool html;
    size_t pieces;
  } cases[] = {
      {{}, 64, true, 1},           // "[]"
      {events, 1 << 20, true, 1},  // all in the closing piece
      {events, 1, false, 4},       // a piece per event, then "]"
  };
  for (const Case& c : cases) {
    std::string text;
    size_t pieces = 0;
    ASSERT_TRUE(WriteEventsJSON(
                    c.list,
                    [&](std::string_view p) {
                      text += p;
                      pieces++;
                      return base::Status{};
                    },
                    c.html, c.block)
                    .ok());
    EXPECT_EQ(text, bjson::Write(bjson::ToValue(c.list), {.escape_html = c.html}));
    EXPECT_EQ(pieces, c.pieces);
  }
  // The first failed write ends it with that error.
  size_t calls = 0;
  auto st = WriteEventsJSON(
      events,
      [&](std::string_view) {
        calls++;
        return base::Status(base::Error(base::Kind::kOther, "gone"));
      },
      true, 1);
  EXPECT_FALSE(st.ok());
  // With a block of 1 there would be four pieces, so a single call shows that nothing is written
  // after the failure.
  EXPECT_EQ(calls, 1u);
}

// A rewrite puts a new file in place of the old one. An append that went on through a handle
// opened before it would write to the replaced file, and u2 and u3 would be missing here.
TEST(Chatlog, AppendAfterARewriteGoesToTheNewFile) {
  pelmar::testkit::TempDir dir;
  File f{dir / "chat.events.jsonl"};
  ASSERT_TRUE(f.Append({ev("user", "u1")}).ok());
  ASSERT_TRUE(f.Rewrite({ev("user", "u0")}).ok());
  ASSERT_TRUE(f.Append({ev("user", "u2")}).ok());
  ASSERT_TRUE(f.Append({ev("user", "u3")}).ok());
  auto back = ReadFile(f.Path);
  ASSERT_TRUE(back.ok());
  std::vector<std::string> ids;
  for (const Event& e : *back) ids.push_back(e.MessageID);
  EXPECT_EQ(ids, (std::vector<std::string>{"u0", "u2", "u3"}));
}

TEST(Chatlog, AppendAfterAFailedWriteEndsTheTornLine) {
  pelmar::testkit::TempDir dir;
  File f{dir / "chat.events.jsonl"};
  ASSERT_TRUE(f.Append({ev("user", "u1")}).ok());
  const auto size = std::filesystem::file_size(f.Path);
  // The file may grow by 10 bytes only: the next append is cut short
  // mid-line and fails, as on a full disk.
  testing::WithFileSizeLimit(size + 10, [&] { EXPECT_FALSE(f.Append({ev("user", "u2")}).ok()); });
  // Ten bytes of u2's line stay in the file after the failed append. The next append must end that
  // fragment first, so it is read as one bad line and u3 stands whole on its own.
  EXPECT_EQ(std::filesystem::file_size(f.Path), size + 10);
  ASSERT_TRUE(f.Append({ev("user", "u3")}).ok());
  ReadReport rep;
  auto back = ReadFile(f.Path, &rep);
  ASSERT_TRUE(back.ok());
  std::vector<std::string> ids;
  for (const Event& e : *back) ids.push_back(e.MessageID);
  EXPECT_EQ(ids, (std::vector<std::string>{"u1", "u3"}));
  EXPECT_EQ(rep.badLines, 1);
}

TEST(Chatlog, RetryableFollowsTheMarkers) {
  struct Case {
    const char* text;
    bool want;
  };
  // A status number alone does not decide: the 401 text is retried and the 429 one is not. Nor
  // does one word, as "invalid connection" is refused while "connection reset" is retried.
  const Case cases[] = {
      {"model API 429: rate limit exceeded", false},
      {"read: connection reset", true},
      {"401 request not allowed", true},
      {"invalid connection", false},
      {"stream disconnected: EOF", true},
      {"Claude Code 进程意外退出", true},
      {"model API 400: bad request", false},
      {"Overloaded", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Retryable(c.text), c.want) << c.text;
}

TEST(Chatlog, NoticesAndFinishedTasksFromInfo) {
  auto n = NoticeFromInfo(json(R"({"notice":"slow down","noticeDelayMs":1500.7})").get_object(), 1000);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Level, "warn");
  // Until is the given time plus the delay with the fraction dropped: 1000 + 1500.7 becomes 2500.
  EXPECT_EQ(n->Until, 2500);
  // An empty notice still makes an event when it names a level; without a level it makes none.
  auto over = NoticeFromInfo(json(R"({"notice":"","noticeLevel":"retry"})").get_object(), 1);
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->Level, "retry");
  EXPECT_TRUE(over->Text.empty());
  EXPECT_FALSE(NoticeFromInfo(json(R"({"notice":""})").get_object(), 1).has_value());
  EXPECT_FALSE(NoticeFromInfo(json(R"({"progress":{}})").get_object(), 1).has_value());

  // No tasks key means nothing was said about tasks, which differs from an empty list. A value of
  // the wrong type reads as an empty list.
  EXPECT_FALSE(TasksFromInfo(json(R"({})").get_object()).has_value());
  EXPECT_TRUE(TasksFromInfo(json(R"({"tasks":"x"})").get_object())->empty());
  auto prev = *TasksFromInfo(json(R"({"tasks":[{"id":"a","status":"running","background":true},
      {"id":"b","status":"completed","background":true}]})")
                                 .get_object());
  auto cur = *TasksFromInfo(json(R"({"tasks":[{"id":"a","status":"completed","background":true},
      {"id":"b","status":"completed","background":true},{"id":"c","status":"failed","toolCallId":"t"},
      {"id":"d","status":"killed"},{"id":"e","status":"completed","background":true,"parent":"p"}]})")
                                .get_object());
  // Task a went from running to completed, and d appears already killed, so both are reported.
  // Task b had ended in the previous list, c belongs to a tool call and e has a parent, so these
  // three are left out.
  auto done = FinishedTasks(prev, cur);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].Task.at("id"), "a");
  EXPECT_EQ(done[1].Task.at("id"), "d");
}

TEST(Chatlog, StopPlanAndLastQueued) {
  struct Case {
    std::vector<Event> events;
    std::vector<std::string> takeBack;
    bool onlyUsers;
    std::string lastQueued;
  };
  // What matters is whether the turn produced an update after the steered message. A started u2
  // with no update behind it can still be taken back, though it is no longer queued; once an
  // update follows, it is kept. If its state is queued, later updates do not count against it.
  // With no state at all, a later update means it was taken up.
  const Case cases[] = {
      {{ev("user", "u1"), ev("turn_start", "u1"), ev("user", "u2", true)}, {"u2"}, true, "u2"},
      {{ev("user", "u1"), ev("turn_start", "u1"), ev("update"), ev("user", "u2", true),
        ev("steer_state", "u2", false, "started")},
       {"u2"},
       false,
       ""},
      {{ev("user", "u1"), ev("turn_start", "u1"), ev("user", "u2", true), ev("steer_state", "u2", false, "started"),
        ev("update")},
       {},
       false,
       ""},
      {{ev("user", "u1"), ev("turn_start", "u1"), ev("user", "u2", true), ev("steer_state", "u2", false, "queued"),
        ev("update")},
       {"u2"},
       false,
       "u2"},
      {{ev("user", "u1"), ev("turn_start", "u1"), ev("update"), ev("user", "u2", true)}, {"u2"}, false, "u2"},
      {{ev("user", "u1"), ev("turn_start", "u1"), ev("user", "u2", true), ev("update")}, {}, false, ""},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    StopPlanResult plan = StopPlan(c.events);
    std::vector<std::string> ids;
    for (const auto& u : plan.users) ids.push_back(u.MessageID);
    EXPECT_EQ(ids, c.takeBack) << "case " << i;
    EXPECT_EQ(plan.onlyUsers, c.onlyUsers) << "case " << i;
    EXPECT_EQ(LastQueued(c.events), c.lastQueued) << "case " << i;
  }
}

TEST(Chatlog, RewindPointStopsAtClearAndHandoff) {
  Event uc1 = ev("update");
  uc1.Update = json(R"({"sessionUpdate":"user_message_chunk","messageId":"r1","content":{"type":"text","text":"he"}})");
  Event uc2 = uc1;
  uc2.Update =
      json(R"({"sessionUpdate":"user_message_chunk","messageId":"r1","content":{"type":"text","text":"llo"}})");
  Event u2 = ev("user", "u2");
  u2.Content = {json(R"({"type":"text","text":"after"})")};
  std::vector<Event> events = {uc1,
                               uc2,
                               ev("turn_start"),
                               ev("notice", "", false, "Context cleared", "clear"),
                               u2,
                               ev("notice", "", false, "", "retry")};
  // The clear notice at index 3 lies after r1, so r1 cannot be reached any more, while u2 at index
  // 4 can. The retry notice behind u2 is no barrier.
  auto before = RewindPoint(events, "r1");
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().Message(), ErrBeforeClearText());
  auto after = RewindPoint(events, "u2");
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->index, 4u);
  EXPECT_EQ(after->content.size(), 1u);
  auto missing = RewindPoint(events, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), ErrMessageNotFoundText());

  std::vector<Event> replayed = {uc1, uc2, ev("turn_start")};
  // A message replayed as chunks has no user event. The point is then its first chunk, index 0,
  // and the content holds one block per chunk, here "he" and "llo" unjoined.
  auto chunks = RewindPoint(replayed, "r1");
  ASSERT_TRUE(chunks.ok());
  EXPECT_EQ(chunks->index, 0u);
  ASSERT_EQ(chunks->content.size(), 2u);
  EXPECT_FALSE(chunks->steer);
  std::vector<Event> handoff = {u2, ev("notice", "", false, "", "handoff")};
  auto h = RewindPoint(handoff, "u2");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Message(), ErrBeforeHandoffText());
}

TEST(Chatlog, DefaultRetryWaits) {
  std::vector<int64_t> secs;
  for (auto w : DefaultRetryWaits()) secs.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
  // The waits double up to a cap of 60 seconds, and the last one of 45 brings the sum to 300
  // seconds.
  EXPECT_EQ(secs, (std::vector<int64_t>{5, 10, 20, 40, 60, 60, 60, 45}));
}

}  // namespace
}  // namespace hoxel::chatlog
