// The browser assistant on a real headless browser with scripted models and
// a scripted engine session: the observation and the host members, a run
// with tool calls, the fallbacks to flat and JSON replies, the guards, the
// actions and their checks, and the session mode.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock_sleep.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "localfn/run/agent_members.h"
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

// A form with labels and "*" marks, a custom dropdown in a popper, an option
// text that also stands outside the dropdown, a rich editor, a field that
// trims what is typed, a file input, list rows, a dialog and a toast.
const char* kForm = R"HTML(<title>Publish</title>
<style>.opt { cursor: pointer; padding: 4px }</style>
<form onsubmit="return false">
  <label for=title>Title *</label><input id=title>
  <div class=field><span>Colour</span><div id=colour role=combobox tabindex=0
    onclick="document.getElementById('pop').style.display='block'">Pick one</div></div>
  <button type=button id=post onclick="document.body.insertAdjacentHTML('beforeend', '<div class=toast>Posted</div>')">Post</button>
  <div class=field><span>Body</span><div id=body contenteditable=true></div></div>
  <div class=field><span>Tags</span><input id=tags oninput="this.value = this.value.trim().slice(0, 3)"></div>
</form>
<div id=pop class=popper style="display:none">
  <div class=opt onclick="document.getElementById('colour').innerText = this.innerText; document.getElementById('pop').style.display='none'">Red</div>
  <div class=opt onclick="document.getElementById('colour').innerText = this.innerText; document.getElementById('pop').style.display='none'">Blue</div>
</div>
<p>Red</p>
<ul><li class=item>First row <button type=button>Edit</button></li><li class=item>Second row <button type=button>Edit</button></li></ul>
<div class=upload>Cover image <input type=file id=cover accept="image/*"></div>
)HTML";

// A scripted engine session: calls from a table; answers written down.
class fakeSession : public AgentSession {
 public:
  void Close() override {
    std::lock_guard<std::mutex> lk(mu);
    closed = true;
  }
  // Each call records its wait, then hands out the front of calls. Once calls is empty, endWith
  // ends the session with its words, and without it the wait passes and an empty optional tells
  // the caller to ask again.
  base::Result<std::optional<SessionCall>> Next(const base::Context& ctx, std::chrono::milliseconds wait) override {
    {
      std::lock_guard<std::mutex> lk(mu);
      // Noted before the queue is looked at, so a call that is answered at once leaves its wait
      // here too. HostMembers reads the host's limits from these numbers.
      waits.push_back(wait.count());
      if (!calls.empty()) {
        SessionCall c = calls.front();
        calls.pop_front();
        std::string id = c.ID, name = c.Name;
        // Reply is bound here, not in the table, because it writes into this session's answers
        // under the name of the call. It takes mu itself, which works because Next has let go of
        // the lock before the caller holds the call. The session must outlive the replies, as the
        // lambda keeps a bare this.
        c.Reply = [this, id, name](const std::string& text, bool isError) {
          std::lock_guard<std::mutex> lk(mu);
          answers.push_back(name + (isError ? " (error): " : ": ") + text);
        };
        return std::optional<SessionCall>(std::move(c));
      }
      // Checked after the queue, so the scripted calls go out before the ending. endWith stays
      // set, so a further Next gets the same ending.
      if (endWith) return SessionEnded(*endWith);
    }
    // Nothing arrives: as a real session, it says so once the wait is over.
    if (clock) (void)base::SleepFor(*clock, ctx, wait);  // a stop shows in the run's next step
    return std::optional<SessionCall>();
  }
  // Tests find this name again in the answer to __session, as the model in the usage of a session
  // run, and at the start of the reason when the engine stops by itself.
  std::string EngineName() override { return "Claude Code"; }

  std::mutex mu;
  // Filled by the test before the run starts. Next removes what it hands out, so a second run
  // needs a new table or a new session.
  std::deque<SessionCall> calls;
  std::optional<std::string> endWith;  // the last words once the calls are used up; none: wait forever
  std::vector<int64_t> waits;
  std::vector<std::string> answers;
  bool closed = false;
  base::Clock* clock = nullptr;  // the waits for calls that never come; none: answered at once
};

// Reply stays null here; fakeSession::Next fills it in when the call is handed out.
SessionCall call(const std::string& id, const std::string& name, bj::object args = {}) {
  return SessionCall{id, name, std::move(args), nullptr};
}

AgentCall toolCall(const std::string& id, const std::string& name, bj::object args = {}) {
  return AgentCall{id, name, std::move(args)};
}

