// Runs of the open project's functions through the running service: the
// program started over a fresh data folder on a free port, the real function
// runtime, and the run's event stream read as the web application reads it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "app/app.h"
#include "app/service_fixture.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/fakellm/fakellm.h"
#include "http/http.h"
#include "httpc/client.h"
#include "localfn/js/engine.h"
#include "testkit/chromium.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// What a run's stream carried: its head and its events in order.
using Stream = LiveService::RunStream;

class Runs : public ServiceTest {
 protected:
  Runs() : ServiceTest("runs-service") {}
  void SetUp() override {
    dir.Write("backends/demo/tables/orders.json",
              R"({"name":"Orders","json_schema":{"type":"object","properties":{"code":{"type":"string"}}}})");
    dir.Write("backends/demo/local/geo.ts",
              "export async function check(input: any, ctx: any) {\n"
              "  ctx.log('one'); ctx.log('two'); ctx.log('three');\n"
              "  return 42;\n"
              "}\n"
              "export function fails() { throw new Error('it broke'); }\n"
              "export function numbers() { return { half: 1.5, hundred: 100.0, big: 1e21 }; }\n");
    dir.Write(
        "backends/demo/local/rows.ts",
        "export async function check(input: any, ctx: any) {\n"
        "  let unsupported = '';\n"
        "  try { await ctx.db.query('nope'); } catch (e: any) { unsupported = e.message; }\n"
        "  const row = await ctx.db.insert('orders', { code: 'A1' });\n"
        "  const byId = await ctx.db.query('orders', { where: { id: row.id } });\n"
        "  const skipped = await ctx.db.query('orders', { where: { id: row.id }, offset: 5 });\n"
        "  const beside = await ctx.db.query('orders', { where: { id: row.id }, filter: [{ field: 'id', op: 'gt', "
        "value: '' }] });\n"
        "  let alone = '';\n"
        "  try { await ctx.db.query('orders', { filter: [{ field: 'id', op: 'gt', value: '' }] }); } catch (e: any) { "
        "alone = e.message; }\n"
        "  await ctx.db.update('orders', row.id, { code: 'A2' });\n"
        "  const got = await ctx.db.get('orders', row.id);\n"
        "  const missing = await ctx.db.get('orders', 'nothing');\n"
        "  await ctx.db.delete('orders', row.id);\n"
        "  const gone = await ctx.db.get('orders', row.id);\n"
        "  return { unsupported, one: byId.list.length, total: byId.total, skipped: skipped.list.length,\n"
        "           skippedTotal: skipped.total, beside: beside.list.length, alone, code: got.code, missing, gone };\n"
        "}\n");
    dir.Write("backends/demo/local/late.ts",
              "export async function done(input: any, ctx: any) { await ctx.sleep(300); ctx.log('still here'); return "
              "'finished'; }\n");
    dir.Write("backends/demo/local/spin.ts",
              "export function forever(input: any, ctx: any) { ctx.log('spinning'); for (;;) {} }\n");
    dir.Write("backends/demo/local/chatty.ts",
              "export async function loud(input: any, ctx: any) {\n"
              "  if (input.write) await ctx.db.insert('orders', { code: 'y'.repeat(2000) });\n"
              "  const line = 'x'.repeat(1000);\n"
              "  for (let i = 0; i < 8000; i++) ctx.log(line);\n"
              "  return 'done';\n"
              "}\n");
    Start();
    port = live.port;
  }

  // POST local/run, its events read as they arrive; onEvent sees each one.
  Stream run(const std::string& body, const std::function<void(const bj::value&)>& onEvent = {}) {
    return live.runStream(body, "", kWait, onEvent);
  }

  // A run of a function that logs once and then spins, its stream read into
  // s on a thread of its own. However the test leaves (a failed assertion
  // included), the run is aborted and the reader joined first.
  class spinningRun {
   public:
    explicit spinningRun(Runs& test) : test_(test) {}
    spinningRun(const spinningRun&) = delete;
    spinningRun& operator=(const spinningRun&) = delete;
    ~spinningRun() {
      if (!reader_.joinable()) return;
      std::string id;
      {
        std::lock_guard<std::mutex> lock(mu_);
        id = started_;
      }
      // Without an id the stream ends by its own time limit.
      if (!id.empty()) (void)test_.call("POST", "local/runs/" + id + "/abort");
      reader_.join();
    }

