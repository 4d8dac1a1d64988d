// A project's live pages through the running service: table writes by a
// function run and by the page data API reach an open page's event stream on
// the project's own origin, one message per window of writes; and a page in a
// real browser, its packages from a loopback ES-module CDN, follows an edit of
// its source without a navigation and hears of table writes.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "app/service_fixture.h"
#include "base/file.h"
#include "base/json.h"
#include "http/http.h"
#include "localfn/esbuild/esbuild.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/chromium.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/sse.h"
#include "testkit/temp_dir.h"

namespace pelmar::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class LiveData : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(
        localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)" : "");
    dir.Write("config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
    dir.Write("backends/demo/.velmont/project.json",
              R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    for (const char* t : {"orders", "clients"})
      dir.Write(std::string("backends/demo/tables/") + t + ".json",
                R"({"name":"T","json_schema":{"type":"object","properties":{"code":{"type":"string"}}}})");
    dir.Write("backends/demo/pages/index.tsx", "export default function Home() { return <p>hi</p>; }\n");
    // Three writes of one run, well inside one window.
    dir.Write("backends/demo/local/fill.ts",
              "export async function run(input: any, ctx: any) {\n"
              "  await ctx.db.insert('orders', { code: 'A1' });\n"
              "  await ctx.db.insert('clients', { code: 'C1' });\n"
              "  await ctx.db.insert('orders', { code: 'A2' });\n"
              "  return 'ok';\n"
              "}\n");
    live.prepare(dir, env);
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void TearDown() override { live.stop(); }

  // The next "db" message of the stream; build events are passed over.
  std::optional<std::string> nextNotice(testkit::SSEClient& page) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto e = page.NextEvent(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!e) return std::nullopt;
      if (e->data.find(R"("type":"db")") != std::string::npos) return e->data;
    }
    return std::nullopt;
  }

  testkit::TempDir dir{"livedata-service"};
  testkit::ScopedEnv env;
  LiveService live;
};

TEST_F(LiveData, TableWritesReachTheOpenPageOncePerWindow) {
  testkit::SSEClient page(live.port, "/_client/events", {"Host: demo.localhost:" + std::to_string(live.port)});
  ASSERT_TRUE(page.ReadHead(kWait));
  ASSERT_EQ(page.status(), 200);
  EXPECT_EQ(page.Header("content-type"), "text/event-stream");

  // A function's writes are changes by others: one message names both tables.
  Reply run = live.call("POST", "local/run", R"({"fn":"fill.run","input":{}})", "", kWait);
  ASSERT_EQ(run.status, 200) << run.text;
  ASSERT_NE(run.text.find(R"("value":"ok")"), std::string::npos) << run.text;
  EXPECT_EQ(nextNotice(page), R"({"others":true,"tables":["clients","orders"],"type":"db"})");

  // The page's own write comes next, marked as the page's: the run's three
  // writes gave no second message.
  Reply wrote = live.call("POST", "db/orders", R"({"code":"P1"})", "", kWait);
  ASSERT_EQ(wrote.status, 200) << wrote.text;
  EXPECT_EQ(nextNotice(page), R"({"others":false,"tables":["orders"],"type":"db"})");
}

// The packages of tests/pagecdn wrapped into ES modules and served on
// loopback at the paths of the module mirror, as the page's import map names
// them; none when they could not be made (why says which part is missing,
// failed what went wrong).
class LoopbackCDN {
 public:
  explicit LoopbackCDN(const testkit::TempDir& dir) {
    const std::string folder = testkit::SourcePath("tests/pagecdn");
    auto node = platform::LookPath("node");
    std::error_code ec;
    if (!node.ok() || !std::filesystem::is_directory(folder + "/node_modules/react-dom", ec)) {
      why = "node or the page packages are missing (tools/install-deps.sh installs them)";
      return;
    }
    const std::string out = dir.str("cdn");
    platform::Command cmd(*node, {folder + "/wrap.mjs", localfn::esbuild::Program(), out});
    cmd.err = platform::Stdio::kInherit;
    auto proc = platform::RealLauncher().Start(cmd);
    if (!proc.ok()) {
      failed = proc.error().Message();
      return;
    }
    auto st = (*proc)->Wait(base::Context::WithTimeout(base::Context::Background(), kWait * 2));
    auto manifest = base::ReadFile(out + "/manifest.json");
    auto paths = manifest.ok() ? base::json::Parse(*manifest) : manifest.error();
    if (!st.ok() || !st->Success() || !paths.ok() || !paths->is_object()) {
      failed = "tests/pagecdn/wrap.mjs failed (its messages are above)";
      return;
    }
    for (const auto& [path, file] : paths->as_object()) {
      if (!file.is_string()) continue;
      auto text = base::ReadFile(out + "/" + std::string(file.get_string()));
      if (text.ok()) files_[std::string(path)] = std::move(*text);
    }
    server_ = std::make_unique<testkit::TestServer>([this](const testkit::TestRequest& r, testkit::TestConn& c) {
      const std::string path = r.target.substr(0, r.target.find('?'));
      // A top page of this loopback origin that shows the project's site
      // in a frame, as the web application does.
      if (path == "/frame") {
        const std::string site = r.target.substr(r.target.find('?') + 1);
        return c.Respond(200, {{"Content-Type", "text/html"}},
                         "<!DOCTYPE html><iframe src=\"" + http::HTMLEscape(site) +
                             "\" style=\"width:800px;height:600px\"></iframe>");
      }
      auto it = files_.find(path);
      if (it == files_.end()) return c.Respond(404, {{"Access-Control-Allow-Origin", "*"}}, "not here");
      c.Respond(200, {{"Content-Type", "text/javascript; charset=utf-8"}, {"Access-Control-Allow-Origin", "*"}},
                it->second);
    });
  }
  std::string URL() const { return server_ ? server_->URL("") : ""; }
  // The page that frames site (an address without a query).
  std::string Frame(const std::string& site) const { return URL() + "/frame?" + site; }

