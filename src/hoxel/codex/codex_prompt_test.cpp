// The Codex engine's prompts: turns and their failures, prompt content, a
// restart that resumes its thread, cancel, one prompt at a time, clear,
// compact and rewind, steering, one-shot completions, usage and takeover.
#include "hoxel/codex/internal.h"
#include "hoxel/codex/test_rig.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/acp/conn.h"
#include "hoxel/codex/shown_texts.h"
#include "hoxel/codex/texts.h"
#include "hoxel/codex/wire.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/line.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/stream.h"
#include "testkit/temp_dir.h"

namespace hoxel::codex {
namespace {

using namespace testrig;

// Bad JSON fails the test through EXPECT, but the helper still returns an empty object, so a
// mistyped scenario is reported with its text instead of dereferencing a failed parse.
bj::object js(std::string_view text) {
  auto v = bjson::Parse(text);
  EXPECT_TRUE(v.ok() && v->is_object()) << text;
  return v.ok() && v->is_object() ? v->as_object() : bj::object{};
}

// "<code> <data>" of a protocol error, or the plain message.
std::string rpcText(const base::Error& e) {
  // An error that is no RpcError gets the "plain: " prefix, so a test can tell a protocol error
  // from a local one. Absent data is written as "-": a -32600 without data reads "-32600 -".
  const jsonrpc::RpcError* r = jsonrpc::AsRpcError(e);
  if (!r) return "plain: " + e.Message();
  return std::to_string(r->code) + " " + (r->data ? bjson::Write(*r->data) : "-");
}

// Waits until the session counts turnId as running.
bool running(Rig& rig, const std::string& session, const std::string& turnId) {
  // A session that can't be found counts as not running yet, so the poll goes on. turnID is read
  // under the session's mu because the agent's own threads change it while the test polls. False
  // means the wait ran out.
  return eventually([&] {
    auto s = rig.agent->session(session);
    if (!s.ok()) return false;
    std::lock_guard l((*s)->mu);
    return (*s)->turnID == turnId;
  });
}

// The entries listed for a method answer its calls in order, and the last one repeats. Here the
// four turn/start entries serve five prompts: completed, failed with details, failed without an
// error, then refused twice.
TEST_F(CodexTest, PromptTurnsAndTheirFailures) {
  Rig rig(js(R"({"methods":{
    "thread/start":{"result":{"thread":{"id":"thread-1","cwd":"$cwd"},"model":"","reasoningEffort":null}},
    "turn/start":[
      {"result":{"turn":{"id":"turn-1","status":"inProgress"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"inProgress"}}}},
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"completed"}}}}]},
      {"result":{"turn":{"id":"turn-2"}},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-2","status":"failed",
                 "error":{"message":"boom","additionalDetails":"x"}}}}}]},
      {"result":{"turn":{"id":"turn-3"}},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-3","status":"failed","error":null}}}}]},
      {"error":{"code":-32600,"message":"thread busy"}}]}})"));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto r = rig.prompt(s->sessionId, "hi", "m1");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto starts = rig.received("turn/start");
  ASSERT_EQ(starts.size(), 1u);
  // The params are compared as written JSON, so the order of the keys counts as well as their
  // values. The prompt's message id "m1" travels as clientUserMessageId.
  EXPECT_EQ(
      bjson::Write(starts[0].at("params")),
      R"({"threadId":"thread-1","input":[{"type":"text","text":"hi"}],"approvalPolicy":"never",)"
      R"("sandboxPolicy":{"type":"workspaceWrite","writableRoots":[],"networkAccess":true,"excludeTmpdirEnvVar":false,)"
      R"("excludeSlashTmp":false},"clientUserMessageId":"m1"})");

  // A failed turn, its end racing the turn/start answer.
  r = rig.prompt(s->sessionId, "again");
  ASSERT_FALSE(r.ok());
  // The turn's message and its additionalDetails are joined with a line break, "boom" and "x"
  // giving "boom\nx". In the raw string the \n is the JSON escape, not a real line break.
  EXPECT_EQ(rpcText(r.error()), R"(-32603 {"message":"boom\nx"})");
  r = rig.prompt(s->sessionId, "again");
  ASSERT_FALSE(r.ok());
  // A failed turn whose error is null still has to give the client some text, so a fixed "turn
  // failed" stands in for the message.
  EXPECT_EQ(rpcText(r.error()), R"(-32603 {"message":"turn failed"})");
  // A refused turn/start leaves the session idle: the next prompt reaches the server too.
  for (int i = 0; i < 2; i++) {
    r = rig.prompt(s->sessionId, "again");
    ASSERT_FALSE(r.ok());
    // The server's own code passes through unchanged and no data is added, unlike a failed turn,
    // which becomes -32603 with the text in data.message. Here the text is in the error's message.
    EXPECT_EQ(rpcText(r.error()), "-32600 -") << r.error().Message();
    EXPECT_NE(r.error().Message().find("thread busy"), std::string::npos) << r.error().Message();
  }
}

