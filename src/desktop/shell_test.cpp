/*
 * Checks the desktop shell at two levels, both over a temporary installation whose fake service
 * logs its arguments, environment, requests and the end of its input. MainTest calls Main inside
 * the test process with a fake web-view library, so it can inspect the settings handed over, the
 * exit status and standard error. Program starts the built executable on a virtual X display and
 * judges it from outside, through log files, window titles, screen pixels and what small web
 * servers were asked. Pages served by the tests carry scripts that report back over HTTP, so the
 * tests wait for a reported text and read absences only after a later event has arrived. Tests end
 * a shell by quitting or closing its window and then waiting for its status, since the clean-up
 * they check happens on the way out.
 */
#include "desktop/shell.h"

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/desktop_fixture.h"
#include "desktop/edition.h"
#include "http/http.h"
#include "httpc/client.h"
#include "platform/platform.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/wait.h"
#include "testkit/xvfb.h"
#include "webview/fake.h"

namespace pelmar::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// --- The shell's start-up, over the fake web-view library ----------------------
//
// The test binary is not an installation (no bin/pelmar beside it), so the
// development flags are read.

struct MainTest : ::testing::Test {
  // Members are built in declaration order: the environment below reads both the folders and the
  // port, so these two have to stay above it.
  Installation in;
  int port = FreePort();
  // The entries without a value keep a developer's own settings out of the test; the tests of the
  // home folder and the edition depend on those names being absent.
  testkit::ScopedEnv env{{{"HOME", in.home()},
                          {"PELMAR_DIR", in.data()},
                          {"VELMONT_DIR", std::nullopt},
                          {"PELMAR_EDITION", std::nullopt},
                          {"VELMONT_EDITION", std::nullopt},
                          {"PELMAR_PORT", std::to_string(port)},
                          {"PELMAR_DEBUG_PORT", std::nullopt},
                          {"FAKE_LOG", in.fakeLog()},
                          {"FAKE_MODE", std::nullopt}}};
  webview::FakeLibrary lib;

  // Main on a thread of its own, quitting once the window shows the service.
  int runAndQuit(const std::vector<std::string>& args) {
    // Main returns only when the library's run has ended, so it needs another thread while this
    // one waits for the page and then quits. The references captured here stay valid because
    // f.get() joins the run before this function returns.
    auto f = std::async(std::launch::async, [&] { return Main(args, lib); });
    if (lib.WaitLoaded(30s)) {
      // Written after the load and before the quit, so that a test finding the file gone knows
      // that the end of the run removed it. It goes to the fixture's data folder even when a test
      // selects another one.
      in.root.Write("data/desktop-shell.json", "{}");  // as the updater leaves it
      lib.app.Quit();
    }
    // Without a load no quit is sent, and the status is then that of a Main which ended by itself,
    // for instance on a start failure.
    return f.get();
  }
};

// One ordinary run without an edition: first what the library was given, then what the run left on
// disk and in the logs.
TEST_F(MainTest, HandsTheLibraryItsSettingsAndStopsTheServiceAfterTheRun) {
  // The argument that is no flag is a link. It must get through the flag parsing and decide the
  // page the window ends on, as checked below.
  ASSERT_EQ(runAndQuit({"-bin", in.bin(), "pelmar://settings"}), 0);
  auto opts = lib.Given();
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->name, "Pelmar");
  EXPECT_EQ(opts->appID, kAppID);
  EXPECT_EQ(opts->width, 1440);
  EXPECT_EQ(opts->height, 900);
  EXPECT_EQ(opts->schemes, (std::vector<std::string>{"pelmar", "velmont"}));
  EXPECT_TRUE(opts->browserArgs.empty());
  EXPECT_EQ(opts->ownOrigins, std::vector<std::string>{"http://*.localhost:" + std::to_string(port)});
  EXPECT_EQ(opts->userAgentSuffix, " Pelmar/2026.11.26-1");
  EXPECT_EQ(opts->profileDir, in.data() + "/webview");
  EXPECT_NE(opts->splash.find("<title>Pelmar</title>"), std::string::npos);
  EXPECT_EQ(lib.app.URL("1"), "http://127.0.0.1:" + std::to_string(port) + "/_velmont/settings") << "the link";
  EXPECT_FALSE(fs::exists(in.data() + "/desktop-shell.json"));
  EXPECT_TRUE(in.Logged("stdin closed")) << "the service was stopped";
  // A log that can't be read becomes an empty text, which fails the match below instead of ending
  // the test with an access to no value.
  auto log = base::ReadFile(in.data() + "/logs/desktop.log").value_or("");
  // The pattern wants a whole line: a date, a time with six digits of microseconds, the version,
  // the folders, and an edition that is empty here, hence the space straight before the line's
  // end. The group at the start accepts the line as the first of the log or a later one.
  EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} Pelmar "
                                                "2026\\.11\\.26-1 启动：数据 " +
                                                in.data() + "，本机服务 " + in.bin() + "，发行版 \n")))
      << log;
}

