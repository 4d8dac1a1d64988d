#include "assistant/usage/usage.h"
#include "assistant/usage/usage_fixture.h"

#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "base/json_write.h"
#include "testkit/temp_dir.h"

#include <boost/json.hpp>

namespace pelmar::assistant::usage {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::system_clock;

int64_t Ms(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Local noon of the date `add` days after today's date, so that cases do not
// depend on the hour they run at.
Clock::time_point LocalNoon(int add = 0) {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  t.tm_mday += add;
  t.tm_hour = 12;
  t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&t));
}

std::string Line(const UsageRecord& r) { return LineOf(r); }

UsageRecord Rec(Clock::time_point at, std::string model, int64_t in, int64_t out, int64_t cr = 0, int64_t cw = 0,
                double cost = 0) {
  UsageRecord r;
  r.TS = Ms(at);
  r.Chat = "c1";
  r.Model = std::move(model);
  r.Input = in;
  r.Output = out;
  r.CacheRead = cr;
  r.CacheWrite = cw;
  r.Cost = cost;
  return r;
}

std::string JSONText(const UsageReport& r) { return base::json::Write(ToJSON(r)); }

int WeekdayOf(const std::string& day) {
  std::tm t{};
  EXPECT_EQ(std::sscanf(day.c_str(), "%d-%d-%d", &t.tm_year, &t.tm_mon, &t.tm_mday), 3) << day;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  std::mktime(&t);
  return t.tm_wday;
}

class UsageTest : public ::testing::Test {
 protected:
  void SetUp() override { SetFoldSize(kFoldSize); }
  void TearDown() override { SetFoldSize(kFoldSize); }
  testkit::TempDir dir_{"usage"};
  fs::path log() const { return dir_.path() / kLogName; }
};

TEST_F(UsageTest, RecordWritesOneLineInOrderAndSkipsCountFreeCalls) {
  Record(dir_.path(), Rec(Clock::now(), "m", 0, 0, 0, 0, 1.5));  // no counts: nothing, whatever the cost
  EXPECT_FALSE(fs::exists(log()));

  UsageRecord r{1700000000123, "local", "w1", "gpt-x", 10, 5, 3, 0, 0.25};
  Record(dir_.path(), r);
  UsageRecord unpriced{1700000000124, "", "", "m2", 1, 0, 0, 0, 0};
  Record(dir_.path(), unpriced);
  auto text = base::ReadFile(log());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\"ts\":1700000000123,\"chat\":\"local\",\"workspace\":\"w1\",\"model\":\"gpt-x\",\"input\":10,"
            "\"output\":5,\"cache_read\":3,\"cache_write\":0,\"cost\":0.25}\n"
            "{\"ts\":1700000000124,\"model\":\"m2\",\"input\":1,\"output\":0,\"cache_read\":0,\"cache_write\":0}\n");
  struct stat sb;
  ASSERT_EQ(::stat(log().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(UsageTest, RecordEndsALineCutShortBeforeAppending) {
  UsageRecord r = Rec(LocalNoon(), "m", 7, 1);
  dir_.Write(kLogName, Line(r) + "{\"ts\":17");  // a line cut by a crash
  Record(dir_.path(), r);
  auto rep = Report(dir_.path(), 1, LocalNoon());
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->Totals.Requests, 2);
}

// The fixture of three lines: two today, one 300 days ago.
TEST_F(UsageTest, ReportOfAFixture) {
  Clock::time_point now = LocalNoon();
  dir_.Write(kLogName, Line(Rec(now - std::chrono::hours(1), "small", 10, 5, 100, 0, 0.5)) +
                           Line(Rec(now, "big", 1000, 200, 0, 50)) + Line(Rec(LocalNoon(-300), "old", 4, 4)));
  auto rep = Report(dir_.path(), 1, now);
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->Days, 1);
  EXPECT_EQ(rep->Totals.Requests, 2);
  EXPECT_EQ(rep->Totals.Total, 1365);
  EXPECT_EQ(rep->Totals.Cost, 0.5);
  EXPECT_EQ(base::json::Write(base::json::ToValue(rep->Today)), base::json::Write(base::json::ToValue(rep->Totals)));
  ASSERT_EQ(rep->Daily.size(), 1u);
  EXPECT_EQ(rep->Daily[0].Requests, 2);
  ASSERT_GE(rep->Heatmap.size(), 365u);
  ASSERT_LE(rep->Heatmap.size(), 371u);
  EXPECT_EQ(WeekdayOf(rep->Heatmap.front().Day), 1);
  EXPECT_EQ(rep->Heatmap.back().Day, rep->Daily.back().Day);
  int64_t heatRequests = 0;
  for (const auto& d : rep->Heatmap) heatRequests += d.Requests;
  EXPECT_EQ(heatRequests, 3);  // the old line is in the heatmap only
  ASSERT_EQ(rep->Models.size(), 2u);
  EXPECT_EQ(rep->Models[0].Model, "big");
  EXPECT_EQ(rep->Models[0].Total, 1250);
  EXPECT_EQ(rep->Models[1].Model, "small");
  ASSERT_EQ(rep->Hours.size(), 24u);
  EXPECT_EQ(rep->Hours[12], 1250);
  EXPECT_EQ(rep->Hours[11], 115);

  bj::value v = ToJSON(*rep);
  EXPECT_EQ(v.at("heatmap").as_array()[0].as_object().begin()->key(), "day");
  EXPECT_TRUE(v.at("heatmap").as_array()[0].as_object().contains("total"));
}

