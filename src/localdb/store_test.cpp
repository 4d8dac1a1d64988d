// Record writes, reads, ids, times, dump and import, on both backends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/format.h"
#include "base/json.h"
#include "localdb/internal.h"
#include "localdb/test_backends.h"
#include "testkit/wait.h"

namespace pelmar::localdb {
namespace {

using testing::BackendNames;
using testing::Backends;
namespace bj = boost::json;

bj::value J(const char* text) { return bj::parse(text); }

// Bodies are compared as JSON: PostgreSQL gives back its own rendering.
bj::value bodyOf(const records::Record& r) { return r.body.empty() ? bj::value() : bj::parse(r.body); }

bool isStoredTime(const std::string& t) {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z$)");
  return std::regex_match(t, re);
}

template <typename B>
class StoreTest : public testing::BackendTest<B> {};
TYPED_TEST_SUITE(StoreTest, Backends, BackendNames);

TYPED_TEST(StoreTest, CreateGetUpdateDelete) {
  auto& db = *this->db;
  auto id = db.CreateRecord(this->ctx, "p", "items", J(R"({"name":"a","price":5,"tags":["x"]})"));
  ASSERT_TRUE(id.ok()) << id.error().Message();

  auto got = db.GetRecord(this->ctx, "p", "items", *id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, *id);
  EXPECT_EQ(bodyOf(*got), J(R"({"name":"a","price":5,"tags":["x"]})"));
  EXPECT_TRUE(isStoredTime(got->created_at)) << got->created_at;
  EXPECT_EQ(got->created_at, got->updated_at);

  // The new body replaces the old whole: "tags" is gone.
  ASSERT_TRUE(db.UpdateRecord(this->ctx, "p", "items", *id, J(R"({"name":"b","price":6})")).ok());
  auto after = db.GetRecord(this->ctx, "p", "items", *id);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(bodyOf(*after), J(R"({"name":"b","price":6})"));
  EXPECT_EQ(after->created_at, got->created_at);
  EXPECT_TRUE(isStoredTime(after->updated_at)) << after->updated_at;
  EXPECT_GE(*base::ParseRFC3339(after->updated_at), *base::ParseRFC3339(after->created_at));

  ASSERT_TRUE(db.DeleteRecord(this->ctx, "p", "items", *id).ok());
  auto gone = db.GetRecord(this->ctx, "p", "items", *id);
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->id, "");

  // What the store wrote is what the database holds.
  auto kept = db.CreateRecord(this->ctx, "p", "items", J(R"({"k":1})"));
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(db.ImportRecord("items", "zz-other", "{}", "", "").ok());
  auto stored = this->ReadBehind("items");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].first, *kept);
  EXPECT_EQ(bj::parse(stored[0].second), J(R"({"k":1})"));
  EXPECT_EQ(stored[1].first, "zz-other");
}

TYPED_TEST(StoreTest, UnknownIds) {
  auto& db = *this->db;
  ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "items", J(R"({"a":1})")).ok());

  auto got = db.GetRecord(this->ctx, "p", "items", "r-missing");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, "");
  EXPECT_EQ(got->body, "");

  auto st = db.UpdateRecord(this->ctx, "p", "items", "r-missing", J(R"({"a":2})"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "record not found: r-missing");
  EXPECT_TRUE(base::Is(st.error(), base::Kind::kNotExist));

  EXPECT_TRUE(db.DeleteRecord(this->ctx, "p", "items", "r-missing").ok());
  auto dump = db.Dump("items");
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(dump->size(), 1u);
}

TYPED_TEST(StoreTest, QuickCreatesGiveIncreasingIdsOfTheRecordForm) {
  auto& db = *this->db;
  static const std::regex form("^r[0-9a-f]{17}$");
  std::string last;
  for (int i = 0; i < 10000; ++i) {
    auto id = db.CreateRecord(this->ctx, "p", "many", J(R"({})"));
    ASSERT_TRUE(id.ok()) << id.error().Message();
    ASSERT_TRUE(std::regex_match(*id, form)) << *id;
    ASSERT_GT(*id, last);
    last = *id;
  }
  auto dump = db.Dump("many");
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(dump->size(), 10000u);
}

TYPED_TEST(StoreTest, ConcurrentWritersLoseNothing) {
  auto& db = *this->db;
  constexpr int kThreads = 4, kEach = 100;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto id = db.CreateRecord(this->ctx, "p", "shared", bj::value{{"t", t}, {"i", i}});
        if (id.ok()) ids[t].push_back(*id);
      }
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  auto dump = db.Dump("shared");
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->size(), all.size());
  // The cached list stays in id order.
  for (size_t i = 1; i < dump->size(); ++i) EXPECT_LT((*dump)[i - 1].id, (*dump)[i].id);
}

TYPED_TEST(StoreTest, BodiesThatAreNotObjects) {
  auto& db = *this->db;
  auto id = db.CreateRecord(this->ctx, "p", "odd", J("[1,2]"));
  ASSERT_TRUE(id.ok());
  auto got = db.GetRecord(this->ctx, "p", "odd", *id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->body, "[1,2]");
  // For matching the body is empty: no body field matches, the id still does.
  records::RecordQuery q;
  q.where["0"] = 1;
  auto page = db.QueryRecords(this->ctx, "p", "odd", q);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 0);
  q.where.clear();
  q.where["id"] = *id;
  page = db.QueryRecords(this->ctx, "p", "odd", q);
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->total, 1);

  // A value without a JSON form is refused and nothing is stored.
  auto bad = db.CreateRecord(this->ctx, "p", "odd", bj::value{{"x", std::nan("")}});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), ::testing::HasSubstr("unsupported value: NaN"));
  EXPECT_FALSE(db.UpdateRecord(this->ctx, "p", "odd", *id, bj::value{{"x", INFINITY}}).ok());
  auto dump = db.Dump("odd");
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->size(), 1u);
  EXPECT_EQ((*dump)[0].body, "[1,2]");
}

TYPED_TEST(StoreTest, TablesAndDump) {
  auto& db = *this->db;
  auto empty = db.Dump("nothing");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "b_table", J("{}")).ok());
  ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "a_table", J("{}")).ok());
  ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "a_table", J("{}")).ok());
  auto tables = db.Tables();
  ASSERT_TRUE(tables.ok()) << tables.error().Message();
  EXPECT_EQ(*tables, (std::vector<std::string>{"a_table", "b_table"}));
}

TYPED_TEST(StoreTest, ImportRecord) {
  auto& db = *this->db;
  // Empty times: both the same current time.
  ASSERT_TRUE(db.ImportRecord("imp", "r1", R"({"a":1})", "", "").ok());
  auto r1 = db.GetRecord(this->ctx, "p", "imp", "r1");
  ASSERT_TRUE(r1.ok());
  EXPECT_TRUE(isStoredTime(r1->created_at)) << r1->created_at;
  EXPECT_EQ(r1->created_at, r1->updated_at);
  // Only a creation time: the update time equals it.
  ASSERT_TRUE(db.ImportRecord("imp", "r2", R"({"a":2})", "2024-05-06T07:08:09Z", "").ok());
  auto r2 = db.GetRecord(this->ctx, "p", "imp", "r2");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->created_at, "2024-05-06T07:08:09Z");
  EXPECT_EQ(r2->updated_at, "2024-05-06T07:08:09Z");
  // An existing id is replaced whole, its creation time included.
  ASSERT_TRUE(db.ImportRecord("imp", "r2", R"({"b":3})", "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z").ok());
  r2 = db.GetRecord(this->ctx, "p", "imp", "r2");
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(bodyOf(*r2), J(R"({"b":3})"));
  EXPECT_EQ(r2->created_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(r2->updated_at, "2021-01-01T00:00:00Z");

  // The cache takes an import in place and trusts the store to be the only
  // writer: a row written behind the store stays unseen, and the imported one
  // takes its place in id order.
  ASSERT_EQ(this->InsertBehind("imp", "r0-behind", R"({"c":1})"), "");
  ASSERT_TRUE(db.ImportRecord("imp", "r0-first", R"({"d":1})", "", "").ok());
  auto seen = db.GetRecord(this->ctx, "p", "imp", "r0-behind");
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->id, "");
  auto dump = db.Dump("imp");
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->size(), 3u);
  EXPECT_EQ((*dump)[0].id, "r0-first");
  EXPECT_EQ((*dump)[1].id, "r1");
  // The database holds all four.
  EXPECT_EQ(this->ReadBehind("imp").size(), 4u);
}

