// The release check: whether a newer release of the service exists, read from
// the release feed update.json (the UPDATE_URL setting, else the product's
// website) and kept in one process-wide cache, for the settings page's version
// panel and the update notice of the status answer.
//
// Every function may be called from any thread. The cache has one lock, never
// held during the network request, so two forced checks may run at once and
// the later finisher's result stays.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json_members.h"

namespace pelmar::server::settings {

// One release as the feed describes it.
struct updateInfo {
  std::string version;
  std::string published_at;  // shown as it is
  std::string notes;
  std::map<std::string, std::string> notes_i18n;  // language code to notes
};
constexpr auto JSONMembers(const updateInfo*) {
  using namespace base::json;
  return Members(Member("version", &updateInfo::version), Member("published_at", &updateInfo::published_at),
                 Member("notes", &updateInfo::notes), Member("notes_i18n", &updateInfo::notes_i18n));
}

// The feed's address.
std::string updateURL();

// The last good release and the error text of the last attempt (empty after a
// success). Unless forced, an attempt younger than 60 minutes (5 after a
// failure) is answered from the cache without a request; otherwise the feed is
// read with a 10 s deadline under ctx. A failed attempt keeps the earlier
// release.
std::pair<std::optional<updateInfo>, std::string> latestRelease(const base::Context& ctx, bool force);

// The numbers of a version text ("v1.2.3+build" gives 1, 2, 3), or none when
// it has fewer than three or a field that is not a decimal number.
std::optional<std::vector<long long>> versionParts(std::string_view version);

// a is strictly newer than b; false when either is not comparable. Missing
// positions count as 0, so 1.2.3 and 1.2.3.0 are equal.
bool newerVersion(std::string_view a, std::string_view b);

// Empties the cache (tests).
void resetReleaseCache();

}  // namespace pelmar::server::settings
