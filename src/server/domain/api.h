// The custom-domain family: the settings/domain API. On a single computer,
// where the core holds no domain manager, every settings/domain request
// answers 404 with the text saying domains are managed only in server
// deployments.
//
// registerDomain fills a registry once at start-up (one thread); the
// handler keeps no state of its own, and the status answer's warning keeps
// per thread the one it made last.
#pragma once

namespace pelmar::server {
struct Registry;
}  // namespace pelmar::server

namespace pelmar::server::domain {

// Registers the family's handlers.
void registerDomain(Registry& r);

}  // namespace pelmar::server::domain
