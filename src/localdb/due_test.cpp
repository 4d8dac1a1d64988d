// The due query in the database, on both backends: the same records in the
// same order as the cached query gives them, the field's index made once
// and kept current by the database, and field names that would change the
// statements refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "localdb/store_fixture.h"
#include "localdb/test_backends.h"

namespace pelmar::localdb {
namespace {

using testing::BackendNames;
using testing::Backends;
using testing::J;
using testing::StoreTest;
namespace bj = boost::json;

// A record body as a value, and as text with its keys in order (PostgreSQL
// gives its own spelling of a body it read).
bj::value V(const std::string& text) { return J(text.c_str()); }
std::string sorted(const bj::value& v) {
  base::json::WriteOptions o;
  o.sort_keys = true;
  return base::json::Write(v, o);
}

template <typename B>
class Due : public StoreTest<B> {
 protected:
  // The due indexes the database holds, by name, joined with commas.
  std::string indexes() {
    if (!this->opened.project.empty()) {
      testkit::PgSession s(testkit::PgAddress());
      return s.Exec(
          "SELECT coalesce(string_agg(indexname, ',' ORDER BY indexname), '') FROM pg_indexes WHERE tablename = "
          "'pelmar_records' AND indexname LIKE 'pelmar_due_%'");
    }
    sqlite3* db = nullptr;
    if (sqlite3_open(this->opened.path.c_str(), &db) != SQLITE_OK) return "ERROR: open";
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'records_due_%' ORDER BY name", -1, &st,
        nullptr);
    std::string out;
    while (sqlite3_step(st) == SQLITE_ROW)
      out += (out.empty() ? "" : ",") + std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  std::vector<std::string> bodies(const base::Result<Page>& page) {
    std::vector<std::string> out;
    if (!page.ok()) return {"ERROR: " + page.error().Message()};
    for (const auto& r : page->records) out.push_back(sorted(V(r.body)));
    return out;
  }
  // What the cached query gives for the same question, less the members
  // that are neither numbers nor texts, and the empty texts.
  std::vector<std::string> cached(const std::string& table, const std::string& field, records::RecordQuery q) {
    q.order_by = "body." + field + " asc";
    if (q.limit <= 0) q.limit = 1000;
    q.skip_total = true;
    auto page = this->db->QueryRecords(this->ctx, "p", table, q);
    std::vector<std::string> out;
    if (!page.ok()) return {"ERROR: " + page.error().Message()};
    for (const auto& r : page->records) {
      const bj::value b = V(r.body);
      const bj::value* v = b.is_object() ? b.as_object().if_contains(field) : nullptr;
      if (v && (v->is_number() || (v->is_string() && !v->get_string().empty()))) out.push_back(sorted(b));
    }
    return out;
  }
};
TYPED_TEST_SUITE(Due, Backends, BackendNames);

TYPED_TEST(Due, TheCachedOrderFromTheDatabase) {
  auto& db = *this->db;
  // Numbers (equal ones among them), texts, and members of other kinds.
  const char* rows[] = {
      R"({"at":10,"k":"a"})",
      R"({"at":2.5,"k":"b"})",
      R"({"at":10,"k":"c"})",
      R"({"at":"2026-03-05 09:00","k":"a"})",
      R"({"at":"2026-03-05T01:00:00Z","k":"b"})",
      R"({"at":"b","k":"a"})",
      R"({"at":true,"k":"a"})",
      R"({"at":{"x":1},"k":"a"})",
      R"({"at":null,"k":"a"})",
      R"({"k":"a"})",
      R"({"at":-3,"k":"a"})",
      R"({"at":"","k":"b"})",
  };
  for (const char* r : rows) ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "reminders", J(r)).ok());
  ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "other", J(R"({"at":1})")).ok());

  struct Case {
    std::string name;
    records::RecordQuery q;
  } cases[] = {{"all", {}}, {"where", {}}, {"filter", {}}, {"limit", {}}};
  cases[1].q.where["k"] = bj::value("a");
  cases[2].q.filter = records::RecordFilter{{{"at", "neq", bj::value("")}}};
  cases[3].q.limit = 3;
  for (Case& c : cases) {
    auto got = db.EarliestRecords("reminders", "at", c.q);
    std::vector<std::string> want = this->cached("reminders", "at", c.q);
    if (c.q.limit > 0 && want.size() > static_cast<size_t>(c.q.limit)) want.resize(static_cast<size_t>(c.q.limit));
    EXPECT_EQ(this->bodies(got), want) << c.name;
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->total, -1) << c.name;
  }
  // The first of them, spelled out.
  auto all = db.EarliestRecords("reminders", "at", {});
  ASSERT_TRUE(all.ok());
  ASSERT_GE(all->records.size(), 4u);
  EXPECT_EQ(V(all->records[0].body).at("at"), -3);
  EXPECT_EQ(V(all->records[1].body).at("at"), 2.5);
  EXPECT_EQ(V(all->records[2].body).at("at"), 10);
  EXPECT_EQ(V(all->records[3].body).at("at"), 10);
  EXPECT_LT(all->records[2].id, all->records[3].id);  // equal values by id
  EXPECT_EQ(V(all->records.back().body), V(R"({"at":"b","k":"a"})"));
}

