// Record and query shapes of the hosting platform's records API.
//
// The local records store (localdb::DB) answers with the same shapes, so a
// project's code works the same against the platform and against the store.
// Plain values: copy them freely; no member is shared between copies.
//
// JSON forms (through base::json::Bind / ToValue, or FromJSON / ToJSON):
//   Record          {"id", "body": <raw JSON>, "created_at"?, "updated_at"?}
//   RecordCondition {"fieldId", "operator", "value"}
//   RecordFilter    {"conditions": [...]}
//   RecordQuery     {"where"?, "filter"?, "order_by"?, "limit", "offset"?,
//                    "cursor"?, "skip_total"}
// where "?" marks a member left out when it is empty (0, "", no filter).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>
#include <boost/json.hpp>

#include "base/error.h"

namespace pelmar::records {

// One table record. `body` is the body as raw JSON text (normally an object),
// kept exactly as stored; an empty text is written as null.
struct Record {
  std::string id;
  std::string body;
  std::string created_at;
  std::string updated_at;
};

// One condition: a field path, an operator word and a JSON value.
struct RecordCondition {
  std::string fieldId;
  std::string op;  // JSON "operator"
  boost::json::value value;
};

struct RecordFilter {
  std::vector<RecordCondition> conditions;
};
BOOST_DESCRIBE_STRUCT(RecordFilter, (), (conditions))

struct RecordQuery {
  std::map<std::string, boost::json::value> where;
  std::optional<RecordFilter> filter;
  std::string order_by;
  int64_t limit = 0;
  int64_t offset = 0;
  std::string cursor;
  bool skip_total = false;
  static constexpr const char* kOmitEmpty = "where filter order_by offset cursor";
};
BOOST_DESCRIBE_STRUCT(RecordQuery, (), (where, filter, order_by, limit, offset, cursor, skip_total))

// Record: the body member's JSON is kept as compact text; a body text that is
// empty or not JSON is written as null.
base::Status FromJSON(const boost::json::value& v, Record& out);
boost::json::value ToJSON(const Record& r);

// RecordCondition: member names are matched without regard to letter case.
base::Status FromJSON(const boost::json::value& v, RecordCondition& out);
boost::json::value ToJSON(const RecordCondition& c);

}  // namespace pelmar::records
