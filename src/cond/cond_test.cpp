/*
 * Feeds JSON text to ParseConds and compares the outcome, flattened to one string, with the text
 * expected. One table holds filters that must be accepted, with the field names and operators they
 * come out as; another holds filters that must be refused, with the exact message. A fixture sets
 * the message language before each test, because refusals are compared word for word. The last
 * test switches that language and also checks the error kind.
 */
#include "cond/cond.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "i18n/i18n.h"

namespace pelmar::cond {
namespace {

namespace bj = boost::json;

// Takes the value straight out of the parse result, so each row's text has to be valid JSON; the
// refusals tested here concern the shape of a filter, not its syntax.
bj::value parse(const char* text) { return *base::json::Parse(text); }

// The conditions as "field op value" lines, or "error: <message>".
std::string render(const base::Result<std::vector<Cond>>& r) {
  // An error becomes text too, so one string comparison covers both outcomes and an unexpected
  // refusal shows its message in the test output.
  if (!r.ok()) return "error: " + r.error().Message();
  std::string out;
  // The value is written as JSON, so the text "a" keeps its quotes and cannot pass for a number or
  // null.
  for (const auto& c : r.value()) out += c.Field + " " + c.Op + " " + base::json::Write(c.Value) + "\n";
  return out;
}

class ParseCondsTest : public ::testing::Test {
 protected:
  // Runs before each test, so the zh source set by one test does not reach the next.
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
};

TEST_F(ParseCondsTest, Accepted) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A leading "body." is dropped, symbols and long names become short operators, a missing
  // operator is eq and a missing value is null: body.price with >= and 10 gives "price gte 10".
  const Case cases[] = {
      {"null", ""},
      {"[]", ""},
      {R"([{"field":"views","op":">","value":3}])", "views gt 3\n"},
      {R"([{"fieldId":"body.title","operator":"equal","value":"a"}])", "title eq \"a\"\n"},
      {R"([{"field":"a","value":1},{"field":"b","op":"!=","value":null}])", "a eq 1\nb neq null\n"},
      {R"([{"field":"d","op":"between","value":["2025-01-01","2025-02-01"]}])",
       "d between [\"2025-01-01\",\"2025-02-01\"]\n"},
      {R"([{"field":"a","op":"notEqual"},{"field":"a","op":"<="},{"field":"a","op":"in","value":[1]}])",
       "a neq null\na lte null\na in [1]\n"},
      {R"({"match":"AND","conditions":[{"fieldId":"x","operator":"lt","value":2}]})", "x lt 2\n"},
      {R"({"match":"all","conditions":[]})", ""},
      {R"({"conditions":[{"field":"x","op":"gte","value":2}]})", "x gte 2\n"},
      {R"([{"fieldId":"body.price","operator":">=","value":10}])", "price gte 10\n"},
      {R"({"match":5,"conditions":[{"field":"x"}]})", "x eq null\n"},
      // fieldId wins over an empty field, operator over an op that is no text;
      // an operator that is no text is eq.
      {R"([{"fieldId":"x","field":"","value":1},{"field":"y","op":3,"operator":"<"},{"field":"z","op":5}])",
       "x eq 1\ny lt null\nz eq null\n"},
      {R"([{"fieldId":7,"field":"w","operator":"in","value":[1]}])", "w in [1]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(ParseConds(parse(c.in))), c.want) << c.in;
}

TEST_F(ParseCondsTest, Refused) {
  const std::string item =
      "error: Each filter item must be { fieldId, operator, value } (or { field, op, value }), where operator is eq / "
      "neq / in / gt / gte / lt / lte / between: ";
  const std::string object =
      "error: filter must be { match: 'and', conditions: [{ fieldId, operator, value }, …] } (conditions are always "
      "ANDed): ";
  const std::string other =
      "error: filter must be { conditions: [{ fieldId, operator, value }, …] } or [{ field, op, value }, …]: ";
  struct Case {
    const char* in;
    std::string want;
  };
  // The message ends with the part that failed, its keys sorted: in [{"field":"a"},5] the first
  // item passes and only 5 is shown. A bad item inside an object gets the item message, not the
  // object one.
  const Case cases[] = {
      {R"([{"field":"a","op":"like","value":1}])", item + "map[field:a op:like value:1]"},
      {R"([{"field":"a","fieldId":"b"}])", item + "map[field:a fieldId:b]"},
      {R"([{"op":"eq","operator":"eq","field":"a"}])", item + "map[field:a op:eq operator:eq]"},
      {R"([{"field":"a","extra":1}])", item + "map[extra:1 field:a]"},
      {R"([{"field":"","op":"eq"}])", item + "map[field: op:eq]"},
      {R"([{"field":"body."}])", item + "map[field:body.]"},
      {R"([{"field":3}])", item + "map[field:3]"},
      {R"([{"value":1}])", item + "map[value:1]"},
      {R"([{"field":"a","op":"EQ"}])", item + "map[field:a op:EQ]"},
      {R"([{"field":"a","op":"=="}])", item + "map[field:a op:==]"},
      {R"([{"field":"a","op":"not_in"}])", item + "map[field:a op:not_in]"},
      {R"(["a"])", item + "a"},
      {R"([{"field":"a"},5])", item + "5"},
      {R"([{"field":"a","value":{"n":[1,2.5,null,true]}}, 1e6])", item + "1e+06"},
      {R"({"match":"or","conditions":[]})", object + "map[conditions:[] match:or]"},
      {R"({"match":"or"})", object + "map[match:or]"},
      {R"({"conditions":{}})", object + "map[conditions:map[]]"},
      {R"({"conditions":null})", object + "map[conditions:<nil>]"},
      {R"({})", object + "map[]"},
      {R"({"where":{}})", object + "map[where:map[]]"},
      {R"({"limit":5,"conditions":[]})", object + "map[conditions:[] limit:5]"},
      {R"({"conditions":[{"field":"a","op":"~"}]})", item + "map[field:a op:~]"},
      {R"("views > 3")", other + "views > 3"},
      {"3", other + "3"},
      {"0.5", other + "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(ParseConds(parse(c.in))), c.want) << c.in;
}

TEST_F(ParseCondsTest, ChineseMessages) {
  i18n::SetLocale([] { return std::string("zh"); });
  auto r = ParseConds(parse("true"));
  // Stops the test here on success, since there would be no error to read below.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "filter 要写成 { conditions: [{ fieldId, operator, value }, …] } 或 [{ field, op, value }, …]：true");
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kInvalid));
}

}  // namespace
}  // namespace pelmar::cond
