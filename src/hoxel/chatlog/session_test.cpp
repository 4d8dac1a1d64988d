/*
 * Drives real Session objects against an engine scripted by each test and checks what lands in the
 * event log, the log file and the state. Calls go in through Send, Update, Ask and
 * RequestPermission; the turn itself runs on another thread, which calls the script, so tests poll
 * with Eventually until an event or an open request shows up. Scripts that must hold a turn open
 * wait on a shared future, which the test releases once it has looked at the chat mid-turn. Most
 * sessions take their options from one helper that shortens the waits, and those given no path
 * keep their log in memory.
 */
#include "hoxel/chatlog/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include <boost/json/monotonic_resource.hpp>

#include "base/json.h"
#include "hoxel/chatlog/rules.h"
#include "hoxel/chatlog/test_full_disk.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "testkit/temp_dir.h"

namespace hoxel::chatlog {
namespace {

namespace bjson = pelmar::base::json;
using jsonrpc::testing::Eventually;
using namespace std::chrono_literals;

// An engine scripted by the test. Prompt runs the script on the turn's task.
struct FakeAgent : Agent {
  // Left unset, Prompt ends the turn at once with "end_turn". Set it before Send, since the turn's
  // task reads it without a lock.
  std::function<base::Result<acp::PromptResponse>(const acp::PromptRequest&)> onPrompt;
  // Left unset, extension calls are answered with MethodNotFound, as by an engine that has no
  // extensions.
  std::function<base::Result<bj::value>(std::string_view, const bj::value&)> onExt;
  // Guards prompts, which the turn's task appends to while the test's thread may read it.
  std::mutex m;
  std::vector<acp::PromptRequest> prompts;

  base::Result<bj::value> CallExtension(const base::Context&, std::string_view method, const bj::value& p) override {
    if (onExt) return onExt(method, p);
    return jsonrpc::MethodNotFound(method);
  }
  base::Status Cancel(const base::Context&, const acp::CancelNotification&) override { return {}; }
  base::Result<acp::PromptResponse> Prompt(const base::Context&, const acp::PromptRequest& req) override {
    {
      // The lock ends with this block, before the script runs, so a script that waits for the test
      // does not keep the test from reading prompts.
      std::lock_guard l(m);
      prompts.push_back(req);
    }
    if (onPrompt) return onPrompt(req);
    return acp::PromptResponse{{}, "end_turn", nullptr};
  }
};

std::vector<acp::ContentBlock> text(std::string s) { return {acp::ContentBlock::Text(std::move(s))}; }

std::vector<std::string> kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Kind);
  return out;
}

// A turn_end is in the log (events settled after it may follow).
bool turnEnded(Session& s) {
  // Events() returns a copy, which the loop keeps alive, so the turn's task may go on recording
  // meanwhile.
  for (const auto& e : s.Events())
    if (e.Kind == "turn_end") return true;
  return false;
}

// Eight retry waits of 1 ms each, so eight retries are allowed; the retry test looks for that
// number in "1/8" and "2/8". Steering stays off unless the test turns it on.
Options fast(std::string file = "") {
  Options o;
  o.File = std::move(file);
  o.RetryWaits = std::vector<std::chrono::milliseconds>(8, 1ms);
  o.SteerInterval = 1ms;
  return o;
}

TEST(Session, ListsTakenWhileAMessageStreamsKeepWhatTheyHeld) {
  // Chunks merge into the last event while other threads hold lists that
  // share it: each list keeps the text it was taken with.
  FakeAgent agent;
  auto s = *Session::New(&agent, "s1", fast());
  constexpr int kChunks = 2000;
  s->Update(acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("x"), "m1"));
  // Taken while the text is still "x". The writer then grows that same event to 2000 characters,
  // so this list would change if a merge wrote into an event that a list shares.
  const EventList first = s->SharedEvents();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Starts at 1 because the first chunk went in above: 1 + 1999 makes the 2000 characters
    // checked at the end.
    for (int i = 1; i < kChunks; i++)
      s->Update(acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("x"), "m1"));
    done = true;
  });
  auto textOf = [](const EventList& l) {
    return l.empty() ? std::string() : std::string(l.back().Update.at("content").at("text").get_string());
  };
  size_t last = 0;
  std::vector<std::pair<EventList, std::string>> held{{first, "x"}};
  while (!done) {
    EventList l = s->SharedEvents();
    std::string t = textOf(l);
    // A later list may hold the same text as the one before or a longer one, but not a shorter
    // one: merges only append.
    EXPECT_GE(t.size(), last);
    last = t.size();
    // Keeps at most 50 lists, the first included, each with the text read when it was taken. The
    // text is read before the list is moved away.
    if (held.size() < 50) held.emplace_back(std::move(l), std::move(t));
  }
  writer.join();
  for (const auto& [l, t] : held) EXPECT_EQ(textOf(l), t);
  EXPECT_EQ(textOf(s->SharedEvents()), std::string(kChunks, 'x'));
  // All 2000 chunks share message id "m1" and nothing came between them, so they are one event.
  EXPECT_EQ(s->Events().size(), 1u);
}

