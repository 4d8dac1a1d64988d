/*
 * Runs a family's tool server on a loopback port and talks to it as its clients do: with raw HTTP
 * posts, the agent library's MCP client, the MCP SDK under node, and a fake command-line agent.
 * The fixture forks assistants `a` and `b` from one root and gives them different tools, so a
 * wrong answer shows which member a token reached. The tests cover token checks, session
 * ownership, the conversion of tools and results, and browser sessions with tokens of their own.
 */
#include "assistant/toolserver.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "agenttool/tool.h"
#include "assistant/test_fixture.h"
#include "base/json.h"
#include "base/json_write.h"
#include "hoxel/mcp/transport.h"
#include "httpc/client.h"
#include "localcmd/localcmd.h"
#include "localfn/localfn.h"
#include "mcpserver/test_serve.h"
#include "testkit/env.h"
#include "testkit/need.h"

namespace pelmar::assistant {
namespace {

namespace bj = boost::json;

// A tool that returns `content` on every call, or, when `fail` is not empty, an error with that
// message. Run holds copies of both, since it is called long after this function has returned.
std::shared_ptr<const agenttool::Tool> tool(const std::string& name, const std::string& schema,
                                            std::vector<agenttool::Content> content, std::string fail = "") {
  auto t = std::make_shared<agenttool::Tool>();
  t->Name = name;
  t->Description = name + " tool";
  t->Schema = base::json::Parse(schema)->as_object();
  t->Run = [content, fail](const base::Context&, const agenttool::Call&) -> base::Result<agenttool::Result> {
    if (!fail.empty()) return base::Invalid(fail);
    return agenttool::Result{content};
  };
  return t;
}

agenttool::Content text(std::string s) { return {std::move(s), false, "", ""}; }
agenttool::Content image(std::string b64) { return {"", true, std::move(b64), "image/png"}; }

// Project A's and project B's assistants behind one tool server on loopback.
class ToolServer : public AssistantFixture {
 protected:
  // Both forks come from the same root, so the root's handler serves all three assistants. The
  // tools of `a` are picked for the conversion tests: a schema without a type, one with a type, a
  // tool with no result, and a result that mixes text with an image that does not decode.
  void SetUp() override {
    AssistantFixture::SetUp();
    rootA = root();
    a = std::static_pointer_cast<Assistant>(rootA->Fork("a", dir.str("a")));
    b = std::static_pointer_cast<Assistant>(rootA->Fork("b", dir.str("b")));
    a->SetTools({tool("a_tool", R"({"properties":{}})", {text("a")}),
                 tool("typed", R"({"type":"object","properties":{"x":{"type":"string"}}})", {text("t")}),
                 tool("empty", R"({})", {}), tool("mixed", R"({})", {text("rows"), image("not base64!")})});
    b->SetTools({tool("b_tool", R"({})", {text("b")})});
    srv = std::make_unique<mcpserver::LoopbackServer>(rootA->MCPHandler());
  }
  // The server stops here, while the assistants it serves still exist.
  void TearDown() override { srv.reset(); }

  // A fake claude on PATH playing the scenario, for the environment of a
  // test; the assistant's tool server is where its sessions connect.
  testkit::ScopedEnv::Vars fakeClaude(const std::string& scenario) {
    // Call it once per test: create_symlink throws when the link already exists.
    std::string bin = dir.str("bin");
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(FAKE_CHILD, bin + "/claude");
    dir.Write("scenario.json", scenario);
    localcmd::ResetForTest();
    a->SetMCPURL(srv->URL("/_velmont/mcp"));
    // The fake's folder comes first in PATH, so it is found before a real claude, while the rest
    // of PATH stays usable for other programs.
    return {{"PATH", bin + ":" + base::Getenv("PATH")},
            {"FAKE_LOG", dir.str("fake.jsonl")},
            {"FAKE_SCENARIO", dir.str("scenario.json")}};
  }
  // A model on a provider's API as the active one.
  static void apiModel(config::Settings& set) {
    // The names have to agree: the model's Provider is the provider's "p1", and Active is the
    // model's ID "m1".
    set.Providers = {{"p1", "P", "openai-completions", "http://127.0.0.1:9/v1", "sk-1", ""}};
    set.Models = {config::LLM{}};
    set.Models[0].ID = "m1";
    set.Models[0].Provider = "p1";
    set.Models[0].Model = "gpt-x";
    set.Active = "m1";
  }

