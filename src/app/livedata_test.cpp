// Data-change notices through the running service: table writes by a
// function run and by the page data API reach an open page's event stream on
// the project's own origin, one message per window of writes.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "localfn/esbuild/esbuild.h"
#include "testkit/env.h"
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
    PELMAR_NEED_PART(localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)"
                                                         : "");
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
      auto e = page.NextEvent(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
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

}  // namespace
}  // namespace pelmar::app
