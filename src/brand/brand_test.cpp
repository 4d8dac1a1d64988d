/*
 * Exercises the paired PELMAR_ and VELMONT_ settings, the edition.json file that can rename the
 * product, and the choice and move of the data folder, using real files in temporary folders. Much
 * of the state involved belongs to the whole process: environment variables, the current edition,
 * the logger's descriptor, the locale and the working folder. The scope helpers change that state
 * for one block, so their order matters: edition files are written before a ScopedEdition is made,
 * and a LogCapture exists before the call whose lines are wanted. One test runs a copy of this
 * same program, which a namespace-scope initializer turns into a one-line printer.
 */
#include "brand/brand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/lang.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "version/version.h"

namespace pelmar::brand {
namespace {
namespace fs = std::filesystem;

using testkit::ScopedEnv;
using testkit::TempDir;

// Captures the logger's lines for the scope.
class LogCapture {
 public:
  // The logger writes to the descriptor directly, while text() reads through the FILE, so both
  // work on one open file and share its position.
  LogCapture() : file_(std::tmpfile()) { base::SetLogFd(::fileno(file_)); }
  ~LogCapture() {
    // The logger is given -1 before the file closes, so it is not left with a closed descriptor
    // number that a later open could reuse.
    base::SetLogFd(-1);
    std::fclose(file_);
  }
  // Returns everything logged since construction, not just what is new. Reading up to the end also
  // puts the shared position back at the end, so lines logged afterwards are appended and a second
  // call sees them too.
  std::string text() {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
};

// Missing parent folders are made first. ASSERT_TRUE needs a function returning void and leaves
// only this helper: after a failed write the calling test is marked failed but carries on.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(p, text, 0644).ok());
}

// Uses the edition of `dir` (or none) for the scope.
class ScopedEdition {
 public:
  // The members are built before the body runs, so the reset happens with the new setting already
  // in place. VELMONT_EDITION is cleared as well, because it would otherwise supply the folder
  // when `dir` is empty or nullopt.
  explicit ScopedEdition(std::optional<std::string> dir)
      : env_("PELMAR_EDITION", std::move(dir)), old_("VELMONT_EDITION", std::nullopt) {
    ResetForTest();
  }
  // The destructor body runs before the members are destroyed, so the edition is dropped first and
  // the former environment comes back after it.
  ~ScopedEdition() { ResetForTest(); }

