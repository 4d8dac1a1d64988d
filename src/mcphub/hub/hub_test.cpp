// The hub against real peers: the MCP SDK's servers of tests/interop (the hub
// peer over stdio and Streamable HTTP, the OAuth peer, server-everything on
// all three transports), all on loopback.
#include "mcphub/hub/hub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agenttool/tool.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_write.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "mcphub/hub/oauth.h"
#include "platform/process.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::mcphub::hub {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kInterop = testkit::InteropDir();

// A Node peer of tests/interop that listens on loopback; it ends with the test.
using Peer = testkit::Listener;
platform::Command node(const std::string& script, std::vector<std::string> args = {}) {
  return testkit::NodePeer(script, std::move(args));
}

std::string stdioEntry(const std::string& name, const std::string& extra = "") {
  return "{\"command\":\"node\",\"args\":[\"" + kInterop + "/mcp-hub-peer.mjs\",\"stdio\",\"--name\",\"" + name +
         "\"]" + extra + "}";
}

std::string text(const bj::value& v) { return base::json::Write(v); }

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    PELMAR_NEED_PART(testkit::NodePeersMissing());
  }
  void TearDown() override {
    for (auto& h : hubs_) h->Close();
    i18n::SetLocale(nullptr);
  }

  std::shared_ptr<Hub> make(std::string callback = "", base::Clock* clock = nullptr) {
    Options o;
    o.dir = dir_.str();
    o.callbackURL = std::move(callback);
    o.version = "9.9.9";
    o.clock = clock;
    o.lookup = [this](std::string_view n) -> std::string {
      auto it = secrets_.find(std::string(n));
      return it == secrets_.end() ? "" : it->second;
    };
    o.secrets = [this] {
      std::vector<std::string> all;
      for (const auto& [k, v] : secrets_) all.push_back(k + "=" + v);
      return all;
    };
    o.clientName = "Pelmar";
    auto h = NewHub(std::move(o));
    hubs_.push_back(h);
    return h;
  }

  void writeServers(const std::string& servers) { dir_.Write("mcp.json", "{\"mcpServers\":" + servers + "}"); }

  static std::optional<ServerStatus> find(Hub& h, const std::string& name) {
    for (auto& s : h.Status())
      if (s.name == name) return s;
    return std::nullopt;
  }
  static bool waitState(Hub& h, const std::string& name, const std::string& want,
                        std::chrono::milliseconds limit = 60s) {
    return testkit::Eventually(
        [&] {
          auto s = find(h, name);
          return s && s->status == want;
        },
        limit);
  }
  static std::shared_ptr<const agenttool::Tool> tool(Hub& h, const std::string& name, const std::string& region = "") {
    for (auto& t : h.Tools(region))
      if (t->Name == name) return t;
    return nullptr;
  }
  static base::Context ctx(std::chrono::milliseconds d = 30s) {
    return base::Context::WithTimeout(base::Context::Background(), d);
  }

  testkit::TempDir dir_{"mcphub"};
  std::map<std::string, std::string> secrets_;
  std::vector<std::shared_ptr<Hub>> hubs_;
};

// ---- the file -----------------------------------------------------------

