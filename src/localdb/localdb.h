// The records store: one project's table records, in one SQLite file of the
// project or in the shared PostgreSQL table `pelmar_records` keyed by project.
//
// Whole tables are read from the database on first use and then kept in
// memory, each record parsed once into a compact form: reads (GetRecord,
// queries, aggregation) work on that copy, writes go to the database first and
// then change the copy in place. The store takes itself to be the only writer
// of its project's records: a SQLite store holds an exclusive lock on its file
// and a PostgreSQL store a per-project advisory lock, and neither opens while
// another process holds its lock.
//
// Used by the project table view (the records-store interface `tableStore`),
// function runs, trial runs and project moves.
//
// Thread-safety: every function and method may be called from any thread.
// Writes of one store are queued and committed in order by one writer at a
// time; writes that arrive while a commit runs are committed together in the
// next transaction, and each call returns once its own commit is done.
// (PostgreSQL, when its commits do not wait for the disk: two commits at once,
// never two that write the same record.) `mu`
// guards the cached tables and is held only to look up or swap a table's list:
// reads work on an immutable version of that list and never wait for a commit.
// Stores are shared: Open and OpenPostgres hand out the same store for the same
// path, or the same address and project.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "records/records.h"

namespace pelmar::localdb {

class Conn;
class RowList;
struct pendingWrite;

// One page of a query.
struct Page {
  std::vector<records::Record> records;
  std::string next_cursor;  // empty when there is no further page
  int64_t total = 0;        // matching records, or -1 when skip_total was set
};

// A record as a statement hands it over; its texts last for that call only.
struct RecordView {
  std::string_view id, body, created_at, updated_at;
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
  base::Result<std::string> TableID(const base::Context& ctx, std::string_view project, std::string_view key);
  // Stores a new record with `value` as its body; gives the new id.
  base::Result<std::string> CreateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                         const boost::json::value& value);
  // The record, or an empty Record (empty id) when the table has no such id.
  base::Result<records::Record> GetRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                          std::string_view id);
  // Replaces a record's body whole; "record not found: <id>" for an unknown id.
  base::Status UpdateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id, const boost::json::value& value);
  // Replaces a record's body by what `change` makes of the stored record, as
  // one write: no other write of the store comes between the read and the
  // write. Gives the stored record; "record not found: <id>" for an unknown id,
  // and change's own error unchanged. `change` runs while the store writes and
  // must not call the store.
  base::Result<records::Record> ChangeRecord(
      const base::Context& ctx, std::string_view project, std::string_view table, std::string_view id,
      const std::function<base::Result<boost::json::value>(const records::Record&)>& change);
  // Removes a record; an unknown id is no error. A record that the cache
  // holds but the database no longer does gives "record not found: <id>".
  base::Status DeleteRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id);
  // One page of the records that match the query, ordered and paged by it.
  base::Result<Page> QueryRecords(const base::Context& ctx, std::string_view project, std::string_view table,
                                  const records::RecordQuery& query);
  // Every matching record in ascending id order, less the query's offset.
  base::Result<std::vector<records::Record>> ListRecords(const base::Context& ctx, std::string_view project,
                                                         std::string_view table, const records::RecordQuery& query);
  // Groups and metrics over the matching records of a table.
  base::Result<Aggregation> AggregateRecords(const base::Context& ctx, std::string_view project, std::string_view table,
                                             const boost::json::object& request);

  // The due query of schedules that run on rows: up to query.limit records
  // (1 to 1000; 1000 when outside) whose body member `field` holds a number
  // or a text other than the empty one (the others hold no time), ordered by
  // it as QueryRecords orders "body.<field> asc" (numbers by value first,
  // then texts in byte order, equal values by id), among those that match
  // query.where and query.filter; no total (-1),
  // order_by, offset and cursor are not read. The database finds them over
  // an index of the field, made at the first call for that field and kept
  // current by the database from then on; the cached tables are neither read
  // nor loaded. `field` is a top-level member name: one that IndexableField
  // refuses is refused (Invalid) before any statement is made.
  base::Result<Page> EarliestRecords(std::string_view table, std::string_view field, const records::RecordQuery& query);
  // EarliestRecords, handing each record to `each` in order as the database
  // gives it (nothing copied) until the answer is full or `each` gives
  // false. An error may come after some records were handed over.
  base::Status EarliestEach(std::string_view table, std::string_view field, const records::RecordQuery& query,
                            const std::function<bool(const RecordView&)>& each);

  // For project moves, exports and replacements:
  // the table keys that hold records, in byte order (read from the database).
  base::Result<std::vector<std::string>> Tables();
  // Every record of a table, ascending id.
  base::Result<std::vector<records::Record>> Dump(std::string_view table);
  // Writes one record as given (replacing one of that id), `body` being JSON
  // text; empty times default to now and to the creation time. The cached
  // table takes the record in place. PostgreSQL refuses (Invalid) a table
  // key, id, body or time that holds a NUL byte.
  base::Status ImportRecord(std::string_view table, std::string_view id, std::string_view body,
                            std::string_view created, std::string_view updated);
  // ImportRecord for each record (id, body, times), in order: of records with
  // the same id the last one stays. A SQLite store writes them all in one
  // transaction (all or none). PostgreSQL refuses them all when one holds a
  // NUL byte, and otherwise writes them in parts of up to 10,000 records
  // (and 32 MiB) in order, each part in one transaction (all or none of
  // it), stopping at the first part that fails, whose error it gives; the
  // parts before stay written.
  base::Status ImportRecords(std::string_view table, const std::vector<records::Record>& records);
  // Imports every record of `from`'s table fromTable into this store's
  // table (ImportRecords of what from.Dump gives) and gives those records.
  // A SQLite store takes the rows `from` has parsed as they are, without
  // reading their bodies again.
  base::Result<std::vector<records::Record>> CopyTable(DB& from, std::string_view fromTable, std::string_view table);

 private:
  friend base::Result<std::shared_ptr<DB>> Open(const std::string& path);
  friend base::Result<std::shared_ptr<DB>> OpenPostgres(const std::string& address, const std::string& project);
  friend base::Status Close(const std::string& path);
  friend struct pendingWrite;
  friend struct writeQueue;
  enum class Stmt { kLoad, kTables, kInsert, kUpsert, kUpdate, kDelete };

  DB(std::shared_ptr<Conn> db, bool pg, std::string project, uint64_t epoch);
  base::Result<std::vector<std::vector<std::string>>> query(Stmt name, std::vector<std::string> args);
  // A statement's parameters: PostgreSQL's start with the project.
  std::vector<std::string> bound(std::vector<std::string> args) const;
  const std::string& text(Stmt name) const;
  // PostgreSQL: the insert of `rows` records in one statement.
  const std::string& insertMany(size_t rows);
  // PostgreSQL: the upsert of `rows` imported records of one table in one
  // statement (the project and the table bound once, then four parameters
  // a record).
  const std::string& upsertMany(size_t rows);
  // PostgreSQL's ImportRecords: commits one part of them (see there).
  base::Status importPart(std::string_view table, const records::Record* first, size_t n);
  // The table's cached list, read from the database when absent. Caller holds mu_.
  base::Result<std::shared_ptr<const RowList>> load(std::string_view table);
  // The current version of a table's cached list, loaded when absent.
  base::Result<std::shared_ptr<const RowList>> snapshot(std::string_view table);
  // Queues a write and returns once it is committed (or failed).
  void write(pendingWrite& w);
  // PostgreSQL's write of a queued write: up to maxFlights_ commits on the
  // server at once, each led by one of the queued writers (see store.cpp).
  // Caller holds writeMu_ (in `l`).
  void writeFlights(pendingWrite& w, std::unique_lock<std::mutex>& l);
  // Runs commits of queued writes as one of the leaders; returns when none
  // is left that this leader may take. Caller holds writeMu_ (in `l`).
  void leadFlights(pendingWrite& w, std::unique_lock<std::mutex>& l);
  // Whether a queued write names a record of the other leader's commit in
  // flight. Caller holds writeMu_.
  bool heldBack(const pendingWrite& w, int slot) const;
  // The committing writer's steps (one writer at a time). A commit being built:
  struct batch;
  // Takes the write lock and drops the cache when the lock had to be taken
  // again; false (every write failed) when it cannot be taken.
  // Gives the epoch the batch was begun under in `epoch`.
  bool begin(const std::vector<pendingWrite*>& writes, uint64_t* epoch = nullptr);
  // Adds a write to the batch: its statement and its effect on the cache, or
  // its error. Inside an open transaction, false for a write that would need
  // the connection or would run the caller's code (it is left for the next
  // commit).
  bool prepare(batch& b, pendingWrite& w, bool inTransaction);
  void endMany(batch& b);
  // After a failed transaction: each write of the batch on its own.
  void retryAlone(const batch& b, const base::Error& err);
  // After a transaction whose answer was lost: whether the database kept it,
  // as its records show; nullopt when none tells, an error when they cannot
  // be read.
  base::Result<std::optional<bool>> keptAfterAll(const batch& b);
  // The cache takes the writes of a committed batch.
  void apply(const batch& b, const std::vector<int64_t>& changed);
  // Commits a batch of queued writes in one transaction, waiting for the
  // database server's answer awake for up to `awake`. `again`: the writes
  // were tried before, and a lone one whose answer is lost again is not tried
  // once more.
  void commit(const std::vector<pendingWrite*>& writes, bool again = false, std::chrono::nanoseconds awake = {});
  // Commits the queued writes `first`, running each statement at once, and
  // takes in the writers that queue meanwhile while more are expected
  // (`expect` queued in all, or any still making a row), until `until`.
  // Gives how many of the queue's first writers it committed or failed.
  size_t commitGathering(const std::vector<pendingWrite*>& first, size_t expect,
                         std::chrono::steady_clock::time_point until);
  // Whether more writers are about to queue: some still make their rows, or
  // fewer than `expect` are queued.
  bool moreComing(size_t expect) const {
    return preparing_.load(std::memory_order_acquire) > 0 || queued_.load(std::memory_order_acquire) < expect;
  }

  const std::shared_ptr<Conn> db_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const RowList>, std::less<>> rows_;  // guarded by mu_
  uint64_t epoch_;  // guarded by mu_: the lock epoch the cached tables belong to
  std::mutex writeMu_;
  std::deque<pendingWrite*> writers_;  // guarded by writeMu_, in arrival order
  bool committing_ = false;            // guarded by writeMu_: a writer is committing the queue
  // Guarded by writeMu_: the writers queued or told of the last commit when
  // its writer returned (SQLite), likely to be queued again until toldUntil_.
  size_t told_ = 0;
  std::chrono::steady_clock::time_point toldUntil_;
  std::atomic<int> preparing_{0};       // writers making their rows, not yet queued
  std::atomic<size_t> queued_{0};       // the size of writers_, for reading without writeMu_
  std::atomic<int64_t> commitNs_{0};    // a running mean of the commits' times
  std::atomic<int64_t> commitEnds_{0};  // when the running commit usually ends (steady clock)
  std::mutex insertManyMu_;
  std::map<size_t, std::string> insertMany_;  // guarded by insertManyMu_; entries are never changed
  std::map<size_t, std::string> upsertMany_;  // guarded by insertManyMu_; entries are never changed
  std::mutex indexMu_;
  std::set<std::string, std::less<>> indexed_;  // guarded by indexMu_: fields whose index was made (or tried)
  // PostgreSQL: the leaders running commits now, and the writes of each
  // one's commit in flight (taken out of writers_), by leader slot.
  static constexpr int kFlights = 2;
  int maxFlights_ = 1;                                        // guarded by writeMu_: 1 or kFlights
  int leaders_ = 0;                                           // guarded by writeMu_
  const std::vector<pendingWrite*>* flights_[kFlights] = {};  // guarded by writeMu_
  size_t inFlight_ = 0;                                       // guarded by writeMu_: writes in flights_
  bool holdBatches_ = false;                                  // guarded by writeMu_ (tests)
  std::condition_variable holdCv_;
  std::function<void()> awakeWaitEnded_;  // set under writeMu_ (tests)
  std::atomic<uint64_t> commits_{0};      // transactions committed
  const bool pg_;
  const std::string project_;  // empty for SQLite
};

