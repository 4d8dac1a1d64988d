/*
 * Decides whether a preview request may go on, checking the role before readiness, so in a server
 * deployment a viewer gets 403 even when no project is open.
 */
#include "server/project/preview.h"

#include "auth/user.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "server/family.h"

namespace pelmar::server {

bool previewAllowed(const Server& s, http::ResponseWriter& w, const http::Request& r) {
  if (configOf(s)->Server) {
    const auth::User* user = auth::UserOf(r);
    if (!user || user->role == "viewer") {
      http::Error(w, i18n::T("你的角色没有这个权限，找管理员", "Your role doesn't allow this; ask an admin"), 403);
      return false;
    }
  }
  if (!projectReady(s)) {
    http::Error(w, i18n::T("还没有打开项目", "No project is open"), 404);
    return false;
  }
  return true;
}

}  // namespace pelmar::server
