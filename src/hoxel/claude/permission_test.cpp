/*
 * Checks how a child's permission requests, plan approvals and questions become choices for the
 * client, and how the client's reply becomes the response written back to the child. The first
 * group of tests calls the pure helpers directly. The second runs whole turns: a scripted fake
 * child emits a control request, the session passes it to a recording client with preset replies,
 * and the test reads the response from what the fake recorded. Those scripts pause until request
 * id "cu1" is answered or a mode change arrives, so the order of their steps matters.
 */
#include "hoxel/claude/permission.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <thread>

#include "hoxel/claude/session.h"
#include "hoxel/claude/shown_texts.h"
#include "hoxel/claude/test_acp.h"

namespace hoxel::claude {
namespace {

// Flattens each option to "optionId/kind/name", so one vector comparison covers all three fields
// as well as the number and order of the options.
std::vector<std::string> ids(const std::vector<acp::PermissionOption>& opts) {
  std::vector<std::string> out;
  for (const auto& o : opts) out.push_back(o.optionId + "/" + o.kind + "/" + o.name);
  return out;
}

// Ids and kinds are compared as literals because code acts on them; only the names pass through
// shown(), since they follow the library's language.
TEST(PermissionOptions, ToolAndPlanChoices) {
  EXPECT_EQ(ids(toolOptions(false)), (std::vector<std::string>{"allow_once/allow_once/" + shown("Allow"),
                                                               "reject_once/reject_once/" + shown("Deny")}));
  EXPECT_EQ(ids(toolOptions(true)),
            (std::vector<std::string>{"allow_once/allow_once/" + shown("Allow"),
                                      "allow_always/allow_always/" + shown("Allow, and don't ask again"),
                                      "reject_once/reject_once/" + shown("Deny")}));
  // For a plan the id and the kind differ: the id is the mode to enter, the kind tells the client
  // what sort of choice it is. Staying in "plan" therefore has the kind reject_once.
  EXPECT_EQ(ids(planOptions()),
            (std::vector<std::string>{"acceptEdits/allow_always/" + shown("Start, and edit files without asking"),
                                      "default/allow_once/" + shown("Start, and ask before editing files"),
                                      "plan/reject_once/" + shown("Keep planning")}));
}

// Of the five entries only positions 0 and 2 have a non-empty question text. The others lack the
// text, have an empty one, or are not objects, and are dropped without failing the rest.
TEST(AskQuestions, IdsKeepTheirPositions) {
  auto qs = askQuestions(boost::json::parse(R"j({"questions":[
    {"question":"Which database?","header":"DB","multiSelect":true,
     "options":[{"label":"SQLite","description":"small"},{"label":""},{"nolabel":1},"x",{"label":"Postgres"}]},
    {"header":"no text"},
    {"question":"Name?"},
    {"question":""},
    "not an object"
  ]})j"));
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[0].id, "q0");
  EXPECT_EQ(qs[0].header, "DB");
  EXPECT_TRUE(qs[0].multiSelect);
  EXPECT_TRUE(qs[0].allowOther);
  EXPECT_FALSE(qs[0].secret);
  // Five options shrink to two: an empty label, an object without a label and a bare string are
  // skipped, so "Postgres" moves from input position 4 to 1.
  ASSERT_EQ(qs[0].options.size(), 2u);
  EXPECT_EQ(qs[0].options[0].description, "small");
  EXPECT_EQ(qs[0].options[1].label, "Postgres");
  // The id counts positions in the input, not in the result: the second kept question is "q2"
  // because the dropped entry at position 1 still uses up its number.
  EXPECT_EQ(qs[1].id, "q2");
  EXPECT_TRUE(qs[1].options.empty());  // kept without options

  // A missing list, a list of the wrong type, a list with no usable question and a top-level array
  // all give an empty result rather than an exception.
  for (const char* none : {R"({})", R"({"questions":{}})", R"({"questions":[{"header":"h"}]})", R"([])"})
    EXPECT_TRUE(askQuestions(boost::json::parse(none)).empty()) << none;
}