// Whether a body member's name may name the index and the statements of
// EarliestRecords: not empty, at most 200 bytes, valid UTF-8, not a name of
// the record's own (id, created_at, updated_at), no space at either end, and
// without a quote, a backslash, a point, a bracket or a control character (a
// name the statements could not quote as a plain member name).
bool IndexableField(std::string_view field);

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
base::Status WaitPostgres(const base::Context& ctx, std::string_view address, std::chrono::nanoseconds limit,
                          std::function<void(const base::Error&)> onRetry = nullptr);

// Closes the SQLite store of a path and forgets it; stores handed out earlier
// fail from then on. Gives the database's error from closing, if any.
base::Status Close(const std::string& path);

// The time limit of every PostgreSQL statement of the stores (30 s unless
// changed). A statement that runs longer (a lock held elsewhere, a server that
// stopped answering) fails with an error instead of holding its store. Applies
// to statements started after the call.
void SetStatementLimit(std::chrono::milliseconds limit);

// The most connections the PostgreSQL pool of an address keeps open at once,
// shared by every project of the process (10 unless changed; at least 1).
// Besides the pool, each address has one session that holds the advisory
// locks of all of the process's projects. Applies to connections made after
// the call; statements wait for a free connection within their time limit.
void SetPoolSize(int size);

}  // namespace pelmar::localdb
