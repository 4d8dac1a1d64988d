// Background tasks through the engine: commands started in the background,
// the task list the client sees, task_output and task_stop, the notes that
// reach the model in a running turn or in an automatic turn.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "hoxel/native/tasks.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

namespace fs = std::filesystem;
namespace testkit = pelmar::testkit;
namespace json = pelmar::base::json;
using namespace std::chrono_literals;

// A client that records every update and lets the test wait for one.
class Client : public acp::Client {
 public:
  // Called from the connection's side while the test thread reads, hence the lock. Each update
  // wakes the waiting tests to look again.
  void SessionUpdate(const acp::SessionNotification& n) override {
    std::lock_guard l(mu);
    updates.push_back(n.update.Raw());
    cv.notify_all();
  }
  // Grants each request once, so no test stalls on a permission question.
  base::Result<acp::RequestPermissionResponse> RequestPermission(const base::Context&,
                                                                 const acp::RequestPermissionRequest&) override {
    return acp::RequestPermissionResponse::Selected("allow_once");
  }
  // Waits up to 20 s until pred holds for the updates so far.
  bool waitFor(const std::function<bool(const std::vector<bj::object>&)>& pred) {
    // pred runs with mu held, so it must look only at the list it is given; calling all() or
    // waitFor from it would deadlock. Updates recorded before the call count too, and false means
    // the 20 s ran out.
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] { return pred(updates); });
  }
  // A copy, so the test can walk it while more updates arrive. Pointers found in it live only as
  // long as that copy.
  std::vector<bj::object> all() {
    std::lock_guard l(mu);
    return updates;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bj::object> updates;
};

// The result points into u and is valid only while u lives. A missing or oddly typed member gives
// null, so callers can pass any update.
const bj::object* hoxelOf(const bj::object& u) {
  auto m = u.find("_meta");
  if (m == u.end() || !m->value().is_object()) return nullptr;
  auto h = m->value().get_object().find("hoxel");
  return h == m->value().get_object().end() || !h->value().is_object() ? nullptr : &h->value().get_object();
}

// The task with this id in the last task list sent; null when none.
bj::object lastTask(const std::vector<bj::object>& us, const std::string& id) {
  // Searched from the newest update back. Each push carries the whole list, so the first one found
  // settles the answer, and older lists are not consulted even if they held the id.
  for (auto it = us.rbegin(); it != us.rend(); ++it) {
    const bj::object* h = hoxelOf(*it);
    if (!h || !h->contains("tasks")) continue;
    for (const bj::value& t : h->at("tasks").as_array())
      if (t.at("id") == id.c_str()) return t.as_object();
    return {};
  }
  return {};
}

// Holds only while the newest list shows the status, so a task that has moved on from "running" to
// "completed" no longer matches "running".
std::function<bool(const std::vector<bj::object>&)> taskIs(const std::string& id, const std::string& status) {
  return [id, status](const std::vector<bj::object>& us) {
    bj::object t = lastTask(us, id);
    return t.contains("status") && t.at("status") == status.c_str();
  };
}

// The text of a message as the Chat Completions request carries it.
std::string textOf(const bj::value& m) {
  // Content may be a plain string or an array of parts; the texts of the parts are joined and
  // parts without text are skipped.
  const bj::value& c = m.at("content");
  if (c.is_string()) return std::string(c.get_string());
  std::string out;
  if (c.is_array())
    for (const bj::value& p : c.get_array())
      if (p.is_object() && p.as_object().contains("text")) out += std::string(p.at("text").as_string());
  return out;
}

// Each match overwrites the one before, so the last user message remains. An unreadable body or
// one without user messages gives "", which makes a comparison fail instead of throwing.
std::string lastUserText(const std::string& body) {
  auto v = json::Parse(body);
  if (!v.ok()) return "";
  std::string out;
  for (const bj::value& m : v->at("messages").as_array())
    if (m.at("role") == "user") out = textOf(m);
  return out;
}

// The same walk for tool results: what is left is the answer to the latest call the model was told
// about.
std::string lastToolText(const std::string& body) {
  auto v = json::Parse(body);
  if (!v.ok()) return "";
  std::string out;
  for (const bj::value& m : v->at("messages").as_array())
    if (m.at("role") == "tool") out = textOf(m);
  return out;
}

