// The asset store in the service: uploads by the web application (POST
// local/upload) and the address GET /_velmont/uploaded/<name>. Stateless;
// any thread.
#pragma once

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::assets {

// Registers GET /_velmont/uploaded/<name> and POST local/upload.
void registerAssets(Registry& r);
void registerUpload(Registry& r);

}  // namespace pelmar::server::assets