// Seven content blocks go in and five Codex inputs come out: the binary resource and the audio
// have no counterpart and are left out, while the others keep their order.
TEST_F(CodexTest, PromptContentAsCodexInputs) {
  Rig rig(scenario({}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  auto block = [](const char* type) {
    acp::ContentBlock b;
    b.type = type;
    return b;
  };
  acp::ContentBlock web = block("image"), inline_ = block("image"), link = block("resource_link"),
                    file = block("resource"), blob = block("resource"), audio = block("audio");
  // An image with a uri is passed on by that address, with no data needed.
  web.uri = "https://x/y.png";
  inline_.mimeType = "image/png";
  inline_.data = "AAAA";
  // The uri is present but empty, which must count as absent: the image then goes out as a data
  // URL built from mimeType and data, "data:image/png;base64,AAAA".
  inline_.uri = "";
  link.uri = "file:///w/a.txt";
  file.resource = acp::EmbeddedResource{};
  file.resource->uri = "file:///w/b \"q\".txt";
  file.resource->text = "line 1\nline 2";
  blob.resource = acp::EmbeddedResource{};
  blob.resource->uri = "file:///w/c.bin";
  blob.resource->blob = "AAAA";
  audio.data = "AAAA";
  acp::PromptRequest pr;
  pr.sessionId = s->sessionId;
  pr.prompt = {acp::ContentBlock::Text("look"), web, inline_, link, file, blob, audio};
  ASSERT_TRUE(rig.clientConn->Prompt(rig.ctx, pr).ok());
  // With audio alone nothing is left to send. The turn is still started, with a single empty text
  // as its input, rather than with an empty list.
  pr.prompt = {audio};
  ASSERT_TRUE(rig.clientConn->Prompt(rig.ctx, pr).ok());
  auto starts = rig.received("turn/start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(bjson::Write(starts[0].at("params").at("input"), {.escape_html = false}),
            R"([{"type":"text","text":"look"},{"type":"image","url":"https://x/y.png"},)"
            R"({"type":"image","url":"data:image/png;base64,AAAA"},{"type":"text","text":"@/w/a.txt"},)"
            R"({"type":"text","text":"<file path=\"/w/b \\\"q\\\".txt\">\nline 1\nline 2\n</file>"}])");
  EXPECT_EQ(bjson::Write(starts[1].at("params").at("input")), R"([{"type":"text","text":""}])");
}

// A thread hook that is slow to answer, as one that asks a server might be.
struct SlowExt : Ext {
  // Atomic because the test thread sets it while the agent's threads may be inside Config.
  std::atomic<bool> slow{false};
  bj::object Config(const base::Context&, rpcline::Conn&, const std::string&, const bj::object&) override {
    // The pause widens the gap before a thread's config is ready. If a turn did not wait for its
    // thread's resume, turn/start would have time to overtake it and the order check below would
    // fail.
    if (slow) std::this_thread::sleep_for(300ms);
    return {};
  }
  // The same value for every config, so comparing fingerprints can never show a change.
  std::string Fingerprint(const bj::object&) override { return "fp"; }
};

TEST_F(CodexTest, ThePromptThatRestartsTheServerResumesItsThreadFirst) {
  bj::array dies;
  // The steps under "then" run after the answer: the server accepts the turn and then exits with
  // status 9, so the prompt fails while its turn is running, not at turn/start.
  dies.push_back(bj::object{{"exit", 9}});
  bj::object turnStart{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}, {"then", dies}};
  Rig rig(scenario({{"turn/start", turnStart}}));
  auto ext = std::make_shared<SlowExt>();
  // Set before the sessions are created, so that the hook is in place for their threads too.
  rig.agent->SetExt(ext);
  auto s1 = rig.newSession();
  auto s2 = rig.newSession();
  ASSERT_TRUE(s1.ok() && s2.ok());
  ASSERT_FALSE(rig.prompt(s1->sessionId, "dies").ok());
  // The prompt's failure can reach the client before the session has dropped its turn. Waiting for
  // turnDone to become null keeps the next prompt from being refused as a second one.
  ASSERT_TRUE(eventually([&] {
    auto rec = rig.agent->session(s1->sessionId);
    std::lock_guard l((*rec)->mu);
    return (*rec)->turnDone == nullptr;
  }));
  // The prompt starts the new server, whose turns run; its thread is resumed before its turn.
  rig.dir.Write("scenario.json", "{}");
  // Switched on only now, so creating the sessions is not slowed, just the work on the new server.
  ext->slow = true;
  auto r = rig.prompt(s1->sessionId, "again");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  // One start for the server that died and one for its replacement: the second session's resume
  // must not start a server of its own.
  EXPECT_EQ(rig.starts(), 2u);
  // The second server's resumes and turns, in the order it read them.
  auto secondServer = [&] {
    // The log covers both servers. Each start writes one record with "argv", so records are
    // skipped until the second such record has been counted.
    std::vector<std::string> order;
    size_t argv = 0;
    for (auto& rec : rig.log()) {
      argv += rec.contains("argv");
      if (argv < 2 || !rec.contains("in")) continue;
      auto v = bjson::Parse(rec.at("in").as_string());
      // Lines without a method, such as the client's answers to server requests, have no place in
      // the order and would make at("method") throw.
      if (!v.ok() || !v->is_object() || !v->as_object().contains("method")) continue;
      std::string m(v->at("method").as_string());
      if (m == "thread/resume" || m == "turn/start")
        order.push_back(m + " " + std::string(v->at("params").at("threadId").as_string()));
    }
    return order;
  };
  const std::string resume1 = "thread/resume " + s1->sessionId, resume2 = "thread/resume " + s2->sessionId;
  std::vector<std::string> order;
  // The other session's resume is not something the prompt waits for, so it may be logged after
  // the prompt has answered. Each poll reads the log afresh, and the last reading stays in order
  // for the checks below.
  ASSERT_TRUE(eventually([&] {
    order = secondServer();
    return std::count(order.begin(), order.end(), resume2) == 1;
  }));
  // An entry that is missing gives order.size(), an index past every real one.
  auto at = [&](const std::string& what) { return std::find(order.begin(), order.end(), what) - order.begin(); };
  std::string seen = bjson::Write(bj::value_from(order));
  // This has to come before the comparison below. With turn/start missing its index would be
  // order.size(), and any resume would seem to come before it.
  ASSERT_LT(at("turn/start " + s1->sessionId), static_cast<long>(order.size())) << seen;
  EXPECT_LT(at(resume1), at("turn/start " + s1->sessionId)) << seen;
  // Each thread is resumed once on the new server.
  EXPECT_EQ(std::count(order.begin(), order.end(), resume1), 1) << seen;
}