 private:
  ScopedEnv env_, old_;
};

// An empty PELMAR_ value counts as unset: {"", "v"} gives "v" under the VELMONT_ name. With
// neither set the value is empty and EnvName still answers with the VELMONT_ name.
TEST(Env, PelmarPrefixFirstThenVelmont) {
  struct Case {
    std::optional<std::string> pelmar, velmont;
    std::string value, name;
  } cases[] = {
      {"p", "v", "p", "PELMAR_BRANDTEST"},
      {std::nullopt, "v", "v", "VELMONT_BRANDTEST"},
      {"", "v", "v", "VELMONT_BRANDTEST"},
      {"p", std::nullopt, "p", "PELMAR_BRANDTEST"},
      {std::nullopt, std::nullopt, "", "VELMONT_BRANDTEST"},
  };
  for (const auto& c : cases) {
    ScopedEnv p("PELMAR_BRANDTEST", c.pelmar), v("VELMONT_BRANDTEST", c.velmont);
    EXPECT_EQ(Env("BRANDTEST"), c.value);
    EXPECT_EQ(EnvName("BRANDTEST"), c.name);
  }
  // A child process gets both spellings, so a program that knows only one of them still finds the
  // value. The order of the two is part of the expectation.
  EXPECT_EQ(ChildEnv("IN_APP", "1"), (std::vector<std::string>{"VELMONT_IN_APP=1", "PELMAR_IN_APP=1"}));
}

// The setting is chosen first and compared with "1" afterwards. PELMAR_ "0" is not empty, so it is
// chosen and refuses even though VELMONT_ says "1". "true" and " 1" refuse as well, so nothing is
// trimmed or read as a boolean.
TEST(Env, AllowPrivateFetchOnlyForExactlyOne) {
  struct Case {
    const char* name;
    ScopedEnv::Vars vars;
    bool allowed;
  } cases[] = {
      {"unset", {}, false},
      {"PELMAR 1", {{"PELMAR_FETCH_ALLOW_PRIVATE", "1"}}, true},
      {"VELMONT 1 alone", {{"VELMONT_FETCH_ALLOW_PRIVATE", "1"}}, true},
      {"PELMAR true", {{"PELMAR_FETCH_ALLOW_PRIVATE", "true"}}, false},
      {"PELMAR 0 wins over VELMONT 1",
       {{"PELMAR_FETCH_ALLOW_PRIVATE", "0"}, {"VELMONT_FETCH_ALLOW_PRIVATE", "1"}},
       false},
      {"PELMAR 1 with VELMONT 0", {{"PELMAR_FETCH_ALLOW_PRIVATE", "1"}, {"VELMONT_FETCH_ALLOW_PRIVATE", "0"}}, true},
      {"PELMAR ' 1'", {{"PELMAR_FETCH_ALLOW_PRIVATE", " 1"}}, false},
  };
  for (const auto& c : cases) {
    // Both names are cleared before the row's own are set, so a value from the surrounding
    // environment can't decide a row that names one variable or none.
    ScopedEnv env(
        ScopedEnv::Vars{{"PELMAR_FETCH_ALLOW_PRIVATE", std::nullopt}, {"VELMONT_FETCH_ALLOW_PRIVATE", std::nullopt}});
    ScopedEnv set(c.vars);
    EXPECT_EQ(AllowPrivateFetch(), c.allowed) << c.name;
  }
}

// The prefix is exchanged only as a whole first segment: "/_pelmarx/api" and "/x/_pelmar/a" stay
// as they are. What follows is kept byte for byte, including a double slash and a query.
TEST(Paths, CanonicalPathAndCloudMarker) {
  struct Case {
    const char* in;
    const char* want;
  } paths[] = {
      {"/_pelmar/api/status", "/_velmont/api/status"},
      {"/_pelmar/", "/_velmont/"},
      {"/_pelmar", "/_velmont"},
      {"/_pelmarx/api", "/_pelmarx/api"},
      {"/_velmont/api", "/_velmont/api"},
      {"/x/_pelmar/a", "/x/_pelmar/a"},
      {"/_pelmar/a//b?c", "/_velmont/a//b?c"},
      {"", ""},
  };
  for (const auto& c : paths) EXPECT_EQ(CanonicalPath(c.in), c.want) << c.in;

  // The marker has to be the very start of the text, in lower case and followed by a space, which
  // is why the bare "// pelmar:cloud" and the indented one fail.
  EXPECT_TRUE(HasCloudMarker("// velmont:cloud abc\nexport ..."));
  EXPECT_TRUE(HasCloudMarker("// pelmar:cloud x"));
  EXPECT_FALSE(HasCloudMarker("// pelmar:cloud"));
  EXPECT_FALSE(HasCloudMarker(" // pelmar:cloud x"));
  EXPECT_FALSE(HasCloudMarker("// Pelmar:cloud x"));
}

TEST(Edition, DecodesKnownKeysWithoutRegardToCaseAndIgnoresOthers) {
  // "NAME" and "Port" fill the same fields as their lower-case spellings would. The test reads
  // nothing back for "shell_only"; it only has to leave the decoding successful.
  Edition e;
  auto st = DecodeEdition(R"({
    "NAME": "Acme", "data_dir": ".acme", "Port": 8100, "require_lumbra": true,
    "lumbra_host": "h.example", "protocols": ["acme", "acme2"], "shell_only": 1,
    "main_view": {"url": "https://v", "ask_url": true, "account_cookie": "sid",
                  "mcp": {"path": "/mcp", "cookies": ["a"], "headers": {"X": "1"}}},
    "settings_sections": ["models"], "assistant": {"name": "Ann", "intro": "hi"},
    "workspace": true, "extension_ids": ["abcdefghijklmnopabcdefghijklmnop"]})",
                          e);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(e.Name, "Acme");
  EXPECT_EQ(e.DataDir, ".acme");
  EXPECT_EQ(e.Port, 8100);
  EXPECT_TRUE(e.RequireLumbra);
  EXPECT_EQ(e.LumbraHost, "h.example");
  EXPECT_EQ(e.Protocols, (std::vector<std::string>{"acme", "acme2"}));
  // ASSERT rather than EXPECT, because the following lines dereference MainView; the same goes for
  // MCP and Assistant below.
  ASSERT_TRUE(e.MainView);
  EXPECT_EQ(e.MainView->URL, "https://v");
  EXPECT_TRUE(e.MainView->AskURL);
  EXPECT_EQ(e.MainView->AccountCookie, "sid");
  ASSERT_TRUE(e.MainView->MCP);
  EXPECT_EQ(e.MainView->MCP->Path, "/mcp");
  EXPECT_EQ(e.MainView->MCP->Headers.at("X"), "1");
  EXPECT_EQ(e.SettingsSections, std::vector<std::string>{"models"});
  ASSERT_TRUE(e.Assistant);
  EXPECT_EQ(e.Assistant->at("name").as_string(), "Ann");
  EXPECT_TRUE(e.Workspace);
  EXPECT_EQ(e.ExtensionIDs, std::vector<std::string>{"abcdefghijklmnopabcdefghijklmnop"});

