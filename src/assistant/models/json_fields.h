// Members of JSON objects that other programs write (the platform's model
// list, the agents' catalogs), read leniently: a missing member or one of
// another type reads as empty or 0. Internal to this package.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace pelmar::assistant::internal {

inline std::string TextField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

inline double NumberField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_number() ? v->to_number<double>() : 0;
}

// The number cut to [0, hi] (a peer's window or priority; no negative or
// oversized value reaches an int).
inline int64_t CountField(const boost::json::object& o, std::string_view key, int64_t hi = INT32_MAX) {
  double d = NumberField(o, key);
  if (!(d > 0)) return 0;
  return d >= static_cast<double>(hi) ? hi : static_cast<int64_t>(d);
}

}  // namespace pelmar::assistant::internal
