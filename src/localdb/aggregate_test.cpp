// Aggregation: date truncation in time zones, metrics, names, ordering and
// limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/format.h"
#include "base/json.h"
#include "localdb/internal.h"
#include "localdb/test_backends.h"

namespace pelmar::localdb {
namespace {

using testing::BackendNames;
using testing::Backends;
namespace bj = boost::json;

// Boost.JSON's parse throws on malformed text, so a typo in a literal shows up as an exception in
// the test and not as a refused request. The requests that are meant to be refused must therefore
// still be valid JSON.
bj::value J(const char* text) { return bj::parse(text); }

// The cases follow the instant into the zone first and cut it down after that. 20:00Z on Sunday 30
// November is 04:00 on Monday 1 December in Shanghai (UTC+8), so the week starts that same day. In
// UTC it is still Sunday, and the week goes back six days to 24 November. An offset in the value
// counts too: 23:30-01:00 on 31 December is 00:30Z on 1 January, hence the year 2025. An empty
// trunc gives the plain date.
TEST(TruncTime, DatesInTimeZones) {
  struct Case {
    bj::value value;
    const char* trunc;
    const char* zone;
    bool systemTime;
    const char* want;  // nullptr: null
  } cases[] = {
      // A Sunday evening in UTC is already Monday in Shanghai.
      {"2025-11-30T20:00:00Z", "week", "Asia/Shanghai", true, "2025-12-01"},
      {"2025-11-30T20:00:00Z", "day", "Asia/Shanghai", true, "2025-12-01"},
      {"2025-11-30T20:00:00Z", "week", "Etc/UTC", true, "2025-11-24"},
      {"2025-11-30T20:00:00Z", "day", "Etc/UTC", true, "2025-11-30"},
      {"2025-11-30T20:00:00.123456789Z", "month", "Asia/Shanghai", true, "2025-12-01"},
      {"2025-12-01", "week", "Etc/UTC", false, "2025-12-01"},  // a Monday stays
      {"2025-12-07", "week", "Etc/UTC", false, "2025-12-01"},  // a Sunday goes back six days
      // A bare date is that date in every zone, but not in the record's own times.
      {"2025-02-03", "month", "Asia/Shanghai", false, "2025-02-01"},
      {"2025-02-03", "month", "America/Los_Angeles", false, "2025-02-01"},
      {"2025-02-03", "month", "Etc/UTC", true, nullptr},
      // Times without a zone are UTC.
      {"2025-01-31 20:30", "month", "Asia/Shanghai", false, "2025-02-01"},
      {"2025-01-31T20:30", "month", "Etc/UTC", false, "2025-01-01"},
      {"2025-01-31 20:30:15.5", "day", "Etc/UTC", false, "2025-01-31"},
      {"2025-06-15T10:00:00+05:30", "year", "Etc/UTC", false, "2025-01-01"},
      {"2024-12-31T23:30:00-01:00", "year", "Etc/UTC", false, "2025-01-01"},
      {"2024-12-31T23:30:00-01:00", "", "Etc/UTC", false, "2025-01-01"},
      // Not dates.
      {"2025-13-01", "month", "Etc/UTC", false, nullptr},
      {"2025-02-30", "day", "Etc/UTC", false, nullptr},
      {"soon", "day", "Etc/UTC", false, nullptr},
      {"2025-01-31T25:00", "day", "Etc/UTC", false, nullptr},
      {"2025-01-31 20:30:00Z", "day", "Etc/UTC", false, nullptr},  // a zone needs the T form
      {"2025-01-31T20:30 later", "day", "Etc/UTC", false, nullptr},
      {"2025-01-31T20:30:00+0100", "day", "Etc/UTC", false, nullptr},
      {5, "day", "Etc/UTC", false, nullptr},
      {nullptr, "day", "Etc/UTC", false, nullptr},
  };
  for (const auto& c : cases) {
    // The zone is looked up by its IANA name, and locate_zone throws on a name that the time zone
    // database lacks, so these cases need that database on the machine that runs them.
    bj::value got = truncTime(c.value, c.trunc, date::locate_zone(c.zone), c.systemTime);
    // The null pointer is turned into a JSON null by hand, because building a JSON string from a
    // null char pointer would read through it.
    bj::value want = c.want ? bj::value(c.want) : bj::value(nullptr);
    // The message names the value, trunc and zone, which tell the cases apart when one of them
    // fails in the loop.
    EXPECT_EQ(got, want) << base::json::Write(c.value) << " " << c.trunc << " " << c.zone;
  }
}

TEST(DefaultAlias, Names) {
  EXPECT_EQ(defaultAlias(" body.stats.views "), "views");
  EXPECT_EQ(defaultAlias("body.city"), "city");
  EXPECT_EQ(defaultAlias("created_at"), "created_at");
}

// The tests below run once per backend type and expect the same text from each, so a change to one
// backend's aggregation must keep to the other's results. Members of the base are reached through
// this->, since the base depends on the template parameter.
template <typename B>
class AggregateTest : public testing::BackendTest<B> {
 protected:
  // The rows of an aggregation as JSON text, or the error's message.
  std::string Agg(const std::string& table, const char* request, bool* truncated = nullptr) {
    auto res = this->db->AggregateRecords(this->ctx, "p", table, J(request).as_object());
    // The prefix keeps a refusal apart from rows in the one returned string, so a test that
    // expects rows fails with the error's message in view.
    if (!res.ok()) return "ERROR: " + res.error().Message();
    // Written only on success: after an error the caller's flag keeps its earlier value.
    if (truncated) *truncated = res->truncated;
    // Rows are copied in the order they came and compared as text, so the expected strings fix the
    // order of the rows and of the names within a row as well as the values.
    bj::array rows;
    for (const auto& r : res->rows) rows.push_back(r);
    return base::json::Write(rows);
  }
  void Create(const std::string& table, std::initializer_list<const char*> bodies) {
    // ASSERT_TRUE returns from this helper only, and the calling test goes on. After a failed
    // insert, later mismatches in the same test may be mere consequences of it.
    for (const char* b : bodies) ASSERT_TRUE(this->db->CreateRecord(this->ctx, "p", table, J(b)).ok());
  }
  // Unlike Create, this sets the id and the creation time, which the tests of first, last and date
  // groups need for a fixed answer.
  void Import(const std::string& table, const char* id, const char* body, const char* created) {
    ASSERT_TRUE(this->db->ImportRecord(table, id, body, created, "").ok());
  }
};
TYPED_TEST_SUITE(AggregateTest, Backends, BackendNames);

TYPED_TEST(AggregateTest, EmptyTables) {
  // Starts as true so that the check below proves the flag was really cleared and not just left
  // alone.
  bool truncated = true;
  // Without group_by the whole table is one group, so even a table with no records gives a row
  // with count 0. With group_by there is no value to form a group from, and the answer is an empty
  // list.
  EXPECT_EQ(this->Agg("none", R"({"metrics":[{"op":"count"}]})", &truncated), R"([{"count":0}])");
  EXPECT_FALSE(truncated);
  EXPECT_EQ(this->Agg("none", R"({"group_by":["city"],"metrics":[{"op":"count"}]})"), "[]");
}

// The messages are compared whole, so they show what was normalised before the check: " Median "
// is reported as "median" and "Hour" as "hour", a field of blanks counts as none, and the comma at
// the end of "city," leaves an empty second term that is refused.
TYPED_TEST(AggregateTest, RefusedRequests) {
  // The one record matters only for the accepted request at the end, whose two counts must both be
  // 1.
  this->Create("r", {R"({"city":"Oslo"})"});
  struct Case {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({})", R"(metrics is required, e.g. [{"op":"count"}, {"op":"sum","field":"views"}])"},
      {R"({"metrics":[{"op":"count"},{"op":"count"}]})", R"(duplicate output name "count": set a different "as")"},
      {R"({"group_by":["city","body.city"],"metrics":[{"op":"count"}]})",
       R"(duplicate output name "city": set a different "as")"},
      {R"({"group_by":["count"],"metrics":[{"op":"count"}]})",
       R"(duplicate output name "count": set a different "as")"},
      {R"({"metrics":[{"op":" Median ","field":"x"}]})",
       R"(invalid metric op "median": use count, sum, avg, min, max, first or last)"},
      {R"({"metrics":[{"op":"sum","field":"  "}]})", R"(metric "sum" needs a field)"},
      {R"({"group_by":[5],"metrics":[{"op":"count"}]})", "invalid group_by: 5"},
      {R"({"group_by":[{"field":"d","trunc":"Hour"}],"metrics":[{"op":"count"}]})",
       R"(invalid trunc "hour" on "d": use day, week, month or year)"},
      // Every group_by element is read before the names are compared.
      {R"({"group_by":["city","city",{"field":"d","trunc":"hour"}],"metrics":[{"op":"count"}]})",
       R"(invalid trunc "hour" on "d": use day, week, month or year)"},
      {R"({"group_by":["city","city",7],"metrics":[{"op":"count"}]})", "invalid group_by: 7"},
      // The zone is checked first, and even when nothing is truncated.
      {R"({"timezone":"Mars/Olympus"})", R"(invalid timezone "Mars/Olympus" (IANA name, e.g. Asia/Shanghai, UTC))"},
      {R"({"group_by":["city"],"metrics":[{"op":"count"}],"order_by":"city,"})",
       R"(invalid order_by "": use "<output name> [asc|desc]")"},
      {R"({"group_by":["city"],"metrics":[{"op":"count"}],"order_by":"city asc now"})",
       R"(invalid order_by "city asc now": use "<output name> [asc|desc]")"},
      {R"({"group_by":["city"],"metrics":[{"op":"count"}],"order_by":"nope"})",
       R"(order_by "nope" is not an output name (have: city, count))"},
      {R"({"group_by":["city"],"metrics":[{"op":"count"}],"order_by":"city sideways"})",
       R"(invalid order_by direction "sideways")"},
      {R"({"metrics":[{"op":"count"}],"filter":{"conditions":[{"fieldId":"a","operator":"~"}]}})",
       R"(invalid operator "~" on "a")"},
  };
  for (const auto& c : cases) EXPECT_EQ(this->Agg("r", c.request), std::string("ERROR: ") + c.want) << c.request;
  // Requests that do not read as the request record.
  for (const char* bad : {R"({"metrics":"count"})", R"({"metrics":[{"op":"count"}],"limit":"ten"})",
                          R"({"metrics":[{"op":"count"}],"group_by":"city"})"}) {
    // Only the prefix is compared here, so the rest of the message may change without breaking the
    // test.
    EXPECT_THAT(this->Agg("r", bad), ::testing::StartsWith("ERROR: aggregate: ")) << bad;
  }
  // A second count with a name of its own is fine; op and trunc are folded to lower case.
  EXPECT_EQ(this->Agg("r", R"({"metrics":[{"op":"count"},{"op":"COUNT","as":"n"}]})"), R"([{"count":1,"n":1}])");
}

TYPED_TEST(AggregateTest, Metrics) {
  // The field v is a number in three records, a text in two and absent in one, so that a metric
  // which took in anything but numbers would show.
  this->Create("m", {
                        R"({"city":"Oslo","v":1,"stats":{"views":10}})",
                        R"({"city":"Oslo","v":2,"stats":{"views":5}})",
                        R"({"city":"Rome","v":2})",
                        R"({"city":"Rome","v":"x"})",
                        R"({"city":"Oslo"})",
                        R"({"city":"Paris","v":"y"})",
                    });
  // Only the numbers 1, 2 and 2 count: the sum is 5 and the average 5/3, given to six decimals as
  // 1.666667. Dividing by all six records would give 0.833333.
  EXPECT_EQ(this->Agg("m", R"({"metrics":[{"op":"avg","field":"v"},{"op":"sum","field":"v"}]})"),
            R"([{"avg_v":1.666667,"sum_v":5}])");
  // Oslo has three records but only two numbers in v, so its count is 3 while its average is
  // (1+2)/2 = 1.5. Paris has just a text there and gets null, not 0, and so does a sum over the
  // texts of city. With no order_by the rows are sorted by the group's value.
  EXPECT_EQ(this->Agg("m", R"({"group_by":["body.city"],"metrics":[
              {"op":"count"},{"op":"SUM","field":"body.stats.views"},{"op":"avg","field":"v"},
              {"op":"min","field":"v"},{"op":"max","field":"v"},{"op":"sum","field":"city"}]})"),
            R"([{"city":"Oslo","count":3,"sum_views":15,"avg_v":1.5,"min_v":1,"max_v":2,"sum_city":null},)"
            R"({"city":"Paris","count":1,"sum_views":null,"avg_v":null,"min_v":null,"max_v":null,"sum_city":null},)"
            R"({"city":"Rome","count":2,"sum_views":null,"avg_v":2,"min_v":2,"max_v":2,"sum_city":null}])");
  // Ordering by a metric: null values last in both directions.
  EXPECT_EQ(this->Agg("m", R"({"group_by":["city"],"metrics":[{"op":"sum","field":"v"}],"order_by":"sum_v desc"})"),
            R"([{"city":"Oslo","sum_v":3},{"city":"Rome","sum_v":2},{"city":"Paris","sum_v":null}])");
  // With no direction given the order is ascending. Paris stays at the end in both requests, so
  // the descending order is not simply this one reversed, which would put Paris first.
  EXPECT_EQ(this->Agg("m", R"({"group_by":["city"],"metrics":[{"op":"sum","field":"v"}],"order_by":"sum_v"})"),
            R"([{"city":"Rome","sum_v":2},{"city":"Oslo","sum_v":3},{"city":"Paris","sum_v":null}])");
  // Matching first.
  EXPECT_EQ(this->Agg("m", R"({"where":{"city":"Rome"},"metrics":[{"op":"count"}]})"), R"([{"count":2}])");
}

