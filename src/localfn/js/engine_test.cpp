#include "localfn/js/engine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace pelmar::localfn::js {
namespace {

namespace bj = boost::json;

// This test binary is its own worker program (see main below).
EngineOptions options() {
  EngineOptions o;
  o.program = *platform::ExecutablePath();
  o.args = {"js-worker"};
  o.warm = 1;
  o.memoryBytes = 1ull << 30;
  return o;
}

// One engine for the whole binary, left for the process's end (its workers
// end with their pipes) rather than destroyed among the statics it uses.
std::shared_ptr<Engine> engine() {
  static auto* e = new std::shared_ptr<Engine>(NewEngine(options()));
  return *e;
}

const char* kCtx = R"JS(
  return { sleep: (ms) => host.async("sleep", [ms]), fail: () => host.call("fail", []), data: host.data };
)JS";

Job callJob(const std::string& script, const std::string& fn = "f") {
  Job j;
  j.script = script;
  j.globals = true;
  j.call = fn;
  j.ctx = kCtx;
  j.requireMessage = "Local functions can't require(%q)";
  return j;
}

// Host calls of the tests: "sleep" answers null, "fail" an error with a
// property.
base::Result<Value> answer(const base::Context&, const std::string& method, const Value&) {
  if (method == "sleep") return Value();
  base::Error e = base::Other("the hook failed");
  ErrorProps p;
  p.props["snapshot"] = "snap-1";
  return e.WithDetail(p);
}

Outcome run(const Job& j, std::vector<std::pair<std::string, Value>>* events = nullptr,
            const base::Context& ctx = base::Context::Background()) {
  auto r = engine()->Evaluate(ctx, j, answer, [&](const std::string& type, const Value& data) {
    if (events) events->push_back({type, data});
  });
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return r.ok() ? *r : Outcome{};
}