// Runs a real engine against a scripted model server, with the client joined to it by an
// in-process pipe. Tests script the model's answers, prompt, and then check both the requests the
// model received and the updates the client saw. Automatic turns and sub-agents draw on the same
// queue of answers as the prompt.
class Tasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Also the session's cwd, so the files that the commands touch can be made and watched from
    // the test.
    fs::create_directories(work);
    ASSERT_TRUE(fake.Start().ok());
    Options opt;
    opt.Dir = dir.str("agent");
    // One provider with one model, pointed at the fake server's address; the server must already
    // be started for the URL to be known.
    std::string cfg = R"({"providers":[{"id":"fake","baseUrl":")" + fake.URL() + R"(","models":[{"id":"m"}]}]})";
    opt.Config = [cfg] {
      Config c;
      EXPECT_TRUE(json::Decode(cfg, c).ok());
      return c;
    };
    // A tool that holds the turn until the test lets it go.
    Tool hold;
    hold.Name = "hold";
    hold.ReadOnly = true;
    hold.Run = [this](const base::Context& c, const ToolCall&) -> base::Result<ToolResult> {
      // Without this a cancelled turn would sit in the wait below until its time limit, since
      // nothing else wakes it.
      const uint64_t tie = c.OnCancel([this] {
        // Taking the lock before notifying closes the gap between the wait's check of its
        // condition and its sleep, in which a wake-up would be lost.
        std::lock_guard l(holdMu);
        holdCv.notify_all();
      });
      {
        std::unique_lock l(holdMu);
        // Bounded, so a test that never releases the tool fails in the end instead of hanging.
        holdCv.wait_for(l, 20s, [&] { return released || c.Done(); });
      }
      // Done after holdMu is let go, because the callback being removed takes that lock.
      c.RemoveOnCancel(tie);
      // A cancel outranks a release: when both hold, the call ends as stopped.
      if (c.Done()) return base::Error(base::Kind::kCanceled, "stopped");
      return ToolResult{"held", {}};
    };
    opt.Tools.push_back(hold);
    agent = std::make_unique<Agent>(std::move(opt));
    auto [a, b] = jsonrpc::PipePair();
    agentConn = std::make_unique<acp::AgentSideConnection>(agent.get(), a);
    conn = std::make_unique<acp::ClientSideConnection>(&client, b);
    acp::NewSessionRequest req;
    req.cwd = work;
    req.extra["_meta"] = bj::object{{"hoxel", bj::object{{"mode", "bypassPermissions"}}}};
    auto r = conn->NewSession(ctx, req);
    ASSERT_TRUE(r.ok());
    sid = r->sessionId;
  }
  // Tools still in hold are let go first so that Close need not wait for them. The connections go
  // only after the close, so the last updates can still be delivered, and before the engine they
  // point to.
  void TearDown() override {
    release();
    agent->Close();
    conn.reset();
    agentConn.reset();
  }
  // Stays in force for the rest of the test: a later hold call returns at once.
  void release() {
    std::lock_guard l(holdMu);
    released = true;
    holdCv.notify_all();
  }
  // One step of a scripted answer that calls a tool. The arguments travel as JSON text inside a
  // list, here as a single piece.
  static bj::object toolStep(const std::string& id, const std::string& name, const bj::object& args) {
    return bj::object{{"tool", bj::object{{"id", id}, {"name", name}, {"args", bj::array{json::Write(args)}}}}};
  }
  // Queues one answer per tool call (each its own model call), then "ok".
  void script(const std::vector<bj::object>& steps) {
    // Two steps therefore make three answers, handed out in the order in which model calls arrive,
    // whoever makes them. A sub-agent's calls take their share, so the steps must be listed in
    // that order.
    for (const bj::object& st : steps) ASSERT_TRUE(fake.Queue(json::Write(bj::object{{"steps", bj::array{st}}})).ok());
    ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"ok"}]})").ok());
  }
  // Returns only when the turn is over; a test that must act during the turn does so from a second
  // thread.
  base::Result<acp::PromptResponse> prompt(const std::string& text = "go") {
    acp::PromptRequest p;
    p.sessionId = sid;
    p.prompt = {acp::ContentBlock::Text(text)};
    return conn->Prompt(ctx, p);
  }
  // A prompt, sent again while a turn the engine began by itself still runs.
  base::Result<acp::PromptResponse> promptWhenIdle() {
    for (;;) {
      // Counted before the attempt, so an update that arrives between the refusal and the wait
      // ends the wait at once.
      const size_t seen = client.all().size();
      auto r = prompt();
      // Only the refusal for a running turn is tried again; another error, or 20 s without an
      // update, goes back to the test.
      if (r.ok() || r.error().Message().find("already running") == std::string::npos) return r;
      if (!client.waitFor([seen](const std::vector<bj::object>& us) { return us.size() > seen; })) return r;
    }
  }
  // Waits until a model request satisfies pred; its body, or "" at the deadline.
  std::string waitRequest(const std::function<bool(const std::string&)>& pred) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      // Counted before the look: a request that comes after it is followed by
      // an update that this wait then sees.
      const size_t seen = client.all().size();
      // Looks through every request since the start, oldest first, so pred has to be specific
      // enough not to match an earlier turn.
      for (const auto& r : fake.Requests())
        if (pred(r.body)) return r.body;
      if (!client.waitFor([seen](const std::vector<bj::object>& us) { return us.size() > seen; })) break;
    }
    return "";
  }
  // The flags in the order they were sent; one complete automatic turn gives "true", "false".
  std::vector<std::string> autoTurnFlags() {
    std::vector<std::string> out;
    for (const bj::object& u : client.all())
      if (const bj::object* h = hoxelOf(u); h && h->contains("autoTurn"))
        out.push_back(h->at("autoTurn").as_bool() ? "true" : "false");
    return out;
  }

  // Bounds the calls made over the connection, so an engine that never answers fails the test.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  // Declared before env and work, whose initialisers use it.
  testkit::TempDir dir{"native-tasks"};
  // Keeps the engine away from the real home folder, and calls to the local fake server away from
  // a proxy set on the machine.
  testkit::ScopedEnv env{{{"HOME", dir.str("home")}, {"NO_PROXY", "127.0.0.1,localhost"}}};
  std::string work = dir.str("work");
  fakellm::Server fake;
  Client client;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<acp::AgentSideConnection> agentConn;
  std::unique_ptr<acp::ClientSideConnection> conn;
  std::string sid;
  std::mutex holdMu;
  std::condition_variable holdCv;
  // Guarded by holdMu.
  bool released = false;
};

