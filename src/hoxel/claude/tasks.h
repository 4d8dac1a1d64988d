// Background tasks of the Claude Code adapter: the plain functions beside the
// session's task methods (session.h), for the session's files and tests.
// Stateless; any thread.
#pragma once

#include <boost/json/array.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "hoxel/acpx/acpx.h"

namespace hoxel::claude {

namespace bj = boost::json;

// The task list as sent in `_meta.hoxel.tasks`.
bj::array taskListJSON(const std::vector<acpx::Task>& list);

// A task notification at the end of a transcript: the line's uuid and text,
// both empty when there is none.
struct notification {
  std::string uuid;
  std::string text;
};
// The last user line within the transcript's last 256 KiB when it is a task
// notification written at since or later; empty otherwise, and when the file
// cannot be read.
notification lastTaskNotification(const std::string& path, std::chrono::system_clock::time_point since);

}  // namespace hoxel::claude
