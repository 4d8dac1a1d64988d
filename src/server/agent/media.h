// The assistant family's chat media: the image uploads (agent/uploads and
// /_velmont/uploads/), the media of this computer shown in a chat (local/media
// and /_velmont/media/), opening files and addresses with the system
// (local/open, local/open_url) and the record references of the message
// editor (refs/resolve).
//
// Media paths and media tokens reach only files inside the open project's
// media roots (server/project/media.h). The media tokens are state of the
// core, shared by every request; they guard themselves.
#pragma once

#include "server/server.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::agent {

// Registers the handlers of the chat media.
void registerMedia(Registry& r);

}  // namespace pelmar::server::agent
