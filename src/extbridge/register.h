// Registration of the browser extension's native-messaging host for the
// user of this computer: the host manifest in the data folder and the same
// manifest in each Chromium-family browser's per-user folder, where the
// browser looks for hosts by name. The service writes them at start-up;
// nothing here runs the host. Safe to call from any thread (concurrent calls
// each write whole files).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::extbridge {

// The host's name, which the extension connects to.
inline constexpr std::string_view kHostName = "com.pelmar.browser";

// The manifest's text for the program at executable, allowing the origins
// of ids: two-space indentation, keys sorted, a newline at the end.
std::string HostManifest(const std::string& executable, const std::vector<std::string>& ids);

// <dataDir>/browser-extension/com.pelmar.browser.json
std::filesystem::path HostManifestFile(const std::filesystem::path& dataDir);

// The browsers' native-messaging folders of this user, in the order they are
// written: google-chrome, chromium, microsoft-edge and
// BraveSoftware/Brave-Browser, each under the XDG configuration folder
// ($XDG_CONFIG_HOME when it names an absolute path, else ~/.config) and
// ending in NativeMessagingHosts. Empty when there is no home folder.
std::vector<std::filesystem::path> BrowserHostFolders();

// Writes the manifest for executable (an absolute path), allowing the
// edition's extension ids, into the data folder and then into every browser
// folder. Without a home folder nothing is written; a failure in the data
// folder is given at once; every browser folder is attempted and the first
// failure among them is given at the end.
base::Status Register(const std::string& executable, const std::filesystem::path& dataDir);

}  // namespace pelmar::extbridge
