#include "server/core.h"
#include "server/handler_names.h"
#include "server/versions/versions.h"
#include "wsgit/template.h"

namespace pelmar::server {

void registerTemplateSources(Registry& r) {
  // Run once as the service starts: git template sources may name local
  // repositories only on a single computer.
  r.tasks[kSetTemplateSources] = [](const Server& s, const base::Context&) {
    wsgit::SetServerDeployment(s.C().cfg->Server);
  };
}

}  // namespace pelmar::server
