// Helpers shared by the http package's own .cpp files; not for other packages.
#pragma once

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

// Appends header fields as received, each name keeping the spelling of its
// first field (as Header::Add does), in time linear in the number of fields.
void AppendFields(Header& h, const std::vector<std::pair<std::string_view, std::string_view>>& fields);

// Go's path.Clean.
std::string GoClean(std::string_view p);


}  // namespace pelmar::http::internal
