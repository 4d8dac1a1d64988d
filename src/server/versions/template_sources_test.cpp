// The user's template sources: the settings routes and the start task.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "server/versions/versions.h"
#include "templates/templates.h"
#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/template.h"

namespace pelmar::server::versions {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// An unreadable file gives a marker text in place of an error, so a search in it finds nothing and
// the caller's expectation fails.
std::string read(const fs::path& p) {
  auto body = base::ReadFile(p);
  return body.ok() ? *body : "<missing>";
}

using testing::TestServer;

// A server deployment refuses git template sources on its own disk from the
// start; a single computer takes them.
TEST(TemplateSources, LocalRepositoriesOnlyOnOneComputer) {
  PELMAR_NEED_PART(testkit::GitMissing());
  testkit::GitSandbox sandbox;
  // The deployment setting is shared by the whole process, so the test clears what earlier tests
  // may have left.
  wsgit::ResetForTest();
  auto repo = testkit::TemplateRepo();
  testkit::TempDir data("versions-sources");
  const wsgit::Template t{"git:" + repo->Bare(), data.str("t"), wsgit::kPelmarAPI, ""};
  // Makes a new context for each listing, so the refused one takes nothing from the 60 seconds of
  // the next.
  auto ctx = [] { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)); };
  // The start task as it runs in a server deployment (which can't start in
  // full yet) and on one computer.
  TestServer ts{[](Registry& r) { registerVersions(r); }};
  // Taken from the registry and called by hand, so the registered task itself can run twice under
  // different settings.
  const Task* start = ts.reg.FindTask(kSetTemplateSources);
  ASSERT_NE(start, nullptr);
  // The task reads this flag when it runs, so changing it has no effect on wsgit until the task is
  // called again.
  ts.cfg->Server = true;
  (*start)(ts.s, base::Context::Background());
  auto refused = wsgit::Versions(ctx(), t);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "On a server, a template repository can't be a local path or file://: " + repo->Bare());
  // The second run has to lift what the first imposed, which shows that the task sets the rule
  // both ways and does not just switch it on.
  ts.cfg->Server = false;
  (*start)(ts.s, base::Context::Background());
  auto listed = wsgit::Versions(ctx(), t);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(listed->size(), 2u);
}

// The settings routes of the user's template sources, on a core with the
// versions family.
class SourceRoutes : public ::testing::Test {
 protected:
  // The language is fixed because the tests compare whole English messages.
  void SetUp() override {
    testing::useEnglish();
    PELMAR_NEED_PART(testkit::GitMissing());
    wsgit::ResetForTest();
    PELMAR_NEED_PART(wsgit::Available().ok() ? "" : "git is not usable");
  }
  void TearDown() override {
    // The store's sources are shared by the process; without this, those of one test would still
    // be there in the next.
    templates::setTemplateSources("", {});
    i18n::SetLocale(nullptr);
  }
  http::Recorder add(const std::string& body) {
    return ts.serve(testing::apiRequest("POST", "/_velmont/api/settings/templates", body));
  }
  http::Recorder remove(const std::string& key) {
    // The key has to be escaped: it holds a "#", which would otherwise end the query and cut off
    // the subdirectory.
    return ts.serve(testing::apiRequest("DELETE", "/_velmont/api/settings/templates?key=" + http::QueryEscape(key)));
  }
  // A body that is not JSON gives a null value, which error() below turns into empty text, so a
  // bad answer shows up as a failed comparison.
  static bj::value answer(const http::Recorder& w) {
    auto v = base::json::Parse(w.body());
    return v.ok() ? *v : bj::value();
  }
  static std::string error(const http::Recorder& w) {
    bj::value v = answer(w);
    return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : "";
  }
  // Reads the settings, not the store; the tests ask the store separately through isUserSource.
  std::vector<std::string> stored() { return ts.cfg->Current()->TemplateSources; }
  std::string source(const std::string& body) {
    bj::object o;
    o["source"] = body;
    return base::json::Write(o);
  }

  // Members are built in this order and destroyed in reverse, so the sandbox and the network
  // environment are in place before the server starts and outlast it.
  testkit::GitSandbox sandbox;
  testkit::NetEnv net;
  testkit::TempDir data{"versions-data"};
  testing::TestServer ts{[](Registry& r) { registerVersions(r); }};
};

