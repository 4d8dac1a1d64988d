/*
 * Tests the JSON answer of GET /_velmont/api/status, and then how a server core starts, ends its
 * tasks, detaches projects and stops running chats. A test builds a TestServer, whose first
 * argument fills the handler registry and whose second changes the configuration, and then sends
 * requests through serve or calls the core's functions on ts.s. The status tests feed values in
 * through registry hooks and settings and read them back as members of the answer, mostly by way
 * of statusOf. The test of the kept answer also sets a process-wide clock and interface language
 * and puts both back at its end, so its steps depend on running in order.
 */
#include <fstream>
#include <regex>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"
#include "lumbra/token.h"
#include "platform/process.h"
#include "server/core.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "version/version.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;
using testing::apiRequest;
using testing::LogCapture;
using testing::TestServer;

// Failed checks are only recorded here, so a caller still gets a value: the parsed object, or an
// empty one when the body does not parse, on which the caller's at() throws.
bj::object statusOf(const TestServer& ts) {
  auto w = ts.serve(apiRequest("GET", "/_velmont/api/status"));
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.sentHeader().Get("X-Velmont"), version::Version());
  EXPECT_EQ(w.sentHeader().Get("X-Pelmar"), version::Version());
  auto v = base::json::Parse(w.body());
  EXPECT_TRUE(v.ok()) << w.body();
  // Written as the program's JSON writer writes the same members (escapes,
  // numbers, order), with a line feed.
  if (v.ok()) {
    // Boost.JSON keeps members in the order they were read, so this round trip shows differences
    // in spacing, escapes and number form. The fixed order itself is pinned by MembersInOrder.
    EXPECT_EQ(w.body(), base::json::Write(*v) + "\n");
  }
  return v.ok() ? v->as_object() : bj::object{};
}

TEST(Status, WithoutAProject) {
  TestServer ts([](Registry& reg) { registerCore(reg); });
  bj::object o = statusOf(ts);
  EXPECT_EQ(o.at("server"), false);
  EXPECT_EQ(o.at("remote"), false);
  EXPECT_EQ(o.at("lumbra_pat"), false);
  EXPECT_EQ(o.at("lumbra_oauth"), true);
  // These members must be present and null: at() throws for a missing key. The members in the last
  // loop of this test are the opposite case and must be absent.
  for (const char* k : {"user", "cert", "update", "main_view", "settings_sections"})
    EXPECT_TRUE(o.at(k).is_null()) << k;
  EXPECT_EQ(o.at("version").as_string(), version::Version());
  EXPECT_EQ(o.at("product"), "Pelmar");
  EXPECT_EQ(o.at("require_lumbra"), false);
  // Comparing the written text pins the order of the members and the empty arrays in one check.
  EXPECT_EQ(base::json::Write(o.at("agent")), "{\"busy\":false,\"running\":[],\"running_all\":[]}");
  EXPECT_EQ(o.at("credit_ratio"), 10);
  EXPECT_EQ(o.at("language"), "auto");
  EXPECT_TRUE(o.at("locale") == "zh" || o.at("locale") == "en");
  const bj::object& llm = o.at("llm").as_object();
  EXPECT_EQ(llm.at("ready"), false);
  // Position 0 means the message starts with this text. What follows it is left open, and the
  // message is printed when the check fails.
  EXPECT_EQ(llm.at("error").as_string().find("No model to use yet"), 0u) << llm.at("error");
  EXPECT_EQ(llm.at("thinking"), "medium");
  EXPECT_TRUE(llm.at("thinking_levels").as_array().empty());
  const bj::object& lum = o.at("lumbra").as_object();
  EXPECT_FALSE(lum.at("api_host").as_string().empty());
  EXPECT_EQ(lum.at("logged_in"), false);
  EXPECT_FALSE(lum.contains("user"));
  EXPECT_EQ(o.at("offline_mode"), false);
  const bj::object& git = o.at("git").as_object();
  EXPECT_EQ(git.at("windows"), false);
  // Only the type is pinned, so the test passes whichever value the machine gives.
  EXPECT_TRUE(git.at("ok").is_bool());
  EXPECT_EQ(o.at("setup_required"), true);
  for (const char* k : {"api", "assistant", "project_requires", "moved_to", "backend"})
    EXPECT_FALSE(o.contains(k)) << k;
}

