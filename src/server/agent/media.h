// The assistant family's chat media: the image uploads (agent/uploads and
// /_velmont/uploads/), the media of this computer shown in a chat (local/media
// and /_velmont/media/), opening files and addresses with the system
// (local/open, local/open_url) and the record references of the message
// editor (refs/resolve).
//
// Media paths and media tokens reach only files inside the open project's
// folder, its local files folder and its work folder. The media tokens and
// the opener are state of the core, shared by every request; they guard
// themselves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "assistant/media/opener.h"
#include "assistant/refs/refs.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

// Registers the handlers of the chat media.
void registerMedia(Registry& r);

// The folders chat media of the view's project may come from: the project
// folder, its local files folder and its work folder (empty entries left out).
std::vector<std::string> mediaRoots(const Server& s);

// The open project's tables as record references read them; a project that
// is not ready declares no table.
std::unique_ptr<assistant::refs::Project> refsProject(const Server& s);

// Opens an absolute file path or address with the system's own program, or
// shows the file selected in the file manager (reveal), through the core's
// opener; a start failure is returned.
base::Status openInSystem(const Server& s, const std::string& target, bool reveal);

// Replaces the core's opener (the system's by default); for tests.
void setOpener(const Server& s, std::shared_ptr<assistant::media::Opener> opener);

}  // namespace pelmar::server
