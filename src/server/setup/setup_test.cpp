// The project setup routes through the whole request chain, with a git
// template source of this computer and a fake platform as the main region.
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/fake.h"
#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "server/handler_names.h"
#include "server/setup/setup.h"
#include "server/test_util.h"
#include "templates/platform_fixture_test.h"
#include "templates/templates.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/wait.h"
#include "wsgit/git.h"

namespace pelmar::server::setup {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using templates::testing::PlatformWorld;

bj::value parse(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  return v.ok() ? *v : bj::value();
}

std::vector<std::string> keysOf(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(templates::testing::platformMissing());
    PELMAR_NEED_PART(testkit::GitMissing());
    wsgit::ResetForTest();
    world = std::make_unique<PlatformWorld>();
    projects::UseClockForTest(&world->clock);
    projects::resetOpsCache();
    repo = std::make_unique<testkit::RepoBuilder>();
    repo->Write("pages/index.tsx", "export default 1;\n");
    repo->Write("pelmar.json", R"({"name":"Starter"})");
    repo->Write("AGENTS.md", "instructions\n");
    repo->Commit("starter");
    repo->Tag("v1.2.3");
    repo->Publish();
    key = "git:" + repo->Bare();
    // Without the start-up tasks, whose platform calls would mix with the
    // tests' own (AtStart runs them).
    ts = std::make_unique<testing::TestServer>(
        [](Registry& r) {
          registerSetup(r);
          r.tasks.erase(kMoveInAll);
          r.tasks.erase(kWarmSetup);
        },
        [this](config::Config& c) { c.Dir = world->data.str(); }, [this](Services& sv) { sv.root = root; });
    ASSERT_TRUE(ts->s.CorePtr());
    ts->s.C().clock = &world->clock;
    templates::setTemplateSources(world->data.str(), {repo->Bare()});
  }
  void TearDown() override {
    ts.reset();
    projects::resetOpsCache();
    projects::UseClockForTest(nullptr);
    world.reset();
    wsgit::ResetForTest();
  }

  http::Recorder api(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& project = "") {
    auto r = testing::apiRequest(method, "/_velmont/api/" + path, body);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    if (!project.empty()) r.header.Set("X-Pelmar-Project", project);
    return ts->serve(r);
  }
  // GET setup after the kept answer's second has passed.
  bj::value picker(const std::string& query = "", const std::string& project = "") {
    world->clock.Advance(2s);
    auto w = api("GET", "setup" + query, "", project);
    EXPECT_EQ(w.code(), 200) << w.body();
    return parse(w);
  }
  static const bj::object* row(const bj::value& answer, const std::string& id) {
    for (const bj::value& r : answer.at("backends").as_array())
      if (r.at("project_id") == id.c_str()) return &r.as_object();
    return nullptr;
  }
  // A project of this computer made by hand.
  void project(const std::string& id, const std::string& name) {
    ASSERT_TRUE(lumbra::WriteProject(ts->cfg->DirFor(id), id, name, "", "2026-01-01T00:00:00Z").ok());
  }
  std::string error(const http::Recorder& w) {
    bj::value v = parse(w);
    return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : w.body();
  }

  testkit::GitSandbox sandbox;
  std::unique_ptr<PlatformWorld> world;
  std::unique_ptr<testkit::RepoBuilder> repo;
  std::string key;
  std::shared_ptr<agent::FakeAgent> root = std::make_shared<agent::FakeAgent>();
  std::unique_ptr<testing::TestServer> ts;
};