TEST(Session, StreamedChunksBecomeOneUpdateInTheFile) {
  pelmar::testkit::TempDir dir;
  FakeAgent agent;
  // Declared ahead of the script, which captures it by reference and calls back into the session.
  // It must be assigned before Send starts the turn.
  std::shared_ptr<Session> s;
  agent.onPrompt = [&](const acp::PromptRequest& req) -> base::Result<acp::PromptResponse> {
    for (const char* t : {"a", "b", "c"})
      s->Update(acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text(t), "m1"));
    EXPECT_EQ(req.messageId.value_or(""), "u1");
    return acp::PromptResponse{{}, "end_turn", nullptr};
  };
  std::vector<Event> heard;
  // Listeners run on the thread that made the change, here both the thread calling Send and the
  // turn's task, so heard needs a lock.
  std::mutex hm;
  Options o = fast(dir / "chat.events.jsonl");
  o.OnEvents = [&](const EventList& evs, bool) {
    std::lock_guard l(hm);
    heard.insert(heard.end(), evs.begin(), evs.end());
  };
  auto made = Session::New(&agent, "s1", o);
  ASSERT_TRUE(made.ok());
  s = *made;
  auto r = s->Send(base::Context::Background(), text("hi"), "u1", false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_FALSE(r->Steered);
  // The turn's task writes the file right after recording the turn's end.
  ASSERT_TRUE(Eventually([&] {
    auto f = ReadFile(dir / "chat.events.jsonl");
    return f.ok() && !f->empty() && f->back().Kind == "turn_end";
  }));
  auto file = ReadFile(dir / "chat.events.jsonl");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(kinds(*file), (std::vector<std::string>{"user", "turn_start", "update", "turn_end"}));
  const Event& u = (*file)[2];
  EXPECT_EQ(u.Update.at("content").at("text"), "abc");
  // Held until the test ends, including during the repeated Send below. That Send records no
  // event, so it does not call the listener, which would want this lock on the same thread.
  std::lock_guard l(hm);
  std::vector<Event> chunks;
  for (const auto& e : heard)
    if (e.Kind == "update") chunks.push_back(e);
  ASSERT_EQ(chunks.size(), 3u);  // listeners hear every chunk
  // The merged event takes its sequence number from the last chunk and its time from the first. A
  // reader that has seen the last chunk is thus up to date, while the time still tells when the
  // message began.
  EXPECT_EQ(u.Seq, chunks[2].Seq);
  EXPECT_EQ(u.TS, chunks[0].TS);
  EXPECT_EQ((*file)[3].StopReason, "end_turn");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "chat.events.jsonl").c_str(), &st), 0);
  // The log holds the chat's text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same message id again records nothing.
  auto again = s->Send(base::Context::Background(), text("hi"), "u1", false);
  // A repeated id counts as success, so a caller may send again when it does not know whether the
  // first attempt arrived. The log stays at the four events of the first turn.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(s->Events().size(), 4u);
}

