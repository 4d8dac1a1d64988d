// The project MCP server and the MCP settings routes of the running service,
// as outside agents and the settings page reach them: the MCP SDK's own
// client over Streamable HTTP, the real function runtime, tasks and hub.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/service_fixture.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "httpc/client.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// Runs a shell command and gives its standard output.
std::string runCommand(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class ProjectMCP : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    dir.Write("config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
    dir.Write("backends/demo/.velmont/project.json",
              R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    dir.Write("backends/demo/PELMAR.md", "# Demo\n");
    dir.Write("backends/demo/INSTRUCTIONS.md", "Always short.\n");
    dir.Write("backends/demo/skills/a/SKILL.md",
              "---\nname: a\ndescription: \"First line\\nsecond line\"\n---\nSkill A\n");
    dir.Write("backends/demo/plugins/social/plugin.json", "{}");
    dir.Write("backends/demo/plugins/social/tasks/write-x.md",
              "---\nname: Write X\ndescription: A post for X\n---\nWrite the post.\n");
    dir.Write("backends/demo/plugins/social/skills/b/SKILL.md", "Skill B\n");
    dir.Write("backends/demo/local/content.ts",
              "// Content helpers.\n// One file of them.\n\n"
              "// Gives back what it was given.\n"
              "export function echo(input: any) { return input; }\n"
              "export function wait(input: any) { const end = Date.now() + input.ms; while (Date.now() < end) {} "
              "return 'done'; }\n"
              "export function spin() { for (;;) {} }\n");
    live.prepare(dir, env);
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    url = "http://127.0.0.1:" + std::to_string(live.port) + "/_velmont/mcp";
  }
  void TearDown() override { live.stop(); }

  // The SDK client's report of the steps (see mcp-project-client.mjs).
  bj::value client(const bj::object& headers, const bj::array& steps) {
    std::string cmd = "node " + shellQuoted(testkit::InteropDir() + "/mcp-project-client.mjs") + " http " +
                      shellQuoted(url) + " " + shellQuoted(base::json::Write(headers)) + " " +
                      shellQuoted(base::json::Write(steps));
    std::string out = runCommand(cmd);
    auto v = base::json::Parse(out);
    EXPECT_TRUE(v.ok()) << out;
    return v.ok() ? *v : bj::value();
  }
  bj::value client(const bj::array& steps) { return client(bj::object{{"X-Pelmar", "1"}}, steps); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return live.call(method, path, body, "", kWait);
  }

  testkit::TempDir dir;
  testkit::ScopedEnv env;
  LiveService live;
  std::string url;
};

TEST_F(ProjectMCP, WhatASessionOffers) {
  auto got = client(
      bj::array{bj::object{{"op", "tools"}}, bj::object{{"op", "listPrompts"}}, bj::object{{"op", "listResources"}}});
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got.at("server").at("name"), "pelmar");
  const std::string instructions(got.at("instructions").as_string());
  EXPECT_TRUE(base::HasPrefix(instructions, "Tools for a Pelmar project")) << instructions;
  const bj::array& r = got.at("results").as_array();
  EXPECT_EQ(r[0], (bj::array{"db_query", "db_aggregate", "list_functions", "run_function", "get_task"}));
  EXPECT_EQ(r[1], (bj::array{bj::object{
                      {"name", "social__write-x"},
                      {"title", "Write X"},
                      {"description", "A post for X"},
                      {"arguments", bj::array{bj::object{{"name", "input"},
                                                         {"description",
                                                          "Input for this run (the task lists its parameters; JSON or "
                                                          "plain words), optional"},
                                                         {"required", false}}}}}}))
      << r[1];
  const bj::array& resources = r[2].as_array();
  ASSERT_EQ(resources.size(), 4u) << r[2];
  const std::vector<std::string> uris = {"pelmar://project/PELMAR.md", "pelmar://project/INSTRUCTIONS.md",
                                         "pelmar://project/skills/a/SKILL.md",
                                         "pelmar://project/plugins/social/skills/b/SKILL.md"};
  for (size_t i = 0; i < uris.size(); ++i) {
    EXPECT_EQ(resources[i].at("uri"), bj::value(uris[i]));
    EXPECT_EQ(resources[i].at("mimeType"), "text/markdown");
  }
  EXPECT_EQ(resources[0].at("name"), "Project notes");
  EXPECT_EQ(resources[1].at("name"), "User's instructions");
  EXPECT_EQ(resources[2].at("name"), "skill: a");
  EXPECT_EQ(resources[2].at("description"), "First line\nsecond line");
  EXPECT_EQ(resources[3].at("name"), "skill: social/b");
  EXPECT_EQ(resources[3].at("description"), "");
}

