// Raw members and re-indentation: what a partial rewrite of a user's file
// keeps byte for byte, and what it refuses.
#include "base/json_raw.h"

#include <gtest/gtest.h>

#include "base/lang.h"

namespace pelmar::base::json {
namespace {

TEST(RawMembers, KeepsValuesAsWritten) {
  // The first value has two inner spaces, the second key an escape, and the second value a brace,
  // a comma and an escaped quote that must not end it. The key "a" stands twice and must come back
  // twice.
  const std::string text = " {\"a\" : [1,  2],\"b\\u0041\":\"x,}\\\"\" , \"a\":{ \"n\" :null }}  trailing";
  auto got = RawMembers(text);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const std::vector<RawMember> want = {{"a", "[1,  2]"}, {"bA", "\"x,}\\\"\""}, {"a", "{ \"n\" :null }"}};
  EXPECT_EQ(*got, want);
  auto empty = RawMembers("{ }");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(RawMembers, Refusals) {
  // The expected texts are English, and without a source messages are Chinese. The source is
  // process-wide, so it is reset at the end of the test, which also lets the last check see the
  // Chinese text.
  SetLocaleSource([] { return std::string("en"); });
  struct Case {
    std::string text, err;
  };
  // A broken value is reported where it begins (byte 6 for both "tru" and "[1,}"), a missing
  // separator where it was due (byte 7, the end of the cut text).
  const std::vector<Case> cases = {
      {"[1]", "not a JSON object"},
      {"", "not a JSON object"},
      {"{\"a\" 1}", "invalid JSON at byte 5"},
      {"{\"a\": tru}", "invalid JSON at byte 6"},
      {"{\"a\": [1,}", "invalid JSON at byte 6"},
      {"{\"a\": 1", "invalid JSON at byte 7"},
      {"{a: 1}", "invalid JSON at byte 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = RawMembers(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), c.err);
  }
  SetLocaleSource(nullptr);
  EXPECT_EQ(RawMembers("[]").error().Message(), "不是 JSON 对象");
}

TEST(Indent, NestedAndEmpty) {
  // The first line gets no prefix, since the caller places it. "a" then has four spaces, two of
  // prefix and two for one level, and the last brace has the prefix alone.
  auto got = Indent("{\"a\":[1,{\"b\":\"x :,\"}],\"e\":{},\"l\":[ ]}", "  ", "  ");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "{\n    \"a\": [\n      1,\n      {\n        \"b\": \"x :,\"\n      }\n    ],\n    \"e\": {},\n"
            "    \"l\": []\n  }");
  EXPECT_EQ(*Indent("\"s\"", "  ", "  "), "\"s\"");
  EXPECT_FALSE(Indent("{", "", "  ").ok());
}

}  // namespace
}  // namespace pelmar::base::json