// The scenario sets up three turns: turn-1 ends when interrupted, turn-2 is interrupted but never
// reports an end, and turn-3 is preceded by the late failure of turn-2.
TEST_F(CodexTest, CancelInterruptsAndGivesUp) {
  Timing t = rigTiming();
  // The second cancel is answered only after this wait has run out, so it is kept short.
  t.cancelGiveUp = 300ms;
  Rig rig(js(R"({"methods":{
    "turn/start":[
      {"result":{"turn":{"id":"turn-1"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
      {"result":{"turn":{"id":"turn-2"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-2"}}}}]},
      {"result":{"turn":{"id":"turn-3"}},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-2","status":"failed",
                 "error":{"message":"late"}}}}},
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-3"}}}},
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-3","status":"completed"}}}}]}],
    "turn/interrupt":[
      {"result":{},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"interrupted"}}}}]},
      {"result":{}}]}})"),
          systemOptions(), t);
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  acp::CancelNotification cancel;
  cancel.sessionId = s->sessionId;

  // Interrupted: the turn ends and the prompt answers "cancelled".
  auto p1 = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "one"); });
  // The cancel must find a turn whose id is known; the case of a cancel before that has its own
  // test below.
  ASSERT_TRUE(running(rig, s->sessionId, "turn-1"));
  ASSERT_TRUE(rig.clientConn->Cancel(cancel).ok());
  ASSERT_EQ(p1.wait_for(kDeadline), std::future_status::ready);
  auto r = p1.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
  ASSERT_TRUE(eventually([&] { return !rig.received("turn/interrupt").empty(); }));
  // The number of interrupts is left open, but each one must name the thread and the turn that was
  // cancelled.
  for (auto& call : rig.received("turn/interrupt"))
    EXPECT_EQ(bjson::Write(call.at("params")), R"({"threadId":"thread-1","turnId":"turn-1"})");

  // A turn that never ends: the prompt gives up after the wait and a new prompt is accepted.
  auto p2 = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "two"); });
  // Waiting for turn-2 by its id also shows that the session has let go of turn-1 and taken on the
  // new turn.
  ASSERT_TRUE(running(rig, s->sessionId, "turn-2"));
  ASSERT_TRUE(rig.clientConn->Cancel(cancel).ok());
  ASSERT_EQ(p2.wait_for(kDeadline), std::future_status::ready);
  r = p2.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
  // The given-up turn's late failure does not end the next prompt.
  r = rig.prompt(s->sessionId, "three");
  // The completion of turn-2 arrives before turn-3 has even reported its start. Completions are
  // matched by turn id; taking whichever came first would make this prompt fail with "late".
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
}