TEST_F(HubTest, FileRules) {
  auto h = make();
  auto got = h->ReadConfig();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "{\n  \"mcpServers\": {}\n}\n");
  ASSERT_TRUE(h->Reload().ok());
  EXPECT_TRUE(h->Status().empty());

  struct Refusal {
    const char* text;
    const char* err;
  } refusals[] = {
      {R"({"mcpServers":{"a.b":{"command":"x"}}})", "Server name \"a.b\" may only use letters, digits, _ and -"},
      {R"({"mcpServers":{"x":{}}})", "x: the http type needs a url"},
      {R"({"mcpServers":{"x":{"type":"HTTP","url":"http://127.0.0.1:9/"}}})", "x: type must be stdio / http / sse"},
  };
  for (const auto& r : refusals) {
    auto st = h->SaveConfig(r.text);
    ASSERT_FALSE(st.ok()) << r.text;
    EXPECT_EQ(st.error().Message(), r.err);
    EXPECT_FALSE(fs::exists(h->File())) << "a refusal wrote the file";
  }

  // A built-in server's entry is forced back into a text that drops it.
  auto m = std::make_shared<Managed>();
  m->URL = "http://127.0.0.1:9/mcp?a<b";
  m->Token = [](const base::Context&) -> base::Result<std::string> { return std::string("t"); };
  ASSERT_TRUE(h->SetManaged("lumbra", m).ok());
  ASSERT_TRUE(h->SaveConfig(R"({"mcpServers":{"z":{"command":"${UNKNOWN}","disabled":true}}})").ok());
  EXPECT_EQ(*base::ReadFile(h->File()),
            "{\n  \"mcpServers\": {\n    \"lumbra\": {\n      \"managed\": true,\n      \"type\": \"http\",\n      "
            "\"url\": \"http://127.0.0.1:9/mcp?a\\u003cb\"\n    },\n    \"z\": {\n      \"command\": \"${UNKNOWN}\",\n"
            "      \"disabled\": true\n    }\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(h->File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A text that agrees is kept byte for byte, and "disabled" survives.
  const std::string agreeing =
      "{\"mcpServers\": {\"lumbra\": {\"disabled\": true, \"managed\": true, \"type\": \"http\", \"url\": "
      "\"http://127.0.0.1:9/mcp?a<b\"}}}";
  ASSERT_TRUE(h->SaveConfig(agreeing).ok());
  EXPECT_EQ(*base::ReadFile(h->File()), agreeing);
  EXPECT_EQ(find(*h, "lumbra")->status, "disabled");

  // A built-in server under a name the file cannot hold is refused and
  // registered nowhere, so the user's next save is neither refused nor
  // written with it.
  auto bad = h->SetManaged("lumbra-[--1]-41761", m);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Server name \"lumbra-[--1]-41761\" may only use letters, digits, _ and -");
  ASSERT_TRUE(h->SaveConfig(agreeing).ok());
  EXPECT_EQ(*base::ReadFile(h->File()), agreeing);
  EXPECT_FALSE(find(*h, "lumbra-[--1]-41761"));
}

TEST_F(HubTest, ConcurrentSavesLoseNothing) {
  writeServers(R"({"s":{"command":"x","disabled":true}})");
  auto h = make();
  ASSERT_TRUE(h->Reload().ok());
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] { EXPECT_TRUE(h->SetToolsEnabled("s", {"t" + std::to_string(i)}, false).ok()); });
  for (auto& t : ts) t.join();
  auto v = base::json::Parse(*base::ReadFile(h->File()));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->at("mcpServers").at("s").at("excludeTools").as_array().size(), 16u);
  auto miss = h->SetToolsEnabled("nope", {"a"}, false);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Message(), "No server named nope");
}

// ---- stdio --------------------------------------------------------------

