// Matching, ordering and paging, on both backends.
#include <gtest/gtest.h>

#include <map>

#include <boost/json/parse.hpp>

#include "base/json.h"
#include "localdb/test_backends.h"

namespace pelmar::localdb {
namespace {

using testing::BackendNames;
using testing::Backends;
namespace bj = boost::json;

// Runs the same query expectations against each backend in the typed list, so the backends must
// agree on results, order and error text. A test fills a table through the fixture, which
// remembers the generated ids, then builds a query from JSON or field by field and runs it. Most
// checks turn the returned page into a comma-separated string of names, with errors folded into
// the same string. The paging and listing tests compare ids by creation position instead. They
// rely on ids ascending in the order the records were created.
bj::value J(const char* text) { return bj::parse(text); }

// Binds JSON text to a query, so the tables below also exercise the JSON field names. It uses
// EXPECT, not ASSERT, because gtest's fatal checks need a function returning void; after a failed
// bind the test goes on with whatever was filled in.
records::RecordQuery Q(const char* json) {
  records::RecordQuery q;
  auto st = base::json::Bind(bj::parse(json), q);
  EXPECT_TRUE(st.ok()) << json;
  return q;
}

template <typename B>
class QueryTest : public testing::BackendTest<B> {
 protected:
  // Creates records in order (so their ids ascend) and remembers each id by
  // the body's "name".
  void Fill(const std::string& table, std::initializer_list<const char*> bodies) {
    // A failed ASSERT here leaves only this helper, not the calling test, which then goes on with
    // fewer records.
    for (const char* b : bodies) {
      auto id = this->db->CreateRecord(this->ctx, "p", table, J(b));
      ASSERT_TRUE(id.ok()) << id.error().Message();
      auto v = J(b);
      if (v.is_object() && v.as_object().contains("name")) ids[std::string(v.at("name").as_string())] = *id;
      // A body without a name is stored as an empty string, so it would show as an empty place
      // between commas.
      byId[*id] = v.is_object() && v.as_object().contains("name") ? std::string(v.at("name").as_string()) : "";
    }
  }
  // Makes order[i] the id of the record whose n is i. That holds only while a test calls this
  // once, since ids are appended.
  void FillMany(const std::string& table, int n) {
    for (int i = 0; i < n; ++i) {
      auto id = this->db->CreateRecord(this->ctx, "p", table, bj::value{{"n", i}});
      ASSERT_TRUE(id.ok()) << id.error().Message();
      order.push_back(*id);
    }
  }
  // The names of a page's records, in order.
  std::string Names(const std::string& table, const records::RecordQuery& q) {
    auto page = this->db->QueryRecords(this->ctx, "p", table, q);
    // Returning the error as text lets one string comparison cover both outcomes: a query refused
    // by surprise shows its message in the failed check.
    if (!page.ok()) return "ERROR: " + page.error().Message();
    std::string out;
    for (const auto& r : page->records) out += (out.empty() ? "" : ",") + byId[r.id];
    return out;
  }

