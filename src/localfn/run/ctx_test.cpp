// The ctx object, fetch and its bodies, ctx.html, the text classes and
// ctx.exec, run in the real engine over hooks kept in memory (no sockets) and
// real child processes.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/json.h"
#include "httpc/policy_fetch.h"
#include "i18n/i18n.h"
#include "localfn/run/runtime.h"
#include "platform/platform.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::localfn::run {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Tables in memory: every query is kept, and answered with `page`.
class MemDB : public DB {
 public:
  // The two halves of the script's argument arrive apart: group_by stays in the spec, while the
  // filter list comes as conditions. Both are kept for the test to inspect, and the answer is
  // fixed at one row with the truncated flag set.
  base::Result<Aggregated> Aggregate(const base::Context&, const std::string&, const Record& spec,
                                     const std::vector<Cond>& conds) override {
    aggSpec = spec;
    aggConds = conds;
    return Aggregated{{bj::object{{"n", 2}}}, true};
  }
  // The id "bad" is the one that fails, so a test can follow the table layer's message all the way
  // into the script.
  base::Status Delete(const base::Context&, const std::string&, const std::string& id) override {
    if (id == "bad") return base::Error(base::Kind::kNotExist, "no row bad");
    return base::Ok();
  }
  // A missing row is a success holding an empty optional, not an error; the script then sees null
  // rather than an exception.
  base::Result<std::optional<Record>> Get(const base::Context&, const std::string&, const std::string& id) override {
    if (id == "1") return std::optional<Record>(bj::object{{"id", "1"}});
    return std::optional<Record>();
  }
  // The id is set after the row is copied, so it overwrites an id given by the caller and comes
  // last in the JSON when it is new: {a: 2} becomes {"a":2,"id":"new"}.
  base::Result<Record> Insert(const base::Context&, const std::string&, const Record& row) override {
    Record r = row;
    r["id"] = "new";
    return r;
  }
  // The query is stored before the answer is given, so the size of queries tells how many calls
  // got past the checks in front of the table layer.
  base::Result<Page> Query(const base::Context&, const std::string&, const localfn::Query& q) override {
    queries.push_back(q);
    return page;
  }
  // The returned row is a decoy: ctx.db.update must answer {"ok":true} whatever the table layer
  // gives back.
  base::Result<Record> Update(const base::Context&, const std::string&, const std::string&, const Record&) override {
    return bj::object{{"whatever", true}};
  }

  // Set by a test before it runs a script; the same page answers each query until the test changes
  // it.
  Page page;
  std::vector<localfn::Query> queries;
  Record aggSpec;
  std::vector<Cond> aggConds;
};

// A body of n bytes of 'x', failing after `failAt` bytes when that is set.
class Bytes : public base::Reader {
 public:
  // Without failAt the body ends normally: once n bytes are given, Read returns 0, which is the
  // end of the stream.
  explicit Bytes(size_t n, std::optional<size_t> failAt = std::nullopt) : left_(n), failAt_(failAt) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // The failure comes on the read after the last good byte. With n = 100 and failAt = 40, a
    // large first read gives 40 bytes and the second one gives the error.
    if (failAt_ && given_ >= *failAt_) return base::Error(base::Kind::kOther, "connection reset");
    size_t k = std::min(n, left_);
    // Cuts the piece so that no read goes past the failing point. The check above has already
    // shown given_ < *failAt_, so the unsigned subtraction can't wrap around.
    if (failAt_) k = std::min(k, *failAt_ - given_);
    std::fill(buf, buf + k, 'x');
    left_ -= k;
    given_ += k;
    return k;
  }

 private:
  size_t left_, given_ = 0;
  std::optional<size_t> failAt_;
};

