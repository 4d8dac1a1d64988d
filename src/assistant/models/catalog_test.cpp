/*
 * Tests the catalog functions against the real embedded catalog, so the expected levels, words and
 * windows depend on its rows. A table covers each source of levels together with clamping; the
 * other tests cover provider words and efforts, id normalisation and row ranking, and the engine
 * configuration that NativeConfigFor builds from a record. Changing a row used here can fail a
 * test without any code change.
 */
#include "assistant/models/catalog.h"

#include <gtest/gtest.h>

#include "assistant/models/native_config.h"

namespace pelmar::assistant {
namespace {

using Levels = std::vector<std::string>;

// Leaves Api unset, so ThinkingFormat gives no tag and lookups rank by provider alone unless a
// test sets it.
config::LLM model(std::string provider, std::string id, bool reasoning) {
  config::LLM m;
  m.ID = "m1";
  m.Provider = std::move(provider);
  m.Model = std::move(id);
  m.Reasoning = reasoning;
  return m;
}

// One model with its expected levels, their source, and pairs of a requested level and the one
// used.
struct LevelCase {
  const char* what;
  config::LLM model;
  Levels offered;
  std::string source;
  std::vector<std::pair<std::string, std::string>> effective;  // asked level, level used
};

TEST(Catalog, LevelsOfferedAndClamped) {
  config::LLM custom = model("p1", "my-model", true);
  // The empty word means the level's own name; the six levels not listed count as lacking, "off"
  // included.
  custom.ThinkingLevels = {{"high", ""}};
  config::LLM untagged = model("p1", "claude-opus-4-20250514", true);  // catalog row without a level map
  const LevelCase cases[] = {
      {"deepseek row",
       model("p1", "deepseek-v4-pro", true),
       {"off", "high", "max"},
       "catalog",
       {{"medium", "high"}, {"minimal", "high"}, {"low", "high"}, {"off", "off"}, {"max", "max"}}},
      {"xai row: off is sent as none",
       model("p1", "grok-4.3", true),
       {"off", "low", "medium", "high"},
       "catalog",
       {{"xhigh", "high"}, {"minimal", "low"}, {"off", "off"}}},
      {"anthropic row",
       model("p1", "claude-opus-4-7", true),
       {"off", "minimal", "low", "medium", "high", "xhigh", "max"},
       "catalog",
       {{"max", "max"}}},
      {"catalog row marked reasoning without a map",
       untagged,
       {"off", "minimal", "low", "medium", "high"},
       "catalog",
       {{"max", "high"}}},
      {"unknown reasoning model",
       model("p1", "no-such-model-7", true),
       {"off", "low", "medium", "high"},
       "default",
       {{"minimal", "low"}, {"xhigh", "high"}, {"max", "high"}, {"", "off"}, {"bogus", "off"}}},
      {"reasoning off, even for a catalog reasoning model",
       model("p1", "deepseek-v4-pro", false),
       {"off"},
       "catalog",
       {{"high", "off"}, {"medium", "off"}}},
      {"not a reasoning model", model("p1", "gpt-4o", false), {"off"}, "default", {{"high", "off"}}},
      {"custom map with only high", custom, {"high"}, "custom", {{"off", "high"}, {"max", "high"}, {"low", "high"}}},
      {"claude-code",
       model("claude-code", "claude-code", true),
       {"low", "medium", "high"},
       "agent",
       {{"xhigh", "high"}, {"max", "high"}, {"off", "low"}, {"minimal", "low"}, {"", "medium"}, {"what", "medium"}}},
      {"codex", model("codex", "gpt-5", true), {"low", "medium", "high"}, "agent", {{"xhigh", "high"}, {"", "medium"}}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, as the checks below are shared by all rows.
    SCOPED_TRACE(c.what);
    ThinkingInfo info = ModelThinking(c.model);
    EXPECT_EQ(info.levels, c.offered);
    EXPECT_EQ(info.source, c.source);
    for (const auto& [asked, used] : c.effective) EXPECT_EQ(EffectiveThinking(asked, c.model), used) << asked;
  }
}

TEST(Catalog, EffortsAndProviderWords) {
  config::LLM grok = model("p1", "grok-4.3", true);
  EXPECT_EQ(ThinkingValue("off", grok), "none");
  EXPECT_EQ(NativeEffort("off", grok), "off");  // the engine gets "off", not the provider's word
  EXPECT_EQ(NativeEfforts(grok), (Levels{"low", "medium", "high"}));

  // The record's reasoning flag wins over the catalog row: no effort is sent, and the engine's
  // model lists none.
  config::LLM off = model("p1", "deepseek-v4-pro", false);
  EXPECT_EQ(NativeEffort("high", off), "");
  EXPECT_TRUE(NativeConfigFor(off).Providers[0].Models[0].Efforts.empty());

  config::LLM custom = model("p1", "x", true);
  custom.ThinkingLevels = {{"high", ""}};
  // "low" is not offered and moves up to "high", whose empty word reads as "high".
  EXPECT_EQ(NativeEffort("low", custom), "high");
  EXPECT_EQ(NativeEfforts(custom), (Levels{"high"}));

  // Levels a provider folds into one word both give it.
  config::LLM o3 = model("p1", "o3", true);
  EXPECT_EQ(NativeEfforts(o3), (Levels{"low", "low", "medium", "high"}));
}

TEST(Catalog, LookupNormalisesAndPrefersOfficialProviders) {
  EXPECT_EQ(NormModelID("deepseek-ai/DeepSeek-V4-Pro"), "deepseek-v4-pro");
  // The cut at the colon also drops a version suffix. Catalog ids are normalised the same way, so
  // the full id still finds its row below, and the row keeps its raw id.
  EXPECT_EQ(NormModelID("amazon.nova-2-lite-v1:0"), "amazon.nova-2-lite-v1");
  EXPECT_EQ(NormModelID("  a/b/C:d:e "), "c");
  EXPECT_EQ(NormModelID("x/"), "");
  EXPECT_EQ(CatalogModel("x/", ""), nullptr);

  // Case, path prefixes and a colon suffix all reduce to one key and so reach the same row.
  for (const char* id : {"deepseek-v4-pro", "DeepSeek-V4-Pro", "deepseek-ai/DeepSeek-V4-Pro",
                         "accounts/fireworks/models/deepseek-v4-pro", "deepseek-v4-pro:free"}) {
    const CatalogEntry* e = CatalogModel(id, "");
    ASSERT_NE(e, nullptr) << id;
    EXPECT_EQ(e->Provider, "deepseek") << id;
    // A format tag ranks below an official provider, so it does not change the choice.
    EXPECT_EQ(CatalogModel(id, "baseten")->Provider, "deepseek") << id;
  }
  const CatalogEntry* nova = CatalogModel("amazon.nova-2-lite-v1:0", "");
  ASSERT_NE(nova, nullptr);
  EXPECT_EQ(nova->ID, "amazon.nova-2-lite-v1:0");

  // No official provider lists deepseek-r1-0528: the format tag decides.
  const CatalogEntry* tagged = CatalogModel("deepseek-r1-0528", "deepseek");
  ASSERT_NE(tagged, nullptr);
  EXPECT_EQ(tagged->Format, "deepseek");

  config::LLM ds = model("p1", "deepseek-reasoner", true);
  // The tag needs both this API and "deepseek" in the id; changing the API alone removes it.
  ds.Api = "openai-completions";
  EXPECT_EQ(ThinkingFormat(ds), "deepseek");
  ds.Api = "anthropic-messages";
  EXPECT_EQ(ThinkingFormat(ds), "");

  // Found and not reasoning: the defaults report the row even though ThinkingMap would pass over
  // it.
  CatalogDefaults d = CatalogDefaultsFor(model("p1", "gpt-4o", false));
  EXPECT_TRUE(d.found);
  EXPECT_EQ(d.window, 128000);
  EXPECT_TRUE(d.images);
  EXPECT_FALSE(d.reasoning);
  EXPECT_FALSE(CatalogDefaultsFor(model("p1", "no-such-model-7", true)).found);
}

TEST(Catalog, NativeConfiguration) {
  // The test sets neither a window nor image support on this record, so the values expected below
  // do not come from it.
  config::LLM m = model("lumbra", "glm-5", true);
  m.Api = "anthropic-messages";
  m.BaseURL = "https://h/api/p/ai/llm";
  m.APIKey = "k";
  hoxel::native::Config c = NativeConfigFor(m);
  ASSERT_EQ(c.Providers.size(), 1u);
  const auto& p = c.Providers[0];
  // The engine's provider id is "pelmar", not the record's "lumbra", and it also prefixes the
  // default model.
  EXPECT_EQ(p.ID, "pelmar");
  EXPECT_EQ(p.Name, "glm-5");
  EXPECT_EQ(p.API, "anthropic");
  EXPECT_EQ(p.APIKey, "k");
  EXPECT_EQ(p.Headers.count("User-Agent"), 1u);
  ASSERT_EQ(p.Models.size(), 1u);
  // The model's own API is empty here, while the openai-responses record below gives "responses".
  EXPECT_EQ(p.Models[0].API, "");
  EXPECT_EQ(p.Models[0].Window, 512000);
  EXPECT_EQ(p.Models[0].Images, true);
  EXPECT_EQ(c.DefaultModel, "pelmar/glm-5");

  config::LLM plain = model("p1", "gpt-4o", false);
  plain.Api = "openai-responses";
  // Both this window and the image flag differ from the catalog's 128000 and true for gpt-4o, so
  // the checks show that the record's values win.
  plain.ContextWindow = 1000;
  plain.Images = false;
  c = NativeConfigFor(plain);
  // The User-Agent header seen on the first record is not added for this one.
  EXPECT_TRUE(c.Providers[0].Headers.empty());
  EXPECT_EQ(c.Providers[0].Models[0].API, "responses");
  EXPECT_EQ(c.Providers[0].Models[0].Window, 1000);
  EXPECT_EQ(c.Providers[0].Models[0].Images, false);
}

}  // namespace
}  // namespace pelmar::assistant