// A table copied from this store into a SQLite store of its own: the same
// records and times in both, each store's writes its own afterwards.
TYPED_TEST(StoreTest, CopyTableIntoSQLite) {
  auto& db = *this->db;
  ASSERT_TRUE(db.ImportRecord("src", "r1", R"({"a":1,"s":"x"})", "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z").ok());
  ASSERT_TRUE(db.ImportRecord("src", "r2", R"({"b":[1,2]})", "", "").ok());
  const std::string path = testing::TempRoot() + "/" + testing::Unique("copy") + ".db";
  auto copy = Open(path);
  ASSERT_TRUE(copy.ok()) << copy.error().Message();
  ASSERT_TRUE((*copy)->ImportRecord("dst", "r0", "{}", "", "").ok());
  auto listed = (*copy)->CopyTable(db, "src", "dst");
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "r1");
  EXPECT_EQ((*listed)[0].created_at, "2020-01-01T00:00:00Z");

  auto dump = (*copy)->Dump("dst");
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*dump)[i + 1].id, (*listed)[i].id);
    EXPECT_EQ(bodyOf((*dump)[i + 1]), bodyOf((*listed)[i]));
    EXPECT_EQ((*dump)[i + 1].updated_at, (*listed)[i].updated_at);
  }
  // What the copy's file holds, read again from the disk.
  ASSERT_TRUE(Close(path).ok());
  auto reopened = Open(path);
  ASSERT_TRUE(reopened.ok());
  auto again = (*reopened)->Dump("dst");
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ(bodyOf((*again)[1]), J(R"({"a":1,"s":"x"})"));
  EXPECT_EQ((*again)[1].created_at, "2020-01-01T00:00:00Z");
  // The copy's writes stay its own.
  ASSERT_TRUE((*reopened)->UpdateRecord(this->ctx, "", "dst", "r1", J(R"({"a":2})")).ok());
  auto original = db.GetRecord(this->ctx, "p", "src", "r1");
  ASSERT_TRUE(original.ok());
  EXPECT_EQ(bodyOf(*original), J(R"({"a":1,"s":"x"})"));
  (void)Close(path);
}

// Many records at once: new ones and a replaced one, times kept, the cache in
// id order and agreeing with the database; a refused record fails the call
// and leaves the cache agreeing with what the database kept.
TYPED_TEST(StoreTest, ImportRecords) {
  auto& db = *this->db;
  ASSERT_TRUE(db.ImportRecord("many", "r2", R"({"old":true})", "", "").ok());
  std::vector<records::Record> in = {
      {"r3", R"({"n":3})", "2020-01-01T00:00:00Z", "2021-01-01T00:00:00Z"},
      {"r1", R"({"n":1})", "", ""},
      {"r2", R"({"n":2})", "2022-01-01T00:00:00Z", ""},
  };
  ASSERT_TRUE(db.ImportRecords("many", in).ok());
  ASSERT_TRUE(db.ImportRecords("many", {}).ok());
  auto dump = db.Dump("many");
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->size(), 3u);
  EXPECT_EQ((*dump)[0].id, "r1");
  EXPECT_TRUE(isStoredTime((*dump)[0].created_at));
  EXPECT_EQ(bodyOf((*dump)[1]), J(R"({"n":2})"));
  EXPECT_EQ((*dump)[1].updated_at, "2022-01-01T00:00:00Z");
  EXPECT_EQ((*dump)[2].created_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ((*dump)[2].updated_at, "2021-01-01T00:00:00Z");
  EXPECT_EQ(this->ReadBehind("many").size(), 3u);

  ASSERT_EQ(this->RefuseBehind("refused-here"), "");
  std::vector<records::Record> bad = {
      {"r4", R"({"n":4})", "", ""}, {"r5", R"({"x":"refused-here"})", "", ""}, {"r6", R"({"n":6})", "", ""}};
  EXPECT_FALSE(db.ImportRecords("many", bad).ok());
  auto after = db.Dump("many");
  ASSERT_TRUE(after.ok());
  testing::Stored cached;
  for (const records::Record& r : *after) cached.emplace_back(r.id, r.body);
  testing::Stored stored = this->ReadBehind("many");
  ASSERT_EQ(cached.size(), stored.size());
  for (size_t i = 0; i < cached.size(); ++i) {
    EXPECT_EQ(cached[i].first, stored[i].first);
    EXPECT_EQ(bj::parse(cached[i].second), bj::parse(stored[i].second)) << cached[i].first;
  }
}

// Bodies written behind the store and read by it for the first time: every
// answer's text is the database's own text byte for byte (for SQLite the text
// as written, for PostgreSQL its rendering of JSONB), and strings with and
// without bytes to escape filter, sort and group as their values do.
TYPED_TEST(StoreTest, BodiesAreAnsweredAsTheDatabaseHoldsThem) {
  auto& db = *this->db;
  // Each byte that a writer escapes or checks, alone in a string, as a value
  // and as keys at every depth.
  const std::vector<std::string> strings = {"plain", "", "a/b", "q\"", "b\\s", "<", ">", "&", "n\nl", "t\t",
                                            "\x01", "\x1f", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                            "\xf0\x9f\x98\x80"};
  std::vector<std::string> texts;
  for (const std::string& s : strings) {
    bj::object o;
    o["s"] = s;
    o["n"] = 1;
    o[s + "k"] = bj::object{{s, bj::array{s, bj::object{{s, s}}}}};
    texts.push_back(base::json::Write(o));
  }
  // Numbers as written by hand: near the bounds of the fixed form, negative,
  // -0, integers written as fractions, digits the writer would round. Every
  // other one shares a string with an earlier body, one plain, one not.
  int k = 0;
  for (const char* n : {"-0", "0.000001", "9.99e-7", "-0.000001", "0.30000000000000004", "0.1", "-2.5",
                        "4503599627370495.5", "9007199254740993", "1e21", "1.5e+300", "123.456", "1.0", "1.50",
                        "-1E-7", "100", "5e-324"})
    texts.push_back(std::string(R"({"s":")") + (k++ % 2 ? "plain" : "\\u003c") + R"(","n":)" + n + "}");
  // Texts no writer makes.
  for (const char* t : {R"({ "s" : "x" , "n" : 1 })", R"({"s":"\/\u0041","n":2})", R"({"s":"<raw>","n":3})",
                        R"({"n":1,"n":2,"s":"dup"})", R"({})", R"([1,2])", R"("text")"})
    texts.push_back(t);
  for (size_t i = 0; i < texts.size(); ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "r%03zu", i);
    ASSERT_EQ(this->InsertBehind("held", id, texts[i]), "") << texts[i];
  }
  const testing::Stored stored = this->ReadBehind("held");
  ASSERT_EQ(stored.size(), texts.size());

  // The string bodies, in the database's form, are rebuilt from their compact
  // form rather than kept whole.
  for (size_t i = 0; i < strings.size(); ++i)
    EXPECT_NE(Row::Parse(stored[i].second).form, TextForm::kKept) << stored[i].second;
  // Every read path, byte for byte.
  auto list = db.ListRecords(this->ctx, "p", "held", {});
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    const auto& [id, text] = stored[i];
    EXPECT_EQ((*list)[i].id, id);
    EXPECT_EQ((*list)[i].body, text);
    auto got = db.GetRecord(this->ctx, "p", "held", id);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->body, text);
  }
  records::RecordQuery page;
  page.order_by = "id asc";
  page.limit = 7;
  std::vector<records::Record> walked;
  for (;;) {
    auto p = db.QueryRecords(this->ctx, "p", "held", page);
    ASSERT_TRUE(p.ok());
    walked.insert(walked.end(), p->records.begin(), p->records.end());
    if (p->records.size() < 7) break;
    page.cursor = p->records.back().id;
  }
  ASSERT_EQ(walked.size(), stored.size());
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(walked[i].body, stored[i].second) << stored[i].first;

  // The values of "s" and "n" as the database's texts hold them.
  std::map<std::string, std::vector<std::string>> idsOf;  // string value -> ids
  std::vector<std::pair<std::string, std::string>> bySort;  // (value, id) of the string values
  std::map<std::string, std::pair<double, double>> want;  // string value -> count, sum of n
  for (const auto& [id, text] : stored) {
    bj::value v = bj::parse(text);
    if (!v.is_object()) continue;
    const bj::value* s = v.as_object().if_contains("s");
    if (!s || !s->is_string()) continue;
    std::string value(s->get_string());
    idsOf[value].push_back(id);
    bySort.emplace_back(value, id);
    want[value].first += 1;
    if (const bj::value* n = v.as_object().if_contains("n")) want[value].second += n->to_number<double>();
  }
  std::sort(bySort.begin(), bySort.end());
  for (const auto& [value, ids] : idsOf) {
    SCOPED_TRACE(value);
    records::RecordQuery q;
    q.where["s"] = value;
    q.order_by = "id asc";
    auto p = db.QueryRecords(this->ctx, "p", "held", q);
    ASSERT_TRUE(p.ok());
    std::vector<std::string> got;
    for (const auto& r : p->records) got.push_back(r.id);
    EXPECT_EQ(got, ids);
  }
  records::RecordQuery sorted;
  sorted.order_by = "s asc, id asc";
  sorted.limit = 1000;
  auto p = db.QueryRecords(this->ctx, "p", "held", sorted);
  ASSERT_TRUE(p.ok());
  ASSERT_GE(p->records.size(), bySort.size());
  for (size_t i = 0; i < bySort.size(); ++i) EXPECT_EQ(p->records[i].id, bySort[i].second) << bySort[i].first;

  auto agg = db.AggregateRecords(
      this->ctx, "p", "held",
      bj::parse(R"({"group_by":["s"],"metrics":[{"op":"count"},{"op":"sum","field":"n"}],"limit":1000})").as_object());
  ASSERT_TRUE(agg.ok()) << agg.error().Message();
  std::map<std::string, std::pair<double, double>> groups;
  for (const bj::object& row : agg->rows)
    if (const bj::value* s = row.if_contains("s"); s && s->is_string())
      groups[std::string(s->get_string())] = {row.at("count").to_number<double>(), row.at("sum_n").to_number<double>()};
  ASSERT_EQ(groups.size(), want.size());
  for (const auto& [value, w] : want) {
    SCOPED_TRACE(value);
    EXPECT_EQ(groups[value].first, w.first);
    EXPECT_DOUBLE_EQ(groups[value].second, w.second);
  }
}

