// The project return page after an outside sign-in, the sandbox policy of
// served user files, and free disk space.
#include "auth/user.h"
#include "base/format.h"
#include "connect/store.h"
#include "lumbra/workspace.h"
#include "platform/platform.h"
#include "server/core.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server {

void handleProjectReturn(const Server& s, http::ResponseWriter& w, http::Request& r) {
  // Only GET.
  if (r.method != "GET") return w.WriteHeader(405);
  // Whoever may read the status may use this page.
  if (auto st = authorize(s, r, "status"); !st.ok()) return fail(w, 403, st.error());
  // A project id and a page of the project.
  http::Values q = r.Query();
  std::string id = q.Get("project");
  std::string path = q.Get("path");
  if (!validProjectID(id) || path.empty() || !connect::ValidReturnPath(path))
    return http::Error(w, "invalid project return", 400);
  // The project, opened when needed.
  auto v = projectView(s, id);
  if (!v.ok()) return fail(w, 404, v.error());
  // The cookie where projects share one origin.
  rememberProject(*v, w, id);
  // 6-8. Back to the page on the project's address.
  std::string base = projectURLFor(*v, r, id);
  if (base.empty() && auth::RemoteOf(r)) return http::Error(w, "project return is unavailable", 404);
  w.header().Set("Cache-Control", "no-store");
  http::Redirect(w, r, base.empty() ? path : base + path.substr(1), 303);
}

void setSandboxCSP(http::ResponseWriter& w, std::string_view path, std::string_view policy) {
  // The extension of the last element only.
  std::string_view ext;
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = path.substr(i);
      break;
    }
  }
  if (base::EqualFold(ext, ".pdf")) return;  // browsers' PDF viewers do not run in a sandbox
  w.header().Set("Content-Security-Policy", policy);
}

int64_t freeDisk(const std::string& path) { return platform::FreeDisk(path); }

void registerProjects(Registry& r) {
  // The status answer's project members that come from the project folder.
  r.status[kSiteRemote] = [](const Server& s, const http::Request&) -> std::optional<boost::json::value> {
    return boost::json::value(s.P().ws.Remote);
  };
  r.status[kProjectFileName] = [](const Server& s, const http::Request&) -> std::optional<boost::json::value> {
    auto meta = projectMeta(*s.C().clock, s.P().ws.Dir);
    if (!meta.ok()) return std::nullopt;  // an unreadable project file leaves the name out
    return boost::json::value(meta->name);
  };
  r.paths[kHandleStatic] = [](const Server& s) -> http::Handler {
    return [s](http::ResponseWriter& w, http::Request& r) { handleStatic(s, w, r); };
  };
  r.paths[kHandleManifest] = [](const Server& s) -> http::Handler {
    return [s](http::ResponseWriter& w, http::Request& r) { handleManifest(s, w, r); };
  };
  r.paths[kHandleProjectReturn] = [](const Server& s) -> http::Handler {
    return [s](http::ResponseWriter& w, http::Request& r) { handleProjectReturn(s, w, r); };
  };
}

}  // namespace pelmar::server
