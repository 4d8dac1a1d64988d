// A chat through the running service: the program started as a user starts
// it (its data folder, a free port, a project), the built-in engine talking
// to the fake model provider over loopback, the project's tools reached back
// through the tool server, Debian's git committing the project after every
// turn, and the chat's event stream read as the web application reads it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/service_fixture.h"
#include "base/env.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "httpc/client.h"
#include "localcmd/localcmd.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/need.h"
#include "testkit/sse.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "wsgit/git.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 20s;

std::string str(const bj::value& v, std::string_view key) {
  const bj::object* o = v.if_object();
  const bj::value* f = o ? o->if_contains(key) : nullptr;
  return f && f->is_string() ? std::string(f->get_string()) : std::string();
}

// The text of an update event's content, and its kind of session update.
std::string updateKind(const bj::value& e) { return str(e.at("update"), "sessionUpdate"); }
std::string updateText(const bj::value& e) {
  const bj::value* c = e.at("update").as_object().if_contains("content");
  return c ? str(*c, "text") : "";
}

// The chat log as a client holds it: a snapshot replaces everything, a
// replace push replaces the log, other pushed events are appended unless a
// snapshot already held them (seq not above the highest held), and a text
// chunk of the same message is merged into the event before it.
class ChatLog {
 public:
  void Snapshot(const bj::value& snap) {
    ++snapshots;
    events.clear();
    maxSeq = 0;
    if (const bj::value* evs = snap.as_object().if_contains("events"); evs && evs->is_array())
      for (const bj::value& e : evs->get_array()) add(e, false);
    state = snap.at("state");
  }
  void Push(const bj::value& push) {
    const bj::object& p = push.as_object();
    const bool replace = p.contains("replace") && p.at("replace") == true;
    if (replace) {
      ++replaces;
      events.clear();
      maxSeq = 0;
    }
    if (const bj::value* evs = p.if_contains("events"); evs && evs->is_array())
      for (const bj::value& e : evs->get_array()) {
        if (!replace) {
          if (e.at("seq").to_number<int64_t>() <= maxSeq) continue;
          kinds.push_back(str(e, "kind"));
        }
        add(e, !replace);
      }
    if (const bj::value* st = p.if_contains("state")) state = *st;
  }
  // The events of that kind.
  std::vector<bj::value> Of(std::string_view kind) const {
    std::vector<bj::value> out;
    for (const bj::value& e : events)
      if (str(e, "kind") == kind) out.push_back(e);
    return out;
  }
  std::string Status() const { return state.is_object() ? str(state, "status") : ""; }

  std::vector<bj::value> events;
  std::vector<std::string> kinds;  // kinds of the events pushed one by one, in order
  bj::value state;
  int snapshots = 0, replaces = 0;

 private:
  static bool mergeable(const bj::value& e) {
    if (str(e, "kind") != "update") return false;
    const bj::object& u = e.at("update").as_object();
    std::string k = str(u, "sessionUpdate");
    return !u.contains("_meta") && (k == "agent_message_chunk" || k == "agent_thought_chunk") &&
           u.contains("content") && str(u.at("content"), "type") == "text";
  }
  void add(const bj::value& e, bool merge) {
    maxSeq = std::max(maxSeq, e.at("seq").to_number<int64_t>());
    if (merge && !events.empty() && mergeable(e) && mergeable(events.back()) &&
        updateKind(e) == updateKind(events.back()) &&
        str(e.at("update"), "messageId") == str(events.back().at("update"), "messageId")) {
      bj::value& last = events.back();
      bj::object& content = last.as_object()["update"].as_object()["content"].as_object();
      content["text"] = std::string(content["text"].as_string()) + updateText(e);
      last.as_object()["seq"] = e.at("seq");
      return;
    }
    events.push_back(e);
  }
  int64_t maxSeq = 0;
};

// The error text of an answer.
std::string errorOf(const Reply& r) { return str(r.body, "error"); }

