#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "assistant/models/settings.h"
#include "assistant/test_fixture.h"
#include "base/env.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"

namespace pelmar::assistant {
namespace {

// Two providers at a fake model server: p1 with m1 (fake-1, the active model)
// and m2 (fake-2); p2 with m3, switched off like codex.
class Completions : public AssistantFixture {
 protected:
  void SetUp() override {
    AssistantFixture::SetUp();
    base::SetEnv("NO_PROXY", "127.0.0.1,localhost");
    ASSERT_TRUE(fake.Start().ok());
    std::filesystem::create_directories(cfg->Dir);
    config::Settings s = *cfg->Current();
    for (const char* id : {"p1", "p2"}) {
      config::Provider p;
      p.ID = id;
      p.Name = std::string("Fake ") + id;
      p.Api = "openai-completions";
      p.BaseURL = fake.URL() + "/v1";
      p.APIKey = "sk-test-123456";
      s.Providers.push_back(p);
    }
    for (auto [id, provider, model] :
         {std::tuple{"m1", "p1", "fake-1"}, std::tuple{"m2", "p1", "fake-2"}, std::tuple{"m3", "p2", "fake-3"}}) {
      config::LLM m;
      m.ID = id;
      m.Provider = provider;
      m.Model = model;
      s.Models.push_back(m);
    }
    s.Active = "m1";
    s.DisabledProviders = {"p2", "codex"};
    cfg->Set(std::move(s));
    Options o;
    o.RecordUsage = [this](const TurnUsage& u) {
      std::lock_guard<std::mutex> lock(mu);
      recorded.push_back(u);
    };
    a = root({}, std::move(o));
  }
  // The model the fake was asked for in request i.
  std::string askedModel(size_t i) {
    auto body = base::json::Parse(fake.Requests().at(i).body);
    return body.ok() ? std::string(body->at("model").as_string()) : std::string();
  }
  void answer(const std::string& text) {
    ASSERT_TRUE(
        fake.Queue(R"({"steps":[{"text":")" + text + R"("},{"usage":{"prompt_tokens":10,"completion_tokens":2}}]})")
            .ok());
  }

  hoxel::fakellm::Server fake;
  std::shared_ptr<Assistant> a;
  std::mutex mu;
  std::vector<TurnUsage> recorded;  // guarded by mu
};

TEST_F(Completions, ModelFor) {
  struct Case {
    const char* provider;
    const char* model;
    const char* id;     // the record's id, empty when it fails
    const char* error;  // its error otherwise
  };
  const Case cases[] = {
      {"p2", "fake-3", "", "Provider \"p2\" is turned off in Settings → Models"},
      {"codex", "", "", "Provider \"codex\" is turned off in Settings → Models"},
      {"p1", "", "m1", ""},
      {"p1", "fake-2", "m2", ""},
      {"p1", "other", "p1:other", ""},
      {"lumbra", "gpt-x", "lumbra:gpt-x", ""},
      {"p9", "x", "", "No such provider: p9 (add it in Settings → Models)"},
      {"p9", "", "", "Provider \"p9\" has no models registered; say which model to use"},
      {"", "m2", "m2", ""},
      {"", "m3", "", "No such model: m3 (use a model id from ctx.llm.providers())"},
      {"", "", "m1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + "/" + c.model);
    auto m = a->ModelFor(ctx, c.provider, c.model);
    if (!*c.id) {
      ASSERT_FALSE(m.ok()) << m->ID;
      EXPECT_EQ(m.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->ID, c.id);
  }
  auto made = a->ModelFor(ctx, "p1", "other");
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(made->Name, "other");
  EXPECT_EQ(made->Model, "other");
  EXPECT_EQ(made->Provider, "p1");
}

// Which model each one-shot completion uses, and the usage line it leaves.
TEST_F(Completions, OneShotCompletionsChooseTheirModel) {
  answer("one");
  auto got = a->Complete(ctx, "", "hi");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "one");
  EXPECT_EQ(askedModel(0), "fake-1");
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].Chat, "local");
    EXPECT_EQ(recorded[0].Model, "fake-1");
    EXPECT_EQ(recorded[0].Input, 10);
  }

  // An id that is not listed falls back to the active model.
  answer("two");
  ASSERT_TRUE(a->complete(ctx, "", "hi", "nope", "").ok());
  EXPECT_EQ(askedModel(1), "fake-1");

  // The browser model when it is listed; the active one when it is not.
  ASSERT_TRUE(SetBrowserModel(a->registry(), "m2").ok());
  answer("three");
  ASSERT_TRUE(a->CompleteAgent(ctx, "", "hi").ok());
  EXPECT_EQ(askedModel(2), "fake-2");
  answer("four");
  ASSERT_TRUE(a->CompleteBrowser(ctx, "", "hi").ok());
  EXPECT_EQ(askedModel(3), "fake-2");

  // A record of its own, not saved anywhere.
  config::LLM own;
  own.Model = "fake-own";
  own.Api = "openai-completions";
  own.BaseURL = fake.URL() + "/v1";
  own.APIKey = "sk-own-key";
  answer("five");
  got = a->CompleteWith(ctx, own, "", "hi");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(askedModel(4), "fake-own");
  EXPECT_EQ(fake.Requests().at(4).Header("Authorization"), "Bearer sk-own-key");

  // A record that cannot be resolved makes no call.
  config::LLM gone;
  gone.Provider = "p7";
  gone.Model = "x";
  EXPECT_FALSE(a->CompleteWith(ctx, gone, "", "hi").ok());
  EXPECT_EQ(fake.Requests().size(), 5u);
}

TEST_F(Completions, ToolStepOnTheBrowserModel) {
  ASSERT_TRUE(SetBrowserModel(a->registry(), "m2").ok());
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"tool":{"id":"t1","name":"look","args":["{\"q\":1}"]}}]})").ok());
  complete::ToolSpec look{"look", "Looks", {}};
  complete::ToolsMessage go;
  go.Role = "user";
  go.Text = "go";
  auto got = a->CompleteAgentTools(ctx, "sys", {go}, {look});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Model, "m2");
  ASSERT_EQ(got->Calls.size(), 1u);
  EXPECT_EQ(got->Calls[0].Name, "look");
  EXPECT_EQ(askedModel(0), "fake-2");
}

}  // namespace
}  // namespace pelmar::assistant
