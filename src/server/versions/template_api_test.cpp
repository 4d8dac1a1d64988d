// The template panel's API over a project made from the template fixture.
#include "server/versions/template_api.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/fake.h"
#include "base/file.h"
#include "base/json.h"
#include "localcmd/localcmd.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "server/project/template.h"
#include "server/test_util.h"
#include "server/versions/versions.h"
#include "server/versions/versions_fixture.h"
#include "templates/templates.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/offline.h"

namespace pelmar::server::versions {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::apiRequest;
using testing::TestServer;
using testkit::Git;

// The key of the view's project template, as the feedback records carry it.
std::string templateKey(const Server& v) {
  std::optional<templates::templateDef> t = projectTemplate(v, projectWS(v).Dir);
  // An empty string stands for "no template", so callers can compare the key directly without
  // unpacking an optional.
  return t ? t->Key : "";
}

// Boost.JSON objects iterate in insertion order, so comparing this list with a vector fixes both
// which keys an answer has and the order they are written in. as_object throws when the value is
// no object.
std::vector<std::string> keysOf(const bj::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// The open project "p", made from v1.0.0 of the template fixture (its
// metadata names the template).
class TemplateAPI : public VersionsProject {
 protected:
  void SetUp() override {
    VersionsProject::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the rest of
    // this setup would run on a fixture that was never finished.
    if (IsSkipped()) return;
    tpl = testkit::TemplateRepo();
    env.Set("PELMAR_TEMPLATES_REPO", tpl->Bare());
    // One bare repository plays both parts, the catalog and the user's own source. That is why the
    // list of offered templates holds the same path twice, once with "#shop" and once without.
    templates::setTemplateSources(ts.dir.string(), {tpl->Bare()});
  }
  void TearDown() override {
    // The sources are set through a free function, not on the server object, so they are emptied
    // here to keep this test's repository out of the next one.
    templates::setTemplateSources("", {});
    VersionsProject::TearDown();
  }
  // The project as setup makes it from version 1.0.0 of site.
  void makeProject(const std::string& site) {
    // The template's files go in before InitOffline records v1.0.0 as the base, so the project
    // starts out equal to its template. A later write to pages/a.tsx is then the one entry under
    // "modified".
    for (const auto& [path, text] : testkit::TemplateFiles("1.0.0")) write(path, text);
    ASSERT_TRUE(pelmar::lumbra::WriteProject(dir.string(), "p", "P", site, "").ok());
    // The base is a number and a label for the same version. The minor version counts in
    // thousands: v1.0.0 is 1000000, v1.1.0 is 1001000 and v1.2.0 is 1002000.
    ASSERT_TRUE(wsgit::InitOffline(dir.string(), {1000000, "v1.0.0", "", ""}, site).ok());
  }
  http::Recorder get() { return ts.serve(apiRequest("GET", "/_velmont/api/template")); }
  http::Recorder post(const std::string& rest, const std::string& body) {
    return ts.serve(apiRequest("POST", "/_velmont/api/template/" + rest, body));
  }
  // The whole repository as a template. Adding "#shop" to this key names the folder inside it,
  // which counts as a different template.
  std::string site() { return "git:" + tpl->Bare(); }

  std::unique_ptr<testkit::RepoBuilder> tpl;
};

TEST_F(TemplateAPI, StateOfATemplateProject) {
  makeProject(site());
  // Written after the base was recorded and not committed by the test, so "modified" has to take
  // the working files into account.
  write("pages/a.tsx", "mine\n");
  auto w = get();
  ASSERT_EQ(w.code(), 200) << w.body();
  bj::value a = answer(w);
  // "requires" is in the list because an update is waiting. The Upgrade test checks that the key
  // is left out once the project is on the newest version.
  EXPECT_EQ(keysOf(a), (std::vector<std::string>{"from_template", "name", "key", "api", "project_requires", "templates",
                                                 "push_conflicts", "base", "base_label", "updates", "merging",
                                                 "conflicts", "modified", "latest", "latest_label", "requires"}));
  EXPECT_EQ(a.at("from_template"), bj::value(true));
  EXPECT_EQ(a.at("key"), bj::value(site()));
  EXPECT_EQ(templateKey(*openView(ts.s, "p")), site());  // the key a feedback record carries
  EXPECT_EQ(templateKey(noneView(ts.s)), "");
  EXPECT_EQ(a.at("name"), bj::value("Shop"));
  EXPECT_EQ(a.at("api"), bj::value(68));
  EXPECT_EQ(a.at("base"), bj::value(1000000));
  EXPECT_EQ(a.at("base_label"), bj::value("v1.0.0"));
  ASSERT_EQ(a.at("updates").as_array().size(), 1u);
  EXPECT_EQ(a.at("updates").at(0).at("no"), bj::value(1001000));
  EXPECT_EQ(a.at("updates").at(0).at("note"), bj::value("A new page"));
  EXPECT_EQ(a.at("latest_label"), bj::value("v1.1.0"));
  EXPECT_EQ(a.at("merging"), bj::value(false));
  // Without an open merge the two conflict lists are null, while "updates" with nothing to offer
  // is an empty array. The panel gets both forms.
  EXPECT_TRUE(a.at("conflicts").is_null());
  EXPECT_TRUE(a.at("push_conflicts").is_null());
  EXPECT_EQ(base::json::Write(a.at("modified")), R"([{"path":"pages/a.tsx"}])");
  // The offered templates: the catalog's shop folder, then the user's source.
  std::vector<std::string> keys;
  for (const bj::value& t : a.at("templates").as_array()) keys.emplace_back(t.at("key").as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{site() + "#shop", site()}));

  // Without git: the template is named, nothing more.
  testkit::TempDir bin("no-git");
  {
    // All three variables point at an empty directory, so a search through any of them finds no
    // git. The old values come back at the closing brace.
    testkit::ScopedEnv noGit({{"PATH", bin.str()}, {"HOME", bin.str()}, {"NPM_CONFIG_PREFIX", bin.str()}});
    // Both resets have to follow the change of environment, or a git found by the earlier request
    // could still be used.
    wsgit::ResetForTest();
    localcmd::ResetForTest();
    a = answer(get());
    EXPECT_EQ(keysOf(a),
              (std::vector<std::string>{"from_template", "name", "key", "api", "project_requires", "templates"}));
    // from_template turns false although the key still names the template: the key is read without
    // git, the version state is not.
    EXPECT_EQ(a.at("from_template"), bj::value(false));
    EXPECT_EQ(a.at("key"), bj::value(site()));
  }
  // Repeated after the environment is restored, so that the failed search for git isn't carried
  // into later requests and tests.
  wsgit::ResetForTest();
  localcmd::ResetForTest();
}

TEST_F(TemplateAPI, NoTemplateAndFailedLookups) {
  // Only the requirement file is written, with no template in the metadata. Unlike the answer
  // without git, this one has no "key" at all, and the 12 comes back as project_requires.
  write("pelmar.json", R"({"min_pelmar_api":12})");
  bj::value a = answer(get());
  EXPECT_EQ(keysOf(a), (std::vector<std::string>{"from_template", "name", "api", "project_requires", "templates"}));
  EXPECT_EQ(a.at("name"), bj::value(""));
  EXPECT_EQ(templateKey(*openView(ts.s, "p")), "");
  EXPECT_EQ(a.at("project_requires"), bj::value(12));
  auto w = post("upgrade", "{}");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "This project wasn't copied from a template, so there's no template to upgrade");
  w = post("restore", R"({"files":["pages/a.tsx"]})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "This project wasn't copied from a template, so there's nothing to restore from");

  // A template whose repository is gone: the error, no updates, no latest.
  const std::string gone = "git:" + (ts.dir / "gone.git").string();
  ASSERT_TRUE(pelmar::lumbra::WriteProject(dir.string(), "p", "P", gone, "").ok());
  ASSERT_TRUE(wsgit::Ensure(dir.string()).ok());
  a = answer(get());
  EXPECT_EQ(a.at("from_template"), bj::value(true));
  // rfind with start 0 matches only at the beginning, so this is a prefix check. The rest of the
  // message comes from the failed lookup and is left open.
  EXPECT_EQ(std::string(a.at("versions_error").as_string()).rfind("Couldn't check for template updates: ", 0), 0u)
      << a.at("versions_error");
  EXPECT_TRUE(a.at("updates").as_array().empty());
  // A failed lookup leaves "latest" out instead of setting it to null, while "updates" stays as an
  // empty array.
  EXPECT_FALSE(a.as_object().contains("latest"));
}

TEST_F(TemplateAPI, Upgrade) {
  makeProject(site());
  // The request names chat "mine" while "other" is running, which is refused. Below, "mine" itself
  // is running and the same chat_id gets through: a chat's own run doesn't block the upgrade it
  // asks for.
  assistant->SetRunning({"other"});
  auto w = post("upgrade", R"({"chat_id":"mine"})");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(errorOf(w), "The assistant is working; wait until it finishes before upgrading the template");
  assistant->SetRunning({"mine"});
  // The page that asked is gone already: the merge still runs to its end.
  http::Request r = apiRequest("POST", "/_velmont/api/template/upgrade", R"({"chat_id":"mine","to":1001000})");
  // Cancelled before the request is served, so the handler starts with a dead context. A merge
  // bound to the request's context would stop here and could leave the project half upgraded.
  base::Context closed = base::Context::WithCancel(base::Context::Background());
  closed.Cancel();
  r.ctx = closed;
  w = ts.serve(std::move(r));
  ASSERT_EQ(w.code(), 200) << w.body();
  bj::value a = answer(w);
  EXPECT_EQ(a.at("result").at("status"), bj::value("merged"));
  // After a finished merge "plugins" is present and null when there is nothing to report. A
  // conflicted result leaves the key out.
  EXPECT_TRUE(a.at("plugins").is_null());
  EXPECT_EQ(subject(), "升级模板：v1.0.0 → v1.1.0");
  assistant->SetRunning({});
  a = answer(get());
  EXPECT_TRUE(a.at("updates").as_array().empty());
  EXPECT_FALSE(a.as_object().contains("requires"));

  // Restore on the newest version: its commit and an up-to-date upgrade.
  fs::remove(dir / "pages/new.tsx");
  // The deletion is committed, so HEAD lacks a page that the base v1.1.0 has, and the restore has
  // something to bring back in a commit of its own.
  ASSERT_TRUE(wsgit::Commit(dir.string(), "gone").ok());
  w = post("restore", R"({"files":["pages/new.tsx"]})");
  ASSERT_EQ(w.code(), 200) << w.body();
  a = answer(w);
  EXPECT_FALSE(std::string(a.at("commit").as_string()).empty());
  EXPECT_EQ(a.at("files"), bj::value(bj::array{"pages/new.tsx"}));
  // A restore is followed by an upgrade pass. The project is already on v1.1.0, so that pass has
  // nothing to merge.
  EXPECT_EQ(a.at("result").at("status"), bj::value("up_to_date"));
  // Undo takes the commit that the restore returned and goes back to the state before it, in which
  // the page was deleted. Hence the file is gone again below.
  w = post("restore/undo", "{\"commit\":\"" + std::string(a.at("commit").as_string()) + "\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("files"), bj::value(bj::array{"pages/new.tsx"}));
  EXPECT_FALSE(fs::exists(dir / "pages/new.tsx"));
  // A value shaped like a git option gets the same answer as a commit that is no restore.
  EXPECT_EQ(errorOf(post("restore/undo", R"({"commit":"--output=x"})")), "That commit isn't a template-file restore");
}

// The upgrade pass after a restore is skipped only while the template's tags
// are those of the last pass that found the project up to date: a version
// published since is merged by the next restore.
TEST_F(TemplateAPI, RestoreLooksAgainAfterANewTag) {
  makeProject(site());
  // Brings the project to v1.1.0 first, so a restore that follows finds no newer version until one
  // is published.
  ASSERT_EQ(answer(post("upgrade", "{}")).at("result").at("status"), bj::value("merged"));
  auto restore = [&](const std::string& file) {
    write(file, "mine\n");
    // EXPECT is used in this lambda because ASSERT needs a function that returns void, and this
    // one returns the answer.
    EXPECT_TRUE(wsgit::Commit(dir.string(), "mine").ok());
    auto w = post("restore", "{\"files\":[\"" + file + "\"]}");
    EXPECT_EQ(w.code(), 200) << w.body();
    return answer(w);
  };
  // The upgrade above ended as "merged", not as up to date, so the first restore has to look at
  // the tags itself and the second may skip. Both must give the same status and version, so a
  // skipped pass can't be told from a real one.
  for (const char* file : {"pages/a.tsx", "pages/b.tsx"}) {
    bj::value a = restore(file);
    EXPECT_EQ(a.at("result").at("status"), bj::value("up_to_date")) << file;
    EXPECT_EQ(a.at("result").at("to"), bj::value(1001000)) << file;
  }
  // This page exists only in v1.2.0. Finding it in the project later shows that the version's
  // files were merged, not just its number recorded.
  tpl->Write("pages/later.tsx", "export const later = 1;\n");
  tpl->Commit("third");
  tpl->Tag("v1.2.0");
  tpl->Publish();
  bj::value a = restore("pages/a.tsx");
  EXPECT_EQ(a.at("result").at("status"), bj::value("merged"));
  EXPECT_EQ(a.at("result").at("to"), bj::value(1002000));
  EXPECT_TRUE(fs::exists(dir / "pages/later.tsx"));
  EXPECT_EQ(wsgit::Base(dir.string()), 1002000);
}

// A conflicted upgrade: GET shows the merge, and a restore that leaves
// another file marked answers the open merge and runs no upgrade.
TEST_F(TemplateAPI, RestoreDuringAConflictedUpgrade) {
  makeProject(site());
  // Two kinds of conflict: index.tsx is changed on both sides, and new.tsx is a page that v1.1.0
  // adds while the project has its own file of that name.
  write("pages/index.tsx", "mine\n");
  write("pages/new.tsx", "also mine\n");
  auto w = post("upgrade", "{}");
  ASSERT_EQ(w.code(), 200) << w.body();
  // A conflict is a normal outcome, sent with code 200 and told apart by its status.
  EXPECT_EQ(answer(w).at("result").at("status"), bj::value("conflict"));
  bj::value got = answer(get());
  EXPECT_EQ(got.at("merging"), bj::value(true));
  EXPECT_EQ(got.at("conflicts"), (bj::value(bj::array{"pages/index.tsx", "pages/new.tsx"})));
  EXPECT_EQ(post("upgrade", "{}").code(), 502);  // the open merge refuses another

  w = post("restore", R"({"files":["pages/index.tsx"]})");
  ASSERT_EQ(w.code(), 200) << w.body();
  got = answer(w);
  // With new.tsx still marked the merge can't be concluded, so there is no commit to report and
  // the string is empty.
  EXPECT_EQ(got.at("commit"), bj::value(""));
  EXPECT_EQ(got.at("result").at("status"), bj::value("conflict"));
  EXPECT_EQ(got.at("result").at("conflicts"), bj::value(bj::array{"pages/new.tsx"}));
  EXPECT_FALSE(got.as_object().contains("plugins"));
  // Git keeps MERGE_HEAD for as long as a merge is open, so the restore neither finished nor
  // aborted it.
  EXPECT_TRUE(fs::exists(dir / ".git/MERGE_HEAD"));
}

TEST_F(TemplateAPI, PluginsARequiredVersionBlocks) {
  // A template whose v1.2.0 needs seo 2.0.0, which is not released.
  auto plugins = testkit::PluginRepo();
  testkit::RepoBuilder own;
  for (const auto& [path, text] : testkit::TemplateFiles("1.0.0")) own.Write(path, text);
  own.Commit("v1");
  own.Tag("v1.0.0");
  // v1.0.0 has no such plugin entry, so the need arises only with the upgrade. The newest seo
  // release is v1.1.0, below the required 2.0.0.
  own.Write("pelmar.json",
            "{\"plugins\":{\"seo\":\"" + plugins->Bare() + "#seo\"},\"plugins_min\":{\"seo\":\"2.0.0\"}}");
  own.Commit("v1.2");
  own.Tag("v1.2.0");
  own.Publish();
  makeProject("git:" + own.Bare());
  bj::value a = answer(get());
  ASSERT_TRUE(a.as_object().contains("plugin_needs")) << base::json::Write(a);
  EXPECT_EQ(a.at("plugin_needs").at(0).at("min_label"), bj::value("v2.0.0"));
  EXPECT_EQ(a.at("plugin_needs").at(0).at("latest_label"), bj::value("v1.1.0"));
  // Kept to show below that HEAD moved: the refused upgrade still left a commit, although the base
  // stayed at 1000000.
  const std::string head = Git(dir.string(), {"rev-parse", "HEAD"});
  auto w = post("upgrade", "{}");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(errorOf(w),
            "Template v1.2.0 needs plugin seo v2.0.0 or later, which hasn't been released yet: upgrade "
            "the template after the plugin is released");
  EXPECT_EQ(wsgit::Base(dir.string()), 1000000);             // the template version was not merged
  EXPECT_TRUE(fs::exists(dir / "plugins/seo/plugin.json"));  // installed before the refusal, kept
  EXPECT_NE(Git(dir.string(), {"rev-parse", "HEAD"}), head);
}

TEST_F(TemplateAPI, SwitchAndTakeIncoming) {
  makeProject(site());
  auto w = post("switch", R"({"template":"x"})");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "No such template: \"x\"");
  const std::string other = (ts.dir / "backends" / "x").string();
  w = post("switch", "{\"template\":\"" + site() + "\",\"project_id\":\"../x\"}");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "This project hasn't been opened on this computer yet: open it once first");
  w = post("switch", "{\"template\":\"" + site() + "\"}");
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(errorOf(w), "The project already uses this template");