// The service started over a fresh data folder with one project ("demo"),
// the fake provider as its only model provider, and git for the commits.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(wsgit::Recheck().ok() ? "" : "git is not installed");
    ASSERT_TRUE(llm.Start().ok());
    llm.SetScenesDir(dir.str("scenes"));
    writeConfig();
    dir.Write("backends/demo/.velmont/project.json",
              R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    dir.Write("backends/demo/README.md", "demo\n");
    dir.Write("backends/demo/tables/orders.json",
              R"({"name":"Orders","title_field":"code",)"
              R"("json_schema":{"type":"object","properties":{"code":{"type":"string"}}}})");
    live.prepare(dir, env);
    port = live.port;
    start();
  }
  void TearDown() override {
    stop();
    llm.Stop();
  }
  void start() {
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void stop() { live.stop(); }

  // The configuration of the fixture; auto_title is left as the default.
  virtual void writeConfig() {
    dir.Write("config.json",
              R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9",)"
              R"("providers":[{"id":"p1","name":"Fake","api":"openai-completions","base_url":")" +
                  llm.URL() +
                  R"(/v1","api_key":"sk-test-123456"}],)"
                  R"("models":[{"id":"m1","name":"Fake 1","provider":"p1","model":"fake-1","context_window":32000}],)"
                  R"("active_model":"m1"})");
  }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return live.call(method, path, body, "", kWait);
  }

  // A reader of the chat's event stream that has taken its first snapshot.
  std::unique_ptr<testkit::SSEClient> open(const std::string& chat, ChatLog& log) {
    auto c = std::make_unique<testkit::SSEClient>(port, "/_velmont/api/agent/acp/" + chat + "/events",
                                                  std::vector<std::string>{"X-Pelmar: 1"});
    auto e = c->NextEvent(kWait);
    EXPECT_TRUE(e && e->name == "snapshot") << (e ? e->name : "nothing");
    if (e && e->name == "snapshot") log.Snapshot(parseOr(e->data));
    return c;
  }
  // Reads events into log until done holds; false when the stream ended or
  // nothing came in time.
  template <typename F>
  bool readUntil(testkit::SSEClient& c, ChatLog& log, F done) {
    auto until = std::chrono::steady_clock::now() + kWait;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto e = c.NextEvent(left);
      if (!e) return false;
      if (e->name == "snapshot") log.Snapshot(parseOr(e->data));
      if (e->name == "push") log.Push(parseOr(e->data));
    }
    return true;
  }
  static auto turnEnds(const ChatLog& log, size_t n) {
    return [&log, n] { return log.Of("turn_end").size() >= n && log.Status() != "running"; };
  }

  // git -C <project> args…, trimmed of its last line feed. It takes no lock
  // it can do without (git status would refresh the index under its lock),
  // so that it never gets in the way of the service's own commits.
  std::string git(std::vector<std::string> args) {
    args.insert(args.begin(), {"--no-optional-locks", "-C", project()});
    auto out = platform::Run(base::Context::Background(), platform::RealLauncher(), platform::Command("git", args));
    if (!out.ok()) return "";
    std::string t = out->out;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }
  std::string project() { return dir.str("backends/demo"); }
  std::string read(const std::string& rel) {
    auto t = base::ReadFile(dir.path() / rel);
    return t.ok() ? *t : "";
  }
  // The bodies of the requests the engine sent for a chat turn (the ones
  // offering tools; the automatic title offers none).
  std::vector<bj::value> turnRequests() {
    std::vector<bj::value> out;
    for (const auto& r : llm.Requests()) {
      bj::value b = parseOr(r.body);
      if (b.is_object() && b.as_object().contains("tools")) out.push_back(b);
    }
    return out;
  }
  void scene(const std::string& name, const std::string& json) { dir.Write("scenes/" + name + ".json", json); }

  testkit::TempDir dir{"acp-service"};
  testkit::ScopedEnv env;
  hoxel::fakellm::Server llm;
  LiveService live;
  int port = 0;
};

