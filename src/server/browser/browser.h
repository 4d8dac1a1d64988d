// The browser family: the routes of the user's own Chrome. The extension's
// WebSocket "/_velmont/api/browser/ext" (handleBrowserExt), served only to
// this computer's native host, which proves itself with the host token; GET
// settings/browser (the connected profiles and whether Chrome is installed);
// POST settings/browser/revoke (remove an allowed site from a profile); POST
// settings/browser/chrome (start the user's Chrome).
#pragma once

#include "server/family.h"

namespace pelmar::server::browser {

void registerBrowser(Registry& r);

}  // namespace pelmar::server::browser
