#include "localfn/run/runtime.h"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "localfn/js/engine.h"
#include "localfn/run/internal.h"
#include "platform/platform.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::localfn::run {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

const fs::path kFixture = fs::path(PELMAR_FIXTURE);

std::shared_ptr<FunctionRuntime> newRuntime() {
  Options o;
  o.engine.program = *platform::ExecutablePath();  // this binary is its own worker (main below)
  o.engine.args = {"js-worker"};
  o.engine.warm = 1;
  o.engine.memoryBytes = 1ull << 30;
  o.loadWatchdog = std::chrono::milliseconds(500);
  return NewRuntime(o);
}

// A copy of the shared fixture project, with more files when a test asks.
class Project : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)" : "");
    i18n::SetLocale([] { return std::string("en"); });
    fs::copy(kFixture, dir.path(), fs::copy_options::recursive);
    rt = newRuntime();
  }
  void write(const std::string& rel, const std::string& text) {
    ASSERT_TRUE(base::MkdirAll((dir.path() / rel).parent_path()).ok());
    ASSERT_TRUE(base::WriteFileAtomic(dir.path() / rel, text).ok());
  }
  Host host() {
    Host h;
    h.WorkDir = dir.str();
    h.LogDir = dir.str("logs");
    return h;
  }
  base::Result<Value> run(const std::string& name, std::vector<Event>* events = nullptr, Host h = {},
                          const base::Context& ctx = base::Context::Background()) {
    if (h.WorkDir.empty()) h = host();
    auto r = rt->Run(
        ctx, name, Value(),
        [events](const Event& e) {
          if (events) events->push_back(e);
        },
        h);
    rt->SyncLogs();  // the logs are written off the run's way
    return r;
  }
  std::string errorOf(const std::string& name) {
    auto r = run(name);
    return r.ok() ? "ok: " + base::json::Write(*r) : r.error().Message();
  }
  std::vector<bj::object> logLines(const std::string& runID) {
    std::vector<bj::object> out;
    std::ifstream f(dir.path() / "logs" / (runID + ".jsonl"));
    for (std::string l; std::getline(f, l);) out.push_back(base::json::Parse(l)->as_object());
    return out;
  }

  testkit::TempDir dir;
  std::shared_ptr<FunctionRuntime> rt;
};

std::string names(const std::vector<Fn>& fns) {
  std::string out;
  for (const Fn& f : fns) out += f.Name + " " + f.File + "\n";
  return out;
}

TEST_F(Project, ListsEveryLoadableExport) {
  write("local/noisy.ts", "console.log('hi');\nexport function loud() {}\n");
  write("local/x.d.ts", "export declare function typed(): void;\n");
  write("local/spin.ts", "while (true) {}\nexport function never() {}\n");
  write("plugins/social/local/post.ts", "export function publish() {}\n");
  write("plugins/nojson/local/y.ts", "export function hidden() {}\n");
  write("plugins/Bad/plugin.json", "{}");
  write("plugins/Bad/local/z.ts", "export function hidden() {}\n");
  auto fns = rt->List(dir.str());
  ASSERT_TRUE(fns.ok()) << fns.error().Message();
  EXPECT_EQ(names(*fns),
            "geo.check local/geo.ts\n"
            "social/post.publish plugins/social/local/post.ts\n"
            "util.half local/util.ts\n"
            "util.twice local/util.ts\n");

  testkit::TempDir empty;
  fns = rt->List(empty.str());
  ASSERT_TRUE(fns.ok());
  EXPECT_TRUE(fns->empty());
}