TEST(Session, UpdatesHandedOverAreRecordedAsCopiedOnes) {
  // The same updates given to one record as the caller's own and to another
  // handed over: after each one both logs hold the same lines (the file is
  // written at the same points) and both states are the same.
  pelmar::testkit::TempDir dir;
  const std::vector<acp::SessionUpdate> updates = {
      acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("a"), "m1"),
      acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("b"), "m1"),
      acp::SessionUpdate::Chunk("agent_thought_chunk", acp::ContentBlock::Text("hm"), "m2"),
      acp::SessionUpdate(bj::object{{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}, {"title", "Read"}}),
      acp::SessionUpdate(
          bj::object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"status", "completed"}}),
      acp::SessionUpdate(bj::object{{"sessionUpdate", "available_commands_update"},
                                    {"availableCommands", bj::array{bj::object{{"name", "init"}}}}}),
      acp::SessionUpdate(bj::object{{"sessionUpdate", "usage_update"}, {"used", 5}}),
      acp::SessionUpdate::Info("", bj::object{{"progress", {{"contextTokens", 7}, {"contextWindow", 100}}}}),
      acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("c"), "m3"),
      acp::SessionUpdate(bj::object{{"sessionUpdate", "plan"}, {"entries", bj::array{}}}),
      acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("d"), "m3"),
  };
  FakeAgent agent;
  // The two sessions need separate files, because a log file admits one Session at a time.
  auto kept = *Session::New(&agent, "s1", fast(dir / "kept.jsonl"));
  auto taken = *Session::New(&agent, "s2", fast(dir / "taken.jsonl"));
  // A log's lines without their times, which differ between the two.
  auto lines = [&](const std::string& name) {
    std::vector<std::string> out;
    auto f = ReadFile(dir / name);
    EXPECT_TRUE(f.ok());
    if (f.ok())
      for (Event e : *f) {
        // The loop takes each event by value so that its time can be cleared before the line is
        // encoded again.
        e.TS = 0;
        out.push_back(EncodeLine(e));
      }
    return out;
  };
  for (size_t i = 0; i < updates.size(); i++) {
    const acp::SessionUpdate& u = updates[i];
    kept->Update(u);
    // A fresh copy is handed over each time, so the list keeps its updates whole and the moving
    // overload of Update is the one called.
    acp::SessionUpdate mine = u;
    taken->Update(std::move(mine));
    EXPECT_EQ(lines("kept.jsonl"), lines("taken.jsonl")) << "after update " << i << " (" << u.Kind() << ")";
  }
  kept->Close();
  taken->Close();
  const auto all = lines("kept.jsonl");
  EXPECT_EQ(all, lines("taken.jsonl"));
  EXPECT_EQ(all.size(), 7u);  // the chunks of m1 and of m3 merged, the state-only updates left out
  std::vector<Event> a = kept->Events(), b = taken->Events();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].Seq, b[i].Seq);
    EXPECT_EQ(a[i].Update, b[i].Update) << i;
  }
  State sa = kept->GetState(), sb = taken->GetState();
  EXPECT_EQ(sa.Commands, sb.Commands);
  EXPECT_EQ(sb.Commands.size(), 1u);
  // The usage update said 5 and the later progress information said 7; the state ends at 7.
  EXPECT_EQ(sb.ContextTokens, 7);
}

TEST(Session, EventsOfAFailedWriteAreWrittenOnceAtTheNextOne) {
  pelmar::testkit::TempDir dir;
  const std::string path = dir / "chat.events.jsonl";
  FakeAgent agent;
  auto s = *Session::New(&agent, "s1", fast(path));
  auto toolCall = [](const char* id) {
    return acp::SessionUpdate(bj::object{{"sessionUpdate", "tool_call"}, {"toolCallId", id}});
  };
  s->Update(toolCall("t1"));
  // Measured after t1 is on disk, so the limit below falls 10 bytes into whatever the next write
  // adds.
  const auto size = std::filesystem::file_size(path);
  // The file may grow by 10 bytes only: this write is cut short mid-line, as on a full disk.
  testing::WithFileSizeLimit(size + 10, [&] { s->Update(toolCall("t2")); });
  // The cut write leaves the first 10 bytes of its line behind; they are not taken back out of the
  // file.
  EXPECT_EQ(std::filesystem::file_size(path), size + 10);
  // With the limit gone, this write must bring t2 along with t3. It must also begin on a new line,
  // or its first event would be joined to the torn piece and lost to the reader.
  s->Update(toolCall("t3"));
  ReadReport rep;
  auto back = ReadFile(path, &rep);
  ASSERT_TRUE(back.ok());
  std::vector<std::string> ids;
  for (const Event& e : *back) ids.push_back(std::string(e.Update.at("toolCallId").as_string()));
  // Each id once and in order: t1 is not written again and t2 is not dropped.
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2", "t3"}));
  EXPECT_EQ(rep.badLines, 1);  // the torn line
}