// Holds one runtime and one set of hooks for a test. The hooks live in h, which is handed over
// again on each run, so a test may change a hook between two runs and the next script sees the
// change.
class Ctx : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare whole messages, so the locale is pinned to English before anything runs;
    // ctx.locale reads "en" for the same reason.
    i18n::SetLocale([] { return std::string("en"); });
    Options o;
    o.engine.program = *platform::ExecutablePath();  // the test binary is its own worker
    o.engine.args = {"js-worker"};
    o.engine.warm = 1;
    o.engine.memoryBytes = 1ull << 30;
    rt = NewRuntime(o);
    db = std::make_shared<MemDB>();
    // Symbolic links are resolved here because a child process prints its real folder; the exec
    // tests compare that output with the canonical path.
    h.WorkDir = fs::canonical(dir.path()).string();
    // Shared with the fixture, so the queries and conditions recorded during a run can be read
    // from db afterwards.
    h.DB = db;
    // Three cases on purpose: a set secret, one that is set but empty, and an unknown one. The
    // script gets null for the last two.
    h.Secret = [](const std::string& name) -> std::optional<std::string> {
      if (name == "token") return std::string("s3cret");
      if (name == "empty") return std::string();
      return std::nullopt;
    };
    // Answers with a body held in memory; the tests of long or failing bodies replace this hook
    // with one that sets Stream. The lock is needed because fetches can overlap, so the hook can
    // be entered from several threads.
    h.Fetch = [this](const base::Context&, const FetchRequest& q) -> base::Result<FetchResponse> {
      std::lock_guard<std::mutex> lock(mu);
      sent.push_back(q);
      FetchResponse a;
      a.Status = 200;
      a.URL = q.URL;
      a.Headers = {{"content-type", "text/plain"}};
      a.Body = "hello";
      return a;
    };
    // Joins both arguments so that the result shows each of them: ctx.llm('hi') gives "llm:|hi",
    // which proves that the system part was empty.
    h.LLM = [](const base::Context&, const std::string& sys, const std::string& prompt) -> base::Result<std::string> {
      return "llm:" + sys + "|" + prompt;
    };
  }

  // Runs the body of an async export (input, ctx) => { body }.
  base::Result<Value> run(const std::string& body, std::vector<Event>* events = nullptr) {
    // The body stands on lines of its own, so a line comment at its end can't swallow the closing
    // brace.
    std::string script = "exports.f = async (input, ctx) => {\n" + body + "\n};\n";
    return rt->RunCode(
        base::Context::Background(), "t.f", script, Value(),
        [events](const Event& e) {
          // Most callers pass no list, and then events are dropped. With a list, it must outlive
          // the run, since the callback holds the bare pointer.
          if (events) events->push_back(e);
        },
        h);
  }
  // The result as JSON, or "error: " and the message.
  std::string out(const std::string& body) {
    auto r = run(body);
    // A string result is written as JSON and so carries its quotes, while a failed run has none.
    // Expected values therefore look like R"("a b")", and the two can't be mixed up.
    return r.ok() ? base::json::Write(*r) : "error: " + r.error().Message();
  }

  // Declared first and so destroyed last: the folder is still there while the runtime and the
  // hooks are torn down.
  testkit::TempDir dir;
  std::shared_ptr<FunctionRuntime> rt;
  std::shared_ptr<MemDB> db;
  Host h;
  std::mutex mu;
  std::vector<FetchRequest> sent;  // guarded by mu
};

// A rejection's or a throw's message, as the script sees it.
const char* kCatch = "try { return await (%s); } catch (e) { return 'caught: ' + e.message; }";
// Puts the expression inside an awaited try, so a throw at the call and a later rejection both end
// as the same "caught: " string. Tests that must tell the two apart write their own try. The text
// must be a single expression, which is why longer scripts are wrapped in a function called on the
// spot.
std::string caught(const std::string& expr) {
  std::string s = kCatch;
  return s.replace(s.find("%s"), 2, expr);
}

TEST_F(Ctx, QueryLimitsPagingAndTotals) {
  db->page.rows = {bj::object{{"id", "a"}}, bj::object{{"id", "b"}}, bj::object{{"id", "c"}}};
  // A total of -1 makes the answer's total come from the offset plus the rows returned: offset 20
  // with these three rows gives 23, and offset 0 gives 3.
  db->page.total = -1;
  // The limit is cut to a whole number between 1 and 1000, so 0 becomes 1, 5000 becomes 1000 and
  // 7.9 becomes 7; the string '50' is not taken as a number and leaves the default of 20. A null
  // cursor counts as absent, but an empty string counts as given and clashes with the offset.
  struct Case {
    const char* options;
    const char* want;  // the answer's limit and total, or the error
  } cases[] = {
      {"{limit: 0}", "1 3"},
      {"{limit: 5000}", "1000 3"},
      {"{limit: '50'}", "20 3"},
      {"{limit: 7.9, offset: 20}", "7 23"},
      {"{offset: -4}", "20 3"},
      {"{cursor: null, order_by: 'price desc'}", "20 3"},
      {"{cursor: 'c1', order_by: 'id asc'}", "20 3"},
      {"{cursor: 'c1', order_by: 'price desc'}",
       "caught: Paging with cursor reads in id order, so order_by (\"price desc\") can't be set at the same time; "
       "page with offset if you need sorting, or use ctx.db.aggregate"},
      {"{cursor: '', offset: 5}",
       "caught: cursor and offset can't be used together: use cursor to read the whole table in id order, offset to "
       "page in another order"},
      {"{filter: [{field: 'a', op: 'nope', value: 1}]}", "caught: "},
  };
  // The order of the table matters: the first seven cases reach the table layer, so their place
  // here is also their index in db->queries below. New accepted cases must go after them, or those
  // indexes change.
  for (const auto& c : cases) {
    auto r = run(caught("(() => { const a = ctx.db.query('t', " + std::string(c.options) +
                        "); return a.limit + ' ' + a.total; })()"));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    std::string got(r->as_string());
    // A bare "caught: " stands for an error of whatever text, so just the start is compared; rfind
    // from position 0 looks at that one place.
    if (std::string(c.want) == "caught: ")
      EXPECT_EQ(got.rfind("caught: ", 0), 0u) << c.options << ": " << got;
    else
      EXPECT_EQ(got, c.want) << c.options;
  }
  // What the table layer received: cursor paging only for a set cursor, in id order.
  ASSERT_GE(db->queries.size(), 7u);
  // Case 5 passed cursor: null, which must not switch on cursor paging; that is what lets its own
  // sort order through.
  EXPECT_FALSE(db->queries[5].Cursor.has_value());
  EXPECT_EQ(db->queries[5].OrderBy, "price desc");
  ASSERT_TRUE(db->queries[6].Cursor.has_value());
  EXPECT_EQ(*db->queries[6].Cursor, "c1");
  EXPECT_EQ(db->queries[6].OrderBy, "id asc");
  EXPECT_EQ(db->queries[3].Offset, 20);
  // Case 4 asked for offset -4, which is raised to 0 before the table layer sees it.
  EXPECT_EQ(db->queries[4].Offset, 0);
}

