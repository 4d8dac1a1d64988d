// The SQLite connection of a records file: one connection, statements run one
// at a time under connMu.
#include <sqlite3.h>

#include <mutex>

#include "localdb/internal.h"

namespace pelmar::localdb {

namespace {

base::Error closedError() { return base::IOError("sql: database is closed"); }

class SQLiteConn final : public Conn {
 public:
  explicit SQLiteConn(sqlite3* db) : db_(db) {}
  ~SQLiteConn() override {
    if (db_) sqlite3_close_v2(db_);
  }
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  base::Status Exec(const std::string& sql, const std::vector<std::string>& args) override {
    std::lock_guard<std::mutex> l(connMu_);
    return run(sql, args, nullptr);
  }

  base::Result<std::vector<std::vector<std::string>>> Query(const std::string& sql,
                                                            const std::vector<std::string>& args) override {
    std::lock_guard<std::mutex> l(connMu_);
    std::vector<std::vector<std::string>> rows;
    PELMAR_TRY(run(sql, args, &rows));
    return rows;
  }

  base::Status Close() override {
    std::lock_guard<std::mutex> l(connMu_);
    if (!db_) return base::Ok();
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      base::Error err = base::IOError(sqlite3_errmsg(db_));
      sqlite3_close_v2(db_);  // closes once the last statement is gone
      db_ = nullptr;
      return err;
    }
    db_ = nullptr;
    return base::Ok();
  }

 private:
  // Runs one statement with bound text arguments; collects result rows when
  // `rows` is given. Caller holds connMu_.
  base::Status run(const std::string& sql, const std::vector<std::string>& args,
                   std::vector<std::vector<std::string>>* rows) {
    if (!db_) return closedError();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      base::Error err = base::IOError(sqlite3_errmsg(db_));
      sqlite3_finalize(stmt);
      return err;
    }
    for (size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                        SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (!rows) continue;
      int n = sqlite3_column_count(stmt);
      std::vector<std::string> row(n);
      for (int c = 0; c < n; ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        if (text) row[c].assign(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, c));
      }
      rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) {
      base::Error err = base::IOError(sqlite3_errmsg(db_));
      sqlite3_finalize(stmt);
      if (rows) rows->clear();
      return err;
    }
    sqlite3_finalize(stmt);
    return base::Ok();
  }

  std::mutex connMu_;
  sqlite3* db_;  // guarded by connMu_; null once closed
};

}  // namespace

base::Result<std::shared_ptr<Conn>> openSQLite(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = base::IOError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_busy_timeout(db, 5000);
  const char* settings = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";
  char* msg = nullptr;
  if (sqlite3_exec(db, settings, nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error err = base::IOError(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    sqlite3_close_v2(db);
    return err;
  }
  return std::shared_ptr<Conn>(std::make_shared<SQLiteConn>(db));
}

}  // namespace pelmar::localdb
