#include "assistant/models/registry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "assistant/models/catalog.h"
#include "assistant/models/models_fixture.h"
#include "assistant/usage/usage.h"
#include "brand/brand.h"
#include "lumbra/token.h"
#include "testkit/env.h"
#include "testkit/fake_lumbra.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::assistant {
namespace {

using testing::ModelsTest;

std::string priced(const std::string& id, double in, double cached, double out) {
  return R"({"id":")" + id + R"(","name":")" + id + R"(","pricing":{"input":)" + std::to_string(in) +
         R"(,"cached_input":)" + std::to_string(cached) + R"(,"output":)" + std::to_string(out) + "}}";
}

std::vector<std::string> ids(const std::vector<config::LLM>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.ID);
  return out;
}

using Registry_ = ModelsTest;

TEST_F(Registry_, ActiveModelChoice) {
  // a has no prices; b and c cost the same; e's cached price of 0 counts as
  // its input price, which makes it dearer than b.
  api.Answer(200, R"({"data":[{"id":"a"},)" + priced("b", 1, 0.1, 2) + "," + priced("c", 1, 0.1, 2) + "," +
                      priced("e", 0.2, 0, 0) + "]}");
  Fetch();
  Settings(R"({"providers":[{"id":"p1","name":"P","api":"openai-completions","base_url":"http://x"}],
              "models":[{"id":"m1","provider":"p1","model":"mm"}]})");
  struct Case {
    std::string active;
    std::string id, provider, model, name;
    int window;
    std::string disabled = "";
  };
  const Case cases[] = {
      {"m1", "m1", "p1", "mm", "", 0},
      {"", "lumbra:b", "lumbra", "b", "b", 0},
      {"cli:codex/x", "cli:codex/x", "codex", "x", "Codex · x", 272000},
      {"cli:codex/", "cli:codex/", "codex", "codex", "Codex", 272000},
      {"cli:claude-code", "cli:claude-code", "claude-code", "claude-code", "Claude Code", 200000},
      {"cli:claude-code", "lumbra:b", "lumbra", "b", "b", 0, "claude-code"},
      {"cli:other", "lumbra:b", "lumbra", "b", "b", 0},
      {"lumbra:new-one", "lumbra:new-one", "lumbra", "new-one", "", 0},
      {"lumbra:", "lumbra:b", "lumbra", "b", "b", 0},
      {"lumbra:b", "m1", "p1", "mm", "", 0, "lumbra"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active + " off:" + c.disabled);
    config::Settings s = *cfg->Current();
    s.Active = c.active;
    s.DisabledProviders.clear();
    if (!c.disabled.empty()) s.DisabledProviders.push_back(c.disabled);
    cfg->Set(s);
    config::LLM m = registry.Current();
    EXPECT_EQ(m.ID, c.id);
    EXPECT_EQ(m.Provider, c.provider);
    EXPECT_EQ(m.Model, c.model);
    EXPECT_EQ(m.Name, c.name);
    EXPECT_EQ(m.ContextWindow, c.window);
  }

  // The first platform model without prices wins only when no other has any.
  api.Answer(200, R"({"data":[{"id":"a"},{"id":"z"}]})");
  Fetch();
  EXPECT_EQ(registry.Current().ID, "m1");  // the platform is still switched off
  config::Settings s = *cfg->Current();
  s.DisabledProviders.clear();
  s.Active.clear();
  cfg->Set(s);
  EXPECT_EQ(registry.Current().ID, "lumbra:a");
}

TEST_F(Registry_, NothingToChoose) {
  Settings("{}");
  config::LLM bare = registry.Current();
  EXPECT_EQ(bare.Provider, "lumbra");
  EXPECT_EQ(bare.ID, "");
  config::Resolved r = registry.LLM();
  EXPECT_FALSE(r.Err.ok());  // signed in, but no model yet
  platform->signedIn = false;
  EXPECT_EQ(registry.Current().Provider, "");
  platform->signedIn = true;
  Settings(R"({"disabled_providers":["lumbra"]})");
  EXPECT_EQ(registry.Current().Provider, "");
}

