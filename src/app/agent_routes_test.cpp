#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/routes_fixture.h"
#include "base/json.h"
#include "server/builtin/builtin.h"
#include "server/test_util.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::server {
namespace {

using namespace std::chrono_literals;
using testing::apiRequest;
using testing::localRequest;

TEST_F(WithAssistant, AbortAndResetAnswerAtOnce) {
  for (const char* path : {"/_velmont/api/agent/abort", "/_velmont/api/agent/reset"}) {
    SCOPED_TRACE(path);
    auto before = std::chrono::steady_clock::now();
    auto w = serve(apiRequest("POST", path, R"({"chat_id":"nope"})"));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(base::json::Parse(w.body())->as_object(), (boost::json::object{{"ok", true}}));
  }
}

TEST_F(WithAssistant, ToolServerPath) {
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  auto refused = localRequest("POST", "/_velmont/mcp", init);
  refused.header.Set("Content-Type", "application/json");
  refused.header.Set("Authorization", "Bearer 00");
  auto w = serve(refused);
  EXPECT_EQ(w.code(), 401);
  EXPECT_EQ(w.body(), "unauthorized\n");

  auto ok = localRequest("POST", "/_velmont/mcp", init);
  ok.header.Set("Content-Type", "application/json");
  ok.header.Set("Authorization", "Bearer " + root->mcpToken());
  w = serve(ok);
  EXPECT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.sentHeader().Get("Mcp-Session-Id").size(), 32u);
}

// The chat list over the real assistant's chat files: times are integer
// milliseconds, a session chat counts the messages of its chat log, and a
// chat that is not open has no status member at all.
TEST_F(WithAssistant, ChatListRows) {
  dir.Write("workspaces/shop/chats/old.jsonl", R"({"type":"meta","timestamp":5,"id":"old","title":"Old"})"
                                               "\n");
  dir.Write("workspaces/shop/chats/c1.jsonl",
            R"({"type":"meta","timestamp":1798428758299,"id":"c1","title":"Orders","acp_engine":"native",)"
            R"("acp_session":"s1"})"
            "\n");
  dir.Write("workspaces/shop/chats/c1.events.jsonl", R"({"seq":1,"kind":"user"})"
                                                     "\n"
                                                     R"({"seq":2,"kind":"turn_end"})"
                                                     "\n"
                                                     R"({"seq":3,"kind":"user"})"
                                                     "\n");
  auto w = serve(apiRequest("GET", "/_velmont/api/agent/chats"));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), R"({"list":[{"id":"c1","title":"Orders","updated_at":1798428758299,"messages":3},)"
                      R"({"id":"old","title":"Old","updated_at":5,"messages":0}]})"
                      "\n");
}

// The status answer presents the open project's assistant: the defaults in
// the interface language, then what the project's pelmar.json sets.
TEST_F(WithAssistant, StatusPresentsTheAssistant) {
  auto assistantOf = [&] {
    auto w = serve(apiRequest("GET", "/_velmont/api/status"));
    EXPECT_EQ(w.code(), 200) << w.body();
    auto body = base::json::Parse(w.body());
    const boost::json::value* a = body.ok() ? body->as_object().if_contains("assistant") : nullptr;
    return a ? *a : boost::json::value();
  };
  EXPECT_EQ(
      assistantOf(),
      (boost::json::value{
          {"name", ""},
          {"intro",
           "Tell me what tool you need and I'll build it in this project: pages, tables, scripts, "
           "schedules. What I build stays here, and its buttons run right away."},
          {"suggestions",
           {"What's in this project right now?", "Make a page for tracking customer follow-ups, filterable by status",
            "Every morning at 9, check when the SSL certificates of a few sites expire"}}}));
  dir.Write("backends/shop/pelmar.json",
            R"({"assistant":{"name":{"zh":"店长","en":"Shopkeeper"},"suggestions":["Today's orders?"]}})");
  boost::json::value a = assistantOf();
  ASSERT_TRUE(a.is_object()) << a;
  EXPECT_EQ(a.at("name"), "Shopkeeper");
  EXPECT_EQ(a.at("suggestions"), (boost::json::array{"Today's orders?"}));
}

// The language route goes through the real assistant: a language it takes is
// saved in config.json, anything else is refused and changes nothing.
TEST_F(WithAssistant, LanguageSettingIsSavedOrRefused) {
  auto w = serve(apiRequest("PUT", "/_velmont/api/settings/language", R"({"language":"en"})"));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(base::json::Parse(w.body())->as_object(), (boost::json::object{{"language", "en"}, {"locale", "en"}}));
  EXPECT_EQ(root->LanguagePref(), "en");
  EXPECT_NE(testkit::ReadFile(dir.str("config.json")).find(R"("language": "en")"), std::string::npos)
      << testkit::ReadFile(dir.str("config.json"));

  w = serve(apiRequest("PUT", "/_velmont/api/settings/language", R"({"language":"fr"})"));
  EXPECT_EQ(w.code(), 400);
  EXPECT_NE(w.body().find("Language must be auto / zh / en"), std::string::npos) << w.body();
  EXPECT_EQ(root->LanguagePref(), "en");

  w = serve(apiRequest("PUT", "/_velmont/api/settings/language", R"({"language":"auto"})"));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(root->LanguagePref(), "auto");
}

// A configured reasoning model the catalog does not know, with "xhigh" asked.
class WithAnUnknownReasoningModel : public WithAssistant {
 protected:
  void settings(config::Settings& s) override {
    config::Provider p;
    p.ID = "p1";
    p.Name = "Fake";
    p.Api = "openai-completions";
    p.BaseURL = "http://127.0.0.1:9/v1";
    p.APIKey = "sk-test-123456";
    s.Providers = {p};
    config::LLM m;
    m.ID = "m1";
    m.Provider = "p1";
    m.Model = "house-reasoner-7";
    m.Reasoning = true;
    s.Models = {m};
    s.Active = "m1";
    s.Thinking = "xhigh";
  }
};

// The status answer names the active model and the thinking level really
// used: such a model offers off, low, medium and high, so "xhigh" is used as
// "high".
TEST_F(WithAnUnknownReasoningModel, StatusShowsTheActiveModelAndEffectiveThinking) {
  auto w = serve(apiRequest("GET", "/_velmont/api/status"));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto body = base::json::Parse(w.body());
  ASSERT_TRUE(body.ok());
  const auto& llm = body->as_object().at("llm").as_object();
  EXPECT_EQ(llm.at("model"), "house-reasoner-7");
  EXPECT_EQ(llm.at("provider"), "p1");
  EXPECT_EQ(llm.at("ready"), true);
  EXPECT_EQ(llm.at("thinking"), "high");
  EXPECT_EQ(llm.at("thinking_levels"), (boost::json::array{"off", "low", "medium", "high"}));
}

// The providers for a project's pages: the platform first, then the
// configured ones with their models; never a key.
TEST_F(WithAnUnknownReasoningModel, ProvidersForTheProjectsPages) {
  auto w = serve(apiRequest("GET", "/_velmont/api/local/llm/providers"));
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.body().find("sk-test-123456"), std::string::npos);
  auto v = base::json::Parse(w.body());
  ASSERT_TRUE(v.ok());
  const auto& list = v->as_object().at("providers").as_array();
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "lumbra");
  EXPECT_EQ(list[0].at("builtin"), true);
  EXPECT_EQ(list[1].at("id"), "p1");
  EXPECT_EQ(list[1].at("ready"), true);
  EXPECT_EQ(list[1].at("models").at(0).at("model"), "house-reasoner-7");
}
}  // namespace
}  // namespace pelmar::server
