// The table access of function runs (`ctx.db`) over a project table view:
// queries and aggregations of declared tables. The table tools use it too,
// so they see exactly what function runs see.
#include "base/json.h"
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

records::RecordFilter recordFilter(const std::vector<cond::Cond>& conds) {
  records::RecordFilter f;
  for (const auto& c : conds) f.conditions.push_back({c.Field, c.Op, c.Value});
  return f;
}

}  // namespace

base::Result<rowPage> localDB::Query(const base::Context& ctx, const std::string& table,
                                     const cond::Query& query) const {
  if (!db_.isTable(table)) return db_.tableErr(unsupportedTable(table));

  // Record ids: a text in where, or an eq filter with a text value; the store
  // matches `id` against the record id together with the other conditions.
  if (auto it = query.Where.find("id"); it != query.Where.end() && !it->second.is_string()) return idNotText();
  for (const auto& c : query.Filter) {
    if (c.Field != "id") continue;
    if (c.Op != "eq") return idMisused();
    if (!c.Value.is_string()) return idNotText();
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

base::Result<localdb::Aggregation> localDB::Aggregate(const base::Context& ctx, const std::string& table,
                                                      bj::object spec,
                                                      const std::vector<cond::Cond>& conds) const {
  if (!db_.isTable(table)) return db_.tableErr(unsupportedTable(table));
  PELMAR_ASSIGN(std::string tid, db_.lookupTableID(ctx, table));
  if (!conds.empty()) spec["filter"] = base::json::ToValue(recordFilter(conds));
  return db_.c->AggregateRecords(ctx, db_.projectID, tid, spec);
}

base::Result<std::optional<row>> localDB::Get(const base::Context& ctx, const std::string& table,
                                              const std::string& id) const {
  if (!db_.isTable(table)) return db_.tableErr(unsupportedTable(table));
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