// A group is one JSON value: 0 and -0 are one, null and a missing field are
// one, and values of different kinds stay apart; the same with a second group
// field beside it.
TYPED_TEST(AggregateTest, GroupsByValue) {
  // Both spellings of a number are stored on purpose: 0 and 1 parse as integers, -0.0 and 1.0 as
  // doubles, and each pair must still fall into one group.
  this->Create("g", {
                        R"({"v":0,"k":"a"})",
                        R"({"v":-0.0,"k":"a"})",
                        R"({"v":null,"k":"a"})",
                        R"({"k":"a"})",
                        R"({"v":"0","k":"a"})",
                        R"({"v":false,"k":"a"})",
                        R"({"v":[0],"k":"a"})",
                        R"({"v":{"x":0},"k":"a"})",
                        R"({"v":1,"k":"a"})",
                        R"({"v":1.0,"k":"a"})",
                    });
  // The counts add up to the ten records above. The text also fixes how a merged group is written:
  // 0 and 1, not -0.0 or 1.0.
  const char* want[] = {"null:2", "0:2", "1:2", "\"0\":1", "false:1", "[0]:1", "{\"x\":0}:1"};
  // k is "a" in every record, so grouping by it as well must not split or join anything. The same
  // list is expected for both requests.
  for (const char* request :
       {R"({"group_by":["v"],"metrics":[{"op":"count"}]})", R"({"group_by":["v","k"],"metrics":[{"op":"count"}]})"}) {
    auto res = this->db->AggregateRecords(this->ctx, "p", "g", J(request).as_object());
    // Must stop the test here on failure, as the loop below reads the rows out of the result.
    ASSERT_TRUE(res.ok()) << request;
    std::vector<std::string> got;
    for (const bj::object& row : res->rows)
      got.push_back(base::json::Write(row.at("v")) + ":" + base::json::Write(row.at("count")));
    // Compared without order: this test does not fix how values of different kinds sort against
    // each other.
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want)) << request;
  }
}

