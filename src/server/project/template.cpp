/*
 * Finds the template of a project folder by asking the view's login host first and the configured
 * platform host second.
 */
#include "server/project/template.h"

#include <vector>

#include "lumbra/host.h"
#include "server/family.h"

namespace pelmar::server {

std::optional<templates::templateDef> projectTemplate(const Server& s, const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  std::vector<std::string> hosts = {loginHost(s)};
  const std::string configured = configOf(s)->Current()->Lumbra;
  const std::string current = lumbra::normHost(configured.empty() ? lumbra::DefaultHost() : configured);
  // An equal host is left out, so it is not searched twice.
  if (current != hosts.front()) hosts.push_back(current);
  return templates::folderTemplate(hosts, dir);
}

}  // namespace pelmar::server
