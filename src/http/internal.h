// Helpers shared by the http package's own .cpp files; not for other packages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace pelmar::http::internal {

// Fills path, rawPath, rawQuery (and host for an absolute or authority form)
// of r from a request target as Go's url.ParseRequestURI reads it. Returns
// Invalid for a target that is no request URI or holds a bad escape.
base::Status ParseTarget(std::string_view method, std::string_view target, Request& r);

// Go's path.Clean.
std::string GoClean(std::string_view p);
// Whether CleanPath(p) gives p back: p is rooted, and no segment is empty
// (a trailing slash aside), "." or "..".
bool IsCleanPath(std::string_view p);

// How the server's event loop is laid out on a machine with `cores` cores:
// its epoll sets, and the threads each set keeps for good (one waits for the
// set's events, the others stand by for handlers that block). The loop runs
// sets × threadsPerSet threads however long it rests; it adds threads only
// while handlers hold those, and they end again afterwards.
struct LoopShape {
  size_t sets = 1;
  size_t threadsPerSet = 2;
  size_t threads() const { return sets * threadsPerSet; }
};
LoopShape LoopShapeFor(size_t cores);

// The threads of a server's event loop at this moment: all of them, those
// waiting for events, and those parked (neither serving nor waiting); how
// many times so far a thread has handed a connection it served for a while
// back to the loop, behind the others of its set; how many times the
// loop has closed the connections past their deadlines; and whether the
// monitor's thread (not among `threads`) has started: it starts the first
// time a set has no thread waiting, and stays until the loop ends.
struct LoopThreads {
  LoopShape shape;
  size_t threads = 0;
  size_t waiting = 0;
  size_t parked = 0;
  uint64_t handBacks = 0;
  uint64_t sweeps = 0;
  bool monitor = false;
};
LoopThreads LoopThreadsOf(const Server& s);

}  // namespace pelmar::http::internal