TEST(Status, WithoutAProjectItSaysWhyTheNamedOneIsNotOpen) {
  TestServer ts([](Registry& reg) { registerCore(reg); });
  http::Request r = testing::apiRequest("GET", "/_velmont/api/status");
  // The header names a project for this one request. The answer is still 200 and still asks for
  // setup, and the reason goes into project_error.
  r.header.Set("X-Pelmar-Project", "nope");
  auto w = ts.serve(r);
  ASSERT_EQ(w.code(), 200);
  auto o = base::json::Parse(w.body());
  ASSERT_TRUE(o.ok()) << w.body();
  EXPECT_EQ(o->at("setup_required"), true);
  EXPECT_EQ(o->at("project_error"), "No such project: nope (the data folder has no folder backends/nope/)");
  // The same thread's next answer, for a request that names none, has none.
  auto plain = base::json::Parse(ts.serve(testing::apiRequest("GET", "/_velmont/api/status")).body());
  // The parse must have succeeded before the value is used, so a failure ends the test here.
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->as_object().contains("project_error"));
}

TEST(Status, ReadyProjectMembers) {
  TestServer ts(
      [](Registry& reg) {
        registerCore(reg);
        // The hook asks for 69 while the program reports 68 as api. Both numbers must reach the
        // client unchanged, as project_requires and api, even when the project asks for more than
        // there is.
        reg.status["dirMinAPI"] = [](const Server&, const http::Request&) -> std::optional<bj::value> { return 69; };
        reg.status["projectFileName"] = [](const Server&, const http::Request&) -> std::optional<bj::value> {
          return bj::value("Shop");
        };
      },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); });
  // The id is the same as the Backend setting above, so a request that names no project gets this
  // one.
  ts.readyProject("shop");
  bj::object o = statusOf(ts);
  EXPECT_FALSE(o.contains("setup_required"));
  EXPECT_EQ(o.at("api"), 68);
  EXPECT_EQ(o.at("project_requires"), 69);
  const bj::object& backend = o.at("backend").as_object();
  EXPECT_EQ(backend.at("project_id"), "shop");
  EXPECT_EQ(backend.at("remote"), "");
  EXPECT_EQ(backend.at("name"), "Shop");
}

// Iterating a Boost.JSON object gives its members in insertion order, which for a parsed answer is
// the order in the text. The order tests rest on that.
std::vector<std::string> keysOf(const bj::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The web application and the desktop shell read the answer as written: the
// members come in one fixed order, with and without a project.
TEST(Status, MembersInOrder) {
  const std::vector<std::string> common = {"server",  "remote",         "lumbra_pat",   "lumbra_oauth",
                                           "user",    "cert",           "update",       "version",
                                           "product", "require_lumbra", "main_view",    "settings_sections",
                                           "agent",   "credit_ratio",   "language",     "locale",
                                           "llm",     "lumbra",         "offline_mode", "git"};
  // Works on a copy of the common keys, so the list can be extended once for the server without a
  // project and once for the one with it.
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = common;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // The value is captured by copy, so each request gets the same one and the hook doesn't depend
  // on the argument's lifetime.
  auto hook = [](bj::value v) {
    return [v](const Server&, const http::Request&) -> std::optional<bj::value> { return v; };
  };
  // Both servers get the same hooks. The first has no project open, so the missing assistant,
  // project_requires and moved_to there show that a registered hook alone does not bring these
  // members in.
  auto fill = [&](Registry& reg) {
    registerCore(reg);
    reg.status["projectAssistant"] = hook(bj::object{{"name", "A"}, {"intro", ""}, {"suggestions", nullptr}});
    reg.status["dirMinAPI"] = hook(70);
    reg.status["movedTo"] = hook(bj::object{{"server", "s"}, {"project_id", "p"}, {"at", "t"}});
    // The name has markup characters, quotes, a non-ASCII letter and a line feed, so that the
    // comparison in statusOf also covers the writer's escapes.
    reg.status["projectFileName"] = hook("Shop <1> & \"2\" \u00e9\n");
  };

  TestServer none(fill);
  bj::object o = statusOf(none);
  EXPECT_EQ(keysOf(o), with({"setup_required"}));
  EXPECT_EQ(keysOf(o.at("llm").as_object()), (std::vector<std::string>{"ready", "model", "error", "reasoning",
                                                                       "provider", "thinking", "thinking_levels"}));
  EXPECT_EQ(keysOf(o.at("lumbra").as_object()), (std::vector<std::string>{"api_host", "logged_in"}));
  std::vector<std::string> git = keysOf(o.at("git").as_object());
  // Only the first three members are compared; later ones may differ from machine to machine.
  EXPECT_EQ(std::vector<std::string>(git.begin(), git.begin() + 3),
            (std::vector<std::string>{"ok", "error", "windows"}));

  TestServer ready(
      fill, [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); });
  ready.readyProject("shop");
  o = statusOf(ready);
  // With a project open, these five members take the place of setup_required after the common
  // ones.
  EXPECT_EQ(keysOf(o), with({"api", "assistant", "project_requires", "moved_to", "backend"}));
  EXPECT_EQ(keysOf(o.at("backend").as_object()), (std::vector<std::string>{"project_id", "dir", "remote", "name"}));
}