// A listing keeps each bundle's exports with the bundle: a file that changes
// lists what it exports now, and one changed back lists what it did before.
TEST_F(Project, ListingsFollowTheExportsOfChangedFiles) {
  struct Step {
    const char* text;  // of local/util.ts
    const char* want;  // the util functions listed
  } steps[] = {
      {"export function twice(n: number) { return n * 2; }\nexport function half(n: number) { return n / 2; }\n",
       "util.half util.twice"},
      {"export function twice(n: number) { return n * 2; }\nexport function third(n: number) { return n / 3; }\n",
       "util.third util.twice"},
      {"export function twice(n: number) { return n * 2; }\nexport function half(n: number) { return n / 2; }\n",
       "util.half util.twice"},
  };
  for (const Step& s : steps) {
    write("local/util.ts", s.text);
    for (int again = 0; again < 2; ++again) {
      auto fns = rt->List(dir.str());
      ASSERT_TRUE(fns.ok()) << fns.error().Message();
      std::vector<std::string> util;
      for (const Fn& f : *fns)
        if (f.Name.rfind("util.", 0) == 0) util.push_back(f.Name);
      EXPECT_EQ(base::Join(util, " "), s.want) << s.text;
    }
  }
}

TEST_F(Project, RunsAnAsyncExportAndLogsIt) {
  Host h = host();
  h.RunID = "r1";
  std::vector<Event> events;
  auto r = run("geo.check", &events, h);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(base::json::Write(*r), "5");
  auto lines = logLines("r1");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].at("type"), "start");
  EXPECT_EQ(base::json::Write(lines[0].at("data")), R"({"fn":"geo.check","run_id":"r1"})");
  EXPECT_EQ(lines[1].at("type"), "result");
  EXPECT_TRUE(lines[1].at("data").as_object().at("ms").is_int64());
  EXPECT_EQ(lines[1].at("data").as_object().size(), 1u);
  EXPECT_TRUE(base::HasSuffix(std::string(lines[1].at("at").as_string()), "Z"));
  // The file's own text: keys in sorted order, mode 0600.
  auto text = base::ReadFile(dir.path() / "logs/r1.jsonl");
  EXPECT_TRUE(base::HasPrefix(*text, "{\"at\":\"")) << *text;
  EXPECT_EQ(fs::status(dir.path() / "logs/r1.jsonl").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Project, FailuresAndTheirMessages) {
  write("local/fw.ts", "import { helper } from 'quendor';\nexport function f() { return helper(); }\n");
  write("local/types.ts", "import type { Ctx } from 'quendor';\nexport function f(i: unknown, c: Ctx) { return 1; }\n");
  write("local/hang.ts", "export function f() { return new Promise(() => {}); }\n");
  write("local/oops.ts", "export function f() { throw new Error('broken'); }\n");
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"bad.check",
       "bad.ts uses the plugin social, which this project hasn't installed: install social in Settings → "
       "Project → Plugins"},
      {"syn.f", "Compile failed: syn.ts:2:12 Unexpected \";\""},
      {"fw.f",
       "Local functions can't require(\"quendor\"): only import code from the same folder by relative path; "
       "capabilities are on ctx"},
      {"types.f", "ok: 1"},
      {"hang.f",
       "The function's Promise never settled (there's no setTimeout in local functions; to wait, use await "
       "ctx.sleep(ms))"},
      {"oops.f", "broken"},
      {"geo.nope", "geo.ts doesn't export a function named nope"},
      {"nope.f", "local/nope.ts doesn't exist"},
      {"social/nope.f", "plugins/social/local/nope.ts doesn't exist"},
      {"geo", "Invalid function name: \"geo\" (the format is file.function, e.g. geo.check)"},
      {"geo.", "Invalid function name: \"geo.\" (the format is file.function, e.g. geo.check)"},
      {"Geo.check",
       "Invalid function name: \"Geo\" (the format is file.function, e.g. geo.check; for a plugin, "
       "plugin/file.function, e.g. social/x.publish)"},
      {"a/b/c.f",
       "Invalid function name: \"a/b/c\" (the format is file.function, e.g. geo.check; for a plugin, "
       "plugin/file.function, e.g. social/x.publish)"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.name), c.want) << c.name;

  // A thrown Error keeps its stack; the log writes it, and none for a
  // compile error.
  Host h = host();
  h.RunID = "oops";
  auto r = run("oops.f", nullptr, h);
  ASSERT_FALSE(r.ok());
  const Error* se = AsScriptError(r.error());
  ASSERT_NE(se, nullptr);
  EXPECT_NE(se->Stack.find("local.js"), std::string::npos) << se->Stack;
  auto lines = logLines("oops");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].at("type"), "error");
  EXPECT_EQ(lines[1].at("data").as_object().at("message"), "broken");
  EXPECT_TRUE(lines[1].at("data").as_object().contains("stack"));
  h.RunID = "syn";
  (void)run("syn.f", nullptr, h);
  lines = logLines("syn");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[1].at("data").as_object().contains("stack"));
}

