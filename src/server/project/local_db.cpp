// The table access of function runs (`ctx.db`) over a project table view:
// queries and aggregations of declared tables. The table tools use it too,
// so they see exactly what function runs see.
#include <map>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/json_write.h"
#include "i18n/i18n.h"
#include "server/project/tables.h"

namespace pelmar::server {

namespace bj = boost::json;

namespace {

base::Error unsupportedTable(const std::string& table) {
  return i18n::KindErrorf(base::Kind::kNotExist,
                          "不支持的表：%s（运营后台的业务表才能读写；新表先在 %s/<表>.json 里声明）",
                          "Unsupported table: %s (only the back office's data tables can be read or written; "
                          "declare new tables in %s/<table>.json first)",
                          table, "tables");
}

base::Error idNotText() {
  return i18n::New("记录 id 必须是字符串", "Record id must be a string", base::Kind::kInvalid);
}

base::Error idMisused() {
  return i18n::New("按记录 id 查询请用 where: { id: \"…\" } 或 filter 的 id eq；按 id 翻页请用 cursor",
                   "Query record ids using where: { id: \"…\" } or an id eq filter; use cursor for id pagination",
                   base::Kind::kInvalid);
}

bool systemField(std::string_view f) { return f == "id" || f == "created_at" || f == "updated_at"; }

// "views desc, title" -> "body.views desc, body.title": order fields other
// than the record's own are body fields.
std::string bodyOrder(const std::string& order) {
  std::vector<std::string> parts;
  for (const std::string& part : base::Split(order, ",")) {
    std::string p = base::TrimSpace(part);
    size_t end = p.find_first_of(" \t\r\n");
    std::string field = p.substr(0, end);
    if (!field.empty() && !systemField(field) && !base::HasPrefix(field, "body.")) p = "body." + p;
    parts.push_back(std::move(p));
  }
  return base::Join(parts, ", ");
}

// The record id a query names: ids under where (key id or body.id) and in
// eq conditions on id.
struct namedID {
  std::string id;         // the last one seen
  bool found = false;     // the query names an id
  bool conflict = false;  // it names two different ones
};

base::Result<namedID> queryRecordID(const std::map<std::string, bj::value>& where,
                                    const std::vector<cond::Cond>& filter) {
  namedID out;
  auto see = [&out](std::string_view id) {
    if (out.found && id != out.id) out.conflict = true;
    out.id = std::string(id);
    out.found = true;
  };
  for (const auto& [key, value] : where) {
    std::string_view k = key;
    if (base::HasPrefix(k, "body.")) k.remove_prefix(5);
    if (k != "id") continue;
    if (!value.is_string()) return idNotText();
    see(value.get_string());
  }
  bool idCond = false;
  for (const cond::Cond& c : filter) {
    if (c.Field != "id") continue;
    idCond = true;
    if (c.Op != "eq") continue;
    if (!c.Value.is_string()) return idNotText();
    see(c.Value.get_string());
  }
  // Other operators on id alone would page by id: that is what the cursor is for.
  if (idCond && !out.found) return idMisused();
  return out;
}

// Values compare the same when their JSON texts (keys sorted) do: the number
// 1 and the text "1" differ, and objects are equal when their members are.
std::string sameText(const bj::value& v) {
  base::json::WriteOptions opts;
  opts.sort_keys = true;
  return base::json::Write(v, opts);
}
bool same(const bj::value& a, const bj::value& b) { return sameText(a) == sameText(b); }

// -1, 0 or 1 for two numbers (as doubles) or two texts (in byte order);
// none for any other pair.
std::optional<int> compareQueryValue(const bj::value& a, const bj::value& b) {
  if (a.is_number() && b.is_number()) {
    double x = a.to_number<double>(), y = b.to_number<double>();
    if (x < y) return -1;
    return x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = std::string_view(a.get_string()).compare(std::string_view(b.get_string()));
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return std::nullopt;
}

// The row's value under a key; a missing one is null.
const bj::value& valueAt(const row& r, std::string_view key) {
  static const bj::value kNull;
  const bj::value* v = r.if_contains(key);
  return v ? *v : kNull;
}

bool condHolds(const bj::value& have, const cond::Cond& c) {
  if (c.Op == "eq") return same(have, c.Value);
  if (c.Op == "neq") return !same(have, c.Value);
  if (c.Op == "in") {
    if (!c.Value.is_array()) return false;
    for (const bj::value& item : c.Value.get_array())
      if (same(have, item)) return true;
    return false;
  }
  if (c.Op == "between") {
    if (!c.Value.is_array() || c.Value.get_array().size() != 2) return false;
    auto lo = compareQueryValue(have, c.Value.get_array()[0]);
    auto hi = compareQueryValue(have, c.Value.get_array()[1]);
    return lo && hi && *lo >= 0 && *hi <= 0;
  }
  auto cmp = compareQueryValue(have, c.Value);
  if (!cmp) return false;
  if (c.Op == "gt") return *cmp > 0;
  if (c.Op == "gte") return *cmp >= 0;
  if (c.Op == "lt") return *cmp < 0;
  if (c.Op == "lte") return *cmp <= 0;
  return true;
}

// Whether the row meets every where entry and every condition of the query.
bool matchesQuery(const row& r, const cond::Query& q) {
  for (const auto& [key, value] : q.Where) {
    std::string_view k = key;
    if (base::HasPrefix(k, "body.")) k.remove_prefix(5);
    if (!same(valueAt(r, k), value)) return false;
  }
  for (const cond::Cond& c : q.Filter)
    if (!condHolds(valueAt(r, c.Field), c)) return false;
  return true;
}

records::RecordFilter recordFilter(const std::vector<cond::Cond>& conds) {
  records::RecordFilter f;
  for (const auto& c : conds) f.conditions.push_back({c.Field, c.Op, c.Value});
  return f;
}

}  // namespace

base::Result<rowPage> localDB::Query(const base::Context& ctx, const std::string& table,
                                     const cond::Query& query) const {
  if (!db_.isTable(table)) return db_.tableErr(unsupportedTable(table));

  // A query that names a record id is one lookup and a match in memory; it
  // never reaches the store's query, its sorting or its counting.
  PELMAR_ASSIGN(namedID named, queryRecordID(query.Where, query.Filter));
  if (named.found) {
    rowPage page;
    if (named.conflict || named.id.empty()) return page;
    if (query.Cursor && named.id <= *query.Cursor) return page;
    PELMAR_ASSIGN(std::optional<row> got, getRow(ctx, table, named.id));
    if (!got || !matchesQuery(*got, query)) return page;
    page.total = 1;
    if (query.Offset == 0) page.rows.push_back(std::move(*got));
    return page;
  }

  records::RecordQuery q;
  q.where = query.Where;
  if (!query.Filter.empty()) q.filter = recordFilter(query.Filter);
  q.order_by = bodyOrder(query.OrderBy);
  if (query.Cursor) {
    q.order_by = "id asc";
    q.cursor = *query.Cursor;
  }
  q.limit = query.Limit > 0 ? query.Limit : 1000;
  q.offset = query.Offset;
  return db_.queryPage(ctx, table, q);
}

base::Result<rowPage> localDB::Earliest(const base::Context& ctx, const std::string& table, const std::string& field,
                                        const cond::Query& query) const {
  // One read of the declarations: the table, and whether it lists the field.
  std::optional<bool> declared;
  if (db_.declares)
    declared = db_.declares(table, field);
  else if (db_.isTable(table))
    declared = false;
  if (!declared) return db_.tableErr(unsupportedTable(table));
  records::RecordQuery q;
  q.where = query.Where;
  if (!query.Filter.empty()) q.filter = recordFilter(query.Filter);
  q.limit = query.Limit > 0 ? query.Limit : 1000;
  return db_.earliestPage(ctx, table, field, q, *declared);
}

base::Result<localdb::Aggregation> localDB::Aggregate(const base::Context& ctx, const std::string& table,
                                                      bj::object spec, const std::vector<cond::Cond>& conds) const {
  if (!db_.isTable(table)) return db_.tableErr(unsupportedTable(table));
  PELMAR_ASSIGN(std::string tid, db_.lookupTableID(ctx, table));
  if (!conds.empty()) spec["filter"] = base::json::ToValue(recordFilter(conds));
  return db_.c->AggregateRecords(ctx, db_.projectID, tid, spec);
}

base::Result<std::optional<row>> localDB::Get(const base::Context& ctx, const std::string& table,
                                              const std::string& id) const {
  if (!db_.isTable(table)) return db_.tableErr(unsupportedTable(table));
  return getRow(ctx, table, id);
}

base::Result<std::optional<row>> localDB::getRow(const base::Context& ctx, const std::string& table,
                                                 const std::string& id) const {
  if (id.empty()) return std::optional<row>();
  PELMAR_ASSIGN(std::string tid, db_.lookupTableID(ctx, table));
  auto rec = db_.c->GetRecord(ctx, db_.projectID, tid, id);
  if (!rec.ok()) {
    std::string msg = base::ToLower(rec.error().Message());
    if (msg.find("not found") != std::string::npos || msg.find("不存在") != std::string::npos ||
        msg.find("404") != std::string::npos)
      return std::optional<row>();
    return rec.error();
  }
  if (rec->id.empty()) return std::optional<row>();
  std::vector<row> rows = rowsOf({*rec});
  if (rows.empty()) return std::optional<row>();
  return std::optional<row>(std::move(rows.front()));
}

base::Result<row> localDB::Insert(const base::Context& ctx, const std::string& table, row r) const {
  if (!db_.isTable(table)) return db_.tableErr(unsupportedTable(table));
  return db_.create(ctx, table, std::move(r));
}

base::Result<row> localDB::Update(const base::Context& ctx, const std::string& table, const std::string& id,
                                  const row& fields) const {
  if (!db_.isTable(table)) return db_.tableErr(unsupportedTable(table));
  return db_.patch(ctx, table, id, fields);
}

base::Status localDB::Delete(const base::Context& ctx, const std::string& table, const std::string& id) const {
  if (!db_.isTable(table)) return db_.tableErr(unsupportedTable(table));
  return db_.remove(ctx, table, id);
}

}  // namespace pelmar::server
