// How a Claude Code tool call shows as an ACP tool card: title, kind, the file
// it works on and, for edits, the diff; and the plan that a TodoWrite call
// carries. Pure functions; any thread.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace hoxel::claude {

namespace bj = boost::json;

struct toolDesc {
  std::string title;
  std::string kind;     // "read", "edit", "search", "execute", "think", "fetch", "other"
  bj::array locations;  // at most one {"path"}
  bj::array content;    // diffs only
};

// input is null when only the start of the call is known; cwd shortens the
// paths of titles.
toolDesc describeTool(std::string_view name, const bj::value& input, const std::string& cwd);
// The path for a title: relative to cwd when it lies inside it, else unchanged.
std::string rel(const std::string& path, const std::string& cwd);
// The plan entries of a TodoWrite input; nullopt when `todos` is not a list.
std::optional<bj::array> todoPlan(const bj::value& input);

}  // namespace hoxel::claude
