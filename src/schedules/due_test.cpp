/*
 * Tests how a table row turns into a run: which field values hold a time, what input the run gets,
 * and which texts the count badge shows. Most cases call the row functions directly with parsed
 * JSON, while the checks of the due and count members go through parseSchedules with real files.
 * Language and time zone are fixed for each test, since local times and messages depend on them.
 */
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/format.h"
#include "i18n/i18n.h"
#include "schedules/schedules.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::schedules {
namespace {

namespace bj = boost::json;

class Due : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  // A fixture member, so the zone is set before SetUp and the test body run. Without it the local
  // forms below would give different instants on machines in other zones.
  testkit::ScopedEnv tz{"TZ", "Asia/Shanghai"};
};

// The forms a time field may take; local forms are read in the zone (UTC+8).
TEST_F(Due, TimesOfAField) {
  struct Case {
    const char* json;
    const char* stamp;  // empty: no time
  } cases[] = {
      {R"("2026-03-05T09:00:00+08:00")", "2026-03-05T01:00:00Z"},
      {R"("2026-03-05T01:00:00.250Z")", "2026-03-05T01:00:00.25Z"},
      {R"("  2026-03-05T01:00:00Z ")", "2026-03-05T01:00:00Z"},
      {R"("2026-03-05T09:00:00")", "2026-03-05T01:00:00Z"},
      {R"("2026-03-05T09:00")", "2026-03-05T01:00:00Z"},
      {R"("2026-03-05 09:00:30")", "2026-03-05T01:00:30Z"},
      {R"("2026-03-05 09:00")", "2026-03-05T01:00:00Z"},
      {"1772672400000", "2026-03-05T01:00:00Z"},
      {"1772672400000.9", "2026-03-05T01:00:00Z"},
      {R"("2026-03-05")", ""},
      {R"("2026-02-30 09:00")", ""},
      {R"("2026-03-05 24:00")", ""},
      {R"("9:00")", ""},
      {R"("")", ""},
      {"0", ""},
      {"0.5", ""},
      {"-5", ""},
      {"true", ""},
      {"null", ""},
      {R"({"at":1})", ""},
  };
  for (const Case& c : cases) {
    auto t = dueTime(bj::parse(c.json));
    // An empty stamp means the value must hold no time. The ASSERT in the other branch guards the
    // dereference after it.
    if (std::string(c.stamp).empty()) {
      EXPECT_FALSE(t) << c.json;
    } else {
      ASSERT_TRUE(t) << c.json;
      EXPECT_EQ(dueStamp(*t), c.stamp) << c.json;
    }
  }
}

TEST_F(Due, RowInput) {
  // The field n is a number on purpose: it shows that a replaced text takes the field's type,
  // giving 3 and not "3".
  const bj::object row = bj::parse(R"({"id":"r1","owner":"ann","n":3})").as_object();
  struct Case {
    const char* input;
    const char* want;
  } cases[] = {
      {"null", R"({"id":"r1"})"},
      {R"({"user":"$row.owner","ids":["$id"]})", R"({"user":"ann","ids":["r1"]})"},
      {R"({"deep":{"list":[{"x":"$row.n"}]},"gone":"$row.nope","keep":"$idx","lit":"a $id"})",
       R"({"deep":{"list":[{"x":3}]},"gone":null,"keep":"$idx","lit":"a $id"})"},
      {R"("$id")", R"("r1")"},
  };
  // Compares serialized text, so the order of keys counts as well as their values.
  for (const Case& c : cases) EXPECT_EQ(bj::serialize(dueInput(bj::parse(c.input), row)), c.want) << c.input;
}

// The checks of both members, through the reading of a project's files.
TEST_F(Due, Checks) {
  const std::string p = "schedules/x.json: ";
  // Covers three stages of refusal: a where that is a list already fails to decode, missing names
  // fail next, and a filter with an unknown operator or a plain number fails last.
  struct Case {
    const char* file;
    std::string want;  // empty: accepted
  } cases[] = {
      {R"({"fn":"a.b","due":{"table":"t","field":"at"}})", ""},
      {R"({"fn":"a.b","due":{"table":"t","field":"at","where":{"done":false},"filter":[{"field":"n","op":">","value":1}]}})",
       ""},
      {R"({"fn":"a.b","due":{"table":"t"}})", p + "due needs table and field (the time field)"},
      {R"({"fn":"a.b","due":{"field":"at"}})", p + "due needs table and field (the time field)"},
      {R"({"fn":"a.b","due":{"table":"t","field":"at","filter":[{"field":"n","op":"near","value":1}]}})",
       p + "due.filter is invalid: "},
      {R"({"fn":"a.b","every":"1h","count":{"where":{}}})", p + "count needs table"},
      {R"({"fn":"a.b","every":"1h","count":{"table":"t","filter":5}})", p + "count.filter is invalid: "},
      {R"({"fn":"a.b","every":"1h","count":{"table":"t","where":[1]}})", "schedules/x.json is malformed: "},
  };
  for (const Case& c : cases) {
    testkit::TempDir root("pelmar-due");
    root.Write("schedules/x.json", c.file);
    // Passing rowChecks is what brings dueSpec and countSpec into the reading; by default
    // parseSchedules gets empty checks.
    auto r = parseSchedules(root.str(), rowChecks());
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << c.file << ": " << (r.ok() ? "" : r.error().Message());
    } else {
      ASSERT_FALSE(r.ok()) << c.file;
      // Only the start is compared, as the filter and decoding errors continue with details from
      // the code that found them.
      EXPECT_TRUE(base::HasPrefix(r.error().Message(), c.want)) << r.error().Message();
    }
  }
}

TEST_F(Due, Badge) {
  Def d;
  // The definition is filled by hand, without a file, because countSpec reads nothing but its
  // count member. The English label holds {n} twice to show that both are replaced.
  d.count = bj::parse(R"({"table":"t","label":{"zh":"{n} 条待办","en":"{n} waiting, {n}"}})").as_object();
  auto c = countSpec("schedules/x.json", d);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(countBadge(*c, 7), "7 waiting, 7");
  // The same spec is reused after the switch: it keeps both languages, and the text is chosen when
  // the badge is made.
  i18n::SetLocale([] { return std::string("zh"); });
  EXPECT_EQ(countBadge(*c, 7), "7 条待办");
  // Without a label the badge falls back to the built-in row text, which also follows the
  // language.
  c->label = nullptr;
  EXPECT_EQ(countBadge(*c, 12), "12 行");
  i18n::SetLocale([] { return std::string("en"); });
  EXPECT_EQ(countBadge(*c, 12), "12 rows");
}

}  // namespace
}  // namespace pelmar::schedules