// A plain turn: the stream carries the opening and then the turn as it
// happens; the chat file, the usage log and the project's git show it.
TEST_F(Service, PlainTurn) {
  // The turn and the automatic title may come in either order: both get the
  // same answer.
  const std::string hello =
      R"({"steps":[{"text":"你"},{"text":"好"},{"usage":{"prompt_tokens":1200,"completion_tokens":8,)"
      R"("prompt_tokens_details":{"cached_tokens":1000}}}]})";
  ASSERT_TRUE(llm.Queue("[" + hello + "," + hello + "]").ok());

  // The new project's first commit is made in the background after it opens;
  // a change made after it waits for the turn's commit.
  ASSERT_TRUE(testkit::Eventually([&] { return !git({"log", "-1", "--format=%s"}).empty(); }, kWait));
  dir.Write("backends/demo/notes.md", "a note\n");
  ChatLog log;
  auto sse = open("t1", log);
  EXPECT_EQ(sse->status(), 200);
  EXPECT_EQ(sse->Header("content-type"), "text/event-stream");
  EXPECT_EQ(sse->Header("cache-control"), "no-store");
  EXPECT_EQ(sse->Header("x-accel-buffering"), "no");
  ASSERT_TRUE(readUntil(*sse, log, [&] { return log.replaces > 0; }));

  Reply sent = call("POST", "agent/acp/t1/send", R"({"messageId":"u1","text":"  你好  "})");
  ASSERT_EQ(sent.status, 200) << sent.text;
  EXPECT_EQ(sent.body, (bj::value{{"messageId", "u1"}}));
  ASSERT_TRUE(readUntil(*sse, log, turnEnds(log, 1))) << base::Join(log.kinds, ",");

  // The pushed order, chunks merged as the log merges them.
  std::vector<std::string> kinds;
  for (const bj::value& e : log.events) kinds.push_back(str(e, "kind"));
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "user");
  EXPECT_EQ(kinds[1], "turn_start");
  EXPECT_EQ(kinds.back(), "turn_end");
  const bj::value user = log.Of("user").at(0);
  EXPECT_EQ(user.at("messageId"), "u1");
  EXPECT_EQ(user.at("content"), (bj::array{bj::object{{"type", "text"}, {"text", "你好"}}}));
  std::string answer;
  for (const bj::value& e : log.Of("update"))
    if (updateKind(e) == "agent_message_chunk") answer += updateText(e);
  EXPECT_EQ(answer, "你好");
  EXPECT_EQ(log.Of("turn_end").at(0).at("stopReason"), "end_turn");

  Reply snap = call("GET", "agent/acp/t1");
  ASSERT_EQ(snap.status, 200) << snap.text;
  EXPECT_EQ(str(snap.body.at("state"), "status"), "idle");
  EXPECT_EQ(snap.body.at("engine"), "native");

  // The chat file: the first message's line, then the automatic title.
  EXPECT_TRUE(testkit::Eventually(
      [&] { return read("workspaces/demo/chats/t1.jsonl").find(R"("title_by":"auto")") != std::string::npos; }, kWait))
      << read("workspaces/demo/chats/t1.jsonl");
  std::string chat = read("workspaces/demo/chats/t1.jsonl");
  std::string first = chat.substr(0, chat.find('\n'));
  EXPECT_NE(first.find(R"("id":"t1","title":"你好","acp_engine":"native")"), std::string::npos) << first;

  // The usage log: the turn's line, input without the cache reads.
  bool found = false, titled = false;
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        std::string u = read("usage.jsonl");
        for (size_t b = 0; b < u.size();) {
          size_t e = u.find('\n', b);
          bj::value line = parseOr(u.substr(b, e - b));
          if (str(line, "chat") == "t1") {
            found = true;
            EXPECT_EQ(str(line, "workspace"), "demo");
            EXPECT_EQ(str(line, "model"), "Fake 1") << line;
            EXPECT_EQ(line.at("input"), 200);
            EXPECT_EQ(line.at("cache_read"), 1000);
            EXPECT_EQ(line.at("output"), 8);
          }
          // The automatic title is a completion made for the service itself.
          if (str(line, "chat") == "local" && str(line, "workspace") == "demo") titled = true;
          if (e == std::string::npos) break;
          b = e + 1;
        }
        return found && titled;
      },
      kWait))
      << read("usage.jsonl");

  // The project is committed with the prompt.
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        return git({"log", "-1", "--format=%s"}) == "助手：你好";
      },
      kWait))
      << git({"log", "--format=%s"});
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "notes.md");

  // The first request of the turn: the system prompt and the project's tools.
  std::vector<bj::value> reqs = turnRequests();
  ASSERT_FALSE(reqs.empty());
  std::string system = base::json::Write(reqs[0].at("messages").at(0));
  EXPECT_NE(system.find("English"), std::string::npos);
  bool dbQuery = false;
  for (const bj::value& t : reqs[0].at("tools").as_array())
    if (str(t.at("function"), "name") == "mcp__pelmar__db_query") dbQuery = true;
  EXPECT_TRUE(dbQuery) << base::json::Write(reqs[0].at("tools"));

  // After a restart, a new reader gets the whole log in its snapshot.
  sse->Close();
  stop();
  start();
  ChatLog again;
  auto reopened = open("t1", again);
  EXPECT_EQ(again.Of("user").size(), 1u);
  EXPECT_EQ(again.Of("turn_end").size(), 1u);
}

