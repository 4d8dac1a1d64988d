// The project folder record: a project's folder on this computer, its id and
// the platform host it is bound to. A plain value; copy freely.
#pragma once

#include <string>

namespace pelmar::lumbra {

struct Workspace {
  std::string Dir;        // the project folder
  std::string ProjectID;  // the project's id
  std::string APIHost;    // the platform host the project is bound to
};

}  // namespace pelmar::lumbra
