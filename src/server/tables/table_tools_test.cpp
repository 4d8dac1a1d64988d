// The table tools db_query and db_aggregate, called through their tool records.
#include <gtest/gtest.h>

#include "agenttool/tool.h"
#include "server/project/table_fixture.h"
#include "server/tables/tables_api.h"

namespace pelmar::server::tables {
namespace {

namespace bj = boost::json;

// Each test starts with 25 rows in articles and none in clients. The expected counts, sums and
// page sizes below depend on both, so a change to the seed data changes them as well.
class TableToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.declare("articles");
    t.declare("clients");
    auto ctx = base::Context::Background();
    // Views runs from 1 to 25 in creation order, which lets ranges and totals be worked out by
    // hand. The field called body shares its name with the optional "body." prefix, so tests can
    // tell the two apart.
    for (int i = 1; i <= 25; ++i) {
      bj::object r{{"title", "t" + std::to_string(i)}, {"views", i}, {"body", "long text"}};
      // A fatal failure in SetUp keeps the test body from running on a half-filled table.
      ASSERT_TRUE(dbCreate(t.view, ctx, "articles", std::move(r)).ok());
    }
    tools = dbTools(t.view);
  }

  // Runs a tool through its record; the decoded answer or the error text.
  base::Result<bj::object> run(size_t tool, const std::string& args) {
    // The args text has to be a well-formed JSON object. The call does not pass through schema
    // validation here, so wrongly typed arguments reach the tool's own checks.
    agenttool::Call call{"c1", base::json::Parse(args)->get_object()};
    auto r = tools.at(tool)->Run(base::Context::Background(), call);
    if (!r.ok()) return r.error();
    auto v = base::json::Parse(r->Text());
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(v.ok() && v->is_object()) << r->Text();
    return v->get_object();
  }
  base::Result<bj::object> query(const std::string& args) { return run(0, args); }

  static size_t count(const bj::object& answer) { return answer.at("list").get_array().size(); }

  // Declared before tools, so the project is destroyed after the tool records that refer to it.
  testing::TableProject t;
  pelmar::agent::ToolList tools;
};

// Fixes the order of the list too, since run picks a tool by its index.
TEST_F(TableToolsTest, Records) {
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->Name, "db_query");
  EXPECT_EQ(tools[0]->Label, "查业务表");
  EXPECT_EQ(tools[1]->Name, "db_aggregate");
  EXPECT_EQ(tools[1]->Label, "统计业务表");
  EXPECT_EQ(tools[0]->Schema.at("additionalProperties"), false);
  EXPECT_EQ(base::json::Write(tools[1]->Schema.at("required")), R"(["table","metrics"])");
  EXPECT_TRUE(tools[0]->Schema.at("properties").get_object().contains("cursor"));
}

TEST_F(TableToolsTest, PageSizes) {
  struct Case {
    const char* args;
    size_t rows;
    bool more;
  };
  // All cases run over 25 rows. Limit 24.9 is cut to 24 and a 25th row proves there are more; 500
  // becomes 200 and finds only 25; 0, -3 and the string "5" fall back to 20; 0.5 is raised to one
  // row.
  const Case cases[] = {
      {R"({"table":"articles"})", 20, true},
      {R"({"table":"articles","limit":25})", 25, false},
      {R"({"table":"articles","limit":24.9})", 24, true},
      {R"({"table":"articles","limit":500})", 25, false},
      {R"({"table":"articles","limit":0})", 20, true},
      {R"({"table":"articles","limit":-3})", 20, true},
      {R"({"table":"articles","limit":"5"})", 20, true},
      {R"({"table":"articles","limit":0.5})", 1, true},
  };
  for (const auto& c : cases) {
    auto a = query(c.args);
    ASSERT_TRUE(a.ok()) << c.args << a.error().Message();
    EXPECT_EQ(count(*a), c.rows) << c.args;
    EXPECT_EQ(a->at("has_more"), c.more) << c.args;
    // Without a cursor argument the key must be absent, not merely empty.
    EXPECT_FALSE(a->contains("next_cursor")) << c.args;
  }
}

