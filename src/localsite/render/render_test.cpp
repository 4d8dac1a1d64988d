#include "localsite/render/render.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "base/clock.h"
#include "i18n/i18n.h"
#include "localfn/esbuild/esbuild.h"
#include "testkit/file.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::localsite::render {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A writer the event stream writes into from its own thread while the test reads.
class StreamWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    std::lock_guard<std::mutex> l(mu_);
    status_ = status;
  }
  bool Write(std::string_view data) override {
    std::unique_lock<std::mutex> l(mu_);
    // A held writer takes the write and waits until it is let go, as a
    // client that reads nothing would.
    if (held_) {
      waiting_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return !held_; });
      waiting_ = false;
    }
    body_ += data;
    return true;
  }
  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // True once a write waits in a held writer.
  bool Waiting() {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_;
  }
  bool Flush() override { return true; }
  int status() const override { return status_; }
  bool wroteHeader() const override { return false; }
  // The data lines written so far, decoded.
  std::vector<bj::value> events() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<bj::value> out;
    size_t at = 0;
    while ((at = body_.find("data: ", at)) != std::string::npos) {
      auto end = body_.find("\n\n", at);
      out.push_back(bj::parse(body_.substr(at + 6, end - at - 6)));
      at = end;
    }
    return out;
  }
  std::string body() {
    std::lock_guard<std::mutex> l(mu_);
    return body_;
  }

 private:
  std::condition_variable cv_;
  bool held_ = false;     // guarded by mu_
  bool waiting_ = false;  // guarded by mu_
  std::mutex mu_;
  http::Header header_;
  std::string body_;
  int status_ = 200;
};

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  std::shared_ptr<Renderer> make(std::chrono::milliseconds poll = 250ms, base::Clock* clock = nullptr) {
    RenderOptions o;
    o.poll = poll;
    o.clock = clock;
    o.base.Dir = dir.str();
    o.base.CacheDir = cache.str();
    o.loadSite = [this](const base::Context&, const std::string&) -> base::Result<siteconf::SiteConfig> {
      std::lock_guard<std::mutex> l(siteMu);
      if (!siteError.empty()) return base::Error(base::Kind::kInvalid, siteError);
      return site;
    };
    return NewRenderer(std::move(o));
  }
  // Writes a file with a modification time that differs from any earlier one.
  void write(const std::string& rel, const std::string& text) {
    dir.Write(rel, text);
    fs::last_write_time(dir.path() / rel, fs::file_time_type::clock::now() + std::chrono::seconds(++bumps));
  }
  http::Recorder get(Renderer& r, const std::string& target, const std::string& cookie = "",
                     const std::string& acceptLanguage = "") {
    http::Request req = http::NewRequest("GET", target);
    if (!cookie.empty()) req.header.Set("Cookie", cookie);
    if (!acceptLanguage.empty()) req.header.Set("Accept-Language", acceptLanguage);
    http::Recorder w;
    if (req.path.rfind("/_client/m/", 0) == 0) {
      if (!r.ServeModule(w, req)) w.WriteHeader(503);
    } else {
      EXPECT_TRUE(r.ServePage(w, req).ok());
    }
    return w;
  }
  // window.__VELMONT__ of a page.
  static bj::object velmont(const std::string& html) {
    std::smatch m;
    static const std::regex re(R"(window\.__VELMONT__ = (.*);\n)");
    if (!std::regex_search(html, m, re)) return {};
    return bj::parse(m[1].str()).as_object();
  }
  static std::string versionOf(const bj::object& g, const std::string& file) {
    std::string url(g.at("modules").at(file).at("url").as_string());
    return url.substr(url.find("?v=") + 3);
  }

  testkit::TempDir dir, cache;
  std::mutex siteMu;
  siteconf::SiteConfig site;
  std::string siteError;
  int bumps = 0;
};

// The home page with its greeting.
std::string homePage(const std::string& greeting = "hello") {
  return "import { useState } from 'react';\nexport default function Home() {\n"
         "  const [n, setN] = useState(0);\n  return <button onClick={() => setN(n + 1)}>" +
         greeting + " {n}</button>;\n}\n";
}