  std::string why, failed;

 private:
  std::map<std::string, std::string> files_;  // by path, read before the server starts
  std::unique_ptr<testkit::TestServer> server_;
};

class PageInBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(
        localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)" : "");
    PELMAR_NEED_PART(testkit::Chromium::Unavailable());
    cdn = std::make_unique<LoopbackCDN>(dir);
    PELMAR_NEED_PART(cdn->why);
    ASSERT_EQ(cdn->failed, "");
    dir.Write("config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9","render_cdn":")" +
                                 cdn->URL() + R"("})");
    dir.Write("backends/demo/.velmont/project.json",
              R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
    dir.Write("backends/demo/tables/orders.json",
              R"({"name":"Orders","json_schema":{"type":"object","properties":{"code":{"type":"string"}}}})");
    page("hello");
    live.prepare(dir, env);
    auto st = live.start(kWait);
    ASSERT_TRUE(st.ok()) << st.error().Message();
  }
  void TearDown() override { live.stop(); }

  // The home page: a counter button led by its greeting.
  void page(const std::string& greeting) {
    dir.Write("backends/demo/pages/index.tsx",
              "import { useState } from 'react';\n"
              "export default function Home() {\n"
              "  const [n, setN] = useState(0);\n"
              "  return <button id=\"count\" onClick={() => setN((v) => v + 1)}>" +
                  greeting +
                  " {n}</button>;\n"
                  "}\n");
  }

  // What an expression gives in the page, as text (for failure messages).
  static std::string show(testkit::Chromium& b, const std::string& expr) {
    auto v = b.Eval(expr);
    if (!v.ok()) return v.error().Message();
    return v->is_string() ? std::string(v->get_string()) : boost::json::serialize(*v);
  }

  testkit::TempDir dir{"livedata-browser"};
  testkit::ScopedEnv env;
  std::unique_ptr<LoopbackCDN> cdn;
  LiveService live;
};

TEST_F(PageInBrowser, FollowsAnEditInPlaceAndHearsOfTableWrites) {
  const std::string site = "http://demo.localhost:" + std::to_string(live.port) + "/";
  testkit::Chromium browser;
  auto st = browser.Start(dir.str("profile"), cdn->Frame(site));
  ASSERT_TRUE(st.ok()) << st.error().Message();
  st = browser.EnterFrame(site);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  const std::string text = "document.getElementById('count')?.textContent";
  ASSERT_TRUE(browser.WaitFor(text + " === 'hello 0'"))
      << show(browser, "document.documentElement.outerHTML.slice(0, 2000)") << "\n"
      << show(browser, "JSON.stringify(window.__QUENDOR_RENDER_ERRORS__)");
  ASSERT_TRUE(browser
                  .Eval("document.getElementById('count').click(); document.getElementById('count').click(); "
                        "window.__stayed = true")
                  .ok());
  ASSERT_TRUE(browser.WaitFor(text + " === 'hello 2'"))
      << show(browser, text) << " " << show(browser, "String(window.__stayed)") << " "
      << show(browser, "JSON.stringify(window.__QUENDOR_RENDER_ERRORS__)");

  // The edit arrives as a hot update: the new text, the same count, and the
  // same document (a navigation would have dropped the mark).
  page("bonjour");
  EXPECT_TRUE(browser.WaitFor(text + " === 'bonjour 2'")) << show(browser, text);
  EXPECT_EQ(show(browser, "window.__stayed === true"), "true");
  EXPECT_EQ(show(browser, "JSON.stringify(window.__QUENDOR_RENDER_ERRORS__)"), "[]");

  // A table write reaches the page's own code as a db:changed event.
  ASSERT_TRUE(browser
                  .Eval("window.__changed = []; window.addEventListener('db:changed', (e) => "
                        "window.__changed.push(e.detail.table + ' ' + e.detail.remote))")
                  .ok());
  Reply wrote = live.call("POST", "db/orders", R"({"code":"P1"})", "", kWait);
  ASSERT_EQ(wrote.status, 200) << wrote.text;
  EXPECT_TRUE(browser.WaitFor("window.__changed.length > 0")) << show(browser, "JSON.stringify(window.__changed)");
  EXPECT_EQ(show(browser, "JSON.stringify(window.__changed)"), R"(["orders true"])");
}

}  // namespace
}  // namespace pelmar::app
