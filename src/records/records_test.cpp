/*
 * Checks the JSON written for queries and records, and what is read back from it. The expected
 * strings are compared character for character, so member order, escaping and left-out members are
 * all part of the check.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json.h"

namespace pelmar::records {
namespace {

namespace json = base::json;

TEST(RecordsJSON, QueryLeavesOutEmptyMembers) {
  struct Case {
    const char* name;
    RecordQuery q;
    const char* want;
  };
  RecordQuery full;
  full.where["body.city"] = "Oslo";
  full.filter = RecordFilter{{RecordCondition{"price", ">=", 10}}};
  full.order_by = "price desc";
  full.limit = 5;
  full.offset = 2;
  full.cursor = "r1";
  full.skip_total = true;
  // An optional that holds an empty filter is not the same as no filter: it must still be written,
  // as "filter":{"conditions":[]}.
  RecordQuery emptyFilter;
  emptyFilter.filter = RecordFilter{};
  const Case cases[] = {
      {"empty", RecordQuery{}, R"({"limit":0,"skip_total":false})"},
      {"full", full,
       R"({"where":{"body.city":"Oslo"},"filter":{"conditions":[{"fieldId":"price","operator":"\u003e=","value":10}]},)"
       R"("order_by":"price desc","limit":5,"offset":2,"cursor":"r1","skip_total":true})"},
      {"present but empty filter", emptyFilter, R"({"filter":{"conditions":[]},"limit":0,"skip_total":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(json::ToValue(c.q)), c.want) << c.name;
}

TEST(RecordsJSON, QueryReadsBackWhatItWrites) {
  // "Where", "FIELDID" and "Operator" check that member names match in another letter case, and
  // "unknown" that an extra member does no harm.
  auto v = boost::json::parse(
      R"({"Where":{"id":"r1"},"filter":{"conditions":[{"FIELDID":"tags","Operator":"in","value":["a","b"]}]},)"
      R"("order_by":"id asc","limit":1000,"cursor":"r9","skip_total":true,"unknown":1})");
  RecordQuery q;
  ASSERT_TRUE(json::Bind(v, q).ok());
  EXPECT_EQ(q.where.at("id"), boost::json::value("r1"));
  ASSERT_TRUE(q.filter.has_value());
  ASSERT_EQ(q.filter->conditions.size(), 1u);
  EXPECT_EQ(q.filter->conditions[0].fieldId, "tags");
  EXPECT_EQ(q.filter->conditions[0].op, "in");
  EXPECT_EQ(json::Write(q.filter->conditions[0].value), R"(["a","b"])");
  EXPECT_EQ(q.limit, 1000);
  EXPECT_TRUE(q.skip_total);

  // A value of the wrong kind must fail both at the top level and deep inside a list of
  // conditions.
  RecordQuery bad;
  EXPECT_FALSE(json::Bind(boost::json::parse(R"({"limit":"ten"})"), bad).ok());
  EXPECT_FALSE(json::Bind(boost::json::parse(R"({"filter":{"conditions":[{"operator":5}]}})"), bad).ok());
}

TEST(RecordsJSON, RecordEmbedsItsBodyAndLeavesOutEmptyTimes) {
  struct Case {
    Record r;
    const char* want;
  };
  // Empty times disappear, while an empty id stays as "". An empty body and one that is not JSON
  // both come out as null.
  const Case cases[] = {
      {{"r1", R"({"a":1})", "2025-01-02T03:04:05Z", "2025-01-02T03:04:06.5Z"},
       R"({"id":"r1","body":{"a":1},"created_at":"2025-01-02T03:04:05Z","updated_at":"2025-01-02T03:04:06.5Z"})"},
      {{"r2", "[1,2]", "", ""}, R"({"id":"r2","body":[1,2]})"},
      {{"", "", "", ""}, R"({"id":"","body":null})"},
      {{"r3", "not json", "", ""}, R"({"id":"r3","body":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Write(json::ToValue(c.r)), c.want) << c.r.id;

  Record back;
  // The spaces inside the body are there to show that it is held in compact form.
  ASSERT_TRUE(json::Bind(boost::json::parse(R"({"id":"r1","body":{"a": [1, 2]},"created_at":"t"})"), back).ok());
  EXPECT_EQ(back.id, "r1");
  EXPECT_EQ(back.body, R"({"a":[1,2]})");
  EXPECT_EQ(back.created_at, "t");
  // The input has no updated_at, which must read as empty and not as an error.
  EXPECT_EQ(back.updated_at, "");
}

}  // namespace
}  // namespace pelmar::records