// With a main view the shell claims no link schemes, and the browser gets a switch for it besides
// the one from the debugging port.
TEST_F(MainTest, AnEditionWithAMainViewTakesNoLinksAndGetsItsSwitches) {
  in.root.Write("ed/edition.json", R"({"name": "Quendor", "main_view": {"url": "https://site.example/"}})");
  testkit::ScopedEnv debug("PELMAR_DEBUG_PORT", "9333");
  // Flags are accepted with one dash or two, and with the value after "=" or as the next argument;
  // this call and the test above cover the forms between them.
  ASSERT_EQ(runAndQuit({"-bin=" + in.bin(), "--edition", in.root / "ed"}), 0);
  auto opts = lib.Given();
  ASSERT_TRUE(opts);
  EXPECT_EQ(opts->name, "Quendor");
  EXPECT_TRUE(opts->schemes.empty());
  // The vectors are compared as a whole, so an extra switch or another order fails too.
  EXPECT_EQ(opts->browserArgs,
            (std::vector<std::string>{"--disable-features=LocalNetworkAccessChecks", "--remote-debugging-port=9333"}));
  // The edition came in as a flag, yet the service learns it through its environment, so the shell
  // has to pass the folder on.
  EXPECT_TRUE(in.Logged("env PELMAR_EDITION=" + in.root / "ed"));
}

// PELMAR_DIR is cleared in both halves, because the fixture sets it and it would decide the folder
// before the edition or the home is considered.
TEST_F(MainTest, TheDataFolderFromTheSettingTheEditionOrTheHome) {
  in.root.Write("ed/edition.json", R"({"data_dir": ".quendor"})");
  {
    // Names the edition through the environment instead of the flag. Its relative data_dir is
    // taken from the home folder, so ".quendor" becomes home/.quendor.
    testkit::ScopedEnv e({{"PELMAR_DIR", std::nullopt}, {"PELMAR_EDITION", in.root / "ed"}});
    ASSERT_EQ(runAndQuit({"-bin", in.bin()}), 0);
    EXPECT_TRUE(fs::exists(in.home() + "/.quendor/logs/desktop.log"));
  }
  {
    // The first block's edition setting ended with its scope, so neither a setting nor an edition
    // names a folder and the default, .pelmar in the home, is left.
    testkit::ScopedEnv e({{"PELMAR_DIR", std::nullopt}});
    // The fixture's library has already loaded a page and been told to quit, so the second run
    // gets one of its own and WaitLoaded can speak only of that run.
    webview::FakeLibrary again;
    auto f = std::async(std::launch::async, [&] { return Main({"-bin", in.bin()}, again); });
    ASSERT_TRUE(again.WaitLoaded(30s));
    again.app.Quit();
    ASSERT_EQ(f.get(), 0);
    EXPECT_TRUE(fs::exists(in.home() + "/.pelmar/logs/desktop.log"));
  }
}

// Main is called directly, since none of these cases gets as far as a window. The status tells the
// kinds apart: 2 for flags it can't parse, 1 for a start that can't go on, 0 for help.
TEST_F(MainTest, FailuresOutsideAnInstallationGoToStandardError) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // a part of standard error
  } cases[] = {
      {"no service folder", {}, 1, "找不到本机服务: 开发时用 -bin 指定 pelmar 所在的目录\n"},
      {"no edition file", {"-bin", in.bin(), "-edition", in.root / "nowhere"}, 1, "读发行版失败: "},
      {"an unknown flag", {"-x"}, 2, "flag provided but not defined: -x"},
      {"a flag without its value", {"-bin"}, 2, "flag needs an argument: -bin"},
      {"help", {"-h"}, 0, "本机服务（pelmar）所在的目录"},
  };
  for (const auto& c : cases) {
    // A new capture of descriptor 2 for each case, so a message of one case can't satisfy the
    // next.
    testkit::OutputCapture err(2);
    EXPECT_EQ(Main(c.args, lib), c.status) << c.name;
    // A part is enough: after "读发行版失败: ", for example, comes a reason that the test leaves open.
    EXPECT_NE(err.Text().find(c.err), std::string::npos) << c.name;
  }
  // Checked once after the loop, because the same library served all the cases and would hold a
  // box from any of them.
  EXPECT_TRUE(lib.Boxes().empty()) << "no message box outside an installation";
}

// The fake plays the case in which another instance takes the start over. The file belongs to that
// instance, so the clean-up of a normal end must not run here, although the status is 0 as well.
TEST_F(MainTest, AStartHandedToTheRunningInstanceLeavesItsFiles) {
  in.root.Write("data/desktop-shell.json", "{}");
  lib.handOver = true;
  // No thread and no quit are needed: a start that is handed over ends by itself.
  EXPECT_EQ(Main({"-bin", in.bin(), "pelmar://settings"}, lib), 0);
  EXPECT_TRUE(fs::exists(in.data() + "/desktop-shell.json")) << "the running instance's endpoint";
}

// The fake service exits with status 3 at once. Main has to end the run without a quit from the
// test, and turn the failure into status 1 rather than pass on the service's own 3.
TEST_F(MainTest, AStartFailureEndsTheRunWithStatusOne) {
  testkit::ScopedEnv e("FAKE_MODE", "exit");
  testkit::OutputCapture err(2);
  EXPECT_EQ(Main({"-bin", in.bin()}, lib), 1);
  EXPECT_NE(err.Text().find("启动失败: 本机服务启动后退出了：exit status 3（日志在 " + in.data() + "/logs）"),
            std::string::npos);
}

// --- The program in a temporary installation, under Xvfb ----------------------