// Generation moves with every input of the choice other than the settings
// snapshot and the language: while it stays, LLM() answers the same.
TEST_F(Registry_, GenerationMovesWithEveryInputOfTheChoice) {
  Settings("{}");
  auto answer = [&] {
    config::Resolved r = registry.LLM();
    return r.Model.ID + "|" + r.Model.Name + "|" + r.Model.Provider + "|" + (r.Err.ok() ? "" : r.Err.error().Message());
  };
  (void)registry.Mix();  // the mix read once, as at start
  struct Step {
    const char* name;
    std::function<void()> change;
    bool moves;
  };
  const Step steps[] = {
      {"nothing", [] {}, false},
      {"the platform's list fetched",
       [&] {
         api.Answer(200, R"({"data":[)" + priced("m1", 1, 0.1, 2) + "]}");
         Fetch();
       },
       true},
      {"signed out", [&] { platform->signedIn = false; }, true},
      {"signed in again", [&] { platform->signedIn = true; }, true},
      {"Claude Code installed",
       [&] {
         claude = "/bin/claude";
         ++findGeneration;
       },
       true},
      {"nothing again", [] {}, false},
      {"the token mix due for another read", [&] { clock.Advance(std::chrono::seconds(601)); }, true},
      {"another platform host", [&] { registry.SetLumbraHost("http://127.0.0.1:1"); }, true},
  };
  uint64_t g = registry.Generation();
  std::string was = answer();
  g = registry.Generation();  // after the reads that the first answer made
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    const uint64_t now = registry.Generation();
    EXPECT_NE(now, 0u);
    EXPECT_EQ(now != g, step.moves);
    const std::string is = answer();
    if (now == g) {
      EXPECT_EQ(is, was);
    }
    was = is;
    g = registry.Generation();
  }
  cli->WaitIdle();
}

TEST_F(Registry_, TokenMix) {
  std::string usage = dir / "usage.jsonl";
  auto write = [&](int lines) {
    std::ofstream out(usage, std::ios::trunc);
    out << "not json\n"
        << R"({"input":"x"})"
        << "\n";
    for (int i = 0; i < lines; ++i)
      out << R"({"ts":1,"model":"m","input":10,"output":20,"cache_read":60,"cache_write":10})"
          << "\n";
  };
  // Computed at most every 600 s.
  write(19);
  EXPECT_DOUBLE_EQ(registry.Mix().Cached, 0.96);
  write(20);
  EXPECT_DOUBLE_EQ(registry.Mix().Cached, 0.96);
  clock.Advance(std::chrono::seconds(601));
  EXPECT_DOUBLE_EQ(registry.Mix().Cached, 0.6);
}

// Lines folded out of usage.jsonl into the summary still count: the mix is
// the usage log's own, not a read of the recent lines.
TEST_F(Registry_, TokenMixCountsFoldedLines) {
  usage::SetFoldSize(256);
  for (int i = 0; i < 30; ++i) {
    usage::UsageRecord rec;
    rec.TS = 1000 + i;
    rec.Model = "m";
    rec.Input = 10;
    rec.Output = 20;
    rec.CacheRead = 70;
    usage::Record(dir.path(), rec);
  }
  usage::SetFoldSize(usage::kFoldSize);
  ASSERT_LT(std::filesystem::file_size(dir / "usage.jsonl"), 30u * 60u) << "the log was not folded";
  EXPECT_DOUBLE_EQ(registry.Mix().Cached, 0.7);
  EXPECT_DOUBLE_EQ(registry.Mix().Output, 0.2);
}

