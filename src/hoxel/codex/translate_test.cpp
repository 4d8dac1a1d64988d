// Event translation, fed straight into HandleNotification: golden fixtures
// (testdata/translate/*.jsonl) and the title and text tables.
//
// A fixture is one behaviour, one JSON object a line:
//   {"in": {"method", "params"}}  a server notification
//   {"replay": item}              a stored item of a loaded thread
//   {"advance_ms": n}             the clock moves on
//   {"wait": true}                a prompt starts waiting for its turn
//   {"set": {"turnID"?, "woke"?, "abandoned"?}}  the session's turn state
//   {"expect": {"waiting"?, "result"?, "turnID"?, "auto"?, "woke"?}}  the turn state now
//   {"send": {"sessionId", "update"}, "lang"?}  the next update the client gets
// Updates are compared in order, as JSON values; a "send" with "lang" counts
// only under that language.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/codex/internal.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/stream.h"

namespace hoxel::codex {
namespace {

namespace bjson = pelmar::base::json;
using namespace std::chrono_literals;

// The session id of the marker that Rig::updates sends last. No fixture may use it, since updates
// under this id are filtered out.
constexpr char kEnd[] = "__end__";

// The client's end of the pipe, which records updates in the order they arrive. The lock and the
// condition variable let updates() wait on the test's thread while the connection delivers.
struct Sink : acp::Client {
  std::mutex m;
  std::condition_variable cv;
  std::vector<bj::object> got;  // {"sessionId", "update"}
  void SessionUpdate(const acp::SessionNotification& n) override {
    std::lock_guard l(m);
    // Keeps the raw JSON, so a comparison covers fields that the typed update may not name.
    got.push_back(bj::object{{"sessionId", n.sessionId}, {"update", n.update.Raw()}});
    cv.notify_all();
  }
  base::Result<acp::RequestPermissionResponse> RequestPermission(const base::Context&,
                                                                 const acp::RequestPermissionRequest&) override {
    return acp::RequestPermissionResponse::Cancelled();
  }
};

// An adapter with one ordinary session "t1" and a client over in-memory pipes;
// no server runs.
struct Rig {
  // The clock and the sink are declared first and so destroyed last; the agent and the client
  // connection hold plain pointers to them.
  base::ManualClock clock;
  Sink sink;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<acp::AgentSideConnection> agentConn;
  std::unique_ptr<acp::ClientSideConnection> clientConn;
  std::shared_ptr<Session> s;
  std::shared_ptr<TurnSlot> slot;