TYPED_TEST(AggregateTest, FirstAndLast) {
  // The records of group a are stored out of time order, the latest before the middle one, so an
  // answer taken from the order of insertion would give mid-a as the last.
  this->Import("f", "r1", R"({"g":"a","x":"first-a"})", "2025-01-01T00:00:00Z");
  this->Import("f", "r2", R"({"g":"a","x":"last-a"})", "2025-01-03T00:00:00Z");
  this->Import("f", "r3", R"({"g":"a","x":"mid-a"})", "2025-01-02T00:00:00Z");
  // r4 and r5 share one creation time, so only the id can decide: r4 is first and r5 last.
  this->Import("f", "r4", R"({"g":"b","x":"r4"})", "2025-01-05T00:00:00Z");
  this->Import("f", "r5", R"({"g":"b","x":"r5"})", "2025-01-05T00:00:00Z");
  this->Import("f", "r6", R"({"g":"c","x":"r6"})", "2025-01-06T00:00:00Z");
  // The only record with a value in o. Ordered by o it is both first and last of group c, although
  // by creation time it lies between r6 and r8.
  this->Import("f", "r7", R"({"g":"c","x":"r7","o":1})", "2025-01-07T00:00:00Z");
  this->Import("f", "r8", R"({"g":"c","x":"r8"})", "2025-01-08T00:00:00Z");
  // By creation time; equal times are decided by id.
  EXPECT_EQ(this->Agg("f", R"({"group_by":["g"],"metrics":[{"op":"first","field":"x"},{"op":"last","field":"x"}]})"),
            R"([{"g":"a","first_x":"first-a","last_x":"last-a"},{"g":"b","first_x":"r4","last_x":"r5"},)"
            R"({"g":"c","first_x":"r6","last_x":"r8"}])");
  // By a body field: a row with a value beats rows without one, either way;
  // among rows without one the id decides (r1 first, r3 last in group a).
  EXPECT_EQ(
      this->Agg("f", R"({"group_by":["g"],"metrics":[{"op":"first","field":"x","order_by":"o"},
                               {"op":"last","field":"x","order_by":" o "},
                               {"op":"first","field":"missing","as":"none"}]})"),
      R"([{"g":"a","first_x":"first-a","last_x":"mid-a","none":null},)"
      R"({"g":"b","first_x":"r4","last_x":"r5","none":null},{"g":"c","first_x":"r7","last_x":"r7","none":null}])");
}

