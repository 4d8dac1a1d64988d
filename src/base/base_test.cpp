#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/inside.h"
#include "base/json.h"
#include "base/json_same.h"
#include "base/lang.h"
#include "base/log.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/workers.h"

namespace pelmar::base {
namespace {

using namespace std::chrono_literals;

TEST(Json, NumbersAsJavaScriptWritesThem) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {1.5, "1.5"},
      {100.0, "100"},
      {5.0 / 3.0, "1.6666666666666667"},
      {1.666667, "1.666667"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {123.456e5, "12345600"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::NumberText(c.in), c.want) << c.in;
  EXPECT_EQ(json::Write(boost::json::value(3.0)), "3");
  EXPECT_EQ(json::Write(boost::json::parse(R"({"a":[1,2.5,{}],"b":null})")), R"({"a":[1,2.5,{}],"b":null})");
}

TEST(Json, EscapesLikeGoAndSortsKeys) {
  boost::json::object o;
  o["z"] = "<a&b>\n";
  o["a"] = 1;
  json::WriteOptions w;
  w.sort_keys = true;
  EXPECT_EQ(json::Write(o, w), R"({"a":1,"z":"\u003ca\u0026b\u003e\n"})");
  EXPECT_EQ(json::WriteFile(boost::json::parse(R"({"a":[],"b":{"c":1}})")),
            "{\n  \"a\": [],\n  \"b\": {\n    \"c\": 1\n  }\n}\n");
}

// Each byte that needs an escape, at every place of a text longer than two
// runs of the thirty-two bytes that are looked at together, comes out
// escaped, and the plain bytes around it come out as they are.
TEST(Json, EscapesAtEveryPlaceOfALongText) {
  struct Case {
    std::string in;
    std::string plainOut;  // without html escapes
    std::string htmlOut;
  } cases[] = {
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},
      {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},
      {"\x7f", "\x7f", "\x7f"},
      {" ", " ", " "},
      {"<", "<", "\\u003c"},
      {">", ">", "\\u003e"},
      {"&", "&", "\\u0026"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", "\\u2028", "\\u2028"},
      {"\xff", "\\ufffd", "\\ufffd"},
      {"\xe4\xb8", "\\ufffd\\ufffd", "\\ufffd\\ufffd"},
  };
  const std::string filler =
      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+/=-_.~!#$%";  // 73 plain bytes
  for (const auto& c : cases) {
    for (size_t at = 0; at <= filler.size(); ++at) {
      const std::string in = filler.substr(0, at) + c.in + filler.substr(at);
      const std::string head = "\"" + filler.substr(0, at), tail = filler.substr(at) + "\"";
      std::string plain, html;
      json::WriteString(plain, in, false);
      json::WriteString(html, in, true);
      EXPECT_EQ(plain, head + c.plainOut + tail) << "at " << at;
      EXPECT_EQ(html, head + c.htmlOut + tail) << "at " << at;
    }
  }
}

// SameJSON holds only where Write gives the same text: members in another
// order are another value, unlike boost::json's ==.
TEST(Json, SameJSONWhenTheTextIsTheSame) {
  struct Case {
    const char* a;
    const char* b;
  } cases[] = {
      {R"({"a":1,"b":[true,null,"x"]})", R"({"a":1,"b":[true,null,"x"]})"},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})"},  // the order of members counts
      {R"([1,2])", R"([1,2,3])"},
      {R"({"a":"x"})", R"({"a":"y"})"},
      {R"({"a":{"b":1}})", R"({"a":{"b":1,"c":2}})"},
      {"1.5", "1.5"},
      {"{}", "[]"},
      {"null", "false"},
  };
  for (const auto& c : cases) {
    const boost::json::value a = boost::json::parse(c.a), b = boost::json::parse(c.b);
    EXPECT_EQ(json::SameJSON(a, b), json::Write(a) == json::Write(b)) << c.a << " " << c.b;
    EXPECT_TRUE(json::SameJSON(a, a)) << c.a;
  }
  // Kinds differ even where the numbers are equal: such values are written again.
  EXPECT_FALSE(json::SameJSON(boost::json::value(int64_t{1}), boost::json::value(uint64_t{1})));
}