// While one caller reads the usage log, the others get the earlier mix at
// once: a chat never waits for the read.
TEST_F(Registry_, TokenMixReadersDoNotWaitForTheRead) {
  std::string fifo = dir / "usage.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TokenMixCache cache(&clock, [](const std::filesystem::path& p) { return usage::TokenMixFromLog(p); });
  config::TokenMix slow;
  std::thread reader([&] { slow = cache.Get(fifo); });  // blocks opening the log
  // The reader has the log open once a writer can open it without waiting.
  int fd = -1;
  ASSERT_TRUE(testkit::Eventually([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  // The second caller does not wait for the first one's read.
  config::TokenMix quick = cache.Get(fifo);
  EXPECT_DOUBLE_EQ(quick.Cached, 0.96);
  std::string lines;
  for (int i = 0; i < 20; ++i)
    lines += R"({"input":1,"output":1,"cache_read":2})"
             "\n";
  EXPECT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ::close(fd);
  reader.join();
  EXPECT_DOUBLE_EQ(slow.Cached, 0.5);
  EXPECT_DOUBLE_EQ(cache.Get(fifo).Cached, 0.5);
}

TEST_F(Registry_, PlatformListDecoded) {
  api.Answer(200, R"({"data":[
      {"id":"a","name":"A","context_window":1000,"input":["text"],"reasoning":false,"api":"anthropic-messages",
       "pricing":{"input":1,"cached_input":0.5,"output":3},"web_search":true},
      {"id":"b","input":["text","image"]},
      {"id":"c","api":"openai-responses"},
      {"id":""},
      {"id":"d","api":""}]})");
  PlatformList got = registry.RefreshLumbraModels(base::Context::Background(), false);
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(ids(got.list), (std::vector<std::string>{"lumbra:a", "lumbra:b", "lumbra:d"}));
  const config::LLM& a = got.list[0];
  EXPECT_EQ(a.Name, "A");
  EXPECT_EQ(a.Model, "a");
  EXPECT_EQ(a.ContextWindow, 1000);
  EXPECT_EQ(a.Images, false);
  EXPECT_FALSE(a.Reasoning);
  ASSERT_TRUE(a.Pricing);
  EXPECT_EQ(a.Pricing->CachedInput, 0.5);
  EXPECT_TRUE(a.WebSearch);
  EXPECT_EQ(got.list[1].Images, true);
  EXPECT_TRUE(got.list[1].Reasoning);
  EXPECT_EQ(got.list[2].Images, true);

  testkit::TestRequest req = api.Last();
  EXPECT_EQ(req.target, "/api/p/ai/llm/v1/models?apis=openai-completions%2Canthropic-messages");
  EXPECT_EQ(req.header["authorization"], "Bearer tok-secret");

  // Endpoints of platform models follow their protocol.
  auto ep = registry.LumbraEndpoint(got.list[0]);
  ASSERT_TRUE(ep.ok());
  EXPECT_EQ(ep->Api, "anthropic-messages");
  EXPECT_EQ(ep->BaseURL, api.Host() + "/api/p/ai/llm");
  config::LLM byID;
  byID.ID = "lumbra:a";
  EXPECT_EQ(registry.LumbraApi(byID), "anthropic-messages");
  ep = registry.LumbraEndpoint(got.list[1]);
  EXPECT_EQ(ep->BaseURL, api.Host() + "/api/p/ai/llm/v1");
  EXPECT_EQ(ep->APIKey, "tok-secret");

  // LLM gives the active model as listed; Resolve fills it.
  Settings(R"({"active_model":"lumbra:b"})");
  config::Resolved listed = registry.LLM();
  EXPECT_TRUE(listed.Err.ok()) << listed.Err.error().Message();
  EXPECT_EQ(listed.Model.BaseURL, "");
  EXPECT_EQ(registry.Resolve(listed.Model).Model.APIKey, "tok-secret");
}

TEST_F(Registry_, PlatformFailuresAreCached) {
  api.Answer(404, R"({"error":"route not found"})");
  PlatformList got = registry.RefreshLumbraModels(base::Context::Background(), false);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(),
            "The lumbra platform model API isn't live yet; use a provider you added yourself for now");
  EXPECT_EQ(api.Hits(), 1);
  clock.Advance(std::chrono::seconds(29));
  got = registry.RefreshLumbraModels(base::Context::Background(), false);
  EXPECT_TRUE(got.err);
  EXPECT_EQ(api.Hits(), 1);
  clock.Advance(std::chrono::seconds(2));
  api.Answer(200, R"({"data":[{"id":"a"}]})");
  got = registry.RefreshLumbraModels(base::Context::Background(), false);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(api.Hits(), 2);

  // A good list is kept for 300 s, and survives a failed fetch.
  clock.Advance(std::chrono::seconds(299));
  registry.RefreshLumbraModels(base::Context::Background(), false);
  EXPECT_EQ(api.Hits(), 2);
  api.Answer(500, "boom");
  got = registry.RefreshLumbraModels(base::Context::Background(), true);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message().rfind("Failed to fetch platform models: ", 0), 0u) << got.err->Message();
  EXPECT_EQ(got.err->Message().find("tok-secret"), std::string::npos);
  EXPECT_EQ(ids(got.list), std::vector<std::string>{"lumbra:a"});
  EXPECT_EQ(ids(registry.Models()), std::vector<std::string>{"lumbra:a"});

  // Not signed in: no request is sent.
  platform->signedIn = false;
  got = registry.RefreshLumbraModels(base::Context::Background(), true);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "Not signed in to lumbra yet");
  EXPECT_EQ(api.Hits(), 3);
  auto ep = registry.ProviderEndpoint("lumbra");
  ASSERT_FALSE(ep.ok());
  EXPECT_EQ(ep.error().Message(), "Not signed in to lumbra; the platform's models are available after signing in");
}

