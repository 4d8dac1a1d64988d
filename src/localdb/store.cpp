// The records store: opening and closing, the table cache, record writes,
// ids and times.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "localdb/internal.h"
#include "localdb/localdb.h"

namespace pelmar::localdb {

namespace {

const char* const kSQLiteTable =
    "CREATE TABLE IF NOT EXISTS records (\n\t\t"
    "tbl TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL,\n\t\t"
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL,\n\t\t"
    "PRIMARY KEY (tbl, id))";

const char* const kPgInsert =
    "INSERT INTO pelmar_records (project, tbl, id, body, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4::jsonb, $5, $6)";

const std::string& statementText(bool pg, int name) {
  static const std::string sqlite[] = {
      "SELECT id, body, created_at, updated_at FROM records WHERE tbl = ? ORDER BY id",
      "SELECT DISTINCT tbl FROM records ORDER BY tbl",
      "INSERT INTO records (tbl, id, body, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      "INSERT OR REPLACE INTO records (tbl, id, body, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      "UPDATE records SET body = ?, updated_at = ? WHERE tbl = ? AND id = ?",
      "DELETE FROM records WHERE tbl = ? AND id = ?",
  };
  static const std::string postgres[] = {
      "SELECT id, body::text, created_at, updated_at FROM pelmar_records WHERE project = $1 AND tbl = $2 "
      "ORDER BY id COLLATE \"C\"",
      "SELECT DISTINCT tbl FROM pelmar_records WHERE project = $1 ORDER BY tbl",
      kPgInsert,
      std::string(kPgInsert) +
          "\n\t\tON CONFLICT (project, tbl, id) DO UPDATE SET body = EXCLUDED.body, "
          "created_at = EXCLUDED.created_at, updated_at = EXCLUDED.updated_at",
      "UPDATE pelmar_records SET body = $2::jsonb, updated_at = $3 WHERE project = $1 AND tbl = $4 AND id = $5",
      "DELETE FROM pelmar_records WHERE project = $1 AND tbl = $2 AND id = $3",
  };
  return pg ? postgres[name] : sqlite[name];
}

// The open stores, keyed by SQLite path or by "pg\0<address>\0<project>".
std::mutex openMu;
std::map<std::string, std::shared_ptr<DB>>& openStores() {  // guarded by openMu
  static auto* m = new std::map<std::string, std::shared_ptr<DB>>;
  return *m;
}

// The id clock.
std::mutex idMu;
int64_t lastMicros = 0;  // guarded by idMu

// A non-finite number has no JSON form.
std::optional<base::Error> unwritable(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::double_: {
      double d = v.get_double();
      if (std::isfinite(d)) return std::nullopt;
      return base::Invalid(std::string("json: unsupported value: ") +
                           (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
    }
    case bj::kind::array:
      for (const auto& x : v.get_array())
        if (auto e = unwritable(x)) return e;
      return std::nullopt;
    case bj::kind::object:
      for (const auto& kv : v.get_object())
        if (auto e = unwritable(kv.value())) return e;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

base::Result<std::string> bodyText(const bj::value& value) {
  if (auto e = unwritable(value)) return *e;
  return base::json::Write(value);
}

}  // namespace

// --- rows --------------------------------------------------------------------

RowPtr makeRow(std::string id, std::string raw, std::string createdAt, std::string updatedAt) {
  auto r = std::make_shared<Row>();
  r->id = std::move(id);
  auto parsed = base::json::Parse(raw);
  if (parsed.ok() && parsed->is_object()) r->body = norm(*parsed).as_object();
  r->raw = std::move(raw);
  r->createdAt = std::move(createdAt);
  r->updatedAt = std::move(updatedAt);
  return r;
}

records::Record toRecord(const Row& r) { return records::Record{r.id, r.raw, r.createdAt, r.updatedAt}; }

namespace {
std::vector<RowPtr>::const_iterator lowerBound(const std::vector<RowPtr>& rows, std::string_view id) {
  return std::lower_bound(rows.begin(), rows.end(), id,
                          [](const RowPtr& r, std::string_view want) { return r->id < want; });
}
}  // namespace

long find(const std::vector<RowPtr>& rows, std::string_view id) {
  auto it = lowerBound(rows, id);
  if (it != rows.end() && (*it)->id == id) return it - rows.begin();
  return -1;
}

// --- ids and times -----------------------------------------------------------

std::string newID() {
  int64_t count;
  {
    std::lock_guard<std::mutex> l(idMu);
    int64_t t = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    count = t > lastMicros ? t : lastMicros + 1;
    lastMicros = count;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "r%012llx", static_cast<unsigned long long>(count));
  return buf + base::RandomHex(2);
}

std::string now() { return base::RFC3339Nano(std::chrono::system_clock::now()); }

// --- opening and closing -----------------------------------------------------

DB::DB(std::shared_ptr<Conn> db, bool pg, std::string project)
    : db_(std::move(db)), pg_(pg), project_(std::move(project)) {}

DB::~DB() = default;

base::Result<std::shared_ptr<DB>> Open(const std::string& path) {
  std::lock_guard<std::mutex> l(openMu);
  auto& stores = openStores();
  if (auto it = stores.find(path); it != stores.end()) return it->second;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) PELMAR_TRY(base::MkdirAll(dir, 0700));
  PELMAR_ASSIGN(std::shared_ptr<Conn> conn, openSQLite(path));
  if (auto st = conn->Exec(kSQLiteTable, {}); !st.ok()) {
    (void)conn->Close();  // the table statement's error is the one to report
    return st.error();
  }
  std::shared_ptr<DB> db(new DB(std::move(conn), false, ""));
  stores[path] = db;
  return db;
}

base::Result<std::shared_ptr<DB>> OpenPostgres(const std::string& address, const std::string& project) {
  std::lock_guard<std::mutex> l(openMu);
  auto& stores = openStores();
  std::string key = std::string("pg") + '\0' + address + '\0' + project;
  if (auto it = stores.find(key); it != stores.end()) return it->second;
  PELMAR_ASSIGN(std::shared_ptr<Conn> conn, openPostgresConn(address, project));
  std::shared_ptr<DB> db(new DB(std::move(conn), true, project));
  stores[key] = db;
  return db;
}

base::Status Close(const std::string& path) {
  std::lock_guard<std::mutex> l(openMu);
  auto& stores = openStores();
  auto it = stores.find(path);
  if (it == stores.end()) return base::Ok();
  std::shared_ptr<DB> db = it->second;
  stores.erase(it);
  return db->db_->Close();
}

// --- statements and the cache ------------------------------------------------

base::Status DB::exec(Stmt name, std::vector<std::string> args) {
  if (pg_) args.insert(args.begin(), project_);
  return db_->Exec(statementText(pg_, static_cast<int>(name)), args);
}

base::Result<std::vector<std::vector<std::string>>> DB::query(Stmt name, std::vector<std::string> args) {
  if (pg_) args.insert(args.begin(), project_);
  return db_->Query(statementText(pg_, static_cast<int>(name)), args);
}

base::Result<std::vector<RowPtr>*> DB::load(std::string_view table) {
  if (auto it = rows_.find(table); it != rows_.end()) return &it->second;
  PELMAR_ASSIGN(auto result, query(Stmt::kLoad, {std::string(table)}));
  std::vector<RowPtr> rows;
  rows.reserve(result.size());
  for (auto& r : result) rows.push_back(makeRow(std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(r[3])));
  auto [it, inserted] = rows_.emplace(std::string(table), std::move(rows));
  return &it->second;
}

base::Result<std::vector<RowPtr>> DB::snapshot(std::string_view table) {
  std::lock_guard<std::mutex> l(mu_);
  PELMAR_ASSIGN(std::vector<RowPtr>* rows, load(table));
  return *rows;
}

// --- record operations -------------------------------------------------------

base::Result<std::string> DB::TableID(const base::Context&, std::string_view, std::string_view key) {
  return std::string(key);
}

base::Result<std::string> DB::CreateRecord(const base::Context&, std::string_view, std::string_view table,
                                           const bj::value& value) {
  PELMAR_ASSIGN(std::string text, bodyText(value));
  std::lock_guard<std::mutex> l(mu_);
  PELMAR_ASSIGN(std::vector<RowPtr>* rows, load(table));
  std::string id = newID();
  std::string t = now();
  RowPtr row = makeRow(id, text, t, t);
  PELMAR_TRY(exec(Stmt::kInsert, {std::string(table), id, text, t, t}));
  rows->insert(lowerBound(*rows, id), std::move(row));
  return id;
}

base::Result<records::Record> DB::GetRecord(const base::Context&, std::string_view, std::string_view table,
                                           std::string_view id) {
  std::lock_guard<std::mutex> l(mu_);
  PELMAR_ASSIGN(std::vector<RowPtr>* rows, load(table));
  long i = find(*rows, id);
  if (i < 0) return records::Record{};
  return toRecord(*(*rows)[i]);
}

base::Status DB::UpdateRecord(const base::Context&, std::string_view, std::string_view table, std::string_view id,
                              const bj::value& value) {
  PELMAR_ASSIGN(std::string text, bodyText(value));
  std::lock_guard<std::mutex> l(mu_);
  PELMAR_ASSIGN(std::vector<RowPtr>* rows, load(table));
  long i = find(*rows, id);
  if (i < 0) return base::KindErrorf(base::Kind::kNotExist, "record not found: %s", id);
  std::string t = now();
  PELMAR_TRY(exec(Stmt::kUpdate, {text, t, std::string(table), std::string(id)}));
  const Row& old = *(*rows)[i];
  (*rows)[i] = makeRow(old.id, text, old.createdAt, t);
  return base::Ok();
}

base::Status DB::DeleteRecord(const base::Context&, std::string_view, std::string_view table,
                              std::string_view id) {
  std::lock_guard<std::mutex> l(mu_);
  PELMAR_ASSIGN(std::vector<RowPtr>* rows, load(table));
  PELMAR_TRY(exec(Stmt::kDelete, {std::string(table), std::string(id)}));
  if (long i = find(*rows, id); i >= 0) rows->erase(rows->begin() + i);
  return base::Ok();
}

base::Result<std::vector<records::Record>> DB::Dump(std::string_view table) {
  std::lock_guard<std::mutex> l(mu_);
  PELMAR_ASSIGN(std::vector<RowPtr>* rows, load(table));
  std::vector<records::Record> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(toRecord(*r));
  return out;
}

base::Status DB::ImportRecord(std::string_view table, std::string_view id, std::string_view body,
                              std::string_view created, std::string_view updated) {
  std::string c = created.empty() ? now() : std::string(created);
  std::string u = updated.empty() ? c : std::string(updated);
  std::lock_guard<std::mutex> l(mu_);
  auto st = exec(Stmt::kUpsert, {std::string(table), std::string(id), std::string(body), c, u});
  // Whatever the outcome, the next use reads the table again.
  if (auto it = rows_.find(table); it != rows_.end()) rows_.erase(it);
  return st;
}

base::Result<std::vector<std::string>> DB::Tables() {
  PELMAR_ASSIGN(auto result, query(Stmt::kTables, {}));
  std::vector<std::string> out;
  out.reserve(result.size());
  for (auto& r : result) out.push_back(std::move(r[0]));
  return out;
}

}  // namespace pelmar::localdb
