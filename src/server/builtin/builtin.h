// The service as this program builds it: the core with every handler family
// compiled in (the core's own handlers, the work folder, the data tables, the
// settings). A later subsystem adds its family's register call here, not to
// the core.
//
// Handlers() is filled once, on first use, and read-only after; New may be
// called from any thread, normally once at start-up.
#pragma once

#include <memory>
#include <optional>

#include "base/error.h"
#include "lumbra/workspace.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

// Fills a registry with the handlers built into this program.
void registerHandlers(Registry& r);
// The registry of every handler built into this program; filled once.
const Registry& Handlers();

// Builds the shared core with the built-in handlers and returns a view of it
// with its `none` record.
//   cfg:       the loaded configuration (shared for the life of the process)
//   web:       the web application's files, or null
//   workspace: the project folder opened at start, or none
//   services:  what the program made for the core (the root assistant, the MCP
//              hub with its OAuth return address, the browser manager, ...)
// Fails when a server deployment's account store cannot be opened
// and for a required service missing; start-up reports the error and exits.
base::Result<Server> New(std::shared_ptr<config::Config> cfg, std::shared_ptr<const webui::Tree> web,
                         std::optional<pelmar::lumbra::Workspace> workspace, Services services);

}  // namespace pelmar::server
