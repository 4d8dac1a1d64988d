// The template panel's API over the open project's template (the template
// store holds the templates themselves).
//
// Threads: any. Handlers take no lock of their own (repository changes take
// the repository lock inside wsgit).
#pragma once

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::versions {

// GET template and POST template/upgrade, switch, restore, restore/undo and
// take-incoming.
void registerTemplateAPI(Registry& r);

}  // namespace pelmar::server::versions
