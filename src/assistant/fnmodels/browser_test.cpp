/*
 * Runs browser sessions end to end against a fake agent program and a loopback tool server, and
 * checks both sides. A test puts a scenario into scenario.json, starts a session, plays the run's
 * part by taking calls with next and answering them with Reply, then reads what the agent recorded
 * in log.jsonl. The agent reaches its session through the loopback server, where the bearer token
 * picks the session. Sessions started within one test use the same scenario and log paths.
 */
#include "assistant/fnmodels/browser.h"

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json.h"
#include "i18n/i18n.h"
#include "mcpserver/test_serve.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::assistant::fnmodels {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The fake agent's server: the open sessions by token, else 401, as the
// assistant's tool server does.
http::Handler sessionsOnly() {
  return [](http::ResponseWriter& w, http::Request& r) {
    std::string h = r.header.Get("Authorization");
    // "Bearer abc" looks up "abc"; a header without that prefix is looked up as it stands.
    auto s = browserSessionFor(h.rfind("Bearer ", 0) == 0 ? h.substr(7) : h);
    if (!s) return http::Error(w, "unauthorized", 401);
    // The local s is a shared pointer, so the session stays alive while its handler runs, even if
    // the test lets go of its own reference meanwhile.
    s->handler()(w, r);
  };
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare English messages word for word, so the locale must be set before a session
    // is started.
    i18n::SetLocale([] { return std::string("en"); });
  }
  void TearDown() override {
    i18n::SetLocale([] { return std::string("zh"); });
  }

  // Writes the scenario before it returns, so the file is there when the agent starts. Find gives
  // the fake agent whatever name is asked for. CLIEnv captures this, so the returned value must
  // not outlive the fixture.
  BrowserEnv env(const bj::object& scenario) {
    dir.Write("scenario.json", base::json::Write(bj::object{{"browser", scenario}}));
    BrowserEnv e;
    e.Find = [](const std::string&) { return std::string(FAKE_CHILD); };
    e.CLIEnv = [this](const std::vector<std::string>& extra) {
      // The list is built from nothing but these three variables and the caller's extras; none of
      // the test process's own environment is copied in. The fake agent learns its two file paths
      // from here.
      std::vector<std::string> all{"PATH=/usr/bin:/bin", "FAKE_LOG=" + dir / "log.jsonl",
                                   "FAKE_SCENARIO=" + dir / "scenario.json"};
      all.insert(all.end(), extra.begin(), extra.end());
      return all;
    };
    e.TempDir = dir.str();
    return e;
  }
  // An empty m makes the provider double as the model: model("codex") has the ID "cli:codex" and
  // the Model "codex".
  static config::LLM model(const std::string& provider, const std::string& m = "") {
    config::LLM l;
    l.ID = "cli:" + provider;
    l.Provider = provider;
    l.Model = m.empty() ? provider : m;
    return l;
  }
  // The system prompt and the task are fixed here; the tests look for both texts again in the
  // agent's command line and standard input.
  base::Result<std::shared_ptr<BrowserSession>> start(const config::LLM& m, const BrowserEnv& e) {
    return StartBrowserSession(ctx, m, server.URL("/_velmont/mcp"), "drive the page", "find the price", tools, e);
  }
  // The fake's log as records.
  std::vector<bj::object> log() {
    std::vector<bj::object> out;
    std::ifstream in(dir / "log.jsonl");
    for (std::string line; std::getline(in, line);) {
      // A line that doesn't parse, or isn't an object, is skipped, so reading while the agent is
      // still writing does no harm. A log that doesn't exist gives an empty list.
      auto v = base::json::Parse(line);
      if (v.ok() && v->is_object()) out.push_back(v->get_object());
    }
    return out;
  }
  // The values of one key over all records, in file order. The file is read anew on each call, so
  // this can be polled while the agent runs.
  std::vector<bj::value> logged(const char* key) {
    std::vector<bj::value> out;
    for (auto& r : log())
      if (r.contains(key)) out.push_back(r.at(key));
    return out;
  }
  // Next until it gives something other than "nothing yet".
  base::Result<std::optional<localfn::SessionCall>> next(BrowserSession& s) {
    // A hundred waits of one second exceed the 60 s of ctx, so with a silent agent that waits in
    // full, the context's error ends the loop first. Running out of rounds gives an empty
    // optional, which the callers' has_value checks catch.
    for (int i = 0; i < 100; ++i) {
      auto r = s.Next(ctx, 1000ms);
      if (!r.ok() || r->has_value()) return r;
    }
    return std::optional<localfn::SessionCall>();
  }

  testkit::TempDir dir{"fn-browser"};
  mcpserver::LoopbackServer server{sessionsOnly()};
  // One deadline for the whole test, counted from the fixture's construction and not from each
  // wait.
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  // Two schema edge cases: the empty "required" must be absent from the tools the agent lists, and
  // the null "properties" must arrive there as {}.
  std::vector<complete::ToolSpec> tools{
      {"click", "Clicks an element",
       bj::object{{"properties", bj::object{{"selector", bj::object{{"type", "string"}}}}}, {"required", bj::array{}}}},
      {"read", "Reads the page", bj::object{{"properties", nullptr}}},
  };
};

