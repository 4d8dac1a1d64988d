// ctx.db: the table calls over Host.DB, with the paging rules of query.
#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "cond/cond.h"
#include "i18n/i18n.h"
#include "localfn/run/ctx_members.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;

// Turns the table calls of a script into calls on the host's DB and wraps the results as JSON. In
// each call the table name is the first argument; an id, a row or an options object follows. Query
// does the most work: it bounds the limit, parses the filter and settles whether the read pages by
// cursor or by offset before the DB is asked. Aggregate takes the filter out of its spec and
// parses it with the same condition parser.
constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 1000;

// A number's whole part, or none for anything that is not a number.
std::optional<int64_t> whole(const bj::value* v) {
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  // Values above the int64 maximum saturate, so a huge limit is still clamped as large and doesn't
  // turn negative.
  if (v->is_uint64())
    return v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) {
    double d = std::trunc(v->get_double());
    if (std::isnan(d)) return std::nullopt;
    // The bound lies just under 2^63 (about 9.22e18), which keeps the cast below in range.
    // Infinities saturate here too; NaN has already returned none.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

bj::array rowsOf(std::vector<Record> rows) {
  bj::array out;
  out.reserve(rows.size());
  for (auto& row : rows) out.emplace_back(std::move(row));
  return out;
}

const bj::object* objectAt(const Value& args, size_t i) {
  const Value& v = argAt(args, i);
  return v.is_object() ? &v.get_object() : nullptr;
}

}  // namespace

// Reads one page of rows. Options of the wrong type are mostly read as absent, but a bad filter or
// a conflict between cursor and other paging options rejects before any read.
base::Result<Value> dbQuery(runner& r, const base::Context& ctx, const Value& args) {
  static const bj::object none;
  const bj::object* o = objectAt(args, 1);
  const bj::object& opts = o ? *o : none;
  Query q;
  if (const bj::value* w = opts.if_contains("where"); w && w->is_object())
    for (const auto& kv : w->get_object()) q.Where[std::string(kv.key())] = kv.value();
  int64_t limit = whole(opts.if_contains("limit")).value_or(kDefaultLimit);
  // 0 or a negative limit gives 1 and 5000 gives 1000. The bounded value is reported back as
  // limit.
  q.Limit = std::clamp<int64_t>(limit, 1, kMaxLimit);
  if (const bj::value* ob = opts.if_contains("order_by"); ob && ob->is_string())
    q.OrderBy = std::string(ob->get_string());
  const bj::value* filter = opts.if_contains("filter");
  PELMAR_ASSIGN(q.Filter, cond::ParseConds(filter ? *filter : Value()));
  q.Offset = std::max<int64_t>(0, whole(opts.if_contains("offset")).value_or(0));
  if (const bj::value* c = opts.if_contains("cursor"); c && !c->is_null()) {
    // Cursor paging needs id order. Asking for exactly "id asc" is therefore allowed, and any
    // other order_by is refused.
    if (!q.OrderBy.empty() && q.OrderBy != "id asc")
      return i18n::Errorf(
          "用 cursor 翻页时按 id 顺序读，不能同时指定 order_by（%q）；要排序就用 offset 翻页，或者用 ctx.db.aggregate",
          "Paging with cursor reads in id order, so order_by (%q) can't be set at the same time; page "
          "with offset if you need sorting, or use ctx.db.aggregate",
          q.OrderBy);
    if (q.Offset > 0)
      return i18n::Errorf("cursor 和 offset 不能一起用：按 id 读完全表用 cursor，按别的顺序翻页用 offset",
                          "cursor and offset can't be used together: use cursor to read the whole table in id order, "
                          "offset to page in another order");
    q.OrderBy = "id asc";
    // A cursor that isn't null switches to cursor paging even when it isn't a string; it is then
    // passed on as empty.
    q.Cursor = c->is_string() ? std::string(c->get_string()) : std::string();
  }
  PELMAR_ASSIGN(DB::Page page, r.h.DB->Query(ctx, textAt(args, 0), q));
  // A negative total means the DB didn't count. The rows seen so far stand in for it: offset 40
  // with 15 rows gives 55.
  int64_t total = page.total >= 0 ? page.total : static_cast<int64_t>(page.rows.size()) + q.Offset;
  bj::object out;
  out["total"] = total;
  out["list"] = rowsOf(std::move(page.rows));
  out["limit"] = q.Limit;
  out["next_cursor"] = page.next;
  return Value(std::move(out));
}

base::Result<Value> dbAggregate(runner& r, const base::Context& ctx, const Value& args) {
  bj::object spec;
  // Works on a copy because the filter is erased from it below. The DB gets the remaining spec and
  // the parsed conditions separately.
  if (const bj::object* o = objectAt(args, 1)) spec = *o;
  Value filter;
  if (auto it = spec.find("filter"); it != spec.end()) {
    filter = it->value();
    spec.erase(it);
  }
  PELMAR_ASSIGN(std::vector<Cond> conds, cond::ParseConds(filter));
  PELMAR_ASSIGN(DB::Aggregated a, r.h.DB->Aggregate(ctx, textAt(args, 0), spec, conds));
  bj::object out;
  out["list"] = rowsOf(std::move(a.rows));
  out["truncated"] = a.truncated;
  return Value(std::move(out));
}

base::Result<Value> dbGet(runner& r, const base::Context& ctx, const Value& args) {
  PELMAR_ASSIGN(std::optional<Record> row, r.h.DB->Get(ctx, textAt(args, 0), textAt(args, 1)));
  // A missing row is null for the script, not an error.
  if (!row) return Value();
  return Value(std::move(*row));
}

base::Result<Value> dbInsert(runner& r, const base::Context& ctx, const Value& args) {
  const bj::object* row = objectAt(args, 1);
  // Without a row object an empty record is inserted. The script gets the record the DB returned,
  // not the one it sent.
  PELMAR_ASSIGN(Record stored, r.h.DB->Insert(ctx, textAt(args, 0), row ? *row : Record()));
  return Value(std::move(stored));
}

base::Result<Value> dbUpdate(runner& r, const base::Context& ctx, const Value& args) {
  const bj::object* changes = objectAt(args, 2);
  auto updated = r.h.DB->Update(ctx, textAt(args, 0), textAt(args, 1), changes ? *changes : Record());
  // Only the outcome matters here; the script gets { ok: true }.
  if (!updated.ok()) return updated.error();
  return Value(bj::object{{"ok", true}});
}

base::Result<Value> dbDelete(runner& r, const base::Context& ctx, const Value& args) {
  PELMAR_TRY(r.h.DB->Delete(ctx, textAt(args, 0), textAt(args, 1)));
  return Value();
}

}  // namespace pelmar::localfn::run
