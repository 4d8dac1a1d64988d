/*
 * Writes small schedule files into temporary project folders, reads them back with parseSchedules
 * and compares the definitions or the error text. The fixture offers two ways in, one turning a
 * read into its message and one into a single definition; both build a new folder per call, so
 * cases can't affect each other. The test of projects and plugins keeps one folder instead and
 * adds files between its reads, so its steps can't be reordered. The span and clock-time helpers
 * are also called directly, without files.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "schedules/schedules.h"
#include "testkit/temp_dir.h"

namespace pelmar::schedules {
namespace {

using namespace std::chrono_literals;

class Defs : public ::testing::Test {
 protected:
  // The expected messages are the English halves of bilingual texts, so the language must be fixed
  // before any file is read.
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  // The message of reading a project with one schedules/x.json of that text.
  std::string errorOf(const std::string& json, const std::string& name = "x") {
    testkit::TempDir root("pelmar-sched");
    // Gives the cases with "task":"daily" an existing task; "nope" has no such file and so reaches
    // the missing-task message.
    root.Write("tasks/daily.md", "do it");
    root.Write("schedules/" + name + ".json", json);
    auto r = parseSchedules(root.str());
    // An empty string stands for a successful read, which lets accepted files share the table with
    // refused ones.
    return r.ok() ? "" : r.error().Message();
  }
  // Reads one file that is expected to be accepted. A failed read, or one giving other than one
  // definition, yields a default Def, so the caller's comparison still has an object to look at.
  Def only(const std::string& json) {
    testkit::TempDir root("pelmar-sched");
    root.Write("tasks/daily.md", "do it");
    root.Write("schedules/x.json", json);
    auto r = parseSchedules(root.str());
    EXPECT_TRUE(r.ok()) << json << ": " << (r.ok() ? "" : r.error().Message());
    return r.ok() && r->size() == 1 ? (*r)[0] : Def{};
  }
};

// Every check of a schedule file, with its exact message.
TEST_F(Defs, MessagesOfAFile) {
  const std::string p = "schedules/x.json: ";
  // Several cases sit just past a limit. With every 1h the offset may be 30m, so 30m1s fails;
  // 09:00 and 10:00 are 60 minutes apart, so 31m fails. An interval of -10m does parse and is then
  // refused by the five-minute minimum. Texts ending in d, such as 0d and xd, get a message
  // without the examples that "soon" gets.
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"fn":"leads","every":"1h"})",
       p + "fn must be file.function (e.g. leads.sync), or use prompt to hand it to the assistant"},
      {R"({"fn":"leads.","every":"1h"})",
       p + "fn must be file.function (e.g. leads.sync), or use prompt to hand it to the assistant"},
      {R"({"every":"1h"})",
       p + "fn must be file.function (e.g. leads.sync), or use prompt to hand it to the assistant"},
      {R"({"fn":"a.b","every":"4m"})", p + "every is invalid: At most once every 5m0s"},
      {R"({"fn":"a.b","every":"-10m"})", p + "every is invalid: At most once every 5m0s"},
      {R"({"fn":"a.b","every":"0d"})", p + "every is invalid: \"0d\" isn't a duration"},
      {R"({"fn":"a.b","every":"xd"})", p + "every is invalid: \"xd\" isn't a duration"},
      {R"({"fn":"a.b","every":"soon"})", p + "every is invalid: \"soon\" isn't a duration (write 30m, 6h, 1d)"},
      {R"({"fn":"a.b"})",
       p + "needs every (e.g. \"30m\", \"6h\", \"1d\"), at (e.g. \"09:00\") or due (times from a table field)"},
      {R"({"fn":"a.b","every":"1h","jitter":"30m1s"})", p + "The random offset can be at most half the interval"},
      {R"({"fn":"a.b","every":"1h","jitter":"later"})", p + "jitter \"later\" isn't a duration (write 10m, 1h)"},
      {R"({"fn":"a.b","every":"1h","jitter":"-1m"})", p + "jitter \"-1m\" isn't a duration (write 10m, 1h)"},
      {R"({"fn":"a.b","at":"09:00","jitter":"1d"})", p + "The random offset can be at most 12 hours"},
      {R"({"fn":"a.b","at":"09:00,10:00","jitter":"31m"})",
       p + "The random offset can be at most half the gap between two neighbouring times"},
      {R"({"fn":"a.b","at":"24:00"})",
       p + "at must be HH:MM (e.g. 09:00); separate several times with commas (09:00,16:00)"},
      {R"({"fn":"a.b","at":"9:5"})",
       p + "at must be HH:MM (e.g. 09:00); separate several times with commas (09:00,16:00)"},
      {R"({"fn":"a.b","at":"09:60"})",
       p + "at must be HH:MM (e.g. 09:00); separate several times with commas (09:00,16:00)"},
      {R"({"fn":"a.b","at":"09:00,"})",
       p + "at must be HH:MM (e.g. 09:00); separate several times with commas (09:00,16:00)"},
      {R"({"fn":"a.b","task":"daily","every":"1h"})", p + "use only one of fn, prompt and task"},
      {R"({"prompt":"hi","task":"daily","every":"1h"})", p + "use only one of fn, prompt and task"},
      {R"({"task":"nope","every":"1h"})", p + "No such task in the project: tasks/nope.md"},
      {R"({"fn":"a.b","due":{"table":"t","field":"f"}})", ""},
      {R"({"prompt":"hi","due":{"table":"t","field":"f"}})", p + "due only runs a local function (fn)"},
      {R"({"fn":"a.b","every":"1h","due":{"table":"t"}})",
       p + "with due, leave out every / at (the times come from the table)"},
      {R"({"fn":"a.b","jitter":"1m","due":{"table":"t"}})", p + "due takes no jitter"},
      {R"({"fn":"a.b","every":5})",
       "schedules/x.json is malformed: json: cannot unmarshal number into field every of type string"},
      {R"({"fn":"a.b","every":"1h",)", "schedules/x.json is malformed: "},
  };
  for (const Case& c : cases) {
    const std::string got = errorOf(c.json);
    // Only the truncated JSON case has exactly this expected text. The rest of its message is the
    // JSON reader's own wording, so just the start is compared; the wrong-type case for every is
    // still compared in full.
    if (c.error == "schedules/x.json is malformed: ")
      EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.json << " gave " << got;
    else
      EXPECT_EQ(got, c.error) << c.json;
  }
  // The space in the file name is what gets refused. The rule depends on what the schedule runs,
  // hence the same name is tried with a prompt, a task and a function.
  EXPECT_EQ(errorOf(R"({"prompt":" hi ","every":"1h"})", "Weekly Report"),
            "schedules/Weekly Report.json: a prompt's file name may only use letters, digits, - and _ (e.g. "
            "weekly-report.json)");
  EXPECT_EQ(errorOf(R"({"task":"daily","every":"1h"})", "Weekly Report"),
            "schedules/Weekly Report.json: a task's file name may only use letters, digits, - and _");
  EXPECT_EQ(errorOf(R"({"fn":"a.b","every":"1h"})", "Weekly Report"), "");  // functions may use any name
}

TEST_F(Defs, TimingValues) {
  // The list is unsorted in form, not in value: 9:00 and 09:00 are the same minute and collapse
  // into one. 9 * 60 = 540 and 16 * 60 + 30 = 990. A one-digit hour is accepted, whereas the
  // one-digit minute of 9:5 is refused above.
  Def d = only(R"({"fn":"a.b","every":"1h","at":"9:00, 16:30,09:00 ","name":"Twice"})");
  EXPECT_EQ(d.ats, (std::vector<int>{540, 990}));
  // The text is rewritten from the parsed minutes, so padding, spaces and duplicates of the file
  // don't survive in it.
  EXPECT_EQ(d.at, "09:00,16:30");
  EXPECT_EQ(d.every, "");  // clock times win
  EXPECT_EQ(d.name, "Twice");
  // The id comes from the file name x.json; the "name" member doesn't affect it.
  EXPECT_EQ(d.ID, "x");

  // Exactly five minutes is the smallest interval accepted.
  EXPECT_EQ(only(R"({"fn":"a.b","every":"5m"})").everyD, 5min);
  EXPECT_EQ(only(R"({"fn":"a.b","every":"1d"})").everyD, 24h);
  EXPECT_EQ(only(R"({"fn":"a.b","every":"1h30m"})").everyD, 90min);
  EXPECT_EQ(only(R"({"fn":"a.b","every":"1.5h"})").everyD, 90min);
  EXPECT_EQ(only(R"({"fn":"a.b","every":"1h","jitter":"30m"})").jitterD, 30min);  // half the interval is allowed
  EXPECT_EQ(only(R"({"fn":"a.b","every":"1h","jitter":"0"})").jitterD, 0min);
  // The gap is 12 hours both from 09:00 to 21:00 and from 21:00 to the next 09:00, so half of it,
  // 6h, is the largest offset.
  EXPECT_EQ(only(R"({"fn":"a.b","at":"09:00,21:00","jitter":"6h"})").jitterD, 6h);
  // A single daily time is 24 hours from its next occurrence, which makes 12h the limit.
  EXPECT_EQ(only(R"({"fn":"a.b","at":"09:00","jitter":"12h"})").jitterD, 12h);
  EXPECT_EQ(only(R"({"prompt":"  go on  ","every":"1h"})").prompt, "go on");
  EXPECT_EQ(only(R"({"fn":"a.b","at":"09:00  "})").ats, std::vector<int>{540});

  auto span = parseSpan("2d");
  // Stops the test on failure, because the next line dereferences the result.
  ASSERT_TRUE(span.ok());
  EXPECT_EQ(*span, 48h);
  // 3600 s + 120 s + 3.5 s = 3723.5 s, so a fraction is kept below the second.
  EXPECT_EQ(*parseSpan("1h2m3.5s"), 3723500ms);
  EXPECT_EQ(*parseSpan("250ms"), 250ms);
  // Empty text, a number without a unit and a unit without digits are all refused. The bare "0"
  // accepted as a jitter above is no precedent for "5".
  EXPECT_FALSE(parseSpan("").ok());
  EXPECT_FALSE(parseSpan("5").ok());
  EXPECT_FALSE(parseSpan(".s").ok());
  // Hours and minutes are padded to two digits: 5 gives 00:05, and 1439 = 23 * 60 + 59 is the last
  // minute of a day.
  EXPECT_EQ(formatAts({5, 540, 1439}), "00:05,09:00,23:59");
}

TEST_F(Defs, ProjectAndPlugins) {
  testkit::TempDir root("pelmar-sched");
  // A project without any schedule files is a success with an empty list, not an error.
  EXPECT_TRUE(parseSchedules(root.str())->empty());

  // Only an old single-file list: the old-format message, no schedules.
  root.Write("velmont.schedules.json", "[]");
  auto old = parseSchedules(root.str());
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().Message(),
            "Scheduled tasks are still in the old format (velmont.schedules.json), which this Pelmar no longer reads: "
            "upgrade the template in Settings → Project (the new format is schedules/<id>.json, one file per task)");

  root.Write("plugins/crm/plugin.json", "{}");
  root.Write("plugins/crm/schedules/sync.json", R"({"fn":"crm.sync","every":"1h"})");
  // Written before a.json on purpose for the comparison below: the result follows the file names,
  // not the order of creation, and the project's own files come before the plugin's.
  root.Write("schedules/b.json", R"({"fn":"a.b","every":"1h"})");
  root.Write("schedules/a.json", R"({"fn":"a.b","every":"2h"})");
  // A name starting with a dot is skipped. Were it read, its broken text would fail the whole
  // project.
  root.Write("schedules/.hidden.json", "broken");
  // The old list file is still in the folder here, so its presence alone doesn't cause the
  // old-format error once new files exist.
  auto all = parseSchedules(root.str());
  ASSERT_TRUE(all.ok()) << all.error().Message();
  std::vector<std::string> ids;
  for (const Def& d : *all) ids.push_back(d.ID + "@" + d.File);
  EXPECT_EQ(ids, (std::vector<std::string>{"a@schedules/a.json", "b@schedules/b.json",
                                           "crm/sync@plugins/crm/schedules/sync.json"}));

  // A second bad file leaves the project no schedules at all.
  root.Write("schedules/c.json", R"({"fn":"a.b","every":"1m"})");
  // a.json and b.json are still valid, yet the one-minute interval in c.json turns the whole
  // result into an error.
  auto bad = parseSchedules(root.str());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "schedules/c.json: every is invalid: At most once every 5m0s");
}

// The due and count members are checked by what the caller hands in.
TEST_F(Defs, DueAndCountChecks) {
  testkit::TempDir root("pelmar-sched");
  root.Write("schedules/rows.json", R"({"fn":"a.b","due":{"table":"orders"},"count":{"table":"orders"}})");
  std::vector<std::string> seen;
  Checks checks;
  // Answers Ok so that the reading goes on to the count check; a failure here would end it first.
  checks.due = [&](const std::string& file, const Def& d) -> base::Status {
    seen.push_back("due " + file + " " + d.ID);
    return base::Ok();
  };
  checks.count = [&](const std::string& file, const Def&) -> base::Status {
    seen.push_back("count " + file);
    // The check puts the file path in its message itself, and the comparison below shows that the
    // path isn't added a second time.
    return base::Invalid(file + ": count.where is invalid");
  };
  auto r = parseSchedules(root.str(), checks);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "schedules/rows.json: count.where is invalid");
  // Each check ran once, due before count, and the definition already had its id when the due
  // check saw it.
  EXPECT_EQ(seen, (std::vector<std::string>{"due schedules/rows.json rows", "count schedules/rows.json"}));
}

}  // namespace
}  // namespace pelmar::schedules
