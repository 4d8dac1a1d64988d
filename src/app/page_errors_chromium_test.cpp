// page_errors end to end: a real page of the project runs in headless
// Chromium and fails while it loads; a small frame script plays the web
// application's part (reports the page's error list to ui/page, polls it for
// commands and reloads); the assistant's engine, talking to the fake model
// provider, calls page_errors through the tool server with reload, and the
// errors it gets back point at the page's source lines.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "localfn/esbuild/esbuild.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;

// Stand-ins for the packages the page shell's import map names, served from a
// loopback module CDN: just enough for the entry module to load.
std::string stubModule(const std::string& target) {
  if (target.find("react-router") != std::string::npos)
    return "export function createBrowserRouter(r) { return r; }\n"
           "export function RouterProvider() { return null; }\n"
           "export function useParams() { return {}; }\n"
           "export function useRouteError() { return null; }\n";
  if (target.find("react-dom") != std::string::npos)
    return "export function createRoot() { return { render() {}, unmount() {} }; }\nexport default {};\n";
  if (target.find("jsx") != std::string::npos)
    return "export function jsx() { return null; }\nexport const jsxs = jsx, jsxDEV = jsx, Fragment = 'f';\n";
  if (target.find("/react@") != std::string::npos || target.find("/react?") != std::string::npos)
    return "const React = { createElement() { return null; }, Fragment: 'f' };\n"
           "export const createElement = React.createElement, Fragment = React.Fragment;\nexport default React;\n";
  return "";
}

// The web application's side of the frame, run inside the page: a new load id
// per load, the page's errors posted with the path, commands polled.
std::string frameScript(const std::string& beacon) {
  return R"(const w = window as any;
const load = Math.random().toString(36).slice(2);
const api = "/_velmont/api/ui/page";
const headers = { "Content-Type": "application/json", "X-Pelmar": "1" };
let seq = -1;
let told = false;
setInterval(async () => {
  const errors = (w.__QUENDOR_RENDER_ERRORS__ || []).filter((e: any) => e.level === "error").slice(0, 20)
    .map((e: any) => ({ message: e.message, stack: e.detail || "", source: e.source, at: new Date().toISOString() }));
  await fetch(api, { method: "POST", headers, body: JSON.stringify({ load_id: load, path: location.pathname + location.search, errors }) });
  const cmd = await (await fetch(api, { headers })).json();
  if (seq >= 0 && cmd.cmd_seq > seq) location.reload();
  seq = cmd.cmd_seq;
  if (!told && errors.length > 0) { told = true; fetch(")" +
         beacon + R"(", { mode: "no-cors" }); }
}, 200);
)";
}

TEST(PageErrorsInChromium, ReloadAndReadTheMappedErrors) {
  PELMAR_NEED_PART(localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)"
                                                       : "");
  auto chromium = platform::LookPath("chromium");
  PELMAR_NEED_PART(chromium.ok() ? "" : "chromium is not installed");

  std::mutex mu;
  bool reported = false;  // guarded by mu
  testkit::TestServer cdn([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.target == "/beacon") {
      std::lock_guard<std::mutex> lock(mu);
      reported = true;
      return c.Respond(204, {{"Access-Control-Allow-Origin", "*"}}, "");
    }
    const std::string js = stubModule(r.target);
    if (js.empty()) return c.Respond(404, {{"Access-Control-Allow-Origin", "*"}}, "");
    c.Respond(200, {{"Content-Type", "text/javascript"}, {"Access-Control-Allow-Origin", "*"}}, js);
  });
  hoxel::fakellm::Server llm;
  ASSERT_TRUE(llm.Start().ok());

  testkit::TempDir dir("page-errors-chromium");
  dir.Write("config.json",
            R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9","auto_title":false,)"
            R"("render_cdn":")" +
                cdn.URL("") +
                R"(",)"
                R"("providers":[{"id":"p1","name":"Fake","api":"openai-completions","base_url":")" +
                llm.URL() +
                R"(/v1","api_key":"sk-test-123456"}],)"
                R"("models":[{"id":"m1","name":"Fake 1","provider":"p1","model":"fake-1","context_window":32000}],)"
                R"("active_model":"m1"})");
  dir.Write("backends/demo/.velmont/project.json",
            R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
  dir.Write("backends/demo/lib/frame.ts", frameScript(cdn.URL("/beacon")));
  dir.Write("backends/demo/pages/index.tsx",
            "import \"../lib/frame\";\n"
            "function explode(): never {\n"
            "  throw new Error(\"boom-index\");\n"
            "}\n"
            "explode();\n"
            "export default function Index() { return null; }\n");
  testkit::ScopedEnv env;
  LiveService live;
  live.prepare(dir, env);
  ASSERT_TRUE(live.start(kWait).ok());

  // The project's page in a frame, as the web application shows it.
  dir.Write("frame.html", "<iframe src=\"http://demo.localhost:" + std::to_string(live.port) + "/\"></iframe>");
  platform::Command cmd(*chromium, {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                    "--user-data-dir=" + dir.str("chromium"), "--remote-debugging-port=0",
                                    "file://" + dir.str("frame.html")});
  auto browser = platform::RealLauncher().Start(cmd);
  ASSERT_TRUE(browser.ok()) << browser.error().Message();
  const bool sawErrors = testkit::Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return reported;
      },
      kWait);

  if (sawErrors) {
    bj::object send{{"messageId", "u1"},
                    {"text", R"(check [[tool:mcp__pelmar__page_errors {"reload":true,"wait_seconds":1}]])"}};
    Reply sent = live.call("POST", "agent/acp/t1/send", base::json::Write(send), "", kWait);
    EXPECT_EQ(sent.status, 200) << sent.text;
  }
  // The engine's second request carries the tool's answer.
  std::string toolAnswer;
  const bool answered = sawErrors && testkit::Eventually(
                                         [&] {
                                           for (const auto& r : llm.Requests()) {
                                             bj::value b = parseOr(r.body);
                                             if (!b.is_object() || !b.as_object().contains("messages")) continue;
                                             for (const bj::value& m : b.at("messages").as_array())
                                               if (m.as_object().contains("role") && m.at("role") == "tool")
                                                 toolAnswer = base::json::Write(m);
                                           }
                                           return !toolAnswer.empty();
                                         },
                                         kWait);
  (void)(*browser)->KillTree(500ms);
  live.stop();
  llm.Stop();

  ASSERT_TRUE(sawErrors) << "the page never reported its errors (module requests: " << cdn.requests() << ")";
  ASSERT_TRUE(answered) << "page_errors gave the engine no answer";
  auto content = base::json::Parse(toolAnswer);
  ASSERT_TRUE(content.ok()) << toolAnswer;
  const std::string text = base::json::Write(content->at("content"));
  EXPECT_NE(text.find("boom-index"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\"open\":true)"), std::string::npos) << text;
  EXPECT_NE(text.find("pages/index.tsx:3:9"), std::string::npos) << text;
  EXPECT_EQ(text.find("/_client/m/pages/index.tsx?v="), std::string::npos) << text;
}

}  // namespace
}  // namespace pelmar::app