TEST(AskQuestions, AnswersGoUnderTheQuestionText) {
  // The input already holds an "answers" object, to show that it is replaced and not merged into.
  auto input =
      boost::json::parse(R"({"questions":[{"question":"Pick two"},{"question":"Skip me"}],"answers":{"old":"x"}})");
  auto qs = askQuestions(input);
  acpx::AskResponse r;
  // An empty answer list counts as unanswered, so q1 must leave no key behind. The two labels of
  // q0 become the single string "SQLite, Postgres".
  r.answers = {{"q0", {"SQLite", "Postgres"}}, {"q1", {}}};
  auto out = answeredInput(input, qs, r);
  // Comparing the whole object also proves that "old" is gone and that "Skip me" was not added
  // with an empty string.
  EXPECT_EQ(out.at("answers"), (boost::json::value(boost::json::object{{"Pick two", "SQLite, Postgres"}})));
  EXPECT_EQ(out.at("questions"), input.at("questions"));
}

// The model must learn why there is no answer, because each reason calls for a different next
// step: use the chat text, wait for the next message, or drop the question.
TEST(AskQuestions, DenyTextsByReason) {
  acpx::AskResponse replied;
  replied.cancelled = true;
  replied.reason = "replied";
  replied.text = "use sqlite";
  EXPECT_EQ(acpx::AskUnansweredText(&replied),
            "The user did not pick an option; they answered in the chat instead: \"use sqlite\". Treat that as their "
            "answer to this question and continue. (The same text also arrives as their next chat message — no need "
            "to acknowledge it twice.) Do not ask this question again.");
  // With no text to quote, the wording points the model to the user's next message instead of
  // showing an empty quotation.
  replied.text.clear();
  EXPECT_EQ(acpx::AskUnansweredText(&replied),
            "The user did not pick an option; they replied in the chat instead. Their next message is their answer to "
            "this question — read it and continue. Do not ask this question again.");
  acpx::AskResponse skipped;
  skipped.reason = "skipped";
  EXPECT_NE(acpx::AskUnansweredText(&skipped).find("(they clicked \"skip\" in the Hoxel UI;"), std::string::npos);
  std::string withdrawn =
      "The question was withdrawn because the turn was interrupted. Do not re-ask it unless the user brings it up.";
  // An unlisted reason and a null response share one fallback text, so a reply that could not be
  // read still gives the model a definite instruction.
  acpx::AskResponse other;
  other.reason = "timeout";
  EXPECT_EQ(acpx::AskUnansweredText(&other), withdrawn);
  EXPECT_EQ(acpx::AskUnansweredText(nullptr), withdrawn);
}

}  // namespace
}  // namespace hoxel::claude

// --- through the fake child and the protocol ---

