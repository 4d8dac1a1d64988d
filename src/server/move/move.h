// The project move, a desktop's side: one background job of the service that
// packs a project into a move bundle, sends it to a linked team server as a
// chunked upload, follows the server's import, records where the project
// went (workspaces/<id>/moved.json), and then pushes the chosen work-folder
// folders (fs push children of this program) and local files after it. A
// second kind of job, "upload", sends folders and local files again for a
// project already moved there.
//
// Routes (a desktop only): setup/move (the job's state; check, move,
// upload, stop), setup/move/estimate, setup/move/open, setup/move/folders
// (the work folder's candidates); the status part movedTo.
//
// One job runs at a time per service; it lives in the core's state, in
// memory only. Every function may be called from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "projects/projects.h"
#include "server/family.h"
#include "server/server.h"

namespace pelmar::server::move {

void registerMove(Registry& r);

// Writes <data folder>/workspaces/<id>/moved.json: the server's address, the
// project's id there and the time (RFC 3339 in the local zone).
void setMovedTo(const Server& s, const std::string& id, const std::string& server, const std::string& remoteID,
                std::chrono::system_clock::time_point at);

}  // namespace pelmar::server::move