    // Starts it; answers the run's id once its script runs (empty when it
    // did not start in time).
    std::string Start(const std::string& body) {
      reader_ = std::thread([this, body] {
        Stream got = test_.run(body, [this](const bj::value& e) {
          std::lock_guard<std::mutex> lock(mu_);
          if (e.at("type") == "start") started_ = std::string(e.at("data").at("id").as_string());
          if (e.at("type") == "log") running_ = started_;
        });
        std::lock_guard<std::mutex> lock(mu_);
        stream_ = std::move(got);
      });
      std::string id;
      testkit::Eventually(
          [&] {
            std::lock_guard<std::mutex> lock(mu_);
            id = running_;
            return !id.empty();
          },
          kWait);
      return id;
    }
    // Waits for the stream's end and answers what it carried.
    const Stream& Finish() {
      if (reader_.joinable()) reader_.join();
      return stream_;
    }

   private:
    Runs& test_;
    std::mutex mu_;
    std::string started_, running_;  // guarded by mu_
    Stream stream_;                  // guarded by mu_ until the reader ends
    std::thread reader_;
  };

  int port = 0;
};

TEST_F(Runs, StreamCarriesStartLogsAndResult) {
  Stream s = run(R"({"fn":"geo.check","input":{}})");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.contentType, "text/event-stream");
  ASSERT_EQ(s.Types(), (std::vector<std::string>{"start", "log", "log", "log", "result"})) << s.body;
  const bj::object& start = s.events[0].at("data").as_object();
  EXPECT_EQ(start.at("fn"), "geo.check");
  const std::string id(start.at("id").as_string());
  EXPECT_EQ(id.substr(0, 1), "r");
  EXPECT_EQ(s.runHeader, id);
  EXPECT_EQ(s.velmontHeader, id);
  EXPECT_EQ(s.Last().at("value"), 42);
  EXPECT_TRUE(s.Last().at("ms").is_number());
  EXPECT_EQ(s.events[2].at("data").at("message"), "two");

  // A script error carries its message and stack.
  Stream f = run(R"({"fn":"geo.fails","input":null})");
  ASSERT_EQ(f.Types(), (std::vector<std::string>{"start", "error"})) << f.body;
  EXPECT_EQ(f.Last().at("message"), "it broke");
  EXPECT_TRUE(f.Last().contains("ms"));
  EXPECT_TRUE(f.Last().contains("stack"));

  // Numbers are written as JavaScript writes them.
  Stream n = run(R"({"fn":"geo.numbers","input":{}})");
  ASSERT_EQ(n.Types(), (std::vector<std::string>{"start", "result"})) << n.body;
  EXPECT_NE(n.body.find(R"("value":{"half":1.5,"hundred":100,"big":1e+21})"), std::string::npos) << n.body;
}

// ctx.db over the project's records store: declared tables only, a lookup
// by id, writes, and a missing row as null.
TEST_F(Runs, TablesOfTheProject) {
  Stream s = run(R"({"fn":"rows.check","input":{}})");
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  const bj::value& v = s.Last().at("value");
  EXPECT_EQ(v.at("unsupported"),
            "Unsupported table: nope (only the back office's data tables can be read or written; declare new tables "
            "in tables/<table>.json first)");
  EXPECT_EQ(v.at("one"), 1);
  EXPECT_EQ(v.at("total"), 1);
  EXPECT_EQ(v.at("skipped"), 0);
  EXPECT_EQ(v.at("skippedTotal"), 1);
  // An id condition beside the where id is one more check on that record;
  // alone it would page by id, which the cursor is for.
  EXPECT_EQ(v.at("beside"), 1);
  EXPECT_EQ(v.at("alone"),
            "Query record ids using where: { id: \"…\" } or an id eq filter; use cursor for id pagination");
  EXPECT_EQ(v.at("code"), "A2");
  EXPECT_TRUE(v.at("missing").is_null());
  EXPECT_TRUE(v.at("gone").is_null());
}

TEST_F(Runs, BadRequestsAndTheFunctionList) {
  for (const char* body : {"{}", "not json", R"({"fn":""})", R"({"fn":7,"input":{}})", "[]"}) {
    Reply r = call("POST", "local/run", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body.at("error"), "fn (e.g. geo.check) and input are required") << body;
  }
  Reply list = call("GET", "local/functions");
  ASSERT_EQ(list.status, 200);
  const bj::array& items = list.body.at("list").as_array();
  EXPECT_NE(
      std::find(items.begin(), items.end(), bj::value(bj::object{{"name", "geo.check"}, {"file", "local/geo.ts"}})),
      items.end())
      << bj::serialize(list.body);
}

