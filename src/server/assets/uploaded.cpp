// The asset store's address: GET /_velmont/uploaded/<name> serves a stored
// asset (src/assets) as an immutable public file.
#include "server/assets/uploaded.h"

#include "assets/assets.h"
#include "base/format.h"
#include "media/serve.h"
#include "server/family.h"
#include "server/handler_names.h"

namespace pelmar::server::assets {
namespace {

constexpr std::string_view kServedPrefix = "/_velmont/uploaded/";

// GET /_velmont/uploaded/<name>.
void handleUploaded(const Server& s, http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  if (!base::HasPrefix(rest, kServedPrefix) || (r.method != "GET" && r.method != "HEAD")) return media::NotFound(w);
  rest.remove_prefix(kServedPrefix.size());
  if (!pelmar::assets::validAssetName(rest)) return media::NotFound(w);
  auto f = media::Open(pelmar::assets::assetFile(configOf(s)->Dir, rest));
  if (!f.ok()) return media::NotFound(w);
  // Stored from anywhere on the web: never sniffed, and a page or a script
  // among them runs in a sandbox, never as the service's own origin.
  w.header().Set("X-Content-Type-Options", "nosniff");
  setSandboxCSP(w, rest, "sandbox");
  w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
  media::Serve(w, r, *f);
}

}  // namespace

void registerAssets(Registry& r) {
  registerUpload(r);
  r.paths[kHandleUploaded] = [](const Server& s) -> http::Handler {
    return [weak = WeakServer(s)](http::ResponseWriter& w, http::Request& req) {
      std::optional<Server> v = weak.Lock();
      if (!v) return failGone(w);
      handleUploaded(*v, w, req);
    };
  };
}

}  // namespace pelmar::server::assets
