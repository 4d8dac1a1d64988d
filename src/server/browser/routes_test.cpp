// The browser routes over a test core: who may open the extension's socket,
// the settings answer, revoking without a connection, and starting Chrome.
// The extension's whole exchange over a real socket is the program's test
// (src/app/user_chrome_test.cpp).
#include <gtest/gtest.h>

#include "auth/user.h"
#include "base/json.h"
#include "browser/fake.h"
#include "extbridge/host_token.h"
#include "server/browser/browser.h"
#include "server/handler_names.h"
#include "server/test_util.h"

namespace pelmar::server::browser {
namespace {

using testing::apiRequest;
using testing::TestServer;

// Gives the text under "error", or the raw body when it isn't a JSON object with that member, so a
// failed comparison prints what really came back: {"error":"x"} gives x, while {"ok":true} comes
// back whole.
std::string errorOf(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  if (!v.ok() || !v->is_object() || !v->as_object().contains("error")) return w.body();
  return std::string(v->at("error").as_string());
}

// An empty token leaves the header out altogether, which is how the 401 case is made. The path
// carries the old /_pelmar prefix; pathRoutes() lists this route only under /_velmont, so a
// request sent through the chain needs canonicalPaths first.
http::Request extRequest(const std::string& token) {
  http::Request r = apiRequest("GET", "/_pelmar/api/browser/ext");
  if (!token.empty()) r.header.Set(std::string(extbridge::kHostTokenHeader), token);
  return r;
}

TEST(BrowserExtRoute, OnlyTheNativeHostWithTheTokenGetsThrough) {
  TestServer ts(registerBrowser);
  // handleBrowserExt compares the header with the token kept for the configured folder, so one has
  // to be written before a wrong token can be told from the right one.
  auto token = extbridge::WriteHostToken(ts.dir);
  ASSERT_TRUE(token.ok());
  struct Case {
    const char* name;
    std::string token;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"no token", "", 401,
       "The browser extension's connection came without this computer's native host token, so it was refused"},
      {"wrong token", std::string(64, '0'), 403,
       "The browser extension's connection carried a wrong native host token, so it was refused"},
      // Past the checks the bridge has it: the null one answers 503.
      {"the token", *token, 503, ""},
  };
  for (const Case& c : cases) {
    auto w = ts.serve(extRequest(c.token));
    EXPECT_EQ(w.code(), c.status) << c.name << ": " << w.body();
    // The 503 row leaves its error empty, so only its status is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(w), c.error) << c.name;
    }
  }
}

TEST(BrowserExtRoute, RefusedOverRemoteAccessAndInAServerDeployment) {
  TestServer ts(registerBrowser);
  auto token = extbridge::WriteHostToken(ts.dir);
  ASSERT_TRUE(token.ok());
  // The chain's guard stands in front of these today; the route refuses
  // them on its own too.
  const PathFactory* route = ts.reg.Path(kHandleBrowserExt);
  ASSERT_NE(route, nullptr);
  // Calls the factory and its handler directly, past guard, so a 403 here can only come from the
  // route's own checks.
  auto serve = [&](http::Request r) {
    http::Recorder w;
    (*route)(ts.s)(w, r);
    return w;
  };
  // The token is the right one, so the refusal comes from the remote mark in the context alone.
  http::Request remote = extRequest(*token);
  remote.ctx = base::Context::WithValue(remote.ctx, auth::kRemoteKey, auth::Remote{"me", "d1", "Phone"});
  auto w = serve(remote);
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(errorOf(w), "The browser extension can't connect over remote access");

  ts.cfg->Server = true;
  // A fresh request without the remote mark: the handler tests that mark before the deployment
  // setting, so reusing the first request would repeat the first message.
  w = serve(extRequest(*token));
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(errorOf(w), "A server deployment doesn't accept browser extension connections");
}

// The test keeps its own pointer to the fake manager, to count launches and make one fail. The
// revoke rows stop at different steps: "{" fails in readJSON with 400, while a well-formed body
// gets as far as the connection lookup and ends in 409.
TEST(BrowserSettingsRoutes, AnswersWithoutAnyConnection) {
  auto manager = std::make_shared<pelmar::browser::FakeManager>();
  TestServer ts(registerBrowser, {}, [&](Services& sv) { sv.browser = manager; });
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* answer;  // the whole body, or the error's text
  };
  const Case cases[] = {
      {"GET", "settings/browser", "", 200, R"({"profiles":[],"chrome":false})"},
      {"POST", "settings/browser/revoke", "{", 400, "The request body isn't valid JSON"},
      {"POST", "settings/browser/revoke", R"({"id":"pelmar-x","site":"https://a.test/*"})", 409,
       "That Chrome isn't connected: open it and try again"},
      {"POST", "settings/browser/chrome", "", 200, R"({"ok":true})"},
  };
  for (const Case& c : cases) {
    auto w = ts.serve(apiRequest(c.method, std::string("/_velmont/api/") + c.path, c.body));
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path << ": " << w.body();
    // Successful answers are compared whole, with surrounding whitespace trimmed; refusals only by
    // their error text.
    if (c.status == 200)
      EXPECT_EQ(base::TrimSpace(w.body()), c.answer) << c.path;
    else
      EXPECT_EQ(errorOf(w), c.answer) << c.path;
  }
  // Only the last row reaches LaunchUserChrome.
  EXPECT_EQ(manager->launched, 1);

  // No Chrome to start.
  manager->launch = base::NotExist("chrome not found");
  auto w = ts.serve(apiRequest("POST", "/_velmont/api/settings/browser/chrome"));
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "Chrome not found: please install Google Chrome first");

  // Nor over remote access.
  const APIHandler* start = ts.reg.API(kApiStartChrome);
  ASSERT_NE(start, nullptr);
  http::Request remote = apiRequest("POST", "/_velmont/api/settings/browser/chrome");
  remote.ctx = base::Context::WithValue(remote.ctx, auth::kRemoteKey, auth::Remote{"me", "d1", "Phone"});
  http::Recorder rw;
  (*start)(ts.s, rw, remote, "");
  EXPECT_EQ(rw.code(), 403);
  EXPECT_EQ(errorOf(rw), "Chrome can't be started on this computer over remote access");
  // The failed launch counted as well and the remote request never reached the manager: 1 + 1 + 0
  // = 2.
  EXPECT_EQ(manager->launched, 2);
}

}  // namespace
}  // namespace pelmar::server::browser
