// The page objects of ctx.browser: their keys, how options and targets reach
// the page, files for screenshots and uploads, the closed guard, and (on a
// real headless browser) scripts and failure snapshots.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "localfn/run/browser_fixture.h"
#include "localfn/run/ctx_members.h"
#include "testkit/file.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The duration is cut down to whole milliseconds, toward zero, so the log lines hold plain
// integers: one and a half seconds prints as 1500, and a zero duration prints as 0.
std::string ms(BrowserPage::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A page that writes down what it is asked, one line a call.
class recordingPage : public BrowserPage {
 public:
  // The line is written before failClicks is looked at, so a refused click shows in the log too. A
  // click by text arrives with an empty selector, which leaves nothing before the first bar, as in
  // "Click |Save|0".
  base::Status Click(const base::Context&, const std::string& s, const std::string& t, Duration d) override {
    log.push_back("Click " + s + "|" + t + "|" + ms(d));
    if (failClicks) return base::Other("nothing to click");
    return base::Ok();
  }
  base::Status Close() override {
    log.push_back("Close");
    return base::Ok();
  }
  // Nothing is evaluated: the script goes into the log as it arrived and the answer is fixed, so a
  // test can check the wrapping of functions without a JavaScript page.
  base::Result<Value> Eval(const base::Context&, const std::string& s) override {
    log.push_back("Eval " + s);
    return Value("evaluated");
  }
  // Exists, HTML, SetContent, Text and URL leave no line in the log, so the exact lists compared
  // in the tests say nothing about them.
  base::Result<bool> Exists(const base::Context&, const std::string&) override { return true; }
  base::Status Goto(const base::Context&, const std::string& u, const std::string& w, Duration d) override {
    log.push_back("Goto " + u + "|" + w + "|" + ms(d));
    return base::Ok();
  }
  base::Result<std::string> HTML(const base::Context&, const std::string& s) override { return "<" + s + ">"; }
  void Listen(const std::string& f) override { log.push_back("Listen " + f); }
  base::Status Press(const base::Context&, const std::string& k) override {
    log.push_back("Press " + k);
    return base::Ok();
  }
  base::Result<std::vector<Record>> Responses(const base::Context&, const std::string& f, int n, Duration d) override {
    log.push_back("Responses " + f + "|" + std::to_string(n) + "|" + ms(d));
    return std::vector<Record>{};
  }
  // The answer is nine bytes long, one for \x89 and eight for "PNG shot". The screenshot test
  // expects that number as bytes.
  base::Result<std::string> Screenshot(const base::Context&, const std::string& s, bool full) override {
    log.push_back("Screenshot " + s + "|" + (full ? "full" : "view"));
    return std::string("\x89PNG shot");
  }
  base::Status SetContent(const base::Context&, const std::string&) override { return base::Ok(); }
  base::Result<std::string> Text(const base::Context&, const std::string& s) override { return "text of " + s; }
  base::Status Type(const base::Context&, const std::string& s, const std::string& t, bool clear, Duration d) override {
    log.push_back("Type " + s + "|" + t + "|" + (clear ? "clear" : "keep") + "|" + ms(d));
    return base::Ok();
  }
  // This differs from every address the scripts open or go to, so a script that gets it back must
  // have asked the page.
  base::Result<std::string> URL(const base::Context&) override { return std::string("https://shop.test/cart"); }
  // Folders are dropped because uploads lie under a temporary directory whose path changes. Two
  // files come out as "Upload #f|file-2.png,shot-1.png", in the order given.
  base::Status Upload(const base::Context&, const std::string& s, const std::vector<std::string>& f,
                      Duration) override {
    std::string names;
    for (const auto& p : f) names += (names.empty() ? "" : ",") + fs::path(p).filename().string();
    log.push_back("Upload " + s + "|" + names);
    return base::Ok();
  }
  base::Status WaitFor(const base::Context&, const std::string& s, bool v, Duration d) override {
    log.push_back("WaitFor " + s + "|" + (v ? "visible" : "present") + "|" + ms(d));
    return base::Ok();
  }

  std::vector<std::string> log;
  // Has to be set before the run starts, since the script clicks during the run.
  bool failClicks = false;
};

class recordingHost : public BrowserHost {
 public:
  // Each open gives out the same page, so several opens would share one log. The options are just
  // kept, not acted on: a url among them causes no Goto line.
  base::Result<std::shared_ptr<BrowserPage>> Open(const base::Context&, const BrowserOptions& o) override {
    asked.push_back(o);
    return std::static_pointer_cast<BrowserPage>(page);
  }
  // An unknown name is not an error here but an ok result with an empty id, which
  // ctx.browser.profile turns into null for the script.
  base::Result<std::string> ProfileID(const std::string& name) override {
    return name == "main" ? std::string("0123456789abcdef01234567") : std::string();
  }
  // Held by the host as well as by the run, so the log can still be read after the run has let go
  // of the page.
  std::shared_ptr<recordingPage> page = std::make_shared<recordingPage>();
  std::vector<BrowserOptions> asked;
};

// Runs against the recording host, so these tests need no Chromium. GoogleTest builds a new
// fixture for each test, which gives every one an empty log, an empty asked list and clicks that
// work.
class PageObject : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    h.WorkDir = dir.str();
    h.Browser = host;
  }
  // The lines the page wrote down since the last call.
  std::vector<std::string> calls() {
    // Swapping with an empty vector hands over the lines and clears the log in one step, so a
    // second call returns just what came after the first.
    std::vector<std::string> out;
    out.swap(host->page->log);
    return out;
  }
  testkit::TempDir dir{"page-object"};
  std::shared_ptr<recordingHost> host = std::make_shared<recordingHost>();
};