TYPED_TEST(StoreTest, KeysAndIdsAreValuesNeverSQL) {
  auto& db = *this->db;
  const std::string table = "t'); DROP TABLE records; DROP TABLE pelmar_records; --";
  const std::string id = "r' OR '1'='1";
  auto created = db.CreateRecord(this->ctx, "p", table, J(R"({"q":"'\"; --"})"));
  ASSERT_TRUE(created.ok()) << created.error().Message();
  ASSERT_TRUE(db.ImportRecord(table, id, R"({"a":1})", "", "").ok());
  ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "plain", J("{}")).ok());
  auto tables = db.Tables();
  ASSERT_TRUE(tables.ok()) << tables.error().Message();
  EXPECT_EQ(*tables, (std::vector<std::string>{"plain", table}));
  auto got = db.GetRecord(this->ctx, "p", table, id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, id);
  ASSERT_TRUE(db.DeleteRecord(this->ctx, "p", table, id).ok());
  auto dump = db.Dump(table);
  ASSERT_TRUE(dump.ok());
  ASSERT_EQ(dump->size(), 1u);
  EXPECT_EQ(bodyOf((*dump)[0]), J(R"({"q":"'\"; --"})"));
}

TYPED_TEST(StoreTest, TableIDIsTheKey) {
  auto id = this->db->TableID(this->ctx, "p", "any key at all");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "any key at all");
}

// --- the cache changes in place -------------------------------------------------

// What every read path of the store shows of a table, each as id -> body, to
// be compared with what the database holds.
std::map<std::string, std::map<std::string, bj::value>> readPaths(DB& db, const base::Context& ctx,
                                                                  const std::string& table,
                                                                  const std::vector<std::string>& ids) {
  std::map<std::string, std::map<std::string, bj::value>> out;
  auto put = [&](const std::string& path, const std::vector<records::Record>& recs) {
    auto& m = out[path];
    for (const auto& r : recs) m[r.id] = bodyOf(r);
  };
  for (const std::string& id : ids) {
    auto r = db.GetRecord(ctx, "p", table, id);
    if (r.ok() && !r->id.empty()) out["GetRecord"][id] = bodyOf(*r);
  }
  if (auto d = db.Dump(table); d.ok()) put("Dump", *d);
  if (auto l = db.ListRecords(ctx, "p", table, {}); l.ok()) put("ListRecords", *l);
  for (const char* order : {"", "id asc", "n desc, id"}) {
    // (A page holds at most 1000 records: the pages one after another.)
    records::RecordQuery q;
    q.order_by = order;
    for (int n = 0; n < 100; ++n) {
      auto p = db.QueryRecords(ctx, "p", table, q);
      if (!p.ok()) break;
      put(std::string("QueryRecords ") + order, p->records);
      out[std::string("total ") + order][""] = p->total;
      if (p->records.empty()) break;
      q.offset += static_cast<int64_t>(p->records.size());
    }
  }
  records::RecordQuery filtered;
  filtered.where["k"] = "x";
  if (auto p = db.QueryRecords(ctx, "p", table, filtered); p.ok()) put("QueryRecords where", p->records);
  // Short pages in id order, each from the last one's cursor.
  records::RecordQuery paged;
  paged.order_by = "id asc";
  paged.limit = 7;
  for (int n = 0; n < 10000; ++n) {
    auto p = db.QueryRecords(ctx, "p", table, paged);
    if (!p.ok()) break;
    put("QueryRecords pages", p->records);
    if (p->next_cursor.empty()) break;
    paged.cursor = p->next_cursor;
  }
  auto agg = db.AggregateRecords(ctx, "p", table,
                                 bj::parse(R"({"metrics":[{"op":"count"},{"op":"sum","field":"n"}]})").as_object());
  if (agg.ok() && agg->rows.size() == 1) out["AggregateRecords"][""] = agg->rows[0];
  auto groups = db.AggregateRecords(ctx, "p", table,
                                    bj::parse(R"({"group_by":["k"],"metrics":[{"op":"count"}]})").as_object());
  if (groups.ok())
    for (const bj::object& g : groups->rows)
      out["AggregateRecords by k"][base::json::Write(g.at("k"))] = g.at("count").to_number<double>();
  return out;
}

// The same figures computed from the database's own rows.
std::map<std::string, std::map<std::string, bj::value>> expected(const testing::Stored& stored) {
  std::map<std::string, bj::value> rows, whereX;
  std::map<std::string, double> byK;
  double sum = 0;
  for (const auto& [id, body] : stored) {
    const bj::value& v = rows[id] = bj::parse(body);
    sum += v.as_object().at("n").to_number<double>();
    const bj::value* k = v.as_object().if_contains("k");
    if (k && *k == "x") whereX[id] = v;
    byK[base::json::Write(k ? *k : bj::value(nullptr))] += 1;
  }
  std::map<std::string, std::map<std::string, bj::value>> out;
  for (const char* path : {"GetRecord", "Dump", "ListRecords", "QueryRecords ", "QueryRecords id asc",
                           "QueryRecords n desc, id", "QueryRecords pages"})
    out[path] = rows;
  out["QueryRecords where"] = whereX;
  for (const auto& [k, n] : byK) out["AggregateRecords by k"][k] = n;
  for (const char* order : {"", "id asc", "n desc, id"})
    out[std::string("total ") + order][""] = static_cast<int64_t>(stored.size());
  bj::object agg;
  agg["count"] = static_cast<double>(stored.size());
  agg["sum_n"] = stored.empty() ? bj::value(nullptr) : bj::value(sum);
  out["AggregateRecords"][""] = agg;
  for (auto it = out.begin(); it != out.end();) it = it->second.empty() ? out.erase(it) : std::next(it);
  return out;
}

TYPED_TEST(StoreTest, EveryReadPathSeesEachWriteAndAgreesWithTheDatabase) {
  auto& db = *this->db;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    auto id = db.CreateRecord(this->ctx, "p", "c", bj::value{{"k", "x"}, {"n", i}});
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  ASSERT_EQ(readPaths(db, this->ctx, "c", ids), expected(this->ReadBehind("c")));  // the table is cached now

  struct step {
    const char* what;
    std::function<bool()> write;
  };
  const std::vector<step> steps = {
      {"create", [&] {
         auto id = db.CreateRecord(this->ctx, "p", "c", bj::value{{"k", "x"}, {"n", 10}});
         if (id.ok()) ids.push_back(*id);
         return id.ok();
       }},
      {"update", [&] { return db.UpdateRecord(this->ctx, "p", "c", ids[1], bj::value{{"k", "x"}, {"n", 11}}).ok(); }},
      {"change", [&] {
         return db.ChangeRecord(this->ctx, "p", "c", ids[2], [](const records::Record& r) -> base::Result<bj::value> {
                    bj::value v = bj::parse(r.body);
                    v.as_object()["n"] = v.at("n").to_number<double>() + 100;
                    return v;
                  }).ok();
       }},
      {"delete", [&] { return db.DeleteRecord(this->ctx, "p", "c", ids[0]).ok(); }},
      {"import over a record", [&] { return db.ImportRecord("c", ids[3], R"({"k":"x","n":13})", "", "").ok(); }},
      {"import between records", [&] {
         std::string id = ids[3] + "-between";
         ids.push_back(id);
         return db.ImportRecord("c", id, R"({"k":"x","n":14})", "2020-01-01T00:00:00Z", "").ok();
       }},
  };
  for (const step& s : steps) {
    ASSERT_TRUE(s.write()) << s.what;
    EXPECT_EQ(readPaths(db, this->ctx, "c", ids), expected(this->ReadBehind("c"))) << "after " << s.what;
  }
}

// A cached table takes a new record's row from the end of the table, and
// searches for its place when it goes farther back: ids that come in any
// order (imports of any id, ids of a clock ahead or behind, the writers of
// one commit taking their ids in another order than they queue in), deletes
// at the end and a table that grows past a split are seen by every read path
// as the database holds them, whether each write is a commit of its own or
// writers share commits.
TYPED_TEST(StoreTest, ReadPathsSeeWritesWhoseIdsComeInAnyOrder) {
  auto& db = *this->db;
  using write = std::function<std::string()>;
  for (bool together : {false, true}) {
    SCOPED_TRACE(together ? "writers at once" : "one write at a time");
    const std::string table = together ? "together" : "alone";
    std::mutex mu;
    std::vector<std::string> ids, created;  // every id written; those made by creates
    int n = 0;
    auto note = [&](const std::string& id, bool create) {
      std::lock_guard<std::mutex> l(mu);
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      if (create) created.push_back(id);
    };
    auto body = [&](const char* k) { return bj::value{{"k", k}, {"n", n++}}; };
    auto creates = [&](int count, const char* k) {
      std::vector<write> out;
      for (int i = 0; i < count; ++i)
        out.push_back([&, v = body(k)]() -> std::string {
          auto id = db.CreateRecord(this->ctx, "p", table, v);
          if (!id.ok()) return "create: " + id.error().Message();
          note(*id, true);
          return "";
        });
      return out;
    };
    auto import = [&](std::string id) -> write {
      return [&, id, text = base::json::Write(body("y"))]() -> std::string {
        if (auto st = db.ImportRecord(table, id, text, "", ""); !st.ok()) return "import " + id + ": " + st.error().Message();
        note(id, false);
        return "";
      };
    };
    auto update = [&](std::string id) -> write {
      return [&, id, v = body("z")]() -> std::string {
        auto st = db.UpdateRecord(this->ctx, "p", table, id, v);
        return st.ok() ? "" : "update " + id + ": " + st.error().Message();
      };
    };
    auto remove = [&](std::string id) -> write {
      return [&, id]() -> std::string {
        auto st = db.DeleteRecord(this->ctx, "p", table, id);
        return st.ok() ? "" : "delete " + id + ": " + st.error().Message();
      };
    };
    // The highest ids made by creates so far.
    auto lastCreated = [&](size_t k) {
      std::vector<std::string> c = created;
      std::sort(c.begin(), c.end());
      return c[c.size() - 1 - k];
    };
    const std::string ahead = "r" + std::string(17, 'f'), behind = "r" + std::string(17, '0');
    struct step {
      const char* what;
      std::function<std::vector<write>()> writes;  // made when the step runs (the ids known by then)
    };
    const std::vector<step> steps = {
        {"creates", [&] { return creates(12, "x"); }},
        {"imports past every id to come (a clock ahead, another writer)",
         [&] { return std::vector<write>{import(ahead), import("s-other")}; }},
        {"creates, before the last rows", [&] { return creates(12, "y"); }},
        {"imports before every id (a clock behind) and between records",
         [&] {
           return std::vector<write>{import(behind), import("a1"), import(created[3] + "-b"),
                                     import(lastCreated(1) + "-b")};
         }},
        {"deletes and an update at the end",
         [&] { return std::vector<write>{remove("s-other"), update(ahead), remove(lastCreated(0)), remove(lastCreated(1))}; }},
        {"creates enough to split the last chunk", [&] { return creates(1100, "z"); }},
        {"past the end again, then creates before it and deletes at the end",
         [&] {
           std::vector<write> w = creates(12, "x");
           w.push_back(import("s-again"));
           w.push_back(remove(lastCreated(0)));
           w.push_back(remove(ahead));
           return w;
         }},
    };
    for (const step& s : steps) {
      SCOPED_TRACE(s.what);
      std::vector<write> writes = s.writes();
      std::vector<std::string> failed;
      if (!together) {
        for (const write& w : writes)
          if (std::string e = w(); !e.empty()) failed.push_back(e);
      } else {
        std::atomic<size_t> next{0};
        std::vector<std::future<std::vector<std::string>>> writers;
        for (int t = 0; t < 8; ++t)
          writers.push_back(std::async(std::launch::async, [&] {
            std::vector<std::string> errs;
            for (size_t i; (i = next.fetch_add(1)) < writes.size();)
              if (std::string e = writes[i](); !e.empty()) errs.push_back(e);
            return errs;
          }));
        for (auto& f : writers) {
          ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a writer hung";
          for (const std::string& e : f.get()) failed.push_back(e);
        }
      }
      EXPECT_THAT(failed, ::testing::IsEmpty());
      ASSERT_EQ(readPaths(db, this->ctx, table, ids), expected(this->ReadBehind(table)));
    }
  }
}

TYPED_TEST(StoreTest, AFailedWriteLeavesTheCacheAsItWas) {
  auto& db = *this->db;
  std::string marker = testing::Unique("refuse");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto id = db.CreateRecord(this->ctx, "p", "f", bj::value{{"k", "x"}, {"n", i}});
    ASSERT_TRUE(id.ok());
    ids.push_back(*id);
  }
  auto before = readPaths(db, this->ctx, "f", ids);
  ASSERT_EQ(this->RefuseBehind(marker), "");

  struct step {
    const char* what;
    std::function<bool()> write;
  };
  const bj::value refused{{"k", "x"}, {"n", 9}, {"m", marker}};
  const std::vector<step> steps = {
      {"create", [&] { return db.CreateRecord(this->ctx, "p", "f", refused).ok(); }},
      {"update", [&] { return db.UpdateRecord(this->ctx, "p", "f", ids[1], refused).ok(); }},
      {"change", [&] {
         return db.ChangeRecord(this->ctx, "p", "f", ids[2],
                                [&](const records::Record&) -> base::Result<bj::value> { return refused; })
             .ok();
       }},
      {"import", [&] { return db.ImportRecord("f", ids[0], base::json::Write(refused), "", "").ok(); }},
      {"update without a JSON form", [&] {
         return db.UpdateRecord(this->ctx, "p", "f", ids[1], bj::value{{"n", std::nan("")}}).ok();
       }},
      {"change that fails", [&] {
         return db.ChangeRecord(this->ctx, "p", "f", ids[1],
                                [](const records::Record&) -> base::Result<bj::value> { return base::Invalid("no"); })
             .ok();
       }},
  };
  for (const step& s : steps) {
    EXPECT_FALSE(s.write()) << s.what;
    EXPECT_EQ(readPaths(db, this->ctx, "f", ids), before) << "after a failed " << s.what;
  }
  EXPECT_EQ(readPaths(db, this->ctx, "f", ids), expected(this->ReadBehind("f")));

  // Writers at the same time share commits; one refused write among them
  // fails alone.
  constexpr int kWriters = 16;
  std::vector<std::future<base::Result<std::string>>> done;
  for (int i = 0; i < kWriters; ++i)
    done.push_back(std::async(std::launch::async, [&, i] {
      bj::value v{{"k", "x"}, {"n", 20 + i}};
      if (i % 4 == 0) v.as_object()["m"] = marker;
      return db.CreateRecord(this->ctx, "p", "f", v);
    }));
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_EQ(done[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a write hung";
    auto r = done[i].get();
    EXPECT_EQ(r.ok(), i % 4 != 0) << i << " " << (r.ok() ? "" : r.error().Message());
    if (r.ok()) ids.push_back(*r);
  }
  EXPECT_EQ(this->ReadBehind("f").size(), 3u + kWriters - kWriters / 4);
  EXPECT_EQ(readPaths(db, this->ctx, "f", ids), expected(this->ReadBehind("f")));
}

// --- writers sharing commits --------------------------------------------------

// Writers that queue while a commit waits for the database are committed
// together in the next one (or in that one, when it had not begun yet); when one of them is refused, that batch is undone
// and each of its writes is tried alone, so only the refused ones fail and
// nothing of the others is lost or doubled.
TYPED_TEST(StoreTest, WritersThatQueueDuringACommitShareTheNextOne) {
  auto& db = *this->db;
  std::string marker = testing::Unique("refuse");
  ASSERT_EQ(this->RefuseBehind(marker), "");
  struct batchCase {
    const char* what;
    std::set<int> refused;  // which of the 7 queued writers are refused
    // The first write's commit, and then the others': fewest and most. The
    // first commit may not have begun its transaction yet when the others
    // queue (it waits for the lock in its first statement); it then takes
    // them in, and a refused one sends each of its writes alone. (While a
    // writer seems to make its row, the first commit waits for it a moment
    // and may take in the writer after it.)
    uint64_t fewest, most;
  };
  const std::vector<batchCase> cases = {
      {"all succeed", {}, 1, 2},
      {"two refused", {1, 5}, 1 + 4, 1 + 5},
      {"all refused", {0, 1, 2, 3, 4, 5, 6}, 1, 1},
  };
  auto cached = db.CreateRecord(this->ctx, "p", "g", bj::value{{"k", "x"}, {"n", 0}});  // the table is cached now
  ASSERT_TRUE(cached.ok());
  std::vector<std::string> ids{*cached};
  auto waitQueued = [&](size_t n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (writeQueue::Waiting(db) < n)
      if (std::chrono::steady_clock::now() > deadline) return false;
    return true;
  };
  // Each case twice: the second time a writer seems to be still making its
  // row, so that a SQLite commit runs each write's statement as it comes
  // (and must undo them all when one is refused).
  struct seemingWriter {
    DB& db;
    const bool on;
    seemingWriter(DB& d, bool o) : db(d), on(o) {
      if (on) writeQueue::Preparing(db, 1);
    }
    ~seemingWriter() {
      if (on) writeQueue::Preparing(db, -1);
    }
  };
  for (size_t run = 0; run < 2 * cases.size(); ++run) {
    const batchCase& c = cases[run % cases.size()];
    const bool gathering = run >= cases.size();
    SCOPED_TRACE(std::string(c.what) + (gathering ? ", while a writer seems to make its row" : ""));
    std::optional<seemingWriter> seeming(std::in_place, db, gathering);
    // Another connection holds the write lock: the first write's commit waits.
    auto lock = this->LockBehind();
    ASSERT_TRUE(lock);
    auto writer = [&](int n, bool refuse) {
      return std::async(std::launch::async, [&, n, refuse] {
        bj::value v{{"k", "x"}, {"n", n}};
        if (refuse) v.as_object()["m"] = marker;
        return db.CreateRecord(this->ctx, "p", "g", v);
      });
    };
    std::vector<std::future<base::Result<std::string>>> done;
    done.push_back(writer(1, false));
    // One at a time, so that they queue in this order.
    bool queued = waitQueued(1);
    // PostgreSQL sends a second commit while the first waits: it is held
    // until all seven have queued, so that they share it.
    const bool pg = std::is_same_v<TypeParam, testing::PostgresBackend>;
    if (pg) {
      queued = queued && testkit::Eventually([&] { return writeQueue::InFlight(db) == 1; });
      writeQueue::Hold(db, true);
    }
    for (size_t i = 0; i < 7; ++i) {
      done.push_back(writer(10 + static_cast<int>(i), c.refused.count(static_cast<int>(i)) > 0));
      queued = queued && waitQueued(i + 2);
    }
    if (pg) writeQueue::Hold(db, false);
    uint64_t before = writeQueue::Commits(db);
    ASSERT_EQ(lock->Release(), "");
    for (size_t i = 0; i < done.size(); ++i) {
      ASSERT_EQ(done[i].wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a write hung";
      auto r = done[i].get();
      bool refused = i > 0 && c.refused.count(static_cast<int>(i) - 1) > 0;
      EXPECT_EQ(r.ok(), !refused) << i;
      if (r.ok()) ids.push_back(*r);
    }
    ASSERT_TRUE(queued) << "the writers did not queue behind the waiting commit";
    const uint64_t commits = writeQueue::Commits(db) - before;
    EXPECT_GE(commits, c.fewest);
    EXPECT_LE(commits, c.most);
    seeming.reset();
    EXPECT_EQ(readPaths(db, this->ctx, "g", ids), expected(this->ReadBehind("g")));
  }
}

// Writers and readers at once, with a deadline on every wait: each write is
// seen by every read that starts after it was acknowledged, every list read
// meanwhile is in id order, and in the end the cache agrees with the database.
TYPED_TEST(StoreTest, ConcurrentWritersAndReadersSeeEveryAcknowledgedWrite) {
  auto& db = *this->db;
  constexpr int kWriters = 8, kEach = 40;
  std::mutex mu;
  std::set<std::string> kept;  // acknowledged and never deleted
  std::atomic<bool> writing{true};
  auto writer = [&](int t) -> std::string {
    for (int i = 0; i < kEach; ++i) {
      int n = t * 1000 + i;
      auto id = db.CreateRecord(this->ctx, "p", "cc", bj::value{{"k", "x"}, {"n", n}});
      if (!id.ok()) return "create: " + id.error().Message();
      // Commits that hold writes of two tables, beside readers that load tables.
      if (!db.CreateRecord(this->ctx, "p", "dd", bj::value{{"n", n}}).ok()) return "create in dd";
      auto got = db.GetRecord(this->ctx, "p", "cc", *id);
      if (!got.ok() || got->id != *id || bodyOf(*got) != bj::value{{"k", "x"}, {"n", n}}) return "create not seen";
      if (i % 3 == 0) {
        if (!db.UpdateRecord(this->ctx, "p", "cc", *id, bj::value{{"k", "x"}, {"n", n + 100000}}).ok()) return "update";
        got = db.GetRecord(this->ctx, "p", "cc", *id);
        if (!got.ok() || bodyOf(*got) != bj::value{{"k", "x"}, {"n", n + 100000}}) return "update not seen";
      }
      if (i % 5 == 0) {
        if (!db.DeleteRecord(this->ctx, "p", "cc", *id).ok()) return "delete";
        got = db.GetRecord(this->ctx, "p", "cc", *id);
        if (!got.ok() || !got->id.empty()) return "delete not seen";
        continue;
      }
      std::lock_guard<std::mutex> l(mu);
      kept.insert(*id);
    }
    return "";
  };
  auto reader = [&]() -> std::string {
    while (writing.load()) {
      std::set<std::string> before;
      {
        std::lock_guard<std::mutex> l(mu);
        before = kept;
      }
      auto list = db.ListRecords(this->ctx, "p", "cc", {});
      if (!list.ok()) return "list: " + list.error().Message();
      std::set<std::string> seen;
      for (size_t i = 0; i < list->size(); ++i) {
        if (i > 0 && !((*list)[i - 1].id < (*list)[i].id)) return "list out of order";
        seen.insert((*list)[i].id);
      }
      for (const std::string& id : before)
        if (!seen.count(id)) return "an acknowledged write is missing from a later list: " + id;
    }
    return "";
  };
  // Reads tables not cached yet, each loaded from the database.
  auto loader = [&]() -> std::string {
    for (int n = 0; writing.load() && n < 2000; ++n)
      if (!db.GetRecord(this->ctx, "p", "fresh" + std::to_string(n), "x").ok()) return "get from a new table";
    return "";
  };
  std::vector<std::future<std::string>> writers, readers;
  for (int t = 0; t < kWriters; ++t) writers.push_back(std::async(std::launch::async, writer, t));
  for (int t = 0; t < 2; ++t) readers.push_back(std::async(std::launch::async, reader));
  readers.push_back(std::async(std::launch::async, loader));
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "a writer hung";
    EXPECT_EQ(w.get(), "");
  }
  writing = false;
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a reader hung";
    EXPECT_EQ(r.get(), "");
  }
  auto stored = this->ReadBehind("cc");
  EXPECT_EQ(stored.size(), kept.size());
  std::vector<std::string> ids(kept.begin(), kept.end());
  EXPECT_EQ(readPaths(db, this->ctx, "cc", ids), expected(stored));
}