  // `auth` is the whole Authorization value, not just the token, so that a test can send a
  // malformed one; when it is empty the header is left out.
  httpc::Response post(const std::string& auth, const std::string& body, const std::string& sid = "") {
    httpc::Request req;
    req.method = "POST";
    req.url = srv->URL("/_velmont/mcp");
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    if (!auth.empty()) req.header.Set("Authorization", auth);
    if (!sid.empty()) req.header.Set("Mcp-Session-Id", sid);
    req.body = body;
    auto r = httpc::Client().Do(ctx, req);
    EXPECT_TRUE(r.ok());
    // After a transport failure the caller gets a default response, so its own checks run and fail
    // instead of reading a missing value.
    return r.ok() ? *r : httpc::Response{};
  }

  // A session of the agent library's own client with that token.
  std::shared_ptr<hoxel::mcp::mcpConn> session(const std::string& token) {
    // The session begins with the initialize call below, so it keeps the tools its member has at
    // that moment. The caller closes the connection.
    auto conn =
        hoxel::mcp::newHTTP({srv->URL("/_velmont/mcp?ask=0"), {{"Authorization", "Bearer " + token}}, {}, {}, {}, {}});
    auto init = conn->call(ctx, "initialize",
                           bj::object{{"protocolVersion", "2025-06-18"},
                                      {"capabilities", bj::object{}},
                                      {"clientInfo", bj::object{{"name", "t"}, {"version", "1"}}}});
    EXPECT_TRUE(init.ok()) << (init.ok() ? "" : init.error().Message());
    return conn;
  }
  std::vector<std::string> toolNames(hoxel::mcp::mcpConn& c) {
    std::vector<std::string> out;
    auto r = c.call(ctx, "tools/list", bj::object{});
    EXPECT_TRUE(r.ok());
    if (r.ok())
      for (auto& t : r->at("tools").as_array()) out.push_back(std::string(t.at("name").as_string()));
    return out;
  }
  bj::value call(hoxel::mcp::mcpConn& c, const std::string& name, bj::value args = bj::object{}) {
    bj::object p{{"name", name}};
    // A null `args` leaves "arguments" out of the request, which is a different case from the
    // default empty object.
    if (!args.is_null()) p["arguments"] = args;
    auto r = c.call(ctx, "tools/call", p);
    // A failing tool passes this check too: its error comes back as an ordinary result with
    // "isError" set. Only a refused request, such as one for an unknown tool, is an error here.
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return r.ok() ? *r : bj::value();
  }