// Tests fill replies, run a script body through agent() or start(), and then look at what the
// model was asked, at the events and at the page. The state lives as long as the test, so a test
// with several runs clears asked where it counts from zero again.
class Agent : public BrowserRun {
 protected:
  void SetUp() override {
    BrowserRun::SetUp();
    // A skip or a fatal failure in the base SetUp merely returns from that function, so it has to
    // be looked for here before the fixture is used further.
    if (IsSkipped() || HasFatalFailure()) return;
    pages["/form.html"] = kForm;
    // The scripted model: it writes down the messages and the tools of each request, then answers
    // with the next reply. replies may hold errors as well, which is how the tests play a model
    // that fails.
    h.AgentTools = [this](const base::Context&, const std::string&, const std::vector<AgentMessage>& messages,
                          const std::vector<AgentTool>& tools) -> base::Result<AgentReply> {
      std::lock_guard<std::mutex> lk(mu);
      // Recorded before the reply is chosen, so failed requests count in asked too.
      asked.push_back(messages);
      offered = tools;
      // A queue that runs dry gives an ordinary model error, so a loop that asks more often than
      // planned shows up in the test's result instead of hanging.
      if (replies.empty()) return base::Other("no more replies");
      base::Result<AgentReply> r = replies.front();
      replies.pop_front();
      return r;
    };
  }
  // Runs the body with the fixture form open as `b`, the run's waits on the
  // clock moved on.
  base::Result<Value> agent(const std::string& body, const std::string& name = "t.f") {
    return onTheClock([&](const base::Context& ctx) { return start(ctx, body, name); });
  }
  // The same run, the clock left to the caller.
  base::Result<Value> start(const base::Context& ctx, const std::string& body, const std::string& name = "t.f") {
    // %q turns the address into a quoted string literal, while the body goes in as it is and may
    // use b, ctx and return. The script exports f, so the names passed to start() end in ".f",
    // with or without a plugin in front ("t.f", "p/shop.f").
    std::string script =
        base::Format("exports.f = async (input, ctx) => {\nconst b = await ctx.browser.open({ url: %q });\n%s\n};\n",
                     url("/form.html"), body);
    return rt->RunCode(
        ctx, name, script, Value(),
        [this](const Event& e) {
          // Events can arrive on another thread than the one that reads them: the hand-over test
          // scans this list while its run is still going.
          std::lock_guard<std::mutex> lk(mu);
          events.push_back(e);
        },
        h);
  }
  // Collects over all runs of the test, since events is not cleared between them. A count after
  // the second run includes the warnings of the first.
  std::vector<std::string> logs(const std::string& level) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> out;
    for (const Event& e : events)
      if (e.Type == "log" && e.Data.at("level").as_string() == level)
        out.emplace_back(e.Data.at("message").as_string());
    return out;
  }
  // The tool results the model was sent with its n-th call.
  std::vector<std::string> results(size_t n) {
    // n counts from zero and at() throws when there was no such request. A request carries the
    // conversation so far, so later ones repeat the earlier results: after a turn of 13 calls, the
    // next turn's first result has index 13. No lock is taken, so call it once the run is over.
    std::vector<std::string> out;
    for (const AgentMessage& m : asked.at(n))
      if (m.Role == "tool") out.push_back(m.Name + (m.Error ? " (error): " : ": ") + m.Text);
    return out;
  }

  std::mutex mu;
  std::deque<base::Result<AgentReply>> replies;  // guarded by mu
  std::vector<std::vector<AgentMessage>> asked;  // guarded by mu
  // Overwritten by each request, so after a run it holds the tools of the last one.
  std::vector<AgentTool> offered;                // guarded by mu
  std::vector<Event> events;                     // guarded by mu
};

