/*
 * Checks the choice of language at two levels. Detect runs against a map that stands in for the
 * environment, so precedence is tested without touching the process's own variables, and Parse is
 * given raw values. Current reads the real environment, so its test accepts either language and
 * pins only that the decision is kept.
 */
#include "hoxel/i18n/i18n.h"

#include <gtest/gtest.h>

#include <map>

namespace hoxel::i18n {
namespace {

TEST(Language, DetectFollowsTheVariablesAndTheBuildSwitch) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* buildSwitch;
    const char* want;
  };
  // Only the exact values "C" and "POSIX" are skipped. With LC_ALL "C.UTF-8" the search stops
  // there and Parse gives "en", although LANG says zh_CN.
  const Case cases[] = {
      {{{"HOXEL_LANG", "en"}, {"LANG", "zh_CN.UTF-8"}}, "0", "en"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "C"}, {"LANG", "zh_TW.UTF-8"}}, "0", "zh"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "0", "en"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "zh_CN"}}, "0", "en"},
      {{}, "0", "en"},
      {{{"HOXEL_LANG", "en"}}, "1", "en"},
      {{}, "1", "zh"},
      // Any non-empty HOXEL_LANG decides; an empty one is passed over.
      {{{"HOXEL_LANG", "fr"}, {"LANG", "zh_CN"}}, "0", "en"},
      {{{"HOXEL_LANG", "ZH"}}, "0", "zh"},
      {{{"HOXEL_LANG", ""}, {"LANG", "zh-Hant"}}, "0", "zh"},
      {{{"LC_MESSAGES", "zh"}, {"LANG", "en_US.UTF-8"}}, "0", "zh"},
  };
  for (const Case& c : cases) {
    auto env = [&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(Detect(env, c.buildSwitch), c.want) << label << "switch " << c.buildSwitch;
  }
}

TEST(Language, ParseAndTheShippedSwitch) {
  for (const char* zh : {"zh_CN.UTF-8", "ZH", "zh-Hant", "zh"}) EXPECT_EQ(Parse(zh), "zh") << zh;
  for (const char* en : {"en_US.UTF-8", "fr_FR", "C.UTF-8", "z", ""}) EXPECT_EQ(Parse(en), "en") << en;
  EXPECT_EQ(BuildSwitch(), "0");
  const std::string& first = Current();
  EXPECT_TRUE(first == "zh" || first == "en");
  // Equal addresses show one stored string, not two equal decisions.
  EXPECT_EQ(&Current(), &first);
}

}  // namespace
}  // namespace hoxel::i18n