TEST_F(Runs, AbortEndsASpinningRun) {
  EXPECT_EQ(call("POST", "local/runs/r123/abort").status, 404);
  EXPECT_EQ(call("POST", "local/runs/r123/abort").body.at("error"), "No such run (it may have finished long ago)");

  spinningRun spin(*this);
  const std::string runID = spin.Start(R"({"fn":"spin.forever","input":{}})");
  ASSERT_FALSE(runID.empty());
  // Another project's view does not reach the run.
  dir.Write("backends/other/.velmont/project.json",
            R"({"project_id":"other","name":"Other","template":"","created_at":"2026-01-01T00:00:00Z"})");
  ASSERT_EQ(call("GET", "local/functions", "", "other").status, 200);  // that project is open
  Reply foreign = call("POST", "local/runs/" + runID + "/abort", "", "other");
  EXPECT_EQ(foreign.status, 404);

  Reply r = call("POST", "local/runs/" + runID + "/abort");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (bj::object{{"ok", true}}));
  const Stream& s = spin.Finish();
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.Types().back(), "error");
  EXPECT_EQ(s.Last().at("message"), "Stopped");
  // A finished run can still be aborted while it is kept.
  EXPECT_EQ(call("POST", "local/runs/" + runID + "/abort").status, 200);
}

TEST_F(Runs, ARunOutlivesItsClient) {
  // The client leaves once the run has started; the run goes on to its end
  // and its log keeps the end, and the service answers the next run.
  std::string id;
  httpc::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/api/local/run";
  req.header.Set("X-Pelmar", "1");
  req.header.Set("Content-Type", "application/json");
  req.body = R"({"fn":"late.done","input":{}})";
  httpc::BodySink sink;
  sink.onHead = [&](const httpc::Response& r) {
    id = r.header.Get("X-Pelmar-Run");
    return base::Ok();
  };
  sink.onData = [](std::string_view) { return base::Canceled("the client leaves"); };
  EXPECT_FALSE(live.client.Stream(base::Context::WithTimeout(base::Context::Background(), kWait), req, sink).ok());
  ASSERT_FALSE(id.empty());

  std::string log;
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        httpc::Request get;
        get.url = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/api/local/logs?id=" + id;
        get.header.Set("X-Pelmar", "1");
        auto r = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), get);
        log = r.ok() ? r->body : "";
        return log.find("\"type\":\"result\"") != std::string::npos;
      },
      kWait))
      << log;
  EXPECT_NE(log.find("still here"), std::string::npos) << log;
  Stream next = run(R"({"fn":"geo.check","input":{}})");
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.Types().back(), "result");
}

// Services this build does not carry answer a run with an error that says
// so, never with a made-up success.
TEST_F(Runs, AbsentServicesSaySo) {
  dir.Write(
      "backends/demo/local/services.ts",
      "const msg = async (f: () => any) => { try { await f(); return 'ok'; } catch (e: any) { return e.message; } };\n"
      "export async function check(input: any, ctx: any) {\n"
      "  return {\n"
      "    mcp: await msg(() => ctx.mcp('files', 'list', {})),\n"
      "    servers: ctx.mcp.servers(),\n"
      "    oauth: await msg(() => ctx.oauth('google')),\n"
      "    accounts: await msg(() => ctx.oauth.accounts('google')),\n"
      "    list: await msg(() => ctx.connections.list('instagram')),\n"
      "    request: await msg(() => ctx.connections.request('instagram', { operation: 'post' })),\n"
      "    browser: await msg(() => ctx.browser.open({})),\n"
      "  };\n"
      "}\n");
  Stream s = run(R"({"fn":"services.check","input":{}})");
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  const bj::value& v = s.Last().at("value");
  // Nothing connected: the store says so, the managed service needs the
  // platform sign-in, and a request without its members is refused first.
  EXPECT_EQ(
      v.at("oauth"),
      "Google isn't connected in this project: connect Google in Pelmar → Settings → Connections (not connected)");
  EXPECT_EQ(v.at("accounts"), "ok");
  EXPECT_EQ(v.at("list"), "lumbra isn't connected: connect it in Settings → Connections");
  EXPECT_EQ(v.at("request"), "connection_id, asset_id, operation and operation_id are required");
  EXPECT_EQ(v.at("mcp"), "No MCP named files: add it in Pelmar → Settings → MCP");
  EXPECT_EQ(v.at("servers"), bj::array{});
  // The browser is there; a page needs a profile name.
  EXPECT_EQ(
      v.at("browser"),
      "Invalid profile name: \"demo/\" (use lowercase letters, digits, - and _, e.g. xiaohongshu or xiaohongshu-2)");
}