// The refresh a status answer asks for fetches exactly when a refresh
// without force would: never fetched, 30 s after a failure, 300 s after a
// good list, and again after a host change.
TEST_F(Registry_, RefreshIfDueFetchesWhenARefreshWould) {
  struct step {
    int advance;  // seconds
    int status;   // the platform's next answer
    int hits;     // fetches so far
  };
  const step steps[] = {{0, 404, 1}, {0, 404, 1}, {29, 200, 1}, {2, 200, 2}, {299, 200, 2}, {2, 200, 3}};
  for (const step& st : steps) {
    clock.Advance(std::chrono::seconds(st.advance));
    api.Answer(st.status, st.status == 200 ? R"({"data":[{"id":"a"}]})" : R"({"error":"route not found"})");
    registry.RefreshLumbraModelsIfDue(base::Context::Background());
    EXPECT_EQ(api.Hits(), st.hits) << "after " << st.advance << " s more";
  }
  EXPECT_EQ(ids(registry.Models()), std::vector<std::string>{"lumbra:a"});
  // A host change empties the cache: the next refresh is due at once (the
  // same host again, with a trailing slash that this fake keeps).
  registry.SetLumbraHost(api.Host() + "/");
  EXPECT_TRUE(registry.Models().empty());
  registry.RefreshLumbraModelsIfDue(base::Context::Background());
  EXPECT_EQ(api.Hits(), 4);
}

// The host as a thread keeps it follows every change, and two caches on one
// thread never give each other's host.
TEST_F(Registry_, KeptHostFollowsSetHost) {
  LumbraModels other(platform, &clock);
  other.SetHost("http://other.example");
  EXPECT_EQ(lumbra->KeptHost(), api.Host());
  EXPECT_EQ(other.KeptHost(), "http://other.example");
  EXPECT_EQ(lumbra->KeptHost(), api.Host());
  std::thread([&] { registry.SetLumbraHost("http://127.0.0.1:1"); }).join();
  EXPECT_EQ(lumbra->KeptHost(), "http://127.0.0.1:1");
  EXPECT_EQ(other.KeptHost(), "http://other.example");
}

TEST_F(Registry_, HostChangeEmptiesThePlatformEntries) {
  api.Answer(200, R"({"data":[{"id":"a"}]})");
  Fetch();
  ASSERT_EQ(ids(registry.Models()).size(), 1u);
  registry.SetLumbraHost(api.Host());
  EXPECT_EQ(ids(registry.Models()).size(), 1u);
  registry.SetLumbraHost("http://127.0.0.1:1");
  EXPECT_TRUE(registry.Models().empty());
  EXPECT_EQ(registry.LumbraHost(), "http://127.0.0.1:1");
}

