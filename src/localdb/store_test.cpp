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