class RenderBuilt : public RenderTest {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(
        localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)" : "");
    RenderTest::SetUp();
  }
};

TEST_F(RenderBuilt, ShellAndImmutableModules) {
  write("pages/index.tsx", homePage());
  auto r = make();
  auto page = get(*r, "/");
  ASSERT_EQ(page.code(), 200);
  const std::string& html = page.body();
  EXPECT_EQ(page.sentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.sentHeader().Get("Cache-Control"), "no-store");
  EXPECT_NE(html.find("<script type=\"importmap\">{\"imports\":{"), std::string::npos);
  EXPECT_TRUE(std::regex_search(html, std::regex(R"(/_client/m/@runtime\.js\?v=[0-9a-f]{12}")")));
  EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(html.find("window.QuendorConfig = { baseUrl: window.location.origin + '/api/' };"), std::string::npos);
  auto g = velmont(html);
  ASSERT_FALSE(g.empty()) << html;
  EXPECT_EQ(g.at("basename"), "/");
  EXPECT_EQ(g.at("error"), "");
  std::string v1 = versionOf(g, "pages/index.tsx");
  ASSERT_TRUE(std::regex_match(v1, std::regex("[0-9a-f]{12}")));

  auto mod = get(*r, "/_client/m/pages/index.tsx?v=" + v1);
  EXPECT_EQ(mod.code(), 200);
  EXPECT_EQ(mod.sentHeader().Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(mod.sentHeader().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_NE(mod.body().find("hello"), std::string::npos);
  EXPECT_EQ(get(*r, "/_client/m/pages/index.tsx.map?v=" + v1).sentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(get(*r, "/_client/m/pages/index.tsx?v=000000000000").code(), 503);
  EXPECT_EQ(get(*r, "/_client/m/pages/index.tsx").code(), 503);
  std::string entry(g.at("entry").as_string());
  auto ent = get(*r, entry);
  EXPECT_EQ(ent.code(), 200);
  EXPECT_NE(ent.body().find("/_client/m/pages/index.tsx?v=" + v1), std::string::npos);
  auto entryMap = get(*r, "/_client/m/@entry.js.map" + entry.substr(entry.find('?')));
  EXPECT_EQ(entryMap.code(), 200);
  EXPECT_EQ(entryMap.body(), "");
  for (const char* t : {"/_client/m/@runtime.js", "/_client/m/@runtime.js?v=x"}) {
    auto rt = get(*r, t);
    EXPECT_EQ(rt.code(), 200) << t;
    EXPECT_EQ(rt.body(), runtimeScript());
  }

  // The previous build's modules stay servable; two builds back they are gone.
  write("pages/index.tsx", homePage("hello 2"));
  std::string v2 = versionOf(velmont(get(*r, "/").body()), "pages/index.tsx");
  ASSERT_NE(v2, v1);
  EXPECT_EQ(get(*r, "/_client/m/pages/index.tsx?v=" + v1).code(), 200);
  write("pages/index.tsx", homePage("hello 3"));
  get(*r, "/");
  EXPECT_EQ(get(*r, "/_client/m/pages/index.tsx?v=" + v1).code(), 503);
  EXPECT_EQ(get(*r, "/_client/m/pages/index.tsx?v=" + v2).code(), 200);
}

TEST_F(RenderBuilt, EventsFollowTheEdits) {
  site.I18n.locales = {"en"};
  write("pages/index.tsx", homePage());
  write("messages/en.json", R"({"hi":"Hi"})");
  auto r = make();
  Poller* p = pollerOf(*r);
  ASSERT_NE(p, nullptr);
  auto now = std::chrono::steady_clock::now();
  // Two polls that see the same new state build it.
  auto settle = [&] {
    p->poll(base::Context::Background(), now += 250ms);
    p->poll(base::Context::Background(), now += 250ms);
  };
  get(*r, "/");
  std::string first = p->buildID();

  StreamWriter w;
  http::Request req = http::NewRequest("GET", "/_client/events");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  req.ctx = ctx;
  std::thread t([&] { r->ServeEvents(w, req); });
  struct Join {
    base::Context& ctx;
    std::thread& t;
    ~Join() {
      ctx.Cancel();
      t.join();
    }
  } join{ctx, t};
  ASSERT_TRUE(testkit::Eventually([&] { return w.events().size() == 1; }));
  EXPECT_EQ(w.header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.body(), "event: message\ndata: {\"build\":\"" + first + "\",\"type\":\"hello\"}\n\n");

  struct Step {
    const char* what;
    std::function<void()> edit;
    std::string type;
    const char* boundaries;  // JSON of the expected boundaries
  };
  std::vector<Step> steps{
      {"edit the page", [&] { write("pages/index.tsx", homePage("edited")); }, "update", R"(["pages/index.tsx"])"},
      {"add a page", [&] { write("pages/about.tsx", "export default function About() { return <p>about</p>; }\n"); },
       "update", "null"},
      {"edit the messages", [&] { write("messages/en.json", R"({"hi":"Hello"})"); }, "reload", "null"},
      {"break the page", [&] { write("pages/about.tsx", "export default function About( { return <p>;\n"); }, "error",
       "null"},
  };
  size_t seen = 1;
  for (const auto& s : steps) {
    s.edit();
    settle();
    ASSERT_TRUE(testkit::Eventually([&] { return w.events().size() == seen + 1; })) << s.what << ": " << w.body();
    auto ev = w.events().back().as_object();
    seen++;
    EXPECT_EQ(std::string(ev.at("type").as_string()), s.type) << s.what;
    EXPECT_EQ(bj::serialize(ev.at("boundaries")), s.boundaries) << s.what;
    EXPECT_EQ(std::string(ev.at("build").as_string()), p->buildID()) << s.what;
    if (s.type == "update") {
      EXPECT_TRUE(ev.contains("entry") && ev.contains("modules")) << s.what;
    }
    if (s.type == "error") {
      EXPECT_NE(std::string(ev.at("error").as_string()).find("about.tsx"), std::string::npos);
    }
  }

  // A file outside the page folders is not followed: no build, no event.
  write("pages/about.tsx", "export default function About() { return <p>about</p>; }\n");
  settle();
  ASSERT_TRUE(testkit::Eventually([&] { return w.events().size() == seen + 1; }));
  seen++;
  int builds = p->builds();
  write("local/x.ts", "export const x = 1;\n");
  settle();
  settle();
  EXPECT_EQ(p->builds(), builds);

  // Data-change notices pass through as they are.
  r->Notify(bj::parse(R"({"others":true,"tables":["orders"],"type":"db"})"));
  ASSERT_TRUE(testkit::Eventually([&] { return w.events().size() == seen + 1; }));
  EXPECT_EQ(w.body().substr(w.body().rfind("event: ")),
            "event: message\ndata: {\"others\":true,\"tables\":[\"orders\"],\"type\":\"db\"}\n\n");

  ctx.Cancel();
  r->Notify(bj::parse(R"({"type":"db"})"));  // no subscriber left, nothing fails
}

// A page that reads nothing falls behind: past the queue it is told to
// reload instead of being sent what it missed, and the stream goes on.
TEST_F(RenderBuilt, APageThatFallsBehindIsToldToReload) {
  site.I18n.locales = {"en"};
  write("pages/index.tsx", homePage());
  write("messages/en.json", R"({"hi":"Hi"})");
  auto r = make();
  get(*r, "/");

  StreamWriter w;
  http::Request req = http::NewRequest("GET", "/_client/events");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  req.ctx = ctx;
  std::thread t([&] { r->ServeEvents(w, req); });
  struct Join {
    base::Context& ctx;
    StreamWriter& w;
    std::thread& t;
    ~Join() {
      ctx.Cancel();
      w.Release();
      t.join();
    }
  } join{ctx, w, t};
  ASSERT_TRUE(testkit::Eventually([&] { return w.events().size() == 1; }));  // the greeting

  w.Hold();
  r->Notify(bj::parse(R"({"n":0,"type":"db"})"));
  ASSERT_TRUE(testkit::Eventually([&] { return w.Waiting(); }));
  for (int i = 1; i <= 300; i++) r->Notify(bj::object{{"n", i}, {"type", "db"}});
  w.Release();
  ASSERT_TRUE(testkit::Eventually([&] {
    auto evs = w.events();
    return !evs.empty() && evs.back().as_object().at("type") == "reload";
  })) << w.body();
  auto evs = w.events();
  EXPECT_EQ(evs[1].at("n"), 0);  // the one already taken
  EXPECT_LT(evs.size(), 300u);   // the rest was not kept for it

  // Later events reach it again.
  r->Notify(bj::parse(R"({"n":301,"type":"db"})"));
  ASSERT_TRUE(testkit::Eventually([&] { return w.events().back().as_object().contains("n"); })) << w.body();
  EXPECT_EQ(w.events().back().at("n"), 301);
}

TEST_F(RenderBuilt, ChangingFileIsBuiltOnlyOnceItStops) {
  write("pages/index.tsx", homePage());
  auto r = make();
  Poller* p = pollerOf(*r);
  auto now = std::chrono::steady_clock::now();
  p->poll(base::Context::Background(), now);  // no build yet: the first state is pending
  p->poll(base::Context::Background(), now += 250ms);
  ASSERT_EQ(p->builds(), 1);
  for (int i = 0; i < 8; i++) {
    write("pages/index.tsx", homePage("hello " + std::to_string(i)));
    EXPECT_FALSE(p->poll(base::Context::Background(), now += 250ms)) << i;
  }
  EXPECT_EQ(p->builds(), 1);
  // The last state was seen once by the last poll; the next one sees it again.
  EXPECT_TRUE(p->poll(base::Context::Background(), now += 250ms));
  EXPECT_EQ(p->builds(), 2);
  EXPECT_FALSE(p->poll(base::Context::Background(), now += 250ms));
  EXPECT_EQ(p->builds(), 2);
}

TEST_F(RenderTest, WatchRebuildsAfterAnEditAndEndsWithItsContext) {
  write("index.css", ".a{color:red}\n");
  auto r = make();
  Poller* p = pollerOf(*r);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] { r->Watch(ctx); });
  bool first = testkit::Eventually([&] { return p->builds() == 1; });
  // Saved as an editor may save (a new file renamed over the old): a time set
  // afterwards, as write does, would be a change of its own, which may be
  // built on its own.
  dir.Write("index.css", ".a{color:blue}\n");
  bool rebuilt = testkit::Eventually([&] { return p->builds() == 2; });
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(rebuilt);
  EXPECT_EQ(p->builds(), 2);
}

// Which files the watcher's signature follows: counted files anywhere but in
// dot folders, and in the folders pages do not live in only what a page
// imports.
TEST_F(RenderBuilt, TheSignatureFollowsWhatTheBuildReads) {
  write("pages/index.tsx",
        "import { v } from '../local/shared';\nexport default function Home() { return <p>{v}</p>; }\n");
  write("local/shared.ts", "export const v = 1;\n");
  write("local/other.ts", "export const o = 1;\n");
  auto r = make();
  Poller* p = pollerOf(*r);
  get(*r, "/");
  ASSERT_EQ(p->builds(), 1);
  auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* file;
    bool rebuilds;
  } cases[] = {
      {"local/other.ts", false},   // a skipped folder, not imported
      {"docs/guide/a.ts", false},  // a skipped folder the build read nothing from
      {".cache/a.ts", false},      // a dot folder
      {"public/logo.png", false},  // not a counted kind of file
      {"local/shared.ts", true},   // imported from a skipped folder
      {"lib/new.ts", true},        // any counted file elsewhere
      {"styles/deep/x.json", true},
  };
  for (const Case& c : cases) {
    int before = p->builds();
    write(c.file, std::string("// ") + c.file + "\n");
    p->poll(base::Context::Background(), now += 250ms);
    p->poll(base::Context::Background(), now += 250ms);
    EXPECT_EQ(p->builds(), before + (c.rebuilds ? 1 : 0)) << c.file;
  }
}

// A project's links: two that lead back to the project itself (the walk
// and the build end), one out of it (its files are neither watched nor
// compiled, and an import through it is refused), file links inside the
// project and out of it.
TEST_F(RenderBuilt, LinksNeitherLeaveTheProjectNorLoop) {
  testkit::TempDir outside;
  outside.Write("config.json", R"({"api_key":"sk-outside-secret"})");
  outside.Write("page.tsx", "export default function P() { return <p>outside-page</p>; }\n");
  write("pages/index.tsx", "import U from './loop/loop/util';\nexport default function Home() { return <U />; }\n");
  write("pages/util.tsx", "export default function U() { return <p>util</p>; }\n");
  write("lib/inner.tsx", "export default function I() { return <p>inner</p>; }\n");
  fs::create_directory_symlink(".", dir.path() / "a");
  fs::create_directory_symlink(".", dir.path() / "b");
  fs::create_directory_symlink(".", dir.path() / "pages" / "loop");
  fs::create_directory_symlink(outside.path(), dir.path() / "pages" / "d");
  fs::create_symlink(outside.path() / "page.tsx", dir.path() / "pages" / "ext.tsx");
  fs::create_symlink("../lib/inner.tsx", dir.path() / "pages" / "inner.tsx");
  auto r = make();
  Poller* p = pollerOf(*r);
  auto g = velmont(get(*r, "/").body());
  ASSERT_FALSE(g.empty());
  EXPECT_EQ(g.at("error"), "");
  // The import through the loop is the file it leads to, compiled once.
  const auto& mods = g.at("modules").as_object();
  EXPECT_TRUE(mods.contains("pages/util.tsx"));
  EXPECT_TRUE(mods.contains("pages/inner.tsx"));  // a route through a link inside the project
  EXPECT_FALSE(mods.contains("pages/ext.tsx"));   // one that leads outside is none
  for (const auto& kv : mods) EXPECT_EQ(std::string(kv.key()).find("loop"), std::string::npos) << kv.key();

  // What lies outside neither rebuilds the pages nor reaches them.
  auto now = std::chrono::steady_clock::now();
  const int before = p->builds();
  fs::last_write_time(outside.path() / "page.tsx", fs::file_time_type::clock::now() + 1h);
  outside.Write("more.ts", "x");
  p->poll(base::Context::Background(), now += 250ms);
  p->poll(base::Context::Background(), now += 250ms);
  EXPECT_EQ(p->builds(), before);
  write("pages/index.tsx",
        "import cfg from './d/config.json';\nexport default function Home() { return <p>{cfg.api_key}</p>; }\n");
  auto failed = velmont(get(*r, "/").body());
  EXPECT_EQ(failed.at("error"), "pages/index.tsx: import \"./d/config.json\" points outside the project");
  const bj::value* left = failed.if_contains("modules");
  for (const auto& kv : left && left->is_object() ? left->get_object() : bj::object()) {
    auto m = get(*r, std::string(kv.value().at("url").as_string()));
    EXPECT_EQ(m.body().find("sk-outside-secret"), std::string::npos) << kv.key();
  }
}

// With the interval poll an hour away, only the kernel's change notice can
// bring the rebuild; an edit inside node_modules brings none.
TEST_F(RenderTest, ChangeNoticesRebuildWithoutWaitingForTheInterval) {
  write("index.css", ".a{color:red}\n");
  write("node_modules/x/index.css", ".x{}\n");
  auto r = make(std::chrono::hours(1));
  Poller* p = pollerOf(*r);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] { r->Watch(ctx); });
  bool first = testkit::Eventually([&] { return p->builds() == 1; });
  // Saved as an editor may save (see above).
  dir.Write("node_modules/x/index.css", ".x{color:red}\n");
  dir.Write("index.css", ".a{color:blue}\n");
  bool rebuilt = testkit::Eventually([&] { return p->builds() == 2; });
  // A second edit is seen the same way, and so is a folder moved in whole
  // (one notice, for the folder).
  dir.Write("styles/index.css", ".b{}\n");
  bool again = testkit::Eventually([&] { return p->builds() == 3; });
  testkit::TempDir elsewhere;
  elsewhere.Write("blog/index.css", ".c{}\n");
  fs::rename(elsewhere.path() / "blog", dir.path() / "blog");
  bool moved = testkit::Eventually([&] { return p->builds() == 4; });
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(rebuilt);
  EXPECT_TRUE(again);
  EXPECT_TRUE(moved);
  EXPECT_EQ(p->builds(), 4);
}