class Program : public ::testing::Test {
 protected:
  // The display is started once for all the tests of this class. A failure is only remembered as a
  // null pointer here; SetUp reports it for each test.
  static void SetUpTestSuite() {
    if (!testkit::Xvfb::Unavailable().empty()) return;
    x_ = new testkit::Xvfb();
    if (!x_->Start().ok()) {
      // A display that did not start must not stay in x_, or SetUp would take it for a running
      // one.
      delete x_;
      x_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }
  void SetUp() override {
    // The macro takes a reason, empty when the part is there. These checks come before the one on
    // x_, so a machine without Xvfb is told so instead of reading that it did not start.
    PELMAR_NEED_PART(testkit::Xvfb::Unavailable());
    for (const char* tool : {"xdotool", "import", "convert", "xdg-mime"})
      PELMAR_NEED_PART(platform::LookPath(tool).ok() ? ""
                                                     : std::string(tool) + " is not installed (tools/install-deps.sh)");
    ASSERT_NE(x_, nullptr) << "Xvfb did not start";
    // Placed in the installation's folder, the program counts as installed, unlike the test binary
    // above. gtest builds a new fixture for each test, so the copy doesn't meet an earlier one,
    // which copy_file would refuse.
    fs::copy_file(PELMAR_DESKTOP_PROGRAM, in.inst() + "/pelmar-desktop");
  }

  // The child's environment is this process's own, less whatever could steer the shell, its data
  // or its display, plus the test's values. Without the filter a developer's XDG folders, for
  // example, could receive the link registration.
  std::vector<std::string> env(const std::vector<std::string>& extra = {}, bool portSetting = true) {
    std::vector<std::string> out;
    for (const std::string& e : base::Environ()) {
      // The name is compared without its value, so HOME and DISPLAY match exactly while the
      // prefixes catch whole families of settings.
      std::string name = e.substr(0, e.find('='));
      if (base::HasPrefix(name, "PELMAR_") || base::HasPrefix(name, "VELMONT_") || base::HasPrefix(name, "FAKE_") ||
          base::HasPrefix(name, "XDG_") || name == "HOME" || name == "DISPLAY")
        continue;
      out.push_back(e);
    }
    for (const std::string& e : {"HOME=" + in.home(), "DISPLAY=" + x_->Display(), "FAKE_LOG=" + in.fakeLog()})
      out.push_back(e);
    // Left out where the port must come from elsewhere, such as the edition, or where the caller
    // names another in extra: a name set twice isn't merged here.
    if (portSetting) out.push_back("PELMAR_PORT=" + std::to_string(port));
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }
  // Returns null after recording the failure, so callers assert the pointer before they use it.
  std::unique_ptr<platform::Process> start(const std::vector<std::string>& args,
                                           const std::vector<std::string>& extra = {}, bool portSetting = true) {
    platform::Command c(in.inst() + "/pelmar-desktop", args);
    c.env = env(extra, portSetting);
    auto p = platform::RealLauncher().Start(c);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  }
  // A program that hangs costs 60 seconds and a recorded failure. The default status returned then
  // only lets the caller go on to its further checks.
  platform::ExitStatus wait(platform::Process& p) {
    auto st = p.Wait(base::Context::WithTimeout(base::Context::Background(), 60s));
    EXPECT_TRUE(st.ok()) << "the program did not end";
    return st.ok() ? *st : platform::ExitStatus{};
  }
  // Runs a tool against the display; its standard output, trimmed.
  std::string tool(const std::string& program, const std::vector<std::string>& args) {
    platform::Command c(program, args);
    c.env = env();
    auto out = platform::Run(base::Context::WithTimeout(base::Context::Background(), 30s), platform::RealLauncher(), c);
    // The failure doesn't stop the test, and a tool that ran but ended badly still hands back what
    // it printed, so callers check the text where they need it.
    EXPECT_TRUE(out.ok() && out->status.Success())
        << program << " " << base::Join(args, " ") << ": " << (out.ok() ? out->err : out.error().Message());
    return out.ok() ? base::TrimSpace(out->out) : "";
  }
  // The first visible window whose title matches, waiting for it.
  std::string window(const std::string& title) {
    // --sync makes xdotool itself wait for a match, bounded by the 30 seconds that tool gives it.
    // It prints one id to a line; with a single id there is no line break to find and the whole
    // text is kept.
    std::string id = tool("xdotool", {"search", "--sync", "--onlyvisible", "--name", title});
    return id.substr(0, id.find('\n'));
  }
  std::string desktopLog() { return base::ReadFile(in.home() + "/.pelmar/logs/desktop.log").value_or(""); }
  // The colour of a pixel of the screen, as ImageMagick writes it.
  std::string pixel(int x, int y) {
    const std::string shot = in.root / "shot.png";
    // Takes the root window, so x and y count from the corner of the screen and whatever lies on
    // top there is what gets measured.
    tool("import", {"-display", x_->Display(), "-window", "root", shot});
    // Format turns "%%" into one percent sign: for 700 and 500 ImageMagick reads
    // %[pixel:p{700,500}].
    return tool("convert", {shot, "-format", base::Format("%%[pixel:p{%d,%d}]", x, y), "info:"});
  }
  // Presses Return in the start-up failure box.
  void dismissBox() {
    std::string box = window("^启动失败$");
    // This leaves only dismissBox, not the test. The caller's wait then reports a program still
    // sitting in its box.
    ASSERT_FALSE(box.empty());
    // Focus and key go in one xdotool run, with --sync between them, so the key isn't sent before
    // the box has the focus.
    tool("xdotool", {"windowfocus", "--sync", box, "key", "Return"});
  }

  static testkit::Xvfb* x_;
  Installation in;
  int port = FreePort();
};
testkit::Xvfb* Program::x_ = nullptr;

// The whole life of an installed shell, over leftovers of an earlier run. The tests after it vary
// one condition each.
TEST_F(Program, ShowsTheServiceInItsWindowAndStopsItWhenTheWindowCloses) {
  // What a process that died left in the profile folder.
  in.root.Write("home/.pelmar/webview/instance.lock", "");
  in.root.Write("home/.pelmar/webview/instance.sock", "");
  // Text that is no number in the port file must not keep the start from succeeding.
  in.root.Write("home/.pelmar/port", "not a port");
  // The flag counts for development only; the log line checked below must name the installation's
  // own folder for the service instead.
  auto p = start({"-bin", "/ignored/when/installed"});
  ASSERT_TRUE(p);
  const std::string data = in.home() + "/.pelmar";
  // The checks that follow read what the service logged while it started, so they need this
  // request to have arrived first.
  ASSERT_TRUE(testkit::Eventually([&] { return in.Logged("GET /_velmont/first.js"); }, 60s)) << desktopLog();
  for (const std::string& e : {std::string("args --app"), "env PELMAR_DIR=" + data, "env VELMONT_DIR=" + data,
                               "env PELMAR_APP_BIN=" + in.bin()})
    EXPECT_TRUE(in.Logged(e)) << e;
  auto lines = in.Lines();
  // Only the name is checked, because the value depends on the machine that runs the test.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return base::HasPrefix(l, "env PELMAR_SYSTEM_LANGUAGE="); }));
  EXPECT_NE(desktopLog().find(" Pelmar 2026.11.26-1 启动：数据 " + data + "，本机服务 " + in.bin() + "，发行版 \n"),
            std::string::npos)
      << desktopLog();
  // The service's standard output is kept in a log apart from the shell's own lines in
  // desktop.log.
  EXPECT_NE(base::ReadFile(data + "/logs/electron.log").value_or("").find("fake service: standard output"),
            std::string::npos);

  // The page, as a person sees it: the fake's green, once it is painted.
  EXPECT_TRUE(testkit::Eventually([&] { return pixel(700, 500) == "srgb(10,125,44)"; }, 30s)) << pixel(700, 500);

  // The links of the schemes are registered for this user.
  auto entry = base::ReadFile(in.home() + "/.local/share/applications/app.pelmar.Pelmar.desktop");
  ASSERT_TRUE(entry.ok());
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/pelmar;x-scheme-handler/velmont;\n"), std::string::npos);
  // The path is quoted because a desktop entry splits Exec at spaces; %u is where the desktop puts
  // the link that was opened.
  EXPECT_NE(entry->find("Exec=\"" + in.inst() + "/pelmar-desktop\" %u\n"), std::string::npos) << *entry;
  // Asks the desktop's own tool, under the same home, which shows that the entry is the default
  // for the scheme and not merely present.
  EXPECT_EQ(tool("xdg-mime", {"query", "default", "x-scheme-handler/pelmar"}), "app.pelmar.Pelmar.desktop");

  // Written once the shell is up, so that its absence at the end is the work of the exit and not
  // of the start.
  in.root.Write("home/.pelmar/desktop-shell.json", "{}");
  ASSERT_TRUE(x_->CloseWindow(window("^Pelmar$")).ok());
  // The two checks below hold only after the process has ended: stopping the service and removing
  // the file are its last steps.
  EXPECT_EQ(wait(*p).code, 0);
  EXPECT_TRUE(in.Logged("stdin closed"));
  EXPECT_FALSE(fs::exists(data + "/desktop-shell.json"));
}

// A foreign version already answers on the port the shell will try. The shell must neither show
// that service nor start its own beside it.
TEST_F(Program, AServiceOfAnotherVersionRefusesTheStartWithAMessageBox) {
  RunningService running(port, "2025.1.2-3", in.root / "running.log");
  auto p = start({});
  ASSERT_TRUE(p);
  dismissBox();
  EXPECT_EQ(wait(*p).code, 1);
  EXPECT_NE(desktopLog().find(
                "启动失败: 另一个 Pelmar 正在运行（2025.1.2-3），这个是 2026.11.26-1。先退出另一个，再打开这个。"),
            std::string::npos)
      << desktopLog();
  // The arguments would be the fake's first trace in this log, so their absence means the shell
  // launched no service.
  EXPECT_FALSE(in.Logged("args --app"));
}

// The counterpart with equal versions: the shell shows the service it found, and since it didn't
// start that one, it may not stop it either.
TEST_F(Program, AServiceOfTheSameVersionIsShownAndLeftRunning) {
  RunningService running(port, "2026.11.26-1", in.root / "running.log");
  auto p = start({});
  ASSERT_TRUE(p);
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // The running service writes to a log of its own; the installation's fake log would stay
        // empty here.
        return base::ReadFile(in.root / "running.log").value_or("").find("GET /_velmont/first.js") != std::string::npos;
      },
      60s));
  ASSERT_TRUE(x_->CloseWindow(window("^Pelmar$")).ok());
  EXPECT_EQ(wait(*p).code, 0);
  // The end of its input is how a service started by the shell is told to stop, so this line may
  // not appear for a borrowed one.
  EXPECT_EQ(base::ReadFile(in.root / "running.log").value_or("").find("stdin closed"), std::string::npos);
  EXPECT_NE(desktopLog().find("用已经在跑的本机服务 http://127.0.0.1:" + std::to_string(port)), std::string::npos);
}

