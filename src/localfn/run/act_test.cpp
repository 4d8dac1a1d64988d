// page.act on a real headless browser with a scripted browser model: turns,
// the stored solutions and their replay, the failure counts, the key check,
// leaving the site, and (under a virtual display) the hand-over to a person.
#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "localfn/run/act.h"
#include "localfn/run/browser_fixture.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/wait.h"
#include "testkit/xvfb.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The page's elements are numbered in document order: Alpha is 1, Beta 2, Open form 3 and the
// input 4, and the scripted replies rely on those numbers. Clicking 3 appends the element with id
// form, which the tests pass as the `until` selector.
const char* kForm =
    "<title>Form</title><button>Alpha</button><button>Beta</button>"
    "<button onclick=\"document.body.insertAdjacentHTML('beforeend', '<form id=form>Shown</form>')\">Open form</button>"
    "<input id=name placeholder=Name>";

// Each model call pops the next entry of `replies` and records its prompt, so the replies must be
// queued before the run in the order of the turns. Prompts and events add up over all runs of one
// test; a test that counts them again has to clear them or reckon with the earlier ones.
class Stepper : public BrowserRun {
 protected:
  void SetUp() override {
    BrowserRun::SetUp();
    // A skip or fatal failure in the base set-up returns from that function alone, so it has to be
    // checked here before the fixture is used.
    if (IsSkipped() || HasFatalFailure()) return;
    h.ActCache = dir.str("cache/browser-act.json");
    h.BrowserLLM = [this](const base::Context&, const std::string&, const std::string& prompt) {
      std::lock_guard<std::mutex> lk(mu);
      prompts.push_back(prompt);
      // When the queue is empty the model gives up, so a run that asks more often than expected
      // ends with "no more" in its error instead of going on.
      if (replies.empty()) return base::Result<std::string>(std::string(R"({"action":"fail","reason":"no more"})"));
      std::string r = replies.front();
      replies.pop_front();
      return base::Result<std::string>(r);
    };
    pages["/form.html"] = kForm;
  }
  // Runs the body with the page of path open as `p`, the run's waits on the
  // clock moved on; events are kept.
  base::Result<Value> act(const std::string& path, const std::string& body) {
    return onTheClock([&](const base::Context& ctx) { return start(ctx, path, body); });
  }
  // The same run, the clock left to the caller.
  base::Result<Value> start(const base::Context& ctx, const std::string& path, const std::string& body) {
    // %q puts the address in as a quoted literal, while the body goes in as it is and therefore
    // needs its own return statement.
    std::string script =
        base::Format("exports.f = async (input, ctx) => {\nconst p = await ctx.browser.open({ url: %q });\n%s\n};\n",
                     url(path), body);
    return rt->RunCode(
        ctx, "t.f", script, Value(),
        [this](const Event& e) {
          // Events may arrive while the test's thread is reading the list, as handedOver does
          // during a run.
          std::lock_guard<std::mutex> lk(mu);
          events.push_back(e);
        },
        h);
  }
  std::string caughtAct(const std::string& path, const std::string& call) { return shown(act(path, caught(call))); }
  static std::string caught(const std::string& call) {
    // The await inside the try matters: returning the bare promise would let its rejection pass by
    // the catch, and the run would fail instead of answering a "caught: " text.
    return "try { return await " + call + "; } catch (e) { return 'caught: ' + e.message; }";
  }
  // Makes any outcome comparable as one string: a string result comes without quotes, other values
  // as JSON, and a failed run gets "error: ", which keeps it apart from an exception the script
  // caught itself.
  static std::string shown(const base::Result<Value>& r) {
    if (!r.ok()) return "error: " + r.error().Message();
    return r->is_string() ? std::string(r->get_string()) : base::json::Write(*r);
  }
  size_t asked() {
    std::lock_guard<std::mutex> lk(mu);
    return prompts.size();
  }
  // The host part of a cache key includes the port, since the test server's port is what tells its
  // site from another on the same address.
  std::string site() const { return "127.0.0.1:" + std::to_string(server.port()); }

  std::mutex mu;
  std::deque<std::string> replies;   // guarded by mu
  std::vector<std::string> prompts;  // guarded by mu
  std::vector<Event> events;         // guarded by mu
};