// Signed out: no platform, no regions, only the git templates (the user's
// own source removable), and no project yet.
TEST_F(Setup, SignedOut) {
  bj::value v = picker();
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"ready", "step", "error", "logged_in", "offline_mode", "api_host",
                                                 "dir", "backends", "server", "templates", "regions"}));
  EXPECT_EQ(v.at("ready"), false);
  EXPECT_EQ(v.at("logged_in"), false);
  EXPECT_EQ(v.at("api_host"), world->host.c_str());
  EXPECT_EQ(v.at("dir"), (world->data.path() / "backends").string().c_str());
  EXPECT_EQ(v.at("regions"), bj::array());
  EXPECT_EQ(v.at("backends"), bj::array());
  bool mine = false;
  for (const bj::value& t : v.at("templates").as_array()) {
    EXPECT_TRUE(base::HasPrefix(std::string(t.at("key").as_string()), "git:")) << base::json::Write(t);
    if (t.at("key") == key.c_str()) {
      mine = true;
      EXPECT_EQ(t.at("name"), "Starter");
      EXPECT_EQ(t.at("removable"), true);
    } else {
      EXPECT_FALSE(t.as_object().contains("removable")) << base::json::Write(t);
    }
  }
  EXPECT_TRUE(mine);
  EXPECT_EQ(world->fake.Count("/api/u/project_list"), 0);
}

// A new project from a git template becomes the current and default project,
// and the answer is the picker's for it.
TEST_F(Setup, NewProjectFromAGitTemplate) {
  auto w = api("POST", "setup", R"({"action":"new","template":")" + key + R"("})");
  ASSERT_EQ(w.code(), 200) << w.body();
  bj::value v = parse(w);
  const std::string id(v.at("project_id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("^local-[0-9a-f]{12}$"))) << id;
  EXPECT_EQ(v.at("ready"), true);
  EXPECT_EQ(v.at("step"), "done");
  EXPECT_EQ(v.at("project_url"), ("http://" + id + ".localhost:7799/").c_str());
  const bj::object* r = row(v, id);
  ASSERT_TRUE(r) << w.body();
  EXPECT_EQ(r->at("current"), true);
  EXPECT_EQ(r->at("name"), "My project");
  EXPECT_EQ(r->at("template"), key.c_str());
  EXPECT_EQ(r->at("template_name"), "Starter");
  EXPECT_EQ(r->at("template_base"), 1002003);
  EXPECT_EQ(r->at("template_base_label"), "v1.2.3");
  EXPECT_EQ(r->at("template_latest"), 1002003);
  EXPECT_EQ(r->at("template_latest_label"), "v1.2.3");
  EXPECT_EQ(ts->cfg->Current()->Backend, id);
  EXPECT_NE(base::ReadFile(ts->cfg->File())->find("\"backend\": \"" + id + "\""), std::string::npos);

  const fs::path dir = ts->cfg->DirFor(id);
  auto meta = lumbra::ReadProject(dir.string());
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->name, "My project");
  EXPECT_EQ(meta->templ, key);
  EXPECT_TRUE(fs::exists(dir / ".velmont/project.json"));
  EXPECT_FALSE(fs::exists(dir / "AGENTS.md"));
  EXPECT_EQ(testkit::Git(dir.string(), {"log", "-1", "--format=%s"}), "初始化：从模板 v1.2.3 新建的项目");

  // The next request without a project gets it as the default.
  EXPECT_EQ(picker().at("project_id"), id.c_str());
}

// What a run refuses: another action, hostile ids, a template that is not
// offered; each leaves its message as the state's error.
TEST_F(Setup, RunFailures) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"action":"copy"})", 502, "action must be new or use"},
      {R"({"action":"use","project_id":"../x"})", 502, "There's no project ../x"},
      {R"({"action":"use","project_id":"A"})", 502, "There's no project A"},
      {R"({"action":"use","project_id":")" + std::string(64, 'a') + R"("})", 502,
       "There's no project " + std::string(64, 'a')},
      {R"({"template":"nope"})", 502, "No such template: nope"},
      {R"({"name":")" + std::string(41, 'n') + R"("})", 502, "Project names are at most 40 characters"},
  };
  for (const Case& c : cases) {
    auto w = api("POST", "setup", c.body);
    EXPECT_EQ(w.code(), c.status) << c.body;
    EXPECT_EQ(error(w), c.error) << c.body;
    bj::value v = picker();
    EXPECT_EQ(v.at("step"), "");
    EXPECT_EQ(v.at("error"), c.error.c_str());
  }
  EXPECT_FALSE(fs::exists(world->data.path() / "x"));
  EXPECT_EQ(picker().at("backends"), bj::array());
  // A body that is no JSON counts as an empty one: a new project from the
  // first template offered (the makers' catalogue, out of reach here).
  auto w = api("POST", "setup", "{not json");
  EXPECT_EQ(w.code(), 502);
  EXPECT_TRUE(base::HasPrefix(error(w), "Couldn't read the template's files: ")) << w.body();
}