// With the watcher's clock standing still, a save's notice alone brings the
// build, each time and whichever way the file is saved: the poll that
// confirms the new state follows the first at once instead of after a wait;
// the two still have to agree.
TEST_F(RenderTest, ASavesNoticeIsBuiltWithoutWaitingOnTheClock) {
  write("index.css", ".a{color:red}\n");
  base::ManualClock clock;
  auto r = make(250ms, &clock);
  Poller* p = pollerOf(*r);
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] { r->Watch(ctx); });
  bool first = testkit::Eventually([&] { return p->builds() == 1; });
  struct Case {
    const char* css;
    bool inPlace;  // truncated and written; else a new file renamed over it
  } cases[] = {
      {".a{color:blue}\n", true},
      {".a{color:green;margin:0}\n", false},
      {".b{}\n", true},
      {".c{margin:0 auto}\n", false},
  };
  for (const Case& c : cases) {
    const int before = p->builds();
    if (c.inPlace)
      testkit::WriteFile(dir / "index.css", c.css);
    else
      dir.Write("index.css", c.css);
    EXPECT_TRUE(testkit::Eventually([&] { return p->builds() == before + 1; })) << c.css;
  }
  ctx.Cancel();
  t.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(p->builds(), 5);
  EXPECT_EQ(clock.Pending(), 0u);  // the interval's timer left with the loop
}

