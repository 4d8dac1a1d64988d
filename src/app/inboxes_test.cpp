// Inboxes through the running service: a webhook sent with curl to the
// service's own port, stored once, handed to the project's function on the
// real function runtime, retried through the API.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "base/json.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/env.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class InboxService : public ServiceTest {
 protected:
  InboxService() : ServiceTest("inbox-service") {}
  void SetUp() override {
    dir.Write("backends/demo/tables/leads.json",
              R"({"name":"Leads","json_schema":{"type":"object","properties":{"name":{"type":"string"}}}})");
    dir.Write("backends/demo/inboxes/leads.json",
              R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook"}]})");
    // Fails while the table holds no row named "ok": the retry below adds it.
    dir.Write("backends/demo/local/leads.ts",
              "export async function receive(input: any, ctx: any) {\n"
              "  const body = input.payload.json;\n"
              "  if (body.mode === 'strict') {\n"
              "    const ok = await ctx.db.query('leads', { where: { name: 'ok' } });\n"
              "    if (ok.list.length === 0) throw new Error('not yet');\n"
              "  }\n"
              "  await ctx.db.insert('leads', { name: body.name });\n"
              "  return input.id;\n"
              "}\n");
    Start();
  }

  // curl -s -X POST <url> -H 'Content-Type: application/json' -d <body>: its output.
  std::string curl(const std::string& url, const std::string& body) {
    auto out = platform::Run(
        base::Context::WithTimeout(base::Context::Background(), kWait), platform::RealLauncher(),
        platform::Command("curl", {"-s", "-X", "POST", url, "-H", "Content-Type: application/json", "-d", body}));
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().Message());
    return out.ok() ? out->out : "";
  }
  bj::value event(const std::string& id) {
    Reply r = call("GET", "local/inboxes/leads/events");
    for (const auto& e : r.body.at("list").as_array())
      if (e.at("id").as_string() == id) return e;
    return nullptr;
  }
};

TEST_F(InboxService, CurlToAHandlerOnTheRealRuntime) {
  PELMAR_NEED_PART(std::string(platform::LookPath("curl").ok() ? "" : "curl is not installed"));
  Reply list = call("GET", "local/inboxes");
  ASSERT_EQ(list.status, 200) << list.text;
  const std::string path(list.body.at("list").at(0).at("sources").at(0).at("path").as_string());
  const std::string url = "http://127.0.0.1:" + std::to_string(live.port) + path + "/";

  const std::string first = curl(url, R"({"name":"A"})");
  auto answer = base::json::Parse(first);
  ASSERT_TRUE(answer.ok()) << first;
  const std::string id(answer->at("id").as_string());
  EXPECT_EQ(first, R"({"ok":true,"id":")" + id +
                       R"(","duplicate":false})"
                       "\n");
  EXPECT_TRUE(fs::exists(fs::path(dir.str()) / "workspaces/demo/inbox/leads/events" / (id + ".json")));
  ASSERT_TRUE(testkit::Eventually([&] { return event(id).is_object() && event(id).at("status") == "done"; }, kWait))
      << base::json::Write(event(id));
  EXPECT_EQ(curl(url, R"({"name":"A"})"), R"({"ok":true,"id":")" + id +
                                              R"(","duplicate":true})"
                                              "\n");

  // A handler that fails at each of the next passes ends failed after three
  // tries; once it can work, a retry through the API makes it done.
  auto send = [&](const std::string& body) {
    auto v = base::json::Parse(curl(url, body));
    return v.ok() && v->is_object() ? std::string(v->at("id").as_string()) : std::string();
  };
  auto attempts = [&](const std::string& eid, int n) {
    return testkit::Eventually(
        [&] {
          bj::value e = event(eid);
          return e.is_object() && e.at("attempts") == n;
        },
        kWait);
  };
  const std::string strict = send(R"({"name":"B","mode":"strict"})");
  ASSERT_TRUE(attempts(strict, 1));
  EXPECT_EQ(event(strict).at("status"), "pending");
  EXPECT_NE(std::string(event(strict).at("error").as_string()).find("not yet"), std::string::npos);
  send(R"({"name":"C1"})");  // each new event runs a pass, which tries the pending one again
  ASSERT_TRUE(attempts(strict, 2));
  send(R"({"name":"C2"})");
  ASSERT_TRUE(attempts(strict, 3));
  EXPECT_EQ(event(strict).at("status"), "failed");
  const std::string ok = send(R"({"name":"ok"})");
  ASSERT_TRUE(testkit::Eventually([&] { return event(ok).is_object() && event(ok).at("status") == "done"; }, kWait));
  EXPECT_EQ(event(strict).at("attempts"), 3);  // failed events wait for a retry

  // The retry answers at once with the event queued; its pass follows.
  Reply retried = call("POST", "local/inboxes/leads/events/" + strict + "/retry");
  ASSERT_EQ(retried.status, 200) << retried.text;
  EXPECT_EQ(retried.body.at("event").at("status"), "pending");
  EXPECT_EQ(retried.body.at("event").at("attempts"), 0);
  ASSERT_TRUE(testkit::Eventually([&] { return event(strict).at("status") == "done"; }, kWait))
      << base::json::Write(event(strict));
  EXPECT_EQ(event(strict).at("attempts"), 1);
}