TYPED_TEST(AggregateTest, GroupsByDatesInTheTimeZone) {
  // One record holds a bare date, a time without a zone and an impossible month, so that one
  // request can show all three side by side.
  this->Import("d", "w1", R"({"when":"2025-02-03","at":"2025-01-31 20:30","bad":"2025-13-01","n":1})",
               "2025-11-30T20:00:00Z");
  this->Import("d", "w2", R"({"when":"soon","n":2})", "2025-11-30T20:00:00Z");
  const char* byCreated = R"({"group_by":[{"field":"created_at","trunc":"Week","as":"week"},
                                          {"field":"created_at","trunc":"day","as":"day"}],
                              "metrics":[{"op":"sum","field":"n"}]%s})";
  // The extra text lands after the metrics array and inside the request object, so it must be
  // empty or begin with a comma.
  auto req = [&](const char* extra) { return base::Format(byCreated, extra); };
  // Both records were created at the same instant, hence one group with 1+2 = 3. With no timezone
  // in the request the dates are those that Shanghai gives for this instant.
  EXPECT_EQ(this->Agg("d", req("").c_str()), R"([{"week":"2025-12-01","day":"2025-12-01","sum_n":3}])");
  // The blanks around the zone's name are trimmed before it is looked up.
  EXPECT_EQ(this->Agg("d", req(R"(,"timezone":" UTC ")").c_str()),
            R"([{"week":"2025-11-24","day":"2025-11-30","sum_n":3}])");
  // 20:30 UTC on 31 January is 15:30 in New York, so that time stays in January, while the bare
  // date keeps its month whatever the zone. The second record has "soon" in one field and nothing
  // in the other two, and all of them become null.
  EXPECT_EQ(this->Agg("d", R"({"group_by":[{"field":"when","trunc":"month"},{"field":"at","trunc":"month"},
                                           {"field":"bad","trunc":"day"}],
                               "metrics":[{"op":"count"}],"timezone":"America/New_York"})"),
            R"([{"when":"2025-02-01","at":"2025-01-01","bad":null,"count":1},)"
            R"({"when":null,"at":null,"bad":null,"count":1}])");
  // With the default zone the same time is already 1 February. The group of null comes after the
  // dated one.
  EXPECT_EQ(this->Agg("d", R"({"group_by":[{"field":"at","trunc":"month"}],"metrics":[{"op":"count"}]})"),
            R"([{"at":"2025-02-01","count":1},{"at":null,"count":1}])");
}

