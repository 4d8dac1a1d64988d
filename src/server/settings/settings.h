// The settings family of the service: secrets, the small endpoints, the
// model settings, the release check, the desktop update and the assistant
// workspace.
//
// registerSettings fills a registry once at start-up (one thread);
// EnsureAssistantWorkspace runs at start-up before the listener opens.
#pragma once

#include "base/error.h"

namespace pelmar::config {
struct Config;
}

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::settings {

// Registers the family's handlers.
void registerSettings(Registry& r);

// On a single computer whose edition has the workspace flag: makes sure the
// project folder "workspace" exists with its project metadata and a README.md,
// and makes it the configured default project (saving the configuration when
// that changes). Otherwise does nothing. Returns the first error.
base::Status EnsureAssistantWorkspace(config::Config& cfg);

}  // namespace pelmar::server::settings
