#include "localdb/test_backends.h"

#include <sqlite3.h>

namespace pelmar::localdb::testing {

const std::string& TempRoot() {
  static const testkit::TempDir root("pelmar-localdb");
  static const std::string path = root.str();
  return path;
}

base::Result<Opened> SQLiteBackend::Make() {
  Opened o;
  o.path = TempRoot() + "/" + Unique("workspaces/p") + "/data.db";
  PELMAR_ASSIGN(o.db, Open(o.path));
  return o;
}

std::string SQLiteBackend::InsertBehind(const Opened& o, const std::string& table, const std::string& id,
                                        const std::string& body) {
  sqlite3* db = nullptr;
  if (sqlite3_open(o.path.c_str(), &db) != SQLITE_OK) return "ERROR: open";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO records VALUES (?, ?, ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')", -1,
                     &st, nullptr);
  sqlite3_bind_text(st, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 3, body.c_str(), -1, SQLITE_TRANSIENT);
  std::string out = sqlite3_step(st) == SQLITE_DONE ? "" : std::string("ERROR: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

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

}  // namespace pelmar::localdb::testing
