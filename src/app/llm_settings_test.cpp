// The model settings and usage routes over the real assistant, with no project
// open (they are answered without one), a fake model provider and loopback
// peers for the providers' model lists.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/routes_fixture.h"
#include "assistant/assistant.h"
#include "assistant/usage/usage.h"
#include "assistant/usage/usage_fixture.h"
#include "base/file.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "server/builtin/builtin.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;
using testing::apiRequest;
using ::testing::HasSubstr;

// Sends requests straight into the server's handler in one process and checks both the JSON answer
// and the text of config.json in a temporary directory. The fixture wires a config, a handler
// registry and a core whose root service is a real assistant, and the tests then build up state
// through the API itself, saving providers and models before they read, change or delete them. Ids
// are given out in order (p1, p2, m1), so the order of saves within a test matters. The connection
// tests add a scripted model provider, saved as p1, and look at what reached it as well as at the
// answer.
class LLMSettings : public ::testing::Test {
 protected:
  // The handlers are registered before the core is made, since the core gets the registry's
  // address. The services start as null ones and get just the assistant as their root.
  void SetUp() override {
    cfg = routesConfig(dir.str());
    registerHandlers(reg);
    Services sv = testing::nullServices(cfg);
    sv.root = assistant::New(cfg);
    auto made = newCore(cfg, nullptr, std::nullopt, std::move(sv), &reg);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    s = *made;
  }
  // Lets go of the server while the config, the registry and the directory still exist. In
  // ConnectionTest this also comes before the fake provider is destroyed.
  void TearDown() override { s = Server(); }

  // One API request; the answer's status and its JSON (null when it has none).
  struct Answer {
    int code;
    bj::value body;
    std::string text;
  };
  // Runs the handler on the test's own thread and reads the recorder once it returns. A body that
  // isn't JSON becomes a null value, on which at() throws, so tests assert the code first and
  // print text when it is wrong.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "") {
    http::Recorder w;
    auto r = apiRequest(method, "/_velmont/api/" + path, body);
    s.Handler()(w, r);
    auto v = base::json::Parse(w.body());
    return {w.code(), v.ok() ? *v : bj::value(), w.body()};
  }
  // An unreadable or absent file reads as empty text, so a check that something is absent from it
  // passes then too.
  std::string configText() {
    auto text = base::ReadFile(dir.str("config.json"));
    return text.ok() ? *text : std::string();
  }
  // A provider p1 at the address with the key, saved through the API.
  void saveProvider(const std::string& url, const std::string& key = "sk-test-123456") {
    // Without an id in the body a new provider is made. A failed assertion here ends this helper,
    // not the test that called it.
    bj::object p{{"name", "Fake"}, {"api", "openai-completions"}, {"base_url", url}, {"api_key", key}};
    auto a = call("POST", "settings/llm/providers", base::json::Write(p));
    ASSERT_EQ(a.code, 200) << a.text;
  }

  // Loopback is exempt from a proxy named in the environment, so requests go directly to the local
  // peers. As the first member it is also destroyed last.
  testkit::NetEnv env{{{"NO_PROXY", "127.0.0.1,localhost"}}};
  testkit::TempDir dir{"llm-settings"};
  std::shared_ptr<config::Config> cfg;
  // Declared before the server, which was built with its address, so that it is destroyed after
  // it.
  Registry reg;
  Server s;
};

// Gives an empty string when the value is not an object, has no "error", or holds something other
// than a string there. An empty result therefore also covers an answer without an error.
std::string errorOf(const bj::value& v) {
  const bj::object* o = v.if_object();
  const bj::value* e = o ? o->if_contains("error") : nullptr;
  return e && e->is_string() ? std::string(e->get_string()) : std::string();
}