TEST_F(Project, RunCodeNamesTheFilePart) {
  auto script = rt->Bundle(dir.str(), "util.twice");
  ASSERT_TRUE(script.ok()) << script.error().Message();
  auto r = rt->RunCode(base::Context::Background(), "util.nope", *script, Value(), nullptr, host());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "util doesn't export a function named nope");
  r = rt->RunCode(base::Context::Background(), "util", *script, Value(), nullptr, host());
  EXPECT_EQ(r.error().Message(), "Invalid function name: \"util\"");
  EXPECT_EQ(rt->Bundle(dir.str(), "util").error().Message(), "Invalid function name: \"util\"");
}

// Cancels the context after a while, as an aborted run does.
base::Context cancelAfter(std::chrono::milliseconds d, std::thread& t) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  t = std::thread([ctx, d] {
    std::this_thread::sleep_for(d);  // the run is spinning by then; it is stopped whenever it is
    ctx.Cancel();
  });
  return ctx;
}

TEST_F(Project, StoppedRuns) {
  write("local/spin.ts",
        "export function loop() { try { while (true) {} } catch (e) { return 'caught'; } }\n"
        "export async function later(i: unknown, ctx: any) { await ctx.sleep(1); for (;;) {} }\n"
        "export async function nap(i: unknown, ctx: any) { await ctx.sleep(60000); return 1; }\n");
  for (const char* fn : {"spin.loop", "spin.later", "spin.nap"}) {
    std::thread t;
    auto ctx = cancelAfter(std::chrono::milliseconds(100), t);
    auto r = run(fn, nullptr, {}, ctx);
    t.join();
    ASSERT_FALSE(r.ok()) << fn;
    EXPECT_EQ(r.error().Message(), "Stopped") << fn;
  }
  // Stopped before the bundler or the engine got to it.
  auto gone = base::Context::WithCancel(base::Context::Background());
  gone.Cancel();
  auto r = run("spin.nap", nullptr, {}, gone);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Stopped");
  EXPECT_EQ(errorOf("geo.check"), "ok: 5");
}

// The processes whose parent is this test binary (the engine's workers).
std::vector<int> children() {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string stat;
    if (!std::getline(f, stat)) continue;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

TEST_F(Project, LimitsEndOnlyTheirRun) {
  write("local/bomb.ts",
        "export function arrays() { const k: number[][] = []; for (;;) k.push(new Array(1e6).fill(7)); }\n"
        "export function text() { let s = 'x'; for (;;) s = s + s; }\n"
        "export async function wait(i: unknown, ctx: any) { await ctx.sleep(60000); }\n");
  write("local/spin.ts", "while (true) {}\nexport function never() {}\n");
  for (const char* fn : {"bomb.arrays", "bomb.text"}) {
    std::string msg = errorOf(fn);
    EXPECT_TRUE(base::HasPrefix(msg, "The function used more memory than allowed")) << fn << ": " << msg;
    EXPECT_EQ(errorOf("geo.check"), "ok: 5");
  }

  // A worker killed mid-run.
  std::thread killer([&] {
    // The run sleeps in its host call for a minute: kill every worker (it
    // is in its sleep by then, or killed at its start, which ends it alike).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int pid : children()) ::kill(pid, SIGKILL);
  });
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto r = run("bomb.wait", nullptr, {}, ctx);
  killer.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "The function's engine ended unexpectedly (signal: killed)");
  EXPECT_EQ(errorOf("geo.check"), "ok: 5");

  // An endless top level fails its listing only.
  auto fns = rt->List(dir.str());
  ASSERT_TRUE(fns.ok());
  EXPECT_EQ(fns->size(), 6u);
  auto listed = rt->Listed(dir.str(), "spin.never", {"node"});
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().Message(), "Loading spin.ts took longer than 500ms and was stopped");
}

