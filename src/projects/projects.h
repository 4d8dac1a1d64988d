// This computer's projects. The data folder holds them as folders: every
// sub-folder of <data>/backends, and <data>/backend of the oldest
// single-project layout when the configuration names its project
// (config::Config::LegacyProject). Folders is the one list of them; the ids
// the tunnel and the account connections name, the rows of the projects kept
// here and the projects the scheduler walks are all read from it.
//
// Project setup adds the rest here: the signed-in platform's project list,
// the move-in of a folder in the older platform-only layout, and (with remote
// access) a project's remote address. Until it does, the first two answer
// "Not available in this build" and the address is empty.
//
// Nothing here keeps state: every call reads the folders again, never fails
// for an unreadable folder (it is left out), and may be made from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lumbra/workspace.h"

namespace pelmar::config {
struct Config;
}

namespace pelmar::projects {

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

// One project of a project list (this computer's or the platform's).
struct backendInfo {
  std::string ProjectID;  // project_id
  std::string Name;       // name: the display name
  std::string Dir;        // the project folder on this computer; empty for a platform row
  // A folder in the older platform-only layout (its site state file, no
  // identity file): its name is its project id, which the platform's list
  // or the names remembered from it can better.
  bool Legacy = false;
};
// The projects kept on this computer: a row for each folder under backends
// whose identity file reads (its project_id and name), in name order, then
// the oldest layout's folder under its configured id (Legacy while it has no
// identity file). Other folders give no row.
std::vector<backendInfo> offlineBackends(const config::Config& cfg);

// The signed-in user's projects on the platform host, as rows; the
// platform's error otherwise. Not available in this build.
base::Result<std::vector<backendInfo>> listBackends(const config::Config& cfg, const base::Context& ctx,
                                                    const std::string& host);

// The workspace of a project folder in the platform-only layout, after its
// records are moved into this computer's store. Not available in this build.
base::Result<lumbra::Workspace> moveIn(const config::Config& cfg, const base::Context& ctx, const std::string& dir);

// The platform-provided remote address of project id, with one trailing
// "/"; empty without one (always, until remote access exists).
std::string remoteProjectURL(const config::Config& cfg, const std::string& id);

}  // namespace pelmar::projects
