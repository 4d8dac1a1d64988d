/*
 * Reads and fingerprints the JSON files that a project and its plugins keep in a sub-folder of the
 * same name. Both readJSONDir and dirSignature walk the list from sources and list each folder
 * through listNames, so they see the same folders in the same order. They differ on trouble: the
 * reader stops at the first error except a missing folder, while the signature leaves out what it
 * can't read. splitNameAction uses the same plugin ids to take route texts apart.
 */
#include "jsondir/json_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "plugin/plugin.h"

namespace pelmar::jsondir {

namespace {

struct source {
  std::string plugin;  // empty for the project itself
  std::string dir;     // the source folder
  std::string rel;     // its path relative to the project folder, "" or "plugins/<id>/"
};

std::vector<source> sources(const std::string& root) {
  std::vector<source> out{{"", root, ""}};
  for (const std::string& id : plugin::IDs(root)) out.push_back({id, root + "/plugins/" + id, "plugins/" + id + "/"});
  return out;
}

// The entry names of a folder in byte order, as the platform lists them.
// *missing tells that nothing exists at that path (a file there is no
// missing folder but a failure).
base::Result<std::vector<std::string>> listNames(const std::string& dir, bool* missing = nullptr) {
  if (missing) *missing = false;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (missing) *missing = errno == ENOENT;
    return base::FromErrno(errno, "open " + dir);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Saved first, because closedir may change errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::FromErrno(err, "readdir " + dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::vector<jsonFile>> readJSONDir(const std::string& root, const std::string& sub) {
  std::vector<jsonFile> out;
  for (const source& src : sources(root)) {
    std::string dir = src.dir + "/" + sub;
    bool missing = false;
    auto names = listNames(dir, &missing);
    if (!names.ok()) {
      if (missing) continue;
      return names.error();
    }
    std::vector<jsonFile> files;
    for (const std::string& name : *names) {
      // The length test drops a file named just ".json", so Key is never empty; names starting
      // with a dot are skipped too.
      if (name.size() <= 5 || !base::HasSuffix(name, ".json") || name[0] == '.') continue;
      std::string path = dir + "/" + name;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return base::FromErrno(errno, "lstat " + path);
      if (S_ISDIR(st.st_mode)) continue;
      PELMAR_ASSIGN(std::string data, base::ReadFile(path));
      files.push_back({src.plugin, name.substr(0, name.size() - 5), src.rel + sub + "/" + name, std::move(data)});
    }
    // Names sorted with their ending are not yet sorted by key: "a-b.json" comes before "a.json"
    // because '-' is less than '.', but key "a" comes before "a-b".
    std::stable_sort(files.begin(), files.end(), [](const jsonFile& a, const jsonFile& b) { return a.Key < b.Key; });
    for (auto& f : files) out.push_back(std::move(f));
  }
  return out;
}

std::string dirSignature(const std::string& root, const std::string& sub) {
  std::string sig;
  for (const source& src : sources(root)) {
    std::string dir = src.dir + "/" + sub;
    auto names = listNames(dir);
    if (!names.ok()) continue;  // a missing or unreadable folder adds nothing
    // Written even for an empty folder, so creating one changes the signature.
    sig += "dir " + src.plugin + ";";
    for (const std::string& name : *names) {
      struct stat st;
      // An entry that vanished after the listing is left out here, whereas readJSONDir fails on
      // it.
      if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
      if (!S_ISDIR(st.st_mode) && !base::HasSuffix(name, ".json")) continue;
      int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      sig += name + ":" + std::to_string(st.st_size) + ":" + std::to_string(ns) + ";";
    }
  }
  return sig;
}

// With a plugin "shop", "shop/daily/run" gives ("shop/daily", "run"); without it, ("shop",
// "daily/run"). "shop/" gives ("shop", "") either way.
std::pair<std::string, std::string> splitNameAction(const std::string& root, const std::string& rest) {
  size_t slash = rest.find('/');
  if (slash == std::string::npos) return {rest, ""};
  std::string first = rest.substr(0, slash);
  std::string remainder = rest.substr(slash + 1);
  if (!remainder.empty() && plugin::ValidID(first)) {
    std::vector<std::string> ids = plugin::IDs(root);
    // binary_search needs the ids in ascending order, as plugin::IDs must deliver them.
    if (std::binary_search(ids.begin(), ids.end(), first)) {
      size_t cut = remainder.find('/');
      if (cut == std::string::npos) return {first + "/" + remainder, ""};
      return {first + "/" + remainder.substr(0, cut), remainder.substr(cut + 1)};
    }
  }
  return {first, remainder};
}

}  // namespace pelmar::jsondir
