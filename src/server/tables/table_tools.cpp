// The assistant's table tools db_query and db_aggregate: read-only queries
// and grouped totals over the open project's declared tables.
#include <cmath>

#include "agenttool/tool.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "server/project/tables.h"
#include "server/tables/tables_api.h"

namespace pelmar::server::tables {

namespace bj = boost::json;

namespace {

// The default applies when limit is absent, not a number, zero or negative; the cap replaces
// anything from 200 up. The limit text in the query schema names both numbers to the model, so a
// change here has to be made there too.
constexpr int64_t kDefaultRows = 20;
constexpr int64_t kMaxRows = 200;

// The keys named in this text are the ones dbToolQuery writes, so they change together;
// next_cursor is present only when the call passed a cursor.
constexpr const char* kQueryDescription =
    "查项目的业务表（tables/ 里声明的）。已知记录 id 用 where: { id: \"…\" }，读取系统主键；filter 的 id eq "
    "也支持。其他过滤、排序在平台上做。找「最高 / 最近 / 某段时间内」的记录用 filter + order_by + "
    "limit，不要全拉下来自己筛。只要合计、分组统计用 db_aggregate。返回 { list, has_more, next_cursor }；has_more 为 "
    "true 说明还有没返回的行。只读，写表走本机函数。";

constexpr const char* kAggregateDescription =
    "在平台上对业务表分组汇总（count / sum / avg / min / max / first / last），行再多也不用拉回来。按天 / "
    "按月合计、算某段时间涨了多少、每个类别多少条，用它。返回 { list, truncated }。";

// Parsed when dbTools first runs, so an edit has to keep it valid JSON. dbToolQuery checks
// argument types on its own and does not lean on this schema: a string limit, for one, just gives
// the default.
constexpr const char* kQuerySchema = R"JSON({
  "type": "object",
  "additionalProperties": false,
  "required": ["table"],
  "properties": {
    "table": {"type": "string", "description": "业务表的 key（tables/<key>.json 的文件名）"},
    "where": {"type": "object", "description": "字段相等，如 {\"channel_id\": \"p9...\"}"},
    "filter": {
      "type": "array",
      "description": "条件（AND）。每项 { field, op, value }：field 是业务字段名（带不带 body. 都行），op 是 eq / neq / in / gt / gte / lt / lte / between（value 为 [起, 止]，两端都含）。数字按数值比，字符串按字典序比（YYYY-MM-DD、ISO 时间能直接比）",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["field", "op", "value"],
        "properties": {
          "field": {"type": "string"},
          "op": {"type": "string", "enum": ["eq", "neq", "in", "gt", "gte", "lt", "lte", "between"]},
          "value": {}
        }
      }
    },
    "order_by": {"type": "string", "description": "如 \"views desc\"、\"published_at desc\"；默认新建的在前。和 cursor 不能同时用"},
    "limit": {"type": "integer", "description": "默认 20，最多 200"},
    "fields": {"type": "array", "items": {"type": "string"}, "description": "只返回这些字段（id 总会带上）。长正文的表（文章、推文）只要几个字段时传它，省上下文"},
    "cursor": {"type": "string", "description": "按 id 顺序翻页读全表：第一页传 \"\"，之后传上一页的 next_cursor，它为空就读完了"}
  }
})JSON";

// Apart from table and filter, these properties are not read here; dbToolAggregate hands them to
// the database as they came.
constexpr const char* kAggregateSchema = R"JSON({
  "type": "object",
  "additionalProperties": false,
  "required": ["table", "metrics"],
  "properties": {
    "table": {"type": "string", "description": "业务表的 key（tables/<key>.json 的文件名）"},
    "where": {"type": "object", "description": "字段相等"},
    "filter": {
      "type": "array",
      "description": "条件（AND）。每项 { field, op, value }：field 是业务字段名（带不带 body. 都行），op 是 eq / neq / in / gt / gte / lt / lte / between（value 为 [起, 止]，两端都含）。数字按数值比，字符串按字典序比（YYYY-MM-DD、ISO 时间能直接比）",
      "items": {
        "type": "object",
        "additionalProperties": false,
        "required": ["field", "op", "value"],
        "properties": {
          "field": {"type": "string"},
          "op": {"type": "string", "enum": ["eq", "neq", "in", "gt", "gte", "lt", "lte", "between"]},
          "value": {}
        }
      }
    },
    "group_by": {"type": "array", "items": {}, "description": "分组：字段名，或 { field, trunc: day | week | month | year, as }（按时间截断）。不传就是整张表一组"},
    "metrics": {"type": "array", "items": {"type": "object"}, "description": "[{ op: count | sum | avg | min | max | first | last, field, as, order_by }]；first / last 是组内按 order_by 排序后的首尾值"},
    "order_by": {"type": "string", "description": "按分组字段或 metrics 的 as 排序，如 \"views desc\""},
    "limit": {"type": "integer", "description": "最多返回多少组"},
    "timezone": {"type": "string", "description": "按天 / 月截断用的时区，默认 Asia/Shanghai"}
  }
})JSON";