// The same service without automatic titles, so that every request the
// provider sees belongs to a turn.
class Turns : public Service {
 protected:
  void writeConfig() override {
    dir.Write("config.json",
              R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9","auto_title":false,)"
              R"("providers":[{"id":"p1","name":"Fake","api":"openai-completions","base_url":")" +
                  llm.URL() +
                  R"(/v1","api_key":"sk-test-123456"}],)"
                  R"("models":[{"id":"m1","name":"Fake 1","provider":"p1","model":"fake-1","context_window":32000}],)"
                  R"("active_model":"m1"})");
  }
  Reply send(const std::string& chat, const std::string& id, const std::string& text) {
    return call("POST", "agent/acp/" + chat + "/send", base::json::Write(bj::value{{"messageId", id}, {"text", text}}));
  }
};

// Tools: a file the engine writes is committed with the turn; the project's
// tools reach the records store through the tool server.
TEST_F(Turns, ToolsOfTheEngineAndOfTheProject) {
  ChatLog log;
  auto sse = open("t1", log);
  Reply w = send("t1", "u1", R"(write it [[tool:write {"path":"hello.txt","content":"hi"}]])");
  ASSERT_EQ(w.status, 200) << w.text;
  ASSERT_TRUE(readUntil(*sse, log, turnEnds(log, 1)));
  EXPECT_EQ(read("backends/demo/hello.txt"), "hi");
  bool toolCall = false;
  for (const bj::value& e : log.Of("update")) toolCall = toolCall || updateKind(e) == "tool_call";
  EXPECT_TRUE(toolCall);
  // The send waited for the new project's first commit (made in the
  // background when it opened), so the turn's commit holds the turn's file
  // alone.
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        return git({"show", "--name-only", "--format=%s", "HEAD"}).find("hello.txt") != std::string::npos;
      },
      kWait))
      << git({"log", "--stat"});
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "hello.txt") << git({"log", "--stat"});
  EXPECT_EQ(git({"rev-list", "--count", "HEAD"}), "2") << git({"log", "--stat"});
  std::vector<bj::value> reqs = turnRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(base::json::Write(reqs[1].at("messages")).find(R"("role":"tool")"), std::string::npos);

  // A record, then the model asks for the table.
  Reply made = call("POST", "db/orders", R"({"code":"A12"})");
  ASSERT_EQ(made.status, 200) << made.text;
  w = send("t1", "u2", R"(orders? [[tool:mcp__pelmar__db_query {"table":"orders"}]])");
  ASSERT_EQ(w.status, 200) << w.text;
  ASSERT_TRUE(readUntil(*sse, log, turnEnds(log, 2)));
  reqs = turnRequests();
  ASSERT_EQ(reqs.size(), 4u);
  const bj::array& msgs = reqs[3].at("messages").as_array();
  EXPECT_EQ(str(msgs.back(), "role"), "tool");
  EXPECT_NE(base::json::Write(msgs.back()).find("A12"), std::string::npos) << msgs.back();
}

