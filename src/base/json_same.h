// Comparing JSON values by the text the writer of base/json_write.h gives
// them, for callers that keep a value's written text and write it again only
// when the value changed. Pure; safe from any thread.
#pragma once

#include <boost/json/value.hpp>

namespace pelmar::base::json {

// Whether Write gives a and b the same text: the same kinds, and members in
// the same order (boost::json's own == ignores the order of members). Values
// of other kinds that Write gives the same text (1 as int64 and as uint64)
// are not the same here.
bool SameJSON(const boost::json::value& a, const boost::json::value& b);

}  // namespace pelmar::base::json