// --- two commits in flight (PostgreSQL) -----------------------------------------

// PostgreSQL sends a second commit while the first is on the server. Here the
// first waits there for a row lock taken behind the store's back (its update
// of that row cannot go on), and the queue's hold makes up each commit.
class TwoCommits : public testing::BackendTest<testing::PostgresBackend> {
 protected:
  using Write = std::function<std::string()>;  // "" or the write's error

  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    MakeLocked();
  }
  // Creates the record whose row a commit is made to wait for.
  void MakeLocked() {
    writeQueue::SetFlights(*db, 2);  // whatever the server syncs
    auto id = db->CreateRecord(ctx, "p", "t", bj::value{{"k", "x"}, {"n", 1}});
    ASSERT_TRUE(id.ok());
    locked = *id;
    std::lock_guard<std::mutex> l(mu);
    ids = {locked};
  }
  void TearDown() override {
    if (db) writeQueue::Hold(*db, false);
    UnlockRow();
    for (auto& f : running)
      if (f.valid()) (void)f.wait_for(std::chrono::seconds(60));
    BackendTest::TearDown();
  }

  std::string LockRow() {
    row = std::make_unique<testing::PgSession>(testing::PgAddress());
    std::string out = row->Exec("BEGIN");
    if (!out.empty()) return out;
    out = row->Exec("SELECT id FROM pelmar_records WHERE project = $1 AND tbl = 't' AND id = $2 FOR UPDATE",
                    {opened.project, locked});
    return out == locked ? "" : "ERROR: the row was not locked: " + out;
  }
  void UnlockRow() {
    if (row) (void)row->Exec("ROLLBACK");
    row.reset();
  }

  // Sends the writes as one commit: they queue while the queue is held (with
  // `flights` commits allowed at once), then it lets them go. Returns once
  // the commit has taken all but `left` of them, their outcomes to come.
  std::vector<std::future<std::string>*> Send(const std::vector<Write>& writes, int flights, size_t left = 0) {
    const size_t before = writeQueue::Waiting(*db);
    writeQueue::SetFlights(*db, flights);
    writeQueue::Hold(*db, true);
    std::vector<std::future<std::string>*> out;
    for (const Write& w : writes) {
      running.push_back(std::async(std::launch::async, w));
      out.push_back(&running.back());
    }
    EXPECT_TRUE(testkit::Eventually([&] { return writeQueue::Waiting(*db) == before + writes.size(); }))
        << "the writes did not queue";
    writeQueue::Hold(*db, false);
    EXPECT_TRUE(testkit::Eventually([&] { return writeQueue::Queued(*db) == left; }))
        << "queued: " << writeQueue::Queued(*db) << ", expected " << left;
    writeQueue::SetFlights(*db, 2);
    return out;
  }

  Write Create(int n, const std::string& mark = "") {
    return [this, n, mark]() -> std::string {
      bj::value v{{"k", "x"}, {"n", n}};
      if (!mark.empty()) v.as_object()["m"] = mark;
      auto id = db->CreateRecord(ctx, "p", "t", v);
      if (!id.ok()) return id.error().Message();
      std::lock_guard<std::mutex> l(mu);
      ids.push_back(*id);
      return "";
    };
  }
  Write Update(const std::string& id, int n) {
    return [this, id, n] {
      auto st = db->UpdateRecord(ctx, "p", "t", id, bj::value{{"k", "x"}, {"n", n}});
      return st.ok() ? std::string() : st.error().Message();
    };
  }

  static std::string Outcome(std::future<std::string>* f) {
    if (f->wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "hung";
    return f->get();
  }
  // Whether what every read path shows is what the database has committed.
  bool CacheAgrees() {
    std::lock_guard<std::mutex> l(mu);
    return readPaths(*db, ctx, "t", ids) == expected(ReadBehind("t"));
  }
  int BodyN(const std::string& id) {
    auto r = db->GetRecord(ctx, "p", "t", id);
    if (!r.ok() || r->id.empty()) return -1;
    return bodyOf(*r).at("n").to_number<int>();
  }

  std::string locked;  // the record whose row the first commit waits for
  std::unique_ptr<testing::PgSession> row;
  std::mutex mu;
  std::vector<std::string> ids;  // guarded by mu
  std::deque<std::future<std::string>> running;
};

