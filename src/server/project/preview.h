// The gate of preview addresses (work files, work references, project files,
// local ports): who may see what a project previews.
//
// In a server deployment a request without a signed-in user, or whose user
// has the role "viewer", is refused; a project that is not ready has nothing
// to preview. On a single computer only readiness counts. Stateless.
#pragma once

#include "http/http.h"
#include "server/server.h"

namespace pelmar::server {

// True to go on; false when it has answered: 403 "Your role doesn't allow
// this; ask an admin" or 404 "No project is open", both plain text.
bool previewAllowed(const Server& s, http::ResponseWriter& w, const http::Request& r);

}  // namespace pelmar::server