  // Keeps requests to the loopback server from going through a proxy set in the environment.
  testkit::ScopedEnv noProxy{"NO_PROXY", "127.0.0.1"};
  std::shared_ptr<Assistant> rootA, a, b;
  std::unique_ptr<mcpserver::LoopbackServer> srv;
};

const char kInit[] = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";

TEST_F(ToolServer, BearerTokens) {
  struct Case {
    std::string auth;
    int status;
  };
  // The prefix counts only when written exactly "Bearer " with one space: a lower-case scheme or a
  // second space is refused, while a bare token with no scheme is taken as it is. The token cut by
  // one character shows that a partial match is not enough.
  const Case cases[] = {
      {"Bearer 00", 401},
      {"", 401},
      {"bearer " + a->mcpToken(), 401},  // the whole value is then the token
      {"Bearer  " + a->mcpToken(), 401},
      {"Bearer " + a->mcpToken().substr(1), 401},
      {a->mcpToken(), 200},
      {"Bearer " + a->mcpToken(), 200},
      {"Bearer " + rootA->mcpToken(), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.auth);
    auto r = post(c.auth, kInit);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 401) {
      // The handler passes "unauthorized"; http::Error adds the line feed.
      EXPECT_EQ(r.body, "unauthorized\n");
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // A session begun with one token is no other token's.
  auto first = post("Bearer " + a->mcpToken(), kInit);
  std::string sid = first.header.Get("Mcp-Session-Id");
  ASSERT_FALSE(sid.empty());
  // The answer is 404 and not 401 because b's token is valid and passes the handler's check; the
  // server then finds that the session's owner is another token.
  EXPECT_EQ(post("Bearer " + b->mcpToken(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", sid).status, 404);
  // The owner still gets through, so the 404 above came from the token and not from a lost
  // session.
  EXPECT_EQ(post("Bearer " + a->mcpToken(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", sid).status, 200);

  // Every member's handler is the family's one server: the session is known there too.
  http::Request r = http::NewRequest("POST", "/_velmont/mcp", R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  r.header.Set("Content-Type", "application/json");
  r.header.Set("Authorization", "Bearer " + a->mcpToken());
  r.header.Set("Mcp-Session-Id", sid);
  http::Recorder w;
  // This call skips the socket and uses b's handler with a's token: the member is chosen by the
  // request, not by the assistant that handed out the handler.
  b->MCPHandler()(w, r);
  EXPECT_EQ(w.code(), 200) << w.body();
}

TEST_F(ToolServer, ProjectsSeeTheirOwnToolsConverted) {
  auto ca = session(a->mcpToken());
  auto cb = session(b->mcpToken());
  // Tools are listed in the order given to SetTools.
  EXPECT_EQ(toolNames(*ca), (std::vector<std::string>{"a_tool", "typed", "empty", "mixed"}));
  EXPECT_EQ(toolNames(*cb), (std::vector<std::string>{"b_tool"}));

  auto list = ca->call(ctx, "tools/list", bj::object{});
  ASSERT_TRUE(list.ok());
  // The tool's schema was {"properties":{}}; the conversion appended "type":"object". The next
  // check shows that a schema with a type passes unchanged, its key order included.
  EXPECT_EQ(base::json::Write(list->at("tools").at(0)),
            R"({"name":"a_tool","description":"a_tool tool","inputSchema":{"properties":{},"type":"object"}})");
  EXPECT_EQ(base::json::Write(list->at("tools").at(1).at("inputSchema")),
            R"({"type":"object","properties":{"x":{"type":"string"}}})");

  // A result without content is answered with the text "ok".
  EXPECT_EQ(base::json::Write(call(*ca, "empty")), R"({"content":[{"type":"text","text":"ok"}]})");
  // The image's data does not decode, so that item is dropped and the text beside it stays.
  EXPECT_EQ(base::json::Write(call(*ca, "mixed")), R"({"content":[{"type":"text","text":"rows"}]})");
  // B's tool is not A's to call.
  EXPECT_FALSE(ca->call(ctx, "tools/call", bj::object{{"name", "b_tool"}}).ok());
  ca->close();
  cb->close();
}

TEST_F(ToolServer, CallsAnswerToolResults) {
  std::vector<std::string> ids;
  // Built by hand because tool() ignores its call, while this one records the call's ID and echoes
  // its arguments.
  auto idTool = std::make_shared<agenttool::Tool>();
  idTool->Name = "ids";
  idTool->Run = [&ids](const base::Context&, const agenttool::Call& c) -> base::Result<agenttool::Result> {
    ids.push_back(c.ID);
    return agenttool::Result{{text(base::json::Write(c.Args))}};
  };
  // Of the three images, "QQ=A" has a fill character inside the data and is dropped, and "QQ=\n="
  // loses its line break and comes back as "QQ==", so two images are expected.
  b->SetTools({idTool, tool("fails", "{}", {}, "the table is gone"),
               tool("pic", "{}", {image("iVBORw0KGgo="), image("QQ=A"), image("QQ=\n=")})});
  auto c = session(b->mcpToken());
  struct Case {
    const char* name;
    std::string tool;
    bj::value args;
    std::string want;
  };
  // Three cases name "ids", but the array is refused before the tool runs, so only two IDs are
  // recorded.
  const Case cases[] = {
      {"arguments reach the tool", "ids", bj::object{{"q", 1}}, R"({"content":[{"type":"text","text":"{\"q\":1}"}]})"},
      {"no arguments are an empty map", "ids", nullptr, R"({"content":[{"type":"text","text":"{}"}]})"},
      {"arguments that are no object", "ids", bj::array{1},
       R"({"content":[{"type":"text","text":"invalid arguments: the arguments must be a JSON object, not array"}],"isError":true})"},
      {"a tool error", "fails", bj::object{},
       R"({"content":[{"type":"text","text":"the table is gone"}],"isError":true})"},
      {"images decode, also across line breaks; fill inside the data does not", "pic", bj::object{},
       R"({"content":[{"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"},)"
       R"({"type":"image","data":"QQ==","mimeType":"image/png"}]})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(base::json::Write(call(*c, k.tool, k.args)), k.want);
  }
  // Call ids are a counter, unique, and tell nothing of the process's memory.
  ASSERT_EQ(ids.size(), 2u);
  std::regex shape("^mcp-0x[0-9a-f]{1,8}$");
  for (auto& id : ids) EXPECT_TRUE(std::regex_match(id, shape)) << id;
  EXPECT_NE(ids[0], ids[1]);
  c->close();
}

TEST_F(ToolServer, SessionsKeepTheirToolsAndGoneProjectsLoseTheirToken) {
  auto before = session(a->mcpToken());
  a->SetTools({tool("fresh", "{}", {})});
  auto after = session(a->mcpToken());
  // `before` is asked only after the change and still lists the four tools from SetUp.
  EXPECT_EQ(toolNames(*before).size(), 4u);
  EXPECT_EQ(toolNames(*after), (std::vector<std::string>{"fresh"}));

  // Copied now, because `b` is gone when the token is tried again.
  std::string token = b->mcpToken();
  // The token works first, so the 401 below can only come from dropping the assistant.
  EXPECT_EQ(post("Bearer " + token, kInit).status, 200);
  // This has to release the last strong reference: if the family or the server held one, the
  // member would live on and its token would still be accepted.
  b.reset();  // the project was closed and its assistant dropped
  EXPECT_EQ(post("Bearer " + token, kInit).status, 401);
  before->close();
  after->close();
}

// The MCP SDK's own client, as an outside peer, passes the same checks.
TEST_F(ToolServer, SDKClient) {
  std::string dirI = INTEROP_DIR;
  bool haveNode = std::system("node --version >/dev/null 2>&1") == 0;
  bool haveSDK = std::ifstream(dirI + "/node_modules/@modelcontextprotocol/sdk/package.json").good();
  PELMAR_NEED_PART(haveNode && haveSDK ? "" : "node or the MCP SDK is missing (tools/install-deps.sh installs them)");
  // Standard error is merged into the output, so a failure prints the script's own message; a
  // stray warning also breaks the exact "ok" comparison below.
  std::string cmd =
      "node '" + dirI + "/mcp-sdk-client.mjs' '" + srv->URL("/_velmont/mcp") + "' '" + a->mcpToken() + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output was read to its end first, so the script cannot be stuck on a full pipe while
  // pclose waits for it. The result is 0 only after a normal exit with code 0.
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

// A function run's browser session on the active model's command-line agent:
// the agent reaches the run's tools through the tool server with the
// session's own token, which stops working once the session is closed.
TEST_F(ToolServer, BrowserSessionsOfTheActiveAgent) {
  testkit::ScopedEnv env(fakeClaude(R"({"browser":{"calls":[{"name":"read","args":{"what":"price"}}]}})"));
  config::Settings set;
  set.Active = "cli:claude-code";
  cfg->Set(set);

  std::vector<complete::ToolSpec> tools{{"read", "Reads the page", bj::object{}}};
  auto s = a->StartBrowserSession(ctx, "drive", "find the price", tools);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  std::optional<localfn::SessionCall> c;
  // Next may return without a call when its second is over, which is no error; the loop allows 30
  // such waits before the test gives up.
  for (int i = 0; i < 30 && !c; ++i) {
    auto n = (*s)->Next(ctx, std::chrono::seconds(1));
    ASSERT_TRUE(n.ok()) << n.error().Message();
    c = *n;
  }
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ID, "call-1");
  EXPECT_EQ(base::json::Write(bj::value(c->Args)), R"({"what":"price"})");
  // The fake has only this one call to make, so the answer lets it finish; the text "ok" returns
  // in the end message below.
  c->Reply("ok", false);
  // Starts as a successful empty value so that the loop runs; the session reports its end as an
  // error from Next, which stops it.
  base::Result<std::optional<localfn::SessionCall>> end = std::optional<localfn::SessionCall>();
  for (int i = 0; i < 30 && end.ok(); ++i) end = (*s)->Next(ctx, std::chrono::seconds(1));
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().Message(), "the local agent ended: done: ok");

  std::string token = (*s)->token();
  // The agent has ended but the session is still open, so its token is still accepted; Close is
  // what ends it.
  EXPECT_EQ(post("Bearer " + token, kInit).status, 200);
  (*s)->Close();
  auto after = post("Bearer " + token, kInit);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "unauthorized\n");

  // The active model on a provider's API: no local agent to run.
  apiModel(set);
  set.BrowserModel = "gone";  // no longer listed: the active model is used
  cfg->Set(set);
  auto refused = a->StartBrowserSession(ctx, "drive", "task", tools);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), fnmodels::ErrNotLocalAgent())) << refused.error().Message();
  localcmd::ResetForTest();
}

// What a run gets of the browser assistant: a session named by its engine's
// display name, and the runtime's own errors when the model cannot serve.
TEST_F(ToolServer, BrowserAssistantOfRuns) {
  // The scenario has no calls, since this test only needs the session to start.
  testkit::ScopedEnv env(fakeClaude(R"({"browser":{"calls":[]}})"));
  config::Settings set;
  set.Active = "cli:claude-code";
  cfg->Set(set);
  localfn::FunctionModels* fm = a->FunctionModels();
  ASSERT_NE(fm, nullptr);
  std::vector<localfn::AgentTool> tools{{"read", "Reads the page", bj::object{}}};

  auto s = fm->Session(ctx, "drive", "find the price", tools);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ((*s)->EngineName(), "Claude Code");
  (*s)->Close();
  // A command-line agent's model takes no tool-calling steps.
  localfn::AgentMessage go;
  go.Role = "user";
  go.Text = "go";
  // The active model is still the command-line agent here, so the refusal comes from the kind of
  // model and not from missing settings.
  auto steps = fm->Tools(ctx, "drive", {go}, tools);
  ASSERT_FALSE(steps.ok());
  EXPECT_TRUE(base::Is(steps.error(), localfn::ErrNoToolCalls())) << steps.error().Message();

  apiModel(set);
  cfg->Set(set);
  auto refused = fm->Session(ctx, "drive", "task", tools);
  ASSERT_FALSE(refused.ok());
  // The same settings made StartBrowserSession fail with ErrNotLocalAgent in the test above; a run
  // sees the runtime's own ErrNoAgentSession instead.
  EXPECT_TRUE(base::Is(refused.error(), localfn::ErrNoAgentSession())) << refused.error().Message();
  localcmd::ResetForTest();
}

}  // namespace
}  // namespace pelmar::assistant