// A cancel or a further prompt while the turn's start is unanswered: the
// prompt answers "cancelled" and the turn is interrupted once its id is known.
TEST_F(CodexTest, ACancelBeforeTheTurnIsStartedInterruptsItOnceKnown) {
  // Two ways to start a turn, by prompt or by /compact, are crossed with two ways to stop it,
  // which gives four cases.
  struct Case {
    const char* name;
    bool compact;
    bool secondPrompt;  // else session/cancel
  } cases[] = {
      {"turn/start, cancel", false, false},
      {"turn/start, second prompt", false, true},
      {"compaction, cancel", true, false},
      {"compaction, second prompt", true, true},
  };
  // Both starts are answered after 300 ms, which leaves time to cancel while the turn has no id.
  // The answer to thread/compact/start carries no turn at all, so for a compaction the id can only
  // come from turn/started.
  const char* scene = R"({"methods":{
    "turn/start":{"delay_ms":300,"result":{"turn":{"id":"turn-1","status":"inProgress"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
    "thread/compact/start":{"delay_ms":300,"result":{},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
    "turn/interrupt":{"result":{},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"interrupted"}}}}]}}})";
  for (const auto& c : cases) {
    // A new rig for each case restarts the thread ids at thread-1 and empties the record of
    // received calls, which the checks below rely on.
    Rig rig(js(scene));
    auto s = rig.newSession();
    ASSERT_TRUE(s.ok()) << c.name;
    const char* method = c.compact ? "thread/compact/start" : "turn/start";
    auto first =
        std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, c.compact ? "/compact" : "one"); });
    // This waits for the request to reach the server, not for running(): once the session knew the
    // turn id, the moment under test would be over.
    ASSERT_TRUE(eventually([&] { return !rig.received(method).empty(); })) << c.name;
    // The second prompt does two things at once: it is refused itself and it cancels the first, so
    // no separate cancel is sent in this branch.
    if (c.secondPrompt) {
      auto second = rig.prompt(s->sessionId, "two");
      ASSERT_FALSE(second.ok()) << c.name;
      EXPECT_EQ(rpcText(second.error()), R"(-32600 "a turn is already running; use _session/steering")") << c.name;
    } else {
      acp::CancelNotification cancel;
      cancel.sessionId = s->sessionId;
      ASSERT_TRUE(rig.clientConn->Cancel(cancel).ok()) << c.name;
    }
    ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready) << c.name;
    auto r = first.get();
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->stopReason, "cancelled") << c.name;
    // The interrupt can't be sent until the delayed answer or notification brings the id, so the
    // prompt's answer may come first and the call has to be waited for.
    ASSERT_TRUE(eventually([&] { return !rig.received("turn/interrupt").empty(); })) << c.name;
    EXPECT_EQ(bjson::Write(rig.received("turn/interrupt")[0].at("params")),
              R"({"threadId":"thread-1","turnId":"turn-1"})")
        << c.name;
    // The turn ran as the prompt's own, never as one Codex began by itself.
    for (auto& u : rig.client.updateValues()) EXPECT_EQ(bjson::Write(u).find("autoTurn"), std::string::npos) << c.name;
  }
}

// The first interrupt's completion is held back 300 ms, so turn-1 goes on for a while after the
// second prompt has been refused. The second interrupt makes turn-2 end as "failed" instead of
// "interrupted".
TEST_F(CodexTest, OnePromptAtATimeAndCancelledFailures) {
  Rig rig(js(R"({"methods":{
    "turn/start":[
      {"result":{"turn":{"id":"turn-1"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
      {"result":{"turn":{"id":"turn-2"}},"then":[
        {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-2"}}}}]}],
    "turn/interrupt":[
      {"result":{},"then":[{"sleep_ms":300},
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-1","status":"interrupted"}}}}]},
      {"result":{},"then":[
        {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-2","status":"failed",
                 "error":{"message":"stopped"}}}}}]},
      {"result":{}}]}})"));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  // A second prompt while one waits is refused; the first is interrupted and answers "cancelled".
  auto first = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "one"); });
  ASSERT_TRUE(running(rig, s->sessionId, "turn-1"));
  auto second = rig.prompt(s->sessionId, "two");
  ASSERT_FALSE(second.ok());
  // The refusal is an invalid-request error whose data is a plain string pointing the client to
  // steering, the way to add input to a running turn.
  EXPECT_EQ(rpcText(second.error()), R"(-32600 "a turn is already running; use _session/steering")");
  ASSERT_EQ(first.wait_for(kDeadline), std::future_status::ready);
  auto r = first.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");

  // A turn that fails after a cancel answers "cancelled", though the prompt's own context still runs.
  auto third = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "three"); });
  ASSERT_TRUE(running(rig, s->sessionId, "turn-2"));
  acp::CancelNotification cancel;
  cancel.sessionId = s->sessionId;
  // Called on the agent itself instead of being sent over the client connection, so the cancel
  // acts on the session alone.
  rig.agent->Cancel(cancel);
  ASSERT_EQ(third.wait_for(kDeadline), std::future_status::ready);
  // The failure "stopped" must not surface: once a cancel was asked for, however the turn ends,
  // the client gets an ordinary answer and no error.
  r = third.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
}