// Renaming checks the name; deleting refuses the project in use, a wrong
// name (which leaves the project open and the default), a chat still
// running, and a trash that can't be written (the project stays listed);
// the right name moves it to the trash.
TEST_F(Setup, RenameAndDelete) {
  const std::string a = "local-aaaaaaaaaaaa", b = "local-bbbbbbbbbbbb";
  project(a, "Shop");
  project(b, "Other");
  std::string chinese40;
  for (int i = 0; i < 40; ++i) chinese40 += "店";

  struct Rename {
    std::string body;
    int status;
    std::string error;
  } renames[] = {
      {R"({"project_id":")" + a + R"(","name":")" + std::string(41, 'n') + R"("})", 400,
       "The name can't be empty and must be at most 40 characters"},
      {R"({"project_id":")" + a + R"(","name":"  "})", 400,
       "The name can't be empty and must be at most 40 characters"},
      {R"({"project_id":"../x","name":"X"})", 400, "No project ../x on this computer"},
      {R"({"project_id":")" + a + R"(","name":")" + chinese40 + R"("})", 200, ""},
  };
  for (const Rename& c : renames) {
    auto w = api("POST", "setup/rename", c.body);
    EXPECT_EQ(w.code(), c.status) << c.body << ": " << w.body();
    if (c.status != 200) {
      EXPECT_EQ(error(w), c.error);
    }
  }
  bj::value v = picker();
  EXPECT_EQ(row(v, a)->at("name"), chinese40.c_str());

  // Ids that name no project folder.
  world->data.Write("x/.velmont/project.json", R"({"project_id":"x","name":"X"})");
  for (const std::string& id : std::vector<std::string>{"../x", "A", std::string(64, 'a'), "../../" + a}) {
    auto w = api("POST", "setup/delete", R"({"project_id":")" + id + R"(","name":"X"})", b);
    EXPECT_EQ(w.code(), 400) << id;
    EXPECT_EQ(error(w), "No project " + id + " on this computer");
  }
  EXPECT_TRUE(fs::exists(world->data.path() / "x/.velmont/project.json"));

  // In use by the requesting view.
  auto w = api("POST", "setup/delete", R"({"project_id":")" + a + R"(","name":")" + chinese40 + R"("})", a);
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(error(w), "The project in use can't be deleted; switch to another project first");

  // Open and the default, deleted from elsewhere with a wrong name.
  testing::tweakSettings(*ts->cfg, [&](config::Settings& s) { s.Backend = a; });
  ASSERT_TRUE(projectView(ts->s, a).ok());
  w = api("POST", "setup/delete", R"({"project_id":")" + a + R"(","name":"Shop"})", b);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(error(w), "The project name doesn't match; type the full project name to delete it");
  EXPECT_TRUE(openView(ts->s, a));
  EXPECT_EQ(ts->cfg->Current()->Backend, a);

  // A chat still running in it.
  auto agent = std::dynamic_pointer_cast<agent::FakeAgent>(projectAgent(*openView(ts->s, a)));
  ASSERT_TRUE(agent);
  agent->SetRunning({"c1"});
  w = api("POST", "setup/delete", R"({"project_id":")" + a + R"(","name":")" + chinese40 + R"("})", b);
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(error(w), "A chat is still running in this project; wait until it finishes before deleting it");
  agent->SetRunning({});

  // The trash can't be made.
  world->data.Write("trash", "a file");
  w = api("POST", "setup/delete", R"({"project_id":")" + a + R"(","name":")" + chinese40 + R"("})", b);
  EXPECT_EQ(w.code(), 500) << w.body();
  EXPECT_TRUE(base::HasPrefix(error(w), "Couldn't move " + ts->cfg->DirFor(a) + " to the trash: ")) << w.body();
  EXPECT_TRUE(row(picker(), a));
  fs::remove(world->data.path() / "trash");

  // The right name.
  world->data.Write("workspaces/" + a + "/data.db", "rows");
  w = api("POST", "setup/delete", R"({"project_id":")" + a + R"(","name":" )" + chinese40 + R"( "})", b);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_FALSE(row(parse(w), a));
  EXPECT_TRUE(row(parse(w), b));
  EXPECT_FALSE(openView(ts->s, a));
  EXPECT_EQ(ts->cfg->Current()->Backend, "");
  std::vector<fs::path> trashed;
  for (const auto& e : fs::directory_iterator(world->data.path() / "trash")) trashed.push_back(e.path());
  ASSERT_EQ(trashed.size(), 1u);
  EXPECT_TRUE(std::regex_match(trashed[0].filename().string(), std::regex(a + R"(-\d{8}-\d{6})")));
  EXPECT_TRUE(fs::exists(trashed[0] / "backend/.velmont/project.json"));
  EXPECT_EQ(*base::ReadFile(trashed[0] / "workspace/data.db"), "rows");

  // The assistant's own workspace is not deleted.
  project("workspace", "Helper");
  w = api("POST", "setup/delete", R"({"project_id":"workspace","name":"Helper"})", b);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(error(w), "The assistant's own workspace can't be deleted");
  EXPECT_TRUE(row(picker(), "workspace"));
}

