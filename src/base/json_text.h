// JSON values as text in Go's %v form, for messages that name a value the
// way the system has always printed it. Pure and thread-safe.
#pragma once

#include <string>

#include <boost/json/value.hpp>

namespace pelmar::base::json {

// Texts bare, numbers in their shortest form, lists as [a b], objects as
// map[k:v] with sorted keys, null as <nil>.
std::string GoText(const boost::json::value& v);

}  // namespace pelmar::base::json