namespace hoxel::claude {
namespace {

using namespace std::chrono_literals;
using test::AgentHarness;
using test::FakeRun;
namespace bj = boost::json;

// Builds the line a child emits to ask for leave to use a tool. The entries of extra go into the
// inner request, beside tool_name, and replace a default of the same name.
bj::object canUseTool(const std::string& rid, const std::string& tool, bj::value input, const std::string& tuid,
                      bj::object extra = {}) {
  bj::object req{{"subtype", "can_use_tool"}, {"tool_name", tool}, {"input", std::move(input)}, {"tool_use_id", tuid}};
  for (auto& kv : extra) req[kv.key()] = kv.value();
  return bj::object{{"type", "control_request"}, {"request_id", rid}, {"request", std::move(req)}};
}

// The closing step of a turn. Scripts put it after the wait for the control response, so the turn
// cannot end before the answer has reached the child.
bj::object resultStep() {
  return bj::object{{"emit", bj::object{{"type", "result"},
                                        {"subtype", "success"},
                                        {"is_error", false},
                                        {"result", "ok"},
                                        {"session_id", "$session"},
                                        {"total_cost_usd", 0}}}};
}

// One turn that asks with request id "cu1" and waits for the answer.
bj::object askingTurn(bj::object request) {
  // The request passed in must carry the id "cu1", or the wait that follows would be for an answer
  // nobody writes.
  return bj::object{{"turns", bj::array{bj::array{bj::object{{"emit", std::move(request)}},
                                                  bj::object{{"await_control_response", "cu1"}}, resultStep()}}}};
}

// The response the adapter wrote for a request id, as the fake read it.
std::optional<bj::object> answerTo(const FakeRun& f, const std::string& rid) {
  // Each "in" record holds one input line as text, so it is parsed again here. The first match is
  // returned without its outer envelope: the result has subtype and request_id, and a successful
  // decision sits one level deeper, under "response".
  for (const auto& r : f.Records()) {
    if (!r.contains("in")) continue;
    auto v = bj::parse(r.at("in").as_string());
    if (v.at("type") != "control_response") continue;
    const auto& resp = v.at("response").as_object();
    if (resp.contains("request_id") && resp.at("request_id").as_string() == rid) return resp;
  }
  return std::nullopt;
}

// Returns the inner update objects in the order the client received them, so tests can check both
// how many came and which was first.
std::vector<bj::object> updatesOf(const test::RecordingClient& c, std::string_view kind) {
  std::vector<bj::object> out;
  for (const auto& u : c.Updates())
    if (u.at("update").at("sessionUpdate").as_string() == kind) out.push_back(u.at("update").as_object());
  return out;
}

// The fake is declared before the harness because the harness is built from it; members are
// constructed in this order and destroyed in reverse, so the fake outlives its user. Both reply
// maps are keyed by tool use id, such as "tu1".
struct AskRun {
  FakeRun f;
  AgentHarness h;
  std::string id;
  AskRun(bj::object scenario, std::map<std::string, std::string> permission, std::map<std::string, bj::value> ask = {})
      : f(std::move(scenario)), h(f, test::AssistantOptions()) {
    // The replies are set before the session starts, so no request can reach the client without
    // its preset answer.
    h.client.permission = std::move(permission);
    h.client.ask = std::move(ask);
    id = h.StartedSession(f.dir.str());
  }
  // Prompts once; the response body written for cu1.
  bj::object Turn() {
    // Prompt returns when the turn is over, and the script ends the turn only after the answer, so
    // the record is already there to read. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    auto t = h.Prompt(id, "go");
    EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().Message());
    auto a = answerTo(f, "cu1");
    EXPECT_TRUE(a);
    return a ? *a : bj::object{};
  }
};

TEST(CanUseTool, OrdinaryPermission) {
  // The same value serves as the tool's input and as the expected updatedInput: an allowed call
  // goes back with its input unchanged.
  bj::value npmTest = bj::object{{"command", "npm test"}};
  // The suggestions must come back exactly as sent; the fractional number shows that fields the
  // session has no use for survive too.
  bj::array suggestions =
      bj::parse(
          R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test"}],"destination":"localSettings","n":1.5}])")
          .as_array();
  // The fourth case answers allow_always although no suggestions came and the option was not
  // offered. It must act like allow_once, with no updatedPermissions. The second case is the
  // reverse: suggestions came, but a single approval must not pass them on.
  struct Case {
    std::string answer;
    bool withSuggestions;
    bj::object want;  // the success response's body
  } cases[] = {
      {"reject_once",
       false,
       {{"behavior", "deny"},
        {"message", "The user rejected this action. Do not retry it; ask the user how to proceed."},
        {"toolUseID", "tu1"}}},
      {"allow_once", true, {{"behavior", "allow"}, {"updatedInput", npmTest}, {"toolUseID", "tu1"}}},
      {"allow_always",
       true,
       {{"behavior", "allow"}, {"updatedInput", npmTest}, {"toolUseID", "tu1"}, {"updatedPermissions", suggestions}}},
      {"allow_always", false, {{"behavior", "allow"}, {"updatedInput", npmTest}, {"toolUseID", "tu1"}}},
      {"cancel", false, {{"behavior", "deny"}, {"message", "The user cancelled this action."}, {"toolUseID", "tu1"}}},
  };
  for (const auto& c : cases) {
    bj::object extra;
    if (c.withSuggestions) extra["permission_suggestions"] = suggestions;
    // Each case gets its own child, session and client, so the count of one request below cannot
    // include an earlier case.
    AskRun run(askingTurn(canUseTool("cu1", "Bash", npmTest, "tu1", extra)), {{"tu1", c.answer}});
    auto resp = run.Turn();
    EXPECT_EQ(resp.at("subtype"), "success");
    // Equality on the whole body also catches a surplus key, such as updatedPermissions after a
    // single approval.
    EXPECT_EQ(resp.at("response"), bj::value(c.want)) << c.answer;

    auto reqs = run.h.client.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("method"), "session/request_permission");
    const auto& params = reqs[0].at("params").as_object();
    EXPECT_EQ(params.at("sessionId").as_string(), run.id);
    // Without a title in the request, the command itself becomes the title.
    EXPECT_EQ(params.at("toolCall"), (bj::value(bj::object{{"toolCallId", "tu1"},
                                                           {"title", "npm test"},
                                                           {"kind", "execute"},
                                                           {"status", "pending"},
                                                           {"rawInput", npmTest}})));
    std::vector<std::string> opts;
    for (const auto& o : params.at("options").as_array()) opts.emplace_back(o.at("optionId").as_string());
    // The lasting choice is offered only when the child sent suggestions, as these are the rules
    // that approval would hand back.
    EXPECT_EQ(opts, c.withSuggestions ? (std::vector<std::string>{"allow_once", "allow_always", "reject_once"})
                                      : (std::vector<std::string>{"allow_once", "reject_once"}));
  }
}

