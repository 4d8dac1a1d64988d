/*
 * Tests the parameter checks, the saving of overrides and their effect, against a temporary
 * project with one schedule of its own and one from a plugin. The fixture writes the schedule
 * files and parses them into report and sync, which the tests hand to the functions under test.
 * File contents and most messages are compared whole, so a change of wording, key order or
 * indentation shows up here.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "i18n/i18n.h"
#include "schedules/schedules.h"
#include "testkit/capture.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::schedules {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records bad JSON as a failure and carries on with null, because gtest's ASSERT macros can't be
// used in a function that returns a value.
bj::value js(const std::string& text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : bj::value();
}

// Gives "" for success, so passing and failing checks can share one EXPECT_EQ.
std::string messageOf(const base::Status& st) { return st.ok() ? "" : st.error().Message(); }

class Custom_ : public ::testing::Test {
 protected:
  void SetUp() override {
    // Messages follow the locale, and the tests compare the English ones.
    i18n::SetLocale([] { return std::string("en"); });
    root.Write("plugins/crm/plugin.json", "{}");
    root.Write("plugins/crm/schedules/sync.json", R"({"fn":"crm.sync","every":"1h"})");
    root.Write("schedules/report.json",
               R"({"fn":"r.run","every":"1h","input":{"limit":10,"mode":1,"on":true},)"
               R"("params":{"limit":{"type":"number","min":1,"max":100,"label":{"zh":"条数","en":"Rows"}},)"
               R"("mode":{"type":"choice","options":[{"value":1,"label":"One"},{"value":2}]},)"
               R"("on":{"type":"boolean","hint":"switch"}}})");
    auto defs = parseSchedules(root.str());
    ASSERT_TRUE(defs.ok()) << defs.error().Message();
    ASSERT_EQ(defs->size(), 2u);
    // The project's own schedule comes before the plugin's, and the fixture relies on that order.
    report = (*defs)[0];
    sync = (*defs)[1];
  }
  std::string file(const std::string& id) { return customFile(root.str(), id); }

  testkit::TempDir root{"pelmar-custom"};
  Def report, sync;
};

TEST_F(Custom_, ParameterChecks) {
  // The lower bound prints as a plain decimal and the upper one with an exponent, which pins the
  // number format of the message along with the range.
  Param num{"number", nullptr, nullptr, 0.0001, 1500000.0, {}};
  EXPECT_EQ(messageOf(num.check(bj::value(2e6))), "must be between 0.0001 and 1.5e+06");
  EXPECT_EQ(messageOf(num.check(bj::value(0.00001))), "must be between 0.0001 and 1.5e+06");
  EXPECT_EQ(messageOf(num.check(bj::value(5))), "");
  EXPECT_EQ(messageOf(num.check(bj::value("5"))), "must be a number");
  // A bound that isn't set is open, and the message shows it as infinity.
  Param open{"number", nullptr, nullptr, std::nullopt, 3.0, {}};
  EXPECT_EQ(messageOf(open.check(bj::value(4))), "must be between -∞ and 3");

  Param choice{"choice",     nullptr,      nullptr,
               std::nullopt, std::nullopt, {{bj::value(1), nullptr}, {bj::value(2), nullptr}}};
  EXPECT_EQ(messageOf(choice.check(js("2"))), "");
  // Options are compared by their JSON text, where 2.0 comes out the same as 2 while the string
  // "2" keeps its quotes.
  EXPECT_EQ(messageOf(choice.check(js("2.0"))), "");
  EXPECT_EQ(messageOf(choice.check(js("\"2\""))), "isn't one of the options");
  Param flag{"boolean", nullptr, nullptr, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(messageOf(flag.check(js("1"))), "must be true or false");
  Param odd{"text", nullptr, nullptr, std::nullopt, std::nullopt, {}};
  EXPECT_EQ(messageOf(odd.check(js("1"))), "type must be number, boolean or choice, not \"text\"");

  struct Case {
    std::string json, error;
  } files[] = {
      {R"({"fn":"a.b","every":"1h","input":{"limit":0},"params":{"limit":{"type":"number","min":1,"max":100}}})",
       "schedules/x.json: params.limit default 0 must be between 1 and 100"},
      {R"({"fn":"a.b","every":"1h","input":{},"params":{"limit":{"type":"number"}}})",
       "schedules/x.json: params.limit: input has no limit (the default goes in input)"},
      {R"({"fn":"a.b","every":"1h","input":[1],"params":{"limit":{"type":"number"}}})",
       "schedules/x.json: with params, input must be an object holding their default values"},
      {R"({"fn":"a.b","every":"1h","input":{"m":"x"},"params":{"m":{"type":"choice","options":[{"value":1}]}}})",
       "schedules/x.json: params.m default x isn't one of the options"},
  };
  // Each file breaks one rule about params. The expected text also pins how the path and the
  // parameter's name are put in front of the reason.
  for (const Case& c : files) {
    testkit::TempDir r("pelmar-params");
    r.Write("schedules/x.json", c.json);
    auto got = parseSchedules(r.str());
    EXPECT_EQ(got.ok() ? "" : got.error().Message(), c.error) << c.json;
  }
  EXPECT_EQ(valueText(js(R"({"file":"x","n":[1,"a"]})")), "map[file:x n:[1 a]]");
}

TEST_F(Custom_, SavingOverrides) {
  std::optional<Custom> kept;
  // The file's own timing keeps no timing, and with no input the file goes.
  ASSERT_TRUE(saveCustom(root.str(), report, "2h", "", "", {}, &kept).ok());
  ASSERT_TRUE(kept);
  // The file holds just what differs from the schedule: no at, no jitter and no input.
  EXPECT_EQ(testkit::ReadFile(file("report")), "{\n  \"every\": \"2h\"\n}\n");
  ASSERT_TRUE(saveCustom(root.str(), report, "1h", "", "", {}, &kept).ok());
  EXPECT_FALSE(kept);
  EXPECT_FALSE(fs::exists(file("report")));

  // Clock times replace the interval; an input equal to the default is dropped.
  ASSERT_TRUE(saveCustom(root.str(), report, "30m", " 9:00", "", bj::object{{"limit", 20}, {"mode", 1}}, &kept).ok());
  EXPECT_EQ(testkit::ReadFile(file("report")), "{\n  \"at\": \"09:00\",\n  \"input\": {\n    \"limit\": 20\n  }\n}\n");
  // Clock times win over the "30m" passed along with them, so every ends up empty. The keys mode
  // and on aren't in the override and come from the schedule's input.
  Def eff = effective(report, &*kept);
  EXPECT_EQ(eff.at, "09:00");
  EXPECT_EQ(eff.every, "");
  EXPECT_EQ(base::json::Write(eff.input), R"({"limit":20,"mode":1,"on":true})");

  // The timing is taken as a whole, so jitter alone fails: the schedule's own every isn't filled
  // in. The last two cases fail on the input, one on an undeclared key and one on a value out of
  // range.
  struct Case {
    std::string every, jitter;
    bj::object input;
    std::string error;
  } bad[] = {
      {"",
       "5m",
       {},
       "needs every (e.g. \"30m\", \"6h\", \"1d\"), at (e.g. \"09:00\") or due (times from a table field)"},
      {"1m", "", {}, "every is invalid: At most once every 5m0s"},
      {"", "", {{"other", 1}}, "other can't be changed (not declared in params)"},
      {"", "", {{"limit", 500}}, "limit must be between 1 and 100"},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(messageOf(saveCustom(root.str(), report, c.every, "", c.jitter, c.input, &kept)), c.error) << c.error;
    // A rejected request must leave the file from the last successful save untouched.
    EXPECT_EQ(testkit::ReadFile(file("report")),
              "{\n  \"at\": \"09:00\",\n  \"input\": {\n    \"limit\": 20\n  }\n}\n");
  }

  // A plugin schedule's override lives under its plugin's folder.
  ASSERT_TRUE(saveCustom(root.str(), sync, "3h", "", "", {}, &kept).ok());
  EXPECT_TRUE(fs::exists(root.path() / "user/schedules/crm/sync.json"));
  EXPECT_EQ(readCustoms(root.str(), {report, sync}).at("crm/sync").every, "3h");

  // A valid schedule with due added, so the refusal comes from due and not from the new timing.
  Def due = report;
  due.due = bj::object{{"table", "t"}};
  EXPECT_EQ(messageOf(saveCustom(root.str(), due, "2h", "", "", {}, &kept)),
            "Tasks that run at times from a table can't be changed");
}

TEST_F(Custom_, ReadingAndEffect) {
  // No override has been saved yet, so user/schedules doesn't exist, and that isn't an error.
  EXPECT_EQ(customSignature(root.str()), "");
  // Three of these entries can't be used: the jitter exceeds half of 1h, on isn't a boolean, and x
  // isn't declared. That leaves limit as the value that takes effect.
  testkit::WriteFile(file("report"), R"({"every":"1h","jitter":"45m","input":{"limit":7,"on":"yes","x":1}})");
  // A broken override must not keep the one for report from being read.
  testkit::WriteFile(file("crm/sync"), "{broken");
  testkit::LogCapture log;
  auto customs = readCustoms(root.str(), {report, sync});
  EXPECT_EQ(customs.count("crm/sync"), 0u);
  EXPECT_NE(log.text().find("user/schedules/crm/sync.json 格式不对，当没改"), std::string::npos) << log.text();
  // A timing beyond its bound is ignored in effect; valid values still count.
  Def eff = effective(report, &customs.at("report"));
  EXPECT_EQ(eff.everyD, 1h);
  // The zero jitter shows that the override's timing was dropped; everyD alone would prove
  // nothing, as the schedule and the override both say 1h.
  EXPECT_EQ(eff.jitterD, 0s);
  EXPECT_EQ(base::json::Write(eff.input), R"({"limit":7,"mode":1,"on":true})");

  const std::string sig = customSignature(root.str());
  EXPECT_EQ(sig.rfind("user;", 0), 0u);
  EXPECT_NE(sig.find("crm/sync.json:"), std::string::npos);
  testkit::WriteFile(file("crm/sync"), R"({"every":"2h"})");
  // The new text has 14 bytes and the broken one 7, so the signature differs by size even if the
  // modification time didn't move.
  EXPECT_NE(customSignature(root.str()), sig);

  auto infos = paramInfos(report, eff);
  // Entries come sorted by key: limit, mode, on. The limit shows 7 beside its default 10, on is
  // true because "yes" was refused, and missing labels fall back to the key "mode" and the
  // option's value "2".
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(base::json::Write(infos[0]),
            R"({"key":"limit","type":"number","label":"Rows","min":1,"max":100,"value":7,"default":10})");
  EXPECT_EQ(
      base::json::Write(infos[1]),
      R"({"key":"mode","type":"choice","label":"mode","options":[{"value":1,"label":"One"},{"value":2,"label":"2"}],"value":1,"default":1})");
  EXPECT_EQ(base::json::Write(infos[2]),
            R"({"key":"on","type":"boolean","label":"on","hint":"switch","value":true,"default":true})");
}

}  // namespace
}  // namespace pelmar::schedules
