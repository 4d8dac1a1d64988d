// Whether a path leads, links followed, inside a folder. Outside input (a
// project, a download, a plugin) names files by paths inside its own folder;
// the service reads such a file only when the path, with every link followed,
// still lies inside that folder, so that a link the input holds cannot make
// the service read what lies beyond it. Stateless; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelmar::base {

// Where path leads with every link followed, when that is one of roots (their
// links followed too) or lies inside one: the real path. kRefused when it
// leads outside every root; the system's error (kNotExist for a missing
// entry) when it cannot be resolved.
Result<std::string> ResolveInside(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& path);
Result<std::string> ResolveInside(const std::filesystem::path& root, const std::filesystem::path& path);
// Whether the path p is dir or lies inside it, comparing whole segments of
// the two as written (resolve both first).
bool PathWithin(std::string_view dir, std::string_view p);

}  // namespace pelmar::base