TEST_F(HubTest, StdioServer) {
  writeServers("{\"echo\":" + stdioEntry("echo") + ",\"off\":" + stdioEntry("off", ",\"disabled\":true") + "}");
  auto h = make();
  ASSERT_TRUE(h->Reload().ok());
  ASSERT_TRUE(waitState(*h, "echo", "connected")) << find(*h, "echo")->error;

  ServerStatus echo = *find(*h, "echo");
  std::string shown = base::json::Write(base::json::ToValue(echo));
  EXPECT_EQ(
      shown.substr(0, shown.find(",\"tools\":")),
      R"({"name":"echo","transport":"stdio","status":"connected","authed":false,"managed":false,"funcs_only":false)");
  ASSERT_FALSE(echo.tools.empty());
  EXPECT_EQ(echo.tools[0].name, "echo");
  EXPECT_EQ(echo.tools[0].tokens, 100);  // its description is 403 bytes of JSON
  EXPECT_TRUE(echo.tools[0].enabled);

  const fs::path log = dir_.path() / "logs" / "mcp-echo.log";
  auto lines = [&] {
    std::ifstream in(log);
    int n = 0;
    for (std::string l; std::getline(in, l);) n += l == "hub peer echo started";
    return n;
  };
  ASSERT_TRUE(testkit::Eventually([&] { return lines() == 1; }));
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(h->Reconnect("echo").ok());
  ASSERT_TRUE(waitState(*h, "echo", "connected"));
  EXPECT_TRUE(testkit::Eventually([&] { return lines() == 2; })) << "the log is appended across reconnects";

  ServerStatus off = *find(*h, "off");
  EXPECT_EQ(off.status, "disabled");
  EXPECT_TRUE(off.tools.empty());
  ASSERT_TRUE(h->Reconnect("off").ok());
  EXPECT_EQ(find(*h, "off")->status, "disabled");
  EXPECT_FALSE(fs::exists(dir_.path() / "logs" / "mcp-off.log")) << "a disabled entry started a child";

  auto miss = h->Reconnect("nope");
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().Message(), "No server named nope");
}

