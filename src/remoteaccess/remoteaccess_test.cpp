#include "remoteaccess/remoteaccess.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json.h"
#include "i18n/i18n.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::remoteaccess {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

class English : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  void TearDown() override {
    i18n::SetLocale([] { return std::string("zh"); });
  }
};

using DeviceNames = English;

TEST_F(DeviceNames, SystemAndBrowserFromTheUserAgent) {
  struct Case {
    std::string ua, want;
  } cases[] = {
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Version/17.0 Mobile/15E148 "
       "Safari/604.1",
       "iPhone · Safari"},
      // No system key; Edge's key comes before Chrome's.
      {"Mozilla/5.0 AppleWebKit/537.36 Chrome/120.0 Safari/537.36 Edg/120.0", "Edge"},
      {"Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36 Chrome/120.0 Mobile Safari/537.36", "Android · Chrome"},
      {"Mozilla/5.0 (iPhone) AppleWebKit/605.1.15 MicroMessenger/8.0 Safari/604.1", "iPhone · 微信"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "Windows"},
      // The keys are matched case-sensitively.
      {"iphone firefox/1", "Unknown device"},
      {"", "Unknown device"},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceName(c.ua), c.want) << c.ua;
  i18n::SetLocale([] { return std::string("zh"); });
  EXPECT_EQ(DeviceName(""), "未知设备");
}

TEST_F(DeviceNames, RelayHeadersAreTakenOffAndTheDeviceIdBounded) {
  struct Case {
    std::string device;
    bool ok;
  } cases[] = {{"d1", true}, {std::string(128, 'a'), true}, {std::string(129, 'a'), false}, {"", false}};
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("GET", "/", "");
    r.header.Set("X-Pelmar-Remote-User", "u1");
    if (!c.device.empty()) r.header.Set("X-Pelmar-Remote-Device", c.device);
    r.header.Set("X-Pelmar-Remote", "1");
    r.header.Set("User-Agent", "Mozilla/5.0 (Macintosh) Firefox/120.0");
    auth::Remote got;
    EXPECT_EQ(ReadRelayHeaders(r, &got), c.ok) << c.device.size();
    for (const char* h : {"X-Pelmar-Remote-User", "X-Pelmar-Remote-Device", "X-Pelmar-Remote"})
      EXPECT_FALSE(r.header.Has(h)) << h;
    if (!c.ok) continue;
    EXPECT_EQ(got.user, "u1");
    EXPECT_EQ(got.deviceID, c.device);
    EXPECT_EQ(got.deviceName, "Mac · Firefox");  // no name from the relay: the User-Agent's
  }
  http::Request named = http::NewRequest("GET", "/", "");
  named.header.Set("X-Pelmar-Remote-Device", "d2");
  named.header.Set("X-Pelmar-Remote-Device-Name", "Anna's phone");
  auth::Remote got;
  ASSERT_TRUE(ReadRelayHeaders(named, &got));
  EXPECT_EQ(got.deviceName, "Anna's phone");
  EXPECT_FALSE(named.header.Has("X-Pelmar-Remote-Device-Name"));
}

class Devices : public English {
 protected:
  std::string file() const { return dir / "remote-devices.json"; }
  std::unique_ptr<DeviceStore> open() { return std::make_unique<DeviceStore>(file(), &clock); }
  // The file as it stands.
  std::vector<Device> onDisk() const {
    std::vector<Device> got;
    EXPECT_TRUE(base::json::Decode(testkit::ReadFile(file()), got).ok());
    return got;
  }
  testkit::TempDir dir{"remoteaccess"};
  base::ManualClock clock;
};

auth::Remote visit(const std::string& id, const std::string& user = "") { return {user, id, "Phone " + id}; }

TEST_F(Devices, ANewDeviceWaitsAndIsWrittenPrivately) {
  auto store = open();
  Device d = store->Seen(visit("d1", "u1"));
  EXPECT_EQ(d.Status, kPending);
  EXPECT_EQ(d.Name, "Phone d1");
  EXPECT_EQ(d.Created, d.LastSeen);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(file() + ".tmp"));
  auto disk = onDisk();
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].ID, "d1");
  EXPECT_EQ(disk[0].User, "u1");
  // The name stays as at first sight; the user follows the latest visit.
  Device again = store->Seen(auth::Remote{"u2", "d1", "Other name"});
  EXPECT_EQ(again.Name, "Phone d1");
  EXPECT_EQ(again.User, "u2");
  // A reopened store reads the list.
  EXPECT_EQ(open()->All().size(), 1u);
}

TEST_F(Devices, TheEleventhPendingDeviceEvictsTheOldestPendingOne) {
  auto store = open();
  store->Seen(visit("approved-first"));
  ASSERT_TRUE(store->Approve("approved-first"));
  for (int i = 1; i <= 11; ++i) store->Seen(visit("p" + std::to_string(i)));
  std::vector<std::string> ids;
  for (const Device& d : onDisk()) ids.push_back(d.ID);
  std::vector<std::string> want{"approved-first"};
  for (int i = 2; i <= 11; ++i) want.push_back("p" + std::to_string(i));
  EXPECT_EQ(ids, want);
}

TEST_F(Devices, AKnownDevicesLastSightIsWrittenAtMostOnceAMinute) {
  auto store = open();
  const int64_t first = store->Seen(visit("d1")).LastSeen;
  clock.Advance(30s);
  EXPECT_EQ(store->Seen(visit("d1")).LastSeen, first + 30);
  EXPECT_EQ(onDisk()[0].LastSeen, first);  // 30 s after the write: memory only
  clock.Advance(31s);
  store->Seen(visit("d1"));
  EXPECT_EQ(onDisk()[0].LastSeen, first + 61);
  // Approvals are written at once.
  clock.Advance(1s);
  ASSERT_TRUE(store->Approve("d1"));
  EXPECT_EQ(onDisk()[0].Status, kApproved);
}