// Everything else gets the assistant's tool server, which refuses it.
TEST_F(ProjectMCP, OthersReachTheToolServer) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Origin", "http://evil.example"},
      {"Authorization", "Bearer foo"},
      {"Authorization", "Bearer pelmar_pat_0123456789"},
      {"Host", "demo.localhost:" + std::to_string(live.port)},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name + ": " + value);
    httpc::Request req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    if (!name.empty()) {
      req.header.Set("X-Pelmar", "1");
      req.header.Set(name, value);
    }
    req.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
    auto r = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, "unauthorized\n");
  }
}

TEST_F(ProjectMCP, Functions) {
  testkit::LogCapture log;
  auto got = client(bj::array{
      bj::object{{"op", "call"}, {"name", "list_functions"}, {"arguments", bj::object{{"file", "content"}}}},
      bj::object{{"op", "call"}, {"name", "list_functions"}, {"arguments", bj::object{{"file", "local/content.ts"}}}},
      bj::object{{"op", "call"}, {"name", "list_functions"}, {"arguments", bj::object{{"file", "nothing"}}}},
      bj::object{{"op", "call"}, {"name", "run_function"}, {"arguments", bj::object{}}},
      bj::object{{"op", "call"},
                 {"name", "run_function"},
                 {"arguments", bj::object{{"name", "content.echo"}, {"input", bj::object{{"a", 1}}}}}},
      bj::object{{"op", "call"},
                 {"name", "run_function"},
                 {"arguments", bj::object{{"name", "content.wait"}, {"input", bj::object{{"ms", 2500}}}}}},
      bj::object{{"op", "cancel"},
                 {"name", "run_function"},
                 {"arguments", bj::object{{"name", "content.spin"}}},
                 {"after", 1500}},
  });
  ASSERT_TRUE(got.is_object());
  const bj::array& r = got.at("results").as_array();
  ASSERT_EQ(r.size(), 7u);
  auto text = [&](size_t i) { return std::string(r[i].at("content").at(0).at("text").as_string()); };
  const std::string group =
      R"({"files":[{"file":"local/content.ts","doc":"Content helpers.\nOne file of them.","functions":[)"
      R"({"name":"content.echo","doc":"Gives back what it was given."},{"name":"content.spin"},{"name":"content.wait"}]}]})";
  EXPECT_EQ(text(0), group);
  EXPECT_EQ(text(1), group);
  EXPECT_EQ(text(2), R"({"files":[]})");
  EXPECT_EQ(r[3].at("isError"), true);
  EXPECT_EQ(text(3), "name is required (e.g. content.context)");
  EXPECT_EQ(text(4), R"({"a":1})");
  // A call longer than the stream's threshold comes back the same way.
  EXPECT_EQ(text(5), R"("done")");
  EXPECT_NE(r[6].as_object().find("error"), r[6].as_object().end()) << r[6];
  EXPECT_TRUE(testkit::Eventually(
      [&] { return log.text().find("本机函数 content.spin 失败（对外 MCP，") != std::string::npos; }, kWait))
      << log.text();
  EXPECT_NE(log.text().find("本机函数 content.echo 完成（对外 MCP，"), std::string::npos) << log.text();
}

