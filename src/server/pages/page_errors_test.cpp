/*
 * Plays the page frame by posting reports and polling through the API, and reads them back through
 * checkPage or the page_errors tool. Time is a test clock moved by hand, so waits of 20 seconds
 * pass at once. Tests that wait run the call on its own thread, hold until its timer is set, and
 * only then move the clock, report a load or cancel. Moving the clock earlier would not count
 * toward a timer that doesn't exist yet.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agenttool/tool.h"
#include "server/handler_names.h"
#include "server/pages/test_fixture.h"
#include "testkit/wait.h"

namespace pelmar::server::pages {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Only the first error carries the given message and stack; the others are named e1, e2 and so on,
// which keeps long texts out of lists meant to test the count.
std::string errorsJSON(int n, const std::string& message, const std::string& stack = "") {
  bj::array list;
  for (int i = 0; i < n; i++) {
    bj::object e;
    e["message"] = i == 0 ? message : "e" + std::to_string(i);
    if (i == 0 && !stack.empty()) e["stack"] = stack;
    e["source"] = "window";
    e["at"] = "2026-12-01T10:00:00.5Z";
    list.push_back(e);
  }
  return base::json::Write(list);
}

// The texts are pasted in without escaping, so load and path must not contain quotes or
// backslashes; errors is ready-made JSON.
std::string report(const std::string& load, const std::string& path, const std::string& errors = "[]") {
  return R"({"load_id":")" + load + R"(","path":")" + path + R"(","errors":)" + errors + "}";
}

class PageReports : public ::testing::Test, public PagesFixture {
 protected:
  // Runs on the calling thread. With reload or a path and an open frame it blocks until something
  // else moves the clock or reports a load, so such calls need a thread of their own.
  bj::object check(bool reload = false, std::string path = "", std::chrono::seconds wait = 0s) {
    return checkPage(view, base::Context::Background(), reload, std::move(path), wait);
  }
};

TEST(PageText, CutAndWait) {
  const std::string han(600, 'x');
  struct Cut {
    std::string in;
    size_t n;
    std::string want;
  } cuts[] = {
      {"short", 500, "short"},
      {han, 500, std::string(500, 'x') + "…"},
      {std::string(500, 'x'), 500, std::string(500, 'x')},
      {"页面报错了", 2, "页面…"},  // code points, not bytes
      {"", 0, ""},
  };
  for (const auto& c : cuts) EXPECT_EQ(cutText(c.in, c.n), c.want) << c.in.substr(0, 20);

  struct Wait {
    const char* json;  // the value of wait_seconds; empty: absent
    // "30" and "1e300" meet the cap of 20, "-3" the floor of 0, and "2.9" loses its fraction. The
    // quoted "7" and true are not numbers and give the default of 5.
    int64_t want;
  } waits[] = {{"30", 20}, {"-3", 0}, {"2.9", 2}, {"\"7\"", 5}, {"", 5}, {"true", 5}, {"1e300", 20}, {"0", 0}};
  for (const auto& w : waits) {
    std::optional<bj::value> v;
    if (*w.json) v = *base::json::Parse(w.json);
    EXPECT_EQ(pageWait(v ? &*v : nullptr).count(), w.want) << w.json;
  }
}

TEST_F(PageReports, ReportsAreCutSymbolicatedAndValidated) {
  {
    std::lock_guard<std::mutex> lock(site->mu);
    site->symbols = {{"/_client/m/pages/a.tsx?v=abc:3:7", "pages/a.tsx:1:2"}};
  }
  // Long enough to be cut even after mapping has shortened its first line, which shows that the
  // limit applies to the mapped text.
  const std::string stack = "at f (/_client/m/pages/a.tsx?v=abc:3:7)\n" + std::string(2100, 's');
  auto w = api(kApiPage, "POST", report("L1", "/shop?x=1", errorsJSON(25, std::string(600, 'm'), stack)));
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(base::json::Write(jsonOf(w)), R"({"ok":true})");

  bj::object got = check();
  EXPECT_EQ(got.at("open"), true);
  EXPECT_EQ(got.at("page"), "/shop?x=1");
  const bj::array& errors = got.at("errors").as_array();
  ASSERT_EQ(errors.size(), 20u);
  const bj::object& first = errors[0].as_object();
  EXPECT_EQ(first.at("message").as_string(), std::string(500, 'm') + "…");
  const std::string kept(first.at("stack").as_string());
  EXPECT_EQ(kept.rfind("at f (pages/a.tsx:1:2)\n", 0), 0u) << kept.substr(0, 40);
  // Every kept character is one byte, so 2000 code points are 2000 bytes; the ellipsis comes on
  // top of them.
  EXPECT_EQ(kept.size(), 2000u + std::string("…").size());
  EXPECT_EQ(kept.substr(2000), "…");
  EXPECT_EQ(first.at("source"), "window");
  EXPECT_EQ(first.at("at"), "2026-12-01T10:00:00.5Z");
  // An empty stack is left out of the answer rather than sent as "".
  EXPECT_FALSE(errors[1].as_object().contains("stack"));
  EXPECT_EQ(std::string(got.at("note").as_string()).find("The errors may come from code someone else is editing"), 0u);

  // Refused reports leave the stored one as it was.
  struct Bad {
    const char* name;
    std::string body;
  } bad[] = {
      {"no load id", report("", "/")},
      {"not JSON", "{"},
      {"a time that is not one", report("L2", "/", R"([{"message":"m","at":"yesterday"}])")},
      {"a message that is not a text", report("L2", "/", R"([{"message":5}])")},
      {"larger than 16 KiB", report("L2", "/", errorsJSON(1, std::string(17000, 'x')))},
  };
  for (const auto& b : bad) {
    auto r = api(kApiPage, "POST", b.body);
    EXPECT_EQ(r.code(), 400) << b.name;
    EXPECT_EQ(base::json::Write(jsonOf(r)), R"({"error":"load_id is required"})") << b.name;
  }
  // Several of the refused bodies carried L2 and the path "/"; neither may have replaced what L1
  // reported.
  EXPECT_EQ(check().at("page"), "/shop?x=1");
  EXPECT_EQ(check().at("errors").as_array().size(), 20u);
}

TEST_F(PageReports, SameLoadKeepsItsTimeAndWakesNobody) {
  ASSERT_EQ(api(kApiPage, "POST", report("L1", "/a")).code(), 200);
  const bj::value first = check().at("loaded_at");
  // Without this step an unchanged loaded_at would prove nothing, since both reports would fall on
  // the same instant.
  clock.Advance(3s);
  ASSERT_EQ(api(kApiPage, "POST", report("L1", "/b", errorsJSON(1, "late"))).code(), 200);
  bj::object got = check();
  EXPECT_EQ(got.at("loaded_at"), first);
  EXPECT_EQ(got.at("page"), "/b");
  EXPECT_EQ(got.at("errors").as_array().size(), 1u);

  clock.Advance(3s);
  ASSERT_EQ(api(kApiPage, "POST", report("L2", "/c")).code(), 200);
  got = check();
  EXPECT_NE(got.at("loaded_at"), first);
  // The error of L1 must not survive into L2, although the new report only brings an empty list.
  EXPECT_TRUE(got.at("errors").is_null());
  EXPECT_EQ(got.at("note"), "No errors since this page loaded");
}

TEST_F(PageReports, ClosedFrameAnswersAtOnce) {
  // No frame has called yet, so this returns on the test's own thread despite the reload and the 5
  // second wait.
  bj::object never = check(true, "/x", 5s);
  EXPECT_EQ(base::json::Write(never),
            R"({"open":false,"note":"The user doesn't have the Pelmar window open (the back office isn't running), so )"
            R"(there's no page state; ask them to open Pelmar, then check again"})");
  ASSERT_EQ(api(kApiPage, "GET").code(), 200);
  // check() doesn't renew lastSeen, so both steps count from the one poll above: open after 8
  // seconds, closed after 8 + 1 = 9.
  clock.Advance(8s);
  EXPECT_EQ(check().at("open"), true);
  clock.Advance(1s);
  EXPECT_EQ(check().at("open"), false);
  // No command was given to a closed frame.
  EXPECT_EQ(base::json::Write(jsonOf(api(kApiPage, "GET"))), R"({"cmd_seq":0,"cmd_path":""})");
}

// page_errors with a path: the frame is told to go there, the tool waits for
// the new load and then for wait_seconds (capped at 20) before it reads.
TEST_F(PageReports, CommandWaitsForTheNewLoadThenForLateErrors) {
  ASSERT_EQ(api(kApiPage, "POST", report("L1", "/")).code(), 200);
  pelmar::agent::ToolList tools = pageTools(view);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]->Name, "page_errors");
  EXPECT_EQ(tools[0]->Label, "查后台页面报错");
  EXPECT_EQ(tools[0]->Schema.at("additionalProperties"), false);

  std::atomic<bool> done{false};
  std::string answer;
  std::thread call([&] {
    agenttool::Call c;
    // " about " is trimmed and given its leading slash, becoming "/about"; 30 seconds is capped at
    // 20.
    c.Args = base::json::Parse(R"({"path":" about ","wait_seconds":30})")->as_object();
    auto r = tools[0]->Run(base::Context::Background(), c);
    if (r.ok()) answer = r->Text();
    done = true;
  });
  // The frame sees the command on its next poll.
  ASSERT_TRUE(testkit::Eventually([&] { return jsonOf(api(kApiPage, "GET")).at("cmd_seq") == 1; }));
  EXPECT_EQ(jsonOf(api(kApiPage, "GET")).at("cmd_path"), "/about");
  // The first 20 second timer is the limit for the reload. It has to be running before the clock
  // moves.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.asked(20s) == 1; }));
  clock.Advance(15s);
  ASSERT_EQ(api(kApiPage, "POST", report("L2", "/about", errorsJSON(1, "boom"))).code(), 200);
  // The second 20 second timer is the wait for late errors. A single pending timer shows that the
  // reload limit was stopped when the load arrived.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.asked(20s) == 2 && clock.Pending() == 1; }));
  // wait_seconds 30 waits 20: the old 20 s limit would have ended 5 s from now.
  clock.Advance(19s);
  EXPECT_FALSE(done.load());
  // A second report for the same load, with two errors, comes in during the late wait. The tool
  // reads only after that wait, so it must return these two and not the one sent first.
  ASSERT_EQ(api(kApiPage, "POST", report("L2", "/about", errorsJSON(2, "boom"))).code(), 200);
  // 19 + 1 = 20 seconds, the end of the late wait.
  clock.Advance(1s);
  call.join();
  // answer is written on the other thread, so it is read only after the join.
  auto v = base::json::Parse(answer);
  ASSERT_TRUE(v.ok()) << answer;
  // One JSON text with its keys sorted.
  EXPECT_EQ(answer.find(R"({"errors":[)"), 0u) << answer;
  EXPECT_EQ(v->at("page"), "/about");
  EXPECT_EQ(v->at("errors").as_array().size(), 2u);
}

TEST_F(PageReports, CommandEndsWithTheLimitOrTheCall) {
  ASSERT_EQ(api(kApiPage, "POST", report("L1", "/")).code(), 200);
  bj::object got;
  std::thread slow([&] { got = check(true, "", 5s); });
  // One pending timer means that the command was issued and its limit is running.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  EXPECT_EQ(jsonOf(api(kApiPage, "GET")).at("cmd_path"), "");
  clock.Advance(20s);
  slow.join();
  EXPECT_EQ(base::json::Write(got),
            R"({"open":true,"note":"The back office didn't finish reloading within 20 seconds; the window may be )"
            R"(closed or the page stuck. Check again later"})");

  // The clock moved 20 seconds since the last poll, so the frame would count as closed and the
  // next call would return before waiting.
  ASSERT_EQ(api(kApiPage, "GET").code(), 200);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceled([&] { got = checkPage(view, ctx, true, "", 5s); });
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; }));
  // The clock stands still here, so only the cancel callback can end the wait.
  ctx.Cancel();
  canceled.join();
  EXPECT_EQ(base::json::Write(got), R"({"open":true,"note":"Canceled"})");
  // Both commands were counted, although neither led to a new load.
  EXPECT_EQ(jsonOf(api(kApiPage, "GET")).at("cmd_seq"), 2);
}

TEST_F(PageReports, SeveralCallsWakeOnOneLoad) {
  ASSERT_EQ(api(kApiPage, "POST", report("L1", "/")).code(), 200);
  // Sized before the threads start, so the elements they write to never move.
  std::vector<bj::object> got(3);
  std::vector<std::thread> calls;
  std::atomic<int> finished{0};
  for (auto& g : got)
    calls.emplace_back([&] {
      g = check(true, "", 0s);
      ++finished;
    });
  // One timer for each call shows that all three hold the current waker before the load is
  // reported; a later call would take the fresh one and wait for another load.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 3; }));
  ASSERT_EQ(api(kApiPage, "POST", report("L2", "/next")).code(), 200);
  // The zero waits for late errors are due at once.
  ASSERT_TRUE(testkit::Eventually([&] {
    clock.Advance(0s);
    return finished == 3;
  }));
  for (auto& c : calls) c.join();
  for (const auto& g : got) EXPECT_EQ(g.at("page"), "/next");
}

TEST_F(PageReports, SymbolicateRoute) {
  {
    std::lock_guard<std::mutex> lock(site->mu);
    site->symbols = {{"http://demo.localhost:7799/_client/m/pages/a.tsx?v=1:2:3", "pages/a.tsx:9:1"}};
  }
  auto w =
      api(kApiSymbolicate, "POST", R"J({"TEXT":"at f (http://demo.localhost:7799/_client/m/pages/a.tsx?v=1:2:3)"})J");
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(base::json::Write(jsonOf(w)), R"J({"text":"at f (pages/a.tsx:9:1)"})J");
  // Valid JSON, but not an object, and therefore refused as well.
  auto bad = api(kApiSymbolicate, "POST", "[1]");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(base::json::Write(jsonOf(bad)), R"({"error":"The request body isn't valid JSON"})");
  // Without a renderer the text comes back as it was.
  view.P().site = nullptr;
  EXPECT_EQ(base::json::Write(jsonOf(api(kApiSymbolicate, "POST", R"({"text":"x"})"))), R"({"text":"x"})");
}

}  // namespace
}  // namespace pelmar::server::pages
