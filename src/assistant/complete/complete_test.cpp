#include "assistant/complete/complete.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_write.h"
#include "hoxel/fakellm/fakellm.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant::complete {
namespace {

namespace fakellm = hoxel::fakellm;

// The built-in engine's configuration for one model, as the model services
// make it: one provider "pelmar" holding the model.
hoxel::native::Config NativeConfigOf(const config::LLM& m) {
  hoxel::native::Config cfg;
  hoxel::native::Provider p;
  p.ID = "pelmar";
  // Of the three protocols only anthropic-messages names an API on the provider; the choice
  // between responses and chat is made on the model below. ModelAt's "openai-completions" gives an
  // empty provider API and the model API "chat", which is also where an unknown protocol ends up.
  p.API = m.Api == "anthropic-messages" ? "anthropic" : "";
  p.BaseURL = m.BaseURL;
  p.APIKey = m.Key();
  hoxel::native::Model model;
  model.ID = m.Model;
  model.API = m.Api == "openai-responses" ? "responses" : (m.Api == "anthropic-messages" ? "anthropic" : "chat");
  p.Models.push_back(model);
  cfg.Providers.push_back(p);
  return cfg;
}

// The id "m1" and the model name "fake-1" differ on purpose of the checks: a tool step must report
// the id, while the request and the usage line carry the name. Pricing and Name stay unset for the
// tests that need them to add.
config::LLM ModelAt(const std::string& url) {
  config::LLM m;
  m.ID = "m1";
  m.Provider = "p1";
  m.Model = "fake-1";
  m.Api = "openai-completions";
  m.BaseURL = url;
  m.APIKey = "sk-test-123456";
  return m;
}

// Usage lines handed to the log.
struct Lines {
  // Guards the appends made by Record; the tests read got without it, after the recording call has
  // returned.
  std::mutex mu;
  std::vector<usage::UsageRecord> got;
};

// The callback keeps the bare pointer, so lines must outlive the Env and its copies. Complete
// stays empty, which selects the real engine unless a test replaces it.
Env EnvWith(Lines* lines) {
  Env env;
  env.NativeConfig = NativeConfigOf;
  env.Record = [lines](const usage::UsageRecord& r) {
    std::lock_guard<std::mutex> l(lines->mu);
    lines->got.push_back(r);
  };
  return env;
}

ToolsMessage Msg(std::string role, std::string text, std::string raw = "", std::string callID = "",
                 std::string name = "") {
  ToolsMessage m;
  m.Role = std::move(role);
  m.Text = std::move(text);
  m.Raw = std::move(raw);
  m.CallID = std::move(callID);
  m.Name = std::move(name);
  return m;
}

// A new context per call, so each run has its own 30 seconds and a hanging one ends with an error
// instead of blocking the tests.
base::Context Ctx() { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)); }

// A command-line agent played by the fake child program, with a scenario.
struct FakeAgent {
  // Must stay the first member: log and scenario are initialised from it, and members are
  // initialised in the order they are declared.
  testkit::TempDir dir{"complete-cli"};
  std::string log = dir / "log.jsonl";
  std::string scenario = dir / "scenario.json";

  explicit FakeAgent(const std::string& scenarioJSON) { dir.Write("scenario.json", scenarioJSON); }
  // Points an Env at this agent. The CliEnv callback holds this, so the agent must outlive the
  // calls made with that Env.
  void Into(Env& env) const {
    // Whatever program is asked for, the same child is started; the scenarios here use the key
    // "exec" for codex runs and "oneshot" for claude runs.
    env.Find = [](const std::string&) { return std::string(FAKE_CHILD); };
    env.CliEnv = [this] {
      return std::vector<std::string>{"PATH=/usr/bin:/bin", "FAKE_LOG=" + log, "FAKE_SCENARIO=" + scenario};
    };
    env.TempDir = dir.str();
  }
  // The start record of the fake: argv, cwd, env; and what it read.
  boost::json::object Start() const {
    // The start record is the first line of the log, so this needs a run that has already started
    // the child.
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    return base::json::Parse(line)->as_object();
  }
  // Returns the first logged record that has a "stdin" member, passing over lines that are not
  // such objects; without one the result is empty.
  std::string Stdin() const {
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
      auto v = base::json::Parse(line);
      if (v.ok() && v->is_object() && v->as_object().contains("stdin"))
        return std::string(v->as_object().at("stdin").as_string());
    }
    return "";
  }
};

std::vector<std::string> Argv(const boost::json::object& start) {
  std::vector<std::string> out;
  for (const auto& a : start.at("argv").as_array()) out.emplace_back(a.as_string());
  return out;
}