TEST_F(Registry_, ProviderEndpoints) {
  Settings(R"({"providers":[{"id":"p1","name":"One","api":"openai-completions","base_url":"http://one","api_key":"k"},
                            {"id":"p2","name":"Two","api":"openai-completions","base_url":""}],
              "disabled_providers":["p3"]})");
  EXPECT_EQ(registry.ProviderEndpoint("p1")->BaseURL, "http://one");
  const std::pair<const char*, const char*> errors[] = {
      {"p3", "Provider \"p3\" is turned off in Settings → Models"},
      {"codex", "\"codex\" is a local agent and has no API URL"},
      {"p9", "No such provider: p9 (add it in Settings → Models)"},
      {"p2", "Provider \"Two\" has no URL"},
  };
  for (const auto& [id, want] : errors) {
    auto ep = registry.ProviderEndpoint(id);
    ASSERT_FALSE(ep.ok()) << id;
    EXPECT_EQ(ep.error().Message(), want);
  }
  EXPECT_EQ(registry.ProviderEndpoint("lumbra")->BaseURL, api.Host() + "/api/p/ai/llm/v1");
  EXPECT_TRUE(registry.Provider("p1"));
  EXPECT_FALSE(registry.Provider("lumbra"));
}

// The status answer's model and level: a configured reasoning model unknown
// to the catalog with the default level xhigh.
TEST_F(Registry_, ThinkingOfAnUnknownReasoningModel) {
  Settings(R"({"providers":[{"id":"p1","name":"P","api":"openai-completions","base_url":"http://x","api_key":"k"}],
              "models":[{"id":"m1","provider":"p1","model":"house-model-9","reasoning":true}],
              "thinking":"xhigh"})");
  config::Resolved r = registry.LLM();
  EXPECT_EQ(r.Model.ID, "m1");
  EXPECT_TRUE(r.Err.ok());
  EXPECT_EQ(EffectiveThinking(cfg->Current()->ThinkingLevel(), r.Model), "high");
  EXPECT_EQ(ModelThinking(r.Model).levels, (std::vector<std::string>{"off", "low", "medium", "high"}));
}

// The real platform access: the list comes through the platform client with
// the stored sign-in, and without one nothing is sent.
TEST(PlatformModels, LoadFromTheFakePlatformOnceSignedIn) {
  PELMAR_NEED_PART(testkit::NodePeersMissing());
  i18n::SetLocale([] { return std::string("en"); });
  testkit::TempDir data("models-platform");
  testkit::ScopedEnv env("PELMAR_DIR", data.str());
  testkit::FakeLumbra fake;
  ASSERT_FALSE(fake.url().empty()) << fake.error();
  fake.State(
      {{"models", boost::json::array{boost::json::object{{"id", "m1"}, {"name", "M1"}, {"api", "openai-completions"}}}},
       {"tokens", boost::json::array{boost::json::object{{"access", "pat-m"}}}}});
  const std::string path = "/api/p/ai/llm/v1/models";
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));

  PlatformList got = FetchLumbraModels(ctx, *Platform(), fake.url());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "Not signed in to lumbra yet");
  EXPECT_EQ(fake.Count(path), 0);

  ASSERT_TRUE(lumbra::StoreStaticToken(fake.url(), "pat-m").ok());
  got = FetchLumbraModels(ctx, *Platform(), fake.url());
  ASSERT_FALSE(got.err) << got.err->Message();
  EXPECT_EQ(ids(got.list), std::vector<std::string>{"lumbra:m1"});
  boost::json::value last = fake.Last(path);
  EXPECT_EQ(last.at("query").as_string(), "apis=openai-completions%2Canthropic-messages");
  EXPECT_EQ(last.at("headers").at("authorization").as_string(), "Bearer pat-m");
  EXPECT_EQ(last.at("headers").at("user-agent").as_string(), brand::UserAgent());

  // The platform refusing the token reads as not signed in.
  fake.Fault({{"path", path}, {"status", 401}});
  got = FetchLumbraModels(ctx, *Platform(), fake.url());
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->Message(), "Not signed in to lumbra yet");
  i18n::SetLocale([] { return std::string("zh"); });
}

}  // namespace
}  // namespace pelmar::assistant
