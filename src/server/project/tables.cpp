// The open project's records: stores, rows, the open project's view, its row
// operations and the opening of its store.
#include "server/project/tables.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/json/monotonic_resource.hpp>

#include "base/json.h"
#include "i18n/i18n.h"
#include "server/handler_names.h"

namespace pelmar::server {

tableState& tablesOf(const Server& s) { return projectState(s).Get<tableState>(); }

namespace bj = boost::json;

namespace {

// Answers its overrides with the one stored error and ignores their arguments. EarliestEach is not
// overridden: the inherited one goes through QueryRecords and so fails with the same error.
class failingStore : public tableStore {
 public:
  explicit failingStore(base::Error err) : err_(std::move(err)) {}
  base::Result<localdb::Aggregation> AggregateRecords(const base::Context&, std::string_view, std::string_view,
                                                      const bj::object&) override {
    return err_;
  }
  base::Result<std::string> CreateRecord(const base::Context&, std::string_view, std::string_view,
                                         const bj::value&) override {
    return err_;
  }
  base::Status DeleteRecord(const base::Context&, std::string_view, std::string_view, std::string_view) override {
    return err_;
  }
  base::Result<records::Record> GetRecord(const base::Context&, std::string_view, std::string_view,
                                          std::string_view) override {
    return err_;
  }
  base::Result<std::vector<records::Record>> ListRecords(const base::Context&, std::string_view, std::string_view,
                                                         const records::RecordQuery&) override {
    return err_;
  }
  base::Result<localdb::Page> QueryRecords(const base::Context&, std::string_view, std::string_view,
                                           const records::RecordQuery&) override {
    return err_;
  }
  base::Result<std::string> TableID(const base::Context&, std::string_view, std::string_view) override { return err_; }
  base::Status UpdateRecord(const base::Context&, std::string_view, std::string_view, std::string_view,
                            const bj::value&) override {
    return err_;
  }
  base::Result<records::Record> ChangeRecord(
      const base::Context&, std::string_view, std::string_view, std::string_view,
      const std::function<base::Result<bj::value>(const records::Record&)>&) override {
    return err_;
  }

 private:
  base::Error err_;
};

// Forwards to the shared database handle and holds a share of it, so a view that is still in use
// keeps the database object alive.
class dbStore : public tableStore {
 public:
  explicit dbStore(std::shared_ptr<localdb::DB> db) : db_(std::move(db)) {}
  base::Result<localdb::Aggregation> AggregateRecords(const base::Context& ctx, std::string_view project,
                                                      std::string_view table, const bj::object& spec) override {
    return db_->AggregateRecords(ctx, project, table, spec);
  }
  base::Result<std::string> CreateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                         const bj::value& body) override {
    return db_->CreateRecord(ctx, project, table, body);
  }
  base::Status DeleteRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id) override {
    return db_->DeleteRecord(ctx, project, table, id);
  }
  base::Result<records::Record> GetRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                          std::string_view id) override {
    return db_->GetRecord(ctx, project, table, id);
  }
  base::Result<std::vector<records::Record>> ListRecords(const base::Context& ctx, std::string_view project,
                                                         std::string_view table,
                                                         const records::RecordQuery& query) override {
    return db_->ListRecords(ctx, project, table, query);
  }
  base::Result<localdb::Page> QueryRecords(const base::Context& ctx, std::string_view project, std::string_view table,
                                           const records::RecordQuery& query) override {
    return db_->QueryRecords(ctx, project, table, query);
  }
  base::Result<std::string> TableID(const base::Context& ctx, std::string_view project, std::string_view key) override {
    return db_->TableID(ctx, project, key);
  }
  base::Status UpdateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id, const bj::value& body) override {
    return db_->UpdateRecord(ctx, project, table, id, body);
  }
  base::Result<records::Record> ChangeRecord(
      const base::Context& ctx, std::string_view project, std::string_view table, std::string_view id,
      const std::function<base::Result<bj::value>(const records::Record&)>& change) override {
    return db_->ChangeRecord(ctx, project, table, id, change);
  }
  base::Status EarliestEach(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view field, const records::RecordQuery& query,
                            const std::function<bool(const localdb::RecordView&)>& each) override {
    // A field that cannot be indexed takes the base class's way, which comes back through this
    // object's QueryRecords with an order on the member. The qualified name is needed: an
    // unqualified call would re-enter this override without end.
    if (!localdb::IndexableField(field)) return tableStore::EarliestEach(ctx, project, table, field, query, each);
    return db_->EarliestEach(table, field, query, each);
  }

 private:
  std::shared_ptr<localdb::DB> db_;
};