  // Same repository as before, but the "#shop" suffix makes it another template, so the switch
  // goes ahead where the bare key was refused just above.
  w = post("switch", "{\"template\":\"" + site() + "#shop\"}");
  ASSERT_EQ(w.code(), 200) << w.body();
  bj::value a = answer(w);
  EXPECT_EQ(a.at("template"), bj::value(site() + "#shop"));
  // The folder has its own version line: the project leaves v1.0.0 and lands on v2.0.0. Only the
  // start of the subject is compared.
  EXPECT_EQ(subject().rfind("换模板：" + site() + " v1.0.0 → " + site() + "#shop v2.0.0", 0), 0u) << subject();
  EXPECT_EQ(pelmar::lumbra::ReadProject(dir.string())->templ, site() + "#shop");

  // Take the incoming side of a merge: some files, then the rest.
  ASSERT_NO_FATAL_FAILURE(testkit::StartMerge(dir.string(), {"x.txt", "y.txt"}));
  w = post("take-incoming", R"({"files":["x.txt"]})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("done"), bj::value(false));
  EXPECT_EQ(answer(w).at("conflicts"), bj::value(bj::array{"y.txt"}));
  // An empty list means all files still in conflict, here y.txt, and that completes the merge.
  w = post("take-incoming", R"({"files":[]})");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("done"), bj::value(true));
  EXPECT_TRUE(answer(w).at("plugins").is_null());
  // None of these four requests sends a chat_id, so none can pass as the running chat's own and
  // each gets 409.
  assistant->SetRunning({"c"});
  EXPECT_EQ(post("take-incoming", "{}").code(), 409);
  EXPECT_EQ(post("restore/undo", "{}").code(), 409);
  EXPECT_EQ(post("restore", "{}").code(), 409);
  EXPECT_EQ(post("switch", "{\"template\":\"" + site() + "\"}").code(), 409);
}

