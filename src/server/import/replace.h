// Setting a project of the team server aside so that an import can take its
// place: its folder, workspace folder, local files and disk work folder are
// moved into the trash folder `trash/<id>-<YYYYMMDD-HHMMSS>`, its records in
// a shared PostgreSQL database are copied there as JSON Lines and deleted
// from the store. Each step records how to undo itself.
//
// Runs in an import's task under the import lock: at most one replacement or
// import is under way.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "server/server.h"

namespace pelmar::server::import {

// What the import calls when it ends: exactly one of the two.
struct replacement {
  // Runs the undo steps, last first; each failing one is logged and does not
  // stop the others, and the log line that the project is back is written
  // only when none failed.
  std::function<void()> rollback;
  // Removes the replaced project's account connections; what was set aside
  // stays in the trash.
  std::function<void()> commit;
};

// Sets project id aside. Refuses, changing nothing: a project with managed
// connections ("Disconnect managed connections in the destination project
// before replacing it"), an id that is not a project of the server ("The
// project to replace (%s) isn't on the server"), a project with a chat still
// running ("A chat is still running in the project being replaced; wait for
// it to finish"). A failure while setting things aside has undone what was
// done before the error is returned.
base::Result<replacement> replaceProject(const Server& s, const std::string& id);

}  // namespace pelmar::server::import
