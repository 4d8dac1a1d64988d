// JSON-per-file folders: project definitions kept one JSON file per item in a
// named sub-folder (`tables/`, `schedules/`, `inboxes/`) of the project folder
// and of every installed plugin folder `plugins/<id>/`.
//
// The sources of a folder family are read in one fixed order: the project
// folder first, then each plugin in ascending id order. dirSignature reads
// only listings and file information, never contents, so callers compute it
// on every use and parse again only when it changed. Stateless; safe from any
// thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelmar::jsondir {

// One file found.
struct jsonFile {
  std::string Plugin;  // the plugin id; empty for the project's own file
  std::string Key;     // the file name without ".json"
  std::string Rel;     // "<sub>/<name>" or "plugins/<id>/<sub>/<name>"
  std::string Data;    // the whole content
};

// The files of every source's `<sub>` folder, each source's files sorted by
// key. A missing folder is skipped; any other listing or read failure ends
// the call with that error.
base::Result<std::vector<jsonFile>> readJSONDir(const std::string& root, const std::string& sub);

// A text that changes whenever a file the reader could see changes (names,
// sizes, modification times); empty exactly when no source has the folder.
std::string dirSignature(const std::string& root, const std::string& sub);

// Splits a route rest such as "shop/daily/run" into (name, action): a first
// part naming one of the project's plugins takes the next part into the name.
std::pair<std::string, std::string> splitNameAction(const std::string& root, const std::string& rest);

}  // namespace pelmar::jsondir
