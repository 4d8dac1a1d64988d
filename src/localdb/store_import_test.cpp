// Copying and importing records, bodies as the database holds them, keys
// and ids as values, and table ids, on both backends.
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
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <boost/json/parse.hpp>

#include "base/format.h"
#include "base/json.h"
#include "localdb/internal.h"
#include "localdb/store_fixture.h"
#include "localdb/test_backends.h"
#include "testkit/wait.h"

namespace pelmar::localdb {
namespace {

using testing::BackendNames;
using testing::Backends;
using testing::bodyOf;
using testing::isStoredTime;
using testing::J;
using testing::StoreTest;
namespace bj = boost::json;

TYPED_TEST_SUITE(StoreTest, Backends, BackendNames);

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
// Imports of many records whose statements, parts or texts need care: of
// records with one id the last stays (within a statement, across statements
// and across the parts PostgreSQL commits one by one); counts that are no
// power of two; a record larger than a statement takes; texts with
// characters that a statement, a COPY line or JSON would need escaped.
TYPED_TEST(StoreTest, ImportRecordsOfManyKeepTheLastOfEachIdAndEveryByte) {
  auto& db = *this->db;
  auto numbered = [](size_t n, const char* prefix) {
    std::vector<records::Record> out;
    for (size_t i = 0; i < n; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "%s%05zu", prefix, i);
      out.push_back({id, "{\"n\":" + std::to_string(i) + "}", "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z"});
    }
    return out;
  };
  auto again = [](records::Record r, int n) {
    r.body = "{\"n\":" + std::to_string(n) + ",\"again\":true}";
    r.created_at = "2024-0" + std::to_string(n % 9 + 1) + "-01T00:00:00Z";
    r.updated_at = "2024-0" + std::to_string(n % 9 + 1) + "-02T00:00:00Z";
    return r;
  };
  const std::string tricky = "tab\there, line\nbreak, cr\r, back\\slash, \\N, \\., quote\" ' , comma, $1, é 漢 🙂";
  struct importCase {
    const char* what;
    std::vector<records::Record> records;
  };
  std::vector<importCase> cases;
  cases.push_back({"one id three times among others", numbered(3, "r")});
  cases.back().records.insert(cases.back().records.begin() + 1, again(cases.back().records[0], 1));
  cases.back().records.push_back(again(cases.back().records[0], 2));
  cases.push_back({"over a statement's records, a count no power of two", numbered(1500, "s")});
  cases.back().records.push_back(again(cases.back().records[1023], 3));
  cases.back().records.push_back(again(cases.back().records[1024], 4));
  cases.push_back({"over a part's records", numbered(10001, "p")});
  cases.back().records.push_back(again(cases.back().records[0], 5));
  cases.back().records.push_back(again(cases.back().records[9999], 6));
  cases.push_back({"a record larger than a statement takes", numbered(4, "b")});
  cases.back().records[1].body = "{\"n\":1,\"big\":\"" + std::string(5 << 20, 'x') + "\"}";
  cases.back().records.push_back(again(cases.back().records[1], 7));
  cases.back().records.push_back(again(cases.back().records[2], 8));
  cases.push_back({"texts that need escaping", {}});
  for (const std::string& id : {tricky, std::string("a\tb"), std::string("a\\b"), std::string("a\nb")})
    cases.back().records.push_back(
        {id, base::json::Write(bj::value{{"n", 1}, {"s", tricky}, {tricky, id}}), "2020-01-01T00:00:00Z", ""});