// A project copied from host A's platform template "shop" (versions 1 and
// 2, tagged v1 and v2) while host B, the current one, holds its own copy
// (versions 7 and 8, the same tags); bFirst is the page of B's v1.
class Reanchor : public TemplateAPI {
 protected:
  // Sets up both hosts, makes B the current one, and leaves the open project tied to A. bFirst
  // decides whether the move onto B's copy is clean: the same page as A's v1 changes nothing,
  // another page can clash with local edits.
  void twoHosts(const std::string& bFirst) {
    // An empty url means the fake host did not start; error() then gives the reason.
    ASSERT_FALSE(a.url().empty()) << a.error();
    ASSERT_FALSE(b.url().empty()) << b.error();
    auto files = [](const std::string& page) {
      return bj::array{bj::object{{"path", "/pages/index.tsx"}, {"body", page}},
                       bj::object{{"path", "/pelmar.json"}, {"body", "{}"}}};
    };
    auto host = [&](testkit::FakeLumbra& f, const std::string& p, int64_t first, const std::string& firstPage) {
      // The site id is "s" plus the project id without its first letter: "pa" gives "pa/sa" and
      // "pb" gives "pb/sb". The published files are stored under this key plus the version id,
      // such as "pb/sb/7".
      const std::string key = p + "/s" + p.substr(1);
      f.State({{"tokens", bj::array{bj::object{{"access", "pat"}}}},
               {"templates", bj::array{bj::object{{"key", "shop"},
                                                  {"project_id", p},
                                                  {"site_id", "s" + p.substr(1)},
                                                  {"name_locales", bj::object{{"en", "Shop"}}}}}},
               {"publish",
                bj::object{{key, bj::object{{"current_version_id", first + 1},
                                            {"versions",
                                             bj::array{bj::object{{"id", first}, {"version_no", first}, {"tag", "v1"}},
                                                       bj::object{{"id", first + 1},
                                                                  {"version_no", first + 1},
                                                                  {"tag", "v2"},
                                                                  {"note", "second"}}}}}}}},
               {"site_files", bj::object{{key + "/" + std::to_string(first), files(firstPage)},
                                         {key + "/" + std::to_string(first + 1), files("export default 2;\n")}}}});
      // Stored for each host's url, with the value that host lists among its tokens, so requests
      // to A and B are both accepted.
      ASSERT_TRUE(pelmar::lumbra::StoreStaticToken(f.url(), "pat").ok());
    };
    host(a, "pa", 1, "export default 1;\n");
    host(b, "pb", 7, bFirst);
    testing::tweakSettings(*ts.cfg, [&](config::Settings& set) { set.Lumbra = b.url(); });
    {
      // The settings now name B, but the open project's workspace is pointed back at A. The
      // project map is shared with the server, so it is changed under its lock.
      std::lock_guard<std::mutex> lock(ts.s.C().projMu);
      ts.s.C().projects["p"]->ws.APIHost = a.url();
    }
    write("pages/index.tsx", "export default 1;\n");
    write("pelmar.json", "{}");
    ASSERT_TRUE(pelmar::lumbra::WriteProject(dir.string(), "p", "P", "pa/sa", "").ok());
    // Base 1 with label "v1" is A's numbering. The label is the only thing B's version 7 has in
    // common with it.
    ASSERT_TRUE(wsgit::InitOffline(dir.string(), {1, "v1", "", ""}, "pa/sa").ok());
  }