// The second commit is committed, acknowledged and seen while the first still
// waits; the first's write is seen only after its own commit.
TEST_F(TwoCommits, TheSecondIsAcknowledgedAndSeenWhileTheFirstWaits) {
  ASSERT_EQ(LockRow(), "");
  const uint64_t before = writeQueue::Commits(*db);
  auto first = Send({Update(locked, 2)}, 1);
  auto imported = [this] { return db->ImportRecord("t", "r-imported", R"({"k":"x","n":12})", "", "").ok() ? "" : "import"; };
  {
    std::lock_guard<std::mutex> l(mu);
    ids.push_back("r-imported");
  }
  auto second = Send({Create(10), Create(11), imported}, 2);
  for (auto* f : second) EXPECT_EQ(Outcome(f), "");
  EXPECT_EQ(first[0]->wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_EQ(writeQueue::InFlight(*db), 1u);
  EXPECT_EQ(BodyN(locked), 1) << "a write was seen before its commit";
  EXPECT_EQ(BodyN("r-imported"), 12);
  EXPECT_TRUE(CacheAgrees());

  UnlockRow();
  EXPECT_EQ(Outcome(first[0]), "");
  EXPECT_EQ(BodyN(locked), 2);
  EXPECT_TRUE(CacheAgrees());
  EXPECT_EQ(writeQueue::Commits(*db) - before, 2u);
}

// A failed commit is undone and each of its writes tried alone, whichever of
// the two it is; the other commit is neither held up nor undone.
TEST_F(TwoCommits, AFailedCommitRetriesItsWritesAloneBesideTheOther) {
  const std::string marker = testing::Unique("refuse");
  ASSERT_EQ(RefuseBehind(marker), "");
  struct failCase {
    const char* what;
    bool firstRefuses, secondRefuses;
    uint64_t commits;  // the first's and the second's, retries alone included
  };
  const std::vector<failCase> cases = {
      {"the second fails", false, true, 1 + 2},
      {"the first fails", true, false, 1 + 1},
      {"both fail", true, true, 1 + 2},
  };
  int n = 100;
  for (const failCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(LockRow(), "");
    const uint64_t before = writeQueue::Commits(*db);
    std::vector<Write> a = {Update(locked, ++n)};
    if (c.firstRefuses) a.push_back(Create(++n, marker));
    const int updated = n - (c.firstRefuses ? 1 : 0);
    std::vector<Write> b = {Create(++n), Create(++n)};
    if (c.secondRefuses) b.insert(b.begin() + 1, Create(++n, marker));
    auto first = Send(a, 1);
    auto second = Send(b, 2);
    // The second is done (retried alone when refused) while the first waits.
    for (size_t i = 0; i < second.size(); ++i)
      EXPECT_EQ(Outcome(second[i]) == "", !(c.secondRefuses && i == 1)) << "second, write " << i;
    EXPECT_EQ(writeQueue::InFlight(*db), a.size());
    EXPECT_TRUE(CacheAgrees());

    UnlockRow();
    for (size_t i = 0; i < first.size(); ++i)
      EXPECT_EQ(Outcome(first[i]) == "", i == 0) << "first, write " << i;
    EXPECT_EQ(BodyN(locked), updated);
    EXPECT_TRUE(CacheAgrees());
    EXPECT_EQ(writeQueue::Commits(*db) - before, c.commits);
  }
}

// A write of a record that the commit in flight creates waits for that commit
// and then finds the record; the writes behind it that do not depend on it go
// in the second commit.
TEST_F(TwoCommits, AWriteOfARecordInTheOtherCommitWaitsForIt) {
  struct behindCase {
    const char* what;
    std::function<Write(const std::string& id)> write;  // of the imported record, making its n 31
  };
  const std::vector<behindCase> cases = {
      {"update", [this](const std::string& id) { return Update(id, 31); }},
      {"change", [this](const std::string& id) -> Write {
         return [this, id] {
           auto r = db->ChangeRecord(ctx, "p", "t", id, [](const records::Record& rec) -> base::Result<bj::value> {
             bj::value v = bj::parse(rec.body);
             v.as_object()["n"] = v.at("n").to_number<int>() + 1;
             return v;
           });
           return r.ok() ? std::string() : r.error().Message();
         };
       }},
  };
  for (const behindCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = testing::Unique("r-new");
    {
      std::lock_guard<std::mutex> l(mu);
      ids.push_back(id);
    }
    ASSERT_EQ(LockRow(), "");
    Write import = [this, id] { return db->ImportRecord("t", id, R"({"k":"x","n":30})", "", "").ok() ? "" : "import"; };
    auto first = Send({Update(locked, 2), import}, 1);
    // The write of the new record stays queued; the create goes.
    auto second = Send({c.write(id), Create(32)}, 2, 1);
    EXPECT_EQ(Outcome(second[1]), "");
    EXPECT_EQ(second[0]->wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    EXPECT_EQ(writeQueue::InFlight(*db), 2u);
    EXPECT_EQ(writeQueue::Queued(*db), 1u);
    EXPECT_EQ(BodyN(id), -1) << "the import was seen before its commit";

    UnlockRow();
    for (auto* f : first) EXPECT_EQ(Outcome(f), "");
    EXPECT_EQ(Outcome(second[0]), "");
    EXPECT_EQ(BodyN(id), 31);
    EXPECT_TRUE(CacheAgrees());
  }
}

// A writer waiting awake for the commit in flight whose wait ends with no
// word just as the commit's leader leaves and tells it to lead the next one
// leads it, instead of waiting for a word already given. The leader may
// instead take the write into a round of its own, when its commit was short:
// then it is tried again, on a new store (whose commits so far were short, so
// that the writer behind waits awake).
TEST_F(TwoCommits, AWriterToldToLeadAsItsAwakeWaitEndsLeads) {
  struct pause {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false, go = false;
  };
  bool handedOver = false;
  for (int attempt = 0; attempt < 5 && !handedOver; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    if (attempt > 0) {
      auto r = testing::PostgresBackend::Make();
      ASSERT_TRUE(r.ok()) << r.error().Message();
      opened = *r;
      db = opened.db;
      ASSERT_NO_FATAL_FAILURE(MakeLocked());
    }
    ASSERT_EQ(LockRow(), "");
    const uint64_t before = writeQueue::Commits(*db);
    auto first = Send({Update(locked, 2)}, 1);
    writeQueue::SetFlights(*db, 1);  // the writer behind waits for the leader's place
    auto p = std::make_shared<pause>();
    writeQueue::OnAwakeWaitEnd(*db, [p] {
      std::unique_lock<std::mutex> l(p->m);
      p->ended = true;
      p->cv.notify_all();
      p->cv.wait_for(l, std::chrono::seconds(60), [&] { return p->go; });
    });
    running.push_back(std::async(std::launch::async, Create(3)));
    std::future<std::string>* behind = &running.back();
    bool ended;
    {
      std::unique_lock<std::mutex> l(p->m);
      ended = p->cv.wait_for(l, std::chrono::seconds(10), [&] { return p->ended; });
    }
    // The leader commits and, its time up, leaves the write behind it to
    // that writer, telling it to lead.
    UnlockRow();
    EXPECT_EQ(Outcome(first[0]), "");
    handedOver = ended && writeQueue::Queued(*db) == 1;
    {
      std::lock_guard<std::mutex> l(p->m);
      p->go = true;
      p->cv.notify_all();
    }
    const bool led = behind->wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(led) << "the writer told to lead waits on";
    if (!led) (void)Create(4)();  // leads, and takes the write behind along
    EXPECT_EQ(Outcome(behind), "");
    writeQueue::OnAwakeWaitEnd(*db, nullptr);
    EXPECT_EQ(BodyN(locked), 2);
    EXPECT_TRUE(CacheAgrees());
    if (handedOver) {
      EXPECT_EQ(writeQueue::Commits(*db) - before, 2u);
    }
  }
  EXPECT_TRUE(handedOver) << "the leader took the write behind it in every try";
}

// --- SQLite files ------------------------------------------------------------

TEST(SQLiteStore, OpenSharesStoresUntilClose) {
  std::string path = testing::TempRoot() + "/" + testing::Unique("workspaces/p") + "/data.db";
  auto a = Open(path);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  auto b = Open(path);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->get(), b->get());
  auto ctx = base::Context::Background();
  auto id = (*a)->CreateRecord(ctx, "", "t", J(R"({"x":1})"));
  ASSERT_TRUE(id.ok());

  EXPECT_TRUE(Close(path).ok());
  EXPECT_TRUE(Close(path).ok());  // nothing open: no error
  // The store handed out earlier is closed for good.
  auto late = (*a)->CreateRecord(ctx, "", "t2", J("{}"));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Message(), "sql: database is closed");

  // A new store of the same file reads what was written.
  auto c = Open(path);
  ASSERT_TRUE(c.ok());
  EXPECT_NE(a->get(), c->get());
  auto got = (*c)->GetRecord(ctx, "", "t", *id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->body, R"({"x":1})");
  EXPECT_TRUE(Close(path).ok());
}

