// Reading a move bundle (bundle/bundle.h) into a team server: the project's
// code through the staging folder `backends/.import-<id>`, moved into place
// in one step at the end; its records, workspace files, local files, and the
// shared assets and chat attachments it brings. A failure after the records
// store is open removes what this import wrote (the shared stores aside) and
// logs it.
//
// The caller runs one import at a time (the process-wide import lock).
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "bundle/bundle.h"
#include "server/server.h"

namespace pelmar::server::import {

struct importCounts {
  int64_t tables = 0;  // table entries read
  int64_t rows = 0;    // records imported
  int64_t work = 0;    // work-folder files written
  int64_t chats = 0;   // chat files written
  int64_t files = 0;   // local files written
};

struct importResult {
  std::string project_id;
  std::string name;
  std::string from;
  importCounts counts;
};

// Reads one bundle from src into the server. Fails with "不是 Pelmar 的项目包"
// or the format message for a bad manifest, with "The server already has
// this project (%s): choose Replace when moving" when the id's folder exists,
// "The upload broke off: %v (just move it again)" on a read error, "Failed to
// write %s: %v" when an entry cannot be stored, and "The bundle has no
// project code (incomplete? move it again)" when no project metadata of the
// id arrived.
base::Result<importResult> importProject(const Server& s, const base::Context& ctx, const bundle::Source& src);

}  // namespace pelmar::server::import
