/*
 * Checks the provider list and the provider fetch over real loopback connections: the fixture's
 * fake platform and, for fetches, a fake model server. A test writes its settings as JSON, calls
 * the function and compares the exact entries or messages, or inspects the requests the servers
 * recorded. That record grows over a test, so later counts include the earlier requests, and an
 * empty record proves that a refusal came before anything was sent.
 */
#include "assistant/fnmodels/providers.h"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "assistant/fnmodels/fn_fixture.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "httpc/policy.h"
#include "httpc/policy_fetch.h"
#include "testkit/env.h"

namespace pelmar::assistant::fnmodels {
namespace {

namespace bj = boost::json;
using testing::FnTest;

class Providers : public FnTest {};

std::string json(const bj::value& v) { return base::json::Write(v); }

// The pointer leads into the given list and is good only as long as that list is left unchanged;
// null means there is no such entry.
const bj::object* find(const std::vector<bj::object>& list, const std::string& id) {
  for (const auto& e : list)
    if (e.at("id").as_string() == id) return &e;
  return nullptr;
}

// The settings hold one provider for each state: p1 usable, p2 disabled, p3 without a key value.
// The platform goes from signed out to signed in halfway through.
TEST_F(Providers, ListedPlatformFirstWithStateAndModels) {
  testkit::ScopedEnv env("FN_EMPTY_KEY", "");
  platform->signedIn = false;
  claude = "/bin/false";  // installed; its catalog never loads
  Settings(R"({
    "providers":[
      {"id":"p1","name":"One","api":"openai-completions","base_url":"http://127.0.0.1:9/v1","api_key":"sk-1"},
      {"id":"p2","name":"Two","api":"openai-completions","base_url":"http://127.0.0.1:9/v2","api_key":"sk-2"},
      {"id":"p3","name":"Three","api":"anthropic-messages","base_url":"http://127.0.0.1:9/v3","api_key_env":"FN_EMPTY_KEY"}],
    "models":[
      {"id":"m1","provider":"p1","model":"gpt-x","name":"GPT X"},
      {"id":"m2","provider":"p1","model":"gpt-y"},
      {"id":"m3","provider":"p2","model":"gone"}],
    "disabled_providers":["p2"]})");