TEST(SQLiteStore, AFileOpenInAnotherProcessIsRefused) {
  std::string path = testing::TempRoot() + "/" + testing::Unique("workspaces/p") + "/data.db";
  auto a = Open(path);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  // The open store holds the file: another process's lock attempt fails.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ASSERT_TRUE(Close(path).ok());

  // While another process holds it, opening is refused with a clear error.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto refused = Open(path);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(base::Is(refused.error(), base::Kind::kRefused));
  EXPECT_THAT(refused.error().Message(), ::testing::AnyOf(::testing::HasSubstr("already open in another Pelmar process"),
                                                          ::testing::HasSubstr("已被另一个 Pelmar 进程打开")));
  ::close(fd);
  // Once it let go, the file opens and keeps what was written.
  auto b = Open(path);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_TRUE(Close(path).ok());
}

TEST(SQLiteStore, TheLogIsCopiedIntoTheFileWhileWritesGoOn) {
  // A new file, so that the log holds everything written.
  std::string path = testing::TempRoot() + "/" + testing::Unique("workspaces/p") + "/data.db";
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto ctx = base::Context::Background();
  // About 3 MB of records: several times the log size at which a copy is due,
  // and far below the one at which a commit makes the copy itself.
  bj::value body = bj::object{{"text", std::string(3000, 'x')}};
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE((*db)->CreateRecord(ctx, "", "t", body).ok());
  // The copy runs beside the writes: the database file itself takes the records.
  auto fileSize = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : n;
  };
  EXPECT_TRUE(testkit::Eventually([&] { return fileSize() >= 2'000'000; }, std::chrono::seconds(20)))
      << "the database file holds " << fileSize() << " bytes";
  EXPECT_TRUE(Close(path).ok());
}