// The checks the callers of completions rely on, one row each: an answer text
// or an error text.
TEST(Completions, Table) {
  struct Case {
    std::string name;
    std::function<base::Result<std::string>()> run;
    std::string want;     // the answer, when no error is wanted
    std::string wantErr;  // the error text
  };
  Lines lines;
  base::ManualClock clock;
  // Taken from the same clock the stub uses, because the expected call id contains these
  // milliseconds; the clock must not move between here and the step.
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  FakeAgent claude(R"({"oneshot":{"stdout":"{\"is_error\":true,\"result\":\"boom\"}"}})");
  // Four output lines: a message "first", a line that is not JSON, a reasoning item, and a message
  // "  last ". The expected answer "last" shows that the bad line does not end the reading,
  // reasoning is ignored, a later message replaces an earlier one, and the text is trimmed.
  FakeAgent codex(
      R"({"exec":{"stdout":"{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"first\"}}\nnot json\n{\"type\":\"item.completed\",\"item\":{\"type\":\"reasoning\",\"text\":\"no\"}}\n{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\"  last \"}}\n"}})");

  // A built-in engine that answers with a tool call without an id.
  Env stub = EnvWith(&lines);
  stub.Clock = &clock;
  stub.Complete = [](const base::Context&, const hoxel::native::Config&, const std::string&, const std::string&,
                     llm::Request) {
    llm::Result r;
    r.Message.Role = "assistant";
    r.Message.API = "chat";
    // The first call has no id and must be given one; the second keeps "given", and its blank
    // argument text must become an empty object.
    r.Message.ToolCalls = {llm::ToolCall{"", "open", "{\"url\":\"x\"}"}, llm::ToolCall{"given", "look", "  "}};
    // The input count includes the cache reads: 1500 with 500 read from the cache leaves 1000 at
    // the full price.
    r.Usage.Input = 1500;
    r.Usage.CacheRead = 500;
    r.Usage.Output = 100;
    return llm::StreamReply{r, std::nullopt};
  };
  // Nothing connects to this address, since stub.Complete answers in the engine's place.
  config::LLM priced = ModelAt("http://127.0.0.1:1");
  priced.Pricing = config::Pricing{2, 0.5, 8};
  // Runs one step with the model as both chosen and resolved. Only "open" is offered, yet the stub
  // also calls "look", and that call is still handed to the caller.
  auto step = [&](std::vector<ToolsMessage> msgs) {
    return CompleteAgentTools(Ctx(), stub, priced, priced, "sys", msgs, {ToolSpec{"open", "opens", {}}});
  };
  // The trailing 0 is the position of the call in the reply.
  const std::string wantID = "call_" + std::to_string(nowMs) + "_0";

  Case cases[] = {
      {"claude is_error",
       [&] {
         // A bare Env is enough here: a command-line run does not use NativeConfig.
         Env env;
         claude.Into(env);
         return cliComplete(Ctx(), env, "claude-code", "", "s", "p");
       },
       "", "boom"},
      {"codex takes the last agent_message",
       [&] {
         Env env;
         codex.Into(env);
         return cliComplete(Ctx(), env, "codex", "", "", "p");
       },
       "last", ""},
      {"a call without id gets call_<ms>_<j>, also in Raw",
       [&]() -> base::Result<std::string> {
         // PELMAR_ASSIGN leaves the lambda with the step's error when it fails, which is how the
         // error rows below get their text. The return type is spelled out because the lambda
         // returns both errors and strings.
         PELMAR_ASSIGN(ToolsAnswer a, step({Msg("user", "go")}));
         // The caller sends Raw back in the next step, so a made-up id has to be inside it too;
         // otherwise the tool message's CallID would match no call in the conversation.
         auto raw = base::json::Parse(a.Raw);
         llm::Message back;
         if (!raw.ok() || !llm::FromJSON(*raw, back).ok()) return base::Other("Raw does not decode");
         return a.Calls.at(0).ID + " " + back.ToolCalls.at(0).ID + " " + a.Calls.at(1).ID + " " +
                base::json::Write(bj::value(a.Calls.at(1).Args));
       },
       wantID + " " + wantID + " given {}", ""},
      {"role system at index 1",
       [&]() -> base::Result<std::string> {
         // Positions count from 0: the valid user message is 0, so the error must name 1.
         PELMAR_ASSIGN(ToolsAnswer a, step({Msg("user", "go"), Msg("system", "x")}));
         return a.Text;
       },
       "", "message 1: unknown role \"system\""},
      {"assistant without Raw at index 1",
       [&]() -> base::Result<std::string> {
         PELMAR_ASSIGN(ToolsAnswer a, step({Msg("user", "go"), Msg("assistant", "")}));
         return a.Text;
       },
       "", "message 1 is not an assistant reply"},
      {"priced 2/0.5/8 with 1000/500/100 tokens",
       [&]() -> base::Result<std::string> {
         // Earlier rows recorded lines through the same stub; without clearing, at(0) would be one
         // of theirs.
         lines.got.clear();
         PELMAR_ASSIGN(ToolsAnswer a, step({Msg("user", "go")}));
         const usage::UsageRecord& r = lines.got.at(0);
         // (1000 × 2 + 500 × 0.5 + 100 × 8) / 1,000,000 = 3050 / 1,000,000. The sum is exact in a
         // double and the division rounds once, so comparing with == holds.
         if (r.Cost != 0.00305) return base::Other("cost " + std::to_string(r.Cost));
         return std::to_string(a.Input) + "/" + std::to_string(a.CacheRead) + "/" + std::to_string(a.Output) + " " +
                r.Chat + " " + r.Model;
       },
       "1000/500/100 local fake-1", ""},
  };
  for (const Case& c : cases) {
    auto got = c.run();
    if (c.wantErr.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success. ASSERT rather than EXPECT, because the next line reads the value.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
      EXPECT_EQ(got.error().Message(), c.wantErr) << c.name;
    }
  }
}