TEST(CanUseTool, TitleAndDetailFromTheRequest) {
  // A title in the request is shown as it is, and decision_reason travels as the detail under
  // _meta.
  AskRun run(askingTurn(canUseTool("cu1", "mcp__x__y", bj::object{}, "tu1",
                                   {{"title", "Use the x tool"}, {"decision_reason", "not in the allow list"}})),
             {{"tu1", "allow_once"}});
  run.Turn();
  auto call = run.h.client.Requests().at(0).at("params").at("toolCall");
  EXPECT_EQ(call.at("title"), "Use the x tool");
  EXPECT_EQ(call.at("_meta"), (bj::value(bj::object{{"hoxel", bj::object{{"detail", "not in the allow list"}}}})));
}

// The chosen option id doubles as the new mode. "plan" and "cancel" both give the keep-planning
// text, unlike an ordinary tool, where cancelling has its own message.
TEST(CanUseTool, PlanApproval) {
  struct Case {
    std::string answer;
    bool allowed;
  } cases[] = {{"default", true}, {"acceptEdits", true}, {"plan", false}, {"cancel", false}};
  for (const auto& c : cases) {
    AskRun run(askingTurn(canUseTool("cu1", "ExitPlanMode", bj::object{{"plan", "1. do it"}}, "tu1")),
               {{"tu1", c.answer}});
    auto resp = run.Turn();
    // An approval carries a setMode entry for this session only, so the child changes mode along
    // with the session.
    bj::object want =
        c.allowed
            ? bj::object{{"behavior", "allow"},
                         {"updatedInput", bj::object{{"plan", "1. do it"}}},
                         {"toolUseID", "tu1"},
                         {"updatedPermissions",
                          bj::array{bj::object{{"type", "setMode"}, {"mode", c.answer}, {"destination", "session"}}}}}
            : bj::object{{"behavior", "deny"},
                         {"message", "The user wants to keep planning. Ask what to change in the plan."},
                         {"toolUseID", "tu1"}};
    EXPECT_EQ(resp.at("response"), bj::value(want)) << c.answer;
    auto call = run.h.client.Requests().at(0).at("params");
    EXPECT_EQ(call.at("toolCall").at("title"), "Ready to code?");
    EXPECT_EQ(call.at("toolCall").at("kind"), "switch_mode");
    EXPECT_EQ(call.at("toolCall").at("_meta").at("hoxel").at("detail"), "1. do it");
    EXPECT_EQ(call.at("options").as_array().size(), 3u);
    // A refusal must send no mode update: the session is still planning, and the client would
    // otherwise show the wrong mode.
    auto modes = updatesOf(run.h.client, "current_mode_update");
    if (c.allowed) {
      ASSERT_EQ(modes.size(), 1u);
      EXPECT_EQ(modes[0].at("currentModeId").as_string(), c.answer);
      // The session's mode follows: the next mode state shows it.
      acp::ResumeSessionRequest rr;
      rr.sessionId = run.id;
      rr.cwd = run.f.dir.str();
      auto r = run.h.conn->ResumeSession(AgentHarness::ctx(), rr);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->modes->currentModeId, c.answer);
    } else {
      EXPECT_TRUE(modes.empty());
    }
  }
}