TEST_F(UsageTest, ReportWithoutALog) {
  auto rep = Report(dir_.path(), 7, LocalNoon());
  ASSERT_TRUE(rep.ok());
  bj::value v = ToJSON(*rep);
  EXPECT_TRUE(v.at("models").is_null());
  EXPECT_EQ(v.at("totals").at("requests").as_int64(), 0);
  EXPECT_EQ(v.at("totals").at("cost").as_double(), 0.0);
  EXPECT_EQ(rep->Daily.size(), 7u);
  EXPECT_EQ(rep->Hours, std::vector<int64_t>(24, 0));
  EXPECT_EQ(WeekdayOf(rep->Heatmap.front().Day), 1);
}

TEST(DaysParam, Table) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"", 30}, {"0", 30}, {"-4", 30},   {"x", 30},   {"2.5", 30}, {"99999999999999999999", 30},
               {"1", 1}, {"+7", 7}, {"365", 365}, {"999", 365}};
  for (const Case& c : cases) EXPECT_EQ(DaysParam(c.in), c.want) << c.in;
}

TEST_F(UsageTest, ReportEdgeCases) {
  Clock::time_point now = LocalNoon();
  dir_.Write(kLogName, Line(Rec(LocalNoon(-400), "ancient", 1, 1)) + "not json\n{\"ts\":\"x\"}\n" +
                           Line(Rec(LocalNoon(-300), "old", 2, 2)) +
                           Line(Rec(now + std::chrono::hours(48), "future", 3, 3)) +
                           Line(Rec(LocalNoon(-2), "recent", 4, 4)));
  auto rep = Report(dir_.path(), 30, now);
  ASSERT_TRUE(rep.ok());
  // The future line counts in totals, today, hours and models but in no day.
  EXPECT_EQ(rep->Totals.Requests, 2);
  EXPECT_EQ(rep->Today.Requests, 1);
  EXPECT_EQ(rep->Today.Total, 6);
  int64_t daily = 0, heat = 0;
  for (const auto& d : rep->Daily) daily += d.Requests;
  for (const auto& d : rep->Heatmap) heat += d.Requests;
  EXPECT_EQ(daily, 1);
  EXPECT_EQ(heat, 2);  // the 300-day-old line and the recent one; never the 400-day-old one
  ASSERT_EQ(rep->Models.size(), 2u);
  EXPECT_EQ(rep->Models[0].Model, "recent");
  EXPECT_EQ(rep->Models[1].Model, "future");
}

TEST_F(UsageTest, TokenMixNeedsTwentyLines) {
  EXPECT_EQ(TokenMix(dir_.path()).Cached, 0.96);
  std::string text;
  for (int i = 0; i < 19; ++i) text += Line(Rec(Clock::now(), "m", 10, 20, 60, 10));
  dir_.Write(kLogName, text + "broken\n");
  config::TokenMix m = TokenMix(dir_.path());
  EXPECT_EQ(m.Cached, 0.96);
  EXPECT_EQ(m.Input, 0.035);
  EXPECT_EQ(m.Output, 0.005);
  dir_.Write(kLogName, text + Line(Rec(Clock::now(), "m", 10, 20, 60, 10)));
  m = TokenMix(dir_.path());
  EXPECT_DOUBLE_EQ(m.Cached, 0.6);
  EXPECT_DOUBLE_EQ(m.Input, 0.2);  // cache writes count as input
  EXPECT_DOUBLE_EQ(m.Output, 0.2);
}