TEST_F(ProjectMCP, TasksAndResources) {
  auto got = client(bj::array{
      bj::object{{"op", "call"}, {"name", "get_task"}, {"arguments", bj::object{}}},
      bj::object{{"op", "call"},
                 {"name", "get_task"},
                 {"arguments", bj::object{{"name", "social__write-x"}, {"input", "  "}}}},
      bj::object{{"op", "call"}, {"name", "get_task"}, {"arguments", bj::object{{"name", "nope"}}}},
      bj::object{{"op", "prompt"}, {"name", "social__write-x"}, {"arguments", bj::object{{"input", "two posts"}}}},
      bj::object{{"op", "read"}, {"uri", "pelmar://project/skills/a/SKILL.md"}},
      bj::object{{"op", "remove"}, {"path", dir.str("backends/demo/INSTRUCTIONS.md")}},
      bj::object{{"op", "read"}, {"uri", "pelmar://project/INSTRUCTIONS.md"}},
  });
  ASSERT_TRUE(got.is_object());
  const bj::array& r = got.at("results").as_array();
  ASSERT_EQ(r.size(), 7u);
  auto text = [&](size_t i) { return std::string(r[i].at("content").at(0).at("text").as_string()); };
  EXPECT_EQ(text(0), R"({"tasks":[{"name":"social__write-x","title":"Write X","description":"A post for X"}]})");
  EXPECT_TRUE(base::HasPrefix(text(1), "Do the Pelmar project task \"Write X\".")) << text(1);
  EXPECT_NE(text(1).find("No input was given this time."), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(text(1), "---\n\nWrite the post.")) << text(1);
  EXPECT_EQ(r[2].at("isError"), true);
  EXPECT_TRUE(base::HasPrefix(text(2), "No such task in the project: ")) << text(2);
  EXPECT_EQ(r[3].at("description"), "A post for X");
  EXPECT_EQ(r[3].at("messages").at(0).at("role"), "user");
  EXPECT_NE(
      std::string(r[3].at("messages").at(0).at("content").at("text").as_string()).find("Input for this run: two posts"),
      std::string::npos);
  EXPECT_EQ(r[4].at("contents").at(0).at("text"),
            "---\nname: a\ndescription: \"First line\\nsecond line\"\n---\nSkill A\n");
  EXPECT_EQ(r[6].at("code"), -32602) << r[6];
  EXPECT_NE(std::string(r[6].at("error").as_string()).find("Resource not found"), std::string::npos) << r[6];
  EXPECT_EQ(r[6].at("data"), (bj::object{{"uri", "pelmar://project/INSTRUCTIONS.md"}}));
}

TEST_F(ProjectMCP, SettingsRoutes) {
  auto got = call("GET", "settings/mcp");
  ASSERT_EQ(got.status, 200) << got.text;
  const bj::object& o = got.body.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"config", "file", "servers", "external"}));
  EXPECT_EQ(o.at("file"), bj::value(dir.str("mcp.json")));
  EXPECT_EQ(o.at("servers"), bj::array{});
  EXPECT_EQ(o.at("external").at("project"), "demo");
  EXPECT_EQ(o.at("external").at("dir"), bj::value(dir.str()));
  EXPECT_EQ(o.at("external").at("port"), live.port);
  const std::string defaultText(o.at("config").as_string());
  EXPECT_FALSE(defaultText.empty());

  struct refused {
    const char* method;
    const char* path;
    std::string body;
    std::string error;
  };
  const std::vector<refused> cases = {
      {"PUT", "settings/mcp", R"({"config":"{\"mcpServers\":{\"a.b\":{\"command\":\"x\"}}}"})", ""},
      {"PUT", "settings/mcp", R"({"config":")" + std::string(270000, ' ') + R"("})",
       "The request body isn't valid JSON"},
      {"POST", "settings/mcp/tool", R"({"name":"x","tools":[],"enabled":true})",
       "name, tools and enabled are required"},
      {"POST", "settings/mcp/tool", "[]", "name, tools and enabled are required"},
      {"POST", "settings/mcp/reconnect", "", "No server named "},
      {"POST", "settings/mcp/logout?name=nope", "", ""},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 400) << r.text;
    ASSERT_TRUE(r.body.is_object()) << r.text;
    if (!c.error.empty()) {
      EXPECT_TRUE(base::HasPrefix(std::string(r.body.at("error").as_string()), c.error)) << r.text;
    }
  }
  // Nothing refused was written.
  EXPECT_FALSE(std::filesystem::exists(dir.str("mcp.json")));
  EXPECT_EQ(call("GET", "settings/mcp").body.at("config"), bj::value(defaultText));

  // A return page of an MCP sign-in the hub has no record of.
  httpc::Request req;
  req.method = "GET";
  req.url = "http://127.0.0.1:" + std::to_string(live.port) + "/_velmont/oauth/callback?state=unknown&code=x";
  auto page = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<title>This authorization link has expired</title>"), std::string::npos) << page->body;
  EXPECT_NE(page->body.find(R"(href="/_velmont/settings#mcp")"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::app