// A commit whose log cannot be written (here: files may grow no further
// than the log is) fails, alone or with others, and nothing of it shows;
// once the log can grow again, the same writes go through.
TEST(SQLiteStore, AWriteWhoseLogCannotBeWrittenFailsAndShowsNothing) {
  std::string path = testing::TempRoot() + "/" + testing::Unique("workspaces/p") + "/data.db";
  auto db = Open(path);
  ASSERT_TRUE(db.ok()) << db.error().Message();
  auto ctx = base::Context::Background();
  auto first = (*db)->CreateRecord(ctx, "", "t", J(R"({"n":1})"));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // A record far larger than the log so far.
  const bj::value big = bj::object{{"text", std::string(300000, 'x')}};
  auto createBig = [&](int writers) {
    std::vector<std::future<bool>> done;
    for (int i = 0; i < writers; ++i)
      done.push_back(std::async(std::launch::async, [&] { return (*db)->CreateRecord(ctx, "", "t", big).ok(); }));
    int ok = 0;
    for (auto& d : done) ok += d.get() ? 1 : 0;
    return ok;
  };
  {
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    struct rlimit small = was;
    small.rlim_cur = std::filesystem::file_size(path + "-wal");
    auto signalWas = std::signal(SIGXFSZ, SIG_IGN);  // (the write fails instead)
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int aloneOK = createBig(1), togetherOK = createBig(4);
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, signalWas);
    EXPECT_EQ(aloneOK, 0);
    EXPECT_EQ(togetherOK, 0);
  }
  auto list = (*db)->Dump("t");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(testing::SQLiteBackend::ReadBehind({*db, path, ""}, "t").size(), 1u);

  EXPECT_EQ(createBig(4), 4);
  list = (*db)->Dump("t");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 5u);
  EXPECT_EQ(testing::SQLiteBackend::ReadBehind({*db, path, ""}, "t").size(), 5u);
  EXPECT_TRUE(Close(path).ok());
}