TEST(Session, UpdatesOnAMemoryResourceOfTheirOwnOutliveIt) {
  // An update built on a resource that ends before the record does is kept
  // on the record's own memory, not the resource's.
  FakeAgent agent;
  auto s = *Session::New(&agent, "s1", fast());
  {
    // Declared first in the block and so destroyed last, after the objects built on it. Once the
    // block ends, its memory is gone.
    auto resource = std::make_unique<boost::json::monotonic_resource>();
    bj::storage_ptr sp(resource.get());  // does not own it
    bj::object raw(sp);
    raw["sessionUpdate"] = "tool_call";
    raw["toolCallId"] = "t1";
    raw["title"] = std::string(200, 'x');  // longer than any small-string room
    // Moving a JSON object keeps its memory resource, so the update still lives on the resource
    // made here when it is handed to the session.
    acp::SessionUpdate u(std::move(raw));
    s->Update(std::move(u));
  }
  const EventList events = s->SharedEvents();
  ASSERT_EQ(events.size(), 1u);
  // A default storage_ptr names the library's default resource. Equal pointers show that the event
  // was copied off the caller's resource even though the update was handed over.
  EXPECT_EQ(events[0].Update.storage().get(), bj::storage_ptr().get());
  EXPECT_EQ(std::string_view(events[0].Update.at("title").as_string()), std::string(200, 'x'));
}

TEST(Session, FailedTurnsRetryOnlyWhenTheErrorSaysSo) {
  FakeAgent agent;
  int calls = 0;
  agent.onPrompt = [&](const acp::PromptRequest&) -> base::Result<acp::PromptResponse> {
    // Calls 1 and 2 fail with an I/O error, which counts as a network failure worth retrying; call
    // 3 succeeds. That gives three prompts and two retry notices.
    if (++calls <= 2) return base::IOError("read: connection reset");
    return acp::PromptResponse{{}, "end_turn", nullptr};
  };
  auto s = *Session::New(&agent, "s1", fast());
  ASSERT_TRUE(s->Send(base::Context::Background(), text("go"), "", false).ok());
  ASSERT_TRUE(Eventually([&] { return turnEnded(*s); }));
  std::vector<Event> notices;
  for (const auto& e : s->Events())
    if (e.Kind == "notice") notices.push_back(e);
  ASSERT_EQ(notices.size(), 2u);
  std::string lead =
      i18n::Chinese() ? "出错了：read: connection reset。" : "Error: read: connection reset — retrying in";
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(notices[i].Level, "retry");
    EXPECT_EQ(notices[i].Text.rfind(lead, 0), 0u) << notices[i].Text;
    // The notices count attempts from 1: i = 0 expects "(attempt 1/8)" and i = 1 expects "(attempt
    // 2/8)".
    std::string attempt =
        i18n::Chinese() ? "（第 " + std::to_string(i + 1) + "/8 次）" : "(attempt " + std::to_string(i + 1) + "/8)";
    EXPECT_NE(notices[i].Text.find(attempt), std::string::npos) << notices[i].Text;
  }
  // The failed attempts do not end the turn in the log. One reading "error" would have satisfied
  // the wait above too early and shown up here.
  EXPECT_EQ(s->Events().back().StopReason, "end_turn");
  {
    std::lock_guard l(agent.m);
    ASSERT_EQ(agent.prompts.size(), 3u);
    // A retry is sent as a new message with its own id. Its text is the default one, since the
    // options leave RetryPrompt empty.
    EXPECT_NE(agent.prompts[1].messageId, agent.prompts[0].messageId);
    EXPECT_EQ(
        agent.prompts[1].prompt.at(0).text.value_or(""),
        std::string(i18n::T("继续。上一次请求因为网络错误中断了，请从中断的地方接着做。",
                            "Continue. The last request was cut off by a network error; pick up where it stopped.")));
  }

  FakeAgent limited;
  limited.onPrompt = [](const acp::PromptRequest&) -> base::Result<acp::PromptResponse> {
    bj::value data = {{"error", "model API 429: rate limit exceeded"}};
    // The engine did answer here, with a protocol error, so the session does not retry although
    // eight waits are configured.
    return jsonrpc::MakeError(-32603, "Internal error", &data);
  };
  auto t = *Session::New(&limited, "s2", fast());
  ASSERT_TRUE(t->Send(base::Context::Background(), text("go"), "", false).ok());
  ASSERT_TRUE(Eventually([&] { return turnEnded(*t); }));
  // No "notice" between start and end: the turn fails at the first attempt.
  EXPECT_EQ(kinds(t->Events()), (std::vector<std::string>{"user", "turn_start", "turn_end"}));
  EXPECT_EQ(t->Events().back().StopReason, "error");
  EXPECT_EQ(t->GetState().Status, "error");
}