  // A known key with the wrong type, a top level that is not an object and cut-off text are all
  // errors, unlike an unknown key.
  Edition bad;
  EXPECT_FALSE(DecodeEdition(R"({"port": "80"})", bad).ok());
  EXPECT_FALSE(DecodeEdition("[]", bad).ok());
  EXPECT_FALSE(DecodeEdition("{", bad).ok());
}

// A blank name is not a bad file: "  " gives the name Pelmar, but the folder and port 8100 still
// count and nothing is logged. Text that can't be parsed or a missing edition.json drops the whole
// edition, leaving Dir empty and Port 0, with a line saying why. An empty folder setting means no
// edition and is silent.
TEST(Edition, LoadFallsBackToPelmarAndLogsWhyOnBadFiles) {
  TempDir good, blank, invalid, empty;
  writeFile(good.path() / "edition.json", R"({"name": "Acme", "port": 8100})");
  writeFile(blank.path() / "edition.json", R"({"name": "  ", "port": 8100})");
  writeFile(invalid.path() / "edition.json", R"({"name": "Acme", )");
  struct Case {
    std::string dir;
    std::string name, editionDir;
    int port;
    std::string logged;  // start of the logged line after the time stamp
  } cases[] = {
      {good.str(), "Acme", good.str(), 8100, ""},
      {blank.str(), "Pelmar", blank.str(), 8100, ""},
      {invalid.str(), "Pelmar", "", 0, "发行版 " + invalid.str() + " 的 edition.json 格式不对，按 Pelmar 运行："},
      {empty.str(), "Pelmar", "", 0, "读发行版 " + empty.str() + " 失败，按 Pelmar 运行："},
      {"", "Pelmar", "", 0, ""},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a line logged for an earlier row can't satisfy or spoil this one.
    LogCapture log;
    Edition e = LoadEdition(c.dir);
    EXPECT_EQ(e.Name, c.name) << c.dir;
    EXPECT_EQ(e.Dir, c.editionDir) << c.dir;
    EXPECT_EQ(e.Port, c.port) << c.dir;
    std::string text = log.text();
    // An empty expectation demands complete silence. Otherwise a substring is searched for, since
    // a time stamp stands before it and the reason for the failure follows it.
    if (c.logged.empty()) {
      EXPECT_EQ(text, "") << c.dir;
    } else {
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
    }
  }
}

TEST(Edition, NamedEditionRenamesEveryText) {
  TempDir ed;
  writeFile(ed.path() / "edition.json", R"({"name": "Acme", "port": 8100, "protocols": ["acme"], "workspace": true})");
  writeFile(ed.path() / "icons" / "app.png", "png");
  ScopedEdition scope(ed.str());
  // Fixes the language, so that T and New below pick their second, English text.
  i18n::SetLocale([] { return "en"; });

  EXPECT_EQ(CurrentEdition().Dir, ed.str());
  EXPECT_EQ(Product(), "Acme");
  EXPECT_EQ(DefaultPort(), 8100);
  EXPECT_EQ(Scheme(), "acme");
  EXPECT_TRUE(WorkspaceMode());
  // The path is returned only for a file the edition really has; for a missing one the answer is
  // an empty string, not a path that leads nowhere.
  EXPECT_EQ(EditionFile("icons/app.png"), ed.str("icons/app.png"));
  EXPECT_EQ(EditionFile("icons/none.png"), "");

  // Every occurrence is replaced, but only in this exact case, so lower-case and upper-case forms
  // such as those in schemes and setting names survive.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Pelmar is already running at %s", "Acme is already running at %s"},
      {"Pelmar, Pelmar", "Acme, Acme"},
      {"pelmar and PELMAR stay", "pelmar and PELMAR stay"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Rebrand(c.in), c.want);
  // Every bilingual text and error goes through the edition's renaming.
  EXPECT_EQ(i18n::T("Pelmar 已经在运行", "Pelmar is already running at %s"), "Acme is already running at %s");
  EXPECT_EQ(i18n::New("Pelmar 坏了", "Pelmar broke").Message(), "Acme broke");
  // Takes out the English locale function, which would otherwise stay in force for tests that run
  // later in the process.
  i18n::SetLocale(nullptr);
}