TEST(Completions, UsageCounts) {
  config::LLM m = ModelAt("x");
  m.Name = "Shown";
  usage::UsageRecord r = UsageOf(llm::Usage{1000, 7, 1200, 30, 0, ""}, m);
  EXPECT_EQ(r.Input, 0);  // more cache reads than input never goes below 0
  EXPECT_EQ(r.CacheRead, 1200);
  EXPECT_EQ(r.CacheWrite, 0);
  EXPECT_EQ(r.Cost, 0);  // no prices: no cost
  // Name is the label when set; the table's model has none and was recorded as "fake-1".
  EXPECT_EQ(r.Model, "Shown");
}

class WithFakeLLM : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the first request, so that a proxy configured on the machine does not take the
    // calls to the local server.
    base::SetEnv("NO_PROXY", "127.0.0.1,localhost");
    ASSERT_TRUE(fake_.Start().ok());
  }
  // Counts requests from 0 within one test, as each test gets its own fixture and server; at()
  // throws if that request never came.
  std::string Body(size_t i) { return fake_.Requests().at(i).body; }
  fakellm::Server fake_;
  Lines lines_;
};

TEST_F(WithFakeLLM, OneShotCompletionOnTheBuiltInEngine) {
  ASSERT_TRUE(
      fake_
          .Queue(
              R"({"steps":[{"thought":"think"},{"text":"  the answer "},)"
              R"({"usage":{"prompt_tokens":1500,"completion_tokens":100,"prompt_tokens_details":{"cached_tokens":500}}}]})")
          .ok());
  config::LLM m = ModelAt(fake_.URL());
  m.Pricing = config::Pricing{2, 0.5, 8};
  Env env = EnvWith(&lines_);
  auto got = completeLLM(Ctx(), env, m, "", "hi", "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "the answer");
  auto body = base::json::Parse(Body(0));
  EXPECT_EQ(body->at("model"), "fake-1");
  EXPECT_THAT(Body(0), ::testing::HasSubstr(kDefaultSystem));
  EXPECT_EQ(fake_.Requests().at(0).Header("Authorization"), "Bearer sk-test-123456");
  ASSERT_EQ(lines_.got.size(), 1u);
  // 1500 prompt tokens less 500 cached ones.
  EXPECT_EQ(lines_.got[0].Input, 1000);
  EXPECT_EQ(lines_.got[0].Cost, 0.00305);

  // Only reasoning: the reasoning is the answer.
  ASSERT_TRUE(fake_.Queue(R"({"steps":[{"thought":"only "},{"thought":"this"}]})").ok());
  got = completeLLM(Ctx(), env, m, "be brief", "hi", "");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The space inside survives: the pieces are joined first and trimmed as a whole.
  EXPECT_EQ(*got, "only this");

  // A model that is not ready fails before any call.
  config::LLM nokey = m;
  nokey.APIKey.clear();
  EXPECT_FALSE(completeLLM(Ctx(), env, nokey, "", "hi", "").ok());
  EXPECT_EQ(fake_.Requests().size(), 2u);
}

TEST_F(WithFakeLLM, ConnectionTestRecordsNothing) {
  // The reply does carry token counts, so the empty list below shows that the connection test
  // leaves them unrecorded, not that there was nothing to record.
  ASSERT_TRUE(fake_.Queue(R"({"steps":[{"text":"好的"},{"usage":{"prompt_tokens":10,"completion_tokens":2}}]})").ok());
  Env env = EnvWith(&lines_);
  auto got = TestLLM(Ctx(), env, ModelAt(fake_.URL()));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "好的");
  EXPECT_THAT(Body(0), ::testing::HasSubstr(kTestSystem));
  EXPECT_THAT(Body(0), ::testing::HasSubstr(kTestPrompt));
  EXPECT_TRUE(lines_.got.empty());

  ASSERT_TRUE(fake_.Queue(R"({"status":401,"body":{"error":{"message":"bad key"}}})").ok());
  EXPECT_FALSE(TestLLM(Ctx(), env, ModelAt(fake_.URL())).ok());
}

