/*
 * Plays the first and the later starts of an application inside one process: Claim is called
 * repeatedly on one folder, a non-null result meaning that the folder was won and a null one that
 * the links were handed over.
 */
#include "webview/gtk/instance.h"

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::webview::gtk {
namespace {

struct Received {
  std::mutex mu;
  std::vector<std::vector<std::string>> got;
  Instance::Handler Handler() {
    return [this](std::vector<std::string> links) {
      std::lock_guard<std::mutex> lk(mu);
      got.push_back(std::move(links));
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
};

TEST(Instance, ALaterStartHandsItsLinksToTheFirst) {
  testkit::TempDir d;
  // What a process that died left: the lock file and its socket's file.
  d.Write("instance.lock", "");
  d.Write("instance.sock", "");
  auto first = Instance::Claim(d.str(), {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(*first) << "a lock file nobody holds is free";
  Received r;
  (*first)->Serve(r.Handler());

  auto later = Instance::Claim(d.str(), {"pelmar://settings", "pelmar://new?name=a"});
  ASSERT_TRUE(later.ok()) << later.error().Message();
  EXPECT_FALSE(*later) << "handed over";
  auto bare = Instance::Claim(d.str(), {});
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(*bare);
  // Messages arrive on the instance's own thread, so the test waits for both. With no further
  // start under way, got is then read without mu.
  ASSERT_TRUE(testkit::Eventually([&] { return r.Count() == 2; }));
  EXPECT_EQ(r.got[0], (std::vector<std::string>{"pelmar://settings", "pelmar://new?name=a"}));
  EXPECT_TRUE(r.got[1].empty()) << "a start without links: bring the window forward";

  first->reset();
  EXPECT_FALSE(std::filesystem::exists(d / "instance.sock"));
  auto next = Instance::Claim(d.str(), {});
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(*next) << "free again once the first ended";
}

TEST(Instance, AFolderWhosePathIsTooLongForASocketAddress) {
  testkit::TempDir d;
  // The two parts add 122 characters and /instance.sock another 14, so the socket's full path
  // passes the 108 bytes Linux allows in a Unix socket address, whatever the temporary folder is
  // called.
  std::string deep = d.str() + "/" + std::string(60, 'a') + "/" + std::string(60, 'b');
  std::filesystem::create_directories(deep);
  auto first = Instance::Claim(deep, {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(*first);
  Received r;
  (*first)->Serve(r.Handler());
  auto later = Instance::Claim(deep, {"pelmar://x"});
  ASSERT_TRUE(later.ok()) << later.error().Message();
  ASSERT_TRUE(testkit::Eventually([&] { return r.Count() == 1; }));
}

}  // namespace
}  // namespace pelmar::webview::gtk
