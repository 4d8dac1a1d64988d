/*
 * Opens the stores the tests run on and gives them a second way into the same data: the Behind
 * functions use connections of their own to write a row, read rows, install a refusing trigger or
 * hold a write lock. Opened ties the two sides together, by file path for SQLite and by project
 * name for PostgreSQL, where projects share one table. Make must therefore come first, since the
 * other calls find their data through what it filled in.
 */
#include "localdb/test_backends.h"

#include <libpq-fe.h>
#include <sqlite3.h>

namespace pelmar::localdb::testing {

// Both statics are built on the first call and last until the process exits, so the returned
// reference stays good. root must come before path, which is made from it.
const std::string& TempRoot() {
  static const testkit::TempDir root("pelmar-localdb");
  static const std::string path = root.str();
  return path;
}

// The unique folder gives each store its own file, so cases cannot see each other's rows.
base::Result<Opened> SQLiteBackend::Make() {
  Opened o;
  o.path = TempRoot() + "/" + Unique("workspaces/p") + "/data.db";
  PELMAR_ASSIGN(o.db, Open(o.path));
  return o;
}

// The store is not told of this write: a table it has already cached goes on without the row.
std::string SQLiteBackend::InsertBehind(const Opened& o, const std::string& table, const std::string& id,
                                        const std::string& body) {
  sqlite3* db = nullptr;
  if (sqlite3_open(o.path.c_str(), &db) != SQLITE_OK) return "ERROR: open";
  sqlite3_stmt* st = nullptr;
  // No columns are named, so the values follow the table's own order: table, id, body, then the
  // two times.
  sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?, ?, ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')", -1,
                     &st, nullptr);
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, body.c_str(), -1, SQLITE_TRANSIENT);
  // The error text belongs to the connection, so it is copied before the statement and the
  // connection are closed.
  std::string out = sqlite3_step(st) == SQLITE_DONE ? "" : std::string("ERROR: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

Stored SQLiteBackend::ReadBehind(const Opened& o, const std::string& table) {
  Stored out;
  sqlite3* db = nullptr;
  if (sqlite3_open(o.path.c_str(), &db) != SQLITE_OK) return {{"ERROR", "open"}};
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT id, body FROM records WHERE tbl = ? ORDER BY id", -1, &st, nullptr);
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  // SQLite's text pointers last only until the next step; emplace_back copies them into strings
  // first.
  while (sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The triggers are part of the database file, so they act on the store's connection too. marker is
// pasted into the SQL and must hold no single quote. The trigger names are fixed, so call this
// once per file.
std::string SQLiteBackend::RefuseBehind(const Opened& o, const std::string& marker) {
  sqlite3* db = nullptr;
  if (sqlite3_open(o.path.c_str(), &db) != SQLITE_OK) return "ERROR: open";
  std::string out;
  // A SQLite trigger answers to one kind of event, hence refuse_INSERT and refuse_UPDATE.
  for (const char* when : {"INSERT", "UPDATE"}) {
    std::string sql = std::string("CREATE TRIGGER refuse_") + when + " BEFORE " + when +
                      " ON records WHEN instr(NEW.body, '" + marker +
                      "') > 0 BEGIN SELECT RAISE(ABORT, 'refused'); END";
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) out = std::string("ERROR: ") + msg;
    sqlite3_free(msg);
  }
  sqlite3_close(db);
  return out;
}

namespace {

// Takes over a connection that is already inside a write transaction. Release clears db_, so a
// second call, such as the destructor's, does nothing.
class SQLiteLock final : public WriteLock {
 public:
  explicit SQLiteLock(sqlite3* db) : db_(db) {}
  ~SQLiteLock() override { (void)Release(); }
  std::string Release() override {
    if (!db_) return "";
    std::string out;
    char* msg = nullptr;
    if (sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, &msg) != SQLITE_OK) out = std::string("ERROR: ") + msg;
    sqlite3_free(msg);
    sqlite3_close(db_);
    db_ = nullptr;
    return out;
  }

 private:
  sqlite3* db_;
};

class PostgresLock final : public WriteLock {
 public:
  PostgresLock() : s_(std::make_unique<PgSession>(PgAddress())) {}
  ~PostgresLock() override { (void)Release(); }
  // Apart from the constructor so that a failure can be reported. BEGIN comes first because a
  // table lock lasts only as long as its transaction. The lock covers the whole shared table, so
  // writes of other projects wait too.
  std::string Take() {
    if (!s_->ok()) return "ERROR: connect";
    std::string out = s_->Exec("BEGIN");
    // SHARE mode lets readers in and keeps every insert, update and delete out.
    if (out.empty()) out = s_->Exec("LOCK TABLE pelmar_records IN SHARE MODE");
    return out;
  }
  std::string Release() override {
    if (!s_) return "";
    std::string out = s_->Exec("ROLLBACK");
    s_.reset();
    return out;
  }

 private:
  std::unique_ptr<PgSession> s_;
};

}  // namespace

// IMMEDIATE takes the write lock at once; a plain BEGIN would take none until the first write.
std::unique_ptr<WriteLock> SQLiteBackend::LockBehind(const Opened& o) {
  sqlite3* db = nullptr;
  if (sqlite3_open(o.path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return std::make_unique<SQLiteLock>(db);
}

// When Take fails, dropping the lock object rolls back and ends its session.
std::unique_ptr<WriteLock> PostgresBackend::LockBehind(const Opened&) {
  auto l = std::make_unique<PostgresLock>();
  if (!l->Take().empty()) return nullptr;
  return l;
}

// The unique project name keeps this store's rows apart in the shared table.
base::Result<Opened> PostgresBackend::Make() {
  Opened o;
  o.project = Unique("project");
  PELMAR_ASSIGN(o.db, OpenPostgres(testkit::PgAddress(), o.project));
  return o;
}

std::string PostgresBackend::InsertBehind(const Opened& o, const std::string& table, const std::string& id,
                                          const std::string& body) {
  testkit::PgSession s(testkit::PgAddress());
  return s.Exec(
      "INSERT INTO pelmar_records VALUES ($1, $2, $3, $4::jsonb, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
      {o.project, table, id, body});
}

// The body is jsonb printed as text, so spacing and key order can differ from what was written:
// compare parsed values. COLLATE "C" sorts by bytes whatever the database's locale, as std::string
// compares.
Stored PostgresBackend::ReadBehind(const Opened& o, const std::string& table) {
  Stored out;
  const char* keys[] = {"dbname", nullptr};
  const char* addr[] = {PgAddress().c_str(), nullptr};
  // The last argument, 1, lets the dbname value be a whole connection string. If connecting fails,
  // the query has no good result and the ERROR row is returned.
  PGconn* c = PQconnectdbParams(keys, addr, 1);
  const char* vals[] = {o.project.c_str(), table.c_str()};
  PGresult* r = PQexecParams(c,
                             "SELECT id, body::text FROM pelmar_records WHERE project = $1 AND tbl = $2 "
                             "ORDER BY id COLLATE \"C\"",
                             2, nullptr, vals, nullptr, nullptr, 0);
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0), PQgetvalue(r, i, 1));
  else
    out.emplace_back("ERROR", PQresultErrorMessage(r));
  PQclear(r);
  PQfinish(c);
  return out;
}

std::string PostgresBackend::RefuseBehind(const Opened& o, const std::string& marker) {
  PgSession s(PgAddress());
  // Only this project's bodies holding the marker: the table is shared.
  std::string fn = "refuse_" + std::to_string(std::hash<std::string>{}(o.project + marker) % 1000000000);
  // RETURN NEW lets the other rows through; a null return would silently drop them. The marker is
  // sought in the printed jsonb, so it must appear there in the same form.
  std::string out = s.Exec("CREATE FUNCTION " + fn + "() RETURNS trigger AS $$ BEGIN IF NEW.project = '" + o.project +
                           "' AND position('" + marker +
                           "' in NEW.body::text) > 0 THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ "
                           "LANGUAGE plpgsql");
  if (!out.empty()) return out;
  return s.Exec("CREATE TRIGGER " + fn + " BEFORE INSERT OR UPDATE ON pelmar_records FOR EACH ROW EXECUTE FUNCTION " +
                fn + "()");
}

}  // namespace pelmar::localdb::testing
