// Inside the records store: cached rows, database connections, the value
// rules of matching and ordering, and helpers of aggregation. Only this
// package and its tests include this header.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <date/tz.h>

#include "base/error.h"
#include "localdb/localdb.h"
#include "records/records.h"

namespace pelmar::localdb {

namespace bj = boost::json;

// One cached record; never changed after it is built (see makeRow).
struct Row {
  std::string id;
  bj::object body;  // the body as an object, numbers as doubles; empty when not an object
  std::string raw;  // the body's JSON text as stored or read back
  std::string createdAt;
  std::string updatedAt;
};

RowPtr makeRow(std::string id, std::string raw, std::string createdAt, std::string updatedAt);
records::Record toRecord(const Row& r);
// The place of `id` in an id-ordered list, or -1.
long find(const std::vector<RowPtr>& rows, std::string_view id);

// One database connection (SQLite) or pool plus lock session (PostgreSQL).
// Arguments are bound parameters, never spliced into the text. Thread-safe.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Status Exec(const std::string& sql, const std::vector<std::string>& args) = 0;
  virtual base::Result<std::vector<std::vector<std::string>>> Query(const std::string& sql,
                                                                    const std::vector<std::string>& args) = 0;
  virtual base::Status Close() = 0;
};

// SQLite: opens the file with WAL, busy timeout 5000 ms, synchronous NORMAL.
base::Result<std::shared_ptr<Conn>> openSQLite(const std::string& path);
// PostgreSQL: the store connection of a project on the address's pool
// (creating pool and table when needed), holding the project's advisory lock.
base::Result<std::shared_ptr<Conn>> openPostgresConn(const std::string& address, const std::string& project);

// --- ids and times -------------------------------------------------------

// "r" + microseconds since 1970 as at least 12 hex digits + 4 hex digits of
// two random bytes; strictly increasing within the process.
std::string newID();
// The current time in UTC, RFC 3339 with trailing fraction zeros dropped.
std::string now();

// --- values, matching and ordering ---------------------------------------

// Numbers become doubles, recursively; everything else is kept.
bj::value norm(const bj::value& v);
bool contains(const bj::value& have, const bj::value& want);
// -1, 0 or 1 when comparable (two numbers, two strings, two booleans).
std::optional<int> compare(const bj::value& a, const bj::value& b);
int orderValue(const bj::value& a, const bj::value& b, bool aFound, bool bFound);

// A body field (`body.` dropped) or `id`; the record's own time for
// created_at / updated_at only when the body has no such field.
std::optional<bj::value> field(const Row& r, std::string_view path);
// As field, but created_at / updated_at are always the record's own times.
std::optional<bj::value> systemField(const Row& r, std::string_view path);

struct cond {
  std::string field;
  std::string op;  // eq neq in between gt gte lt lte
  bj::value value;
  bj::value want;  // value, normalised once
};

class matcher {
 public:
  bool match(const Row& r) const;
  std::vector<cond> conds;
};

base::Result<matcher> newMatcher(const std::map<std::string, bj::value>& where,
                                 const std::optional<records::RecordFilter>& filter);
base::Status sortRows(std::vector<RowPtr>& rows, std::string_view order);

// --- aggregation -----------------------------------------------------------

std::string defaultAlias(std::string_view field);
// The date (YYYY-MM-DD) of `value` in `zone`, cut to day/week/month/year; null
// for anything that is not such a date or time.
bj::value truncTime(const bj::value& value, std::string_view trunc, const date::time_zone* zone,
                    bool systemTime);

}  // namespace pelmar::localdb