// The child goes on with its turn as soon as it has the answer: by then the
// session has taken the approved mode (and told the client), so the turn's
// end never reaches the client before the mode change.
TEST(CanUseTool, AnApprovedPlanChangesTheModeBeforeTheChildHasTheAnswer) {
  AskRun run(askingTurn(canUseTool("cu1", "ExitPlanMode", bj::object{{"plan", "1. do it"}}, "tu1")),
             {{"tu1", "acceptEdits"}});
  // The gate holds back the client's reply until the test has the session's lock. The wait has a
  // limit, so a failed assertion cannot leave the client stuck for good.
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  run.h.client.beforeAnswer = [gate] { (void)gate.wait_for(20s); };
  auto s = run.h.agent->findSession(run.id);
  ASSERT_TRUE(s);
  // The prompt runs on another thread because it cannot finish until this one opens the gate.
  auto turn = std::async(std::launch::async, [&] { return run.h.Prompt(run.id, "go"); });
  // Waits until the question is with the client, so that taking the lock below blocks the handling
  // of the reply and not the sending of the request.
  ASSERT_TRUE(run.h.client.WaitRequests(1));
  auto answered = [](const bj::object& r) {
    if (!r.contains("in")) return false;
    auto v = bj::parse(r.at("in").as_string());
    return v.at("type") == "control_response" && v.at("response").at("request_id") == "cu1";
  };
  {
    // The session's mode cannot change while its lock is held.
    std::lock_guard lock(s->mu);
    go.set_value();
    // Checks that nothing arrives for 300 ms. With the right order the answer cannot be written
    // while the lock is held, so a slow machine does not make this fail; a wrong order shows up as
    // an early answer.
    EXPECT_FALSE(run.f.WaitFor(answered, 300ms)) << "the child had the answer before the session took the mode";
  }
  // The lock was released at the end of the block above, so the mode change, the answer and the
  // rest of the turn can now go through.
  ASSERT_EQ(turn.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(turn.get().ok());
  auto modes = updatesOf(run.h.client, "current_mode_update");
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].at("currentModeId").as_string(), "acceptEdits");
}

// The entry without a question text takes position 1, so the client sees q0 and q2 and must answer
// with those ids.
TEST(CanUseTool, Questions) {
  bj::value input = bj::parse(R"({"questions":[
      {"question":"Which databases?","multiSelect":true,"options":[{"label":"SQLite"},{"label":"Postgres"}]},
      {"header":"no question text"},
      {"question":"Why?"}]})");
  // The expected input keeps all three entries, even the one that was never shown, and gains
  // answers for q0 only: the empty list for q2 adds no key.
  bj::object answered = input.as_object();
  answered["answers"] = bj::object{{"Which databases?", "SQLite, Postgres"}};
  struct Case {
    bj::value answer;
    bj::object want;
  } cases[] = {
      {bj::parse(R"({"answers":{"q0":["SQLite","Postgres"],"q2":[]}})"),
       {{"behavior", "allow"}, {"updatedInput", answered}, {"toolUseID", "tu1"}}},
      {bj::parse(R"({"cancelled":true,"reason":"skipped"})"),
       {{"behavior", "deny"},
        {"message", acpx::AskUnansweredText([] {
           // Static because the lambda returns its address, which is used after the lambda has
           // ended.
           static acpx::AskResponse r;
           r.reason = "skipped";
           return &r;
         }())},
        {"toolUseID", "tu1"}}},
      {bj::parse(R"({"cancelled":true,"reason":"replied","text":"both"})"),
       {{"behavior", "deny"},
        {"message",
         "The user did not pick an option; they answered in the chat instead: \"both\". Treat that as their "
         "answer to this question and continue. (The same text also arrives as their next chat message — "
         "no need to acknowledge it twice.) Do not ask this question again."},
        {"toolUseID", "tu1"}}},
      {bj::value("not an answer object"),
       {{"behavior", "deny"}, {"message", acpx::AskUnansweredText(nullptr)}, {"toolUseID", "tu1"}}},
  };
  for (const auto& c : cases) {
    // Only the ask map is filled: questions go out by their own method, and the single request
    // checked below shows that no permission prompt comes with them.
    AskRun run(askingTurn(canUseTool("cu1", "AskUserQuestion", input, "tu1")), {}, {{"tu1", c.answer}});
    auto resp = run.Turn();
    EXPECT_EQ(resp.at("response"), bj::value(c.want)) << bj::serialize(c.answer);
    auto reqs = run.h.client.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].at("method"), "_hoxel/ask");
    EXPECT_EQ(reqs[0].at("params").at("sessionId").as_string(), run.id);
    EXPECT_EQ(reqs[0].at("params").at("toolCallId"), "tu1");
    std::vector<std::string> ids;
    for (const auto& q : reqs[0].at("params").at("questions").as_array()) ids.emplace_back(q.at("id").as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"q0", "q2"}));
  }

  // With no usable question there is nothing to show, so the child is refused at once and the
  // client hears nothing.
  AskRun none(askingTurn(canUseTool("cu1", "AskUserQuestion", bj::object{{"questions", "x"}}, "tu1")), {});
  EXPECT_EQ(none.Turn().at("response"),
            (bj::value(bj::object{{"behavior", "deny"},
                                  {"message", "AskUserQuestion called with no valid questions."},
                                  {"toolUseID", "tu1"}})));
  EXPECT_TRUE(none.h.client.Requests().empty());
}