TEST(Engine, CallsAndTheirEnds) {
  struct Case {
    const char* name;
    const char* script;
    Outcome::End end;
    const char* want;  // the value as JSON, or the message
  };
  const Case cases[] = {
      {"sync value", "exports.f = (x) => x.a + 1", Outcome::End::kDone, "2"},
      {"settled await", "exports.f = async (x, ctx) => { await ctx.sleep(10); return 5 }", Outcome::End::kDone, "5"},
      {"plain result", "exports.f = () => ({n: 1, m() {}, p: Promise.resolve(1), d: [undefined]})", Outcome::End::kDone,
       R"({"n":1,"m":null,"p":null,"d":[null]})"},
      {"cycle", "exports.f = () => { const o = {a: 1}; o.self = o; return o }", Outcome::End::kDone,
       R"({"a":1,"self":null})"},
      {"undefined", "exports.f = () => {}", Outcome::End::kDone, "null"},
      {"never settled", "exports.f = () => new Promise(() => {})", Outcome::End::kPending, ""},
      {"thrown error", "exports.f = () => { throw new Error('x') }", Outcome::End::kThrew, "x"},
      {"rejected text", "exports.f = async () => { throw 'plain' }", Outcome::End::kThrew, "plain"},
      {"host error", "exports.f = (i, ctx) => ctx.fail()", Outcome::End::kThrew, "the hook failed"},
      {"host error caught", "exports.f = (i, ctx) => { try { ctx.fail() } catch (e) { return e.snapshot } }",
       Outcome::End::kDone, "\"snap-1\""},
      {"missing export", "exports.g = () => 1", Outcome::End::kNoExport, ""},
      {"not a function", "exports.f = 3", Outcome::End::kNoExport, ""},
      {"require", "const q = require('quendor'); exports.f = () => 1", Outcome::End::kThrew,
       "Local functions can't require(\"quendor\")"},
      {"require is a TypeError",
       "exports.f = () => { try { require('x') } catch (e) { return e instanceof TypeError } }", Outcome::End::kDone,
       "true"},
      {"deep recursion is catchable",
       "function r(n) { return r(n + 1) + 1 } exports.f = () => { try { r(0) } catch (e) { return String(e) } }",
       Outcome::End::kDone, "\"InternalError: too much recursion\""},
      {"btoa and atob", "exports.f = () => [btoa('hé'), atob(btoa('hé'))]", Outcome::End::kDone, R"(["aMOp","hé"])"},
      {"atob refuses garbage", "exports.f = () => atob('%%%')", Outcome::End::kThrew, "atob:"},
      {"URL against a base",
       "exports.f = () => { const u = new URL('/x?a=1&a=2', 'https://H.example:8080/base');"
       " return [u.pathname, u.port, u.search, u.host, u.origin, u.searchParams.get('a'), u.searchParams.get('b'),"
       " u.searchParams.has('a'), String(u), JSON.stringify({u})] }",
       Outcome::End::kDone,
       R"(["/x","8080","?a=1&a=2","h.example:8080","https://H.example:8080","1",null,true,)"
       R"("https://H.example:8080/x?a=1&a=2","{\"u\":\"https://H.example:8080/x?a=1&a=2\"}"])"},
      {"URL of a bare host", "exports.f = () => { const u = new URL('http://a.b'); return [u.pathname, u.href] }",
       Outcome::End::kDone, R"(["/","http://a.b/"])"},
      {"invalid URL",
       "exports.f = () => { try { new URL('nope') } catch (e) { return [e instanceof TypeError, e.message] } }",
       Outcome::End::kDone, R"([true,"Invalid URL: nope"])"},
      {"toLocaleString",
       "exports.f = () => [(1234.5).toLocaleString('de-DE'), (5).toLocaleString('en', {minimumFractionDigits: 2}),"
       " (-0.0001).toLocaleString(), (-1234567.891).toLocaleString(), (1/0).toLocaleString(),"
       " (2.5).toLocaleString(undefined, {maximumFractionDigits: 0}), (0.1).toLocaleString('en', 5)]",
       Outcome::End::kDone, R"(["1,234.5","5.00","0","-1,234,567.891","Infinity","3","0.1"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = callJob(c.script);
    j.input = *base::json::Parse(R"({"a":1})");
    Outcome o = run(j);
    EXPECT_EQ(static_cast<int>(o.end), static_cast<int>(c.end)) << o.message;
    if (c.end == Outcome::End::kDone) {
      base::json::WriteOptions plainText;
      plainText.escape_html = false;
      EXPECT_EQ(base::json::Write(o.value, plainText), c.want);
    } else if (c.end == Outcome::End::kThrew) {
      EXPECT_NE(o.message.find(c.want), std::string::npos) << o.message;
    }
  }
}

// Date shows the job's clock: its time when the job began and after each
// host call, never the worker's own; without a clock it is the real time.
TEST(Engine, DateFollowsTheJobsClock) {
  base::ManualClock clock;
  clock.Advance(std::chrono::hours(24 * 365));  // a year ahead of the real time
  const auto ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  };
  const int64_t start = ms();
  Job j = callJob(
      "exports.f = async (i, ctx) => { const a = [Date.now(), new Date().getTime()];"
      " await ctx.sleep(1); await ctx.sleep(1); return [a, Date.now(), Date.parse(Date())]; }");
  j.clock = &clock;
  auto tick = [&](const base::Context& ctx, const std::string& method, const Value& args) {
    clock.Advance(std::chrono::seconds(5));
    return answer(ctx, method, args);
  };
  auto r = engine()->Evaluate(base::Context::Background(), j, tick, nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->end, Outcome::End::kDone) << r->message;
  const bj::array& got = r->value.as_array();
  EXPECT_EQ(base::json::Write(got[0]), base::Format("[%d,%d]", start, start));
  EXPECT_EQ(got[1].to_number<int64_t>(), start + 10000);
  EXPECT_EQ(got[2].to_number<int64_t>(), (start + 10000) / 1000 * 1000);  // Date() has whole seconds

  j.clock = &base::SystemClock();
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto real = engine()->Evaluate(base::Context::Background(), j, answer, nullptr);
  ASSERT_TRUE(real.ok()) << real.error().Message();
  ASSERT_EQ(real->end, Outcome::End::kDone) << real->message;
  EXPECT_GE(real->value.at(1).to_number<int64_t>(), before);
  EXPECT_LT(real->value.at(1).to_number<int64_t>(), start);
}

TEST(Engine, OversizedAnswerEndsItsJobOnly) {
  Outcome o = run(callJob("exports.f = () => 'x'.repeat(65 << 20)"));
  EXPECT_EQ(o.end, Outcome::End::kCrashed);
  EXPECT_EQ(o.message, "it sent more than 64 MiB at once");
  EXPECT_EQ(base::json::Write(run(callJob("exports.f = () => 7")).value), "7");
}

TEST(Engine, ThrownErrorKeepsItsStack) {
  Outcome o = run(callJob("function inner() { throw new Error('deep') }\nexports.f = () => inner()"));
  ASSERT_EQ(o.end, Outcome::End::kThrew);
  EXPECT_TRUE(o.isObject);
  EXPECT_TRUE(o.hasStack);
  EXPECT_NE(o.stack.find("inner@local.js:1"), std::string::npos) << o.stack;
}

TEST(Engine, ConsoleSendsLogEvents) {
  std::vector<std::pair<std::string, Value>> events;
  Outcome o = run(callJob("console.log('top', 1);\n"
                          "exports.f = () => { console.warn({b: 1, a: '<'}, [1]); console.error(new Error('e')) }"),
                  &events);
  ASSERT_EQ(o.end, Outcome::End::kDone);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(base::json::Write(events[0].second), R"({"level":"info","message":"top 1"})");
  EXPECT_EQ(events[1].second.at("message").as_string(), R"({"a":"\u003c","b":1} [1])");
  EXPECT_EQ(base::json::Write(events[2].second), R"({"level":"error","message":"Error: e"})");
}

TEST(Engine, LoadingAnswersExportsAndLists) {
  Job j;
  j.script =
      "exports.check = () => 1; exports.other = function () {}; exports.node = ['check']; "
      "exports.cloud = [1]; exports.n = 5";
  j.lists = {"node", "cloud", "readonly"};
  Outcome o = run(j);
  ASSERT_EQ(o.end, Outcome::End::kDone) << o.message;
  EXPECT_EQ(base::json::Write(o.value),
            R"({"functions":["check","other"],"lists":{"node":["check"],"cloud":null,"readonly":null}})");

  // Without the run globals a top-level console.log fails the load.
  j.script = "console.log('x'); exports.f = () => 1";
  EXPECT_EQ(run(j).end, Outcome::End::kThrew);
}

TEST(Engine, ConcurrentJobsGetTheirOwnAnswers) {
  // Many jobs at once share a worker and its compiled sources; each gets its
  // own answers and result.
  constexpr int kThreads = 16, kJobs = 25;
  std::vector<std::thread> ts;
  std::vector<std::vector<std::string>> got(kThreads);
  for (int i = 0; i < kThreads; i++)
    ts.emplace_back([i, &got] {
      for (int k = 0; k < kJobs; k++) {
        Job j = callJob(
            "exports.f = async (x, ctx) => { const o = []; for (let i = 0; i < 20000; i++) o.push({i}); await "
            "ctx.sleep(1); return x.a * 10 + String(exports.f).length % 1 }");
        j.input = bj::object{{"a", i}};
        got[i].push_back(base::json::Write(run(j).value));
      }
    });
  for (auto& t : ts) t.join();
  for (int i = 0; i < kThreads; i++)
    for (const auto& g : got[i]) EXPECT_EQ(g, std::to_string(i * 10));
}

TEST(Engine, FreshGlobalPerJob) {
  // A worker makes the next job's global ready while it waits: whatever a
  // job changes in its global, its prototypes or the run globals, the next
  // job sees none of it.
  struct Case {
    const char* first;
    const char* second;
    const char* want;
  } cases[] = {
      {"globalThis.leak = 1; exports.f = () => 1", "exports.f = () => typeof leak", "\"undefined\""},
      {"Object.prototype.leak = 1; exports.f = () => 1", "exports.f = () => typeof ({}).leak", "\"undefined\""},
      {"Array.isArray = () => true; exports.f = () => 1", "exports.f = () => Array.isArray(1)", "false"},
      {"console.log = null; exports.f = () => 1", "exports.f = () => typeof console.log", "\"function\""},
      {"Number.prototype.toLocaleString = () => 'x'; exports.f = () => 1", "exports.f = () => (1234).toLocaleString()",
       "\"1,234\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(run(callJob(c.first)).end, Outcome::End::kDone);
    EXPECT_EQ(base::json::Write(run(callJob(c.second)).value), c.want);
  }
}

TEST(Engine, AGlobalMadeAheadFitsItsJob) {
  // The prelude runs before host.data is set (possibly before the job came);
  // its members read the job's own data when called.
  auto withPrelude = [](const char* prelude, int k) {
    Job j = callJob("exports.f = () => [early, late(), p]");
    j.prelude = prelude;
    j.data = bj::object{{"k", k}};
    return j;
  };
  const char* a = "globalThis.early = host.data; globalThis.late = () => host.data.k; globalThis.p = 'a';";
  const char* b = "globalThis.early = host.data; globalThis.late = () => host.data.k; globalThis.p = 'b';";
  EXPECT_EQ(base::json::Write(run(withPrelude(a, 1)).value), "[null,1,\"a\"]");
  EXPECT_EQ(base::json::Write(run(withPrelude(a, 2)).value), "[null,2,\"a\"]");
  // Another prelude, and then none: the global made for the last one is not used.
  EXPECT_EQ(base::json::Write(run(withPrelude(b, 3)).value), "[null,3,\"b\"]");
  Outcome o = run(callJob("exports.f = () => typeof p"));
  EXPECT_EQ(base::json::Write(o.value), "\"undefined\"");
  // A job without the run globals after jobs with them.
  Job bare = callJob("exports.f = () => [typeof console, typeof p, typeof module]");
  bare.globals = false;
  bare.ctx.clear();
  EXPECT_EQ(base::json::Write(run(bare).value), "[\"undefined\",\"undefined\",\"object\"]");
  EXPECT_EQ(base::json::Write(run(withPrelude(a, 4)).value), "[null,4,\"a\"]");
}

TEST(Engine, TheSameFunctionAgainStartsFresh) {
  // A global made ahead holds the last job's script instantiated, its ctx
  // made and its data parsed: each job of that function still runs its
  // module anew, gets a ctx of its own and sees its own data.
  const char* counter =
      "let n = 0; exports.f = (input, ctx) => { ctx.mark = (ctx.mark || 0) + 1; return [++n, ctx.mark, ctx.data]; }";
  for (int i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    Job j = callJob(counter);
    j.data = bj::object{{"k", i / 2}};  // the same data twice in a row, then other data
    EXPECT_EQ(base::json::Write(run(j).value), "[1,1,{\"k\":" + std::to_string(i / 2) + "}]");
  }
  // Another script after it, and one that does not compile, again and again:
  // it fails the same way each time.
  std::string first;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base::json::Write(run(callJob("exports.f = () => 'other'")).value), "\"other\"");
    Outcome bad = run(callJob("exports.f = ("));
    EXPECT_EQ(bad.end, Outcome::End::kThrew);
    EXPECT_FALSE(bad.message.empty());
    if (i == 0) first = bad.message;
    EXPECT_EQ(bad.message, first);
  }
}

// Cancels ctx once the job has run for a while.
Outcome runCancelled(const Job& j, std::chrono::milliseconds after) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(after);  // the job must be spinning by then; it is stopped whenever it is
    ctx.Cancel();
  });
  Outcome o = run(j, nullptr, ctx);
  t.join();
  return o;
}

