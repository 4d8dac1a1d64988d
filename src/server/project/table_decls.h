// The records that an open project keeps for its data tables: the cache of
// its table declarations (`workspaceTables`), its table-id cache
// (`tableIDs`) and its pending data-change notice (`dataChanges`). Part of
// the project record; package-internal.
//
// Locks: each record has its own mutex, named as the field it guards; none of
// them is held while another of these is taken, except that a declaration
// load holds `workspaceTables::mu` across its folder listing and parse.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace pelmar::server {

// One table declaration, from `tables/<key>.json` of the project or of a
// plugin (whose keys carry the prefix "<plugin id>_").
struct tableDef {
  std::string Key;
  std::string Name;               // "name"
  std::string Desc;               // "desc"
  boost::json::value JSONSchema;  // "json_schema", as read
};

// Whether the declaration's json_schema lists the member among its
// properties.
bool declaresField(const tableDef& def, std::string_view field);

// The declarations of one parse; never changed afterwards, so callers read
// them outside any lock.
using tableDefList = std::shared_ptr<const std::vector<tableDef>>;

// The declaration cache of one project.
class workspaceTables {
 public:
  // The declarations of the folder's `tables` folders: the cached parse when
  // the folder and its signature are unchanged (and the signature is not
  // empty), else a new parse. A failed parse is cached like a good one and
  // logged once.
  base::Result<tableDefList> load(const std::string& root);

 private:
  std::mutex mu;
  std::string root_;                // guarded by mu
  std::string sig_;                 // guarded by mu
  tableDefList defs_;               // guarded by mu
  std::optional<base::Error> err_;  // guarded by mu
};

// Table ids by "<project id>/<table key>", shared by every view of a project.
struct tableIDs {
  std::mutex mu;                                     // held across the store's TableID call
  std::unordered_map<std::string, std::string> ids;  // guarded by mu
};

// The pending data-change notice of a project.
struct dataChanges {
  std::mutex mu;
  std::set<std::string> tables;  // guarded by mu: keys written since the last notice
  bool others = false;           // guarded by mu: a write did not come from the page data API
  bool timer = false;            // guarded by mu: a notice is pending
};

// The request-context key of the page-write mark, set by the page data API
// on the context of its writes.
inline constexpr const char* kPageWriteKey = "pelmar.pageWrite";

// The table-key rule: a lower-case letter, then 1 to 40 lower-case letters,
// digits or underscores.
bool validTableKey(std::string_view key);

// The declarations in file order, or the first error.
base::Result<std::vector<tableDef>> parseTables(const std::string& root);

// Seeds a project that has neither `tables` nor `velmont.tables.json` with
// the early table set. Failures are logged, never returned.
void migrateTablesFile(const std::string& root);

}  // namespace pelmar::server
