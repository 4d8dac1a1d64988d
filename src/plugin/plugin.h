// Plugins as every part of the service sees them: a plugin is a folder
// `plugins/<id>/` inside a project holding a `plugin.json` and any of the
// project's own kinds of content (tables, local functions, tasks, schedules,
// skills). Installing and versioning plugins happens elsewhere; this package
// holds the id rule, the list of a project's plugin ids, the split of
// "<plugin id>/<name>" references and the reading of `plugin.json`.
//
// Used by the JSON-per-file folders and table declarations of the server, by
// local functions, tasks, skills, the assistant and the project MCP server.
// All functions are stateless and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace pelmar::plugin {

// A text in both languages.
struct Texts {
  std::string zh;
  std::string en;
  bool operator==(const Texts&) const = default;
};

// What `plugin.json` says about one plugin.
struct Meta {
  std::string ID;
  Texts Name;  // both texts are the id when plugin.json names none
  Texts Description;
  int64_t MinAPI = 0;  // min_pelmar_api: the lowest capability level needed
};

// The id rule: a lower-case letter, then 1 to 19 lower-case letters or digits.
bool ValidID(std::string_view id);

// The ids of the project's plugins in ascending byte order: the folders under
// `<root>/plugins` whose names keep the id rule and that contain a
// `plugin.json`. No plugins folder means no plugins.
std::vector<std::string> IDs(const std::string& root);

// "<plugin id>/<item>" or a plain item name of the project itself. Does not
// look at the disk: the plugin need not be installed.
struct SplitName {
  std::string plugin;  // empty for an item of the project itself
  std::string name;
  bool ok = false;
};
SplitName Split(std::string_view name);

// A display text given as a plain text (both languages) or as
// {"zh": ..., "en": ...} (each falling back to the other); anything else
// (null for absent, a number, an object with non-text values) gives two
// empty texts.
Texts Localized(const boost::json::value& raw);

// Fills *out from `<folder>/plugin.json`. *out always holds at least the
// start value (the id as both name texts, no description, MinAPI 0). Returns
// the read error unchanged (a missing file is kNotExist) or the decoding error.
base::Status ReadMeta(const std::string& folder, const std::string& id, Meta* out);

}  // namespace pelmar::plugin