TEST(Engine, StopIsUncatchable) {
  const char* scripts[] = {
      "exports.f = () => { try { while (true) {} } catch (e) { return 'caught' } }",
      "exports.f = async (i, ctx) => { await ctx.sleep(1); try { for (;;) {} } catch (e) { return 'caught' } }",
      "exports.f = () => { Promise.resolve().then(() => { for (;;) {} }); return 1 }",
  };
  for (const char* s : scripts) {
    SCOPED_TRACE(s);
    EXPECT_EQ(runCancelled(callJob(s), std::chrono::milliseconds(100)).end, Outcome::End::kStopped);
    EXPECT_EQ(base::json::Write(run(callJob("exports.f = () => 7")).value), "7");
  }
}

TEST(Engine, WatchdogStopsEndlessTopLevel) {
  Job j;
  j.script = "for (;;) {}";
  j.watchdog = std::chrono::milliseconds(300);
  EXPECT_EQ(run(j).end, Outcome::End::kWatchdog);
  EXPECT_EQ(base::json::Write(run(callJob("exports.f = () => 7")).value), "7");
}

TEST(Engine, MemoryBombsEndTheirJobOnly) {
  const char* scripts[] = {
      "exports.f = () => { const k = []; for (;;) k.push(new Array(1e6).fill(7)) }",
      "exports.f = () => { let s = 'x'; for (;;) s = s + s; }",
      // Small objects fill the engine's own heap, where the collector would
      // grind on and on without the cap.
      "exports.f = () => { const a = []; for (;;) a.push({i: a.length, s: 'x'}) }",
  };
  for (const char* s : scripts) {
    SCOPED_TRACE(s);
    Outcome o = run(callJob(s));
    EXPECT_EQ(o.end, Outcome::End::kMemory) << o.message;
    EXPECT_EQ(base::json::Write(run(callJob("exports.f = () => 7")).value), "7");
  }
}