TEST_F(Agent, TheObservationAndItsNumbers) {
  auto r = agent(R"JS(
    const o = await b.observe();
    const marked = await b.eval("document.querySelectorAll('[data-pelmar-act]').length");
    const again = await b.eval("document.querySelector('#title').getAttribute('data-pelmar-act')");
    return { o, marked, again };
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const bj::object& o = r->at("o").as_object();
  EXPECT_EQ(o.at("title"), "Publish");
  const bj::array& list = o.at("list").as_array();
  // Each listed element carries its number as an attribute in the page, which is how later clicks
  // and fills find it. The page must therefore hold as many marks as the list has entries.
  EXPECT_EQ(r->at("marked").as_int64(), static_cast<int64_t>(list.size()));
  // The other tests rely on this numbering of the form: 1 is the file input, 2 the title, 3 the
  // colour dropdown, 4 the Post button, 5 the rich body and 6 the tags field. Changing kForm can
  // shift the ids they use.
  EXPECT_EQ(r->at("again"), "2");  // the file input comes first
  // Gives the first element whose key holds exactly that string, or null. The pointer leads into
  // r, so r has to stay alive and unchanged while it is used.
  auto find = [&](const std::string& key, const std::string& value) -> const bj::object* {
    for (const auto& e : list)
      if (const Value* v = e.as_object().if_contains(key); v && v->is_string() && v->get_string() == value)
        return &e.as_object();
    return nullptr;
  };
  const bj::object* title = find("field", "Title");
  ASSERT_TRUE(title) << base::json::Write(*r);
  EXPECT_EQ(title->at("id"), 2);
  // The label reads "Title *": the star is taken off the field's name and turned into the required
  // flag.
  EXPECT_TRUE(title->at("required").as_bool());
  EXPECT_EQ(title->at("value"), "");
  const bj::object* body = find("field", "Body");
  ASSERT_TRUE(body) << base::json::Write(*r);
  EXPECT_TRUE(body->at("rich").as_bool());
  const bj::object* cover = find("type", "file");
  ASSERT_TRUE(cover) << base::json::Write(*r);
  EXPECT_TRUE(cover->at("file").as_bool());
  EXPECT_EQ(cover->at("accept"), "image/*");
  EXPECT_EQ(cover->at("hint"), "Cover image");
  // The fields and the Edit buttons sit in repeated blocks with text of
  // their own: the list rows.
  EXPECT_EQ(base::json::Write(o.at("rows")),
            R"([{"id":1,"text":"Colour"},{"id":2,"text":"Body"},{"id":3,"text":"Tags"},)"
            R"({"id":4,"text":"First row"},{"id":5,"text":"Second row"}])");
  int inRows = 0;
  for (const auto& e : list)
    if (e.as_object().contains("row")) inRows++;
  // Colour, Body, Tags and the two Edit buttons belong to the five rows above. The title, the Post
  // button and the file input have none.
  EXPECT_EQ(inRows, 5);
  // The caps: 220 elements, 60 rows, 4 dialogs, 12 notices.
  std::string big = "<title>Big</title>";
  // Each kind goes over its own limit: 300 buttons in 300 rows against 220 and 60, 6 dialogs
  // against 4, and 20 notices against 12.
  for (int i = 0; i < 300; i++) big += base::Format("<div class=row>Row %d <button>Item %d</button></div>", i, i);
  for (int i = 0; i < 6; i++) big += base::Format("<div role=dialog>Dialog %d</div>", i);
  for (int i = 0; i < 20; i++) big += base::Format("<div class=toast>Notice %d</div>", i);
  pages["/big.html"] = big;
  auto caps =
      agent(base::Format("await b.goto(%q); const o = await b.observe(); "
                         "return [o.list.length, o.rows.length, o.dialogs.length, o.notices.length];",
                         url("/big.html")));
  ASSERT_TRUE(caps.ok()) << caps.error().Message();
  EXPECT_EQ(base::json::Write(*caps), "[220,60,4,12]");
}

TEST_F(Agent, HostMembers) {
  auto s = std::make_shared<fakeSession>();
  int sessions = 0;
  // Counts how often a session is really opened. The script asks twice, and the second request
  // must be refused while the first session is open, without coming here.
  h.AgentSession = [&](const base::Context&, const std::string&, const std::string&,
                       const std::vector<AgentTool>&) -> base::Result<std::shared_ptr<AgentSession>> {
    sessions++;
    return std::shared_ptr<AgentSession>(s);
  };
  s->calls = {call("c1", "look"), call("c2", "click", {{"id", 1}})};
  int tries = 0;
  // Fails each time, so tries shows how many attempts one __llm call makes before its error
  // reaches the script.
  h.AgentLLM = [&](const base::Context&, const std::string&, const std::string&) -> base::Result<std::string> {
    tries++;
    return base::Other("overloaded");
  };
  // The order matters: __next comes first, while there is no session; then two calls are taken,
  // one of them is answered twice, and the session is closed with the other still open. At the end
  // eval is wrapped to count how often the loop script gets compiled by three agent calls that are
  // refused for their options.
  auto r = agent(R"JS(
    const out = {};
    out.noSession = await b.__next(10).catch((e) => e.message);
    out.session = await b.__session("sys", "task", [{ name: "look", description: "d" }]);
    out.second = await b.__session("sys", "task", []);
    out.c1 = await b.__next(10);
    out.c2 = await b.__next(600000);
    out.none = await b.__next(2000);
    b.__reply("c1", "the page", false);
    b.__reply("c1", "again", false);
    b.__closeSession();
    const t = Date.now();
    await b.__sleep(-5);
    out.slept = Date.now() - t;
    out.llm = await b.__llm("s", "p").catch((e) => e.message);
    out.locale = b.__locale();
    let compiled = 0;
    const realEval = globalThis.eval;
    globalThis.eval = (src) => { compiled++; return realEval(src); };
    out.bad1 = await b.agent("x", { tools: { look: () => "" } }).catch((e) => e.message);
    out.bad2 = await b.agent("x", { content: { "a b": "t" } }).catch((e) => e.message);
    out.bad3 = await b.agent("x", { content: { empty: {} } }).catch((e) => e.message);
    out.compiled = compiled;
    return out;
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const bj::object& o = r->as_object();
  EXPECT_EQ(o.at("noSession"), "no agent session");
  EXPECT_EQ(base::json::Write(o.at("session")), R"({"engine":"Claude Code"})");
  EXPECT_EQ(base::json::Write(o.at("second")), R"({"unsupported":true})");
  EXPECT_EQ(sessions, 1);
  EXPECT_EQ(base::json::Write(o.at("c1")), R"({"id":"c1","name":"look","args":{}})");
  EXPECT_EQ(base::json::Write(o.at("c2")), R"({"id":"c2","name":"click","args":{"id":1}})");
  EXPECT_EQ(base::json::Write(o.at("none")), R"({"wait":true})");
  // The wait asked for is held between one second and one minute: 10 becomes 1000, 600000 becomes
  // 60000, and 2000 passes unchanged.
  EXPECT_EQ(s->waits, (std::vector<int64_t>{1000, 60000, 2000}));
  // c1 answered once; c2 answered at close.
  EXPECT_EQ(s->answers,
            (std::vector<std::string>{"look: the page", "click (error): this browser session has ended; stop now"}));
  EXPECT_TRUE(s->closed);
  EXPECT_LT(o.at("slept").as_int64(), 200);
  EXPECT_EQ(o.at("llm"), "overloaded");
  // One attempt and one retry. Both failures leave a warning, the last one too, so the two lines
  // below match the two tries.
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(logs("warn"),
            (std::vector<std::string>{"The browser assistant's model call failed (overloaded); retrying",
                                      "The browser assistant's model call failed (overloaded); retrying"}));
  EXPECT_EQ(o.at("locale"), "en");
  EXPECT_EQ(o.at("bad1"), "b.agent: tool name look is reserved");
  EXPECT_EQ(o.at("bad2"), "b.agent: content name a b must be letters, digits, _ . -");
  EXPECT_EQ(o.at("bad3"), "b.agent: content empty needs text or file");
  // Three agent calls, one compilation: the function made on the first call is used again by the
  // others, even though that first call was rejected.
  EXPECT_EQ(o.at("compiled"), 1);
}

TEST(NotePaths, ByFunctionAndName) {
  // notesOf is checked without an engine or a browser. The test sets just the function's name and
  // the project folder on the runner.
  runner r{base::Context::Background(), {}, {}, "", {}, "", {}};
  r.h.WorkDir = "/p";
  struct Case {
    const char* fn;
    const char* name;
    const char* seed;
    const char* mine;  // or the error
  } cases[] = {
      {"shop.publish", "shop.publish", "", "/p/user/notes/shop.publish.md"},
      {"p/shop.publish", "n", "/p/plugins/p/notes/n.md", "/p/user/notes/p/n.md"},
      {"shop.publish", "Shop", "",
       "Invalid notes name: \"Shop\" (lowercase letters, digits, . _ -, e.g. bilibili.publish)"},
      {"shop.publish", "a b", "",
       "Invalid notes name: \"a b\" (lowercase letters, digits, . _ -, e.g. bilibili.publish)"},
      {"shop.publish", "-x", "",
       "Invalid notes name: \"-x\" (lowercase letters, digits, . _ -, e.g. bilibili.publish)"},
      {"shop.publish", "../x", "",
       "Invalid notes name: \"../x\" (lowercase letters, digits, . _ -, e.g. bilibili.publish)"},
  };
  // The expected errors are compared as full English sentences, so the language is fixed first.
  i18n::SetLocale([] { return std::string("en"); });
  for (const auto& c : cases) {
    // The plugin is the part of the function's name before the slash: "p/shop.publish" with "n"
    // gives a seed under plugins/p and an own file under user/notes/p, while "shop.publish" has no
    // seed at all.
    r.name = c.fn;
    auto got = notesOf(r, c.name);
    if (!got.ok()) {
      // An unexpected failure is caught as well, since its message is then compared with a path. A
      // bad name that passes would end in the path checks below and fail against the error text
      // there.
      EXPECT_EQ(got.error().Message(), c.mine) << c.name;
      continue;
    }
    EXPECT_EQ(got->seed, c.seed) << c.name;
    EXPECT_EQ(got->mine, c.mine) << c.name;
  }
  // "n" is a valid name, so the error can come from nothing but the empty project folder.
  r.h.WorkDir.clear();
  EXPECT_EQ(notesOf(r, "n").error().Message(), "No project directory here, so notes can't be kept");
}

TEST_F(Agent, ARunWithToolCalls) {
  fs::create_directories(dir.str("project/user/notes"));
  // Three calls in one turn, run in order on the numbers of the first observation: title, colour,
  // Post. The usage holds the model, then input, output, cache read and cache write, as the sums
  // below show.
  AgentReply one{"Filling the form.",
                 {toolCall("a", "fill", {{"id", 2}, {"content", "title"}}),
                  toolCall("b", "select", {{"id", 3}, {"option", "Red"}}), toolCall("c", "click", {{"id", 4}})},
                 {"m1", 100, 20, 10, 5},
                 "raw-1"};
  // The note has spaces in front and blank lines behind it, which must not reach the notes file.
  AgentReply two{"",
                 {toolCall("d", "done", {{"summary", "posted"}, {"note", "  Colour is a dropdown.\n\n"}})},
                 {"m1", 50, 10, 0, 0},
                 "raw-2"};
  replies = {one, two};
  auto r = agent(R"JS(
    const res = await b.agent("Publish the post", { content: { title: "Hello world" }, notes: "shop.publish",
                                                    avoid: ["Delete"] });
    res.filled = await b.filled("title");
    res.colour = await b.text("#colour");
    res.toast = await b.exists(".toast");
    return res;
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const bj::object& o = r->as_object();
  EXPECT_EQ(o.at("ok"), true) << base::json::Write(*r);
  EXPECT_EQ(o.at("summary"), "posted");
  // Steps count turns, not calls: four calls in two turns make 2.
  EXPECT_EQ(o.at("steps"), 2);
  EXPECT_EQ(o.at("noted"), true);
  EXPECT_EQ(o.at("filled"), true);
  // "Red" also stands in a paragraph outside the dropdown. The field changes only through the
  // option's own click handler, so this proves that the option was the one clicked.
  EXPECT_EQ(o.at("colour"), "Red");
  EXPECT_EQ(o.at("toast"), true);
  // Usage is added up over the turns: 100 + 50 input and 20 + 10 output. The cache counts come
  // from the first turn alone, as the second has zeros.
  EXPECT_EQ(base::json::Write(o.at("usage")),
            R"({"model":"m1","input":150,"output":30,"cache_read":10,"cache_write":5})");
  EXPECT_TRUE(o.at("timing").as_object().contains("total_ms"));
  // The note is stored trimmed and closed with a single newline.
  EXPECT_EQ(testkit::ReadFile(dir.str("project/user/notes/shop.publish.md")), "Colour is a dropdown.\n");
  // The second turn saw each call's result and the raw reply; the head
  // stayed the same.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(results(1), (std::vector<std::string>{"fill: filled title into [2] and it reads back exactly",
                                                  "select: selected \"Red\" in [3]; the field now shows \"Red\"",
                                                  "click: clicked [4] button type=button text=\"Post\""}));
  EXPECT_EQ(asked[1][0].Text, asked[0][0].Text);
  EXPECT_NE(asked[0][0].Text.find("Forbidden (never click or select): Delete"), std::string::npos);
  // Message 2 of the second request is the model's own first reply, sent back with the raw form it
  // came in.
  EXPECT_EQ(asked[1][2].Raw, "raw-1");

  // The same note again, in other spacing and case, is not written.
  replies = {
      AgentReply{"", {toolCall("e", "done", {{"summary", "posted"}, {"note", "colour is a   DROPDOWN."}})}, {}, "raw"}};
  auto again = agent("return await b.agent('Publish', { notes: 'shop.publish' });");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->at("noted"), false);
  EXPECT_EQ(testkit::ReadFile(dir.str("project/user/notes/shop.publish.md")), "Colour is a dropdown.\n");

  // A plugin's function writes its own notes and reads the plugin's.
  fs::create_directories(dir.str("project/plugins/p/notes"));
  testkit::WriteFile(dir.str("project/plugins/p/notes/n.md"), "Seed words.");
  replies = {AgentReply{"", {toolCall("f", "done", {{"summary", "ok"}, {"note", "Learned."}})}, {}, "raw"}};
  // Forgets the requests of the two runs before, so that asked[0] is the first request of the
  // plugin's run.
  asked.clear();
  auto plugin = agent("return await b.agent('Do it', { notes: 'n' });", "p/shop.f");
  ASSERT_TRUE(plugin.ok()) << plugin.error().Message();
  EXPECT_NE(asked[0][0].Text.find("Seed words."), std::string::npos);
  // The test made no folder user/notes/p, so writing the note has to create it. The plugin's own
  // file serves as the seed, and what was learned goes to the user's folder.
  EXPECT_EQ(testkit::ReadFile(dir.str("project/user/notes/p/n.md")), "Learned.\n");
}