  Rig() {
    agent = std::make_unique<Agent>(Options{}, nullptr, Lookup::Default(), &platform::RealLauncher(), Timing{}, &clock);
    auto [a, b] = jsonrpc::PipePair();
    agentConn = std::make_unique<acp::AgentSideConnection>(agent.get(), std::move(a));
    clientConn = std::make_unique<acp::ClientSideConnection>(&sink, std::move(b));
    s = std::make_shared<Session>(&clock);
    s->id = "t1";
    // The key must equal the session's id: incoming notifications are matched by threadId "t1",
    // and updates leave with sessionId "t1".
    agent->AddSession("t1", s);
  }
  ~Rig() {
    // The connections go before the agent, because agentConn was given a plain pointer to it.
    clientConn.reset();
    agentConn.reset();
    agent.reset();
  }
  void in(std::string_view method, bj::value params) { agent->HandleNotification(method, params); }
  // Every update sent so far: a marker goes out last, and all before it have arrived when it has.
  std::vector<bj::object> updates() {
    // The marker takes the same path as the real updates, so its arrival shows that those before
    // it are through. This also catches an update too many, which waiting for an expected count
    // would miss.
    agent->send(kEnd, {{"sessionUpdate", "session_info_update"}});
    std::unique_lock l(sink.m);
    bool ok = sink.cv.wait_for(l, 10s, [&] { return !sink.got.empty() && sink.got.back().at("sessionId") == kEnd; });
    EXPECT_TRUE(ok) << "the updates never arrived";
    std::vector<bj::object> out;
    for (auto& u : sink.got)
      if (u.at("sessionId") != kEnd) out.push_back(u);
    // Emptied under the lock, so a second call returns just what was sent since the first.
    // CommandOutputTails relies on this.
    sink.got.clear();
    return out;
  }
};

// Any language other than "zh" counts as "en", the two values that a fixture's "lang" is compared
// with.
std::string lang() { return i18n::Current() == "zh" ? "zh" : "en"; }

// Steps run in file order, but updates are gathered and compared after the last one. The place of
// a "send" line therefore fixes its order among the updates, not the step that must cause it.
void runFixture(const std::filesystem::path& file) {
  SCOPED_TRACE(file.filename().string());
  Rig rig;
  std::vector<bj::value> want;
  std::ifstream in(file);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    n++;
    if (line.empty()) continue;
    auto v = bjson::Parse(line);
    // A malformed line ends this fixture, since later steps would run on a wrong state. The other
    // fixtures still run.
    ASSERT_TRUE(v.ok() && v->is_object()) << file << ":" << n << ": " << line;
    const bj::object& step = v->as_object();
    if (auto* x = step.if_contains("in")) {
      rig.in(x->at("method").as_string(), x->as_object().contains("params") ? x->at("params") : bj::value{});
    } else if (auto* x = step.if_contains("replay")) {
      // Calls the item handler directly with replay set, so no thread has to be loaded from a
      // server.
      rig.agent->itemCompleted(*rig.s, *x, true);
    } else if (auto* x = step.if_contains("advance_ms")) {
      // Time stands still unless a fixture moves it, so whether an output push falls inside or
      // outside the interval is exact and does not depend on the machine.
      rig.clock.Advance(std::chrono::milliseconds(x->to_number<int64_t>()));
    } else if (step.contains("wait")) {
      // The session's turnDone is what the handlers take as a waiting prompt. The rig keeps its
      // own pointer to the slot, so a later "expect" can read the result even if the session has
      // let go of it.
      rig.slot = std::make_shared<TurnSlot>();
      std::lock_guard l(rig.s->mu);
      rig.s->turnDone = rig.slot;
    } else if (auto* x = step.if_contains("set")) {
      std::lock_guard l(rig.s->mu);
      if (auto* t = x->as_object().if_contains("turnID")) rig.s->turnID = t->as_string();
      // Each "set" line adds one id to those already there, so several abandoned turns take
      // several lines.
      if (auto* a = x->as_object().if_contains("abandoned")) rig.s->abandoned.insert(std::string(a->as_string()));
      if (auto* w = x->as_object().if_contains("woke")) {
        acpx::Wake wake;
        ASSERT_TRUE(bjson::Bind(*w, wake).ok());
        rig.s->woke = wake;
      }
    } else if (auto* x = step.if_contains("expect")) {
      const bj::object& e = x->as_object();
      std::lock_guard l(rig.s->mu);
      if (auto* w = e.if_contains("waiting")) {
        EXPECT_EQ(rig.s->turnDone != nullptr, w->as_bool()) << "line " << n;
      }
      if (auto* t = e.if_contains("turnID")) {
        EXPECT_EQ(rig.s->turnID, t->as_string()) << "line " << n;
      }
      if (auto* a = e.if_contains("auto")) {
        EXPECT_EQ(rig.s->autoTurn, a->as_bool()) << "line " << n;
      }
      if (auto* w = e.if_contains("woke")) {
        EXPECT_EQ(rig.s->woke.has_value(), w->as_bool()) << "line " << n;
      }
      if (auto* r = e.if_contains("result")) {
        ASSERT_TRUE(rig.slot) << "line " << n;
        // The context is cancelled beforehand so that Wait does not block when no result has come.
        // That case is tested too: a null "result" demands that there is none.
        base::Context done = base::Context::WithCancel(base::Context::Background());
        done.Cancel();
        auto got = rig.slot->Wait(done);
        if (r->is_null()) {
          EXPECT_FALSE(got) << "line " << n;
        } else {
          ASSERT_TRUE(got) << "line " << n;
          EXPECT_EQ(got->id, r->at("id").as_string()) << "line " << n;
          EXPECT_EQ(got->status, r->at("status").as_string()) << "line " << n;
        }
      }
    } else if (auto* x = step.if_contains("send")) {
      // A line for the other language is left out of the expected list altogether, so one fixture
      // can hold both wordings of an update.
      if (auto* l = step.if_contains("lang"); l && l->as_string() != lang()) continue;
      want.push_back(*x);
    } else {
      // A misspelled step fails the test; passing over it would quietly check less than the
      // fixture says.
      ADD_FAILURE() << file << ":" << n << ": unknown step " << line;
    }
  }
  auto got = rig.updates();
  // Runs to the longer of the two lists, so both a missing and an unexpected update are reported,
  // with "(nothing)" on the side that ran out.
  for (size_t i = 0; i < std::max(want.size(), got.size()); i++) {
    std::string w = i < want.size() ? bjson::Write(want[i]) : "(nothing)";
    std::string g = i < got.size() ? bjson::Write(got[i]) : "(nothing)";
    EXPECT_TRUE(i < want.size() && i < got.size() && want[i] == bj::value(got[i]))
        << "update " << i << "\n  want " << w << "\n  got  " << g;
  }
}

TEST(Translate, Goldens) {
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(TRANSLATE_GOLDENS))
    if (e.path().extension() == ".jsonl") files.push_back(e.path());
  // A directory is listed in no particular order, so sorting keeps the output the same between
  // runs. The check below stops an empty directory from passing as a success.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (auto& f : files) runFixture(f);
}

