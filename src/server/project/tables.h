// The open project's records: every read and write of a project's table rows
// goes through a `projectDB`, which binds a records store (`tableStore`) to
// one project, turns table keys into table ids, turns records into flat rows,
// stamps creation and update times and reports each write to the project's
// data-change notice. Also the declarations of the open project
// (`tableDefs`), the function-run table access (`localDB`) and the opening of
// the project's records store at attach. Used by the data API, the table
// tools, function runs, trial runs, chat references and local-file
// references.
//
// Thread safety: views are cheap values built anew for each use (`cur`);
// any number of them may be used at once from any thread. The project's
// `dataMu` serialises only the opening of its store and is taken only in
// this package (other packages reach the store through `localData`);
// `tableIDs::mu` the table-id lookups; store operations take the store's own
// lock, and `onWrite` takes the data-change lock after the store call has
// returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "cond/cond.h"
#include "localdb/localdb.h"
#include "records/records.h"
#include "server/family.h"
#include "server/project/table_decls.h"

namespace pelmar::server {

// An error that keeps its Chinese and English texts and picks one when shown
// (for errors that are cached and shown later). A %w argument is kept as the
// cause and gives the error its kind.
template <typename... A>
base::Error pairErrorf(base::Kind kind, std::string_view zh, std::string_view en, const A&... args) {
  std::vector<base::Arg> list{base::Arg(args)...};
  const base::Error* cause = base::WrappedArg(en, list);
  base::Text text = base::Text::Pair(base::FormatArgs(zh, list), base::FormatArgs(en, list));
  if (cause) return base::Error(cause->kind(), std::move(text), *cause);
  return base::Error(kind, std::move(text));
}

// A table row: the record body's members plus id, created_at and updated_at.
using row = boost::json::object;

// The records-store interface. Every operation takes a request context, the
// project id and a table id (a table key for TableID) first.
class tableStore {
 public:
  virtual ~tableStore() = default;
  virtual base::Result<localdb::Aggregation> AggregateRecords(const base::Context& ctx, std::string_view project,
                                                              std::string_view table,
                                                              const boost::json::object& spec) = 0;
  virtual base::Result<std::string> CreateRecord(const base::Context& ctx, std::string_view project,
                                                 std::string_view table, const boost::json::value& body) = 0;
  virtual base::Status DeleteRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                    std::string_view id) = 0;
  virtual base::Result<records::Record> GetRecord(const base::Context& ctx, std::string_view project,
                                                  std::string_view table, std::string_view id) = 0;
  virtual base::Result<std::vector<records::Record>> ListRecords(const base::Context& ctx, std::string_view project,
                                                                 std::string_view table,
                                                                 const records::RecordQuery& query) = 0;
  virtual base::Result<localdb::Page> QueryRecords(const base::Context& ctx, std::string_view project,
                                                   std::string_view table, const records::RecordQuery& query) = 0;
  virtual base::Result<std::string> TableID(const base::Context& ctx, std::string_view project,
                                            std::string_view key) = 0;
  virtual base::Status UpdateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                    std::string_view id, const boost::json::value& body) = 0;
  // Replaces a record's body by what `change` makes of the stored one, with
  // no other write of the store in between; gives the stored record.
  virtual base::Result<records::Record> ChangeRecord(
      const base::Context& ctx, std::string_view project, std::string_view table, std::string_view id,
      const std::function<base::Result<boost::json::value>(const records::Record&)>& change) = 0;
  // The due query of row schedules: up to query.limit records among those
  // matching its where and filter, ordered by the body member `field`
  // ascending as QueryRecords orders "body.<field> asc", without a total.
  // This one is QueryRecords; the local records store gives only the records
  // whose member is a number or a text other than the empty one (the others
  // hold no time), found in the database over an index of the member
  // (localdb EarliestEach). Each record goes to `each` as it is read, until
  // it gives false; an error may come after some records went.
  virtual base::Status EarliestEach(const base::Context& ctx, std::string_view project, std::string_view table,
                                    std::string_view field, const records::RecordQuery& query,
                                    const std::function<bool(const localdb::RecordView&)>& each);
};

// A records store that hands every operation to another one, so that a store
// that changes some operations derives from it and states only those (as
// LevelDB's EnvWrapper does for Env). Safe for concurrent use as far as the
// store it wraps is.
class tableStoreWrapper : public tableStore {
 public:
  explicit tableStoreWrapper(std::shared_ptr<tableStore> target) : target_(std::move(target)) {}