TEST_F(Agent, ModesAndEndings) {
  // Tool calls unsupported: the same turn goes to JSON mode, which stays.
  replies = {base::Result<AgentReply>(ErrNoToolCalls())};
  // The first text wraps its JSON in other words and lists its actions, the second is a single
  // bare action. Both forms must be understood.
  std::deque<std::string> texts = {R"(Sure: {"thought":"scroll","actions":[{"do":"scroll","dy":0}]} bye)",
                                   R"({"do":"done","summary":"seen"})"};
  std::vector<std::string> prompts;
  h.AgentLLM = [&](const base::Context&, const std::string&, const std::string& prompt) -> base::Result<std::string> {
    prompts.push_back(prompt);
    // texts needs one entry for each prompt, as front() on an empty deque is undefined.
    std::string t = texts.front();
    texts.pop_front();
    return t;
  };
  // Makes the page tall enough to scroll. The longer form stays in place for the other runs of
  // this test.
  pages["/form.html"] = std::string(kForm) + "<div style='height:3000px'></div>";
  auto json = agent("const r = await b.agent('Look'); r.y = await b.eval('scrollY'); return r;");
  ASSERT_TRUE(json.ok()) << json.error().Message();
  EXPECT_EQ(json->at("ok"), true) << base::json::Write(*json);
  // The refused tool request and its repetition in JSON mode count as one step, so three requests
  // to a model give 2 steps.
  EXPECT_EQ(json->at("steps"), 2);
  // The action asked for dy 0, which counts as no distance given, and the page moved by 600
  // pixels.
  EXPECT_EQ(json->at("y"), 600);
  // Once refused, tool calls are not tried again: the second turn went straight to the text model.
  EXPECT_EQ(asked.size(), 1u);
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[1].find("→ scroll: scrolled"), std::string::npos) << prompts[1];

  // A reply without its raw message: the rest goes flat, in one message.
  asked.clear();
  // The empty last field is the raw message. Without it the first reply can't be sent back as it
  // was, so the second request tells the story so far as plain text in one message.
  replies = {AgentReply{"Waiting", {toolCall("a", "wait", {{"ms", 300}})}, {}, ""},
             AgentReply{"", {toolCall("b", "fail", {{"reason", "nothing to do"}})}, {}, ""}};
  auto flat = agent("return await b.agent('Wait');");
  ASSERT_TRUE(flat.ok()) << flat.error().Message();
  EXPECT_EQ(flat->at("reason"), "nothing to do");
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_EQ(asked[1].size(), 1u);
  EXPECT_NE(asked[1][0].Text.find("You replied: Waiting"), std::string::npos) << asked[1][0].Text;
  EXPECT_NE(asked[1][0].Text.find("→ wait: waited"), std::string::npos);

  // Three failed turns; three unusable replies; the same batch three times.
  h.AgentLLM = nullptr;
  // Three turns with two attempts each take six errors. Fewer would let the queue run dry and
  // change the reason's last words.
  replies = {base::Other("down"), base::Other("down"), base::Other("down"),
             base::Other("down"), base::Other("down"), base::Other("down")};
  auto down = agent("return await b.agent('Go');");
  ASSERT_TRUE(down.ok()) << down.error().Message();
  EXPECT_EQ(down->at("reason"), "The browser assistant's model kept not answering: down");
  // Warnings from the earlier runs would count here too, so this also shows that switching to JSON
  // or flat replies logs none.
  EXPECT_EQ(logs("warn").size(), 6u);
  // A reply with text but no call can't be acted on. The third one in a row ends the run.
  replies = {AgentReply{"hm", {}, {}, "r"}, AgentReply{"hm", {}, {}, "r"}, AgentReply{"hm", {}, {}, "r"}};
  auto unusable = agent("return await b.agent('Go');");
  ASSERT_TRUE(unusable.ok()) << unusable.error().Message();
  EXPECT_EQ(unusable->at("reason"), "The browser assistant gave no usable actions");
  // The same call with the same arguments, on a page that does not change. The reason quotes the
  // text of the reply, "Pressing Tab".
  AgentReply same{"Pressing Tab", {toolCall("t", "press", {{"key", "Tab"}})}, {}, "r"};
  replies = {same, same, same};
  auto circles = agent("return await b.agent('Go');");
  ASSERT_TRUE(circles.ok()) << circles.error().Message();
  EXPECT_EQ(circles->at("ok"), false);
  EXPECT_EQ(circles->at("reason"),
            "The browser assistant was going in circles (the same actions 3 times, page unchanged): Pressing Tab");
  EXPECT_EQ(circles->at("steps"), 3);
}

