// The services around a previewed page of the open project:
//   - ui/page: the web application's report of what its page frame shows
//     (path, load id, errors) and its poll for commands; the assistant's
//     page_errors tool reads the report, and can make the frame reload or go
//     to another path and wait for the new load;
//   - ui/symbolicate: compiled module positions of a stack mapped back to
//     the project's sources by the page renderer;
//   - /_velmont/project-files/<path>: a file of the project folder, served in
//     a sandbox; /_velmont/port/<port>/<path>: a service on a local port;
//   - fetch: one outside HTTP request made for a page, answered as JSON;
//     /_velmont/img?url=: an outside image, kept in <data>/cache/img for 7 days.
// The fetch and image proxies go through the outbound-address policy.
//
// Every handler may run on any request thread. The page state of a project
// (one per project record) has its own lock; checkPage releases it while it
// waits, so reports get through.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "agent/agent.h"
#include "base/context.h"
#include "server/server.h"

namespace pelmar::server {

struct Registry;

}  // namespace pelmar::server

namespace pelmar::server::pages {

// A frame counts as open when the web application called within this time.
inline constexpr std::chrono::seconds kPageOpen{8};
// The longest wait for the frame's new load after a command.
inline constexpr std::chrono::seconds kPageReload{20};
// Errors kept per report, and the lengths (code points) of kept texts.
inline constexpr size_t kPageErrors = 20;
inline constexpr size_t kPageMessage = 500;
inline constexpr size_t kPageStack = 2000;

// Registers the family's API handlers, path handlers and the page tools.
void registerPages(Registry& r);

// The page_errors tool of the view's project.
pelmar::agent::ToolList pageTools(const Server& s);

// The report of the view's page frame after an optional reload or change of
// path: {open, page, loaded_at, errors, note} (or {open, note} when the frame
// is not open, did not reload in time, or ctx ended). Waits on the core's
// clock: at most kPageReload for the new load, then `wait` for late errors.
boost::json::object checkPage(const Server& s, const base::Context& ctx, bool reload, std::string path,
                              std::chrono::seconds wait);

// The wait of page_errors' wait_seconds: the whole part of a number, from 0
// to 20; 5 for anything else (absent, a text, ...).
std::chrono::seconds pageWait(const boost::json::value* v);

// The text cut to at most n code points, "…" added when it was cut.
std::string cutText(std::string_view text, size_t n);

// Whether an answer body with this Content-Type is passed on as text.
bool isText(std::string_view contentType, std::string_view body);

}  // namespace pelmar::server::pages
