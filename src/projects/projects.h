// This computer's projects. The data folder holds them as folders: every
// sub-folder of <data>/backends, and <data>/backend of the oldest
// single-project layout when the configuration names its project
// (config::Config::LegacyProject). Folders is the one list of them; the ids
// the tunnel and the account connections name, the rows of the projects kept
// here and the projects the scheduler walks are all read from it.
//
// Project setup works here: new local projects made from a template, the
// rows of the project picker (this computer's, the signed-in platform's and
// both merged), renaming, moving deleted projects to the trash, pulling a
// platform project's code into a new folder and opening a folder. The
// move-in of a folder in the older platform-only layout and (with remote
// access) a project's remote address are filled in later: until then the
// first answers "Not available in this build" and the address is empty.
//
// Threads: any. The folders are read again by every call (an unreadable
// folder is left out, never an error). The platform's project list is kept
// for 30 s in one cache under one lock, held only to read or replace it,
// never during the fetch. Creation, renaming and deletion take no lock of
// their own: a new project's folder is made by one mkdir, so two creations
// never share a folder.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"
#include "lumbra/api_types.h"
#include "lumbra/workspace.h"
#include "wsgit/template.h"

namespace pelmar::base {
class Clock;
}
namespace pelmar::config {
struct Config;
}

namespace pelmar::projects {

// --- folders and ids --------------------------------------------------------------------

// One project folder of this computer.
struct Folder {
  // The project id the folder is meant to hold: its own name under backends,
  // the configured project's id for the oldest layout's folder.
  std::string name;
  std::string dir;      // its path
  bool oldest = false;  // <data>/backend of the oldest single-project layout
};
// Every sub-folder of <data>/backends (hidden ones too) in name order, then
// the oldest layout's folder when the configuration names its project.
std::vector<Folder> Folders(const config::Config& cfg);

// Ids of the projects stored on this computer, as the tunnel and the account
// connections name them: the oldest layout's project first, then the names
// of the folders under backends in name order (hidden ones left out); the
// folders are not opened.
std::vector<std::string> localProjects(const config::Config& cfg);

// A new local project id: "local-" and 12 lower-case hexadecimal digits from
// the system's random source.
std::string newOfflineID();
// The id of the assistant's own workspace project.
inline constexpr char kWorkspaceID[] = "workspace";

// --- rows ---------------------------------------------------------------------------------

// Where a project of this computer was moved to (workspaces/<id>/moved.json).
struct movedInfo {
  std::string server;
  std::string project_id;
  std::string at;  // RFC 3339
};
constexpr auto JSONMembers(const movedInfo*) {
  using namespace base::json;
  return Members(Member("server", &movedInfo::server), Member("project_id", &movedInfo::project_id),
                 Member("at", &movedInfo::at));
}
// The record of project id; none when it was not moved or the file does not read.
std::optional<movedInfo> movedTo(const config::Config& cfg, const std::string& id);

// One project of a project list (this computer's or the platform's), as the
// picker shows it.
struct backendInfo {
  std::string ProjectID;  // project_id
  std::string SiteID;     // site_id: the platform site of a platform row
  std::string Name;       // name: the display name
  std::string CreatedAt;  // created_at, as stored (RFC 3339)
  bool Local = false;     // local: a folder of it exists on this computer
  bool Current = false;   // current: the project of the requesting view
  int64_t TemplateBase = 0;
  std::string TemplateBaseLabel;
  std::string Template;      // the template's key
  std::string TemplateName;  // its name in the current language
  int64_t TemplateLatest = 0;
  std::string TemplateLatestLabel;
  std::string Remote;      // the linked platform site "<project>/<site>"
  std::string RemoteHost;  // its normalised platform host
  bool RemoteConnected = false;
  // A folder in the older platform-only layout (its site state file, no
  // identity file): its name is its project id, which the platform's list
  // or the names remembered from it can better.
  bool Legacy = false;
  std::optional<movedInfo> MovedTo;
  std::string Dir;  // the project folder on this computer; empty for a platform row (not sent)
};
constexpr auto JSONMembers(const backendInfo*) {
  using namespace base::json;
  using B = backendInfo;
  return Members(Member("project_id", &B::ProjectID), Member("site_id", &B::SiteID), Member("name", &B::Name),
                 Member("created_at", &B::CreatedAt), Member("local", &B::Local), Member("current", &B::Current),
                 Member("template_base", &B::TemplateBase, kOmitEmpty),
                 Member("template_base_label", &B::TemplateBaseLabel, kOmitEmpty), Member("template", &B::Template),
                 Member("template_name", &B::TemplateName), Member("template_latest", &B::TemplateLatest, kOmitEmpty),
                 Member("template_latest_label", &B::TemplateLatestLabel, kOmitEmpty),
                 Member("remote", &B::Remote, kOmitEmpty), Member("remote_host", &B::RemoteHost, kOmitEmpty),
                 Member("remote_connected", &B::RemoteConnected, kOmitEmpty), Member("legacy", &B::Legacy, kOmitEmpty),
                 Member("moved_to", &B::MovedTo, kOmitEmpty));
}

// The projects kept on this computer, newest first (by created_at; rows
// without one last, folders in Folders' order among equals): a row for each
// folder whose identity file names the id the folder is meant for, with its
// template (the one its git records, else its identity file's), its template
// version, its linked site and, outside a server deployment, where it was
// moved; a legacy row, named by its platform id, for each folder in the
// platform-only layout of the project its site state names. Other folders
// give no row. Template lookups wait for a platform at most until ctx ends.
std::vector<backendInfo> offlineBackends(const config::Config& cfg,
                                         const base::Context& ctx = base::Context::Background());

// --- creating, renaming, deleting ----------------------------------------------------------

// Makes a local project named name (blank: "My project"; at most 40
// characters) from the offered template of that key (empty: the first one
// offered) on the configured platform host, and opens it: its folder gets the
// template's newest version, its identity file and, when git is there, a
// repository made from that version. Any failure after the folder was made
// removes the folder again.
base::Result<lumbra::Workspace> newOfflineBackend(const config::Config& cfg, const base::Context& ctx,
                                                  const std::string& templateKey, const std::string& name);
// Writes every file of the template's newest version into dir (within 120 s
// of ctx) and returns that version; AGENTS.md, what lies under .lumbra/ and
// any path that would leave dir are not written.
base::Result<wsgit::Version> fetchTemplate(const base::Context& ctx, const std::string& dir,
                                           const wsgit::Template& source);
// The writing step of fetchTemplate: the first error, or none.
base::Status writeTemplateFiles(const std::string& dir, const std::map<std::string, std::string>& files);

// Renames project id: its identity file is written back with the new name.
// "No project %s on this computer" without one.
base::Status renameOffline(const config::Config& cfg, const std::string& id, const std::string& name);

// Removes a project's account connections before it moves to the trash.
using RemoveConnections = std::function<base::Status(const std::string& id)>;
// Whether project id may be deleted with that confirmation: the project is
// on this computer, it is not the assistant's own workspace, and the trimmed
// confirmation is its name (a folder in the platform-only layout is
// confirmed with its id).
base::Status checkDelete(const config::Config& cfg, const std::string& id, const std::string& confirmation);
// checkDelete, then moveToTrash.
base::Status deleteOffline(const config::Config& cfg, const std::string& id, const std::string& confirmation,
                           const RemoveConnections& removeConnections);
// Moves the project folder and <data>/workspaces/<id> (those that exist)
// into <data>/trash/<id>-<local YYYYMMDD-HHMMSS>/ as backend and workspace,
// after removing the project's connections (whose error moves nothing). A
// move that fails puts back what had moved and fails with ErrTrashMove.
base::Status moveToTrash(const config::Config& cfg, const std::string& id, const RemoveConnections& removeConnections);
// The failure of a move to the trash (the rename's error is its cause).
const base::Error& ErrTrashMove();

// --- the platform's projects -----------------------------------------------------------------

// The signed-in user's back-office projects on host: one answer kept for 30
// s per host (fetched again for another host, and after resetOpsCache); a
// failed fetch is returned and not kept.
base::Result<std::vector<lumbra::ProjectInfo>> opsProjects(const base::Context& ctx, const std::string& host);
void resetOpsCache();

// The signed-in user's platform projects on host, as rows: every project
// made from a known template that has a site, in the platform's order
// (template projects themselves are left out); a project whose platform-only
// folder is on this computer is marked local. The platform's error
// otherwise.
base::Result<std::vector<backendInfo>> listBackends(const config::Config& cfg, const base::Context& ctx,
                                                    const std::string& host);
// The picker's list: every local row, then each platform row that no local
// row links to and no legacy row stands for (a legacy row of its id takes its
// name, creation time, template and link instead), platform rows of local
// projects left out.
std::vector<backendInfo> withLumbra(std::vector<backendInfo> local, const std::vector<backendInfo>& platform);

// Pulls platform site "<projectID>/<siteID>" of host into the new project
// folder dir (within 180 s of ctx) and leaves a .lumbraignore of one line,
// AGENTS.md. A folder that holds files already is refused; a failed pull
// removes dir.
base::Status pullBackend(const base::Context& ctx, const std::string& host, const std::string& projectID,
                         const std::string& siteID, const std::string& dir);
// Opens a project folder as a workspace on the configured platform host; a
// folder in the platform-only layout is moved in first (moveIn).
base::Result<lumbra::Workspace> openProject(const config::Config& cfg, const base::Context& ctx,
                                            const std::string& dir);
// A host's display name: its normalised form without "https://" or "http://".
std::string regionName(const std::string& host);

// The workspace of a project folder in the platform-only layout, after its
// records are moved into this computer's store. Not available in this build.
base::Result<lumbra::Workspace> moveIn(const config::Config& cfg, const base::Context& ctx, const std::string& dir);

// The clock of the platform list's cache and of trash folder names (the
// system's when null). Tests.
void UseClockForTest(base::Clock* clock);

}  // namespace pelmar::projects
