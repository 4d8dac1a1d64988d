/*
 * Registers schemes in a temporary home folder and compares the written files byte for byte, then
 * asks xdg-mime, where it is installed, whether it finds the same handler. A second test covers
 * the calls that must leave no files behind.
 */
#include "webview/gtk/schemes.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::webview::gtk {
namespace {

TEST(RegisterSchemes, ADesktopEntryAndTheDefaultHandlers) {
  testkit::TempDir d;
  testkit::ScopedEnv env({{"HOME", d.str()},
                          {"XDG_DATA_HOME", std::nullopt},
                          {"XDG_CONFIG_HOME", std::nullopt},
                          {"XDG_CONFIG_DIRS", std::nullopt},
                          {"XDG_DATA_DIRS", std::nullopt}});
  // The list starts with a handler for pelmar that must give way, none for velmont, and two
  // unrelated lines that must survive.
  d.Write(".config/mimeapps.list",
          "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
          "x-scheme-handler/pelmar=old.desktop\ntext/html=browser.desktop\n");
  // The space and the $ in the path make the quoting of Exec visible.
  Registration r{"app.pelmar.Pelmar", "Pelmar", "/opt/Pel mar/$bin/pelmar-desktop", "PNG", {"pelmar", "velmont"}};
  ASSERT_TRUE(RegisterSchemes(r).ok());
  // The second call finds its own lines in the list, drops them and adds them again, so the text
  // checked below must hold no duplicates.
  ASSERT_TRUE(RegisterSchemes(r).ok()) << "again, at the next start";

  auto entry = base::ReadFile(d / ".local/share/applications/app.pelmar.Pelmar.desktop");
  ASSERT_TRUE(entry.ok());
  // The four backslashes in this literal are two in the file: one escapes the $ inside the quotes,
  // the other escapes that backslash.
  EXPECT_EQ(*entry,
            "[Desktop Entry]\nType=Application\nName=Pelmar\nExec=\"/opt/Pel mar/\\\\$bin/pelmar-desktop\" %u\n"
            "Icon=" +
                d / ".local/share/icons/app.pelmar.Pelmar.png" +
                "\nTerminal=false\nStartupWMClass=app.pelmar.Pelmar\n"
                "MimeType=x-scheme-handler/pelmar;x-scheme-handler/velmont;\n");
  EXPECT_EQ(base::ReadFile(d / ".local/share/icons/app.pelmar.Pelmar.png").value_or(""), "PNG");
  // old.desktop is gone, and the new lines stand at the end of their section, after text/html, not
  // where the old line was.
  EXPECT_EQ(base::ReadFile(d / ".config/mimeapps.list").value_or(""),
            "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
            "text/html=browser.desktop\nx-scheme-handler/pelmar=app.pelmar.Pelmar.desktop\n"
            "x-scheme-handler/velmont=app.pelmar.Pelmar.desktop\n");

  // Comes after the file checks, so those run even on a machine without xdg-mime.
  PELMAR_NEED_PART(platform::LookPath("xdg-mime").ok() ? "" : "xdg-mime is not installed (xdg-utils)");
  for (const char* scheme : {"x-scheme-handler/pelmar", "x-scheme-handler/velmont"}) {
    auto out = platform::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)),
                             platform::RealLauncher(), platform::Command("xdg-mime", {"query", "default", scheme}));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->out, "app.pelmar.Pelmar.desktop\n") << scheme;
  }
}

TEST(RegisterSchemes, NothingWithoutSchemesAndNoBadOnes) {
  testkit::TempDir d;
  testkit::ScopedEnv env({{"HOME", d.str()}, {"XDG_DATA_HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}});
  // An icon is given, yet with no schemes the call returns before writing even that.
  ASSERT_TRUE(RegisterSchemes({"app.x", "X", "/x", "PNG", {}}).ok());
  EXPECT_FALSE(std::filesystem::exists(d / ".local"));
  EXPECT_FALSE(std::filesystem::exists(d / ".config"));
  for (const char* bad : {"a=b", "a;b", "a\nb", ""})
    EXPECT_FALSE(RegisterSchemes({"app.x", "X", "/x", "", {bad}}).ok()) << bad;
  // The scheme check comes before the first write, so none of the refused calls has created the
  // list.
  EXPECT_FALSE(std::filesystem::exists(d / ".config/mimeapps.list"));
}

}  // namespace
}  // namespace pelmar::webview::gtk