// Signed in: the platform's projects join the list from a cache of 30 s
// (refresh=1 reads again), the regions and the platform's templates show,
// and a second run while the first pulls is refused.
TEST_F(Setup, SignedInPickerAndPulls) {
  world->signIn();
  world->fake.State(
      {{"templates", bj::array{PlatformWorld::platformTemplate("shop", "tpl1", "ts1", "Shop")}},
       {"projects", bj::array{bj::object{{"id", "pa1"},
                                         {"name", "On the platform"},
                                         {"from_project_id", "tpl1"},
                                         {"created_at", "2026-02-01T00:00:00Z"},
                                         {"kind", "ops_console"},
                                         {"site_list", bj::array{bj::object{{"id", "sa1"}, {"name", "main"}}}}}}}});
  bj::value v = picker();
  EXPECT_EQ(v.at("logged_in"), true);
  EXPECT_EQ(v.at("error"), "");
  EXPECT_EQ(v.at("regions"),
            (bj::array{bj::object{{"host", world->host}, {"name", world->host.substr(7)}, {"main", true}}}));
  EXPECT_EQ(v.at("templates").as_array().front().at("key"), "shop");
  const bj::object* p = row(v, "pa1");
  ASSERT_TRUE(p) << base::json::Write(v);
  EXPECT_EQ(p->at("local"), false);
  EXPECT_EQ(p->at("remote"), "pa1/sa1");
  EXPECT_EQ(p->at("template"), "shop");
  (void)picker();
  EXPECT_EQ(world->fake.Count("/api/u/project_list"), 1);
  (void)picker("?refresh=1");
  EXPECT_EQ(world->fake.Count("/api/u/project_list"), 2);
  EXPECT_EQ(world->fake.Count("/api/p/ops_tpl_list"), 2);

  // A run that pulls the platform project; its pull hangs until the run's
  // client goes away.
  world->fake.Fault({{"path", "/api/u/project/pa1/*"}, {"delay_ms", 30000}, {"times", 100}});
  auto first = testing::apiRequest("POST", "/_velmont/api/setup", R"({"action":"use","project_id":"pa1"})");
  first.ctx = base::Context::WithCancel(base::Context::Background());
  http::Recorder firstAnswer;
  std::thread running([&] { ts->s.Handler()(firstAnswer, first); });
  ASSERT_TRUE(testkit::Eventually([&] { return picker().at("step") == "pulling"; }));
  auto second = api("POST", "setup", R"({"action":"new"})");
  EXPECT_EQ(second.code(), 409);
  EXPECT_EQ(error(second), "Initializing");
  first.ctx.Cancel();
  running.join();
  EXPECT_EQ(firstAnswer.code(), 502) << firstAnswer.body();
  EXPECT_TRUE(base::HasPrefix(error(firstAnswer), "Failed to pull the project code: ")) << firstAnswer.body();
  EXPECT_FALSE(fs::exists(ts->cfg->DirFor("pa1")));
  v = picker();
  EXPECT_EQ(v.at("step"), "");
  EXPECT_EQ(v.at("error"), error(firstAnswer).c_str());

  // A project neither here nor on the platform.
  auto none = api("POST", "setup", R"({"action":"use","project_id":"pz9"})");
  EXPECT_EQ(none.code(), 502);
  EXPECT_EQ(error(none), "Neither this computer nor your lumbra account has project pz9");
}

