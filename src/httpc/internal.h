// Pieces shared by client.cpp, policy.cpp and the package's tests; not for
// other packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpc/client.h"

namespace pelmar::httpc {

// The parts of an absolute URL the client and the policy look at.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets; empty when the URL has none
  int port = 0;        // 0 when the URL gives none
};

// Parses an absolute URL of any scheme; nullopt when it does not parse.
std::optional<URLParts> parseURL(std::string_view url);

// The "Too many redirects" error, in both languages.
base::Error tooManyRedirects();

// A copy of the client whose name lookups are answered by the given
// "host:port:address" entries first (libcurl's resolve list), so a test can
// make a name resolve to a refused address only when it is dialled.
Client WithResolveForTest(const Client& c, std::vector<std::string> entries);

}  // namespace pelmar::httpc