// The pointer goes into args and holds only while args is unchanged and alive. A key present with
// a JSON null gives a non-null pointer, so callers still test the kind.
const bj::value* arg(const bj::object& args, std::string_view key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &it->value();
}

// A fields item as text, without a leading "body.".
std::string fieldName(const bj::value& v) {
  // An item that is not a string becomes its JSON text, so 3 turns into "3" and simply matches no
  // field unless one has that name. "body.views" becomes "views", while a field called "body"
  // keeps its name because the dot is part of the prefix.
  std::string name = v.is_string() ? std::string(v.get_string()) : base::json::Write(v);
  if (base::HasPrefix(name, "body.")) name.erase(0, 5);
  return name;
}

// An absent filter is passed on as JSON null, so ParseConds alone decides what counts as no
// conditions.
base::Result<std::vector<cond::Cond>> conditions(const bj::object& args) {
  const bj::value* f = arg(args, "filter");
  return cond::ParseConds(f ? *f : bj::value());
}

base::Result<agenttool::Result> answer(const base::Result<bj::object>& r) {
  if (!r.ok()) return r.error();
  agenttool::Result out;
  out.Content = agenttool::JSONResult(*r);
  return out;
}

}  // namespace

// Both tools call this first, so a missing project or table is reported before any filter is
// parsed. A table argument that is absent or not a string becomes an empty name and ends in the
// same error as an unknown one.
base::Result<std::string> dbToolTable(const Server& s, const bj::object& args) {
  if (projectWS(s).ProjectID.empty())
    return i18n::New("还没有打开项目", "No project is open", base::Kind::kUnsupported);
  const bj::value* t = arg(args, "table");
  std::string name = t && t->is_string() ? std::string(t->get_string()) : "";
  // A declared table, else the list of those there are.
  auto defs = tableDefs(s);
  // One malformed declaration fails the call for every table, including those declared correctly.
  if (!defs.ok()) return defs.error();
  std::vector<std::string> keys;
  for (const tableDef& d : **defs) {
    // The match is exact. The keys collected on the way are used only when the loop runs to its
    // end, and by then the list is complete.
    if (d.Key == name) return name;
    keys.push_back(d.Key);
  }
  return i18n::KindErrorf(base::Kind::kNotExist, "没有业务表 %q；能查的表：%s",
                          "No data table %q; available tables: %s", name, base::Join(keys, ", "));
}

// Tells in two ways whether rows remain: a plain query reads one row beyond the limit and cuts it
// off, a cursor page trusts the next_cursor returned by the database.
base::Result<bj::object> dbToolQuery(const Server& s, const base::Context& ctx, const bj::object& args) {
  PELMAR_ASSIGN(std::string table, dbToolTable(s, args));
  PELMAR_ASSIGN(std::vector<cond::Cond> conds, conditions(args));
  // The query.
  cond::Query q;
  if (const bj::value* w = arg(args, "where"); w && w->is_object())
    for (const auto& kv : w->get_object()) q.Where[std::string(kv.key())] = kv.value();
  q.Filter = std::move(conds);
  if (const bj::value* o = arg(args, "order_by"); o && o->is_string()) q.OrderBy = std::string(o->get_string());
  // A positive limit under one row (0.5) is served as one row: a page
  // size of zero would make a cursor page skip the rows it read unseen.
  int64_t n = kDefaultRows;
  if (const bj::value* l = arg(args, "limit"); l && l->is_number()) {
    double d = l->to_number<double>();
    // The cap is compared as a double before the cast, because a huge value such as 1e300 does not
    // fit int64_t and converting it would be undefined. Fractions are cut: 24.9 gives 24, and 0.5
    // gives 0, which max raises to 1.
    if (d > 0) n = d >= static_cast<double>(kMaxRows) ? kMaxRows : std::max<int64_t>(1, static_cast<int64_t>(d));
  }
  // A cursor pages in id order.
  const bj::value* c = arg(args, "cursor");
  // A string cursor turns paging on even when empty, since "" asks for the first page. A null or
  // numeric cursor leaves an ordinary query.
  const bool paging = c && c->is_string();
  if (paging) {
    // Only the exact text "id asc" passes, as it names the order paging uses anyway; "id" alone is
    // refused.
    if (!q.OrderBy.empty() && q.OrderBy != "id asc")
      return i18n::KindErrorf(
          base::Kind::kInvalid,
          "用 cursor 翻页时按 id 顺序读，不能同时指定 order_by（%q）；要排序就别翻页，要合计用 db_aggregate",
          "Paging with cursor reads in id order, so order_by (%q) can't be set at the same time; "
          "don't page if you need sorting, and use db_aggregate for totals",
          q.OrderBy);
    q.Cursor = std::string(c->get_string());
    // No extra row is requested here: the next page continues after what the database read, so a
    // row read and then cut would appear on neither page.
    q.Limit = n;
  } else {
    // With limit 25 this reads up to 26 rows. A table of 25 returns 25 and has_more is false; a
    // 26th row would make it true and be dropped below.
    q.Limit = n + 1;
  }
  // One row more than asked tells whether more follow.
  PELMAR_ASSIGN(rowPage got, localDB(cur(s)).Query(ctx, table, q));
  const bool more = static_cast<int64_t>(got.rows.size()) > n;
  if (more) got.rows.resize(static_cast<size_t>(n));
  // Only the fields asked for, with the id.
  std::vector<std::string> only;
  if (const bj::value* f = arg(args, "fields"); f && f->is_array())
    for (const auto& item : f->get_array()) only.push_back(fieldName(item));
  bj::array list;
  for (auto& r : got.rows) {
    // An empty fields array counts the same as none, and the whole row is moved out.
    if (only.empty()) {
      list.emplace_back(std::move(r));
      continue;
    }
    row picked;
    // The id is added whether or not it was asked for, so a row can be looked up again. Names the
    // row lacks are left out without an error.
    picked["id"] = r["id"];
    for (const std::string& key : only)
      if (auto it = r.find(key); it != r.end()) picked[key] = it->value();
    list.emplace_back(std::move(picked));
  }
  bj::object out;
  out["list"] = std::move(list);
  out["has_more"] = more;
  if (paging) {
    // Replaces the value set above, which compares against an extra row that a cursor page never
    // requests.
    out["has_more"] = !got.next_cursor.empty();
    out["next_cursor"] = got.next_cursor;
  }
  return out;
}

