// pelmar mcp against the running service: the commands through its settings
// routes, and the stdio bridge started by the MCP SDK's stdio client.
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/reader.h"
#include "cmd/pelmar/entry.h"
#include "lumbra/token.h"
#include "platform/process.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::cmd {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// What one in-process run of the program leaves behind: Main's return value and the text written
// to descriptors 1 and 2 meanwhile.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Each test gets its own data folder, environment changes and service. Members are destroyed in
// reverse order, so the service object goes first and the folder it works in goes last.
class MCPCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    // The lumbra address here must stay the same as in LumbraToken, which stores a token under it
    // and expects it in the failure text.
    dir.Write("config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
    for (const char* id : {"demo", "other"})
      dir.Write(
          std::string("backends/") + id + "/.velmont/project.json",
          base::Format(R"({"project_id":"%s","name":"%s","template":"","created_at":"2026-01-01T00:00:00Z"})", id, id));
    // The two projects keep their instructions under different file names, so the resource list in
    // Bridge shows which project answered.
    dir.Write("backends/demo/PELMAR.md", "# Demo\n");
    dir.Write("backends/demo/plugins/social/plugin.json", "{}");
    // Folder and file name together give the prompt name that Bridge expects: social and write-x
    // become social__write-x.
    dir.Write("backends/demo/plugins/social/tasks/write-x.md", "---\nname: Write X\n---\nWrite.\n");
    dir.Write("backends/other/VELMONT.md", "# Other\n");
    live.prepare(dir, env);
    // Values inherited from the shell would reach both the commands and the bridge's child
    // process. Bridge passes PELMAR_SERVER itself where it wants a server deployment.
    env.Set("PELMAR_SERVER", std::nullopt);
    env.Set("VELMONT_SERVER", std::nullopt);
    auto st = live.start(30s);
    // A fatal failure in SetUp keeps the test body from running, but TearDown is still called.
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void TearDown() override { live.stop(); }

  // Calls the program's Main in this process instead of starting a child, so the changes made
  // through env apply to it. For example, {"mcp", "list"} runs as pelmar mcp list.
  Outcome run(std::vector<std::string> args) {
    args.insert(args.begin(), "pelmar");
    testkit::OutputCapture out(1);
    testkit::OutputCapture err(2);
    int status = Main(args);
    return Outcome{status, out.Text(), err.Text()};
  }

  // The SDK's stdio client over `pelmar mcp stdio` with these arguments.
  bj::value bridge(const std::vector<std::string>& args, const bj::object& extraEnv) {
    // The arguments of the child: {"--project", "demo"} gives ["mcp", "stdio", "--project",
    // "demo"].
    bj::array a{"mcp", "stdio"};
    for (const std::string& s : args) a.push_back(bj::value(s));
    // The order matters: Bridge reads the answers by position in results, with tools at 0, prompts
    // at 1 and resources at 2.
    bj::array steps{bj::object{{"op", "tools"}}, bj::object{{"op", "prompts"}}, bj::object{{"op", "resources"}}};
    // The child sees the program's environment table (the service's data
    // folder and port), which popen's would not.
    platform::Command cmd("node", {testkit::InteropDir() + "/mcp-project-client.mjs", "stdio", PELMAR_PROGRAM,
                                   base::json::Write(a), base::json::Write(extraEnv), base::json::Write(steps)});
    // Only standard output is piped. With standard error inherited there is one stream to drain,
    // and the child cannot stall on a second pipe that nobody reads.
    cmd.out = platform::Stdio::kPipe;
    cmd.err = platform::Stdio::kInherit;
    std::string out;
    // When the start fails, out stays empty, the parse below fails and the expectation there
    // reports it.
    if (auto p = platform::RealLauncher().Start(cmd); p.ok()) {
      base::FdReader r(std::move((*p)->Stdout()));
      char buf[4096];
      // Reads to the end of the output before waiting for the exit: a child blocked on a full pipe
      // would not exit.
      for (;;) {
        auto n = r.Read(buf, sizeof buf);
        if (!n.ok() || *n == 0) break;
        out.append(buf, *n);
      }
      (void)(*p)->Wait(base::Context::WithTimeout(base::Context::Background(), 60s));
    }
    // Only the first line is parsed. Without a newline, find gives npos and substr takes the whole
    // text.
    auto v = base::json::Parse(out.substr(0, out.find('\n')));
    // An EXPECT, because fatal assertions need a function returning void. The caller gets a null
    // value instead, which is why the tests assert is_object() before they index into it.
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : bj::value();
  }

  testkit::TempDir dir;
  testkit::ScopedEnv env;
  app::LiveService live;
};

// The failure line of a command (the service logs on standard error too).
std::string markLine(const std::string& err) {
  // With "log\n  ✗ No MCP named nope\n" the mark is found at 4 and the result runs up to the next
  // newline. If that newline is absent, the length is larger than what remains and substr stops at
  // the end of the text.
  size_t at = err.find("  ✗ ");
  if (at == std::string::npos) return "";
  return err.substr(at, err.find('\n', at) - at);
}