TEST(CanUseTool, OtherSubtypesGetTheErrorForm) {
  // An unsupported subtype still gets a response, since the child waits for one; the error form
  // names what was asked for.
  AskRun run(
      askingTurn(bj::object{
          {"type", "control_request"}, {"request_id", "cu1"}, {"request", bj::object{{"subtype", "hook_callback"}}}}),
      {});
  auto resp = run.Turn();
  EXPECT_EQ(resp, (bj::object{
                      {"subtype", "error"}, {"request_id", "cu1"}, {"error", "Hoxel does not handle hook_callback"}}));
  // A subtype that is not a string reads as empty, so the message ends right after "handle " and
  // the request is still answered.
  AskRun bad(askingTurn(bj::object{
                 {"type", "control_request"}, {"request_id", "cu1"}, {"request", bj::object{{"subtype", 7}}}}),
             {});
  EXPECT_EQ(bad.Turn().at("error"), "Hoxel does not handle ");
}

// The fake asks, then waits for a set_permission_mode request of the test
// before going on with `then`.
bj::object askThenOnTrigger(bj::array then) {
  // The wait for set_permission_mode lets the test choose the moment: its SetSessionMode call
  // makes the session send that request, which releases the remaining steps.
  bj::array steps{bj::object{{"emit", canUseTool("cu1", "Bash", bj::object{{"command", "make"}}, "tu1")}},
                  bj::object{{"await_in", "set_permission_mode"}}};
  for (auto& s : then) steps.push_back(s);
  return bj::object{{"turns", bj::array{steps}}};
}

TEST(CanUseTool, ACancelRequestWithdrawsTheQuestionAndTheDenyIsStillWritten) {
  // The client's reply is set to "hang", so only the cancellation can end the wait. The cancel for
  // the unknown id "nope" comes first and must leave cu1 open.
  AskRun run(
      askThenOnTrigger({bj::object{{"emit", bj::object{{"type", "control_cancel_request"}, {"request_id", "nope"}}}},
                        bj::object{{"emit", bj::object{{"type", "control_cancel_request"}, {"request_id", "cu1"}}}},
                        bj::object{{"await_control_response", "cu1"}}, resultStep()}),
      {{"tu1", "hang"}});
  std::optional<base::Result<acp::PromptResponse>> turn;
  std::thread t([&] { turn = run.h.Prompt(run.id, "go"); });
  // The mode change must wait for this: otherwise the cancel could arrive before the client had a
  // question to withdraw.
  ASSERT_TRUE(run.h.client.WaitRequests(1));
  ASSERT_TRUE(run.h.conn->SetSessionMode(AgentHarness::ctx(), acp::SetSessionModeRequest{{}, run.id, "plan"}).ok());
  // Joining first makes the result written by the other thread visible here without a lock.
  t.join();
  ASSERT_TRUE(turn && turn->ok());
  EXPECT_TRUE(run.h.client.WaitWithdrawn(1));
  auto resp = answerTo(run.f, "cu1");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->at("response").at("message"), "The user cancelled this action.");
}