TEST_F(Program, AServiceThatExitsIsReportedInTheBox) {
  auto p = start({}, {"FAKE_MODE=exit"});
  ASSERT_TRUE(p);
  dismissBox();
  EXPECT_EQ(wait(*p).code, 1);
  EXPECT_NE(desktopLog().find("启动失败: 本机服务启动后退出了：exit status 3"), std::string::npos) << desktopLog();
}

TEST_F(Program, TheWindowLoadsThePortTheServiceChose) {
  // The edition's port is probed first (no setting here), the service then picks its own.
  in.root.Write("inst/edition/edition.json", base::Format(R"({"port": %d})", port));
  // Without PELMAR_PORT, because that setting would take the place of both the edition's port and
  // the service's own choice.
  auto p = start({}, {"FAKE_PORT_FILE=1"}, false);
  ASSERT_TRUE(p);
  ASSERT_TRUE(testkit::Eventually([&] { return in.Logged("GET /_velmont/first.js"); }, 60s)) << desktopLog();
  std::string chosen = base::TrimSpace(base::ReadFile(in.home() + "/.pelmar/port").value_or(""));
  // Unless the two ports differ, the next check couldn't tell the chosen port from the one probed
  // first.
  EXPECT_NE(chosen, std::to_string(port));
  // The line break belongs to the match: without it a chosen 4123 would also be found in a logged
  // 41234.
  EXPECT_NE(desktopLog().find("本机服务起来了：http://127.0.0.1:" + chosen + "\n"), std::string::npos) << desktopLog();
  ASSERT_TRUE(x_->CloseWindow(window("^Pelmar$")).ok());
  EXPECT_EQ(wait(*p).code, 0);
}