  testkit::FakeLumbra a{"127.0.0.2"};
  testkit::FakeLumbra b{"127.0.0.3"};
};

// B's versions are offered with the base mapped through its label, an
// upgrade moves the project onto B's copy first, and from then on B's copy
// is the project's template.
TEST_F(Reanchor, OntoTheCurrentHostsCopy) {
  // An ASSERT inside a helper ends only the helper, so this wrapper is what stops the test when
  // the setup fails.
  ASSERT_NO_FATAL_FAILURE(twoHosts("export default 1;\n"));
  bj::value got = answer(get());
  ASSERT_TRUE(got.is_object());
  EXPECT_EQ(got.at("key"), bj::value("shop"));
  // The project recorded 1, but B calls its v1 number 7. Comparing the raw 1 with B's 7 and 8
  // would offer both as updates; mapped to 7, only 8 is left.
  EXPECT_EQ(got.at("base"), bj::value(7)) << base::json::Write(got);
  ASSERT_EQ(got.at("updates").as_array().size(), 1u) << base::json::Write(got);
  EXPECT_EQ(got.at("updates").at(0).at("no"), bj::value(8));
  EXPECT_EQ(got.at("latest"), bj::value(8));

  auto w = post("upgrade", "{}");
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(answer(w).at("result").at("status"), bj::value("merged"));
  EXPECT_EQ(answer(w).at("result").at("to"), bj::value(8));
  EXPECT_EQ(wsgit::TemplateSite(dir.string()), "pb/sb");
  // HEAD is the merge of version 8, and its first parent is the project's commit just before it,
  // the switch from A's v1 to B's 7. This proves both steps and their order.
  EXPECT_EQ(Git(dir.string(), {"log", "-1", "--format=%s", "HEAD^1"}), "换模板：pa/sa v1 → pb/sb v7");
  got = answer(get());
  EXPECT_EQ(got.at("base"), bj::value(8));
  EXPECT_TRUE(got.at("updates").as_array().empty());
}

// B's copy of v1 clashes with the project's own edit: the switch onto it
// conflicts, and the answer is only that result (no upgrade follows).
TEST_F(Reanchor, ConflictOnTheCopy) {
  ASSERT_NO_FATAL_FAILURE(twoHosts("export default \"b\";\n"));
  // Three different texts for one page: A's v1 as the common base, B's v1 coming in, and this
  // edit. The clash therefore comes up in the switch, before version 8 is reached.
  write("pages/index.tsx", "export default \"mine\";\n");
  auto w = post("upgrade", "{}");
  ASSERT_EQ(w.code(), 200) << w.body();
  const bj::value got = answer(w);
  // The exact key list shows that nothing else was added to the answer, not even a null "plugins"
  // as after a finished merge.
  EXPECT_EQ(keysOf(got), std::vector<std::string>{"result"});
  EXPECT_EQ(got.at("result").at("status"), bj::value("conflict"));
  EXPECT_EQ(got.at("result").at("conflicts"), bj::value(bj::array{"pages/index.tsx"}));
  EXPECT_TRUE(fs::exists(dir / ".git/MERGE_HEAD"));
}

}  // namespace
}  // namespace pelmar::server::versions
