#include "hoxel/claude/agent.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "hoxel/claude/shown_texts.h"
#include "hoxel/claude/test_acp.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/sysenv/sysenv.h"
#include "platform/process.h"

namespace hoxel::claude {
namespace {

using test::FakeRun;
using namespace std::chrono_literals;

using Harness = test::AgentHarness;
Options assistantOptions() { return test::AssistantOptions(); }

// Follows one session from its creation through the child's recorded start and first input line to
// a finished turn, so a change in argument order, file mode or handshake shows up here.
TEST(Front, NewSessionStartsTheChildWithTheAssistantsCommandLine) {
  FakeRun f;
  Harness h(f, assistantOptions());
  acp::McpServer tools;
  tools.type = "http";
  tools.name = "pelmar tools";
  tools.url = "http://127.0.0.1:9/mcp";
  tools.headers = {acp::HttpHeader{{}, "Authorization", "Bearer tok"}};
  std::string id = h.NewSession(f.dir.str(), {tools});
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;

  auto rec = f.Start();
  ASSERT_TRUE(rec);
  auto argv = test::Strings(rec->at("argv"));
  ASSERT_GT(argv.size(), 12u);
  // The path is picked at run time, so it has to be read from the record. The program name is not
  // in argv: eight fixed arguments fill indexes 0 to 7, --session-id and its value 8 and 9,
  // --mcp-config 10, which puts the path at 11.
  std::string cfgPath = argv[11];
  std::vector<std::string> want = {"--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--input-format",
                                   "stream-json",
                                   "--permission-prompt-tool",
                                   "stdio",
                                   "--include-partial-messages",
                                   "--session-id",
                                   id,
                                   "--mcp-config",
                                   cfgPath,
                                   "--allowedTools",
                                   "mcp__pelmar_tools",
                                   "--strict-mcp-config",
                                   "--settings",
                                   R"({"disableAllHooks":true})"};
  EXPECT_EQ(argv, want);
  // The server's name keeps its space in the configuration, while the tool pattern above carries
  // it as "_". The two spellings must not be unified.
  EXPECT_EQ(
      rec->at("mcpConfig").as_string(),
      R"({"mcpServers":{"pelmar tools":{"type":"http","url":"http://127.0.0.1:9/mcp","headers":{"Authorization":"Bearer tok"}}}})");
  // The file holds the bearer token, so only its owner may read or write it. The literal is octal,
  // matching the usual notation of file modes.
  EXPECT_EQ(rec->at("mcpConfigMode").as_int64(), 0600);
  EXPECT_EQ(rec->at("env").at("CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS"), "1");
  // Both sides are resolved because a temporary directory is often reached through a symbolic
  // link, and the child reports its own view of the path.
  EXPECT_EQ(std::filesystem::canonical(std::string(rec->at("cwd").as_string())),
            std::filesystem::canonical(f.dir.path()));

  // The handshake must be the first line on the child's input, ahead of any user message.
  auto first = f.FirstIn();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->at("type"), "control_request");
  EXPECT_EQ(first->at("request").at("subtype"), "initialize");
  ASSERT_TRUE(h.agent->waitStarted(id, 10s));

  auto turn = h.Prompt(id, "hello");
  ASSERT_TRUE(turn.ok()) << turn.error().Message();
  EXPECT_EQ(turn->stopReason, "end_turn");
}

TEST(Front, NewSessionAnswersWithoutWaitingForTheChild) {
  // A child that never answers initialize would block NewSession for good if it waited for the
  // handshake.
  FakeRun f(bj::object{{"control", bj::object{{"initialize", "hang"}}}});
  Harness h(f, assistantOptions());
  std::string id = h.NewSession(f.dir.str());
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(f.FirstIn());  // the child is waiting on its initialize while the answer is in
  // Closing must also work on a session whose start has not finished.
  ASSERT_TRUE(h.conn->CloseSession(Harness::ctx(), acp::CloseSessionRequest{{}, id}).ok());
}

// Returns the "error" text from the data of an RPC error, or an empty string when there is no such
// data. For any other kind of error, code is left untouched, which is why callers set it to 0
// beforehand.
std::string rpcErrorText(const base::Error& e, int64_t* code) {
  auto* rpc = jsonrpc::AsRpcError(e);
  if (!rpc) return "not an rpc error: " + e.Message();
  *code = rpc->code;
  if (!rpc->data || !rpc->data->is_object() || !rpc->data->as_object().contains("error")) return "";
  return std::string(rpc->data->at("error").as_string());
}

// Covers a short message, quoted whole, and a long one, which is cut. Of 10240 bytes on stderr the
// error carries 1500 and an ellipsis.
TEST(Front, AFailedStartFailsThePromptWithTheChildsLastWords) {
  struct Case {
    bj::value stderrStep;
    std::string tail;
  } cases[] = {
      {bj::object{{"stderr", "fatal: no auth"}}, "fatal: no auth"},
      {bj::object{{"stderr_bytes", 10240}}, std::string(1500, 'e') + "…"},
  };
  for (const auto& c : cases) {
    // The child answers initialize with an error, then writes to stderr and exits with 1, so the
    // prompt's error has to combine a failed handshake with output that arrives after it.
    FakeRun f(bj::object{
        {"control",
         bj::object{{"initialize",
                     bj::object{{"error", "boom"}, {"then", bj::array{c.stderrStep, bj::object{{"exit", 1}}}}}}}}});
    Harness h(f, assistantOptions());
    std::string id = h.NewSession(f.dir.str());
    // This returns true although the start fails, so it tells that the attempt is over, not that a
    // child is running.
    ASSERT_TRUE(h.agent->waitStarted(id, 10s));
    auto r = h.Prompt(id, "hi");
    ASSERT_FALSE(r.ok());
    int64_t code = 0;
    std::string text = rpcErrorText(r.error(), &code);
    // JSON-RPC's code for an internal error.
    EXPECT_EQ(code, -32603);
    std::string prefix = shown("claude failed to start: ");
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // Checking the ": " directly before the tail pins the length as well: with 1501 bytes quoted,
    // an "e" would stand where the blank is expected. Sizes are in bytes on both sides, so the
    // multi-byte ellipsis does not upset the sum.
    EXPECT_EQ(text.substr(text.size() - c.tail.size() - 2), ": " + c.tail) << text;
  }
}

// Claude Code started by a root service outside a sandbox refuses at once;
// the prompt's error says what to do, and keeps what the program said.
TEST(Front, ARootRefusalGivesTheAdvice) {
  const std::string said =
      "--dangerously-skip-permissions cannot be used with root/sudo privileges for security reasons";
  // Here the child dies before any handshake, unlike the case above where it answers initialize
  // first. The test goes straight to the prompt, which must wait for the failed start by itself.
  FakeRun f(bj::object{{"start", bj::array{bj::object{{"stderr", said + "\n"}}, bj::object{{"exit", 1}}}}});
  Harness h(f, assistantOptions());
  std::string id = h.NewSession(f.dir.str());
  auto r = h.Prompt(id, "hi");
  ASSERT_FALSE(r.ok());
  int64_t code = 0;
  std::string text = rpcErrorText(r.error(), &code);
  std::string advice = shown(
      "Claude Code won't run an unconfirmed chat as root: run the Pelmar service as an ordinary user, or, inside a "
      "sandbox (a container), set IS_SANDBOX=1 in the service's environment");
  EXPECT_NE(text.find(advice), std::string::npos) << text;
  EXPECT_NE(text.find(said), std::string::npos) << text;
}

// The lower bound shows that the child gets its grace period before it is forced to end, the upper
// one that closing does not drag on after it. Both rest on the default timing, which this test
// leaves alone.
TEST(Front, CloseStopsAChildThatIgnoresItsInputEndAfterTheGrace) {
  FakeRun f(bj::object{{"eof", "ignore"}});
  Harness h(f, assistantOptions());
  std::string id = h.NewSession(f.dir.str());
  ASSERT_TRUE(h.agent->waitStarted(id, 10s));
  auto rec = f.Start();
  ASSERT_TRUE(rec);
  // The pid is taken before the close, because it is needed afterwards to show that the process is
  // gone by the time CloseSession answers.
  int pid = static_cast<int>(rec->at("pid").as_int64());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(h.conn->CloseSession(Harness::ctx(), acp::CloseSessionRequest{{}, id}).ok());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 4s + 500ms);
  EXPECT_FALSE(sysenv::PidAlive(pid));