bj::value commandStart(const std::string& id) {
  return bj::object{
      {"threadId", "t1"},
      {"item",
       {{"type", "commandExecution"}, {"id", id}, {"command", "make"}, {"cwd", "/w"}, {"status", "inProgress"}}}};
}
bj::value outputDelta(const std::string& id, std::string delta) {
  return bj::object{{"threadId", "t1"}, {"itemId", id}, {"delta", std::move(delta)}};
}
// Reads the text of the first content entry. at() throws when a part is missing, so an update
// without content fails the test.
std::string contentText(const bj::object& u) {
  return std::string(u.at("update").at("content").at(0).at("content").at("text").as_string());
}

TEST(Translate, CommandOutputTails) {
  Rig rig;
  rig.in("item/started", commandStart("c1"));
  std::string big;
  // The letters repeat every 26 bytes, so a tail cut a few bytes off would not match. 20000 bytes
  // exceed the live limit of 16384, and the 70000 below exceed the final one of 65536.
  for (int i = 0; i < 20000; i++) big += static_cast<char>('a' + i % 26);
  rig.in("item/commandExecution/outputDelta", outputDelta("c1", big));
  std::string agg;
  for (int i = 0; i < 70000; i++) agg += static_cast<char>('A' + i % 26);
  rig.in("item/completed", bj::object{{"threadId", "t1"},
                                      {"item",
                                       {{"type", "commandExecution"},
                                        {"id", "c1"},
                                        {"status", "completed"},
                                        {"aggregatedOutput", agg},
                                        {"exitCode", 0}}}});
  auto got = rig.updates();
  // The card, one push and the completion. The single delta is pushed without moving the clock
  // because it is the first for this item.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(contentText(got[1]), "…" + big.substr(20000 - 16384));
  EXPECT_EQ(contentText(got[2]), "…" + agg.substr(70000 - 65536));
  EXPECT_EQ(got[2].at("update").at("status"), "completed");

  // The buffered output is what a completion without aggregatedOutput shows,
  // also after far more output than any card shows.
  rig.in("item/started", commandStart("c2"));
  std::string all;
  // 500000 bytes trim the buffer twice. After piece 53 it holds 265000 and drops to 65537, after
  // piece 93 it holds 265537 and drops again, and the last seven pieces bring it to 100537, still
  // enough for the 65536 shown.
  for (int i = 0; i < 100; i++) {
    std::string piece(5000, static_cast<char>('a' + i % 26));
    all += piece;
    rig.in("item/commandExecution/outputDelta", outputDelta("c2", piece));
  }
  rig.in("item/completed", bj::object{{"threadId", "t1"},
                                      {"item", {{"type", "commandExecution"}, {"id", "c2"}, {"status", "completed"}}}});
  got = rig.updates();
  ASSERT_EQ(got.size(), 3u);  // the card, the first push, the completion
  EXPECT_EQ(contentText(got[2]), "…" + all.substr(all.size() - 65536));
}

