// The project setup family: the project picker's answer (GET setup), making a
// project from a template or opening one and making it current (POST
// setup), renaming and deleting this computer's projects (setup/rename,
// setup/delete) and the offline-mode setting (PUT settings/offline).
//
// registerSetup fills a registry once at start-up (one thread). The family
// keeps one setup state per core (its own lock, held only to read or write
// the step and error) and the picker's last answer (its own lock, held only
// to read or replace it).
#pragma once

namespace pelmar::server {
struct Registry;
}  // namespace pelmar::server

namespace pelmar::server::setup {

// Registers the family's handlers.
void registerSetup(Registry& r);

}  // namespace pelmar::server::setup
