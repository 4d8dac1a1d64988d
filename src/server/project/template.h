// The template a project folder was made from, as a view of the service sees
// it: looked up among the templates of the view's platform host (loginHost),
// then of the configured host. The template panel, the feedback records and
// project setup ask it. Any thread; it takes no lock of its own (the
// template store guards its caches), and a platform host where the user is
// signed in is asked for its templates (within 10 s each).
#pragma once

#include <optional>
#include <string>

#include "server/server.h"
#include "templates/templates.h"

namespace pelmar::server {

// The template of the project folder dir; none when dir is empty, when the
// project was made from no template, or when its template is not known.
std::optional<templates::templateDef> projectTemplate(const Server& s, const std::string& dir);

}  // namespace pelmar::server
