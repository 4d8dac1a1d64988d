// Records declared with JSONMembers: the written bytes, reading, and the errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace pelmar::base::jsontest {
namespace {

namespace json = base::json;
namespace bj = boost::json;

enum class Role { kUser, kAssistant, kUnlisted };
// kUnlisted has no name here, so that the write test can see it become null. The order of the
// names shows in the read error, "(one of user, assistant)".
constexpr auto JSONNames(const Role*) {
  using json::Name;
  return json::Names(Name(Role::kUser, "user"), Name(Role::kAssistant, "assistant"));
}

// One member per number type whose limits the tests probe: signed and unsigned, narrow and 64-bit,
// and a double.
struct Limits {
  int32_t Tokens = 0;
  uint16_t Port = 0;
  int64_t Big = 0;
  uint64_t Huge = 0;
  double Ratio = 0;
};
constexpr auto JSONMembers(const Limits*) {
  using namespace json;
  // Only ratio is left out at zero; the integers are written as 0, which the history entry in the
  // write test shows.
  return Members(Member("tokens", &Limits::Tokens), Member("port", &Limits::Port), Member("big", &Limits::Big),
                 Member("huge", &Limits::Huge), Member("ratio", &Limits::Ratio, kOmitEmpty));
}

// Brings together the member types and flags under test, so one record exercises nesting, lists,
// maps, verbatim values and raw text.
struct Session {
  std::string ID;
  bool IsNew = false;
  Role Who = Role::kUser;
  std::optional<Limits> Limit;
  std::vector<std::string> Tags;
  std::vector<Limits> History;
  std::map<std::string, std::string> Labels;
  bj::value Meta;
  std::string Body;  // JSON text
  std::string Legacy;
  bj::object Extra;
};
constexpr auto JSONMembers(const Session*) {
  using namespace json;
  // This order is the order of the expected output, so moving a member changes the strings in the
  // write test. The kRest member has an empty key because its key is not used.
  return Members(Member("id", &Session::ID), Member("new", &Session::IsNew), Member("role", &Session::Who),
                 Member("limit", &Session::Limit), Member("tags", &Session::Tags, kOmitEmpty),
                 Member("history", &Session::History, kNullEmpty), Member("labels", &Session::Labels, kOmitEmpty),
                 Member("_meta", &Session::Meta, kOmitEmpty), Member("body", &Session::Body, kRawText),
                 Member("legacy", &Session::Legacy, kReadOnly), Member("", &Session::Extra, kRest));
}

// A type with a form of its own nests in declared records.
struct Point {
  int x = 0, y = 0;
};
// The array check and the size check come before the elements are read, so [3] is refused here
// with this function's own message and the index 1 is never touched.
Status FromJSON(const bj::value& v, Point& p) {
  if (!v.is_array() || v.get_array().size() != 2) return Invalid("want [x, y]");
  PELMAR_TRY(json::Bind(v.get_array()[0], p.x));
  return json::Bind(v.get_array()[1], p.y);
}
bj::value ToJSON(const Point& p) { return bj::array{p.x, p.y}; }
struct Shape {
  std::vector<Point> Points;
};
constexpr auto JSONMembers(const Shape*) { return json::Members(json::Member("points", &Shape::Points)); }

// Goes through ToValue and Write, so the tests compare final bytes, including order and omissions.
std::string written(const auto& record) { return json::Write(json::ToValue(record)); }

TEST(JsonRecord, WritesMembersInOrderWithTheirFlags) {
  Session s;
  // A default record shows the flags apart: tags, labels and _meta vanish when empty, history
  // turns into null, and limit is null because an absent optional without kOmitEmpty is still
  // written. The empty body gives null and legacy does not appear.
  EXPECT_EQ(written(s), R"({"id":"","new":false,"role":"user","limit":null,"history":null,"body":null})");

  s.ID = "s1";
  s.IsNew = true;
  s.Who = Role::kAssistant;
  s.Limit = Limits{5, 8080, -3, 7, 0.5};
  s.Tags = {"a"};
  s.History = {Limits{}};
  // std::map orders its keys, so "a" is written before "z" although it is given second.
  s.Labels = {{"z", "1"}, {"a", "2"}};
  s.Meta = bj::object{{"k", bj::array{1, "two"}}};
  // The space after the colon is gone from the output: raw text is written as the JSON value it
  // holds, not copied byte for byte.
  s.Body = R"({"q": 1})";
  s.Legacy = "never written";
  s.Extra["later"] = 2;
  // An extra member whose key is declared is dropped on writing, so "id" appears once, with the
  // value "s1". The undeclared "later" follows the declared members.
  s.Extra["id"] = "a declared key wins";
  EXPECT_EQ(written(s), R"({"id":"s1","new":true,"role":"assistant","limit":{"tokens":5,"port":8080,"big":-3,"huge":7,)"
                        R"("ratio":0.5},"tags":["a"],"history":[{"tokens":0,"port":0,"big":0,"huge":0}],)"
                        R"("labels":{"a":"2","z":"1"},"_meta":{"k":[1,"two"]},"body":{"q":1},"later":2})");

  // An unlisted enum value and a body that is not JSON are written as null.
  s = Session{};
  s.Who = Role::kUnlisted;
  s.Body = "{nope";
  EXPECT_EQ(written(s), R"({"id":"","new":false,"role":null,"limit":null,"history":null,"body":null})");

  Shape sh{{{1, 2}, {3, 4}}};
  EXPECT_EQ(written(sh), R"({"points":[[1,2],[3,4]]})");
}

TEST(JsonRecord, ReadsWhatItWritesAndWhatCallersSend) {
  Session s;
  // ID, New and LIMIT differ from the declared keys only in case and must still match. The two
  // 64-bit integers sit exactly on the limits of their types, and port on the top of uint16.
  ASSERT_TRUE(json::Decode(R"({"ID":"x","New":true,"role":"assistant","LIMIT":{"tokens":-5,"port":65535,)"
                           R"("big":-9223372036854775808,"huge":18446744073709551615,"ratio":2},)"
                           R"("tags":["a","b"],"history":[null,{"tokens":1e3}],"labels":{"k":"v"},)"
                           R"("_meta":[1,{"x":null}],"body":{"q":[1,2.5]},"legacy":"old","unknown":{"a":1}})",
                           s)
                  .ok());
  EXPECT_EQ(s.ID, "x");
  EXPECT_TRUE(s.IsNew);
  EXPECT_EQ(s.Who, Role::kAssistant);
  ASSERT_TRUE(s.Limit);
  EXPECT_EQ(s.Limit->Tokens, -5);
  EXPECT_EQ(s.Limit->Port, 65535);
  EXPECT_EQ(s.Limit->Big, INT64_MIN);
  EXPECT_EQ(s.Limit->Huge, UINT64_MAX);
  EXPECT_EQ(s.Limit->Ratio, 2);
  EXPECT_EQ(s.Tags, (std::vector<std::string>{"a", "b"}));
  // The null entry still counts: it gives a default Limits, so the list has two elements.
  ASSERT_EQ(s.History.size(), 2u);
  // 1e3 is written as a float but is a whole number, so an integer member takes it; 1.5 is refused
  // in the mismatch test.
  EXPECT_EQ(s.History[1].Tokens, 1000);
  EXPECT_EQ(s.Labels.at("k"), "v");
  EXPECT_EQ(json::Write(s.Meta), R"([1,{"x":null}])");
  EXPECT_EQ(s.Body, R"({"q":[1,2.5]})");
  EXPECT_EQ(s.Legacy, "old");
  // Keys matched by folding, such as "LIMIT", count as matched and do not land in Extra.
  EXPECT_EQ(json::Write(s.Extra), R"({"unknown":{"a":1}})");

  // An exact key wins over one that differs in letter case, wherever it stands.
  Session e;
  // Decoding into the same record twice is deliberate in effect: a folded key that won in either
  // order would leave "folded" in ID.
  ASSERT_TRUE(json::Decode(R"({"id":"exact","ID":"folded"})", e).ok());
  EXPECT_EQ(e.ID, "exact");
  ASSERT_TRUE(json::Decode(R"({"Id":"folded","id":"exact"})", e).ok());
  EXPECT_EQ(e.ID, "exact");

  // Null leaves a member as it is, resets an optional and empties a list.
  ASSERT_TRUE(json::Decode(R"({"id":null,"new":null,"limit":null,"tags":null})", s).ok());
  // s still holds the values read above, which is what makes the effect of null visible: ID and
  // IsNew survive, while the optional and the list lose their contents.
  EXPECT_EQ(s.ID, "x");
  EXPECT_TRUE(s.IsNew);
  EXPECT_FALSE(s.Limit);
  EXPECT_TRUE(s.Tags.empty());

  Shape sh;
  ASSERT_TRUE(json::Decode(R"({"Points":[[5,6]]})", sh).ok());
  ASSERT_EQ(sh.Points.size(), 1u);
  EXPECT_EQ(sh.Points[0].y, 6);
}

TEST(JsonRecord, MismatchesNameTheMemberAndTheType) {
  struct Case {
    const char* in;
    const char* want;  // the whole message
  };
  // Two forms of number error appear. A fraction in an integer member names only the kind, while a
  // whole number out of range is quoted in full, with 1e19 spelled out in digits. The range inputs
  // would look plausible after a wrapping cast: 4294975095 is 2^32 + 7799 and would become 7799,
  // and 65536 would become 0 in a uint16.
  const Case cases[] = {
      {R"({"id":5})", "json: cannot unmarshal number into field id of type string"},
      {R"({"new":"yes"})", "json: cannot unmarshal string into field new of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type array"},
      {R"({"tags":["a",7]})", "json: cannot unmarshal number into field tags[1] of type string"},
      {R"({"limit":[]})", "json: cannot unmarshal array into field limit of type object"},
      {R"({"history":[{},{"tokens":"many"}]})",
       "json: cannot unmarshal string into field history[1].tokens of type int32"},
      {R"({"labels":{"k":1}})", "json: cannot unmarshal number into field labels.k of type string"},
      {R"({"role":"system"})",
       "json: cannot unmarshal string \"system\" into field role of type (one of user, assistant)"},
      {R"({"_meta":1,"limit":{"ratio":"half"}})",
       "json: cannot unmarshal string into field limit.ratio of type number"},
      {R"({"limit":{"tokens":1.5}})", "json: cannot unmarshal number into field limit.tokens of type int32"},
      // Integers out of the member's range are refused, never wrapped.
      {R"({"limit":{"tokens":4294975095}})",
       "json: cannot unmarshal number 4294975095 into field limit.tokens of type int32"},
      {R"({"limit":{"tokens":-2147483649}})",
       "json: cannot unmarshal number -2147483649 into field limit.tokens of type int32"},
      {R"({"limit":{"port":65536}})", "json: cannot unmarshal number 65536 into field limit.port of type uint16"},
      {R"({"limit":{"port":-1}})", "json: cannot unmarshal number -1 into field limit.port of type uint16"},
      {R"({"limit":{"big":9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into field limit.big of type int64"},
      {R"({"limit":{"big":1e19}})",
       "json: cannot unmarshal number 10000000000000000000 into field limit.big of type int64"},
      {R"({"limit":{"huge":-1}})", "json: cannot unmarshal number -1 into field limit.huge of type uint64"},
      {R"({"limit":{"huge":1e20}})",
       "json: cannot unmarshal number 100000000000000000000 into field limit.huge of type uint64"},
      {R"([1])", "json: cannot unmarshal array into type object"},
      // A number too large for a double is refused by the parser.
      {R"({"limit":{"ratio":1e999}})", "json: a number is out of range (too large for a double)"},
  };
  for (const Case& c : cases) {
    // A fresh record per case keeps members read before an earlier failure out of the next one.
    Session s;
    Status st = json::Decode(c.in, s);
    ASSERT_FALSE(st.ok()) << c.in;
    EXPECT_TRUE(Is(st.error(), Kind::kInvalid)) << c.in;
    EXPECT_EQ(st.error().Message(), c.want) << c.in;
  }
  Shape sh;
  // The first point is good and the second has one element, so the path must say points[1]. A
  // failure from the type's own FromJSON keeps its text and gets the path in front, without the
  // "cannot unmarshal" wording.
  Status st = json::Decode(R"({"points":[[1,2],[3]]})", sh);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "points[1]: want [x, y]");
}