// The due query of a store that has no better one: its query, ordered by
// the member.
records::RecordQuery byMember(std::string_view field, records::RecordQuery q) {
  // For the field "due" this gives "body.due asc". The limit and the other members of the caller's
  // query stay as they were.
  q.order_by = "body." + std::string(field) + " asc";
  q.skip_total = true;
  // Offset and cursor are reset because the answer must start at the earliest row, not at a
  // position taken from some other order.
  q.offset = 0;
  q.cursor.clear();
  return q;
}

}  // namespace

// The default hook lets the call through. An error from a hook ends the operation before target_
// is touched, as each forwarding method below tries it first, except TableID.
base::Status tableStoreWrapper::before(const base::Context&, std::string_view) { return base::Ok(); }

base::Result<localdb::Aggregation> tableStoreWrapper::AggregateRecords(const base::Context& ctx,
                                                                       std::string_view project, std::string_view table,
                                                                       const bj::object& spec) {
  PELMAR_TRY(before(ctx, table));
  return target_->AggregateRecords(ctx, project, table, spec);
}

base::Result<std::string> tableStoreWrapper::CreateRecord(const base::Context& ctx, std::string_view project,
                                                          std::string_view table, const bj::value& body) {
  PELMAR_TRY(before(ctx, table));
  return target_->CreateRecord(ctx, project, table, body);
}

base::Status tableStoreWrapper::DeleteRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                             std::string_view id) {
  PELMAR_TRY(before(ctx, table));
  return target_->DeleteRecord(ctx, project, table, id);
}

base::Result<records::Record> tableStoreWrapper::GetRecord(const base::Context& ctx, std::string_view project,
                                                           std::string_view table, std::string_view id) {
  PELMAR_TRY(before(ctx, table));
  return target_->GetRecord(ctx, project, table, id);
}

base::Result<std::vector<records::Record>> tableStoreWrapper::ListRecords(const base::Context& ctx,
                                                                          std::string_view project,
                                                                          std::string_view table,
                                                                          const records::RecordQuery& query) {
  PELMAR_TRY(before(ctx, table));
  return target_->ListRecords(ctx, project, table, query);
}

base::Result<localdb::Page> tableStoreWrapper::QueryRecords(const base::Context& ctx, std::string_view project,
                                                            std::string_view table, const records::RecordQuery& query) {
  PELMAR_TRY(before(ctx, table));
  return target_->QueryRecords(ctx, project, table, query);
}

base::Result<std::string> tableStoreWrapper::TableID(const base::Context& ctx, std::string_view project,
                                                     std::string_view key) {
  // No hook here: the argument is a table key, while the hook is given what the other methods get
  // as table, which projectDB fills with a looked-up table id.
  return target_->TableID(ctx, project, key);
}

base::Status tableStoreWrapper::UpdateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                             std::string_view id, const bj::value& body) {
  PELMAR_TRY(before(ctx, table));
  return target_->UpdateRecord(ctx, project, table, id, body);
}

base::Result<records::Record> tableStoreWrapper::ChangeRecord(
    const base::Context& ctx, std::string_view project, std::string_view table, std::string_view id,
    const std::function<base::Result<bj::value>(const records::Record&)>& change) {
  PELMAR_TRY(before(ctx, table));
  return target_->ChangeRecord(ctx, project, table, id, change);
}

base::Status tableStoreWrapper::EarliestEach(const base::Context& ctx, std::string_view project, std::string_view table,
                                             std::string_view field, const records::RecordQuery& query,
                                             const std::function<bool(const localdb::RecordView&)>& each) {
  PELMAR_TRY(before(ctx, table));
  // Forwards to the target's own EarliestEach rather than inheriting the base version, so a target
  // with a faster way keeps it and the hook runs once for the whole walk.
  return target_->EarliestEach(ctx, project, table, field, query, each);
}

