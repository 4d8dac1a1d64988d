/*
 * Checks the argument, environment and login helpers mostly through tables of inputs and exact
 * expected results. Argument lists are compared whole, so order counts as much as content. The
 * environment tests change the real process environment through ScopedEnv within a block, because
 * childEnvFor reads it.
 */
#include "hoxel/claude/args.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testkit/env.h"

namespace hoxel::claude {
namespace {

using Args = std::vector<std::string>;
// The arguments every child gets. The list is written out again here on purpose, so that a change
// in buildArgs has to be confirmed in the test.
const Args kFixed = {"--output-format", "stream-json",
                     "--verbose",       "--input-format",
                     "stream-json",     "--permission-prompt-tool",
                     "stdio",           "--include-partial-messages"};

Args with(Args extra) {
  Args a = kFixed;
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

TEST(BuildArgs, Table) {
  struct Case {
    const char* name;
    spawnOpts o;
    Args want;
  };
  // Switches the GUI hint off before the row's own settings; otherwise its text would appear in
  // every expected list.
  auto opts = [](auto fill) {
    spawnOpts o;
    o.NoGUIHint = true;
    fill(o);
    return o;
  };
  Case cases[] = {
      {"model default", opts([](spawnOpts& o) { o.Model = "default"; }), with({})},
      {"model empty", opts([](spawnOpts&) {}), with({})},
      {"model set", opts([](spawnOpts& o) { o.Model = "opus"; }), with({"--model", "opus"})},
      {"resumeAt and fork without resume", opts([](spawnOpts& o) {
         // Neither option has a meaning without Resume, so the row expects the fixed arguments
         // alone.
         o.ResumeAt = "abcdef12";
         o.Fork = true;
       }),
       with({})},
      {"whitespace prompt and no hint", opts([](spawnOpts& o) { o.Prompt = " \n\t "; }), with({})},
      {"prompt alone", opts([](spawnOpts& o) { o.Prompt = "  be brief \n"; }),
       with({"--append-system-prompt", "be brief"})},
      {"all in order", opts([](spawnOpts& o) {
         // The values are set in the order in which their flags must appear. o.Args comes after
         // everything else.
         o.Model = "m";
         o.Mode = "plan";
         o.Effort = "high";
         o.Resume = "r";
         o.ResumeAt = "at";
         o.Fork = true;
         o.SessionID = "s";
         o.Args = {"--x", "y"};
       }),
       with({"--model", "m", "--permission-mode", "plan", "--effort", "high", "--resume", "r", "--resume-session-at",
             "at", "--fork-session", "--session-id", "s", "--x", "y"})},
  };
  for (const auto& c : cases) EXPECT_EQ(buildArgs(c.o), c.want) << c.name;
}

// Takes the hint from the function itself and spells out only its opening and one paragraph break,
// so the rest of the wording can change without touching the test.
TEST(SystemPrompt, HintAndPromptJoinWithABlankLine) {
  std::string hint = systemPromptAddition("", false);
  EXPECT_EQ(hint.rfind("You are running inside Hoxel, a GUI for coding agents.", 0), 0u);
  EXPECT_NE(hint.find("include its absolute path.\n\nIf you need the user"), std::string::npos);
  EXPECT_EQ(systemPromptAddition(" extra ", false), hint + "\n\nextra");
}

// Builds a server with a token header; the header shows up in the expected JSON of the row that
// uses it.
acp::McpServer http(std::string name, std::string url) {
  acp::McpServer s;
  s.type = "http";
  s.name = std::move(name);
  s.url = std::move(url);
  s.headers = {acp::HttpHeader{{}, "Authorization", "Bearer t"}};
  return s;
}

TEST(MCPArgs, Table) {
  // The type is left empty on purpose: the expected entry must still say "stdio".
  acp::McpServer stdio;
  stdio.name = "fs";
  stdio.command = "node";
  stdio.args = {"srv.js"};
  stdio.env = {acp::EnvVariable{{}, "K", "v"}};
  acp::McpServer odd;
  // A type that is neither stdio, http nor sse. It must leave no trace, neither in the
  // configuration nor as an allowed tool.
  odd.type = "ws";
  odd.name = "skipped";
  struct Case {
    const char* name;
    std::vector<acp::McpServer> servers;
    bool strict;
    Args want;
  } cases[] = {
      {"strict without servers", {}, true, {"--strict-mcp-config"}},
      {"nothing", {}, false, {}},
      {"same name twice: later entry, two patterns",
       {http("a", "http://one"), http("a", "http://two")},
       false,
       {"--mcp-config",
        R"({"mcpServers":{"a":{"type":"http","url":"http://two","headers":{"Authorization":"Bearer t"}}}})",
        "--allowedTools", "mcp__a", "--allowedTools", "mcp__a"}},
      {"stdio and an unknown kind",
       {stdio, odd},
       true,
       {"--mcp-config", R"({"mcpServers":{"fs":{"type":"stdio","command":"node","args":["srv.js"],"env":{"K":"v"}}}})",
        "--allowedTools", "mcp__fs", "--strict-mcp-config"}},
  };
  for (const auto& c : cases) EXPECT_EQ(clientMCPArgs(c.servers, c.strict), c.want) << c.name;
}

TEST(MCPArgs, PatternReplacesEachCharacterOnce) {
  // The dot, the blank and the two-byte "é" become one "_" each, which gives a_b__ after the
  // prefix.
  EXPECT_EQ(toolPattern("a.b é"), "mcp__a_b__");
  EXPECT_EQ(toolPattern("pelmar tools"), "mcp__pelmar_tools");
  EXPECT_EQ(toolPattern("ok_-9"), "mcp__ok_-9");
  // Two characters of three bytes each give two underscores, not six; the other two belong to the
  // "mcp__" prefix.
  EXPECT_EQ(toolPattern("日本"), "mcp____");
}

bool has(const Args& env, const std::string& kv) { return std::find(env.begin(), env.end(), kv) != env.end(); }
// Matches the name together with its "=", so a longer name that merely begins the same way is not
// counted.
int count(const Args& env, const std::string& name) {
  return static_cast<int>(
      std::count_if(env.begin(), env.end(), [&](const std::string& kv) { return kv.rfind(name + "=", 0) == 0; }));
}

TEST(ChildEnvFor, Table) {
  using pelmar::testkit::ScopedEnv;
  {
    ScopedEnv env(
        {{"CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS", "5"}, {"CLAUDECODE", "1"}, {"HOXEL_X", "1"}, {"BRENK_Y", "1"}});
    // The inherited timeout of 5 must survive, and exactly once: the default is not added beside
    // it.
    auto e = childEnvFor(spawnOpts{});
    EXPECT_TRUE(has(e, "CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=5"));
    EXPECT_EQ(count(e, "CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS"), 1);
    EXPECT_TRUE(has(e, "CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS=1"));
    // childEnvFor does not drop these names itself; the check covers what sysenv::ChildEnv filters
    // out. Counts cannot be negative, so a sum of zero means that each one is zero.
    EXPECT_EQ(count(e, "CLAUDECODE") + count(e, "HOXEL_X") + count(e, "BRENK_Y"), 0);
  }
  // An empty value and an unset variable must both lead to the default.
  for (std::optional<std::string> v : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS", v);
    EXPECT_TRUE(has(childEnvFor(spawnOpts{}), "CLAUDE_BYTE_STREAM_IDLE_TIMEOUT_MS=60000"));
  }
  {
    // Env wins over the fixed entries and the inherited ones, once per name.
    ScopedEnv env("SOME_VAR", "inherited");
    spawnOpts o;
    o.Env = {"CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS=0", "SOME_VAR=mine"};
    auto e = childEnvFor(o);
    // The value in o.Env replaces the fixed one, and the count below shows that no second entry of
    // the same name stays behind.
    EXPECT_TRUE(has(e, "CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS=0"));
    EXPECT_EQ(count(e, "CLAUDE_CODE_EMIT_SESSION_STATE_EVENTS"), 1);
    EXPECT_TRUE(has(e, "SOME_VAR=mine"));
    EXPECT_EQ(count(e, "SOME_VAR"), 1);
  }
}

// The second row holds every punctuation mark that passes unquoted. The others need quotes for
// being empty, for a blank, for a quote of their own and for a non-ASCII letter.
TEST(Login, ShellQuoteTable) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"claude", "claude"},
      {"/usr/bin/claude-2.1_x+y:z=~", "/usr/bin/claude-2.1_x+y:z=~"},
      {"", "''"},
      {"/my dir/claude", "'/my dir/claude'"},
      {"it's", "'it'\\''s'"},
      {"é", "'é'"},
  };
  // The input doubles as the label of a failing row.
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.want) << c.in;
}

