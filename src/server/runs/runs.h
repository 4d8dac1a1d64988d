// The runs of the open project's functions: the run hooks filled from the
// project of a view (`localHost`) and the run API (local/run with its live
// event stream, local/functions, local/runs/<id>/abort, local/logs).
//
// The live runs are kept in the core (one registry per process), each with
// the project it was started from: a run is found only from that project's
// view. A run stays listed for 600 s after its final event. Its events are
// kept in memory up to kMaxRunEventBytes; later log and progress events are
// dropped, with one "dropped" event in their place.
//
// registerRuns fills a registry once at start-up (one thread); the handlers
// and localHost may be used from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "localfn/localfn.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

inline constexpr size_t kMaxRunEventBytes = 4 << 20;
inline constexpr std::chrono::seconds kRunKept{600};
inline constexpr std::chrono::seconds kRunLimit{3600};

// Registers the run API's handlers (registerRunLogs among them).
void registerRuns(Registry& r);
// GET local/logs: the open project's recent runs from their log files
// (newest first, at most 100), or one run's whole log (?id=).
void registerRunLogs(Registry& r);

// The run hooks of the view's project: its log folder, project folder, tables,
// the service's secrets, outbound fetch and download, and hooks that fail as
// not available here for what this build cannot offer yet.
localfn::Host localHost(const Server& s);

// Package-internal: the Fetch and Download hooks of the view's project (the
// service's uploaded assets from disk, the rest under the outbound-address
// policy, private addresses only with FETCH_ALLOW_PRIVATE set when the hooks
// are called).
void fetchHooks(const Server& s, localfn::Host& h);
// The file of the service's own uploaded asset that the address names
// ("/_velmont/uploaded/<32 hex>[.ext]", optionally behind a loopback origin),
// or none.
std::optional<std::string> assetFile(const std::string& dataDir, const std::string& url);

}  // namespace pelmar::server