// The MCP servers of mcp.json reach the functions: ctx.mcp waits for a
// server still connecting, then calls its tool; ctx.mcp.servers lists it.
class RunsWithMCP : public Runs {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    dir.Write("mcp.json", std::string(R"({"mcpServers":{"echo":{"command":"node","args":[")") + testkit::InteropDir() +
                              R"(/mcp-hub-peer.mjs","stdio","--name","echo"]}}})");
    Runs::SetUp();
  }
};

TEST_F(RunsWithMCP, FunctionsCallTheServers) {
  dir.Write("backends/demo/local/hub.ts",
            "export async function check(input: any, ctx: any) {\n"
            "  const echoed = await ctx.mcp('echo', 'echo', { message: 'hi' });\n"
            "  const object = await ctx.mcp('echo', 'json');\n"
            "  return { echoed, object, servers: ctx.mcp.servers() };\n"
            "}\n");
  Stream s = run(R"({"fn":"hub.check","input":{}})");
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  EXPECT_EQ(boost::json::serialize(s.Last().at("value")),
            R"({"echoed":"hi","object":{"a":1,"b":[true]},"servers":[{"name":"echo","status":"connected"}]})");
}

// Browser windows of runs: none are listed without pages; showing a run
// that has no page yet waits for its first one; a finished run cannot be
// shown. A function declared for nodes runs here on a single computer.
TEST_F(Runs, ShowBrowsersAndLocalDispatch) {
  Reply none = call("GET", "local/browsers");
  ASSERT_EQ(none.status, 200);
  EXPECT_EQ(none.body, (bj::object{{"list", bj::array{}}}));
  Reply unknown = call("POST", "local/runs/r5/show");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.at("error"), "No such run (it may have finished long ago)");

  spinningRun spin(*this);
  const std::string runID = spin.Start(R"({"fn":"spin.forever","input":{},"browser":"offscreen"})");
  ASSERT_FALSE(runID.empty());
  Reply pending = call("POST", "local/runs/" + runID + "/show");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, (bj::object{{"ok", true}, {"pending", true}}));
  EXPECT_EQ(call("GET", "local/browsers").body, (bj::object{{"list", bj::array{}}}));
  ASSERT_EQ(call("POST", "local/runs/" + runID + "/abort").status, 200);
  spin.Finish();
  Reply finished = call("POST", "local/runs/" + runID + "/show");
  EXPECT_EQ(finished.status, 409);
  EXPECT_EQ(finished.body.at("error"), "It has finished and the browser is closed");

  dir.Write("backends/demo/local/remote.ts",
            "export const node = ['check'];\n"
            "export function check() { return 'ran here'; }\n");
  Stream local = run(R"({"fn":"remote.check","input":{}})");
  ASSERT_EQ(local.Types().back(), "result") << local.body;
  EXPECT_EQ(local.Last().at("value"), "ran here");
}

// The run logs of the project: the runs made through the API, newest first,
// with their status; one run's log by id; a bad id refused.
TEST_F(Runs, RunLogs) {
  Stream ok = run(R"({"fn":"geo.check","input":{}})");
  Stream bad = run(R"({"fn":"geo.fails","input":{}})");
  ASSERT_TRUE(ok.ok && bad.ok);
  // Files that are not run logs are left out.
  dir.Write("logs/local/demo/notes.jsonl", "{}\n");
  dir.Write("logs/local/demo/r1.jsonl", "not json\n");

  Reply list = call("GET", "local/logs?limit=abc");
  ASSERT_EQ(list.status, 200);
  const bj::array& items = list.body.at("list").as_array();
  ASSERT_EQ(items.size(), 2u) << bj::serialize(list.body);
  EXPECT_EQ(items[0].at("id"), bj::value(bad.runHeader));
  EXPECT_EQ(items[0].at("fn"), "geo.fails");
  EXPECT_EQ(items[0].at("status"), "error");
  EXPECT_EQ(items[1].at("id"), bj::value(ok.runHeader));
  EXPECT_EQ(items[1].at("status"), "result");
  EXPECT_TRUE(items[1].at("ms").is_number());

  Reply one = call("GET", "local/logs?limit=1&fn=geo.check");
  ASSERT_EQ(one.body.at("list").as_array().size(), 1u);
  EXPECT_EQ(one.body.at("list").at(0).at("id"), bj::value(ok.runHeader));

  httpc::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/api/local/logs?id=" + ok.runHeader;
  req.header.Set("X-Pelmar", "1");
  auto log = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->status, 200);
  EXPECT_EQ(log->header.Get("Content-Type"), "application/x-ndjson");
  EXPECT_NE(log->body.find("\"type\":\"result\""), std::string::npos) << log->body;

  for (const char* id : {"s1", "r1x", "../r1"}) {
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/api/local/logs?id=" + http::QueryEscape(id);
    auto refused = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 400) << id;
    EXPECT_EQ(base::TrimSpace(refused->body), "invalid run id") << id;
  }
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/api/local/logs?id=r9";
  auto missing = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