TEST_F(Devices, ApproveAndRemoveSayWhetherTheDeviceExisted) {
  auto store = open();
  store->Seen(visit("a"));
  store->Seen(visit("b"));
  store->Seen(visit("c"));
  EXPECT_FALSE(store->Approve("nope"));
  EXPECT_FALSE(store->Remove("nope"));
  EXPECT_TRUE(store->Remove("b"));
  std::vector<std::string> ids;
  for (const Device& d : onDisk()) ids.push_back(d.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  // A removed device starts over as a new pending one.
  ASSERT_TRUE(store->Approve("a"));
  ASSERT_TRUE(store->Remove("a"));
  EXPECT_EQ(store->Seen(visit("a")).Status, kPending);
}

TEST_F(Devices, AnUnreadableFileIsKeptAsideAndTheListStartsEmpty) {
  testkit::WriteFile(file(), "[{\"id\": \"d1\", ");
  auto store = open();
  EXPECT_TRUE(store->All().empty());
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("remote-devices.json.broken-", 0) == 0) {
      ++aside;
      EXPECT_EQ(testkit::ReadFile(e.path()), "[{\"id\": \"d1\", ");
    }
  EXPECT_EQ(aside, 1);
  store->Seen(visit("d2"));
  EXPECT_EQ(onDisk().size(), 1u);
}

TEST_F(Devices, TheCheckOfATunnelledRequest) {
  auto store = open();
  Device seen;
  // Switched off: nothing is recorded.
  EXPECT_EQ(Check(false, *store, visit("d1"), "GET", "/_velmont/api/status", &seen), Verdict::kOff);
  EXPECT_TRUE(store->All().empty());
  EXPECT_EQ(Check(true, *store, visit("d1"), "GET", "/_velmont/api/status", &seen), Verdict::kPending);
  EXPECT_EQ(seen.ID, "d1");
  ASSERT_TRUE(store->Approve("d1"));

  struct Case {
    std::string method, path;
    bool closed;
  } cases[] = {
      {"GET", "/_velmont/api/status", false},
      {"GET", "/", false},
      {"GET", "/_velmont/api/settings/remote/tunnel", false},
      {"PUT", "/_velmont/api/settings/remote/tunnel", true},
      {"GET", "/_velmont/api/remote/devices", false},
      {"POST", "/_velmont/api/remote/devices/d1/approve", true},
      {"DELETE", "/_velmont/api/remote/devices/d1", true},
      {"POST", "/_velmont/api/local/open", true},
      {"GET", "/_velmont/api/local/open", true},
      {"POST", "/_velmont/api/local/open_url", true},
      {"POST", "/_velmont/api/local/opener", false},
      {"POST", "/_velmont/api/setup/move/open", true},
      {"GET", "/_velmont/api/desktop/update/state", true},
      {"POST", "/_velmont/api/desktop/update/install", true},
      {"POST", "/_velmont/api/settings/browser/chrome", true},
      {"GET", "/_velmont/api/browser/extension", true},
      {"POST", "/_velmont/mcp", true},
      {"GET", "/_velmont/mcp/other", false},
      {"GET", "/_velmont/port/3000/", true},
      {"GET", "/velmont/api/local/open", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Check(true, *store, visit("d1"), c.method, c.path, nullptr),
              c.closed ? Verdict::kComputerOnly : Verdict::kPass)
        << c.method << " " << c.path;
}

TEST_F(Devices, TheWaitingPageEscapesTheDeviceName) {
  http::Recorder w;
  Device d;
  d.Name = std::string(10240, 'x') + "<script>alert('&')</script>\"";
  WritePendingPage(w, d);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(w.header().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.header().Get("Cache-Control"), "no-store");
  const std::string body = w.body();
  EXPECT_EQ(body.find("<script>"), std::string::npos);
  EXPECT_NE(body.find("&lt;script&gt;alert(&#39;&amp;&#39;)&lt;/script&gt;&#34;</code>"), std::string::npos);
  EXPECT_NE(body.find("<meta http-equiv=\"refresh\" content=\"3\">"), std::string::npos);
  EXPECT_NE(body.find("Waiting for approval"), std::string::npos);
}

TEST(URLCache, TakesThisMachinesAddressesAndKeepsThemOtherwise) {
  URLCache c;
  EXPECT_EQ(c.ProjectURL("p1"), "");
  c.Take(R"({"list":[{"machine_id":"other","projects":{"p1":"https://x/"}},)"
         R"({"machine_id":"me","projects":{"p1":"https://p1.remote.example","p2":"https://p2.remote.example//"}}]})",
         "me");
  EXPECT_EQ(c.ProjectURL("p1"), "https://p1.remote.example/");
  EXPECT_EQ(c.ProjectURL("p2"), "https://p2.remote.example/");
  EXPECT_EQ(c.ProjectURL("p3"), "");
  auto before = c.Get();
  // No entry for this machine, or an answer that does not read: the map stays.
  c.Take(R"({"list":[{"machine_id":"other","projects":{}}]})", "me");
  c.Take("not json", "me");
  EXPECT_EQ(c.Get(), before);
  EXPECT_EQ(c.ProjectURL("p1"), "https://p1.remote.example/");
}

}  // namespace
}  // namespace pelmar::remoteaccess
