// The services around a previewed page, through the running service: stack
// positions mapped back to sources from a real page build, the page frame's
// reports, the project-file and port previews, and the fetch and image
// proxies, as a browser and the web application reach them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "base/format.h"
#include "base/json.h"
#include "base/scope.h"
#include "http/http.h"
#include "httpc/client.h"
#include "localfn/esbuild/esbuild.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

constexpr const char* kPage =
    "export default function A() {\n"
    "  const n = 1;\n"
    "  if (n > 0) throw new Error(\"boom-a\");\n"
    "  return <p>a</p>;\n"
    "}\n";

// The service over a data folder with one project, "demo", whose folder
// holds a page, a note and a git folder.
class PageServices : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.Write("config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
    dir.Write("backends/demo/.velmont/project.json",
              R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    dir.Write("backends/demo/pages/a.tsx", kPage);
    dir.Write("backends/demo/notes/plan.md", "# plan\n");
    dir.Write("backends/demo/.git/config", "[remote \"origin\"]\n\turl = https://user:token@example.com/x.git\n");
    live.prepare(dir, env);
    env.Set("PELMAR_FETCH_ALLOW_PRIVATE", allowPrivate ? std::optional<std::string>("1") : std::nullopt);
    env.Set("VELMONT_FETCH_ALLOW_PRIVATE", std::nullopt);
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
    base = "http://127.0.0.1:" + std::to_string(live.port);
  }
  void TearDown() override { live.stop(); }

  Reply call(const std::string& method, const std::string& path, const std::string& body = "") {
    return live.call(method, path, body, "demo", kWait);
  }
  // A request the browser makes, to an address of the service.
  httpc::Response get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& header = {}) {
    httpc::Request req;
    req.url = url;
    for (const auto& [k, v] : header) req.header.Set(k, v);
    auto r = noRedirects.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
    return r.ok() ? *r : httpc::Response{};
  }

  bool allowPrivate = false;
  testkit::TempDir dir{"pagesvc"};
  testkit::ScopedEnv env;
  LiveService live;
  std::string base;
  httpc::Client noRedirects{[] {
    httpc::ClientOptions o;
    o.followRedirects = false;
    return o;
  }()};
};

class PageServicesAllowingPrivate : public PageServices {
 protected:
  void SetUp() override {
    allowPrivate = true;
    PageServices::SetUp();
  }
};

// The version of a page module in the page shell of the current build.
std::string moduleVersion(const std::string& html, const std::string& file) {
  std::smatch m;
  if (std::regex_search(html, m, std::regex("/_client/m/" + file + "\\?v=([0-9a-f]+)"))) return m[1];
  return "";
}

TEST_F(PageServices, StackPositionsMapToTheSources) {
  PELMAR_NEED_PART(localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)"
                                                       : "");
  const std::string origin = "http://demo.localhost:" + std::to_string(live.port);
  auto page = [&] { return get(origin + "/a", {{"Accept", "text/html"}}); };
  httpc::Response shell = page();
  ASSERT_EQ(shell.status, 200) << shell.body;
  const std::string v1 = moduleVersion(shell.body, "pages/a.tsx");
  ASSERT_FALSE(v1.empty()) << shell.body;

  // Where a compiled module has the throw.
  auto throwAt = [&](const std::string& v) -> std::pair<size_t, size_t> {
    httpc::Response module = get(origin + "/_client/m/pages/a.tsx?v=" + v);
    EXPECT_EQ(module.status, 200);
    std::vector<std::string> lines = base::Split(module.body, "\n");
    for (size_t line = 0; line < lines.size(); line++)
      if (size_t col = lines[line].find("throw"); col != std::string::npos) return {line + 1, col + 1};
    ADD_FAILURE() << module.body;
    return {0, 0};
  };
  auto at = [&](const std::string& v, std::pair<size_t, size_t> pos) {
    return "at A (" + origin + "/_client/m/pages/a.tsx?v=" + v + ":" + std::to_string(pos.first) + ":" +
           std::to_string(pos.second) + ")";
  };
  auto symbolicate = [&](const std::string& text) {
    bj::object body;
    body["text"] = text;
    Reply r = call("POST", "ui/symbolicate", base::json::Write(body));
    EXPECT_EQ(r.status, 200) << r.text;
    return r.body.is_object() ? std::string(r.body.at("text").as_string()) : "";
  };
  const auto first = throwAt(v1);

  // Two builds later the first version is no longer served: its positions
  // stay as they were, and so do the entry module's, which has no map.
  for (const char* edit : {"// one\n", "// two\n// lines\n"}) {
    const std::string before = moduleVersion(page().body, "pages/a.tsx");
    dir.Write("backends/demo/pages/a.tsx", std::string(edit) + kPage);
    ASSERT_TRUE(testkit::Eventually([&] { return moduleVersion(page().body, "pages/a.tsx") != before; }, kWait));
  }
  shell = page();
  const std::string v3 = moduleVersion(shell.body, "pages/a.tsx");
  const std::string entry3 = moduleVersion(shell.body, "@entry.js");
  const std::string entryLine = "at mount (" + origin + "/_client/m/@entry.js?v=" + entry3 + ":1:1)";
  const std::string stack =
      "Error: boom-a\n    " + at(v3, throwAt(v3)) + "\n    " + at(v1, first) + "\n    " + entryLine;
  EXPECT_EQ(symbolicate(stack),
            "Error: boom-a\n    at A (pages/a.tsx:5:14)\n    " + at(v1, first) + "\n    " + entryLine);

  // A report of the page frame is mapped the same way before it is kept.
  bj::object err{{"message", "boom-a"}, {"stack", "    " + at(v3, throwAt(v3))}, {"at", "2026-12-01T10:00:00Z"}};
  bj::object report{{"load_id", "L1"}, {"path", "/a"}, {"errors", bj::array{err}}};
  EXPECT_EQ(call("POST", "ui/page", base::json::Write(report)).status, 200);
}

