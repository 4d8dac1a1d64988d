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
#include "server/family.h"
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

// Whether the bundle in file holds the code of project id: an entry
// code/.pelmar/project.json or code/.velmont/project.json whose first 1 MiB
// decodes and names id. "The project bundle is broken: %v (move it again)"
// on a read error, "The bundle has no project code (incomplete? move it
// again)" when no such entry comes; the file's read position stays as it was
// (a file without one fails).
base::Status checkBundle(int file, const std::string& id);

// Reads one bundle from src into the server. With replace, the project of
// that id is first set aside (replaceProject, after checkBundle when file,
// the descriptor src reads from, is given) and put back when the import
// fails. Fails with "不是 Pelmar 的项目包"
// or the format message for a bad manifest, with "The server already has
// this project (%s): choose Replace when moving" when the id's folder exists,
// "The upload broke off: %v (just move it again)" on a read error, "Failed to
// write %s: %v" when an entry cannot be stored, and "The bundle has no
// project code (incomplete? move it again)" when no project metadata of the
// id arrived.
base::Result<importResult> importProject(const Server& s, const base::Context& ctx, const bundle::Source& src,
                                         const std::string& replace = "", int file = -1);

// Registers the routes setup/import (the check before a move and the start of
// an import from an uploaded bundle) and setup/import/status (an import job's
// state). Jobs live in the core's state, in memory only; imports run one at
// a time. Also registers the routes of registerMoveRoutes.
void registerImport(Registry& r);

// Registers the routes that follow a project moved in from a computer:
// nodes/mine/token (an access token for the computer acting for its owner),
// local/files/from-chunk and local/files/link (the project's local files,
// never replacing one that exists).
void registerMoveRoutes(Registry& r);

}  // namespace pelmar::server::import
