// The built-in engine: an agent of the Agent Client Protocol that runs in the
// host's own process, keeps its sessions as JSON Lines files under
// Options.Dir and runs turns against the configured model providers.
//
// The host makes it with New, hands it to an agent-side connection (which
// calls SetConn once), and calls Close when it drops the engine. The
// connection delivers requests concurrently, each on its own task; every
// method of the agent may be called from any task.
#pragma once

#include <memory>

#include "hoxel/acp/conn.h"
#include "hoxel/native/config.h"

namespace hoxel::native {

// Makes the engine; nothing is started and no file is opened.
std::unique_ptr<acp::Agent> New(Options opt);

}  // namespace hoxel::native