// Every child process of this test binary (the workers).
std::vector<int> children() {
  std::vector<int> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    for (int pid; f >> pid;) out.push_back(pid);
  }
  return out;
}

TEST(Engine, KilledWorkerFailsItsJobOnly) {
  // The host call kills the workers (the busy one and the warm one) while the
  // busy one waits for its answer.
  auto call = [&](const base::Context&, const std::string&, const Value&) -> base::Result<Value> {
    for (int pid : children()) ::kill(pid, SIGKILL);
    return Value();
  };
  auto r = engine()->Evaluate(base::Context::Background(),
                              callJob("exports.f = (i, ctx) => { ctx.sleep(0); return 1 }"), call, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->end, Outcome::End::kCrashed);
  EXPECT_EQ(r->message, "signal: killed");
  EXPECT_EQ(base::json::Write(run(callJob("exports.f = () => 7")).value), "7");
}

// Waits until pred holds, up to 20 s; whether it held.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a condition, not timing
  }
  return true;
}

// Host calls that hold until the test lets them go.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  HostCall call() {
    return [this](const base::Context& ctx, const std::string&, const Value&) -> base::Result<Value> {
      std::unique_lock<std::mutex> lock(mu);
      waiting++;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(30), [&] { return open || ctx.Done(); });
      waiting--;
      return Value(1);
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  int Waiting() {
    std::lock_guard<std::mutex> lock(mu);
    return waiting;
  }
};