// /clear is handled by the agent and never becomes a turn. It starts a second thread, tells the
// client the new id, unsubscribes from the old thread and keeps the old id as a name for the
// session.
TEST_F(CodexTest, ClearMovesTheSessionToANewThread) {
  Rig rig(scenario({}));
  auto s = rig.newSession({{"hoxel", {{"chatId", "c1"}}}});
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s->sessionId, "thread-1");
  // The spaces and the line break around the command check that the text is trimmed before it is
  // compared.
  auto r = rig.prompt("thread-1", "  /clear\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  auto starts = rig.received("thread/start");
  ASSERT_EQ(starts.size(), 2u);
  // The new thread must get the same config as the first, so that clearing the conversation does
  // not change the session's settings.
  EXPECT_EQ(bjson::Write(starts[1].at("params").at("config")), bjson::Write(starts[0].at("params").at("config")));
  EXPECT_TRUE(rig.received("turn/start").empty());
  bool told = false;
  // Other updates may be sent as well, so it is enough that one matches. It is addressed to
  // thread-1, the id the client still uses, and names thread-2 in its _meta.
  for (auto& u : rig.client.updateValues())
    told |=
        bjson::Write(u) ==
        R"({"sessionId":"thread-1","update":{"sessionUpdate":"session_info_update","_meta":{"hoxel":{"sessionId":"thread-2","cleared":true}}}})";
  EXPECT_TRUE(told);
  auto unsub = rig.received("thread/unsubscribe");
  ASSERT_EQ(unsub.size(), 1u);
  EXPECT_EQ(bjson::Write(unsub[0].at("params")), R"({"threadId":"thread-1"})");

  // The old id goes on working, on the new thread; a command with more words is a prompt.
  r = rig.prompt("thread-1", "/clear everything");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Commands are matched by exact case, so "/Clear" goes to the model as text. The new thread id
  // is accepted as a session id as well.
  r = rig.prompt("thread-2", "/Clear");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto turns = rig.received("turn/start");
  ASSERT_EQ(turns.size(), 2u);
  // The prompt was sent to thread-1, yet the turn is started on thread-2.
  EXPECT_EQ(turns[0].at("params").at("threadId"), "thread-2");
  EXPECT_EQ(bjson::Write(turns[0].at("params").at("input")), R"([{"type":"text","text":"/clear everything"}])");
  EXPECT_EQ(bjson::Write(turns[1].at("params").at("input")), R"([{"type":"text","text":"/Clear"}])");
}

TEST_F(CodexTest, CompactAndRewind) {
  // Builds one page of the turn listing with a single turn. Its items include an agent message and
  // a user message whose clientId is null, which the search must pass over. next is put in as raw
  // JSON, so a cursor brings its own quotes and the last page passes null.
  auto page = [](const char* turn, const char* clientId, const char* next) {
    return base::Format(
        R"({"result":{"data":[{"id":"%s","items":[{"type":"agentMessage","id":"a"},{"type":"userMessage","id":"u0","clientId":null},)"
        R"({"type":"userMessage","id":"u","clientId":"%s","content":[]}]}],"nextCursor":%s}})",
        turn, clientId, next);
  };
  Rig rig(js(R"({"methods":{
    "thread/compact/start":{"result":{},"then":[
      {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-c"}}}},
      {"emit":{"method":"turn/completed","params":{"threadId":"$threadId","turn":{"id":"turn-c","status":"completed"}}}}]},
    "thread/turns/list":[)" +
             page("t9", "x", R"("p2")") + "," + page("t8", "y", R"("p3")") + "," + page("t7", "M3", "null") +
             R"(],
    "thread/revert":{"result":{}}}})"));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  // The message id "M" is tied to the turn that the compaction runs, turn-c, just as for an
  // ordinary prompt.
  auto r = rig.prompt(s->sessionId, " /compact ", "M");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  EXPECT_EQ(bjson::Write(rig.received("thread/compact/start").at(0).at("params")), R"({"threadId":"thread-1"})");
  EXPECT_TRUE(rig.received("turn/start").empty());

  auto back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", "M"}});
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(bjson::Write(*back), R"({"sessionId":"thread-1"})");
  auto reverts = rig.received("thread/revert");
  ASSERT_EQ(reverts.size(), 1u);
  EXPECT_EQ(bjson::Write(reverts[0].at("params")), R"({"threadId":"thread-1","beforeTurnId":"turn-c"})");
  // The turn for "M" is known from the prompt sent in this session, so no listing is needed to
  // find it.
  EXPECT_TRUE(rig.received("thread/turns/list").empty());

  // A message on the third page of the listing.
  back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", "M3"}});
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // The search reads t9, t8 and t7, following the cursors p2 and p3, and finds "M3" in t7. The
  // revert names that turn as beforeTurnId, so the message's own turn goes too.
  EXPECT_EQ(rig.received("thread/revert").at(1).at("params").at("beforeTurnId"), "t7");
  auto lists = rig.received("thread/turns/list");
  ASSERT_EQ(lists.size(), 3u);
  // The first request carries no cursor. Sorting in descending order puts the newest turns first,
  // and the full view is asked for because the client ids are in the items.
  EXPECT_EQ(bjson::Write(lists[0].at("params")),
            R"({"threadId":"thread-1","limit":50,"sortDirection":"desc","itemsView":"full"})");
  EXPECT_EQ(lists[1].at("params").at("cursor"), "p2");
  EXPECT_EQ(lists[2].at("params").at("cursor"), "p3");

  // An empty id matches no message without a client id.
  back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", ""}});
  ASSERT_FALSE(back.ok());
  back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", "gone"}});
  ASSERT_FALSE(back.ok());
  // The scenario's last page repeats with a null cursor, which ends the search; the error then
  // names the id that was looked for.
  EXPECT_EQ(rpcText(back.error()), R"(-32602 {"messageId":"gone","error":"message not found in thread"})");
  // Still the two reverts from before: a message that isn't found must leave the thread as it is.
  EXPECT_EQ(rig.received("thread/revert").size(), 2u);
}

