#include "lumbra/workspace.h"

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"

namespace pelmar::lumbra {
namespace {

namespace fs = std::filesystem;

const base::SentinelTag kLegacyTag{"lumbra.legacy_online_project"};

// The sync state of a platform site, .lumbra/state.json.
struct syncState {
  std::string site_id;
  std::string api_host;
};
constexpr auto JSONMembers(const syncState*) {
  using namespace base::json;
  return Members(Member("site_id", &syncState::site_id), Member("api_host", &syncState::api_host));
}

}  // namespace

bool ValidProjectID(std::string_view id) {
  if (id.empty() || id.size() > 63 || id.front() == '-' || id.back() == '-') return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

const base::Error& ErrLegacyOnlineProject() {
  static const base::Error err =
      base::Error::Sentinel(&kLegacyTag, base::Kind::kOther, base::Text::Plain("legacy online project"));
  return err;
}

base::Result<ProjectMeta> ReadProject(const std::string& dir) {
  // .pelmar/ first, .velmont/ second; the second reading's error stands.
  auto text = base::ReadFile(fs::path(dir) / ".pelmar" / "project.json");
  const bool pelmar = text.ok();
  if (!pelmar) text = base::ReadFile(fs::path(dir) / ".velmont" / "project.json");
  if (!text.ok()) return text.error();
  // Decode.
  ProjectMeta m;
  PELMAR_TRY(base::json::Decode(*text, m));
  // The id is required.
  if (m.project_id.empty()) {
    if (pelmar)
      return i18n::KindErrorf(base::Kind::kInvalid, "%s 里没有 project_id（读的是 .pelmar/project.json）",
                              "%s has no project_id (the file read is .pelmar/project.json)", ".velmont/project.json");
    return i18n::KindErrorf(base::Kind::kInvalid, "%s 里没有 project_id", "%s has no project_id",
                            ".velmont/project.json");
  }
  return m;
}

base::Status WriteProject(const std::string& dir, const std::string& projectID, const std::string& name,
                          const std::string& templ, const std::string& createdAt) {
  // The file ReadProject reads: .pelmar/project.json when there is one, so
  // that what is written is what the next reading sees; else .velmont/.
  fs::path folder = fs::path(dir) / ".pelmar";
  std::error_code ec;
  if (!fs::is_regular_file(folder / "project.json", ec)) {
    folder = fs::path(dir) / ".velmont";
    PELMAR_TRY(base::MkdirAll(folder, 0755));
  }
  const ProjectMeta meta{projectID, name, templ, createdAt};
  // Replaced whole through a temporary file, so a crash mid-write never
  // leaves a torn identity file behind.
  return base::WriteFileAtomic(folder / "project.json", base::json::WriteFile(base::json::ToValue(meta)), 0644);
}

base::Result<std::pair<std::string, std::string>> ReadRemote(const std::string& dir) {
  PELMAR_ASSIGN(std::string text, base::ReadFile(fs::path(dir) / ".lumbra" / "state.json"));
  syncState state;
  PELMAR_TRY(base::json::Decode(text, state));
  const std::string& site = state.site_id;
  std::string host = state.api_host;
  if (site.find('/') == std::string::npos)
    return i18n::KindErrorf(base::Kind::kInvalid, "state.json 里的 site_id %q 格式不对",
                            "site_id %q in state.json is malformed", site);
  if (host.empty()) host = DefaultHost();
  return std::make_pair(site, normHost(host));
}

bool IsLegacyDir(const std::string& dir) { return !ReadProject(dir).ok() && ReadRemote(dir).ok(); }

base::Result<Workspace> OpenWorkspaceOn(const std::string& dir, const std::string& host) {
  std::string h = host.empty() ? DefaultHost() : host;
  auto meta = ReadProject(dir);
  if (!meta.ok()) {
    if (ReadRemote(dir).ok()) return ErrLegacyOnlineProject();
    return meta.error();
  }
  Workspace w;
  w.Dir = dir;
  w.ProjectID = meta->project_id;
  w.APIHost = normHost(h);
  // A folder that is not a synced site simply has no remote.
  if (auto remote = ReadRemote(dir); remote.ok()) {
    w.Remote = remote->first;
    w.RemoteHost = remote->second;
  }
  return w;
}

base::Result<Workspace> OpenWorkspace(const std::string& dir) { return OpenWorkspaceOn(dir, DefaultHost()); }

}  // namespace pelmar::lumbra
