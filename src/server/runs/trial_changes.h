// The table changes of trial runs: the change record (`devChange`), the
// change file of a committed run, and the two records stores a trial run
// puts under its table view: `scratchStore` (rolled back: scratch copies of
// the tables touched) and `undoStore` (committed: the real store, every
// write logged).
//
// Package-internal. Both stores may be called from the run's concurrent
// ctx.db calls: scratchStore holds `mu` across a whole table copy, undoStore
// appends to its log under `mu`; the finishers read them after the run.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "localdb/localdb.h"
#include "records/records.h"
#include "server/project/tables.h"

namespace pelmar::server::runs {

// One table change. Bodies are JSON texts; empty members are left out of
// the JSON form.
struct devChange {
  std::string table;  // the table's id in the store (the table key)
  std::string op;     // "insert", "update" or "delete"
  std::string id;
  std::string before;                  // the body before
  std::string after;                   // the body after
  std::string created_at, updated_at;  // the record's times before the change
  bool undone = false;                 // reverted by an undo (left out while false)

  boost::json::value value() const;
  static base::Result<devChange> From(const boost::json::value& v);
};

// The change file of a committed run.
struct devRunLog {
  std::string id, fn, user, at;
  std::vector<devChange> changes;
  bool undone = false;
};

// Writes the file through a temporary file and a rename, mode 0600, its
// folder created with mode 0700.
base::Status writeDevRunLog(const std::string& path, const devRunLog& log);
// Decodes a change file's text; the error carries the decoder's text.
base::Result<devRunLog> decodeDevRunLog(const std::string& text);

// Rolled back: every operation but TableID first copies its table from the
// base store into the scratch store (at the first touch of that table), then
// works on the copy. Tables are keyed by table key in the scratch store.
class scratchStore : public tableStoreWrapper {
 public:
  // baseDB, when given, is the local store behind base: tables are copied
  // from it directly.
  scratchStore(std::shared_ptr<tableStore> base, std::string pid, std::shared_ptr<localdb::DB> db,
               std::shared_ptr<localdb::DB> baseDB = nullptr)
      : tableStoreWrapper(localStore(db)),
        base_(std::move(base)),
        pid_(std::move(pid)),
        db_(std::move(db)),
        baseDB_(std::move(baseDB)) {}
  scratchStore(const scratchStore&) = delete;
  scratchStore& operator=(const scratchStore&) = delete;

  // Asks the base store (so that an unreachable store fails here too) and
  // answers the key.
  base::Result<std::string> TableID(const base::Context& ctx, std::string_view project, std::string_view key) override;

  // Copies the table into the scratch store unless it was copied before.
  base::Status ensure(const base::Context& ctx, std::string_view table);
  // What the run changed, table by table in name order: updates and inserts
  // in id order, then deletes. No times.
  std::vector<devChange> changes(const base::Context& ctx);

 protected:
  base::Status before(const base::Context& ctx, std::string_view table) override { return ensure(ctx, table); }

 private:
  const std::shared_ptr<tableStore> base_;
  const std::string pid_;
  const std::shared_ptr<localdb::DB> db_;
  const std::shared_ptr<localdb::DB> baseDB_;  // may be null
  std::mutex mu_;
  // Guarded by mu_: per table key, its records as the run first found them,
  // in ascending id order.
  std::map<std::string, std::vector<records::Record>, std::less<>> orig_;
};

// Committed: the real store; creates, updates, changes and deletes are
// logged once they succeed, reads pass straight through.
class undoStore : public tableStoreWrapper {
 public:
  explicit undoStore(std::shared_ptr<tableStore> base) : tableStoreWrapper(std::move(base)) {}
  undoStore(const undoStore&) = delete;
  undoStore& operator=(const undoStore&) = delete;

  base::Result<std::string> CreateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                         const boost::json::value& body) override;
  base::Status DeleteRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id) override;
  base::Status UpdateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id, const boost::json::value& body) override;
  base::Result<records::Record> ChangeRecord(
      const base::Context& ctx, std::string_view project, std::string_view table, std::string_view id,
      const std::function<base::Result<boost::json::value>(const records::Record&)>& change) override;

  void add(devChange c);
  // The log, in the order the writes happened.
  std::vector<devChange> changes() const;

 private:
  mutable std::mutex mu_;
  std::vector<devChange> log_;  // guarded by mu_
};

}  // namespace pelmar::server::runs