TEST_F(CodexTest, Steering) {
  Timing t = rigTiming();
  // This scenario scripts no end for turn-1, so the cancel at the end of the test may have to wait
  // this long.
  t.cancelGiveUp = 200ms;
  Rig rig(js(R"({"methods":{
    "turn/start":{"result":{"turn":{"id":"turn-1"}},"then":[
      {"emit":{"method":"turn/started","params":{"threadId":"$threadId","turn":{"id":"turn-1"}}}}]},
    "turn/steer":[{"result":{}},
      {"error":{"code":-32600,"message":"Invalid request","data":{"reason":"activeTurnNotSteerable"}}},
      {"error":{"code":-32600,"message":"Cannot Steer a review turn"}},
      {"error":{"code":-32600,"message":"no active turn to steer"}},
      {"error":{"code":-32603,"message":"disk full"}}]}})"),
          systemOptions(), t);
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  auto steer = [&](const char* messageId) {
    bj::object p{{"sessionId", s->sessionId},
                 {"prompt", bj::array{bj::object{{"type", "text"}, {"text", "also this"}}}}};
    // An empty id leaves the field out entirely, which is the form a client without message ids
    // would send.
    if (*messageId) p["messageId"] = messageId;
    return rig.ext("_session/steering", p);
  };
  auto r = steer("");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(bjson::Write(*r), R"({"outcome":"promptRequired"})");
  // With no turn running the agent answers by itself; the client is told to send an ordinary
  // prompt, and the server is not asked.
  EXPECT_TRUE(rig.received("turn/steer").empty());

  auto p = std::async(std::launch::async, [&] { return rig.prompt(s->sessionId, "long job"); });
  ASSERT_TRUE(running(rig, s->sessionId, "turn-1"));
  // These match the first four turn/steer answers in order. The two "hold" refusals are recognised
  // differently: the first by data.reason, as its message is only "Invalid request", the second by
  // its message, as it has no data. A turn that has already ended gives "promptRequired".
  for (const char* want : {R"({"outcome":"injected"})", R"({"outcome":"hold"})", R"({"outcome":"hold"})",
                           R"({"outcome":"promptRequired"})"}) {
    r = steer("s1");
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(bjson::Write(*r), want);
  }
  // The fifth answer, "disk full", is none of the known refusals, so it comes back as an error and
  // not as an outcome.
  r = steer("s1");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("disk full"), std::string::npos) << r.error().Message();
  // expectedTurnId names the turn the session believes is running, so the server can refuse if
  // another has taken its place.
  EXPECT_EQ(bjson::Write(rig.received("turn/steer").at(0).at("params")),
            R"({"threadId":"thread-1","expectedTurnId":"turn-1","input":[{"type":"text","text":"also this"}],)"
            R"("clientUserMessageId":"s1"})");

  // No rewind while a prompt waits.
  auto back = rig.ext("_hoxel/rewind", bj::object{{"sessionId", s->sessionId}, {"messageId", "M"}});
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(rpcText(back.error()), R"(-32600 "cannot rewind while a turn is running")");

  acp::CancelNotification cancel;
  cancel.sessionId = s->sessionId;
  // The turn would not end by itself, and the future from std::async waits for its task when it is
  // destroyed, so the prompt has to be cancelled before the test returns.
  ASSERT_TRUE(rig.clientConn->Cancel(cancel).ok());
  ASSERT_EQ(p.wait_for(kDeadline), std::future_status::ready);
}