// Three starts share one profile. The first keeps the window, the others only deliver their link
// and end with 0, whether the link is then accepted or not.
TEST_F(Program, LinksOfLaterStartsGoToTheRunningWindow) {
  auto p = start({"pelmar://settings"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(testkit::Eventually([&] { return in.Logged("GET /_velmont/settings"); }, 60s))
      << "the first start's link, once the start address loaded\n"
      << desktopLog();

  auto second = start({"pelmar://new?template=blog&name=My%20Site&cluster=cn"});
  ASSERT_TRUE(second);
  EXPECT_EQ(wait(*second).code, 0);
  // The query is rebuilt rather than copied: template, name, cluster come out sorted as cluster,
  // name, template, and the escaped space of "My%20Site" becomes a plus sign.
  EXPECT_TRUE(
      testkit::Eventually([&] { return in.Logged("GET /_velmont/new?cluster=cn&name=My+Site&template=blog"); }, 30s));

  auto refused = start({"pelmar://open?project=demo&token=1"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(wait(*refused).code, 0);
  // The link is judged by the first instance, so the end of the process that brought it doesn't
  // show that the judgement has been made; the log line does.
  EXPECT_TRUE(testkit::Eventually(
      [&] { return desktopLog().find("不认的链接：\"pelmar://open?project=demo&token=1\"") != std::string::npos; },
      30s));
  // Means something only after the refusal has been logged; earlier the request might merely not
  // have come yet.
  EXPECT_FALSE(in.Logged("GET /_velmont/open?project=demo&token=1"));
  EXPECT_TRUE(fs::exists(in.home() + "/.pelmar/webview/instance.sock")) << "the first instance still listens";

  ASSERT_TRUE(x_->CloseWindow(window("^Pelmar$")).ok());
  EXPECT_EQ(wait(*p).code, 0);
}

TEST_F(Program, AnEditionWithAMainViewRegistersNoScheme) {
  in.root.Write("inst/edition/edition.json", R"({"name": "Quendor", "main_view": {"url": "http://127.0.0.1:1/"}})");
  auto p = start({});
  ASSERT_TRUE(p);
  // Once the service's page is loading, the start is far enough along for the two missing files
  // below to count as not registered.
  ASSERT_TRUE(testkit::Eventually([&] { return in.Logged("GET /_velmont/first.js"); }, 60s)) << desktopLog();
  EXPECT_FALSE(fs::exists(in.home() + "/.local/share/applications/app.pelmar.Pelmar.desktop"));
  EXPECT_FALSE(fs::exists(in.home() + "/.config/mimeapps.list"));
  EXPECT_TRUE(in.Logged("env PELMAR_EDITION=" + in.inst() + "/edition"));
  ASSERT_TRUE(x_->CloseWindow(window("^Quendor$")).ok());
  EXPECT_EQ(wait(*p).code, 0);
}

// The main view: the web application sends the window to the site, which
// gets the docked panel; the panel's dark theme reaches the site's media
// query; the site's page is reported to the service once per change, a
// sign-out on the site with account_logout, and the service's answer sends
// the window back to the web application. The site tells the test what it
// sees; it also posts 10,000 dock messages of its own, which the dock ignores.
TEST_F(Program, TheMainViewDocksThePanelAndReportsTheSite) {
  // The handler appends while the test body reads. The lock and the list are declared before the
  // server that refers to them, so they are destroyed after it.
  std::mutex mu;
  std::vector<std::string> told;  // guarded by mu
  testkit::TestServer site([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.target == "/tell") {
      std::lock_guard<std::mutex> lk(mu);
      told.push_back(r.body);
      return c.Respond(204, {}, "");
    }
    // Max-Age=0 deletes the account cookie and leaves sid, which is why the report expected below
    // lists sid alone. Other paths get the page, which sets both cookies again.
    if (r.target == "/logout")
      return c.Respond(200, {{"Content-Type", "text/html"}, {"Set-Cookie", "acct=; Max-Age=0; Path=/"}},
                       "<!doctype html><title>Signed out</title>");
    c.Respond(200, {{"Content-Type", "text/html"}, {"Set-Cookie", "sid=s1; Path=/"}, {"Set-Cookie", "acct=u1; Path=/"}},
              R"(<!doctype html><html><head><title>Site</title></head><body>site<script>
var sent = [];
function tell(t) { sent.push(fetch('/tell', {method: 'POST', body: t})); }
// Leaving the page would cancel what is still on its way.
function leave(go) { Promise.all(sent).then(go); }
var step = sessionStorage.getItem('step') || '0';
var dark = matchMedia('(prefers-color-scheme: dark)');
if (step === '0') tell('first ' + (dark.matches ? 'dark' : 'light'));
// The last page signs out once it is dark, whether the theme came before it
// loaded or after.
var loaded = false;
function signOutWhenDark() {
  var theme = document.documentElement.dataset.pelmarTheme;
  if (step !== '2' || !loaded || !dark.matches || !theme) return;
  step = 'done';
  sessionStorage.setItem('step', step);
  tell('dark ' + dark.matches + ' ' + theme);
  leave(function () { location.href = '/logout'; });
}
dark.addEventListener('change', signOutWhenDark);
new MutationObserver(signOutWhenDark).observe(document.documentElement,
                                              {attributes: true, attributeFilter: ['data-pelmar-theme']});
window.addEventListener('load', function () {
  if (step === 'done') return;
  var f = document.getElementById('__pelmar_dock');
  tell('step ' + step + ' ' + (f ? f.src + ' ' + f.style.width + ' ' + f.parentNode.tagName : 'no dock') +
       ' ' + typeof window.pelmar);
  if (step === '0') localStorage.setItem('pelmar:panel-width', '1000');
  if (step === '1') localStorage.setItem('pelmar:panel-width', 'wide');
  if (step === '2') {
    for (var i = 0; i < 10000; i++) window.postMessage({type: 'pelmar:navigate', url: 'https://evil.example/'}, '*');
    loaded = true;
    signOutWhenDark();
    return;
  }
  sessionStorage.setItem('step', String(Number(step) + 1));
  leave(function () { location.reload(); });
});
</script></body></html>)");
  });
  // Searches everything told so far, so the texts may arrive in another order than the test asks
  // for them.
  auto seen = [&](const std::string& what) {
    return testkit::Eventually(
        [&] {
          std::lock_guard<std::mutex> lk(mu);
          return std::find(told.begin(), told.end(), what) != told.end();
        },
        60s);
  };
  auto toldSoFar = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return "\nthe site told:\n" + base::Join(told, "\n");
  };
  // The edition names sid and acct in two different places, and the reports expected below carry
  // both under "cookies".
  in.root.Write("inst/edition/edition.json", R"({"name": "Quendor", "main_view": {"url": ")" + site.URL("/start") +
                                                 R"(", "mcp": {"cookies": ["sid"]}, "account_cookie": "acct"}})");
  auto p = start({}, {"FAKE_MAIN_VIEW=1"});
  ASSERT_TRUE(p);
  const std::string panel = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/?pelmar-side=1";
  EXPECT_TRUE(seen("first light")) << "the system's own scheme" << toldSoFar();
  // The page tells the frame's address, its width, the element holding it and the type of
  // window.pelmar. The frame hangs on the html element, not on the body, and 380px is the width
  // with nothing stored.
  EXPECT_TRUE(seen("step 0 " + panel + " 380px HTML object")) << desktopLog() << toldSoFar();
  // The page stored 1000 in step 0 and reloaded; the dock limits that to 560. In step 1 it stores
  // "wide", which is no number, so step 2 falls back to 380.
  EXPECT_TRUE(seen("step 1 " + panel + " 560px HTML object")) << "a stored 1000" << toldSoFar();
  EXPECT_TRUE(seen("step 2 " + panel + " 380px HTML object")) << "a stored non-number" << toldSoFar();
  // Both ways the theme reaches the site: the media query matches and the attribute on the html
  // element says "dark". The page signs out only after both hold.
  EXPECT_TRUE(seen("dark true dark")) << "the panel's theme" << toldSoFar();

  const std::string origin = site.URL("");
  // Compared as a complete log line, so the order of the keys counts as much as the values.
  const std::string signedIn =
      R"(report {"cookies":{"acct":"u1","sid":"s1"},"title":"Site","url":")" + origin + R"(/start"})";
  const std::string signedOut =
      R"(report {"account_logout":true,"cookies":{"sid":"s1"},"title":"Signed out","url":")" + origin + R"(/logout"})";
  ASSERT_TRUE(testkit::Eventually([&] { return in.Logged(signedOut); }, 30s)) << base::Join(in.Lines(), "\n");
  // Back in the web application, which sends the window to the site again.
  auto after = [&](const std::string& line) {
    // Looks only behind the sign-out, because the web application's page was also requested when
    // the shell started. Without a sign-out the search begins at the end and finds nothing.
    auto lines = in.Lines();
    auto at = std::find(lines.begin(), lines.end(), signedOut);
    return std::find(at, lines.end(), line) != lines.end();
  };
  EXPECT_TRUE(testkit::Eventually([&] { return after("GET /_velmont/"); }, 30s));
  auto lines = in.Lines();
  // At least one and not exactly one: after the sign-out the window may return to the site, whose
  // page sets the same cookies and earns another report.
  EXPECT_GE(std::count(lines.begin(), lines.end(), signedIn), 1);
  auto first = std::find(lines.begin(), lines.end(), signedIn);
  // Before the sign-out the page was loaded three times, for steps 0, 1 and 2, with the same
  // address, title and cookies. Those loads must give one report between them.
  EXPECT_EQ(std::count(first, std::find(first, lines.end(), signedOut), signedIn), 1) << "once until it changed";
  for (const std::string& l : lines) EXPECT_EQ(l.find("evil.example"), std::string::npos) << l;

  // The window may be on either side of its way back when it is closed, so the pattern accepts
  // each title it can have.
  ASSERT_TRUE(x_->CloseWindow(window("^(Quendor|Site|Signed out|fake service.*)$")).ok());
  EXPECT_EQ(wait(*p).code, 0);
}

