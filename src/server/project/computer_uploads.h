// Pushes of work files that a team server asks of a user's own computer: a
// function run of the server asks for a work-folder path of its project
// (ctx.folders.upload), and the server calls the user's connected computers
// offering "files", one after the other, until one has pushed that path
// with its `fs push` (each given an access token of the user for 6 hours,
// deleted again once its call has ended). The run follows the request's
// state (ctx.folders.uploading).
//
// The states live in the core, in memory only, one per project and cleaned
// path, behind one lock (`uploadsMu`) that the request's background task and
// the readers take only to change or copy a state; entries are never
// removed, and a new request replaces a state that is no longer running.
// Any thread.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json_members.h"
#include "localfn/localfn.h"
#include "server/server.h"

namespace pelmar::server {

// The state of one push request, as runs see it.
struct uploadState {
  std::string state;    // "running", "done" or "failed"
  std::string machine;  // the computer asked (the one being tried while running)
  std::string error;    // why it failed; empty otherwise
  std::string at;       // when it started, or once finished when it finished (RFC 3339, local offset)
};
constexpr auto JSONMembers(const uploadState*) {
  using namespace base::json;
  return Members(Member("state", &uploadState::state), Member("machine", &uploadState::machine),
                 Member("error", &uploadState::error), Member("at", &uploadState::at));
}

// Starts a push of path of project from a computer of user, or answers the
// running one for the same project and path. "Invalid path" for a path that
// does not clean to a non-empty work path; "Your computer isn't connected to
// the server: …" without a node hub, without a user, or when no connected
// computer of the user offers "files" (nothing is stored then).
base::Result<uploadState> requestUpload(const Server& s, const std::string& project, const std::string& user,
                                        const std::string& path);

// The state of the request for that project and cleaned path; none when no
// request of it is known.
std::optional<uploadState> uploadStateOf(const Server& s, const std::string& project, const std::string& path);

// In a server deployment, for a run whose User is set: the run's UploadFolder
// and UploadState hooks over the two above, for the view's project and the
// id in User (anything but a text is the empty id).
void uploadHooks(const Server& s, localfn::Host& h);

}  // namespace pelmar::server
