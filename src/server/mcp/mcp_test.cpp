// The MCP family on a test core: which server answers /_velmont/mcp, and the
// texts read from project files.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/store.h"
#include "auth/user.h"
#include "base/json.h"
#include "connect/fake.h"
#include "localfn/fake.h"
#include "mcphub/fake.h"
#include "server/handler_names.h"
#include "server/mcp/mcp.h"
#include "server/test_util.h"
#include "tasks/tasks.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::mcp {
namespace {

namespace bj = boost::json;
using testing::localRequest;
using testing::TestServer;

constexpr const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

class Family : public ::testing::Test {
 protected:
  Family()
      : ts_([](Registry& r) { registerMCP(r); }, {},
            [this](Services& sv) {
              sv.conns = store_;
              sv.mcp = hub_;
            }) {
    view_ = ts_.readyProject("demo");
    std::filesystem::create_directories(ts_.dir / "backends" / "demo");
  }

  http::Recorder post(const std::function<void(http::Request&)>& change) {
    auto r = localRequest("POST", "/_velmont/mcp", kInit);
    r.header.Set("Content-Type", "application/json");
    r.header.Set("Accept", "application/json, text/event-stream");
    r.header.Set("X-Pelmar", "1");
    r.header.Set("X-Pelmar-Project", "demo");
    if (change) change(r);
    return ts_.serve(r);
  }
  std::shared_ptr<connect::FakeStore> store_ = std::make_shared<connect::FakeStore>();
  std::shared_ptr<mcphub::FakeHub> hub_ = std::make_shared<mcphub::FakeHub>();
  TestServer ts_;
  Server view_;
};

// Only the service's own local clients reach the project server; everything
// else goes to the assistant's tool server, which (without an assistant's
// token) answers 401 "unauthorized".
TEST_F(Family, ProjectServerOrToolServer) {
  auto w = post(nullptr);
  ASSERT_EQ(w.code(), 200) << w.body();
  auto init = base::json::Parse(w.body());
  ASSERT_TRUE(init.ok());
  EXPECT_EQ(init->at("result").at("serverInfo").at("name"), "pelmar");
  EXPECT_TRUE(
      base::HasPrefix(std::string(init->at("result").at("instructions").as_string()), "Tools for a Pelmar project"));

  struct refused {
    const char* what;
    std::function<void(http::Request&)> change;
  };
  const std::vector<refused> cases = {
      {"no anti-forgery header", [](http::Request& r) { r.header.Del("X-Pelmar"); }},
      {"another origin", [](http::Request& r) { r.header.Set("Origin", "http://evil.example"); }},
      {"a bearer that is no access token", [](http::Request& r) { r.header.Set("Authorization", "Bearer foo"); }},
      {"an access token without a signed-in user",
       [](http::Request& r) { r.header.Set("Authorization", "Bearer pelmar_pat_0123456789"); }},
      {"the same in X-Pelmar-Token", [](http::Request& r) { r.header.Set("X-Pelmar-Token", "pelmar_pat_0123456789"); }},
      {"a project page host", [](http::Request& r) { r.host = "demo.localhost:7799"; }},
  };
  for (const refused& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = post(c.change);
    EXPECT_EQ(got.code(), 401);
    EXPECT_EQ(got.body(), "unauthorized\n");
  }
}

// With an access token and a signed-in user (a server deployment's access
// check puts one in), the project server answers, and its session stays with
// that token: another token naming the session finds none.
TEST_F(Family, SessionsStayWithTheirToken) {
  auto signedIn = [](const std::string& token) {
    return [token](http::Request& r) {
      r.header.Set("Authorization", "Bearer " + token);
      auth::User u;
      u.id = "u1";
      u.name = "Ann";
      u.role = "member";
      r.ctx = base::Context::WithValue(r.ctx, auth::kUserKey, u);
    };
  };
  auto w = post(signedIn("pelmar_pat_aaaaaaaaaaaa"));
  ASSERT_EQ(w.code(), 200) << w.body();
  const std::string sid = w.sentHeader().Get("Mcp-Session-Id");
  auto list = [&](const std::string& token) {
    auto r = localRequest("POST", "/_velmont/mcp", R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    r.header.Set("Content-Type", "application/json");
    r.header.Set("X-Pelmar-Project", "demo");
    r.header.Set("Mcp-Session-Id", sid);
    signedIn(token)(r);
    return ts_.serve(r);
  };
  EXPECT_EQ(list("pelmar_pat_aaaaaaaaaaaa").code(), 200);
  EXPECT_EQ(list("pelmar_pat_bbbbbbbbbbbb").code(), 404);
}

// A project that is not ready yet gets a session with the instructions only;
// they and every tool call say why there is no project.
TEST_F(Family, ProjectNotReadyOffersNothingAndSaysWhy) {
  TestServer bare([](Registry& r) { registerMCP(r); });
  auto post = [&](const std::string& body, const std::string& sid) {
    auto r = localRequest("POST", "/_velmont/mcp", body);
    r.header.Set("Content-Type", "application/json");
    r.header.Set("X-Pelmar", "1");
    r.header.Set("X-Pelmar-Project", "nope");
    if (!sid.empty()) r.header.Set("Mcp-Session-Id", sid);
    return bare.serve(r);
  };
  auto w = post(kInit, "");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto init = base::json::Parse(w.body());
  ASSERT_TRUE(init.ok()) << w.body();
  const std::string instructions(init->at("result").at("instructions").as_string());
  EXPECT_TRUE(base::HasPrefix(instructions, "Tools for a Pelmar project")) << instructions;
  EXPECT_NE(instructions.find("This session has no open project, so it offers no tools, prompts or resources: No "
                              "such project: nope (the data folder has no folder backends/nope/)."),
            std::string::npos)
      << instructions;
  auto sid = w.sentHeader().Get("Mcp-Session-Id");
  w = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", sid);
  EXPECT_EQ(w.body(), R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})");
  w = post(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run_function","arguments":{}}})", sid);
  EXPECT_NE(w.body().find("There's no tool \\\"run_function\\\" here: This session has no open project"),
            std::string::npos)
      << w.body();
}

TEST(Texts, FunctionDocs) {
  testkit::TempDir dir;
  struct row {
    const char* what;
    std::string source;
    std::string file;
    std::map<std::string, std::string> exports;
  };
  const std::string long1001(1001, 'd'), exact1000(1000, 'e');
  const std::vector<row> rows = {
      {"a one-line header is no file doc", "// Content tools.\n\nexport function a() {}\n", "", {}},
      {"a two-line header followed by an empty line",
       "// Content tools:\n// save and load.\n\nexport function a() {}\n",
       "Content tools:\nsave and load.",
       {}},
      {"a comment above an export documents it, not the file",
       "// Runs the thing.\n// Twice.\nexport async function run() {}\n",
       "",
       {{"run", "Runs the thing.\nTwice."}}},
      {"a block with two stars and starred lines",
       "/**\n * Saves a post.\n *   indented\n */\r\nexport const save = 1;\n",
       "",
       {{"save", "Saves a post.\n  indented"}}},
      {"export default and export lists document no export",
       "// a\n// b\nexport default function () {}\n// c\n// d\nexport { a }\n",
       "a\nb",
       {}},
      {"generators, let and one-line blocks",
       "/* Gen. */\nexport function* gen() {}\n// L\nexport let counter = 0;\n",
       "",
       {{"gen", "Gen."}, {"counter", "L"}}},
      {"1001 characters are cut to 1000 and …",
       "// " + long1001 + "\nexport function big() {}\n",
       "",
       {{"big", std::string(1000, 'd') + "…"}}},
      {"exactly 1000 stay whole", "// " + exact1000 + "\nexport function fit() {}\n", "", {{"fit", exact1000}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    dir.Write("f.ts", r.source);
    fnDoc d = fnDocs(dir.str("f.ts"));
    EXPECT_EQ(d.file, r.file);
    EXPECT_EQ(d.exports, r.exports);
  }
  EXPECT_TRUE(fnDocs(dir.str("missing.ts")).exports.empty());
}

TEST(Texts, SkillDescriptions) {
  struct row {
    const char* what;
    std::string text;
    std::string description;
  };
  const std::vector<row> rows = {
      {"double quotes with an escape", "---\nname: a\ndescription: \"Line one\\nline two\"\n---\nbody",
       "Line one\nline two"},
      {"single quotes with a doubled quote", "---\r\ndescription: 'it''s'\r\n---\r\n", "it's"},
      {"an invalid escape keeps the raw value", "---\ndescription: \"a\\qb\"\n---\n", "\"a\\qb\""},
      {"plain", "---\ndescription:   plain words  \n---\n", "plain words"},
      {"a blank line first is no front matter", "\n---\ndescription: x\n---\n", ""},
      {"no closing line: the whole rest", "---\ndescription: open", "open"},
      {"no description", "---\nname: x\n---\n", ""},
  };
  testkit::TempDir dir;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    dir.Write("SKILL.md", r.text);
    EXPECT_EQ(skillDescription(dir.str("SKILL.md")), r.description);
  }
  EXPECT_EQ(skillDescription(dir.str("none.md")), "");
  EXPECT_EQ(unquoteYAML("\""), "\"");
}

TEST(Texts, TaskForOutsideAgents) {
  testing::useEnglish();
  tasks::Task t;
  t.Name = "Write X";
  t.Body = "Step 1.";
  std::string text = taskForOutsideAgent(t, "  ");
  EXPECT_TRUE(base::HasPrefix(text, "Do the Pelmar project task \"Write X\".\n\n")) << text;
  EXPECT_NE(text.find("No input was given this time.\n\n---\n\nStep 1."), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(text, "Step 1."));
  t.Prompt = "Be short.";
  t.PromptFile = "user/prompts/write-x.md";
  text = taskForOutsideAgent(t, " {\"n\":1} ");
  EXPECT_NE(text.find("Input for this run: {\"n\":1}\n\n"), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(text, "Step 1.\n\n---\n\n## How to write (user/prompts/write-x.md)\n\nBe short."))
      << text;
}

// A server deployment: an outside agent with an access token reaches the
// project server with its account's role, and nothing without one.
TEST(ServerDeployment, AnOutsideAgentWorksWithinItsAccountsRole) {
  auto functions = std::make_shared<localfn::FakeRuntime>();
  functions->listed = {"a.ro"};
  functions->result = localfn::Value("ran");
  TestServer ts([](Registry& r) { registerMCP(r); }, [](config::Config& cfg) { cfg.Server = true; },
                [&](Services& sv) { sv.functions = functions; });
  ASSERT_TRUE(ts.s.CorePtr());
  ts.readyProject("demo");
  pelmar::accounts::Store& store = *accountsOf(ts.s);
  ASSERT_TRUE(store.Setup("root", "correct horse").ok());
  auto invite = store.CreateInvite("viewer", "");
  ASSERT_TRUE(invite.ok());
  auto viewer = store.AcceptInvite(*invite, "vic", "correct horse");
  ASSERT_TRUE(viewer.ok());
  auto token = store.CreateToken(viewer->user.id, "agent", std::chrono::seconds(0));
  ASSERT_TRUE(token.ok());

  auto post = [&](const std::string& body, const std::string& sid, const std::string& bearer) {
    auto r = localRequest("POST", "/_velmont/mcp", body);
    r.header.Set("Content-Type", "application/json");
    r.header.Set("Accept", "application/json, text/event-stream");
    r.header.Set("X-Pelmar-Project", "demo");
    if (!bearer.empty()) r.header.Set("Authorization", "Bearer " + bearer);
    if (!sid.empty()) r.header.Set("Mcp-Session-Id", sid);
    return ts.serve(r);
  };
  auto init = post(kInit, "", token->text);
  ASSERT_EQ(init.code(), 200) << init.body();
  const std::string sid = init.sentHeader().Get("Mcp-Session-Id");
  auto list = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", sid, token->text);
  ASSERT_EQ(list.code(), 200) << list.body();
  EXPECT_NE(list.body().find("\"run_function\""), std::string::npos) << list.body();

  auto call = [&](const std::string& fn) {
    return post(
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run_function","arguments":{"name":")" + fn +
            "\"}}}",
        sid, token->text);
  };
  auto refused = call("a.f");
  EXPECT_NE(refused.body().find("Read-only accounts can only run functions declared readonly: a.f isn't"),
            std::string::npos)
      << refused.body();
  auto ran = call("a.ro");
  EXPECT_NE(ran.body().find("ran"), std::string::npos) << ran.body();
  {
    std::lock_guard<std::mutex> lock(functions->mu);
    ASSERT_EQ(functions->calls.size(), 1u);
    EXPECT_EQ(functions->calls[0].name, "a.ro");
  }

  // Without a token nothing answers; a deleted account's token is refused.
  EXPECT_EQ(post(kInit, "", "").code(), 401);
  ASSERT_TRUE(store.Delete(viewer->user.id).ok());
  auto gone = post(kInit, "", token->text);
  EXPECT_EQ(gone.code(), 401);
  EXPECT_EQ(gone.body(), "unauthorized\n");
}

}  // namespace
}  // namespace pelmar::server::mcp
