// The route table of a project's pages and the entry module that mounts them.
//
// Page files lie under "pages/" (or, second, "page/"); their paths give the
// routes. The build makes the table from its sorted file list and writes the
// entry module, which imports every page module and exports createApp for the
// runtime script. Pure functions, safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pelmar::localsite::compile {

struct Route {
  std::string File;  // relative to the project folder, "/" separators, as listed
  std::string Path;  // the route path, beginning with "/"
  bool operator==(const Route&) const = default;
};

// The routes of the source files (relative paths with "/" separators): files
// of "pages/" before those of "page/", each folder in byte order, at most one
// route per path compared ignoring case (the first one wins).
std::vector<Route> buildRoutes(const std::vector<std::string>& files);

// The entry module's source: one import per route under the address that
// moduleURL gives for its file, each page wrapped to receive its route
// parameters, the error page, the catch-all page ("/404" when there is such a
// route, else a built-in not-found page) and createApp(basename).
std::string entrySource(const std::vector<Route>& routes,
                        const std::function<std::string(const std::string& file)>& moduleURL);

}  // namespace pelmar::localsite::compile