TEST(Engine, RunsBeyondThePlacesWaitInTheQueue) {
  EngineOptions o = options();
  o.maxWorkers = 1;
  o.runsPerWorker = 2;
  o.queueWait = std::chrono::milliseconds(300);
  auto e = NewEngine(o);
  Gate gate;
  Job hold = callJob("exports.f = async (i, ctx) => { await ctx.sleep(1); return 'held' }");
  std::vector<std::thread> held;
  std::vector<Outcome> heldOut(2);
  for (int i = 0; i < 2; i++)
    held.emplace_back([&, i] {
      auto r = e->Evaluate(base::Context::Background(), hold, gate.call(), nullptr);
      if (r.ok()) heldOut[i] = *r;
    });
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 2; }));
  // Both waiting runs share one worker.
  EXPECT_EQ(e->Workers(), 1);

  // Every place is taken: a third run waits, and gives up after its own limit.
  auto late = e->Evaluate(base::Context::Background(), callJob("exports.f = () => 3"), gate.call(), nullptr);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(base::Is(late.error(), base::Kind::kTimeout)) << late.error().Message();
  EXPECT_NE(late.error().Message().find("300ms"), std::string::npos) << late.error().Message();

  // A queued run ends when its context does (an abort).
  o.queueWait = std::chrono::minutes(5);
  auto patient = NewEngine(o);
  std::vector<std::thread> more;
  for (int i = 0; i < 2; i++)
    more.emplace_back([&] { (void)patient->Evaluate(base::Context::Background(), hold, gate.call(), nullptr); });
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 4; }));
  auto abort = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<Outcome>> aborted;
  std::thread queued([&] { aborted = patient->Evaluate(abort, callJob("exports.f = () => 3"), nullptr, nullptr); });
  ASSERT_TRUE(eventually([&] { return patient->Queued() == 1; }));
  abort.Cancel();
  queued.join();
  ASSERT_TRUE(aborted && aborted->ok());
  EXPECT_EQ((*aborted)->end, Outcome::End::kStopped);
  EXPECT_EQ(patient->Queued(), 0);

  gate.Open();
  for (auto& t : held) t.join();
  for (auto& t : more) t.join();
  for (const Outcome& h : heldOut) EXPECT_EQ(base::json::Write(h.value), "\"held\"");
  // The places are free again, and no second worker was ever started.
  auto r = e->Evaluate(base::Context::Background(), callJob("exports.f = () => 7"), nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(base::json::Write(r->value), "7");
  EXPECT_EQ(e->Started(), 1u);
  EXPECT_EQ(patient->Started(), 1u);
}

