// The one place where the handlers built into this program are registered.
// Each subsystem adds one call of its register function here.
#include "server/core.h"

namespace pelmar::server {

// These functions are defined outside this file and declared by hand. A declaration that no longer
// matches its definition in name, namespace or parameter still compiles and fails at link time.
void registerStatus(Registry& r);
void registerTables(Registry& r);
void registerProjects(Registry& r);
void registerSecrets(Registry& r);
void registerSmallAPI(Registry& r);
void registerUpdate(Registry& r);
void registerDesktopUpdate(Registry& r);
void registerWorkFolder(Registry& r);

void registerHandlers(Registry& r) {
  registerStatus(r);
  registerTables(r);
  registerProjects(r);
  registerSecrets(r);
  registerSmallAPI(r);
  registerUpdate(r);
  registerDesktopUpdate(r);
  registerWorkFolder(r);
}

// The first call builds the registry and later calls return the same object; the language runs
// this initialisation once even when threads arrive together. A register function must not call
// Handlers() itself, since it would re-enter the unfinished initialisation.
const Registry& Handlers() {
  static const Registry reg = [] {
    Registry r;
    registerHandlers(r);
    return r;
  }();
  return reg;
}

// The result points into the registry's own map, so the caller does not own it. A name nobody
// registered gives nullptr, to be checked before use.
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

const AttachStep* Registry::AttachStepOf(std::string_view name) const {
  auto it = attach.find(name);
  return it == attach.end() ? nullptr : &it->second;
}

}  // namespace pelmar::server
