/*
 * Checks the functions that change the assistant's settings by the status text they return and by
 * what the configuration then holds. Setters that deal with a model or provider id take the
 * registry, the others the configuration alone. Each test starts from the same small configuration
 * and its steps build on one another, so moving a call changes the ids, counts and lists expected
 * after it. The last test also looks at the file on disk and at saves that fail.
 */
#include "assistant/models/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "assistant/models/models_fixture.h"
#include "base/file.h"

namespace pelmar::assistant {
namespace {

// The gap between m1 and m3 shows which id a new model takes: the first free one, m2, not the one
// after the highest. m3 has no name, so messages call it by its model, m-x.
class Settings_ : public testing::ModelsTest {
 protected:
  void SetUp() override {
    ModelsTest::SetUp();
    Settings(R"({"providers":[{"id":"p1","name":"A","api":"openai-completions","base_url":"http://a","api_key":"k"}],
                "models":[{"id":"m1","name":"A","provider":"p1","model":"a-1"},
                          {"id":"m3","provider":"p1","model":"m-x"}]})");
  }
  std::string file() { return base::ReadFile(cfg->File()).value_or(""); }
};

// Folds a status into one string, so success and each exact error text are compared the same way.
std::string message(const base::Status& s) { return s.ok() ? "ok" : s.error().Message(); }

TEST_F(Settings_, SavingModels) {
  config::LLM m;
  m.Provider = "p1";
  m.Model = "b-2";
  // With a provider named, the save is expected to drop these four fields.
  m.Api = "anthropic-messages";
  m.BaseURL = "http://elsewhere";
  m.APIKey = "secret";
  m.APIKeyEnv = "KEY";
  auto saved = SaveModel(registry, m);
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(saved->ID, "m2");
  EXPECT_EQ(saved->Api, "");
  const config::LLM& stored = cfg->Current()->Models.back();
  EXPECT_EQ(stored.ID, "m2");
  EXPECT_EQ(stored.BaseURL, "");
  EXPECT_EQ(stored.APIKey, "");
  EXPECT_EQ(stored.APIKeyEnv, "");
  EXPECT_EQ(file().find("secret"), std::string::npos);
  EXPECT_EQ(file().find("elsewhere"), std::string::npos);

  // Replacing a model with itself keeps it; another with the same model is refused.
  config::LLM same = stored;
  same.Name = "B";
  EXPECT_TRUE(SaveModel(registry, same).ok());
  EXPECT_EQ(cfg->Current()->Models.back().Name, "B");

  struct Case {
    std::string id, provider, model, want;
  };
  // The quoted A in the first message is the provider's name; the model that already has b-2 is
  // called B by now. An engine id such as claude-code counts as no provider at all, and an unknown
  // id is refused instead of being added.
  const Case cases[] = {
      {"", "p1", "b-2", "\"A\" already has b-2"}, {"", "claude-code", "x", "Pick a provider first"},
      {"", "", "x", "Pick a provider first"},     {"lumbra:glm", "lumbra", "glm", "Platform models can't be edited"},
      {"m9", "p1", "z", "No such model: m9"},
  };
  for (const auto& c : cases) {
    config::LLM bad;
    bad.ID = c.id;
    bad.Provider = c.provider;
    bad.Model = c.model;
    auto got = SaveModel(registry, bad);
    ASSERT_FALSE(got.ok()) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  EXPECT_EQ(cfg->Current()->Models.size(), 3u);

  // A platform model configured by hand takes an m id.
  config::LLM own;
  own.Provider = "lumbra";
  own.Model = "glm";
  // 1, 2 and 3 are in use, so the first free number is 4.
  EXPECT_EQ(SaveModel(registry, own)->ID, "m4");
}

TEST_F(Settings_, DeletingAndChoosing) {
  EXPECT_EQ(message(SetActiveModel(registry, "m3")), "ok");
  EXPECT_EQ(cfg->Current()->Active, "m3");
  // A blank id is refused like an unknown one, so it is no way to clear the choice.
  EXPECT_EQ(message(SetActiveModel(registry, "")), "No such model: ");
  EXPECT_EQ(message(SetActiveModel(registry, "cli:codex")), "No such model: cli:codex");  // not installed

  EXPECT_EQ(message(DeleteProvider(registry, "p1")),
            "These models still use this provider: A, m-x. Delete or change them first");
  // The locale getter is set for the whole process, so English is put back right after the one
  // Chinese check; the messages compared below depend on it.
  i18n::SetLocale([] { return std::string("zh"); });
  EXPECT_EQ(message(DeleteProvider(registry, "p1")), "还有模型在用这个服务商：A、m-x。先删掉或改掉它们");
  i18n::SetLocale([] { return std::string("en"); });
  EXPECT_EQ(cfg->Current()->Providers.size(), 1u);

  EXPECT_EQ(message(DeleteModel(registry, "m3")), "ok");
  // Deleting the active model leaves the choice blank; it doesn't move on to m1.
  EXPECT_EQ(cfg->Current()->Active, "");
  EXPECT_EQ(message(DeleteModel(registry, "m3")), "No such model: m3");
  EXPECT_EQ(message(DeleteModel(registry, "m1")), "ok");
  EXPECT_EQ(message(DeleteProvider(registry, "p1")), "ok");
  EXPECT_EQ(message(DeleteProvider(registry, "p1")), "No such provider: p1");
}

TEST_F(Settings_, ProvidersAndSwitches) {
  config::Provider p;
  p.Name = "B";
  auto saved = SaveProvider(registry, p);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->ID, "p2");
  // With an id set, the save is an edit, so the id must exist and must not be built in.
  p.ID = "lumbra";
  EXPECT_EQ(SaveProvider(registry, p).error().Message(), "lumbra is a built-in provider and can't be edited");
  p.ID = "p7";
  EXPECT_EQ(SaveProvider(registry, p).error().Message(), "No such provider: p7");

  EXPECT_EQ(message(SetProviderEnabled(registry, "codex", false)), "ok");
  EXPECT_EQ(message(SetProviderEnabled(registry, "p1", false)), "ok");
  EXPECT_EQ(message(SetProviderEnabled(registry, "codex", false)), "ok");
  // Switching codex off twice doesn't list it twice, but moves it to the end: [codex], then
  // [codex, p1], then [p1, codex].
  EXPECT_EQ(cfg->Current()->DisabledProviders, (std::vector<std::string>{"p1", "codex"}));
  EXPECT_EQ(message(SetActiveModel(registry, "m1")), "No such model: m1");  // its provider is off
  EXPECT_EQ(message(SetProviderEnabled(registry, "p1", true)), "ok");
  EXPECT_EQ(cfg->Current()->DisabledProviders, (std::vector<std::string>{"codex"}));
  EXPECT_EQ(message(SetProviderEnabled(registry, "p9", false)), "No such provider: p9");

  // The switch and the model are saved together or not at all: the unknown id also keeps the
  // switch on.
  EXPECT_EQ(message(SetTitleSettings(registry, false, std::string("nope"))), "No such model: nope");
  EXPECT_TRUE(TitleSettings(*cfg).first);  // nothing changed
  EXPECT_EQ(message(SetTitleSettings(registry, false, std::string("m1"))), "ok");
  EXPECT_EQ(TitleSettings(*cfg), std::make_pair(false, std::string("m1")));
  EXPECT_EQ(message(SetBrowserModel(registry, "m9")), "No such model: m9");
  EXPECT_EQ(message(SetBrowserModel(registry, "m3")), "ok");
  EXPECT_EQ(BrowserModel(*cfg), "m3");
  EXPECT_EQ(message(SetBrowserDebug(*cfg, true)), "ok");
  EXPECT_TRUE(BrowserDebug(*cfg));
}

TEST_F(Settings_, LevelsAndLanguage) {
  const std::string levels = "Thinking level must be off / minimal / low / medium / high / xhigh / max";
  EXPECT_EQ(message(SetThinking(*cfg, "")), levels);
  EXPECT_EQ(message(SetThinking(*cfg, "huge")), levels);
  EXPECT_EQ(ThinkingLevel(*cfg), "medium");
  EXPECT_EQ(message(SetThinking(*cfg, "off")), "ok");
  EXPECT_EQ(ThinkingLevel(*cfg), "off");

  EXPECT_EQ(message(SetSmallThinking(*cfg, "title", "high")), "ok");
  EXPECT_EQ(SmallThinking(*cfg, "title"), "high");
  EXPECT_EQ(message(SetSmallThinking(*cfg, "browser", "off")), "ok");
  // off for a small task reads back as blank, while ThinkingLevel above returns the word itself.
  EXPECT_EQ(SmallThinking(*cfg, "browser"), "");
  EXPECT_EQ(message(SetSmallThinking(*cfg, "browser", "lots")), levels);

  EXPECT_EQ(message(SetLanguage(*cfg, "fr")), "Language must be auto / zh / en");
  EXPECT_EQ(message(SetLanguage(*cfg, "zh")), "ok");
  EXPECT_EQ(LanguagePref(*cfg), "zh");
  EXPECT_EQ(Locale(*cfg), "zh");
  EXPECT_EQ(message(SetLanguage(*cfg, "auto")), "ok");
  // auto is stored as blank, and the getters turn the blank back: one into the word, the other
  // into the system's locale.
  EXPECT_EQ(cfg->Current()->Language, "");
  EXPECT_EQ(LanguagePref(*cfg), "auto");
  EXPECT_EQ(Locale(*cfg), config::SystemLocale());

  ChatThinking chats;
  chats.Set("c1", "weird");
  EXPECT_EQ(chats.Get("c1"), "weird");
  chats.Set("c1", "");
  EXPECT_EQ(chats.Get("c1"), "");

  ModelSettings snap = ModelSettingsOf(registry);
  EXPECT_EQ(snap.Models.size(), 2u);
  EXPECT_EQ(snap.Providers.at(0).APIKey, "k");
  // No model was chosen in this test, so the snapshot reports the first one.
  EXPECT_EQ(snap.Active, "m1");
  EXPECT_EQ(snap.Thinking, "off");
}

// config.json is written with a two-space indent through a temporary file,
// and a failed save leaves the settings in force unchanged.
TEST_F(Settings_, SavingTheFile) {
  ASSERT_EQ(message(SetThinking(*cfg, "high")), "ok");
  std::string before = file();
  EXPECT_EQ(before.rfind("{\n  \"providers\": [\n    {\n      \"id\": \"p1\"", 0), 0u) << before;
  // The old file is replaced, not written over.
  std::string kept = dir / "kept.json";
  // The hard link keeps the old file's data reachable under a second name. A write into the same
  // file would show through kept.json; a new file renamed over config.json leaves it as it was.
  ASSERT_EQ(::link(cfg->File().c_str(), kept.c_str()), 0);
  ASSERT_EQ(message(SetThinking(*cfg, "low")), "ok");
  EXPECT_EQ(base::ReadFile(kept).value_or(""), before);
  EXPECT_NE(file(), before);
  struct stat st {};
  ASSERT_EQ(::stat(cfg->File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A data folder that cannot take the file: the error is returned and the
  // change is not in effect.
  dir.Write("not-a-folder", "x");
  // A regular file stands where the folder should be, so no file can be created below it, whatever
  // the user's rights, root included.
  cfg->Dir = dir / "not-a-folder";
  base::Status failed = SetThinking(*cfg, "max");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(ThinkingLevel(*cfg), "low");
  config::LLM m;
  m.Provider = "p1";
  m.Model = "new";
  EXPECT_FALSE(SaveModel(registry, m).ok());
  EXPECT_EQ(cfg->Current()->Models.size(), 2u);
  EXPECT_FALSE(DeleteModel(registry, "m1").ok());
  EXPECT_EQ(cfg->Current()->Models.size(), 2u);
}

}  // namespace
}  // namespace pelmar::assistant
