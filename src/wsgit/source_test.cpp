// Git sources: source texts and version numbers, the versions, files and
// display texts of a repository's tags, catalog folders, and the addresses
// that never reach git.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"
#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/git_fixture.h"
#include "wsgit/internal.h"
#include "wsgit/template.h"

namespace pelmar::wsgit {
namespace {

namespace fs = std::filesystem;
using testing::deadline;
using testing::errText;
using testing::read;

TEST(Sources, TextsAndNumbers) {
  struct Site {
    std::string source, address, subdir;
  } sites[] = {
      {"git:https://example.com/t.git#/shop/", "https://example.com/t.git", "shop"},
      {"https://example.com/t.git#shop", "https://example.com/t.git", "shop"},
      {"git:git@host:org/t.git", "git@host:org/t.git", ""},
      {"git:/srv/t#a/b/", "/srv/t", "a/b"},
      {"git:/srv/t#", "/srv/t", ""},
  };
  for (const Site& c : sites) {
    auto [address, subdir] = ParseGitSite(c.source);
    EXPECT_EQ(address, c.address) << c.source;
    EXPECT_EQ(subdir, c.subdir) << c.source;
  }

  struct Label {
    std::string label;
    bool ok;
    int64_t no;
  } labels[] = {
      {"v1.2.3", true, 1002003}, {"1.2.3", true, 1002003}, {"v0.0.1", true, 1}, {"12.999.999", true, 12999999},
      {"1.1000.0", false, 0},    {"1.0.1000", false, 0},   {"1.2", false, 0},   {"x1.2.3", false, 0},
      {"v1.2.3-rc1", false, 0},  {"１.2.3", false, 0},     {"", false, 0},
  };
  for (const Label& c : labels) {
    int64_t no = 0;
    EXPECT_EQ(SemverNo(c.label, &no), c.ok) << c.label;
    if (c.ok) {
      EXPECT_EQ(no, c.no) << c.label;
    }
  }

  EXPECT_EQ(VersionLabel("git:https://x/t", 2000001), "v2.0.1");
  EXPECT_EQ(VersionLabel("p1/s1", 2000001), "2000001");
  EXPECT_EQ(vlabel("git:https://x/t", 1001000), "1.1.0");
  EXPECT_EQ(vlabel("p1/s1", 7), "7");

  struct Tag {
    std::string tag;
    bool ok;
    int64_t no;
  } tags[] = {{"v3", true, 3}, {" 12 ", true, 12}, {"0", false, 0},
              {"v", false, 0}, {"beta", false, 0}, {"vv3", false, 0}};
  for (const Tag& c : tags) {
    int64_t no = 0;
    EXPECT_EQ(lumbraVersionNo(c.tag, &no), c.ok) << c.tag;
    if (c.ok) {
      EXPECT_EQ(no, c.no) << c.tag;
    }
  }
}

// The first rule that matches decides, in the order of the table.
TEST(Sources, SourceErrors) {
  i18n::SetLocale([] { return std::string("en"); });
  struct Case {
    std::string output, prefix;
  } cases[] = {
      {"fatal: Authentication failed for 'https://h/x'", "No access to the template repository h/x"},
      {"remote: Repository not found.\nfatal: not found", "Template repository h/x not found"},
      {"fatal: not a valid object name: v1^{commit}:SHOP", "The template repository h/x has no such subdirectory"},
      {"fatal: unable to access 'https://h/x/': Could not resolve host: h",
       "Can't reach the template repository h/x: "},
      {"fatal: something else", "Reading the template repository h/x failed: fatal: something else"},
      {"", "Reading the template repository h/x failed: exit status 128"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gitSourceError("h/x", c.output, base::Other("exit status 128")).Message().rfind(c.prefix, 0), 0u)
        << c.output << " → " << gitSourceError("h/x", c.output, base::Other("exit status 128")).Message();
  i18n::SetLocale(nullptr);
}

// A git sandbox, the template repository, a data folder for version folders
// and mirrors, English texts.
class GitSource : public testing::GitTest {
 protected:
  GitSource() : GitTest("wsgit-source") {}
  void SetUp() override {
    GitTest::SetUp();
    if (!Ready()) return;
    repo = testkit::TemplateRepo();
  }
  void TearDown() override {
    GitTest::TearDown();
    SetServerDeployment(false);
  }
  Template source(const std::string& suffix, const std::string& cache = "t") {
    return Template{"git:" + repo->Bare() + suffix, data.str(cache), kPelmarAPI, ""};
  }
  static std::vector<int64_t> numbers(const std::vector<Version>& vs) {
    std::vector<int64_t> out;
    for (const Version& v : vs) out.push_back(v.no);
    return out;
  }
};

TEST_F(GitSource, Versions) {
  // A folder with tags of its own continues the older root versions; the
  // change log of its newest tag gives the notes it has.
  auto shop = Versions(deadline(), source("#shop", "shop"));
  ASSERT_TRUE(shop.ok()) << errText(shop);
  EXPECT_EQ(numbers(*shop), (std::vector<int64_t>{2000000, 1001000, 1000000}));
  EXPECT_EQ((*shop)[0].note, "Shop, second edition");
  EXPECT_EQ((*shop)[0].label, "v2.0.0");
  EXPECT_EQ((*shop)[1].note, "Release 1.1.0");  // the tag's note, cut before its signature

  // The root change log: with "en" current, an entry with only zh gives zh.
  auto root = Versions(deadline(), source(""));
  ASSERT_TRUE(root.ok()) << errText(root);
  EXPECT_EQ(numbers(*root), (std::vector<int64_t>{1001000, 1000000}));
  EXPECT_EQ((*root)[0].note, "A new page");
  EXPECT_EQ((*root)[1].note, "第一版");
  EXPECT_FALSE((*root)[0].created_at.empty());
  i18n::SetLocale([] { return std::string("zh"); });
  EXPECT_EQ((*Versions(deadline(), source("")))[0].note, "新的页面");
  i18n::SetLocale([] { return std::string("en"); });

  // Each listing sees the remote as it is now: a new tag, a deleted one.
  repo->Write("pages/later.tsx", "later");
  repo->Commit("later");
  repo->Tag("v1.2.0");
  repo->Publish();
  testkit::Git(repo->Bare(), {"tag", "-d", "v1.0.0"});
  auto later = Versions(deadline(), source(""));
  ASSERT_TRUE(later.ok()) << errText(later);
  EXPECT_EQ(numbers(*later), (std::vector<int64_t>{1002000, 1001000}));
  testkit::Git(repo->Bare(), {"tag", "-d", "v1.2.0"});
  testkit::Git(repo->Bare(), {"tag", "v1.0.0", "v1.1.0^{commit}~1"});

  // A folder without tags of its own has the root versions.
  auto other = Versions(deadline(), source("#pages", "pages"));
  ASSERT_TRUE(other.ok()) << errText(other);
  EXPECT_EQ(numbers(*other), (std::vector<int64_t>{1001000, 1000000}));

  // The signed tag's own note, before any change log.
  auto m = mirror(deadline(), source(""));
  ASSERT_TRUE(m.ok()) << errText(m);
  auto tags = allTags(deadline(), repo->Bare(), *m);
  ASSERT_TRUE(tags.ok()) << errText(tags);
  ASSERT_EQ(tags->size(), 3u);
  EXPECT_EQ((*tags)[0].name, "shop/v2.0.0");
  EXPECT_EQ((*tags)[0].dir, "shop");
  EXPECT_EQ((*tags)[1].name, "v1.1.0");
  EXPECT_EQ((*tags)[1].note, "Release 1.1.0");
  EXPECT_EQ((*tags)[2].note, "first");  // a lightweight tag: its commit's message

  // A repository without version tags has no versions, and no error.
  testkit::RepoBuilder bare;
  bare.Write("a.txt", "a");
  bare.Commit("a");
  bare.Tag("release");
  bare.Publish();
  auto none = Versions(deadline(), Template{"git:" + bare.Bare(), data.str("bare"), 0, ""});
  ASSERT_TRUE(none.ok()) << errText(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(GitSource, Files) {
  auto shop = FilesAt(deadline(), source("#shop", "shop"), 2000000);
  ASSERT_TRUE(shop.ok()) << errText(shop);
  EXPECT_EQ(*shop, testkit::TemplateFiles("shop/2.0.0"));  // paths relative to the folder
  auto root = FilesAt(deadline(), source(""), 1000000);
  ASSERT_TRUE(root.ok()) << errText(root);
  EXPECT_EQ(*root, testkit::TemplateFiles("1.0.0"));

  EXPECT_EQ(errText(FilesAt(deadline(), source(""), 3000000)),
            "The template repository " + repo->Bare() + " has no such version");

  // A folder spelled in another case than the repository's, also when the
  // service runs where git speaks Chinese.
  const std::string noFolder = "The template repository " + repo->Bare() +
                               " has no such subdirectory: check the directory name after # (case matters)";
  EXPECT_EQ(errText(FilesAt(deadline(), source("#SHOP", "upper"), 1001000)), noFolder);
  testkit::ScopedEnv chinese({{"LC_ALL", std::nullopt}, {"LANG", "C.UTF-8"}, {"LANGUAGE", "zh_CN"}});
  testkit::GitResult spoken = testkit::RunGit(data.str(), {"--git-dir=" + data.str("nothing"), "log"});
  EXPECT_NE(spoken.err.find("致命错误"), std::string::npos) << "git's zh_CN catalogue is missing: " << spoken.err;
  EXPECT_EQ(errText(FilesAt(deadline(), source("#SHOP", "upper"), 1001000)), noFolder);
}

TEST_F(GitSource, Meta) {
  TemplateMeta meta;
  ASSERT_TRUE(GitMeta(deadline(), source(""), &meta).ok());
  EXPECT_EQ(meta.Name, std::make_pair(std::string("商店"), std::string("Shop")));
  EXPECT_EQ(meta.Desc, std::make_pair(std::string("A shop"), std::string("A shop")));
  ASSERT_TRUE(GitMeta(deadline(), source("#shop", "shop"), &meta).ok());
  EXPECT_EQ(meta.Name, std::make_pair(std::string("Shop two"), std::string("Shop two")));
  EXPECT_EQ(meta.Desc, std::make_pair(std::string(), std::string()));

  // Without a meta file: the folder's name; an unreadable repository leaves
  // the defaults and fails.
  testkit::RepoBuilder plain;
  plain.Write("pages/index.tsx", "x");
  plain.Commit("x");
  plain.Tag("v1.0.0");
  plain.Publish();
  ASSERT_TRUE(GitMeta(deadline(), Template{"git:" + plain.Bare() + "#/pages/", data.str("plain"), 0, ""}, &meta).ok());
  EXPECT_EQ(meta.Name, std::make_pair(std::string("pages"), std::string("pages")));
  EXPECT_FALSE(
      GitMeta(deadline(), Template{"git:" + data.str("missing/site.git"), data.str("gone"), 0, ""}, &meta).ok());
  EXPECT_EQ(meta.Name, std::make_pair(std::string("site"), std::string("site")));

  struct Texts {
    std::string json, zh, en;
  } texts[] = {
      {R"("Shop")", "Shop", "Shop"},
      {R"({"en":"Shop"})", "Shop", "Shop"},
      {R"({"zh-CN":"商店"})", "商店", "商店"},
      {R"({"zh":"商","zh-CN":"店","en":"S"})", "商", "S"},
      {R"({"zh":1})", "", ""},
      {"7", "", ""},
  };
  for (const Texts& c : texts) {
    auto v = base::json::Parse(c.json);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(localized(*v), std::make_pair(c.zh, c.en)) << c.json;
  }
}

// Markers directly inside a top-level folder count at the folder's newest
// tag (its own, else the repository's).
TEST_F(GitSource, CatalogDirs) {
  testkit::RepoBuilder cat;
  cat.Write("blank/pelmar.json", "{}");
  cat.Write("creator/velmont.json", "{}");
  cat.Write("deep/inner/pelmar.json", "{}");
  cat.Write("none/readme.md", "x");
  cat.Write("own/pelmar.json", "{}");
  cat.Write("pelmar.json", "{}");
  cat.Commit("root");
  cat.Tag("v1.0.0");
  cat.Remove("own/pelmar.json");
  cat.Write("own/readme.md", "x");
  cat.Commit("own without marker");
  cat.Tag("own/v1.0.0");
  cat.Publish();
  const std::vector<std::string> markers = {"pelmar.json", "velmont.json"};
  auto dirs = CatalogDirs(deadline(), Template{"git:" + cat.Bare() + "#ignored", data.str("cat"), 0, ""}, markers);
  ASSERT_TRUE(dirs.ok()) << errText(dirs);
  EXPECT_EQ(*dirs, (std::vector<std::string>{"blank", "creator"}));

  testkit::RepoBuilder deep;
  deep.Write("a/b/pelmar.json", "{}");
  deep.Commit("deep");
  deep.Tag("a/b/v1.0.0");
  deep.Publish();
  EXPECT_EQ(errText(CatalogDirs(deadline(), Template{"git:" + deep.Bare(), data.str("deep"), 0, ""}, markers)),
            "Repository " + deep.Bare() + " has no versions yet (vX.Y.Z or <dir>/vX.Y.Z tags)");
}

// A version above the file count or the size limit is refused with its
// reason and leaves the version folder holding no version and none of its
// files; within the limits it fills the folder. The limits are settings.
TEST_F(GitSource, VersionLimits) {
  testkit::RepoBuilder big;
  big.ImportTag("v1.0.0", 0, 5);
  big.ImportTag("v2.0.0", 3 << 20, 0);
  const Template t{"git:" + big.Bare(), data.str("big"), kPelmarAPI, ""};
  testkit::ScopedEnv limits({{"PELMAR_VERSION_MAX_FILES", "3"}, {"PELMAR_VERSION_MAX_MB", "1"}});
  struct Case {
    int64_t no;
    std::string files, mb, refusal;
  } cases[] = {
      {1000000, "3", "1",
       "The template repository " + big.Bare() +
           " at v1.0.0 holds more than 3 files, so it wasn't used (set PELMAR_VERSION_MAX_FILES to allow more)"},
      {2000000, "3", "1",
       "The template repository " + big.Bare() +
           " at v2.0.0 holds more than 1 MiB, so it wasn't used (set PELMAR_VERSION_MAX_MB to allow more)"},
      {1000000, "10", "1", ""},
      {2000000, "3", "4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.no) + " within " + c.files + " files, " + c.mb + " MiB");
    limits.Set("PELMAR_VERSION_MAX_FILES", c.files);
    limits.Set("PELMAR_VERSION_MAX_MB", c.mb);
    auto folder = VersionDir(deadline(), t, c.no);
    EXPECT_EQ(errText(folder), c.refusal);
    if (!c.refusal.empty()) {
      EXPECT_EQ(cachedVersion(t.Cache), 0);
      size_t left = 0;
      for (const auto& e : fs::recursive_directory_iterator(t.Cache))
        if (e.is_regular_file()) ++left;
      EXPECT_EQ(left, 0u);
      EXPECT_EQ(errText(FilesAt(deadline(), t, c.no)), c.refusal);
      continue;
    }
    EXPECT_EQ(cachedVersion(t.Cache), c.no);
    EXPECT_EQ(read(fs::path(t.Cache) / "pages/index.tsx"), "export default 1;\n");
    if (c.no == 2000000) {
      EXPECT_EQ(fs::file_size(fs::path(t.Cache) / "zeros.bin"), 3u << 20);
    }
  }
}

// Addresses git could take for an option or a command never reach it.
TEST_F(GitSource, Addresses) {
  const std::string touched = data.str("p");
  auto injected = Versions(deadline(), Template{"git:--upload-pack=touch " + touched + ";", data.str("x"), 0, ""});
  EXPECT_EQ(errText(injected),
            "A template repository address can't begin with \"-\": --upload-pack=touch " + touched + ";");
  EXPECT_FALSE(fs::exists(touched));
  EXPECT_FALSE(fs::exists(data.str("x.git")));

  const std::string ext = data.str("e");
  auto viaExt = Versions(deadline(), Template{"git:ext::sh -c touch% " + ext, data.str("y"), 0, ""});
  EXPECT_EQ(errText(viaExt), "ext:: template repository addresses aren't allowed: ext::sh -c touch% " + ext);
  EXPECT_FALSE(fs::exists(ext));
  // And git itself refuses the transport whatever its configuration says.
  testkit::GitResult cfg = testkit::RunGit(sandbox.Home(), {"config", "--global", "protocol.ext.allow", "always"});
  ASSERT_EQ(cfg.code, 0);
  auto m = gitRun(deadline(), "ext", {"ls-remote", "--end-of-options", "ext::sh -c touch% " + ext});
  EXPECT_FALSE(m.ok());
  EXPECT_FALSE(fs::exists(ext));

  // On a single computer local repositories are fine; on a server only
  // network addresses are.
  EXPECT_TRUE(Versions(deadline(), source("")).ok());
  SetServerDeployment(true);
  for (const std::string& local :
       {repo->Bare(), "file://" + repo->Bare(), std::string("../t.git"), std::string("fd::3")})
    EXPECT_EQ(errText(checkAddress(local, true)),
              "On a server, a template repository can't be a local path or file://: " + local);
  EXPECT_EQ(errText(Versions(deadline(), source(""))),
            "On a server, a template repository can't be a local path or file://: " + repo->Bare());
  for (const char* remote : {"https://example.com/t.git", "ssh://git@example.com/t.git", "git@example.com:org/t.git"})
    EXPECT_TRUE(checkAddress(remote, true).ok()) << remote;
  SetServerDeployment(false);

  // A source a project, template or plugin names takes https, ssh or a local
  // repository; plain http and git:// only when the user entered it, and then
  // only towards what the outbound-address policy allows.
  const std::string notNamed =
      " isn't https or ssh: a source that a project, template or plugin names must use one "
      "of them (plain http and git:// only for a source you enter yourself)";
  const std::string privateOnes = "Access to localhost or private network addresses isn't allowed";
  testkit::NetEnv net;
  struct Case {
    std::string address;
    bool typed;
    std::string refusal;  // the start of the refusal; "" for none
  } cases[] = {
      {"https://example.com/t.git", false, ""},
      {"ssh://git@example.com/t.git", false, ""},
      {"git@example.com:org/t.git", false, ""},
      {repo->Bare(), false, ""},
      {"http://example.com/t.git", false, "The template repository address http://example.com/t.git" + notNamed},
      {"git://example.com/t.git", false, "The template repository address git://example.com/t.git" + notNamed},
      {"ftp://example.com/t.git", false, "The template repository address ftp://example.com/t.git" + notNamed},
      {"fd::3", false, "The template repository address fd::3" + notNamed},
      {"http://93.184.215.14/t.git", true, ""},
      {"http://127.0.0.1:9/t.git", true, privateOnes},
      {"git://user@[::1]:9/t.git", true, privateOnes},
      {"http://10.1.2.3/t.git", true, privateOnes},
  };
  for (const Case& c : cases) {
    const std::string got = errText(checkAddress(c.address, c.typed));
    EXPECT_EQ(got.substr(0, c.refusal.size()), c.refusal) << c.address;
    EXPECT_EQ(got.empty(), c.refusal.empty()) << c.address << ": " << got;
  }
  net.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  EXPECT_TRUE(checkAddress("http://127.0.0.1:9/t.git", true).ok());
  EXPECT_FALSE(checkAddress("http://127.0.0.1:9/t.git", false).ok());

  // A git:// address is an address of its own, not a "git:" prefix.
  EXPECT_EQ(ParseGitSite("git://example.com/t.git#shop").first, "git://example.com/t.git");
  EXPECT_EQ(ParseGitSite("git:git://example.com/t.git").first, "git://example.com/t.git");
}

}  // namespace
}  // namespace pelmar::wsgit
