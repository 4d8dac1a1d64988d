// The template store: the makers' catalogs, the display texts of git
// templates, the template record, and the one-minute cache of newest
// versions.
#include "templates/templates.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "lumbra/token.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/git.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"
#include "wsgit/git.h"

namespace pelmar::templates {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::vector<std::string> kMarkers = {"pelmar.json", "velmont.json"};
const std::vector<std::string> kFallback = {"blank", "creator"};

std::string read(const fs::path& p) {
  auto body = base::ReadFile(p);
  return body.ok() ? *body : "<missing>";
}

// A git repository address that answers nothing until released: git waits on
// it as on a server that hangs.
class HangingRepo {
 public:
  HangingRepo()
      : peer_([this](const testkit::TestRequest&, testkit::TestConn& c) {
          std::unique_lock<std::mutex> lock(mu_);
          while (!released_ && !c.Stopping()) cv_.wait_for(lock, 50ms);
        }) {}
  ~HangingRepo() { Release(); }
  std::string Address() const { return peer_.URL("/templates.git"); }
  int Requests() const { return peer_.requests(); }
  // From now on every request is closed unanswered (git then fails).
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
  testkit::TestServer peer_;
};

// A catalog repository: blank/ and creator/ with their markers at the root
// tag, and shop/ with tags of its own.
std::unique_ptr<testkit::RepoBuilder> catalogRepo() {
  auto repo = std::make_unique<testkit::RepoBuilder>();
  repo->Write("blank/pelmar.json", R"({"name":{"zh":"空白","en":"Blank"}})");
  repo->Write("blank/pages/index.tsx", "blank");
  repo->Write("creator/velmont.json", R"({"name":"Creator"})");
  repo->Write("creator/pages/index.tsx", "creator");
  repo->Write("notes/readme.md", "not a template");
  repo->Commit("catalog");
  repo->Tag("v1.0.0");
  repo->Publish();
  return repo;
}

class Templates : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    PELMAR_NEED_PART(testkit::GitMissing());
    wsgit::ResetForTest();
    PELMAR_NEED_PART(wsgit::Available().ok() ? "" : "git is not usable");
    UseTemplatesClockForTest(&clock);
  }
  void TearDown() override {
    UseTemplatesClockForTest(nullptr);
    setTemplateSources("", {});
    i18n::SetLocale(nullptr);
  }
  // Writes the disk copy of the templates catalog.
  void writeCopy(const std::string& repo, const std::vector<std::string>& dirs,
                 std::chrono::system_clock::time_point at) {
    bj::object o;
    o["repo"] = repo;
    bj::array list;
    for (const auto& d : dirs) list.emplace_back(d);
    o["dirs"] = std::move(list);
    o["at"] = base::RFC3339Nano(at, false);
    ASSERT_TRUE(base::WriteFileAtomic(data.path() / "catalog-templates.json", base::json::WriteFile(o), 0600).ok());
  }
  bj::value copy() {
    auto v = base::json::Parse(read(data.path() / "catalog-templates.json"));
    return v.ok() ? *v : bj::value();
  }

  testkit::GitSandbox sandbox;
  // The repositories of these tests answer on loopback, as the user's own
  // catalog on this computer would.
  testkit::NetEnv net{{{"PELMAR_FETCH_ALLOW_PRIVATE", "1"}}};
  base::ManualClock clock;
  testkit::TempDir data{"versions-data"};
};

// Nothing known and a repository that hangs: the first call waits 3 s (of
// the catalog's clock) and answers the fallback; calls within 60 s of that
// refresh's start answer at once without another.
TEST_F(Templates, CatalogWithNothingKnown) {
  HangingRepo hang;
  catalog c("templates", hang.Address(), kMarkers, kFallback);
  std::vector<std::string> first;
  std::thread caller([&] { first = c.list(data.str()); });
  ASSERT_TRUE(testkit::Eventually([&] { return hang.Requests() >= 1 && clock.Pending() >= 1; }));
  clock.Advance(3s);
  caller.join();
  EXPECT_EQ(first, kFallback);
  EXPECT_TRUE(c.Refreshing());
  hang.Release();
  ASSERT_TRUE(testkit::Eventually([&] { return !c.Refreshing(); }, 40s));
  const int asked = hang.Requests();

  clock.Advance(50s);
  EXPECT_EQ(c.list(data.str()), kFallback);
  EXPECT_FALSE(c.Refreshing());
  EXPECT_EQ(hang.Requests(), asked);
  EXPECT_FALSE(fs::exists(data.path() / "catalog-templates.json"));

  clock.Advance(11s);  // past 60 s: a refresh is due again (and fails at once now)
  EXPECT_EQ(c.list(data.str()), kFallback);
  EXPECT_GT(hang.Requests(), asked);
}

