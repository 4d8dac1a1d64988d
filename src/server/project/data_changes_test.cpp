// Data-change notices: one "db" message per 300 ms window of writes.
#include <gtest/gtest.h>

#include "server/project/table_fixture.h"

namespace pelmar::server {
namespace {

base::Context pageWrite() { return base::Context::WithValue(base::Context::Background(), kPageWriteKey, true); }

// True once no notice is pending and nothing is gathered.
bool idle(const Server& s) {
  dataChanges& changes = tablesOf(s).changes;
  std::lock_guard<std::mutex> lock(changes.mu);
  return !changes.timer && changes.tables.empty() && !changes.others;
}

TEST(DataChangesTest, WritesOfOneWindowGiveOneNotice) {
  testing::TableProject t;
  auto ctx = base::Context::Background();
  dataChanged(t.view, ctx, "orders");
  dataChanged(t.view, ctx, "clients");
  dataChanged(t.view, ctx, "orders");
  auto got = t.site->waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"others":true,"tables":["clients","orders"],"type":"db"})");
  // Nothing is left pending for a second notice.
  EXPECT_TRUE(idle(t.view));
  EXPECT_EQ(t.site->notices().size(), 1u);
}

TEST(DataChangesTest, TheWindowStartsWithItsFirstWriteAndLastsThreeHundredMilliseconds) {
  base::ManualClock clock;
  testing::TableProject t;
  t.view.C().clock = &clock;
  dataChanged(t.view, pageWrite(), "orders");
  clock.Advance(std::chrono::milliseconds(299));
  EXPECT_TRUE(t.site->notices().empty());
  // A write late in the window joins it and does not extend it.
  dataChanged(t.view, pageWrite(), "clients");
  clock.Advance(std::chrono::milliseconds(1));
  auto got = t.site->notices();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"others":false,"tables":["clients","orders"],"type":"db"})");
  EXPECT_TRUE(idle(t.view));
  EXPECT_EQ(clock.Pending(), 0u);

  // The next write opens a new window of its own.
  dataChanged(t.view, pageWrite(), "orders");
  clock.Advance(std::chrono::milliseconds(300));
  EXPECT_EQ(t.site->notices().size(), 2u);
}

TEST(DataChangesTest, OthersTellsPageWritesFromTheRest) {
  testing::TableProject t;
  dataChanged(t.view, pageWrite(), "orders");
  dataChanged(t.view, pageWrite(), "orders");
  ASSERT_EQ(t.site->waitFor(1).size(), 1u);
  EXPECT_EQ(t.site->notices()[0], R"({"others":false,"tables":["orders"],"type":"db"})");

  // A later write starts a new window; one write by others marks it.
  dataChanged(t.view, pageWrite(), "orders");
  dataChanged(t.view, base::Context::Background(), "clients");
  auto got = t.site->waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"others":true,"tables":["clients","orders"],"type":"db"})");
}

TEST(DataChangesTest, WritesThroughTheViewAreChangesByOthers) {
  testing::TableProject t;
  t.declare("orders");
  auto ctx = base::Context::Background();
  auto made = dbCreate(t.view, ctx, "orders", boost::json::object{{"n", 1}});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_TRUE(dbDelete(t.view, ctx, "orders", "r000000000000ffff").ok());  // an unknown id still counts
  auto got = t.site->waitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], R"({"others":true,"tables":["orders"],"type":"db"})");
}

TEST(DataChangesTest, WithoutARendererNothingIsSentOrKept) {
  testing::TableProject t;
  t.view.P().site = nullptr;
  dataChanged(t.view, base::Context::Background(), "orders");
  flushDataChanges(t.view);  // as the timer does
  EXPECT_TRUE(idle(t.view));
  EXPECT_TRUE(t.site->notices().empty());
}

}  // namespace
}  // namespace pelmar::server