TEST_F(Stepper, ASolvedGoalIsStoredAndReplayedWithoutTheModel) {
  // The JSON object is found although the reply has prose before and after it.
  replies = {"Sure, here you go:\n{\"action\":\"click\",\"id\":3}\nDone."};
  auto first = act("/form.html", "return await p.act('open the form', { until: '#form' });");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(
      base::json::Write(*first),
      R"({"ok":true,"steps":1,"cached":false,"actions":[{"action":"click","element":"[3] button text=\"Open form\""}]})");
  // The run has ended once act returns, so the prompts can be read here without the lock.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0], base::Format("Goal: open the form\nPage: Form — %s\nElements:\n[1] button text=\"Alpha\"\n"
                                     "[2] button text=\"Beta\"\n[3] button text=\"Open form\"\n"
                                     "[4] input hint=\"Name\" editable\n",
                                     url("/form.html")));
  auto cache = base::json::Parse(testkit::ReadFile(h.ActCache));
  ASSERT_TRUE(cache.ok());
  // The zero byte is built by count because a literal holding it would be cut off at that byte
  // when turned into a string.
  const std::string key = site() + std::string(1, '\0') + "open the form";
  ASSERT_TRUE(cache->as_object().contains(key)) << base::json::Write(*cache);
  // Empty fields are left out of a stored step, so role, label and key don't appear. The element's
  // number isn't stored either; the replay finds the button again by its tag and text.
  EXPECT_EQ(base::json::Write(cache->at(key)), R"([{"tag":"button","text":"Open form"}])");
  // This looks at the raw file text, where the zero byte of the key must stand as a JSON escape.
  EXPECT_NE(testkit::ReadFile(h.ActCache).find("\\u0000open the form"), std::string::npos);

  // The next run replays it, with no model call.
  auto second = act("/form.html", "return await p.act('open the form', { until: '#form' });");
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(
      base::json::Write(*second),
      R"({"ok":true,"steps":1,"cached":true,"actions":[{"action":"click","element":"[3] button text=\"Open form\""}]})");
  // The count covers both runs, so it stays at the one prompt of the first.
  EXPECT_EQ(asked(), 1u);

  // Already there: nothing is asked or done.
  EXPECT_EQ(caughtAct("/form.html",
                      "(async () => { await p.eval(\"document.body.insertAdjacentHTML('beforeend', "
                      "'<b id=there>x</b>')\"); return p.act('be there', { until: '#there' }); })()"),
            R"({"ok":true,"steps":0,"cached":false,"actions":[]})");

  // A solution that typed is never stored.
  replies = {R"({"action":"type","id":4,"text":"Ann"})", R"({"action":"click","id":3})"};
  // The value is read back from the page to prove that the text reached the input, besides the two
  // turns being counted.
  auto typed = act("/form.html",
                   "const r = await p.act('fill and open', { until: '#form' }); "
                   "return [r.steps, await p.eval(\"document.querySelector('#name').value\")];");
  ASSERT_TRUE(typed.ok()) << typed.error().Message();
  EXPECT_EQ(base::json::Write(*typed), R"([2,"Ann"])");
  cache = base::json::Parse(testkit::ReadFile(h.ActCache));
  // A stored step has no field for typed text, so a replay could repeat just the click and would
  // leave the input empty.
  EXPECT_FALSE(cache->as_object().contains(site() + std::string(1, '\0') + "fill and open"));
}

TEST_F(Stepper, TurnsFailuresAndLimits) {
  // Three invalid replies in a row end the call.
  replies = {"no json here", "{not json}", "{\"action\": 3}"};
  // The three replies are unusable in different ways: no object at all, broken JSON, and a valid
  // object whose action is a number.
  EXPECT_EQ(caughtAct("/form.html", "p.act('open the form')"),
            "caught: The browser assistant gave no usable action: open the form");
  EXPECT_EQ(asked(), 3u);
  // The third prompt is the first to list two earlier turns; the model is told of its invalid
  // replies so that it can correct itself.
  EXPECT_NE(prompts[2].find("Done so far:\n1. (invalid reply, reply with one JSON object)\n2. (invalid reply"),
            std::string::npos)
      << prompts[2];

  // maxSteps 0 gives 6 turns and 50 gives 12; "done" without the goal on
  // the page is no failure.
  for (auto [steps, turns] : {std::pair{0, 6}, std::pair{50, 12}}) {
    // The count must start at zero for each limit, as the rounds share the fixture.
    prompts.clear();
    // One reply more than the limit is queued, so an extra turn would still be answered and show
    // up in the count. Assigning also drops the reply left from the round before.
    replies.assign(turns + 1, R"({"action":"done"})");
    EXPECT_EQ(caughtAct("/form.html", base::Format("p.act('reach it', { until: '#never', maxSteps: %d })", steps)),
              base::Format("caught: The browser assistant didn't finish within %d steps: reach it", turns));
    EXPECT_EQ(asked(), static_cast<size_t>(turns));
  }
  EXPECT_NE(prompts[1].find("1. said done, but the goal selector isn't on the page yet"), std::string::npos);

  // The model gives up.
  replies = {R"({"action":"fail","reason":"no such form"})"};
  EXPECT_EQ(caughtAct("/form.html", "p.act('open it')"),
            "caught: The browser assistant couldn't \"open it\": no such form");

  // Empty goals and no model.
  EXPECT_EQ(caughtAct("/form.html", "p.act('  ')"), "caught: b.act needs a goal: what this step should achieve");
  h.BrowserLLM = nullptr;
  EXPECT_EQ(caughtAct("/form.html", "p.act('x')"), "caught: The browser assistant (b.act) isn't available here");
}