TEST_F(LLMSettings, ProvidersAreShownWithoutTheirKeys) {
  // The empty name and the two trailing slashes are on purpose: the slashes are cut off, and the
  // shortened address then serves as the name.
  auto a =
      call("POST", "settings/llm/providers",
           R"({"name":"","api":"openai-completions","base_url":"http://127.0.0.1:9/v1//","api_key":"sk-test-123456"})");
  ASSERT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(a.body.at("id"), "p1");
  EXPECT_EQ(a.body.at("name"), "http://127.0.0.1:9/v1");
  EXPECT_EQ(a.body.at("base_url"), "http://127.0.0.1:9/v1");
  EXPECT_EQ(a.body.at("has_key"), true);
  // The hint is an ellipsis and the last four characters of the key: sk-test-123456 gives 3456.
  EXPECT_EQ(a.body.at("key_hint"), "…3456");
  EXPECT_EQ(a.body.at("ready"), true);
  EXPECT_EQ(a.body.at("error"), "");
  EXPECT_FALSE(a.body.as_object().contains("api_key"));
  EXPECT_THAT(configText(), HasSubstr("sk-test-123456"));  // stored, as the settings keep it

  auto view = call("GET", "settings/llm");
  ASSERT_EQ(view.code, 200) << view.text;
  // The raw text is searched rather than single fields, so a key nested anywhere in the view would
  // be found.
  EXPECT_THAT(view.text, ::testing::Not(HasSubstr("sk-test-123456")));
  // The closing quote belongs to the pattern: it matches a field named api_key but not
  // api_key_env, which the view may show.
  EXPECT_THAT(view.text, ::testing::Not(HasSubstr("api_key\"")));

  // Refusals of the input check, and nothing saved by them.
  struct Case {
    const char* body;
    const char* error;
  };
  // An empty error marks a body that is accepted. The Base URL of a slash between spaces counts as
  // empty, and the row with a key variable relies on that variable being empty or unset where the
  // tests run.
  const Case refused[] = {
      {R"({"api":"openai-completions","base_url":"http://127.0.0.1:9/v1"})", "Enter an API key"},
      {R"({"api":"x","base_url":"http://127.0.0.1:9/v1","api_key":"k"})",
       "Only openai-completions / openai-responses / anthropic-messages are supported"},
      {R"({"api":"anthropic-messages","base_url":" / ","api_key":"k"})", "Enter a Base URL"},
      {R"({"api":"openai-completions","base_url":"http://h","api_key_env":"PELMAR_TEST_EMPTY_KEY"})",
       "Environment variable PELMAR_TEST_EMPTY_KEY is empty: Pelmar reads the environment of the terminal (or login "
       "shell) that started it"},
      {R"({"api":"openai-completions","base_url":"http://h","api_key":"k"} trailing)", ""},
      {"not json", "The request body isn't valid JSON"},
  };
  const std::string before = configText();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "settings/llm/providers", c.body);
    if (!*c.error) {  // what follows the first value is not read
      EXPECT_EQ(r.code, 200) << r.text;
      // The accepted body was saved as p2. Deleting it brings the config back to the text taken
      // before the loop and frees the id, which the provider saved further down gets again.
      ASSERT_TRUE(call("DELETE", "settings/llm/providers/p2").code == 200);
      continue;
    }
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(errorOf(r.body), c.error);
  }
  // Compares the whole file, so besides the refusals it shows that adding and deleting p2 left no
  // trace.
  EXPECT_EQ(configText(), before);

  // A key variable: its value gives the hint; an empty one makes the row not ready.
  testkit::ScopedEnv key("PELMAR_TEST_KEY", "abcdefgh");
  a = call("POST", "settings/llm/providers",
           R"({"api":"openai-completions","base_url":"http://h/v1","api_key_env":"PELMAR_TEST_KEY"})");
  ASSERT_EQ(a.code, 200) << a.text;
  // A key that comes from a variable does not count as a stored one, although the hint is taken
  // from the variable's value: abcdefgh gives efgh.
  EXPECT_EQ(a.body.at("has_key"), false);
  EXPECT_EQ(a.body.at("key_hint"), "…efgh");
  EXPECT_EQ(a.body.at("api_key_env"), "PELMAR_TEST_KEY");
  // Unset after the save, with no further save, so the view must look the variable up anew to see
  // that the row is no longer ready.
  key.Set("PELMAR_TEST_KEY", std::nullopt);
  view = call("GET", "settings/llm");
  const auto& rows = view.body.at("providers").as_array();
  auto row = std::find_if(rows.begin(), rows.end(), [](const bj::value& v) { return v.at("id") == "p2"; });
  // Fatal, because the next lines dereference the iterator.
  ASSERT_NE(row, rows.end());
  EXPECT_EQ(row->at("ready"), false);
  EXPECT_EQ(row->at("error"), "Environment variable PELMAR_TEST_KEY is empty");

  // Short keys give no hint.
  a = call("POST", "settings/llm/providers",
           R"({"id":"p1","api":"openai-completions","base_url":"http://127.0.0.1:9/v1","api_key":"1234567"})");
  // Seven characters are too few for a hint, while the eight of abcdefgh above were enough.
  ASSERT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(a.body.at("key_hint"), "");
}

// A provider saved again without a key keeps its stored key, but only at the
// address the key was saved with.
TEST_F(LLMSettings, AStoredKeyStaysWithItsAddress) {
  // The stored address has no trailing slash and the next save has one. Both count as the same
  // address, so the key is kept although the request carries none.
  saveProvider("http://127.0.0.1:9/v1");
  auto a = call("POST", "settings/llm/providers",
                R"({"id":"p1","name":"Renamed","api":"openai-completions","base_url":"http://127.0.0.1:9/v1/"})");
  ASSERT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(a.body.at("name"), "Renamed");
  EXPECT_EQ(a.body.at("has_key"), true);

  // Taken after the rename, so the comparison below shows that the refused save changed neither
  // the address nor the key.
  const std::string before = configText();
  a = call("POST", "settings/llm/providers",
           R"({"id":"p1","api":"openai-completions","base_url":"http://evil.example/v1"})");
  EXPECT_EQ(a.code, 400);
  EXPECT_EQ(errorOf(a.body), "The Base URL changed: enter the API key again");
  EXPECT_EQ(configText(), before);

  // With a key in the same request the address may change, and the hint then comes from the new
  // key.
  a = call("POST", "settings/llm/providers",
           R"({"id":"p1","api":"openai-completions","base_url":"http://other.example/v1","api_key":"sk-new-key-99"})");
  ASSERT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(a.body.at("key_hint"), "…y-99");
}

TEST_F(LLMSettings, ModelsAndTheActiveModel) {
  saveProvider("http://127.0.0.1:9/v1");
  auto m = call("POST", "settings/llm/models", R"({"provider":"p1","model":"fake-1","auto":true})");
  ASSERT_EQ(m.code, 200) << m.text;
  EXPECT_EQ(m.body.at("id"), "m1");
  // No label was sent, so the model id stands in for it.
  EXPECT_EQ(m.body.at("label"), "fake-1");
  EXPECT_EQ(m.body.at("ready"), true);

  auto view = call("PUT", "settings/llm", R"({"active":"m1"})");
  ASSERT_EQ(view.code, 200) << view.text;
  std::vector<std::string> keys;
  // A JSON object keeps the order in which its members were added, so this comparison fixes the
  // order of the fields as well as their names; a new field has to be added here too.
  for (const auto& kv : view.body.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"providers", "models", "agents", "active", "thinking", "thinking_levels",
                                            "thinking_effective", "auto_title", "title_model", "browser_model",
                                            "title_thinking", "browser_thinking", "browser_debug"}));
  EXPECT_EQ(view.body.at("active"), "m1");
  EXPECT_EQ(view.body.at("thinking"), "medium");
  // The seven levels are off, minimal, low, medium, high, xhigh and max, as the refusal in
  // SettingsUpdate spells them out.
  EXPECT_EQ(view.body.at("thinking_levels").as_array().size(), 7u);
  EXPECT_EQ(view.body.at("auto_title"), true);
  EXPECT_EQ(view.body.at("agents").as_array().size(), 2u);
  // The match includes the space after the colon, so it depends on how the config file is laid out
  // as well as on the value.
  EXPECT_THAT(configText(), HasSubstr("\"active_model\": \"m1\""));

  // Bad models are refused with the reason.
  struct Case {
    const char* body;
    const char* error;
  };
  // A model id of spaces counts as empty, and the same model can't be added twice under one
  // provider. The duplicate's message uses the provider's name, Fake, not its id.
  const Case refused[] = {
      {R"({"provider":"p1","model":"  "})", "Enter a model id"},
      {R"({"provider":"p1","model":"x","thinking_levels":{"turbo":"t"}})", "Unknown thinking level: turbo"},
      {R"({"provider":"p1","model":"fake-1"})", "\"Fake\" already has fake-1"},
      {R"({"provider":"claude-code","model":"x"})", "Pick a provider first"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = call("POST", "settings/llm/models", c.body);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(errorOf(r.body), c.error);
  }

  // A provider still in use is kept; deleting the active model clears it.
  auto del = call("DELETE", "settings/llm/providers/p1");
  EXPECT_EQ(del.code, 400);
  EXPECT_EQ(errorOf(del.body), "These models still use this provider: fake-1. Delete or change them first");
  del = call("DELETE", "settings/llm/models/m1");
  ASSERT_EQ(del.code, 200) << del.text;
  EXPECT_THAT(configText(), ::testing::Not(HasSubstr("active_model")));
  // Deleting the same model a second time is an error, not a silent success.
  EXPECT_EQ(call("DELETE", "settings/llm/models/m1").code, 400);
  EXPECT_EQ(call("DELETE", "settings/llm/providers/p1").code, 200);
}

// A body that is not an update is refused and changes nothing; a failing
// change stops the update and keeps what came before it.
TEST_F(LLMSettings, SettingsUpdate) {
  // One request may carry several settings and switch a provider off through provider and enabled.
  // A title_thinking of off reads back as an empty string.
  auto ok = call("PUT", "settings/llm",
                 R"({"thinking":"high","title_thinking":"off","browser_thinking":"low","browser_debug":true,)"
                 R"("auto_title":false,"provider":"codex","enabled":false})");
  ASSERT_EQ(ok.code, 200) << ok.text;
  EXPECT_EQ(ok.body.at("thinking"), "high");
  EXPECT_EQ(ok.body.at("title_thinking"), "");
  EXPECT_EQ(ok.body.at("browser_thinking"), "low");
  EXPECT_EQ(ok.body.at("browser_debug"), true);
  EXPECT_EQ(ok.body.at("auto_title"), false);
  EXPECT_THAT(configText(), HasSubstr("\"codex\""));

  // The last two bodies begin with a valid thinking level and then have a field of the wrong type.
  // The file stays the same, so types are checked before the first setting is applied, and
  // thinking is still high.
  const std::string before = configText();
  for (const char* body : {"not json", "[1]", "null", R"({"thinking":"low","browser_debug":"yes"})",
                           R"({"thinking":"low","auto_title":1})"}) {
    SCOPED_TRACE(body);
    auto r = call("PUT", "settings/llm", body);
    EXPECT_EQ(r.code, 400);
    EXPECT_EQ(errorOf(r.body), "The request body isn't valid JSON");
  }
  EXPECT_EQ(configText(), before);

  // Here the types are right but the title model is unknown, which shows up while the changes are
  // being made: thinking has already gone from high to low, and auto_title, which comes later,
  // stays false.
  auto bad = call("PUT", "settings/llm", R"({"thinking":"low","title_model":"nope","auto_title":true})");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(errorOf(bad.body), "No such model: nope");
  auto view = call("GET", "settings/llm");
  EXPECT_EQ(view.body.at("thinking"), "low");
  EXPECT_EQ(view.body.at("auto_title"), false);
  EXPECT_EQ(errorOf(call("PUT", "settings/llm", R"({"thinking":"turbo"})").body),
            "Thinking level must be off / minimal / low / medium / high / xhigh / max");

  // A switched-off provider stays listed, marked; its models leave the list.
  saveProvider("http://127.0.0.1:9/v1");
  ASSERT_EQ(call("POST", "settings/llm/models", R"({"provider":"p1","model":"fake-1"})").code, 200);
  view = call("PUT", "settings/llm", R"({"provider":"p1","enabled":false})");
  ASSERT_EQ(view.code, 200) << view.text;
  const auto& rows = view.body.at("providers").as_array();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].at("id"), "p1");
  EXPECT_EQ(rows[0].at("disabled"), true);
  for (const auto& m : view.body.at("models").as_array()) EXPECT_NE(m.at("id"), "m1");
  // Switching the provider on again brings m1 back, so switching it off had hidden the model
  // without deleting it. The assignment replaces the answer that rows refers into, so rows must
  // not be used from here on.
  view = call("PUT", "settings/llm", R"({"provider":"p1","enabled":true})");
  // For a provider that is switched on the field is absent, not false.
  EXPECT_FALSE(view.body.at("providers").as_array()[0].as_object().contains("disabled"));
  EXPECT_EQ(view.body.at("models").as_array().at(0).at("id"), "m1");
}

TEST_F(LLMSettings, ModelDefaultsFromTheCatalog) {
  // The answer is an object keyed by model id, so gpt-4o, asked for twice, gives one entry and the
  // three names give two.
  auto a = call("POST", "settings/llm/model-defaults",
                R"({"api":"openai-completions","models":["gpt-4o","house-model-x","gpt-4o"]})");
  ASSERT_EQ(a.code, 200) << a.text;
  const auto& models = a.body.at("models").as_object();
  EXPECT_EQ(models.size(), 2u);
  EXPECT_EQ(models.at("gpt-4o").at("catalog"), true);
  // A model the catalog doesn't know still gets an entry: images and reasoning are assumed, the
  // context window is 0 and the thinking levels are a default set of four.
  const auto& unknown = models.at("house-model-x");
  EXPECT_EQ(unknown.at("context_window"), 0);
  EXPECT_EQ(unknown.at("images"), true);
  EXPECT_EQ(unknown.at("reasoning"), true);
  EXPECT_EQ(unknown.at("catalog"), false);
  EXPECT_EQ(unknown.at("thinking_levels"), (bj::array{"off", "low", "medium", "high"}));
  EXPECT_EQ(unknown.at("thinking_source"), "default");
}

// Adds a running fake provider to the fixture. The base set-up must come first, as saving goes
// through the server, and the fake must be started before its address is saved for p1.
class ConnectionTest : public LLMSettings {
 protected:
  void SetUp() override {
    LLMSettings::SetUp();
    ASSERT_TRUE(fake.Start().ok());
    saveProvider(fake.URL() + "/v1");
  }
  hoxel::fakellm::Server fake;
};

TEST_F(ConnectionTest, AnswersTheModelsReplyAndRecordsNoUsage) {
  testkit::ScopedEnv allow("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  // The reply has to be queued before the call that consumes it. It reports token usage, so there
  // is something that could be recorded, and the missing usage.jsonl below means that the test
  // call left it out.
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"好的"},{"usage":{"prompt_tokens":10,"completion_tokens":2}}]})").ok());
  auto a = call("POST", "settings/llm/test", R"({"model":{"provider":"p1","model":"fake-1"}})");
  ASSERT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(a.body.at("ok"), true);
  EXPECT_EQ(a.body.at("reply"), "好的");
  EXPECT_TRUE(a.body.at("ms").is_int64());
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  // The instructions tell the model to answer with just the two characters 好的, and the message
  // itself says "test the connection". Both are matched literally in the request body.
  EXPECT_THAT(req.body, HasSubstr("只回复两个字：好的"));
  EXPECT_THAT(req.body, HasSubstr("测试连接"));
  // The request named p1 without a key, so the key was taken from the saved provider.
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test-123456");
  EXPECT_FALSE(std::filesystem::exists(dir.str("usage.jsonl")));

  // The provider's own 401 is passed on as a 502, with the original status kept in the message.
  ASSERT_TRUE(fake.Queue(R"({"status":401,"body":{"error":{"message":"bad key"}}})").ok());
  a = call("POST", "settings/llm/test", R"({"model":{"provider":"p1","model":"fake-1"}})");
  EXPECT_EQ(a.code, 502);
  EXPECT_THAT(errorOf(a.body), ::testing::StartsWith("model API 401: "));
}