  base::Result<localdb::Aggregation> AggregateRecords(const base::Context& ctx, std::string_view project,
                                                      std::string_view table, const boost::json::object& spec) override;
  base::Result<std::string> CreateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                         const boost::json::value& body) override;
  base::Status DeleteRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id) override;
  base::Result<records::Record> GetRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                                          std::string_view id) override;
  base::Result<std::vector<records::Record>> ListRecords(const base::Context& ctx, std::string_view project,
                                                         std::string_view table,
                                                         const records::RecordQuery& query) override;
  base::Result<localdb::Page> QueryRecords(const base::Context& ctx, std::string_view project, std::string_view table,
                                           const records::RecordQuery& query) override;
  base::Result<std::string> TableID(const base::Context& ctx, std::string_view project, std::string_view key) override;
  base::Status UpdateRecord(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view id, const boost::json::value& body) override;
  base::Result<records::Record> ChangeRecord(
      const base::Context& ctx, std::string_view project, std::string_view table, std::string_view id,
      const std::function<base::Result<boost::json::value>(const records::Record&)>& change) override;
  base::Status EarliestEach(const base::Context& ctx, std::string_view project, std::string_view table,
                            std::string_view field, const records::RecordQuery& query,
                            const std::function<bool(const localdb::RecordView&)>& each) override;

 protected:
  // Runs before every operation on a table (all but TableID), which fails
  // with its error; nothing by default.
  virtual base::Status before(const base::Context& ctx, std::string_view table);
  // The store the operations go to.
  tableStore& target() const { return *target_; }

 private:
  const std::shared_ptr<tableStore> target_;
};

// A store whose every operation fails with err (empty results).
std::shared_ptr<tableStore> errStore(base::Error err);
// The local records store behind the interface.
std::shared_ptr<tableStore> localStore(std::shared_ptr<localdb::DB> db);

// One page of rows: what a table query gives.
struct rowPage {
  std::vector<row> rows;
  std::string next_cursor;  // empty when there is no further page
  int64_t total = 0;
};

// The data tables' state of one project record (its state slot).
struct tableState {
  tableIDs tids;                           // table ids by table key
  workspaceTables wsTables;                // cached table declarations
  std::mutex dataMu;                       // guards localData
  std::shared_ptr<localdb::DB> localData;  // guarded by dataMu; the records store, may be absent
  dataChanges changes;                     // pending data-change notice
};
tableState& tablesOf(const Server& s);

// The view of one project's tables. These operations do not check isTable:
// callers that need the check make it first.
struct projectDB {
  std::shared_ptr<tableStore> c;
  std::string projectID;
  std::shared_ptr<tableIDs> tids;                                         // the project's table-id cache
  std::function<bool(std::string_view key)> isTable;                      // the key is declared
  std::function<base::Error(const base::Error&)> tableErr;                // the declaration error, when there is one
  std::function<void(const base::Context&, const std::string&)> onWrite;  // after each write; may be empty
  // Whether the table's declaration lists the member among its fields, from
  // one read of the declarations; none when the key is no declared table.
  // May be empty.
  std::function<std::optional<bool>(std::string_view key, std::string_view field)> declares;

  base::Result<std::string> lookupTableID(const base::Context& ctx, const std::string& key) const;
  base::Result<rowPage> queryPage(const base::Context& ctx, const std::string& key,
                                  const records::RecordQuery& query) const;
  // The rows of EarliestEach: in the database, over the member's index,
  // only for a member the table declares (`declared`: a name the
  // declarations do not hold never reaches a statement); otherwise the
  // store's own query in the same order.
  base::Result<rowPage> earliestPage(const base::Context& ctx, const std::string& key, const std::string& field,
                                     const records::RecordQuery& query, bool declared) const;
  // Stores r as a new row (any id dropped, times stamped); gives the stored row.
  base::Result<row> create(const base::Context& ctx, const std::string& key, row r) const;
  // Merges fields (not id or created_at) into the stored body; gives the stored row.
  base::Result<row> patch(const base::Context& ctx, const std::string& key, const std::string& id,
                          const row& fields) const;
  // Deletes a row (called `delete` elsewhere; a keyword here).
  base::Status remove(const base::Context& ctx, const std::string& key, const std::string& id) const;
};

