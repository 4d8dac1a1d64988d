// Reading members of the app server's answers and notifications, which are
// taken as they come: a member that is absent or of another type reads as empty.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

namespace hoxel::codex {

// The text member of o; empty when o is null or the member is no text.
inline std::string str(const boost::json::object* o, std::string_view key) {
  if (!o) return "";
  const boost::json::value* v = o->if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The sandbox name ("read-only", "workspace-write", "danger-full-access") of a
// sandbox policy.
const char* sandboxName(const boost::json::object& policy);

}  // namespace hoxel::codex