// One script sends good and odd option values through the page object, and the log shows what
// became of them. A timeout that is zero, negative or not a number becomes 0, a fraction is cut
// off (1500.9 gives 1500), and visible counts as true unless it is exactly false.
TEST_F(PageObject, KeysOptionsAndTargetsReachThePage) {
  auto r = run(R"JS(
    const p = await ctx.browser.open({ profile: "main", url: "https://shop.test/", show: true, keep_open: true });
    const url = p.url();
    for (const t of [1500.9, 0, -1, "x"]) await p.goto("https://shop.test/a", { timeout: t, wait: "#list" });
    await p.waitFor("#a");
    await p.waitFor("#a", { visible: "no" });
    await p.waitFor("#a", { visible: false, timeout: 20 });
    await p.click({ text: "Save", selector: "#x" });
    await p.click({ selector: "#c" });
    await p.click("#b", { timeout: 2000 });
    await p.type("#i", "hello");
    await p.type("#i", 42, { clear: true });
    for (const o of [{ min: 2.7 }, { min: "3" }, undefined, { min: 0 }]) await p.responses("/api", o);
    await p.eval("1 + 1");
    await p.eval(() => document.title);
    p.listen("/api/list");
    await p.screenshot({ selector: "#card", fullPage: true });
    return { keys: Object.keys(p), url, urlType: typeof url, profile: ctx.browser.profile("main"),
             none: ctx.browser.profile("never"), user: ctx.browser.user() };
  )JS");
  // A script that threw leaves no value, so the test stops here with the script's message before
  // anything reads through r.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Object.keys gives names in the order they were added, so this pins order as well as spelling.
  // A key added, dropped or moved on the page object has to be changed here too.
  EXPECT_EQ(base::json::Write(r->at("keys")),
            R"(["goto","waitFor","exists","click","type","press","act","show","upload","eval","text","html","url",)"
            R"("listen","responses","snapshot","screenshot","setContent","close","observe","__clickId","__hover",)"
            R"("__llm","__llmTools","__session","__next","__reply","__closeSession","__notes","__saveNotes","__sleep",)"
            R"("__progress","__debug","__log","__locale","agent"])");
  // The script calls url() without await, so together with the type check below this shows that it
  // returns a string at once and not a promise.
  EXPECT_EQ(r->at("url"), "https://shop.test/cart");
  EXPECT_EQ(r->at("urlType"), "string");
  EXPECT_EQ(base::json::Write(r->at("profile")), R"({"id":"0123456789abcdef01234567"})");
  EXPECT_TRUE(r->at("none").is_null());
  EXPECT_EQ(base::json::Write(r->at("user")), R"({"profiles":[]})");
  // Stops the test before asked[0] is read from an empty list.
  ASSERT_EQ(host->asked.size(), 1u);
  EXPECT_TRUE(host->asked[0].KeepOpen && host->asked[0].Show);
  EXPECT_EQ(host->asked[0].Profile, "main");
  // The whole log in order, so an extra call fails as surely as a missing one. When a target has
  // both text and selector, the text wins and the selector is sent empty. For responses, min 2.7
  // becomes 2, a string or no options gives 1, and an explicit 0 stays 0. A function passed to
  // eval is wrapped and called, while a string goes through unchanged.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "Goto https://shop.test/a|#list|1500",
                         "Goto https://shop.test/a|#list|0",
                         "Goto https://shop.test/a|#list|0",
                         "Goto https://shop.test/a|#list|0",
                         "WaitFor #a|visible|0",
                         "WaitFor #a|visible|0",
                         "WaitFor #a|present|20",
                         "Click |Save|0",
                         "Click #c||0",
                         "Click #b||2000",
                         "Type #i|hello|keep|0",
                         "Type #i|42|clear|0",
                         "Responses /api|2|0",
                         "Responses /api|1|0",
                         "Responses /api|1|0",
                         "Responses /api|0|0",
                         "Eval 1 + 1",
                         "Eval (() => document.title)()",
                         "Listen /api/list",
                         "Screenshot #card|full",
                         "Close",  // the run's clean-up
                     }));
}

