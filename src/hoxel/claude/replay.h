// Replaying a Claude Code transcript: its lines become the session updates
// the client would have seen live, through the same translation as a live
// turn (on a scratch session: no working folder, no tasks, no streamed
// deltas, so texts come whole and tool paths as written).
//
// Any thread; the scratch session is the call's own, so nothing is shared
// with the session being loaded but what emit does.
#pragma once

#include <functional>
#include <string>

#include "hoxel/claude/agent.h"

namespace hoxel::claude {

// Hands emit each update of the transcript at path, in file order, up to and
// including the line whose uuid is stopID (the whole file when stopID is
// empty or no line of the main conversation carries it). Side-conversation
// lines are passed over. Returns the error of reading the file.
base::Status replayTranscriptUntil(Agent* owner, const std::string& path, const std::string& stopID,
                                   const std::function<void(const bj::object& update)>& emit);

}  // namespace hoxel::claude