// A main-view site for the tests below: pages by path as the test gives
// them (text/html), every request's "<method> <target>" kept, what its
// pages tell through POST /tell, and GET /flag?<name> answering "yes" once
// the test raised that flag.
struct Site {
  // The server comes last among the members on purpose: what its handler uses exists before the
  // first request and is destroyed only after the server.
  std::mutex mu;
  std::map<std::string, std::string> pages;  // guarded by mu
  std::vector<std::string> asked, told;      // guarded by mu
  std::set<std::string> flags;               // guarded by mu
  testkit::TestServer server{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    // Held for the whole request, so a page, a flag or a told text changes either before an answer
    // or after it, not in between.
    std::lock_guard<std::mutex> lk(mu);
    asked.push_back(r.method + " " + r.target);
    if (r.target == "/tell") {
      told.push_back(r.body);
      return c.Respond(204, {}, "");
    }
    // "/flag?" has six characters, so "/flag?reported" looks up "reported". A page can poll this
    // to wait for something only the test can see.
    if (base::HasPrefix(r.target, "/flag?"))
      return c.Respond(200, {{"Content-Type", "text/plain"}}, flags.count(r.target.substr(6)) ? "yes" : "no");
    // The target is matched with its query, and an unknown one gets an empty 404. It is in the
    // list of requests all the same.
    auto it = pages.find(r.target);
    c.Respond(it == pages.end() ? 404 : 200, {{"Content-Type", "text/html"}}, it == pages.end() ? "" : it->second);
  }};
  // A page whose script can call tell(text).
  void Page(const std::string& path, const std::string& title, const std::string& script) {
    // The lock is needed because the server already runs when a test adds its pages.
    std::lock_guard<std::mutex> lk(mu);
    // The margin is removed so that the window's width less the body's is exactly the room the
    // dock takes. Title and script go in unescaped, so neither may close its own element.
    pages[path] = "<!doctype html><html><head><title>" + title +
                  "</title></head><body style=\"margin:0\">site<script>\n"
                  "function tell(t) { return fetch('/tell', {method: 'POST', body: t}); }\n" +
                  script + "\n</script></body></html>";
  }
  void Raise(const std::string& flag) {
    std::lock_guard<std::mutex> lk(mu);
    flags.insert(flag);
  }
  // The lock is taken anew for each look and not held while waiting, or the handler could not add
  // the text.
  bool Told(const std::string& what) {
    return testkit::Eventually(
        [&] {
          std::lock_guard<std::mutex> lk(mu);
          return std::find(told.begin(), told.end(), what) != told.end();
        },
        60s);
  }
  // Answers at once, without waiting. To show that something was not asked for, first wait for an
  // event that must come later.
  bool Asked(const std::string& what) {
    std::lock_guard<std::mutex> lk(mu);
    return std::find(asked.begin(), asked.end(), what) != asked.end();
  }
  std::string Log() {
    std::lock_guard<std::mutex> lk(mu);
    return "\nthe site was asked:\n" + base::Join(asked, "\n") + "\nand told:\n" + base::Join(told, "\n");
  }
};

// Whether a page of the fake service said the text through
// /_velmont/said?<text>, which the fake logs as any request.
bool Said(const Installation& in, const std::string& text) {
  constexpr std::string_view kSaid = "GET /_velmont/said?";
  // The page escapes its text for the query: "said?rect%20380%2040" is compared as "rect 380 40".
  // A line that can't be unescaped is passed over.
  for (const std::string& l : in.Lines())
    if (base::HasPrefix(l, kSaid))
      if (auto t = http::PathUnescape(std::string_view(l).substr(kSaid.size())); t.ok() && *t == text) return true;
  return false;
}

// The web application's window.open keeps the site's pages in its window and
// leaves other addresses to the view; the service's sign-in return page goes
// to the site's start after its pause.
TEST_F(Program, TheSitesSignInOpensInTheWindowAndTheCallbackGoesHome) {
  Site site;
  const std::string app = "http://127.0.0.1:" + std::to_string(port);
  // The page leaves only once its message has been answered, since going away could cancel it.
  // window.opener tells a window opened by the script from the same one reused.
  site.Page("/signin", "Sign in",
            "tell('signin ' + (window.opener ? 'in a new window' : 'in the same window'))"
            ".then(function () { location.href = '" +
                app + "/_velmont/oauth/callback?code=1'; });");
  site.Page("/start", "Site", "tell('home');");
  in.root.Write("inst/edition/edition.json",
                R"({"name": "Quendor", "main_view": {"url": ")" + site.server.URL("/start") + R"("}})");
  // Runs on the start page only, so the callback page doesn't open the sign-in again. The "opened"
  // message shows that the script lived on after its first window.open, and the sign-in follows
  // only then.
  const std::string appScript =
      "if (location.pathname === '/_velmont/') {"
      "  var other = window.open('/_velmont/elsewhere');"
      "  fetch('/_velmont/said?opened').then(function () { window.open('" +
      site.server.URL("/signin") +
      "'); });"
      "}";
  auto p = start({}, {"FAKE_APP_SCRIPT=" + appScript});
  ASSERT_TRUE(p);
  EXPECT_TRUE(site.Told("signin in the same window")) << desktopLog() << site.Log();
  EXPECT_TRUE(site.Told("home")) << site.Log();
  EXPECT_TRUE(Said(in, "opened"));
  EXPECT_TRUE(in.Logged("GET /_velmont/oauth/callback?code=1"));
  // Checked after the site told "home", by which time a followed first window.open would long have
  // left its request.
  EXPECT_FALSE(in.Logged("GET /_velmont/elsewhere")) << "an address of another origin is not followed here";
  ASSERT_TRUE(x_->CloseWindow(window("^(Quendor|Site|Sign in|fake service.*)$")).ok());
  EXPECT_EQ(wait(*p).code, 0);
}

