// The engine through the protocol: steering, cancel, clear, the session
// list, and loads that replay a session.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

// The model stalls after "Hel", so the turn is certainly still open while the second prompt and
// the steering message arrive.
TEST_F(Engine, SteeringDuringATurnAndSecondPromptRefused) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(kStall).ok());
  ASSERT_TRUE(fake.Queue(kChunks).ok());
  // Prompt returns only when its turn ends, so it runs on its own thread and leaves this one free
  // to act during the turn.
  auto running = std::async(std::launch::async, [&] { return client->Prompt(ctx, prompt(sid, "go", "m-1")); });
  // Seeing the partial text proves that the turn has begun. Without this wait the second prompt
  // could get in first and be the one accepted.
  ASSERT_TRUE(sawText("Hel"));
  auto second = client->Prompt(ctx, prompt(sid, "again"));
  ASSERT_FALSE(second.ok());
  const jsonrpc::RpcError* e = jsonrpc::AsRpcError(second.error());
  ASSERT_TRUE(e);
  // -32600 is JSON-RPC's "Invalid Request"; the data tells the client which method to use instead.
  EXPECT_EQ(e->code, -32600);
  EXPECT_EQ(*e->data, bj::value("a turn is already running; use _session/steering"));
  acpx::SteerRequest st;
  st.sessionId = sid;
  st.messageId = "steer-1";
  st.prompt = {acp::ContentBlock::Text("also this")};
  st.now = true;
  auto sr = client->CallExtension(ctx, acpx::kSteering, acp::Encode(st));
  ASSERT_TRUE(sr.ok()) << sr.error().Message();
  EXPECT_EQ(sr->at("outcome"), "injected");
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "end_turn");
  std::vector<std::string> states;
  for (auto& n : rec.of("session_info_update", "steer"))
    states.push_back(std::string(n.update.HoxelMeta()->at("steer").at("state").as_string()));
  // Compared as a vector, so the order counts and a repeated state would fail too.
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "started"}));
  auto lines = fileLines(sid);
  // meta, prompt, the partial "Hel", the steered message, the answer.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2].at("msg").at("text"), "Hel");
  EXPECT_EQ(lines[3].at("steer"), true);
  EXPECT_EQ(lines[3].at("id"), "steer-1");
  // The turn is over, so the same request under a new id finds nothing to steer and the client is
  // told to send a prompt.
  st.messageId = "steer-2";
  EXPECT_EQ(client->CallExtension(ctx, acpx::kSteering, acp::Encode(st))->at("outcome"), "promptRequired");
}

TEST_F(Engine, CancelKeepsThePartialAnswerAndLoadReplays) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(kStall).ok());
  auto running = std::async(std::launch::async, [&] { return client->Prompt(ctx, prompt(sid, "go", "m-1")); });
  ASSERT_TRUE(sawText("Hel"));
  ASSERT_TRUE(client->Cancel(acp::CancelNotification{{}, sid}).ok());
  // Cancel is a notification without an answer of its own. Its effect shows in the prompt's
  // result, which is a success with the stop reason "cancelled", not an error.
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stopReason, "cancelled");
  auto lines = fileLines(sid);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].at("msg").at("role"), "assistant");
  EXPECT_EQ(lines[2].at("msg").at("text"), "Hel");

  // A fresh engine loads the file and replays it.
  auto [a, b] = jsonrpc::PipePair();
  Options opt;
  opt.Dir = dir.str();
  // Only the folder is shared with the first engine, so whatever is replayed must come from the
  // session file.
  Agent other(std::move(opt));
  Recorder rec2;
  // The connections take pointers to other and rec2, so both are declared before them and are
  // destroyed after them.
  acp::AgentSideConnection ac(&other, a);
  acp::ClientSideConnection cc(&rec2, b);
  auto ld = cc.LoadSession(ctx, acp::LoadSessionRequest{{}, sid, dir.str(), {}});
  ASSERT_TRUE(ld.ok()) << ld.error().Message();
  // Nothing waits here: the replayed updates must have reached the client by the time LoadSession
  // returns.
  auto users = rec2.of("user_message_chunk");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].update.MessageId(), "m-1");
  EXPECT_EQ(users[0].update.ContentText(), "go");
  ASSERT_EQ(rec2.of("agent_message_chunk").size(), 1u);
  other.Close();
}