TEST_F(TableToolsTest, LimitIsCappedAtTwoHundred) {
  auto ctx = base::Context::Background();
  // The two loops make 190 + 20 = 210 rows, ten over the cap. The query then reads 201, returns
  // 200 and reports more. The repeated values of i do no harm, as i is an ordinary field.
  for (int i = 0; i < 190; ++i) ASSERT_TRUE(dbCreate(t.view, ctx, "clients", bj::object{{"i", i}}).ok());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(dbCreate(t.view, ctx, "clients", bj::object{{"i", i}}).ok());
  auto a = query(R"({"table":"clients","limit":500})");
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_EQ(count(*a), 200u);
  EXPECT_EQ(a->at("has_more"), true);
}

// Starts with an empty cursor for the first page and feeds each next_cursor into the following
// call until it comes back empty.
TEST_F(TableToolsTest, CursorPagingWalksTheTable) {
  std::vector<size_t> sizes;
  std::vector<std::string> seen;
  std::string cursor;
  // The bound of five pages makes a cursor that never runs out fail the size check instead of
  // looping forever.
  for (int page = 0; page < 5; ++page) {
    auto a = query(R"({"table":"articles","limit":10,"cursor":)" + base::json::Write(bj::value(cursor)) + "}");
    ASSERT_TRUE(a.ok()) << a.error().Message();
    sizes.push_back(count(*a));
    for (const auto& r : a->at("list").get_array()) seen.emplace_back(r.at("id").get_string());
    cursor = std::string(a->at("next_cursor").get_string());
    EXPECT_EQ(a->at("has_more"), !cursor.empty());
    if (cursor.empty()) break;
  }
  // The last page must already carry an empty cursor; a further, empty page would add a 0 to the
  // sizes.
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  ASSERT_EQ(seen.size(), 25u);
  // Sorted ids put equal ones side by side, so adjacent_find catches any repeat. Together with the
  // count of 25 this shows that no row was skipped or read twice.
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
}

// Even an empty cursor rules out sorting by views, while the order paging already follows is
// accepted.
TEST_F(TableToolsTest, CursorAndOrder) {
  auto refused = query(R"({"table":"articles","cursor":"","order_by":"views desc"})");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "Paging with cursor reads in id order, so order_by (\"views desc\") can't be set at the same time; don't "
            "page if you need sorting, and use db_aggregate for totals");
  auto accepted = query(R"({"table":"articles","cursor":"","order_by":"id asc","limit":3})");
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
  EXPECT_EQ(count(*accepted), 3u);
}

TEST_F(TableToolsTest, FiltersOrdersAndFields) {
  // Three names are asked for and three keys come back, but not the same three: id is added,
  // "body.views" returns as views, and "nope" is dropped.
  auto top = query(R"({"table":"articles","order_by":"views desc","limit":2,"fields":["title","body.views","nope"]})");
  ASSERT_TRUE(top.ok()) << top.error().Message();
  ASSERT_EQ(count(*top), 2u);
  const bj::object& first = top->at("list").at(0).get_object();
  EXPECT_EQ(first.size(), 3u) << base::json::Write(first);
  EXPECT_EQ(first.at("title"), "t25");
  EXPECT_EQ(first.at("views"), 25);
  EXPECT_TRUE(first.contains("id"));

  // Both ends of between are included, so views 3, 4 and 5 match. The where clause fits all 25
  // rows, which leaves the narrowing to the filter and shows that "body" is matched as a real
  // field.
  auto some = query(R"({"table":"articles","filter":[{"field":"body.views","op":"between","value":[3,5]}],
                        "where":{"body":"long text"}})");
  ASSERT_TRUE(some.ok()) << some.error().Message();
  EXPECT_EQ(count(*some), 3u);
  EXPECT_EQ(some->at("has_more"), false);

  // An operator outside the schema's list is refused while the conditions are parsed, before the
  // database is queried.
  auto bad = query(R"({"table":"articles","filter":[{"field":"views","op":"like","value":1}]})");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(base::HasPrefix(bad.error().Message(), "Each filter item must be")) << bad.error().Message();
}

