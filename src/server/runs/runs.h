// The run API of the open project's functions: local/run with its live event
// stream, local/functions, local/runs/<id>/abort and local/logs. The runs
// themselves go through the project's function host (server/project/functions.h).
//
// The live runs are kept in this computer's run list (one per process,
// server/project/run_list.h), each with the project it was started from: a
// run is found only from that project's view, and beside them the entries a
// team server's work on this computer has there. A run stays listed for
// 600 s after its final event. Its events are kept in memory up to
// kMaxRunEventBytes; later log and progress events are dropped, with one
// "dropped" event in their place (a trial run's "dev" report and the final
// event are always kept).
//
// registerRuns fills a registry once at start-up (one thread); the handlers
// may be used from any thread.
#pragma once

#include <chrono>

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::runs {

inline constexpr std::chrono::seconds kRunKept{600};
inline constexpr std::chrono::seconds kRunLimit{3600};
inline constexpr std::chrono::seconds kTrialLimit{30};  // a trial run that is rolled back

// Registers the run API's handlers (registerRunLogs among them).
void registerRuns(Registry& r);
// GET local/logs: the open project's recent runs from their log files
// (newest first, at most 100), or one run's whole log (?id=).
void registerRunLogs(Registry& r);

}  // namespace pelmar::server::runs
