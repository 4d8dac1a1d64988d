// The one OAuth return page on a test core: its three branches (an MCP
// server's sign-in, an account connection's, the platform's) and the script
// strings it writes.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "connect/fake.h"
#include "lumbra/token.h"
#include "mcphub/fake.h"
#include "server/core.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"

namespace pelmar::server {
namespace {

using testing::localRequest;
using testing::TestServer;

// A hub whose sign-in callback answers as the real one does for a state it
// knows ("good") and one it has handed over already.
class CallbackHub : public mcphub::FakeHub {
 public:
  base::Status Callback(const std::string& state, const std::string&, const std::string&, const std::string&) override {
    if (state == "good") return base::Ok();
    return base::Invalid("This authorization link was already used or has expired; start again in Settings");
  }
};

class ReturnPage : public ::testing::Test {
 protected:
  ReturnPage()
      : ts_([](Registry& r) { registerCore(r); }, {},
            [this](Services& sv) {
              sv.conns = store_;
              sv.mcp = hub_;
            }) {
    ts_.readyProject("demo");
  }

  http::Recorder page(const std::string& query) {
    auto r = localRequest("GET", "/_velmont/oauth/callback?" + query);
    r.header.Set("X-Pelmar-Project", "demo");
    return ts_.serve(r);
  }

