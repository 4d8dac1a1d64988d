// The browser assistant's members of a page object, answered on the service
// side ("agent": [page, member, arguments...]): the page's observation,
// clicks and hovers by number, model calls with their retries, the engine
// session and its pending calls, the notes files, sleeping and the run's
// events. The loop that uses them (agent.js) is handed to the run's engine
// on the first page.agent of a run ("agent.script").
#pragma once

#include <map>
#include <string>

#include "localfn/run/ctx_members.h"

namespace pelmar::localfn::run {

const std::map<std::string, Handler>& agentHandlers();
// Answers every call still pending in the page's session with the ended
// text and closes the session; nothing when the page has none.
void closeAgentSession(runner& r, size_t page);

// The script that numbers the page's elements (at most 220) and answers the
// observation as JSON text.
const std::string& observeScript();
// The loop script: an expression whose value is the function
// agent(b, task, options).
const std::string& agentScript();

// The seed and own notes files of a notes name for the run's function:
// plugins/<p>/notes/<name>.md and user/notes/<p>/<name>.md for a function of
// plugin p, none and user/notes/<name>.md otherwise. Fails for a name that is
// not "^[a-z0-9][a-z0-9._-]{0,80}$" or a run without a project folder.
struct notePaths {
  std::string seed, mine;
};
base::Result<notePaths> notesOf(const runner& r, const std::string& name);

}  // namespace pelmar::localfn::run