TEST(CanUseTool, AChildThatExitsWithdrawsItsOpenRequests) {
  // The child exits with status 3 instead of waiting for an answer, so the request must be closed
  // by the child's end and not by a reply.
  AskRun run(askThenOnTrigger({bj::object{{"exit", 3}}}), {{"tu1", "hang"}});
  std::optional<base::Result<acp::PromptResponse>> turn;
  std::thread t([&] { turn = run.h.Prompt(run.id, "go"); });
  ASSERT_TRUE(run.h.client.WaitRequests(1));
  auto s = run.h.agent->findSession(run.id);
  ASSERT_TRUE(s);
  {
    // openInputs is read under the session's lock, as other threads change it. It is 1 here
    // because the question is still on screen.
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->openInputs, 1);
  }
  (void)run.h.conn->SetSessionMode(AgentHarness::ctx(), acp::SetSessionModeRequest{{}, run.id, "plan"});
  t.join();
  ASSERT_TRUE(turn && !turn->ok());  // the child went during the turn
  // The question on the user's screen is withdrawn, and the count stays at zero.
  EXPECT_TRUE(run.h.client.WaitWithdrawn(1));
  // The request's task may finish a little after the turn has failed, so the count is polled every
  // 5 ms for up to 10 s instead of being read once.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (run.h.agent->openControlRequests() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(run.h.agent->openControlRequests(), 0u);
  std::lock_guard lock(s->mu);
  EXPECT_EQ(s->openInputs, 0);
}

TEST(Skills, ALearntSkillMarksABuiltInCommandOnce) {
  // One command of each sort: "review" is built in and later learnt as a skill, "compact" is only
  // built in, and "mine" is not built in, so it is a skill from the start.
  bj::array commands = bj::parse(R"([{"name":"review","description":"Review","argumentHint":"[pr]","builtin":true},
                                     {"name":"compact","description":"Compact","builtin":true},
                                     {"name":"mine","description":"Mine","builtin":false}])")
                           .as_array();
  bj::object init{{"type", "system"}, {"subtype", "init"}, {"session_id", "$session"}, {"skills", bj::array{"review"}}};
  bj::object initAnswer{{"response", bj::object{{"commands", commands}}}};
  bj::object sc;
  sc["control"] = bj::object{{"initialize", initAnswer}};
  // The same init is sent twice; the second brings no new skill and so must not cause a third
  // list.
  sc["turns"] = bj::array{bj::array{bj::object{{"emit", init}}, bj::object{{"emit", init}}, resultStep()}};
  FakeRun f(sc);
  AgentHarness h(f, test::AssistantOptions());
  std::string id = h.StartedSession(f.dir.str());
  ASSERT_TRUE(h.Prompt(id, "go").ok());
  auto lists = updatesOf(h.client, "available_commands_update");
  ASSERT_EQ(lists.size(), 2u);  // at the start, then once for the new skill
  auto skill = [](const bj::value& c) {
    return c.as_object().contains("_meta") && c.at("_meta") == bj::value(bj::object{{"skill", true}});
  };
  const auto& first = lists[0].at("availableCommands").as_array();
  const auto& second = lists[1].at("availableCommands").as_array();
  // The list sent at the start comes before any init, so only the command that is not built in is
  // marked.
  EXPECT_EQ(std::vector<bool>({skill(first[0]), skill(first[1]), skill(first[2])}),
            std::vector<bool>({false, false, true}));
  // After init names "review", it is marked too, while "compact" stays plain and the order of the
  // commands is unchanged.
  EXPECT_EQ(std::vector<bool>({skill(second[0]), skill(second[1]), skill(second[2])}),
            std::vector<bool>({true, false, true}));
  // An argumentHint becomes the command's input hint; "compact" has none, so it gets no input key
  // at all.
  EXPECT_EQ(second[0].at("input"), (bj::value(bj::object{{"hint", "[pr]"}})));
  EXPECT_FALSE(second[1].as_object().contains("input"));
}

}  // namespace
}  // namespace hoxel::claude