TEST(Session, ErrTextPrefersTheEnginesMessage) {
  bj::value data = {{"error", "message m9 not found in this session"}};
  // The code's generic "Internal error" gives way to the text in the error's data.
  EXPECT_EQ(Session::ErrText(jsonrpc::MakeError(-32603, "Internal error", &data)),
            "message m9 not found in this session");
  bj::value both = {{"message", "first"}, {"error", "second"}};
  // When the data has both fields, "message" wins over "error".
  EXPECT_EQ(Session::ErrText(jsonrpc::MakeError(-32603, "Internal error", &both)), "first");
  // Without data the protocol error's own message is used, and an error of another kind, as in the
  // next check, keeps its text unchanged.
  EXPECT_EQ(Session::ErrText(jsonrpc::MakeError(-32000, "Authentication required")), "Authentication required");
  EXPECT_EQ(Session::ErrText(base::IOError("network error: x")), "network error: x");
}

TEST(Session, ReopeningClosesAnInterruptedTurnAndRestoresCounts) {
  pelmar::testkit::TempDir dir;
  Event end;
  end.Seq = 3;
  end.Kind = "turn_end";
  end.ContextTokens = 900;
  end.ContextWindow = 2000;
  Event start;
  start.Seq = 4;
  start.Kind = "turn_start";
  start.MessageID = "u2";
  File f{dir / "c.jsonl", 0};
  // Writes a log that stops inside a turn: an ended turn with Seq 3, then a start with Seq 4 and
  // no end, as when the process died mid-turn.
  ASSERT_TRUE(f.Append({end, start}).ok());
  FakeAgent agent;
  auto s = *Session::New(&agent, "", fast(f.Path));
  // Read straight after New without waiting: the missing end is already in the file when New
  // returns.
  auto file = *ReadFile(f.Path);
  ASSERT_EQ(file.size(), 3u);
  EXPECT_EQ(file[2].Kind, "turn_end");
  EXPECT_EQ(file[2].StopReason, "cancelled");
  EXPECT_EQ(file[2].Error, "interrupted");
  // Numbering goes on from the highest number in the file, 4, so the added end gets 5 and numbers
  // stay unique across a restart.
  EXPECT_EQ(file[2].Seq, 5);
  // The counts come from the turn_end with Seq 3, the one event written above that has them, so
  // the context display survives a reopening.
  EXPECT_EQ(s->GetState().ContextTokens, 900);
  EXPECT_EQ(s->GetState().ContextWindow, 2000);
}

TEST(Session, OneWriterPerLogFile) {
  pelmar::testkit::TempDir dir;
  FakeAgent agent;
  const std::string path = dir / "c.events.jsonl";
  auto first = Session::New(&agent, "s1", fast(path));
  ASSERT_TRUE(first.ok());
  auto second = Session::New(&agent, "s1", fast(path));
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(base::Is(second.error(), base::Kind::kPrecondition));
  EXPECT_NE(second.error().Message().find(path), std::string::npos) << second.error().Message();
  // Another log and a log kept in memory are not held by it.
  EXPECT_TRUE(Session::New(&agent, "s2", fast(dir / "other.events.jsonl")).ok());
  // The same session id opens again when it has no file: what is held is the log file, not the id.
  EXPECT_TRUE(Session::New(&agent, "s1", fast()).ok());

  ASSERT_TRUE((*first)->Send(base::Context::Background(), text("hi"), "u1", false).ok());
  ASSERT_TRUE(Eventually([&] { return turnEnded(**first); }));
  // Resets the shared pointer inside the result, not the result itself. The turn's task may still
  // hold its own share for a moment after recording the turn's end.
  first->reset();  // the last owner lets go of the log
  // The log is free once the session's destructor has run, which may end on
  // another thread a moment after the last owner let go.
  base::Result<std::shared_ptr<Session>> again = base::Error(base::Kind::kPrecondition, "not tried");
  ASSERT_TRUE(Eventually([&] {
    again = Session::New(&agent, "s1", fast(path));
    return again.ok();
  })) << again.error().Message();
  // Reopening a log whose turn ended adds no event, unlike the interrupted log in the test above.
  EXPECT_EQ(kinds((*again)->Events()), (std::vector<std::string>{"user", "turn_start", "turn_end"}));
}