// A platform that hangs or answers garbage still gets an answer: local rows,
// the listing's trouble as the error, the built-in templates.
TEST_F(Setup, APlatformThatHangsOrAnswersGarbage) {
  world->signIn();
  project("local-aaaaaaaaaaaa", "Shop");
  struct Case {
    bj::object fault;
    std::string error;  // the start of it
  } cases[] = {
      {{{"path", "/api/u/project_list"}, {"status", 200}, {"body", std::string(10 << 20, '[')}}, ""},
      {{{"path", "/api/u/project_list"}, {"status", 500}, {"body", "{\"message\":\"down\"}"}}, ""},
      {{{"path", "/api/u/project_list"}, {"delay_ms", 30000}}, "Timed out reading the projects on lumbra"},
  };
  for (const Case& c : cases) {
    world->fake.Reset();
    world->fake.Fault(c.fault);
    world->fake.Fault({{"path", "/api/p/ops_tpl_list"}, {"delay_ms", 30000}});
    templates::resetTemplateCache();
    projects::resetOpsCache();
    world->clock.Advance(2s);
    http::Recorder w;
    std::thread asking([&] { w = api("GET", "setup"); });
    ASSERT_TRUE(testkit::Eventually([&] { return world->fake.Count("/api/p/ops_tpl_list") == 1; }));
    world->clock.Advance(10s);
    asking.join();
    ASSERT_EQ(w.code(), 200) << w.body();
    bj::value v = parse(w);
    const std::string err(v.at("error").as_string());
    EXPECT_FALSE(err.empty());
    EXPECT_TRUE(base::HasPrefix(err, c.error)) << err;
    EXPECT_TRUE(row(v, "local-aaaaaaaaaaaa"));
    EXPECT_EQ(v.at("templates").as_array().front().at("key"), "trade");
  }
}

// The offline setting round trip, and what it refuses.
TEST_F(Setup, OfflineMode) {
  auto w = api("PUT", "settings/offline", R"({"enabled":true})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"offline_mode\":true}\n");
  EXPECT_TRUE(ts->cfg->Current()->Offline);
  EXPECT_NE(base::ReadFile(ts->cfg->File())->find("\"offline_mode\": true"), std::string::npos);
  EXPECT_EQ(picker().at("offline_mode"), true);

  w = api("PUT", "settings/offline", "{");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(error(w), "The request body isn't valid JSON");

  // A save that fails changes nothing.
  fs::remove(ts->cfg->File());
  fs::create_directories(fs::path(ts->cfg->File()) / "in-the-way");
  w = api("PUT", "settings/offline", R"({"Enabled":false})");
  EXPECT_EQ(w.code(), 500) << w.body();
  EXPECT_TRUE(ts->cfg->Current()->Offline);
  fs::remove_all(ts->cfg->File());
  w = api("PUT", "settings/offline", R"({"Enabled":false})");
  EXPECT_EQ(w.body(), "{\"offline_mode\":false}\n");
}