void ExpectSameAnswers(const fs::path& data, const fs::path& copy, std::vector<int> windows = {1, 30, 365}) {
  Clock::time_point now = Clock::now();
  for (int days : windows) {
    auto want = ReportFromLog(copy, days, now);
    auto got = Report(data, days, now);
    ASSERT_TRUE(want.ok() && got.ok());
    EXPECT_EQ(JSONText(*got), JSONText(*want)) << "days " << days;
  }
  config::TokenMix want = TokenMixFromLog(copy), got = TokenMix(data);
  EXPECT_EQ(got.Cached, want.Cached);
  EXPECT_EQ(got.Input, want.Input);
  EXPECT_EQ(got.Output, want.Output);
}

// A million lines: the first report folds them into the summary and empties
// the log; every answer stays what a read of every line gives, and so do the
// answers after more lines are written and folded.
TEST_F(UsageTest, SummaryAnswersEqualAFullReadOfAMillionLines) {
  testkit::TempDir ref("usage-ref");
  fs::path copy = ref.path() / "all.jsonl";
  GenerateLog({log(), copy}, 1000000, 1);
  ExpectSameAnswers(dir_.path(), copy, {1, 365});
  EXPECT_EQ(fs::file_size(log()), 0u);
  EXPECT_TRUE(fs::exists(dir_.path() / kSummaryName));
  EXPECT_LT(fs::file_size(dir_.path() / kSummaryName), fs::file_size(copy) / 5);

  // New lines through the writer, folded again past a small fold size.
  SetFoldSize(64 * 1024);
  std::string more;
  for (int i = 0; i < 2000; ++i) {
    UsageRecord r = Rec(Clock::now() - std::chrono::minutes(i * 7), i % 2 ? "gpt-5" : "new-model", i, 2 * i, 3, 1,
                        i % 3 ? 0.001 * i : 0);
    Record(dir_.path(), r);
    more += Line(r);
  }
  std::ofstream(copy, std::ios::app | std::ios::binary) << more;
  EXPECT_LT(fs::file_size(log()), 64u * 1024 + 1024);
  ExpectSameAnswers(dir_.path(), copy, {365});
}

// A crash after the summary was written and before the log was emptied
// leaves both: the summary knows the log by its opening bytes and reads
// only what follows its offset.
TEST_F(UsageTest, FoldInterruptedBeforeTheLogIsEmptied) {
  testkit::TempDir ref("usage-ref");
  fs::path copy = ref.path() / "all.jsonl";
  GenerateLog({log(), copy}, 5000, 2);
  fs::copy_file(log(), ref.path() / "before.jsonl");
  SetFoldSize(1024);
  ASSERT_TRUE(Report(dir_.path(), 30, Clock::now()).ok());  // folds
  ASSERT_EQ(fs::file_size(log()), 0u);
  fs::copy_file(ref.path() / "before.jsonl", log(), fs::copy_options::overwrite_existing);
  SetFoldSize(kFoldSize);
  ExpectSameAnswers(dir_.path(), copy);
  // Lines appended to that log are read after the offset.
  UsageRecord r = Rec(Clock::now(), "late", 5, 5);
  Record(dir_.path(), r);
  std::ofstream(copy, std::ios::app | std::ios::binary) << Line(r);
  ExpectSameAnswers(dir_.path(), copy);
}

TEST_F(UsageTest, DamagedSummaryIsKeptAside) {
  dir_.Write(kSummaryName, "{not json\n");
  dir_.Write(kLogName, Line(Rec(LocalNoon(), "m", 1, 1)));
  auto rep = Report(dir_.path(), 1, LocalNoon());
  ASSERT_TRUE(rep.ok());
  EXPECT_EQ(rep->Totals.Requests, 1);
  EXPECT_TRUE(fs::exists(dir_.path() / (std::string(kSummaryName) + ".broken")));
}

// A summary that is there but cannot be read is the report's error, and is
// left where it is.
TEST_F(UsageTest, UnreadableSummaryFailsTheReport) {
  fs::create_directory(dir_.path() / kSummaryName);
  dir_.Write(kLogName, Line(Rec(LocalNoon(), "m", 1, 1)));
  EXPECT_FALSE(Report(dir_.path(), 1, LocalNoon()).ok());
  EXPECT_TRUE(fs::is_directory(dir_.path() / kSummaryName));
  EXPECT_EQ(TokenMix(dir_.path()).Cached, kDefaultMix.Cached);
}

}  // namespace
}  // namespace pelmar::assistant::usage
