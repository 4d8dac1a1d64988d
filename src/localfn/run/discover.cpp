// Function files on disk: resolving a file part, and finding every file.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "localfn/run/internal.h"
#include "plugin/plugin.h"

namespace pelmar::localfn::run {
namespace {

namespace fs = std::filesystem;

// "^[a-z0-9][a-z0-9_-]*$"
bool validFileName(std::string_view s) {
  if (s.empty()) return false;
  // Plain ASCII ranges, so the answer doesn't depend on the locale, and capitals and accented
  // letters are refused.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

base::Error invalidName(const std::string& filePart) {
  return i18n::KindErrorf(base::Kind::kInvalid,
                          "函数名不对：%q（格式是 文件名.函数名，比如 geo.check；插件的是 插件/文件名.函数名，比如 "
                          "social/x.publish）",
                          "Invalid function name: %q (the format is file.function, e.g. geo.check; for a plugin, "
                          "plugin/file.function, e.g. social/x.publish)",
                          filePart);
}

}  // namespace

// Turns "geo" into the project's local/geo.ts and "social/x" into plugins/social/local/x.ts. The
// name is checked before a path is built from it, so dots and further slashes can't lead out of
// the folder.
base::Result<std::string> source(const std::string& project, const std::string& filePart) {
  std::string pluginID, file = filePart;
  if (size_t slash = filePart.find('/'); slash != std::string::npos) {
    pluginID = filePart.substr(0, slash);
    file = filePart.substr(slash + 1);
    if (!plugin::ValidID(pluginID) || file.empty() || file.find('/') != std::string::npos) return invalidName(filePart);
  }
  if (!validFileName(file)) return invalidName(filePart);
  fs::path base = pluginID.empty() ? fs::path(project) : fs::path(project) / "plugins" / pluginID;
  // The order decides when both exist: the .ts file wins over the .js one.
  for (const char* ext : {".ts", ".js"}) {
    fs::path p = base / "local" / (file + ext);
    // With an error code the check doesn't throw; a path that can't be examined counts as missing.
    std::error_code ec;
    if (fs::exists(p, ec)) return p.string();
  }
  std::string where = pluginID.empty() ? "local" : "plugins/" + pluginID + "/local";
  return i18n::KindErrorf(base::Kind::kNotExist, "没有 %s/%s.ts", "%s/%s.ts doesn't exist", where, file);
}

// The project's own functions come first, then each plugin's in the order plugin::IDs gives. A
// folder that can't be opened fails the whole list, so a caller doesn't take a partial list for a
// full one.
base::Result<std::vector<fnFile>> fnFiles(const std::string& project) {
  std::vector<std::pair<std::string, fs::path>> folders = {{"", fs::path(project)}};
  for (const std::string& id : plugin::IDs(project)) folders.push_back({id, fs::path(project) / "plugins" / id});
  std::vector<fnFile> out;
  for (const auto& [id, folder] : folders) {
    fs::path dir = folder / "local";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // Having no local folder is normal for a project or a plugin and just adds nothing.
      if (ec == std::errc::no_such_file_or_directory) continue;
      return base::FromErrno(ec.value(), "read " + dir.string());
    }
    std::vector<fs::directory_entry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return base::FromErrno(ec.value(), "read " + dir.string());
      entries.push_back(*it);
    }
    // A directory is listed in no particular order; sorting by name gives the same list on each
    // call.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& e : entries) {
      std::error_code dec;
      if (e.is_directory(dec)) continue;
      std::string name = e.path().filename().string();
      std::string ext = e.path().extension().string();
      if (ext != ".ts" && ext != ".js") continue;
      // Both accepted extensions are three characters long, so "geo.ts" becomes "geo".
      std::string stem = name.substr(0, name.size() - 3);
      // Skips names that source() would refuse, so a listed function can also be resolved: Geo.ts
      // is left out.
      if (!validFileName(stem)) continue;
      std::string rel = (id.empty() ? std::string() : "plugins/" + id + "/") + "local/" + name;
      out.push_back({id.empty() ? stem : id + "/" + stem, e.path().string(), rel});
    }
  }
  return out;
}

// Returns how many files went. Failures aren't reported; they just lower the count.
int removeCloud(const std::string& project) {
  fs::path dir = fs::path(project) / "backend" / "func" / "local";
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  // The paths are collected first, so that nothing is deleted while the folder is still being
  // listed.
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec)) files.push_back(it->path());
  }
  int removed = 0;
  for (const auto& f : files) {
    auto text = base::ReadFile(f);
    if (!text.ok()) continue;  // an unreadable file is no cloud copy we can recognise
    // The marker must be the very start of the file. Anything else here may be the user's own work
    // and is kept.
    if (!base::HasPrefix(*text, "// velmont:cloud ") && !base::HasPrefix(*text, "// pelmar:cloud ")) continue;
    std::error_code rec;
    if (fs::remove(f, rec)) removed++;
  }
  // An empty folder is left alone when this call removed nothing from it.
  if (removed > 0 && fs::is_empty(dir, ec)) fs::remove(dir, ec);  // a folder that stays is harmless
  return removed;
}

}  // namespace pelmar::localfn::run