// At start: a platform-only folder of the signed-in host moves in, and the
// picker's platform list is read once, ahead of the first GET setup.
TEST_F(Setup, AtStart) {
  world->signIn();
  const std::string id = "abc123def456";
  world->data.Write("backends/" + id + "/.lumbra/state.json",
                    bj::serialize(bj::object{{"site_id", id + "/s1"}, {"api_host", world->host}}));
  world->fake.State(
      {{"tables", bj::object{{id, bj::array{bj::object{{"id", "t1"}, {"key", "orders"}}}}}},
       {"records", bj::object{{id + "/t1", bj::array{bj::object{{"id", "r1"}, {"body", bj::object{}}}}}}}});
  world->fake.Reset();
  projects::resetOpsCache();
  testing::TestServer started([](Registry& r) { registerSetup(r); },
                              [this](config::Config& c) { c.Dir = world->data.str(); });
  ASSERT_TRUE(started.s.CorePtr());
  EXPECT_TRUE(testkit::Eventually([&] { return world->fake.Count("/api/u/project_list") >= 2; }))
      << world->fake.Count("/api/u/project_list");  // the move-in's own, then the picker's
  EXPECT_TRUE(testkit::Eventually([&] { return !lumbra::IsLegacyDir(started.cfg->DirFor(id)); }));
  EXPECT_TRUE(fs::exists(world->data.str("workspaces/" + id + "/data.db")));
}

// Linking a project's code to a new platform project through the route.
TEST_F(Setup, CodeRemote) {
  const std::string id = "local-0123456789ab";
  project(id, "Mine");
  world->data.Write("backends/" + id + "/index.html", "<p>mine</p>");
  const std::string region = world->host.substr(world->host.find("://") + 3);

  struct Case {
    const char* what;
    std::string project;
    int status;
    std::string error;
  } refused[] = {
      {"no project", "", 400, "No project is open"},
      {"signed out", id, 401, "Connect " + region + " in Settings → Connections first, then sync the code"},
  };
  for (const Case& c : refused) {
    auto w = api("POST", "setup/remote", "{}", c.project);
    EXPECT_EQ(w.code(), c.status) << c.what << ": " << w.body();
    EXPECT_EQ(error(w), c.error) << c.what;
  }

  world->signIn();
  world->fake.State({{"templates", bj::array{PlatformWorld::platformTemplate("trade", "ttrade", "strade", "Trade")}},
                     {"sites", bj::object{{"ttrade/strade", bj::object{{"files", bj::array{}}}}}}});
  // The assistant at work in the project.
  auto fork = std::dynamic_pointer_cast<agent::FakeAgent>(ts->s.C().projects.at(id)->agent);
  ASSERT_TRUE(fork);
  fork->running = {"chat-1"};
  auto busy = api("POST", "setup/remote", "{}", id);
  EXPECT_EQ(busy.code(), 409);
  EXPECT_EQ(error(busy), "The assistant is working in this project; wait until it finishes");
  fork->running.clear();

  auto w = api("POST", "setup/remote", "not even json", id);  // an invalid body counts as an empty one
  ASSERT_EQ(w.code(), 200) << w.body();
  bj::value v = parse(w);
  EXPECT_EQ(v.at("ok"), true);
  const std::string site(v.at("remote").as_string());
  EXPECT_TRUE(std::regex_match(site, std::regex("^p-[^/]+/s-[^/]+$"))) << site;
  EXPECT_EQ(*base::ReadFile(fs::path(ts->cfg->DirFor(id)) / ".lumbraignore"), "AGENTS.md\n");

  auto again = api("POST", "setup/remote", R"({"project_id":")" + id + R"("})");
  EXPECT_EQ(again.code(), 409);
  EXPECT_EQ(error(again), "This project's code already syncs to lumbra project " + site);

  // A server deployment (whose requests this build refuses before any
  // route): the handler itself refuses too.
  ts->cfg->Server = true;
  http::Recorder server;
  auto req = testing::apiRequest("POST", "/_velmont/api/setup/remote", "{}");
  (*ts->reg.API(kApiCodeRemote))(ts->s, server, req, "");
  EXPECT_EQ(server.code(), 400);
  EXPECT_EQ(error(server), "Projects on a server don't sync code to lumbra: the code is on this server");
  ts->cfg->Server = false;
}

}  // namespace
}  // namespace pelmar::server::setup
