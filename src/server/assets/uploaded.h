// The asset store's address in the service: GET /_velmont/uploaded/<name>.
// Stateless; any thread.
#pragma once

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::assets {

// Registers GET /_velmont/uploaded/<name>.
void registerAssets(Registry& r);

}  // namespace pelmar::server::assets