TEST_F(PageObject, OpeningRefusalsAndAClickFailureNamingItsText) {
  // Without a snapshot folder the failed click would have no snapshot path for the script to
  // collect.
  h.SnapshotDir = dir.str("snaps");
  host->page->failClicks = true;
  auto r = run(R"JS(
    const out = [];
    try { await ctx.browser.open({ keep_open: true }); } catch (e) { out.push(e.message); }
    try { await ctx.browser.open({ keep_open: true, show: "yes" }); } catch (e) { out.push(e.message); }
    const p = await ctx.browser.open({});
    try { await p.click({ text: "Save", selector: "#x" }, { timeout: 100 }); } catch (e) { out.push(e.snapshot); }
    try { await p.show(); } catch (e) { out.push(e.message); }
    return out;
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const bj::array& out = r->as_array();
  // The script pushes only from its catch blocks, so four entries mean that all four calls threw.
  // One that succeeded would shift the later entries, hence the stop before indexing.
  ASSERT_EQ(out.size(), 4u) << base::json::Write(*r);
  EXPECT_EQ(out[0], "keep_open requires a visible browser window (show: true)");
  // The string "yes" does not count as show: true, so it is refused with the same words as a
  // missing show.
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(host->asked.size(), 1u);  // the refused ones never reached the host
  // out[2] is the folder named by the error's snapshot property, and meta.json inside it records
  // which operation failed and on what.
  auto meta = base::json::Parse(testkit::ReadFile(fs::path(std::string(out[2].as_string())) / "meta.json"));
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->at("op"), "click");
  // The script also gave the selector "#x", but the record names the text, the part that the click
  // really used.
  EXPECT_EQ(meta->at("target"), "text=Save");
  EXPECT_EQ(out[3], "This browser can't be brought to the front");
}

