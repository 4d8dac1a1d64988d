// Reading optional members of the child's JSON messages, where a member that
// is present must have its type: each reader leaves out untouched (or empty)
// for a missing or null member and answers false for one of another type.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

namespace hoxel::claude {

inline bool optString(const boost::json::object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

inline bool optObject(const boost::json::object& o, std::string_view key, const boost::json::object*& out) {
  out = nullptr;
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_object()) return false;
  out = &v->as_object();
  return true;
}

}  // namespace hoxel::claude