TEST_F(Agent, CallsOfATurn) {
  std::vector<AgentCall> thirteen;
  for (int i = 0; i < 13; i++) thirteen.push_back(toolCall("n" + std::to_string(i), "noop", {{"i", i}}));
  // One reply per turn, each aimed at a different guard. Failed and skipped calls get results too,
  // so the turns add 13, 2, 2, 2, 1, 1, 1 and 1 results, which gives the indexes 13, 15, 17, 19,
  // 20, 21 and 22 used below.
  replies = {
      AgentReply{"", thirteen, {}, "r"},
      AgentReply{"", {toolCall("x", "click", {{"id", 99}}), toolCall("y", "noop")}, {}, "r"},
      AgentReply{"", {toolCall("p", "press", {{"key", "Enter"}}), toolCall("t", "press", {{"key", "Tab"}})}, {}, "r"},
      AgentReply{"", {toolCall("r", "type", {{"id", 5}, {"text", "x"}}), toolCall("s", "scroll", {})}, {}, "r"},
      AgentReply{"", {toolCall("f", "fill", {{"id", 6}, {"content", "tags"}})}, {}, "r"},
      AgentReply{"", {toolCall("g", "fill", {{"id", 6}, {"content", "cover"}})}, {}, "r"},
      AgentReply{"", {toolCall("w", "wait", {{"content", "tags"}})}, {}, "r"},
      AgentReply{"", {toolCall("u", "press", {{"key", "Tab"}})}, {}, "r"},
      AgentReply{"", {toolCall("z", "finish_it")}, {}, "r"}};
  // Post is focused before the agent starts and is on the avoid list, so pressing Enter there
  // would be a click on a forbidden button. noop counts its runs, which tells calls that ran from
  // calls that were skipped.
  auto r = agent(R"JS(
    let n = 0;
    await b.eval("document.querySelector('#post').focus()");
    return await b.agent("Post it", {
      avoid: ["Post"],
      content: { tags: "  long tags  ", cover: { file: "x.png", prefilled: true } },
      tools: { noop: () => "ok " + (n++), finish_it: { description: "Finish", run: () => ({ finish: "all set" }) } },
    });
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("ok"), true) << base::json::Write(*r);
  EXPECT_EQ(r->at("summary"), "all set");
  // Nine replies, nine requests: without a notes name the finishing tool ends the run at once,
  // while AFinishingToolLeavesRoomForANote shows one more request for the note.
  ASSERT_EQ(asked.size(), 9u);
  std::vector<std::string> t1 = results(1);
  ASSERT_EQ(t1.size(), 13u);
  EXPECT_EQ(t1[0], "noop: tool noop → ok 0");
  // The counter starts at 0, so "ok 11" is the twelfth run, the last one allowed in a turn.
  EXPECT_EQ(t1[11], "noop: tool noop → ok 11");
  EXPECT_EQ(t1[12], "noop (error): skipped: at most 12 calls run per turn");
  std::vector<std::string> t2 = results(2);
  EXPECT_EQ(t2[13], "click (error): failed: no element 99");
  EXPECT_EQ(t2[14], "noop (error): skipped: an earlier call in this turn failed");
  std::vector<std::string> t3 = results(3);
  EXPECT_EQ(t3[15], "press (error): failed: the focused element is forbidden");
  std::vector<std::string> t4 = results(4);
  EXPECT_EQ(t4[17], "type (error): failed: element 5 is a rich-text editor; use a tool to fill it");
  std::vector<std::string> t5 = results(5);
  // The field trims its value and keeps three characters, so "  long tags  " ends up as "lon".
  // Reading the field back after typing is what reveals this.
  EXPECT_EQ(t5[19], "fill (error): failed: filled tags, but the field shows \"lon\" instead; is this the right field?");
  std::vector<std::string> t6 = results(6);
  // The content is marked prefilled, so the model must not put the file in a second time.
  EXPECT_EQ(t6[20], "fill (error): failed: cover was put in by the script already; use wait with the content instead");
  std::vector<std::string> t7 = results(7);
  EXPECT_EQ(t7[21], "wait: tags is ready");
  EXPECT_EQ(results(8)[22], "press: pressed Tab");  // Tab on the forbidden button passes
}