// One service goes through empty, added, refused and removed, so each stage relies on the state
// left by the one before it.
TEST_F(MCPCommands, ListAddRemove) {
  Outcome r = run({"mcp", "list"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No MCP servers yet\n");

  const std::string peer = testkit::InteropDir() + "/mcp-hub-peer.mjs";
  r = run({"mcp", "add", "echo", "--", "node", peer, "stdio"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = base::Split(r.out, "\n");
  ASSERT_GE(lines.size(), 2u) << r.out;
  // Column widths and tool counts are left open, so the peer can gain tools without changing this
  // test.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^echo +stdio +connected +\d+/\d+ tools on$)"))) << r.out;
  EXPECT_EQ(lines[1],
            "  Connected. From the next message its tools are mcp__echo__<tool>; in local functions use "
            "ctx.mcp('echo', tool, args).");
  auto saved = base::json::Parse(base::ReadFile(dir.str("mcp.json")).value_or(""));
  ASSERT_TRUE(saved.ok());
  // Compares the whole object: an additional key in the saved entry would fail, while the order of
  // keys does not matter.
  EXPECT_EQ(saved->at("mcpServers").at("echo"),
            (bj::object{{"args", bj::array{bj::value(peer), "stdio"}}, {"command", "node"}}));

  // The definition is identical to the saved one, and the name alone is enough for a refusal
  // without --force.
  r = run({"mcp", "add", "echo", "--", "node", peer, "stdio"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(markLine(r.err),
            "  ✗ There's already an MCP named echo: add --force to replace it, or run pelmar mcp remove echo first");

  // Taken while echo is saved. Comparing the text after the loop shows that no refused command
  // altered the file, not even its formatting.
  const std::string before = base::ReadFile(dir.str("mcp.json")).value_or("");
  struct refused {
    std::vector<std::string> args;
    std::string line;
  };
  // An empty line, as for bad.name, means that some failure line must appear but its wording is
  // not checked.
  const std::vector<refused> cases = {
      {{"mcp", "add", "r", "https://a", "b"}, "  ✗ A remote MCP takes exactly one URL"},
      {{"mcp", "add", "h", "https://a.example/mcp", "-H", "nocolon"},
       "  ✗ --header must look like 'Name: value': nocolon"},
      {{"mcp", "add", "e", "-e", "NOEQUALS", "--", "node"}, "  ✗ --env must look like NAME=value: NOEQUALS"},
      {{"mcp", "add", "t", "-t", "ws", "https://a"}, "  ✗ --transport must be http / sse / stdio"},
      {{"mcp", "add", "bad.name", "https://a.example/mcp"}, ""},
      {{"mcp", "remove", "nope"}, "  ✗ No MCP named nope"},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(base::Join(c.args, " "));
    r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(markLine(r.err).empty()) << r.err;
    if (!c.line.empty()) {
      EXPECT_EQ(markLine(r.err), c.line);
    }
  }
  EXPECT_EQ(base::ReadFile(dir.str("mcp.json")).value_or(""), before);

  r = run({"mcp", "remove", "echo"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Removed echo\n");
  r = run({"mcp", "list"});
  EXPECT_EQ(r.out, "No MCP servers yet\n");
}

// pelmar lumbra token prints the current host's token, for LUMBRA_TOKEN_COMMAND.
TEST_F(MCPCommands, LumbraToken) {
  Outcome r = run({"lumbra", "token"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      markLine(r.err),
      "  ✗ Pelmar isn't connected to lumbra at http://127.0.0.1:9: connect it in Pelmar's Settings → Connections");
  // Stored directly by the test while the service keeps running, so the next command must pick it
  // up without a restart.
  ASSERT_TRUE(lumbra::StoreStaticToken("http://127.0.0.1:9", "pat-123").ok());
  r = run({"lumbra", "token"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "pat-123\n");
}

TEST_F(MCPCommands, Bridge) {
  bj::value got = bridge({"--project", "demo"}, {});
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got.at("server").at("name"), "pelmar");
  EXPECT_TRUE(base::HasPrefix(std::string(got.at("instructions").as_string()), "Tools for a Pelmar project")) << got;
  const bj::array& r = got.at("results").as_array();
  // Arrays compare element by element, so this fixes the order of the tools as well as their
  // names.
  EXPECT_EQ(r[0], (bj::array{"db_query", "db_aggregate", "list_functions", "run_function", "get_task"}));
  EXPECT_EQ(r[1], (bj::array{"social__write-x"}));
  EXPECT_EQ(r[2], (bj::array{"pelmar://project/PELMAR.md"}));

  // --project names the project on every request.
  got = bridge({"--project", "other"}, {});
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got.at("results").at(2), (bj::array{"pelmar://project/VELMONT.md"}));

  // A server deployment without a project: the reason on standard error and
  // in the instructions of an empty server, whose handshake succeeds.
  got = bridge({}, bj::object{{"PELMAR_SERVER", "http://127.0.0.1:9"}, {"PELMAR_SERVER_TOKEN", "pelmar_pat_x"}});
  ASSERT_TRUE(got.is_object());
  const std::string why =
      "pelmar mcp stdio: Unknown project: start it inside a project from pelmar clone, or pass --project";
  // Searched for as a part, since standard error may hold other output; the instructions below
  // must equal the text exactly.
  EXPECT_NE(std::string(got.at("stderr").as_string()).find(why), std::string::npos) << got;
  EXPECT_EQ(got.at("instructions"), bj::value(why));
  EXPECT_EQ(got.at("results").at(0), bj::array{});
}

}  // namespace
}  // namespace pelmar::cmd
