/*
 * Checks how the current language picks between the Chinese and English texts, and when an error's
 * message becomes fixed. The language source and the rename hook outlive a single call, so each
 * test sets what it installed back to null at its end.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

#include "base/lang.h"

namespace pelmar::i18n {
namespace {

TEST(I18n, ChineseUntilASourceSaysEnglish) {
  SetLocale(nullptr);
  EXPECT_EQ(T("中", "en"), "中");
  std::string lang = "fr";
  SetLocale([&] { return lang; });
  EXPECT_EQ(Locale(), "zh");
  lang = "en";
  EXPECT_TRUE(En());
  SetLocale(nullptr);
}

TEST(I18n, NewPicksWhenShownErrorfWhenMade) {
  std::string lang = "zh";
  SetLocale([&] { return lang; });
  base::Error shown = New("还没有", "Not yet");
  base::Error made = Errorf("有 %d 个", "%d of them", 3);
  lang = "en";
  EXPECT_EQ(shown.Message(), "Not yet");
  EXPECT_EQ(made.Message(), "有 3 个");
  SetLocale(nullptr);
}

TEST(I18n, RenamedByTheEditionHook) {
  base::SetRenameHook([](std::string_view s) {
    std::string out(s);
    // Ends because the replacement doesn't contain the word searched for.
    for (size_t p; (p = out.find("Pelmar")) != std::string::npos;) out.replace(p, 6, "Acme");
    return out;
  });
  EXPECT_EQ(T("Pelmar 已经在 %s 运行了", "x"), "Acme 已经在 %s 运行了");
  EXPECT_EQ(T("pelmar", "x"), "pelmar");
  base::SetRenameHook(nullptr);
}

}  // namespace
}  // namespace pelmar::i18n
