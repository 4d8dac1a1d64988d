// What the session asks of the adapter's task and working-folder handling, in
// its plainest form: tasks and working folders are not followed; and the
// configuration options sent once a child is up.
#include "hoxel/claude/session.h"

namespace hoxel::claude {

void Agent::session::taskEvent(const std::string&, const std::string&) {}

void Agent::session::autoStart() {}

bool Agent::session::backgroundTask(const std::string& toolUseID) {
  std::lock_guard lock(mu);
  for (const auto& [id, t] : tasks)
    if (t.toolCallId == toolUseID && t.background) return true;
  return false;
}

void Agent::session::noteWorkdir(const std::string&) {}

void Agent::session::workdirFromTool(const std::string&, const bj::value*) {}

void Agent::session::configOptionsChanged() {
  auto options = a->configOptions(*this);
  if (options.empty()) return;
  bj::array list;
  for (const auto& o : options) list.push_back(acp::Encode(o));
  update(bj::object{{"sessionUpdate", "config_option_update"}, {"configOptions", std::move(list)}});
}

}  // namespace hoxel::claude