TEST_F(Templates, CatalogCopies) {
  auto repo = catalogRepo();
  // A copy of another repository's list is ignored; the refresh finds the
  // folders and writes the copy.
  writeCopy("https://elsewhere.example/t.git", {"other"}, clock.Now());
  catalog c("templates", repo->Bare(), kMarkers, kFallback);
  EXPECT_EQ(c.list(data.str()), (std::vector<std::string>{"blank", "creator"}));
  struct stat st {};
  ASSERT_EQ(::stat((data.path() / "catalog-templates.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bj::value v = copy();
  ASSERT_TRUE(v.is_object()) << read(data.path() / "catalog-templates.json");
  EXPECT_EQ(v.at("repo"), bj::value(repo->Bare()));
  EXPECT_EQ(v.at("dirs"), bj::value({"blank", "creator"}));
  EXPECT_TRUE(base::ParseRFC3339(std::string(v.at("at").as_string())).ok());
  EXPECT_EQ(c.sources(data.str()), (std::vector<std::string>{repo->Bare() + "#blank", repo->Bare() + "#creator"}));
  EXPECT_TRUE(c.sources("").empty());

  // An eleven-minute-old copy is answered at once while a refresh runs.
  {
    HangingRepo hang;
    testkit::TempDir other("versions-other");
    bj::object o;
    o["repo"] = hang.Address();
    o["dirs"] = bj::array{"old"};
    o["at"] = base::RFC3339Nano(clock.Now() - 11min, false);
    ASSERT_TRUE(base::WriteFileAtomic(other.path() / "catalog-templates.json", base::json::WriteFile(o)).ok());
    catalog late("templates", hang.Address(), kMarkers, kFallback);
    EXPECT_EQ(late.list(other.str()), (std::vector<std::string>{"old"}));
    EXPECT_TRUE(testkit::Eventually([&] { return hang.Requests() >= 1; }));
    EXPECT_TRUE(late.Refreshing());
    hang.Release();
    ASSERT_TRUE(testkit::Eventually([&] { return !late.Refreshing(); }, 40s));
    EXPECT_EQ(late.list(other.str()), (std::vector<std::string>{"old"}));  // the failure kept it
  }

  // A refresh that finds no marker keeps the list and the file.
  testkit::RepoBuilder bare;
  bare.Write("docs/readme.md", "x");
  bare.Commit("docs");
  bare.Tag("v1.0.0");
  bare.Publish();
  testkit::TempDir kept("versions-kept");
  bj::object o;
  o["repo"] = bare.Bare();
  o["dirs"] = bj::array{"kept"};
  o["at"] = base::RFC3339Nano(clock.Now() - 11min, false);
  const std::string text = base::json::WriteFile(o);
  ASSERT_TRUE(base::WriteFileAtomic(kept.path() / "catalog-templates.json", text).ok());
  catalog none("templates", bare.Bare(), kMarkers, kFallback);
  EXPECT_EQ(none.list(kept.str()), (std::vector<std::string>{"kept"}));
  ASSERT_TRUE(testkit::Eventually([&] { return !none.Refreshing(); }, 40s));
  EXPECT_EQ(none.list(kept.str()), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(read(kept.path() / "catalog-templates.json"), text);
}

TEST_F(Templates, GitTemplates) {
  auto cat = catalogRepo();
  auto tpl = testkit::TemplateRepo();
  testkit::ScopedEnv setting("PELMAR_TEMPLATES_REPO", cat->Bare());

  // Before the sources are set nothing is listed or read.
  EXPECT_TRUE(gitTemplates().empty());
  templateDef unread = gitTemplate("git:" + tpl->Bare());
  EXPECT_EQ(unread.Name(), "");
  EXPECT_TRUE(fs::is_empty(data.path()));

  // A user source repeating a catalog folder appears once, at the catalog's
  // place.
  setTemplateSources(data.str(), {" git:" + cat->Bare() + "#/creator/", tpl->Bare() + "#shop"});
  std::vector<std::string> keys;
  std::vector<std::string> names;
  for (const templateDef& d : gitTemplates()) {
    keys.push_back(d.Key);
    names.push_back(d.Name());
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"git:" + cat->Bare() + "#blank", "git:" + cat->Bare() + "#creator",
                                            "git:" + tpl->Bare() + "#shop"}));
  EXPECT_EQ(names, (std::vector<std::string>{"Blank", "Creator", "Shop two"}));
  EXPECT_TRUE(isUserSource("git:" + cat->Bare() + "#creator"));
  EXPECT_FALSE(isUserSource("git:" + cat->Bare() + "#blank"));
  const bj::value blank = gitTemplate("git:" + cat->Bare() + "#blank").view();
  EXPECT_FALSE(blank.as_object().contains("removable"));
  EXPECT_EQ(gitTemplate("git:" + cat->Bare() + "#creator").view().at("removable"), bj::value(true));

  // The repository gone: a template read before keeps its texts; one never
  // read shows its folder's name and is read again after 60 s, a read one
  // after 5 minutes.
  const std::string rootKey = "git:" + tpl->Bare();
  const std::string shopKey = "git:" + tpl->Bare() + "#shop";
  EXPECT_EQ(gitTemplate(rootKey).Name(), "Shop");
  const std::string moved = tpl->Bare() + ".moved";
  fs::rename(tpl->Bare(), moved);
  clock.Advance(6min);
  EXPECT_EQ(gitTemplate(shopKey).Name(), "Shop two");
  forgetTemplateMeta(shopKey);
  EXPECT_EQ(gitTemplate(shopKey).Name(), "shop");
  fs::rename(moved, tpl->Bare());
  EXPECT_EQ(gitTemplate(shopKey).Name(), "shop");  // not read again yet
  clock.Advance(61s);
  EXPECT_EQ(gitTemplate(shopKey).Name(), "Shop two");
  fs::rename(tpl->Bare(), moved);
  {
    testkit::LogCapture log;
    clock.Advance(4min);
    EXPECT_EQ(gitTemplate(shopKey).Name(), "Shop two");
    EXPECT_EQ(log.text().find("读 git 模板"), std::string::npos) << log.text();
    clock.Advance(2min);
    EXPECT_EQ(gitTemplate(shopKey).Name(), "Shop two");
    EXPECT_NE(log.text().find("读 git 模板 " + shopKey + " 失败"), std::string::npos) << log.text();
  }
  fs::rename(moved, tpl->Bare());
}

TEST(TemplateDefs, VersioningSourceAndLabels) {
  templateDef git;
  git.Key = git.Git = "git:https://example.com/t.git#shop";
  const wsgit::Template t = git.wsgit("/data");
  EXPECT_EQ(t.Site, "git:https://example.com/t.git#shop");
  EXPECT_EQ(t.Cache, "/data/templates/git-8c3b0766f85c");
  EXPECT_EQ(t.API, 68);
  EXPECT_EQ(t.Host, "");
  templateDef site;
  site.Key = "trade";
  site.ProjectID = "p1";
  site.SiteID = "s1";
  site.Host = "https://lumbra.example";
  const wsgit::Template st = site.wsgit("/data");
  EXPECT_EQ(st.Site, "p1/s1");
  EXPECT_EQ(st.Cache, "/data/templates/p1.ba60981cdd6f");  // the SHA-1 of "p1/s1"
  EXPECT_EQ(st.Host, "https://lumbra.example");
  EXPECT_EQ(site.sourceLabel(), "lumbra.example");

  struct Case {
    std::string git, label;
  } cases[] = {
      {"git:https://github.com/org/templates.git#shop", "github.com/org/templates"},
      {"git:ssh://git@example.com/org/t.git", "example.com/org/t"},
      {"git:git@github.com:org/t.git", "github.com/org/t"},
      {"git:/srv/repos/shop.git", "shop"},
  };
  for (const Case& c : cases) {
    templateDef d;
    d.Key = d.Git = c.git;
    EXPECT_EQ(d.sourceLabel(), c.label) << c.git;
  }

  struct Norm {
    std::string in, out;
  } norms[] = {{" git:https://h/t.git#/shop/ ", "https://h/t.git#shop"},
               {"https://h/t.git", "https://h/t.git"},
               {"https://h/t.git # / ", "https://h/t.git"},
               {"git:", ""},
               {"  ", ""}};
  for (const Norm& n : norms) EXPECT_EQ(normalizeSource(n.in), n.out) << n.in;
  EXPECT_EQ(sourceKey("https://h/t.git#/shop/"), "git:https://h/t.git#shop");
}

// The version folders of platform templates: one per site, always a folder
// of <data>/templates of its own whatever the platform answered for the
// project id; the folder a site's version had under the project's name moves
// to the site's own folder, while one holding another site's version stays.
TEST(TemplateDefs, PlatformVersionFolders) {
  testkit::TempDir data("platform-folders");
  auto folderOf = [&](const std::string& project, const std::string& site) {
    templateDef d;
    d.Key = "k";
    d.ProjectID = project;
    d.SiteID = site;
    return fs::path(d.wsgit(data.str()).Cache);
  };
  EXPECT_NE(folderOf("p1", "a"), folderOf("p1", "b"));
  EXPECT_EQ(folderOf("p1", "a").parent_path(), data.path() / "templates");
  for (const std::string bad : {"/home/u", "../..", "..", "", "a/b", "P1", "-p"}) {
    const fs::path f = folderOf(bad, "s");
    EXPECT_EQ(f.parent_path(), data.path() / "templates") << bad;
    EXPECT_EQ(f.filename().string().rfind("project.", 0), 0u) << bad;
  }

  data.Write("templates/p2/.lumbra/state.json", R"({"site_id":"p2/a","snapshot":{"version_no":3}})");
  data.Write("templates/p2/pages/index.tsx", "three");
  const fs::path other = folderOf("p2", "b");
  EXPECT_TRUE(fs::exists(data.path() / "templates/p2/pages/index.tsx")) << "another site's version stays";
  EXPECT_FALSE(fs::exists(other));
  const fs::path own = folderOf("p2", "a");
  EXPECT_EQ(read(own / "pages/index.tsx"), "three");
  EXPECT_EQ(read(own / ".lumbra/state.json"), R"({"site_id":"p2/a","snapshot":{"version_no":3}})");
  EXPECT_FALSE(fs::exists(data.path() / "templates/p2"));
}

// The platform's template list: a record whose project id breaks the rule
// is left out.
TEST(TemplatesOn, PlatformIDsChecked) {
  testkit::TempDir data("platform-list");
  testkit::ScopedEnv env({{"PELMAR_DIR", data.str()}, {"PELMAR_EDITION", std::nullopt}});
  testkit::FakeLumbra fake;
  ASSERT_FALSE(fake.url().empty()) << fake.error();
  ASSERT_TRUE(lumbra::StoreStaticToken(fake.url(), "token").ok());
  fake.State({{"templates", bj::array{bj::object{{"key", "good"}, {"project_id", "p1"}, {"site_id", "s1"}},
                                      bj::object{{"key", "bad"}, {"project_id", "../.."}, {"site_id", "s1"}}}}});
  std::vector<std::string> keys;
  for (const templateDef& d : templatesOn(fake.url()))
    if (d.Git.empty()) keys.push_back(d.Key);
  EXPECT_EQ(keys, std::vector<std::string>{"good"});
}

// Newest versions: 30 templates asked twice within a minute cost one lookup
// each; a failing source is asked again only after the minute.
TEST(TemplateLatest, CachedForAMinute) {
  testkit::GitSandbox sandbox;
  PELMAR_NEED_PART(testkit::GitMissing());
  base::ManualClock clock;
  UseTemplatesClockForTest(&clock);
  testkit::TempDir data("latest");
  testkit::TestServer peer([](const testkit::TestRequest&, testkit::TestConn&) {});  // closes unanswered
  // The user's own sources, on a server of this computer.
  testkit::NetEnv net{{{"PELMAR_FETCH_ALLOW_PRIVATE", "1"}}};
  std::vector<templateDef> defs;
  std::vector<std::string> sources;
  for (int i = 0; i < 30; ++i) {
    templateDef d;
    d.Key = d.Git = "git:" + peer.URL("/t" + std::to_string(i) + ".git");
    defs.push_back(d);
    sources.push_back(peer.URL("/t" + std::to_string(i) + ".git"));
  }
  setTemplateSources(data.str(), sources);
  auto ctx = [] { return base::Context::WithTimeout(base::Context::Background(), 60s); };
  for (const templateDef& d : defs) EXPECT_EQ(templateLatest(ctx(), data.str(), d), 0);
  const int first = peer.requests();
  EXPECT_GE(first, 30);
  for (const templateDef& d : defs) EXPECT_EQ(templateLatest(ctx(), data.str(), d), 0);
  EXPECT_EQ(peer.requests(), first);
  clock.Advance(61s);
  EXPECT_EQ(templateLatest(ctx(), data.str(), defs[0]), 0);
  EXPECT_GT(peer.requests(), first);
  UseTemplatesClockForTest(nullptr);
  setTemplateSources("", {});
}

}  // namespace
}  // namespace pelmar::templates
