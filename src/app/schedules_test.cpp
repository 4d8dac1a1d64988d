// Schedules of a project that is not open, run by hand through the running
// service on the real function runtime: the function's hooks over the
// project's folder and its records store, kept between runs, and a due
// schedule whose handler fails for one row.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class ClosedSchedules : public ServiceTest {
 protected:
  ClosedSchedules() : ServiceTest("pelmar-closed-sched") {}
  void SetUp() override {
    dir.Write("backends/leads/.velmont/project.json",
              R"({"project_id":"leads","name":"Leads","template":"","created_at":"2026-01-01T00:00:00Z"})");
    dir.Write("backends/leads/tables/notes.json", R"({"name":"Notes","json_schema":{"type":"object"}})");
    dir.Write("backends/leads/tables/reminders.json", R"({"name":"Reminders","json_schema":{"type":"object"}})");
    dir.Write("backends/leads/schedules/sync.json", R"({"fn":"leads.sync","every":"5m"})");
    dir.Write("backends/leads/schedules/remind.json",
              R"({"fn":"leads.send","due":{"table":"reminders","field":"at"}})");
    dir.Write("backends/leads/local/leads.ts",
              "export async function sync(input: any, ctx: any) {\n"
              "  await ctx.db.insert('notes', { text: 'x' });\n"
              "  const all = await ctx.db.query('notes');\n"
              "  const due = await ctx.db.query('reminders');\n"
              "  if (due.total === 0) {\n"
              "    await ctx.db.insert('reminders', { at: Date.now() - 60000, fail: false });\n"
              "    await ctx.db.insert('reminders', { at: new Date(Date.now() - 1000).toISOString(), fail: true });\n"
              "  }\n"
              "  return { count: all.total, text: 'y'.repeat(600) };\n"
              "}\n"
              "export async function send(input: any, ctx: any) {\n"
              "  const row = await ctx.db.get('reminders', input.id);\n"
              "  if (row.fail) throw new Error('boom');\n"
              "}\n");
    Start();
  }

  // The schedule's last run once one started after `after` is recorded.
  bj::value lastAfter(const std::string& id, const std::string& after, std::chrono::milliseconds wait = kWait) {
    bj::value last;
    testkit::Eventually(
        [&] {
          auto text = base::ReadFile(fs::path(dir.str()) / "workspaces/leads/schedules.json");
          if (!text.ok()) return false;
          auto v = base::json::Parse(*text);
          if (!v.ok() || !v->is_object() || !v->as_object().contains(id)) return false;
          const bj::object& st = v->as_object().at(id).as_object();
          if (!st.contains("last") || st.at("last").at("started_at").as_string() == after.c_str()) return false;
          last = st.at("last");
          return true;
        },
        wait);
    return last;
  }
};

TEST_F(ClosedSchedules, FunctionAndDueRowsOnTheRealRuntime) {
  auto r = call("POST", "local/schedules/sync/run?project=leads");
  ASSERT_EQ(r.status, 200) << r.text;
  bj::value first = lastAfter("sync", "");
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first.at("ok"), true) << first;
  EXPECT_EQ(first.at("result"), bj::value("{\"count\":1,\"text\":\"" + std::string(481, 'y') + "…"));

  // The project stayed closed and its store kept the first run's row.
  r = call("GET", "local/schedules");
  ASSERT_EQ(r.status, 200) << r.text;
  bool listed = false;
  for (const bj::value& g : r.body.at("projects").as_array())
    if (g.at("project_id") == "leads") {
      listed = true;
      EXPECT_FALSE(g.as_object().contains("current"));
    }
  EXPECT_TRUE(listed) << r.text;
  r = call("POST", "local/schedules/sync/run?project=leads");
  ASSERT_EQ(r.status, 200) << r.text;
  bj::value second = lastAfter("sync", std::string(first.at("started_at").as_string()));
  ASSERT_TRUE(second.is_object());
  EXPECT_TRUE(base::HasPrefix(std::string(second.at("result").as_string()), "{\"count\":2,")) << second;

  // Two due rows, one of them failing.
  r = call("POST", "local/schedules/remind/run?project=leads");
  ASSERT_EQ(r.status, 200) << r.text;
  bj::value due = lastAfter("remind", "");
  ASSERT_TRUE(due.is_object());
  EXPECT_EQ(due.at("ok"), false);
  EXPECT_EQ(due.at("result"), "{\"failed\":1,\"ran\":2}");
  const std::string err(due.at("error").as_string());
  EXPECT_TRUE(base::HasPrefix(err, "1 of 2 rows failed: ")) << err;
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
}

// A client that sends the head of a config request and 9 of its 100 bytes,
// then nothing more: the schedules list still answers, and the loop's first
// pass still runs the closed project's due function schedule.
TEST_F(ClosedSchedules, AStalledBodyHoldsNoScheduleUp) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(live.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string head =
      "POST /_velmont/api/local/schedules/sync/config?project=leads HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-Pelmar: 1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"every\":";
  ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));

  // The list answers while the body is still missing (well within this
  // request's own limit: before, it waited for the missing bytes).
  Reply r = live.call("GET", "local/schedules", "", "", 10s);
  ASSERT_EQ(r.status, 200) << "the list waited for the stalled request";
  // The loop's first pass comes 20 s after the start and runs sync.
  bj::value last = lastAfter("sync", "", 60s);
  ASSERT_TRUE(last.is_object()) << "no pass ran the due schedule";
  EXPECT_EQ(last.at("ok"), true) << last;
}

}  // namespace
}  // namespace pelmar::app
