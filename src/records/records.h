// Record and query shapes of the hosting platform's records API.
//
// The local records store (localdb::DB) answers with the same shapes, so a
// project's code works the same against the platform and against the store.
// Plain values: copy them freely; no member is shared between copies.
//
// JSON forms (base::json::Bind / ToValue):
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

#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_members.h"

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

constexpr auto JSONMembers(const Record*) {
  using namespace base::json;
  return Members(Member("id", &Record::id), Member("body", &Record::body, kRawText),
                 Member("created_at", &Record::created_at, kOmitEmpty),
                 Member("updated_at", &Record::updated_at, kOmitEmpty));
}

constexpr auto JSONMembers(const RecordCondition*) {
  using namespace base::json;
  return Members(Member("fieldId", &RecordCondition::fieldId), Member("operator", &RecordCondition::op),
                 Member("value", &RecordCondition::value));
}

struct RecordFilter {
  std::vector<RecordCondition> conditions;
};
constexpr auto JSONMembers(const RecordFilter*) {
  return base::json::Members(base::json::Member("conditions", &RecordFilter::conditions));
}

struct RecordQuery {
  std::map<std::string, boost::json::value> where;
  std::optional<RecordFilter> filter;
  std::string order_by;
  int64_t limit = 0;
  int64_t offset = 0;
  std::string cursor;
  bool skip_total = false;
};
constexpr auto JSONMembers(const RecordQuery*) {
  using namespace base::json;
  return Members(Member("where", &RecordQuery::where, kOmitEmpty), Member("filter", &RecordQuery::filter, kOmitEmpty),
                 Member("order_by", &RecordQuery::order_by, kOmitEmpty), Member("limit", &RecordQuery::limit),
                 Member("offset", &RecordQuery::offset, kOmitEmpty), Member("cursor", &RecordQuery::cursor, kOmitEmpty),
                 Member("skip_total", &RecordQuery::skip_total));
}

}  // namespace pelmar::records