TEST(Session, OpenRequestsAnsweredWithdrawnOrRepliedInTheChat) {
  FakeAgent agent;
  std::shared_ptr<Session> s;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  agent.onPrompt = [&](const acp::PromptRequest&) -> base::Result<acp::PromptResponse> {
    // The wait is bounded, so a test that fails before the release does not leave the turn's task
    // blocked for good.
    released.wait_for(10s);
    return acp::PromptResponse{{}, "end_turn", nullptr};
  };
  agent.onExt = [](std::string_view, const bj::value&) -> base::Result<bj::value> {
    return bj::value{{"outcome", "injected"}};
  };
  Options o = fast();
  o.Steering = true;
  s = *Session::New(&agent, "s1", o);
  ASSERT_TRUE(s->Send(base::Context::Background(), text("start"), "u1", false).ok());

  // Two questions, one with a secret typed answer.
  acpx::AskRequest q1, q2;
  q1.sessionId = q2.sessionId = "s1";
  q1.questions = {acpx::AskQuestion{{}, "k", "", "Key?", {}, false, true, true}};
  q2.questions = {acpx::AskQuestion{{}, "c", "", "Colour?", {acpx::AskOption{{}, "red", ""}}}};
  // Ask blocks until the request is settled, so it needs its own thread. Waiting for one open
  // request before starting the next fixes their order.
  auto a1 = std::async(std::launch::async, [&] { return s->Ask(base::Context::Background(), q1); });
  ASSERT_TRUE(Eventually([&] { return s->ListPending().size() == 1; }));
  auto a2 = std::async(std::launch::async, [&] { return s->Ask(base::Context::Background(), q2); });
  ASSERT_TRUE(Eventually([&] { return s->ListPending().size() == 2; }));
  EXPECT_EQ(s->GetState().Status, "waiting");
  auto pend = s->ListPending();
  // Equal times are allowed, so position cannot tell the two apart; the code below finds the first
  // question by its id "k".
  EXPECT_LE(pend[0].At, pend[1].At);

  // The secret answer reaches the engine but not the log.
  std::string firstId =
      pend[0].Kind == "ask" && pend[0].Request.at("questions").at(0).at("id") == "k" ? pend[0].ReqID : pend[1].ReqID;
  ASSERT_TRUE(s->Answer(firstId, bj::value{{"answers", {{"k", bj::array{"hunter2"}}}}}).ok());
  // The waiting call gets the answer as typed; only the recorded copy is redacted.
  EXPECT_EQ(a1.get().answers.at("k").at(0), "hunter2");
  std::string log;
  for (const auto& e : s->Events()) log += EncodeLine(e);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
  EXPECT_NE(log.find("[redacted]"), std::string::npos);
  // Answering closed the request, so a second answer to the same id is refused rather than
  // ignored.
  auto late = s->Answer(firstId, bj::object{});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "this request is no longer open");

  // A message sent while a question is open answers it as replied.
  auto sent = s->Send(base::Context::Background(), text("blue, please"), "u2", false);
  ASSERT_TRUE(sent.ok());
  EXPECT_TRUE(sent->Steered);
  acpx::AskResponse replied = a2.get();
  // To the engine a reply in the chat looks like a cancelled question, with the reason and the
  // message's text telling it what the user said instead.
  EXPECT_TRUE(replied.cancelled);
  EXPECT_EQ(replied.reason, "replied");
  EXPECT_EQ(replied.text, "blue, please");

  // A permission request withdrawn by the turn's end answers cancelled and is logged once.
  acp::RequestPermissionRequest pr;
  pr.sessionId = "s1";
  pr.options = {acp::PermissionOption{{}, "ok", "Allow", "allow_once"}};
  auto p = std::async(std::launch::async, [&] { return s->RequestPermission(base::Context::Background(), pr); });
  // Both questions are settled by now, so the one open request must be the permission.
  ASSERT_TRUE(Eventually([&] { return s->ListPending().size() == 1; }));
  // Lets the prompt return. The turn's end then withdraws the permission request, which is what
  // unblocks the waiting call.
  release.set_value();
  auto pres = p.get();
  ASSERT_TRUE(pres.ok());
  EXPECT_EQ(pres->outcome.outcome, "cancelled");
  ASSERT_TRUE(Eventually([&] { return turnEnded(*s); }));
  int done = 0;
  for (const auto& e : s->Events())
    if (e.Kind == "permission_done") {
      done++;
      EXPECT_EQ(bjson::Write(e.Response), R"({"cancelled":true})");
    }
  EXPECT_EQ(done, 1);
  EXPECT_EQ(s->GetState().Status, "idle");

  // The engine giving up (its context ends) settles the request; a later answer fails.
  base::Context gone = base::Context::WithCancel(base::Context::Background());
  // No turn is running any more; a request can still be opened and is then settled by its own
  // context.
  auto q = std::async(std::launch::async, [&] { return s->RequestPermission(gone, pr); });
  ASSERT_TRUE(Eventually([&] { return s->ListPending().size() == 1; }));
  std::string id = s->ListPending()[0].ReqID;
  gone.Cancel();
  EXPECT_EQ(q.get()->outcome.outcome, "cancelled");
  // "ok" is one of the offered options, so the refusal comes from the request being closed and not
  // from a bad choice.
  EXPECT_FALSE(s->Answer(id, bj::value{{"optionId", "ok"}}).ok());
}