  std::map<std::string, std::string> ids, byId;
  std::vector<std::string> order;
};
TYPED_TEST_SUITE(QueryTest, Backends, BackendNames);

TYPED_TEST(QueryTest, Matching) {
  this->Fill("m", {
                      R"({"name":"a","price":10,"tags":["a","b"],"city":"Oslo","meta":{"k":1,"j":2},"flag":true})",
                      R"({"name":"b","price":20,"tags":["c"],"city":"Rome","created_at":"2000-01-01T00:00:00Z"})",
                      R"({"name":"c","price":"5","city":null})",
                      R"({"name":"d","price":15.0})",
                  });
  // The id exists only after the insert, so one query is spliced together at run time; this is why
  // the table holds std::string and not const char*.
  const std::string idB = this->ids["b"];
  // Kinds are not converted: price 5 misses c, whose price is the string "5", and the range 10 to
  // 20 takes a, b and d, both ends included. Equality on lists and objects is containment: {"k":1}
  // matches a's {"k":1,"j":2}, but adding "z":1 does not. Equality with null matches nothing, not
  // even c's null city, while the not-equal forms also accept a null or missing field. "in" needs
  // a list value, and one shared element is enough.
  struct Case {
    std::string query;
    std::string want;  // names, ascending id
  } cases[] = {
      {R"({"where":{"body.city":"Oslo"}})", "a"},
      {R"({"where":{"city":"Oslo"}})", "a"},
      {R"({"where":{"id":")" + idB + R"("}})", "b"},
      {R"({"where":{"  ":"ignored"}})", "a,b,c,d"},
      {R"({"filter":{"conditions":[{"fieldId":"tags","operator":"eq","value":"a"}]}})", "a"},
      {R"({"filter":{"conditions":[{"fieldId":"tags","operator":"=","value":["b"]}]}})", "a"},
      {R"({"filter":{"conditions":[{"fieldId":"tags","operator":"in","value":["b","c"]}]}})", "a,b"},
      {R"({"filter":{"conditions":[{"fieldId":"tags","operator":"in","value":"a"}]}})", ""},
      {R"({"filter":{"conditions":[{"fieldId":"tags","operator":"in","value":[]}]}})", ""},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"","value":10.0}]}})", "a"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"equal","value":"5"}]}})", "c"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"eq","value":5}]}})", ""},
      {R"({"filter":{"conditions":[{"fieldId":"city","operator":"eq","value":null}]}})", ""},
      {R"({"filter":{"conditions":[{"fieldId":"city","operator":"neq","value":null}]}})", "a,b,c,d"},
      {R"({"filter":{"conditions":[{"fieldId":"city","operator":"!=","value":"Oslo"}]}})", "b,c,d"},
      {R"({"filter":{"conditions":[{"fieldId":"city","operator":"notEqual","value":"Rome"}]}})", "a,c,d"},
      {R"({"filter":{"conditions":[{"fieldId":"city","operator":"not_equal","value":"Rome"}]}})", "a,c,d"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"between","value":[10,20]}]}})", "a,b,d"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":">","value":10}]}})", "b,d"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"gte","value":10}]}})", "a,b,d"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"<","value":15}]}})", "a"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"<=","value":15}]}})", "a,d"},
      {R"({"filter":{"conditions":[{"fieldId":"name","operator":"lt","value":"c"}]}})", "a,b"},
      {R"({"filter":{"conditions":[{"fieldId":"meta","operator":"eq","value":{"k":1}}]}})", "a"},
      {R"({"filter":{"conditions":[{"fieldId":"meta","operator":"eq","value":{"k":1,"z":1}}]}})", ""},
      {R"({"filter":{"conditions":[{"fieldId":"body.meta.j","operator":"eq","value":2}]}})", "a"},
      {R"({"filter":{"conditions":[{"fieldId":"flag","operator":"eq","value":true}]}})", "a"},
      // A body field created_at hides the record's own time when matching.
      {R"({"filter":{"conditions":[{"fieldId":"created_at","operator":"lt","value":"2001"}]}})", "b"},
      // Conditions are all required.
      {R"({"where":{"city":"Rome"},"filter":{"conditions":[{"fieldId":"price","operator":"gt","value":30}]}})", ""},
  };
  for (const auto& c : cases) {
    records::RecordQuery q = Q(c.query.c_str());
    // The expected names are in creation order, and the default order is newest first, so each
    // case sets this one.
    q.order_by = "id asc";
    EXPECT_EQ(this->Names("m", q), c.want) << c.query;
  }
}

TYPED_TEST(QueryTest, RefusedConditionsAndOrders) {
  this->Fill("e", {R"({"name":"a"})"});
  // Operators must match exactly, including case and blanks. Conditions are counted from 1 in
  // messages: the blank fieldId in second place is reported as #2. The order_by text is split at
  // commas and a bad part is quoted untrimmed, hence the leading blank in " a b c".
  struct Case {
    const char* query;
    const char* want;
  } cases[] = {
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"==","value":1}]}})",
       R"(invalid operator "==" on "price")"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"Eq","value":1}]}})",
       R"(invalid operator "Eq" on "price")"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":" eq","value":1}]}})",
       R"(invalid operator " eq" on "price")"},
      {R"({"filter":{"conditions":[{"fieldId":"price","operator":"contains","value":1}]}})",
       R"(invalid operator "contains" on "price")"},
      {R"({"filter":{"conditions":[{"fieldId":"a","value":1},{"fieldId":"  ","value":1}]}})",
       "filter condition #2 has no fieldId"},
      {R"({"filter":{"conditions":[{"fieldId":"p","operator":"between","value":[1,2,3]}]}})",
       R"(operator "between" on "p" needs value [from, to] (both inclusive))"},
      {R"({"filter":{"conditions":[{"fieldId":"p","operator":"between","value":5}]}})",
       R"(operator "between" on "p" needs value [from, to] (both inclusive))"},
      {R"({"order_by":"x, a b c"})", R"(invalid order_by " a b c")"},
      {R"({"order_by":"a up"})", R"(invalid order_by direction "up")"},
  };
  for (const auto& c : cases) EXPECT_EQ(this->Names("e", Q(c.query)), std::string("ERROR: ") + c.want) << c.query;
}