TEST_F(HubTest, StdioChildGetsOnlyTheSecretsItNames) {
  secrets_ = {{"SECRET_A", "alpha-value"}, {"SECRET_B", "bravo-value"}};
  writeServers("{\"echo\":" + stdioEntry("echo", ",\"env\":{\"K\":\"${SECRET_A}\",\"PLAIN\":\"p\"}") + "}");
  auto h = make();
  ASSERT_TRUE(h->Reload().ok());
  ASSERT_TRUE(waitState(*h, "echo", "connected"));
  auto got = h->Call(ctx(), "echo", "env", bj::object{{"names", bj::array{"SECRET_A", "SECRET_B", "K", "PLAIN"}}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(text(*got), R"({"SECRET_A":"alpha-value","K":"alpha-value","PLAIN":"p"})");
}

// ---- tools and calls ----------------------------------------------------

TEST_F(HubTest, ToolsAndCalls) {
  writeServers("{\"github\":" + stdioEntry("github", ",\"excludeTools\":[\"a\"]") + "}");
  auto h = make();
  ASSERT_TRUE(h->Reload().ok());
  ASSERT_TRUE(waitState(*h, "github", "connected"));

  std::vector<std::string> names;
  for (auto& t : h->Tools("")) names.push_back(t->Name);
  auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  EXPECT_TRUE(has("mcp__github__create_issue"));
  EXPECT_TRUE(has("mcp__github__caf_"));
  EXPECT_FALSE(has("mcp__github__a")) << "a switched-off tool was offered";
  const std::string cut = "mcp__github__" + std::string(51, 'x');
  ASSERT_TRUE(has(cut));
  EXPECT_EQ(cut.size(), 64u);
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const std::string& n) { return n.rfind(cut.substr(0, 55), 0) == 0; }),
            2);
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size()) << "a tool name is listed twice";

  auto echo = tool(*h, "mcp__github__echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Label, "github · echo");
  EXPECT_EQ(echo->Description.rfind("[MCP github] Echoes the message back.", 0), 0u);
  EXPECT_EQ(text(echo->Schema), R"({"type":"object","properties":{"message":{"type":"string"}}})");
  auto ran = echo->Run(ctx(), agenttool::Call{"c1", bj::object{{"message", "hi"}}});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->Text(), "hi");
  auto empty = tool(*h, "mcp__github__empty")->Run(ctx(), agenttool::Call{"c2", {}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Text(), "(无输出)");
  auto structured = tool(*h, "mcp__github__structured")->Run(ctx(), agenttool::Call{"c3", {}});
  EXPECT_EQ(structured->Text(), R"({"n":2})");
  auto image = tool(*h, "mcp__github__image")->Run(ctx(), agenttool::Call{"c4", {}});
  ASSERT_TRUE(image.ok());
  ASSERT_EQ(image->Content.size(), 1u);
  EXPECT_TRUE(image->Content[0].Image);
  EXPECT_EQ(image->Content[0].MimeType, "image/png");
  auto failed = tool(*h, "mcp__github__fail")->Run(ctx(), agenttool::Call{"c5", {}});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "boom");

  // Switched off twice: listed once; the call names the switch.
  ASSERT_TRUE(h->SetToolsEnabled("github", {"b"}, false).ok());
  ASSERT_TRUE(h->SetToolsEnabled("github", {"a"}, false).ok());
  ASSERT_TRUE(h->SetToolsEnabled("github", {"a"}, false).ok());
  auto file = base::json::Parse(*base::ReadFile(h->File()));
  EXPECT_EQ(text(file->at("mcpServers").at("github").at("excludeTools")), R"(["b","a"])");
  auto off = h->Call(ctx(), "github", "a", std::nullopt);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().Message(), "Tool a of MCP github is turned off in Settings");
  ASSERT_TRUE(h->SetToolsEnabled("github", {"a", "b"}, true).ok());
  file = base::json::Parse(*base::ReadFile(h->File()));
  EXPECT_FALSE(file->at("mcpServers").at("github").as_object().contains("excludeTools"));
  EXPECT_TRUE(h->Call(ctx(), "github", "a", std::nullopt).ok());

  struct CallCase {
    const char* tool;
    const char* want;  // the answer as JSON, or the error
    bool ok;
  } calls[] = {
      {"json", R"({"a":1,"b":[true]})", true},
      {"plain", R"("just text")", true},
      {"structured", R"({"n":2})", true},
      {"fail", "fail on MCP github returned an error: boom", false},
      {"missing", "MCP github has no such tool: missing", false},
  };
  for (const auto& c : calls) {
    auto got = h->Call(ctx(), "github", c.tool, std::nullopt);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.tool << ": " << got.error().Message();
      EXPECT_EQ(text(*got), c.want) << c.tool;
    } else {
      ASSERT_FALSE(got.ok()) << c.tool;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  auto unknown = h->Call(ctx(), "x", "echo", std::nullopt);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "No MCP named x: add it in Pelmar → Settings → MCP");

  // A tool that came after connecting works after one refresh of the list.
  ASSERT_TRUE(h->Call(ctx(), "github", "grow", std::nullopt).ok());
  auto late = h->Call(ctx(), "github", "late", std::nullopt);
  ASSERT_TRUE(late.ok()) << late.error().Message();
  EXPECT_EQ(text(*late), R"("late")");
  EXPECT_TRUE(tool(*h, "mcp__github__late"));
}

// A call's error keeps both texts: one made while English was current shows
// Chinese once the language changes, each with its own order of names.
TEST_F(HubTest, CallErrorsFollowTheLanguage) {
  writeServers("{\"github\":" + stdioEntry("github", ",\"excludeTools\":[\"a\"]") + "}");
  auto h = make();
  ASSERT_TRUE(h->Reload().ok());
  ASSERT_TRUE(waitState(*h, "github", "connected"));
  struct Case {
    const char* tool;
    bj::object args;
    const char* en;  // the English text's start
    const char* zh;  // the Chinese text's start
  } cases[] = {
      {"a", {}, "Tool a of MCP github is turned off in Settings", "MCP github 的工具 a 在设置里关掉了"},
      {"fail", {}, "fail on MCP github returned an error: boom", "MCP github 的 fail 报错：boom"},
      // The peer's handler throws on a list that is not one: a protocol error.
      {"env", {{"names", 5}}, "Calling env on MCP github failed: ", "调用 MCP github 的 env 失败："},
  };
  for (const auto& c : cases) {
    i18n::SetLocale([] { return std::string("en"); });
    auto got = h->Call(ctx(), "github", c.tool, c.args);
    ASSERT_FALSE(got.ok()) << c.tool;
    EXPECT_EQ(got.error().Message().rfind(c.en, 0), 0u) << got.error().Message();
    i18n::SetLocale([] { return std::string("zh"); });
    EXPECT_EQ(got.error().Message().rfind(c.zh, 0), 0u) << got.error().Message();
  }
}

