// The plugins API, the user's file of plugin choices, and the plugins that
// template versions require.
#include "server/versions/plugins.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/fake.h"
#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "localcmd/localcmd.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "server/versions/versions.h"
#include "server/versions/versions_fixture.h"
#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "wsgit/git.h"
#include "wsgit/plugins.h"

namespace pelmar::server::versions {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::apiRequest;
using testing::TestServer;
using testkit::Git;

std::string read(const fs::path& p) {
  auto body = base::ReadFile(p);
  return body.ok() ? *body : "<missing>";
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}
std::vector<std::string> idsOf(const bj::value& rows) {
  std::vector<std::string> out;
  for (const bj::value& r : rows.as_array()) out.emplace_back(r.at("id").as_string());
  return out;
}

// The open project "p" as a repository, with the plugins fixture as the
// makers' catalog.
class PluginAPI : public VersionsProject {
 protected:
  void SetUp() override {
    VersionsProject::SetUp();
    if (IsSkipped()) return;
    repo = testkit::PluginRepo();
    env.Set("PELMAR_PLUGINS_REPO", repo->Bare());
    write("pages/index.tsx", "export default 1;\n");
    ASSERT_TRUE(wsgit::Ensure(dir.string()).ok());
  }
  http::Recorder get() { return ts.serve(apiRequest("GET", "/_velmont/api/plugins")); }
  http::Recorder post(const std::string& rest, const std::string& body) {
    return ts.serve(apiRequest("POST", "/_velmont/api/plugins/" + rest, body));
  }
  std::string seoSource() { return repo->Bare() + "#seo"; }
  std::string userFile() { return read(dir / "user/pelmar.json"); }

  std::unique_ptr<testkit::RepoBuilder> repo;
};

TEST_F(PluginAPI, InstallRecordAndList) {
  // The user's file has keys of its own, which keep their text.
  write("user/pelmar.json", "{\"theme\":  \"dark\",\n  \"n\": [1,2]}\n");
  auto w = post("install", "{\"source\":\"" + seoSource() + "\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  bj::value a = answer(w);
  EXPECT_EQ(a.at("result").at("status"), bj::value("merged"));
  EXPECT_EQ(a.at("id"), bj::value("seo"));
  EXPECT_FALSE(a.as_object().contains("record_error"));
  EXPECT_EQ(subject(), "记下装了插件 seo");
  EXPECT_EQ(userFile(), "{\n  \"theme\": \"dark\",\n  \"n\": [1,2],\n  \"plugins\": {\n    \"seo\": \"" + seoSource() +
                            "\"\n  }\n}\n");

  // Installing again is refused; so are blank sources and ids that aren't.
  w = post("install", "{\"source\":\"" + seoSource() + "\"}");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(errorOf(w), "Plugin seo is already installed");
  for (const std::string& body : {std::string("{\"source\":\"  \"}"), std::string("[]"), std::string("")}) {
    w = post("install", body);
    EXPECT_EQ(w.code(), 400) << body;
    EXPECT_EQ(errorOf(w), "A plugin source (<repository>#<directory>) is required") << body;
  }
  w = post("install", "{\"source\":\"" + repo->Bare() + "#Bad-Name\"}");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w),
            "The plugin directory name \"Bad-Name\" can't be a plugin id: lowercase letters and digits "
            "only, 2–20 characters");