  auto list = llmProviders(base::Context::Background(), registry);
  // The platform, the three configured providers and claude-code. Codex isn't installed here, so
  // it offers no models and gets no entry.
  ASSERT_EQ(list.size(), 5u);
  // Not signed in: the platform still comes first, not ready, with the
  // endpoint's error.
  EXPECT_EQ(json(list[0]),
            R"({"id":"lumbra","name":"lumbra platform","kind":"api","api":"openai-completions","base_url":"",)"
            R"("builtin":true,"models":[],"enabled":true,"ready":false,)"
            R"("error":"Not signed in to lumbra; the platform's models are available after signing in"})");
  EXPECT_EQ(json(list[1]),
            R"({"id":"p1","name":"One","kind":"api","api":"openai-completions","base_url":"http://127.0.0.1:9/v1",)"
            R"("builtin":false,"models":[)"
            R"({"id":"m1","model":"gpt-x","name":"GPT X","api":"","web_search":false},)"
            R"({"id":"m2","model":"gpt-y","name":"gpt-y","api":"","web_search":false}],)"
            R"("enabled":true,"ready":true,"error":""})");
  // Switched off: listed without its models.
  EXPECT_EQ(list[2].at("id"), "p2");
  // The settings do give p2 a model, m3, yet its list must come out empty while the provider is
  // off.
  EXPECT_EQ(list[2].at("enabled"), false);
  EXPECT_EQ(list[2].at("ready"), false);
  EXPECT_EQ(list[2].at("models").as_array().size(), 0u);
  EXPECT_EQ(list[2].at("error"), "Provider \"p2\" is turned off in Settings → Models");
  // A key variable that is set but empty is no key.
  EXPECT_EQ(list[3].at("error"), "No API key");
  EXPECT_EQ(list[3].at("ready"), false);
  EXPECT_EQ(list[3].at("enabled"), true);
  // An installed agent, with web search on its models; never a key anywhere.
  EXPECT_EQ(list[4].at("id"), "claude-code");
  EXPECT_EQ(list[4].at("kind"), "cli");
  EXPECT_EQ(list[4].at("name"), "Claude Code");
  EXPECT_EQ(list[4].at("ready"), true);
  EXPECT_EQ(list[4].at("models").as_array().at(0).at("web_search"), true);
  EXPECT_EQ(find(list, "codex"), nullptr);
  // All entries are joined into one text, so a key would be found in whichever field it turned up.
  std::string all;
  for (const auto& e : list) all += json(e);
  EXPECT_EQ(all.find("sk-1"), std::string::npos);

  // Signed in: the platform's address and its models.
  platform->signedIn = true;
  // The answer has to be in place before the refresh, which fetches it. The refresh is forced, so
  // it doesn't depend on the list having gone stale since the first listing.
  api.Answer(200, R"({"data":[{"id":"gpt-p","name":"P","web_search":true}]})");
  registry.RefreshLumbraModels(base::Context::Background(), true);
  list = llmProviders(base::Context::Background(), registry);
  EXPECT_EQ(list[0].at("ready"), true);
  EXPECT_EQ(list[0].at("base_url"), bj::value(api.Host() + "/api/p/ai/llm/v1"));
  // The model's id is the platform's own with "lumbra:" in front.
  EXPECT_EQ(json(list[0].at("models")),
            R"([{"id":"lumbra:gpt-p","model":"gpt-p","name":"P","api":"","web_search":true}])");
  // This text still holds the first listing; the loop below covers the one made after signing in.
  EXPECT_EQ(all.find("tok-secret"), std::string::npos);
  for (const auto& e : list) EXPECT_EQ(json(e).find("tok-secret"), std::string::npos);
}

// Each provider stands for one case: p1 has an address ending in a slash, "an" takes its key in
// another header, "off" is disabled and "nokey" has no key.
class Fetch : public FnTest {
 protected:
  void SetUp() override {
    testing::FnTest::SetUp();
    // The server must be running before the settings are written, because its address goes into
    // them.
    ASSERT_TRUE(fake.Start().ok());
    Settings(R"({"providers":[
      {"id":"p1","name":"One","api":"openai-completions","base_url":")" +
             fake.URL() + R"(/v1/","api_key":"sk-p1"},
      {"id":"an","name":"Anth","api":"anthropic-messages","base_url":")" +
             fake.URL() + R"(/","api_key":"sk-an"},
      {"id":"off","name":"Off","api":"openai-completions","base_url":")" +
             fake.URL() + R"(","api_key":"sk-off"},
      {"id":"nokey","name":"No Key","api":"openai-completions","base_url":")" +
             fake.URL() + R"("}],
      "disabled_providers":["off"]})");
  }
  base::Result<localfn::FetchResponse> fetch(const std::string& provider, localfn::FetchRequest req) {
    // Loopback addresses count as private, so the sender must be told to allow them or no request
    // would reach the fake server.
    return llmFetch(base::Context::Background(), registry, provider, req, FetchSender(true));
  }
  static localfn::FetchRequest post(std::string path) {
    localfn::FetchRequest r;
    r.URL = std::move(path);
    r.Method = "POST";
    r.Headers = {{"content-type", "application/json"}};
    r.Body = R"({"model":"m","stream":false,"messages":[{"role":"user","content":"hi"}]})";
    return r;
  }
  hoxel::fakellm::Server fake;
};

TEST_F(Fetch, PathsThatLeaveTheProviderAreRefused) {
  // Covers a missing slash, a plain ".." and backslash, a whole address, and escapes of one and
  // two layers: "/%5cx" decodes to a slash, a backslash and "x". In "/v1/..%2f" the dots are
  // visible without decoding.
  for (const char* path : {"", "x", "/../x", "/a\\b", "http://x", "/%2e%2e/x", "/%5cx", "/%252e%252e/x", "/v1/..%2f"}) {
    auto r = fetch("p1", post(path));
    ASSERT_FALSE(r.ok()) << path;
    // The message quotes the path as it was sent, not decoded. Quoting doubles a backslash, which
    // is why one case needs its own expected text.
    EXPECT_EQ(r.error().Message(),
              std::string("ctx.llm.fetch's path must start with / and is appended to the provider's URL (e.g. "
                          "'/responses'): \"") +
                  (std::string(path) == "/a\\b" ? "/a\\\\b" : path) + "\"")
        << path;
  }
  EXPECT_TRUE(fake.Requests().empty());
}