TEST(Translate, TurnEndWithdrawsTheTurnsRequests) {
  Rig rig;
  rig.slot = std::make_shared<TurnSlot>();
  {
    std::lock_guard l(rig.s->mu);
    rig.s->turnDone = rig.slot;
    rig.s->turnID = "turn-1";
  }
  // Taken before either turn ends, as an approval asked during turn-1 would do. The end of turn-0
  // must leave it alone, and the end of turn-1 must cancel it.
  base::Context asked = rig.s->requestScope();
  rig.in("turn/completed", bj::object{{"threadId", "t1"}, {"turn", {{"id", "turn-0"}, {"status", "completed"}}}});
  EXPECT_FALSE(asked.Done()) << "another turn's end withdrew this turn's questions";
  rig.in("turn/completed", bj::object{{"threadId", "t1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}});
  EXPECT_TRUE(asked.Done());
  EXPECT_FALSE(rig.s->requestScope().Done()) << "the next turn's requests start in a fresh scope";
}

TEST(Titles, FileTitle) {
  auto change = [](const char* kind, const char* path) {
    return bj::value{{"path", path}, {"kind", {{"type", kind}, {"move_path", nullptr}}}, {"diff", ""}};
  };
  struct Case {
    bj::array changes;
    std::string want;
  };
  // Covers the three verbs, the count for several changes, whatever their kinds, and the empty
  // list. An "update" stands for the kinds without a verb of their own.
  for (const Case& c :
       std::vector<Case>{{bj::array{change("add", "a.txt")}, "Create a.txt"},
                         {bj::array{change("delete", "a.txt")}, "Delete a.txt"},
                         {bj::array{change("update", "a.txt")}, "Edit a.txt"},
                         {bj::array{change("add", "a"), change("add", "b"), change("delete", "c")}, "Edit 3 files"},
                         {bj::array{}, "Edit files"}})
    EXPECT_EQ(fileTitle(c.changes), c.want) << c.want;
}

TEST(Titles, GenericTitle) {
  struct Case {
    std::string type;
    bj::object item;
    std::string want;
  };
  // The sleep rows pin the rounding: 1500.7 is cut to 1500 ms, 0.5 still counts as a duration but
  // shows 0s, and 0 or a string gives the bare title. Wrongly typed fields such as a null path or
  // a numeric tool must use the fallback.
  for (const Case& c : std::vector<Case>{
           {"sleep", {{"durationMs", 90000}}, "Sleep 1m30s"},
           {"sleep", {{"durationMs", 250}}, "Sleep 250ms"},
           {"sleep", {{"durationMs", 1500.7}}, "Sleep 1.5s"},
           {"sleep", {{"durationMs", 3600000}}, "Sleep 1h0m0s"},
           {"sleep", {{"durationMs", 0.5}}, "Sleep 0s"},
           {"sleep", {{"durationMs", 0}}, "Sleep"},
           {"sleep", {}, "Sleep"},
           {"sleep", {{"durationMs", "90000"}}, "Sleep"},
           {"imageView", {{"path", "/w/a.png"}}, "View image /w/a.png"},
           {"imageView", {{"path", nullptr}}, "imageView"},
           {"dynamicToolCall", {{"tool", "lookup"}}, "lookup"},
           {"dynamicToolCall", {}, "dynamicToolCall"},
           {"contextCompaction", {}, "Compact context"},
           {"collabAgentToolCall", {{"tool", "spawnAgent"}}, "Spawn sub-agent"},
           {"collabAgentToolCall", {{"tool", "wait"}}, "Wait for sub-agents"},
           {"collabAgentToolCall", {{"tool", "sendInput"}}, "Message sub-agent"},
           {"collabAgentToolCall", {{"tool", "sendMessage"}}, "Message sub-agent"},
           {"collabAgentToolCall", {{"tool", "followupTask"}}, "Message sub-agent"},
           {"collabAgentToolCall", {{"tool", "interruptAgent"}}, "Stop sub-agent"},
           {"collabAgentToolCall", {{"tool", "closeAgent"}}, "Stop sub-agent"},
           {"collabAgentToolCall", {{"tool", "listAgents"}}, "List sub-agents"},
           {"collabAgentToolCall", {{"tool", "somethingNew"}}, "Sub-agent"},
           {"collabAgentToolCall", {{"tool", 3}}, "Sub-agent"},
           {"enteredReviewMode", {}, "enteredReviewMode"},
           {"imageGeneration", {}, "imageGeneration"},
       })
    EXPECT_EQ(genericTitle(c.type, c.item), c.want) << c.type << " " << bjson::Write(c.item);
}

TEST(Titles, McpResultText) {
  struct Case {
    std::optional<std::string> result;  // JSON text; nullopt: absent
    std::string want;
  };
  // Has no text part, so the expected output is the input itself. It is written without spaces
  // because the fallback prints compact JSON.
  const std::string image = R"({"content":[{"type":"image","data":"AA=="}]})";
  for (const Case& c : std::vector<Case>{
           {R"({"content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]})", "a\nb\n"},
           {image, image},
           {R"({"content":[]})", R"({"content":[]})"},
           {R"("plain")", R"("plain")"},
           {"null", ""},
           {std::nullopt, ""},
       }) {
    // Keeps an absent result (null pointer) apart from a JSON null (pointer to a null value). Both
    // must give an empty text and not the word "null".
    std::optional<bj::value> v;
    if (c.result) v = *bjson::Parse(*c.result);
    EXPECT_EQ(mcpResultText(v ? &*v : nullptr), c.want) << c.result.value_or("(absent)");
  }
}

TEST(Titles, StripShellAndTails) {
  struct Case {
    std::string in, want;
  };
  // Covers the escaped quote in single quotes, escapes left alone in double quotes, an unquoted
  // rest and a lone quote. The python3 row shows that -c alone does not make a command a shell
  // wrapper.
  for (const Case& c : std::vector<Case>{{"/bin/bash -lc 'echo '\\''hi'\\'''", "echo 'hi'"},
                                         {"bash -lc \"ls \\\"x\\\"\"", "ls \\\"x\\\""},
                                         {"zsh -lc ls -la", "ls -la"},
                                         {"sh -c '", "'"},
                                         {"/bin/sh -c 'a'", "a"},
                                         {"python3 -c 'x'", "python3 -c 'x'"}})
    EXPECT_EQ(stripShell(c.in), c.want) << c.in;

  // A text exactly as long as the limit is kept whole and gets no "…"; one byte more drops the
  // first character.
  EXPECT_EQ(cutTail("abc", 3), "abc");
  EXPECT_EQ(cutTail("abcd", 3), "…bcd");
  // A character cut in two is dropped, so the tail stays valid UTF-8.
  EXPECT_EQ(cutTail("x中文", 4), "…文");
}

}  // namespace
}  // namespace hoxel::codex