TEST(Edition, InvalidEditionRunsAsPelmar) {
  TempDir ed;
  writeFile(ed.path() / "edition.json", "not json");
  // The icon does exist on disk, so the empty EditionFile answer below comes from the rejected
  // edition and not from a missing file.
  writeFile(ed.path() / "icons" / "app.png", "png");
  // Declared before the scope, so the line about the bad file is caught whenever the edition is
  // loaded.
  LogCapture log;
  ScopedEdition scope(ed.str());
  EXPECT_EQ(Product(), "Pelmar");
  EXPECT_EQ(EditionFile("icons/app.png"), "");
  EXPECT_EQ(Scheme(), "pelmar");
  EXPECT_EQ(DefaultPort(), 7799);
  EXPECT_EQ(Rebrand("Pelmar"), "Pelmar");
  EXPECT_NE(log.text().find("格式不对"), std::string::npos);
}

TEST(Edition, PortOutsideTheRangeGivesTheDefault) {
  // The values lie just outside 1 to 65535 on both sides, plus a negative one. Each falls back to
  // 7799 instead of being clamped to the nearest valid port.
  for (int port : {0, -1, 65536}) {
    TempDir ed;
    writeFile(ed.path() / "edition.json", base::Format(R"({"port": %d})", port));
    ScopedEdition scope(ed.str());
    EXPECT_EQ(DefaultPort(), 7799) << port;
  }
}

// A copy of this program started by EditionDir.FoundBesideTheProgram prints
// its edition folder and leaves before any test runs.
const bool kChildRun = [] {
  // In an ordinary run the setting is absent, the initializer yields false and the tests start as
  // usual.
  if (!base::LookupEnv("BRAND_TEST_CHILD")) return false;
  std::printf("EDITION_DIR=[%s]\n", EditionDir().c_str());
  // _Exit does not flush stdio, and output to a pipe is buffered, so without this the parent would
  // receive nothing.
  std::fflush(stdout);
  std::_Exit(0);
}();

TEST(EditionDir, FoundBesideTheProgram) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.ok());
  TempDir app;
  fs::create_directories(app.path() / "bin");
  // The folder is looked for relative to the program itself, so a copy is needed whose
  // neighbouring folders the test controls.
  fs::copy_file(*exe, app.path() / "bin" / "brand_test");
  fs::create_directory_symlink(app.path() / "bin", app.path() / "link");
  // Only a regular file named edition.json makes the folder an edition. A folder of that name, or
  // nothing at all, gives an empty answer.
  struct Case {
    const char* make;  // what ../edition/edition.json is, if anything
    bool found;
  } cases[] = {{"file", true}, {"folder", false}, {nullptr, false}};
  for (const auto& c : cases) {
    std::error_code ec;
    // Clears what the previous row made. On the first row there is nothing to remove, which is not
    // an error.
    fs::remove_all(app.path() / "edition", ec);
    if (c.make) {
      fs::create_directories(app.path() / "edition");
      if (std::string(c.make) == "file")
        writeFile(app.path() / "edition" / "edition.json", "{}");
      else
        fs::create_directories(app.path() / "edition" / "edition.json");
    }
    // Started through a linked folder: the program's real folder counts.
    std::vector<std::string> env{"BRAND_TEST_CHILD=1"};
    // Both edition settings are left out of the child's environment, because either one would name
    // the folder directly and bypass the search beside the program.
    for (const std::string& kv : base::Environ())
      if (!base::HasPrefix(kv, "PELMAR_EDITION=") && !base::HasPrefix(kv, "VELMONT_EDITION=")) env.push_back(kv);
    auto r = platform::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)),
                           platform::RealLauncher(),
                           platform::Command((app.path() / "link" / "brand_test").string()).WithEnv(env));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::string out = r->out + r->err;
    // The brackets make an empty answer visible: "EDITION_DIR=[]" can't match a line that names a
    // folder, whereas the bare prefix would match both.
    std::string want = "EDITION_DIR=[" + (c.found ? app.str("edition") : "") + "]";
    EXPECT_NE(out.find(want), std::string::npos) << c.make << ": " << out;
  }
}