TEST_F(HubTest, CallWaitsForAStartingServer) {
  // A server still starting is answered once it is connected.
  writeServers("{\"echo\":" + stdioEntry("echo") + "}");
  auto h = make();
  ASSERT_TRUE(h->Reload().ok());
  auto got = h->Call(ctx(60s), "echo", "echo", bj::object{{"message", "early"}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(text(*got), R"("early")");

  // One that never answers: after 30 s of the hub's clock, the state in the error.
  base::ManualClock clock;
  dir_.Write("silent.sh", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(dir_.path() / "silent.sh", fs::perms::owner_all);
  writeServers("{\"x\":{\"command\":\"" + dir_.str("silent.sh") + "\"}}");
  auto slow = make("", &clock);
  ASSERT_TRUE(slow->Reload().ok());
  auto pending = std::async(std::launch::async, [&] { return slow->Call(ctx(60s), "x", "echo", std::nullopt); });
  while (pending.wait_for(10ms) != std::future_status::ready) clock.Advance(1s);
  auto late = pending.get();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "MCP x isn't connected (connecting): check Pelmar → Settings → MCP");
  EXPECT_EQ(find(*slow, "x")->status, "connecting");
}

TEST_F(HubTest, EverythingOnThreeTransports) {
  Peer http(node("mcp-everything.mjs", {"streamableHttp"}));
  Peer sse(node("mcp-everything.mjs", {"sse"}));
  ASSERT_FALSE(http.url().empty());
  ASSERT_FALSE(sse.url().empty());
  writeServers("{\"stdio\":{\"command\":\"node\",\"args\":[\"" + kInterop +
               "/mcp-everything.mjs\",\"stdio\"]},\"http\":{\"url\":\"" + http.url() +
               "/mcp\"},\"sse\":{\"type\":\"sse\",\"url\":\"" + sse.url() + "/sse\"}}");
  auto h = make();
  ASSERT_TRUE(h->Reload().ok());
  for (const char* name : {"stdio", "http", "sse"}) {
    ASSERT_TRUE(waitState(*h, name, "connected")) << name << ": " << find(*h, name)->error;
    auto got = h->Call(ctx(), name, "echo", bj::object{{"message", "hello"}});
    ASSERT_TRUE(got.ok()) << name << ": " << got.error().Message();
    EXPECT_NE(text(*got).find("hello"), std::string::npos) << name << ": " << text(*got);
    EXPECT_TRUE(tool(*h, std::string("mcp__") + name + "__echo")) << name;
  }
}

TEST_F(HubTest, NoSecretInErrors) {
  secrets_ = {{"KEY", "supersecretvalue"}};
  writeServers(R"({"x":{"url":"http://127.0.0.1:9/mcp?k=${KEY}","headers":{"Authorization":"Bearer ${KEY}"}}})");
  auto h = make("http://127.0.0.1:1/_velmont/oauth/callback");
  ASSERT_TRUE(h->Reload().ok());
  ASSERT_TRUE(waitState(*h, "x", "failed"));
  const std::string err = find(*h, "x")->error;
  EXPECT_EQ(err.find("supersecretvalue"), std::string::npos) << err;
  EXPECT_NE(err.find("${KEY}"), std::string::npos) << err;
}

// ---- built-in servers and regions --------------------------------------

TEST_F(HubTest, BuiltInServersAndRegions) {
  Peer primary(node("mcp-hub-peer.mjs", {"http", "--name", "primary", "--bearer", "tok-a"}));
  Peer sibling(node("mcp-hub-peer.mjs", {"http", "--name", "sibling", "--bearer", "tok-b"}));
  Peer cookie(node("mcp-hub-peer.mjs", {"http", "--name", "cookie", "--cookie", "sid=1"}));
  ASSERT_FALSE(primary.url().empty());
  ASSERT_FALSE(sibling.url().empty());
  ASSERT_FALSE(cookie.url().empty());
  auto h = make("http://127.0.0.1:1/_velmont/oauth/callback");
  ASSERT_TRUE(h->Reload().ok());

  auto managed = [](const std::string& url, std::string token) {
    auto m = std::make_shared<Managed>();
    m->URL = url;
    m->Token = [token](const base::Context&) -> base::Result<std::string> { return token; };
    return m;
  };
  auto a = managed(primary.url() + "/mcp", "tok-a");
  a->Region = "HTTP://A.example/";
  a->Headers = {{"x-extra", "e1"}};
  auto b = managed(sibling.url() + "/mcp", "tok-b");
  b->Region = "http://b.example";
  b->FuncsOnly = true;
  b->Primary = "lumbra";
  ASSERT_TRUE(h->SetManaged("lumbra", a).ok());
  ASSERT_TRUE(h->SetManaged("lumbra-b", b).ok());
  ASSERT_TRUE(waitState(*h, "lumbra", "connected")) << find(*h, "lumbra")->error;
  ASSERT_TRUE(waitState(*h, "lumbra-b", "connected")) << find(*h, "lumbra-b")->error;

  auto seen = tool(*h, "mcp__lumbra__seen");
  ASSERT_TRUE(seen);
  EXPECT_EQ(text(seen->Schema.at("properties").at("region").at("enum")), R"(["http://a.example","http://b.example"])");
  for (auto& t : h->Tools("")) EXPECT_EQ(t->Name.rfind("mcp__lumbra-b__", 0), std::string::npos) << t->Name;
  EXPECT_EQ(find(*h, "lumbra-b")->funcs_only, true);

  auto run = [&](bj::object args) { return seen->Run(ctx(), agenttool::Call{"c", std::move(args)}); };
  auto own = run({});
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(
      own->Text(),
      R"({"server":"primary","authorization":"Bearer tok-a","cookie":"","extra":"e1","region":null,"protocol":"2025-06-18"})");
  auto there = run({{"region", "http://b.example/"}});
  ASSERT_TRUE(there.ok()) << there.error().Message();
  EXPECT_EQ(
      there->Text(),
      R"({"server":"sibling","authorization":"Bearer tok-b","cookie":"","extra":"","region":null,"protocol":"2025-06-18"})");
  auto nowhere = run({{"region", "C"}});
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().Message(),
            "Region not connected: C (available: http://a.example, http://b.example). Ask the user to connect it in "
            "Settings → Connections");

  // A function of a project in region B reaches the sibling by the primary's name.
  auto fromB = h->CallIn(ctx(), "http://b.example", "lumbra", "seen", std::nullopt);
  ASSERT_TRUE(fromB.ok()) << fromB.error().Message();
  EXPECT_EQ(fromB->at("server").as_string(), "sibling");
  auto statusB = h->StatusIn("http://b.example");
  ASSERT_EQ(statusB.size(), 2u);
  EXPECT_EQ(statusB[0].name, "lumbra");
  EXPECT_EQ(statusB[0].status, "connected");
  EXPECT_TRUE(h->StatusIn("http://c.example").size() == 1) << "a region without a sibling leaves the primary out";

  // Cookie mode.
  auto c = managed(cookie.url() + "/mcp", "sid=1");
  c->Cookie = true;
  ASSERT_TRUE(h->SetManaged("site", c).ok());
  ASSERT_TRUE(waitState(*h, "site", "connected")) << find(*h, "site")->error;
  auto viaCookie = h->Call(ctx(), "site", "seen", std::nullopt);
  ASSERT_TRUE(viaCookie.ok());
  EXPECT_EQ(viaCookie->at("cookie").as_string(), "sid=1");
  EXPECT_EQ(viaCookie->at("authorization").as_string(), "");

  // Unchanged: nothing happens. A new address: the entry, the saved sign-in
  // and every server are renewed.
  const std::string before = *base::ReadFile(h->File());
  ASSERT_TRUE(h->SetManaged("site", c).ok());
  EXPECT_EQ(*base::ReadFile(h->File()), before);
  EXPECT_EQ(find(*h, "site")->status, "connected");
  dir_.Write("mcp-auth/site.json", "{}");
  auto moved = managed(cookie.url() + "/mcp?v=2", "sid=1");
  moved->Cookie = true;
  ASSERT_TRUE(h->SetManaged("site", moved).ok());
  EXPECT_FALSE(fs::exists(dir_.path() / "mcp-auth" / "site.json"));
  auto file = base::json::Parse(*base::ReadFile(h->File()));
  EXPECT_EQ(file->at("mcpServers").at("site").at("url").as_string(), cookie.url() + "/mcp?v=2");
  ASSERT_TRUE(waitState(*h, "site", "connected"));

  auto refused = h->Logout("lumbra");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "lumbra is built into Pelmar and follows Settings → Connections; it doesn't need its own authorization");
  ASSERT_TRUE(h->SetManaged("site", nullptr).ok());
  file = base::json::Parse(*base::ReadFile(h->File()));
  EXPECT_FALSE(file->at("mcpServers").as_object().contains("site"));
}

// ---- sign-in ------------------------------------------------------------

struct Visit {
  std::string code, state;
};

// Follows an authorization address as a browser would, up to the redirect back.
Visit authorize(const std::string& authURL) {
  httpc::ClientOptions o;
  o.followRedirects = false;
  auto resp = httpc::Client(o).Get(base::Context::WithTimeout(base::Context::Background(), 20s), authURL);
  if (!resp.ok() || resp->status != 302) return {};
  std::string loc = resp->header.Get("Location");
  Visit v;
  auto param = [&](const std::string& k) {
    size_t at = loc.find(k + "=");
    if (at == std::string::npos) return std::string();
    size_t end = loc.find('&', at);
    return loc.substr(at + k.size() + 1, end == std::string::npos ? std::string::npos : end - at - k.size() - 1);
  };
  v.code = param("code");
  v.state = param("state");
  return v;
}

TEST_F(HubTest, SignIn) {
  Peer peer(node("mcp-oauth-peer.mjs"));
  ASSERT_FALSE(peer.url().empty());
  const std::string callback = "http://127.0.0.1:1/_velmont/oauth/callback";
  writeServers("{\"x\":{\"url\":\"" + peer.url() + "/mcp\"}}");
  base::ManualClock clock;
  auto h = make(callback, &clock);
  ASSERT_TRUE(h->Reload().ok());
  ASSERT_TRUE(waitState(*h, "x", "needs_auth")) << find(*h, "x")->error;
  ServerStatus waiting = *find(*h, "x");
  ASSERT_EQ(waiting.auth_url.rfind(peer.url() + "/authorize?", 0), 0u) << waiting.auth_url;
  EXPECT_NE(waiting.auth_url.find("code_challenge_method=S256"), std::string::npos);
  EXPECT_FALSE(waiting.authed);

  Visit v = authorize(waiting.auth_url);
  ASSERT_FALSE(v.code.empty());
  ASSERT_FALSE(v.state.empty());
  ASSERT_TRUE(h->Callback(v.state, v.code, "", "").ok());
  auto again = h->Callback(v.state, v.code, "", "");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message().rfind("This authorization link was already used or has expired (e.g. you refreshed "
                                          "the completion page). ",
                                          0),
            0u);
  ASSERT_TRUE(waitState(*h, "x", "connected")) << find(*h, "x")->error;
  EXPECT_TRUE(find(*h, "x")->authed);

  const fs::path saved = dir_.path() / "mcp-auth" / "x.json";
  auto tokenIn = [&] {
    auto v = base::json::Parse(*base::ReadFile(saved));
    return std::string(v->at("token").at("access_token").as_string());
  };
  std::string file = *base::ReadFile(saved);
  EXPECT_EQ(file.find('\n'), std::string::npos) << "not compact: " << file;
  EXPECT_EQ(file.rfind("{\"client_id\":", 0), 0u) << file;
  struct stat st {};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The 5-second token is renewed by the next request, and the file follows.
  const std::string first = tokenIn();
  clock.Advance(6s);
  auto who = h->Call(ctx(), "x", "whoami", std::nullopt);
  ASSERT_TRUE(who.ok()) << who.error().Message();
  EXPECT_EQ(std::string(who->as_string()).rfind("signed in as ", 0), 0u);
  EXPECT_NE(tokenIn(), first);

  // A new hub connects with the saved sign-in.
  auto second = make(callback);
  ASSERT_TRUE(second->Reload().ok());
  ASSERT_TRUE(waitState(*second, "x", "connected")) << find(*second, "x")->error;
  second->Close();

  // Signed out, a reconnect asks again.
  ASSERT_TRUE(h->Logout("x").ok());
  EXPECT_FALSE(fs::exists(saved));
  ASSERT_TRUE(h->Logout("x").ok()) << "signing out twice";
  ASSERT_TRUE(h->Reconnect("x").ok());
  ASSERT_TRUE(waitState(*h, "x", "needs_auth"));
  auto denied = h->Callback(StateOf(find(*h, "x")->auth_url), "", "", "access_denied");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().Message(), "access_denied");
  EXPECT_EQ(find(*h, "x")->status, "needs_auth") << "an error answer keeps the sign-in waiting";

  // Nobody signs in within 660 s.
  clock.Advance(661s);
  ASSERT_TRUE(waitState(*h, "x", "failed"));
  EXPECT_NE(find(*h, "x")->error.find("Timed out waiting for authorization"), std::string::npos)
      << find(*h, "x")->error;
  i18n::SetLocale([] { return std::string("zh"); });
  EXPECT_NE(find(*h, "x")->error.find("等待授权超时"), std::string::npos) << find(*h, "x")->error;
}