TEST_F(Stepper, ActionsAndTheirChecks) {
  pages["/publish.html"] =
      "<title>Post</title><button id=pub>Publish</button><button>Draft</button>"
      "<script>document.getElementById('pub').focus();</script>";
  // Enter on the focused forbidden button fails the action; three in a row
  // end the call.
  replies.assign(3, R"({"action":"press","key":"Enter"})");
  // The script has focused Publish, so Enter would press it. The entry "publish" matches in spite
  // of its case, and the number 7 is no text: the Forbidden line below shows it was dropped.
  EXPECT_EQ(caughtAct("/publish.html", "p.act('save a draft', { avoid: ['publish', 7] })"),
            "caught: The browser assistant's actions kept failing: save a draft (pressing Enter would trigger a "
            "forbidden button (Publish))");
  EXPECT_NE(prompts[1].find("Forbidden (never click): publish\n"), std::string::npos) << prompts[1];
  EXPECT_NE(prompts[1].find("1. {\"action\":\"press\",\"key\":\"Enter\"} failed: pressing Enter would trigger a "
                            "forbidden button (Publish)"),
            std::string::npos)
      << prompts[1];

  // Tab passes; clicking the forbidden element does not; wait is clamped;
  // other actions are refused by name.
  replies = {R"({"action":"press","key":"Tab"})", R"({"action":"click","id":1})",
             R"({"action":"wait","ms":50})",      R"({"action":"hop"})",
             R"({"action":"click","id":99})",     R"({"action":"done"})"};
  // The indexes below count from this run's first prompt: the outcome of turn n first appears in
  // prompts[n].
  prompts.clear();
  // Turns 2, 4 and 5 fail, but the wait in turn 3 succeeds and starts the failure count again.
  // Without that reset the third failure would end the call before "done". With no `until`, the
  // model's word is enough to succeed.
  auto r = act("/publish.html",
               "const t = Date.now(); const r = await p.act('save a draft', { avoid: ['Publish'] }); "
               "r.took = Date.now() - t; return r;");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The list holds the actions that were performed, with the wait raised from 50 to 300 ms; the
  // step count below covers all six turns, failed ones and "done" included.
  EXPECT_EQ(base::json::Write(r->at("actions")), R"([{"action":"press","key":"Tab"},{"action":"wait","ms":300}])");
  EXPECT_EQ(r->at("steps"), 6);
  EXPECT_GE(r->at("took").as_int64(), 300);
  ASSERT_EQ(prompts.size(), 6u);
  EXPECT_NE(prompts[2].find("2. {\"action\":\"click\",\"id\":1} failed: element 1 is forbidden"), std::string::npos)
      << prompts[2];
  EXPECT_NE(prompts[4].find("4. {\"action\":\"hop\"} failed: unknown action \"hop\""), std::string::npos) << prompts[4];
  EXPECT_NE(prompts[5].find("5. {\"action\":\"click\",\"id\":99} failed: no element 99"), std::string::npos)
      << prompts[5];
}