// Questions of the engine: the chat waits as "asking" until the user
// answers, and a plain message instead of an answer closes the question.
TEST_F(Turns, QuestionsAreAnsweredOrRepliedTo) {
  const std::string ask =
      R"(pick [[tool:ask_user {"questions":[{"question":"Q","options":[{"label":"A"},{"label":"B"}]}]}]])";
  ChatLog log;
  auto sse = open("t1", log);
  ASSERT_EQ(send("t1", "u1", ask).status, 200);
  ASSERT_TRUE(readUntil(*sse, log, [&] { return !log.Of("ask").empty(); }));
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        return call("GET", "agent/running").body == bj::value{{"chats", {{"t1", "asking"}}}};
      },
      kWait))
      << call("GET", "agent/running").text;
  // The chat list shows it asking, its time in milliseconds.
  Reply chats = call("GET", "agent/chats");
  ASSERT_EQ(chats.status, 200) << chats.text;
  ASSERT_EQ(chats.body.at("list").as_array().size(), 1u) << chats.text;
  const bj::object& row = chats.body.at("list").at(0).as_object();
  EXPECT_EQ(row.at("id"), "t1");
  EXPECT_EQ(row.at("status"), "asking");
  ASSERT_TRUE(row.at("updated_at").is_int64()) << chats.text;
  EXPECT_GT(row.at("updated_at").as_int64(), 1700000000000) << chats.text;
  Reply snap = call("GET", "agent/acp/t1");
  ASSERT_EQ(snap.body.at("pending").as_array().size(), 1u);
  EXPECT_EQ(snap.body.at("pending").at(0).at("kind"), "ask");
  std::string reqID = str(snap.body.at("pending").at(0), "reqId");
  Reply ok = call("POST", "agent/acp/t1/answer",
                  base::json::Write(bj::value{{"reqId", reqID}, {"response", {{"answers", {{"0", {"A"}}}}}}}));
  EXPECT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.body, (bj::value{{"ok", true}}));
  ASSERT_TRUE(readUntil(*sse, log, turnEnds(log, 1)));
  // Idle again: the row has no status member.
  chats = call("GET", "agent/chats");
  EXPECT_FALSE(chats.body.at("list").at(0).as_object().contains("status")) << chats.text;
  std::vector<bj::value> reqs = turnRequests();
  ASSERT_EQ(reqs.size(), 2u);
  std::string next = base::json::Write(reqs[1].at("messages"));
  EXPECT_NE(next.find(R"(Q: Q\nA: A)"), std::string::npos) << next;

  // Asked again; this time the user writes instead of picking.
  ASSERT_EQ(send("t1", "u2", ask).status, 200);
  ASSERT_TRUE(readUntil(*sse, log, [&] { return log.Of("ask").size() >= 2; }));
  ASSERT_EQ(send("t1", "u3", "neither").status, 200);
  ASSERT_TRUE(readUntil(*sse, log, [&] {
    for (const bj::value& e : log.Of("ask_done"))
      if (base::json::Write(e).find(R"("reason":"replied")") != std::string::npos) return true;
    return false;
  })) << base::Join(log.kinds, ",");
}