struct Inner {
  std::string path;
};
constexpr auto JSONMembers(const Inner*) { return json::Members(json::Member("path", &Inner::path)); }
struct Outer {
  std::string base_url;
  int limit = 0;
  bool on = false;
  std::optional<Inner> inner;
  std::vector<std::string> tags;
  std::string note;
};
constexpr auto JSONMembers(const Outer*) {
  using namespace json;
  return Members(Member("base_url", &Outer::base_url), Member("limit", &Outer::limit), Member("on", &Outer::on),
                 Member("inner", &Outer::inner), Member("tags", &Outer::tags),
                 Member("note", &Outer::note, kOmitEmpty));
}

TEST(Json, BindIgnoresCaseAndUnknownMembers) {
  Outer o;
  auto v = boost::json::parse(R"({"BASE_URL":"x","Limit":5,"on":true,"inner":{"PATH":"p"},"tags":["a"],"extra":1})");
  ASSERT_TRUE(json::Bind(v, o).ok());
  EXPECT_EQ(o.base_url, "x");
  EXPECT_EQ(o.limit, 5);
  EXPECT_TRUE(o.on);
  ASSERT_TRUE(o.inner);
  EXPECT_EQ(o.inner->path, "p");
  EXPECT_EQ(json::Write(json::ToValue(o)), R"({"base_url":"x","limit":5,"on":true,"inner":{"path":"p"},"tags":["a"]})");
  Outer bad;
  auto st = json::Bind(boost::json::parse(R"({"limit":"five"})"), bad);
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(Is(st.error(), Kind::kInvalid));
}

// A type with a JSON form of its own: the key "operator" cannot be a member name.
struct Cond {
  std::string op;
};
Status FromJSON(const boost::json::value& v, Cond& c) {
  if (!v.is_object()) return Invalid("want an object");
  if (const auto* o = json::FindFold(v.get_object(), "operator")) c.op = std::string(o->as_string());
  return {};
}
boost::json::value ToJSON(const Cond& c) { return boost::json::object{{"operator", c.op}}; }
struct Conds {
  std::vector<Cond> conditions;
};
constexpr auto JSONMembers(const Conds*) { return json::Members(json::Member("conditions", &Conds::conditions)); }

TEST(Json, TypesWithTheirOwnFormNestInRecords) {
  Conds cs;
  ASSERT_TRUE(json::Bind(boost::json::parse(R"({"conditions":[{"Operator":"gt"}]})"), cs).ok());
  ASSERT_EQ(cs.conditions.size(), 1u);
  EXPECT_EQ(cs.conditions[0].op, "gt");
  EXPECT_EQ(json::Write(json::ToValue(cs)), R"({"conditions":[{"operator":"gt"}]})");
  EXPECT_FALSE(json::Bind(boost::json::parse(R"({"conditions":[5]})"), cs).ok());
}

TEST(Format, GoVerbs) {
  Error e = NotExist("no such file");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s=%d", "a", 3), "a=3"},     {Format("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Format("%v", e), "no such file"},    {Format("%05d|%-3s|", 42, "x"), "00042|x  |"},
      {Format("%.2f", 1.005), "1.00"},      {Format("%d"), "%!d(MISSING)"},
      {Format("x", 1), "x%!(EXTRA int=1)"}, {Format("100%%"), "100%"},
      {Format("%v", 250ms), "250ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  Error w = Errorf("open config: %w", e);
  EXPECT_EQ(w.Message(), "open config: no such file");
  EXPECT_TRUE(Is(w, Kind::kNotExist));
}

