// Pieces the package's files share; not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "inbox/inbox.h"

namespace pelmar::inbox::internal {

// The one webhook type of the registry.
const PushSource& webhookType();

// v with every number as a double and every object's keys in ascending
// order, as a decoder into plain values and a sorting writer would leave it.
boost::json::value plain(const boost::json::value& v);

// The byte spans of the elements of the array that the top-level member
// `key` (matched as the record reader matches it: an exact key first, else
// one differing in letter case; the last of equals) holds in the JSON object
// `text`, which must already have parsed. Empty when there is no such array.
std::vector<std::string_view> arrayElementSpans(std::string_view text, std::string_view key);

}  // namespace pelmar::inbox::internal