// Turn controls: a stop before the model answered takes the message back; a
// stop mid-stream keeps what came; a send during a turn steers it; a rewind
// cuts the log; a chat that is not open has nothing to stop or withdraw.
TEST_F(Turns, Controls) {
  scene("slow-start", R"({"delay_headers_ms":10000,"steps":[{"text":"late"}]})");
  scene("stall", R"({"steps":[{"text":"Hel"},{"stall":true}]})");
  ChatLog log;
  auto sse = open("t1", log);

  ASSERT_EQ(send("t1", "u1", "[[scene:slow-start]]").status, 200);
  ASSERT_TRUE(readUntil(*sse, log, [&] { return !log.Of("turn_start").empty(); }));
  auto before = std::chrono::steady_clock::now();
  Reply stop = call("POST", "agent/acp/t1/stop");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 8s);
  ASSERT_EQ(stop.status, 200) << stop.text;
  EXPECT_EQ(stop.body.at("rolledBack"), true) << stop.text;
  EXPECT_EQ(stop.body.at("content"), (bj::array{bj::object{{"type", "text"}, {"text", "[[scene:slow-start]]"}}}));
  Reply snap = call("GET", "agent/acp/t1");
  EXPECT_EQ(base::json::Write(snap.body).find(R"("kind":"user")"), std::string::npos) << snap.text;

  // Stopped mid-stream.
  ASSERT_EQ(send("t1", "u2", "[[scene:stall]]").status, 200);
  ASSERT_TRUE(readUntil(*sse, log, [&] {
    for (const bj::value& e : log.Of("update"))
      if (updateText(e) == "Hel") return true;
    return false;
  }));
  // A second message during the turn steers it.
  Reply steer = send("t1", "u3", "and more");
  ASSERT_EQ(steer.status, 200) << steer.text;
  EXPECT_EQ(steer.body, (bj::value{{"messageId", "u3"}, {"steered", true}}));
  stop = call("POST", "agent/acp/t1/stop");
  ASSERT_EQ(stop.status, 200) << stop.text;
  ASSERT_TRUE(readUntil(*sse, log, turnEnds(log, 1)));
  EXPECT_EQ(log.Of("turn_end").back().at("stopReason"), "cancelled");
  snap = call("GET", "agent/acp/t1");
  EXPECT_NE(base::json::Write(snap.body).find(R"("text":"Hel")"), std::string::npos) << snap.text;

  // Two plain turns, then back to before the second.
  ASSERT_EQ(send("t1", "u4", "one").status, 200);
  ASSERT_TRUE(readUntil(*sse, log, turnEnds(log, 2)));
  ASSERT_EQ(send("t1", "u5", "two").status, 200);
  ASSERT_TRUE(readUntil(*sse, log, turnEnds(log, 3)));
  const int replaces = log.replaces;
  Reply rewound = call("POST", "agent/acp/t1/rewind", R"({"messageId":"u5"})");
  ASSERT_EQ(rewound.status, 200) << rewound.text;
  EXPECT_EQ(rewound.body, (bj::value{{"content", bj::array{bj::object{{"type", "text"}, {"text", "two"}}}}}));
  ASSERT_TRUE(readUntil(*sse, log, [&] { return log.replaces > replaces; }));
  std::vector<std::string> ids;
  for (const bj::value& e : log.Of("user")) ids.push_back(str(e, "messageId"));
  EXPECT_EQ(ids.back(), "u4");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "u5"), 0);

  // A reader that comes later gets the whole log in its snapshot.
  sse->Close();
  ChatLog again;
  auto second = open("t1", again);
  EXPECT_EQ(again.Of("user").size(), log.Of("user").size());
  EXPECT_EQ(again.Of("turn_end").size(), log.Of("turn_end").size());

  Reply none = call("POST", "agent/acp/zz/stop");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, (bj::value{{"content", nullptr}}));
  Reply withdraw = call("POST", "agent/acp/zz/withdraw", R"({"messageId":"u1"})");
  EXPECT_EQ(withdraw.status, 400);
  EXPECT_EQ(errorOf(withdraw), "This chat isn't running");
}

// Every reader of a chat gets its pushes; one that goes away takes nothing
// from the others.
TEST_F(Turns, EveryReaderGetsThePushes) {
  ChatLog a, b;
  auto first = open("t1", a);
  auto second = open("t1", b);
  ASSERT_EQ(send("t1", "u1", "one").status, 200);
  ASSERT_TRUE(readUntil(*first, a, turnEnds(a, 1)));
  ASSERT_TRUE(readUntil(*second, b, turnEnds(b, 1)));
  EXPECT_EQ(a.kinds, b.kinds);
  first->Close();
  ASSERT_EQ(send("t1", "u2", "two").status, 200);
  ASSERT_TRUE(readUntil(*second, b, turnEnds(b, 2)));
  EXPECT_EQ(b.Of("user").size(), 2u);
  // A reader that comes after all others went away is served again.
  second->Close();
  ChatLog c;
  auto third = open("t1", c);
  ASSERT_EQ(send("t1", "u3", "three").status, 200);
  ASSERT_TRUE(readUntil(*third, c, turnEnds(c, 3)));
}

