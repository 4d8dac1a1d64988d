/*
 * Converts Record and RecordCondition to and from Boost.JSON values. Both readers fill a local
 * object and move it into the caller's at the very end, so a member that fails to bind leaves the
 * caller's object as it was. A record's body is text in memory and a JSON value on the wire, so it
 * is serialised on reading and parsed on writing.
 */
#include "records/records.h"

#include "base/json.h"

namespace pelmar::records {

namespace bj = boost::json;
namespace json = base::json;

base::Status FromJSON(const bj::value& v, Record& out) {
  // Null succeeds and leaves out untouched, so values set earlier survive.
  if (v.is_null()) return {};
  if (!v.is_object()) return json::detail::TypeError("", "object", v);
  const bj::object& o = v.get_object();
  Record r;
  if (const bj::value* m = json::FindFold(o, "id")) PELMAR_TRY(json::Bind(*m, r.id, "id"));
  // Serialising again drops the input's spacing: {"a": [1, 2]} is held as {"a":[1,2]}.
  if (const bj::value* m = json::FindFold(o, "body")) r.body = json::Write(*m);
  if (const bj::value* m = json::FindFold(o, "created_at"))
    PELMAR_TRY(json::Bind(*m, r.created_at, "created_at"));
  if (const bj::value* m = json::FindFold(o, "updated_at"))
    PELMAR_TRY(json::Bind(*m, r.updated_at, "updated_at"));
  out = std::move(r);
  return {};
}

bj::value ToJSON(const Record& r) {
  bj::object o;
  o["id"] = r.id;
  bj::value body = nullptr;
  if (!r.body.empty()) {
    auto parsed = json::Parse(r.body);
    // A body that is not JSON cannot be embedded; it is written as null.
    if (parsed.ok()) body = std::move(parsed).value();
  }
  o["body"] = std::move(body);
  if (!r.created_at.empty()) o["created_at"] = r.created_at;
  if (!r.updated_at.empty()) o["updated_at"] = r.updated_at;
  return o;
}

base::Status FromJSON(const bj::value& v, RecordCondition& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return json::detail::TypeError("", "object", v);
  const bj::object& o = v.get_object();
  RecordCondition c;
  if (const bj::value* m = json::FindFold(o, "fieldId")) PELMAR_TRY(json::Bind(*m, c.fieldId, "fieldId"));
  if (const bj::value* m = json::FindFold(o, "operator")) PELMAR_TRY(json::Bind(*m, c.op, "operator"));
  // Taken over whatever its JSON kind; an absent member leaves null.
  if (const bj::value* m = json::FindFold(o, "value")) c.value = *m;
  out = std::move(c);
  return {};
}

bj::value ToJSON(const RecordCondition& c) {
  return bj::object{{"fieldId", c.fieldId}, {"operator", c.op}, {"value", c.value}};
}

}  // namespace pelmar::records
