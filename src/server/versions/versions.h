// The project versions family: what the web application asks of the open
// project's git history and of template sources. The assistant's standing
// instructions, INSTRUCTIONS.md at the project root: read it, and write it (at
// most 8000 characters) with a commit of the project. The user's own git
// template sources, added (after a check that the source is a template) and
// removed in the settings (the template store, templates/templates.h, holds
// git templates and catalogs).
//
// Handlers run on their request's own thread; the file write takes no lock,
// the commit takes the repository's lock (wsgit), which orders it with the
// assistant's end-of-turn commits.
#pragma once

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::versions {

// Registers GET and PUT project/instructions, the template sources, and the
// plugins API with its attach step.
void registerVersions(Registry& r);
// The start task setTemplateSources and POST and DELETE settings/templates.
void registerTemplateSources(Registry& r);

}  // namespace pelmar::server::versions
