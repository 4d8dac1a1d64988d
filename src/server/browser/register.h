// The start task registerBrowserHost: at every start on a single computer
// the service writes a fresh host token, which the extension's route asks
// of the native host, and registers the native host with the browsers
// (unless the program is a development build). Runs in a task of its own;
// never on a server deployment.
#pragma once

#include <filesystem>
#include <string>

#include "server/family.h"

namespace pelmar::server::browser {

// Whether the program lies in a CMake build folder: a folder above it holds
// CMakeCache.txt.
bool inBuildTree(const std::filesystem::path& executable);

// Writes a fresh host token into dataDir, then registers executable (empty:
// not known) as the native host unless it lies in a build folder. Failures
// are logged.
void registerBrowserHost(const std::string& dataDir, const std::string& executable);

// Registers the start task under its name.
void registerBrowserHostTask(Registry& r);

}  // namespace pelmar::server::browser