TEST_F(RenderTest, FatalBuildRetriesWithDoublingBackOff) {
  siteError = "quendor.config.ts: boom";
  auto r = make();
  Poller* p = pollerOf(*r);
  auto start = std::chrono::steady_clock::now();
  get(*r, "/");
  ASSERT_EQ(p->builds(), 1);
  // Poll every 250 ms for four minutes and note when a rebuild happened: at
  // once, then more than 6, 12, 24, 48 and 60 (the ceiling) seconds later.
  std::vector<double> resets;
  for (auto t = 0ms; t <= 240000ms; t += 250ms) {
    int before = p->builds();
    p->poll(base::Context::Background(), start + t);
    if (p->builds() > before) resets.push_back(t.count() / 1000.0);
  }
  std::vector<double> want{0, 6.25, 18.5, 42.75, 91, 151.25, 211.5};
  EXPECT_EQ(resets, want);

  // The first good build sets the back-off to 3 s again.
  {
    std::lock_guard<std::mutex> l(siteMu);
    siteError.clear();
  }
  r->Reset(base::Context::Background());
  int builds = p->builds();
  for (auto t = 241000ms; t <= 250000ms; t += 250ms) p->poll(base::Context::Background(), start + t);
  EXPECT_EQ(p->builds(), builds);
}