namespace {

// The current time in UTC with whole seconds.
std::string nowText() { return base::RFC3339(std::chrono::system_clock::now(), true); }

// A missing member, null, a number and "" all count as empty, so rowOf and create treat them alike
// when they fill in times.
bool nonEmptyString(const row& r, std::string_view key) {
  auto it = r.find(key);
  return it != r.end() && it->value().is_string() && !it->value().get_string().empty();
}

base::Error notInitialized() {
  return i18n::New("还没有初始化运营后台", "The back office isn't initialized yet", base::Kind::kUnsupported);
}

// The row of a record in out; false when its body is not a JSON object.
bool rowOf(const localdb::RecordView& rec, row& out) {
  // Parsing into out's own storage lets the move below take over the parsed tree; Boost.JSON would
  // copy it element by element if the two storages differed.
  auto body = base::json::Parse(rec.body, out.storage());
  if (!body.ok() || !body->is_object()) return false;
  out = std::move(body->get_object());
  // Room for the members below at once, rather than a rehash for each.
  out.reserve(out.size() + 3);
  // The record's id wins over any "id" inside the body. The times work the other way round: the
  // body's own value stays, and the record's is used only where the body has no non-empty string.
  out["id"] = rec.id;
  if (!nonEmptyString(out, "created_at") && !rec.created_at.empty()) out["created_at"] = rec.created_at;
  if (!nonEmptyString(out, "updated_at") && !rec.updated_at.empty()) out["updated_at"] = rec.updated_at;
  return true;
}

localdb::RecordView viewOf(const records::Record& rec) { return {rec.id, rec.body, rec.created_at, rec.updated_at}; }

// The order of rows with these times, newest first; rows of the same time
// keep their order.
std::vector<size_t> newestFirst(const std::vector<std::chrono::system_clock::time_point>& times) {
  // Sorts indexes rather than rows, so callers can apply the order to whatever runs parallel to
  // times. Times of 10:00, 09:00 and 12:00 give 2, 0, 1.
  std::vector<size_t> order(times.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] > times[b]; });
  return order;
}

}  // namespace

base::Status tableStore::EarliestEach(const base::Context& ctx, std::string_view project, std::string_view table,
                                      std::string_view field, const records::RecordQuery& query,
                                      const std::function<bool(const localdb::RecordView&)>& each) {
  // The base version fetches one page and then walks it, so the query's limit bounds how many
  // records each can see. When each returns false the walk stops, and the result is still Ok.
  PELMAR_ASSIGN(localdb::Page page, QueryRecords(ctx, project, table, byMember(field, query)));
  for (const records::Record& rec : page.records)
    if (!each(viewOf(rec))) break;
  return base::Ok();
}

// Lets code that needs a store go on without a null check: the error surfaces at the first
// operation instead.
std::shared_ptr<tableStore> errStore(base::Error err) { return std::make_shared<failingStore>(std::move(err)); }

std::shared_ptr<tableStore> localStore(std::shared_ptr<localdb::DB> db) {
  return std::make_shared<dbStore>(std::move(db));
}

// --- Rows ---------------------------------------------------------------------------

std::vector<row> rowsOf(const std::vector<records::Record>& records, bj::storage_ptr sp) {
  std::vector<row> rows;
  rows.reserve(records.size());
  // One row serves as the decoding buffer. Moving it into the vector leaves an empty object that
  // keeps its storage, so the next record again lands in sp.
  row r(sp);
  for (const auto& rec : records)
    if (rowOf(viewOf(rec), r)) rows.push_back(std::move(r));  // others are not rows
  return rows;
}

std::chrono::system_clock::time_point rowTime(const row& r) {
  auto it = r.find("created_at");
  // No usable time gives the clock's epoch, which newestFirst places after any later time. A row
  // without a valid created_at therefore ends up last rather than being dropped.
  if (it == r.end() || !it->value().is_string()) return {};
  auto t = base::ParseRFC3339(std::string_view(it->value().get_string()));
  return t.ok() ? *t : std::chrono::system_clock::time_point{};
}

std::vector<row> sortedRows(const std::vector<records::Record>& records, const records::RecordQuery& query) {
  std::vector<row> rows = rowsOf(records);
  // An explicit order was already applied by the store and must survive; only a query without one
  // gets newest first.
  if (!query.order_by.empty()) return rows;
  std::vector<std::chrono::system_clock::time_point> times;
  times.reserve(rows.size());
  for (const row& r : rows) times.push_back(rowTime(r));
  std::vector<row> out;
  out.reserve(rows.size());
  // Each index occurs exactly once in the order, so no row is moved from twice.
  for (size_t i : newestFirst(times)) out.push_back(std::move(rows[i]));
  return out;
}

// --- The view -----------------------------------------------------------------------