  // Closing or cancelling a session that is already closed succeeds, so a client may repeat
  // either. Only a prompt is answered with an error.
  EXPECT_TRUE(h.conn->CloseSession(Harness::ctx(), acp::CloseSessionRequest{{}, id}).ok());
  EXPECT_TRUE(h.conn->Cancel(acp::CancelNotification{{}, id}).ok());
  auto r = h.Prompt(id, "hi");
  ASSERT_FALSE(r.ok());
  auto* rpc = jsonrpc::AsRpcError(r.error());
  ASSERT_NE(rpc, nullptr) << r.error().Message();
  // JSON-RPC's code for invalid parameters; the data names the session that was not found.
  EXPECT_EQ(rpc->code, -32602);
  ASSERT_TRUE(rpc->data);
  // The extra parentheses are needed: the preprocessor would otherwise split the macro's argument
  // at the commas inside the braces.
  EXPECT_EQ(*rpc->data, (bj::value(bj::object{{"sessionId", id}, {"error", "unknown session"}})));
}

// Real children, counted.
struct CountingLauncher : platform::Launcher {
  // Atomic because the agent may start children from threads of its own while the test reads the
  // count.
  std::atomic<int> starts{0};
  base::Result<std::unique_ptr<platform::Process>> Start(const platform::Command& cmd) override {
    // Counted before the real start, so an attempt that fails is included too.
    ++starts;
    return platform::RealLauncher().Start(cmd);
  }
};

TEST(Front, NothingStartsOnceCloseHasBegun) {
  FakeRun f;
  CountingLauncher launcher;
  Options o = assistantOptions();
  o.launcher = &launcher;
  Harness h(f, o);
  std::string id = h.StartedSession(f.dir.str());
  // The baseline: one start for the session. The same number after the refused prompt proves that
  // no second child was tried.
  ASSERT_EQ(launcher.starts.load(), 1);
  h.agent->Close();
  // The session is still known, but its start (a task of the prompt) is refused.
  auto r = h.Prompt(id, "hi");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(launcher.starts.load(), 1);
}

// A child that outlives its input end and a question the client leaves open:
// Close gives up on the child after its own wait, and withdraws the question.
TEST(Front, CloseWaitsForAStuckStopOnlyUpToItsLimit) {
  bj::object ask{{"type", "control_request"},
                 {"request_id", "cu1"},
                 {"request", bj::object{{"subtype", "can_use_tool"},
                                        {"tool_name", "Bash"},
                                        {"input", bj::object{{"command", "make"}}},
                                        {"tool_use_id", "tu1"}}}};
  // The single turn asks for permission and then blocks until the answer to cu1 arrives. The
  // client is set to hang on tu1, so neither side can finish the turn on its own.
  FakeRun f(bj::object{
      {"eof", "ignore"},
      {"turns", bj::array{bj::array{bj::object{{"emit", ask}}, bj::object{{"await_control_response", "cu1"}}}}}});
  Options o = assistantOptions();
  o.timing.stopGrace = 120s;  // the stop waits far longer than Close may
  o.timing.closeWait = 300ms;
  Harness h(f, o);
  h.client.permission = {{"tu1", "hang"}};
  std::string id = h.StartedSession(f.dir.str());
  int pid = h.agent->childPid(id);
  // More than a check of the start: kill() with 0 or a negative number signals whole groups of
  // processes, so the SIGKILL below needs a positive pid.
  ASSERT_GT(pid, 0);
  auto turn = std::async(std::launch::async, [&] { return h.Prompt(id, "go"); });
  // Close may begin only once the question is open at the client; otherwise there would be nothing
  // to withdraw.
  ASSERT_TRUE(h.client.WaitRequests(1));

  // Close runs on its own thread so that a hang becomes a failed expectation instead of a stuck
  // test.
  auto closed = std::async(std::launch::async, [&] { h.agent->Close(); });
  // Twenty seconds lies far above the 300 ms Close may wait and far below the 120 s grace of the
  // stop, so the result tells clearly which of the two limits was applied.
  bool returned = closed.wait_for(20s) == std::future_status::ready;
  // An expectation rather than an assertion, so the test goes on to the kill. Returning here would
  // leave futures from std::async, whose destructors block until their tasks end.
  EXPECT_TRUE(returned) << "Close waited for the child's stop";
  EXPECT_TRUE(h.client.WaitWithdrawn(1)) << "the question stayed open";
  EXPECT_TRUE(sysenv::PidAlive(pid));
  // The child goes: its turn ends with it, though Close has returned.
  ::kill(pid, SIGKILL);
  closed.get();
  ASSERT_EQ(turn.wait_for(10s), std::future_status::ready) << "the turn outlived its child";
  auto r = turn.get();
  EXPECT_FALSE(r.ok());
}

// With a limit of 1000 ms, a session idle for exactly 1000 ms stays and one idle for 1001 ms is
// reaped. With -1 ms even 24 hours change nothing.
TEST(Reaper, IdleLimitIsStrictAndANegativeTimeoutNeverReaps) {
  struct Case {
    std::chrono::milliseconds idle;
    std::chrono::milliseconds atLimit;  // advance to exactly the limit
    int reapedAtLimit;
    int reapedAfter;
  } cases[] = {{1000ms, 1000ms, 0, 1}, {-1ms, 24h, 0, 0}};
  for (const auto& c : cases) {
    FakeRun f;
    base::ManualClock clock;
    Options o = assistantOptions();
    o.IdleTimeout = c.idle;
    o.clock = &clock;
    Harness h(f, o);
    std::string id = h.NewSession(f.dir.str());
    // The clock is moved only after the start has settled, so the whole advance counts as idle
    // time.
    ASSERT_TRUE(h.agent->waitStarted(id, 10s));
    clock.Advance(c.atLimit);
    EXPECT_EQ(h.agent->reapOnce(), c.reapedAtLimit);
    clock.Advance(1ms);
    EXPECT_EQ(h.agent->reapOnce(), c.reapedAfter);
    // A reaped session keeps its record: the next prompt starts a new child.
    auto turn = h.Prompt(id, "again");
    ASSERT_TRUE(turn.ok()) << turn.error().Message();
  }
}

// What Claude Code answers a turn that was interrupted.
bj::object interruptedResult() {
  return bj::object{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}, {"result", ""}};
}

