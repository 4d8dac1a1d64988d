/*
 * Runs the launcher against a fake service program, steered by environment variables and watched
 * through its log, electron.log and status requests. The variables have to be set before Start,
 * because the child inherits the shell's environment. Tests that depend on a time limit use a
 * manual clock that Driving moves on; the other service tests run in real time. The link test
 * needs no service and puts a fake in place of the window library.
 */
#include "desktop/launcher.h"

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "desktop/desktop_fixture.h"
#include "testkit/env.h"
#include "testkit/wait.h"
#include "webview/fake.h"

namespace pelmar::desktop {
namespace {

using namespace std::chrono_literals;
const base::Context kBg = base::Context::Background();

// Moves a manual clock on while fn runs on another thread: by step, each
// time a timer waits and the world outside the clock is ready (a child is
// up, say). Returns fn's result.
template <typename F>
auto Driving(
    base::ManualClock& clock, F fn, base::Clock::Duration step = 250ms,
    std::function<bool()> ready = [] { return true; }) {
  // fn needs a thread of its own because it blocks in timers that only the loop below can release.
  // The 60 s are real time, since the manual clock is the one being moved.
  auto f = std::async(std::launch::async, fn);
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Without the check for a waiting timer, steps would be spent before fn had set one, and a limit
  // could pass with nothing tried.
  while (f.wait_for(1ms) != std::future_status::ready && std::chrono::steady_clock::now() < until)
    if (clock.Pending() > 0 && ready()) clock.Advance(step);
  return f.get();
}

TEST(ServicePort, SettingThenPortFileThenEdition) {
  Installation in;
  Edition ed;
  ed.Port = 7001;
  struct Case {
    const char* name;
    std::optional<std::string> setting;
    std::optional<std::string> file;
    int want;
  } cases[] = {
      {"edition's", std::nullopt, std::nullopt, 7001},
      {"setting", "7100", "7200", 7100},
      {"port file, trimmed", std::nullopt, " 7200\n", 7200},
      {"setting that is no number", "x", "7200", 7200},
      {"port file holding text", std::nullopt, "hello", 7001},
      {"port file holding 0", std::nullopt, "0", 7001},
      {"port file beyond the last port", std::nullopt, "70000", 7001},
      {"negative setting", "-5", std::nullopt, 7001},
  };
  // A source that gives no valid port falls through to the next. "x" and "hello" don't parse;
  // "-5", "0" and "70000" do, but lie outside 1 to 65535.
  for (const auto& c : cases) {
    testkit::ScopedEnv env({{"PELMAR_PORT", c.setting}, {"VELMONT_PORT", std::nullopt}});
    // Removes the file of the row before, which would otherwise answer for a row without one.
    std::filesystem::remove(in.data() + "/port");
    if (c.file) in.root.Write("data/port", *c.file);
    EXPECT_EQ(ServicePort(in.data(), ed), c.want) << c.name;
  }
  // The last row left no port file, so the answer can come only from this setting or the edition's
  // 7001.
  testkit::ScopedEnv twin({{"PELMAR_PORT", std::nullopt}, {"VELMONT_PORT", "7300"}});
  EXPECT_EQ(ServicePort(in.data(), ed), 7300) << "the former name";
}

// Gives each test an installation and a port of its own. The members are initialised in the order
// they stand in, so in and port must come before env, which uses both. As PELMAR_PORT outranks the
// port file, Start stays on this port unless a test clears the setting.
struct LauncherTest : ::testing::Test {
  Installation in;
  int port = FreePort();
  // The fake service listens on PELMAR_PORT, as the service does.
  testkit::ScopedEnv env{{{"PELMAR_PORT", std::to_string(port)},
                          {"VELMONT_PORT", std::nullopt},
                          {"FAKE_LOG", in.fakeLog()},
                          {"FAKE_MODE", std::nullopt},
                          {"FAKE_VERSION", std::nullopt}}};
  Edition ed;
  LauncherTest() { ed.Port = port; }
  std::string electronLog() { return base::ReadFile(in.data() + "/logs/electron.log").value_or(""); }
};

TEST_F(LauncherTest, StartsTheServiceInAppModeAndStopsIt) {
  // PELMAR_DIR clashes on purpose. childEnv lists the shell's settings after the edition's entries
  // and keeps the last of each name, so the data folder wins and EDITION_EXTRA, named once,
  // survives.
  ed.Env = {{"EDITION_EXTRA", "1"}, {"PELMAR_DIR", "/not/this"}};
  ed.Dir = in.root / "edition";
  testkit::ScopedEnv lang("LANGUAGE", "zh_CN:en");
  Backend b(in.bin(), in.data(), ed, port);
  auto addr = b.Start(kBg);
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  EXPECT_EQ(*addr, "http://127.0.0.1:" + std::to_string(port) + "/_velmont/");
  EXPECT_TRUE(in.Logged("args --app"));
  for (const std::string& e :
       {"env PELMAR_DIR=" + in.data(), "env VELMONT_DIR=" + in.data(), "env PELMAR_APP_BIN=" + in.bin(),
        std::string("env PELMAR_SYSTEM_LANGUAGE=zh-CN"), "env PELMAR_EDITION=" + ed.Dir})
    EXPECT_TRUE(in.Logged(e)) << e;
  EXPECT_FALSE(in.Logged("env PELMAR_DIR=/not/this")) << "the shell's own entry wins over the edition's";
  EXPECT_TRUE(in.Logged("env EDITION_EXTRA=1")) << "the edition's own entries";
  // Both streams land in one file because Start gives the child the same descriptor for them.
  EXPECT_NE(electronLog().find("fake service: standard output"), std::string::npos);
  EXPECT_NE(electronLog().find("fake service: standard error"), std::string::npos);
  b.Stop();
  // The child writes this line itself, so it saw its input end before it was gone.
  EXPECT_TRUE(in.Logged("stdin closed"));
  EXPECT_FALSE(b.Status(kBg)) << "stopped";
  // The first call moved the child out of cmd_, so this one returns at the null check.
  b.Stop();  // a second stop has nothing to do
}

TEST_F(LauncherTest, ReusesARunningServiceOfTheSameVersionOrAnyWhenTheProgramNamesNone) {
  RunningService running(port, "2026.11.26-1", in.root / "running.log");
  // The unset text lets the program report its usual version, equal to the running one. The other
  // text has no "version <word>", so the probe yields an empty string and Start accepts whichever
  // service answers.
  for (std::optional<std::string> text :
       {std::optional<std::string>(), std::optional<std::string>("pelmar, no number")}) {
    testkit::ScopedEnv e("FAKE_VERSION_TEXT", text);
    Backend b(in.bin(), in.data(), ed, port);
    auto addr = b.Start(kBg);
    ASSERT_TRUE(addr.ok()) << addr.error().Message();
    EXPECT_EQ(*addr, b.AppURL());
    // Start returned before it recorded a child, so there is nothing here for Stop to end.
    b.Stop();
    EXPECT_TRUE(b.Status(kBg)) << "a reused service is left running";
  }
  EXPECT_FALSE(in.Logged("args --app")) << "no child started";
}

TEST_F(LauncherTest, RefusesARunningServiceOfAnotherVersion) {
  RunningService running(port, "2025.1.2-3", in.root / "running.log");
  ed.Name = "Quendor";
  Backend b(in.bin(), in.data(), ed, port);
  auto addr = b.Start(kBg);
  ASSERT_FALSE(addr.ok());
  EXPECT_EQ(addr.error().Message(),
            "另一个 Quendor 正在运行（2025.1.2-3），这个是 2026.11.26-1。先退出另一个，再打开这个。");
}

TEST_F(LauncherTest, AMissingOrBrokenProgramFailsEvenWhenAServiceAnswers) {
  // Start probes the program before it asks for a status, so a service that answers can't hide a
  // program that won't run.
  RunningService running(port, "2026.11.26-1", in.root / "running.log");
  {
    testkit::ScopedEnv e("FAKE_VERSION_EXIT", "2");
    Backend b(in.bin(), in.data(), ed, port);
    auto addr = b.Start(kBg);
    ASSERT_FALSE(addr.ok());
    EXPECT_EQ(addr.error().Message(), "本机服务 " + in.bin() + "/pelmar 跑不起来：exit status 2");
  }
  Backend missing(in.root / "nowhere", in.data(), ed, port);
  auto addr = missing.Start(kBg);
  ASSERT_FALSE(addr.ok());
  // Only the prefix is compared, as the rest is the text of the launch error.
  EXPECT_TRUE(base::HasPrefix(addr.error().Message(), "本机服务 " + in.root / "nowhere/pelmar" + " 跑不起来："))
      << addr.error().Message();
}

TEST_F(LauncherTest, AChildThatExitsNamesItsEndAndTheLogs) {
  // The child's exit cancels the wait between two looks, and Start checks for that exit before
  // asking for a status, so the failure is reported without using up the 30 s.
  testkit::ScopedEnv e("FAKE_MODE", "exit");
  Backend b(in.bin(), in.data(), ed, port);
  auto addr = b.Start(kBg);
  ASSERT_FALSE(addr.ok());
  EXPECT_EQ(addr.error().Message(), "本机服务启动后退出了：exit status 3（日志在 " + in.data() + "/logs）");
}

TEST_F(LauncherTest, AChildThatNeverAnswersFailsAfterThirtySeconds) {
  testkit::ScopedEnv e("FAKE_MODE", "silent");
  base::ManualClock clock;
  Backend b(in.bin(), in.data(), ed, port, platform::RealLauncher(), clock);
  // 30 s in steps of 250 ms make 120 steps. They begin once the child has logged its start, so the
  // limit can't run out while the program is still being launched.
  auto addr = Driving(
      clock, [&] { return b.Start(kBg); }, 250ms, [&] { return in.Logged("args --app"); });
  ASSERT_FALSE(addr.ok());
  // Start gives up without ending the child, which stays recorded, so the Stop below still has one
  // to shut down.
  EXPECT_EQ(addr.error().Message(), "本机服务在 30 秒内没有应答");
  // The clock moves on only once the child has seen its input end: before
  // that, the grace could run out before the child had the chance to notice.
  Driving(
      clock, [&] { b.Stop(); }, 1s, [&] { return in.Logged("stdin closed"); });
  EXPECT_TRUE(testkit::Eventually([&] { return in.Logged("stdin closed"); }));
}

TEST_F(LauncherTest, FollowsThePortTheServiceWritesToItsPortFile) {
  // The fixture's PELMAR_PORT has to go, because ServicePort would take it before reading the
  // file.
  testkit::ScopedEnv e({{"FAKE_PORT_FILE", "1"}, {"PELMAR_PORT", std::nullopt}});
  Backend b(in.bin(), in.data(), ed, port);
  auto addr = b.Start(kBg);
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  int written = std::stoi(base::ReadFile(in.data() + "/port").value_or("0"));
  EXPECT_NE(written, port);
  // The Backend was made with another port; Start looks the port up anew on each pass and
  // publishes what it finds.
  EXPECT_EQ(b.Port(), written);
  EXPECT_EQ(*addr, "http://127.0.0.1:" + std::to_string(written) + "/_velmont/");
  b.Stop();
}

TEST_F(LauncherTest, TheSettingsPortIsProbedAndInherited) {
  testkit::ScopedEnv e("PELMAR_PORT", std::to_string(port));
  // If the setting were passed over, port 1 would show up in the address and the start would fail.
  ed.Port = 1;  // not this one
  Backend b(in.bin(), in.data(), ed, ServicePort(in.data(), ed));
  auto addr = b.Start(kBg);
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  EXPECT_TRUE(in.Logged("env PELMAR_PORT=" + std::to_string(port)));
  b.Stop();
}

TEST_F(LauncherTest, AChildThatIgnoresItsInputIsKilledThreeSecondsAfterStop) {
  testkit::ScopedEnv e("FAKE_STDIN", "ignore");
  base::ManualClock clock;
  Backend b(in.bin(), in.data(), ed, port, platform::RealLauncher(), clock);
  // Waits for the port to listen before moving the clock, so a slow launch doesn't use up the 30
  // s.
  auto addr = Driving(
      clock, [&] { return b.Start(kBg); }, 250ms, [&] { return Listening(port); });
  ASSERT_TRUE(addr.ok()) << addr.error().Message();
  // The clock moves on only once the child has seen its input end: before
  // that, the grace could run out before the child had the chance to notice.
  Driving(
      clock, [&] { b.Stop(); }, 1s, [&] { return in.Logged("stdin closed"); });
  // Three steps of 1 s cover the grace. As the child hasn't exited by then, the sleep runs to its
  // end, and that is what leads Stop to KillTree.
  EXPECT_TRUE(in.Logged("stdin closed"));
  EXPECT_TRUE(testkit::Eventually([&] { return !b.Status(kBg); })) << "killed";
}

TEST_F(LauncherTest, StatusCountsOnlyAServicesAnswer) {
  Backend b(in.bin(), in.data(), ed, port);
  EXPECT_FALSE(b.Status(kBg)) << "nothing listens";
  RunningService running(port, "x", in.root / "running.log");
  auto st = b.Status(kBg);
  ASSERT_TRUE(st);
  // Status reports a version unlike the installed program's without objecting; comparing the two
  // is left to Start.
  EXPECT_EQ(base::json::StringAt(*st, "version"), "x");
}

// Links go to the first window; a window that cannot navigate gets the
// address through a script; without a window for 60 tries, a new window.
TEST(OpenLink, NavigatesTheFirstWindowOrOpensOne) {
  Installation in;
  Edition ed;
  base::ManualClock clock;
  // No service is started here: port 7799 serves only to form the addresses.
  Backend b(in.bin(), in.data(), ed, 7799, platform::RealLauncher(), clock);
  const std::vector<std::string> schemes{"pelmar", "velmont"};
  const std::string want = "http://127.0.0.1:7799/_velmont/new?template=blog";

  webview::FakeApp app;
  std::string first = app.AddWindow("http://127.0.0.1:7799/_velmont/");
  app.AddWindow("http://127.0.0.1:7799/_velmont/other");
  // Called without Driving: with a window already open, the link must not wait on the clock, which
  // nobody moves here.
  b.OpenLink(app, "pelmar://new?template=blog", schemes, kBg);
  EXPECT_EQ(app.URL(first), want);
  // A single call shows that the script is kept for windows where navigation fails.
  ASSERT_EQ(app.Calls().size(), 1u);
  EXPECT_EQ(app.Calls()[0].method, "Page.navigate");
  EXPECT_EQ(app.Focused(), std::vector<std::string>{first});

  webview::FakeApp noNavigate;
  first = noNavigate.AddWindow("about:blank");
  noNavigate.FailMethod("Page.navigate");
  b.OpenLink(noNavigate, "pelmar://new?template=blog", schemes, kBg);
  ASSERT_EQ(noNavigate.Evaluated().size(), 1u);
  EXPECT_EQ(noNavigate.Evaluated()[0].second, "location.href = \"" + want + "\"");
  EXPECT_EQ(noNavigate.URL(first), want);

  webview::FakeApp late;
  // The opener holds back until a timer is waiting, so OpenLink has found no window by the time
  // one appears. It is joined inside the function, before the objects it refers to can go away.
  Driving(clock, [&] {
    std::thread opener([&] {
      // The window appears while the link waits for one.
      testkit::Eventually([&] { return clock.Pending() > 0; });
      late.AddWindow("about:splash");
    });
    b.OpenLink(late, "pelmar://new?template=blog", schemes, kBg);
    opener.join();
  });
  EXPECT_EQ(late.URL("1"), want);
  EXPECT_TRUE(late.Opened().empty());

  webview::FakeApp none;
  // With steps of 250 ms, 60 tries come to 15 s on the manual clock.
  Driving(clock, [&] { b.OpenLink(none, "pelmar://new?template=blog", schemes, kBg); });
  EXPECT_EQ(none.Opened(), std::vector<std::string>{want}) << "after 60 tries";

  webview::FakeApp refused;
  // A window is open, so the missing calls come from the refusal and not from having nowhere to
  // show the address.
  refused.AddWindow("about:blank");
  b.OpenLink(refused, "pelmar://open?project=demo&token=1", schemes, kBg);
  EXPECT_TRUE(refused.Calls().empty());
  EXPECT_TRUE(refused.Opened().empty());
}

}  // namespace
}  // namespace pelmar::desktop
