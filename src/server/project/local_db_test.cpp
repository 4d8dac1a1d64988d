// The table access of function runs: a query that names a record id is one
// lookup and a match in memory, on both records-store backends.
#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "server/project/table_fixture.h"
#include "testkit/need.h"

namespace pelmar::server {
namespace {

namespace bj = boost::json;

// A records store that counts the reads that reach it.
class countingStore : public tableStoreWrapper {
 public:
  using tableStoreWrapper::tableStoreWrapper;

  // Counted before the call is passed on, so a lookup that finds no record or fails counts as
  // well. The "missing record" case relies on this: no rows, yet one get.
  base::Result<records::Record> GetRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                          std::string_view id) override {
    ++gets;
    return tableStoreWrapper::GetRecord(ctx, project, table, id);
  }
  // Listing and querying raise the same counter, so a test for "no scan" holds whichever of the
  // two the table view would have used.
  base::Result<std::vector<records::Record>> ListRecords(const base::Context& ctx, std::string_view project,
                                                         std::string_view table,
                                                         const records::RecordQuery& query) override {
    ++scans;
    return tableStoreWrapper::ListRecords(ctx, project, table, query);
  }
  base::Result<localdb::Page> QueryRecords(const base::Context& ctx, std::string_view project, std::string_view table,
                                           const records::RecordQuery& query) override {
    ++scans;
    return tableStoreWrapper::QueryRecords(ctx, project, table, query);
  }

  // The counters add up over the life of the store; a test that wants the reads of a single query
  // has to reset them first.
  std::atomic<int> gets{0}, scans{0};
};

// The type parameter is a records-store backend and supplies Unavailable() and URL(). The
// expectations are the same for each backend, so a difference in behaviour between them shows up
// as a failure of one instantiation.
template <typename B>
class IDLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(B::Unavailable());
    project = std::make_unique<testing::TableProject>(B::URL());
    project->declare("orders");
    const base::Context ctx = base::Context::Background();
    for (const char* status : {"open", "closed", "open"}) {
      // The field types matter to the cases below: qty is the number 3, while code is the text
      // "7", which must neither equal nor be ordered against the number 7.
      auto r = dbCreate(project->view, ctx, "orders", bj::object{{"status", status}, {"qty", 3}, {"code", "7"}});
      ASSERT_TRUE(r.ok()) << r.error().Message();
      ids.push_back(std::string(r->at("id").as_string()));
    }
    // The cursor and gt cases take for granted that a later record has a greater id in text order.
    // Checking it here makes a change in id generation fail at its source instead of in those
    // cases.
    ASSERT_LT(ids[0], ids[1]);
    ASSERT_LT(ids[1], ids[2]);
    // The view is a copy, so replacing its client leaves project->view as it was. The counting
    // store wraps the project's own client and therefore sees the rows just created.
    projectDB view = cur(project->view);
    store = std::make_shared<countingStore>(view.c);
    view.c = store;
    // The table access has to be built after c is replaced; built earlier, it would read through
    // the plain client and the counters would stay at 0.
    db.emplace(view);
  }

  std::unique_ptr<testing::TableProject> project;
  std::vector<std::string> ids;  // open, closed, open, in id order
  // Shared with the view, which uses it as its client, so the test can read and reset the counters
  // while queries go through it.
  std::shared_ptr<countingStore> store;
  std::optional<localDB> db;
};
TYPED_TEST_SUITE(IDLookup, testing::DataBackends, testing::DataBackendNames);

