// The data API `db/<table>` with which a project's own pages read and write
// its tables, and the registration of the table subsystem's handlers, tools
// and attach steps.
#include "base/json.h"
#include "i18n/i18n.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/tables/table_view.h"

namespace pelmar::server {

namespace bj = boost::json;

namespace {

constexpr size_t kMaxRowBody = 2 * 1024 * 1024;

base::Error errNotObject() {
  return i18n::New("请求体要是 JSON 对象", "The request body must be a JSON object", base::Kind::kInvalid);
}

// The body's first JSON value (within 2 MiB), which must be an object.
base::Result<row> readRow(http::Request& r) {
  auto body = r.ReadBody(kMaxRowBody);
  if (!body.ok()) return errNotObject();
  auto v = base::json::ParseFirst(*body);
  // A number too large for a double is the caller's mistake, not the store's.
  if (!v.ok()) return base::Is(v.error(), base::json::ErrNumberRange()) ? errNumberRange() : errNotObject();
  if (!v->is_object()) return errNotObject();
  return std::move(v->get_object());
}

}  // namespace

void apiDB(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& key) {
  // 1. Only declared tables.
  auto defs = tableDefs(s);
  if (!defs.ok()) return fail(w, 404, defs.error());
  bool declared = false;
  for (const tableDef& d : **defs) declared = declared || d.Key == key;
  if (!declared)
    return fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这张表：%s", "No such table: %s", key));

  // 2. The page's own writes are marked.
  base::Context ctx = base::Context::WithValue(r.ctx, kPageWriteKey, true);

  // 3. By method.
  if (r.method == "GET") {
    auto rows = dbQuery(s, ctx, key, records::RecordQuery{});
    if (!rows.ok()) return fail(w, 502, rows.error());
    bj::array list;
    for (auto& one : *rows) list.emplace_back(std::move(one));
    bj::object out;
    out["list"] = std::move(list);
    return writeJSON(w, out);
  }
  if (r.method == "POST" || r.method == "PATCH") {
    auto body = readRow(r);
    if (!body.ok()) return fail(w, 400, body.error());
    auto stored = r.method == "POST" ? dbCreate(s, ctx, key, std::move(*body))
                                     : dbPatch(s, ctx, key, r.Query().Get("id"), *body);
    if (!stored.ok()) return fail(w, 502, stored.error());
    return writeJSON(w, *stored);
  }
  if (r.method == "DELETE") {
    if (auto st = dbDelete(s, ctx, key, r.Query().Get("id")); !st.ok()) return fail(w, 502, st.error());
    bj::object ok;
    ok["ok"] = true;
    return writeJSON(w, ok);
  }
  fail(w, 405, i18n::New("不支持的方法", "Method not supported", base::Kind::kUnsupported));
}

void registerTables(Registry& r) {
  r.api[kApiDB] = apiDB;
  r.tools[kDbTools] = dbTools;
  r.attach[kOpenLocalData] = [](const Server& s) -> base::Status {
    project& p = s.P();
    std::lock_guard<std::mutex> lock(tablesOf(p).dataMu);
    PELMAR_ASSIGN(tablesOf(p).localData, openLocalData(s, p.ws.ProjectID));
    return base::Ok();
  };
  r.attach[kMigrateTablesFile] = [](const Server& s) -> base::Status {
    migrateTablesFile(s.P().ws.Dir);
    return base::Ok();
  };
}

}  // namespace pelmar::server
