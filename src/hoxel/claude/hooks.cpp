// The configuration options sent once a child is up.
#include "hoxel/claude/session.h"

namespace hoxel::claude {

void Agent::session::configOptionsChanged() {
  auto options = a->configOptions(*this);
  if (options.empty()) return;
  bj::array list;
  for (const auto& o : options) list.push_back(acp::Encode(o));
  update(bj::object{{"sessionUpdate", "config_option_update"}, {"configOptions", std::move(list)}});
}

}  // namespace hoxel::claude
