/*
 * Checks how the configuration record is built from environment variables, the edition file, the
 * port file and config.json, and how it is saved, migrated and shared between threads. The fixture
 * prepares variables and a temporary data folder, the tests write input files there and call Load,
 * then they compare the record or the text that Save produces. Settings are read through
 * Current(), which hands out a snapshot that Set, Update and Tweak replace. Environment, brand and
 * message locale belong to the whole process, so they have to be in place before Load and are
 * reset around each fixture test. The plain tests build Settings and LLM values directly and need
 * no data folder.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "brand/brand.h"
#include "config/test_env.h"
#include "i18n/i18n.h"

namespace pelmar::config {
namespace {
namespace fs = std::filesystem;
using testenv::ScopedEnv;
using testenv::TempDir;
using testenv::Tweak;
using testenv::WriteFile;

// A data folder of its own, no edition and no start-up settings.
class ConfigTest : public ::testing::Test {
 protected:
  // Clears both variable prefixes, because a value from the developer's own shell under either one
  // would change what Load returns. The brand reset comes last, once the variables have their test
  // values.
  void SetUp() override {
    for (const char* name :
         {"EDITION", "MODE", "DATABASE_URL", "DATABASE_POOL_SIZE", "PUBLIC_URL", "TLS_PORT", "HOST", "PORT", "DIR"}) {
      env_.Set(std::string("PELMAR_") + name, std::nullopt);
      env_.Set(std::string("VELMONT_") + name, std::nullopt);
    }
    env_.Set("DATABASE_URL", std::nullopt);
    // Has to follow the loop, which also clears PELMAR_DIR. Without it Load would fall back to
    // .pelmar under HOME and touch the real data folder of whoever runs the tests.
    env_.Set("PELMAR_DIR", data_.str());
    brand::ResetForTest();
  }
  // Runs before the fixture's members are destroyed. Load installs a message locale tied to the
  // loaded record, so that is dropped here along with the edition, and the next test starts
  // without either.
  void TearDown() override {
    i18n::SetLocale(nullptr);
    brand::ResetForTest();
  }
  // Uses an edition with this edition.json.
  void useEdition(const std::string& json) {
    // The file must exist and the variable must point to its folder before the brand is reset,
    // since SetUp already reset it with no edition present.
    WriteFile(edition_.path() / "edition.json", json);
    env_.Set("PELMAR_EDITION", edition_.str());
    brand::ResetForTest();
  }
  // A failed load marks the test as failed but still returns a default record, so callers can
  // dereference the result without a check of their own.
  std::shared_ptr<Config> load() {
    auto c = Load();
    // The streamed part is evaluated just when the expectation fails, so error() is not called on
    // a successful result.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : std::make_shared<Config>();
  }
  // A file that cannot be read gives empty text instead of a failure, so callers first assert that
  // the save succeeded.
  std::string readConfig() {
    auto t = base::ReadFile(data_.path() / "config.json");
    return t.ok() ? *t : "";
  }

  // Members are destroyed in reverse order, so the environment guard goes first, while the folders
  // its variables name still exist.
  TempDir data_, edition_;
  ScopedEnv env_;
};

// With no folder variable the data folder is derived from HOME, which is why HOME is pointed at
// the temporary folder first. Load itself creates .pelmar there.
TEST_F(ConfigTest, DefaultsWithoutSettingsOrEdition) {
  ScopedEnv home("HOME", data_.str());
  env_.Set("PELMAR_DIR", std::nullopt);
  brand::ResetForTest();
  auto c = load();
  EXPECT_EQ(c->Host, "127.0.0.1");
  EXPECT_EQ(c->Port, 7799);
  EXPECT_FALSE(c->PortFixed);
  EXPECT_EQ(c->Dir, data_.str(".pelmar"));
  EXPECT_FALSE(c->Server);
  EXPECT_TRUE(c->Current()->Models.empty());
  EXPECT_EQ(c->Current()->LanguagePref(), "auto");
  EXPECT_EQ(c->Current()->ThinkingLevel(), "medium");
  EXPECT_TRUE(c->Current()->AutoTitleOn());
  struct stat st;
  ASSERT_EQ(::stat(c->Dir.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The folder is created for its
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// From weakest to strongest the sources are edition, port file, PELMAR_PORT and config.json.
// PortFixed records that the variable was given, not that it won: with 9100 in the variable and
// 9000 in config.json the port is 9000 and PortFixed is still true. A port file is trimmed, and a
// value such as 0, 70000 or 80a is skipped in favour of the edition's 8100, whereas the variable
// accepts 70000.
TEST_F(ConfigTest, PortPrecedence) {
  struct Case {
    const char* name;
    std::optional<std::string> portEnv;  // PELMAR_PORT
    std::optional<std::string> portFile;
    std::optional<std::string> configJSON;
    int want;
    bool fixed;
  } cases[] = {
      {"edition port", std::nullopt, std::nullopt, std::nullopt, 8100, false},
      {"port file", std::nullopt, " 8123 \n", std::nullopt, 8123, false},
      {"port file 0 ignored", std::nullopt, "0", std::nullopt, 8100, false},
      {"port file 70000 ignored", std::nullopt, "70000", std::nullopt, 8100, false},
      {"port file text ignored", std::nullopt, "80a", std::nullopt, 8100, false},
      {"setting over port file", "9100", "8123", std::nullopt, 9100, true},
      {"setting without range", "70000", std::nullopt, std::nullopt, 70000, true},
      {"config.json over everything", "9100", "8123", R"({"port": 9000})", 9000, true},
      {"config.json over port file", std::nullopt, "8123", R"({"PORT": 9001})", 9001, false},
  };
  useEdition(R"({"port": 8100})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Each row must see just the files it names, so those of the previous row go first. The
    // error_code overload reports a problem instead of throwing.
    fs::remove(data_.path() / "port", ec);
    fs::remove(data_.path() / "config.json", ec);
    // An absent value unsets the variable for this round, so a row without one really tests the
    // weaker sources.
    ScopedEnv port("PELMAR_PORT", c.portEnv);
    if (c.portFile) WriteFile(data_.path() / "port", *c.portFile);
    if (c.configJSON) WriteFile(data_.path() / "config.json", *c.configJSON);
    auto cfg = load();
    EXPECT_EQ(cfg->Port, c.want);
    EXPECT_EQ(cfg->PortFixed, c.fixed);
  }
}

TEST_F(ConfigTest, PortSettingThatIsNotANumberNamesTheVariable) {
  // The expected texts are the English ones, so the message language is fixed before the first
  // failing load.
  i18n::SetLocale([] { return "en"; });
  // The PELMAR_ name is looked up first, and a bad value there is an error even when VELMONT_PORT
  // holds a usable 9000. Unlike the port file, a variable is not trimmed, so "80 " with its
  // trailing space is refused.
  struct Case {
    std::optional<std::string> pelmar, velmont;
    std::string want;
  } cases[] = {
      {"x", std::nullopt, "PELMAR_PORT=\"x\" is not a port number"},
      {"x", "9000", "PELMAR_PORT=\"x\" is not a port number"},
      {std::nullopt, "x", "VELMONT_PORT=\"x\" is not a port number"},
      {"80 ", std::nullopt, "PELMAR_PORT=\"80 \" is not a port number"},
  };
  for (const auto& c : cases) {
    ScopedEnv p("PELMAR_PORT", c.pelmar), v("VELMONT_PORT", c.velmont);
    auto r = Load();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
  }
  ScopedEnv v("VELMONT_PORT", "9000");
  EXPECT_EQ(load()->Port, 9000);
}

// An unusable value fails the whole load instead of being clamped or replaced by the default of
// 1024. "1e3" is refused because the value must be a plain integer, and 99999999999 is beyond both
// the limit and a 32-bit integer.
TEST_F(ConfigTest, ConnectionCapSetting) {
  i18n::SetLocale([] { return "en"; });
  EXPECT_EQ(load()->MaxConnections, 1024);
  {
    ScopedEnv m("PELMAR_MAX_CONNECTIONS", "20000");
    EXPECT_EQ(load()->MaxConnections, 20000);
  }
  for (const char* bad : {"0", "-5", "many", "1e3", "99999999999"}) {
    ScopedEnv m("PELMAR_MAX_CONNECTIONS", bad);
    auto r = Load();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(),
              base::Format("PELMAR_MAX_CONNECTIONS=%q is not a connection count from 1 to 1000000", bad));
  }
}

// Zero is the result when the variable is absent, but it may not be written explicitly: "0" is
// refused like any other value outside 1 to 1024.
TEST_F(ConfigTest, FunctionWorkersSetting) {
  i18n::SetLocale([] { return "en"; });
  EXPECT_EQ(load()->FunctionWorkers, 0);  // chosen by the engine from cores and memory
  {
    ScopedEnv m("PELMAR_FUNCTION_WORKERS", "3");
    EXPECT_EQ(load()->FunctionWorkers, 3);
  }
  for (const char* bad : {"0", "-1", "lots", "5000"}) {
    ScopedEnv m("PELMAR_FUNCTION_WORKERS", bad);
    auto r = Load();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(),
              base::Format("PELMAR_FUNCTION_WORKERS=%q is not a process count from 1 to 1024", bad));
  }
}

// The same rule as for the connection cap with a smaller ceiling: 5000 is a valid number but lies
// above 1000, so the load fails instead of using a pool of 1000.
TEST_F(ConfigTest, DatabasePoolSizeSetting) {
  i18n::SetLocale([] { return "en"; });
  EXPECT_EQ(load()->DatabasePoolSize, 10);
  {
    ScopedEnv m("PELMAR_DATABASE_POOL_SIZE", "40");
    EXPECT_EQ(load()->DatabasePoolSize, 40);
  }
  for (const char* bad : {"0", "-1", "ten", "5000"}) {
    ScopedEnv m("PELMAR_DATABASE_POOL_SIZE", bad);
    auto r = Load();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(),
              base::Format("PELMAR_DATABASE_POOL_SIZE=%q is not a connection count from 1 to 1000", bad));
  }
}

TEST_F(ConfigTest, DeploymentSettings) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string host;
    bool server;
    int tls;
    std::string db, pub;
  } cases[] = {
      {"single computer ignores TLS_PORT", {{"PELMAR_TLS_PORT", "8443"}}, "127.0.0.1", false, 0, "", ""},
      {"server", {{"PELMAR_MODE", "server"}, {"VELMONT_TLS_PORT", "8443"}}, "0.0.0.0", true, 8443, "", ""},
      {"server, bad TLS port", {{"PELMAR_MODE", "server"}, {"PELMAR_TLS_PORT", "-1"}}, "0.0.0.0", true, 0, "", ""},
      {"server, host setting", {{"PELMAR_MODE", "server"}, {"PELMAR_HOST", "10.0.0.2"}}, "10.0.0.2", true, 0, "", ""},
      {"mode must match exactly", {{"PELMAR_MODE", "Server"}}, "127.0.0.1", false, 0, "", ""},
      {"addresses",
       {{"DATABASE_URL", "postgres://plain"}, {"PELMAR_PUBLIC_URL", "https://team.example//"}},
       "127.0.0.1",
       false,
       0,
       "postgres://plain",
       "https://team.example"},
      {"database setting first",
       {{"DATABASE_URL", "postgres://plain"}, {"VELMONT_DATABASE_URL", "postgres://set"}},
       "127.0.0.1",
       false,
       0,
       "postgres://set",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh guard for each row keeps the mode or host of one row from reaching the next.
    ScopedEnv env;
    for (const auto& [k, v] : c.env) env.Set(k, v);
    auto cfg = load();
    EXPECT_EQ(cfg->Host, c.host);
    EXPECT_EQ(cfg->Server, c.server);
    EXPECT_EQ(cfg->TLSPort, c.tls);
    EXPECT_EQ(cfg->DatabaseURL, c.db);
    EXPECT_EQ(cfg->PublicURL, c.pub);
  }
}

// Member names match in any letter case and unknown members are skipped, nested ones included.
// Members that belong to the environment, such as server and PortFixed, have no effect when they
// appear in the file.
TEST_F(ConfigTest, ConfigJSONDecoding) {
  WriteFile(data_.path() / "config.json", R"({
    "HOST": "192.168.1.5", "dir": "/elsewhere", "Thinking": "high", "ACTIVE_MODEL": "m2",
    "auto_title": false, "unknown": {"deep": [1, 2]}, "server": true, "PortFixed": true,
    "models": [{"id": "m2", "provider": "lumbra", "model": "x", "IMAGES": false, "pricing": {"input": 1}}],
    "lumbra_custom": {"h.example": "Mine"}})");
  auto c = load();
  EXPECT_EQ(c->Host, "192.168.1.5");
  // The file was found through PELMAR_DIR, yet its own "dir" member then replaces the folder in
  // the loaded record.
  EXPECT_EQ(c->Dir, "/elsewhere");
  EXPECT_FALSE(c->Server);
  EXPECT_FALSE(c->PortFixed);
  EXPECT_EQ(c->Current()->ThinkingLevel(), "high");
  EXPECT_EQ(c->Current()->Active, "m2");
  EXPECT_FALSE(c->Current()->AutoTitleOn());
  // A fatal assertion, because the following lines index the first model.
  ASSERT_EQ(c->Current()->Models.size(), 1u);
  EXPECT_FALSE(c->Current()->Models[0].Vision());
  EXPECT_FALSE(c->Current()->Models[0].Pricing);  // never stored
  EXPECT_EQ(c->Current()->LumbraCustom.at("h.example"), "Mine");
}

// An empty file and a bare null count as no settings, while a wrong top-level type or a wrong
// member type fails the load. The message starts with the file's path, so the user knows which
// file to edit.
TEST_F(ConfigTest, UnreadableOrUndecodableConfigFailsLoad) {
  std::string file = data_.str("config.json");
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"", true},    {"{", false}, {"[]", false}, {R"({"port": "80"})", false}, {R"({"models": {}})", false},
               {"null", true}};
  for (const auto& c : cases) {
    WriteFile(file, c.text);
    auto r = Load();
    EXPECT_EQ(r.ok(), c.ok) << c.text;
    if (!r.ok()) {
      // Searching backwards from position 0 can match just at the start, which makes this a prefix
      // test.
      EXPECT_EQ(r.error().Message().rfind(file + ": ", 0), 0u) << r.error().Message();
    }
  }
  // A syntax error names where it is, as an editor shows it.
  WriteFile(file, "{\n  \"language\": \"en\",\n  \"port\": 80\n  \"backend\": \"demo\"\n}\n");
  auto r = Load();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Message().ends_with("(line 4, column 3)")) << r.error().Message();
  // A directory under the file's name exists but cannot be read as a file. That must fail, whereas
  // a missing config.json simply gives the defaults. The file has to be removed before the
  // directory can take its name.
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_FALSE(Load().ok());
}

// Narrowing must not happen silently: 4294975095 is 2^32 + 7799, so cut to 32 bits it would pass
// as the normal port 7799, and -2147483649 is one below the smallest int32. The message gives the
// path down to the array element, as in models[1]. A number too large for a double is refused even
// inside pricing, which is not kept.
TEST_F(ConfigTest, NumbersOutOfRangeAreRefusedWithTheirMember) {
  const std::string file = data_.str("config.json");
  struct Case {
    const char* text;
    const char* want;  // the end of the error text
  } cases[] = {
      {R"({"port": 4294975095})", "json: cannot unmarshal number 4294975095 into field port of type int32"},
      {R"({"port": -2147483649})", "json: cannot unmarshal number -2147483649 into field port of type int32"},
      {R"({"models": [{"id": "m"}, {"context_window": 3000000000}]})",
       "json: cannot unmarshal number 3000000000 into field models[1].context_window of type int32"},
      {R"({"models": [{"pricing": {"input": 1e999}}]})", "json: a number is out of range (too large for a double)"},
  };
  for (const auto& c : cases) {
    WriteFile(file, c.text);
    auto r = Load();
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), file + ": " + c.want) << c.text;
  }
}

// A regular file sits where a parent folder would be needed, so creating the data folder has to
// fail.
TEST_F(ConfigTest, DataFolderThatCannotBeMadeFailsLoad) {
  WriteFile(data_.path() / "file", "x");
  env_.Set("PELMAR_DIR", data_.str("file/data"));
  EXPECT_FALSE(Load().ok());
}

// The old "llm" object is split in two: address and key settings go to a new provider p1, named
// after the host of its address, and the model m1 refers to that provider and becomes the active
// one.
TEST_F(ConfigTest, OlderSingleModelBecomesAModelAndAProvider) {
  WriteFile(data_.path() / "config.json",
            R"({"llm": {"model": "m", "api": "a", "base_url": "https://H/v1", "api_key_env": "K"}})");
  auto c = load();
  ASSERT_EQ(c->Current()->Providers.size(), 1u);
  const Provider& p = c->Current()->Providers[0];
  EXPECT_EQ(p.ID, "p1");
  EXPECT_EQ(p.Name, "H");
  EXPECT_EQ(p.Api, "a");
  EXPECT_EQ(p.BaseURL, "https://H/v1");
  EXPECT_EQ(p.APIKeyEnv, "K");
  ASSERT_EQ(c->Current()->Models.size(), 1u);
  const LLM& m = c->Current()->Models[0];
  EXPECT_EQ(m.ID, "m1");
  EXPECT_EQ(m.Provider, "p1");
  EXPECT_EQ(m.Model, "m");
  EXPECT_TRUE(m.Reasoning);
  // The joined text is empty just when all four parts are, which shows that the connection
  // settings were moved and not copied.
  EXPECT_EQ(m.Api + m.BaseURL + m.APIKey + m.APIKeyEnv, "");
  EXPECT_EQ(c->Current()->Active, "m1");
  EXPECT_TRUE(c->Current()->LLM.Model.empty());
  // The conversion happens in memory during the load. Saving makes it permanent: the old object is
  // gone from the file, so a later load has nothing left to convert.
  ASSERT_TRUE(c->Save().ok());
  std::string saved = readConfig();
  EXPECT_EQ(saved.find("\"llm\""), std::string::npos);
  EXPECT_NE(saved.find("\"active_model\": \"m1\""), std::string::npos);
}

// Once a models list exists the old object is discarded and not merged, and it does not choose an
// active model either.
TEST_F(ConfigTest, OlderSingleModelIgnoredWhenModelsExist) {
  WriteFile(data_.path() / "config.json",
            R"({"llm": {"model": "old"}, "models": [{"id": "a", "provider": "codex", "model": "gpt"}]})");
  auto c = load();
  ASSERT_EQ(c->Current()->Models.size(), 1u);
  EXPECT_EQ(c->Current()->Models[0].Model, "gpt");
  EXPECT_TRUE(c->Current()->Active.empty());
  EXPECT_TRUE(c->Current()->LLM.Model.empty());
}

// A model with its own address and no provider is attached to a provider with the same settings,
// or a new one is made. Model a matches p1 and px alike and gets px, the later one. Model b
// creates p3, which c shares, and d creates p4, so two providers become four. Model e already
// names a provider and keeps its own address; f has no address and stays as it is.
TEST_F(ConfigTest, InlineProviderSettingsShareProviders) {
  WriteFile(data_.path() / "config.json", R"({
    "providers": [{"id": "p1", "name": "One", "api": "openai", "base_url": "https://one.example/v1", "api_key": "k1"},
                  {"id": "px", "name": "Dup", "api": "openai", "base_url": "https://one.example/v1", "api_key": "k1"}],
    "models": [
      {"id": "a", "model": "ma", "api": "openai", "base_url": "https://one.example/v1", "api_key": "k1"},
      {"id": "b", "model": "mb", "api": "anthropic", "base_url": "http://user@two.example:8080/x", "api_key": "k2"},
      {"id": "c", "model": "mc", "api": "anthropic", "base_url": "http://user@two.example:8080/x", "api_key": "k2"},
      {"id": "d", "model": "md", "api": "anthropic", "base_url": "two.example/v1"},
      {"id": "e", "model": "me", "provider": "p1", "base_url": "https://kept.example"},
      {"id": "f", "model": "mf", "api": "openai"}]})");
  auto c = load();
  ASSERT_EQ(c->Current()->Providers.size(), 4u);
  EXPECT_EQ(c->Current()->Providers[2].ID, "p3");
  // The name is the host with its port. The user part before the @ is left out.
  EXPECT_EQ(c->Current()->Providers[2].Name, "two.example:8080");
  EXPECT_EQ(c->Current()->Providers[2].APIKey, "k2");
  EXPECT_EQ(c->Current()->Providers[3].ID, "p4");
  EXPECT_EQ(c->Current()->Providers[3].Name, "two.example/v1");  // no host: the whole address
  struct Want {
    const char* provider;
    const char* baseURL;
  } want[] = {{"px", ""}, {"p3", ""}, {"p3", ""}, {"p4", ""}, {"p1", "https://kept.example"}, {"", ""}};
  ASSERT_EQ(c->Current()->Models.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(c->Current()->Models[i].Provider, want[i].provider) << i;
    EXPECT_EQ(c->Current()->Models[i].BaseURL, want[i].baseURL) << i;
  }
  EXPECT_EQ(c->Current()->Models[5].Api, "openai");  // no address: left inline
}

// The old single link goes to the front of the list unless its address is already there, in which
// case the list keeps one entry. A link with a token but no address is dropped.
TEST_F(ConfigTest, OlderNodeLinkMovesInFront) {
  struct Case {
    const char* json;
    std::vector<std::string> urls;
  } cases[] = {
      {R"({"node": {"url": "https://a", "token": "t"}, "nodes": [{"url": "https://b"}]})", {"https://a", "https://b"}},
      {R"({"node": {"url": "https://b"}, "nodes": [{"url": "https://b"}]})", {"https://b"}},
      {R"({"node": {"token": "t"}})", {}},
  };
  for (const auto& c : cases) {
    WriteFile(data_.path() / "config.json", c.json);
    auto cfg = load();
    std::vector<std::string> urls;
    for (const auto& n : cfg->Current()->Nodes) urls.push_back(n.URL);
    EXPECT_EQ(urls, c.urls) << c.json;
    EXPECT_TRUE(cfg->Current()->Node.URL.empty() && cfg->Current()->Node.Token.empty());
    ASSERT_TRUE(cfg->Save().ok());
    // The closing quote in the search text matters: without it "nodes" would match too.
    EXPECT_EQ(readConfig().find("\"node\""), std::string::npos);
  }
}

// Fills nearly every setting so that the expected text fixes member names, order and which values
// are left out. Changing any of these changes the files users already have.
TEST_F(ConfigTest, SaveWritesKeysInOrderAndRoundTrips) {
  auto c = load();
  // Host, port and public address live in the record, not in Settings, and Save does not write
  // them. The reload further down therefore gives the defaults again.
  c->Host = "10.1.1.1";
  c->Port = 8200;
  c->PublicURL = "https://never.example";
  Settings st;
  st.Providers = {{"p1", "One", "openai", "https://one/v1", "sk-1", ""},
                  {"p2", "Two", "anthropic", "https://two", "", "TWO_KEY"}};
  LLM m;
  m.ID = "m1";
  m.Name = "Mine";
  m.Provider = "p1";
  m.Model = "gpt";
  m.ContextWindow = 128000;
  // An unset value means that images are accepted, so an explicit false has to be written. The
  // same goes for auto_title below, while the second model leaves such members out.
  m.Images = false;
  m.Reasoning = true;
  m.ThinkingLevels = {{"high", "h"}, {"low", "l"}};
  // Pricing and web search are set here and missing from the expected text: they are not stored in
  // the file.
  m.Pricing = Pricing{1, 0.5, 2};
  m.WebSearch = true;
  LLM bare;
  bare.ID = "m2";
  bare.Model = "claude";
  bare.Provider = "claude-code";
  st.Models = {m, bare};
  st.Active = "m1";
  st.Thinking = "low";
  st.AutoTitle = false;
  st.TitleModel = "tm";
  st.BrowserModel = "bm";
  st.TitleThinking = "off";
  st.BrowserThinking = "max";
  st.BrowserDebug = true;
  st.DisabledProviders = {"codex"};
  st.Backend = "proj";
  st.Language = "en";
  st.Lumbra = "lumbra.example";
  st.RemoteCalls = true;
  st.RemoteTunnel = true;
  st.Offline = true;
  st.TemplateSources = {"https://git.example/t.git"};
  st.RenderCDN = "https://cdn.example";
  // The second link has an empty token and is not enabled, and both members are omitted. The
  // storage block differs: its empty region is written out.
  st.Nodes = {{"https://team", "tok", true}, {"https://other", "", false}};
  st.LumbraCustom = {{"self.example", "Self"}};
  st.Storage = StorageConfig{{"https://s3.example", "", "bkt", "team/", "AK", "SECRET", true}};
  c->Set(st);
  ASSERT_TRUE(c->Save().ok());

  // Compared as whole text, so indentation and the final newline count as well. Top-level members
  // keep a fixed order and are not sorted by name.
  EXPECT_EQ(readConfig(), R"({
  "providers": [
    {
      "id": "p1",
      "name": "One",
      "api": "openai",
      "base_url": "https://one/v1",
      "api_key": "sk-1"
    },
    {
      "id": "p2",
      "name": "Two",
      "api": "anthropic",
      "base_url": "https://two",
      "api_key_env": "TWO_KEY"
    }
  ],
  "models": [
    {
      "id": "m1",
      "name": "Mine",
      "provider": "p1",
      "model": "gpt",
      "context_window": 128000,
      "images": false,
      "reasoning": true,
      "thinking_levels": {
        "high": "h",
        "low": "l"
      }
    },
    {
      "id": "m2",
      "provider": "claude-code",
      "model": "claude"
    }
  ],
  "active_model": "m1",
  "thinking": "low",
  "auto_title": false,
  "title_model": "tm",
  "browser_model": "bm",
  "title_thinking": "off",
  "browser_thinking": "max",
  "browser_debug": true,
  "disabled_providers": [
    "codex"
  ],
  "backend": "proj",
  "language": "en",
  "lumbra": "lumbra.example",
  "remote_calls": true,
  "remote_tunnel": true,
  "offline_mode": true,
  "template_sources": [
    "https://git.example/t.git"
  ],
  "render_cdn": "https://cdn.example",
  "nodes": [
    {
      "url": "https://team",
      "token": "tok",
      "enabled": true
    },
    {
      "url": "https://other"
    }
  ],
  "lumbra_custom": {
    "self.example": "Self"
  },
  "storage": {
    "s3": {
      "endpoint": "https://s3.example",
      "region": "",
      "bucket": "bkt",
      "prefix": "team/",
      "access_key": "AK",
      "secret_key": "SECRET",
      "path_style": true
    }
  }
}
)");
  // The file holds API keys and the storage secret, so its mode allows reading and writing by the
  // owner alone.
  struct stat info;
  ASSERT_EQ(::stat(c->File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Saving what was loaded writes the same file again.
  auto back = load();
  EXPECT_EQ(back->Host, "127.0.0.1");
  EXPECT_EQ(back->Port, 7799);
  EXPECT_TRUE(back->PublicURL.empty());
  ASSERT_TRUE(back->Current()->Storage);
  EXPECT_EQ(back->Current()->Storage->S3.SecretKey, "SECRET");
  EXPECT_TRUE(back->Current()->Storage->S3.PathStyle);
  // Taken before the second save, which overwrites the file it is compared with.
  std::string first = readConfig();
  ASSERT_TRUE(back->Save().ok());
  EXPECT_EQ(readConfig(), first);
}

// The two lists are written even when empty, as null. Members still at their default are omitted.
TEST_F(ConfigTest, EmptySettingsSaveOnlyTheLists) {
  auto c = load();
  ASSERT_TRUE(c->Save().ok());
  EXPECT_EQ(readConfig(), "{\n  \"providers\": null,\n  \"models\": null\n}\n");
}

// Update has to run the change, then write the file, then publish, in that order. Publishing
// earlier would leave readers with settings that the file does not hold.
TEST_F(ConfigTest, FailedSaveKeepsThePreviousFileAndTheSettingsInForce) {
  auto c = load();
  // Builds a change for Update. The id is captured by value because the returned function outlives
  // the argument.
  auto active = [](std::string id) {
    return [id](Settings& s) -> base::Status {
      s.Active = id;
      return {};
    };
  };
  ASSERT_TRUE(c->Update(active("one")).ok());
  std::string before = readConfig();
  // A change that fails writes and publishes nothing.
  EXPECT_FALSE(c->Update([](Settings& s) -> base::Status {
                  // The setting is altered before the error is returned, so the check below passes
                  // just if the change works on a private copy and not on the published settings.
                  s.Active = "half";
                  return base::Invalid("refused");
                }).ok());
  EXPECT_EQ(c->Current()->Active, "one");
  // A save that fails publishes nothing either.
  c->Dir = data_.str("missing/folder");
  EXPECT_FALSE(c->Update(active("two")).ok());
  EXPECT_EQ(readConfig(), before);
  EXPECT_EQ(c->Current()->Active, "one");
}

// Readers on many threads while one writer changes the language and the
// storage settings: every snapshot is whole (language and store change
// together here), and the installed message language follows. Run under
// ThreadSanitizer (build option PELMAR_TSAN) to check the publication.
TEST_F(ConfigTest, ManyReadersOneWriter) {
  auto c = load();
  // Shared with the reader threads, hence atomic. Mismatches are counted here and checked after
  // the join, which keeps assertions out of the reader threads.
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; i++)
    readers.emplace_back([&] {
      while (!stop) {
        // Both fields are read from one held snapshot. Calling Current() once per field could mix
        // two versions and report a mismatch that never existed.
        std::shared_ptr<const Settings> s = c->Current();
        const bool en = s->Language == "en";
        const bool enStore = s->Storage && s->Storage->S3.Bucket == "en-bucket";
        // The language is empty until the first update, and that state has no store to compare
        // with. After it, "en" must come with en-bucket and "zh" without it.
        if (!s->Language.empty() && en != enStore) torn++;
        (void)c->Locale();
        (void)ToJSON(*s);
        (void)i18n::T("中文", "English");
        reads++;
      }
    });
  // The loop ends on i = 199, an odd number, so the final language is "zh". The checks after the
  // join rely on that.
  for (int i = 0; i < 200; i++) {
    const bool en = i % 2 == 0;
    ASSERT_TRUE(
        c->Update([&](Settings& s) -> base::Status {
           s.Language = en ? "en" : "zh";
           s.Storage = StorageConfig{{"https://s3.example", "", en ? "en-bucket" : "zh-bucket", "", "AK", "", false}};
           return {};
         }).ok());
  }
  // Every reader has read at least once after the last change.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const int seen = reads.load();
  while (reads.load() < seen + 8 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Readers loop until they see this flag, so it must be set before joining them.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(c->Current()->Language, "zh");
  EXPECT_EQ(i18n::T("中文", "English"), "中文");
  EXPECT_NE(readConfig().find("\"zh-bucket\""), std::string::npos);
}

// Each thread keeps the settings it read last: a change made on another
// thread is seen by its next read, and two records never answer for each
// other.
TEST_F(ConfigTest, AChangeIsSeenByTheNextReadOnEveryThread) {
  auto c = load();
  auto language = [](std::string v) {
    return [v](Settings& s) -> base::Status {
      s.Language = v;
      return {};
    };
  };
  ASSERT_TRUE(c->Update(language("en")).ok());
  EXPECT_EQ(c->Current()->Language, "en");
  // Joining at once means the update is complete before the next read, so a stale "en" on this
  // thread could come just from the settings it kept from its previous read.
  std::thread([&] { ASSERT_TRUE(c->Update(language("zh")).ok()); }).join();
  EXPECT_EQ(c->Current()->Language, "zh");

  // Copying a record carries its settings along, but from then on each is changed separately: Set
  // on the copy must leave the original at "zh".
  Config copy(*c);
  EXPECT_EQ(copy.Current()->Language, "zh");
  Settings other = *copy.Current();
  other.Language = "en";
  copy.Set(other);
  // Alternating twice makes this thread return to each record after reading the other, which would
  // expose kept settings that do not tell the records apart.
  for (int i = 0; i < 2; i++) {
    EXPECT_EQ(c->Current()->Language, "zh");
    EXPECT_EQ(copy.Current()->Language, "en");
  }
  // A new thread has kept nothing yet. Reading both records there must give "zh" followed by "en".
  std::string onOther;
  std::thread([&] { onOther = c->Current()->Language + copy.Current()->Language; }).join();
  EXPECT_EQ(onOther, "zhen");
}

// No locale is set by hand: loading a record is enough to make messages follow its language, and
// they keep following later changes to it.
TEST_F(ConfigTest, MessagesFollowTheLanguageSetting) {
  WriteFile(data_.path() / "config.json", R"({"language": "en"})");
  auto c = load();
  EXPECT_EQ(c->Current()->LanguagePref(), "en");
  EXPECT_EQ(i18n::T("中文", "English"), "English");
  // New keeps both texts and picks one when Message() is called, so its language can still change.
  // Errorf formats at once and keeps the result.
  base::Error made = i18n::New("坏了", "broken");
  base::Error fixedNow = i18n::Errorf("坏了 %d", "broken %d", 1);
  Tweak(*c, [](Settings& s) { s.Language = "zh"; });
  EXPECT_EQ(i18n::T("中文", "English"), "中文");
  EXPECT_EQ(made.Message(), "坏了");
  EXPECT_EQ(fixedNow.Message(), "broken 1");  // kept the language of its making
  // A language without support is treated as "auto", which takes the system's locale.
  Tweak(*c, [](Settings& s) { s.Language = "fr"; });
  EXPECT_EQ(c->Current()->LanguagePref(), "auto");
  EXPECT_EQ(c->Locale(), SystemLocale());
  // The last record loaded is the one messages follow.
  WriteFile(data_.path() / "config.json", R"({"language": "zh"})");
  auto second = load();
  // Changes the first record after a second one was loaded. Messages now belong to the second, so
  // they stay Chinese.
  Tweak(*c, [](Settings& s) { s.Language = "en"; });
  EXPECT_EQ(i18n::T("中文", "English"), "中文");
}

TEST(SmallRules, ModelsThinkingAndAddresses) {
  // A level must match exactly. Another letter case, a leading space or an empty value gives
  // "medium" and no error.
  struct Thinking {
    const char* in;
    const char* want;
  } thinking[] = {{"off", "off"},     {"minimal", "minimal"}, {"xhigh", "xhigh"}, {"max", "max"},
                  {"HIGH", "medium"}, {"", "medium"},         {" low", "medium"}};
  for (const auto& t : thinking) {
    Settings c;
    c.Thinking = t.in;
    EXPECT_EQ(c.ThinkingLevel(), t.want) << t.in;
  }
  struct Addr {
    const char* host;
    int port;
    const char* local;
  } addrs[] = {{"0.0.0.0", 7799, "127.0.0.1:7799"},
               {"::", 80, "127.0.0.1:80"},
               {"", 1, "127.0.0.1:1"},
               {"192.168.0.2", 7799, "192.168.0.2:7799"},
               {"localhost", 8, "localhost:8"}};
  for (const auto& a : addrs) {
    Config c;
    c.Host = a.host;
    c.Port = a.port;
    EXPECT_EQ(c.LocalAddr(), a.local) << a.host;
    EXPECT_EQ(c.Addr(), std::string(a.host) + ":" + std::to_string(a.port));
  }
  // Covers the fallbacks of a model with nothing but its identifier, then the same methods with
  // explicit values that must win.
  LLM m;
  m.Model = "gpt";
  EXPECT_EQ(m.Window(), 512000);
  EXPECT_TRUE(m.Vision());
  EXPECT_EQ(m.Label(), "gpt");
  m.ContextWindow = 1000;
  m.Images = false;
  m.Name = "Mine";
  EXPECT_EQ(m.Window(), 1000);
  EXPECT_FALSE(m.Vision());
  EXPECT_EQ(m.Label(), "Mine");

  // The first count is charged at the second price, and a second price of 0 means the first price
  // applies to it. So the totals are 10*2 + 2 + 4 = 26 and 10*0.5 + 2 + 4 = 11.
  EXPECT_DOUBLE_EQ(Cost({2, 0, 4}, {10, 1, 1}), 10 * 2 + 2 + 4);
  EXPECT_DOUBLE_EQ(Cost({2, 0.5, 4}, {10, 1, 1}), 10 * 0.5 + 2 + 4);

  // With a duplicate ID the first entry answers. An unknown ID is reported through the second part
  // of the result.
  Settings c;
  c.Providers = {{"a", "first", "", "", "", ""}, {"a", "second", "", "", "", ""}};
  auto [p, ok] = c.ProviderByID("a");
  EXPECT_TRUE(ok);
  EXPECT_EQ(p.Name, "first");
  EXPECT_FALSE(c.ProviderByID("b").second);
}

TEST(Models, ReadinessAndResolution) {
  ScopedEnv env("CONFIG_TEST_KEY", "from-env");
  env.Set("CONFIG_TEST_EMPTY", std::nullopt);
  i18n::SetLocale([] { return "en"; });
  Settings c;
  c.Providers = {{"p1", "One", "openai", "https://one/v1", "", "CONFIG_TEST_KEY"},
                 {"p2", "Two", "openai", "https://two/v1", "", "CONFIG_TEST_EMPTY"}};
  // The marker "LEFT" in the key variable shows whether Resolve put provider settings into the
  // model: it is replaced when a provider was applied and survives when none was.
  auto model = [](std::string provider, std::string name = "") {
    LLM m;
    m.ID = "x";
    m.Name = std::move(name);
    m.Model = "gpt";
    m.Provider = std::move(provider);
    m.APIKeyEnv = "LEFT";
    return m;
  };
  auto platformOK = [](const LLM&) -> base::Result<Provider> {
    return Provider{"lumbra", "Lumbra", "openai", "https://lumbra/v1", "tok", ""};
  };
  // Also passed for the codex model, which must come out ready all the same: a command-line agent
  // does not depend on the platform's answer.
  auto platformDown = [](const LLM&) -> base::Result<Provider> { return base::Other("not signed in"); };

  struct Case {
    const char* name;
    LLM in;
    PlatformResolver platform;
    std::string err;  // empty: ready
    std::string baseURL, key, keyEnv;
  } cases[] = {
      {"provider key from the environment", model("p1"), platformOK, "", "https://one/v1", "from-env", ""},
      {"provider key variable empty", model("p2"), platformOK, "The model has no API key", "https://two/v1", "", ""},
      {"platform model", model("lumbra"), platformOK, "", "https://lumbra/v1", "tok", ""},
      {"platform fails", model("lumbra"), platformDown, "not signed in", "", "", "LEFT"},
      {"command-line agent", model("codex"), platformDown, "", "", "", "LEFT"},
      {"deleted provider, by name", model("gone", "Mine"), platformOK,
       "The provider of model \"Mine\" was deleted — edit the model to pick another", "", "", "LEFT"},
      {"deleted provider, by model", model("gone"), platformOK,
       "The provider of model \"gpt\" was deleted — edit the model to pick another", "", "", "LEFT"},
      {"inline without address", model(""), platformOK, "Model \"gpt\" has no provider URL", "", "", "LEFT"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The result carries a model as well as a status, and both are checked on failure too: for p2
    // the address is filled in although the key is missing.
    Resolved r = c.Resolve(tc.in, tc.platform);
    EXPECT_EQ(r.Err.ok() ? "" : r.Err.error().Message(), tc.err);
    EXPECT_EQ(r.Model.BaseURL, tc.baseURL);
    EXPECT_EQ(r.Model.APIKey, tc.key);
    EXPECT_EQ(r.Model.APIKeyEnv, tc.keyEnv);
  }

  // Ready judges a model by its own fields, without providers or a platform.
  struct Ready {
    LLM m;
    std::string err;
  } ready[] = {
      {LLM{},
       "No model to use yet: add your own API key in Settings → Models, or use Claude Code / Codex on this "
       "computer; connecting lumbra also gives you the platform's models"},
      {[] {
         LLM m;
         m.Model = "g";
         m.Api = "openai";
         m.BaseURL = "u";
         m.APIKey = "k";
         return m;
       }(),
       ""},
      {[] {
         LLM m;
         m.Model = "g";
         m.Api = "openai";
         m.BaseURL = "u";
         m.APIKeyEnv = "CONFIG_TEST_KEY";
         return m;
       }(),
       ""},
      {[] {
         LLM m;
         m.Model = "g";
         m.Api = "openai";
         m.BaseURL = "u";
         // The model still names its variable here, so the message can name it too. Through
         // Resolve the same empty variable gives the general text about a missing key, because the
         // variable's name is cleared there.
         m.APIKeyEnv = "CONFIG_TEST_EMPTY";
         return m;
       }(),
       "Environment variable CONFIG_TEST_EMPTY is empty"},
      {[] {
         // Address and key are both absent, and the address is the one reported.
         LLM m;
         m.Model = "g";
         m.Api = "openai";
         return m;
       }(),
       "Model \"g\" has no provider URL"},
  };
  for (const auto& r : ready) {
    auto st = r.m.Ready();
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), r.err);
  }
  // Without an installed locale the messages are Chinese. This also clears the setting for later
  // tests, since no fixture does it here.
  i18n::SetLocale(nullptr);
  EXPECT_EQ(LLM{}.Ready().error().Message().rfind("还没有能用的模型", 0), 0u);
}

TEST_F(ConfigTest, LegacyProjectFolders) {
  auto c = load();
  // With no legacy folder the getters give empty text, and the migration succeeds without doing
  // anything.
  EXPECT_EQ(c->LegacyProject(), "");
  EXPECT_EQ(c->BackendDir(), "");
  EXPECT_EQ(c->BackendID(), "");
  EXPECT_TRUE(c->MigrateLegacyBackend().ok());

  // The project ID is the part of site_id before the slash, so "abc/def" gives "abc".
  WriteFile(data_.path() / "backend" / ".lumbra" / "state.json", R"({"site_id": "abc/def"})");
  WriteFile(data_.path() / "backend" / "page.tsx", "x");
  EXPECT_EQ(c->LegacyProject(), "abc");
  EXPECT_EQ(c->BackendID(), "abc");
  EXPECT_EQ(c->BackendDir(), data_.str("backend"));
  // Until it is migrated, the legacy project keeps its old folder. Other IDs map to a folder under
  // backends.
  EXPECT_EQ(c->DirFor("abc"), data_.str("backend"));
  EXPECT_EQ(c->DirFor("other"), data_.str("backends/other"));

  // Moves the folder to backends/abc and records the ID in both the settings and the saved file,
  // after which BackendDir follows the new place.
  ASSERT_TRUE(c->MigrateLegacyBackend().ok());
  EXPECT_TRUE(fs::exists(data_.path() / "backends" / "abc" / "page.tsx"));
  EXPECT_FALSE(fs::exists(data_.path() / "backend"));
  EXPECT_EQ(c->Current()->Backend, "abc");
  EXPECT_NE(readConfig().find("\"backend\": \"abc\""), std::string::npos);
  EXPECT_EQ(c->BackendDir(), data_.str("backends/abc"));

  // With backends/<id> present already the legacy folder stays in use.
  WriteFile(data_.path() / "backend" / ".lumbra" / "state.json", R"({"site_id": "abc"})");
  // Succeeds without moving, so the existing backends/abc is not overwritten or merged.
  ASSERT_TRUE(c->MigrateLegacyBackend().ok());
  EXPECT_TRUE(fs::exists(data_.path() / "backend" / ".lumbra" / "state.json"));

  // Broken JSON, a missing site_id and one that is not text are all treated as having no legacy
  // project, not as errors.
  for (const char* bad : {"{", R"({"site": "x"})", R"({"site_id": 5})"}) {
    WriteFile(data_.path() / "backend" / ".lumbra" / "state.json", bad);
    EXPECT_EQ(c->LegacyProject(), "") << bad;
  }
}

}  // namespace
}  // namespace pelmar::config