// The dock on the site, driven by both sides: the site hides the panel and
// shows it again (the panel sees each layout), takes the frame and its
// style away (they come back), and posts forged dock messages at 10,000 a
// second, for two seconds at least and until the watcher has reported the
// title it took meanwhile; the panel then asks the page to go to another
// origin (ignored) and to a page of the site (followed).
TEST_F(Program, TheDockFollowsTheSiteAndThePanel) {
  Site site;
  // The same server under another host name: a different origin to the browser, while a navigation
  // that got through would still be recorded by the site as GET /evil.
  const std::string elsewhere = "http://localhost:" + std::to_string(site.server.port());
  // Each step waits for a sign from the panel. The first hello sets the layouts; the echoed "380
  // 40" removes frame and style; the flood needs both the remount and a second hello, in whichever
  // order they come. Each tick of 100 ms posts 500 pairs, so 20,000 messages take 20 ticks, or two
  // seconds, and it goes on until the test raises "reported".
  site.Page("/start", "Site",
            R"js(
var f = null, hellos = 0, remounted = false, flooding = false, laidOut = false;
function styles() {
  return Array.prototype.filter.call(document.documentElement.children,
                                     function (e) { return e.tagName === 'STYLE'; }).length;
}
function gap() { return Math.round(window.innerWidth - document.body.getBoundingClientRect().width); }
function flood() {
  if (flooding || !remounted || hellos < 2) return;
  flooding = true;
  document.title = 'Flooded';
  var n = 0, reported = false, asking = false, t = setInterval(function () {
    for (var i = 0; i < 500; i++) {
      window.postMessage({type: 'pelmar:navigate', url: ')js" +
                elsewhere + R"js(/evil'}, '*');
      window.postMessage({type: 'pelmar:hidden', on: true}, '*');
    }
    n += 1000;
    if (!reported && !asking) {
      asking = true;
      fetch('/flag?reported').then(function (r) { return r.text(); }).then(function (a) {
        reported = a === 'yes';
        asking = false;
      });
    }
    if (n < 20000 || !reported) return;
    clearInterval(t);
    tell('flood ' + getComputedStyle(f).display + ' ' + gap()).then(function () {
      window.pelmar.compose('go');
    });
  }, 100);
}
window.addEventListener('message', function (ev) {
  var dock = document.getElementById('__pelmar_dock');
  if (!dock || ev.source !== dock.contentWindow || !ev.data) return;
  // The panel has seen the layouts: now the frame goes.
  if (ev.data.type === 'test:seen' && ev.data.rect === '380 40' && !laidOut) {
    laidOut = true;
    new MutationObserver(function (_, obs) {
      if (f.parentNode !== document.documentElement || styles() !== 1) return;
      obs.disconnect();
      remounted = true;
      tell('remounted ' + getComputedStyle(f).display + ' ' + gap());
      flood();
    }).observe(document.documentElement, {childList: true});
    f.remove();
    Array.prototype.forEach.call(document.querySelectorAll('html > style'), function (e) { e.remove(); });
    return;
  }
  if (ev.data.type !== 'pelmar:hello') return;
  hellos++;
  if (hellos === 1) {
    f = dock;
    window.pelmar.setLayout({panel: false});
    tell('hidden ' + getComputedStyle(f).display + ' ' + gap());
    window.pelmar.setLayout({top: 40});
    tell('shown ' + getComputedStyle(f).display + ' ' + gap());
    return;
  }
  flood();
});
)js");
  site.Page("/next", "Next", "tell('next');");
  in.root.Write("inst/edition/edition.json",
                R"({"name": "Quendor", "main_view": {"url": ")" + site.server.URL("/start") + R"("}})");
  // The panel logs each layout with the service before it tells the page, so the page can't remove
  // the frame while a report is on its way. On "go" the forbidden navigation is sent before the
  // allowed one, so arriving at /next means the first was already dealt with.
  const std::string panelScript = R"js(
// One at a time: once one is answered, so are those before it.
var saying = Promise.resolve();
function said(t) {
  saying = saying.then(function () { return fetch('/_velmont/said?' + encodeURIComponent(t)); });
  return saying;
}
var home = '';
window.addEventListener('message', function (ev) {
  var m = ev.data;
  if (ev.source !== parent || !m) return;
  if (m.type === 'pelmar:state') home = m.home;
  if (m.type === 'pelmar:rect') {
    var rect = m.width + ' ' + m.top;
    said('rect ' + rect).then(function () { parent.postMessage({type: 'test:seen', rect: rect}, '*'); });
  }
  if (m.type === 'pelmar:compose' && m.text === 'go') {
    parent.postMessage({type: 'pelmar:navigate', url: ')js" +
                                  elsewhere + R"js(/evil'}, '*');
    parent.postMessage({type: 'pelmar:navigate', url: home + '/next'}, '*');
  }
});
)js";
  auto p = start({}, {"FAKE_MAIN_VIEW=1", "FAKE_PANEL_SCRIPT=" + panelScript});
  ASSERT_TRUE(p);
  // Two facts in one text: the frame's computed display and the width missing from the body.
  // Hidden means none and 0, shown means block and 380, so the page must get its room back too.
  EXPECT_TRUE(site.Told("hidden none 0")) << desktopLog() << site.Log();
  EXPECT_TRUE(site.Told("shown block 380")) << site.Log();
  EXPECT_TRUE(site.Told("remounted block 380")) << site.Log();
  // The new title is the change that earns a report while messages pour in. No cookies are named
  // in this edition, so the object is empty.
  const std::string flooded = R"(report {"cookies":{},"title":"Flooded","url":")" + site.server.URL("/start") + R"("})";
  EXPECT_TRUE(testkit::Eventually([&] { return in.Logged(flooded); }, 60s)) << base::Join(in.Lines(), "\n");
  // Raised only after the report is in the log. This ends the flood, so the report is known to
  // have come during it.
  site.Raise("reported");
  // Half of the forged messages asked for a hidden panel and came from the page's own window, not
  // from the frame; the display and the gap are unchanged.
  EXPECT_TRUE(site.Told("flood block 380")) << "forged messages change nothing" << site.Log();
  EXPECT_TRUE(site.Told("next")) << site.Log();
  // With the panel hidden its width is 0, and top is null because no layout had set it yet.
  EXPECT_TRUE(Said(in, "rect 0 null")) << base::Join(in.Lines(), "\n");
  EXPECT_TRUE(Said(in, "rect 380 40")) << base::Join(in.Lines(), "\n");
  EXPECT_FALSE(site.Asked("GET /evil")) << site.Log();
  ASSERT_TRUE(x_->CloseWindow(window("^(Quendor|Site|Flooded|Next|fake service.*)$")).ok());
  EXPECT_EQ(wait(*p).code, 0);
}

// A file chosen in the page's file dialog (GTK's own, not a portal's): the
// page learns its path.
TEST_F(Program, AFileChosenInTheDialogHasItsPath) {
  // The space in the name is deliberate: it has to survive the dialog, the page and the escaped
  // query.
  in.root.Write("pick me.txt", "chosen");
  const std::string picked = in.root / "pick me.txt";
  // The input covers the top left 300 by 300 pixels above everything else, so the click at 100,100
  // must hit it. "ready" is sent after it has been added to the page.
  const std::string appScript = R"js(
if (location.pathname === '/_velmont/') {
  var said = function (t) { fetch('/_velmont/said?' + encodeURIComponent(t)); };
  var i = document.createElement('input');
  i.type = 'file';
  i.style.cssText = 'position:fixed;left:0;top:0;width:300px;height:300px;z-index:9';
  i.addEventListener('change', function () {
    var f = i.files[0];
    said('chose ' + f.name + ' ' + velmontDesktop.pathOf(f));
  });
  document.body.appendChild(i);
  said('ready');
}
)js";
  auto p = start({}, {"FAKE_APP_SCRIPT=" + appScript, "GTK_USE_PORTAL=0"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(testkit::Eventually([&] { return Said(in, "ready"); }, 60s)) << desktopLog();
  const std::string w = window("^Pelmar$");
  tool("xdotool", {"mousemove", "--window", w, "100", "100", "click", "1"});
  const std::string dialog = window("^选择文件$");
  ASSERT_FALSE(dialog.empty());
  // Ctrl+L opens the dialog's field for a typed path, so the test doesn't depend on the folder the
  // dialog starts in.
  tool("xdotool", {"windowfocus", "--sync", dialog, "key", "ctrl+l", "type", picked});
  // The dialog takes Return once it has looked the typed path up: pressed
  // again while the dialog is still there.
  auto xdotool = [&](const std::vector<std::string>& args) {
    // Unlike tool, this reports failure only by its result: the dialog may close between the
    // search and the key press, and that must not fail the test.
    platform::Command c("xdotool", args);
    c.env = env();
    auto out = platform::Run(base::Context::WithTimeout(base::Context::Background(), 30s), platform::RealLauncher(), c);
    return out.ok() && out->status.Success();
  };
  const std::string chose = "chose pick me.txt " + picked;
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        // Return goes out only while nothing was chosen and the dialog still shows, so a late
        // press doesn't land in the page.
        if (!Said(in, chose) && xdotool({"search", "--onlyvisible", "--name", "^选择文件$"}))
          xdotool({"windowfocus", "--sync", dialog, "key", "Return"});
        return Said(in, chose);
      },
      30s))
      << base::Join(in.Lines(), "\n");
  ASSERT_TRUE(x_->CloseWindow(w).ok());
  EXPECT_EQ(wait(*p).code, 0);
}

// Self-update from a feed on loopback: a check finds the newer version, the
// installer comes in, the service forwards the state, and an install quits
// the shell (here while its own service still starts, which is no start
// failure); once its process is gone the installer runs with --silent.
TEST_F(Program, AnUpdateIsDownloadedAndInstalledAfterTheShellQuits) {
  const std::string marker = in.root / "installed";
  // The arguments are written under another name and then moved, so once the marker exists its
  // content is complete and can be read at once.
  const std::string installer = "#!/bin/sh\necho \"$@\" > " + marker + ".tmp && mv " + marker + ".tmp " + marker + "\n";
  // The handler refers to this variable, because the feed's address is known only once the server
  // exists.
  std::string origin;  // the feed's, set before the shell starts
  testkit::TestServer feed([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.target == "/dl/pelmar-2026.12.1.run") return c.Respond(200, {}, installer);
    // Hash and size are computed from the very text served, so they match the download; both
    // processor entries carry them, so the test runs on either.
    boost::json::object asset{{"url", origin + "/dl/pelmar-2026.12.1.run"},
                              {"sha256", base::SHA256Hex(installer)},
                              {"bytes", installer.size()}};
    c.Respond(200, {{"Content-Type", "application/json"}},
              base::json::Write(boost::json::object{{"version", "2026.12.1"},
                                                    {"downloads", {{"linuxAmd64", asset}, {"linuxArm64", asset}}}}));
  });
  origin = feed.URL("");
  // A service that never answers: the shell still starts it when it quits.
  auto p = start({}, {"PELMAR_UPDATE_URL=" + feed.URL("/update.json"), "FAKE_MODE=silent"});
  ASSERT_TRUE(p);
  const std::string data = in.home() + "/.pelmar";
  // The file holds the address and the token for talking to the shell, and appears although the
  // service has not answered yet.
  ASSERT_TRUE(testkit::Eventually([&] { return fs::exists(data + "/desktop-shell.json"); }, 60s)) << desktopLog();
  auto shellFile = base::json::Parse(base::ReadFile(data + "/desktop-shell.json").value_or(""));
  ASSERT_TRUE(shellFile.ok() && shellFile->is_object());
  const std::string url = base::json::StringAt(shellFile->as_object(), "url");
  const std::string token = base::json::StringAt(shellFile->as_object(), "token");
  httpc::Client client = httpc::NewClient(30s);
  // A failed request returns its error text, which then shows up in the comparison that fails.
  auto ask = [&](const std::string& route) {
    httpc::Request r;
    r.method = "POST";
    r.url = url + route;
    r.header.Set("X-Pelmar-Shell-Token", token);
    auto got = client.Do(base::Context::Background(), r);
    return got.ok() ? got->body : got.error().Message();
  };
  EXPECT_NE(ask("/check").find(R"("version":"2026.12.1")"), std::string::npos);
  // The check's answer doesn't mean the installer is there; the download may still be running, so
  // the state is asked for until it says ready.
  ASSERT_TRUE(testkit::Eventually([&] { return ask("/state").find(R"("state":"ready")") != std::string::npos; }, 30s))
      << ask("/state");

  // The service forwards the web application's state request to the shell.
  const int servicePort = FreePort();
  platform::Command svc(PELMAR_PROGRAM, {"--no-open"});
  // The service shares the shell's data folder, where the endpoint file lies, but takes a port of
  // its own, as the shell's fake service was given the other. The fixture's port setting is left
  // out so that PELMAR_PORT occurs once.
  svc.env = env({"PELMAR_DIR=" + data, "PELMAR_PORT=" + std::to_string(servicePort)}, false);
  svc.out = svc.err = platform::Stdio::kNull;
  auto service = platform::RealLauncher().Start(svc);
  ASSERT_TRUE(service.ok()) << service.error().Message();
  std::string forwarded;
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        httpc::Request r;
        r.method = "POST";
        r.url = "http://127.0.0.1:" + std::to_string(servicePort) + "/_velmont/api/desktop/update/state";
        r.header.Set("X-Pelmar", "1");
        r.header.Set("X-Velmont", "1");
        auto got = client.Do(base::Context::Background(), r);
        forwarded = got.ok() ? got->body : "";
        return got.ok() && got->status == 200;
      },
      30s))
      << forwarded;
  // Compared as text, so the service has to pass the shell's answer on unchanged. The state is
  // settled at "ready" by now, which lets two separate requests agree.
  EXPECT_EQ(forwarded, ask("/state"));
  (void)(*service)->KillTree();

  // Installing quits the shell; the installer runs once it is gone.
  EXPECT_NE(ask("/install").find(R"("state")"), std::string::npos);
  EXPECT_EQ(wait(*p).code, 0);
  // The installer starts only after the shell's process has gone, so its trace can come later than
  // the wait above returns.
  EXPECT_TRUE(testkit::Eventually([&] { return fs::exists(marker); }, 30s)) << desktopLog();
  // The script writes all its arguments, so this also shows that --silent was the only one.
  EXPECT_EQ(base::ReadFile(marker).value_or(""), "--silent\n");
  EXPECT_FALSE(fs::exists(data + "/desktop-shell.json"));
  EXPECT_NE(desktopLog().find("新版本 2026.12.1 退出后换上"), std::string::npos) << desktopLog();
  // The quit cuts short a service that was still starting. That must not be logged as a failed
  // start, nor did it change the status 0 above.
  EXPECT_EQ(desktopLog().find("启动失败"), std::string::npos) << desktopLog();
}

}  // namespace
}  // namespace pelmar::desktop