TEST_F(Stepper, ALinkToAnotherHostStopsTheCall) {
  // Another port is another site.
  testkit::TestServer away([](const testkit::TestRequest&, testkit::TestConn& c) {
    c.Respond(200, {{"Content-Type", "text/html"}}, "<title>Other</title><button>Buy</button>");
  });
  const std::string other = away.URL("/shop.html");
  pages["/away.html"] = "<title>Away</title><a href=\"" + other + "\">Elsewhere</a>";
  replies = {R"({"action":"click","id":1})", R"({"action":"wait","ms":300})"};
  // The run's pause after the click passes on the test's clock at once, so
  // the next look may come before the browser has left the page: the model
  // asked again then answers once the page is on the other site.
  auto model = h.BrowserLLM;
  h.BrowserLLM = [this, model, other](const base::Context& ctx, const std::string& system, const std::string& prompt) {
    // The prompt is recorded by the inner model, so the count is still 0 on the first call, which
    // must not wait: the link hasn't been clicked yet.
    if (asked() > 0) {
      // EXPECT is used because ASSERT returns without a value, which this lambda can't do.
      EXPECT_TRUE(testkit::Eventually(
          [&] {
            auto at = last().URL(ctx);
            return at.ok() && *at == other;
          },
          std::chrono::seconds(20)));
    }
    return model(ctx, system, prompt);
  };
  h.BrowserDebug = [] { return true; };
  EXPECT_EQ(caughtAct("/away.html", "p.act('go on')"),
            "caught: The browser assistant ended up on another site (" + other + ") and stopped");
  // One call if the new address is noticed right after the click, two if the old page was still
  // there at the next look.
  EXPECT_LE(asked(), 2u);
  // The helping progress, and the debug lines while debugging is on.
  std::vector<std::string> seen;
  for (const Event& e : events)
    if (e.Type == "progress" || (e.Type == "log" && e.Data.at("level") == "debug"))
      seen.push_back(std::string(e.Data.at("message").as_string()));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "The browser assistant is helping: go on");
  // With no options given, the line shows an empty goal selector, an empty avoid list and the
  // default of 6 turns.
  EXPECT_EQ(seen[1], "[浏览器助手] 开始：go on（完成条件 \"\"，不许点 []，最多 6 步）");
  // Only the start is compared, since the model's measured time follows.
  EXPECT_TRUE(base::HasPrefix(seen[2], "[浏览器助手] 第 1 步 · 模型用时 ")) << seen[2];
}

TEST_F(Stepper, AHeadlessPageCannotBeHandedOver) {
  // A headless window can't be shown to anyone, so the request ends the call with an error instead
  // of waiting for a person.
  replies = {R"({"action":"ask_user","reason":"Solve the CAPTCHA"})"};
  EXPECT_EQ(caughtAct("/form.html", "p.act('sign in')"),
            "caught: Needs you in the browser: Solve the CAPTCHA (this run's browser is headless in the background "
            "and can't be shown: run it from the page, or use Watch, and try again)");
}

TEST(ActCache, OldEntriesMissingFilesAndDeletion) {
  testkit::TempDir dir("act-cache");
  const std::string file = dir.str("cache/browser-act.json");
  EXPECT_FALSE(actCacheGet(file, "k"));
  actCachePut(file, "k", {});  // deleting what is not there writes nothing
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(base::MkdirAll(dir.str("cache")).ok());
  // "old" holds a bare object instead of a list and is read as a solution of one step. The other
  // entries give no usable step: an empty list, a step that is a number, and a step with neither
  // key nor tag.
  ASSERT_TRUE(
      base::WriteFileAtomic(file, R"({"old":{"tag":"button","text":"OK"},"empty":[],"bad":[1],"notag":{"text":"x"}})")
          .ok());
  auto old = actCacheGet(file, "old");
  ASSERT_TRUE(old);
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0].Tag, "button");
  EXPECT_EQ((*old)[0].Text, "OK");
  for (const char* none : {"empty", "bad", "notag", "absent"}) EXPECT_FALSE(actCacheGet(file, none)) << none;
  actCachePut(file, "new", {actCached{"Escape", "", "", "", ""}});
  actCachePut(file, "old", {});
  auto all = base::json::Parse(testkit::ReadFile(file));
  ASSERT_TRUE(all.ok());
  // Putting an empty list removes this entry and leaves the others in the file.
  EXPECT_FALSE(all->as_object().contains("old"));
  EXPECT_EQ(base::json::Write(all->at("new")), R"([{"key":"Escape"}])");
  // The mask covers every mode bit, so the file must have exactly 0644.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A broken file counts as empty; the next write holds only its entry.
  ASSERT_TRUE(base::WriteFileAtomic(file, "{broken").ok());
  actCachePut(file, "k", {actCached{"", "a", "", "Home", ""}});
  EXPECT_EQ(base::json::Write(*base::json::Parse(testkit::ReadFile(file))), R"({"k":[{"tag":"a","text":"Home"}]})");
}

