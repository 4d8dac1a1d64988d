// The platform addresses built into the program: the hosting platform's three
// regions (its main region, its international region and its host under the
// quendor brand). They are kept in this one record so that a test build can
// move them onto loopback fakes.
//
// In a build configured with -DPELMAR_TEST_HOOKS=ON (make test and make tsan
// do so) the JSON file named by the environment setting PELMAR_TEST_ENDPOINTS
// replaces them:
//   {"lumbra_regions": [{"host": "http://127.0.0.2:4100", "domain": "127.0.0.2:4100"}, ...]}
// Rows given replace the built-in rows in order; a row without "domain" shows
// its host without the scheme. Any other build (the release build above all)
// has no override: the setting is ignored.
//
// Safe to call from any thread.
#pragma once

#include <string>
#include <vector>

namespace pelmar::brand {

struct Region {
  std::string Host;    // normalised address: scheme, "://", host and port
  std::string Domain;  // the domain shown in the region's name
};

struct Endpoints {
  // Main region, international region, quendor-brand host, in this order.
  std::vector<Region> LumbraRegions;
};

// The built-in addresses, or in a test build the override file's. The file
// is read again when the setting names another file.
Endpoints BuiltinEndpoints();

// True in a build with the test-only address override.
bool TestHooks();

}  // namespace pelmar::brand