TEST_F(ConnectionTest, RefusedBeforeAnyRequest) {
  testkit::ScopedEnv allow("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  // Unset explicitly, so the result doesn't depend on the environment the tests run in.
  testkit::ScopedEnv empty("PELMAR_TEST_EMPTY_KEY", std::nullopt);
  const std::string other = R"("base_url":"http://127.0.0.1:9/v1")";
  // Pairs of a request body and the error expected for it; with an empty error just the status 400
  // is checked. The first case names p1 but gives another address and no key, which is what would
  // send the stored key elsewhere.
  const std::string cases[][2] = {
      // The stored key does not go to another address.
      {R"({"model":{"model":"fake-1"},"provider":{"id":"p1","api":"openai-completions",)" + other + "}}",
       "The Base URL changed: enter the API key again"},
      {R"({"model":{"model":"fake-1"},"provider":{"api":"openai-completions",)" + other +
           R"(,"api_key_env":"PELMAR_TEST_EMPTY_KEY"}})",
       "Environment variable PELMAR_TEST_EMPTY_KEY is empty: Pelmar reads the environment of the terminal (or login "
       "shell) that started it"},
      {R"({"model":{"provider":"p9","model":"fake-1"}})", ""},
      {R"({"model":{"provider":"p1","model":""}})", "Enter a model id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    auto a = call("POST", "settings/llm/test", c[0]);
    EXPECT_EQ(a.code, 400) << a.text;
    if (!c[1].empty()) {
      EXPECT_EQ(errorOf(a.body), c[1]);
    }
  }
  EXPECT_TRUE(fake.Requests().empty());
}

// A model server on this computer: the user's own provider on a single
// computer, refused on a server deployment unless private addresses are
// allowed there.
TEST_F(ConnectionTest, LoopbackOnASingleComputerOnly) {
  // Both names of the permission are cleared, so a value from the surrounding environment can't
  // allow what the second half expects to be refused.
  testkit::ScopedEnv allow("PELMAR_FETCH_ALLOW_PRIVATE", std::nullopt);
  testkit::ScopedEnv allowOld("VELMONT_FETCH_ALLOW_PRIVATE", std::nullopt);
  // Atomic because the peer's callback runs apart from the test's thread, which reads the count.
  std::atomic<int> listed{0};
  testkit::TestServer lists([&](const testkit::TestRequest&, testkit::TestConn& c) {
    ++listed;
    c.Respond(200, {}, R"({"data":[{"id":"qwen3:8b"},{"id":"llama3.2"}]})");
  });
  const std::string list = R"({"provider":{"api":"openai-completions","base_url":"http://127.0.0.1:)" +
                           std::to_string(lists.port()) + R"(/v1","api_key":"ollama"}})";
  ASSERT_TRUE(fake.Queue(R"({"steps":[{"text":"好的"}]})").ok());
  auto a = call("POST", "settings/llm/test", R"({"model":{"provider":"p1","model":"fake-1"}})");
  EXPECT_EQ(a.code, 200) << a.text;
  EXPECT_EQ(errorOf(a.body), "");
  EXPECT_EQ(fake.Requests().size(), 1u);
  a = call("POST", "settings/llm/provider-models", list);
  EXPECT_EQ(a.code, 200) << a.text;
  // The peer lists qwen3:8b first, but the answer is sorted by id.
  EXPECT_EQ(base::json::Write(a.body), R"({"models":["llama3.2","qwen3:8b"]})");
  EXPECT_EQ(listed.load(), 1);

  // The handlers of a server deployment (whose requests the guard of this
  // build refuses).
  auto onServer = [&](const char* name, const std::string& path, const std::string& body) {
    // Calls the handler from the registry directly instead of through s.Handler(), with the server
    // flag on for the length of that call. The flag has to go back before returning, or later
    // requests in the test would run as on a server too.
    configOf(s)->Server = true;
    http::Recorder w;
    auto r = apiRequest("POST", "/_velmont/api/" + path, body);
    (*reg.API(name))(s, w, r, "");
    configOf(s)->Server = false;
    auto v = base::json::Parse(w.body());
    return Answer{w.code(), v.ok() ? *v : bj::value(), w.body()};
  };
  // The same refusal has a different status by route: 400 from the connection test and 502 from
  // the model list.
  a = onServer(kApiLLMTest, "settings/llm/test", R"({"model":{"provider":"p1","model":"fake-1"}})");
  EXPECT_EQ(a.code, 400) << a.text;
  EXPECT_THAT(errorOf(a.body), HasSubstr("Access to localhost or private network addresses isn't allowed"));
  a = onServer(kApiLLMProviderModels, "settings/llm/provider-models", list);
  EXPECT_EQ(a.code, 502) << a.text;
  EXPECT_THAT(errorOf(a.body), HasSubstr("Access to localhost or private network addresses isn't allowed"));
  // Both counts are still those of the first half, so the refusals came before a request reached
  // either peer.
  EXPECT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(listed.load(), 1);
}