  // The list: seo installed with its updates, chat from the catalog.
  w = get();
  ASSERT_EQ(w.code(), 200) << w.body();
  a = answer(w);
  EXPECT_EQ(a.at("api"), bj::value(68));
  ASSERT_EQ(idsOf(a.at("installed")), std::vector<std::string>{"seo"});
  const bj::value& seo = a.at("installed").at(0);
  EXPECT_EQ(seo.at("name"), bj::value("SEO"));
  EXPECT_EQ(seo.at("description"), bj::value("Search"));
  EXPECT_EQ(seo.at("source"), bj::value(seoSource()));
  EXPECT_EQ(seo.at("base"), bj::value(1001000));
  EXPECT_EQ(seo.at("base_label"), bj::value("v1.1.0"));
  EXPECT_EQ(seo.at("latest"), bj::value(1001000));
  EXPECT_FALSE(seo.as_object().contains("updates"));
  EXPECT_EQ(seo.at("installed"), bj::value(true));
  EXPECT_TRUE(a.at("missing").as_array().empty());
  ASSERT_EQ(idsOf(a.at("available")), std::vector<std::string>{"chat"});
  EXPECT_EQ(a.at("available").at(0).at("name"), bj::value("Chat"));
  EXPECT_EQ(a.at("available").at(0).at("installed"), bj::value(false));
  EXPECT_EQ(a.at("merging"), bj::value(false));
  EXPECT_TRUE(a.at("conflicts").is_null());

  // The version already held is up to date; an unknown plugin has no source.
  w = post("upgrade", "{\"id\":\"seo\",\"to\":1001000}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("result").at("status"), bj::value("up_to_date"));
  w = post("upgrade", "{\"id\":\"nope\"}");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "Don't know where plugin nope came from: remove it, then install it again from its source");

