// The data API `db/<table>` with which a project's own pages read and write
// its tables, and the registration of the table family's handlers and tools.
#include "base/json.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "server/handler_names.h"
#include "server/project/tables.h"
#include "server/reply.h"
#include "server/tables/tables_api.h"

namespace pelmar::server::tables {

namespace bj = boost::json;

namespace {

constexpr size_t kMaxRowBody = 2 * 1024 * 1024;
// The list of a GET goes out in blocks of about this size.
constexpr size_t kListBlock = 64 * 1024;
// After a list of more blocks than this, the rows' memory is handed back.
constexpr int kReleaseAfterBlocks = 16;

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
  // Only declared tables.
  auto defs = tableDefs(s);
  if (!defs.ok()) return fail(w, 404, defs.error());
  bool declared = false;
  for (const tableDef& d : **defs) declared = declared || d.Key == key;
  if (!declared)
    return fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这张表：%s", "No such table: %s", key));

  // The page's own writes are marked.
  base::Context ctx = base::Context::WithValue(r.ctx, kPageWriteKey, true);

  // By method.
  if (r.method == "GET") {
    // {"list":[...]} is written as it is encoded, a block at a time, so that
    // a table of any size holds one block of the answer. A small answer is
    // one block and keeps its Content-Length.
    std::string block = "{\"list\":[";
    bool first = true;
    bool started = false;
    bool open = true;  // false once the client is gone
    int blocks = 0;
    auto send = [&] {
      if (!started) jsonHeaders(w);
      started = true;
      ++blocks;
      open = w.Write(block);
      block.clear();
      return open;
    };
    auto st = dbEachRow(s, ctx, key, [&](row& one) {
      if (!first) block.push_back(',');
      first = false;
      base::json::AppendWrite(block, bj::value(std::move(one)));
      return block.size() < kListBlock || send();
    });
    if (!st.ok()) return fail(w, 502, st.error());  // nothing was written yet
    if (open) {
      block += "]}\n";
      send();  // a failed write means the client is gone
    }
    // The table's records were copied for this answer: a large table's copy
    // would otherwise stay with the allocator for good.
    if (blocks > kReleaseAfterBlocks) platform::ReleaseFreeMemory();
    return;
  }
  if (r.method == "POST" || r.method == "PATCH") {
    auto body = readRow(r);
    if (!body.ok()) return fail(w, 400, body.error());
    auto stored =
        r.method == "POST" ? dbCreate(s, ctx, key, std::move(*body)) : dbPatch(s, ctx, key, r.Query().Get("id"), *body);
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
  registerProjectSteps(r);
}

}  // namespace pelmar::server::tables
