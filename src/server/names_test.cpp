/*
 * Tests projectName through its three sources: the project's own file, the remembered names and
 * the id itself. Each test runs a TestServer whose platform list is replaced by a counting fake,
 * so it can tell whether a refresh ran. Refreshes run in the background, so a test waits for
 * refreshDone before it checks their effect or changes the fake's rows. Tests about elapsed time
 * put in a manual clock and advance it by hand.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "server/core.h"
#include "server/test_util.h"

namespace pelmar::server {
namespace {

namespace fs = std::filesystem;
using testing::platformRow;
using testing::TestServer;
using Rows = std::vector<projects::backendInfo>;

// Waits until no refresh is running; false at the deadline.
bool refreshDone(const TestServer& ts) {
  // Real time, because a test's manual clock stands still while this loop waits.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(ts.s.C().names.mu);
      // projectName sets running before it starts the task, so a wait right after the call can't
      // miss the refresh. Requiring last as well keeps a server that has never refreshed from
      // counting as done.
      if (!ts.s.C().names.running && ts.s.C().names.last) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling, not timing
  }
  return false;
}

// calls and fail are atomic because the refresh uses them from its own task. rows is not, so it
// may change only while no refresh runs.
struct Platform {
  std::atomic<int> calls{0};
  std::atomic<bool> fail{false};
  Rows rows;
};

// The fake holds p by reference, so p must outlive the server; the tests declare it first.
std::unique_ptr<TestServer> withPlatform(Platform& p) {
  auto ts = std::make_unique<TestServer>();
  ts->s.C().listBackends = [&p](const config::Config&, const base::Context&, const std::string&) -> base::Result<Rows> {
    ++p.calls;
    if (p.fail) return base::Other("offline");
    return p.rows;
  };
  return ts;
}

TEST(ProjectName, FromTheProjectFileWithoutTheCache) {
  base::ManualClock clock;
  Platform p;
  auto ts = withPlatform(p);
  ts->s.C().clock = &clock;
  fs::path dir = ts->dir / "backends" / "shop";
  fs::create_directories(dir / ".pelmar");
  std::ofstream(dir / ".pelmar" / "project.json") << R"({"project_id":"shop","name":"Shop"})";
  EXPECT_EQ(projectName(ts->s, "shop", dir.string()), "Shop");
  // The file is checked for changes at most once a second: until then the
  // name read stays.
  std::ofstream(dir / ".pelmar" / "project.json") << R"({"project_id":"shop","name":""})";
  // After the first half the last check is still fresh. After the second its age equals
  // kProjectFileCheck, and fresh needs strictly less, so the file is looked at again.
  clock.Advance(std::chrono::milliseconds(kProjectFileCheck) / 2);
  EXPECT_EQ(projectName(ts->s, "shop", dir.string()), "Shop");
  clock.Advance(std::chrono::milliseconds(kProjectFileCheck) / 2);
  EXPECT_EQ(projectName(ts->s, "shop", dir.string()), "");  // an empty name stays empty
  // The file is read again whenever it changed, also to a name of the same
  // size, and on every thread.
  ASSERT_TRUE(
      base::WriteFileAtomic(dir / ".pelmar" / "project.json", R"({"project_id":"shop","name":"Shoe"})", 0644).ok());
  clock.Advance(kProjectFileCheck);
  EXPECT_EQ(projectName(ts->s, "shop", dir.string()), "Shoe");
  ASSERT_TRUE(
      base::WriteFileAtomic(dir / ".pelmar" / "project.json", R"({"project_id":"shop","name":"Shop"})", 0644).ok());
  clock.Advance(kProjectFileCheck);
  std::string other;
  // A new thread has no copy of its own, so it goes to the shared map, finds the entry stale and
  // reads the file. The main thread must then drop its old copy and take the entry just read.
  std::thread([&] { other = projectName(ts->s, "shop", dir.string()); }).join();
  EXPECT_EQ(other, "Shop");
  EXPECT_EQ(projectName(ts->s, "shop", dir.string()), "Shop");
  // Metadata that was read ends the lookup, even with an empty name, so neither the platform nor
  // the names file was touched.
  EXPECT_EQ(p.calls, 0);
  std::lock_guard<std::mutex> lock(ts->s.C().names.mu);
  EXPECT_FALSE(ts->s.C().names.loaded);
}

TEST(ProjectName, FromThePlatformListAfterARefresh) {
  Platform p;
  p.rows = {platformRow("crm", "Old CRM"), platformRow("crm", "CRM"), platformRow("blank", "")};
  auto ts = withPlatform(p);
  ASSERT_TRUE(base::WriteFileAtomic(ts->dir / "project-names.json", R"({"kept":"Kept","crm":"From file"})").ok());
  // The first call answers from the file; the refresh runs in the background.
  EXPECT_EQ(projectName(ts->s, "crm", "/no/such/folder"), "From file");
  ASSERT_TRUE(refreshDone(*ts));
  EXPECT_EQ(projectName(ts->s, "crm", "/no/such/folder"), "CRM");  // later rows win
  EXPECT_EQ(projectName(ts->s, "kept", "/no/such/folder"), "Kept");
  // The remembered name is empty, so the id is answered instead.
  EXPECT_EQ(projectName(ts->s, "blank", "/no/such/folder"), "blank");
  EXPECT_EQ(projectName(ts->s, "unknown", "/no/such/folder"), "unknown");
  EXPECT_EQ(p.calls, 1);  // one refresh within 5 minutes
  auto file = base::ReadFile(ts->dir / "project-names.json");
  ASSERT_TRUE(file.ok());
  // The refresh merges: "kept" survives though the platform didn't list it, and the empty name is
  // stored too. The file is complete here because running is cleared only after the write.
  EXPECT_EQ(*file, R"({"blank":"","crm":"CRM","kept":"Kept"})");
}

TEST(ProjectName, FailedRefreshKeepsTheCacheAndRetriesLater) {
  base::ManualClock clock;
  Platform p;
  p.fail = true;
  auto ts = withPlatform(p);
  ts->s.C().clock = &clock;
  ASSERT_TRUE(base::WriteFileAtomic(ts->dir / "project-names.json", R"({"crm":"CRM"})").ok());
  EXPECT_EQ(projectName(ts->s, "crm", ""), "CRM");
  ASSERT_TRUE(refreshDone(*ts));
  EXPECT_EQ(projectName(ts->s, "crm", ""), "CRM");
  EXPECT_EQ(p.calls, 1);
  // Not again within five minutes; after them another refresh starts.
  clock.Advance(std::chrono::seconds(300));
  // The pause must be exceeded: at 300 seconds no refresh starts, at 301 one does.
  EXPECT_EQ(projectName(ts->s, "crm", ""), "CRM");
  EXPECT_TRUE(refreshDone(*ts));
  EXPECT_EQ(p.calls, 1);
  clock.Advance(std::chrono::seconds(1));
  p.fail = false;
  p.rows = {platformRow("crm", "New CRM")};
  // This call starts the second refresh but still answers from the cache.
  EXPECT_EQ(projectName(ts->s, "crm", ""), "CRM");
  ASSERT_TRUE(refreshDone(*ts));
  EXPECT_EQ(p.calls, 2);
  EXPECT_EQ(projectName(ts->s, "crm", ""), "New CRM");
}

TEST(ProjectName, UnusableNamesFile) {
  // In the last text "a" has a usable name, but one value that isn't text discards the whole map,
  // so the answer is the id "a" and not "A".
  for (const char* text : {"not json", "[1,2]", R"({"a":"A","b":7})"}) {
    Platform p;
    p.fail = true;
    auto ts = withPlatform(p);
    ASSERT_TRUE(base::WriteFileAtomic(ts->dir / "project-names.json", text).ok());
    EXPECT_EQ(projectName(ts->s, "a", ""), "a") << text;
    ASSERT_TRUE(refreshDone(*ts));
  }
}

}  // namespace
}  // namespace pelmar::server
