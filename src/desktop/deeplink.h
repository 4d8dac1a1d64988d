// Deep links: a link in one of the product's URL schemes
// ("pelmar://new?template=blog") stands for an address of the local
// service's web application, under a strict grammar. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelmar::desktop {

// The address a link stands for, below base (the web application's address,
// "http://127.0.0.1:<port>/_velmont/"), or empty when the link is refused:
// its scheme is not in schemes (letter case aside); the action (the host
// part) is not lower-case letters and hyphens; it has user information, a
// port, a path other than "/", a fragment other than lower-case letters and
// hyphens, a parameter its action does not take ("new": cluster, template,
// name; "open": project, path; any other action none), a value longer than
// 300 bytes (2048 for the path of "open") or holding a control character, or
// a query that leaves no parameter. The address is base, the action, the
// kept parameters (the last value of each, names sorted, query-escaped) and
// the fragment.
std::string DeepLinkURL(std::string_view link, std::string_view base, const std::vector<std::string>& schemes);

}  // namespace pelmar::desktop