TYPED_TEST(QueryTest, Ordering) {
  this->Fill("o", {
                      R"({"name":"b3","price":3})",
                      R"({"name":"a3","price":3})",
                      R"({"name":"z5","price":5})",
                      R"({"name":"none"})",
                      R"({"name":"a3bis","price":3})",
                  });
  // Records without a price come last in both directions. Ties left over follow id in the
  // direction of the first key: the three priced 3 were created as b3, a3, a3bis, so "price asc"
  // keeps that order and "price desc" reverses it. An empty order means newest first, and an empty
  // part between commas is skipped.
  struct Case {
    const char* order;
    const char* want;
  } cases[] = {
      // Equal prices by name ascending; equal names by id descending (the first key is descending).
      {"price desc, name", "z5,a3,a3bis,b3,none"},
      {"price, name", "a3,a3bis,b3,z5,none"},
      {"price asc", "b3,a3,a3bis,z5,none"},
      {"price desc", "z5,a3bis,a3,b3,none"},
      {"", "a3bis,none,z5,a3,b3"},
      {"price, , name", "a3,a3bis,b3,z5,none"},
      {"PRICE DESC", "a3bis,none,z5,a3,b3"},  // field paths keep their case: no such field
  };
  for (const auto& c : cases) {
    records::RecordQuery q;
    q.order_by = c.order;
    EXPECT_EQ(this->Names("o", q), c.want) << c.order;
  }
}

TYPED_TEST(QueryTest, OrderingAcrossKinds) {
  this->Fill("k", {
                      R"({"name":"two","v":2})",
                      R"({"name":"sb","v":"b"})",
                      R"({"name":"one","v":1})",
                      R"({"name":"sa","v":"a"})",
                      R"({"name":"true","v":true})",
                      R"({"name":"obj","v":{"o":1}})",
                      R"({"name":"list","v":[1]})",
                      R"({"name":"missing"})",
                  });
  // Ascending, the kinds rank number, string, boolean, list, object. The records were created in
  // another order, so falling back to id could not pass.
  records::RecordQuery q;
  q.order_by = "v";
  EXPECT_EQ(this->Names("k", q), "one,two,sa,sb,true,list,obj,missing");
  q.order_by = "v desc";
  // Descending reverses both the kinds and the values within them, but the record without the
  // field stays last.
  EXPECT_EQ(this->Names("k", q), "obj,list,true,sb,sa,two,one,missing");
}

TYPED_TEST(QueryTest, SortingOnCreatedAtUsesTheRecordsOwnTime) {
  // The second record's body claims an earlier creation time.
  this->Fill("t", {R"({"name":"first"})", R"({"name":"second","created_at":"2000-01-01T00:00:00Z"})"});
  // Sorting differs from matching here: a filter on created_at sees the body's value first. If
  // sorting did too, the year 2000 would put "second" in front.
  records::RecordQuery q;
  q.order_by = "created_at asc";
  EXPECT_EQ(this->Names("t", q), "first,second");
}