TEST(JsonLookup, StringAtAndObjectAtTakeOnlyTheirKind) {
  // "s" and "S" are separate members here, so a lookup that folded case could return the wrong
  // one.
  auto v = json::Parse(R"({"s":"text","n":3,"o":{"k":1},"S":"other"})");
  ASSERT_TRUE(v.ok());
  // A reference into v, which has to outlive the lookups below.
  const bj::object& o = v->as_object();
  EXPECT_EQ(json::StringAt(o, "s"), "text");
  EXPECT_EQ(json::StringAt(o, "S"), "other");  // exact, not folded
  // A number, an object and an absent key give the same empty text, so a caller of StringAt cannot
  // tell a wrong kind from a missing member.
  for (const char* key : {"n", "o", "missing"}) EXPECT_EQ(json::StringAt(o, key), "") << key;
  ASSERT_NE(json::ObjectAt(o, "o"), nullptr);
  EXPECT_EQ(json::ObjectAt(o, "o")->size(), 1u);
  for (const char* key : {"s", "n", "missing"}) EXPECT_EQ(json::ObjectAt(o, key), nullptr) << key;
}

}  // namespace
TEST(JsonFile, SyntaxErrorsNameTheirLineAndColumn) {
  struct Case {
    const char* text;
    const char* place;  // the end of the message
  };
  const Case cases[] = {
      {"{\n  \"a\": 1,\n}\n", "(line 3, column 1)"},
      {"{\"a\": tru}", "(line 1, column 7)"},              // where the broken word begins
      {"{\"名字\": \"x\" \"b\"}", "(line 1, column 12)"},  // columns count characters, not bytes
      {"{\n\"a\": [1, 2\n", "(line 3, column 1)"},         // cut short: the end of the text
      {"{} x", "(line 1, column 4)"},
  };
  for (const Case& c : cases) {
    auto v = json::ParseFile(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    // Only the end of the message is compared, so the wording before the place may change without
    // breaking this test.
    EXPECT_TRUE(v.error().Message().ends_with(c.place)) << c.text << ": " << v.error().Message();
    EXPECT_TRUE(Is(v.error(), Kind::kInvalid));
  }
  auto good = json::ParseFile("{\"a\": [1, 2]}\n");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(good->at("a").as_array().size(), 2u);
}

}  // namespace pelmar::base::jsontest
