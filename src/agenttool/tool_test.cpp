/*
 * Checks text joining, JSON encoding and schema handling on plain values, without running a tool.
 */
#include "agenttool/tool.h"

#include <gtest/gtest.h>

namespace pelmar::agenttool {
namespace {

namespace bj = boost::json;

TEST(ToolTest, TextSkipsImages) {
  Result r;
  // The image sits between the texts, so "ab" shows it adds neither its data nor a gap.
  r.Content = {{"a", false, "", ""}, {"", true, "aGk=", "image/png"}, {"b", false, "", ""}};
  EXPECT_EQ(r.Text(), "ab");
  EXPECT_EQ(Result{}.Text(), "");
}

TEST(ToolTest, JSONResultIsCompactWithSortedKeys) {
  bj::object o;
  // Inserted in descending order, which boost::json keeps, so the sorted output comes from the
  // write option.
  o["truncated"] = false;
  o["list"] = bj::array();
  auto items = JSONResult(o);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0].Image);
  EXPECT_EQ(items[0].Text, R"({"list":[],"truncated":false})");
}

TEST(ToolTest, ObjectSchemaDefaultsTypeOnACopy) {
  struct Case {
    const char* schema;
    const char* want;
  };
  const Case cases[] = {
      {"{}", R"({"type":"object"})"},
      {R"({"type":null,"required":["a"]})", R"({"type":"object","required":["a"]})"},
      {R"({"type":"array"})", R"({"type":"array"})"},
  };
  for (const auto& c : cases) {
    Tool t;
    t.Schema = MustSchema(c.schema);
    bj::object before = t.Schema;
    bj::object got = t.ObjectSchema();
    EXPECT_EQ(got, MustSchema(c.want)) << c.schema;
    // Changes the returned object: t.Schema must still equal before.
    got["extra"] = 1;
    EXPECT_EQ(t.Schema, before) << c.schema;
  }
}

TEST(ToolDeathTest, MustSchemaStopsOnABadText) {
  // This text fails to parse; the next parses but is an array, so both failure branches run.
  EXPECT_DEATH(MustSchema("{oops"), "工具参数的 schema 写错了：");
  EXPECT_DEATH(MustSchema("[1]"), "工具参数的 schema 写错了：");
}

}  // namespace
}  // namespace pelmar::agenttool
