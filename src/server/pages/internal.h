// What the files of the page family share; not for other packages.
#pragma once

namespace pelmar::server {

struct Registry;

// The project-file and local-port previews.
void registerPreviews(Registry& r);
// The fetch and image proxies.
void registerProxies(Registry& r);
void registerImageProxy(Registry& r);

}  // namespace pelmar::server
