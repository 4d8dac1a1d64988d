// What the session asks of the adapter's permission, task and working-folder
// handling, in its plainest form: a control request of the child is refused,
// skills are remembered, tasks and working folders are not followed; and the
// configuration options sent once a child is up.
#include "hoxel/claude/session.h"

namespace hoxel::claude {

void Agent::session::onControlRequest(const std::shared_ptr<proc>& child, const std::string& requestID,
                                      const bj::value& request) {
  if (!child) return;
  std::string subtype;
  if (request.is_object())
    if (auto* v = request.as_object().if_contains("subtype"); v && v->is_string()) subtype = v->as_string();
  child->respond(requestID, nullptr, "unsupported control request: " + subtype);
}

void Agent::session::cancelControl(const std::string&) {}

void Agent::session::learnSkills(const bj::array& skills) {
  std::lock_guard lock(a->mu_);
  for (const auto& s : skills)
    if (s.is_string()) a->skills_.insert(std::string(s.as_string()));
}

std::vector<std::string> Agent::session::allowRules(const std::string&, const bj::value&) { return {}; }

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
