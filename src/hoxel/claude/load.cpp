// Past conversations: session/list from Claude Code's transcripts.
#include "hoxel/claude/agent.h"
#include "hoxel/claude/history.h"

namespace hoxel::claude {

namespace {
constexpr size_t kListLimit = 50;
}  // namespace

base::Result<acp::ListSessionsResponse> Agent::ListSessions(const base::Context&, const acp::ListSessionsRequest& req) {
  acp::ListSessionsResponse r;
  r.sessions = listTranscripts(projectsDir(), req.cwd.value_or(""), kListLimit);
  return r;
}

}  // namespace hoxel::claude