// %v of a float as Go prints it: the shortest digits, in exponent form from
// one million up and below 0.0001.
TEST(Format, FloatsInTheirDefaultForm) {
  struct Case {
    double d;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {2.5, "2.5"},
      {-3.25, "-3.25"},
      {100000, "100000"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {1500000, "1.5e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.000123, "0.000123"},
      {1e21, "1e+21"},
      {1e-100, "1e-100"},
      {0.1, "0.1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format("%v", c.d), c.want) << c.d;
}

TEST(Format, DurationsAndTimes) {
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},       {250ms, "250ms"}, {1500ms, "1.5s"}, {120s, "2m0s"},   {123004ms, "2m3.004s"},
      {3723s, "1h2m3s"}, {1us, "1µs"},     {-3s, "-3s"},     {999ns, "999ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.d), c.want);
  EXPECT_EQ(DurationMillis(1234567us), "1.235s");
  auto t = ParseRFC3339("2026-11-26T08:00:00.5Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(RFC3339Nano(*t), "2026-11-26T08:00:00.5Z");
  EXPECT_EQ(RFC3339(*t), "2026-11-26T08:00:00Z");
  auto off = ParseRFC3339("2026-11-26T16:00:00+08:00");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(RFC3339(*off), "2026-11-26T08:00:00Z");
  EXPECT_FALSE(ParseRFC3339("2026-11-26 08:00:00").ok());
  // Every figure read where it stands, and the spellings off the usual
  // shape taken as before (empty: refused).
  struct ParseCase {
    const char* text;
    const char* want;
  } parses[] = {
      {"1999-12-31T23:59:59Z", "1999-12-31T23:59:59Z"},
      {"2030-01-02T03:04:05.678Z", "2030-01-02T03:04:05.678Z"},
      {"2026-07-09T10:20:30-01:30", "2026-07-09T11:50:30Z"},
      {"2026-7-09T10:20:30Z", ""},
      {"2026-07-9T10:20:30.1Z", ""},
      {"2026-07-09T10:20: 3Z", "2026-07-09T10:20:03Z"},
      {"2026-07-09t10:20:30Z", ""},
      {"2026-07-0xT10:20:30Z", ""},
      {"2026-13-09T10:20:30Z", ""},
      {"2026-07-09T24:00:00Z", ""},
  };
  for (const auto& c : parses) {
    auto got = ParseRFC3339(c.text);
    EXPECT_EQ(got.ok() ? RFC3339Nano(*got) : "", c.want) << c.text;
  }
  // UTC texts across the calendar's edges.
  struct TimeCase {
    int64_t sec, nanos;
    const char* want;
  } times[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {-2, 500000000, "1969-12-31T23:59:58.5Z"},
      {951782400, 1, "2000-02-29T00:00:00.000000001Z"},
      {4107542399, 120000000, "2100-02-28T23:59:59.12Z"},
      {4107542400, 0, "2100-03-01T00:00:00Z"},
      {1798675200, 999999999, "2026-12-31T00:00:00.999999999Z"},
      {7258118399, 0, "2199-12-31T23:59:59Z"},
      {-2208988800, 0, "1900-01-01T00:00:00Z"},
  };
  for (const auto& c : times) {
    std::chrono::system_clock::time_point tp{std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(c.sec) + std::chrono::nanoseconds(c.nanos))};
    EXPECT_EQ(RFC3339Nano(tp), c.want) << c.sec;
    EXPECT_EQ(RFC3339(tp), std::string(c.want).substr(0, 19) + "Z") << c.sec;
  }
}

const SentinelTag kTestTag{"test"};
TEST(Format, FieldsSplitAtRunsOfWhiteSpace) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}}, {" \t\n ", {}}, {"a", {"a"}}, {"  id   asc ", {"id", "asc"}}, {"x\ty\r\nz", {"x", "y", "z"}}})
    EXPECT_EQ(Fields(c.in), c.want) << c.in;
}

