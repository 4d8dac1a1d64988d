#include "server/core.h"

namespace pelmar::server {

void registerCore(Registry& r) {
  registerStatus(r);
  registerProjects(r);
  registerOAuthPage(r);
}

const APIHandler* Registry::API(std::string_view name) const {
  auto it = api.find(name);
  return it == api.end() ? nullptr : &it->second;
}

const PathFactory* Registry::Path(std::string_view name) const {
  auto it = paths.find(name);
  return it == paths.end() ? nullptr : &it->second;
}

const Task* Registry::FindTask(std::string_view name) const {
  auto it = tasks.find(name);
  return it == tasks.end() ? nullptr : &it->second;
}

const StatusHook* Registry::Status(std::string_view name) const {
  auto it = status.find(name);
  return it == status.end() ? nullptr : &it->second;
}

const KeptStatusHook* Registry::KeptStatus(std::string_view name) const {
  auto it = keptStatus.find(name);
  return it == keptStatus.end() ? nullptr : &it->second;
}

const AttachStep* Registry::AttachStepOf(std::string_view name) const {
  auto it = attach.find(name);
  return it == attach.end() ? nullptr : &it->second;
}

}  // namespace pelmar::server