// An hour passes against a limit of one second, yet the running turn protects the child.
TEST(Reaper, ASessionInATurnIsNeverReaped) {
  // The turn's result comes only after an interrupt.
  FakeRun f(bj::object{
      {"turns", bj::array{bj::array{}}},
      {"control",
       bj::object{{"interrupt", bj::object{{"then", bj::array{bj::object{{"emit", interruptedResult()}}}}}}}}});
  base::ManualClock clock;
  Options o = assistantOptions();
  o.IdleTimeout = 1000ms;
  o.clock = &clock;
  o.timing.interrupt = 200ms;
  Harness h(f, o);
  std::string id = h.NewSession(f.dir.str());
  ASSERT_TRUE(h.agent->waitStarted(id, 10s));
  // Written by the prompt's thread and read only after the join, which makes a lock unnecessary.
  // Being empty at first, it also shows whether the thread stored an answer at all.
  std::optional<base::Result<acp::PromptResponse>> r;
  std::thread t([&] {
    acp::PromptRequest req;
    req.sessionId = id;
    req.prompt = {acp::ContentBlock::Text("long")};
    r = h.conn->Prompt(Harness::ctx(), req);
  });
  // Waits until the user message has reached the child. Without this, the clock could jump before
  // the turn has begun and the session would rightly count as idle.
  ASSERT_TRUE(f.WaitFor([](const bj::object& rec) {
    return rec.contains("in") && rec.at("in").as_string().find("\"type\":\"user\"") != std::string::npos;
  }));
  clock.Advance(1h);
  EXPECT_EQ(h.agent->reapOnce(), 0);
  // session/cancel ends the turn: the child is interrupted and the prompt answers "cancelled".
  ASSERT_TRUE(h.conn->Cancel(acp::CancelNotification{{}, id}).ok());
  t.join();
  ASSERT_TRUE(r && r->ok()) << (r && !r->ok() ? r->error().Message() : "");
  // The child's closing result is flagged as an error, but since the client cancelled, the prompt
  // succeeds with its own stop reason.
  EXPECT_EQ((*r)->stopReason, "cancelled");
}

