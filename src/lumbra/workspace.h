// Project folders: a project's folder on this computer, its identity file
// project.json, the platform site it may be synced with, and opening a folder
// as a Workspace, the record the open project, project setup, versions,
// schedules and the command line start from.
//
// Workspace is a plain value; copy freely. The functions only read or write
// the folder's own files and may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::lumbra {

struct Workspace {
  std::string Dir;         // the project folder
  std::string ProjectID;   // project_id of its project.json
  std::string APIHost;     // the platform host the project works with, normalised
  std::string Remote;      // the synced site as "<project id>/<site id>"; empty when none
  std::string RemoteHost;  // the normalised host of that site; empty when none
};

// The content of a folder's project.json.
struct ProjectMeta {
  std::string project_id;  // required
  std::string name;
  std::string templ;       // JSON "template"; written only when not empty
  std::string created_at;  // written only when not empty
};
constexpr auto JSONMembers(const ProjectMeta*) {
  using namespace base::json;
  return Members(Member("project_id", &ProjectMeta::project_id), Member("name", &ProjectMeta::name),
                 Member("template", &ProjectMeta::templ, kOmitEmpty),
                 Member("created_at", &ProjectMeta::created_at, kOmitEmpty));
}

// Project ids: 1 to 63 of a-z, 0-9 and "-", not starting or ending with "-".
// An id that passes names a folder of its own and nothing else.
bool ValidProjectID(std::string_view id);

// Returned for a legacy platform-only folder (sync state but no project.json);
// recognise it with base::Is(err, ErrLegacyOnlineProject()).
const base::Error& ErrLegacyOnlineProject();

// The metadata of <dir>/.pelmar/project.json, else of <dir>/.velmont/project.json.
// Fails when neither can be read (the second reading's error), when the JSON
// is malformed, or when project_id is empty.
base::Result<ProjectMeta> ReadProject(const std::string& dir);

// Writes <dir>/.velmont/project.json (mode 0644, two-space JSON and a line
// feed), creating the folder. The file is replaced whole: a reader or a crash
// sees the old file or the new one.
base::Status WriteProject(const std::string& dir, const std::string& projectID, const std::string& name,
                          const std::string& templ, const std::string& createdAt);

// The synced site ("<project id>/<site id>") and the normalised platform host
// of <dir>/.lumbra/state.json (the default host when it names none).
base::Result<std::pair<std::string, std::string>> ReadRemote(const std::string& dir);

// True for a legacy platform-only folder: no readable project.json, but a
// readable sync state.
bool IsLegacyDir(const std::string& dir);

// Opens the folder as a project bound to host (DefaultHost() when empty).
// Fails with ReadProject's error, or with ErrLegacyOnlineProject for a legacy
// folder.
base::Result<Workspace> OpenWorkspaceOn(const std::string& dir, const std::string& host);
// OpenWorkspaceOn(dir, DefaultHost()).
base::Result<Workspace> OpenWorkspace(const std::string& dir);

}  // namespace pelmar::lumbra
