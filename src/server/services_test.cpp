// The core over the services it is given: it builds none of its own, wires
// the ones it gets together and uses the renderer and tunnel factories.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "base/io.h"
#include "base/stream.h"

#include "agent/fake.h"
#include "agenttool/tool.h"
#include "browser/fake.h"
#include "extbridge/fake.h"
#include "i18n/i18n.h"
#include "localsite/fake.h"
#include "mcphub/fake.h"
#include "server/core.h"
#include "server/test_util.h"
#include "tunnel/fake.h"
#include "tunnel/machine.h"

namespace pelmar::server {
namespace {

namespace fs = std::filesystem;
using testing::localRequest;
using testing::TestServer;

std::shared_ptr<const agenttool::Tool> tool(const std::string& name) {
  auto t = std::make_shared<agenttool::Tool>();
  t->Name = name;
  return t;
}

std::vector<std::string> names(const agent::ToolList& tools) {
  std::vector<std::string> out;
  for (auto& t : tools) out.push_back(t->Name);
  return out;
}

TEST(Services, EveryRequiredServiceIsNeeded) {
  TestServer ts;
  using Drop = void (*)(Services&);
  const std::pair<const char*, Drop> cases[] = {
      {"root", [](Services& sv) { sv.root = nullptr; }},
      {"mcp", [](Services& sv) { sv.mcp = nullptr; }},
      {"browser", [](Services& sv) { sv.browser = nullptr; }},
      {"conns", [](Services& sv) { sv.conns = nullptr; }},
      {"ext", [](Services& sv) { sv.ext = nullptr; }},
      {"renderer", [](Services& sv) { sv.renderer = nullptr; }},
  };
  for (const auto& [name, drop] : cases) {
    Services sv = testing::nullServices(ts.cfg);
    drop(sv);
    auto made = newCore(ts.cfg, nullptr, std::nullopt, std::move(sv), &ts.reg);
    ASSERT_FALSE(made.ok()) << name;
    EXPECT_NE(made.error().Message().find(name), std::string::npos) << made.error().Message();
  }
  // The optional ones may stay empty.
  Services sv = testing::nullServices(ts.cfg);
  sv.tunnel = nullptr;
  sv.functions = nullptr;
  EXPECT_TRUE(newCore(ts.cfg, nullptr, std::nullopt, std::move(sv), &ts.reg).ok());
}

// A whole registry (the program's) lacking anything the program needs does
// not start, and the error names what is missing; a test's registry of a few
// families starts without them.
TEST(Services, AWholeRegistryLackingWhatTheProgramNeedsDoesNotStart) {
  TestServer ts;
  auto whole = [] {
    Registry r;
    r.whole = true;
    r.turnEnd = [](const Server&, const std::string&, const boost::json::value&) {};
    r.workFS = [](const Server&) -> std::shared_ptr<workfs::FS> { return nullptr; };
    r.runOnNode = [](const Server&, const base::Context&, const std::string&, const boost::json::value&,
                     const std::function<void(const localfn::Event&)>&,
                     const localfn::Host&) -> base::Result<boost::json::value> { return boost::json::value(); };
    for (const char* name :
         {"registerBrowserHost", "setTemplateSources", "runSchedules", "runInboxes", "runInboxRelay", "retryFeedback"})
      r.tasks[name] = [](const Server&, const base::Context&) {};
    for (const char* name :
         {"ensureProjectPlugins", "nodeACP", "openLocalData", "migrateTablesFile", "gitEnsure", "ensureLumbraMCP"})
      r.attach[name] = [](const Server&) { return base::Ok(); };
    for (const char* name : {"dbTools", "pageTools"}) r.tools[name] = [](const Server&) { return agent::ToolList{}; };
    return r;
  };
  auto start = [&](const Registry& r) {
    return newCore(ts.cfg, nullptr, std::nullopt, testing::nullServices(ts.cfg), &r);
  };
  {
    const Registry r = whole();
    EXPECT_TRUE(start(r).ok());
  }
  using Drop = void (*)(Registry&);
  const std::pair<const char*, Drop> cases[] = {
      {"the hook turnEnd", [](Registry& r) { r.turnEnd = nullptr; }},
      {"the hook workFS", [](Registry& r) { r.workFS = nullptr; }},
      {"the hook runOnNode", [](Registry& r) { r.runOnNode = nullptr; }},
      {"the task setTemplateSources", [](Registry& r) { r.tasks.erase("setTemplateSources"); }},
      {"the task retryFeedback", [](Registry& r) { r.tasks.erase("retryFeedback"); }},
      {"the attach step gitEnsure", [](Registry& r) { r.attach.erase("gitEnsure"); }},
      {"the attach step nodeACP", [](Registry& r) { r.attach.erase("nodeACP"); }},
      {"the attach step ensureLumbraMCP", [](Registry& r) { r.attach.erase("ensureLumbraMCP"); }},
      {"the tool builder pageTools", [](Registry& r) { r.tools.erase("pageTools"); }},
  };
  for (const auto& [what, drop] : cases) {
    Registry r = whole();
    drop(r);
    auto made = start(r);
    ASSERT_FALSE(made.ok()) << what;
    EXPECT_EQ(made.error().Message(),
              "The service can't start: this build registers no " + std::string(what).substr(4));
  }
  {
    i18n::SetLocale([] { return std::string("zh"); });
    Registry r = whole();
    r.attach.erase("openLocalData");
    auto made = start(r);
    testing::useEnglish();
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Message(), "服务启动不了：这个程序没有注册打开项目的步骤 openLocalData");
  }
  // Not whole: what is missing is skipped.
  Registry some = whole();
  some.whole = false;
  some.turnEnd = nullptr;
  some.tasks.clear();
  some.attach.clear();
  EXPECT_TRUE(start(some).ok());
}

TEST(Services, TheCoreWiresWhatItIsGiven) {
  auto root = std::make_shared<agent::FakeAgent>();
  auto hub = std::make_shared<mcphub::FakeHub>();
  auto manager = std::make_shared<browser::FakeManager>();
  auto bridge = std::make_shared<extbridge::FakeBridge>();
  hub->SetTools("", {tool("mcp_first")});
  TestServer ts({}, {}, [&](Services& sv) {
    sv.root = root;
    sv.mcp = hub;
    sv.browser = manager;
    sv.ext = bridge;
  });
  EXPECT_EQ(root->MCPURL(), "http://127.0.0.1:7799/_velmont/mcp");
  EXPECT_EQ(manager->ext, bridge);
  EXPECT_EQ(names(root->Tools()), (std::vector<std::string>{"mcp_first"}));
  // A change of the hub's servers reaches the assistant's tools.
  hub->SetTools("", {tool("mcp_first"), tool("mcp_second")});
  hub->Change();
  EXPECT_EQ(names(root->Tools()), (std::vector<std::string>{"mcp_first", "mcp_second"}));
  // Shutdown reaches the manager through the view.
  ts.s.Browser().CloseKept();
  EXPECT_EQ(manager->closed, 1);
}

TEST(Services, StopRunsAbortsTheRootAssistantsChats) {
  auto root = std::make_shared<agent::FakeAgent>();
  TestServer ts({}, {}, [&](Services& sv) { sv.root = root; });
  root->SetRunning({"c1", "c2"});
  ts.s.StopRuns(std::chrono::seconds(5));
  EXPECT_TRUE(root->RunningChats().empty());
  std::lock_guard<std::mutex> lock(root->mu);
  ASSERT_FALSE(root->aborted.empty());
  EXPECT_EQ(root->aborted.front(), "");
}

// Services whose tunnel factory makes a fake client, kept in client.
std::function<void(Services&)> fakeTunnel(std::shared_ptr<tunnel::FakeClient>& client) {
  return [&client](Services& sv) {
    sv.tunnel = [&client](tunnel::Host h) {
      client = std::make_shared<tunnel::FakeClient>(std::move(h));
      return client;
    };
  };
}

TEST(Services, TheTunnelIsMadeWithTheCoresHooksAndStarted) {
  std::shared_ptr<tunnel::FakeClient> client;
  TestServer ts({}, {}, fakeTunnel(client));
  ASSERT_TRUE(client);
  EXPECT_EQ(client->started, 1);
  const tunnel::Host& h = client->host;
  EXPECT_EQ(h.MachineID, tunnel::MachineOf(ts.cfg->Dir).id);
  ASSERT_TRUE(h.Enabled && h.APIHost && h.Token && h.Projects);
  // Remote access is off until the user turns it on.
  EXPECT_FALSE(h.Enabled());
  config::Settings on = *ts.cfg->Current();
  on.RemoteTunnel = true;
  ts.cfg->Set(on);
  EXPECT_TRUE(h.Enabled());
}

// One request over a connection handed to the tunnel's listener; the whole answer.
std::string throughTunnel(tunnel::FakeClient& client, const std::string& request) {
  auto pair = base::NewSocketPair();
  EXPECT_TRUE(pair.ok());
  if (!pair.ok()) return "";
  EXPECT_TRUE(client.listener
                  .Push(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)),
                        std::move(pair->a), "tunnel")
                  .ok());
  EXPECT_EQ(::send(pair->b.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  auto answer = base::ReadToEnd(pair->b.get());
  EXPECT_TRUE(answer.ok());
  return answer.ok() ? *answer : "";
}

// What arrives on the tunnel's listener is served by the whole chain as a
// remote request: the relay's device header is required and bounded, and
// the remote guard decides before anything else answers.
TEST(Services, TunnelledConnectionsAreServedAsRemoteRequests) {
  std::shared_ptr<tunnel::FakeClient> client;
  TestServer ts({}, {}, fakeTunnel(client));
  ASSERT_TRUE(client);
  auto request = [](const std::string& deviceHeader) {
    return "GET /_velmont/api/status HTTP/1.1\r\nHost: 127.0.0.1:7799\r\nX-Pelmar: 1\r\n" + deviceHeader +
           "Connection: close\r\n\r\n";
  };
  const std::string off = i18n::T("这台电脑关掉了远程访问", "Remote access is turned off on this computer");
  struct Case {
    std::string name, header, status, text;
  } cases[] = {
      {"no device", "", "HTTP/1.1 403", "missing device"},
      {"129 bytes", "X-Pelmar-Remote-Device: " + std::string(129, 'd') + "\r\n", "HTTP/1.1 403", "missing device"},
      {"128 bytes, switched off", "X-Pelmar-Remote-Device: " + std::string(128, 'd') + "\r\n", "HTTP/1.1 403", off},
  };
  for (const Case& c : cases) {
    std::string answer = throughTunnel(*client, request(c.header));
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.name << ": " << answer;
    EXPECT_NE(answer.find(c.text), std::string::npos) << c.name << ": " << answer;
    EXPECT_NE(answer.find("text/plain"), std::string::npos) << c.name << ": " << answer;
  }
  // Switched off, no device is recorded.
  EXPECT_FALSE(fs::exists(ts.dir / "remote-devices.json"));

  // Switched on, a new device waits for its approval.
  config::Settings on = *ts.cfg->Current();
  on.RemoteTunnel = true;
  ts.cfg->Set(on);
  std::string answer = throughTunnel(*client, request("X-Pelmar-Remote-Device: d1\r\n"));
  EXPECT_EQ(answer.rfind("HTTP/1.1 403", 0), 0u) << answer;
  EXPECT_NE(answer.find("\"code\":\"device_pending\""), std::string::npos) << answer;
  EXPECT_TRUE(fs::exists(ts.dir / "remote-devices.json"));
}

// Page loads go to the renderer the factory made for the project; a failure
// other than a missing page is the site's 500.
TEST(Services, PagesComeFromTheProjectsRenderer) {
  std::shared_ptr<localsite::FakeRenderer> site;
  TestServer ts({}, {}, [&](Services& sv) {
    sv.renderer = [&](localsite::Options o) {
      site = std::make_shared<localsite::FakeRenderer>(std::move(o));
      return site;
    };
  });
  fs::path dir = ts.dir / "backends" / "shop";
  fs::create_directories(dir / ".pelmar");
  std::ofstream(dir / ".pelmar" / "project.json") << R"({"project_id":"shop","name":"Shop"})";
  auto page = [&] {
    http::Request r = localRequest("GET", "/orders");
    r.host = "shop.localhost:7799";
    r.header.Set("Sec-Fetch-Dest", "iframe");
    return ts.serve(r);
  };
  auto w = page();
  ASSERT_TRUE(site);
  EXPECT_EQ(site->opts.ProjectID, "shop");
  EXPECT_EQ(site->opts.Dir, dir.string());
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "<html></html>");
  site->page = base::Error(base::Kind::kIO, "esbuild failed");
  testing::LogCapture logs;
  w = page();
  EXPECT_EQ(w.code(), 500);
  EXPECT_EQ(w.body(), "Failed to render the page: esbuild failed\n");
}

}  // namespace
}  // namespace pelmar::server
