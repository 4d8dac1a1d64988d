/*
 * Builds the HTTP requests for a project's tables and their records, and binds the JSON answers to
 * typed results. The methods are const and keep nothing between calls, so each lookup by key reads
 * the table list again. Record listing runs on top of the single-page query, which sets the page
 * limit and decodes one answer. Errors from a request or from binding go straight back to the
 * caller, while a member missing from an answer mostly leaves the result's default in place.
 */
#include <algorithm>

#include "base/json.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "lumbra/client.h"

namespace pelmar::lumbra {

namespace bj = boost::json;

namespace {

constexpr int64_t kPageLimit = 1000;

// Escaped so that an id such as "a/b" stays one path segment instead of becoming two.
std::string seg(const std::string& s) { return http::PathEscape(s); }

// Only p and t are escaped; word goes in as it is, so pass a fixed name such as "record_list".
std::string tablePath(const std::string& p, const std::string& t, const std::string& word) {
  return "/api/p/project/" + seg(p) + "/table/" + seg(t) + "/" + word;
}

// Null when v is not an object or lacks the key. A member holding JSON null still gives a pointer,
// so callers test its type. The pointer leads into v and is valid only as long as v is.
const bj::value* memberOf(const bj::value& v, std::string_view key) {
  return v.is_object() ? v.as_object().if_contains(key) : nullptr;
}

}  // namespace

// One request with a limit of 200 and no paging. An answer without "list" is an empty result, not
// an error.
base::Result<std::vector<TableInfo>> Client::Tables(const base::Context& ctx, const std::string& p) const {
  bj::value v;
  PELMAR_TRY(Get(ctx, "/api/p/project/" + seg(p) + "/table_list", {{"limit", "200"}}, &v));
  std::vector<TableInfo> out;
  if (const bj::value* l = memberOf(v, "list")) PELMAR_TRY(base::json::Bind(*l, out, "list"));
  return out;
}

base::Result<std::set<std::string>> Client::TableKeys(const base::Context& ctx, const std::string& p) const {
  PELMAR_ASSIGN(std::vector<TableInfo> tables, Tables(ctx, p));
  std::set<std::string> out;
  for (const TableInfo& t : tables) out.insert(t.key);
  return out;
}

// A failed listing returns its own error; kNotExist means the listing succeeded and no key in it
// matched exactly.
base::Result<std::string> Client::TableID(const base::Context& ctx, const std::string& p,
                                          const std::string& key) const {
  PELMAR_ASSIGN(std::vector<TableInfo> tables, Tables(ctx, p));
  for (const TableInfo& t : tables)
    if (t.key == key) return t.id;
  return i18n::KindErrorf(base::Kind::kNotExist, "运营后台项目里没有 %s 表", "The back-office project has no %s table",
                          key);
}

// Success carries no id; TableID finds it by key.
base::Status Client::CreateTable(const base::Context& ctx, const std::string& p, const std::string& key,
                                 const std::string& name, const std::string& desc, const bj::value& schema) const {
  bj::value body = bj::object{{"key", key}, {"name", name}, {"desc", desc}, {"json_schema", schema}};
  return Do(ctx, "POST", "/api/p/project/" + seg(p) + "/table", {}, &body, nullptr);
}

base::Status Client::DeleteTable(const base::Context& ctx, const std::string& p, const std::string& t) const {
  return Do(ctx, "DELETE", "/api/p/project/" + seg(p) + "/table/" + seg(t), {}, nullptr, nullptr);
}

base::Result<RecordPage> Client::QueryRecords(const base::Context& ctx, const std::string& p, const std::string& t,
                                              records::RecordQuery query) const {
  // Limits of 1 to 1000 stay; 0, -5 or 5000 all become 1000.
  if (query.limit < 1 || query.limit > kPageLimit) query.limit = kPageLimit;
  bj::value body = base::json::ToValue(query);
  bj::value v;
  PELMAR_TRY(Do(ctx, "POST", tablePath(p, t, "record_list"), {}, &body, &v));
  RecordPage page;
  if (const bj::value* l = memberOf(v, "list")) PELMAR_TRY(base::json::Bind(*l, page.list, "list"));
  if (const bj::value* c = memberOf(v, "next_cursor"); c && c->is_string()) page.next_cursor = c->as_string();
  if (const bj::value* n = memberOf(v, "total"); n && !n->is_null())
    PELMAR_TRY(base::json::Bind(*n, page.total, "total"));
  // Set after binding, so -1 marks an uncounted total even if the answer held a number.
  if (query.skip_total) page.total = -1;
  return page;
}

base::Result<std::vector<records::Record>> Client::ListRecords(const base::Context& ctx, const std::string& p,
                                                               const std::string& t, records::RecordQuery query) const {
  // The caller's where, filter and offset stay; the rest pages by id.
  const int64_t pageSize = std::clamp<int64_t>(RecordPageSize, 1, kPageLimit);
  // A fixed order by id keeps the pages in one sequence while the cursor moves through them.
  query.order_by = "id asc";
  query.limit = pageSize;
  query.skip_total = true;
  // A cursor left in the caller's query would start the listing partway through.
  query.cursor.clear();
  std::vector<records::Record> out;
  // Up to MaxRecordPages pages are kept; one further request only checks whether anything is left.
  // With a maximum of 3 and pages of 1000, 3000 records pass and 3001 fail.
  for (int i = 0;; i++) {
    PELMAR_ASSIGN(RecordPage page, QueryRecords(ctx, p, t, query));  // a failing page fails the whole
    // Past the last page read: more records fail the whole rather than
    // answering a list that silently misses them.
    if (i == MaxRecordPages) {
      if (page.list.empty()) break;
      return i18n::KindErrorf(base::Kind::kUnsupported, "这张表超过 %d 条记录，一次读不完",
                              "the table has more than %d records, more than one listing reads",
                              pageSize * MaxRecordPages);
    }
    const bool full = static_cast<int64_t>(page.list.size()) >= pageSize;
    out.insert(out.end(), std::make_move_iterator(page.list.begin()), std::make_move_iterator(page.list.end()));
    // A short page ends the listing even with a cursor: 2500 records in pages of 1000 take three
    // requests, the last returning 500.
    if (page.next_cursor.empty() || !full) break;
    query.cursor = std::move(page.next_cursor);
  }
  return out;
}

base::Result<AggregateResult> Client::AggregateRecords(const base::Context& ctx, const std::string& p,
                                                       const std::string& t, const bj::value& request) const {
  bj::value v;
  PELMAR_TRY(Do(ctx, "POST", tablePath(p, t, "record_aggregate"), {}, &request, &v));
  AggregateResult out;
  // Rows stay raw JSON; a "list" that is not an array leaves them empty.
  if (const bj::value* l = memberOf(v, "list"); l && l->is_array()) out.rows = l->as_array();
  if (const bj::value* tr = memberOf(v, "truncated"); tr && tr->is_bool()) out.truncated = tr->as_bool();
  return out;
}

base::Result<records::Record> Client::GetRecord(const base::Context& ctx, const std::string& p, const std::string& t,
                                                const std::string& id) const {
  bj::value v;
  PELMAR_TRY(Get(ctx, tablePath(p, t, "record"), {{"id", id}}, &v));
  records::Record r;
  // The whole answer is the record, with no wrapping member to unpack.
  PELMAR_TRY(base::json::Bind(v, r));
  return r;
}

base::Result<std::string> Client::CreateRecord(const base::Context& ctx, const std::string& p, const std::string& t,
                                               const bj::value& value) const {
  bj::value body = bj::object{{"body", value}};
  bj::value v;
  PELMAR_TRY(Do(ctx, "POST", tablePath(p, t, "record"), {}, &body, &v));
  const bj::value* id = memberOf(v, "id");
  // The record was accepted but no id came back: success with an empty string, which callers must
  // expect.
  if (!id || id->is_null()) return std::string();
  // A numeric id 42 becomes "42". A string id is taken directly below, since its JSON text would
  // include the quotes.
  std::string text = base::json::Write(*id);
  if (id->is_string()) text = std::string(id->as_string());
  return text;
}

base::Status Client::UpdateRecord(const base::Context& ctx, const std::string& p, const std::string& t,
                                  const std::string& id, const bj::value& value) const {
  bj::value body = bj::object{{"id", id}, {"body", value}};
  return Do(ctx, "PUT", tablePath(p, t, "record"), {}, &body, nullptr);
}

base::Status Client::DeleteRecord(const base::Context& ctx, const std::string& p, const std::string& t,
                                  const std::string& id) const {
  // The id travels in the body here, as in UpdateRecord, whereas GetRecord puts it in the query
  // string.
  bj::value body = bj::object{{"id", id}};
  return Do(ctx, "DELETE", tablePath(p, t, "record"), {}, &body, nullptr);
}

}  // namespace pelmar::lumbra