// Rows of records, their memory from sp; records whose body is not a JSON
// object are left out.
std::vector<row> rowsOf(const std::vector<records::Record>& records, boost::json::storage_ptr sp = {});
// rowsOf, newest first by rowTime unless the query gives an order.
std::vector<row> sortedRows(const std::vector<records::Record>& records, const records::RecordQuery& query);
// The row's created_at when it is RFC 3339, else the zero time.
std::chrono::system_clock::time_point rowTime(const row& r);

// --- The open project's tables ---------------------------------------------------

// The declarations of the view's project; an empty list while it is not ready.
base::Result<tableDefList> tableDefs(const Server& s);
// The project's records store: the shared PostgreSQL store when a database
// address is configured, else `workspaces/<id>/data.db` under the data folder.
base::Result<std::shared_ptr<localdb::DB>> openLocalData(const Server& s, const std::string& projectID);
// The view of the open project. Precondition: the project is attached.
projectDB cur(const Server& s);

base::Result<std::vector<row>> dbQuery(const Server& s, const base::Context& ctx, const std::string& key,
                                       const records::RecordQuery& query);
// Calls each with every row of the table, newest first by rowTime, until it
// gives false; only one row is decoded at a time. Fails only before the
// first call (project not ready, store unreachable).
base::Status dbEachRow(const Server& s, const base::Context& ctx, const std::string& key,
                       const std::function<bool(row&)>& each);
base::Result<rowPage> dbQueryPage(const Server& s, const base::Context& ctx, const std::string& key,
                                  const records::RecordQuery& query);
base::Result<row> dbCreate(const Server& s, const base::Context& ctx, const std::string& key, row r);
base::Result<row> dbPatch(const Server& s, const base::Context& ctx, const std::string& key, const std::string& id,
                          const row& fields);
base::Status dbDelete(const Server& s, const base::Context& ctx, const std::string& key, const std::string& id);

// The project's records store while it is open, else null. Opening is left
// to `cur` and to the attach step; the caller keeps the store it got.
std::shared_ptr<localdb::DB> localData(const Server& s);
// The same, opening the store first when it is not open yet (as `cur` does);
// null when it cannot be opened.
std::shared_ptr<localdb::DB> openedLocalData(const Server& s);

// Registers the records' steps of Attach: "openLocalData" (opens the
// project's records store) and "migrateTablesFile" (seeds the early tables).
void registerProjectSteps(Registry& r);

// --- Data-change notices -------------------------------------------------------------

// Records a write to a table of the view's project; the first write of a
// window starts a 300 ms timer that sends one notice for the whole window.
void dataChanged(const Server& s, const base::Context& ctx, const std::string& table);
// Sends the pending notice to the project's open pages.
void flushDataChanges(const Server& s);

// --- Function-run table access -----------------------------------------------------

// The table access of function runs over a view: refuses undeclared keys.
class localDB {
 public:
  explicit localDB(projectDB db) : db_(std::move(db)) {}
  base::Result<rowPage> Query(const base::Context& ctx, const std::string& table, const cond::Query& query) const;
  // The due rows of a table: up to query.Limit rows matching its Where and
  // Filter, ordered by the field ascending (projectDB::earliestPage); the
  // query's order, offset and cursor are not read.
  base::Result<rowPage> Earliest(const base::Context& ctx, const std::string& table, const std::string& field,
                                 const cond::Query& query) const;
  base::Result<localdb::Aggregation> Aggregate(const base::Context& ctx, const std::string& table,
                                               boost::json::object spec, const std::vector<cond::Cond>& conds) const;
  // None: no such row (also when the store reports the absence as an error).
  base::Result<std::optional<row>> Get(const base::Context& ctx, const std::string& table, const std::string& id) const;
  base::Result<row> Insert(const base::Context& ctx, const std::string& table, row r) const;
  base::Result<row> Update(const base::Context& ctx, const std::string& table, const std::string& id,
                           const row& fields) const;
  base::Status Delete(const base::Context& ctx, const std::string& table, const std::string& id) const;

 private:
  // Get without the table check.
  base::Result<std::optional<row>> getRow(const base::Context& ctx, const std::string& table,
                                          const std::string& id) const;

  projectDB db_;
};

}  // namespace pelmar::server
