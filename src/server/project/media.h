// The open project's media: the folders chat media may come from, the
// project's tables as record references read them, and opening files and
// addresses with the system's own program. Used by the assistant family's
// media routes and by function runs.
//
// The opener is state of the core, shared by every request; it guards itself
// (its own lock, held only to find or replace the opener).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/opener.h"
#include "refs/refs.h"
#include "server/server.h"

namespace pelmar::server {

// The folders chat media of the view's project may come from: the project
// folder, its local files folder, its work folder and the system's temporary
// folder, where the assistant keeps its throwaway files (empty entries left
// out).
std::vector<std::string> mediaRoots(const Server& s);

// The open project's tables as record references read them; a project that
// is not ready declares no table.
std::unique_ptr<refs::Project> refsProject(const Server& s);

// Opens an absolute file path or address with the system's own program, or
// shows the file selected in the file manager (reveal), through the core's
// opener; a start failure is returned.
base::Status openInSystem(const Server& s, const std::string& target, bool reveal);

// Replaces the core's opener (the system's by default); for tests.
void setOpener(const Server& s, std::shared_ptr<media::Opener> opener);

}  // namespace pelmar::server