TEST_F(Ctx, TableMembersAndTheirAnswers) {
  db->page.total = 9;
  db->page.next = "n2";
  // The page has no rows but a total of 9, and that total is passed on as it is, since it isn't
  // -1. The limit shown is the default.
  EXPECT_EQ(out("return ctx.db.query('t', {where: {a: 1}});"),
            R"({"total":9,"list":[],"limit":20,"next_cursor":"n2"})");
  EXPECT_EQ(db->queries.back().Where.at("a"), Value(1));
  EXPECT_EQ(out("return [ctx.db.get('t', '1'), ctx.db.get('t', 'missing')];"), R"([{"id":"1"},null])");
  EXPECT_EQ(out("return ctx.db.update('t', '1', {a: 2});"), R"({"ok":true})");
  EXPECT_EQ(out("return ctx.db.insert('t', {a: 2});"), R"({"a":2,"id":"new"})");
  // JSON can't show undefined, so the comparison is made in the script and its boolean is
  // returned.
  EXPECT_EQ(out("return [ctx.db.delete('t', '1') === undefined];"), "[true]");
  EXPECT_EQ(out(caught("ctx.db.delete('t', 'bad')")), R"("caught: no row bad")");
  EXPECT_EQ(out("return ctx.db.aggregate('t', {group_by: 'a', filter: [{field: 'b', op: '>', value: 3}]});"),
            R"({"list":[{"n":2}],"truncated":true})");
  // The filter must be gone from the spec: it travels as a condition, with the sign '>' turned
  // into the operator name "gt".
  EXPECT_EQ(base::json::Write(db->aggSpec), R"({"group_by":"a"})");
  ASSERT_EQ(db->aggConds.size(), 1u);
  EXPECT_EQ(db->aggConds[0].Op, "gt");
}