TEST(Defer, RunsAtEveryWayOutUnlessDismissed) {
  int runs = 0;
  auto leave = [&](bool early) {
    auto count = Defer([&] { ++runs; });
    if (early) return 1;
    return 2;
  };
  leave(true);
  leave(false);
  try {
    auto count = Defer([&] { ++runs; });
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(runs, 3);
  {
    auto kept = Defer([&] { ++runs; });
    kept.Dismiss();
  }
  EXPECT_EQ(runs, 3);
}

TEST(Error, SentinelsSurviveWrapping) {
  Error sentinel = Error::Sentinel(&kTestTag, Kind::kPrecondition, Text::Plain("precondition failed"));
  Error wrapped = Errorf("write a.txt: %w", sentinel);
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_TRUE(Is(wrapped, Kind::kPrecondition));
  EXPECT_FALSE(Is(Other("precondition failed"), sentinel));
}

TEST(Error, DetailsSurviveWrappingAndAreFoundByType) {
  Error coded = Invalid("bad params").WithDetail(42);
  Error wrapped = Errorf("call: %w", coded);
  ASSERT_NE(DetailOf<int>(wrapped), nullptr);
  EXPECT_EQ(*DetailOf<int>(wrapped), 42);
  EXPECT_EQ(DetailOf<std::string>(wrapped), nullptr);
  EXPECT_TRUE(Is(wrapped, Kind::kInvalid));
  EXPECT_EQ(DetailOf<int>(Invalid("plain")), nullptr);
}

TEST(Error, BilingualTextFollowsLanguageWhenShown) {
  Error e(Kind::kInvalid, Text::Pair("坏了", "broken"));
  SetLocaleSource(nullptr);
  EXPECT_EQ(e.Message(), "坏了");
  SetLocaleSource([] { return std::string("en"); });
  EXPECT_EQ(e.Message(), "broken");
  SetLocaleSource(nullptr);
}

TEST(Context, CancelReachesChildrenAndDeadlinesFire) {
  Context root = Context::WithCancel(Context::Background());
  Context child = Context::WithValue(Context::WithCancel(root), "k", 7);
  EXPECT_FALSE(child.Done());
  ASSERT_NE(child.Get<int>("k"), nullptr);
  EXPECT_EQ(*child.Get<int>("k"), 7);
  std::thread t([&] { root.Cancel(); });
  EXPECT_FALSE(child.Wait(30s));
  t.join();
  EXPECT_TRUE(Is(child.Err().error(), Kind::kCanceled));

  Context d = Context::WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(d.Wait(30s));
  EXPECT_TRUE(Is(d.Err().error(), Kind::kTimeout));
  EXPECT_FALSE(Context::Background().Done());
}

// Whether anything but the given handles could see a context end: copies,
// callbacks and children (also a value or a WithoutCancel one) count, and
// so does its end.
TEST(Context, HeldOnlyByCountsWhatCouldSeeItEnd) {
  Context root = Context::WithCancel(Context::Background());
  Context c = Context::WithCancel(root);
  EXPECT_TRUE(c.HeldOnlyBy(1));
  {
    Context copy = c;
    EXPECT_FALSE(c.HeldOnlyBy(1));
    EXPECT_TRUE(c.HeldOnlyBy(2));
    EXPECT_TRUE(copy == c);
  }
  uint64_t token = c.OnCancel([] {});
  EXPECT_FALSE(c.HeldOnlyBy(1));
  c.RemoveOnCancel(token);
  EXPECT_TRUE(c.HeldOnlyBy(1));
  for (auto derive : std::vector<std::function<Context(const Context&)>>{
           [](const Context& p) { return Context::WithCancel(p); },
           [](const Context& p) { return Context::WithValue(p, "k", 1); },
           [](const Context& p) { return Context::WithoutCancel(p); }}) {
    std::optional<Context> child = derive(c);
    EXPECT_FALSE(c.HeldOnlyBy(1));
    child.reset();
    EXPECT_TRUE(c.HeldOnlyBy(1));
  }
  EXPECT_FALSE(Context::Background().HeldOnlyBy(100));
  EXPECT_FALSE(c == root);
  root.Cancel();
  EXPECT_FALSE(c.HeldOnlyBy(1));
}

// Work started by a request reads the request's values but outlives its
// cancellation and its deadline.
TEST(Context, WithoutCancelKeepsValuesOnly) {
  Context client = Context::WithCancel(Context::Background());
  Context req = Context::WithValue(Context::WithTimeout(client, 1h), "user", std::string("u1"));
  Context work = Context::WithoutCancel(req);
  Context inner = Context::WithValue(Context::WithCancel(work), "step", 2);
  client.Cancel();  // the client went away
  EXPECT_TRUE(req.Done());
  EXPECT_FALSE(work.Done());
  EXPECT_FALSE(inner.Done());
  EXPECT_FALSE(work.Deadline().has_value());
  ASSERT_NE(inner.Get<std::string>("user"), nullptr);
  EXPECT_EQ(*inner.Get<std::string>("user"), "u1");
  EXPECT_EQ(*inner.Get<int>("step"), 2);
  // Its own cancellation still reaches its children.
  work.Cancel();
  EXPECT_TRUE(inner.Done());
  EXPECT_FALSE(Context::WithoutCancel(Context::Background()).Done());
}

// Once SetLogFd returns, no line lands in the descriptor it replaced, even
// while other threads are logging (long lines keep each write in progress
// for a while); the replaced files stay open to the end to see that.
TEST(Log, SetLogFdWaitsForLinesInProgress) {
  struct file {
    std::FILE* f = std::tmpfile();
    ~file() { std::fclose(f); }
    off_t size() const {
      struct stat st {};
      return ::fstat(::fileno(f), &st) == 0 ? st.st_size : -1;
    }
  };
  constexpr int kRounds = 100;
  std::vector<std::unique_ptr<file>> files;
  files.push_back(std::make_unique<file>());
  SetLogFd(::fileno(files.back()->f));
  std::atomic<bool> stop{false};
  const std::string line(1 << 16, '\x01');  // escaped on the way out
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; i++)
    writers.emplace_back([&] {
      while (!stop) LogLine(line);
    });
  std::vector<off_t> sizeWhenReplaced;
  for (int i = 0; i < kRounds; i++) {
    files.push_back(std::make_unique<file>());
    SetLogFd(::fileno(files.back()->f));
    sizeWhenReplaced.push_back(files[i]->size());
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  SetLogFd(-1);
  int grew = 0;
  for (int i = 0; i < kRounds; i++) grew += files[i]->size() != sizeWhenReplaced[i];
  EXPECT_EQ(grew, 0) << "of " << kRounds << " replaced log files";
}

// RemoveOnCancel returns only once a callback running on another thread has
// returned, so the callback may use what the caller frees next; from inside
// the callback it returns at once; a callback removed before its turn never
// runs. The threads share state by shared_ptr so a failed wait can leave them.
TEST(Context, RemoveOnCancelWaitsForARunningCallback) {
  struct shared {
    Context ctx = Context::WithCancel(Context::Background());
    std::promise<void> entered, release, returned;
    std::atomic<bool> ended{false};
    std::atomic<bool> endedSeenOnReturn{false};
    uint64_t token = 0;
  };
  auto s = std::make_shared<shared>();
  std::shared_future<void> rel = s->release.get_future().share();
  s->token = s->ctx.OnCancel([s, rel] {
    s->entered.set_value();
    rel.wait_for(30s);
    s->ended = true;
  });
  std::future<void> entered = s->entered.get_future();
  std::future<void> returned = s->returned.get_future();
  std::thread canceller([s] { s->ctx.Cancel(); });
  ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);
  std::thread remover([s] {
    s->ctx.RemoveOnCancel(s->token);
    s->endedSeenOnReturn = s->ended.load();
    s->returned.set_value();
  });
  // Not released yet, so it cannot have returned.
  EXPECT_EQ(returned.wait_for(50ms), std::future_status::timeout);
  s->release.set_value();
  bool ok = returned.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ok);
  if (!ok) {
    canceller.detach();
    remover.detach();
    return;
  }
  remover.join();
  canceller.join();
  EXPECT_TRUE(s->endedSeenOnReturn);

  // From inside its own callback; and a callback removed by an earlier one.
  struct inside {
    Context ctx = Context::WithCancel(Context::Background());
    uint64_t self = 0, later = 0;
    std::atomic<bool> laterRan{false};
    std::promise<void> done;
  };
  auto in = std::make_shared<inside>();
  in->self = in->ctx.OnCancel([in] {
    in->ctx.RemoveOnCancel(in->self);
    in->ctx.RemoveOnCancel(in->later);
    in->done.set_value();
  });
  in->later = in->ctx.OnCancel([in] { in->laterRan = true; });
  std::future<void> done = in->done.get_future();
  std::thread t([in] { in->ctx.Cancel(); });
  ok = done.wait_for(30s) == std::future_status::ready;
  EXPECT_TRUE(ok);
  if (!ok) {
    t.detach();
    return;
  }
  t.join();
  EXPECT_FALSE(in->laterRan);
}