TYPED_TEST(AggregateTest, Limits) {
  // One record more than the default limit of 1000, the smallest table that can show truncation.
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(this->db->CreateRecord(this->ctx, "p", "l", bj::value{{"i", i}}).ok());
  auto rows = [&](const char* request, bool* truncated) {
    auto res = this->db->AggregateRecords(this->ctx, "p", "l", J(request).as_object());
    // EXPECT and not ASSERT, since the lambda returns a value and ASSERT needs a function
    // returning void. A failed query therefore counts as 0 rows and not truncated.
    EXPECT_TRUE(res.ok());
    *truncated = res.ok() && res->truncated;
    return res.ok() ? res->rows.size() : 0;
  };
  bool t = false;
  EXPECT_EQ(rows(R"({"group_by":["id"],"metrics":[{"op":"count"}]})", &t), 1000u);
  EXPECT_TRUE(t);
  // A limit of 0 is read as no limit given, so the default of 1000 applies.
  EXPECT_EQ(rows(R"({"group_by":["id"],"metrics":[{"op":"count"}],"limit":0})", &t), 1000u);
  EXPECT_TRUE(t);
  // A limit above 1000 is honoured: all 1001 groups come back, and the flag is false because
  // nothing was left out.
  EXPECT_EQ(rows(R"({"group_by":["id"],"metrics":[{"op":"count"}],"limit":20000})", &t), 1001u);
  EXPECT_FALSE(t);
  EXPECT_EQ(rows(R"({"group_by":["id"],"metrics":[{"op":"count"}],"limit":5})", &t), 5u);
  EXPECT_TRUE(t);
  // Groups come out ordered by their values: ids ascending.
  auto res = this->db->AggregateRecords(
      this->ctx, "p", "l", J(R"({"group_by":["id"],"metrics":[{"op":"max","field":"i"}],"limit":3})").as_object());
  ASSERT_TRUE(res.ok());
  // Guards the indexing below, which reads rows 0 and 2.
  ASSERT_EQ(res->rows.size(), 3u);
  // The doubles are needed: Boost.JSON does not hold an integer equal to a double, so this also
  // fixes the kind of the metric's value. The values 0 and 2 show that the ids ascend in the order
  // the records were created.
  EXPECT_EQ(res->rows[0].at("max_i"), bj::value(0.0));
  EXPECT_EQ(res->rows[2].at("max_i"), bj::value(2.0));
}

}  // namespace
}  // namespace pelmar::localdb
