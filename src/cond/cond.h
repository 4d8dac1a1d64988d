// The function runtime's filter grammar and table query: the conditions that
// function runs (`ctx.db`), schedules and the assistant's table tools give for
// a table query, always joined with AND.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/error.h"

namespace pelmar::cond {

// One condition: a field (without a leading "body."), an operator of eq, neq,
// in, between, gt, gte, lt, lte, and a value.
struct Cond {
  std::string Field;         // JSON "field"
  std::string Op;            // JSON "op"
  boost::json::value Value;  // JSON "value"
};

// Reads a filter: nothing (null) gives no conditions; a list of
// {field|fieldId, op|operator, value} items; or {match: "and", conditions:
// [...]}. Operators are mapped by their aliases (=, equal, !=, notEqual, >,
// >=, <, <=, ...); a missing operator is eq. Anything else fails with a
// bilingual message naming the offending value.
base::Result<std::vector<Cond>> ParseConds(const boost::json::value& v);

// The operator an alias names (eq, neq, in, between, gt, gte, lt, lte), or
// none; the empty text is eq.
std::optional<std::string> CanonicalOp(std::string_view alias);

// The request of a table query.
struct Query {
  std::map<std::string, boost::json::value> Where;  // field equality
  std::vector<Cond> Filter;
  std::string OrderBy;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::optional<std::string> Cursor;  // paging in id order; "" is the first page
};

}  // namespace pelmar::cond
