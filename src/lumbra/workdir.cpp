#include "lumbra/workdir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "brand/brand.h"
#include "platform/platform.h"

namespace pelmar::lumbra {

namespace {

namespace fs = std::filesystem;

std::mutex workDirMu;
std::set<std::string> warnedOccupied;  // guarded by workDirMu: projects warned once per process

fs::path recordFile(const std::string& dataDir, const std::string& id) {
  return fs::path(dataDir) / "workspaces" / id / "workdir";
}

std::string readRecord(const fs::path& file) {
  auto text = base::ReadFile(file);
  return text.ok() ? base::TrimSpace(*text) : "";
}

bool anythingAt(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// One path element: no separator, not "." or "..".
bool singleElement(const std::string& name) {
  return name.find_first_of("/\\") == std::string::npos && name != "." && name != "..";
}

std::string followLocked(const std::string& dataDir, const std::string& base, const std::string& displayName,
                         const std::string& id) {
  // The name the display name gives, and the one recorded.
  std::string name = workDirName(displayName, id);
  const fs::path record = recordFile(dataDir, id);
  const std::string recorded = readRecord(record);

  // A name another project holds gets the end of this project's id.
  if (name != id && name != recorded && claimedByOther(dataDir, id, name))
    name += " " + (id.size() <= 4 ? id : id.substr(id.size() - 4));

  // A new name for a project whose folder exists under the old one.
  const fs::path oldPath = fs::path(base) / recorded;
  const fs::path newPath = fs::path(base) / name;
  if (!recorded.empty() && recorded != name && singleElement(recorded) && isDir(oldPath.string())) {
    // No usable display name any more: keep the folder.
    if (name == id) return oldPath.string();
    // Only an empty folder may stand in the way.
    if (isDir(newPath.string())) ::rmdir(newPath.c_str());  // fails for a folder with contents
    if (anythingAt(newPath)) {
      if (warnedOccupied.insert(id).second)
        base::Logf("工作目录：项目 %s 改名了，但 %s 已经有东西，接着用 %s", id, newPath.string(), oldPath.string());
      return oldPath.string();
    }
    // The folder moves to the new name.
    if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
      base::Logf("工作目录：%s 改名成 %s 失败：%v", oldPath.string(), newPath.string(),
                 base::FromErrno(errno, "rename"));
      return oldPath.string();
    }
  }

  // The name chosen, unless it is the id or already recorded.
  if (name != recorded && name != id) {
    if (base::MkdirAll(record.parent_path(), 0755).ok()) {
      // A failed write only means the next call decides again.
      (void)base::WriteFileAtomic(record, name, 0644);
    }
  }

  return newPath.string();
}

}  // namespace

std::string workDirName(std::string_view name, std::string_view projectID) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    bool bad = static_cast<unsigned char>(c) < 32 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    out += bad ? '-' : c;
  }
  out = base::TrimSpace(out);
  size_t b = out.find_first_not_of(". ");
  if (b == std::string::npos) return std::string(projectID);
  size_t e = out.find_last_not_of(". ");
  return out.substr(b, e - b + 1);
}

bool claimedByOther(const std::string& dataDir, const std::string& projectID, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(dataDir) / "workspaces", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec) || it->path().filename() == projectID) continue;
    if (readRecord(it->path() / "workdir") == name) return true;
  }
  return false;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string followWorkDir(const std::string& dataDir, const std::string& base, const std::string& displayName,
                          const std::string& projectID) {
  std::lock_guard<std::mutex> lock(workDirMu);
  return followLocked(dataDir, base, displayName, projectID);
}

std::string WorkFilesDir(const std::string& dataDir, bool server, const std::string& displayName,
                         const std::string& projectID) {
  std::string base;
  if (server) {
    base = (fs::path(dataDir) / "work").string();
  } else {
    std::string home = platform::HomeDir();
    if (home.empty()) return "";
    base = (fs::path(home) / brand::Product()).string();
  }
  return followWorkDir(dataDir, base, displayName, projectID);
}

}  // namespace pelmar::lumbra
