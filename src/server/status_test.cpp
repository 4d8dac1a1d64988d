#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/core.h"
#include "server/test_util.h"
#include "version/version.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;
using testing::apiRequest;
using testing::LogCapture;
using testing::TestServer;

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
  for (const char* k : {"user", "cert", "update", "main_view", "settings_sections"})
    EXPECT_TRUE(o.at(k).is_null()) << k;
  EXPECT_EQ(o.at("version").as_string(), version::Version());
  EXPECT_EQ(o.at("product"), "Pelmar");
  EXPECT_EQ(o.at("require_lumbra"), false);
  EXPECT_EQ(base::json::Write(o.at("agent")), "{\"busy\":false,\"running\":[],\"running_all\":[]}");
  EXPECT_EQ(o.at("credit_ratio"), 10);
  EXPECT_EQ(o.at("language"), "auto");
  EXPECT_TRUE(o.at("locale") == "zh" || o.at("locale") == "en");
  const bj::object& llm = o.at("llm").as_object();
  EXPECT_EQ(llm.at("ready"), false);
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
  EXPECT_TRUE(git.at("ok").is_bool());
  EXPECT_EQ(o.at("setup_required"), true);
  for (const char* k : {"api", "assistant", "project_requires", "moved_to", "backend"}) EXPECT_FALSE(o.contains(k)) << k;
}

TEST(Status, ReadyProjectMembers) {
  TestServer ts([](Registry& reg) {
    registerCore(reg);
    reg.status["dirMinAPI"] = [](const Server&, const http::Request&) -> std::optional<bj::value> { return 69; };
    reg.status["projectFileName"] = [](const Server&, const http::Request&) -> std::optional<bj::value> {
      return bj::value("Shop");
    };
  }, [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); });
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

std::vector<std::string> keysOf(const bj::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The web application and the desktop shell read the answer as written: the
// members come in one fixed order, with and without a project.
TEST(Status, MembersInOrder) {
  const std::vector<std::string> common = {
      "server",       "remote",   "lumbra_pat",        "lumbra_oauth", "user",   "cert",
      "update",       "version",  "product",           "require_lumbra", "main_view",
      "settings_sections", "agent", "credit_ratio",    "language",     "locale", "llm",
      "lumbra",       "offline_mode", "git"};
  auto with = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = common;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  auto hook = [](bj::value v) {
    return [v](const Server&, const http::Request&) -> std::optional<bj::value> { return v; };
  };
  auto fill = [&](Registry& reg) {
    registerCore(reg);
    reg.status["projectAssistant"] = hook(bj::object{{"name", "A"}, {"intro", ""}, {"suggestions", nullptr}});
    reg.status["dirMinAPI"] = hook(70);
    reg.status["movedTo"] = hook(bj::object{{"server", "s"}, {"project_id", "p"}, {"at", "t"}});
    reg.status["projectFileName"] = hook("Shop <1> & \"2\" \u00e9\n");
  };

  TestServer none(fill);
  bj::object o = statusOf(none);
  EXPECT_EQ(keysOf(o), with({"setup_required"}));
  EXPECT_EQ(keysOf(o.at("llm").as_object()),
            (std::vector<std::string>{"ready", "model", "error", "reasoning", "provider", "thinking",
                                      "thinking_levels"}));
  EXPECT_EQ(keysOf(o.at("lumbra").as_object()), (std::vector<std::string>{"api_host", "logged_in"}));
  std::vector<std::string> git = keysOf(o.at("git").as_object());
  EXPECT_EQ(std::vector<std::string>(git.begin(), git.begin() + 3),
            (std::vector<std::string>{"ok", "error", "windows"}));

  TestServer ready(fill, [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "shop"; }); });
  ready.readyProject("shop");
  o = statusOf(ready);
  EXPECT_EQ(keysOf(o), with({"api", "assistant", "project_requires", "moved_to", "backend"}));
  EXPECT_EQ(keysOf(o.at("backend").as_object()),
            (std::vector<std::string>{"project_id", "dir", "remote", "name"}));
}

TEST(Core, ServerDeploymentIsRefused) {
  TestServer ts({}, [](config::Config& cfg) { cfg.Server = true; });
  EXPECT_FALSE(ts.s.CorePtr());
  config::Config cfg;
  cfg.Server = true;
  auto st = CheckMode(cfg);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("PELMAR_MODE=server"), std::string::npos);
}

TEST(Core, LocalProjects) {
  TestServer ts;
  namespace fs = std::filesystem;
  EXPECT_TRUE(LocalProjects(*ts.cfg).empty());
  fs::create_directories(ts.dir / "backends" / "zeta");
  fs::create_directories(ts.dir / "backends" / "alpha");
  fs::create_directories(ts.dir / "backends" / ".trash");
  std::ofstream(ts.dir / "backends" / "file.txt") << "x";
  EXPECT_EQ(LocalProjects(*ts.cfg), (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(Core, DetachKeepsANewerRecord) {
  TestServer ts;
  Server none = noneView(ts.s);
  Detach(none);
  EXPECT_FALSE(none.P().ready);

  Server older = ts.readyProject("shop");
  Server newer = ts.readyProject("shop");  // replaces the older record
  Detach(older);
  EXPECT_FALSE(older.P().ready);
  auto open = openView(ts.s, "shop");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->ProjectPtr(), newer.ProjectPtr());
  Detach(newer);
  EXPECT_FALSE(openView(ts.s, "shop").has_value());
}

// An assistant whose chats run until aborted, or never stop.
class ChatAgent : public agent::BasicAgent {
 public:
  explicit ChatAgent(std::shared_ptr<agent::Agent> base, bool stops) : base_(std::move(base)), stops_(stops) {}
  void Abort(const std::string&) override {
    if (stops_) running_ = false;
  }
  std::vector<std::string> RunningChats() override {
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
  std::atomic<bool> running_{true};
};

TEST(Core, StopRunsAbortsAndWaits) {
  TestServer ts;
  Server p = ts.readyProject("shop");
  auto stops = std::make_shared<ChatAgent>(ts.s.C().root, true);
  p.P().agent = stops;
  {
    LogCapture log;
    ts.s.StopRuns(std::chrono::seconds(5));
    EXPECT_TRUE(stops->RunningChats().empty());
    EXPECT_EQ(log.text().find("退出时仍有对话没收尾"), std::string::npos);
  }
  p.P().agent = std::make_shared<ChatAgent>(ts.s.C().root, false);
  LogCapture log;
  ts.s.StopRuns(std::chrono::milliseconds(300));
  EXPECT_NE(log.text().find("退出时仍有对话没收尾"), std::string::npos);
}

}  // namespace
}  // namespace pelmar::server