TEST_F(Tasks, BackgroundCommandEndsWithAnAutomaticTurn) {
  // The sleep lets the prompt's turn end first, so the note finds the session idle. The prompt
  // uses up both queued answers; the automatic turn's call gets the fake server's own reply.
  script({toolStep("c1", "bash", {{"command", "sleep 1; echo done"}, {"run_in_background", true}})});
  auto r = prompt();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The last request so far is the one that carried the tool's result back to the model.
  EXPECT_EQ(lastToolText(fake.Requests().back().body),
            "Started in the background (task id c1). You will be notified when it finishes; use task_output to check "
            "on it, task_stop to stop it.");

  ASSERT_TRUE(client.waitFor(taskIs("c1", "completed")));
  bj::object t = lastTask(client.all(), "c1");
  EXPECT_EQ(t.at("type"), "local_bash");
  EXPECT_EQ(t.at("toolCallId"), "c1");
  EXPECT_EQ(t.at("description"), "sleep 1; echo done");
  EXPECT_EQ(t.at("background"), true);
  // The last line of the output, without its line feed.
  EXPECT_EQ(t.at("summary"), "done");
  EXPECT_GE(t.at("endedAt").as_int64(), t.at("startedAt").as_int64());

  // The idle session takes the note in by itself.
  ASSERT_TRUE(client.waitFor([](const std::vector<bj::object>& us) {
    // Two flags mean that the automatic turn has both begun and ended, so its model request is
    // already recorded.
    int n = 0;
    for (const bj::object& u : us)
      if (const bj::object* h = hoxelOf(u); h && h->contains("autoTurn")) ++n;
    return n == 2;
  }));
  EXPECT_EQ(autoTurnFlags(), (std::vector<std::string>{"true", "false"}));
  std::string note = lastUserText(fake.Requests().back().body);
  // Only the start and the end are compared, since the time taken in between varies.
  EXPECT_TRUE(note.starts_with(
      "<background-task-notification>\nBackground command \"sleep 1; echo done\" (task id c1) completed after "))
      << note;
  // Two line feeds follow "done": the command's own and the one taskNote puts before the closing
  // tag.
  EXPECT_TRUE(note.ends_with("s.\nOutput (tail):\ndone\n\n</background-task-notification>")) << note;
}