TEST(Login, CommandAndError) {
  EXPECT_EQ(loginCommand("", {}), "claude auth login");
  EXPECT_EQ(loginCommand("/opt/my claude", {}), "'/opt/my claude' auth login");
  EXPECT_EQ(loginCommand("", {"X=1", "CLAUDE_CONFIG_DIR=/home/a/my cfg"}),
            "CLAUDE_CONFIG_DIR='/home/a/my cfg' claude auth login");
  EXPECT_EQ(loginCommand("c", {"CLAUDE_CONFIG_DIR=/a", "CLAUDE_CONFIG_DIR=/b"}),
            "CLAUDE_CONFIG_DIR=/b CLAUDE_CONFIG_DIR=/a c auth login");

  EXPECT_EQ(loginError("Invalid API key · Please run /login"), "Invalid API key");
  EXPECT_EQ(loginError("  Not logged in. Please run /login  "), "Not logged in.");
  // Text after the removed phrase is kept. The blanks on both sides of it stay too, hence two in a
  // row.
  EXPECT_EQ(loginError("a · Please run /login b"), "a  b");
  EXPECT_TRUE(authFailed("OAuth token has expired"));
  // A raw JSON error body must be recognised as well as a plain sentence.
  EXPECT_TRUE(authFailed("{\"type\":\"authentication_error\"}"));
  EXPECT_FALSE(authFailed("rate limited"));
}

TEST(ValidID, OnlyIdsThatCannotReadAsOptions) {
  EXPECT_TRUE(validID("0b1e6b2c-3f2a-4c1d-9e8f-123456789abc"));
  // Exactly 8 characters, the shortest id allowed, and in upper case.
  EXPECT_TRUE(validID("ABCDEF12"));
  EXPECT_FALSE(validID("--help-me"));
  // Made up only of permitted characters and long enough; the leading "-" alone rules it out.
  EXPECT_FALSE(validID("-0b1e6b2c"));
  EXPECT_FALSE(validID("abc"));
  EXPECT_FALSE(validID("0b1e6b2c x"));
  // One character above the limit of 64.
  EXPECT_FALSE(validID(std::string(65, 'a')));
}

}  // namespace
}  // namespace hoxel::claude
