#include "projects/projects.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/config.h"
#include "i18n/unavailable.h"

namespace pelmar::projects {

namespace fs = std::filesystem;

std::vector<Folder> Folders(const config::Config& cfg) {
  std::vector<Folder> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(fs::path(cfg.Dir) / "backends", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) out.push_back({it->path().filename().string(), it->path().string(), false});
  }
  std::sort(out.begin(), out.end(), [](const Folder& a, const Folder& b) { return a.name < b.name; });
  if (std::string legacy = cfg.LegacyProject(); !legacy.empty())
    out.push_back({std::move(legacy), (fs::path(cfg.Dir) / "backend").string(), true});
  return out;
}

std::vector<std::string> localProjects(const config::Config& cfg) {
  std::vector<Folder> folders = Folders(cfg);
  std::vector<std::string> ids;
  if (!folders.empty() && folders.back().oldest) ids.push_back(folders.back().name);
  for (const Folder& f : folders)
    if (!f.oldest && !f.name.empty() && f.name[0] != '.') ids.push_back(f.name);
  return ids;
}

std::vector<backendInfo> offlineBackends(const config::Config& cfg) {
  std::vector<backendInfo> rows;
  for (const Folder& f : Folders(cfg)) {
    auto meta = lumbra::ReadProject(f.dir);
    if (!f.oldest) {
      if (meta.ok()) rows.push_back({meta->project_id, meta->name, f.dir, false});
      continue;
    }
    if (meta.ok())
      rows.push_back({f.name, meta->name, f.dir, false});
    else
      rows.push_back({f.name, f.name, f.dir, true});
  }
  return rows;
}

base::Result<std::vector<backendInfo>> listBackends(const config::Config&, const base::Context&, const std::string&) {
  return i18n::Unavailable();
}

base::Result<lumbra::Workspace> moveIn(const config::Config&, const base::Context&, const std::string&) {
  return i18n::Unavailable();
}

std::string remoteProjectURL(const config::Config&, const std::string&) { return ""; }

}  // namespace pelmar::projects
