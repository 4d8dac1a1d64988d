/*
 * Builds one JSON host manifest and writes identical copies of it, first into the data folder and
 * then into each browser's folder. Register drives the rest: it makes the text and the list of
 * target folders before touching the disk, then hands both to writeManifest, which creates the
 * folder and writes the file. Nothing is kept in memory between calls.
 */
#include "extbridge/register.h"

#include <boost/json/value.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/json_write.h"
#include "brand/brand.h"
#include "i18n/i18n.h"
#include "platform/platform.h"

namespace pelmar::extbridge {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Each browser's folder under the configuration folder.
constexpr const char* kBrowserFolders[] = {"google-chrome", "chromium", "microsoft-edge",
                                           "BraveSoftware/Brave-Browser"};

// The file name without .json equals the manifest's "name" key, by which Chromium looks a host up.
std::string manifestName() { return std::string(kHostName) + ".json"; }

// Writes the manifest into dir (made with mode 0755 when missing).
base::Status writeManifest(const fs::path& dir, const std::string& text) {
  if (auto st = base::MkdirAll(dir, 0755); !st) return st;
  return base::WriteFileAtomic(dir / manifestName(), text, 0644);
}

}  // namespace

std::string HostManifest(const std::string& executable, const std::vector<std::string>& ids) {
  bj::array origins;
  // The slash after the id belongs to the origin form that Chromium expects here. An empty id list
  // gives an empty array.
  for (const std::string& id : ids) origins.emplace_back("chrome-extension://" + id + "/");
  bj::object m;
  m["allowed_origins"] = std::move(origins);
  m["description"] = "Pelmar";
  m["name"] = kHostName;
  m["path"] = executable;
  m["type"] = "stdio";
  base::json::WriteOptions opts;
  opts.sort_keys = true;
  opts.indent = 2;
  return base::json::Write(m, opts) + "\n";
}

fs::path HostManifestFile(const fs::path& dataDir) { return dataDir / "browser-extension" / manifestName(); }

std::vector<fs::path> BrowserHostFolders() {
  fs::path config;
  if (std::string x = base::Getenv("XDG_CONFIG_HOME"); !x.empty() && fs::path(x).is_absolute()) {
    config = x;
  } else {
    std::string home = platform::HomeDir();
    // Stops here because joining an empty home would give the relative path .config, under the
    // working directory.
    if (home.empty()) return {};
    config = fs::path(home) / ".config";
  }
  std::vector<fs::path> out;
  // Keeps the order of kBrowserFolders, since Register pairs both lists by index to name the
  // browser that failed.
  for (const char* b : kBrowserFolders) out.push_back(config / b / "NativeMessagingHosts");
  return out;
}

base::Status Register(const std::string& executable, const fs::path& dataDir) {
  // The manifest.
  const std::string text = HostManifest(executable, brand::CurrentEdition().ExtensionIDs);
  // The browsers' folders lie in the home folder.
  std::vector<fs::path> folders = BrowserHostFolders();
  if (folders.empty())
    return i18n::KindErrorf(base::Kind::kNotExist, "找不到用户的主目录", "The user's home folder can't be found");
  // The data folder's copy.
  fs::path own = HostManifestFile(dataDir);
  if (auto st = writeManifest(own.parent_path(), text); !st) return st;
  // Every browser's copy; the first failure is given at the end.
  base::Status first = base::Ok();
  for (size_t i = 0; i < folders.size(); ++i) {
    auto st = writeManifest(folders[i], text);
    // Later failures are dropped but don't stop the loop: if folders 1 and 2 fail, the error names
    // chromium, index 1.
    if (!st && first.ok())
      first = i18n::Errorf("%s 的 native messaging 清单（%s）：%w", "native-messaging manifest of %s (%s): %w",
                           kBrowserFolders[i], folders[i].string(), st.error());
  }
  return first;
}

}  // namespace pelmar::extbridge