TEST_F(Agent, TheTurnLimit) {
  pages["/form.html"] = "<title>Small</title><button>Go</button>";
  // The argument i differs from turn to turn, which keeps the check for repeated actions quiet.
  // There is one reply more than the limit, so the run can't end because the queue is empty.
  for (int i = 0; i < 81; i++) replies.push_back(AgentReply{"", {toolCall("n", "noop", {{"i", i}})}, {}, "r"});
  // The 200 steps asked for are cut down to 80.
  auto r = agent("return await b.agent('Loop', { maxSteps: 200, tools: { noop: () => 'ok' } });");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("reason"), "The browser assistant did not finish within 80 steps");
  EXPECT_EQ(r->at("steps"), 80);
  EXPECT_EQ(asked.size(), 80u);
}

TEST_F(Agent, RichTextEditors) {
  // One editor takes the paste itself, in paragraphs; the other has no
  // handler and gets the text inserted.
  pages["/form.html"] = R"HTML(<title>Editor</title>
    <div class=f><span>Story</span><div id=story contenteditable=true></div></div>
    <div class=g><span>Note</span><div id=note contenteditable=true></div></div>
    <script>document.getElementById('story').addEventListener('paste', (e) => {
      e.preventDefault();
      e.target.closest('[contenteditable]').innerHTML =
        e.clipboardData.getData('text/plain').split('\n').map((l) => '<p>' + l + '</p>').join('');
    });</script>)HTML";
  // The two editors are the page's whole list, hence the numbers 1 and 2.
  replies = {AgentReply{"",
                        {toolCall("a", "fill", {{"id", 1}, {"content", "story"}}),
                         toolCall("b", "fill", {{"id", 2}, {"content", "note"}})},
                        {},
                        "r"},
             AgentReply{"", {toolCall("c", "done", {{"summary", "written"}})}, {}, "r"}};
  auto r = agent(R"JS(
    const res = await b.agent("Write", { content: { story: "Line one\nLine two", note: "A note" } });
    res.story = await b.eval("document.querySelectorAll('#story p').length");
    res.note = await b.text("#note");
    res.filled = [await b.filled("story"), await b.filled("note"), await b.filled("nothing")];
    return res;
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("ok"), true) << base::json::Write(*r);
  EXPECT_EQ(results(1), (std::vector<std::string>{"fill: filled story into [1] and it reads back exactly",
                                                  "fill: filled note into [2] and it reads back exactly"}));
  // The paste handler puts each line of "Line one\nLine two" into a paragraph of its own. The
  // read-back must still see the text as equal, although the line break has become markup.
  EXPECT_EQ(r->at("story"), 2);
  EXPECT_EQ(r->at("note"), "A note");
  // A name that is not among the contents answers false rather than failing.
  EXPECT_EQ(base::json::Write(r->at("filled")), "[true,true,false]");
}