// The first half runs with most hooks unset and checks how each member refuses; the second half
// sets those hooks on the same host and makes similar calls again. Some members throw at the call
// and others reject, and scripts can notice the difference.
TEST_F(Ctx, MembersOverHooksAndTheirAbsence) {
  // With NoExec the member is left out altogether, so a script can test for it with 'exec' in ctx.
  h.NoExec = true;
  EXPECT_EQ(out("return [typeof ctx.exec, 'exec' in ctx];"), R"(["undefined",false])");
  // There is no await in this try, so it passes only if servers() throws at the call itself.
  EXPECT_EQ(out("try { ctx.mcp.servers(); return 'no throw'; } catch (e) { return e.message; }"),
            R"("ctx.mcp isn't available here")");
  // A rejection, not a throw at the call.
  EXPECT_EQ(out("const p = ctx.connections.list('x'); try { await p; } catch (e) { return [p instanceof Promise, "
                "e.message]; }"),
            R"([true,"Managed connections are not available here"])");
  EXPECT_EQ(out(caught("ctx.connections.request('x', {})")), R"("caught: Managed connections are not available here")");
  EXPECT_EQ(out(caught("ctx.mcp('s', 't')")), R"("caught: ctx.mcp isn't available here")");
  EXPECT_EQ(out(caught("ctx.oauth.accounts('g')")), R"("caught: ctx.oauth isn't available here")");
  EXPECT_EQ(out(caught("ctx.agent.current()")), R"("caught: ctx.agent isn't available here")");
  // Thrown at the call, not a rejected promise; user() still answers.
  EXPECT_EQ(out("try { ctx.browser.open({}); return 'no throw'; } catch (e) { return e.message; }"),
            R"("ctx.browser isn't available here")");
  EXPECT_EQ(out("try { ctx.browser.profile('main'); return 'no throw'; } catch (e) { return e.message; }"),
            R"("ctx.browser isn't available here")");
  EXPECT_EQ(out("return ctx.browser.user();"), R"({"profiles":[]})");
  EXPECT_EQ(out(caught("ctx.fetch('x')")),
            R"("caught: ctx.fetch is gone: use the global fetch(url, init), same as site Funcs")");
  // The plain LLM hook takes just two strings, so a choice of model has nowhere to go and is
  // refused. The same call succeeds further down, once LLMAsk is set.
  EXPECT_EQ(out(caught("ctx.llm({prompt: 'p', model: 'm'})")),
            R"("caught: ctx.llm here can't pick a model or search the web")");
  EXPECT_EQ(out(caught("ctx.llm.fetch('p', 'https://a.test/')")), R"("caught: ctx.llm.fetch isn't available here")");
  // The empty secret gives null just as the unknown one does, so a script needs one check for
  // both.
  EXPECT_EQ(out("return [ctx.secrets.get('token'), ctx.secrets.get('empty'), ctx.secrets.get('none'), "
                "ctx.llm.providers(), ctx.locale];"),
            R"(["s3cret",null,null,[],"en"])");
  EXPECT_EQ(out("return await ctx.llm('hi');"), R"("llm:|hi")");

  // Kept as optionals so that a call without a third argument can be told from one that passed an
  // empty object.
  std::vector<std::optional<Record>> mcpArgs;
  h.MCP = [&](const base::Context&, const std::string& s, const std::string& t,
              const std::optional<Record>& a) -> base::Result<Value> {
    mcpArgs.push_back(a);
    if (t == "bad") return base::Error(base::Kind::kOther, "tool failed");
    return Value(s + "/" + t);
  };
  h.MCPServers = [] { return std::vector<MCPServer>{{"fs", "ready"}}; };
  h.LLMAsk = [](const base::Context&, const LLMAsk& a) -> base::Result<LLMAnswer> {
    LLMAnswer ans;
    ans.Text = "asked " + a.Model;
    ans.Sources = {{"https://s.test/", ""}};
    ans.Tokens = 5;
    return ans;
  };
  h.LLMFetch = [](const base::Context&, const std::string& provider,
                  const FetchRequest& q) -> base::Result<FetchResponse> {
    if (provider == "down") return base::Error(base::Kind::kOther, "no key");
    FetchResponse a;
    a.Status = 201;
    a.URL = q.URL;
    // Echoes what arrived, to show the conversion on the way: method 'put' comes in upper case and
    // the array body comes as JSON, giving "PUT [1]".
    a.Body = q.Method + " " + q.Body;
    return a;
  };
  EXPECT_EQ(out("const r = await ctx.llm.fetch('p', 'https://m.test/', {method: 'put', body: [1]}); "
                "return [r.status, await r.text()];"),
            R"([201,"PUT [1]"])");
  EXPECT_EQ(out(caught("ctx.llm.fetch('down', 'https://m.test/')")),
            R"("caught: ctx.llm.fetch down https://m.test/ failed: no key")");
  EXPECT_EQ(out("return [await ctx.mcp('s', 't'), await ctx.mcp('s', 'u', {q: 1}), ctx.mcp.servers()];"),
            R"(["s/t","s/u",[{"name":"fs","status":"ready"}]])");
  // Exactly two, because ctx.mcp.servers() is answered by its own hook and doesn't go through MCP.
  ASSERT_EQ(mcpArgs.size(), 2u);
  EXPECT_FALSE(mcpArgs[0].has_value());
  EXPECT_EQ(base::json::Write(*mcpArgs[1]), R"({"q":1})");
  // A wrong third argument throws at the call: if it rejected instead, this try, which has no
  // await, would miss it and the function would return undefined.
  EXPECT_EQ(out("try { ctx.mcp('s', 't', 5); } catch (e) { return e.message; }"),
            R"~("The third argument of ctx.mcp must be an object: ctx.mcp('server', 'tool', { … })")~");
  EXPECT_EQ(out(caught("ctx.mcp('s', 'bad')")), R"("caught: tool failed")");
  // The shape of the answer depends on the request: with just a model the text comes back as a
  // string, while web_search gives the whole record with its sources and token count. The text
  // ends after "asked " in the second because no model was named.
  EXPECT_EQ(
      out("return [await ctx.llm({prompt: 'p', model: 'm'}), await ctx.llm({prompt: 'p', web_search: true})];"),
      R"(["asked m",{"text":"asked ","sources":[{"url":"https://s.test/"}],"searches":[],"tokens":5,"model":""}])");
}

TEST_F(Ctx, ProgressAndLogReachTheSink) {
  std::vector<Event> events;
  ASSERT_TRUE(run("ctx.progress({done: 1, f() {}}); ctx.log('x', 2); await ctx.sleep(-5);", &events).ok());
  // The count also shows that ctx.sleep sends no event; the negative delay is accepted and the run
  // still succeeds.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, "progress");
  // A function can't be written as JSON, so it arrives as null instead of making the progress call
  // fail. The log call joins its arguments with a space.
  EXPECT_EQ(base::json::Write(events[0].Data), R"({"done":1,"f":null})");
  EXPECT_EQ(base::json::Write(events[1].Data), R"({"level":"info","message":"x 2"})");
}

// ctx.sleep waits on the run's clock, a minute at most, and the script's Date
// shows that clock.
TEST_F(Ctx, SleepAndDateFollowTheRunsClock) {
  base::ManualClock clock;
  h.Clock = &clock;
  // Starts as an error, so the check after the join can't pass on a value that the thread failed
  // to set.
  base::Result<Value> got = base::Other("not run");
  // Atomic because one thread sets it while the other polls it. The result itself needs no lock:
  // it is written before the flag and read after the join.
  std::atomic<bool> done{false};
  // run() blocks until the script ends, so it needs a thread of its own while this one moves the
  // clock forward.
  std::thread t([&] {
    got = run("const t = Date.now(); await ctx.sleep(90000); return Date.now() - t;");
    done = true;
  });
  ASSERT_TRUE(testkit::AdvanceUntil(clock, [&] { return done.load(); }));
  t.join();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The script asked for 90000 ms and sees 60000 pass on its own Date: the wait is cut to a
  // minute, and the two share one clock.
  EXPECT_EQ(base::json::Write(*got), "60000");
}

TEST_F(Ctx, FetchBuildsTheRequestAndReadsTheAnswer) {
  // The hook's header is named content-type and is found as Content-Type, so the lookup ignores
  // case. The second text() gives an empty string rather than an error, because the first one used
  // up the body.
  EXPECT_EQ(out("const r = await fetch('https://a.test/x', {method: 'post', body: {a: 1}, headers: {N: 5}});\n"
                "return [r.status, r.ok, r.url, r.headers.get('Content-Type'), await r.text(), await r.text()];"),
            R"([200,true,"https://a.test/x","text/plain","hello",""])");
  EXPECT_EQ(out("await fetch(new URL('https://a.test/y'), {body: 'raw'}); return 1;"), "1");
  EXPECT_EQ(out("await fetch('https://a.test/z'); return 1;"), "1");
  std::lock_guard<std::mutex> lock(mu);
  // The three runs above made one fetch each, in turn, so the index in sent is the order of those
  // lines.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Method, "POST");
  EXPECT_EQ(sent[0].Body, R"({"a":1})");
  EXPECT_EQ(sent[0].Headers, (std::map<std::string, std::string>{{"N", "5"}}));  // no content type added
  // The request asks for a streamed body even though this hook answers with a whole one; both
  // forms of answer are accepted.
  EXPECT_TRUE(sent[0].Stream);
  EXPECT_EQ(sent[1].URL, "https://a.test/y");
  EXPECT_EQ(sent[1].Body, "raw");
  EXPECT_EQ(sent[2].Method, "GET");
  EXPECT_TRUE(sent[2].Headers.empty());
  EXPECT_TRUE(sent[2].Body.empty());
}

TEST_F(Ctx, BodiesAreCappedAndTellWhatWentWrong) {
  // 10 << 20 is 10485760 bytes, the number seen in the expected results. The first body is one
  // byte longer, the smallest size that must be cut.
  constexpr size_t kCap = 10 << 20;
  std::optional<size_t> failAt;
  size_t size = kCap + 1;
  // The size and the failing point are captured by reference, so the assignments further down
  // change what the next fetch gets. Each call makes a new reader, as a used one would already be
  // at its end.
  h.Fetch = [&](const base::Context&, const FetchRequest& q) -> base::Result<FetchResponse> {
    if (q.URL == "https://refused.test/") return base::Error(base::Kind::kOther, "address refused");
    FetchResponse a;
    a.Status = 200;
    a.URL = q.URL;
    a.Stream = std::make_shared<Bytes>(size, failAt);
    return a;
  };
  // text() keeps exactly the cap and says it was cut.
  EXPECT_EQ(out("const r = await fetch('https://a.test/'); const t = await r.text(); return [t.length, r.truncated, "
                "r.error === undefined];"),
            "[10485760,true,true]");
  // Chunk by chunk, the read that passes the cap rejects.
  EXPECT_EQ(out("const r = await fetch('https://a.test/'); const rd = r.body.getReader(); let n = 0;\n"
                "try { for (;;) { const c = await rd.read(); if (c.done) return 'done'; n += c.value.length; } }\n"
                "catch (e) { return [n, e.message, (await rd.read()).done]; }"),
            R"([10485760,"Reading the response from https://a.test/ failed: The response is larger than 10 MB",true])");
  // A failed read keeps what came, and the response says why.
  size = 100;
  // With 100 bytes promised and a failure after 40, text() still resolves with the 40 characters;
  // the script learns of the failure from truncated and error alone.
  failAt = 40;
  EXPECT_EQ(out("const r = await fetch('https://a.test/'); const t = await r.text(); return [t.length, r.truncated, "
                "r.error];"),
            R"([40,true,"connection reset"])");
  failAt.reset();
  // The first chunk takes all 100 bytes, so the text() that follows finds nothing left. It shows
  // that the reader and text() draw on one stream, and that a body read to its end isn't marked as
  // cut.
  EXPECT_EQ(out("const r = await fetch('https://a.test/'); const c = await r.body.getReader().read();\n"
                "const rest = await r.text(); return [c.value.length, c.value instanceof Uint8Array, rest.length, "
                "r.truncated];"),
            "[100,true,0,false]");
  EXPECT_EQ(out(caught("fetch('https://refused.test/')")),
            R"("caught: fetch https://refused.test/ failed: address refused")");
  // The message carries the status and the start of the body, here all 100 characters, so that an
  // error page can be recognised from it.
  EXPECT_EQ(out(caught("fetch('https://a.test/').then((r) => r.json())")),
            "\"caught: The response isn't JSON (200): " + std::string(100, 'x') + "\"");
}

TEST_F(Ctx, FetchAllRunsFourAtOnceAndKeepsTheOrder) {
  std::mutex m;
  std::condition_variable cv;
  // The most calls seen inside the hook at one moment; the test needs that figure to be 4, neither
  // more nor fewer.
  int inFlight = 0, most = 0, started = 0;
  h.Fetch = [&](const base::Context&, const FetchRequest& q) -> base::Result<FetchResponse> {
    std::unique_lock<std::mutex> lock(m);
    started++;
    most = std::max(most, ++inFlight);
    // The fourth arrival must wake the calls already waiting. Near the end fewer than four are
    // left, so the wait also ends once all ten have started. The five-second bound turns a lack of
    // parallel calls into a failed count instead of a hang.
    cv.notify_all();
    // Hold the call until four are in the hook (or every call has started).
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return inFlight >= 4 || started == 10; });
    // wait_for returns with the lock held again, so the count is still changed under it.
    inFlight--;
    // One failure must not reject the whole list: its place holds a response with status 0, the
    // address and the error text, and the other nine are unaffected.
    if (q.URL == "https://a.test/3") return base::Error(base::Kind::kOther, "refused");
    FetchResponse a;
    a.Status = 200;
    a.URL = q.URL;
    a.Body = q.URL;
    return a;
  };
  // Even numbers are plain strings and odd ones are objects with a url, so both accepted forms are
  // covered; number 3, the refused one, is an object.
  auto r =
      run("const list = []; for (let i = 0; i < 10; i++) list.push(i % 2 ? {url: 'https://a.test/' + i} : "
          "'https://a.test/' + i);\n"
          "const rs = await ctx.fetchAll(list);\n"
          "const out = []; for (const x of rs) out.push(x.ok ? await x.text() : x.status + ' ' + x.url + ' ' + "
          "x.error); return out;");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(
      base::json::Write(*r),
      R"(["https://a.test/0","https://a.test/1","https://a.test/2","0 https://a.test/3 refused","https://a.test/4",)"
      R"("https://a.test/5","https://a.test/6","https://a.test/7","https://a.test/8","https://a.test/9"])");
  // Equality checks both directions: more than four would break the limit, and fewer would mean
  // the calls ran too much in turn.
  EXPECT_EQ(most, 4);
  EXPECT_EQ(out("return await ctx.fetchAll([]);"), "[]");
}

TEST_F(Ctx, HtmlAndText) {
  // The script element leaves no text, and the space in front of the b is what parts the two
  // letters.
  EXPECT_EQ(out("return ctx.html('<p>a<script>x</script> b</p>').text();"), R"("a b")");
  // None of the style, noscript, svg and template contents shows up. The end of the div counts as
  // a gap, so "two" and "three" are apart although the markup has no space between them.
  EXPECT_EQ(out("return ctx.html('<body><style>s{}</style><noscript>n</noscript><svg><text>v</text></svg>"
                "<template>t</template><div>  one\\n two </div>three</body>').text();"),
            R"("one two three")");
  // Text inside nested elements is joined into the link's text, and an element without attributes
  // still has an empty attrs object, so scripts needn't check for it.
  EXPECT_EQ(out("return ctx.html('<p>go <a href=\"/x\" class=\"k m\">X <b>y</b></a><a>z</a></p>').find('a');"),
            R"([{"tag":"a","text":"X y","attrs":{"href":"/x","class":"k m"}},{"tag":"a","text":"z","attrs":{}}])");
  // Results come in document order, not in the order of the selector's parts: "#i, a[href]" gives
  // X first, then Z for the div and Z for the link inside it. "div > a" finds nothing because a
  // span stands between. The selectors are put inside double quotes in the script, so they may
  // contain only single ones.
  struct Case {
    const char* selector;
    const char* want;  // the texts found
  } cases[] = {
      {"p > a.k", R"(["X"])"},       {"div a", R"(["Z"])"},
      {"a[href^='/x']", R"(["X"])"}, {"#i, a[href]", R"(["X","Z","Z"])"},
      {"div > a", R"([])"},          {"*[class~=m]", R"(["X"])"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(out("return ctx.html('<p><a href=\"/x\" class=\"k m\">X</a></p><div id=\"i\"><span><a href=\"/z\">Z</a>"
                  "</span></div>').find(\"" +
                  std::string(c.selector) + "\").map((e) => e.text);"),
              c.want)
        << c.selector;
  // The offset counts from 0, so 2 is the position just after the two characters of "a[".
  EXPECT_EQ(out("try { ctx.html('<a>').find('a[') } catch (e) { return e.message; }"),
            R"~("Invalid selector: \"a[\" (expected an attribute name at offset 2)")~");

  // Inside pre the double space and the line break are kept, whereas elsewhere runs of white space
  // are folded. Blocks are parted by one empty line, and the script's code is left out.
  EXPECT_EQ(out("return ctx.html('<h2>Title</h2><p>Some <b>bold</b> and <a href=\"/l\">a link</a>.</p>"
                "<ul><li>one</li><li>two</li></ul><script>x()</script><pre>a  b\\n c</pre>').markdown();"),
            R"("## Title\n\nSome **bold** and [a link](/l).\n\n- one\n- two\n\n```\na  b\n c\n```")");
  // A page nested very deep converts without running out of stack or memory.
  EXPECT_EQ(out("const d = ctx.html('<div>'.repeat(3000) + '<a href=\"/x\">deep</a>'); return [d.markdown(), "
                "d.text(), d.find('div > a').length];"),
            R"(["deep","deep",1])");  // below 200 levels only the text is kept
  // Deeper than the parser can take in reasonable time: refused at once, not parsed for a minute.
  EXPECT_EQ(out("try { ctx.html('<div>'.repeat(100000)).text() } catch (e) { return e.message; }"),
            R"("This HTML nests too deep (over 4096 levels) for ctx.html")");

  // A three-byte character split between two chunks comes out whole.
  EXPECT_EQ(out("const b = new TextEncoder().encode('a€b'); const d = new TextDecoder();\n"
                "return [b.length, d.decode(b.subarray(0, 2), {stream: true}), d.decode(b.subarray(2), {stream: "
                "true}), new TextDecoder().decode(new Uint8Array([0x61, 0xff, 0xfe, 0x62])), d.encoding];"),
            R"([5,"a","€b","a�b","utf-8"])");
  // A number is refused instead of being turned into text or an empty array.
  EXPECT_EQ(out("try { new TextDecoder().decode(5); } catch (e) { return e.message; }"),
            R"("Expected a Uint8Array or ArrayBuffer: 5")");
  // The globals are there before the module's own top level runs.
  auto top = rt->RunCode(base::Context::Background(), "t.f",
                         "const kinds = [typeof fetch, typeof TextDecoder, typeof TextEncoder];\n"
                         "exports.f = () => kinds;",
                         Value(), nullptr, h);
  ASSERT_TRUE(top.ok()) << top.error().Message();
  EXPECT_EQ(base::json::Write(*top), R"(["function","function","function"])");
}

// Adds to the project folder the things a cwd can wrongly point at: a link that leads outside and
// a plain file, next to an ordinary subfolder.
class Exec : public Ctx {
 protected:
  // The base set-up goes first, as it makes the runtime and the hooks these tests run with.
  void SetUp() override {
    Ctx::SetUp();
    fs::create_directories(dir.path() / "sub");
    outside.emplace();
    // The name "out" looks like a folder of the project, but its target is elsewhere. A check of
    // the path text alone would let it through, so this tests that links are resolved first.
    fs::create_symlink(outside->path(), dir.path() / "out");
    std::ofstream(dir.path() / "file.txt") << "x";
  }
  std::optional<testkit::TempDir> outside;
};

TEST_F(Exec, ResultsAndRefusals) {
  // A non-zero exit code is a result, not a rejection: the promise resolves and the script must
  // look at code itself.
  EXPECT_EQ(out("return await ctx.exec('sh', ['-c', 'echo hi; echo err >&2; exit 3']);"),
            R"({"code":3,"stdout":"hi\n","stderr":"err\n","truncated":false})");
  // The options may take the second place when there are no arguments. The path is compared in
  // canonical form because pwd prints the real folder, and trim() drops its line break.
  EXPECT_EQ(out("return (await ctx.exec('pwd', {cwd: 'sub'})).stdout.trim();"),
            "\"" + (fs::canonical(dir.path()) / "sub").string() + "\"");
  // A is null and C isn't set, so both print as nothing, and the number 7 becomes text: "-7-". cat
  // then copies the input, which has no line break at its end.
  EXPECT_EQ(out("return (await ctx.exec('sh', ['-c', 'echo $A-$B-$C; cat'], {env: {A: null, B: 7}, input: 'in'}))"
                ".stdout;"),
            R"("-7-\nin")");
  struct Case {
    const char* call;
    const char* want;
  } cases[] = {
      {"ctx.exec('sh', ['-c', null])", "ctx.exec arguments contain null / undefined"},
      {"ctx.exec('sh', 'x')",
       "The second argument of ctx.exec is the argument array: ctx.exec('cmd', ['arg1', 'arg2'], { … })"},
      {"ctx.exec('sh', [], 5)", "The third argument of ctx.exec must be an object: { cwd, input, timeout, env }"},
      {"ctx.exec('pwd', {cwd: '..'})", "ctx.exec's cwd must be inside the project (relative to the project root): .."},
      {"ctx.exec('pwd', {cwd: '/'})", "ctx.exec's cwd must be inside the project (relative to the project root): /"},
      {"ctx.exec('pwd', {cwd: 'out'})",
       "ctx.exec's cwd must be inside the project (relative to the project root): out"},
      {"ctx.exec('pwd', {cwd: 'file.txt'})", "ctx.exec's cwd isn't a directory: file.txt"},
      {"ctx.exec('no-such-program-here')",
       "Command not found: no-such-program-here (not installed on this computer, or not on PATH)"},
  };
  // The expected text is put between the quotes as it is, so entries in the table can't contain
  // double quotes or backslashes.
  for (const auto& c : cases) EXPECT_EQ(out(caught(c.call)), "\"caught: " + std::string(c.want) + "\"") << c.call;
  // A path with a slash isn't looked up on PATH and fails with another message; its end comes from
  // the system, so just the start is compared.
  EXPECT_EQ(out(caught("ctx.exec('./missing')")).rfind("\"caught: ctx.exec ./missing failed: ", 0), 0u);
}

TEST_F(Exec, TimeoutKillsTheGroupAndOutputIsCapped) {
  // The shell writes its own process id here with $$. The test uses that id as the number of the
  // process group, which holds only while ctx.exec starts each command as the leader of its own
  // group.
  fs::path pidFile = dir.path() / "pid";
  // One sleep runs in the background and one in front, so stopping the shell alone would leave
  // both behind.
  EXPECT_EQ(
      out(caught("ctx.exec('sh', ['-c', 'echo $$ > pid; sleep 5 & sleep 5'], {timeout: 100})")),
      R"~("caught: ctx.exec sh didn't finish within 100ms and was stopped (pass a longer timeout in ms, up to 10 minutes)")~");
  // Stays 0 when the file can't be read; the next check stops the test before 0 is used as a group
  // number.
  int pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  // Checked at once, without polling: the group must already be gone when the script receives the
  // timeout.
  EXPECT_EQ(testkit::LiveInGroup(pid), 0);

  // Stopping the run while the program runs ends the program's group too.
  fs::remove(pidFile);
  base::Context stop = base::Context::WithCancel(base::Context::Background());
  std::thread stopper([&] {
    // The shell creates the file before it writes the id, so an existing but empty file isn't
    // enough. Cancelling earlier would leave nothing to check.
    if (testkit::Eventually([&] { return fs::exists(pidFile) && fs::file_size(pidFile) > 0; })) stop.Cancel();
  });
  // Calls the runtime directly because run() uses a context that can't be cancelled.
  auto r = rt->RunCode(stop, "t.f",
                       "exports.f = async (i, ctx) => ctx.exec('sh', ['-c', 'echo $$ > pid; sleep 5 & sleep 5']);",
                       Value(), nullptr, h);
  stopper.join();
  ASSERT_FALSE(r.ok());
  // Cleared so that the id from the first part can't be taken for the new one.
  pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::LiveInGroup(pid) == 0; }, std::chrono::seconds(5)));

  // What left the command's group (setsid) or its tree (a double fork) ends
  // with it at its limit too.
  for (const char* f : {"esc", "dbl"}) fs::remove(dir.path() / f);
  // The backslashes are used up layer by layer: C++ leaves two, the script's string leaves one,
  // and the outer shell removes the last. The inner shell thus receives a plain $$ and writes its
  // own id, and exec keeps that id for the sleep.
  EXPECT_EQ(
      out(caught("ctx.exec('sh', ['-c', 'setsid sh -c \"echo \\\\$$ > esc; exec sleep 30\" & "
                 "(sh -c \"echo \\\\$$ > dbl; exec sleep 30\" &); sleep 30'], {timeout: 1000})")),
      R"~("caught: ctx.exec sh didn't finish within 1s and was stopped (pass a longer timeout in ms, up to 10 minutes)")~");
  for (const char* f : {"esc", "dbl"}) {
    int escaped = 0;
    std::ifstream(dir.path() / f) >> escaped;
    ASSERT_GT(escaped, 0) << f;
    EXPECT_TRUE(testkit::Eventually(
        [&] {
          // In a stat line the state letter follows the program name in brackets. The name may
          // itself contain a bracket, so the last one is searched for, and the letter is two
          // characters after it. Z and X mean ended but not yet collected, and a file that can't
          // be read counts as ended too.
          auto stat = base::ReadFile("/proc/" + std::to_string(escaped) + "/stat");
          size_t close = stat.ok() ? stat->rfind(')') : std::string::npos;
          return close == std::string::npos || (*stat)[close + 2] == 'Z' || (*stat)[close + 2] == 'X';
        },
        std::chrono::seconds(5)))
        << f << " " << escaped << " still runs";
  }

  // The command writes 20971520 bytes, twice the cap. The exit code is still 0, so output beyond
  // the cap is dropped without making the command fail. tr turns the zero bytes into letters,
  // which makes the length easy to count.
  EXPECT_EQ(out("const r = await ctx.exec('sh', ['-c', 'head -c 20971520 /dev/zero | tr \"\\\\0\" a']);"
                "return [r.code, r.stdout.length, r.truncated];"),
            "[0,10485760,true]");
}

}  // namespace
}  // namespace pelmar::localfn::run