// The turn's commit in a project whose repository was removed while it was
// open: the folder becomes a repository again and holds the turn's changes,
// and nothing is logged.
TEST_F(Turns, CommitAfterTheRepositoryWasRemoved) {
  ASSERT_TRUE(testkit::Eventually([&] { return !git({"log", "-1", "--format=%s"}).empty(); }, kWait));
  // git may still be tidying up after the first commit (a lock file comes
  // and goes under .git): remove until nothing is left.
  const fs::path repo = fs::path(project()) / ".git";
  ASSERT_TRUE(testkit::Eventually([&] {
    std::error_code ec;
    fs::remove_all(repo, ec);
    return !fs::exists(repo);
  }));
  testkit::LogCapture logged;
  ChatLog log;
  auto sse = open("t1", log);
  ASSERT_EQ(send("t1", "u1", R"(write it [[tool:write {"path":"hello.txt","content":"hi"}]])").status, 200);
  ASSERT_TRUE(readUntil(*sse, log, turnEnds(log, 1)));
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        return git({"ls-tree", "--name-only", "HEAD", "hello.txt"}) == "hello.txt";
      },
      kWait))
      << git({"log", "--stat"});
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        return git({"status", "--porcelain"}).empty();
      },
      kWait))
      << git({"status", "--porcelain"});
  EXPECT_EQ(logged.text().find("自动提交项目失败"), std::string::npos) << logged.text();
}

// The same service with a git that takes two seconds over each commit, longer
// than the rest of a shutdown.
class SlowCommits : public Turns {
 protected:
  void SetUp() override {
    bin.Write("git", "#!/bin/sh\ncase \" $* \" in *\" commit \"*) sleep 2 ;; esac\nexec " + realGit() + " \"$@\"\n");
    fs::permissions(bin.path() / "git", fs::perms::owner_all);
    env.Set("PATH", bin.str() + ":" + base::Getenv("PATH"));
    localcmd::ResetForTest();
    wsgit::ResetForTest();  // the wrapper is found from now on
    Turns::SetUp();
  }
  void TearDown() override {
    Turns::TearDown();
    // The next test finds git itself again (PATH is restored with env): the
    // program lookups remember what they found.
    localcmd::ResetForTest();
    wsgit::ResetForTest();
  }
  static std::string realGit() {
    auto found = platform::LookPath("git");
    return found.ok() ? *found : "git";
  }
  testkit::TempDir bin{"slow-git"};
};

// A turn the shutdown ends is committed before the service is gone: the
// commit is there when the shutdown returns, with no lock file of git's left
// behind, and nothing is logged.
TEST_F(SlowCommits, TurnEndedByTheShutdownIsCommitted) {
  scene("stall", R"({"steps":[{"text":"Hel"},{"stall":true}]})");
  ASSERT_TRUE(testkit::Eventually([&] { return !git({"log", "-1", "--format=%s"}).empty(); }, kWait));
  dir.Write("backends/demo/notes.md", "a note\n");
  testkit::LogCapture logged;
  ChatLog log;
  auto sse = open("t1", log);
  ASSERT_EQ(send("t1", "u1", "[[scene:stall]]").status, 200);
  ASSERT_TRUE(readUntil(*sse, log, [&] {
    for (const bj::value& e : log.Of("update"))
      if (updateText(e) == "Hel") return true;
    return false;
  }));
  sse->Close();
  stop();
  EXPECT_EQ(git({"log", "-1", "--format=%s"}), "助手：[[scene:stall]]") << git({"log", "--stat"});
  EXPECT_EQ(git({"show", "--name-only", "--format=", "HEAD"}), "notes.md");
  EXPECT_FALSE(fs::exists(fs::path(project()) / ".git" / "index.lock"));
  EXPECT_EQ(logged.text().find("自动提交项目失败"), std::string::npos) << logged.text();
}