  for (const importCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string table = std::string("many ") + c.what;
    std::map<std::string, records::Record> want;
    for (const records::Record& r : c.records) want[r.id] = r;
    ASSERT_TRUE(db.ImportRecords(table, c.records).ok());
    auto dump = db.Dump(table);
    ASSERT_TRUE(dump.ok());
    ASSERT_EQ(dump->size(), want.size());
    testing::Stored stored = this->ReadBehind(table);
    ASSERT_EQ(stored.size(), want.size());
    auto w = want.begin();
    for (size_t i = 0; i < dump->size(); ++i, ++w) {
      const records::Record& got = (*dump)[i];
      ASSERT_EQ(got.id, w->first);
      EXPECT_EQ(bodyOf(got), bj::parse(w->second.body)) << got.id;
      EXPECT_EQ(got.created_at, w->second.created_at) << got.id;
      EXPECT_EQ(got.updated_at, w->second.updated_at.empty() ? w->second.created_at : w->second.updated_at);
      EXPECT_EQ(stored[i].first, w->first);
      EXPECT_EQ(bj::parse(stored[i].second), bj::parse(w->second.body)) << got.id;
    }
  }
}

// A record the database refuses fails the import and leaves nothing of the
// transaction it was in: all of the call on SQLite, its part of up to
// 10,000 on PostgreSQL (the parts before stay). A record it replaced keeps
// its old body; the cache shows what the database holds.
TYPED_TEST(StoreTest, ARefusedRecordLeavesNothingOfItsTransaction) {
  auto& db = *this->db;
  constexpr bool pg = std::is_same_v<TypeParam, testing::PostgresBackend>;
  ASSERT_EQ(this->RefuseBehind("refused-here"), "");
  ASSERT_TRUE(db.ImportRecord("t", "r10005", R"({"n":"old"})", "", "").ok());
  std::vector<records::Record> in;
  for (int i = 0; i < 10010; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%05d", i);
    in.push_back({id, i == 10007 ? R"({"x":"refused-here"})" : "{\"n\":" + std::to_string(i) + "}", "", ""});
  }
  for (size_t refusedAt : {size_t(5), size_t(10007)}) {
    SCOPED_TRACE(refusedAt);
    std::vector<records::Record> call = in;
    if (refusedAt == 5) std::swap(call[5].body, call[10007].body);
    EXPECT_FALSE(db.ImportRecords("t", call).ok());
    testing::Stored stored = this->ReadBehind("t");
    const size_t kept = pg && refusedAt >= 10000 ? 10000 : 0;
    ASSERT_EQ(stored.size(), kept + 1);
    EXPECT_EQ(stored.back().first, "r10005");
    EXPECT_EQ(bj::parse(stored.back().second), J(R"({"n":"old"})"));
    auto dump = db.Dump("t");
    ASSERT_TRUE(dump.ok());
    ASSERT_EQ(dump->size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i) {
      EXPECT_EQ((*dump)[i].id, stored[i].first);
      EXPECT_EQ(bodyOf((*dump)[i]), bj::parse(stored[i].second));
    }
  }
}

TYPED_TEST(StoreTest, BodiesAreAnsweredAsTheDatabaseHoldsThem) {
  auto& db = *this->db;
  // Each byte that a writer escapes or checks, alone in a string, as a value
  // and as keys at every depth.
  const std::vector<std::string> strings = {"plain",
                                            "",
                                            "a/b",
                                            "q\"",
                                            "b\\s",
                                            "<",
                                            ">",
                                            "&",
                                            "n\nl",
                                            "t\t",
                                            "\x01",
                                            "\x1f",
                                            "\x7f",
                                            "\xc3\xa9",
                                            "\xe2\x80\xa8",
                                            "\xe2\x80\xa9",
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
  for (const char* n :
       {"-0", "0.000001", "9.99e-7", "-0.000001", "0.30000000000000004", "0.1", "-2.5", "4503599627370495.5",
        "9007199254740993", "1e21", "1.5e+300", "123.456", "1.0", "1.50", "-1E-7", "100", "5e-324"})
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
  std::map<std::string, std::vector<std::string>> idsOf;    // string value -> ids
  std::vector<std::pair<std::string, std::string>> bySort;  // (value, id) of the string values
  std::map<std::string, std::pair<double, double>> want;    // string value -> count, sum of n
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

}  // namespace
}  // namespace pelmar::localdb