TEST(File, AtomicWriteKeepsModeAndLeavesNoTemporary) {
  auto dir = std::filesystem::temp_directory_path() / ("pelmar-base-" + RandomHex(4));
  ASSERT_TRUE(MkdirAll(dir / "a", 0700).ok());
  auto p = dir / "a" / "secret.json";
  ASSERT_TRUE(WriteFileAtomic(p, "one", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(p, "two", 0600).ok());
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ReadFile(p), "two");
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir / "a")) (void)e, ++n;
  EXPECT_EQ(n, 1);
  EXPECT_TRUE(Is(ReadFile(dir / "none").error(), Kind::kNotExist));
  std::filesystem::remove_all(dir);
}

// Several files written together: all in place with their mode and no
// temporary left; a file that cannot be written leaves none of them in place.
TEST(File, AtomicWriteOfSeveralFiles) {
  auto dir = std::filesystem::temp_directory_path() / ("pelmar-base-" + RandomHex(4));
  ASSERT_TRUE(MkdirAll(dir, 0700).ok());
  auto count = [&] {
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
    return n;
  };
  ASSERT_TRUE(WriteFilesAtomic({{dir / "a.json", "1"}, {dir / "b.json", "2"}}, 0600).ok());
  EXPECT_EQ(*ReadFile(dir / "a.json"), "1");
  EXPECT_EQ(*ReadFile(dir / "b.json"), "2");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "b.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(count(), 2);

  size_t failed = 99;
  Status s =
      WriteFilesAtomic({{dir / "c.json", "3"}, {dir / "none" / "d.json", "4"}, {dir / "e.json", "5"}}, 0644, &failed);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(failed, 1u);
  EXPECT_TRUE(Is(s.error(), Kind::kNotExist)) << s.error().Message();
  EXPECT_EQ(count(), 2);  // neither c.json nor a temporary
  std::filesystem::remove_all(dir);
}

