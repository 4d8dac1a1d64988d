// The outside addresses built into the program: the hosting platform's three
// regions (its main region, its international region and its host under the
// quendor brand) and Google's OAuth endpoints. They are kept in this one
// record so that a test build can move them onto loopback fakes.
//
// In a build configured with -DPELMAR_TEST_HOOKS=ON (make test and make tsan
// do so) the JSON file named by the environment setting PELMAR_TEST_ENDPOINTS
// replaces them:
//   {"lumbra_regions": [{"host": "http://127.0.0.2:4100", "domain": "127.0.0.2:4100"}, ...]}
//    "google": {"auth": "http://127.0.0.7:4200/o/oauth2/v2/auth", "token": ..., "userinfo": ...},
//    "facebook_graph": "http://127.0.0.8:4300/v26.0", "facebook_app_id": "1234567890123456",
//    "threads_graph": "http://127.0.0.9:4400"}
// Rows given replace the built-in rows in order; a row without "domain" shows
// its host without the scheme; a Google address given replaces that one. Any other build (the release build above all)
// has no override: the setting is ignored.
//
// Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::brand {

struct Region {
  std::string Host;    // normalised address: scheme, "://", host and port
  std::string Domain;  // the domain shown in the region's name
};

// Google's OAuth 2.0 authorization and token endpoints and its OpenID Connect
// userinfo endpoint.
struct GoogleEndpoints {
  std::string Auth;
  std::string Token;
  std::string Userinfo;
};

struct Endpoints {
  // Main region, international region, quendor-brand host, in this order.
  std::vector<Region> LumbraRegions;
  GoogleEndpoints Google;
  // The Facebook Graph API with its version path; the app id the build was
  // given when empty.
  std::string FacebookGraph;
  std::string FacebookAppID;
  // The Threads Graph API, without a path.
  std::string ThreadsGraph;
};

// The built-in addresses, or in a test build the override file's. The file
// is read again when the setting names another file.
Endpoints BuiltinEndpoints();
// BuiltinEndpoints().LumbraRegions[0].Host, without making the whole record.
std::string BuiltinLumbraHost();

// True in a build with the test-only address override.
bool TestHooks();

// The address with one leading "https://" removed, then one leading
// "http://" (a platform host as its region's name shows it).
std::string WithoutScheme(std::string_view host);

}  // namespace pelmar::brand