TEST(Engine, WaitingJobsGatherAndWorkingJobsSpread) {
  EngineOptions o = options();
  o.maxWorkers = 3;
  auto e = NewEngine(o);
  // Jobs that wait for their host share one worker (each placed once the
  // one before waits: a job counts as at work until it does).
  Gate gate;
  Job hold = callJob("exports.f = async (i, ctx) => { await ctx.sleep(1); return 'held' }");
  std::vector<std::thread> held;
  for (int i = 0; i < 8; i++) {
    held.emplace_back([&] { (void)e->Evaluate(base::Context::Background(), hold, gate.call(), nullptr); });
    ASSERT_TRUE(eventually([&] { return gate.Waiting() == i + 1; }));
  }
  EXPECT_EQ(e->Workers(), 1);

  // Jobs at work spread over more workers once a few work on one.
  auto stop = base::Context::WithCancel(base::Context::Background());
  std::vector<std::thread> spinning;
  for (int i = 0; i < 6; i++)
    spinning.emplace_back(
        [&] { (void)e->Evaluate(stop, callJob("exports.f = () => { for (;;) {} }"), nullptr, nullptr); });
  EXPECT_TRUE(eventually([&] { return e->Workers() == 2; })) << e->Workers();
  stop.Cancel();
  for (auto& t : spinning) t.join();
  gate.Open();
  for (auto& t : held) t.join();
  EXPECT_EQ(e->Started(), 2u);
}

// Whether the process has ended (gone, or a zombie nobody collected yet).
bool ended(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(Engine, WorkersEndWithTheService) {
  // A stand-in for the service (this binary's "js-service" mode) runs a job
  // that spins forever and tells its worker's id; then it is ended.
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    platform::Command cmd(*platform::ExecutablePath(), {"js-service"});
    cmd.out = platform::Stdio::kPipe;
    auto svc = platform::RealLauncher().Start(cmd);
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    std::string text;
    char c;
    while (::read((*svc)->Stdout().get(), &c, 1) == 1 && c != '\n') text.push_back(c);
    int worker = std::atoi(text.c_str());
    ASSERT_GT(worker, 0) << text;
    ASSERT_FALSE(ended(worker));
    ASSERT_TRUE((*svc)->Signal(sig).ok());
    EXPECT_TRUE(eventually([&] { return ended(worker); })) << "the worker outlived the service";
    (void)(*svc)->Wait(base::Context::Background());  // it was killed; how does not matter
    if (!ended(worker)) ::kill(worker, SIGKILL);
  }
}

TEST(Engine, WorkerWhoseParentIsGoneEndsAtOnce) {
  // The id given is not this worker's parent: the parent it was started for
  // is gone before it could watch it.
  platform::Command cmd(*platform::ExecutablePath(), {"js-worker", "--parent=1"});
  cmd.in = platform::Stdio::kPipe;
  auto w = platform::RealLauncher().Start(cmd);
  ASSERT_TRUE(w.ok());
  auto st = (*w)->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
  ASSERT_TRUE(st.ok()) << "the worker waited for jobs";
  EXPECT_EQ(st->code, 1);
}

TEST(Engine, CloseEndsRunningJobs) {
  std::vector<int> before = children();
  auto isNew = [&](int pid) { return std::find(before.begin(), before.end(), pid) == before.end(); };
  auto e = NewEngine(options());
  Gate gate;
  std::optional<base::Result<Outcome>> spun;
  std::thread t([&] {
    Job j = callJob("exports.f = async (i, ctx) => { await ctx.sleep(1); for (;;) {} }");
    spun = e->Evaluate(base::Context::Background(), j, gate.call(), nullptr);
  });
  ASSERT_TRUE(eventually([&] { return gate.Waiting() == 1; }));
  std::vector<int> mine;
  for (int pid : children())
    if (isNew(pid)) mine.push_back(pid);
  ASSERT_FALSE(mine.empty());
  gate.Open();  // the job goes on into its endless loop, or is ended before it gets there
  e->Close();
  t.join();
  ASSERT_TRUE(spun && spun->ok());
  EXPECT_EQ((*spun)->end, Outcome::End::kStopped);
  for (int pid : mine) EXPECT_TRUE(eventually([&] { return ended(pid); })) << pid;
  EXPECT_EQ(e->Workers(), 0);
  auto after = e->Evaluate(base::Context::Background(), callJob("exports.f = () => 7"), nullptr, nullptr);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->end, Outcome::End::kStopped);
}