// A filter that passes few records: the answer is filled from further pages
// of the database's order: over numbers alone, over a few numbers before
// many texts (whose pages go on after those the numbers left room for), and
// over more numbers than a page before texts.
TYPED_TEST(Due, SparseMatchesFillTheAnswer) {
  auto& db = *this->db;
  struct Case {
    std::string table;
    int numbers;  // the first records' times are numbers, the others texts
  } cases[] = {{"reminders", 2000}, {"mixed", 7}, {"both", 1000}};
  for (const Case& c : cases) {
    std::vector<records::Record> many;
    for (int i = 0; i < 2000; ++i) {
      const std::string at = i < c.numbers ? std::to_string(5000 - i) : base::Format("\"t%06d\"", 5000 - i);
      many.push_back({base::Format("r%06d", i),
                      base::Format(R"({"at":%s,"odd":%s})", at, i % 40 == 0 ? "true" : "false"), "2026-01-01T00:00:00Z",
                      "2026-01-01T00:00:00Z"});
    }
    ASSERT_TRUE(db.ImportRecords(c.table, many).ok());
    records::RecordQuery q;
    q.where["odd"] = bj::value(true);
    q.limit = 30;
    auto got = db.EarliestRecords(c.table, "at", q);
    EXPECT_EQ(this->bodies(got), this->cached(c.table, "at", q)) << c.table;
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->records.size(), 30u) << c.table;
  }
}