  // Removal: the entry goes, the user's other keys stay.
  w = post("remove", "{\"id\":\"seo\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("ok"), bj::value(true));
  EXPECT_EQ(subject(), "记下卸载了插件 seo");
  EXPECT_EQ(userFile(), "{\n  \"theme\": \"dark\",\n  \"n\": [1,2]\n}\n");
  w = post("remove", "{\"id\":\"seo\"}");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(errorOf(w), "Plugin seo isn't installed");
  EXPECT_EQ(ts.serve(apiRequest("DELETE", "/_velmont/api/plugins/remove")).code(), 404);
  EXPECT_EQ(errorOf(ts.serve(apiRequest("GET", "/_velmont/api/plugins/what"))),
            "No such endpoint (the API is described in docs/api.md)");
}

TEST_F(PluginAPI, TemplatePluginsAndTheUserFile) {
  // The template names seo; installing it from that very source records
  // nothing, and removing it turns it off with null.
  write("pelmar.json", "{\"plugins\":{\"seo\":\"" + seoSource() + "\",\"Bad\":\"x\",\"chat\":\"\"}}");
  bj::value a = answer(get());
  ASSERT_EQ(idsOf(a.at("missing")), std::vector<std::string>{"seo"});
  EXPECT_EQ(a.at("missing").at(0).at("source"), bj::value(seoSource()));
  EXPECT_EQ(a.at("missing").at(0).at("name"), bj::value("SEO"));  // from the newest version's plugin.json
  EXPECT_EQ(a.at("missing").at(0).at("requires"), bj::value(1));
  EXPECT_EQ(idsOf(a.at("available")), std::vector<std::string>{"chat"});

  auto w = post("install", "{\"source\":\"git:" + seoSource() + "\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(userFile(), "<missing>");
  w = post("remove", "{\"id\":\"seo\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(userFile(), "{\n  \"plugins\": {\n    \"seo\": null\n  }\n}\n");
  EXPECT_EQ(userPlugins(dir.string()).at("seo"), std::nullopt);
  EXPECT_TRUE(projectPlugins(dir.string()).empty());
  // Turned off, the template's plugin is offered under available, first.
  a = answer(get());
  EXPECT_TRUE(a.at("missing").as_array().empty());
  EXPECT_EQ(idsOf(a.at("available")), (std::vector<std::string>{"seo", "chat"}));
  // Installing it again removes the null entry and with it the file.
  w = post("install", "{\"source\":\"" + seoSource() + "\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("result").at("status"), bj::value("merged")) << w.body();
  EXPECT_EQ(userFile(), "<missing>");

  // A malformed file is reported beside a merge that went through.
  ASSERT_EQ(post("remove", "{\"id\":\"seo\"}").code(), 200);
  write("user/pelmar.json", "[1]");
  w = post("install", "{\"source\":\"" + repo->Bare() + "#chat\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("record_error"), bj::value("user/pelmar.json is malformed: not a JSON object"));
  EXPECT_TRUE(fs::exists(dir / "plugins/chat/plugin.json"));
  write("user/pelmar.json", "{\"plugins\": 3}");
  w = post("remove", "{\"id\":\"chat\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("record_error"), bj::value("plugins in user/pelmar.json is malformed: not a JSON object"));
}

TEST_F(PluginAPI, RunningChatsAndConflicts) {
  assistant->SetRunning({"c1"});
  auto w = post("install", "{\"source\":\"" + seoSource() + "\"}");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(errorOf(w), "The assistant is working; wait until it finishes before installing plugins");
  write("plugins/own/plugin.json", "{}");
  w = post("remove", "{\"id\":\"own\"}");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(errorOf(w), "The assistant is working; wait until it finishes before removing plugins");
  assistant->SetRunning({});

  ASSERT_EQ(post("upgrade", "{\"id\":\"seo\",\"to\":1000000}").code(), 400);  // no known source yet
  write("pelmar.json", "{\"plugins\":{\"seo\":\"" + seoSource() + "\"}}");
  w = post("upgrade", "{\"id\":\"seo\",\"to\":1000000}");  // listed, not installed: installs
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("result").at("to"), bj::value(1000000));
  write("plugins/seo/README.md", "mine\n");
  w = post("upgrade", "{\"id\":\"seo\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("result").at("status"), bj::value("conflict"));
  w = get();
  bj::value a = answer(w);
  ASSERT_TRUE(a.is_object()) << w.body();
  SCOPED_TRACE(w.body());
  EXPECT_EQ(a.at("merging"), bj::value(true));
  EXPECT_EQ(a.at("conflicts"), bj::value(bj::array{"plugins/seo/README.md"}));
  // The branch already holds the version being merged.
  EXPECT_EQ(idsOf(a.at("installed")), (std::vector<std::string>{"own", "seo"}));
  EXPECT_EQ(a.at("installed").at(1).at("base"), bj::value(1001000));
  EXPECT_EQ(a.at("installed").at(0).at("source"), bj::value(""));  // no branch, not listed: no source
}

// Without git, installed plugins are still listed with their names and no
// version keys.
TEST_F(PluginAPI, WithoutGit) {
  ASSERT_EQ(post("install", "{\"source\":\"" + seoSource() + "\"}").code(), 200);
  testkit::TempDir bin("no-git");
  testkit::ScopedEnv noGit({{"PATH", bin.str()}, {"HOME", bin.str()}, {"NPM_CONFIG_PREFIX", bin.str()}});
  wsgit::ResetForTest();
  localcmd::ResetForTest();
  ASSERT_FALSE(wsgit::Available().ok());
  bj::value a = answer(get());
  ASSERT_EQ(idsOf(a.at("installed")), std::vector<std::string>{"seo"});
  const bj::object& row = a.at("installed").at(0).as_object();
  EXPECT_EQ(row.at("name"), bj::value("SEO"));
  for (const char* key : {"base", "latest", "updates", "error"}) EXPECT_FALSE(row.contains(key)) << key;
}

TEST(PluginSources, Normalised) {
  testing::useEnglish();
  struct Case {
    std::string in, site;
  };
  const std::vector<Case> cases = {
      {" https://h/p.git # /seo/ ", "git:https://h/p.git#seo"},
      {"git:https://h/p.git#/seo/", "git:https://h/p.git#/seo/"},  // a "git:" text is used as it is
      {"https://h/p.git", "git:https://h/p.git"},
  };
  for (const Case& c : cases) {
    const wsgit::Template t = pluginSource("/data", c.in);
    EXPECT_EQ(t.Site, c.site) << c.in;
    EXPECT_EQ(t.API, 68);
    EXPECT_EQ(fs::path(t.Cache).parent_path(), "/data/plugins");
    EXPECT_EQ(fs::path(t.Cache).filename().string().size(), 12u);
  }
  EXPECT_EQ(pluginErr(i18n::New("模板仓库 x", "The template repository x can't be read")),
            "The plugin repository x can't be read");
}

TEST(PluginLists, TemplateFilesAndMinimums) {
  testkit::TempDir d("plugin-lists");
  ASSERT_TRUE(base::WriteFileAtomic(d.path() / "pelmar.json",
                                    R"({"plugins":{"seo":"a#seo"},"plugins_min":{"seo":"v1.2.3","chat":"1.1000.0"}})")
                  .ok());
  ASSERT_TRUE(
      base::WriteFileAtomic(d.path() / "velmont.json",
                            R"({"plugins":{"seo":"b#seo","chat":"c"},"plugins_min":{"seo":"9.0.0","chat":" 2.0.0 "}})")
          .ok());
  EXPECT_EQ(templatePlugins(d.str()), (pluginList{{"chat", "c"}, {"seo", "a#seo"}}));
  EXPECT_EQ(templatePluginMins(d.str()), (std::map<std::string, int64_t>{{"chat", 2000000}, {"seo", 1002003}}));
}

// --- plugins that templates require ----------------------------------------------------

class TemplatePlugins : public PluginAPI {
 protected:
  // A template version folder naming seo with a minimum.
  std::string version(const std::string& min) {
    const fs::path v = ts.dir / ("version-" + min);
    fs::create_directories(v);
    EXPECT_TRUE(base::WriteFileAtomic(v / "pelmar.json", "{\"plugins\":{\"seo\":\"" + seoSource() +
                                                             "\"},\"plugins_min\":{\"seo\":\"" + min + "\"}}")
                    .ok());
    return v.string();
  }
  base::Context ctx() { return base::Context::WithTimeout(base::Context::Background(), 60s); }
  std::string data() { return ts.dir.string(); }
};

TEST_F(TemplatePlugins, NeedsAndMinimums) {
  // Not installed: needed from nothing; latest known.
  bj::array needs = pluginNeeds(ctx(), data(), dir.string(), version("1.1.0"));
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(base::json::Write(needs[0]),
            R"({"id":"seo","name":"seo","min":1001000,"min_label":"v1.1.0","latest":1001000,"latest_label":"v1.1.0"})");

  // Installed at 1.0.0: raised to the newest by upgradeBelowMin.
  ASSERT_TRUE(wsgit::UpgradePlugin(ctx(), dir.string(), "seo", 1000000, pluginSource(data(), seoSource())).ok());
  needs = pluginNeeds(ctx(), data(), dir.string(), version("1.1.0"));
  ASSERT_EQ(needs.size(), 1u);
  EXPECT_EQ(needs[0].at("base"), bj::value(1000000));
  EXPECT_EQ(needs[0].at("base_label"), bj::value("v1.0.0"));
  EXPECT_EQ(needs[0].at("name"), bj::value("SEO"));
  base::Status err;
  const pluginList list = templatePlugins(version("1.1.0"));
  auto raised =
      upgradeBelowMin(ctx(), data(), dir.string(), list, templatePluginMins(version("1.1.0")), "git:t", 1002000, &err);
  ASSERT_TRUE(err.ok()) << err.error().Message();
  EXPECT_EQ(raised, std::vector<std::string>{"seo"});
  EXPECT_EQ(wsgit::PluginBase(dir.string(), "seo"), 1001000);
  EXPECT_TRUE(pluginNeeds(ctx(), data(), dir.string(), version("1.1.0")).empty());

  // A minimum not released yet.
  raised =
      upgradeBelowMin(ctx(), data(), dir.string(), list, templatePluginMins(version("2.0.0")), "git:t", 1002000, &err);
  EXPECT_TRUE(raised.empty());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().Message(),
            "Template v1.2.0 needs plugin seo v2.0.0 or later, which hasn't been released yet: upgrade the template "
            "after the plugin is released");

  // Turned off by the user: not needed.
  write("user/pelmar.json", "{\"plugins\":{\"seo\":null}}");
  EXPECT_TRUE(pluginNeeds(ctx(), data(), dir.string(), version("9.0.0")).empty());
}

TEST_F(TemplatePlugins, TemplateVersionsInstallWhatTheyName) {
  // A template repository whose v1.2.0 names seo (at least 1.1.0) and chat.
  testkit::RepoBuilder tpl;
  tpl.Write("pages/index.tsx", "export default 1;\n");
  tpl.Write("pelmar.json", "{\"plugins\":{\"seo\":\"" + seoSource() + "\",\"chat\":\"" + repo->Bare() +
                               "#chat\"},\"plugins_min\":{\"seo\":\"1.1.0\"}}");
  tpl.Commit("v1.2.0");
  tpl.Tag("v1.2.0");
  tpl.Publish();
  const wsgit::Template t{"git:" + tpl.Bare(), (ts.dir / "templates/t").string(), 68, ""};

  // The user turned chat off and takes seo from another spelling.
  write("user/pelmar.json", "{\"plugins\":{\"chat\":null,\"seo\":\"git:" + seoSource() + "\"}}");
  auto ids = installTemplatePlugins(ctx(), data(), dir.string(), 0, t);
  ASSERT_TRUE(ids.ok()) << ids.error().Message();
  EXPECT_EQ(*ids, std::vector<std::string>{"seo"});
  EXPECT_EQ(wsgit::PluginSource(dir.string(), "seo"), "git:" + seoSource());
  EXPECT_FALSE(fs::exists(dir / "plugins/chat"));

  // Raising to a minimum not released refuses, naming the template version.
  tpl.Write("pelmar.json", "{\"plugins\":{\"seo\":\"" + seoSource() + "\"},\"plugins_min\":{\"seo\":\"2.0.0\"}}");
  tpl.Commit("v1.3.0");
  tpl.Tag("v1.3.0");
  tpl.Publish();
  ids = installTemplatePlugins(ctx(), data(), dir.string(), 0, t);
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().Message(),
            "Template v1.3.0 needs plugin seo v2.0.0 or later, which hasn't been released yet: upgrade the template "
            "after the plugin is released");
}

// Opening a project: a missing plugin starts one task of at most three tries
// a minute apart, which stops once nothing is missing.
TEST_F(TemplatePlugins, AttachInstallsInTheBackground) {
  base::ManualClock clock;
  ts.s.C().clock = &clock;
  const AttachStep* step = ts.reg.AttachStepOf(kEnsureProjectPlugins);
  ASSERT_NE(step, nullptr);
  Server view = *openView(ts.s, "p");

  // Only installed plugins listed: no task.
  ASSERT_TRUE((*step)(view).ok());
  EXPECT_EQ(clock.Pending(), 0u);

  // An address git would take for an option is refused before git runs.
  testing::LogCapture log;
  const std::string marker = (ts.dir / "touched").string();
  write("pelmar.json", "{\"plugins\":{\"evil\":\"--upload-pack=touch " + marker + ";#x\"}}");
  ASSERT_TRUE((*step)(view).ok());
  for (int tryNo = 1; tryNo <= 3; ++tryNo) {
    ASSERT_TRUE(testkit::Eventually([&] {
      return count(log.text(), "装模板要的插件 evil 失败") == static_cast<size_t>(tryNo);
    })) << log.text();
    if (tryNo < 3) {
      ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
      clock.Advance(60s);
    }
  }
  EXPECT_FALSE(fs::exists(marker));
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 0; }));

  // A reachable plugin: the first try installs it, and nothing waits after.
  write("pelmar.json", "{\"plugins\":{\"seo\":\"" + seoSource() + "\"}}");
  ASSERT_TRUE((*step)(view).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return fs::exists(dir / "plugins/seo/plugin.json"); }, 60s));
  ASSERT_TRUE(
      testkit::Eventually([&] { return log.text().find("装了模板要的插件 seo（v1.1.0）") != std::string::npos; }));
  EXPECT_EQ(clock.Pending(), 0u);
  ts.s.C().clock = &base::SystemClock();
}

}  // namespace
}  // namespace pelmar::server::versions