// Screenshots and downloads for upload draw numbers from one counter: the first screenshot is 1,
// the downloaded image 2 and the second screenshot 3, which is why the script sees shot-1.png and
// then shot-3.png.
TEST_F(PageObject, ScreenshotAndUploadFiles) {
  // Stands in for the network: it writes a small file where it is told and reports the content
  // type, so the https address in the script is never fetched.
  h.Download = [](const base::Context&, const std::string&, const std::string& dest) -> base::Result<std::string> {
    PELMAR_TRY(base::WriteFileAtomic(dest, "\x89PNG downloaded", 0600));
    return std::string("image/png");
  };
  // The err helper returns "no error" when a call goes through, so a missing refusal appears as a
  // text mismatch below and does not end the script early.
  auto r = run(R"JS(
    const p = await ctx.browser.open({});
    const out = {};
    const err = async (f) => { try { await f(); return "no error"; } catch (e) { return e.message; } };
    out.beforeShot = await err(() => p.upload("#f", { file: "shot-1.png" }));
    out.shot = await p.screenshot();
    await p.upload("#f", { file: "x/shot-1.png" });
    await p.upload("#f", ["https://img.test/cat", out.shot]);
    out.next = await p.screenshot();
    out.empty = await err(() => p.upload("#f", []));
    out.nope = await err(() => p.upload("#f", { file: "nope.png" }));
    out.number = await err(() => p.upload("#f", 5));
    out.nested = await err(() => p.upload("#f", [[1, "a"]]));
    out.badFile = await err(() => p.upload("#f", { file: 3 }));
    return out;
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const bj::object& o = r->as_object();
  // The same name is accepted later in the script, once a screenshot has been taken. The message
  // prints objects as map[key:value] and lists as [1 a], not as JSON, and is compared whole.
  EXPECT_EQ(o.at("beforeShot"),
            "Invalid upload file: map[file:shot-1.png] (use an image URL, or the { file } returned by screenshot)");
  EXPECT_EQ(base::json::Write(o.at("shot")), R"({"file":"shot-1.png","bytes":9})");
  EXPECT_EQ(base::json::Write(o.at("next")), R"({"file":"shot-3.png","bytes":9})");
  EXPECT_EQ(o.at("empty"), "upload needs at least one file (an image URL, or the { file } returned by screenshot)");
  // After a first screenshot, an unknown name gets this message and no longer the "Invalid upload
  // file" one seen above.
  EXPECT_EQ(o.at("nope"), "No such screenshot file: nope.png");
  EXPECT_EQ(o.at("number"), "Invalid upload file: 5");
  EXPECT_EQ(o.at("nested"), "Invalid upload file: [1 a]");
  EXPECT_EQ(o.at("badFile"),
            "Invalid upload file: map[file:3] (use an image URL, or the { file } returned by screenshot)");
  // Only the two good uploads reached the page; the download took the
  // counter's next number.
  std::vector<std::string> uploads;
  // rfind with position 0 can match only at the start of the line, so this is a prefix test that
  // skips the Screenshot and Close lines.
  for (const auto& c : calls())
    if (c.rfind("Upload", 0) == 0) uploads.push_back(c);
  EXPECT_EQ(uploads, (std::vector<std::string>{"Upload #f|shot-1.png", "Upload #f|file-2.png,shot-1.png"}));
}

// After close, url and listen throw at the call itself, while goto still returns a promise and
// fails through it, so callers that chain on the promise keep working. A second close is not an
// error.
TEST_F(PageObject, AClosedPageRefusesEverything) {
  auto r = run(R"JS(
    const p = await ctx.browser.open({});
    await p.close();
    const out = [];
    try { p.url(); out.push("no throw"); } catch (e) { out.push("url: " + e.message); }
    try { p.listen("x"); out.push("no throw"); } catch (e) { out.push("listen: " + e.message); }
    const g = p.goto("https://shop.test/");
    out.push(g instanceof Promise);
    try { await g; } catch (e) { out.push("goto: " + e.message); }
    try { await p.act("buy"); } catch (e) { out.push("act: " + e.message); }
    await p.close();
    return out;
  )JS");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const std::string ended = "This browser session has ended. Open it again before operating.";
  // The true in the middle is the instanceof check, made before the promise is awaited. A call
  // that slipped past the guard would put "no throw" in the list or leave an entry out.
  EXPECT_EQ(base::json::Write(*r),
            base::json::Write(bj::array{"url: " + ended, "listen: " + ended, true, "goto: " + ended, "act: " + ended}));
  // Each close reaches the page, and the run's clean-up closes it once more.
  EXPECT_EQ(calls(), (std::vector<std::string>{"Close", "Close", "Close"}));
}

// No SnapshotDir is set here, and a snapshot the script asks for by itself then throws; text()
// hands the error back with "caught: " in front.
TEST_F(PageObject, SnapshotWithoutAFolder) {
  EXPECT_EQ(text("(await ctx.browser.open({})).snapshot({ label: 'x' })"), "caught: Couldn't save a snapshot");
}

// Missing closers are added at the end, one for each parenthesis still open: "() => f(g(1" has two
// open and gains two. Parentheses in quotes, template strings and comments are not counted, and an
// escaped quote does not end its string.
TEST(BalanceParens, ClosesWhatIsLeftOpenOutsideStringsAndComments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"() => document.title", "() => document.title"},
      {"() => f(1", "() => f(1)"},
      {"() => f(g(1", "() => f(g(1))"},
      {"() => f(\")\"", "() => f(\")\")"},
      {"() => f(')' + \"\\\")\"", "() => f(')' + \"\\\")\")"},
      {"() => f(`)${x}`", "() => f(`)${x}`)"},
      {"() => f(1 // )\n", "() => f(1 // )\n)"},
      {"() => f(1 /* ) */", "() => f(1 /* ) */)"},
      {"() => f(1 /* ) never closed", "() => f(1 /* ) never closed)"},
      {"() => 1))", "() => 1))"},  // nothing is ever removed
  };
  // The input is printed on a mismatch, since the line number is the same for every case.
  for (const auto& c : cases) EXPECT_EQ(balanceParens(c.in), c.out) << c.in;
}

