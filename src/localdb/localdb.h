// The records store: one project's table records, in one SQLite file of the
// project or in the shared PostgreSQL table `pelmar_records` keyed by project.
//
// Whole tables are read from the database on first use and then kept in
// memory: reads (GetRecord, queries, aggregation) work on that copy, writes go
// to the database first and then to the copy. The store takes itself to be the
// only writer of its project's records; a PostgreSQL store therefore holds a
// per-project advisory lock for its whole life and refuses to open while
// another process holds it.
//
// Used by the project table view (the records-store interface `tableStore`),
// function runs, trial runs and project moves.
//
// Thread-safety: every function and method may be called from any thread. A
// store's `mu` serialises its writes together with their database statements;
// queries and aggregation hold it only while they copy a table's cached list.
// Stores are shared: Open and OpenPostgres hand out the same store for the same
// path, or the same address and project.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "records/records.h"

namespace pelmar::localdb {

struct Row;
class Conn;
using RowPtr = std::shared_ptr<const Row>;

// One page of a query.
struct Page {
  std::vector<records::Record> records;
  std::string next_cursor;  // empty when there is no further page
  int64_t total = 0;        // matching records, or -1 when skip_total was set
};

// The answer of an aggregation.
struct Aggregation {
  std::vector<boost::json::object> rows;
  bool truncated = false;  // true when the rows were cut to the limit
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The methods of `tableStore` take a context, a project id and a table key
  // first. The store is bound to one project and ignores the project id; it
  // does not observe the context (PostgreSQL statements have a time limit of
  // their own, see SetStatementLimit).

  // The key itself; never fails.
  base::Result<std::string> TableID(const base::Context& ctx, std::string_view project,
                                    std::string_view key);
  // Stores a new record with `value` as its body; gives the new id.
  base::Result<std::string> CreateRecord(const base::Context& ctx, std::string_view project,
                                         std::string_view table, const boost::json::value& value);
  // The record, or an empty Record (empty id) when the table has no such id.
  base::Result<records::Record> GetRecord(const base::Context& ctx, std::string_view project,
                                         std::string_view table, std::string_view id);
  // Replaces a record's body whole; "record not found: <id>" for an unknown id.
  base::Status UpdateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id, const boost::json::value& value);
  // Removes a record; an unknown id is no error.
  base::Status DeleteRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id);
  // One page of the records that match the query, ordered and paged by it.
  base::Result<Page> QueryRecords(const base::Context& ctx, std::string_view project,
                                  std::string_view table, const records::RecordQuery& query);
  // Every matching record in ascending id order, less the query's offset.
  base::Result<std::vector<records::Record>> ListRecords(const base::Context& ctx, std::string_view project,
                                                        std::string_view table,
                                                        const records::RecordQuery& query);
  // Groups and metrics over the matching records of a table.
  base::Result<Aggregation> AggregateRecords(const base::Context& ctx, std::string_view project,
                                             std::string_view table, const boost::json::object& request);

  // For project moves, exports and replacements:
  // the table keys that hold records, in byte order (read from the database).
  base::Result<std::vector<std::string>> Tables();
  // Every record of a table, ascending id.
  base::Result<std::vector<records::Record>> Dump(std::string_view table);
  // Writes one record as given (replacing one of that id), `body` being JSON
  // text; empty times default to now and to the creation time.
  base::Status ImportRecord(std::string_view table, std::string_view id, std::string_view body,
                            std::string_view created, std::string_view updated);

 private:
  friend base::Result<std::shared_ptr<DB>> Open(const std::string& path);
  friend base::Result<std::shared_ptr<DB>> OpenPostgres(const std::string& address,
                                                        const std::string& project);
  friend base::Status Close(const std::string& path);
  enum class Stmt { kLoad, kTables, kInsert, kUpsert, kUpdate, kDelete };

  DB(std::shared_ptr<Conn> db, bool pg, std::string project);
  base::Status exec(Stmt name, std::vector<std::string> args);
  base::Result<std::vector<std::vector<std::string>>> query(Stmt name, std::vector<std::string> args);
  // The table's cached list, read from the database when absent. Caller holds mu_.
  base::Result<std::vector<RowPtr>*> load(std::string_view table);
  // A copy of a table's cached list, taken under mu_.
  base::Result<std::vector<RowPtr>> snapshot(std::string_view table);

  const std::shared_ptr<Conn> db_;
  std::mutex mu_;
  std::map<std::string, std::vector<RowPtr>, std::less<>> rows_;  // guarded by mu_
  const bool pg_;
  const std::string project_;  // empty for SQLite
};

// The store of a SQLite file (created with its folders when absent).
base::Result<std::shared_ptr<DB>> Open(const std::string& path);

// The PostgreSQL store of a project. Creates the shared table once per address
// and process (within 15 s; "连不上 Postgres 或建表失败：..." when that fails) and
// takes the project's advisory lock; refused while another process's store of
// the same project holds it.
base::Result<std::shared_ptr<DB>> OpenPostgres(const std::string& address, const std::string& project);

// Waits until PostgreSQL at `address` answers, retrying with pauses of 1, 2, 4,
// 8, 10, 10 ... s and calling onRetry (when given) with each failure. Fails with
// "等了 <limit> 还连不上 Postgres：<last failure>" once `limit` has passed, or
// earlier when ctx ends.
base::Status WaitPostgres(const base::Context& ctx, std::string_view address,
                          std::chrono::nanoseconds limit,
                          std::function<void(const base::Error&)> onRetry = nullptr);

// Closes the SQLite store of a path and forgets it; stores handed out earlier
// fail from then on. Gives the database's error from closing, if any.
base::Status Close(const std::string& path);

// The time limit of every PostgreSQL statement of the stores (30 s unless
// changed). A statement that runs longer (a lock held elsewhere, a server that
// stopped answering) fails with an error instead of holding its store. Applies
// to statements started after the call.
void SetStatementLimit(std::chrono::milliseconds limit);

}  // namespace pelmar::localdb