// The global fetch of a run goes out under the outbound-address policy:
// loopback is refused unless private addresses are allowed; the peer then
// sees the functions' user agent and the run gets header names in lower case.
// The service's own uploaded assets are read from disk.
TEST_F(Runs, FetchUnderTheAddressPolicy) {
  std::mutex mu;
  std::vector<std::string> agents;
  testkit::TestServer peer([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      agents.push_back(r.header.count("user-agent") ? r.header.at("user-agent") : "");
    }
    c.Respond(200, {{"X-Mixed-Case", "first"}, {"X-Mixed-Case", "second"}, {"Content-Type", "text/plain"}}, "hi");
  });
  dir.Write("backends/demo/local/web.ts",
            "export async function get(input: any, ctx: any) {\n"
            "  try {\n"
            "    const r = await fetch(input.url, input.init || {});\n"
            "    const names: string[] = [];\n"
            "    r.headers.forEach((v: string, k: string) => { names.push(k); });\n"
            "    return { status: r.status, text: await r.text(), names, mixed: r.headers.get('x-mixed-case') };\n"
            "  } catch (e: any) { return { error: String(e.message) }; }\n"
            "}\n");
  auto fetchOf = [&](const std::string& url, const std::string& init = "{}") {
    Stream s = run(R"({"fn":"web.get","input":{"url":")" + url + R"(","init":)" + init + "}}");
    EXPECT_EQ(s.Types().back(), "result") << s.body;
    return s.events.empty() ? bj::value() : bj::value(s.Last().at("value"));
  };

  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", std::nullopt);
  env.Set("VELMONT_FETCH_ALLOW_PRIVATE", std::nullopt);
  bj::value refused = fetchOf(peer.URL("/"));
  ASSERT_TRUE(refused.as_object().contains("error")) << bj::serialize(refused);
  EXPECT_NE(std::string(refused.at("error").as_string())
                .find("Access to localhost or private network addresses isn't allowed"),
            std::string::npos)
      << refused;
  EXPECT_EQ(peer.requests(), 0);

  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  bj::value got = fetchOf(peer.URL("/"));
  ASSERT_FALSE(got.as_object().contains("error")) << bj::serialize(got);
  EXPECT_EQ(got.at("status"), 200);
  EXPECT_EQ(got.at("text"), "hi");
  EXPECT_EQ(got.at("mixed"), "first");
  for (const bj::value& name : got.at("names").as_array()) {
    std::string n(name.as_string());
    EXPECT_EQ(n, base::ToLower(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(agents, (std::vector<std::string>{"Velmont-local-function"}));
  }

  // Assets of the service never leave the computer, with or without a
  // loopback origin; a missing one is a 404 answer.
  const std::string asset = "0123456789abcdef0123456789abcdef.txt";
  dir.Write("assets/" + asset, "from disk");
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", std::nullopt);
  for (const std::string& url : {"/_velmont/uploaded/" + asset, "http://127.0.0.1:1/_pelmar/uploaded/" + asset}) {
    bj::value a = fetchOf(url);
    EXPECT_EQ(a.at("status"), 200) << url << " " << a;
    EXPECT_EQ(a.at("text"), "from disk") << url;
  }
  bj::value missing = fetchOf("/_velmont/uploaded/ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(missing.at("status"), 404) << missing;
  // Another method goes out as any request does (and is refused here).
  bj::value posted = fetchOf("http://127.0.0.1:1/_velmont/uploaded/" + asset, R"({"method":"POST"})");
  EXPECT_TRUE(posted.as_object().contains("error")) << posted;
}

// ctx.upload copies a web file into the service's asset store and answers
// its address, which the service then serves and ctx.file takes back; a
// file taken with ctx.file goes out whole as the body of a fetch.
TEST_F(Runs, UploadsIntoTheAssetStoreAndSendsFileBodies) {
  const std::string picture = std::string("RIFF\x1a\0\0\0WEBPVP8 ", 16) + std::string(64, '\x7f');
  std::mutex mu;
  std::string posted, postedType;
  testkit::TestServer peer([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.method == "POST") {
      std::lock_guard<std::mutex> lock(mu);
      posted = r.body;
      postedType = r.header.count("content-type") ? r.header.at("content-type") : "";
      return c.Respond(200, {{"Content-Type", "text/plain"}}, "stored");
    }
    c.Respond(200, {{"Content-Type", "image/webp"}}, picture);
  });
  dir.Write("backends/demo/local/media.ts",
            "export async function share(input: any, ctx: any) {\n"
            "  const up = await ctx.upload({ url: input.base + '/pics/cat' });\n"
            "  const f = await ctx.file(input.base + '/pics/cat');\n"
            "  const r = await fetch(input.base + '/store', { method: 'POST', body: f,\n"
            "                                              headers: { 'content-type': 'image/webp' } });\n"
            "  const again = await ctx.file(up.url);\n"
            "  return { up, size: f.size, type: f.type, status: r.status, text: await r.text(),\n"
            "           same: again.sha256 === f.sha256, againType: again.type };\n"
            "}\n");
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  Stream s = run(R"({"fn":"media.share","input":{"base":")" + peer.URL("") + R"("}})");
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", std::nullopt);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  const bj::value& v = s.Last().at("value");
  const std::string url(v.at("up").at("url").as_string());
  ASSERT_TRUE(std::regex_match(url, std::regex("/_pelmar/uploaded/[0-9a-f]{32}\\.webp"))) << v;
  EXPECT_EQ(v.at("up").at("size"), static_cast<int64_t>(picture.size()));
  EXPECT_EQ(v.at("up").at("existed"), false);
  EXPECT_EQ(v.at("size"), static_cast<int64_t>(picture.size()));
  EXPECT_EQ(v.at("type"), "image/webp");
  EXPECT_EQ(v.at("status"), 200);
  EXPECT_EQ(v.at("text"), "stored");
  // The stored asset, taken back by its address, is read from disk.
  EXPECT_EQ(v.at("same"), true);
  EXPECT_EQ(v.at("againType"), "image/webp");
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(posted, picture);
    EXPECT_EQ(postedType, "image/webp");
  }

  const std::string name = url.substr(url.rfind('/') + 1);
  httpc::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/uploaded/" + name;
  auto served = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
  ASSERT_TRUE(served.ok());
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->body, picture);
  EXPECT_EQ(served->header.Get("Content-Type"), "image/webp");
  EXPECT_EQ(served->header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(served->header.Get("X-Content-Type-Options"), "nosniff");
}