TEST(ActDescribe, LinesAndNormalising) {
  // The values follow the field order of actElement: the empty one is Text, and the four flags are
  // Dialog, Disabled, Editable and Hover. The line prints the flags in another order, and an empty
  // field adds nothing to it.
  actElement e{7, "input", "textbox", "", "Search", "Find things", "search", true, true, true, true};
  EXPECT_EQ(
      actDescribe(e),
      "[7] input role=textbox type=search label=\"Search\" hint=\"Find things\" editable shows-on-hover in-dialog "
      "disabled");
  // When text and label are the same, the line carries the label alone.
  actElement same{2, "button", "", "Close", "Close", "", "", false, false, false, false};
  EXPECT_EQ(actDescribe(same), "[2] button label=\"Close\"");
  EXPECT_EQ(actNorm(" Save \t Draft\n"), "savedraft");
  // Both sides are normalised before they are compared, so "save draft" and "SaveDraft" both
  // become "savedraft".
  EXPECT_TRUE(actAvoided({"", "save draft"}, "SaveDraft", ""));
  // An empty entry must match nothing; otherwise it would forbid each element that has no text or
  // no label.
  EXPECT_FALSE(actAvoided({""}, "", ""));
  EXPECT_TRUE(actAvoided({"Delete"}, "", "delete"));
  // Two objects in one reply are refused rather than the first being taken, as it would be unclear
  // which action is meant.
  EXPECT_FALSE(actParse("{\"action\":\"click\"} and {\"action\":\"done\"}"));
  // A number given as a string isn't converted; the whole reply is unusable.
  EXPECT_FALSE(actParse("{\"action\":\"click\",\"id\":\"3\"}"));
  // Models may write whole numbers with a decimal point, so -400.0 is accepted as -400.
  auto a = actParse("ok {\"action\":\"scroll\",\"dy\":-400.0}");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->DY, -400);
}

// --- The hand-over, under a virtual display ---------------------------------------

class Handover : public Stepper {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::Xvfb::Unavailable());
    ASSERT_TRUE(xvfb.Start().ok());
    // DISPLAY has to name the virtual display before the base set-up runs, so that a browser
    // started from then on opens its window there.
    env.Set("DISPLAY", xvfb.Display());
    Stepper::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host->offscreen = true;
  }
  // Moves the clock on until the n-th hand-over's progress message: the
  // run then waits for the person.
  bool handedOver(size_t n) {
    // Messages of earlier hand-overs stay in the list, so n counts from the start of the test:
    // waiting for 2 can't be satisfied by the first one.
    return testkit::AdvanceUntil(
        clock,
        [&] {
          std::lock_guard<std::mutex> lk(mu);
          size_t seen = 0;
          for (const Event& e : events)
            if (e.Type == "progress" && base::HasPrefix(std::string(e.Data.at("message").as_string()), "Needs you"))
              seen++;
          return seen >= n;
        },
        60s);
  }
  testkit::Xvfb xvfb;
  testkit::ScopedEnv env;
};

TEST_F(Handover, ThePersonIsAskedTwiceAndNotAThirdTime) {
  replies = {R"({"action":"ask_user","reason":"Solve the CAPTCHA"})",
             R"({"action":"ask_user","reason":"Enter the code"})", R"({"action":"ask_user","reason":"Once more"})"};
  std::string got;
  std::atomic<bool> done{false};
  // The run blocks while it waits for the person, so it gets its own thread and this one plays the
  // person and moves the clock. That is why start is used and not act, which would move the clock
  // by itself.
  std::thread run([&] {
    got = shown(start(base::Context::Background(), "/form.html", caught("p.act('sign in')")));
    // Set after `got` is written; the text itself is read after the join.
    done = true;
  });
  for (int n = 1; n <= 2; n++) {
    ASSERT_TRUE(handedOver(n));
    // The window came forward; the person changes the page.
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          auto x = last().page().Eval(base::Context::Background(), "window.screenX");
          return x.ok() && *x == 80;
        },
        30s));
    // The added button stands for what the person did, and its number tells the two rounds apart
    // in the later prompts.
    ASSERT_TRUE(last()
                    .page()
                    .Eval(base::Context::Background(),
                          base::Format("document.body.insertAdjacentHTML('beforeend', '<button>Done %d</button>')", n))
                    .ok());
  }
  ASSERT_TRUE(testkit::AdvanceUntil(
      clock, [&] { return done.load(); }, 60s));
  run.join();
  // The third request isn't waited for: it ends the call at once with the model's reason.
  EXPECT_EQ(got, "caught: Needs you in the browser: Once more");
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_NE(prompts[1].find("1. asked the person (Solve the CAPTCHA); they handled it, continue toward the goal"),
            std::string::npos)
      << prompts[1];
  // The page is listed afresh after each hand-over, so the model sees what the person changed.
  EXPECT_NE(prompts[2].find("text=\"Done 2\""), std::string::npos) << prompts[2];
}

}  // namespace
}  // namespace pelmar::localfn::run