TEST_F(Tasks, FailedAutomaticTurnIsANotice) {
  // The command ends once the turn that started it is over.
  script({toolStep(
      "c1", "bash",
      {{"command", "for i in $(seq 400); do [ -e go ] && break; sleep 0.05; done"}, {"run_in_background", true}})});
  // The prompt takes the two scripted answers, so this error is left for the automatic turn.
  ASSERT_TRUE(fake.Queue(R"({"status":400,"body":"{\"error\":{\"message\":\"bad\"}}"})").ok());
  ASSERT_TRUE(prompt().ok());
  // The command polls for this file, for at most 400 times 0.05 s, or about 20 s. Creating it only
  // after the prompt returned makes sure the note cannot slip into that turn.
  std::ofstream(work + "/go").put('\n');
  ASSERT_TRUE(client.waitFor([](const std::vector<bj::object>& us) {
    for (const bj::object& u : us)
      if (const bj::object* h = hoxelOf(u); h && h->contains("autoTurn") && h->at("autoTurn") == false) return true;
    return false;
  }));
  // The notice is sent before the closing flag, so once the flag was seen the notice is in the
  // list.
  std::string notice;
  for (const bj::object& u : client.all())
    if (const bj::object* h = hoxelOf(u); h && h->contains("notice")) notice = std::string(h->at("notice").as_string());
  EXPECT_TRUE(notice.starts_with(shown("Error handling a background task's result: ") + "model API 400")) << notice;
  // The session is idle again: a prompt starts a turn.
  script({});
  // With no steps, the script holds just the closing "ok".
  EXPECT_TRUE(prompt().ok());
}

TEST_F(Tasks, FailedCommandsNoteEntersTheRunningTurn) {
  // The command ends while the turn is held: its note joins that turn.
  script({toolStep("c1", "bash",
                   {{"command", "echo one; echo oops; exit 2"},
                    {"description", "fail on purpose"},
                    {"run_in_background", true}}),
          toolStep("c2", "hold", {})});
  // prompt blocks this thread, so the release comes from another one. finishTask queues the note
  // before it pushes the list, so once the client sees "failed" the note is already waiting for
  // the held turn.
  std::thread releaser([&] {
    client.waitFor(taskIs("c1", "failed"));
    release();
  });
  auto r = prompt();
  releaser.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(lastTask(client.all(), "c1").at("summary"), "oops");
  std::string note = waitRequest(
      [](const std::string& b) { return lastUserText(b).find("<background-task-notification>") != std::string::npos; });
  // If no request came, the body is "" and so is the text, and the checks below fail with it.
  note = lastUserText(note);
  EXPECT_TRUE(
      note.starts_with("<background-task-notification>\nBackground command \"fail on purpose\" (task id c1) "
                       "failed with exit code 2 after "))
      << note;
  EXPECT_TRUE(note.ends_with("s.\nOutput (tail):\none\noops\n\n</background-task-notification>")) << note;
  // The note was taken in by the running turn, so none was started for it.
  EXPECT_TRUE(autoTurnFlags().empty());

  // Finished, its output and status stay readable; it can no longer be stopped.
  script({toolStep("c3", "task_output", {{"id", "c1"}})});
  ASSERT_TRUE(prompt().ok());
  // The ending removed only the stop function; the output and the status are still there.
  EXPECT_EQ(lastToolText(fake.Requests().back().body), "Status: failed\nOutput (tail):\none\noops\n");
  script({toolStep("c4", "task_output", {{"id", "nope"}})});
  ASSERT_TRUE(prompt().ok());
  EXPECT_EQ(lastToolText(fake.Requests().back().body), "no task nope");
  // The client's own stop request meets the same missing stop function as the tool would, and here
  // it comes back as an error.
  auto stop = conn->CallExtension(ctx, acpx::kTaskStop, bj::object{{"sessionId", sid}, {"taskId", "c1"}});
  ASSERT_FALSE(stop.ok());
  EXPECT_NE(stop.error().Message().find("no running task c1"), std::string::npos) << stop.error().Message();
  // Only a foreground call that is still waiting can be moved; for others the answer is false, not
  // an error.
  auto bg = conn->CallExtension(ctx, acpx::kTaskBackground, bj::object{{"sessionId", sid}, {"toolCallId", "c1"}});
  ASSERT_TRUE(bg.ok());
  EXPECT_EQ(json::Write(*bg), R"({"backgrounded":false})");
}

TEST_F(Tasks, TaskStopEndsTheCommand) {
  // The inner subshell would survive if only the shell were killed, so this covers stopping the
  // whole process tree. "ready" is created after "started" is written, so that output exists when
  // the stop comes.
  script({toolStep(
      "c1", "bash",
      {{"command", "(sleep 30; echo late) & echo started; touch ready; sleep 30"}, {"run_in_background", true}})});
  ASSERT_TRUE(prompt().ok());
  // Started for sure before it is stopped.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(work + "/ready") && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  script({toolStep("c2", "task_stop", {{"id", "c1"}})});
  ASSERT_TRUE(prompt().ok());
  EXPECT_EQ(lastToolText(fake.Requests().back().body), "Stopped.");
  ASSERT_TRUE(client.waitFor(taskIs("c1", "killed")));
  // The note may join the turn that called task_stop or begin one of its own, so all requests are
  // searched instead of just the last.
  std::string body = waitRequest(
      [](const std::string& b) { return lastUserText(b).find("(task id c1) was stopped after") != std::string::npos; });
  EXPECT_NE(lastUserText(body).find("Output (tail):\nstarted\n"), std::string::npos) << body;

  // The note may have started a turn of its own: prompt once that is over.
  script({toolStep("c3", "task_stop", {{"id", "c1"}})});
  ASSERT_TRUE(promptWhenIdle().ok());
  EXPECT_EQ(lastToolText(fake.Requests().back().body), "no running task c1");
}

// --- sub-agents ---

// The names of the tools a request offered.
std::vector<std::string> toolNames(const std::string& body) {
  // Keeps the order in which the tools were offered, so comparing two of these lists checks the
  // order as well.
  std::vector<std::string> out;
  auto v = json::Parse(body);
  if (!v.ok() || !v->as_object().contains("tools")) return out;
  for (const bj::value& t : v->at("tools").as_array())
    out.push_back(std::string(t.at("function").at("name").as_string()));
  return out;
}

// The result points into us, so us must outlive it; pass a named copy, not the temporary from
// client.all().
const bj::object* findUpdate(const std::vector<bj::object>& us, std::string_view kind, std::string_view key,
                             std::string_view value) {
  for (const bj::object& u : us) {
    if (u.at("sessionUpdate").as_string() != kind) continue;
    const bj::object* h = hoxelOf(u);
    if (h && h->contains(key) && h->at(key).is_string() && h->at(key).get_string() == value) return &u;
  }
  return nullptr;
}

// The call's card has left "pending": the call runs.
std::function<bool(const std::vector<bj::object>&)> running(const std::string& callId) {
  // Any update of the call counts, so this also holds after the call has ended.
  return [callId](const std::vector<bj::object>& us) {
    for (const bj::object& u : us)
      if (u.at("sessionUpdate") == "tool_call_update" && u.at("toolCallId") == callId.c_str()) return true;
    return false;
  };
}

TEST_F(Tasks, SubagentRunsInsideTheParentsCard) {
  const std::string report = "report: x is at a.go:3";
  // Both loops draw from one queue: the parent's task call, the sub-agent's tool call, its report,
  // and then the "ok" for the parent. That fixes the four requests checked below: 0 and 3 are the
  // parent's, 1 and 2 the sub-agent's.
  script({toolStep("t1", "task", {{"description", "look around"}, {"prompt", "find x"}}),
          toolStep("s1", "task_output", {{"id", "zz"}}), bj::object{{"text", report}}});
  ASSERT_TRUE(prompt().ok());
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::vector<bj::object> us = client.all();

  const bj::object* shown = findUpdate(us, "user_message_chunk", "subagent", "t1");
  ASSERT_NE(shown, nullptr);
  EXPECT_EQ(shown->at("content").at("text"), "find x");
  EXPECT_NE(findUpdate(us, "tool_call", "parentToolCallId", "t1"), nullptr);
  const bj::object* said = findUpdate(us, "agent_message_chunk", "subagent", "t1");
  ASSERT_NE(said, nullptr);
  EXPECT_EQ(said->at("content").at("text"), report.c_str());

  // The sub-agent's request: its own conversation and prompt, the parent's
  // tools without task and ask_user.
  std::vector<std::string> want = toolNames(reqs[0].body);
  // Taken from the parent's own request, so the check holds when the set of tools changes.
  std::erase_if(want, [](const std::string& n) { return n == "task" || n == "ask_user"; });
  EXPECT_EQ(toolNames(reqs[1].body), want);
  EXPECT_EQ(lastUserText(reqs[1].body), "find x");
  EXPECT_NE(reqs[1].body.find("You are a sub-agent of a coding agent running inside Hoxel."), std::string::npos);
  EXPECT_NE(reqs[1].body.find("# Environment"), std::string::npos);
  // The sub-agent's tool ran and answered inside its own conversation; the id was chosen to be
  // unknown.
  EXPECT_EQ(lastToolText(reqs[2].body), "no task zz");

  // The parent reads the report; its conversation holds none of the sub-agent's.
  EXPECT_EQ(lastToolText(reqs[3].body), report);
  EXPECT_EQ(lastUserText(reqs[3].body), "go");
  // Nothing but the report may leak back into the parent's conversation.
  EXPECT_EQ(reqs[3].body.find("no task zz"), std::string::npos);

  bj::object t = lastTask(us, "t1");
  EXPECT_EQ(t.at("type"), "local_agent");
  EXPECT_EQ(t.at("status"), "completed");
  EXPECT_EQ(t.at("background"), false);
  // The one call is s1; the parent's own task call is not counted.
  EXPECT_EQ(t.at("toolUses"), 1);
  EXPECT_EQ(t.at("summary"), report.c_str());
  // Progress is pushed while the report streams in, so every list sent is searched for it, not
  // only the last.
  bool progressed = false;
  for (const bj::object& u : us)
    if (const bj::object* h = hoxelOf(u); h && h->contains("tasks"))
      for (const bj::value& x : h->at("tasks").as_array())
        progressed |= x.as_object().contains("progress") && x.at("progress") == report.c_str();
  EXPECT_TRUE(progressed);
}

TEST_F(Tasks, SubagentRefusals) {
  struct {
    bool fromSubagent;
    bj::object args;
    // The first case has a valid prompt, so only the nesting can be the reason for its refusal.
    // The last one leaves the prompt out, which counts as empty.
    std::string want;
  } cases[] = {
      {true, {{"description", "d"}, {"prompt", "p"}}, "sub-agents cannot start sub-agents"},
      {false, {{"description", "d"}, {"prompt", "  \n"}}, "prompt is empty"},
      {false, {{"description", "d"}}, "prompt is empty"},
  };
  for (const auto& c : cases) {
    // This run has no session: the refusals must come before runTask touches one.
    run r;
    if (c.fromSubagent) r.sub = std::make_shared<subRun>("outer");
    toolResult res = runTask(toolInvocation{ctx, &r, "c"}, c.args);
    EXPECT_TRUE(res.isError);
    EXPECT_EQ(res.text, c.want);
  }
}

TEST_F(Tasks, SubagentOutcomes) {
  // A model error inside the sub-agent fails it.
  ASSERT_TRUE(fake.Queue(json::Write(bj::object{
                             {"steps", bj::array{toolStep("t1", "task", {{"description", "d"}, {"prompt", "p"}})}}}))
                  .ok());
  // While the parent waits for its foreground sub-agent, the next model call is the sub-agent's,
  // so the error lands there; the "ok" after it is for the parent.
  ASSERT_TRUE(fake.Queue(R"({"status":400,"body":"{\"error\":{\"message\":\"bad\"}}"})").ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"ok"}]})").ok());
  ASSERT_TRUE(prompt().ok());
  EXPECT_TRUE(lastToolText(fake.Requests().back().body).starts_with("The sub-agent failed: model API 400"))
      << lastToolText(fake.Requests().back().body);
  EXPECT_EQ(lastTask(client.all(), "t1").at("status"), "failed");

  // Stopped while the parent waits for it.
  script({toolStep("t2", "task", {{"description", "d"}, {"prompt", "p"}}), toolStep("h1", "hold", {})});
  // The stop has to arrive while prompt blocks in this thread. Waiting for h1 makes sure the
  // sub-agent is inside its tool by then.
  std::thread stopper([&] {
    client.waitFor(running("h1"));
    auto st = conn->CallExtension(ctx, acpx::kTaskStop, bj::object{{"sessionId", sid}, {"taskId", "t2"}});
    EXPECT_TRUE(st.ok());
  });
  ASSERT_TRUE(prompt().ok());
  stopper.join();
  // The stopped sub-agent makes no further model call, so the remaining "ok" goes to the parent.
  EXPECT_EQ(lastToolText(fake.Requests().back().body), "The sub-agent was stopped.");
  EXPECT_EQ(lastTask(client.all(), "t2").at("status"), "killed");

  // An empty report.
  script({toolStep("t3", "task", {{"description", "d"}, {"prompt", "p"}}), bj::object{{"text", " "}}});
  ASSERT_TRUE(prompt().ok());
  EXPECT_EQ(lastToolText(fake.Requests().back().body), "The sub-agent finished without a report.");
  // A blank report is a failed result for the parent's model, yet the task itself ended normally.
  EXPECT_EQ(lastTask(client.all(), "t3").at("status"), "completed");
}