TEST_F(Project, ListedReadsTheDeclaredLists) {
  write("local/x.ts",
        "export const node = ['publish'];\nexport const readonly = 'publish';\n"
        "export function publish() {}\nexport function check() {}\n");
  struct Case {
    const char* name;
    std::vector<std::string> lists;
    bool want;
  };
  const Case cases[] = {
      {"x.publish", {"node"}, true},      {"x.check", {"node"}, false},
      {"x.publish", {"readonly"}, false}, {"x.publish", {"cloud", "node"}, true},
      {"util.twice", {"node"}, false},    {"geo.check", {"node"}, true},
      {"geo", {"node"}, false},
  };
  for (const Case& c : cases) {
    auto r = rt->Listed(dir.str(), c.name, c.lists);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
  EXPECT_FALSE(rt->Listed(dir.str(), "syn.f", {"node"}).ok());
}

TEST_F(Project, BundlesAreKeptUntilAFileTheyReadChanges) {
  ASSERT_TRUE(rt->List(dir.str()).ok());
  uint64_t cold = rt->BundlerSpawns();
  EXPECT_EQ(cold, 4u);  // geo, util, and the two that fail (never kept)
  ASSERT_TRUE(rt->List(dir.str()).ok());
  EXPECT_EQ(rt->BundlerSpawns(), cold + 2);  // only syn and bad again
  EXPECT_EQ(errorOf("geo.check"), "ok: 5");
  EXPECT_EQ(rt->BundlerSpawns(), cold + 2);

  // A changed import rebuilds the file that reads it.
  write("local/util.ts", "export function twice(n: number): number { return n * 3; }\n");
  EXPECT_EQ(errorOf("geo.check"), "ok: 7");
  EXPECT_EQ(rt->BundlerSpawns(), cold + 3);
  // So does a file added beside the entry, which can change how "./util" resolves.
  write("local/util.tsx", "export function twice(n: number): number { return n * 4; }\n");
  EXPECT_EQ(errorOf("geo.check"), "ok: 9");

  // And the settings files that tell the bundler how to resolve: the
  // project's tsconfig.json changed, one made closer to the file, a
  // package.json that says how its folder's files are read.
  write("lib/a/v.ts", "export const v = 'a';\n");
  write("lib/b/v.ts", "export const v = 'b';\n");
  write("lib/c/v.ts", "export const v = 'c';\n");
  write("tsconfig.json", R"({"compilerOptions": {"baseUrl": ".", "paths": {"@lib/*": ["lib/a/*"]}}})");
  write("local/tp.ts", "import { v } from '@lib/v';\nexport function f() { return v; }\n");
  EXPECT_EQ(errorOf("tp.f"), "ok: \"a\"");
  write("tsconfig.json", R"({"compilerOptions": {"baseUrl": ".", "paths": {"@lib/*": ["lib/b/*"]}}})");
  EXPECT_EQ(errorOf("tp.f"), "ok: \"b\"");
  write("local/tsconfig.json", R"({"compilerOptions": {"baseUrl": "..", "paths": {"@lib/*": ["lib/c/*"]}}})");
  EXPECT_EQ(errorOf("tp.f"), "ok: \"c\"");
  const uint64_t spawns = rt->BundlerSpawns();
  EXPECT_EQ(errorOf("tp.f"), "ok: \"c\"");
  EXPECT_EQ(rt->BundlerSpawns(), spawns);  // unchanged: kept
}

TEST_F(Project, KeptBundlesSeeEveryChangeByTheDetailsOnDisk) {
  // With no allowance for changes close to a check, a kept bundle is judged
  // by the details of what it read alone: each change below must still make
  // a new bundle, and the bundle after it is kept again.
  Bundler b;
  b.racyNs = 0;
  write("local/geo.ts", "import { twice } from './util';\nexport function check() { return twice(2); }\n");
  write("local/util.ts", "export const twice = (n: number) => n * 2;\n");
  const std::string entry = dir.str("local/geo.ts");
  auto compile = [&] { return b.Compile(base::Context::Background(), dir.str(), entry); };
  ASSERT_TRUE(compile().ok());
  ASSERT_TRUE(compile().ok());
  ASSERT_EQ(b.Spawns(), 1u);
  auto inPlace = [&](const std::string& rel, const std::string& text) {
    std::ofstream f(dir.path() / rel, std::ios::trunc);
    f << text;
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    const char* seen;  // in the new bundle, when the change shows there
  } changes[] = {
      {"an import rewritten in place",
       [&] { inPlace("local/util.ts", "export const twice = (n: number) => n * 3 + 0;\n"); }, "n * 3 + 0"},
      {"an import replaced", [&] { write("local/util.ts", "export const twice = (n: number) => n * 4;\n"); }, "n * 4"},
      {"a file added beside the entry",
       [&] { write("local/util.tsx", "export const twice = (n: number) => n * 5;\n"); }, ""},
      {"a settings file made in the project", [&] { write("tsconfig.json", "{}\n"); }, ""},
      {"a settings file made beside the entry", [&] { write("local/package.json", "{}\n"); }, ""},
      {"a settings file rewritten in place", [&] { inPlace("tsconfig.json", "{ }\n"); }, ""},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    const uint64_t before = b.Spawns();
    c.make();
    auto script = compile();
    ASSERT_TRUE(script.ok()) << script.error().Message();
    EXPECT_EQ(b.Spawns(), before + 1);
    if (*c.seen) {
      EXPECT_NE(script->find(c.seen), std::string::npos) << *script;
    }
    ASSERT_TRUE(compile().ok());
    EXPECT_EQ(b.Spawns(), before + 1);
  }
}

TEST_F(Project, AFileRewrittenRightAfterARunNeverRunsStale) {
  // Rewritten in place at once, with the same length: the file's times may
  // not move, so its content decides.
  for (int i = 0; i < 6; i++) {
    std::ofstream(dir.path() / "local/util.ts", std::ios::trunc)
        << "export function twice(n: number): number { return n * " << (i % 2 ? 3 : 4) << "; }\n";
    EXPECT_EQ(errorOf("geo.check"), i % 2 ? "ok: 7" : "ok: 9");
  }
}

// What a function may import: files of the project, through its links too,
// and its packages; nothing that lies (links followed) outside the project,
// however the import is written. The compile fails naming the import.
TEST_F(Project, ImportsStayInsideTheProject) {
  testkit::TempDir outside;
  outside.Write("config.json", R"({"api_key":"sk-outside-secret"})");
  outside.Write("ext.ts", "export function f() { return 'outside'; }\n");
  const std::string rel = fs::relative(outside.path() / "config.json", dir.path() / "local").generic_string();
  write("lib/helper.ts", "export const h = 'helper';\n");
  write("node_modules/pkg/package.json", R"({"name": "pkg", "main": "index.js"})");
  write("node_modules/pkg/index.js", "exports.p = 'pkg';\n");
  write("plugins/social/local/post.ts",
        "import { h } from '../../../lib/helper';\nexport function f() { return h; }\n");
  fs::create_directory_symlink(dir.path() / "lib", dir.path() / "alias");
  fs::create_directory_symlink(outside.path(), dir.path() / "lib" / "d");
  fs::create_symlink(outside.path() / "ext.ts", dir.path() / "local" / "ext.ts");
  struct Case {
    std::string name, code, want;
  } cases[] = {
      {"rel", "import { h } from '../lib/helper';", "ok: \"helper\""},
      {"alias", "import { h } from '../alias/helper';", "ok: \"helper\""},
      {"pkg", "import { p as h } from 'pkg';", "ok: \"pkg\""},
      {"up", "import h from '" + rel + "';",
       "Compile failed: up.ts: import \"" + rel + "\" points outside the project"},
      {"abs", "import h from '" + (outside.path() / "config.json").string() + "';",
       "Compile failed: abs.ts: import \"" + (outside.path() / "config.json").string() +
           "\" points outside the project"},
      {"link", "import h from '../lib/d/config.json';",
       "Compile failed: link.ts: import \"../lib/d/config.json\" points outside the project"},
      {"deep", "import { h } from '../lib/deep';",
       "Compile failed: deep.ts: import \"./d/config.json\" points outside the project"},
  };
  write("lib/deep.ts", "import c from './d/config.json';\nexport const h = c.api_key;\n");
  for (const Case& c : cases) {
    write("local/" + c.name + ".ts", c.code + "\nexport function f() { return h; }\n");
    EXPECT_EQ(errorOf(c.name + ".f"), c.want) << c.name;
  }
  EXPECT_EQ(errorOf("ext.f"), "Compile failed: local/ext.ts points outside the project");
  EXPECT_EQ(errorOf("social/post.f"), "ok: \"helper\"");  // a plugin's function may use the project's files
  // Listing leaves out what does not bundle; nothing outside is ever run.
  auto list = rt->List(dir.str());
  ASSERT_TRUE(list.ok());
  for (const Fn& f : *list) EXPECT_TRUE(f.Name != "up.f" && f.Name != "ext.f" && f.Name != "deep.f") << f.Name;
}

// A code copy (a trial run) links its untouched entries to the project: a
// file put into the copy is what its importers get, not the project's own.
TEST_F(Project, ACopyBundlesTheFilesPutIntoIt) {
  write("lib/helper.ts", "export const h = 'old';\n");
  write("local/h.ts", "import { h } from '../lib/helper';\nexport function f() { return h; }\n");
  testkit::TempDir copy;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename() != "lib") fs::create_symlink(e.path(), copy.path() / e.path().filename());
  copy.Write("lib/helper.ts", "export const h = 'sent';\n");
  Host h = host();
  h.WorkDir = copy.str();
  h.CopyOf = dir.str();
  auto r = run("h.f", nullptr, h);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(base::json::Write(*r), "\"sent\"");
  // The copy's links lead into the project only: beyond it stays refused.
  testkit::TempDir outside;
  outside.Write("config.json", "{}");
  fs::create_directory_symlink(outside.path(), copy.path() / "lib" / "d");
  copy.Write("lib/helper.ts", "import c from './d/config.json';\nexport const h = c;\n");
  r = run("h.f", nullptr, h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "Compile failed: helper.ts: import \"./d/config.json\" points outside the project");
}

TEST_F(Project, RemoveCloudDeletesOnlyGeneratedCopies) {
  write("backend/func/local/gen.ts", "// pelmar:cloud geo\nexport const x = 1;\n");
  write("backend/func/local/old.ts", "// velmont:cloud util\n");
  write("backend/func/local/mine.ts", "// pelmar:cloudy, not a marker\n");
  EXPECT_EQ(rt->RemoveCloud(dir.str()), 2);
  EXPECT_TRUE(fs::exists(dir.path() / "backend/func/local/mine.ts"));
  fs::remove(dir.path() / "backend/func/local/mine.ts");
  write("backend/func/local/last.ts", "// pelmar:cloud x\n");
  EXPECT_EQ(rt->RemoveCloud(dir.str()), 1);
  EXPECT_FALSE(fs::exists(dir.path() / "backend/func/local"));
  EXPECT_EQ(rt->RemoveCloud(dir.str()), 0);
}

TEST_F(Project, RunLogEdges) {
  // No log folder: no file, and the sink still gets every event.
  write("local/talk.ts",
        "export function f(i: unknown, ctx: any) { console.log('a'); ctx.progress({p: 1}); }\n"
        "export function big() { const s = 'x'.repeat(1 << 20); for (let i = 0; i < 10; i++) "
        "console.log(s); throw new Error(''); }\n");
  Host h = host();
  h.LogDir.clear();
  std::vector<Event> events;
  ASSERT_TRUE(run("talk.f", &events, h).ok());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "log");
  EXPECT_EQ(events[1].Type, "progress");
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));

  // An invalid name: start, then error.
  h = host();
  h.RunID = "bad";
  (void)run("nodot", nullptr, h);
  auto lines = logLines("bad");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].at("type"), "error");

  // The same run id again: no log, the run still runs.
  h.RunID = "bad";
  EXPECT_TRUE(run("geo.check", nullptr, h).ok());
  EXPECT_EQ(logLines("bad").size(), 2u);

  // 10 MiB of console output: the file stops a little over 4 MiB and still
  // ends with the outcome; an empty message keeps an (empty) stack.
  h.RunID = "big";
  events.clear();
  EXPECT_FALSE(run("talk.big", &events, h).ok());
  EXPECT_EQ(events.size(), 10u);
  auto size = fs::file_size(dir.path() / "logs/big.jsonl");
  EXPECT_GT(size, 4u << 20);
  EXPECT_LT(size, 6u << 20);
  lines = logLines("big");
  EXPECT_EQ(lines.back().at("type"), "error");

  // An empty run id names the log r<nanoseconds>.jsonl.
  h.RunID.clear();
  ASSERT_TRUE(run("geo.check", nullptr, h).ok());
  int named = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "logs")) {
    std::string n = e.path().filename().string();
    if (n.size() > 16 && n[0] == 'r' && base::HasSuffix(n, ".jsonl")) named++;
  }
  EXPECT_EQ(named, 1);
}

TEST_F(Project, OldLogsArePruned) {
  // A folder of its own, since pruning happens at most once an hour per folder.
  Host h = host();
  h.LogDir = dir.str("prune-logs");
  write("prune-logs/old.jsonl", "{}\n");
  write("prune-logs/old.txt", "x\n");
  write("prune-logs/new.jsonl", "{}\n");
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 31);
  fs::last_write_time(dir.path() / "prune-logs/old.jsonl", old);
  fs::last_write_time(dir.path() / "prune-logs/old.txt", old);
  h.RunID = "p1";
  ASSERT_TRUE(run("geo.check", nullptr, h).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "prune-logs/old.jsonl"));
  EXPECT_TRUE(fs::exists(dir.path() / "prune-logs/old.txt"));
  EXPECT_TRUE(fs::exists(dir.path() / "prune-logs/new.jsonl"));
  // Within the hour the folder is left alone.
  write("prune-logs/old2.jsonl", "{}\n");
  fs::last_write_time(dir.path() / "prune-logs/old2.jsonl", old);
  h.RunID = "p2";
  ASSERT_TRUE(run("geo.check", nullptr, h).ok());
  EXPECT_TRUE(fs::exists(dir.path() / "prune-logs/old2.jsonl"));
}

TEST_F(Project, ConsoleAndCtxReachTheRun) {
  write("local/io.ts",
        "console.log('top');\n"
        "export function f(input: any, ctx: any) {\n"
        "  ctx.log('via ctx', {b: 2, a: [1]});\n"
        "  console.warn('w');\n"
        "  return {input, ws: ctx.workspace, chat: ctx.chat_id, user: ctx.user, m() {}};\n"
        "}\n");
  Host h = host();
  h.Workspace = bj::object{{"id", "w1"}};
  h.ChatID = "c1";
  std::vector<Event> events;
  auto r = rt->Run(
      base::Context::Background(), "io.f", bj::object{{"q", 1}}, [&](const Event& e) { events.push_back(e); }, h);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(base::json::Write(*r), R"({"input":{"q":1},"ws":{"id":"w1"},"chat":"c1","user":null,"m":null})");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(base::json::Write(events[0].Data), R"({"level":"info","message":"top"})");
  EXPECT_EQ(events[1].Data.at("message").as_string(), R"(via ctx {"a":[1],"b":2})");
  EXPECT_EQ(base::json::Write(events[2].Data), R"({"level":"warn","message":"w"})");
}

}  // namespace
}  // namespace pelmar::localfn::run

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "js-worker")
    return pelmar::localfn::js::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