TYPED_TEST(QueryTest, Paging) {
  // One record more than the largest page of 1000, so a full page always leaves exactly one
  // behind.
  this->FillMany("pg", 1001);
  auto page = [&](const records::RecordQuery& q) {
    auto p = this->db->QueryRecords(this->ctx, "p", "pg", q);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
    return p.ok() ? *p : Page{};
  };
  // Zero, negative and oversized limits all end up as 1000, while the total still counts all 1001.
  for (int64_t limit : {0, -5, 5000}) {
    records::RecordQuery q;
    q.limit = limit;
    Page p = page(q);
    EXPECT_EQ(p.records.size(), 1000u) << limit;
    EXPECT_EQ(p.total, 1001) << limit;
    EXPECT_EQ(p.next_cursor, "") << "default order gives no cursor";
    EXPECT_EQ(p.records.front().id, this->order.back()) << "newest first";
  }
  // Id-ascending pages carry a cursor to the next page, however the words are spaced.
  for (const char* order : {"id asc", "ID  ASC"}) {
    records::RecordQuery q;
    q.order_by = order;
    q.limit = 1000;
    Page p = page(q);
    ASSERT_EQ(p.records.size(), 1000u);
    // The cursor is the id of the last record returned, and the next page starts strictly after
    // it: order[999] leads to order[1000].
    EXPECT_EQ(p.next_cursor, this->order[999]) << order;
    q.cursor = p.next_cursor;
    Page next = page(q);
    ASSERT_EQ(next.records.size(), 1u);
    EXPECT_EQ(next.records[0].id, this->order[1000]);
    // No cursor marks the last page. The total below still counts the records before the cursor.
    EXPECT_EQ(next.next_cursor, "");
    EXPECT_EQ(next.total, 1001);
  }
  {
    records::RecordQuery q;
    q.order_by = "id asc";
    // A cursor on the very last id leaves nothing to return, yet it is no error.
    q.cursor = this->order.back();
    Page p = page(q);
    EXPECT_TRUE(p.records.empty());
    EXPECT_EQ(p.total, 1001);
  }
  {
    records::RecordQuery q;
    q.order_by = "id asc";
    // An offset equal to the record count gives an empty page without a cursor. With 995, only
    // 1001 - 995 = 6 records remain, fewer than the limit of 10.
    q.offset = 1001;
    q.limit = 10;
    Page p = page(q);
    EXPECT_TRUE(p.records.empty());
    EXPECT_EQ(p.next_cursor, "");
    q.offset = 995;
    p = page(q);
    ASSERT_EQ(p.records.size(), 6u);
    EXPECT_EQ(p.records[0].id, this->order[995]);
  }
  {
    records::RecordQuery q;
    q.skip_total = true;
    q.limit = 3;
    Page p = page(q);
    // -1 stands for a total that was not counted, which keeps it distinct from an empty result's
    // 0.
    EXPECT_EQ(p.total, -1);
    EXPECT_EQ(p.records.size(), 3u);
  }
  {
    // The cursor is ignored with any other order.
    records::RecordQuery q;
    q.order_by = "id desc";
    // If this were obeyed, a descending walk would start below order[500] and could not return the
    // newest record.
    q.cursor = this->order[500];
    q.limit = 1;
    Page p = page(q);
    ASSERT_EQ(p.records.size(), 1u);
    EXPECT_EQ(p.records[0].id, this->order.back());
  }
}

TYPED_TEST(QueryTest, ListGathersEveryPage) {
  // More than two full pages of 1000, so the result has to be gathered across several.
  this->FillMany("list", 2500);
  records::RecordQuery q;
  q.offset = 10;
  q.order_by = "n desc";  // the caller's order, limit and cursor play no part
  q.limit = 7;
  q.cursor = this->order[2000];
  auto all = this->db->ListRecords(this->ctx, "p", "list", q);
  ASSERT_TRUE(all.ok()) << all.error().Message();
  ASSERT_EQ(all->size(), 2490u);
  // The offset is applied once, over ascending ids: 2500 - 10 = 2490 records, starting at
  // order[10]. Obeying the cursor would start at order[2001], and the limit would stop at 7.
  for (size_t i = 0; i < all->size(); ++i) ASSERT_EQ((*all)[i].id, this->order[i + 10]) << i;

  records::RecordQuery bad;
  // A refused operator has to come back as an error, not as an empty list.
  bad.filter = records::RecordFilter{{records::RecordCondition{"n", "~", 1}}};
  EXPECT_FALSE(this->db->ListRecords(this->ctx, "p", "list", bad).ok());
}

}  // namespace
}  // namespace pelmar::localdb
