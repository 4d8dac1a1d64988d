// The relay's headers, the check of a tunnelled request and the waiting page.
#include <string>

#include "base/format.h"
#include "i18n/i18n.h"
#include "remoteaccess/remoteaccess.h"

namespace pelmar::remoteaccess {

namespace {

constexpr std::string_view kAPIPrefix = "/_velmont/api/";

constexpr const char* kRelayUser = "X-Pelmar-Remote-User";
constexpr const char* kRelayDevice = "X-Pelmar-Remote-Device";
constexpr const char* kRelayDeviceName = "X-Pelmar-Remote-Device-Name";

}  // namespace

bool ReadRelayHeaders(http::Request& r, auth::Remote* out) {
  auth::Remote remote{r.header.Get(kRelayUser), r.header.Get(kRelayDevice), r.header.Get(kRelayDeviceName)};
  if (remote.deviceName.empty()) remote.deviceName = DeviceName(r.header.Get("User-Agent"));
  for (const char* h : {kRelayUser, kRelayDevice, kRelayDeviceName, "X-Pelmar-Remote"}) r.header.Del(h);
  if (remote.deviceID.empty() || remote.deviceID.size() > kMaxDeviceID) return false;
  *out = std::move(remote);
  return true;
}

bool ComputerOnly(std::string_view method, std::string_view path) {
  std::string_view rest = path;
  if (base::HasPrefix(rest, kAPIPrefix)) rest.remove_prefix(kAPIPrefix.size());
  const bool get = method == "GET";
  return base::HasPrefix(path, "/_velmont/port/") ||            // local port previews
         path == "/_velmont/mcp" ||                             // the assistant's tool server
         base::HasPrefix(path, "/_velmont/api/browser/ext") ||  // the browser extension bridge
         (base::HasPrefix(rest, "remote/") && !get) ||          // approving and removing devices
         rest == "local/open" || rest == "local/open_url" ||    // opening on the computer's screen
         rest == "setup/move/open" ||                           // opening a moved file with its program
         base::HasPrefix(rest, "desktop/update/") ||            // desktop shell updates
         rest == "settings/browser/chrome" ||
         (base::HasPrefix(rest, "settings/remote") && !get);  // switching remote access
}

Verdict Check(bool enabled, DeviceStore& store, const auth::Remote& remote, std::string_view method,
              std::string_view path, Device* seen) {
  if (!enabled) return Verdict::kOff;
  Device d = store.Seen(remote);
  const bool approved = d.Status == kApproved;
  if (seen) *seen = std::move(d);
  if (!approved) return Verdict::kPending;
  return ComputerOnly(method, path) ? Verdict::kComputerOnly : Verdict::kPass;
}

void WritePendingPage(http::ResponseWriter& w, const Device& d) {
  const std::string lang = i18n::T("zh-CN", "en");
  const std::string title = i18n::T("等电脑上确认", "Waiting for approval");
  const std::string text = i18n::T("这台设备第一次远程打开 Pelmar。到电脑上的 Pelmar 里点「允许」，这里会自动进去。",
                                   "This device is opening Pelmar remotely for the first time. Click \"Allow\" in "
                                   "Pelmar on the computer and this page will continue automatically.");
  std::string page;
  page += "<!doctype html>\n<html lang=\"" + lang + "\"><head><meta charset=\"utf-8\">";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  page += "<meta http-equiv=\"refresh\" content=\"3\">";
  page += "<title>" + http::HTMLEscape(title) + "</title><style>";
  page +=
      "body{margin:0;font-family:system-ui,-apple-system,sans-serif;background:#f6f7f9;color:#1f2328}"
      "main{max-width:360px;margin:0 auto;padding:64px 20px;text-align:center}"
      "h1{font-size:20px;margin:0 0 16px}p{line-height:1.6;margin:0 0 16px}"
      "code{display:inline-block;padding:4px 8px;border-radius:6px;background:#e8eaed;word-break:break-all}"
      "@media (prefers-color-scheme:dark){body{background:#16181c;color:#e6e8eb}code{background:#2a2d33}}";
  page += "</style></head><body><main><h1>" + http::HTMLEscape(title) + "</h1><p>" + http::HTMLEscape(text) +
          "</p><p><code>" + http::HTMLEscape(d.Name) + "</code></p></main></body></html>\n";
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(403);
  w.Write(page);
}

}  // namespace pelmar::remoteaccess