TEST_F(TableToolsTest, RecordIDs) {
  // The case below that pairs this id with views 1 expects no row, so the row taken here must not
  // be the first one created. The default order, newest first, sees to that.
  auto page = query(R"({"table":"articles","limit":1})");
  ASSERT_TRUE(page.ok());
  std::string id(page->at("list").at(0).at("id").get_string());
  struct Case {
    std::string args;
    size_t rows;  // when it succeeds
    std::string error;
  };
  const std::string ids =
      "Query record ids using where: { id: \"…\" } or an id eq filter; use cursor for id pagination";
  // An unknown id gives an empty list and no error, whereas an id of the wrong type or a range
  // operator on id is an error. The where form and the eq filter follow the same type rule.
  const Case cases[] = {
      {R"({"table":"articles","where":{"id":")" + id + R"("}})", 1, ""},
      {R"({"table":"articles","filter":[{"field":"id","op":"eq","value":")" + id + R"("}]})", 1, ""},
      {R"({"table":"articles","where":{"id":")" + id + R"(","views":1}})", 0, ""},
      {R"({"table":"articles","where":{"id":"r000000000000ffff"}})", 0, ""},
      {R"({"table":"articles","where":{"id":3}})", 0, "Record id must be a string"},
      {R"({"table":"articles","filter":[{"field":"id","op":"eq","value":3}]})", 0, "Record id must be a string"},
      {R"({"table":"articles","filter":[{"field":"id","op":"gt","value":"r0"}]})", 0, ids},
  };
  for (const auto& c : cases) {
    auto a = query(c.args);
    // A case with an error text ends here, and its rows value is not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(a.ok()) << c.args;
      EXPECT_EQ(a.error().Message(), c.error) << c.args;
      continue;
    }
    ASSERT_TRUE(a.ok()) << c.args << a.error().Message();
    EXPECT_EQ(count(*a), c.rows) << c.args;
  }
}

TEST_F(TableToolsTest, TablesThatAreNotThere) {
  auto missing = query(R"({"table":"orders"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "No data table \"orders\"; available tables: articles, clients");
  // The empty metrics list plays no part: the table name is resolved first and its error is
  // returned.
  auto unnamed = run(1, R"({"metrics":[]})");
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().Message(), "No data table \"\"; available tables: articles, clients");

  // Written after SetUp has already used the tables, so the next call must notice the new
  // declaration. The query names articles, which is itself declared properly, and still fails.
  t.write("tables/bad.json", "{oops");
  auto broken = query(R"({"table":"articles"})");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(base::HasPrefix(broken.error().Message(), "tables/bad.json is malformed: ")) << broken.error().Message();

  // These tools are built on a view with no project, and the call is refused before the table name
  // is looked up.
  auto none = dbTools(noneView(t.ts.s));
  auto r = none[0]->Run(base::Context::Background(), agenttool::Call{"c", bj::object{{"table", "articles"}}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "No project is open");
}

TEST_F(TableToolsTest, Aggregate) {
  // The filter keeps views 1 to 4, so the count is 4 and the sum is 1 + 2 + 3 + 4 = 10. The list
  // is compared as text, which fixes the key order as well: n comes before v although v was
  // requested first.
  auto total = run(1, R"({"table":"articles","metrics":[{"op":"sum","field":"views","as":"v"},{"op":"count","as":"n"}],
                          "filter":[{"field":"views","op":"lte","value":4}]})");
  ASSERT_TRUE(total.ok()) << total.error().Message();
  EXPECT_EQ(base::json::Write(total->at("list")), R"([{"n":4,"v":10}])");
  EXPECT_EQ(total->at("truncated"), false);

  // Grouping a table without rows yields no groups at all, not one group with a count of 0.
  auto empty = run(1, R"({"table":"clients","group_by":["x"],"metrics":[{"op":"count","as":"n"}]})");
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(base::json::Write(*empty), R"({"list":[],"truncated":false})");
}

TEST_F(TableToolsTest, ToolsDoNotWrite) {
  // Without this flush the rows created in SetUp could still be pending and would look like writes
  // made by the tools.
  flushDataChanges(t.view);  // what SetUp wrote
  ASSERT_TRUE(query(R"({"table":"articles"})").ok());
  ASSERT_TRUE(run(1, R"({"table":"articles","metrics":[{"op":"count","as":"n"}]})").ok());
  // The change record is shared state guarded by this mutex, so it is held for both checks. It is
  // taken only after the tool calls have returned.
  std::lock_guard<std::mutex> lock(tablesOf(t.view).changes.mu);
  EXPECT_TRUE(tablesOf(t.view).changes.tables.empty());
  EXPECT_FALSE(tablesOf(t.view).changes.timer);
}

}  // namespace
}  // namespace pelmar::server::tables