// A provider's model list, from a loopback peer that answers by path.
TEST_F(LLMSettings, ProviderModelLists) {
  testkit::ScopedEnv allow("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  // Guards seen, which the peer's callback fills while the test's thread waits for answers and
  // reads it at the end.
  std::mutex mu;
  std::vector<testkit::TestRequest> seen;
  testkit::TestServer peer([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    {
      // The inner block ends the lock before the reply is sent, so it is not held during network
      // output.
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
    }
    const std::string& t = r.target;
    if (base::HasPrefix(t, "/list/"))
      c.Respond(200, {}, R"({"data":[{"id":"b"},{"id":"a"},{"id":"b"},{"id":""},{"object":"x"}]})");
    else if (base::HasPrefix(t, "/missing/"))
      c.Respond(404, {}, "no");
    else if (base::HasPrefix(t, "/refused/"))
      c.Respond(401, {}, "no");
    else if (base::HasPrefix(t, "/junk/"))
      c.Respond(200, {}, R"({"data":"x"})");
    else
      c.Respond(200, {}, R"({"data":[{"id":"claude-x"}]})");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  struct Case {
    std::string path;
    std::string api;
    std::string models;       // the answer's models, as JSON
    std::string unsupported;  // its reason, empty when it lists
  };
  // The /list/ data has b twice, an empty id and an entry without an id, and comes out as a and b,
  // sorted. A provider that can't list is no failure of the route: the status stays 200, with an
  // empty list and a reason. Both Anthropic addresses, with and without /v1, must lead to the same
  // request.
  const Case cases[] = {
      {"/list/v1", "openai-completions", R"(["a","b"])", ""},
      {"/missing/v1", "openai-responses", "[]", "This provider doesn't list its models (HTTP 404)"},
      {"/refused/v1", "openai-completions", "[]",
       "The provider refused to list models (HTTP 401): the key may be wrong, or it doesn't offer this endpoint"},
      {"/junk/v1", "openai-completions", "[]", "The provider didn't return a model list"},
      {"/anthropic/v1", "anthropic-messages", R"(["claude-x"])", ""},
      {"/anthropic", "anthropic-messages", R"(["claude-x"])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The added slash must be dropped before /models is appended; otherwise the targets checked
    // below would hold a double slash.
    bj::object p{{"api", c.api}, {"base_url", base + c.path + "/"}, {"api_key", "sk-list-1234"}};
    auto a = call("POST", "settings/llm/provider-models", base::json::Write(bj::object{{"provider", p}}));
    ASSERT_EQ(a.code, 200) << a.text;
    EXPECT_EQ(base::json::Write(a.body.at("models")), c.models);
    const bj::value* why = a.body.as_object().if_contains("unsupported");
    EXPECT_EQ(why ? std::string(why->as_string()) : std::string(), c.unsupported);
  }
  std::lock_guard<std::mutex> lock(mu);
  // One request per case, made one after another, so an index into seen is the index of its case.
  // Fatal because the lines below index the vector.
  ASSERT_EQ(seen.size(), std::size(cases));
  EXPECT_EQ(seen[0].target, "/list/v1/models");
  EXPECT_EQ(seen[0].header["authorization"], "Bearer sk-list-1234");
  EXPECT_EQ(seen[4].target, "/anthropic/v1/models?limit=1000");
  EXPECT_EQ(seen[4].header["x-api-key"], "sk-list-1234");
  EXPECT_EQ(seen[4].header["anthropic-version"], "2023-06-01");
  // The Anthropic API takes its key in x-api-key, so the key must not be sent as a bearer token as
  // well.
  EXPECT_EQ(seen[4].header.count("authorization"), 0u);
  EXPECT_EQ(seen[5].target, "/anthropic/v1/models?limit=1000");
}

TEST_F(LLMSettings, ProviderModelListOfAnUnreachableProvider) {
  testkit::ScopedEnv allow("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  int port;
  {
    // Exists just to obtain a port. The block ends before the request is made, so nothing is
    // listening there any more and the connection fails.
    testkit::TestServer closed([](const testkit::TestRequest&, testkit::TestConn&) {});
    port = closed.port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto a = call("POST", "settings/llm/provider-models",
                R"({"provider":{"api":"openai-completions","base_url":")" + url + R"(","api_key":"k"}})");
  EXPECT_EQ(a.code, 502);
  EXPECT_THAT(errorOf(a.body), ::testing::StartsWith("Can't reach " + url + "/models: "));
  // An address with a scheme other than HTTP gets the same 502 but its own message, which tells a
  // bad address from a peer that is down.
  a = call("POST", "settings/llm/provider-models",
           R"({"provider":{"api":"openai-completions","base_url":"ftp://x","api_key":"k"}})");
  EXPECT_EQ(a.code, 502);
  EXPECT_THAT(errorOf(a.body), ::testing::StartsWith("Invalid Base URL: "));
}

TEST_F(LLMSettings, UsageReport) {
  // No usage file exists yet, so models is null rather than an empty array. The days are brought
  // into range: 0 becomes 30, and 999 is cut to 365.
  auto none = call("GET", "usage?days=0");
  ASSERT_EQ(none.code, 200) << none.text;
  EXPECT_TRUE(none.body.at("models").is_null());
  EXPECT_EQ(none.body.at("days"), 30);
  EXPECT_EQ(call("GET", "usage?days=999").body.at("days"), 365);

  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  assistant::usage::UsageRecord r;
  std::string lines;
  // Two records from now and one 300 days old. The int64_t factor matters, since 300 * 86400 *
  // 1000 is 25,920,000,000 and doesn't fit in 32 bits.
  for (auto [model, ts, input] : {std::tuple{"small", now, 10}, std::tuple{"big", now, 500},
                                  std::tuple{"big", now - int64_t{300} * 86400 * 1000, 7}}) {
    r.TS = ts;
    r.Model = model;
    r.Input = input;
    r.Output = 1;
    lines += assistant::usage::LineOf(r);
  }
  // The stream is a temporary, closed at the end of this statement, so the lines are in the file
  // before the report is asked for.
  std::ofstream(dir.str("usage.jsonl")) << lines;
  auto a = call("GET", "usage?days=1");
  ASSERT_EQ(a.code, 200) << a.text;
  // With days=1 the old record falls outside the window, which leaves two requests, and today's
  // figures equal the totals.
  EXPECT_EQ(a.body.at("totals").at("requests"), 2);
  EXPECT_EQ(a.body.at("today"), a.body.at("totals"));
  EXPECT_EQ(a.body.at("hours").as_array().size(), 24u);
  const auto& models = a.body.at("models").as_array();
  ASSERT_EQ(models.size(), 2u);
  // The model with more tokens comes first, 500 against 10, although the record for small was
  // written first.
  EXPECT_EQ(models[0].at("model"), "big");
  // The heatmap covers about a year even when the report is for one day. Its length may run up to
  // six days past 365; 371 days are 53 whole weeks.
  const size_t days = a.body.at("heatmap").as_array().size();
  EXPECT_GE(days, 365u);
  EXPECT_LE(days, 371u);
}

}  // namespace
}  // namespace pelmar::server
