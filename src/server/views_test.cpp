/*
 * Checks how a request gets its project and how a project's record is opened, shared, replaced and
 * taken out of use. Most tests write a project folder under a temporary TestServer, send a status
 * request through the whole handler chain and read the chosen project from the JSON answer. Others
 * call activate, openView and Detach directly and compare record pointers, since two Server values
 * are the same view when they share one record. Hooks in the registry's attach map count or fail
 * the opening steps. Variables those hooks capture are declared before the TestServer, so they
 * outlive it.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/core.h"
#include "server/test_util.h"
#include "testkit/env.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::apiRequest;
using testing::localRequest;
using testing::LogCapture;
using testing::TestServer;

// Writes backends/<id>/.pelmar/project.json naming project id (or another).
fs::path makeProject(const TestServer& ts, const std::string& folder, const std::string& id, const std::string& name) {
  // folder and id are separate so that a test can make the two disagree. Both id and name go into
  // the JSON unescaped, so they must hold no quotes or backslashes.
  fs::path dir = ts.dir / "backends" / folder;
  fs::create_directories(dir / ".pelmar");
  // The stream is a temporary that closes at the end of this statement, so the file is complete on
  // disk before a request reads it.
  std::ofstream(dir / ".pelmar" / "project.json") << R"({"project_id":")" << id << R"(","name":")" << name << R"("})";
  return dir;
}

// A body that isn't JSON marks the test failed and yields an empty object instead of stopping.
// Callers that then use at() on a missing key get an exception.
bj::object status(const TestServer& ts, http::Request r) {
  auto w = ts.serve(std::move(r));
  auto v = base::json::Parse(w.body());
  EXPECT_TRUE(v.ok()) << w.body();
  return v.ok() ? v->as_object() : bj::object{};
}

// The project id of the status answer, or "" with setup_required.
std::string statusProject(const TestServer& ts, http::Request r) {
  bj::object o = status(ts, std::move(r));
  // The two answers exclude each other: one that asks for setup must not also name a backend.
  if (o.contains("setup_required")) {
    EXPECT_FALSE(o.contains("backend"));
    return "";
  }
  // Copied into a std::string because the JSON string belongs to o, which ends with this function.
  return std::string(o.at("backend").as_object().at("project_id").as_string());
}

using testkit::ScopedEnv;

// The folder is written after the server is built, so the first request has to find and open the
// project from disk by the Backend setting.
TEST(Views, DefaultProjectOpensFromItsFolder) {
  TestServer ts(
      [](Registry& reg) { registerCore(reg); },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); });
  fs::path dir = makeProject(ts, "shop", "shop", "Shop");
  bj::object o = status(ts, apiRequest("GET", "/_velmont/api/status"));
  EXPECT_FALSE(o.contains("setup_required"));
  const bj::object& backend = o.at("backend").as_object();
  EXPECT_EQ(backend.at("project_id"), "shop");
  EXPECT_EQ(backend.at("dir").as_string(), dir.string());
  EXPECT_EQ(backend.at("name"), "Shop");
  // No .lumbra/state.json is written here, so there is no site to report.
  // LegacyFolderMovesInOnlyWhenNamed covers the filled case.
  EXPECT_EQ(backend.at("remote"), "");
  EXPECT_EQ(ts.s.DefaultProjectDir(), dir.string());
}

// The order is host, header, cookie, then the Backend setting. A header that can't be opened ends
// the search with no project, while a bad cookie is passed over: "nope" gives "" as a header but
// "shop" as a cookie.
TEST(Views, ChoiceOfTheRequestsProject) {
  TestServer ts(
      [](Registry& reg) { registerCore(reg); },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); });
  makeProject(ts, "shop", "shop", "Shop");
  makeProject(ts, "crm", "crm", "CRM");
  // The folder name is a valid id, but its project.json says "someone-else", so asking for "other"
  // must not open it.
  makeProject(ts, "other", "someone-else", "Wrong id");
  struct Case {
    const char* name;
    const char* host;    // null: 127.0.0.1:7799
    const char* header;  // X-Pelmar-Project
    const char* cookie;  // Cookie header
    const char* want;    // "" for no project
  };
  // One server takes the cases in turn, so later ones also meet projects that earlier ones opened.
  // The answer must not depend on that.
  const Case cases[] = {
      {"nothing named: the default", nullptr, nullptr, nullptr, "shop"},
      {"host picks its project", "shop.localhost:7799", nullptr, nullptr, "shop"},
      {"host in any case", "CRM.LocalHost:7799", nullptr, nullptr, "crm"},
      {"host wins over cookie", "shop.localhost:7799", nullptr, "pelmar_project=crm", "shop"},
      {"host wins over header", "crm.localhost", "shop", nullptr, "crm"},
      {"header", nullptr, "crm", nullptr, "crm"},
      {"header of a missing project: no fall-back", nullptr, "nope", nullptr, ""},
      {"header with an invalid id", nullptr, "Bad_Id", nullptr, ""},
      {"header naming a folder of another id", nullptr, "other", nullptr, ""},
      {"cookie", nullptr, nullptr, "pelmar_project=crm", "crm"},
      {"first cookie of the name", nullptr, nullptr, "pelmar_project=crm; pelmar_project=shop", "crm"},
      {"cookie that cannot be opened falls to the default", nullptr, nullptr, "pelmar_project=nope", "shop"},
  };
  for (const Case& c : cases) {
    // A new request for each case keeps one case's host and headers out of the next.
    http::Request r = apiRequest("GET", "/_velmont/api/status");
    if (c.host) {
      r.host = c.host;
    }
    if (c.header) r.header.Set("X-Pelmar-Project", c.header);
    if (c.cookie) r.header.Set("Cookie", c.cookie);
    EXPECT_EQ(statusProject(ts, r), c.want) << c.name;
  }
}

// The setting names a folder that doesn't exist, which leads to the setup answer and not to an
// error.
TEST(Views, NoDefaultProject) {
  TestServer ts(
      [](Registry& reg) { registerCore(reg); },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "gone"; }); });
  EXPECT_EQ(statusProject(ts, apiRequest("GET", "/_velmont/api/status")), "");
  // "gone" is a well-formed id without a folder, while "A1" below breaks the id rule because of
  // its capital. The two failures carry different messages.
  auto v = projectView(ts.s, "gone");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().Message(), "This computer doesn't have project gone");
  auto bad = projectView(ts.s, "A1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "There's no project A1");
}

// An id is 1 to 63 characters from a-z, 0-9 and "-", with no hyphen at either end. That is the
// form of a lower-case DNS label, which lets an id stand before ".localhost" as a host name.
TEST(Views, ValidProjectIDs) {
  const std::string max(63, 'a'), over(64, 'a');
  for (const std::string& id : {std::string("a"), std::string("a-1"), std::string("0"), max})
    EXPECT_TRUE(validProjectID(id)) << id;
  // Each entry breaks one rule: empty, hyphen first, hyphen last, capital, underscore, 64
  // characters, dot, and a non-ASCII letter written as its two UTF-8 bytes.
  for (const std::string& id : {std::string(""), std::string("-a"), std::string("a-"), std::string("A1"),
                                std::string("a_b"), over, std::string("a.b"), std::string("caf\xc3\xa9")})
    EXPECT_FALSE(validProjectID(id)) << id;
  // The port is dropped and case is folded, and exactly one label may stand before ".localhost".
  // So "a.b.localhost" and bare "localhost" name no project.
  EXPECT_EQ(hostProject("shop.localhost:7799"), "shop");
  EXPECT_EQ(hostProject("SHOP.localhost"), "shop");
  EXPECT_EQ(hostProject("a.b.localhost"), "");
  EXPECT_EQ(hostProject("localhost"), "");
}

// Activating the same id and folder twice must run the attach hooks once and give back the same
// record. A changed folder counts as another project under the same id.
TEST(Views, ActivateOnceAndReplace) {
  std::atomic<int> attached{0};
  TestServer ts([&](Registry& reg) {
    registerCore(reg);
    reg.attach["openLocalData"] = [&](const Server& v) -> base::Status {
      EXPECT_FALSE(v.P().ready);  // the record is not offered before Attach ends
      ++attached;
      return base::Ok();
    };
  });
  fs::path dir = makeProject(ts, "shop", "shop", "Shop");
  lumbra::Workspace ws{dir.string(), "shop", "https://h.example", "", ""};
  Server first = activate(ts.s, ws);
  Server again = activate(ts.s, ws);
  EXPECT_EQ(attached, 1);
  EXPECT_EQ(first.ProjectPtr(), again.ProjectPtr());
  EXPECT_TRUE(first.P().ready);
  EXPECT_EQ(first.P().ws.APIHost, "https://h.example");
  ASSERT_TRUE(first.P().agent);
  // The project has its own agent, distinct from the root one of the core.
  EXPECT_NE(first.P().agent, ts.s.C().root);
  ASSERT_TRUE(first.P().site);

  // The same id at another folder replaces the record and retires the old one.
  lumbra::Workspace moved = ws;
  // Only Dir differs from ws. The test doesn't create this folder, so activate has to work from
  // the workspace value it is given.
  moved.Dir = (ts.dir / "elsewhere").string();
  Server second = activate(ts.s, moved);
  EXPECT_EQ(attached, 2);
  EXPECT_NE(second.ProjectPtr(), first.ProjectPtr());
  // first still points to the old record, so code holding an earlier view can see that it was
  // retired: ready is off and its unwatch callback is gone.
  EXPECT_FALSE(first.P().ready);
  EXPECT_FALSE(first.P().unwatch);
  ASSERT_TRUE(openView(ts.s, "shop"));
  EXPECT_EQ(openView(ts.s, "shop")->ProjectPtr(), second.ProjectPtr());
  // The replaced record must leave the list, or one id would show up twice.
  EXPECT_EQ(views(ts.s).size(), 1u);

  // Detach takes it out of use.
  Detach(second);
  EXPECT_FALSE(openView(ts.s, "shop"));
  EXPECT_TRUE(views(ts.s).empty());
}

// readyProject makes a new record on each call, so the second call puts another record behind the
// same id. openView has to follow the id and not hold on to the record it returned before.
TEST(Views, AnIdThatNamesAnotherRecordIsSeenAtTheNextRequest) {
  TestServer ts([](Registry& reg) { registerCore(reg); });
  Server first = ts.readyProject("shop");
  ASSERT_TRUE(openView(ts.s, "shop"));
  EXPECT_EQ(openView(ts.s, "shop")->ProjectPtr(), first.ProjectPtr());
  // The first record is still ready, but the projects name another now.
  Server second = ts.readyProject("shop");
  ASSERT_TRUE(openView(ts.s, "shop"));
  EXPECT_EQ(openView(ts.s, "shop")->ProjectPtr(), second.ProjectPtr());
  // A record that is no longer ready is not served, even before a change.
  second.P().ready = false;
  EXPECT_FALSE(openView(ts.s, "shop"));
}

// Eight requests race to open a project that nobody has opened yet. Each must get it, yet the hook
// may run once, so the late ones have to wait for or share the first one's record.
TEST(Views, ConcurrentRequestsAttachAClosedProjectOnce) {
  std::atomic<int> attached{0};
  TestServer ts([&](Registry& reg) {
    registerCore(reg);
    reg.attach["openLocalData"] = [&](const Server&) -> base::Status {
      ++attached;
      return base::Ok();
    };
  });
  makeProject(ts, "shop", "shop", "Shop");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread builds its own request; the threads share just the server and the atomic
      // counters.
      http::Request r = apiRequest("GET", "/_velmont/api/status");
      r.host = "shop.localhost:7799";
      if (statusProject(ts, r) == "shop") ++ok;
    });
  // The joins come before the counters are read, and the lambdas hold references to locals of this
  // test.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(attached, 1);
}

// Records the order in which activate runs the hooks and makes two of them fail, to show that the
// later steps still run and the project still opens.
TEST(Views, AttachStepsInOrderAndTheirFailures) {
  std::vector<std::string> steps;
  TestServer ts([&](Registry& reg) {
    registerCore(reg);
    for (const char* name :
         {"ensureProjectPlugins", "nodeACP", "openLocalData", "migrateTablesFile", "gitEnsure", "ensureLumbraMCP"})
      reg.attach[name] = [&steps, name](const Server&) -> base::Status {
        // name is captured by value because the loop variable changes, while steps is shared by
        // reference so that the hooks write to one list.
        steps.push_back(name);
        if (std::string_view(name) == "openLocalData") return base::IOError("disk on fire");
        if (std::string_view(name) == "gitEnsure") return base::NotExist("git missing");
        return base::Ok();
      };
  });
  fs::path dir = makeProject(ts, "shop", "shop", "Shop");
  // Must exist before activate, which logs the failures while it runs.
  LogCapture logs;
  Server v = activate(ts.s, lumbra::Workspace{dir.string(), "shop", "https://h.example", "", ""});
  // A single computer has no node-turn hook.
  EXPECT_EQ(steps, (std::vector<std::string>{"ensureProjectPlugins", "openLocalData", "migrateTablesFile", "gitEnsure",
                                             "ensureLumbraMCP"}));
  // A log line joins the step's own message with the error's text, so both parts are checked as
  // one string.
  EXPECT_NE(logs.text().find("打开项目的数据库失败：disk on fire"), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("初始化项目的 git 失败：git missing"), std::string::npos) << logs.text();
  EXPECT_TRUE(v.P().ready);  // failures of those steps do not keep the project closed
}

// A folder holding just .lumbra/state.json is in the older layout. Falling back to it by the
// Backend setting must leave it alone; a request that names it by header may convert it.
TEST(Views, LegacyFolderMovesInOnlyWhenNamed) {
  std::atomic<int> moves{0};
  TestServer ts(
      [&](Registry& reg) { registerCore(reg); },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "old"; }); });
  // Stands in for the real move: it counts the calls and writes the project.json that the folder
  // lacks, then opens the result as a workspace.
  ts.s.C().moveIn = [&](const config::Config& cfg, const base::Context&,
                        const std::string& dir) -> base::Result<lumbra::Workspace> {
    ++moves;
    fs::create_directories(fs::path(dir) / ".pelmar");
    std::ofstream(fs::path(dir) / ".pelmar" / "project.json") << R"({"project_id":"old","name":"Old"})";
    return lumbra::OpenWorkspaceOn(dir, cfg.Current()->Lumbra);
  };
  fs::path dir = ts.dir / "backends" / "old" / ".lumbra";
  fs::create_directories(dir);
  std::ofstream(dir / "state.json") << R"({"site_id":"old/site"})";

  // The default road does not move it in.
  EXPECT_EQ(statusProject(ts, apiRequest("GET", "/_velmont/api/status")), "");
  EXPECT_EQ(moves, 0);
  // Named explicitly, it is moved in and opened, with its synced site.
  http::Request r = apiRequest("GET", "/_velmont/api/status");
  r.header.Set("X-Pelmar-Project", "old");
  bj::object o = status(ts, r);
  EXPECT_EQ(moves, 1);
  ASSERT_TRUE(o.contains("backend")) << base::json::Write(o);
  EXPECT_EQ(o.at("backend").as_object().at("remote"), "old/site");
}

// projectURL and rememberProject are two sides of one choice. Where projects have their own
// origins the URL is filled and no cookie is sent; where they share one, the URL is empty and the
// cookie remembers the project.
TEST(Views, ProjectOriginAndCookie) {
  TestServer ts;
  EXPECT_EQ(projectURL(ts.s, "shop"), "http://shop.localhost:7799/");
  auto cookieOf = [&] {
    http::Recorder w;
    rememberProject(ts.s, w, "shop");
    return w.sentHeader().Get("Set-Cookie");
  };
  // A single computer with project origins never sets the cookie.
  EXPECT_EQ(cookieOf(), "");
  {
    // Takes effect on the running server, so the variable is read at each call. It is restored at
    // the end of the block, before the next check.
    ScopedEnv single("PELMAR_SINGLE_ORIGIN", "1");
    EXPECT_EQ(projectURL(ts.s, "shop"), "");
    // Max-Age is one year in seconds: 365 * 24 * 3600 = 31536000.
    EXPECT_EQ(cookieOf(), "pelmar_project=shop; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  }
  {
    // A value other than "1", here "yes", leaves project origins on.
    ScopedEnv other("PELMAR_SINGLE_ORIGIN", "yes");
    EXPECT_EQ(projectURL(ts.s, "shop"), "http://shop.localhost:7799/");
  }
  // A server deployment always sets it.
  ts.cfg->Server = true;
  EXPECT_EQ(projectURL(ts.s, "shop"), "");
  EXPECT_NE(cookieOf(), "");
  ts.cfg->Server = false;
}

// A project opened through the chain gets the renderer of the services; the
// null one has no pages, so a page load gets the site's "no site" answer.
TEST(Views, PagesOfTheNullRendererAreNotFound) {
  TestServer ts;
  makeProject(ts, "shop", "shop", "Shop");
  // The empty string stands for a request without the Sec-Fetch-Dest header.
  for (const char* dest : {"iframe", ""}) {
    http::Request r = localRequest("GET", "/orders");
    r.host = "shop.localhost:7799";
    if (*dest) r.header.Set("Sec-Fetch-Dest", dest);
    r.header.Set("Accept", "text/html");
    auto w = ts.serve(r);
    EXPECT_EQ(w.code(), 404) << dest;
    EXPECT_EQ(w.body(), "The project has no lumbra site, so /orders isn't available\n") << dest;
  }
  // The 404 didn't come from a missing project: the requests above opened it, and its record has a
  // site.
  auto v = openView(ts.s, "shop");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->P().site);
}

// The workspace handed to newCore must be open as soon as the core exists, with no request sent.
// ts lends its config and registry, but the view is looked up in the new core.
TEST(Views, StartupWorkspaceIsOpened) {
  TestServer ts;
  fs::path dir = makeProject(ts, "shop", "shop", "Shop");
  auto ws = lumbra::OpenWorkspaceOn(dir.string(), "");
  ASSERT_TRUE(ws.ok());
  auto made = newCore(ts.cfg, nullptr, *ws, testing::nullServices(ts.cfg), &ts.reg);
  ASSERT_TRUE(made.ok());
  auto v = openView(*made, "shop");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->P().ws.Dir, dir.string());
}

}  // namespace
}  // namespace pelmar::server