// Two steps of a conversation: the model asks for a tool, the caller hands the
// reply back with the tool's result, and the model answers.
TEST_F(WithFakeLLM, ToolCallingSteps) {
  // An array queues two replies, used in order. The tool's arguments arrive in two pieces that
  // must be joined before they parse as {"url":"a"}.
  ASSERT_TRUE(fake_
                  .Queue(R"([{"steps":[{"tool":{"id":"t1","name":"open","args":["{\"url\":","\"a\"}"]}}]},)"
                         R"({"steps":[{"text":"done"}]}])")
                  .ok());
  Env env = EnvWith(&lines_);
  config::LLM chosen = ModelAt(fake_.URL());
  bj::object schema = base::json::Parse(R"({"type":"object","properties":{"url":{"type":"string"}}})")->as_object();
  std::vector<ToolSpec> tools{ToolSpec{"open", "Opens a page", schema}};
  std::vector<ToolsMessage> msgs{Msg("user", "open a")};
  auto first = CompleteAgentTools(Ctx(), env, chosen, chosen, "", msgs, tools);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_EQ(first->Calls.size(), 1u);
  EXPECT_EQ(first->Calls[0].ID, "t1");
  EXPECT_EQ(first->Calls[0].Name, "open");
  EXPECT_EQ(base::json::Write(bj::value(first->Calls[0].Args)), R"({"url":"a"})");
  EXPECT_EQ(first->Model, "m1");
  EXPECT_THAT(Body(0), ::testing::HasSubstr("Opens a page"));

  // The assistant message needs nothing but Raw, which holds call t1; the tool message after it
  // answers that call by the same id.
  msgs.push_back(Msg("assistant", "", first->Raw));
  msgs.push_back(Msg("tool", "page a", "", "t1", "open"));
  auto second = CompleteAgentTools(Ctx(), env, chosen, chosen, "", msgs, tools);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->Text, "done");
  EXPECT_TRUE(second->Calls.empty());
  auto body = base::json::Parse(Body(1));
  const auto& sent = body->at("messages").as_array();
  ASSERT_GE(sent.size(), 3u);
  // Counted from the end, so that a system message at the front would not shift the check.
  EXPECT_EQ(sent[sent.size() - 1].at("tool_call_id"), "t1");
  EXPECT_THAT(Body(1), ::testing::HasSubstr("page a"));

  // The command-line agents cannot take tools: the one error, by identity.
  config::LLM cli;
  cli.ID = "cli:codex";
  cli.Provider = "codex";
  cli.Model = "codex";
  auto refused = CompleteAgentTools(Ctx(), env, cli, cli, "", msgs, tools);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), ErrNoToolCalls()));
}

