// The device store and device names.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "base/file.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "remoteaccess/remoteaccess.h"

namespace pelmar::remoteaccess {

namespace {

// At most this many devices wait for approval at a time.
constexpr size_t kMaxPending = 10;
// A known device's last sight is written at most this often.
constexpr int64_t kSaveEvery = 60;

struct label {
  std::string_view key;
  std::string_view name;
};
constexpr label kSystems[] = {{"iPhone", "iPhone"}, {"iPad", "iPad"},       {"Android", "Android"},
                              {"Macintosh", "Mac"}, {"Windows", "Windows"}, {"Linux", "Linux"}};
constexpr label kBrowsers[] = {{"MicroMessenger", "微信"}, {"EdgA/", "Edge"},    {"Edg/", "Edge"},
                               {"CriOS", "Chrome"},        {"FxiOS", "Firefox"}, {"Firefox/", "Firefox"},
                               {"Chrome/", "Chrome"},      {"Safari/", "Safari"}};

template <size_t N>
std::string_view firstOf(const label (&table)[N], std::string_view text) {
  for (const label& l : table)
    if (text.find(l.key) != std::string_view::npos) return l.name;
  return {};
}

}  // namespace

std::string DeviceName(std::string_view userAgent) {
  std::string_view system = firstOf(kSystems, userAgent);
  std::string_view browser = firstOf(kBrowsers, userAgent);
  if (!system.empty() && !browser.empty()) return std::string(system) + " · " + std::string(browser);
  if (!system.empty()) return std::string(system);
  if (!browser.empty()) return std::string(browser);
  return i18n::T("未知设备", "Unknown device");
}

DeviceStore::DeviceStore(std::string file, base::Clock* clock)
    : file_(std::move(file)), clock_(clock ? clock : &base::SystemClock()) {
  auto text = base::ReadFile(file_);
  if (!text.ok()) return;
  std::vector<Device> read;
  if (auto st = base::json::Decode(*text, read); !st.ok()) {
    // Kept aside, so the next write does not replace what may be mended.
    const std::string aside = file_ + ".broken-" + std::to_string(Now());
    std::error_code ec;
    std::filesystem::rename(file_, aside, ec);
    base::Logf("远程设备文件 %s 读不了，原文件留在 %s：%v", file_, ec ? file_ : aside, st.error());
    return;
  }
  list = std::move(read);
}

int64_t DeviceStore::Now() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.load()->Now().time_since_epoch()).count();
}

void DeviceStore::UseClockForTest(base::Clock* clock) { clock_ = clock ? clock : &base::SystemClock(); }

Device DeviceStore::Seen(const auth::Remote& remote) {
  const int64_t now = Now();
  std::lock_guard<std::mutex> lock(mu);
  // A known device.
  for (Device& d : list) {
    if (d.ID != remote.deviceID) continue;
    d.LastSeen = now;
    if (!remote.user.empty()) d.User = remote.user;
    Device out = d;
    if (now - saved > kSaveEvery) saveLocked();
    return out;
  }
  // Room for one more pending device: the oldest waiting one goes.
  size_t pending = std::count_if(list.begin(), list.end(), [](const Device& d) { return d.Status == kPending; });
  if (pending >= kMaxPending) {
    auto oldest = std::find_if(list.begin(), list.end(), [](const Device& d) { return d.Status == kPending; });
    list.erase(oldest);
  }
  // The new device.
  list.push_back(Device{remote.deviceID, remote.deviceName, remote.user, kPending, now, now});
  Device out = list.back();
  saveLocked();
  return out;
}

std::vector<Device> DeviceStore::All() const {
  std::lock_guard<std::mutex> lock(mu);
  return list;
}

bool DeviceStore::Approve(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  for (Device& d : list) {
    if (d.ID != id) continue;
    d.Status = kApproved;
    saveLocked();
    return true;
  }
  return false;
}

bool DeviceStore::Remove(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = std::find_if(list.begin(), list.end(), [&](const Device& d) { return d.ID == id; });
  if (it == list.end()) return false;
  list.erase(it);
  saveLocked();
  return true;
}

void DeviceStore::saveLocked() {
  saved = Now();
  base::Status st = base::WriteFileAtomic(file_, base::json::WriteFile(base::json::ToValue(list)), 0600);
  if (!st.ok()) base::Logf("保存远程设备失败：%v", st.error());
}

DeviceStore& Devices(const std::string& dataDir) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<DeviceStore>> stores;  // guarded by mu; never shrinks
  std::lock_guard<std::mutex> lock(mu);
  std::unique_ptr<DeviceStore>& s = stores[dataDir];
  if (!s) s = std::make_unique<DeviceStore>((std::filesystem::path(dataDir) / "remote-devices.json").string());
  return *s;
}

}  // namespace pelmar::remoteaccess