  std::shared_ptr<connect::FakeStore> store_ = std::make_shared<connect::FakeStore>();
  std::shared_ptr<CallbackHub> hub_ = std::make_shared<CallbackHub>();
  TestServer ts_;
};

TEST_F(ReturnPage, ForMCPSignIns) {
  auto w = page("state=good&code=c");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-store");
  EXPECT_NE(w.body().find("<title>Authorization complete</title>"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find(R"(<a href="/_velmont/settings#mcp">Open Settings</a>)"), std::string::npos);
  EXPECT_EQ(w.body().find("<script>"), std::string::npos);

  w = page("state=used&code=c");
  EXPECT_NE(w.body().find("<title>This authorization link has expired</title>"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("already used or has expired"), std::string::npos);

  testkit::ScopedEnv app("PELMAR_IN_APP", "1");
  w = page("state=good&code=c");
  EXPECT_NE(w.body().find("Returning to Pelmar…"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find(R"(<a class="button" href="pelmar://settings#mcp">Back to Pelmar</a>)"), std::string::npos);
  EXPECT_NE(w.body().find(R"(<script>location.href = "pelmar://settings#mcp";</script>)"), std::string::npos);
  w = page("state=used");
  EXPECT_EQ(w.body().find("<script>"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("Back to Pelmar"), std::string::npos);
}

// A connection's return path carries the outcome back to the project page;
// a provider-given account cannot end the page's script.
TEST_F(ReturnPage, ForConnections) {
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    store_->callbackResult = {"Google", "google", "demo", "/?view=x", "me</script><b>@x.com"};
  }
  auto w = page("state=conn_1&code=abc&error=&error_description=ignored");
  const std::string path =
      "/?connection_account=me%3C%2Fscript%3E%3Cb%3E%40x.com&connection_provider=google&"
      "connection_status=connected&view=x";
  const std::string back = "/_velmont/open?" + [&] {
    http::Values v;
    v.Set("path", path);
    v.Set("project", "demo");
    return v.Encode();
  }();
  EXPECT_NE(w.body().find("Connected to Google. You can close this page and return to Pelmar."), std::string::npos)
      << w.body();
  EXPECT_NE(w.body().find("<a href=\"" + http::HTMLEscape(back) + "\">Back to project</a>"), std::string::npos)
      << w.body();
  EXPECT_NE(w.body().find("<script>location.replace(" + scriptString(back) + ");</script>"), std::string::npos)
      << w.body();
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    ASSERT_EQ(store_->callbacks.size(), 1u);
    EXPECT_EQ(store_->callbacks[0], (std::vector<std::string>{"conn_1", "abc", ""}));
    // Whatever the return path holds stays inside the script's string.
    store_->callbackResult.ReturnTo = "/?q=1#</script><script>alert(1)";
  }
  w = page("state=conn_2");
  const size_t script = w.body().find("<script>");
  ASSERT_NE(script, std::string::npos);
  EXPECT_EQ(w.body().find("</script>", script), w.body().rfind("</script>")) << w.body();
  EXPECT_EQ(w.body().find("<script>", script + 1), std::string::npos) << w.body();

  // A failure tells the project page; the account is left out.
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    store_->callbackResult.ReturnTo = "/?connection_account=old&view=x";
    store_->callbackError = base::Invalid("access_denied");
  }
  w = page("state=conn_3&error=access_denied");
  EXPECT_NE(w.body().find("<title>Authorization didn&#39;t complete</title>"), std::string::npos) << w.body();
  EXPECT_NE(w.body().find("connection_status%3Dfailed"), std::string::npos) << w.body();
  EXPECT_EQ(w.body().find("connection_account"), std::string::npos) << w.body();
  EXPECT_EQ(w.body().find("<script>"), std::string::npos);

  // No return path: the connections section of the settings.
  {
    std::lock_guard<std::mutex> lock(store_->mu);
    store_->callbackResult.ReturnTo.clear();
    store_->callbackError = base::Ok();
  }
  w = page("state=conn_4");
  EXPECT_NE(w.body().find(R"(<a href="/_velmont/settings#connections">Open Settings</a>)"), std::string::npos)
      << w.body();
}

// The platform branch takes the sign-in the platform's client holds, with
// the error description (else the error) as the error text, and tells the
// sign-in's starter the outcome; a state no sign-in holds gets the expired
// page, still with 200.
TEST_F(ReturnPage, ForPlatformSignIns) {
  // A platform that registers the client and gives tokens for any code.
  testkit::TestServer platform([](const testkit::TestRequest& r, testkit::TestConn& c) {
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    if (r.target == "/api/oauth/register") return c.Respond(201, json, R"({"client_id":"c1"})");
    if (r.target == "/api/oauth/token")
      return c.Respond(200, json, R"({"access_token":"a1","refresh_token":"r1","expires_in":3600})");
    c.Respond(404, {}, "");
  });
  testkit::TempDir data("oauth-page");
  testkit::ScopedEnv env("PELMAR_DIR", data.str());
  const std::string host = platform.URL("");
  std::vector<std::pair<std::string, std::string>> told;  // the state, the error ("" for success)
  auto start = [&]() -> std::string {
    auto started = lumbra::StartOAuth(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)),
                                      host, "http://127.0.0.1:7799/_velmont/oauth/callback",
                                      [&told](const std::string& state, const base::Status& st) {
                                        told.emplace_back(state, st.ok() ? "" : st.error().Message());
                                      });
    EXPECT_TRUE(started.ok()) << started.error().Message();
    return started.ok() ? started->State : "";
  };

  const std::string good = start();
  auto w = page("state=" + good + "&code=k");
  EXPECT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find("Connected to lumbra. You can close this page and return to Pelmar."), std::string::npos)
      << w.body();
  EXPECT_TRUE(lumbra::Connected(host));

  const std::string denied = start(), bare = start();
  w = page("state=" + denied + "&error=e&error_description=Denied+here");
  EXPECT_NE(w.body().find("lumbra didn&#39;t authorize: Denied here"), std::string::npos) << w.body();
  w = page("state=" + bare + "&error=access_denied");
  EXPECT_NE(w.body().find("lumbra didn&#39;t authorize: access_denied"), std::string::npos) << w.body();
  EXPECT_EQ(told, (std::vector<std::pair<std::string, std::string>>{{good, ""},
                                                                    {denied, "lumbra didn't authorize: Denied here"},
                                                                    {bare, "lumbra didn't authorize: access_denied"}}));

  w = page("state=lumbra.z");
  EXPECT_EQ(w.code(), 200);
  EXPECT_NE(w.body().find("<title>This authorization link has expired</title>"), std::string::npos) << w.body();
  EXPECT_EQ(told.size(), 3u);
}

TEST(Texts, ScriptStrings) {
  EXPECT_EQ(scriptString("a\"b\\c\n</script>&\u2028\u2029\x01"),
            "\"a\\\"b\\\\c\\n\\u003c/script\\u003e\\u0026\\u2028\\u2029\\u0001\"");
}

}  // namespace
}  // namespace pelmar::server