// The value is passed on as written, so ".." is not resolved. It comes from the VELMONT_ spelling
// here, since the other one is unset.
TEST(Edition, EditionSettingNamesTheFolderUnchanged) {
  ScopedEnv p("PELMAR_EDITION", std::nullopt), v("VELMONT_EDITION", "/some/where/../ed");
  EXPECT_EQ(EditionDir(), "/some/where/../ed");
}

TEST(UserAgent, SchemeVersionSystemAndProcessor) {
  ScopedEdition scope(std::nullopt);
  // Accepts, for example, "pelmar/1.0 (linux; amd64) os/6.1"; the part from " os/" on is optional.
  std::regex shape(R"(^pelmar/([^ ]+) \(linux; (amd64|arm64|386|arm|unknown)\)( os/[A-Za-z0-9._-]{1,32})?$)");
  // Kept in a named variable because the match results point into this string.
  std::string ua = UserAgent();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(ua, m, shape)) << ua;
  EXPECT_EQ(m[1].str(), version::Version());
  std::string osv = base::TrimSpace(platform::OSVersion());
  // The system version is expected only if, once trimmed, it consists of 1 to 32 permitted
  // characters. With any other value the group may be absent, and the test does not check it.
  if (std::regex_match(osv, std::regex(R"([A-Za-z0-9._-]{1,32})"))) {
    EXPECT_EQ(m[3].str(), " os/" + osv);
  }
  EXPECT_EQ(version::Version(), "2026.11.26-1");
  // Reading the build information must not replace a version that is already there.
  version::FromBuildInfo();
  EXPECT_EQ(version::Version(), "2026.11.26-1");
}

// --- Data folder --------------------------------------------------------------

bool isRealDir(const fs::path& p) {
  // lstat does not follow links, so a link to a folder is not a real one. That difference is how
  // the tests below tell a moved .velmont from an untouched one. A path that can't be examined
  // gives false.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Each row prepares a home, names the folder that must be returned and then inspects what is left
// on disk. Data moves only when .velmont is a real folder and nothing holds the name .pelmar;
// otherwise existing data stays where it was.
TEST(MigrateDataDir, MovesOnlyARealFormerFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> setup;
    std::string want;  // ".pelmar" or ".velmont"
    std::function<void(const fs::path& home)> check;
  } cases[] = {
      {"only a real .velmont", [](const fs::path& h) { writeFile(h / ".velmont" / "config.json", "{}"); }, ".pelmar",
       [](const fs::path& h) {
         EXPECT_TRUE(isRealDir(h / ".pelmar"));
         EXPECT_TRUE(fs::exists(h / ".pelmar" / "config.json"));
         // The old name remains as a link to the new folder, so programs that still open .velmont
         // reach the same data.
         EXPECT_TRUE(fs::is_symlink(h / ".velmont"));
         EXPECT_EQ(fs::canonical(h / ".velmont"), fs::canonical(h / ".pelmar"));
       }},
      {".velmont a link",
       [](const fs::path& h) {
         writeFile(h / "elsewhere" / "config.json", "{}");
         fs::create_directory_symlink(h / "elsewhere", h / ".velmont");
       },
       ".pelmar",
       [](const fs::path& h) {
         // The new name is returned but not created, and the link and its target are left alone.
         EXPECT_FALSE(fs::exists(h / ".pelmar"));
         EXPECT_TRUE(fs::is_symlink(h / ".velmont"));
         EXPECT_TRUE(fs::exists(h / "elsewhere" / "config.json"));
       }},
      {"both exist",
       [](const fs::path& h) {
         writeFile(h / ".velmont" / "old.json", "{}");
         writeFile(h / ".pelmar" / "new.json", "{}");
       },
       ".pelmar",
       [](const fs::path& h) {
         EXPECT_TRUE(isRealDir(h / ".velmont"));
         EXPECT_TRUE(fs::exists(h / ".velmont" / "old.json"));
         // Two existing folders are not merged; the old files stay under the old name.
         EXPECT_FALSE(fs::exists(h / ".pelmar" / "old.json"));
       }},
      {"neither", [](const fs::path&) {}, ".pelmar",
       [](const fs::path& h) {
         EXPECT_FALSE(fs::exists(h / ".pelmar"));  // not made here
         EXPECT_FALSE(fs::exists(h / ".velmont"));
       }},
      {".velmont a file", [](const fs::path& h) { writeFile(h / ".velmont", "x"); }, ".pelmar",
       [](const fs::path& h) { EXPECT_FALSE(fs::exists(h / ".pelmar")); }},
      {"move fails: .pelmar a broken link",
       [](const fs::path& h) {
         writeFile(h / ".velmont" / "config.json", "{}");
         // The dangling link occupies the name .pelmar, so the move can't succeed. The old folder
         // must then be returned, or the program would start without its data.
         fs::create_symlink(h / "gone", h / ".pelmar");
       },
       ".velmont", [](const fs::path& h) { EXPECT_TRUE(fs::exists(h / ".velmont" / "config.json")); }},
  };
  for (const auto& c : cases) {
    // The checks run inside lambdas that don't know their row, so the trace puts the row's name on
    // their failures.
    SCOPED_TRACE(c.name);
    TempDir home;
    c.setup(home.path());
    LogCapture log;
    EXPECT_EQ(MigrateDataDir(home.str()), home.str(c.want));
    c.check(home.path());
    // Only the row whose move fails expects the old folder, and there the log has to name both
    // paths.
    if (c.want == ".velmont") {
      EXPECT_NE(log.text().find("数据目录没能从 " + home.str(".velmont") + " 迁到 " + home.str(".pelmar")),
                std::string::npos);
    }
  }
}

