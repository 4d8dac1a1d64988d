// One push of a file or folder of this computer to a team server's work
// folder, by this program's own `fs push` command run as a child: the
// project move's folder step and the pushes a team server asks of this
// computer both send work files this way.
//
// Thread safety: any thread; each call runs a child of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::server {

// Runs `<program> fs push <full> <path>` in the user's home folder, with this
// process's environment plus PELMAR_SERVER=server, PELMAR_SERVER_TOKEN=token,
// PELMAR_PROJECT=project and PELMAR_PROGRESS=1 (the token never reaches an
// argument list). Its standard output is thrown away; its standard error is
// read in lines of at most 64 KiB (the rest of a longer line is dropped): a
// line "@sent <n>" hands n newly sent bytes to progress (when given), every
// other line is kept for the error. Ending ctx kills the child's tree.
//
// Ok when the child exits with status 0. Otherwise ctx's error when ctx has
// ended, else the kept lines trimmed (the last 400 characters behind "…" when
// longer, without a leading "✗ ", the exit status when empty). program empty
// is this program itself.
base::Status pushOne(const base::Context& ctx, const std::string& server, const std::string& token,
                     const std::string& project, const std::function<void(int64_t)>& progress, const std::string& full,
                     const std::string& path, const std::string& program = "");

}  // namespace pelmar::server