// What a project folder's links may lead to: the project, never beside it.
TEST(File, ResolveInsideFollowsLinksAndStaysInTheRoot) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pelmar-base-" + RandomHex(4));
  const fs::path root = dir / "proj";
  ASSERT_TRUE(MkdirAll(root / "pages", 0755).ok());
  ASSERT_TRUE(MkdirAll(dir / "proj2", 0755).ok());
  ASSERT_TRUE(WriteFileAtomic(root / "pages" / "a.tsx", "a").ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "config.json", "{}").ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "proj2" / "x.ts", "x").ok());
  fs::create_directory_symlink("..", root / "pages" / "up");           // the project itself
  fs::create_directory_symlink("../..", root / "pages" / "out");       // the folder holding it
  fs::create_symlink("../../proj2/x.ts", root / "pages" / "sibling");  // a folder whose name begins alike
  fs::create_symlink("a.tsx", root / "pages" / "b.tsx");
  fs::create_symlink("loop", root / "loop");
  struct {
    fs::path path;
    Kind kind;  // kOther: resolves inside
    std::string real;
  } cases[] = {
      {root / "pages" / "a.tsx", Kind::kOther, "proj/pages/a.tsx"},
      {root / "pages" / "b.tsx", Kind::kOther, "proj/pages/a.tsx"},
      {root / "pages" / "up" / "pages" / "a.tsx", Kind::kOther, "proj/pages/a.tsx"},
      {root / "pages" / "up", Kind::kOther, "proj"},
      {root / "pages" / "out" / "config.json", Kind::kRefused, ""},
      {root / "pages" / ".." / ".." / "config.json", Kind::kRefused, ""},
      {root / "pages" / "sibling", Kind::kRefused, ""},
      {root / "pages" / "none.tsx", Kind::kNotExist, ""},
      {root / "loop", Kind::kOther, ""},  // a loop cannot be resolved: the system's error
  };
  const std::string realDir = fs::canonical(dir).string();
  for (const auto& c : cases) {
    auto r = ResolveInside(root, c.path);
    if (c.kind == Kind::kOther && !c.real.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, realDir + "/" + c.real) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      if (c.kind != Kind::kOther) {
        EXPECT_TRUE(Is(r.error(), c.kind)) << c.path << ": " << r.error().Message();
      }
    }
  }
  // A second root counts as well.
  EXPECT_TRUE(ResolveInside({root, dir / "proj2"}, root / "pages" / "sibling").ok());
  EXPECT_TRUE(PathWithin("/", "/etc"));
  EXPECT_FALSE(PathWithin("/a/b", "/a/bc"));
  fs::remove_all(dir);
}