TEST_F(RenderTest, LocaleChoiceAndRedirects) {
  site.I18n.locales = {"en", "zh"};
  site.I18n.defaultLocale = "en";
  site.pages = {{"en", siteconf::PageMeta{"A<B", "", std::nullopt, std::nullopt, "<meta name=x>", ""}}};
  struct Case {
    const char* target;
    const char* cookie;
    const char* acceptLanguage;
    bool detection;
    int status;
    const char* location;  // the redirect, or the served lang and basename
  };
  const Case cases[] = {
      {"/about/?a=1", "LUMBRA_LOCALE=zh-TW", "", true, 307, "/zh/about?a=1"},
      {"/", "LUMBRA_LOCALE=zh-TW", "", true, 307, "/zh"},
      {"/about", "", "fr;q=0.9, zh-CN", true, 307, "/zh/about"},
      {"/about/?a=1", "LUMBRA_LOCALE=zh-TW", "", false, 200, "en /"},
      {"/about", "LUMBRA_LOCALE=en", "zh", true, 200, "en /"},
      {"/ZH/about", "LUMBRA_LOCALE=en", "", true, 200, "zh /ZH"},
  };
  for (const auto& c : cases) {
    site.I18n.localeDetection = c.detection;
    auto r = make();
    auto w = get(*r, c.target, c.cookie, c.acceptLanguage);
    ASSERT_EQ(w.code(), c.status) << c.target << " " << c.cookie;
    if (c.status == 307) {
      EXPECT_EQ(w.sentHeader().Get("Location"), c.location) << c.target;
      EXPECT_EQ(w.body(), "");
      continue;
    }
    std::string want(c.location);
    std::string lang = want.substr(0, want.find(' ')), base = want.substr(want.find(' ') + 1);
    EXPECT_NE(w.body().find("<html lang=\"" + lang + "\">"), std::string::npos) << c.target;
    EXPECT_EQ(std::string(velmont(w.body()).at("basename").as_string()), base) << c.target;
    EXPECT_NE(w.body().find(", i18n: {\"defaultLocale\":\"en\",\"locale\":\"" + lang +
                            "\",\"locales\":[\"en\",\"zh\"],\"routingDefaultLocale\":\"en\"}"),
              std::string::npos)
        << c.target;
    if (lang == "en") {
      EXPECT_NE(w.body().find("<title>A&lt;B</title>"), std::string::npos);
      EXPECT_NE(w.body().find("<meta name=x>\n</head>"), std::string::npos);
    }
  }
}