TYPED_TEST(IDLookup, OneGetAndAMatchNeverAScan) {
  const std::vector<std::string>& ids = this->ids;
  auto where = [](std::string key, bj::value v) { return std::map<std::string, bj::value>{{std::move(key), v}}; };
  auto cnd = [](std::string field, std::string op, bj::value v) { return cond::Cond{field, op, std::move(v)}; };
  // The defaults describe a query without filter, order, offset or cursor. An absent cursor is
  // nullopt and not an empty text, since Query tests whether the optional holds a value.
  auto query = [](std::map<std::string, bj::value> w, std::vector<cond::Cond> f = {}, std::string order = "",
                  int64_t limit = 0, int64_t offset = 0, std::optional<std::string> cursor = std::nullopt) {
    cond::Query q;
    q.Where = std::move(w);
    q.Filter = std::move(f);
    q.OrderBy = std::move(order);
    q.Limit = limit;
    q.Offset = offset;
    q.Cursor = std::move(cursor);
    return q;
  };
  // Messages are compared whole and in English, so rewording the error in localDB means changing
  // this text too.
  const std::string idMessage =
      "Query record ids using where: { id: \"…\" } or an id eq filter; use cursor for id pagination";
  struct Case {
    std::string name;
    cond::Query q;
    size_t rows;  // when it succeeds
    int64_t total;
    std::string error;
    // One lookup is the normal cost of a named id. Cases with 0 are settled before getRow reaches
    // the store: an error, two different ids, an empty id, or an id at or before the cursor.
    int gets = 1;  // lookups that reach the store
  };
  // Some results follow from the order of steps in Query. With offset 5 the total is already 1
  // when the row is held back, hence 0 rows but total 1. With cursor ids[1], ids[0] is not greater
  // and ends the query without a lookup, whereas ids[2] is fetched. For qty 3, lte 3.0 compares
  // equal as doubles and holds, while lt 3 does not. A gt on id is refused when alone, but beside
  // a where id it is one more condition on the fetched row.
  const Case cases[] = {
      {"where id", query(where("id", bj::value(ids[0]))), 1, 1, ""},
      {"where body.id", query(where("body.id", bj::value(ids[0]))), 1, 1, ""},
      {"eq condition", query({}, {cnd("id", "eq", bj::value(ids[1]))}), 1, 1, ""},
      {"offset past the one row", query(where("id", bj::value(ids[0])), {}, "", 0, 5), 0, 1, ""},
      {"limit plays no part", query(where("id", bj::value(ids[0])), {}, "title desc", 1000), 1, 1, ""},
      {"conflicting ids", query(where("id", bj::value(ids[0])), {cnd("id", "eq", bj::value(ids[1]))}), 0, 0, "", 0},
      {"empty id", query(where("id", bj::value(""))), 0, 0, "", 0},
      {"missing record", query(where("id", bj::value("r000000000000ffff"))), 0, 0, ""},
      {"gt beside a where id", query(where("id", bj::value(ids[2])), {cnd("id", "gt", bj::value(ids[0]))}), 1, 1, ""},
      {"gt beside a where id, not met", query(where("id", bj::value(ids[0])), {cnd("id", "gt", bj::value(ids[2]))}), 0,
       0, ""},
      {"gt alone", query({}, {cnd("id", "gt", bj::value(ids[0]))}), 0, 0, idMessage, 0},
      {"number id", query(where("id", bj::value(7))), 0, 0, "Record id must be a string", 0},
      {"number id in eq", query({}, {cnd("id", "eq", bj::value(7))}), 0, 0, "Record id must be a string", 0},
      {"cursor beyond the id", query(where("id", bj::value(ids[0])), {}, "", 0, 0, ids[1]), 0, 0, "", 0},
      {"cursor before the id", query(where("id", bj::value(ids[2])), {}, "", 0, 0, ids[1]), 1, 1, ""},
      {"other where entry met", query({{"id", bj::value(ids[0])}, {"status", bj::value("open")}}), 1, 1, ""},
      {"other where entry not met", query({{"id", bj::value(ids[1])}, {"status", bj::value("open")}}), 0, 0, ""},
      {"neq", query(where("id", bj::value(ids[1])), {cnd("status", "neq", bj::value("closed"))}), 0, 0, ""},
      {"in", query(where("id", bj::value(ids[1])), {cnd("status", "in", bj::array{"x", "closed"})}), 1, 1, ""},
      {"in without a list", query(where("id", bj::value(ids[1])), {cnd("status", "in", bj::value("closed"))}), 0, 0,
       ""},
      {"between numbers", query(where("id", bj::value(ids[0])), {cnd("qty", "between", bj::array{1, 10})}), 1, 1, ""},
      // Texts and numbers do not compare, nor are they the same.
      {"between on a text", query(where("id", bj::value(ids[0])), {cnd("code", "between", bj::array{1, 10})}), 0, 0,
       ""},
      {"number is not its text", query({{"id", bj::value(ids[0])}, {"code", bj::value(7)}}), 0, 0, ""},
      {"lte", query(where("id", bj::value(ids[0])), {cnd("qty", "lte", bj::value(3.0))}), 1, 1, ""},
      {"lt", query(where("id", bj::value(ids[0])), {cnd("qty", "lt", bj::value(3))}), 0, 0, ""},
  };
  const base::Context ctx = base::Context::Background();
  for (const Case& c : cases) {
    // All cases share one store, so without the reset the counts of earlier cases would be added
    // to this one.
    this->store->gets = 0;
    this->store->scans = 0;
    auto got = this->db->Query(ctx, "orders", c.q);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->rows.size(), c.rows) << c.name;
      EXPECT_EQ(got->total, c.total) << c.name;
      EXPECT_EQ(got->next_cursor, "") << c.name;
    }
    // Checked for failing queries too: a refused id must not have cost a scan before the error was
    // returned.
    EXPECT_EQ(this->store->scans, 0) << c.name << ": the table was scanned";
    EXPECT_EQ(this->store->gets, c.gets) << c.name;
  }
  // The row is the record as a get gives it.
  auto one = this->db->Query(ctx, "orders", query(where("id", bj::value(ids[1]))));
  auto get = this->db->Get(ctx, "orders", ids[1]);
  // Get can succeed and still hold no row, so the optional itself is tested before it is
  // dereferenced twice below.
  ASSERT_TRUE(one.ok() && get.ok() && *get);
  // Comparing the written JSON covers the whole row, so a field added, dropped or changed on the
  // way through Query would show.
  EXPECT_EQ(base::json::Write(one->rows.at(0)), base::json::Write(**get));
  // A query without an id still goes to the store.
  auto all = this->db->Query(ctx, "orders", query({{"status", bj::value("open")}}));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->rows.size(), 2u);
  // The count is still 0 from the last case, because the two id reads above raise gets alone. This
  // query therefore accounts for the single scan, and also proves that the counter sees scans at
  // all.
  EXPECT_EQ(this->store->scans, 1);
}

}  // namespace
}  // namespace pelmar::server
