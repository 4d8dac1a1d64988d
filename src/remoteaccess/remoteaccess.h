// Remote access on a single computer: what the service keeps and decides for
// the requests that arrive through the remote-access tunnel.
//
// DeviceStore is the list of devices that reached this computer through the
// tunnel (remote-devices.json in the data folder): each is "pending" until
// the user approves it on the computer. Check decides for one tunnelled
// request whether it may pass; URLCache keeps the remote addresses the
// platform gives this computer's projects. One store and one cache exist per
// data folder for the whole process (Devices, URLs).
//
// Threads: every member may be called from any thread. A store's `mu` guards
// its list, `saved` and the file writes; a cache's `mu` guards its map and
// the time of its last attempt only (the platform request runs outside it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/json_members.h"
#include "http/http.h"

namespace pelmar::remoteaccess {

// The longest device id the relay may name.
inline constexpr size_t kMaxDeviceID = 128;

// One device known to remote access.
struct Device {
  std::string ID;
  std::string Name;      // as at its first sight
  std::string User;      // the platform user last seen with it; may be empty
  std::string Status;    // "pending" or "approved"
  int64_t Created = 0;   // Unix seconds
  int64_t LastSeen = 0;  // Unix seconds
};
constexpr auto JSONMembers(const Device*) {
  using namespace base::json;
  return Members(Member("id", &Device::ID), Member("name", &Device::Name), Member("user", &Device::User, kOmitEmpty),
                 Member("status", &Device::Status), Member("created", &Device::Created),
                 Member("last_seen", &Device::LastSeen));
}

inline constexpr const char* kPending = "pending";
inline constexpr const char* kApproved = "approved";

class DeviceStore {
 public:
  // Reads file once (missing or unparsable: an empty list). clock: the
  // system's when null.
  explicit DeviceStore(std::string file, base::Clock* clock = nullptr);
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Records a visit of the request's device and returns it (a copy). A new
  // device is "pending"; with 10 pending already the oldest pending one goes.
  // A known device's last sight reaches the file at most once a minute.
  Device Seen(const auth::Remote& remote);
  std::vector<Device> All() const;
  // Whether the device existed; approving one makes it "approved".
  bool Approve(const std::string& id);
  bool Remove(const std::string& id);
  // Unix seconds on the store's clock.
  int64_t Now() const;
  // The store's clock from now on (the system's when null). Tests.
  void UseClockForTest(base::Clock* clock);

 private:
  // Writes the list (mode 0600, atomically); a failure is logged. Caller holds mu.
  void saveLocked();

  const std::string file_;
  std::atomic<base::Clock*> clock_;
  mutable std::mutex mu;
  std::vector<Device> list;  // guarded by mu, in order of first sight
  int64_t saved = 0;         // guarded by mu: Unix seconds of the last write
};

// The device store of a data folder, loaded on first use.
DeviceStore& Devices(const std::string& dataDir);

// A display name from a User-Agent: "iPhone · Safari", "Windows", "Edge", or
// "Unknown device" (by the current language) when nothing is known.
std::string DeviceName(std::string_view userAgent);

// The remote record of a tunnelled request from the relay's headers, which
// it takes off the request (also "X-Pelmar-Remote"). A device id that is
// empty or longer than kMaxDeviceID gives false.
bool ReadRelayHeaders(http::Request& r, auth::Remote* out);

// What happens to a tunnelled request.
enum class Verdict {
  kPass,
  kOff,           // remote access is switched off: nothing is recorded
  kPending,       // the device waits for approval
  kComputerOnly,  // the path is for the computer itself
};
// Decides for a request of remote's device to method and path (after
// canonicalisation), recording the visit unless remote access is off; the
// device seen is put into *seen.
Verdict Check(bool enabled, DeviceStore& store, const auth::Remote& remote, std::string_view method,
              std::string_view path, Device* seen);
// Whether a request of an approved device to method and path stays closed.
bool ComputerOnly(std::string_view method, std::string_view path);

// The waiting page of a device that is not approved yet: 403, reloading
// itself every 3 s.
void WritePendingPage(http::ResponseWriter& w, const Device& d);

// The remote addresses the platform gives this computer's projects.
class URLCache {
 public:
  using Map = std::map<std::string, std::string>;
  explicit URLCache(base::Clock* clock = nullptr);
  URLCache(const URLCache&) = delete;
  URLCache& operator=(const URLCache&) = delete;

  // The current map: shared and never changed in place.
  std::shared_ptr<const Map> Get() const;
  // Asks host's GET /api/u/remote/machines (signed in) for the entry of
  // machineID and takes its projects; a failure is logged and keeps the map,
  // and so does an answer without that machine.
  void Refresh(const base::Context& ctx, const std::string& host, const std::string& machineID);
  // Refresh when 30 s or more have passed since the last attempt.
  void RefreshSoon(const base::Context& ctx, const std::string& host, const std::string& machineID);
  // The project's remote address with exactly one trailing "/", or empty.
  std::string ProjectURL(const std::string& id) const;
  // Puts the answer of a machine list in, as Refresh does (tests).
  void Take(const std::string& answer, const std::string& machineID);

 private:
  base::Clock* const clock_;
  mutable std::mutex mu;
  std::shared_ptr<const Map> urls;             // guarded by mu
  std::chrono::steady_clock::time_point at{};  // guarded by mu: the last attempt
  bool tried = false;                          // guarded by mu
};

// The platform host of remote access: the configured one (the "lumbra"
// setting) normalised, else the platform's default host.
std::string PlatformHost(std::string_view configured);

// The URL cache of a data folder.
URLCache& URLs(const std::string& dataDir);

}  // namespace pelmar::remoteaccess