TEST_F(Agent, AFinishingToolLeavesRoomForANote) {
  // noop comes after the finishing call in the same turn and must not run. The second reply
  // answers one further request, made to let the model leave a note.
  replies = {AgentReply{"", {toolCall("a", "publish"), toolCall("b", "noop")}, {}, "r"},
             AgentReply{"", {toolCall("n", "save_note", {{"note", "Publish sits under More."}})}, {}, "r"}};
  auto r = agent(R"JS(
    return await b.agent("Publish", { notes: "shop.publish",
      tools: { publish: () => ({ finish: "published" }), noop: () => "ok" } });
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("summary"), "published");
  // The request for the note is not counted as a step.
  EXPECT_EQ(r->at("steps"), 1);
  EXPECT_EQ(r->at("noted"), true);
  EXPECT_EQ(testkit::ReadFile(dir.str("project/user/notes/shop.publish.md")), "Publish sits under More.\n");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(results(1),
            (std::vector<std::string>{"publish: finished: published", "noop (error): skipped: the task is finished"}));
  bool offered = false;
  // this-> is needed because the local flag hides the member of the same name. The member holds
  // the tools of the last request, the one for the note.
  for (const AgentTool& t : this->offered) offered = offered || t.Name == "save_note";
  EXPECT_TRUE(offered);
}

// The hand-over, under a virtual display.
class AgentHandOver : public Agent {
 protected:
  // DISPLAY is set before the base fixture, so that whatever it starts finds the virtual display.
  // A machine without Xvfb is sorted out before anything is started.
  void SetUp() override {
    PELMAR_NEED_PART(testkit::Xvfb::Unavailable());
    ASSERT_TRUE(xvfb.Start().ok());
    env.Set("DISPLAY", xvfb.Display());
    Agent::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    host->offscreen = true;
  }
  testkit::Xvfb xvfb;
  // Declared after xvfb, so it is destroyed before it, while the display it names is still there.
  testkit::ScopedEnv env;
};