TEST_F(RenderTest, FailedBuildIsServedWithItsErrors) {
  siteError = "quendor.config.ts: line one\nline two";
  write("index.css", "@import \"tailwindcss\";\n@plugin \"x\";\n.a{color:red}</style>\n");
  auto r = make();
  auto w = get(*r, "/");
  ASSERT_EQ(w.code(), 200);
  auto g = velmont(w.body());
  EXPECT_EQ(g.at("error"), "quendor.config.ts: line one\nline two");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(w.body(), m, std::regex(R"(__QUENDOR_RENDER_ERRORS__=(\[.*?\]);var P)")));
  auto errs = bj::parse(m[1].str()).as_array();
  ASSERT_EQ(errs.size(), 2u) << m[1];
  EXPECT_EQ(errs[0].at("source"), "build");
  EXPECT_EQ(errs[0].at("message"), "quendor.config.ts: line one");
  EXPECT_EQ(errs[0].at("detail"), "quendor.config.ts: line one\nline two");
  EXPECT_EQ(errs[1].at("source"), "css");
  EXPECT_NE(w.body().find(".a{color:red}<\\/style>"), std::string::npos);
  EXPECT_EQ(w.body().find("</style>\n</style>"), std::string::npos);
}

TEST_F(RenderTest, PublicFilesStayInsideTheFolder) {
  dir.Write("public/logo.png", "PNG");
  dir.Write("secret.txt", "no");
  auto r = make();
  struct Case {
    const char* path;
    bool served;
  };
  for (const Case& c : {Case{"/logo.png", true}, Case{"/../logo.png", true}, Case{"/../secret.txt", false},
                        Case{"/", false}, Case{"/missing.png", false}}) {
    http::Request req = http::NewRequest("GET", "/");
    req.path = c.path;
    http::Recorder w;
    EXPECT_EQ(r->ServePublic(w, req), c.served) << c.path;
    if (c.served) {
      EXPECT_EQ(w.body(), "PNG");
    }
  }
}

TEST(MustJSON, SortedAndSafeInAScript) {
  EXPECT_EQ(mustJSON(bj::parse(R"({"b":1,"a":{"d":"</script>&","c":[]}})")),
            R"({"a":{"c":[],"d":"\u003c/script\u003e\u0026"},"b":1})");
  EXPECT_EQ(mustJSON(bj::value("a\u2028b")), "\"a\\u2028b\"");
}

}  // namespace
}  // namespace pelmar::localsite::render