TEST_F(PageServices, PageFrameReportsAndCommands) {
  bj::array errors;
  for (int i = 0; i < 25; i++) errors.push_back(bj::object{{"message", std::string(600, 'm')}, {"source", "window"}});
  bj::object report{{"load_id", "L1"}, {"path", "/?view=list"}, {"errors", errors}};
  Reply ok = call("POST", "ui/page", base::json::Write(report));
  EXPECT_EQ(ok.status, 200) << ok.text;
  EXPECT_EQ(ok.text, "{\"ok\":true}\n");
  Reply bad = call("POST", "ui/page", R"({"path":"/"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body.at("error"), "load_id is required");
  Reply poll = call("GET", "ui/page");
  EXPECT_EQ(poll.status, 200);
  EXPECT_EQ(poll.text, "{\"cmd_seq\":0,\"cmd_path\":\"\"}\n");
}

TEST_F(PageServices, ProjectFilePreview) {
  httpc::Response plan = get(base + "/_velmont/project-files/notes/plan.md");
  EXPECT_EQ(plan.status, 200);
  EXPECT_EQ(plan.body, "# plan\n");
  EXPECT_EQ(plan.header.Get("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
  EXPECT_EQ(plan.header.Get("X-Content-Type-Options"), "nosniff");
  for (const char* hidden : {"/_velmont/project-files/.git/config", "/_pelmar/project-files/.git/config",
                             "/_velmont/project-files/notes/%2e%2e/.git/config"}) {
    httpc::Response r = get(base + hidden);
    EXPECT_TRUE(r.status == 404 || r.status == 301) << hidden << " " << r.status;
    EXPECT_EQ(r.body.find("token"), std::string::npos) << hidden;
  }
}

TEST_F(PageServices, PortPreview) {
  testkit::TestRequest seen;
  testkit::TestServer dev([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    seen = r;
    if (r.target == "/account") return c.Respond(302, {{"Location", "/login"}, {"Set-Cookie", "sid=1"}}, "");
    c.Respond(200, {{"Content-Type", "text/html"}, {"Set-Cookie", "sid=1"}}, "<p>dev</p>");
  });
  const std::string port = std::to_string(dev.port());

  httpc::Response moved = get(base + "/_velmont/port/5173");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.header.Get("Location"), "/_velmont/port/5173/");
  for (const std::string& p : {std::string("80"), std::to_string(live.port)}) {
    httpc::Response r = get(base + "/_velmont/port/" + p + "/");
    EXPECT_EQ(r.status, 400) << p;
    EXPECT_EQ(r.body, "The port must be between 1024 and 65535 and not Pelmar's own\n") << p;
  }

  httpc::Response page =
      get(base + "/_velmont/port/" + port + "/?a=1", {{"Cookie", "pelmar_project=demo"}, {"X-Pelmar-Token", "t0ken"}});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>dev</p>");
  EXPECT_FALSE(page.header.Has("Set-Cookie"));
  EXPECT_EQ(seen.target, "/?a=1");
  EXPECT_FALSE(seen.header.count("cookie"));
  EXPECT_FALSE(seen.header.count("x-pelmar-token"));
  EXPECT_EQ(seen.header["x-forwarded-prefix"], "/_velmont/port/" + port);

  httpc::Response login = get(base + "/_velmont/port/" + port + "/account");
  EXPECT_EQ(login.status, 302);
  EXPECT_EQ(login.header.Get("Location"), "/_velmont/port/" + port + "/login");
  EXPECT_FALSE(login.header.Has("Set-Cookie"));
}

// A loopback socket with reads limited to 10 s; -1 when it cannot connect.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the text holds `until` (or the peer stops sending).
std::string readUntil(int fd, const std::string& until, std::string got = "") {
  char buf[4096];
  while (got.find(until) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A development server's live-update socket: the upgrade reaches it without
// the service's credentials, and the two connections are joined.
TEST_F(PageServices, PortPreviewUpgrades) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const int devPort = ntohs(a.sin_port);
  std::string devHead;
  std::thread dev([&] {
    // The first connection is the service's check that something listens.
    for (int i = 0; i < 2; i++) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string head = readUntil(c, "\r\n\r\n");
      if (head.empty()) {
        ::close(c);
        continue;
      }
      devHead = head;
      const std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSet-Cookie: sid=1\r\n\r\n";
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      char buf[256];
      for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      ::close(c);
      return;
    }
  });
  // A failed assertion below still ends the dev server's accept and joins it.
  auto stopDev = base::Defer([&] {
    if (!dev.joinable()) return;
    ::shutdown(lfd, SHUT_RDWR);
    dev.join();
  });

  int c = connectTo(live.port);
  ASSERT_GE(c, 0);
  const std::string ask = "GET /_velmont/port/" + std::to_string(devPort) +
                          "/hmr?token=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(live.port) +
                          "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: a2V5\r\n"
                          "Sec-WebSocket-Version: 13\r\nCookie: pelmar_project=demo\r\nX-Pelmar-Token: t0ken\r\n\r\n";
  ASSERT_GT(::send(c, ask.data(), ask.size(), MSG_NOSIGNAL), 0);
  std::string answer = readUntil(c, "\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
  EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Content-Security-Policy: sandbox allow-scripts"), std::string::npos) << answer;
  ASSERT_GT(::send(c, "ping", 4, MSG_NOSIGNAL), 0);
  std::string rest = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_EQ(readUntil(c, "ping", rest), "ping");
  ::close(c);
  dev.join();
  ::close(lfd);

  const std::string lower = base::ToLower(devHead);
  EXPECT_EQ(devHead.rfind("GET /hmr?token=1 HTTP/1.1\r\n", 0), 0u) << devHead;
  EXPECT_NE(lower.find("host: 127.0.0.1:" + std::to_string(devPort) + "\r\n"), std::string::npos) << devHead;
  EXPECT_NE(lower.find("upgrade: websocket\r\n"), std::string::npos) << devHead;
  EXPECT_NE(lower.find("sec-websocket-key: a2v5\r\n"), std::string::npos) << devHead;
  EXPECT_NE(lower.find("x-forwarded-prefix: /_velmont/port/" + std::to_string(devPort)), std::string::npos) << devHead;
  EXPECT_EQ(lower.find("cookie"), std::string::npos) << devHead;
  EXPECT_EQ(lower.find("x-pelmar-token"), std::string::npos) << devHead;
}

TEST_F(PageServices, ProxiesRefuseThisComputer) {
  testkit::TestServer peer([](const testkit::TestRequest&, testkit::TestConn& c) {
    c.Respond(200, {{"Content-Type", "image/png"}}, "png");
  });
  Reply fetched = call("POST", "fetch", R"({"url":")" + peer.URL("/x") + R"("})");
  EXPECT_EQ(fetched.status, 502);
  EXPECT_EQ(std::string(fetched.body.at("error").as_string())
                .rfind("Request to 127.0.0.1:" + std::to_string(peer.port()) +
                           " failed: Access to localhost or private network addresses isn't allowed",
                       0),
            0u)
      << fetched.text;
  httpc::Response img = get(base + "/_velmont/img?url=" + http::QueryEscape(peer.URL("/x.png")));
  EXPECT_EQ(img.status, 502);
  EXPECT_EQ(img.body.rfind("Access to localhost or private network addresses isn't allowed", 0), 0u) << img.body;
  EXPECT_EQ(peer.requests(), 0);
}

TEST_F(PageServicesAllowingPrivate, FetchAndImageProxies) {
  testkit::TestServer peer([](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.target == "/big") return c.Respond(200, {{"Content-Type", "text/plain"}}, std::string(6 << 20, 'b'));
    if (r.target == "/bin") return c.Respond(200, {{"Content-Type", "application/octet-stream"}}, "bytes");
    if (r.target == "/page") return c.Respond(200, {{"Content-Type", "text/html"}}, "<html></html>");
    c.Respond(200, {{"Content-Type", "image/png"}}, "\x89PNG");
  });
  Reply big = call("POST", "fetch", R"({"url":")" + peer.URL("/big") + R"("})");
  ASSERT_EQ(big.status, 200) << big.text.substr(0, 200);
  EXPECT_EQ(big.body.at("truncated"), true);
  EXPECT_EQ(big.body.at("body").as_string().size(), 5u << 20);
  Reply bin = call("POST", "fetch", R"({"url":")" + peer.URL("/bin") + R"("})");
  EXPECT_EQ(bin.body.at("body_base64"), "Ynl0ZXM=");

  const std::string img = base + "/_velmont/img?url=" + http::QueryEscape(peer.URL("/cat.png"));
  EXPECT_EQ(get(img, {{"Sec-Fetch-Site", "cross-site"}}).body, "The image proxy is only for Pelmar's own pages\n");
  httpc::Response page = get(base + "/_velmont/img?url=" + http::QueryEscape(peer.URL("/page")));
  EXPECT_EQ(page.status, 502);
  EXPECT_EQ(page.body, "This URL isn't an image (text/html)\n");
  const int before = peer.requests();
  httpc::Response first = get(img, {{"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "\x89PNG");
  httpc::Response second = get(img);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "\x89PNG");
  EXPECT_EQ(peer.requests(), before + 1);
}

}  // namespace
}  // namespace pelmar::app