// A completion runs without a session: the prompt travels on standard input and stays out of argv,
// the child runs in the temporary directory, and the blanks around its output are trimmed.
TEST(Complete, OneShotRun) {
  FakeRun f(bj::object{{"oneshot", bj::object{{"stdout", "  hi \n"}}}});
  Harness h(f, assistantOptions());
  auto r = h.agent->complete(Harness::ctx(), "the prompt");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, "hi");
  auto rec = f.Start();
  ASSERT_TRUE(rec);
  EXPECT_EQ(test::Strings(rec->at("argv")),
            (std::vector<std::string>{"-p", "--model", "haiku", "--no-session-persistence", "--output-format", "text",
                                      "--tools", ""}));
  EXPECT_EQ(std::filesystem::canonical(std::string(rec->at("cwd").as_string())),
            std::filesystem::canonical(std::filesystem::temp_directory_path()));
  // The fake may record its input later than its start, hence the wait instead of a single look.
  EXPECT_TRUE(f.WaitFor([](const bj::object& r) { return r.contains("stdin") && r.at("stdin") == "the prompt"; }));
}

// The first child would sleep for 30 s against a limit of 300 ms; the 10 s bound leaves room for
// slow machines and still proves that it was cut off. The second shows that a completion's error
// keeps the child's stderr out of its message, whereas a failed session start quotes it.
TEST(Complete, FailuresAndTheTimeLimit) {
  {
    FakeRun f(bj::object{{"oneshot", bj::object{{"sleep_ms", 30000}}}});
    Options o = assistantOptions();
    o.timing.complete = 300ms;
    Harness h(f, o);
    auto t0 = std::chrono::steady_clock::now();
    auto r = h.agent->complete(Harness::ctx(), "p");
    ASSERT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  }
  {
    FakeRun f(bj::object{{"oneshot", bj::object{{"stderr", "secret detail"}, {"exit", 3}}}});
    Harness h(f, assistantOptions());
    auto r = h.agent->complete(Harness::ctx(), "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().find("secret detail"), std::string::npos);
  }
}

TEST(Front, MissingProgramFailsNewSessionAndRegistersNothing) {
  FakeRun f;
  Options o = assistantOptions();
  Harness h(f, o);
  // A Harness always points at the fake; make a second adapter without it.
  Options bad = assistantOptions();
  bad.Bin = f.dir.str("no-such-claude");
  auto a = Agent::New(nullptr, bad);
  acp::NewSessionRequest req;
  req.cwd = f.dir.str();
  auto r = a->NewSession(Harness::ctx(), req);
  ASSERT_FALSE(r.ok());
  // The error keeps its type on the way out, so a caller can tell a missing program from other
  // failures without reading the message.
  ASSERT_NE(sysenv::AsNotFound(r.error()), nullptr);
}

// Resuming only registers the id and succeeds. The refusal comes with the prompt, where the id
// would have to go into the child's arguments.
TEST(Front, ResumedIdsThatCouldReadAsOptionsNeverReachTheCommandLine) {
  FakeRun f;
  Harness h(f, assistantOptions());
  acp::ResumeSessionRequest req;
  req.sessionId = "--dangerously-skip-permissions";
  req.cwd = f.dir.str();
  ASSERT_TRUE(h.conn->ResumeSession(Harness::ctx(), req).ok());
  auto r = h.Prompt(req.sessionId, "hi");
  ASSERT_FALSE(r.ok());
  auto* rpc = jsonrpc::AsRpcError(r.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, -32602);
  // Looks for a start record for 300 ms; finding none shows that the id was refused before a
  // process was launched.
  EXPECT_FALSE(f.Start(300ms));
}

}  // namespace
}  // namespace hoxel::claude