// The credentials are given in mixed case on purpose: the names must be dropped however they are
// spelled.
TEST_F(Fetch, TheProvidersKeyReplacesTheCallersCredentials) {
  auto req = post("/chat/completions");
  req.Headers["AUTHORIZATION"] = "Bearer evil";
  req.Headers["X-Api-Key"] = "evil";
  auto r = fetch("p1", req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->Status, 200);
  // Anthropic gets its own header, the bare key.
  auto a = post("/v1/messages");
  a.Headers["Authorization"] = "Bearer evil";
  ASSERT_TRUE(fetch("an", a).ok());

  auto seen = fake.Requests();
  // The requests are recorded in the order sent: p1's first, then the one to "an".
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");  // one "/" between base and path
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer sk-p1");
  EXPECT_EQ(seen[0].Header("x-api-key"), "");
  // The request names no user agent, so this is the sender's default.
  EXPECT_EQ(seen[0].Header("user-agent"), "Velmont-local-function");
  EXPECT_EQ(seen[1].path, "/v1/messages");
  EXPECT_EQ(seen[1].Header("x-api-key"), "sk-an");
  EXPECT_EQ(seen[1].Header("authorization"), "");
  // Looks through every header, so a caller's value that survived under another name would be
  // noticed too.
  for (const auto& s : seen)
    for (const auto& [k, v] : s.headers) EXPECT_EQ(v.find("evil"), std::string::npos) << k;

  // A redirect of the provider never carries its key along.
  ASSERT_TRUE(
      fake
          .Queue(base::json::Write(bj::object{
              {"status", 307}, {"headers", bj::object{{"Location", fake.URL() + "/v1/messages?moved"}}}, {"body", ""}}))
          .ok());
  // The queued 307 answers the first request. That status makes the client repeat the same method
  // and body at the new address, so this one fetch leaves two requests.
  ASSERT_TRUE(fetch("an", post("/v1/messages")).ok());
  seen = fake.Requests();
  // Two from before, the redirected one and the one that followed it.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].Header("x-api-key"), "sk-an");
  EXPECT_EQ(seen[3].target, "/v1/messages?moved");
  // The new address is on the same server, so the key is dropped even when a redirect doesn't
  // leave the site.
  EXPECT_EQ(seen[3].Header("x-api-key"), "");
}

// The platform isn't in the settings, and its request goes to the fixture's own server, api,
// instead of fake. The path is the platform's base with the function's path appended.
TEST_F(Fetch, ThePlatformGetsABearerToken) {
  auto r = fetch("lumbra", post("/chat/completions"));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto last = api.Last();
  EXPECT_EQ(last.target, "/api/p/ai/llm/v1/chat/completions");
  EXPECT_EQ(last.header["authorization"], "Bearer tok-secret");
}

// One case for each refusal: the agent check, a disabled provider, a missing key and an unknown
// id. The second and fourth messages come from the registry's endpoint lookup, the other two from
// llmFetch itself.
TEST_F(Fetch, ProvidersThatCannotBeUsed) {
  claude = "/bin/false";
  struct Case {
    const char* provider;
    const char* message;
  } cases[] = {
      {"claude-code",
       "\"Claude Code\" is a local agent with no API endpoint, so ctx.llm.fetch can't use it: pick a provider whose "
       "kind is api"},
      {"off", "Provider \"off\" is turned off in Settings → Models"},
      {"nokey", "Provider \"No Key\" has no API key: add it in Settings → Models"},
      {"nope", "No such provider: nope (add it in Settings → Models)"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.provider, post("/chat/completions"));
    ASSERT_FALSE(r.ok()) << c.provider;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Signed out, the platform has no endpoint, so the fetch fails before a request is made.
  platform->signedIn = false;
  EXPECT_FALSE(fetch("lumbra", post("/chat/completions")).ok());
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(Fetch, StreamedAnswersAndTheAddressPolicy) {
  auto req = post("/chat/completions");
  req.Body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  req.Stream = true;
  auto r = fetch("p1", req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->Stream);
  // Only the beginning is compared, so that parameters such as a charset may follow the type.
  EXPECT_EQ(r->Headers["content-type"].find("text/event-stream"), 0u);
  std::string body;
  char buf[4096];
  for (;;) {
    // A read returns whatever has arrived, and 0 marks the end. The pieces are joined before
    // searching, as a marker may be split between two reads.
    auto n = r->Stream->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    body.append(buf, *n);
  }
  EXPECT_NE(body.find("[DONE]"), std::string::npos);

  // A collected answer is kept up to 10 MiB.
  std::string big(11u << 20, 'x');
  // The body is 11 << 20 = 11534336 bytes, and 10 << 20 = 10485760 of them must be left.
  ASSERT_TRUE(fake.Queue(base::json::Write(bj::object{{"status", 400}, {"body", big}})).ok());
  auto cut = fetch("p1", post("/chat/completions"));
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  // An error status from the provider is still a successful fetch; the function gets the status
  // and the body to judge for itself.
  EXPECT_EQ(cut->Status, 400);
  EXPECT_TRUE(cut->Truncated);
  EXPECT_EQ(cut->Body.size(), 10u << 20);
  EXPECT_EQ(cut->URL, fake.URL() + "/v1/chat/completions");

  // Without the private-address switch a loopback provider is refused.
  testkit::NetEnv net;
  // The same request as before with only the sender changed, so the refusal can come only from the
  // address policy.
  auto refused = llmFetch(base::Context::Background(), registry, "p1", post("/chat/completions"), FetchSender(false));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), httpc::ErrPrivateAddress())) << refused.error().Message();
  // The streamed request and the large answer; the refused request never reached the server.
  EXPECT_EQ(fake.Requests().size(), 2u);
}

}  // namespace
}  // namespace pelmar::assistant::fnmodels
