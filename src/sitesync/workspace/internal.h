// Helpers shared by the files of the workspace package; not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::sitesync::workspace::internal {

struct DirEntry {
  std::string name;
  bool isDir = false;  // a folder itself, not a link to one
};

// The entries of a folder in byte order of their names.
base::Result<std::vector<DirEntry>> listDir(const std::string& dir);

// Writes data to path in place (created or truncated), mode exactly 0644.
base::Status writeFileInPlace(const std::string& path, std::string_view data);

// Creates a folder and its parents with mode 0755.
base::Status mkdirAll(const std::string& dir);

// Whether path exists (without following a final link); false on any error.
bool lexists(const std::string& path);

// The folder part of a "/"-separated local path.
std::string parentOf(const std::string& path);

}  // namespace pelmar::sitesync::workspace::internal
