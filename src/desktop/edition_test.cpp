/*
 * Checks how an edition is loaded and what is derived from it, then the splash page, the system
 * language and the log file of the same shell. The tests that need files write them into a
 * temporary folder and reuse the same paths, so each write sets the stage for the checks right
 * after it. The language test sets the process environment instead.
 */
#include "desktop/edition.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "desktop/shell.h"
#include "desktop/system.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::desktop {
namespace {

TEST(LoadEdition, DefaultsFileAndErrors) {
  auto none = LoadEdition("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Name, "Pelmar");
  EXPECT_EQ(none->Port, 7799);
  EXPECT_EQ(none->UpdateFeed, kProductFeed);
  EXPECT_EQ(none->AppUserModelID, kAppID);
  EXPECT_EQ(none->Dir, "");
  EXPECT_EQ(Schemes(*none), (std::vector<std::string>{"pelmar", "velmont"}));

  testkit::TempDir d;
  struct Case {
    const char* name;
    std::string json;
    std::string wantName;
    int wantPort;
  } cases[] = {
      {"port 0", R"({"port": 0})", "Pelmar", 7799},
      {"port 70000", R"({"PORT": 70000, "Name": "Quendor"})", "Quendor", 7799},
      {"a port and unknown keys", R"({"port": 8123, "lumbra_host": "x", "other": [1]})", "Pelmar", 8123},
  };
  // Each case overwrites the one file. 70000 decodes as an int but lies above 65535, so the port
  // falls back to 7799 while the name from the same file is kept.
  for (const auto& c : cases) {
    d.Write("ed/edition.json", c.json);
    auto ed = LoadEdition(d / "ed");
    ASSERT_TRUE(ed.ok()) << c.name << ": " << ed.error().Message();
    EXPECT_EQ(ed->Name, c.wantName) << c.name;
    EXPECT_EQ(ed->Port, c.wantPort) << c.name;
    EXPECT_EQ(ed->Dir, d / "ed") << c.name;
    EXPECT_EQ(ed->UpdateFeed, "") << c.name << ": with a folder only the file's feed counts";
  }

  d.Write("ed/edition.json", R"({"protocols": ["quendor"], "env": {"A": "1"}, "update_feed": "https://x/u.json",
                               "data_dir": ".quendor", "app_user_model_id": "com.quendor"})");
  auto full = LoadEdition(d / "ed");
  ASSERT_TRUE(full.ok()) << full.error().Message();
  EXPECT_EQ(Schemes(*full), std::vector<std::string>{"quendor"});
  EXPECT_EQ(full->Env.at("A"), "1");
  EXPECT_EQ(full->DataDir, ".quendor");
  EXPECT_EQ(full->AppUserModelID, "com.quendor");
  EXPECT_EQ(full->UpdateFeed, "https://x/u.json");

  d.Write("ed/edition.json", R"({"main_view": {"url": "https://site.example/"}, "protocols": ["quendor"]})");
  auto mv = LoadEdition(d / "ed");
  ASSERT_TRUE(mv.ok()) << mv.error().Message();
  // Schemes returns the empty list for a main view before it looks at the protocols, so "quendor"
  // is dropped.
  EXPECT_TRUE(Schemes(*mv).empty()) << "a main view takes no links";

  auto missing = LoadEdition(d / "nowhere");
  ASSERT_FALSE(missing.ok());
  // The read error passes through without the "edition.json: " prefix, and its kind can still be
  // told.
  EXPECT_TRUE(base::Is(missing.error(), base::Kind::kNotExist));

  // An object cut short, a string where the port needs a number, and 10 MiB of opening brackets:
  // nesting that deep must end in an ordinary error, not exhaust the stack.
  for (std::string bad : {std::string("{"), std::string(R"({"port": "x"})"), std::string(10 << 20, '[')}) {
    d.Write("ed/edition.json", bad);
    auto e = LoadEdition(d / "ed");
    ASSERT_FALSE(e.ok()) << bad.substr(0, 20);
    EXPECT_TRUE(base::HasPrefix(e.error().Message(), "edition.json: ")) << e.error().Message();
  }
  // 10 MiB that is JSON: read as any other.
  d.Write("ed/edition.json", R"({"name": "Big", "env": {"X": ")" + std::string(10 << 20, 'x') + "\"}}");
  auto big = LoadEdition(d / "ed");
  ASSERT_TRUE(big.ok()) << big.error().Message();
  EXPECT_EQ(big->Name, "Big");
}

TEST(AppIcon, TheEditionsOrTheBuiltInOne) {
  Edition ed;
  // With an empty Dir no file is tried, so this is the baseline for the comparison below.
  std::string builtIn = AppIcon(ed);
  // An assertion that ends the test, since substr(16, 8) throws on a string shorter than 16 bytes.
  ASSERT_GT(builtIn.size(), 1000u);
  EXPECT_EQ(builtIn.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Width and height in the IHDR chunk: 512 × 512.
  EXPECT_EQ(builtIn.substr(16, 8), std::string("\0\0\2\0\0\0\2\0", 8));
  testkit::TempDir d;
  ed.Dir = d.str();
  EXPECT_EQ(AppIcon(ed), builtIn) << "no icons/app.png";
  // Not an image at all: AppIcon hands on the file's bytes without looking into them.
  d.Write("icons/app.png", "PNG of the edition");
  EXPECT_EQ(AppIcon(ed), "PNG of the edition");
}

TEST(SplashPage, TextLanguageEscapingAndIcon) {
  // The name holds the characters that HTML gives a meaning, and each must come out as a
  // reference, or the name could end the title early.
  std::string zh = SplashPage("A&B <Co> \"q\" 'x'", "icon-bytes", true);
  EXPECT_NE(zh.find("<title>A&amp;B &lt;Co&gt; &#34;q&#34; &#39;x&#39;</title>"), std::string::npos) << zh;
  EXPECT_NE(zh.find("正在启动…"), std::string::npos);
  EXPECT_NE(zh.find("data:image/png;base64," + base::Base64Encode("icon-bytes") + "\""), std::string::npos);
  EXPECT_NE(zh.find("prefers-color-scheme:dark"), std::string::npos);
  std::string en = SplashPage("Pelmar", "", false);
  EXPECT_NE(en.find("Starting…"), std::string::npos);
  EXPECT_EQ(en.find("正在启动"), std::string::npos);
}

TEST(SystemLanguage, FromTheLocaleSettings) {
  struct Case {
    std::optional<std::string> language, all, messages, lang;
    std::string want;
    bool zh;
  } cases[] = {
      {"zh_TW:en", std::nullopt, std::nullopt, "en_US.UTF-8", "zh-TW", true},
      {std::nullopt, "en_US.UTF-8", std::nullopt, "zh_CN.UTF-8", "en-US", false},
      {std::nullopt, std::nullopt, "zh_CN.UTF-8@pinyin", std::nullopt, "zh-CN", true},
      {std::nullopt, "C", std::nullopt, "ZH_cn", "ZH-cn", true},
      {std::nullopt, std::nullopt, std::nullopt, "POSIX", "", false},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", false},
  };
  // The rows fix the order LANGUAGE, LC_ALL, LC_MESSAGES, LANG. "zh_TW:en" gives its first entry
  // with a hyphen, "zh_CN.UTF-8@pinyin" loses encoding and modifier, and "C" is passed over for
  // LANG, whose letter case is kept.
  for (const auto& c : cases) {
    testkit::ScopedEnv env(
        {{"LANGUAGE", c.language}, {"LC_ALL", c.all}, {"LC_MESSAGES", c.messages}, {"LANG", c.lang}});
    EXPECT_EQ(SystemLanguage(), c.want);
    EXPECT_EQ(Zh(), c.zh) << c.want;
  }
}

TEST(OpenLog, AppendsPrivatelyAndSetsALargeLogAside) {
  testkit::TempDir d;
  const std::string path = d / "desktop.log";
  {
    auto f = OpenLog(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(base::WriteAll(f->get(), "one\n").ok());
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    auto f = OpenLog(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(base::WriteAll(f->get(), "two\n").ok());
  }
  EXPECT_EQ(base::ReadFile(path).value_or(""), "one\ntwo\n");

  // An older log set aside earlier must give way to the new one.
  d.Write("desktop.log.previous", "older");
  d.Write("desktop.log", std::string(6 << 20, 'x'));
  auto f = OpenLog(path);
  ASSERT_TRUE(f.ok());
  // A failed read yields "?", so that it can't pass for an empty log.
  EXPECT_EQ(base::ReadFile(path).value_or("?"), "");
  EXPECT_EQ(base::ReadFile(path + ".previous").value_or("").size(), size_t(6 << 20));

  // The boundary: only a log larger than the limit is set aside.
  d.Write("exact.log", std::string(kLogLimit, 'x'));
  ASSERT_TRUE(OpenLog(d / "exact.log").ok());
  EXPECT_EQ(base::ReadFile(d / "exact.log").value_or("").size(), size_t(kLogLimit)) << "5 MiB itself stays";
}

}  // namespace
}  // namespace pelmar::desktop