TEST(Session, SteeringRecordsTheMessageBeforeItsState) {
  FakeAgent agent;
  std::shared_ptr<Session> s;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  agent.onPrompt = [&](const acp::PromptRequest&) -> base::Result<acp::PromptResponse> {
    released.wait_for(10s);
    return acp::PromptResponse{{}, "end_turn", nullptr};
  };
  int holds = 0;
  agent.onExt = [&](std::string_view method, const bj::value& p) -> base::Result<bj::value> {
    EXPECT_EQ(method, "_session/steering");
    // Calls 1 and 2 answer "hold" and Send tries again after its 1 ms interval; call 3 reports the
    // state and then accepts the message.
    if (++holds < 3) return bj::value{{"outcome", "hold"}};
    // The engine reports the state while the steering call is still in flight.
    s->Update(acp::SessionUpdate::Info("", bj::object{{"steer", {{"id", p.at("messageId")}, {"state", "queued"}}}}));
    return bj::value{{"outcome", "injected"}};
  };
  Options o = fast();
  o.Steering = true;
  s = *Session::New(&agent, "s1", o);
  ASSERT_TRUE(s->Send(base::Context::Background(), text("start"), "u1", false).ok());
  auto r = s->Send(base::Context::Background(), text("also this"), "u2", false);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->Steered);
  // The message appears once despite three attempts, and ahead of its state. A session that
  // recorded it only after the call returned would log "steer_state" first.
  EXPECT_EQ(kinds(s->Events()), (std::vector<std::string>{"user", "turn_start", "user", "steer_state"}));
  EXPECT_EQ(s->Events()[3].Text, "queued");
  EXPECT_EQ(LastQueued(s->Events()), "u2");
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return turnEnded(*s); }));

  // Without steering a message during a turn is refused and nothing is recorded.
  FakeAgent plain;
  std::promise<void> go;
  std::shared_future<void> gone = go.get_future().share();
  plain.onPrompt = [&](const acp::PromptRequest&) -> base::Result<acp::PromptResponse> {
    gone.wait_for(10s);
    return acp::PromptResponse{{}, "end_turn", nullptr};
  };
  // These options leave steering off, so a message sent during a turn has nowhere to go.
  auto t = *Session::New(&plain, "s2", fast());
  ASSERT_TRUE(t->Send(base::Context::Background(), text("one"), "", false).ok());
  auto refused = t->Send(base::Context::Background(), text("two"), "", false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "this agent can't take a message mid-turn: wait for the turn to end");
  // Just the user message and turn start of "one"; the refused message left no trace that a reader
  // could take for a sent one.
  EXPECT_EQ(t->Events().size(), 2u);
  // The turn must end before the test returns, because its task still uses the agent and the
  // future declared here.
  go.set_value();
  ASSERT_TRUE(Eventually([&] { return turnEnded(*t); }));
}

}  // namespace
}  // namespace hoxel::chatlog