// What the service serves on its own origin from a project or a download
// never runs there: stored assets of every type ctx.upload keeps, chat media,
// project-file previews and local files carry nosniff, and the active types
// a sandbox. In Chromium, a stored HTML page's script does not run at all, so
// it cannot call the service's API with the browser's standing.
TEST_F(Runs, WhatTheOriginServesFromProjectsIsInert) {
  // A page that tells the peer whether scripts ran in it: a browser that
  // runs none shows the noscript picture, one that does loads the other.
  std::string page;
  struct Kind {
    const char* path;
    const char* type;
    std::string body;
  } kinds[] = {
      {"/page.html", "text/html", page},
      {"/pic.svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>"},
      {"/feed.xml", "application/xml", "<?xml version=\"1.0\"?><x/>"},
      {"/code.js", "text/javascript", "alert(1)"},
  };
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  testkit::TestServer peer([&](const testkit::TestRequest& r, testkit::TestConn& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r.target);
    }
    for (const Kind& k : kinds)
      if (r.target == k.path) return c.Respond(200, {{"Content-Type", k.type}}, k.body);
    c.Respond(404, {}, "");
  });
  page = "<!doctype html><html><body><p>stored</p><noscript><img src=\"" + peer.URL("/noscript.png") +
         "\"></noscript><script>new Image().src = '" + peer.URL("/script.png") +
         "'; fetch('/_velmont/api/status', { headers: { 'X-Pelmar': '1' } });</script></body></html>";
  kinds[0].body = page;
  dir.Write("backends/demo/local/keep.ts",
            "export async function all(input: any, ctx: any) {\n"
            "  const out: string[] = [];\n"
            "  for (const p of input.paths) out.push((await ctx.upload({ url: input.base + p })).url);\n"
            "  return out;\n"
            "}\n");
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  Stream s = run(R"({"fn":"keep.all","input":{"base":")" + peer.URL("") +
                 R"(","paths":["/page.html","/pic.svg","/feed.xml","/code.js"]}})");
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", std::nullopt);
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  std::vector<std::string> paths;
  for (const auto& u : s.Last().at("value").as_array()) {
    const std::string url(u.as_string());
    paths.push_back("/_velmont/uploaded/" + url.substr(url.rfind('/') + 1));
  }
  ASSERT_EQ(paths.size(), 4u);
  EXPECT_TRUE(base::HasSuffix(paths[0], ".html")) << paths[0];

  // Chat media, a previewed project file and a local file of the project.
  dir.Write("backends/demo/media/pic.svg", kinds[1].body);
  dir.Write("backends/demo/site/page.html", page);
  dir.Write("files/demo/0123456789abcdef0123456789abcdef.html", page);
  Reply media =
      call("POST", "local/media", base::json::Write(bj::object{{"path", dir.str("backends/demo/media/pic.svg")}}));
  ASSERT_EQ(media.status, 200) << media.text;
  paths.push_back(std::string(media.body.at("url").as_string()));
  paths.push_back("/_velmont/project-files/site/page.html");
  paths.push_back("/_velmont/files/0123456789abcdef0123456789abcdef.html");
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& p : paths) {
    httpc::Request req;
    req.url = origin + p;
    auto got = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
    ASSERT_TRUE(got.ok()) << p;
    EXPECT_EQ(got->status, 200) << p;
    EXPECT_EQ(got->header.Get("X-Content-Type-Options"), "nosniff") << p;
    EXPECT_TRUE(base::HasPrefix(got->header.Get("Content-Security-Policy"), "sandbox")) << p;
  }

  PELMAR_NEED_PART(testkit::Chromium::Unavailable());
  testkit::Chromium browser;
  auto st = browser.Start(dir.str("profile"), origin + paths[0]);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  auto saw = [&](const std::string& target) {
    std::lock_guard<std::mutex> lock(mu);
    return std::find(seen.begin(), seen.end(), target) != seen.end();
  };
  EXPECT_TRUE(testkit::Eventually([&] { return saw("/noscript.png") || saw("/script.png"); }, kWait));
  EXPECT_TRUE(saw("/noscript.png"));
  EXPECT_FALSE(saw("/script.png"));  // (scripts disabled: the noscript picture was the one asked for)
}