TEST_F(Tasks, SubagentInTheBackground) {
  // Started there: the parent goes on at once; the note brings the report.
  ASSERT_TRUE(fake.Queue(json::Write(bj::object{{"steps", bj::array{toolStep("t1", "task",
                                                                             {{"description", "bg work"},
                                                                              {"prompt", "say hi"},
                                                                              {"run_in_background", true}})}}}))
                  .ok());
  // Only the task call is queued. From here the parent and the sub-agent call the model at the
  // same time in no fixed order, so both are left to the fake server's reply, which echoes its
  // input.
  ASSERT_TRUE(prompt().ok());
  std::string body = waitRequest([](const std::string& b) {
    return lastUserText(b).find("Background sub-agent \"bg work\" (task id t1) completed. Its report:\necho: say hi") !=
           std::string::npos;
  });
  EXPECT_FALSE(body.empty());
  bool started = false;
  // Searched in all requests, since the sub-agent's may come before or after the parent's.
  for (const auto& r : fake.Requests())
    started |= lastToolText(r.body) ==
               "The sub-agent is running in the background (task id t1). You will be notified with its report when it "
               "finishes; task_stop stops it.";
  EXPECT_TRUE(started);
  ASSERT_TRUE(client.waitFor(taskIs("t1", "completed")));
  EXPECT_EQ(lastTask(client.all(), "t1").at("background"), true);
}