TEST_F(SourceRoutes, AddAndRemove) {
  auto tpl = testkit::TemplateRepo();
  // Spaces, the prefix and the slashes around the subdirectory are all there to be normalised
  // away; the next check expects the bare path with "#shop".
  http::Recorder w = add(source(" git:" + tpl->Bare() + "#/shop/ "));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(stored(), (std::vector<std::string>{tpl->Bare() + "#shop"}));
  const bj::value t = answer(w).at("template");
  EXPECT_EQ(t.at("key"), bj::value("git:" + tpl->Bare() + "#shop"));
  EXPECT_EQ(t.at("removable"), bj::value(true));
  EXPECT_EQ(t.at("name"), bj::value("Shop two"));
  EXPECT_EQ(t.at("id"), bj::value(""));
  // Looks in the file on disk too, since stored() shows only the settings in memory.
  EXPECT_NE(read(ts.dir / "config.json").find(tpl->Bare() + "#shop"), std::string::npos);

  // Another spelling of a source already stored: it succeeds again, and the list must still hold
  // one entry.
  w = add(source("git:" + tpl->Bare() + "#shop"));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(stored().size(), 1u);

  // Another spelling of the same source goes with it.
  ASSERT_TRUE(ts.cfg
                  ->Update([&](config::Settings& set) -> base::Status {
                    // Written straight into the settings because the add route would normalise it
                    // and find it already there. The whole repository is added next to it, to
                    // check that removing one subdirectory leaves it alone.
                    set.TemplateSources.push_back(" git:" + tpl->Bare() + "#/shop ");
                    set.TemplateSources.push_back(tpl->Bare());
                    return base::Ok();
                  })
                  .ok());
  w = remove("git:" + tpl->Bare() + "#shop");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(answer(w), bj::value({{"ok", true}}));
  EXPECT_EQ(stored(), (std::vector<std::string>{tpl->Bare()}));
  // These two ask the store. The whole repository never went through the add route, so the store
  // can know it only because the removal handed over the full remaining list.
  EXPECT_FALSE(templates::isUserSource("git:" + tpl->Bare() + "#shop"));
  EXPECT_TRUE(templates::isUserSource("git:" + tpl->Bare()));
}

TEST_F(SourceRoutes, Refusals) {
  // Blank text, a bare prefix, broken JSON and an object without a source must all get the same
  // answer; none of them gets as far as git.
  for (const std::string& body : {source("  "), source(" git: "), std::string("{not json"), std::string("{}")}) {
    http::Recorder w = add(body);
    EXPECT_EQ(w.status(), 400) << body;
    EXPECT_EQ(error(w), "Enter a git repository address") << body;
  }

  testkit::RepoBuilder untagged;
  // It has pages/ but no tag, so the refusal can come only from the missing version.
  untagged.Write("pages/index.tsx", "x");
  untagged.Commit("x");
  untagged.Publish();
  http::Recorder w = add(source(untagged.Bare()));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(error(w), untagged.Bare() +
                          " has no versions yet: push a tag like v1.0.0 (the tag must contain the finished template), "
                          "then add it");

  // pages/ only inside a folder the source does not name.
  testkit::RepoBuilder nested;
  nested.Write("sub/pages/index.tsx", "x");
  nested.Write("readme.md", "x");
  nested.Commit("x");
  // This one is tagged, so it passes the version check and fails on pages/; naming "#sub" further
  // down makes the same repository acceptable.
  nested.Tag("v1.0.0");
  nested.Publish();
  w = add(source(nested.Bare()));
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(error(w),
            nested.Bare() + " at v1.0.0 has no pages/: it doesn't look like a template (is the subdirectory right?)");
  EXPECT_EQ(add(source(nested.Bare() + "#sub")).status(), 200);

  w = add(source(data.str("nowhere.git")));
  EXPECT_EQ(w.status(), 400);
  // Only the path is looked for, as the rest of the message is not fixed by this test.
  EXPECT_NE(error(w).find(data.str("nowhere.git")), std::string::npos) << error(w);
  // Of all the sources tried, only the accepted one is stored: the refusals left nothing behind.
  EXPECT_EQ(stored(), (std::vector<std::string>{nested.Bare() + "#sub"}));
}

}  // namespace
}  // namespace pelmar::server::versions
