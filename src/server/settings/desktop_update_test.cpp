/*
 * Runs the update forwarding against fake shells that listen on loopback ports and keep a copy of
 * each request. A test starts a FakeShell, writes its address into desktop-shell.json of the test
 * server's data folder, sends a command through the server, and compares the client's answer with
 * what the shell recorded. The shell has to be up before the announcement, because its port is
 * part of the announced address.
 */
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "server/handler_names.h"
#include "server/settings/settings.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "version/version.h"

namespace pelmar::server::settings {
namespace {

using ScopedEnv = testkit::NetEnv;
using testing::apiRequest;
using testing::TestServer;
using testkit::TestConn;
using testkit::TestRequest;

// Calls the registered handler directly, with a server state the test has just changed. The
// registry is filled once, on the first call.
void apiDesktopUpdateForTest(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& action) {
  static const Registry reg = [] {
    Registry r;
    registerSettings(r);
    return r;
  }();
  (*reg.API(kApiDesktopUpdate))(s, w, r, action);
}

// A desktop shell's update endpoint that records what reaches it.
class FakeShell {
 public:
  using Answer = std::function<void(const TestRequest&, TestConn&)>;
  explicit FakeShell(Answer answer = {})
      : answer_(std::move(answer)), server_([this](const TestRequest& r, TestConn& c) {
          {
            // The lock covers only the recording and is released before the answer, so a scripted
            // answer runs without holding it.
            std::lock_guard<std::mutex> lock(mu_);
            seen_.push_back(r);
          }
          if (answer_) return answer_(r, c);
          c.Respond(200, {{"Content-Type", "application/json"}}, R"({"state":"idle"})");
        }) {}
  std::string URL() const { return server_.URL(""); }
  int port() const { return server_.port(); }
  // Returns a copy made under the lock, since the fake's server may still be adding requests.
  std::vector<TestRequest> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<TestRequest> seen_;
  // Declared last, so it is built after the mutex and the list its callback uses, and destroyed
  // before them.
  testkit::TestServer server_;
};

// The temporary stream closes at the end of the statement, so the file is complete before the next
// command reads it. A second call replaces the first announcement.
void announce(const TestServer& ts, const std::string& json) { std::ofstream(ts.dir / "desktop-shell.json") << json; }

http::Recorder command(const TestServer& ts, const std::string& method, const std::string& action,
                       std::string body = "") {
  return ts.serve(apiRequest(method, "/_velmont/api/desktop/update/" + action, std::move(body)));
}

class DesktopUpdate : public ::testing::Test {
 protected:
  ScopedEnv env;  // no proxy of the caller's
  TestServer ts{[](Registry& reg) {
    registerCore(reg);
    registerSettings(reg);
  }};
};

TEST_F(DesktopUpdate, ForwardsWithTheTokenAndPassesTheAnswerThrough) {
  FakeShell shell;
  // Capitalised member names and the unknown pid must not keep the announcement from decoding.
  announce(ts, R"({"URL":")" + shell.URL() + R"(","Token":"tok-1","pid":7})");

  // The caller's method is not forwarded: this POST arrives as GET, and the GET for check below
  // arrives as POST.
  auto state = command(ts, "POST", "state");
  EXPECT_EQ(state.code(), 200);
  EXPECT_EQ(state.body(), R"({"state":"idle"})");
  EXPECT_EQ(state.sentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(state.sentHeader().Get("X-Pelmar"), version::Version());
  EXPECT_EQ(state.sentHeader().Get("X-Velmont"), version::Version());

  auto check = command(ts, "GET", "check", std::string(10000, 'b'));
  EXPECT_EQ(check.code(), 200);

  auto seen = shell.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/state");
  EXPECT_EQ(seen[0].header["x-pelmar-shell-token"], "tok-1");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/check");
  EXPECT_EQ(seen[1].header["x-pelmar-shell-token"], "tok-1");
  EXPECT_EQ(seen[1].body, std::string(4096, 'b'));
}

TEST_F(DesktopUpdate, ShellStatusAndLongBodiesPassThroughCut) {
  // The shell says text/plain, but the handler labels each forwarded answer application/json;
  // status and body stay the shell's.
  FakeShell conflict([](const TestRequest&, TestConn& c) {
    c.Respond(409, {{"Content-Type", "text/plain"}}, R"({"error":"busy"})");
  });
  announce(ts, R"({"url":")" + conflict.URL() + R"(","token":"t"})");
  auto w = command(ts, "POST", "install");
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(w.body(), R"({"error":"busy"})");
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/json");

  // 1,048,576 + 5,000 bytes are offered and 1,048,576 arrive. The status stays 200 because the
  // head is sent before the cut.
  FakeShell big([](const TestRequest&, TestConn& c) { c.Respond(200, {}, std::string((1 << 20) + 5000, 'x')); });
  announce(ts, R"({"url":")" + big.URL() + R"(","token":"t"})");
  auto cut = command(ts, "POST", "download");
  EXPECT_EQ(cut.code(), 200);
  EXPECT_EQ(cut.body().size(), size_t(1) << 20);
}

TEST_F(DesktopUpdate, NothingToForwardToIsNotFound) {
  FakeShell shell;
  const std::string port = std::to_string(shell.port());
  struct Case {
    const char* action;
    std::string file;  // empty: no announcement file
  };
  const std::string good = R"({"url":")" + shell.URL() + R"(","token":"t"})";
  // Actions are compared exactly, so "State" fails. In the @example.com case everything up to the
  // first slash counts as the port, which is too long and not all digits.
  const Case cases[] = {
      {"restart", good},
      {"", good},
      {"State", good},
      {"state", ""},
      {"state", "{not json"},
      {"state", R"({"url":7})"},
      {"state", R"({"url":"http://localhost:)" + port + R"(","token":"t"})"},
      {"state", R"({"url":"https://127.0.0.1:)" + port + R"(","token":"t"})"},
      {"state", R"({"url":"http://127.0.0.2:)" + port + R"(","token":"t"})"},
      {"state", R"({"url":"http://127.0.0.1:)" + port + R"(@example.com","token":"t"})"},
      {"state", R"({"url":"http://127.0.0.1:","token":"t"})"},
  };
  for (const Case& c : cases) {
    // Removed first, so a case with an empty file text really runs without an announcement.
    std::filesystem::remove(ts.dir / "desktop-shell.json");
    if (!c.file.empty()) announce(ts, c.file);
    auto w = command(ts, "POST", c.action);
    EXPECT_EQ(w.code(), 404) << c.action << " " << c.file;
    EXPECT_EQ(w.body(), "404 page not found\n") << c.action << " " << c.file;
    EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  }
  // The 404s alone would not show that nothing was sent; the fake's empty record does.
  EXPECT_TRUE(shell.seen().empty());

  // A server deployment forwards nothing, whatever the file says.
  announce(ts, good);
  ts.cfg->Server = true;
  http::Recorder w;
  http::Request r = apiRequest("POST", "/_velmont/api/desktop/update/state");
  apiDesktopUpdateForTest(ts.s, w, r, "state");
  ts.cfg->Server = false;
  EXPECT_EQ(w.code(), 404);
  EXPECT_TRUE(shell.seen().empty());
}

TEST_F(DesktopUpdate, SilentShellIs502) {
  int port;
  {
    // Lives just long enough to yield a port on which nothing listens afterwards.
    FakeShell gone;
    port = gone.port();
  }
  announce(ts, R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(","token":"t"})");
  auto w = command(ts, "POST", "check");
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(w.body(), "{\"error\":\"The desktop app didn't answer\"}\n");
}

TEST_F(DesktopUpdate, TokenIsNotCarriedAwayByARedirect) {
  FakeShell elsewhere;
  const std::string away = "http://localhost:" + std::to_string(elsewhere.port()) + "/state";
  FakeShell shell([away](const TestRequest&, TestConn& c) { c.Respond(302, {{"Location", away}}, ""); });
  announce(ts, R"({"url":")" + shell.URL() + R"(","token":"tok-2"})");
  auto w = command(ts, "POST", "state");
  // The refused redirect ends the transfer before any head was passed on, hence 502 instead of the
  // shell's 302.
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(shell.seen().size(), 1u);
  EXPECT_TRUE(elsewhere.seen().empty());
}

}  // namespace
}  // namespace pelmar::server::settings