TEST_F(Tasks, SubagentMovedToTheBackground) {
  ASSERT_TRUE(
      fake.Queue(json::Write(bj::object{
                     {"steps", bj::array{toolStep("t1", "task", {{"description", "mv"}, {"prompt", "wait"}})}}}))
          .ok());
  // The parent is still waiting at this point, so this answer is sure to reach the sub-agent.
  ASSERT_TRUE(fake.Queue(json::Write(bj::object{{"steps", bj::array{toolStep("h1", "hold", {})}}})).ok());
  std::thread mover([&] {
    // By then the parent's call waits in the foreground and the sub-agent is held, so the move has
    // something to act on.
    client.waitFor(running("h1"));
    auto r = conn->CallExtension(ctx, acpx::kTaskBackground, bj::object{{"sessionId", sid}, {"toolCallId", "t1"}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(json::Write(*r), R"({"backgrounded":true})");
  });
  // Returns although hold was not released: the move alone ended the parent's wait.
  ASSERT_TRUE(prompt().ok());
  mover.join();
  bool moved = false;
  for (const auto& r : fake.Requests())
    moved |= lastToolText(r.body) ==
             "The user moved this sub-agent to the background; it is still running (task id t1). You will be notified "
             "with its report when it finishes; task_stop stops it.";
  EXPECT_TRUE(moved);
  EXPECT_EQ(lastTask(client.all(), "t1").at("status"), "running");
  EXPECT_EQ(lastTask(client.all(), "t1").at("background"), true);
  // Only now can the sub-agent finish. Its next answer echoes the tool's result, hence "echo:
  // held" in the note.
  release();
  EXPECT_FALSE(waitRequest([](const std::string& b) {
                 return lastUserText(b).find(
                            "Background sub-agent \"mv\" (task id t1) completed. Its report:\necho: held") !=
                        std::string::npos;
               }).empty());
}

TEST_F(Tasks, TaskOutputOfASubagentShowsItsLatestLine) {
  // The sub-agent says something, then waits in hold.
  fs::create_directories(dir.str("scenes"));
  std::ofstream(dir.str("scenes/talk.json"))
      << R"({"steps":[{"text":"step one\nworking on it"},{"tool":{"id":"h9","name":"hold","args":["{}"]}}]})";
  // The scene is chosen by the sub-agent's prompt and not by the queue, so it does not matter
  // whether the parent or the sub-agent calls the model first.
  fake.SetScenesDir(dir.str("scenes"));
  ASSERT_TRUE(fake.Queue(json::Write(bj::object{{"steps", bj::array{toolStep("t1", "task",
                                                                             {{"description", "talk"},
                                                                              {"prompt", "[[scene:talk]]"},
                                                                              {"run_in_background", true}})}}}))
                  .ok());
  ASSERT_TRUE(prompt().ok());
  // The text comes before the tool call in the scene, so the progress line is already out when h9
  // runs.
  ASSERT_TRUE(client.waitFor(running("h9")));
  EXPECT_EQ(lastTask(client.all(), "t1").at("progress"), "working on it");
  script({toolStep("c2", "task_output", {{"id", "t1"}})});
  ASSERT_TRUE(promptWhenIdle().ok());
  // A sub-agent has no output function, so the tool falls back to its progress. It is still held,
  // hence "running".
  EXPECT_EQ(lastToolText(fake.Requests().back().body), "Status: running\nLatest: working on it");
}

TEST_F(Tasks, CloseStopsCommandsAndSubagents) {
  // The sub-agent's prompt makes the fake model call hold, again and again.
  for (const bj::object& st :
       {toolStep("c1", "bash", {{"command", "sleep 30"}, {"run_in_background", true}}),
        toolStep("t1", "task", {{"description", "d"}, {"prompt", "[[tool:hold {}]]"}, {"run_in_background", true}})})
    ASSERT_TRUE(fake.Queue(json::Write(bj::object{{"steps", bj::array{st}}})).ok());
  // The sub-agent's hold is never released here, so both tasks are still going when this returns.
  ASSERT_TRUE(prompt().ok());
  // The id under which the fake server makes the call that the sub-agent's prompt asks for.
  ASSERT_TRUE(client.waitFor(running("call_fake_1")));
  auto t0 = std::chrono::steady_clock::now();
  agent->Close();
  // Well below the command's 30 s sleep and the 20 s limit of hold, so passing shows that both
  // were stopped and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The connections stay up until TearDown, so the final task lists still reach the client.
  EXPECT_TRUE(client.waitFor(taskIs("c1", "killed")));
  EXPECT_TRUE(client.waitFor(taskIs("t1", "killed")));
  // No turn starts by itself after the close.
  EXPECT_TRUE(autoTurnFlags().empty());
}

}  // namespace
}  // namespace hoxel::native