// A job alone on its worker reads the worker's output itself until its first
// line comes: what ends it meanwhile (its caller, its watchdog, its worker's
// death) ends it as it would otherwise, and the engine goes on.
// The children of this process that are not in before.
std::vector<int> newChildren(const std::vector<int>& before) {
  std::vector<int> out;
  for (int pid : children())
    if (std::find(before.begin(), before.end(), pid) == before.end()) out.push_back(pid);
  return out;
}

TEST(Engine, AJobAloneOnItsWorkerEndsAsAnyOther) {
  const std::vector<int> before = children();
  EngineOptions o = options();
  o.maxWorkers = 1;
  auto e = NewEngine(o);
  const Job spin = callJob("exports.f = () => { for (;;) {} }");
  struct Case {
    const char* name;
    std::chrono::milliseconds cancelAfter{0}, watchdog{0}, killAfter{0};
    Outcome::End want;
    const char* message;
  };
  const Case cases[] = {
      {"cancelled", std::chrono::milliseconds(15), {}, {}, Outcome::End::kStopped, ""},
      {"watchdog", {}, std::chrono::milliseconds(15), {}, Outcome::End::kWatchdog, ""},
      {"worker killed", {}, {}, std::chrono::milliseconds(15), Outcome::End::kCrashed, "signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(base::json::Write(
                  e->Evaluate(base::Context::Background(), callJob("exports.f = () => 7"), nullptr, nullptr)->value),
              "7");
    Job j = spin;
    if (c.watchdog.count()) j.watchdog = c.watchdog;
    auto ctx = base::Context::WithCancel(base::Context::Background());
    std::vector<int> kids = newChildren(before);
    std::thread t([&] {
      if (c.cancelAfter.count()) std::this_thread::sleep_for(c.cancelAfter), ctx.Cancel();
      if (c.killAfter.count()) {
        std::this_thread::sleep_for(c.killAfter);
        for (int pid : kids) ::kill(pid, SIGKILL);
      }
    });
    auto r = e->Evaluate(ctx, j, nullptr, nullptr);
    t.join();
    ctx.Cancel();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->end, c.want);
    EXPECT_EQ(r->message, c.message);
  }
  EXPECT_EQ(base::json::Write(
                e->Evaluate(base::Context::Background(), callJob("exports.f = () => 7"), nullptr, nullptr)->value),
            "7");
}

// While one job reads its worker's output itself, another job on that worker
// gets its lines all the same; a worker that dies with no job is collected
// and replaced.
TEST(Engine, TheJobThatReadsHandsOthersTheirLines) {
  const std::vector<int> before = children();
  EngineOptions o = options();
  o.maxWorkers = 1;
  auto e = NewEngine(o);
  ASSERT_EQ(base::json::Write(
                e->Evaluate(base::Context::Background(), callJob("exports.f = () => 7"), nullptr, nullptr)->value),
            "7");
  // The first job spins until the second one ended; the second logs, calls its
  // host and ends while the first still reads.
  auto stop = base::Context::WithCancel(base::Context::Background());
  std::optional<base::Result<Outcome>> first;
  std::thread t([&] { first = e->Evaluate(stop, callJob("exports.f = () => { for (;;) {} }"), nullptr, nullptr); });
  ASSERT_TRUE(eventually([&] { return e->Workers() == 1; }));
  std::this_thread::sleep_for(
      std::chrono::milliseconds(5));  // lets the first job begin to read (either order is right)
  std::vector<std::pair<std::string, Value>> events;
  auto second =
      e->Evaluate(base::Context::Background(),
                  callJob("exports.f = async (i, ctx) => { console.log('hi'); await ctx.sleep(1); return 8 }"), answer,
                  [&](const std::string& type, const Value& data) {
                    events.push_back({type, data});
                  });
  stop.Cancel();
  t.join();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(base::json::Write(second->value), "8");
  EXPECT_EQ(events.size(), 1u);
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ((*first)->end, Outcome::End::kStopped);

  // Killed while it has no job (after a job alone there, so that nothing
  // reads it), the worker is collected once a job finds it gone, and that
  // job runs on a new one.
  ASSERT_EQ(base::json::Write(
                e->Evaluate(base::Context::Background(), callJob("exports.f = () => 7"), nullptr, nullptr)->value),
            "7");
  std::vector<int> kids = newChildren(before);
  ASSERT_FALSE(kids.empty());
  for (int pid : kids) ::kill(pid, SIGKILL);
  // Ended with every thread (its pipes closed with the last one).
  auto threads = [](int pid) {
    std::error_code ec;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
      n++;
    return n;
  };
  for (int pid : kids) ASSERT_TRUE(eventually([&] { return ended(pid) && threads(pid) <= 1; }));
  auto after = e->Evaluate(base::Context::Background(), callJob("exports.f = () => 9"), nullptr, nullptr);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(base::json::Write(after->value), "9") << static_cast<int>(after->end) << " " << after->message;
  for (int pid : kids)
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); })) << pid;
}

