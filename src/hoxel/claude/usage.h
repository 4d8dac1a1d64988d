// Plan usage of the Claude Code adapter: Claude Code's answer to `get_usage`
// turned into the plan and the rate limits the client shows. Plain
// functions; any thread. Agent::usage (agent.h) asks the child.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "hoxel/acpx/acpx.h"

namespace hoxel::claude {

namespace base = pelmar::base;
namespace bj = boost::json;

// The plan and limits of a raw `get_usage` answer, with bilingual labels;
// the error of an answer that does not read.
base::Result<acpx::UsageResponse> parseUsage(const bj::value& body);
// Milliseconds since 1970 of an RFC 3339 time; 0 for an empty or
// unparseable text.
int64_t isoMs(std::string_view text);

}  // namespace hoxel::claude