// Rows of a query on a plain connection, each value as text.
using Rows = std::vector<std::vector<std::string>>;
Rows rowsOf(sqlite3* db, const std::string& sql, const std::vector<std::string>& args = {}) {
  Rows rows;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return {{"ERROR", sqlite3_errmsg(db)}};
  for (size_t i = 0; i < args.size(); ++i)
    sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int c = 0; c < sqlite3_column_count(st); ++c) {
      const unsigned char* t = sqlite3_column_text(st, c);
      row.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) rows = {{"ERROR", sqlite3_errmsg(db)}};
  sqlite3_finalize(st);
  return rows;
}

// The store's connection and another one on the same file (as the sqlite3
// program would be, in another process) each read at once what the other
// has committed, and a fresh connection finds the file sound, whatever the
// store's connection did before: a commit, or a transaction undone, small
// or larger than its page cache (SQLite then writes pages to the log before
// the transaction ends, and they are not to be written after it).
TEST(SQLiteStore, AnotherConnectionReadsEachCommitOfTheStoresAndTheStoreItsCommits) {
  struct Case {
    const char* name;
    size_t bytes;  // of the store's first write
    bool keep;
  };
  const Case cases[] = {
      {"a small commit", 1000, true},
      {"a commit larger than the page cache", 4'000'000, true},
      {"a small transaction undone", 1000, false},
      {"a transaction larger than the page cache undone", 4'000'000, false},
  };
  const std::string insert = "INSERT INTO t VALUES (?1, ?2)";
  // Each key's text, by its length and the letter that makes it up.
  const std::string read = "SELECT k, length(v), length(replace(v, substr(v, 1, 1), '')), substr(v, 1, 1) FROM t ORDER BY k";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = testing::TempRoot() + "/" + testing::Unique("conn");
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/data.db";
    auto conn = openSQLite(path);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)", {}).ok());
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    // The log copied into the file, as the store's checkpoints leave it: the
    // store's next write starts it over.
    ASSERT_EQ(rowsOf(other, "SELECT count(*) FROM t"), Rows{{"0"}});
    int logged = -1, copied = -2;
    ASSERT_EQ(sqlite3_wal_checkpoint_v2(other, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logged, &copied), SQLITE_OK);
    ASSERT_GT(logged, 0);
    ASSERT_EQ(logged, copied);

    ASSERT_TRUE((*conn)->Begin().ok());
    ASSERT_TRUE((*conn)->Step({&insert, {"1", std::string(c.bytes, 'a')}}).ok());
    ASSERT_TRUE((*conn)->End(c.keep).ok());
    Rows want;
    if (c.keep) want.push_back({"1", std::to_string(c.bytes), "0", "a"});
    EXPECT_EQ(rowsOf(other, read), want);

    // The other connection commits over the log's first megabytes (short of
    // the size at which it would copy the log into the file itself).
    EXPECT_EQ(rowsOf(other, insert, {"2", std::string(3'000'000, 'b')}), Rows{});
    want.push_back({"2", "3000000", "0", "b"});
    auto seen = (*conn)->Query(read, {});
    ASSERT_TRUE(seen.ok()) << seen.error().Message();
    EXPECT_EQ(*seen, want);

    bool unsure = false;
    ASSERT_TRUE((*conn)->Transact({{&insert, {"3", std::string(1000, 'c')}}}, unsure, {}).ok());
    want.push_back({"3", "1000", "0", "c"});
    EXPECT_EQ(rowsOf(other, read), want);
    sqlite3_close(other);

    sqlite3* fresh = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &fresh, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(rowsOf(fresh, "PRAGMA integrity_check"), Rows{{"ok"}});
    EXPECT_EQ(rowsOf(fresh, read), want);
    sqlite3_close(fresh);
    EXPECT_TRUE((*conn)->Close().ok());
  }
}

TEST(SQLiteStore, OpenFailsOnAFileThatIsNotADatabase) {
  std::string dir = testing::TempRoot() + "/" + testing::Unique("bad");
  std::filesystem::create_directories(dir);
  std::string path = dir + "/data.db";
  {
    std::ofstream f(path);
    f << std::string(4096, 'x');
  }
  auto db = Open(path);
  EXPECT_FALSE(db.ok());
  // A folder where the file should be.
  std::filesystem::create_directories(dir + "/folder.db");
  EXPECT_FALSE(Open(dir + "/folder.db").ok());
}

TEST(Ids, StrictlyIncreasingAcrossThreadsAndWithinAMicrosecond) {
  constexpr int kThreads = 4, kEach = 5000;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(newID());
    });
  for (auto& t : ts) t.join();
  std::set<std::string> all, random;
  for (const auto& v : ids) {
    for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1].substr(0, 14), v[i].substr(0, 14));
    all.insert(v.begin(), v.end());
    for (const auto& id : v) random.insert(id.substr(14));
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  // The two random bytes change from id to id: 20,000 draws of 65,536
  // values give about 17,000 different ones.
  EXPECT_GT(random.size(), 12000u);
}

TEST(Times, UTCWithTrailingFractionZerosDropped) {
  for (int i = 0; i < 100; ++i) {
    std::string t = now();
    ASSERT_TRUE(isStoredTime(t)) << t;
  }
}

}  // namespace
}  // namespace pelmar::localdb