TEST_F(AgentHandOver, ThePersonTakesOverAndTheTaskGoesOn) {
  // The click shares a turn with the hand-over, and its number 4 was chosen on the page as it was
  // before the person came in.
  replies = {
      AgentReply{"",
                 {toolCall("a", "ask_user", {{"reason", "Solve the CAPTCHA"}}), toolCall("b", "click", {{"id", 4}})},
                 {},
                 "r"},
      AgentReply{"", {toolCall("c", "done", {{"summary", "signed in"}})}, {}, "r"}};
  // Stands in until the thread stores the real result. If that never happened, the check after
  // join would show "not run".
  base::Result<Value> got = base::Other("not run");
  std::atomic<bool> done{false};
  // The run needs a thread of its own, as this one has to move the clock and play the person. It
  // uses start() because agent() would move the clock itself.
  std::thread run([&] {
    got = start(base::Context::Background(), "return await b.agent('Sign in', { timeoutMs: 60000 });");
    done = true;
  });
  // The clock stops at the hand-over, while the person changes the page.
  ASSERT_TRUE(testkit::AdvanceUntil(
      clock,
      [&] {
        // The run's thread adds events meanwhile. The lock is held for one scan and released
        // before the clock moves on.
        std::lock_guard<std::mutex> lk(mu);
        for (const Event& e : events)
          if (e.Type == "progress" && base::HasPrefix(std::string(e.Data.at("message").as_string()), "Needs you"))
            return true;
        return false;
      },
      60s));
  // The person changes the page and leaves it.
  ASSERT_TRUE(last()
                  .page()
                  .Eval(base::Context::Background(),
                        "document.body.insertAdjacentHTML('beforeend', '<button>Signed in</button>')")
                  .ok());
  ASSERT_TRUE(testkit::AdvanceUntil(
      clock, [&] { return done.load(); }, 60s));
  // got is a plain variable written by the thread, so it is read only after the join.
  run.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->at("ok"), true) << base::json::Write(*got);
  EXPECT_EQ(got->at("summary"), "signed in");
  EXPECT_EQ(results(1),
            (std::vector<std::string>{"ask_user: The person handled it; continue from the page you see now.",
                                      "click (error): skipped: the page changed while the person handled it"}));
  // After the hand-over the page is observed again, and the new button must reach the model in a
  // user message of the next request.
  bool seen = false;
  for (const AgentMessage& m : asked[1])
    if (m.Role == "user" && m.Text.find("text=\"Signed in\"") != std::string::npos) seen = true;
  EXPECT_TRUE(seen);
}

// --- Session mode -------------------------------------------------------------------

class AgentSessionMode : public Agent {
 protected:
  void SetUp() override {
    Agent::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Reads the member s at the moment a session is opened, so a test can put in another session
    // between two runs.
    h.AgentSession = [this](const base::Context&, const std::string&, const std::string& prompt,
                            const std::vector<AgentTool>& tools) -> base::Result<std::shared_ptr<AgentSession>> {
      sessionPrompt = prompt;
      sessionTools = tools;
      return std::shared_ptr<AgentSession>(s);
    };
    // Lets an empty wait pass on the test's clock. It is set on this first session alone; one that
    // a test makes later answers empty waits at once.
    s->clock = &clock;
  }
  std::shared_ptr<fakeSession> s = std::make_shared<fakeSession>();
  std::string sessionPrompt;
  std::vector<AgentTool> sessionTools;
};

TEST_F(AgentSessionMode, AFinishingToolEndsAfterTheGrace) {
  // No done and no endWith follow the finishing call, so Next then has nothing to hand out and the
  // run must end by itself once its grace is over.
  s->calls = {call("1", "look"), call("2", "fill", {{"id", 2}, {"content", "title"}}), call("3", "publish")};
  auto r = agent(R"JS(
    return await b.agent("Publish", { content: { title: "Hi" },
                                      tools: { publish: { description: "Publish it", run: () => ({ finish: "ok" }) } } });
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("ok"), true) << base::json::Write(*r);
  EXPECT_EQ(r->at("summary"), "ok");
  EXPECT_EQ(r->at("usage").at("model"), "Claude Code");
  ASSERT_EQ(s->answers.size(), 3u);
  // Prefixes are compared here and below, since the answers may go on with more text.
  EXPECT_TRUE(base::HasPrefix(s->answers[0], "look: Page, turn 1: Publish")) << s->answers[0];
  EXPECT_TRUE(base::HasPrefix(s->answers[1], "fill: filled title into [2] and it reads back exactly")) << s->answers[1];
  EXPECT_TRUE(base::HasPrefix(s->answers[2], "publish: finished: ok")) << s->answers[2];
  EXPECT_TRUE(s->closed);
  bool look = false;
  for (const auto& t : sessionTools) look = look || t.Name == "look";
  EXPECT_TRUE(look);
  // The prompt already holds the numbered page. The star after the name marks a required field,
  // and the value is still empty because the prompt is made before the first call.
  EXPECT_NE(sessionPrompt.find("\n[2] input field=\"Title\"* value=\"\"\n"), std::string::npos) << sessionPrompt;
}

TEST_F(AgentSessionMode, EndingsWithoutDone) {
  s->endWith = "I could not find the button";
  auto r = agent("return await b.agent('Publish');");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The reason is put together from the engine's name and the words the session ended with.
  EXPECT_EQ(r->at("reason"), "Claude Code stopped without calling done: I could not find the button");
  EXPECT_TRUE(s->closed);

  // A hand-over without a window to show ends the task for the person.
  s = std::make_shared<fakeSession>();
  s->calls = {call("1", "ask_user", {{"reason", "Solve the CAPTCHA"}})};
  // Hides the fixture's member asked, which a session run does not fill.
  auto asked = agent("return await b.agent('Publish');");
  ASSERT_TRUE(asked.ok()) << asked.error().Message();
  EXPECT_EQ(base::json::Write(asked->at("ask_user")), "true");
  EXPECT_EQ(asked->at("reason"), "Solve the CAPTCHA");
  // The refused hand-over is still answered, as an error that tells the engine to stop, and it is
  // the single answer of this session.
  EXPECT_EQ(s->answers, (std::vector<std::string>{"ask_user (error): Nobody can take over now; stop."}));
}

}  // namespace
}  // namespace pelmar::localfn::run