// The records handed over one by one, straight off the statement: in the
// answer's order, each whole (id, body and times), and no more once the
// caller stops or the limit is reached.
TYPED_TEST(Due, EachInOrderUntilStopped) {
  auto& db = *this->db;
  std::vector<records::Record> rows;
  const char* ats[] = {R"("2026-03-05T09:00:00Z")", "7", R"("2026-03-01T09:00:00Z")", "\"\"", "true",
                       R"("2026-03-03T09:00:00Z")", "3", R"("2026-03-02T09:00:00Z")"};
  for (int i = 0; i < 8; ++i)
    rows.push_back({base::Format("r%02d", i), base::Format(R"({"at":%s,"k":%d})", ats[i], i),
                    base::Format("2026-01-0%dT00:00:00Z", i + 1), "2026-02-01T00:00:00Z"});
  ASSERT_TRUE(db.ImportRecords("reminders", rows).ok());
  struct Case {
    const char* name;
    int64_t limit;
    size_t stopAfter;  // the caller gives false at this record (0: never)
    std::vector<std::string> want;
  } cases[] = {
      {"all", 0, 0, {"r06", "r01", "r02", "r07", "r05", "r00"}},
      {"limit", 3, 0, {"r06", "r01", "r02"}},
      {"stopped", 0, 4, {"r06", "r01", "r02", "r07"}},
      {"stopped at the limit", 2, 2, {"r06", "r01"}},
      {"stopped at the first", 5, 1, {"r06"}},
  };
  for (const Case& c : cases) {
    records::RecordQuery q;
    q.limit = c.limit;
    std::vector<std::string> got;
    auto st = db.EarliestEach("reminders", "at", q, [&](const RecordView& r) {
      const int i = std::stoi(std::string(r.id.substr(1)));
      EXPECT_EQ(V(std::string(r.body)), V(rows[i].body)) << c.name;
      EXPECT_EQ(r.created_at, rows[i].created_at) << c.name;
      EXPECT_EQ(r.updated_at, rows[i].updated_at) << c.name;
      got.emplace_back(r.id);
      return got.size() != c.stopAfter;
    });
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The index is made at the first query and kept by the database: a record
// written behind the store's back is in the next answer.
TYPED_TEST(Due, TheIndexIsTheDatabases) {
  auto& db = *this->db;
  // A field of this case alone: PostgreSQL's table (and so its indexes) is
  // shared by every project.
  const std::string field = "at_" + testkit::Unique("f");
  ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "reminders", V("{\"" + field + "\":\"2026-03-05T09:00:00Z\"}")).ok());
  const std::string before = this->indexes();
  ASSERT_TRUE(db.EarliestRecords("reminders", field, {}).ok());
  const std::string made = this->indexes();
  auto count = [](const std::string& names) {
    return names.empty() ? 0 : std::count(names.begin(), names.end(), ',') + 1;
  };
  EXPECT_EQ(count(made), count(before) + (this->opened.project.empty() ? 1 : 2)) << before << " | " << made;
  ASSERT_TRUE(db.EarliestRecords("reminders", field, {}).ok());
  EXPECT_EQ(this->indexes(), made);
  ASSERT_EQ(this->InsertBehind("reminders", "r000000000001aaaa", "{\"" + field + "\":\"2026-03-04T09:00:00Z\"}"), "");
  auto got = db.EarliestRecords("reminders", field, {});
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->records.size(), 2u);
  EXPECT_EQ(got->records[0].id, "r000000000001aaaa");
  // Writes go on over the index.
  ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "reminders", V("{\"" + field + "\":\"2026-03-01T09:00:00Z\"}")).ok());
  EXPECT_EQ(db.EarliestRecords("reminders", field, {})->records.size(), 3u);
}

// A member name is part of the statements' text: names that would change
// them are refused before any statement; others, in any script, work.
TYPED_TEST(Due, FieldNames) {
  auto& db = *this->db;
  ASSERT_TRUE(db.CreateRecord(this->ctx, "p", "reminders", J(R"({"提醒 时间":"2026-03-05T09:00:00Z","at":1})")).ok());
  const std::string before = this->indexes();
  const std::vector<std::string> refused = {"at') IS NOT NULL; DROP TABLE records; --",
                                            "at\"",
                                            "a\\b",
                                            "a.b",
                                            "a[0]",
                                            "",
                                            " at",
                                            "id",
                                            "created_at",
                                            "a\nb",
                                            std::string(201, 'x')};
  for (const std::string& bad : refused) {
    auto r = db.EarliestRecords("reminders", bad, {});
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(base::Is(r.error(), base::Kind::kInvalid)) << bad;
    EXPECT_FALSE(IndexableField(bad)) << bad;
  }
  EXPECT_EQ(this->indexes(), before);
  EXPECT_EQ(this->ReadBehind("reminders").size(), 1u);
  auto got = db.EarliestRecords("reminders", "提醒 时间", {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->records.size(), 1u);
}

}  // namespace
}  // namespace pelmar::localdb