base::Result<std::string> projectDB::lookupTableID(const base::Context& ctx, const std::string& key) const {
  // The lock stays held during the store's TableID call, so simultaneous first lookups of a key
  // make one store call and the rest find the cached id. Lookups of other keys in the same cache
  // wait as well.
  std::lock_guard<std::mutex> lock(tids->mu);
  std::string name = projectID + "/" + key;
  // An empty cached id counts as a miss and is asked for again. A failed lookup returns before the
  // cache is written, so an error is not remembered either.
  if (auto it = tids->ids.find(name); it != tids->ids.end() && !it->second.empty()) return it->second;
  PELMAR_ASSIGN(std::string id, c->TableID(ctx, projectID, key));
  tids->ids[name] = id;
  return id;
}

base::Result<rowPage> projectDB::queryPage(const base::Context& ctx, const std::string& key,
                                           const records::RecordQuery& query) const {
  PELMAR_ASSIGN(std::string tid, lookupTableID(ctx, key));
  PELMAR_ASSIGN(localdb::Page page, c->QueryRecords(ctx, projectID, tid, query));
  rowPage out;
  out.rows = sortedRows(page.records, query);
  // A short page has no successor, so its cursor is left out: with limit 50, 50 records pass the
  // cursor on and 49 do not. The test counts records, not rows, because bodies that are not
  // objects are skipped and would make a full page look short.
  if (static_cast<int64_t>(page.records.size()) >= query.limit) out.next_cursor = page.next_cursor;
  out.total = page.total;
  return out;
}

base::Result<rowPage> projectDB::earliestPage(const base::Context& ctx, const std::string& key,
                                              const std::string& field, const records::RecordQuery& query,
                                              bool declared) const {
  PELMAR_ASSIGN(std::string tid, lookupTableID(ctx, key));
  // The rows of a batch live and go together: their memory is one block
  // that goes with the last of them. Each body is read into its row as the
  // store hands it over.
  rowPage out;
  // The EarliestEach path makes no count, so -1 stands there; the fallback query below replaces it
  // with its page's total.
  out.total = -1;
  // A monotonic resource releases nothing until it is destroyed. The rows share ownership of it,
  // so a single row kept for long holds the memory of the whole batch.
  row r(bj::make_shared_resource<bj::monotonic_resource>());
  auto add = [&](const localdb::RecordView& rec) {
    if (rowOf(rec, r)) out.rows.push_back(std::move(r));  // others are not rows
    return true;
  };
  if (declared) {
    // The limit is only a hint for the reservation, held between 0 and 1000: a limit of 5000
    // reserves 1000 and the vector grows from there, while a negative one reserves nothing instead
    // of turning into a huge size_t.
    out.rows.reserve(static_cast<size_t>(std::clamp<int64_t>(query.limit, 0, 1000)));
    // A store whose database cannot answer it (a body it cannot read, say)
    // still answers its own query.
    if (c->EarliestEach(ctx, projectID, tid, field, query, add).ok()) return out;
    // The failed walk may already have added some rows. Without the clear, the fallback query
    // would add them a second time.
    out.rows.clear();
  }
  // Reached when the field is not declared or when EarliestEach failed. An error here does go to
  // the caller.
  PELMAR_ASSIGN(localdb::Page own, c->QueryRecords(ctx, projectID, tid, byMember(field, query)));
  out.rows.reserve(own.records.size());
  for (const records::Record& rec : own.records) add(viewOf(rec));
  out.total = own.total;
  return out;
}

base::Result<row> projectDB::create(const base::Context& ctx, const std::string& key, row r) const {
  PELMAR_ASSIGN(std::string tid, lookupTableID(ctx, key));
  // The id is the store's to give, so one sent by the caller is not written into the body; the new
  // one is added to the returned row after the insert.
  r.erase("id");
  std::string now = nowText();
  // A caller may set created_at, for instance on imported rows, but updated_at is always
  // overwritten. Both use the same text, so a fresh row without its own time has equal times.
  if (!nonEmptyString(r, "created_at")) r["created_at"] = now;
  r["updated_at"] = now;
  PELMAR_ASSIGN(std::string id, c->CreateRecord(ctx, projectID, tid, r));
  r["id"] = id;
  // The notice comes only after the store has accepted the write; a failure has already returned
  // above.
  if (onWrite) onWrite(ctx, key);
  return r;
}