// Paths, methods and bodies the API does not take.
TEST_F(Turns, RoutingErrors) {
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    int status;
    const char* error;
  };
  const std::string big = R"({"messageId":"u1","text":")" + std::string(1 << 20, 'a') + R"("})";
  const Case cases[] = {
      {"GET", "agent/acp/a.b", "", 400, "Invalid chat id"},
      {"PUT", "agent/acp/abc/send", "{}", 405, "Only GET / POST"},
      {"GET", "agent/acp/abc/foo", "", 404, "No such endpoint: abc/foo (the API is described in docs/api.md)"},
      {"POST", "agent/acp/abc/unknown", "{", 400, "The request body isn't valid JSON"},
      {"POST", "agent/acp/abc/unknown", "", 404, "No such endpoint: abc/unknown (the API is described in docs/api.md)"},
      {"POST", "agent/acp/abc/send", big, 400, "The request body isn't valid JSON"},
      {"POST", "agent/acp/abc/send", R"({"messageId":"u1","content":[7]})", 400, "Invalid message content"},
      {"POST", "agent/acp/abc/send", R"({"messageId":"u1","content":[{"type":"bogus"}]})", 400,
       "Invalid message content"},
      {"POST", "agent/acp/abc/send", R"({"messageId":"u1","content":[{"type":"text"}]})", 400,
       "Invalid message content"},
      {"POST", "agent/acp/abc/send", R"({"messageId":"u1","text":"hi","content":[{"type":"text","text":5}]})", 400,
       "Invalid message content"},
      {"POST", "agent/acp/abc/send", R"({"messageId":"u1","content":[{"type":"image","data":"%%"}]})", 400,
       "Invalid image data"},
      {"POST", "agent/acp/abc/send", R"({"messageId":"u1","images":["/etc/passwd"]})", 400,
       "Unrecognized attachment URL: /etc/passwd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Reply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.text;
    EXPECT_EQ(errorOf(r), c.error);
  }
  // Nothing of a refused message was sent, priced or titled.
  EXPECT_TRUE(llm.Requests().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "workspaces/demo/chats/abc.jsonl"));
  EXPECT_FALSE(fs::exists(dir.path() / "usage.jsonl"));
  // Both forms of the snapshot path open the chat.
  for (const char* path : {"agent/acp/abc", "agent/acp/abc/"}) {
    Reply r = call("GET", path);
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.body.at("engine"), "native");
  }
}

// The plain turn on the built-in engine in each provider dialect.
struct Dialect {
  const char* api;
  const char* base;  // added to the fake's address
  const char* path;  // where the turn's request goes
  const char* keyHeader;
  const char* key;
};

class Dialects : public Turns, public ::testing::WithParamInterface<Dialect> {
 protected:
  void writeConfig() override {
    dir.Write("config.json",
              std::string(R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9","auto_title":false,)") +
                  R"("providers":[{"id":"p1","name":"Fake","api":")" + GetParam().api + R"(","base_url":")" +
                  llm.URL() + GetParam().base + R"(","api_key":"sk-test-123456"}],)" +
                  R"("models":[{"id":"m1","name":"Fake 1","provider":"p1","model":"fake-1","context_window":32000}],)" +
                  R"("active_model":"m1"})");
  }
};

// The message is Chinese, so that the fake's reply, cut in two pieces, and
// its passage through each dialect's stream reach the chat's readers intact.
TEST_P(Dialects, PlainTurn) {
  ChatLog log;
  auto sse = open("t1", log);
  ASSERT_EQ(send("t1", "u1", "你好，世界").status, 200);
  ASSERT_TRUE(readUntil(*sse, log, turnEnds(log, 1))) << base::Join(log.kinds, ",");
  EXPECT_EQ(log.Of("turn_end").at(0).at("stopReason"), "end_turn") << log.Of("turn_end").at(0);
  std::string answer;
  for (const bj::value& e : log.Of("update"))
    if (updateKind(e) == "agent_message_chunk") answer += updateText(e);
  EXPECT_EQ(answer, "echo: 你好，世界");
  std::vector<hoxel::fakellm::Recorded> reqs = llm.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, GetParam().path);
  EXPECT_EQ(reqs[0].Header(GetParam().keyHeader), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, Dialects,
    ::testing::Values(Dialect{"openai-completions", "/v1", "/v1/chat/completions", "Authorization",
                              "Bearer sk-test-123456"},
                      Dialect{"anthropic-messages", "", "/v1/messages", "x-api-key", "sk-test-123456"},
                      Dialect{"openai-responses", "/v1", "/v1/responses", "Authorization", "Bearer sk-test-123456"}),
    [](const auto& info) {
      std::string n = info.param.api;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

}  // namespace
}  // namespace pelmar::app