// The models of a run come from the project's assistant: the provider
// list, a plain completion, a completion on a named provider and model, and
// a request to the provider's own API with the key added by the service. The
// provider is a fake on loopback.
TEST_F(Runs, ModelsOfTheProjectsAssistant) {
  hoxel::fakellm::Server provider;
  ASSERT_TRUE(provider.Start().ok());
  live.stop();
  dir.Write("config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9",)"
                           R"("providers":[{"id":"p1","name":"Fake","api":"openai-completions","base_url":")" +
                               provider.URL() +
                               R"(/v1","api_key":"sk-test-123456"}],)"
                               R"("models":[{"id":"m1","provider":"p1","model":"house-model"}],"active":"m1"})");
  env.Set("PELMAR_FETCH_ALLOW_PRIVATE", "1");
  auto st = live.start(kWait);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  dir.Write(
      "backends/demo/local/models.ts",
      "export async function ask(input: any, ctx: any) {\n"
      "  const providers = (await ctx.llm.providers()).map((p: any) => p.id);\n"
      "  const plain = await ctx.llm('plain question');\n"
      "  const picked = await ctx.llm({ provider: 'p1', model: 'house-model', prompt: 'picked question' });\n"
      "  const r = await ctx.llm.fetch('p1', '/chat/completions', { method: 'POST',\n"
      "    headers: { Authorization: 'Bearer stolen' },\n"
      "    body: { model: 'house-model', stream: true, messages: [{ role: 'user', content: 'raw question' }] } });\n"
      "  const raw = await r.text();\n"
      "  return { providers, plain, picked, status: r.status, raw, current: ctx.agent.current(),\n"
      "           workspace: ctx.workspace };\n"
      "}\n");
  Stream s = run(R"({"fn":"models.ask","input":{}})");
  ASSERT_EQ(s.Types().back(), "result") << s.body;
  const bj::value& v = s.Last().at("value");
  const bj::array& ids = v.at("providers").as_array();
  EXPECT_NE(std::find(ids.begin(), ids.end(), bj::value("p1")), ids.end()) << v;
  EXPECT_NE(std::string(v.at("plain").as_string()).find("plain question"), std::string::npos) << v;
  EXPECT_NE(std::string(v.at("picked").as_string()).find("picked question"), std::string::npos) << v;
  EXPECT_EQ(v.at("status"), 200) << v;
  EXPECT_NE(std::string(v.at("raw").as_string()).find("\"content\":\"echo: raw\""), std::string::npos) << v;
  EXPECT_EQ(v.at("current").at("id"), "m1");
  EXPECT_EQ(v.at("current").at("name"), "house-model");
  EXPECT_EQ(v.at("current").at("ready"), true);
  EXPECT_EQ(s.body.find("sk-test-123456"), std::string::npos);

  // The provider saw the service's key, never the function's.
  bool fetched = false;
  for (const hoxel::fakellm::Recorded& r : provider.Requests()) {
    EXPECT_EQ(r.Header("authorization"), "Bearer sk-test-123456") << r.path;
    if (r.body.find("raw question") != std::string::npos) {
      fetched = true;
      EXPECT_EQ(r.path, "/v1/chat/completions");
      EXPECT_EQ(r.Header("user-agent"), "Velmont-local-function");
    }
  }
  EXPECT_TRUE(fetched);

  // The workspace record of the run.
  const bj::object& ws = v.at("workspace").as_object();
  EXPECT_EQ(ws.size(), 11u) << v.at("workspace");
  EXPECT_EQ(ws.at("project_id"), "demo");
  EXPECT_EQ(ws.at("site_id"), "");
  EXPECT_EQ(ws.at("offline"), true);
  EXPECT_EQ(ws.at("velmont_api"), 68);
  EXPECT_EQ(ws.at("pelmar_api"), 68);
  EXPECT_EQ(ws.at("velmont_projects"), ws.at("pelmar_projects"));
  EXPECT_EQ(std::string(ws.at("machine").at("id").as_string()).size(), 24u);
  EXPECT_EQ(ws.at("logs_dir"), bj::value(dir.str("logs/local/demo")));
}