TEST_F(Engine, ClearMovesToANewIdAndListShowsTitles) {
  const std::string sid = newSession();
  ASSERT_TRUE(fake.Queue(kChunks).ok());
  // The odd spacing is deliberate: the title checked below is "first question", trimmed and with
  // inner runs of spaces reduced to one.
  ASSERT_TRUE(client->Prompt(ctx, prompt(sid, "  first   question ", "m-1")).ok());
  auto cl = client->Prompt(ctx, prompt(sid, "/clear"));
  ASSERT_TRUE(cl.ok()) << cl.error().Message();
  EXPECT_EQ(cl->stopReason, "end_turn");
  auto info = rec.of("session_info_update", "cleared");
  ASSERT_EQ(info.size(), 1u);
  // The notice goes out under the old id, the one the client still knows, and carries the new id
  // in its metadata.
  EXPECT_EQ(info[0].sessionId, sid);
  const std::string fresh(info[0].update.HoxelMeta()->at("sessionId").as_string());
  EXPECT_NE(fresh, sid);
  // The new file starts with its meta line alone, while the old one keeps its meta line, prompt
  // and answer.
  EXPECT_EQ(fileLines(fresh).size(), 1u);
  EXPECT_EQ(fileLines(sid).size(), 3u);
  EXPECT_FALSE(client->Prompt(ctx, prompt(sid, "x")).ok());  // the old id is no longer open
  ASSERT_TRUE(client->Prompt(ctx, prompt(fresh, "second", "m-2")).ok());
  auto list = client->ListSessions(ctx, acp::ListSessionsRequest{});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->sessions.size(), 2u);
  // A set, because the times have whole seconds: two sessions written within the same second may
  // be listed in either order.
  std::set<std::string> titles{*list->sessions[0].title, *list->sessions[1].title};
  EXPECT_EQ(titles, (std::set<std::string>{"first question", "second"}));
  EXPECT_TRUE(std::regex_match(*list->sessions[0].updatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // These timestamps have a fixed width, so comparing them as strings compares the times. Equal
  // values are allowed for the same reason as above.
  EXPECT_GE(*list->sessions[0].updatedAt, *list->sessions[1].updatedAt);
  // Clearing closes the old session but does not delete it: a prompt to it was refused, yet it can
  // be loaded again.
  auto ld = client->LoadSession(ctx, acp::LoadSessionRequest{{}, sid, dir.str(), {}});
  EXPECT_TRUE(ld.ok());
  // Ids that would leave the sessions folder are refused.
  EXPECT_FALSE(client->LoadSession(ctx, acp::LoadSessionRequest{{}, "../x", dir.str(), {}}).ok());
}

TEST_F(Engine, ListKeepsTheNewest200AndFiltersByFolder) {
  Store st(dir.str());
  for (int i = 0; i < 250; ++i) {
    entry m;
    m.T = "meta";
    m.Meta = sessionMeta{};
    // Odd numbers go to /work/a and even ones to /work/b/, whose trailing slash the folder filter
    // must ignore.
    m.Meta->Cwd = i % 2 ? "/work/a" : "/work/b/";
    entry u;
    u.T = "msg";
    u.ID = "m";
    u.Msg = llm::Message{};
    u.Msg->Role = "user";
    u.Msg->Content.push_back(llm::TextPart("task " + std::to_string(i)));
    const std::string id = "s" + std::to_string(i);
    ASSERT_TRUE(st.append(id, {m, u}).ok());
    // Sets the access and modification times to 1000 + i seconds, so a higher number is newer
    // however fast the files were written.
    struct timespec ts[2] = {{1000 + i, 0}, {1000 + i, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, st.path(id).c_str(), ts, 0), 0);
  }
  auto all = client->ListSessions(ctx, acp::ListSessionsRequest{});
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->sessions.size(), 200u);
  EXPECT_EQ(all->sessions[0].sessionId, "s249");
  // s249 has the time 1000 + 249 = 1249 seconds, which is 20 minutes and 49 seconds after the
  // epoch.
  EXPECT_EQ(*all->sessions[0].updatedAt, "1970-01-01T00:20:49Z");
  EXPECT_EQ(all->sessions[199].sessionId, "s50");
  acp::ListSessionsRequest only;
  only.cwd = "/work/./b";
  auto b = client->ListSessions(ctx, only);
  ASSERT_TRUE(b.ok());
  // All 125 even sessions come back, s0 included, so the filter runs before the cut to 200.
  // Cutting first would leave only the 100 even ones from s50 to s248.
  ASSERT_EQ(b->sessions.size(), 125u);
  EXPECT_EQ(b->sessions[0].sessionId, "s248");
}

TEST_F(Engine, LoadReplaysOnlyRequestedCardsAndFallsBackToTheDefaultModel) {
  Store st(dir.str());
  entry m;
  m.T = "meta";
  m.Meta = sessionMeta{};
  m.Meta->Cwd = dir.str();
  m.Meta->Model = "gone/model";
  // Builds a stored message. For "assistant" the call id and title are ignored and two fixed tool
  // calls, c1 and c3, are added; any other role becomes a tool result with a finished card.
  auto msg = [](std::string role, std::string callId, std::string title) {
    entry e;
    e.T = "msg";
    e.Msg = llm::Message{};
    e.Msg->Role = std::move(role);
    if (e.Msg->Role == "assistant") {
      e.Msg->Text = "working";
      e.Msg->Reasoning.push_back(llm::Thought{"thinking", "", ""});
      e.Msg->ToolCalls.push_back(llm::ToolCall{"c1", "read", "{}"});
      e.Msg->ToolCalls.push_back(llm::ToolCall{"c3", "todo_write", "{}"});
    } else {
      e.Msg->CallID = std::move(callId);
      e.UI = toolUI{title, "read", bj::object{}, "completed", {}, {}};
    }
    return e;
  };
  // This user message has no ID, unlike the prompts sent with "m-1", and must not be replayed as
  // something the user typed.
  entry note;
  note.T = "msg";
  note.Msg = llm::Message{};
  note.Msg->Role = "user";
  note.Msg->Content.push_back(llm::TextPart("an automatic note"));
  ASSERT_TRUE(st.append("stored", {m, note, msg("assistant", "", ""), msg("tool", "c1", "Read a.txt"),
                                   msg("tool", "c2", "Orphan"), msg("tool", "c3", "Update todos")})
                  .ok());
  auto ld = client->LoadSession(ctx, acp::LoadSessionRequest{{}, "stored", dir.str(), {}});
  ASSERT_TRUE(ld.ok()) << ld.error().Message();
  EXPECT_EQ((*ld->configOptions)[0].currentValue, "fake/test-model");
  EXPECT_TRUE(rec.of("user_message_chunk").empty());
  ASSERT_EQ(rec.of("agent_thought_chunk").size(), 1u);
  // Text and reasoning come from one stored message, so both chunks must carry the same message
  // id.
  EXPECT_EQ(rec.of("agent_thought_chunk")[0].update.MessageId(), rec.of("agent_message_chunk")[0].update.MessageId());
  auto cards = rec.of("tool_call");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].update.Str("title"), "Read a.txt");
}

}  // namespace
}  // namespace hoxel::native