// A worker with no job for a minute on the engine's clock goes, beyond those
// the load of the last minute or two needs (in places of runsPerWorker jobs)
// and the warm one; before that it is asked to collect its garbage, and the
// workers left run jobs as before.
TEST(Engine, IdleWorkersGoAfterAMinuteBeyondTheRecentNeed) {
  struct Case {
    const char* name;
    int runsPerWorker;
    int busy;                                                 // workers the spinning jobs took
    std::vector<std::pair<std::chrono::seconds, int>> after;  // workers left after advancing the clock so far
  };
  const Case cases[] = {
      {"needed by none", 64, 2, {{std::chrono::seconds(59), 2}, {std::chrono::seconds(60), 1}}},
      {"needed a minute ago", 2, 3, {{std::chrono::seconds(60), 3}, {std::chrono::seconds(180), 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int> before = children();
    base::ManualClock clock;
    EngineOptions o = options();
    o.maxWorkers = 3;
    o.runsPerWorker = c.runsPerWorker;
    o.clock = &clock;
    auto e = NewEngine(o);
    // Six jobs at work spread over the workers (four at work on one at most).
    auto stop = base::Context::WithCancel(base::Context::Background());
    std::vector<std::thread> spinning;
    for (int i = 0; i < 6; i++)
      spinning.emplace_back(
          [&] { (void)e->Evaluate(stop, callJob("exports.f = () => { for (;;) {} }"), nullptr, nullptr); });
    ASSERT_TRUE(eventually([&] { return e->Workers() == c.busy; })) << e->Workers();
    stop.Cancel();
    for (auto& t : spinning) t.join();

    std::chrono::seconds passed(0);
    for (const auto& [at, left] : c.after) {
      clock.Advance(at - passed);
      passed = at;
      EXPECT_EQ(e->Workers(), left) << at.count() << "s";
      // The process of a worker that went ends too.
      EXPECT_TRUE(eventually([&, left = left] { return newChildren(before).size() == static_cast<size_t>(left); }))
          << newChildren(before).size();
    }
    Job twice = callJob("exports.f = (x) => x.a * 2");
    for (int i = 0; i < 20; i++) {
      twice.input = bj::object{{"a", i}};
      auto r = e->Evaluate(base::Context::Background(), twice, nullptr, nullptr);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(base::json::Write(r->value), std::to_string(2 * i)) << static_cast<int>(r->end) << " " << r->message;
    }
    EXPECT_EQ(e->Started(), static_cast<uint64_t>(c.busy));
  }
}

// The stand-in service of WorkersEndWithTheService.
int serviceMode() {
  EngineOptions o = options();
  auto e = NewEngine(o);
  std::thread([e] {
    Job j = callJob("exports.f = () => { for (;;) {} }");
    (void)e->Evaluate(base::Context::Background(), j, nullptr, nullptr);
  }).detach();
  for (;;) {
    auto kids = children();
    if (e->Workers() > 0 && !kids.empty()) {
      std::printf("%d\n", kids.front());
      std::fflush(stdout);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (;;) ::pause();
}

}  // namespace
}  // namespace pelmar::localfn::js

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "js-worker")
    return pelmar::localfn::js::WorkerMain(std::vector<std::string>(argv + 2, argv + argc));
  if (argc > 1 && std::string(argv[1]) == "js-service") return pelmar::localfn::js::serviceMode();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