// A function that logs far more than the cap: the stream keeps its head and
// its result, and one "dropped" event stands for what was left out.
TEST_F(Runs, EventsInMemoryAreCapped) {
  Stream s = run(R"({"fn":"chatty.loud","input":{}})");
  ASSERT_TRUE(s.ok);
  std::vector<std::string> types = s.Types();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "result");
  EXPECT_EQ(s.Last().at("value"), "done");
  EXPECT_EQ(std::count(types.begin(), types.end(), "dropped"), 1);
  EXPECT_LT(s.body.size(), size_t(5) << 20);
  EXPECT_GT(std::count(types.begin(), types.end(), "log"), 1000);

  // The run's log file says so too, once, and still ends with the result.
  auto log = base::ReadFile(dir.str("logs/local/demo/" + s.runHeader + ".jsonl"));
  ASSERT_TRUE(log.ok());
  std::vector<std::string> lines = base::Split(base::TrimSpace(*log), "\n");
  int dropped = 0;
  for (const std::string& line : lines) dropped += parseOr(line).at("type") == "dropped" ? 1 : 0;
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(parseOr(lines.back()).at("type"), "result");

  // A trial run past the cap still gets its report, just before the result;
  // the report (a record of 2000 letters) is larger than any room a log
  // line could leave under the cap.
  Stream trial = run(R"({"fn":"chatty.loud","input":{"write":true},"dev":{}})");
  ASSERT_TRUE(trial.ok);
  types = trial.Types();
  ASSERT_GE(types.size(), 3u) << trial.body;
  EXPECT_EQ(std::count(types.begin(), types.end(), "dropped"), 1);
  ASSERT_EQ(types[types.size() - 2], "dev");
  EXPECT_EQ(types.back(), "result");
  const bj::value& report = trial.events[types.size() - 2].at("data");
  EXPECT_EQ(report.at("mode"), "rollback");
  EXPECT_EQ(report.at("changes").as_array().size(), 1u) << report;
}

}  // namespace
}  // namespace pelmar::app

// The function runtime starts its workers as this program with the argument
// "js-worker".
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "js-worker")
    return pelmar::localfn::js::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