// An inbox past the limits a user set: the sender gets 507 with the reason,
// what was stored stays (a duplicate is still one), and the inbox list
// counts the refusals.
class InboxLimits : public ServiceTest {
 protected:
  InboxLimits() : ServiceTest("inbox-limits") {}
  void SetUp() override {
    dir.Write("backends/demo/inboxes/leads.json",
              R"({"handler":"leads.receive","sources":[{"id":"hook","type":"webhook"}]})");
    dir.Write("backends/demo/local/leads.ts", "export async function receive(input: any) { return input.id; }\n");
    env.Set("PELMAR_INBOX_MAX_EVENTS", "3");
    env.Set("PELMAR_INBOX_MAX_MB", "1");
    Start();
  }
  std::pair<int, std::string> send(const std::string& url, const std::string& body) {
    httpc::Request req;
    req.method = "POST";
    req.url = url;
    req.header.Set("Content-Type", "text/plain");
    req.body = body;
    auto r = live.client.Do(base::Context::WithTimeout(base::Context::Background(), kWait), req);
    if (!r.ok()) return {0, r.error().Message()};
    return {r->status, r->body};
  }
};

TEST_F(InboxLimits, PastTheLimitsTheSenderIsTold) {
  Reply list = call("GET", "local/inboxes");
  ASSERT_EQ(list.status, 200) << list.text;
  const std::string url = "http://127.0.0.1:" + std::to_string(live.port) +
                          std::string(list.body.at("list").at(0).at("sources").at(0).at("path").as_string());
  const std::string big(700 * 1024, 'x');
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // the start of the refusal's text
  } cases[] = {
      {"small", "a", 200, ""},
      {"big", big, 200, ""},
      {"big again: past 1 MiB", big + "y", 507, "Inbox leads's events take "},
      {"small", "b", 200, ""},
      {"small: past 3 events", "c", 507, "Inbox leads already holds 3 events, its limit"},
      {"the first again", "a", 200, ""},
  };
  for (const Case& c : cases) {
    auto [status, text] = send(url, c.body);
    EXPECT_EQ(status, c.status) << c.name << ": " << text;
    if (c.error.empty()) continue;
    auto v = parseOr(text);
    ASSERT_TRUE(v.is_object()) << c.name << ": " << text;
    EXPECT_EQ(v.at("ok"), false) << c.name;
    EXPECT_EQ(std::string(v.at("error").as_string()).rfind(c.error, 0), 0u) << c.name << ": " << text;
  }
  list = call("GET", "local/inboxes");
  ASSERT_EQ(list.status, 200) << list.text;
  const bj::value& in = list.body.at("list").at(0);
  EXPECT_EQ(in.at("refused"), 2) << list.text;
  EXPECT_EQ(std::string(in.at("refused_error").as_string()).rfind("Inbox leads already holds 3 events", 0), 0u)
      << list.text;
  EXPECT_TRUE(in.as_object().contains("refused_at"));
  EXPECT_EQ(in.at("today"), 3);
}

}  // namespace
}  // namespace pelmar::app