base::Result<row> projectDB::patch(const base::Context& ctx, const std::string& key, const std::string& id,
                                   const row& fields) const {
  PELMAR_ASSIGN(std::string tid, lookupTableID(ctx, key));
  // The merge reads the stored body inside the store's write, so that patches
  // of one row at the same time each keep the others' fields.
  row merged;
  auto change = [&](const records::Record& rec) -> base::Result<bj::value> {
    // Each run starts from the record it is handed, so nothing from an earlier run of the callback
    // can leak into the result. A stored body that is not an object counts as empty.
    merged.clear();
    if (auto body = base::json::Parse(rec.body); body.ok() && body->is_object()) merged = std::move(body->get_object());
    for (const auto& kv : fields) {
      // These two are fixed once the row exists, so a caller may send a whole row back. Patching
      // {"a":1,"b":2} with {"id":"x","b":3} stores a 1, b 3 and a new updated_at. A null in fields
      // is stored as null and does not remove the member.
      if (kv.key() == "id" || kv.key() == "created_at") continue;
      merged[kv.key()] = kv.value();
    }
    merged["updated_at"] = nowText();
    // Hands the store a copy, because merged is still needed as the method's return value.
    return bj::value(merged);
  };
  PELMAR_TRY(c->ChangeRecord(ctx, projectID, tid, id, change));
  // The result is the merged body plus the id. It does not pass through rowOf, so created_at is
  // present only if the stored body had it.
  merged["id"] = id;
  if (onWrite) onWrite(ctx, key);
  return merged;
}

base::Status projectDB::remove(const base::Context& ctx, const std::string& key, const std::string& id) const {
  PELMAR_ASSIGN(std::string tid, lookupTableID(ctx, key));
  PELMAR_TRY(c->DeleteRecord(ctx, projectID, tid, id));
  if (onWrite) onWrite(ctx, key);
  return base::Ok();
}

// --- The open project ---------------------------------------------------------------

base::Result<tableDefList> tableDefs(const Server& s) {
  // A project that is not ready has an empty list rather than an error, so lookups such as isTable
  // simply answer no.
  if (!projectReady(s)) return std::make_shared<const std::vector<tableDef>>();
  return tablesOf(s).wsTables.load(projectWS(s).Dir);
}

base::Result<std::shared_ptr<localdb::DB>> openLocalData(const Server& s, const std::string& projectID) {
  return projects::openRecords(s.Cfg(), projectID);
}

std::shared_ptr<localdb::DB> localData(const Server& s) {
  tableState& t = tablesOf(s);
  // Returns a share of the handle, null when no store is open. The lock covers only the copy; the
  // caller's share keeps the database object alive afterwards.
  std::lock_guard<std::mutex> lock(t.dataMu);
  return t.localData;
}

std::shared_ptr<localdb::DB> openedLocalData(const Server& s) {
  (void)cur(s);  // opens the store when it is not open yet
  // cur takes dataMu itself and releases it before this second look, as the mutex is not
  // recursive. The result is still null when opening failed.
  return localData(s);
}

void registerProjectSteps(Registry& r) {
  r.attach[kOpenLocalData] = [](const Server& s) -> base::Status {
    tableState& t = tablesOf(s);
    std::lock_guard<std::mutex> lock(t.dataMu);
    // A failed open is returned as the step's error. A later cur that finds no handle tries to
    // open the store again.
    PELMAR_ASSIGN(t.localData, openLocalData(s, projectWS(s).ProjectID));
    return base::Ok();
  };
  r.attach[kMigrateTablesFile] = [](const Server& s) -> base::Status {
    migrateTablesFile(projectWS(s).Dir);
    return base::Ok();
  };
}