// A file where a folder should be fails, also as a parent; an existing folder
// (or a link to one) is fine.
TEST(File, MkdirAllRefusesAFileInTheWay) {
  auto dir = std::filesystem::temp_directory_path() / ("pelmar-base-" + RandomHex(4));
  ASSERT_TRUE(MkdirAll(dir / "d", 0700).ok());
  ASSERT_TRUE(WriteFileAtomic(dir / "f", "x").ok());
  std::filesystem::create_directory_symlink(dir / "d", dir / "link");
  EXPECT_TRUE(MkdirAll(dir / "d").ok());
  EXPECT_TRUE(MkdirAll(dir / "link" / "sub").ok());
  for (const auto& p : {dir / "f", dir / "f" / "sub"}) {
    Status st = MkdirAll(p);
    ASSERT_FALSE(st.ok()) << p;
    EXPECT_NE(st.error().Message().find("mkdir " + (dir / "f").string()), std::string::npos) << st.error().Message();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelmar::base

namespace pelmar::base {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(HTMLDepth, CountsWhatAParserWouldKeepOpen) {
  struct {
    std::string html;
    size_t want;
  } cases[] = {
      {"", 0},
      {"plain text < 3 and > 2", 0},
      {"<html><body><div><span>x</span>", 1},
      {"<div><div><div>", 3},
      {"<DIV><Div class='a>b'><div>", 3},                       // a '>' in a quoted value ends no tag
      {"<div></div><div></div><div></div>", 0},                 // siblings
      {"<div><span></div>", 0},                                 // an end tag closes what it encloses
      {"<div></span></b>", 1},                                  // stray end tags close nothing
      {repeat("<p>", 50) + repeat("<li>", 50), 0},              // closed by their siblings
      {repeat("<br><img src=x><input>", 20), 0},                // void elements
      {"<svg>" + repeat("<path d='M0'/>", 100) + "</svg>", 0},  // self-closing in foreign content
      {"<svg/><div>", 1},
      {"<script>" + repeat("<div>", 20) + "</SCRIPT><div>", 1},  // raw text skipped
      {"<!-- <div><div> --><div>", 1},
      {"<!DOCTYPE html><?xml x?><div>", 1},
      {"<div><div", 1},  // an unfinished tag opens nothing
  };
  for (const auto& c : cases) EXPECT_EQ(HTMLDepth(c.html, 1000), c.want) << c.html;
}

TEST(HTMLDepth, StopsJustPastTheLimit) {
  std::string deep = repeat("<div>", 100'000);
  EXPECT_EQ(HTMLDepth(deep, 4096), 4097u);
  EXPECT_EQ(HTMLDepth(repeat("<b>", 10) + repeat("</b>", 10), 5), 6u);
  // Stray end tags between the open ones do not hide the depth.
  EXPECT_EQ(HTMLDepth(repeat("<div></x>", 300), 1000), 300u);
}

TEST(Workers, ABlockedTaskHoldsBackNoOtherAndAThrowingOneNoLaterOne) {
  static Workers* const w = new Workers("测试任务");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocked;
  w->Run([&blocked, released] {
    blocked.set_value();
    (void)released.wait_for(std::chrono::seconds(30));
  });
  ASSERT_EQ(blocked.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  w->Run([] { throw std::runtime_error("boom"); });
  // Many at once beside the blocked one: each runs, on a thread idle or new.
  constexpr int kTasks = 50;
  std::atomic<int> ran{0};
  std::promise<void> all;
  for (int i = 0; i < kTasks; ++i)
    w->Run([&] {
      if (++ran == kTasks) all.set_value();
    });
  EXPECT_EQ(all.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
}

}  // namespace
}  // namespace pelmar::base
