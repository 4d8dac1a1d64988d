/*
 * Plays scripted requests of a Codex server against the adapter and checks both ends: what the
 * client was asked and what the server got back. Steps built with `emit` and `request` go into a
 * `Turn`, the test sets the client's handlers, and a prompt then sets the script going. Answers
 * are looked up by request id, counted from 1001 in the order of the request steps, so inserting a
 * step shifts the ids after it. The tests about withdrawal keep the client's handlers blocked in a
 * `Holds` and use a listing of the threads as the trigger for the next scripted event.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <future>
#include <mutex>

#include "base/json.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/shown_texts.h"
#include "hoxel/codex/test_rig.h"

namespace hoxel::codex {
namespace {

using namespace testrig;

class CodexApprovals : public CodexTest {};

// Overwrites any `threadId` in `params`, so a notification for another thread cannot be built
// here; the tests that need one write the step out by hand.
bj::object emit(const char* method, bj::object params) {
  params["threadId"] = "$threadId";
  return {{"emit", {{"method", method}, {"params", params}}}};
}
bj::object request(const char* method, bj::object params, bool wait = true) {
  // A thread given by the caller is kept, which is how a request comes from the sub-agent thread
  // "sub-T".
  if (!params.contains("threadId")) params["threadId"] = "$threadId";
  bj::object r{{"method", method}, {"params", params}};
  // The key is written only to switch waiting off. Without waiting the script moves on while the
  // request is unanswered, so several can be open at once.
  if (!wait) r["wait"] = false;
  return {{"request", r}};
}

// A prompt whose turn runs the given steps between its start and its end.
struct Turn {
  std::unique_ptr<Rig> rig;
  // Filled by `run` alone; tests that open the session themselves leave it empty and use their own
  // id.
  std::string session;
  // Takes a complete script, for turns that must stay open until something other than the last
  // step ends them.
  explicit Turn(const bj::object& sc) : rig(std::make_unique<Rig>(sc)) {}
  explicit Turn(bj::array steps) {
    bj::array then;
    then.push_back(emit("turn/started", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}));
    for (auto& s : steps) then.push_back(s);
    // Comes after the caller's steps, so the turn is still open while they are played.
    then.push_back(emit("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}));
    rig = std::make_unique<Rig>(
        scenario({{"turn/start",
                   bj::object{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}, {"then", then}}}}));
  }
  // A failed ASSERT leaves `run` but not the test that called it; the test's own check of the
  // number of answers then stops it.
  void run() {
    auto s = rig->newSession();
    ASSERT_TRUE(s.ok()) << s.error().Message();
    session = s->sessionId;
    acp::PromptRequest pr;
    pr.sessionId = session;
    pr.prompt.push_back(acp::ContentBlock::Text("go"));
    auto answer = rig->clientConn->Prompt(rig->ctx, pr);
    ASSERT_TRUE(answer.ok()) << answer.error().Message();
  }
  // The answers the fake got to its own requests, by request id (1001, …).
  std::map<int64_t, bj::object> answers() {
    // Built anew from the received messages on each call, so it can be polled. Messages with a
    // method are the adapter's own calls, and ids up to 1000 are not the fake's requests. Error
    // answers are included, since only the method and the id are looked at.
    std::map<int64_t, bj::object> out;
    for (auto& in : rig->received())
      if (!in.contains("method") && in.contains("id") && in.at("id").is_int64() && in.at("id").as_int64() > 1000)
        out[in.at("id").as_int64()] = in;
    return out;
  }
};

// `at` throws when the answer holds an error instead of a result, so error answers are read
// through "error". Comparing the written text also pins the order of keys and rules out extra
// ones.
std::string result(const bj::object& answer) { return bjson::Write(answer.at("result")); }

// Requests the client holds open until they are withdrawn: how many came, and
// how many were withdrawn (their context ended before the deadline).
struct Holds {
  // Guards both counters. The handlers raise them on tasks of their own while the test's thread
  // waits on them.
  std::mutex m;
  std::condition_variable cv;
  // Running totals: `open` does not go down when a request ends, so `opened(2)` stays true after a
  // withdrawal.
  int open = 0, ended = 0;
  // Notifies under the lock: once a test has seen what it waits for, it may
  // return, and cv goes with it.
  void hold(const base::Context& ctx) {
    {
      // The lock covers only the count and is released before the long wait. Held any longer, it
      // would keep a second request from being counted and `opened(2)` could not come true.
      std::lock_guard l(m);
      open++;
      cv.notify_all();
    }
    bool done = !ctx.Wait(kDeadline);  // false: the deadline came first
    std::lock_guard l(m);
    // Adds 1 for a withdrawn request and 0 for one that sat out the deadline, so a timeout does
    // not pass for a withdrawal.
    ended += done;
    cv.notify_all();
  }
  // Returns at once when the count is already reached, so it does not matter whether the requests
  // arrive before or after the call; false once the deadline has passed.
  bool opened(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, kDeadline, [&] { return open >= n; });
  }
  bool withdrawn(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, kDeadline, [&] { return ended >= n; });
  }
};

// Ten requests go out: c1 to c6 get ids 1001 to 1006, c7 and c8 get 1007 and 1008, f1 and f2 get
// 1009 and 1010. The notification at the start takes no id.
TEST_F(CodexApprovals, CommandAndFileApprovals) {
  bj::array steps;
  // The card of a file change is titled as its item was.
  bj::array changes{bj::object{{"path", "a.txt"}, {"kind", {{"type", "add"}}}, {"diff", "+x"}}};
  steps.push_back(
      emit("item/started",
           {{"item", {{"type", "fileChange"}, {"id", "f1"}, {"changes", changes}, {"status", "inProgress"}}}}));
  struct Ask {
    std::string item, answer, want;
  };
  // Each row holds the item, what the client does and the decision the server must hear. The last
  // three rows share one outcome: a cancelled prompt, a failed client call and an option id nobody
  // offered all become "cancel", not an approval.
  std::vector<Ask> asks{{"c1", "allow_once", "accept"},   {"c2", "allow_always", "acceptForSession"},
                        {"c3", "reject_once", "decline"}, {"c4", "cancelled", "cancel"},
                        {"c5", "error", "cancel"},        {"c6", "bogus", "cancel"}};
  for (auto& a : asks)
    steps.push_back(
        request("item/commandExecution/requestApproval",
                {{"turnId", "turn-1"},
                 {"itemId", a.item},
                 {"command", "/bin/zsh -lc 'npm test'"},
                 {"cwd", "/w"},
                 {"reason", "tests"},
                 {"kind", "x"},
                 {"commandActions",
                  bj::array{{{"type", "unknown"}, {"command", "npm test"}, {"name", "npm"}, {"path", nullptr}}}}}));
  // Without a command the card falls back to "Run command", both as its title and as the command
  // in `rawInput`.
  steps.push_back(request("item/commandExecution/requestApproval", {{"turnId", "turn-1"}, {"itemId", "c7"}}));
  steps.push_back(request("item/commandExecution/requestApproval", {{"itemId", "c8"}, {"command", "hoxel ui x"}}));
  steps.push_back(
      request("item/fileChange/requestApproval", {{"itemId", "f1"}, {"reason", "write"}, {"grantRoot", "/w"}}));
  // No item was started for f2, so its card gets the general title "Edit files", where f1 gets
  // "Create a.txt" from its recorded change.
  steps.push_back(request("item/fileChange/requestApproval", {{"itemId", "f2"}}));
  Turn t(steps);
  std::map<std::string, std::string> byItem;
  // Every item is entered before the prompt starts, so the handler's `operator[]` only finds
  // entries and does not insert into a map another thread may be reading.
  for (auto& a : asks) byItem[a.item] = a.answer;
  byItem["c7"] = byItem["c8"] = "allow_once";
  byItem["f1"] = "allow_always";
  // This id is not among the three options offered, yet it must come out as "decline", while the
  // equally unoffered "bogus" becomes "cancel".
  byItem["f2"] = "reject_always";
  t.rig->client.onPermission =
      [&](const base::Context&,
          const acp::RequestPermissionRequest& req) -> base::Result<acp::RequestPermissionResponse> {
    std::string a = byItem[std::string(req.toolCall.at("toolCallId").as_string())];
    if (a == "cancelled") return acp::RequestPermissionResponse::Cancelled();
    if (a == "error") return base::Other("client gone");
    return acp::RequestPermissionResponse::Selected(a);
  };
  t.run();

  auto got = t.answers();
  // Has to stop the test: indexing the map with a missing id would insert an empty object, and
  // `result` would then throw on it.
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < asks.size(); i++)
    EXPECT_EQ(result(got[1001 + static_cast<int64_t>(i)]), R"({"decision":")" + asks[i].want + "\"}") << asks[i].item;
  EXPECT_EQ(result(got[1007]), R"({"decision":"accept"})");
  EXPECT_EQ(result(got[1009]), R"({"decision":"acceptForSession"})");
  EXPECT_EQ(result(got[1010]), R"({"decision":"decline"})");

  std::vector<bj::value> asked;
  {
    // The client's handlers append to `asked` under this lock; a copy lets the checks below run
    // without it.
    std::lock_guard l(t.rig->client.m);
    asked = t.rig->client.asked;
  }
  ASSERT_EQ(asked.size(), 10u) << "every approval asks, the hoxel command too";
  // The names pass through `shown`, as the adapter's texts do, while ids and kinds are fixed
  // strings. The order of the options is part of the check.
  const std::string options =
      std::string(R"([{"optionId":"allow_once","name":")") + shown("Allow") +
      R"(","kind":"allow_once"},{"optionId":"allow_always","name":")" + shown("Always allow in this session") +
      R"(","kind":"allow_always"},{"optionId":"reject_once","name":")" + shown("Deny") + R"(","kind":"reject_once"}])";
  // The whole request is compared once; later checks look at `toolCall` only. The card shows the
  // plain "npm test" instead of the shell wrapper, and the server's own "kind" of "x" does not
  // reach it: a command is "execute".
  EXPECT_EQ(
      bjson::Write(asked[0]),
      R"({"sessionId":")" + t.session +
          R"(","toolCall":{"toolCallId":"c1","title":"npm test","kind":"execute","status":"pending","rawInput":{"command":"npm test","cwd":"/w","reason":"tests"}},"options":)" +
          options + "}");
  EXPECT_EQ(
      bjson::Write(asked[6].at("toolCall")),
      R"({"toolCallId":"c7","title":"Run command","kind":"execute","status":"pending","rawInput":{"command":"Run command"}})");
  EXPECT_EQ(
      bjson::Write(asked[8].at("toolCall")),
      R"({"toolCallId":"f1","title":"Create a.txt","kind":"edit","status":"pending","rawInput":{"reason":"write","grantRoot":"/w"}})");
  // With neither reason nor root given, `rawInput` is still sent, as an empty object.
  EXPECT_EQ(bjson::Write(asked[9].at("toolCall")),
            R"({"toolCallId":"f2","title":"Edit files","kind":"edit","status":"pending","rawInput":{}})");
}

// p1 to p4 get ids 1001 to 1004, the elicitation 1005, the unknown method 1006 and the request
// with a numeric item id 1007.
TEST_F(CodexApprovals, PermissionsElicitationsAndUnknownRequests) {
  bj::value perms = bjson::Parse(R"({"network":{"enabled":true},"fileSystem":{"write":["/tmp/x"]},"n":1.5})").value();
  bj::array steps;
  for (const char* item : {"p1", "p2", "p3", "p4"})
    steps.push_back(request("item/permissions/requestApproval",
                            {{"itemId", item}, {"cwd", "/w"}, {"reason", "net"}, {"permissions", perms}}));
  steps.push_back(request("mcpServer/elicitation/request", {{"serverName", "s"}, {"message", "log in?"}}));
  steps.push_back(request("item/tool/x", {{"itemId", "z"}}));
  // The item id is a number where a string is expected, so decoding fails before anyone can be
  // asked.
  steps.push_back(request("item/commandExecution/requestApproval", {{"itemId", 5}}));
  Turn t(steps);
  std::map<std::string, std::string> byItem{
      {"p1", "allow_always"}, {"p2", "allow_once"}, {"p3", "reject_once"}, {"p4", "cancelled"}};
  t.rig->client.onPermission =
      [&](const base::Context&,
          const acp::RequestPermissionRequest& req) -> base::Result<acp::RequestPermissionResponse> {
    std::string a = byItem[std::string(req.toolCall.at("toolCallId").as_string())];
    if (a == "cancelled") return acp::RequestPermissionResponse::Cancelled();
    return acp::RequestPermissionResponse::Selected(a);
  };
  t.run();
  auto got = t.answers();
  ASSERT_EQ(got.size(), 7u);
  const std::string echoed = R"({"network":{"enabled":true},"fileSystem":{"write":["/tmp/x"]},"n":1.5})";
  // A grant repeats the requested permissions in full, `n` included; the chosen option decides
  // only the scope, "session" for allow_always and "turn" for allow_once.
  EXPECT_EQ(result(got[1001]), R"({"permissions":)" + echoed + R"(,"scope":"session"})");
  EXPECT_EQ(result(got[1002]), R"({"permissions":)" + echoed + R"(,"scope":"turn"})");
  // A refusal is a normal result that grants nothing. Denying and cancelling give the server the
  // same answer.
  EXPECT_EQ(result(got[1003]), R"({"permissions":{},"scope":"turn"})");
  EXPECT_EQ(result(got[1004]), R"({"permissions":{},"scope":"turn"})");
  EXPECT_EQ(result(got[1005]), R"({"action":"decline","content":null,"_meta":null})");
  EXPECT_EQ(bjson::Write(got[1006].at("error")), R"({"code":-32601,"message":"Hoxel does not handle item/tool/x"})");
  EXPECT_EQ(got[1007].at("error").at("code"), -32603) << "params that do not decode fail the request";

  std::lock_guard l(t.rig->client.m);
  // Only p1 to p4 reach the client; the unknown and the undecodable request are answered without
  // it, like the elicitation.
  ASSERT_EQ(t.rig->client.asked.size(), 4u) << "an elicitation asks nobody";
  EXPECT_EQ(
      bjson::Write(t.rig->client.asked[0].at("toolCall")),
      R"({"toolCallId":"p1","title":"Grant additional permissions","kind":"other","status":"pending","rawInput":{"permissions":)" +
          echoed + R"(,"cwd":"/w","reason":"net"}})");
}

TEST_F(CodexApprovals, Questions) {
  // The two questions differ in what must be left out on the way to the client: q1 has an option
  // with an empty description, q2 an empty header and no options. q2 is sent with `allowOther`
  // although its `isOther` is false.
  bj::array questions{bj::object{{"id", "q1"},
                                 {"header", "H"},
                                 {"question", "Which?"},
                                 {"isOther", false},
                                 {"isSecret", false},
                                 {"options", bj::array{{{"label", "A"}, {"description", "first"}},
                                                       {{"label", "B"}, {"description", ""}}}}},
                      bj::object{{"id", "q2"},
                                 {"header", ""},
                                 {"question", "Token?"},
                                 {"isOther", false},
                                 {"isSecret", true},
                                 {"options", bj::array{}}}};
  bj::array steps;
  // The item id names the case the handler plays, and its position gives the request id:
  // "answered" is 1001, "garbled" 1007.
  for (const char* item : {"answered", "skipped", "replied", "repliedEmpty", "other", "failed", "garbled"})
    steps.push_back(
        request("item/tool/requestUserInput", {{"turnId", "turn-1"}, {"itemId", item}, {"questions", questions}}));
  Turn t(steps);
  t.rig->client.onExt = [&](const base::Context&, std::string_view method,
                            const bj::value& params) -> base::Result<bj::value> {
    EXPECT_EQ(method, "_hoxel/ask");
    std::string item(params.at("toolCallId").as_string());
    if (item == "answered") return bjson::Parse(R"({"answers":{"q1":["A"],"q2":["s3cret"]}})");
    if (item == "skipped") return bjson::Parse(R"({"cancelled":true,"reason":"skipped"})");
    if (item == "replied") return bjson::Parse(R"({"cancelled":true,"reason":"replied","text":"use B"})");
    if (item == "repliedEmpty") return bjson::Parse(R"({"cancelled":true,"reason":"replied"})");
    if (item == "other") return bjson::Parse(R"({"cancelled":true,"reason":"timeout"})");
    if (item == "garbled") return bjson::Parse(R"({"answers":"no"})");
    return base::Other("client gone");
  };
  t.run();
  auto got = t.answers();
  ASSERT_EQ(got.size(), 7u);
  // When no option was picked the server still gets a successful result, with the same explanation
  // as the answer to each question. Writing the text as a JSON value escapes the quotes inside it.
  auto both = [](const std::string& text) {
    std::string a = bjson::Write(bj::value(text));
    return R"({"answers":{"q1":{"answers":[)" + a + R"(]},"q2":{"answers":[)" + a + "]}}}";
  };
  // Shared by three cases: a cancellation with a reason the adapter does not treat specially, a
  // failed client call and answers of the wrong type.
  const std::string withdrawn =
      "The question was withdrawn because the turn was interrupted. Do not re-ask it unless the user brings it up.";
  // The client's plain lists are wrapped for the server: `"q1":["A"]` becomes
  // `"q1":{"answers":["A"]}`.
  EXPECT_EQ(result(got[1001]), R"({"answers":{"q1":{"answers":["A"]},"q2":{"answers":["s3cret"]}}})");
  EXPECT_EQ(
      result(got[1002]),
      both("The user deliberately chose not to answer this question (they clicked \"skip\" in the Hoxel UI; the "
           "question was displayed fine — this is not a UI problem). Do not ask it again with the question tool. "
           "Continue with your best judgment, or ask in plain text in your reply if you really need the answer."));
  EXPECT_EQ(result(got[1003]),
            both("The user did not pick an option; they answered in the chat instead: \"use B\". Treat that as their "
                 "answer to this question and continue. (The same text also arrives as their next chat message — no "
                 "need to acknowledge it twice.) Do not ask this question again."));
  EXPECT_EQ(result(got[1004]),
            both("The user did not pick an option; they replied in the chat instead. Their next message is their "
                 "answer to this question — read it and continue. Do not ask this question again."));
  EXPECT_EQ(result(got[1005]), both(withdrawn));
  EXPECT_EQ(result(got[1006]), both(withdrawn));
  EXPECT_EQ(result(got[1007]), both(withdrawn)) << "an answer that does not decode";

  std::lock_guard l(t.rig->client.m);
  ASSERT_FALSE(t.rig->client.asked.empty());
  EXPECT_EQ(
      bjson::Write(t.rig->client.asked[0].at("params")),
      R"({"sessionId":")" + t.session +
          R"(","toolCallId":"answered","questions":[{"id":"q1","header":"H","question":"Which?","options":[{"label":"A","description":"first"},{"label":"B"}]},)"
          R"({"id":"q2","question":"Token?","allowOther":true,"secret":true}]})");
}

// A sub-agent's approval shows in its parent's chat, the only session the
// client knows.
TEST_F(CodexApprovals, ASubAgentsApprovalGoesToItsParentsChat) {
  bj::array steps;
  steps.push_back(
      request("item/commandExecution/requestApproval", {{"threadId", "sub-T"}, {"itemId", "c1"}, {"command", "ls"}}));
  Turn t(steps);
  // `run` does not fit here: the sub-agent must be recorded under the parent's session id, which
  // exists only after the session is made, and before the prompt sets off its request.
  auto s = t.rig->newSession();
  ASSERT_TRUE(s.ok());
  t.rig->agent->TrackSubagent("sub-T", s->sessionId);
  t.rig->client.onPermission =
      [](const base::Context&, const acp::RequestPermissionRequest&) -> base::Result<acp::RequestPermissionResponse> {
    return acp::RequestPermissionResponse::Selected("allow_once");
  };
  acp::PromptRequest pr;
  pr.sessionId = s->sessionId;
  pr.prompt.push_back(acp::ContentBlock::Text("go"));
  ASSERT_TRUE(t.rig->clientConn->Prompt(t.rig->ctx, pr).ok());
  EXPECT_EQ(result(t.answers()[1001]), R"({"decision":"accept"})");
  std::lock_guard l(t.rig->client.m);
  ASSERT_EQ(t.rig->client.asked.size(), 1u);
  // The request named "sub-T", but the client must see the parent's id.
  EXPECT_EQ(t.rig->client.asked[0].at("sessionId"), s->sessionId.c_str());
}

// Requests still open when their turn ends are withdrawn: the client's
// requests end and the server hears "cancel" and the withdrawn text.
TEST_F(CodexApprovals, TheEndOfTheTurnWithdrawsOpenRequests) {
  bj::array steps;
  // Sent without waiting. The client holds this approval open, so a waiting script would not get
  // to the question and `opened(2)` would time out.
  steps.push_back(request("item/commandExecution/requestApproval", {{"itemId", "c1"}, {"command", "ls"}}, false));
  steps.push_back(request("item/tool/requestUserInput",
                          {{"itemId", "q"}, {"questions", bj::array{{{"id", "q1"}, {"question", "?"}}}}}, false));
  // The turn ends when the test lists the threads, once both requests are on screen.
  bj::array end;
  end.push_back(
      bj::object{{"emit",
                  {{"method", "turn/completed"},
                   {"params", {{"threadId", "thread-1"}, {"turn", {{"id", "turn-1"}, {"status", "completed"}}}}}}}});
  // The steps of "turn/start" hold no completion, so the turn and both requests stay open until
  // the listing plays `end`.
  bj::object sc = scenario(
      {{"turn/start",
        bj::object{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}},
                   {"then", bj::array{emit("turn/started", {{"turn", {{"id", "turn-1"}}}}), steps[0], steps[1]}}}},
       {"thread/list", bj::object{{"result", {{"data", bj::array{}}, {"nextCursor", nullptr}}}, {"then", end}}}});
  Turn t(sc);
  Holds held;
  t.rig->client.onPermission =
      [&](const base::Context& ctx,
          const acp::RequestPermissionRequest&) -> base::Result<acp::RequestPermissionResponse> {
    held.hold(ctx);
    // Reached only after the hold is over. The approval comes too late by then and must not
    // replace the "cancel" the server hears; the same goes for the "late" answer below.
    return acp::RequestPermissionResponse::Selected("allow_once");
  };
  t.rig->client.onExt = [&](const base::Context& ctx, std::string_view, const bj::value&) -> base::Result<bj::value> {
    held.hold(ctx);
    return bjson::Parse(R"({"answers":{"q1":["late"]}})");
  };
  auto s = t.rig->newSession();
  ASSERT_TRUE(s.ok());
  acp::PromptRequest pr;
  pr.sessionId = s->sessionId;
  pr.prompt.push_back(acp::ContentBlock::Text("go"));
  // The prompt returns only when the turn ends, and the turn ends only through the listing made
  // below, so it needs a thread of its own.
  auto prompt = std::async(std::launch::async, [&] { return t.rig->clientConn->Prompt(t.rig->ctx, pr); });
  // Both requests must have reached the client before the turn is ended, or there would be nothing
  // to withdraw.
  ASSERT_TRUE(held.opened(2));
  acp::ListSessionsRequest list;
  ASSERT_TRUE(t.rig->clientConn->ListSessions(t.rig->ctx, list).ok());
  ASSERT_EQ(prompt.wait_for(kDeadline), std::future_status::ready);
  auto answer = prompt.get();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  // Polled, because the prompt may return before the fake has received both answers.
  ASSERT_TRUE(eventually([&] { return t.answers().size() == 2; }));
  auto got = t.answers();
  EXPECT_EQ(result(got[1001]), R"({"decision":"cancel"})");
  EXPECT_EQ(
      result(got[1002]),
      R"({"answers":{"q1":{"answers":["The question was withdrawn because the turn was interrupted. Do not re-ask it unless the user brings it up."]}}})");
  EXPECT_TRUE(held.withdrawn(2)) << "the client's requests end with the turn";
}

// A request of a server that exits can never be answered: the client's
// request ends with it.
TEST_F(CodexApprovals, TheServersExitWithdrawsOpenRequests) {
  bj::array then{emit("turn/started", {{"turn", {{"id", "turn-1"}}}}),
                 request("item/commandExecution/requestApproval", {{"itemId", "c1"}, {"command", "ls"}}, false)};
  // The server dies once the question is on screen and the test lists the threads.
  bj::object sc = scenario(
      {{"turn/start", bj::object{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}, {"then", then}}},
       {"thread/list", bj::object{{"result", nullptr}, {"then", bj::array{bj::object{{"exit", 9}}}}}}});
  Turn t(sc);
  Holds held;
  t.rig->client.onPermission =
      [&](const base::Context& ctx,
          const acp::RequestPermissionRequest&) -> base::Result<acp::RequestPermissionResponse> {
    held.hold(ctx);
    return acp::RequestPermissionResponse::Selected("allow_once");
  };
  auto s = t.rig->newSession();
  ASSERT_TRUE(s.ok());
  auto prompt = std::async(std::launch::async, [&] { return t.rig->prompt(s->sessionId, "go"); });
  ASSERT_TRUE(held.opened(1));
  // The result is ignored: this call is what makes the server exit, so its own outcome says
  // nothing about the approval.
  acp::ListSessionsRequest list;
  (void)t.rig->clientConn->ListSessions(t.rig->ctx, list);
  ASSERT_EQ(prompt.wait_for(kDeadline), std::future_status::ready);
  auto answer = prompt.get();
  // Unlike a turn that ends normally, a lost server fails the prompt. No decision is checked, as
  // there is no server left to receive one.
  ASSERT_FALSE(answer.ok());
  EXPECT_NE(answer.error().Message().find(shown("the codex app-server process exited")), std::string::npos)
      << answer.error().Message();
  EXPECT_TRUE(held.withdrawn(1)) << "the client's request outlived the server";
}

// A sub-agent's requests end with the sub-agent's own turn, as a thread's do.
TEST_F(CodexApprovals, ASubAgentsTurnEndWithdrawsItsRequests) {
  // Builds a listing result that, once sent, ends the given turn of the given thread. The
  // notification is written by hand because `emit` would replace the thread id.
  auto ends = [](const char* thread, const char* turn) {
    bj::object params{{"threadId", thread}, {"turn", {{"id", turn}, {"status", "completed"}}}};
    return bj::object{{"result", {{"data", bj::array{}}, {"nextCursor", nullptr}}},
                      {"then", bj::array{bj::object{{"emit", {{"method", "turn/completed"}, {"params", params}}}}}}};
  };
  bj::array then{emit("turn/started", {{"turn", {{"id", "turn-1"}}}}),
                 request("item/commandExecution/requestApproval",
                         {{"threadId", "sub-T"}, {"itemId", "c1"}, {"command", "ls"}}, false)};
  // Each listing of the threads ends a turn: the sub-agent's, then the parent's.
  bj::object sc = scenario(
      {{"turn/start", bj::object{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}}, {"then", then}}},
       {"thread/list", bj::array{ends("sub-T", "sub-turn"), ends("thread-1", "turn-1")}}});
  Turn t(sc);
  Holds held;
  t.rig->client.onPermission =
      [&](const base::Context& ctx,
          const acp::RequestPermissionRequest&) -> base::Result<acp::RequestPermissionResponse> {
    held.hold(ctx);
    return acp::RequestPermissionResponse::Selected("allow_once");
  };
  auto s = t.rig->newSession();
  ASSERT_TRUE(s.ok());
  // Done before the prompt, so that the adapter already knows the parent of "sub-T" when the
  // approval arrives.
  t.rig->agent->TrackSubagent("sub-T", s->sessionId);
  auto prompt = std::async(std::launch::async, [&] { return t.rig->prompt(s->sessionId, "go"); });
  ASSERT_TRUE(held.opened(1));
  acp::ListSessionsRequest list;
  ASSERT_TRUE(t.rig->clientConn->ListSessions(t.rig->ctx, list).ok());
  // Checked between the two listings, while the parent's turn is still open, so only the end of
  // the sub-agent's turn can have caused the withdrawal.
  EXPECT_TRUE(held.withdrawn(1)) << "the request outlived the sub-agent's turn";
  EXPECT_TRUE(eventually([&] { return t.answers().size() == 1; }));
  // The check before does not stop the test, and `at` would throw without an answer; skipping it
  // lets the test go on and end the parent's turn, which the running prompt waits for.
  if (t.answers().size() == 1) {
    EXPECT_EQ(result(t.answers().at(1001)), R"({"decision":"cancel"})");
  }
  // The second listing ends "turn-1". The prompt then has to succeed, which shows that the
  // sub-agent's end did not fail its parent.
  ASSERT_TRUE(t.rig->clientConn->ListSessions(t.rig->ctx, list).ok());
  ASSERT_EQ(prompt.wait_for(kDeadline), std::future_status::ready);
  EXPECT_TRUE(prompt.get().ok());
}

}  // namespace
}  // namespace hoxel::codex