// The agent makes three calls, one at a time, each waiting for its reply. Its final answer strings
// the reply texts together, so "ok", "page text" and "gone" must come back as "done: ok page text
// gone".
TEST_F(Browser, CallsGoToTheRunAndRepliesBackToTheAgent) {
  auto s = start(
      model("claude-code", "sonnet"),
      env(bj::object{{"calls", bj::array{bj::object{{"name", "click"}, {"args", bj::object{{"selector", "#buy"}}}},
                                         bj::object{{"name", "read"}}, bj::object{{"name", "read"}}}}}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->EngineName(), "claude-code");
  auto c1 = next(**s);
  ASSERT_TRUE(c1.ok() && c1->has_value()) << (c1.ok() ? "no call" : c1.error().Message());
  EXPECT_EQ((*c1)->ID, "call-1");
  EXPECT_EQ((*c1)->Name, "click");
  EXPECT_EQ(base::json::Write(bj::value((*c1)->Args)), R"({"selector":"#buy"})");
  (*c1)->Reply("ok", false);
  (*c1)->Reply("ignored", true);  // only the first answer counts
  auto c2 = next(**s);
  ASSERT_TRUE(c2.ok() && c2->has_value());
  EXPECT_EQ((*c2)->ID, "call-2");
  // A call made without arguments reaches the run as an empty object.
  EXPECT_EQ(base::json::Write(bj::value((*c2)->Args)), "{}");
  (*c2)->Reply("page text", false);
  auto c3 = next(**s);
  ASSERT_TRUE(c3.ok() && c3->has_value());
  EXPECT_EQ((*c3)->ID, "call-3");
  (*c3)->Reply("gone", true);

  // The agent prints its final answer and ends.
  auto end = next(**s);
  ASSERT_FALSE(end.ok());
  // The agent's end arrives as an error of Next. Message carries a prefix for people;
  // SessionEndedText gives just the agent's own text.
  EXPECT_EQ(end.error().Message(), "the local agent ended: done: ok page text gone");
  EXPECT_EQ(localfn::SessionEndedText(end.error()), "done: ok page text gone");
  // The end is lasting: asking once more reports it again instead of waiting for a call.
  auto again = (*s)->Next(ctx, 10ms);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(localfn::SessionEndedText(again.error()).has_value());

  // What the agent saw: its tools, each result, and a command line without
  // the token.
  auto results = logged("tool_result");
  ASSERT_EQ(results.size(), 3u);
  // A reply given with false has no isError field at all, while one given with true carries it.
  // The text "ok" also shows that the second Reply to this call had no effect.
  EXPECT_EQ(base::json::Write(results[0]), R"({"content":[{"type":"text","text":"ok"}]})");
  EXPECT_EQ(base::json::Write(results[2]), R"({"content":[{"type":"text","text":"gone"}],"isError":true})");
  auto listed = logged("tools");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(base::json::Write(listed[0].at("result").at("tools")),
            R"([{"name":"click","description":"Clicks an element","inputSchema":{"type":"object","properties":)"
            R"({"selector":{"type":"string"}}}},{"name":"read","description":"Reads the page","inputSchema":)"
            R"({"type":"object","properties":{}}}])");
  auto first = log().at(0);
  std::string argv = base::json::Write(first.at("argv"));
  EXPECT_EQ(argv.find((*s)->token()), std::string::npos);
  // The command line is checked in two pieces because the value of --mcp-config stands between
  // them.
  EXPECT_NE(argv.find(R"(["-p","--output-format","json","--no-session-persistence","--effort","low","--tools","",)"
                      R"("--strict-mcp-config","--mcp-config",")"),
            std::string::npos)
      << argv;
  EXPECT_NE(argv.find(R"(","--permission-mode","dontAsk","--allowedTools","mcp__pelmar_browser","--system-prompt",)"
                      R"("drive the page","--model","sonnet"])"),
            std::string::npos)
      << argv;
  // The token travels in the config file, as other processes can often read a command line. The
  // mode is an octal literal, so the logged number is 384: read and write for the owner alone.
  EXPECT_NE(first.at("mcpConfig").as_string().find("Bearer " + (*s)->token()), std::string::npos);
  EXPECT_EQ(first.at("mcpConfigMode"), 0600);
  EXPECT_EQ(first.at("env").at("ENABLE_TOOL_SEARCH"), "false");
  // In milliseconds: the same 2400 seconds that the codex test expects as tool_timeout_sec.
  EXPECT_EQ(first.at("env").at("MCP_TOOL_TIMEOUT"), "2400000");
  EXPECT_EQ(logged("stdin").at(0), "find the price");

  // Closing forgets the token.
  std::string token = (*s)->token();
  EXPECT_EQ(browserSessionFor(token), *s);
  (*s)->Close();
  EXPECT_EQ(browserSessionFor(token), nullptr);
  EXPECT_EQ(browserSessionFor(""), nullptr);
}

TEST_F(Browser, WaitsAndEndings) {
  // Nothing asked yet: no call and no error; Close stops the agent.
  auto busy = start(model("claude-code"), env(bj::object{{"before", bj::array{bj::object{{"sleep_ms", 60000}}}}}));
  ASSERT_TRUE(busy.ok()) << busy.error().Message();
  // The agent sleeps for a minute, so the 100 ms pass without a call. That is a good result
  // holding an empty optional, distinct from an ended session.
  auto none = (*busy)->Next(ctx, 100ms);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  // The caller's context ending first gives its error.
  auto cancelled = base::Context::WithCancel(ctx);
  cancelled.Cancel();
  // The context is already cancelled, so the 10 s are not waited out. Only the derived context is
  // cancelled; ctx stays usable for the calls below.
  auto c = (*busy)->Next(cancelled, 10s);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(base::Is(c.error(), base::Kind::kCanceled)) << c.error().Message();
  (*busy)->Close();
  auto closed = (*busy)->Next(ctx, 10ms);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(localfn::SessionEndedText(closed.error()).has_value());
  // Closing counts as an end of the session too, marked with the canceled kind.
  EXPECT_TRUE(base::Is(closed.error(), base::Kind::kCanceled)) << closed.error().Message();

  // A failing agent: the last 1000 bytes of its standard error.
  auto failing =
      start(model("claude-code"),
            env(bj::object{{"before", bj::array{bj::object{{"stderr", "start"}}, bj::object{{"stderr_bytes", 5000}},
                                                bj::object{{"exit", 2}}}}}));
  ASSERT_TRUE(failing.ok());
  auto end = next(**failing);
  ASSERT_FALSE(end.ok());
  // The agent writes "start" and then 5000 bytes, 5005 in all; keeping the last 1000 leaves
  // nothing but "e".
  EXPECT_EQ(end.error().Message(), "Claude Code exited: " + std::string(1000, 'e'));
  (*failing)->Close();

  // A call the run never takes is answered once the limit passes.
  BrowserEnv limited = env(bj::object{{"calls", bj::array{bj::object{{"name", "read"}}}}});
  // Nobody calls Next on this session, so the agent's call can be answered only by the limit.
  limited.callLimit = 200ms;
  auto slow = start(model("claude-code"), limited);
  ASSERT_TRUE(slow.ok());
  // The agent is a separate process, so its record of the answer has to be polled for.
  ASSERT_TRUE(testkit::Eventually([&] { return !logged("tool_result").empty(); }));
  EXPECT_EQ(base::json::Write(logged("tool_result").at(0)),
            R"({"content":[{"type":"text","text":"timed out waiting for the browser"}],"isError":true})");
  (*slow)->Close();
}

// Codex gets the same session by other routes: the server settings are one command-line argument
// that names an environment variable, the variable holds the token, and the system prompt goes
// ahead of the task on standard input, a blank line between them.
TEST_F(Browser, CodexSession) {
  auto s = start(model("codex", "gpt-5.5"), env(bj::object{{"calls", bj::array{bj::object{{"name", "read"}}}}}));
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto c = next(**s);
  ASSERT_TRUE(c.ok() && c->has_value()) << (c.ok() ? "no call" : c.error().Message());
  (*c)->Reply("body", false);
  auto end = next(**s);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(localfn::SessionEndedText(end.error()), "done: body");
  auto first = log().at(0);
  std::string argv = base::json::Write(first.at("argv"));
  EXPECT_EQ(argv.find((*s)->token()), std::string::npos);
  // The expected argument is written as JSON too, so its quotes are escaped just as in the logged
  // command line, and the outer quotes make it match one whole argument.
  EXPECT_NE(argv.find(base::json::Write(
                bj::value("mcp_servers={pelmar_browser={url=\"" + server.URL("/_velmont/mcp") +
                          "\",bearer_token_env_var=\"PELMAR_BROWSER_MCP_TOKEN\",tool_timeout_sec=2400,"
                          "default_tools_approval_mode=\"approve\"}}"))),
            std::string::npos)
      << argv;
  EXPECT_NE(argv.find(R"("-c","features.computer_use=false","-m","gpt-5.5","-"])"), std::string::npos) << argv;
  EXPECT_EQ(first.at("env").at("PELMAR_BROWSER_MCP_TOKEN"), bj::value((*s)->token()));
  EXPECT_EQ(logged("stdin").at(0), "drive the page\n\nfind the price");
  (*s)->Close();
}

// Each refusal must come from the start itself, so no session exists to be closed afterwards.
TEST_F(Browser, StartsThatCannotHappen) {
  config::LLM api;
  api.Provider = "p1";
  api.Model = "gpt-x";
  auto notLocal = start(api, env({}));
  ASSERT_FALSE(notLocal.ok());
  EXPECT_TRUE(base::Is(notLocal.error(), ErrNotLocalAgent()));
  EXPECT_EQ(notLocal.error().Message(), "the browser assistant's model is not a local agent");

  BrowserEnv missing = env({});
  // An empty path from Find means that the program isn't installed.
  missing.Find = [](const std::string&) { return std::string(); };
  auto notFound = start(model("codex"), missing);
  ASSERT_FALSE(notFound.ok());
  EXPECT_EQ(notFound.error().Message(), "Codex wasn't found on this computer");

  // Called directly, because start fills in the loopback server's address.
  auto noURL = StartBrowserSession(ctx, model("claude-code"), "", "s", "t", tools, env({}));
  ASSERT_FALSE(noURL.ok());
  EXPECT_EQ(noURL.error().Message(),
            "There's no MCP endpoint for local agents here, so the browser assistant can't use one");

  BrowserEnv broken = env({});
  // Here Find does give a path, but nothing can be run from it; the failure must surface as the
  // start's error and not as an ended session.
  broken.Find = [this](const std::string&) { return dir / "no-such-program"; };
  auto failed = start(model("claude-code"), broken);
  ASSERT_FALSE(failed.ok());
  // An empty log shows that none of the four attempts ran the fake agent.
  EXPECT_TRUE(log().empty());
}

}  // namespace
}  // namespace pelmar::assistant::fnmodels