TEST(CommandLine, ArgumentsInputAndFailures) {
  Lines lines;
  {
    FakeAgent codex(R"({"exec":{"stdout":"{\"type\":\"turn.started\"}\n"}})");
    // Has a Record callback, so the check for no usage lines below means something.
    Env env = EnvWith(&lines);
    codex.Into(env);
    config::LLM m;
    m.ID = "cli:codex/gpt-5";
    m.Provider = "codex";
    m.Model = "gpt-5";
    // The level "high" must have no effect: the arguments below still ask for low effort.
    auto got = completeLLM(Ctx(), env, m, "", "the prompt", "high");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "");  // no agent_message: an empty answer
    auto start = codex.Start();
    EXPECT_THAT(
        Argv(start),
        ::testing::ElementsAre("exec", "--json", "--skip-git-repo-check", "--ephemeral", "-s", "read-only", "-c",
                               "model_reasoning_effort=\"low\"", "-c", "mcp_servers={}", "-c", "features.plugins=false",
                               "-c", "features.apps=false", "-c", "features.browser_use=false", "-c",
                               "features.browser_use_external=false", "-c", "features.in_app_browser=false", "-c",
                               "features.computer_use=false", "-m", "gpt-5", "-"));
    // Codex gets the system text in front of the prompt, parted by a blank line, whereas claude
    // takes it as an argument and reads the prompt alone.
    EXPECT_EQ(codex.Stdin(), std::string(kDefaultSystem) + "\n\nthe prompt");
    EXPECT_EQ(start.at("cwd"), codex.dir.str().c_str());
    EXPECT_TRUE(lines.got.empty());  // command-line runs leave no usage line
  }
  {
    FakeAgent claude(R"({"oneshot":{"stdout":"{\"result\":\" hi \",\"is_error\":false}"}})");
    Env env;
    claude.Into(env);
    config::LLM m;
    m.Provider = "claude-code";
    // No id is set, so the provider alone selects the agent. A model named like its provider adds
    // no model argument, unlike "gpt-5" above, which became "-m gpt-5".
    m.Model = "claude-code";
    auto got = completeLLM(Ctx(), env, m, "", "ask", "");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "hi");
    EXPECT_THAT(Argv(claude.Start()),
                ::testing::ElementsAre("-p", "--output-format", "json", "--tools", "", "--strict-mcp-config",
                                       "--no-session-persistence", "--effort", "low", "--settings",
                                       "{\"disableAllHooks\":true}", "--system-prompt", kDefaultSystem));
    EXPECT_EQ(claude.Stdin(), "ask");
  }
  // The error text comes from trimmed standard error behind the program's name, or from the exit
  // status when nothing was written.
  struct Case {
    std::string engine, scenario, want;
  } failures[] = {
      {"codex", R"({"exec":{"stderr":"  bad flag \n","exit":2}})", "codex：bad flag"},
      {"codex", R"({"exec":{"exit":3}})", "exit status 3"},
      // An error exit that still wrote its answer is answered from it.
      {"claude-code", R"({"oneshot":{"stdout":"{\"is_error\":true,\"result\":\"limit\"}","exit":1}})", "limit"},
      {"claude-code", R"({"oneshot":{"stdout":"garbage"}})", "claude 的输出看不懂：garbage"},
  };
  for (const Case& c : failures) {
    FakeAgent agent(c.scenario);
    Env env;
    agent.Into(env);
    auto got = cliComplete(Ctx(), env, c.engine, "", "", "p");
    ASSERT_FALSE(got.ok()) << c.scenario;
    EXPECT_EQ(got.error().Message(), c.want) << c.scenario;
  }
  // An agent that leaves a program holding its output is answered once it
  // ended, from what it wrote.
  {
    testkit::TempDir d("complete-sh");
    // The background sleep inherits standard output and keeps it open long after the shell has
    // exited. Waiting for the end of the output would last until the context expired; the run must
    // stop waiting soon after the script itself ends.
    d.Write("claude", "#!/bin/sh\nsleep 1000 &\necho $! > " + d.str("pid") +
                          "\necho '{\"result\":\"fine\",\"is_error\":false}'\n");
    // The script is started directly, so it needs the execute permission.
    std::filesystem::permissions(d.str("claude"), std::filesystem::perms::owner_all);
    Env env;
    env.Find = [&](const std::string&) { return d.str("claude"); };
    auto got = cliComplete(Ctx(), env, "claude-code", "", "", "p");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "fine");
    // The file holds the number and a newline, at which stoi stops.
    auto pid = base::ReadFile(d.str("pid"));
    ASSERT_TRUE(pid.ok());
    ::kill(std::stoi(*pid), SIGKILL);  // the program this case left running
  }
  Env none;
  // An empty path means not found. Both wordings are accepted because the message follows the
  // language in use.
  none.Find = [](const std::string&) { return std::string(); };
  auto missing = cliComplete(Ctx(), none, "claude-code", "", "", "p");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(),
              ::testing::AnyOf("本机没找到 claude-code", "claude-code wasn't found on this computer"));
}

TEST(CommandLine, OutputIsCutInTheUnreadableMessage) {
  // 300 characters that are not JSON: the message quotes the first 200 of them.
  auto got = cliOutput("claude-code", std::string(300, 'x'));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "claude 的输出看不懂：" + std::string(200, 'x'));
}

}  // namespace
}  // namespace pelmar::assistant::complete