// Names no default and checks no metric itself; those arguments go to the database unread, so an
// argument added to the schema gets there without a change here.
base::Result<bj::object> dbToolAggregate(const Server& s, const base::Context& ctx, const bj::object& args) {
  PELMAR_ASSIGN(std::string table, dbToolTable(s, args));
  PELMAR_ASSIGN(std::vector<cond::Cond> conds, conditions(args));
  // The aggregation is the rest of the arguments.
  bj::object spec;
  // Table and filter are held back because they travel separately, as the checked name and the
  // parsed conditions.
  for (const auto& kv : args)
    if (kv.key() != "table" && kv.key() != "filter") spec[kv.key()] = kv.value();
  PELMAR_ASSIGN(localdb::Aggregation agg, localDB(cur(s)).Aggregate(ctx, table, std::move(spec), conds));
  bj::array list;
  for (auto& r : agg.rows) list.emplace_back(std::move(r));
  bj::object out;
  out["list"] = std::move(list);
  out["truncated"] = agg.truncated;
  return out;
}

// Builds the two tool records for one project. Callers may pick them by position, so the order in
// the returned list matters: db_query first, db_aggregate second.
pelmar::agent::ToolList dbTools(const Server& s) {
  // Function-local statics are parsed once, on the first call, and each later tool list copies the
  // result.
  static const bj::object querySchema = agenttool::MustSchema(kQuerySchema);
  static const bj::object aggregateSchema = agenttool::MustSchema(kAggregateSchema);
  // The tools live in the project's assistant: they hold the record weakly.
  const WeakServer view(s);
  // Captured by value in both Run functions, which outlive this call.
  auto gone = [] {
    return base::Result<agenttool::Result>(
        i18n::KindErrorf(base::Kind::kNotConnected, "项目已经关闭", "The project is closed"));
  };
  auto query = std::make_shared<agenttool::Tool>();
  query->Name = "db_query";
  query->Label = "查业务表";
  query->Description = kQueryDescription;
  query->Schema = querySchema;
  query->Run = [view, gone](const base::Context& ctx, const agenttool::Call& call) {
    // The locked Server stays in v until the answer is built, so the handle is held for the whole
    // query. If the lock fails, the caller gets an error and no table is touched.
    std::optional<Server> v = view.Lock();
    if (!v) return gone();
    return answer(dbToolQuery(*v, ctx, call.Args));
  };
  auto aggregate = std::make_shared<agenttool::Tool>();
  aggregate->Name = "db_aggregate";
  aggregate->Label = "统计业务表";
  aggregate->Description = kAggregateDescription;
  aggregate->Schema = aggregateSchema;
  aggregate->Run = [view, gone](const base::Context& ctx, const agenttool::Call& call) {
    std::optional<Server> v = view.Lock();
    if (!v) return gone();
    return answer(dbToolAggregate(*v, ctx, call.Args));
  };
  return {query, aggregate};
}

}  // namespace pelmar::server::tables