TEST(MigrateDataDir, EmptyHomeGivesAFolderRelativeToTheWorkingFolder) {
  TempDir work;
  fs::path before = fs::current_path();
  // The answer is relative, so the working folder is changed to an empty one; anything named
  // .velmont where the tests were started can't affect the result.
  fs::current_path(work.path());
  EXPECT_EQ(MigrateDataDir(""), ".pelmar");
  // EXPECT above does not leave the test on failure, so the former working folder is restored in
  // either case, before the temporary one is removed.
  fs::current_path(before);
}

// The three blocks share one home and their order matters: the first two must leave .velmont a
// real folder, so that the third has something to move.
TEST(DataDir, SettingFirstThenEditionFolderThenMove) {
  TempDir home, ed;
  writeFile(home.path() / ".velmont" / "config.json", "{}");
  ScopedEnv h("HOME", home.str());
  {
    // The DIR setting: nothing moves, and it is read at every call.
    ScopedEdition scope(std::nullopt);
    ScopedEnv p("PELMAR_DIR", "/data/p"), v("VELMONT_DIR", "/data/v");
    EXPECT_EQ(DataDir(), "/data/p");
    // No edition reset happens in between, so the changed answer shows that this setting is not
    // remembered from the first call.
    p.Set("PELMAR_DIR", std::nullopt);
    EXPECT_EQ(DataDir(), "/data/v");
    EXPECT_TRUE(isRealDir(home.path() / ".velmont"));
  }
  // Cleared for the rest of the test, because either setting would win over the edition's folder
  // and the home folder.
  ScopedEnv p("PELMAR_DIR", std::nullopt), v("VELMONT_DIR", std::nullopt);
  {
    writeFile(ed.path() / "edition.json", R"({"data_dir": ".acme"})");
    ScopedEdition scope(ed.str());
    EXPECT_EQ(DataDir(), home.str(".acme"));
    // An edition with a data folder of its own does not take over the former product folder.
    EXPECT_TRUE(isRealDir(home.path() / ".velmont"));
  }
  {
    ScopedEdition scope(std::nullopt);
    EXPECT_EQ(DataDir(), home.str(".pelmar"));
    EXPECT_TRUE(fs::is_symlink(home.path() / ".velmont"));
    // Decided once: a later change of home does not move it.
    ScopedEnv h2("HOME", "/elsewhere");
    EXPECT_EQ(DataDir(), home.str(".pelmar"));
  }
}

}  // namespace
}  // namespace pelmar::brand