// --- On a real browser ------------------------------------------------------------

TEST_F(BrowserRun, ScriptsAndFailureSnapshots) {
  // The table must hold the page before the script opens it, or the server answers 404. The page
  // has a file input for the upload and no element "#missing", so each wait for that one has to
  // time out.
  pages["/p.html"] = "<title>Shop</title><h1>Cart</h1><input type=file id=f>";
  h.SnapshotDir = dir.str("snaps");
  // %q puts the address into the script as a quoted string. The loop fails the same wait four
  // times, and "|| null" keeps a place in the list for an error without a snapshot.
  auto r = run(base::Format(R"JS(
    const p = await ctx.browser.open({ url: %q });
    const out = { title: await p.eval(() => document.title), sum: await p.eval("1 + 1"), fails: [] };
    for (let i = 0; i < 4; i++) {
      try { await p.waitFor("#missing", { timeout: 500 }); } catch (e) { out.fails.push([e.message, e.snapshot || null]); }
    }
    out.label = await p.snapshot({ label: "x" });
    out.shot = await p.screenshot();
    await p.upload("#f", { file: out.shot.file });
    out.uploaded = await p.eval("document.querySelector('#f').files[0].name");
    return out;
  )JS",
                            url("/p.html")));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const bj::object& o = r->as_object();
  EXPECT_EQ(o.at("title"), "Shop");
  EXPECT_EQ(o.at("sum"), 2);
  const bj::array& fails = o.at("fails").as_array();
  // Guards the fixed indexes below, up to fails[3].
  ASSERT_EQ(fails.size(), 4u);
  // The first three failures each get a folder of their own, whose path is both the error's
  // snapshot property and the end of its message.
  for (size_t i = 0; i < 3; i++) {
    const std::string msg(fails[i].as_array()[0].as_string());
    ASSERT_TRUE(fails[i].as_array()[1].is_string()) << msg;
    const std::string snap(fails[i].as_array()[1].as_string());
    EXPECT_TRUE(base::HasSuffix(msg, " (snapshot: " + snap + ")")) << msg;
    for (const char* f : {"outline.txt", "page.html", "shot.png", "meta.json"})
      EXPECT_TRUE(fs::exists(fs::path(snap) / f)) << snap << " " << f;
  }
  // The fourth failure still throws, but it saves no snapshot, and its message has no suffix.
  EXPECT_TRUE(fails[3].as_array()[1].is_null());
  EXPECT_EQ(std::string(fails[3].as_array()[0].as_string()).find("snapshot"), std::string::npos);
  // A snapshot asked for by the script is still saved after failures have stopped producing them.
  // It returns an object with the folder in dir.
  EXPECT_TRUE(fs::exists(fs::path(std::string(o.at("label").at("dir").as_string())) / "meta.json"));
  // Four snapshots were saved before this screenshot, yet it is number 1: their shot.png files
  // take nothing from the screenshot counter.
  EXPECT_EQ(o.at("shot").at("file"), "shot-1.png");
  // The size of a real image varies with the browser, so the test asks for more than a token
  // number of bytes and not for an exact count.
  EXPECT_GT(o.at("shot").at("bytes").as_int64(), 100);
  // Read back from the file input in the page, which shows that the browser itself received the
  // file; a File's name carries no folder.
  EXPECT_EQ(o.at("uploaded"), "shot-1.png");
}

}  // namespace
}  // namespace pelmar::localfn::run
