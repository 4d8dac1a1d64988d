/*
 * Checks the installer's file name, then leaves it to the platform layer to start the installer
 * once the process with this program's id has ended.
 */
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/format.h"
#include "platform/process.h"
#include "webview/webview.h"

namespace pelmar::webview {

base::Status HandOffInstaller(const std::string& installer) {
  const std::string name = std::filesystem::path(installer).filename().string();
  if (!base::HasSuffix(base::ToLower(name), ".run")) return base::Errorf("update: %s isn't an installer (.run)", name);
  return platform::StartAfterExit(platform::Command(installer, {"--silent"}), ::getpid());
}

}  // namespace pelmar::webview
