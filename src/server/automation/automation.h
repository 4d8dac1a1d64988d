// The automation family: background work of the open project's assistant.
// A task run hands one task file (package tasks) to the assistant as an
// unattended chat and keeps the last run of each task in the data folder's
// `workspaces/<project>/tasks.json`; a local ask hands a free text to a
// background chat of its own.
//
// Handlers run on their request's own thread; each run's wait runs in a core
// task of its own (or in the caller's thread for schedules). The per-project
// task runner's `mu` is never held while the assistant is called or waited
// on; task edits commit under the repository's lock (wsgit).
#pragma once

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::automation {

// Registers local/tasks (every path under it) and POST local/ask.
void registerAutomation(Registry& r);

}  // namespace pelmar::server::automation