projectDB cur(const Server& s) {
  tableState& t = tablesOf(s);
  const std::string& id = projectWS(s).ProjectID;
  std::shared_ptr<tableStore> store;
  {
    // Held across the open, so simultaneous first callers do not each open the database: the first
    // one stores the handle and the others find it.
    std::lock_guard<std::mutex> lock(t.dataMu);
    if (!t.localData) {
      auto db = openLocalData(s, id);
      if (db.ok()) {
        t.localData = *db;
      } else {
        // Not remembered: the next call tries again.
        store = errStore(i18n::KindErrorf(base::Kind::kIO, "项目的数据库连不上：%v",
                                          "Can't reach the project's database: %v", db.error()));
      }
    }
    // store is set by now only if opening failed, so otherwise t.localData holds a handle.
    if (!store) store = localStore(t.localData);
  }
  projectDB v;
  v.c = std::move(store);
  v.projectID = id;
  // An aliasing pointer: it points at the id cache inside the table state but shares ownership of
  // the project, so the cache outlives a view that is kept longer than the caller's Server.
  v.tids = std::shared_ptr<tableIDs>(s.ProjectPtr(), &t.tids);
  // The callbacks hold their own copy of the Server, since they may run after the reference s is
  // gone.
  Server view = s;
  v.isTable = [view](std::string_view key) {
    auto defs = tableDefs(view);
    if (!defs.ok()) return false;
    for (const tableDef& d : **defs)
      if (d.Key == key) return true;
    return false;
  };
  // When the declarations themselves cannot be loaded, that error replaces the given one, as it is
  // the likelier cause of a table not being found.
  v.tableErr = [view](const base::Error& e) {
    auto defs = tableDefs(view);
    return defs.ok() ? e : defs.error();
  };
  // Three answers: true or false for a declared table, and no value when the key is unknown or the
  // declarations fail to load.
  v.declares = [view](std::string_view key, std::string_view field) {
    auto defs = tableDefs(view);
    if (!defs.ok()) return std::optional<bool>();
    for (const tableDef& d : **defs)
      if (d.Key == key) return std::optional<bool>(declaresField(d, field));
    return std::optional<bool>();
  };
  v.onWrite = [view](const base::Context& ctx, const std::string& key) { dataChanged(view, ctx, key); };
  return v;
}

base::Result<std::vector<row>> dbQuery(const Server& s, const base::Context& ctx, const std::string& key,
                                       const records::RecordQuery& query) {
  // A limit goes through the paged query, with the total skipped because only the rows are
  // returned. Limit 0 takes the list call below. Both orders follow sortedRows.
  if (query.limit != 0) {
    records::RecordQuery q = query;
    q.skip_total = true;
    PELMAR_ASSIGN(rowPage page, dbQueryPage(s, ctx, key, q));
    return std::move(page.rows);
  }
  if (!projectReady(s)) return notInitialized();
  projectDB v = cur(s);
  PELMAR_ASSIGN(std::string tid, v.lookupTableID(ctx, key));
  PELMAR_ASSIGN(std::vector<records::Record> records, v.c->ListRecords(ctx, v.projectID, tid, query));
  return sortedRows(records, query);
}

base::Status dbEachRow(const Server& s, const base::Context& ctx, const std::string& key,
                       const std::function<bool(row&)>& each) {
  if (!projectReady(s)) return notInitialized();
  projectDB v = cur(s);
  PELMAR_ASSIGN(std::string tid, v.lookupTableID(ctx, key));
  PELMAR_ASSIGN(std::vector<records::Record> records, v.c->ListRecords(ctx, v.projectID, tid, records::RecordQuery{}));
  // The order comes from each row's time alone, each row decoded and
  // dropped; the rows are decoded again one at a time as they are handed on.
  std::vector<size_t> index;
  std::vector<std::chrono::system_clock::time_point> times;
  row r;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!rowOf(viewOf(records[i]), r)) continue;  // not a row
    index.push_back(i);
    times.push_back(rowTime(r));
  }
  for (size_t k : newestFirst(times)) {
    if (!rowOf(viewOf(records[index[k]]), r)) continue;  // not reached: the same text decoded above
    // The row is passed by reference and may be changed or moved from, since the next round
    // decodes into it afresh. Stopping early counts as success.
    if (!each(r)) break;
  }
  return base::Ok();
}

base::Result<rowPage> dbQueryPage(const Server& s, const base::Context& ctx, const std::string& key,
                                  const records::RecordQuery& query) {
  if (!projectReady(s)) return notInitialized();
  return cur(s).queryPage(ctx, key, query);
}

base::Result<row> dbCreate(const Server& s, const base::Context& ctx, const std::string& key, row r) {
  // The row is the function's own copy and is moved on to create, which completes it with its id
  // and times and returns it.
  return cur(s).create(ctx, key, std::move(r));
}

base::Result<row> dbPatch(const Server& s, const base::Context& ctx, const std::string& key, const std::string& id,
                          const row& fields) {
  return cur(s).patch(ctx, key, id, fields);
}

base::Status dbDelete(const Server& s, const base::Context& ctx, const std::string& key, const std::string& id) {
  return cur(s).remove(ctx, key, id);
}

}  // namespace pelmar::server