TEST_F(HubTest, NoSignInWithoutItsConditions) {
  Peer peer(node("mcp-oauth-peer.mjs"));
  Peer bad(node("mcp-oauth-peer.mjs", {"--prm-url", "http://192.0.2.1/.well-known/oauth-protected-resource"}));
  ASSERT_FALSE(peer.url().empty());
  ASSERT_FALSE(bad.url().empty());
  writeServers("{\"own\":{\"url\":\"" + peer.url() +
               "/mcp\",\"headers\":{\"Authorization\":\"Bearer mine\"}},\"bad\":{\"url\":\"" + bad.url() + "/mcp\"}}");
  auto noCallback = make("");
  ASSERT_TRUE(noCallback->Reload().ok());
  auto h = make("http://127.0.0.1:1/_velmont/oauth/callback");
  ASSERT_TRUE(h->Reload().ok());
  for (Hub* hub : {noCallback.get(), h.get()}) ASSERT_TRUE(waitState(*hub, "own", "failed"));
  ASSERT_TRUE(waitState(*noCallback, "bad", "failed"));
  // A metadata address over plain http to another host is refused.
  ASSERT_TRUE(waitState(*h, "bad", "failed"));
  EXPECT_NE(find(*h, "bad")->error.find("must use https"), std::string::npos) << find(*h, "bad")->error;
}

}  // namespace
}  // namespace pelmar::mcphub::hub