TEST_F(CodexTest, CompleteRunsCodexExec) {
  std::string tmp = std::filesystem::temp_directory_path().string();
  {
    // The answer is padded with spaces and line breaks to check that the text is trimmed on both
    // ends.
    Rig rig(js(R"({"exec":{"answer":"  the answer \n\n"}})"));
    auto r = rig.ext("_hoxel/complete", bj::object{{"prompt", "say hi"}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(bjson::Write(*r), R"({"text":"the answer"})");
    EXPECT_EQ(rig.starts(), 1u);
    auto log = rig.log();
    ASSERT_FALSE(log.empty());
    const bj::array& argv = log[0].at("argv").as_array();
    // Asserted before argv[8] is read. The output path differs from run to run, so it is taken
    // from the log, put into the expected list and checked by its prefix and suffix.
    ASSERT_EQ(argv.size(), 10u) << bjson::Write(argv);
    std::string path(argv[8].as_string());
    bj::array want{"exec",
                   "--ephemeral",
                   "--skip-git-repo-check",
                   "-s",
                   "read-only",
                   "-c",
                   "model_reasoning_effort=low",
                   "-o",
                   path,
                   "-"};
    EXPECT_EQ(bjson::Write(argv), bjson::Write(want));
    EXPECT_EQ(path.rfind(tmp + "/hoxel-complete-", 0), 0u) << path;
    EXPECT_EQ(path.substr(path.size() - 4), ".txt");
    EXPECT_FALSE(std::filesystem::exists(path)) << "the temporary file stays behind";
    // The run takes place in the temporary directory, not in the directory of any project.
    EXPECT_EQ(log[0].at("cwd"), tmp.c_str());
    bool stdinSeen = false;
    // The closing "-" in the arguments stands for standard input, so the prompt must arrive there
    // and appear nowhere in the argument list.
    for (auto& rec : log)
      if (auto* in = rec.if_contains("stdin")) stdinSeen = *in == "say hi";
    EXPECT_TRUE(stdinSeen);
  }
  // A failing run: its output on one line, the last 200 characters.
  std::string out;
  // Once whitespace is collapsed, the 25 lines come to about 540 characters, and the error text
  // adds 20 more, well over the 200 that are kept.
  for (int i = 0; i < 25; i++) out += "line " + std::to_string(i) + " of the output \n";
  bj::object sc{{"exec", {{"exit", 3}, {"stdout", out}, {"stderr", "fatal:   not logged in\n"}}}};
  Rig rig(sc);
  // Called on the agent directly, so the message is compared exactly as the agent made it, without
  // a trip over the client connection.
  auto r = rig.agent->HandleExtensionMethod(rig.ctx, "_hoxel/complete", bj::object{{"prompt", "x"}});
  ASSERT_FALSE(r.ok());
  std::string words = base::OneLine(out + "\nfatal: not logged in", std::string::npos);
  // Standard output comes first and the error output last, so cutting from the front keeps the
  // reason, "fatal: not logged in", in the message.
  EXPECT_EQ(r.error().Message(), "codex exec: exit status 3: " + words.substr(words.size() - 200));

  // A run over its time limit is ended.
  Timing t = rigTiming();
  // The script sleeps for 20 seconds after writing its progress line, so only this limit can end
  // the run early.
  t.exec = 200ms;
  Rig slow(js(R"({"exec":{"progress":"reconnecting to the   server\n","sleep_ms":20000}})"), systemOptions(), t);
  auto started = std::chrono::steady_clock::now();
  r = slow.agent->HandleExtensionMethod(slow.ctx, "_hoxel/complete", bj::object{{"prompt", "x"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("codex exec: ", 0), 0u) << r.error().Message();
  // What it wrote before the limit says why.
  std::string text = r.error().Message();
  const std::string tail = ": reconnecting to the server";
  // std::min keeps the start position from wrapping below zero when the message is shorter than
  // the expected ending; the comparison then fails and shows the text.
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail) << text;
  EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline);
}

// The second quota read is set to "hang" for the timeout check, and the second fork answer has a
// thread without an id.
TEST_F(CodexTest, UsageAndTakeover) {
  Rig rig(js(R"({"methods":{
    "account/rateLimits/read":[{"result":{
      "rateLimits":{"limitId":"codex","primary":{"usedPercent":99,"windowDurationMins":300}},
      "rateLimitsByLimitId":{
        "b-id":{"limitId":"b-id","limitName":null,"planType":"pro",
                "primary":{"usedPercent":12.5,"windowDurationMins":1440,"resetsAt":1700000000}},
        "a-id":{"limitId":"codex","planType":null,
                "primary":{"usedPercent":40,"windowDurationMins":300,"resetsAt":1700000100},
                "secondary":{"usedPercent":3,"windowDurationMins":10080}},
        "c-id":null}}},
      "hang"],
    "thread/fork":[{"result":{"thread":{"id":"thread-f"}}},{"result":{"thread":{}}}]}})"));
  // A takeover other than a fork starts nothing.
  auto r = rig.ext("_hoxel/takeover", bj::object{{"sessionId", "thread-1"}, {"action", "kill"}});
  ASSERT_FALSE(r.ok());
  bj::value refused{{"action", "kill"}, {"error", shown("codex can only fork into a new copy")}};
  EXPECT_EQ(rpcText(r.error()), "-32602 " + bjson::Write(refused));
  // The refusal comes before any server is needed, so none has been started.
  EXPECT_EQ(rig.starts(), 0u);

  r = rig.ext("_hoxel/usage", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Labels follow the language of the running process, so the expected text is built for whichever
  // one is current.
  bool zh = i18n::Current() == "zh";
  // The entries by limit id win over the plain rateLimits, whose 99 percent does not appear. The
  // "codex" limit comes first without a prefix; b-id has no name, so its id is the prefix; the
  // null entry is skipped. The plan comes from b-id, the one entry that has it. Reset times turn
  // from seconds to milliseconds, 1700000100 to 1700000100000, and are left out where absent.
  std::string want = std::string(R"({"plan":"pro","limits":[)") + R"({"kind":"primary","label":")" +
                     (zh ? "5 小时" : "5 hours") + R"(","percent":40,"resetsAt":1700000100000,"windowMins":300},)" +
                     R"({"kind":"secondary","label":")" + shown("This week") + R"(","percent":3,"windowMins":10080},)" +
                     R"({"kind":"primary","label":"b-id · )" + (zh ? "1 天" : "1 day") +
                     R"(","percent":12.5,"resetsAt":1700000000000,"windowMins":1440}]})";
  EXPECT_EQ(bjson::Write(*r, {.escape_html = false}), want);
  EXPECT_EQ(bjson::Write(rig.received("account/rateLimits/read").at(0).at("params")),
            R"({"excludeResetCreditDetails":true})");

  // The quota read running out of time.
  base::Context soon = base::Context::WithTimeout(base::Context::Background(), 200ms);
  // Called on the agent with a context that ends after 200 ms, while the scripted read never
  // answers.
  r = rig.agent->HandleExtensionMethod(soon, "_hoxel/usage", bj::object{});
  ASSERT_FALSE(r.ok());
  // The sentence is put together from two translated parts with the host name between them, so the
  // name stays the same in each language.
  EXPECT_EQ(r.error().Message(), shown("codex timed out reading the quota: most likely ") + "chatgpt.com" +
                                     shown(" can't be reached (check the network / proxy)"));

  r = rig.ext("_hoxel/takeover", bj::object{{"sessionId", "thread-1"}, {"action", "fork"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(bjson::Write(*r), R"({"sessionId":"thread-f"})");
  EXPECT_EQ(bjson::Write(rig.received("thread/fork").at(0).at("params")), R"({"threadId":"thread-1"})");
  // A fork answered without the new thread is no takeover.
  r = rig.ext("_hoxel/takeover", bj::object{{"sessionId", "thread-1"}, {"action", "fork"}});
  // A success without an id must become an error, or the client would be handed an empty session
  // to open.
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("codex thread/fork answered without a thread id"), std::string::npos)
      << r.error().Message();

  // Undecodable params and unknown methods.
  r = rig.ext("_hoxel/rewind", bj::object{{"sessionId", 5}});
  ASSERT_FALSE(r.ok());
  // Only the code and the opening quote are checked: the data is a string with the decoder's own
  // wording, which is left open.
  EXPECT_EQ(rpcText(r.error()).rfind("-32602 \"", 0), 0u) << rpcText(r.error());
  r = rig.ext("_hoxel/nope", bj::object{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(rpcText(r.error()), R"(-32601 {"method":"_hoxel/nope"})");
}

TEST_F(CodexTest, UsageLabels) {
  bool zh = i18n::Current() == "zh";
  struct Case {
    std::optional<int64_t> mins;
    std::string en, zh;
  };
  // A length is shown in the largest unit that divides it evenly: 300 minutes are 5 hours and 1440
  // are 1 day, but 90 stay minutes. 10080 has its own name, and zero, negative or missing lengths
  // fall back to the general "Quota".
  for (const Case& c : std::vector<Case>{{300, "5 hours", "5 小时"},
                                         {10080, "This week", "本周"},
                                         {1440, "1 day", "1 天"},
                                         {2880, "2 days", "2 天"},
                                         {90, "90 minutes", "90 分钟"},
                                         {1, "1 minute", "1 分钟"},
                                         {60, "1 hour", "1 小时"},
                                         {0, "Quota", "额度"},
                                         {-5, "Quota", "额度"},
                                         {std::nullopt, "Quota", "额度"}})
    EXPECT_EQ(windowLabel(c.mins), zh ? c.zh : c.en) << c.mins.value_or(-1);

  // A named limit prefixes its labels; an answer without windows gives an empty list.
  auto u = convertRateLimits(js(R"({"rateLimits":{"limitId":"x","limitName":"GPT-5","primary":{"usedPercent":1}}})"));
  ASSERT_EQ(u.limits.size(), 1u);
  // The window has no length, so its label is the general word, here with the limit's name in
  // front.
  EXPECT_EQ(u.limits[0].label, std::string("GPT-5 · ") + (zh ? "额度" : "Quota"));
  u = convertRateLimits(js(R"({"rateLimits":{"limitId":"codex"},"rateLimitsByLimitId":{}})"));
  // The plan is left out when unknown, while the list is written even when empty, so a client can
  // read it without a check.
  EXPECT_EQ(bjson::Write(acp::Encode(u)), R"({"limits":[]})");
}

// No rig here: the agent is built directly with a path that does not exist.
TEST_F(CodexTest, MissingProgram) {
  Options o = systemOptions();
  o.Bin = "/nonexistent/codex";
  Agent agent(o);
  // Creating the agent does not report the missing program; the error comes when a client is asked
  // for, and it must name the path so that a wrong setting can be found.
  auto r = agent.client(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("/nonexistent/codex not found"), std::string::npos) << r.error().Message();
}

}  // namespace
}  // namespace hoxel::codex