// A hook's value that a test changes while the server answers.
struct changingHook {
  // Guards value, which the test's thread sets while a request may be reading it through the hook.
  std::mutex mu;
  bj::value value;
  // The returned function holds a pointer to this object, so the object must outlive the server
  // whose registry keeps the hook. A null value is reported as nullopt, that is, as no value at
  // all.
  StatusHook hook() {
    return [this](const Server&, const http::Request&) -> std::optional<bj::value> {
      std::lock_guard<std::mutex> lock(mu);
      if (value.is_null()) return std::nullopt;
      return value;
    };
  }
  void set(bj::value v) {
    std::lock_guard<std::mutex> lock(mu);
    value = std::move(v);
  }
};

// Runs a shell script, as another program changing the files would.
void shell(const std::string& script, const std::string& arg) {
  // With sh -c, the first argument after the script becomes $0, so scripts reach the path as "$0"
  // and need no quoting of their own. The assertion below leaves only this function, not the
  // calling test.
  auto r = platform::Run(base::Context::Background(), platform::RealLauncher(),
                         platform::Command("sh", {"-c", script, arg}));
  ASSERT_TRUE(r.ok() && r->status.Success());
}

// The answer is kept between requests; after each kind of change the next
// answer is the one made from scratch, and the kept one is given again while
// nothing changes.
TEST(Status, TheKeptAnswerFollowsEveryChange) {
  // The steps write and remove the platform's token file: in a data folder
  // of the test's own, never the one of whoever runs the tests.
  testkit::TempDir data("status-token");
  testkit::ScopedEnv env("PELMAR_DIR", data.str());
  // Declared before the server: locals are destroyed in reverse order, so the server goes first,
  // then the hooks it points to, then the environment and the folder. The update hook gives
  // nothing until a step sets it.
  changingHook update, user;
  user.set(bj::object{{"id", "u1"}, {"name", "Ann"}});
  TestServer ts(
      [&](Registry& reg) {
        registerCore(reg);
        reg.status[kUpdateNotice] = update.hook();
        reg.status[kCurrentUser] = user.hook();
      },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); });
  // Time stands still for the token code until a step advances it, so no step has to sleep.
  base::ManualClock clock;
  lumbra::UseClockForTest(&clock);
  // The host is taken from the answer itself, so the token path worked out from it belongs to the
  // host the server really asks about.
  const std::string host = statusOf(ts).at("lumbra").at("api_host").as_string().c_str();
  const std::string tokenFile = lumbra::oauthPath(host);
  std::filesystem::create_directories(std::filesystem::path(tokenFile).parent_path());
  // Removing a file that isn't there is no error. The steps must begin logged out.
  std::filesystem::remove(tokenFile);
  // The expiry is counted from the manual clock, not from the real time. A token made with 120
  // seconds has 59 left after the clock advances by 61, and by then the refresh has been tried and
  // has failed, so the answer says logged out.
  auto expiring = [&](std::chrono::seconds in) {
    // A refresh goes to a host that refuses at once.
    return R"({"host":"http://127.0.0.1:1","client_id":"c","access_token":"a","refresh_token":"r","expiry":")" +
           base::RFC3339Nano(clock.Now() + in, false) + R"("})";
  };

  Server view = ts.s;  // the one the chain picks: the open project once there is one
  struct Step {
    const char* name;
    std::function<void()> change;
    std::function<void(const bj::object&)> check;
  };
  // The steps build on one another and can't be reordered freely: settings stay changed, removing
  // the token needs the one written before, and the last step undoes the change of interface
  // language.
  const Step steps[] = {
      {"first", [] {}, [](const bj::object& o) { EXPECT_EQ(o.at("setup_required"), true); }},
      {"again, unchanged", [] {}, [](const bj::object& o) { EXPECT_EQ(o.at("offline_mode"), false); }},
      {"the settings",
       [&] {
         // This changes the language member only as far as the check goes. The language of the
         // messages is switched by the next step, through the locale function.
         testing::tweakSettings(*ts.cfg, [](config::Settings& s) {
           s.Offline = true;
           s.Language = "zh";
         });
       },
       [](const bj::object& o) {
         EXPECT_EQ(o.at("offline_mode"), true);
         EXPECT_EQ(o.at("language"), "zh");
       }},
      {"the interface language", [] { i18n::SetLocale([] { return std::string("zh"); }); },
       [](const bj::object& o) { EXPECT_EQ(o.at("llm").at("error").as_string().find("No model"), std::string::npos); }},
      {"a hook's value",
       [&] {
         update.set(bj::object{{"current", "1"}, {"latest", "2"}});
       },
       [](const bj::object& o) { EXPECT_EQ(o.at("update").at("latest"), "2"); }},
      {"a project opened", [&] { view = ts.readyProject("shop"); },
       [](const bj::object& o) { EXPECT_EQ(o.at("backend").at("project_id"), "shop"); }},
      {"a token written by another program",
       [&] {
         // The token is written beside its final name and then renamed over it, so a reader finds
         // either the old state or the complete file.
         shell(
             R"(printf '{"host":"x","client_id":"","access_token":"t","expiry":"0001-01-01T00:00:00Z","static":true}' > "$0.tmp" && mv "$0.tmp" "$0")",
             tokenFile);
       },
       [](const bj::object& o) {
         EXPECT_EQ(o.at("lumbra").at("logged_in"), true);
         // The user hook has given Ann since the start; the name shows up only now because the
         // user member appears with a login.
         EXPECT_EQ(o.at("lumbra").at("user").at("name"), "Ann");
       }},
      {"the account's user",
       [&] {
         // The token file is untouched here, so the kept answer has to notice the hook's new value
         // by itself.
         user.set(bj::object{{"id", "u2"}, {"name", "Bo"}});
       },
       [](const bj::object& o) { EXPECT_EQ(o.at("lumbra").at("user").at("name"), "Bo"); }},
      {"the token removed", [&] { std::filesystem::remove(tokenFile); },
       [](const bj::object& o) { EXPECT_EQ(o.at("lumbra").at("logged_in"), false); }},
      {"an expiring token",
       [&] { ASSERT_TRUE(base::WriteFileAtomic(tokenFile, expiring(std::chrono::seconds(120)), 0600).ok()); },
       [](const bj::object& o) { EXPECT_EQ(o.at("lumbra").at("logged_in"), true); }},
      {"time passing to its refresh, which fails", [&] { clock.Advance(std::chrono::seconds(61)); },
       [](const bj::object& o) { EXPECT_EQ(o.at("lumbra").at("logged_in"), false); }},
      {"the interface language back", [] { testing::useEnglish(); },
       [](const bj::object& o) { EXPECT_EQ(o.at("llm").at("error").as_string().find("No model"), 0u); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The change is made before the request with nothing in between, so the very next answer
    // already has to show it.
    step.change();
    auto w = ts.serve(apiRequest("GET", "/_velmont/api/status"));
    http::Request r = apiRequest("GET", "/_velmont/api/status");
    // Built directly from the view, after the served answer was taken. Equal bytes therefore mean
    // that the served one had taken in the change on its own. The view has to be the one serve
    // picks, which is why opening a project replaces it.
    const std::string fresh = statusAnswer(view, r, false);
    EXPECT_EQ(w.body(), fresh);
    // Given again while nothing changes.
    EXPECT_EQ(ts.serve(apiRequest("GET", "/_velmont/api/status")).body(), fresh);
    auto v = base::json::Parse(w.body());
    // A body that is no object ends the test, since the step's check reads members from it.
    ASSERT_TRUE(v.ok() && v->is_object()) << w.body();
    step.check(v->as_object());
  }
  // The clock is a local of this test, so the pointer to it has to be withdrawn before the test
  // returns.
  lumbra::UseClockForTest(nullptr);
  std::filesystem::remove(tokenFile);
}

// Requests on many threads while the settings change: every answer is whole
// and is one of the two states, and every request that began after the
// change was published gets the new one.
TEST(Status, ConcurrentAnswersAroundAChange) {
  TestServer ts([](Registry& reg) { registerCore(reg); });
  std::atomic<bool> changed{false}, stop{false};
  std::atomic<int> wrong{0}, torn{0}, answers{0};
  auto poll = [&] {
    while (!stop.load()) {
      // Read before the request is sent. A request that began before the change may rightly give
      // either state and isn't judged; one that began after it must show offline_mode as true.
      const bool after = changed.load();
      auto w = ts.serve(apiRequest("GET", "/_velmont/api/status"));
      auto v = base::json::Parse(w.body());
      // The last byte is looked at only once parsing has succeeded, which an empty body can't do,
      // so back() has a byte to read.
      if (!v.ok() || !v->is_object() || w.body().back() != '\n') {
        ++torn;
        continue;
      }
      if (after && v->as_object().at("offline_mode") != true) ++wrong;
      ++answers;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back(poll);
  // Waits for n counted answers but gives up after 100000 yields, so a server that stops answering
  // leads to a failed check and not to an endless wait.
  auto until = [&](int n) {
    for (int i = 0; i < 100000 && answers.load() < n; ++i) std::this_thread::yield();
  };
  // Lets the threads get going first, so that the change falls among requests already under way.
  until(200);
  testing::tweakSettings(*ts.cfg, [](config::Settings& s) { s.Offline = true; });
  // Set only after the settings call has returned; set earlier, it would hold requests to a state
  // not yet published.
  changed = true;
  const int at = answers.load();
  until(at + 200);
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // At least one answer must have been counted after the change, or the zero in wrong would prove
  // nothing.
  EXPECT_GT(answers.load(), at);
}

TEST(Core, AServerDeploymentOpensItsAccountsAndArmsASetupCode) {
  TestServer ts({}, [](config::Config& cfg) { cfg.Server = true; });
  ASSERT_TRUE(ts.s.CorePtr());
  // regex_match has to cover the whole string, so the code is exactly 16 lowercase hexadecimal
  // digits.
  EXPECT_TRUE(std::regex_match(ts.s.SetupCode(), std::regex("[0-9a-f]{16}"))) << ts.s.SetupCode();
  EXPECT_TRUE(std::filesystem::exists(ts.dir / "setup-code"));
  // file_size throws for a missing file, so this checks that the file exists as well as its
  // length.
  EXPECT_GE(std::filesystem::file_size(ts.dir / "cli-token"), 32u);
  // A single computer has neither.
  TestServer local;
  EXPECT_EQ(local.s.SetupCode(), "");
  EXPECT_FALSE(std::filesystem::exists(local.dir / "cli-token"));
}

TEST(Core, AServerDeploymentWithAnUnreadableAccountsFileDoesNotStart) {
  TestServer ts({}, [](config::Config& cfg) {
    cfg.Server = true;
    // The stream is a temporary and closes at the end of the statement, so the broken text is on
    // disk before the core reads the accounts.
    std::ofstream(std::filesystem::path(cfg.Dir) / "users.json") << "{not json";
  });
  // The failed start shows as an empty core pointer; building the TestServer itself doesn't throw.
  EXPECT_FALSE(ts.s.CorePtr());
}

// A task that starts another while the core ends: the second one runs with
// the core's context ended and is joined before the core goes.
TEST(Core, ATaskStartedWhileTheCoreEndsIsJoined) {
  // Both flags live outside the block because the tasks still write to them while the server is
  // being destroyed.
  std::atomic<bool> ran{false};
  std::atomic<bool> sawTheEnd{false};
  {
    TestServer ts;
    startTask(ts.s, [&](const Server& v, const base::Context& ctx) {
      // Wait returns false once the context has ended, so the loop holds the task until the
      // server's destruction begins and the second task is started in the middle of it.
      while (ctx.Wait(std::chrono::hours(1))) {
      }
      startTask(v, [&](const Server&, const base::Context& c) {
        sawTheEnd = c.Done();
        ran = true;
      });
    });
  }
  // No waiting is needed here: leaving the block destroyed the server, which had to join both
  // tasks first.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(sawTheEnd);
}

TEST(Core, DetachKeepsANewerRecord) {
  TestServer ts;
  // A view without a project has no open record to remove, and detaching it must simply leave it
  // not ready.
  Server none = noneView(ts.s);
  Detach(none);
  EXPECT_FALSE(none.P().ready);

  Server older = ts.readyProject("shop");
  Server newer = ts.readyProject("shop");  // replaces the older record
  // The project id now leads to the newer record. Detaching the older view ends that record alone;
  // removing the entry by id would close the newer project too.
  Detach(older);
  EXPECT_FALSE(older.P().ready);
  auto open = openView(ts.s, "shop");
  ASSERT_TRUE(open.has_value());
  // The pointers are compared because both records have the same id.
  EXPECT_EQ(open->ProjectPtr(), newer.ProjectPtr());
  Detach(newer);
  EXPECT_FALSE(openView(ts.s, "shop").has_value());
}

// An assistant whose chats run until aborted, or never stop.
class ChatAgent : public agent::BasicAgent {
 public:
  // The base agent answers the calls that need real results, such as chats, models and usage. The
  // flag decides whether Abort has any effect.
  explicit ChatAgent(std::shared_ptr<agent::Agent> base, bool stops) : base_(std::move(base)), stops_(stops) {}
  void Abort(const std::string&) override {
    if (stops_) running_ = false;
  }
  std::vector<std::string> RunningChats() override {
    // One chat, c1, runs from the start until an abort takes effect. With stops_ false it stays in
    // the list for good, which gives StopRuns something it cannot finish.
    return running_ ? std::vector<std::string>{"c1"} : std::vector<std::string>{};
  }
  std::vector<std::string> AllRunningChats() override { return RunningChats(); }
  std::map<std::string, std::string> ChatStatuses() override { return {}; }
  base::Result<std::vector<agent::ChatSummary>> ListChats() override { return base_->ListChats(); }
  base::Result<bj::value> LoadChat(const std::string& id) override { return base_->LoadChat(id); }
  base::Status DeleteChat(const std::string& id) override { return base_->DeleteChat(id); }
  base::Status SetTitle(const std::string& a, const std::string& b, const std::string& c) override {
    return base_->SetTitle(a, b, c);
  }
  void Reset() override {}
  std::shared_ptr<Agent> Fork(const std::string& a, const std::string& b) override { return base_->Fork(a, b); }
  void SetTools(agent::ToolList) override {}
  void SetHooks(agent::Hooks) override {}
  void SetProjectHost(const std::string&) override {}
  void SetLumbraHost(const std::string&) override {}
  void SetMCPURL(const std::string&) override {}
  std::string MCPURL() override { return ""; }
  std::string Locale() override { return "en"; }
  std::string LanguagePref() override { return "auto"; }
  base::Status SetLanguage(const std::string& l) override { return base_->SetLanguage(l); }
  std::string ThinkingLevel() override { return "medium"; }
  config::Resolved LLM() override { return base_->LLM(); }
  void RefreshLumbraModels(const base::Context&, bool) override {}
  base::Status InstallSkills() override { return base::Ok(); }
  base::Result<bj::value> Usage(int d) override { return base_->Usage(d); }

 private:
  std::shared_ptr<agent::Agent> base_;
  bool stops_;
  // Atomic, so that an abort and the question of what is running may come from different threads.
  std::atomic<bool> running_{true};
};

TEST(Core, StopRunsAbortsAndWaits) {
  TestServer ts;
  Server p = ts.readyProject("shop");
  auto stops = std::make_shared<ChatAgent>(ts.s.C().root, true);
  // Put straight into the project's record, so StopRuns finds this agent in place of the one the
  // project was opened with.
  p.P().agent = stops;
  {
    LogCapture log;
    // Five seconds is only the upper limit: the chat ends on the abort. The log is captured in a
    // block of its own so that the second part starts with an empty one.
    ts.s.StopRuns(std::chrono::seconds(5));
    EXPECT_TRUE(stops->RunningChats().empty());
    EXPECT_EQ(log.text().find("退出时仍有对话没收尾"), std::string::npos);
  }
  p.P().agent = std::make_shared<ChatAgent>(ts.s.C().root, false);
  LogCapture log;
  // This chat ignores the abort, so the call has to come back by its deadline of 300 milliseconds
  // and log that a conversation was still unfinished at exit.
  ts.s.StopRuns(std::chrono::milliseconds(300));
  EXPECT_NE(log.text().find("退出时仍有对话没收尾"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::server
