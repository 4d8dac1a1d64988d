// The records store: opening and closing, the table cache, the write queue
// and its group commits, record operations, ids and times.
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "localdb/internal.h"
#include "localdb/localdb.h"

namespace pelmar::localdb {

namespace {

const char* const kSQLiteTable =
    "CREATE TABLE IF NOT EXISTS records (\n\t\t"
    "tbl TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL,\n\t\t"
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL,\n\t\t"
    "PRIMARY KEY (tbl, id))";

// The insert of a record, up to its rows' values (one or more).
const char* const kPgInsertInto = "INSERT INTO pelmar_records (project, tbl, id, body, created_at, updated_at) VALUES ";
// What an import's insert does with a record of the same id.
const char* const kPgOnConflict =
    "\n\t\tON CONFLICT (project, tbl, id) DO UPDATE SET body = EXCLUDED.body, "
    "created_at = EXCLUDED.created_at, updated_at = EXCLUDED.updated_at";

const std::string& statementText(bool pg, int name) {
  static const std::string sqlite[] = {
      "SELECT id, body, created_at, updated_at FROM records WHERE tbl = ? ORDER BY id",
      "SELECT DISTINCT tbl FROM records ORDER BY tbl",
      "INSERT INTO records (tbl, id, body, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      "INSERT OR REPLACE INTO records (tbl, id, body, created_at, updated_at) VALUES (?, ?, ?, ?, ?)",
      "UPDATE records SET body = ?, updated_at = ? WHERE tbl = ? AND id = ?",
      "DELETE FROM records WHERE tbl = ? AND id = ?",
  };
  static const std::string kPgInsert = std::string(kPgInsertInto) + "($1, $2, $3, $4::jsonb, $5, $6)";
  static const std::string kPgUpsert = kPgInsert + kPgOnConflict;
  static const std::string postgres[] = {
      "SELECT id, body::text, created_at, updated_at FROM pelmar_records WHERE project = $1 AND tbl = $2 "
      "ORDER BY id COLLATE \"C\"",
      "SELECT DISTINCT tbl FROM pelmar_records WHERE project = $1 ORDER BY tbl",
      kPgInsert,
      kPgUpsert,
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

// The id clock: the last count handed out. Writers take counts at once,
// without a lock to wait for.
std::atomic<int64_t> lastMicros{0};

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

// Two bytes of the system's cryptographic random source, the first byte
// high, read 64 at a time per thread: writers on many threads then share no
// lock for them.
unsigned randomPair() {
  thread_local unsigned char pool[64];
  thread_local size_t used = sizeof pool;
  if (used + 2 > sizeof pool) {
    if (::getrandom(pool, sizeof pool, 0) != static_cast<ssize_t>(sizeof pool))
      return static_cast<unsigned>(std::stoul(base::RandomHex(2), nullptr, 16));
    used = 0;
  }
  used += 2;
  return static_cast<unsigned>(pool[used - 2]) << 8 | pool[used - 1];
}

}  // namespace

// --- ids and times -----------------------------------------------------------

std::string newID() {
  const int64_t t =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  int64_t last = lastMicros.load(std::memory_order_relaxed);
  int64_t count;
  do {
    count = t > last ? t : last + 1;
  } while (!lastMicros.compare_exchange_weak(last, count, std::memory_order_relaxed));
  char buf[32];
  std::snprintf(buf, sizeof buf, "r%012llx%04x", static_cast<unsigned long long>(count), randomPair());
  return buf;
}

std::string now() { return base::RFC3339Nano(std::chrono::system_clock::now()); }

// --- opening and closing -----------------------------------------------------

DB::DB(std::shared_ptr<Conn> db, bool pg, std::string project, uint64_t epoch)
    : db_(std::move(db)), epoch_(epoch), pg_(pg), project_(std::move(project)) {
  maxFlights_ = std::clamp(db_->Flights(), 1, kFlights);
}

DB::~DB() = default;

base::Result<std::shared_ptr<DB>> Open(const std::string& path) {
  std::lock_guard<std::mutex> l(openMu);
  auto& stores = openStores();
  if (auto it = stores.find(path); it != stores.end()) return it->second;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) PELMAR_TRY(base::MkdirAll(dir, 0700));
  PELMAR_ASSIGN(std::shared_ptr<Conn> conn, openSQLite(path, kSQLiteTable));
  std::shared_ptr<DB> db(new DB(std::move(conn), false, "", 0));
  stores[path] = db;
  return db;
}

base::Result<std::shared_ptr<DB>> OpenPostgres(const std::string& address, const std::string& project) {
  std::lock_guard<std::mutex> l(openMu);
  auto& stores = openStores();
  std::string key = std::string("pg") + '\0' + address + '\0' + project;
  if (auto it = stores.find(key); it != stores.end()) return it->second;
  PELMAR_ASSIGN(std::shared_ptr<Conn> conn, openPostgresConn(address, project));
  PELMAR_ASSIGN(uint64_t epoch, conn->Acquire());
  std::shared_ptr<DB> db(new DB(std::move(conn), true, project, epoch));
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

const std::string& DB::text(Stmt name) const { return statementText(pg_, static_cast<int>(name)); }

const std::string& DB::insertMany(size_t rows) {
  std::lock_guard<std::mutex> l(insertManyMu_);
  std::string& sql = insertMany_[rows];
  if (sql.empty()) {
    sql = kPgInsertInto;
    for (size_t r = 0; r < rows; ++r) {
      sql += r ? ", (" : "(";
      for (size_t c = 1; c <= 6; ++c) {
        sql += (c > 1 ? ", $" : "$") + std::to_string(r * 6 + c);
        if (c == 4) sql += "::jsonb";
      }
      sql += ")";
    }
  }
  return sql;
}

const std::string& DB::upsertMany(size_t rows) {
  std::lock_guard<std::mutex> l(insertManyMu_);
  std::string& sql = upsertMany_[rows];
  if (sql.empty()) {
    // The project and the table are bound once, as $1 and $2.
    sql = kPgInsertInto;
    for (size_t r = 0; r < rows; ++r) {
      const size_t at = 3 + r * 4;
      sql += (r ? ", ($1, $2, $" : "($1, $2, $") + std::to_string(at) + ", $" + std::to_string(at + 1) + "::jsonb, $" +
             std::to_string(at + 2) + ", $" + std::to_string(at + 3) + ")";
    }
    sql += kPgOnConflict;
  }
  return sql;
}

std::vector<std::string> DB::bound(std::vector<std::string> args) const {
  if (pg_) args.insert(args.begin(), project_);
  return args;
}

base::Result<std::vector<std::vector<std::string>>> DB::query(Stmt name, std::vector<std::string> args) {
  return db_->Query(text(name), bound(std::move(args)));
}

base::Result<TablePtr> DB::load(std::string_view table) {
  if (auto it = rows_.find(table); it != rows_.end()) return it->second;
  PELMAR_ASSIGN(auto result, query(Stmt::kLoad, {std::string(table)}));
  std::vector<RowPtr> rows;
  rows.reserve(result.size());
  for (auto& r : result) {
    rows.push_back(makeRow(r[0], r[1], r[2], r[3]));
    r = {};  // the text is in the row now
  }
  // Both load statements give byte order; the lookups rely on it.
  auto byID = [](const RowPtr& a, const RowPtr& b) { return a->id() < b->id(); };
  if (!std::is_sorted(rows.begin(), rows.end(), byID)) std::sort(rows.begin(), rows.end(), byID);
  TablePtr list = RowList::FromSorted(std::move(rows));
  rows_.emplace(std::string(table), list);
  return list;
}

base::Result<TablePtr> DB::snapshot(std::string_view table) {
  std::lock_guard<std::mutex> l(mu_);
  return load(table);
}

// --- writes --------------------------------------------------------------------

// One queued write and, once done, its outcome.
struct pendingWrite {
  enum class Op { kCreate, kUpdate, kChange, kDelete, kImport, kImportMany };
  pendingWrite(Op o, std::string_view t, std::string_view i) : op(o), table(t), id(i) {}
  Op op;
  std::string table;
  std::string id;
  std::string text;  // body text (kChange, once changed)
  const std::function<base::Result<bj::value>(const records::Record&)>* change = nullptr;
  // Made by the caller, outside the queue: the parsed body (kUpdate) or the
  // whole row (kCreate, kImport), and the statement's parameters (all but
  // kChange; kUpdate's time is set at its commit, so that times follow the
  // order of the commits).
  Row::Body body;
  RowPtr row;
  std::vector<std::string> args;
  // kImportMany: one row per imported record, in order (PostgreSQL: the
  // last of each id only), and the statements' parameters: SQLite's one per
  // record, PostgreSQL's one per statement of stmtRows[k] records.
  std::vector<RowPtr> rows;
  std::vector<std::vector<std::string>> rowArgs;
  std::vector<size_t> stmtRows;
  std::unordered_set<std::string_view> ids;  // PostgreSQL: the ids of `rows`

  bool preparing = false;  // counted in the store's preparing_ until queued
  bool done = false;       // guarded by the store's writeMu_
  // Told to a writer that waits awake, last of all: kDone (the write is
  // committed or failed; the committing writer no longer touches this one)
  // or kTurn (this writer is at the front and commits next).
  enum : int { kWaiting, kDone, kTurn };
  std::atomic<int> told{kWaiting};
  base::Status status = base::Ok();
  records::Record record;  // kCreate: the new id; kChange: the stored record
  std::condition_variable cv;
};

namespace {

constexpr size_t kMaxBatch = 256;
// PostgreSQL: how long a writer queued behind a running commit waits awake
// for it at most, and the longest usual commit it waits awake for (beyond it,
// commits wait on a disk's sync, and spinning would only take a CPU from
// others).
constexpr std::chrono::microseconds kAwake{500};
constexpr int64_t kAwakeCommitNs = 1000000;
// SQLite: the same, longer. A commit there never waits for a sync (the log is
// synced by the checkpoints, on a thread of their own), but now and then one
// takes a millisecond or more; a writer that falls asleep meanwhile is woken
// much later than its commit ends, and misses the commits after it, which
// then run with fewer writes each. A writer waits awake only while the usual
// commit ends within that wait: when commits take longer (a stalling disk,
// large writes), the wait would end before most of them, and the writer would
// sleep all the same, having kept a CPU busy for nothing (commits of 2-3.6 ms,
// at the same rate: 8 writers kept 1-3 CPUs busy, against 0.2-0.3 asleep; 64
// writers 3-3.5, against 0.8-0.9).
constexpr std::chrono::microseconds kAwakeSQLite{2000};
// PostgreSQL: how long a commit whose usual time is `usualNs` is waited for
// awake: somewhat longer than that, and kAwake at least.
std::chrono::nanoseconds awakeFor(int64_t usualNs) {
  return std::max<std::chrono::nanoseconds>(kAwake, std::chrono::nanoseconds(usualNs * 3 / 2));
}
// How long a commit about to start waits for writers still making their rows.
constexpr std::chrono::microseconds kGather{50};
// PostgreSQL: the longest such wait, for commits that take long.
constexpr std::chrono::microseconds kLongGather{250};
// How many commits one writer runs at most, and for how long, before it
// returns (and the next queued writer takes over).
constexpr int kRounds = 16;
constexpr std::chrono::microseconds kLead{1000};

// A writer waiting for a running SQLite commit spins again from a little
// before the commit's usual end until a little after it: a thread that
// yielded may get its CPU back only after another's time slice, and every
// writer of the commit is needed back soon for the next one. (A PostgreSQL
// commit is the server's work: spinning would only take a CPU from it.)
constexpr std::chrono::microseconds kSpinBeforeEnd{20}, kSpinAfterEnd{40};

// Adds the time of a commit that began at `started` to `meanNs`, a running
// mean of the commits' times over the last eight or so.
void noteCommitTime(std::atomic<int64_t>& meanNs, std::chrono::steady_clock::time_point started) {
  const int64_t took =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  meanNs.store((meanNs.load(std::memory_order_relaxed) * 7 + took) / 8, std::memory_order_relaxed);
}

// Takes a lock held only for short whiles: tries for a moment before it
// sleeps, since sleeping and being woken costs more than the wait.
void lockSpinning(std::unique_lock<std::mutex>& l) {
  for (int i = 0; i < 200; ++i) {
    if (l.try_lock()) return;
    spinPause();
  }
  l.lock();
}

// Counts a writer among those making their rows, from the start of its call
// until its write queues (the queue takes the count over) or it gives up.
class preparingMark {
 public:
  explicit preparingMark(std::atomic<int>& n) : n_(n) { n_.fetch_add(1, std::memory_order_relaxed); }
  ~preparingMark() {
    if (held_) n_.fetch_sub(1, std::memory_order_release);
  }
  preparingMark(const preparingMark&) = delete;
  preparingMark& operator=(const preparingMark&) = delete;
  void handTo(pendingWrite& w) {
    held_ = false;
    w.preparing = true;
  }

 private:
  std::atomic<int>& n_;
  bool held_ = true;
};

// The writes a gathering commit makes room for at first (more are taken as they come).
constexpr size_t kGatherMost = 16;

// Asks for the memory of a queued write that a commit is about to read: the
// write and its statement's parameters.
void prefetchWrite(const pendingWrite& w) {
  __builtin_prefetch(&w);
  for (const std::string& a : w.args)
    for (size_t at = 0; at < a.size(); at += 64) __builtin_prefetch(a.data() + at);
}

base::Error notFound(std::string_view id) {
  return base::KindErrorf(base::Kind::kNotExist, "record not found: %s", std::string(id));
}

// PostgreSQL: an import of many records is committed in parts of at most
// kPartRows records and kPartBytes bytes (a larger record alone), each part
// in one transaction, which must end within the statement limit. A part's
// records go in statements of at most kStatementRows records and
// kStatementBytes bytes (a larger record alone), in counts that are powers
// of two: each count is its own statement text, prepared once per session.
constexpr size_t kPartRows = 10000;
constexpr size_t kPartBytes = 32 << 20;
constexpr size_t kStatementRows = 1024;
constexpr size_t kStatementBytes = 4 << 20;

size_t recordBytes(const records::Record& r) {
  return r.id.size() + r.body.size() + r.created_at.size() + r.updated_at.size();
}

// PostgreSQL: a text parameter ends at a NUL byte, and its text types hold
// none. A record holding one is refused, not stored cut short.
base::Status storableInPostgres(std::string_view table, std::string_view id, std::string_view body,
                                std::string_view created, std::string_view updated) {
  for (std::string_view v : {table, id, body, created, updated})
    if (v.find('\0') != std::string_view::npos)
      return i18n::KindErrorf(base::Kind::kInvalid, "记录 %q（表 %q）里有 NUL 字符，Postgres 存不了",
                              "record %q of table %q holds a NUL character, which PostgreSQL cannot store",
                              std::string(id), std::string(table));
  return base::Ok();
}

}  // namespace

void DB::write(pendingWrite& w) {
  std::unique_lock<std::mutex> l(writeMu_, std::defer_lock);
  lockSpinning(l);
  writers_.push_back(&w);
  queued_.store(writers_.size(), std::memory_order_release);
  if (w.preparing) {
    preparing_.fetch_sub(1, std::memory_order_release);
    w.preparing = false;
  }
  if (pg_) return writeFlights(w, l);
  if (committing_) {
    // A commit is in flight and takes a short while: waiting awake for its
    // end spares the committing writer a wake-up per waiting writer, which
    // costs as much as the commit's statements.
    const int64_t usual = commitNs_.load(std::memory_order_relaxed);
    if (usual <= std::chrono::nanoseconds(kAwakeSQLite).count()) {
      l.unlock();
      int told = pendingWrite::kWaiting;
      waitAwake(
          std::chrono::steady_clock::now() + kAwakeSQLite,
          [&] { return (told = w.told.load(std::memory_order_acquire)) != pendingWrite::kWaiting; },
          [&](std::chrono::steady_clock::time_point t) {
            const std::chrono::steady_clock::time_point end(
                std::chrono::steady_clock::duration(commitEnds_.load(std::memory_order_relaxed)));
            return !pg_ && t + kSpinBeforeEnd >= end && t < end + kSpinAfterEnd;
          });
      // Done: the outcome is in `w`, and nothing waits for the lock.
      if (told == pendingWrite::kDone) return;
      lockSpinning(l);
    }
  }
  while (!w.done && (committing_ || &w != writers_.front())) w.cv.wait(l);
  if (w.done) return;
  committing_ = true;
  // This writer commits everything queued so far, its own write first, and
  // then what queues up meanwhile, some rounds at most, so that the others
  // wait for their commit and not for a turn (and the database connection
  // stays with one thread while writes keep coming).
  // A SQLite commit takes in the writers that queue while its statements
  // run, so that a next one need not wait for anyone: this writer goes on
  // only while writers are queued when a commit ends. Else it returns, and
  // its next write joins the next commit, which the first writer to come
  // back starts (a writer leading many commits would write nothing
  // meanwhile, and fall behind the others).
  const bool stepwise = db_->Stepwise();
  // Writers likely to be queued soon: those just told of a commit come back
  // (with SQLite, those told by the writer before, if it has just told them).
  size_t expect = stepwise && std::chrono::steady_clock::now() < toldUntil_ ? told_ : 0;
  const auto leadUntil = std::chrono::steady_clock::now() + kLead;
  for (int round = 0; round < kRounds && (round == 0 || std::chrono::steady_clock::now() < leadUntil); ++round) {
    // Writers making their rows now, and those just told of the last commit,
    // join this commit if they come soon: else the writers split into two
    // groups that take turns, each commit holding half of them.
    // With SQLite the commit waits only for its first write: the others join
    // while the statements of those before them run.
    const auto gatherUntil = std::chrono::steady_clock::now() + kGather;
    if (moreComing(expect) && !(stepwise && !writers_.empty())) {
      l.unlock();
      // (At most kGather: spinning all of it keeps this CPU for a SQLite commit.)
      waitAwake(
          gatherUntil, [&] { return !moreComing(expect) || (stepwise && queued_.load(std::memory_order_acquire) > 0); },
          [&](std::chrono::steady_clock::time_point) { return !pg_; });
      lockSpinning(l);
    }
    if (writers_.empty()) break;
    std::vector<pendingWrite*> batch(writers_.begin(),
                                     writers_.begin() + static_cast<long>(std::min(writers_.size(), kMaxBatch)));
    l.unlock();
    const auto started = std::chrono::steady_clock::now();
    commitEnds_.store(
        (started.time_since_epoch() + std::chrono::nanoseconds(commitNs_.load(std::memory_order_relaxed))).count(),
        std::memory_order_relaxed);
    size_t taken = batch.size();
    if (stepwise && moreComing(expect))
      taken = commitGathering(batch, expect, gatherUntil);
    else
      commit(batch);
    noteCommitTime(commitNs_, started);
    lockSpinning(l);
    expect = 0;
    for (size_t i = 0; i < taken; ++i) {
      pendingWrite* p = writers_.front();
      writers_.pop_front();
      p->done = true;
      if (p != &w) {
        p->cv.notify_one();
        p->told.store(pendingWrite::kDone, std::memory_order_release);  // p may be gone from here on
        ++expect;
      }
    }
    queued_.store(writers_.size(), std::memory_order_release);
    expect += writers_.size();
    if (stepwise && writers_.empty()) break;
  }
  committing_ = false;
  if (stepwise) {
    // For the next commit: this writer may come back as well.
    told_ = expect + 1;
    toldUntil_ = std::chrono::steady_clock::now() + kGather;
  }
  if (!writers_.empty()) {
    writers_.front()->cv.notify_one();
    writers_.front()->told.store(pendingWrite::kTurn, std::memory_order_release);
  }
}

// PostgreSQL: a commit is the server's work, and the server works on each
// connection's statements in turn. So, unless each commit waits for the
// server's log to reach the disk (Conn::Flights), two commits run at once on
// connections of the pool, each led by one of the queued writers: while one
// is on the server the next is sent, and the server works on both at once.
// (Waiting for the disk, they would not share the sync: the server syncs
// what its log holds when a sync begins, and the second commit comes during
// the first one's sync and waits for its own. Two commits of half the writes
// each then cost two syncs where one commit of all of them costs one.)
//
// The rules that keep this sound:
// - A commit takes only writes that cannot depend on the other one in
//   flight: a write naming a record of that commit (by table and id: an
//   update behind the create or import of the same record, say) waits in the
//   queue until it is done, and is then prepared against the cache that
//   holds it. Writes of other records may pass it; none of them has been
//   acknowledged, so either order is one they could have had.
// - Each commit edits the cache only once it is committed. Two commits in
//   flight never name the same record, so their edits give the same tables
//   in either order.
// - A failed commit undoes itself and tries each of its writes alone, still
//   holding its records, while the other goes on.
// - Each commit takes the write lock and checks its epoch before it begins;
//   when a commit beside it found the lock taken again, its cache edit is
//   dropped in favour of reading the tables again (see apply).
// - Each writer returns after its own commit.
void DB::writeFlights(pendingWrite& w, std::unique_lock<std::mutex>& l) {
  // A writer leads when it comes and a leader's place is free, or when a
  // leader leaving tells it to; otherwise it waits for its commit.
  bool mayLead = true;
  bool awake = true;
  for (;;) {
    if (w.done) return;
    if (mayLead && leaders_ < maxFlights_) {
      leadFlights(w, l);
      if (w.done) return;
      // Its own write waited behind the other commit in flight, which will
      // take it or hand over.
    }
    mayLead = false;
    w.told.store(pendingWrite::kWaiting, std::memory_order_relaxed);
    const int64_t usual = commitNs_.load(std::memory_order_relaxed);
    if (awake && usual <= kAwakeCommitNs) {
      // As in write: a short commit is waited for awake, but without
      // spinning beyond the first moments, which would take a CPU from the
      // server. A commit that waits for the server's disk may take longer
      // than kAwake: the wait covers it, so that its writers come back at
      // once for the next commit, instead of after a wake-up that the next
      // commit's gathering would not wait for.
      awake = false;
      const bool hook = static_cast<bool>(awakeWaitEnded_);
      l.unlock();
      int told = pendingWrite::kWaiting;
      waitAwake(
          std::chrono::steady_clock::now() + awakeFor(usual),
          [&] { return (told = w.told.load(std::memory_order_acquire)) != pendingWrite::kWaiting; },
          [](std::chrono::steady_clock::time_point) { return false; });
      if (told == pendingWrite::kDone) return;
      if (hook && told == pendingWrite::kWaiting) awakeWaitEnded_();
      lockSpinning(l);
      // A leader leaving may have told this writer its turn since the wait
      // last looked (it tells under the lock): the word counts, and is not
      // waited for again.
      if (w.told.load(std::memory_order_relaxed) == pendingWrite::kTurn) mayLead = true;
      continue;
    }
    while (!w.done && w.told.load(std::memory_order_relaxed) != pendingWrite::kTurn) w.cv.wait(l);
    mayLead = true;
  }
}

bool DB::heldBack(const pendingWrite& w, int slot) const {
  const std::vector<pendingWrite*>* other = flights_[1 - slot];
  if (!other) return false;
  // Whether a write names the record `id` (an import of many names each of its records).
  auto names = [](const pendingWrite& x, std::string_view id) {
    return x.op == pendingWrite::Op::kImportMany ? x.ids.count(id) > 0 : x.id == id;
  };
  const bool many = w.op == pendingWrite::Op::kImportMany;
  for (const pendingWrite* p : *other) {
    if (p->table != w.table) continue;
    // (Two imports of many of one table are taken to share a record.)
    if (many && p->op == pendingWrite::Op::kImportMany) return true;
    if (many ? names(w, p->id) : names(*p, w.id)) return true;
  }
  return false;
}

void DB::leadFlights(pendingWrite& w, std::unique_lock<std::mutex>& l) {
  const int slot = flights_[0] ? 1 : 0;
  std::vector<pendingWrite*> batch;
  ++leaders_;
  flights_[slot] = &batch;
  size_t expect = 0;  // writers likely to be queued soon: those just told of a commit come back
  const auto leadUntil = std::chrono::steady_clock::now() + kLead;
  for (int round = 0;; ++round) {
    // A leader whose own write is still queued goes on; else some rounds at
    // most, as in write.
    if (w.done && (round >= kRounds || std::chrono::steady_clock::now() >= leadUntil)) break;
    // The writers about to queue join this commit if they come soon. With
    // the other commit on the server, those are the writers this leader has
    // just told (writers making their rows now may be the other's).
    const bool beside = flights_[1 - slot] && !flights_[1 - slot]->empty();
    auto coming = [&] { return beside ? queued_.load(std::memory_order_acquire) < expect : moreComing(expect); };
    if (coming()) {
      // A commit that waits for the disk gains more from a writer that joins
      // it than a somewhat longer wait costs: up to a quarter of its time.
      const auto gather = std::clamp<std::chrono::nanoseconds>(
          std::chrono::nanoseconds(commitNs_.load(std::memory_order_relaxed) / 4), kGather, kLongGather);
      l.unlock();
      waitAwake(
          std::chrono::steady_clock::now() + gather, [&] { return !coming(); },
          [](std::chrono::steady_clock::time_point) { return false; });
      l.lock();
    }
    while (holdBatches_) holdCv_.wait(l);
    // Every queued write that may go, in queue order; the others stay.
    for (auto it = writers_.begin(); it != writers_.end() && batch.size() < kMaxBatch;) {
      if (heldBack(**it, slot)) {
        ++it;
        continue;
      }
      batch.push_back(*it);
      it = writers_.erase(it);
    }
    if (batch.empty()) break;
    inFlight_ += batch.size();
    queued_.store(writers_.size(), std::memory_order_release);
    // While other writers wait awake for this commit or the other one (see
    // writeFlights), this one waits for the server's answer awake as well:
    // with the server on another CPU, being woken by its answer takes about
    // as long as its work on a small commit. A lone writer sleeps, and the
    // system then tends to run the server on the writer's CPU, which answers
    // sooner still.
    const int64_t usual = commitNs_.load(std::memory_order_relaxed);
    const bool others = batch.size() > 1 || !writers_.empty() || leaders_ > 1;
    const auto awake = others && usual <= kAwakeCommitNs ? awakeFor(usual) : std::chrono::nanoseconds(0);
    l.unlock();
    const auto started = std::chrono::steady_clock::now();
    commit(batch, false, awake);
    noteCommitTime(commitNs_, started);
    lockSpinning(l);
    inFlight_ -= batch.size();
    expect = 0;
    for (pendingWrite* p : batch) {
      p->done = true;
      if (p != &w) {
        p->cv.notify_one();
        p->told.store(pendingWrite::kDone, std::memory_order_release);  // p may be gone from here on
        ++expect;
      }
    }
    // The batch's records are free for the other leader from here on.
    batch.clear();
    expect += writers_.size();
  }
  flights_[slot] = nullptr;
  --leaders_;
  // Hand the free place to the first queued writer that may go (the other
  // leader, if any, takes the rest in its next rounds).
  for (pendingWrite* p : writers_)
    if (p != &w && !heldBack(*p, slot)) {
      p->told.store(pendingWrite::kTurn, std::memory_order_release);
      p->cv.notify_one();
      break;
    }
}

size_t writeQueue::Waiting(DB& db) {
  std::lock_guard<std::mutex> l(db.writeMu_);
  return db.writers_.size() + db.inFlight_;
}

size_t writeQueue::Queued(DB& db) {
  std::lock_guard<std::mutex> l(db.writeMu_);
  return db.writers_.size();
}

size_t writeQueue::InFlight(DB& db) {
  std::lock_guard<std::mutex> l(db.writeMu_);
  return db.inFlight_;
}

void writeQueue::Hold(DB& db, bool hold) {
  std::lock_guard<std::mutex> l(db.writeMu_);
  db.holdBatches_ = hold;
  db.holdCv_.notify_all();
}

void writeQueue::SetFlights(DB& db, int n) {
  std::lock_guard<std::mutex> l(db.writeMu_);
  db.maxFlights_ = std::clamp(n, 1, DB::kFlights);
}

void writeQueue::OnAwakeWaitEnd(DB& db, std::function<void()> f) {
  std::lock_guard<std::mutex> l(db.writeMu_);
  db.awakeWaitEnded_ = std::move(f);
}

// A commit being built: its writes, their statements and what each does to
// the cache. Used by the committing writer only.
struct DB::batch {
  struct effect {
    RowPtr row;                                 // the row to put; none: remove `id` (unless `rows` are given)
    const std::vector<RowPtr>* rows = nullptr;  // the rows of an import of many, to put
    bool expectOne = false;                     // the statement must change a row, else the cache was stale
  };
  std::vector<pendingWrite*> writes;
  uint64_t epoch = 0;  // the lock epoch the batch was begun under
  std::vector<Statement> stmts;
  std::vector<long> stmtOf;  // per write: its statement, -1: none
  std::vector<effect> effects;
  // What the writes before in the batch left of a record, for the writes that
  // read one (none: deleted). A created record needs no entry: no write can
  // name its id before its commit.
  std::map<std::pair<std::string_view, std::string_view>, RowPtr> overlay;
  // The table of the write before, usually the same.
  const std::string* tableName = nullptr;
  TablePtr table;
  // PostgreSQL: creates that follow each other become one statement of many
  // rows, which the server runs for much less than a statement each.
  long manyAt = -1;
  size_t manyRows = 0;
};

bool DB::begin(const std::vector<pendingWrite*>& writes, uint64_t* began) {
  // The write lock, and the cache that belongs to it: once the lock had to
  // be taken again, someone else may have written meanwhile.
  auto epoch = db_->Acquire();
  if (!epoch.ok()) {
    for (pendingWrite* w : writes) w->status = epoch.error();
    return false;
  }
  std::lock_guard<std::mutex> l(mu_);
  // Epochs only grow. (With two commits in flight, the answer of an earlier
  // Acquire may come second: its commit's cache edit is then dropped, see
  // apply.)
  if (*epoch > epoch_) {
    rows_.clear();
    epoch_ = *epoch;
  }
  if (began) *began = *epoch;
  return true;
}

void DB::endMany(batch& b) {
  if (b.manyRows > 1) b.stmts[static_cast<size_t>(b.manyAt)].sql = &insertMany(b.manyRows);
  b.manyRows = 0;
}

bool DB::prepare(batch& b, pendingWrite& w, bool inTransaction) {
  if (!b.tableName || *b.tableName != w.table) {
    if (inTransaction) {
      // Loading a table would need the connection. And a reader loading a
      // table holds mu_ while it waits for the connection: only try it.
      std::unique_lock<std::mutex> l(mu_, std::try_to_lock);
      if (!l.owns_lock()) return false;
      auto it = rows_.find(w.table);
      if (it == rows_.end()) return false;
      b.table = it->second;
    } else {
      auto t = snapshot(w.table);
      if (!t.ok()) {
        w.status = t.error();
        b.writes.push_back(&w);
        b.stmtOf.push_back(-1);
        b.effects.emplace_back();
        return true;
      }
      b.table = std::move(*t);
    }
    b.tableName = &w.table;
  }
  // A change runs the caller's function, which may read the store.
  if (inTransaction && w.op == pendingWrite::Op::kChange) return false;
  b.writes.push_back(&w);
  b.stmtOf.push_back(-1);
  batch::effect& e = b.effects.emplace_back();
  RowPtr cur;
  if (w.op != pendingWrite::Op::kCreate) {
    if (auto it = b.overlay.find({w.table, w.id}); it != b.overlay.end())
      cur = it->second;
    else if (size_t pos = b.table->lowerBound(w.id); pos < b.table->size() && b.table->at(pos).id() == w.id)
      cur = b.table->ptr(pos);
  }
  switch (w.op) {
    case pendingWrite::Op::kCreate: {
      e.row = w.row;
      if (b.manyRows > 0) {
        Statement& many = b.stmts[static_cast<size_t>(b.manyAt)];
        if (many.kept) {
          many.args = *many.kept;
          many.kept = nullptr;
        }
        many.args.insert(many.args.end(), w.args.begin(), w.args.end());
        ++b.manyRows;
      } else {
        b.stmts.push_back({&text(Stmt::kInsert), {}, &w.args});
        if (pg_) {
          b.manyAt = static_cast<long>(b.stmts.size()) - 1;
          b.manyRows = 1;
        }
      }
      break;
    }
    case pendingWrite::Op::kChange: {
      if (!cur) {
        w.status = notFound(w.id);
        return true;
      }
      auto changed = (*w.change)(toRecord(*cur));
      if (!changed.ok()) {
        w.status = changed.error();
        return true;
      }
      auto body = bodyText(*changed);
      if (!body.ok()) {
        w.status = body.error();
        return true;
      }
      w.text = std::move(*body);
      w.body = Row::Parse(w.text);
      w.args = bound({w.text, "", w.table, w.id});
      [[fallthrough]];
    }
    case pendingWrite::Op::kUpdate: {
      if (!cur) {
        w.status = notFound(w.id);
        return true;
      }
      std::string& t = w.args[pg_ ? 2 : 1];
      t = now();
      e.row = makeRow(w.id, cur->createdAt(), t, w.body);
      e.expectOne = true;
      endMany(b);
      b.stmts.push_back({&text(Stmt::kUpdate), {}, &w.args});
      if (w.op == pendingWrite::Op::kChange) w.record = records::Record{w.id, w.text, std::string(cur->createdAt()), t};
      break;
    }
    case pendingWrite::Op::kDelete:
      e.expectOne = static_cast<bool>(cur);
      endMany(b);
      b.stmts.push_back({&text(Stmt::kDelete), {}, &w.args});
      break;
    case pendingWrite::Op::kImport:
      e.row = w.row;
      endMany(b);
      b.stmts.push_back({&text(Stmt::kUpsert), {}, &w.args});
      break;
    case pendingWrite::Op::kImportMany:
      e.rows = &w.rows;
      endMany(b);
      b.stmts.reserve(b.stmts.size() + w.rowArgs.size());
      for (size_t k = 0; k < w.rowArgs.size(); ++k)
        b.stmts.push_back({pg_ ? &upsertMany(w.stmtRows[k]) : &text(Stmt::kUpsert), {}, &w.rowArgs[k]});
      for (const RowPtr& r : w.rows) b.overlay[{w.table, r->id()}] = r;
      if (w.rows.empty()) {
        b.stmtOf.back() = -1;  // nothing to commit
        return true;
      }
      b.stmtOf.back() = static_cast<long>(b.stmts.size()) - 1;
      return true;
  }
  b.stmtOf.back() = static_cast<long>(b.stmts.size()) - 1;
  if (w.op != pendingWrite::Op::kCreate) b.overlay[{w.table, w.id}] = e.row;
  return true;
}

void DB::retryAlone(const batch& b, const base::Error& err) {
  // (One statement may hold several writes.)
  std::vector<pendingWrite*> tried;
  for (size_t k = 0; k < b.writes.size(); ++k)
    if (b.stmtOf[k] >= 0) tried.push_back(b.writes[k]);
  if (tried.size() == 1) {
    tried[0]->status = err;
    return;
  }
  for (pendingWrite* w : tried) commit({w}, true);
}

base::Result<std::optional<bool>> DB::keptAfterAll(const batch& b) {
  // The transaction is kept whole or not at all, and the records it made or
  // changed last carry its own times: a created record has a new id and the
  // create's time, a changed one the time that its last update set. (Deletes
  // and imports leave nothing that tells: done again, they change nothing.)
  for (size_t k = 0; k < b.writes.size(); ++k) {
    if (b.stmtOf[k] < 0) continue;
    const pendingWrite& w = *b.writes[k];
    const bool create = w.op == pendingWrite::Op::kCreate;
    if (!create && w.op != pendingWrite::Op::kUpdate && w.op != pendingWrite::Op::kChange) continue;
    bool last = true;
    for (size_t j = k + 1; j < b.writes.size() && last; ++j)
      last = !(b.stmtOf[j] >= 0 && b.writes[j]->id == w.id && b.writes[j]->table == w.table);
    if (!last) continue;
    PELMAR_ASSIGN(TablePtr table, snapshot(w.table));
    const Row* r = table->find(w.id);
    const Row& made = *b.effects[k].row;  // the row the commit was to leave
    if (create) return std::optional<bool>(r && r->createdAt() == made.createdAt());
    if (r) return std::optional<bool>(r->updatedAt() == made.updatedAt());
  }
  return std::optional<bool>();
}

void DB::commit(const std::vector<pendingWrite*>& writes, bool again, std::chrono::nanoseconds awake) {
  // The write lock and its cache.
  batch b;
  if (!begin(writes, &b.epoch)) return;

  // Each write against the cache and the writes before it in the batch.
  b.stmts.reserve(writes.size());
  for (pendingWrite* w : writes) prepare(b, *w, false);
  endMany(b);
  // (The edit below changes the table in place only when nothing else holds it.)
  b.table.reset();
  if (b.stmts.empty()) return;

  // One transaction for all of them. When it fails, each write is tried
  // on its own, so that one bad write does not fail the others.
  bool unsure = false;
  auto changed = db_->Transact(b.stmts, unsure, awake);
  if (!changed.ok()) {
    // The database may hold the writes all the same: their tables are read
    // again at their next use (and by the retries), whatever it kept.
    if (unsure) {
      {
        std::lock_guard<std::mutex> l(mu_);
        for (size_t k = 0; k < b.writes.size(); ++k)
          if (b.stmtOf[k] >= 0) rows_.erase(b.writes[k]->table);
      }
      // A commit that was kept is done: tried again, its creates would meet
      // their own records, and its changes would be made twice. When its
      // records cannot be read either, whether it was kept is not known, and
      // none of its writes may be tried again: each gets the error that lost
      // the answer.
      const auto kept = keptAfterAll(b);
      if (!kept.ok()) {
        for (size_t k = 0; k < b.writes.size(); ++k)
          if (b.stmtOf[k] >= 0) b.writes[k]->status = changed.error();
        return;
      }
      if (*kept == true) {
        commits_.fetch_add(1);
        return;
      }
      // One that was not is tried again write by write, a write on its own
      // too, but once. (A lone delete or import, of which nothing tells, gets
      // the error: done again by its caller, it changes nothing.)
      const auto tried = std::find_if(b.stmtOf.begin(), b.stmtOf.end(), [](long s) { return s >= 0; });
      if (*kept == false && !again && std::count_if(tried, b.stmtOf.end(), [](long s) { return s >= 0; }) == 1)
        return commit({b.writes[static_cast<size_t>(tried - b.stmtOf.begin())]}, true);
    }
    return retryAlone(b, changed.error());
  }
  commits_.fetch_add(1);
  apply(b, *changed);
}

size_t DB::commitGathering(const std::vector<pendingWrite*>& first, size_t expect,
                           std::chrono::steady_clock::time_point until) {
  if (!begin(first)) return first.size();
  batch b;
  b.stmts.reserve(first.size());
  std::vector<int64_t> changed;
  bool open = false;
  std::optional<base::Error> failed;
  // Runs the statements not run yet, in the transaction opened by the first.
  auto run = [&] {
    for (size_t i = changed.size(); i < b.stmts.size(); ++i) {
      if (!open) {
        if (auto st = db_->Begin(); !st.ok()) {
          failed = st.error();
          return;
        }
        open = true;
      }
      auto n = db_->Step(b.stmts[i]);
      if (!n.ok()) {
        failed = n.error();
        return;
      }
      changed.push_back(*n);
    }
  };
  std::vector<pendingWrite*> queued = first;
  queued.reserve(kGatherMost);
  b.writes.reserve(kGatherMost);
  b.stmtOf.reserve(kGatherMost);
  b.effects.reserve(kGatherMost);
  b.stmts.reserve(kGatherMost);
  changed.reserve(kGatherMost);
  for (;;) {
    // Each queued write's statement runs at once...
    while (b.writes.size() < queued.size() && !failed) {
      // (The next one's data, written on its writer's CPU, is on its way here meanwhile.)
      if (b.writes.size() + 1 < queued.size()) prefetchWrite(*queued[b.writes.size() + 1]);
      if (!prepare(b, *queued[b.writes.size()], open)) break;  // it waits for the next commit
      run();
    }
    if (failed || b.writes.size() < queued.size() || queued.size() >= kMaxBatch) break;
    // ...while the writers still making their rows come; and those that
    // came meanwhile join.
    if (moreComing(expect))
      waitAwake(
          until, [&] { return !moreComing(expect) || queued_.load(std::memory_order_acquire) > queued.size(); },
          [](std::chrono::steady_clock::time_point) { return true; });
    {
      std::unique_lock<std::mutex> l(writeMu_, std::defer_lock);
      lockSpinning(l);
      for (size_t i = queued.size(); i < writers_.size() && i < kMaxBatch; ++i) queued.push_back(writers_[i]);
    }
    if (b.writes.size() < queued.size()) prefetchWrite(*queued[b.writes.size()]);
    if (queued.size() == b.writes.size()) break;  // nobody came: none expected, or the wait ran out
  }
  b.table.reset();
  if (!failed && open) {
    if (auto st = db_->End(true); !st.ok()) failed = st.error();
    open = false;
  }
  if (open) (void)db_->End(false);  // the statement's error is the one to report
  if (failed) {
    retryAlone(b, *failed);
    return b.writes.size();
  }
  if (!b.stmts.empty()) {
    commits_.fetch_add(1);
    apply(b, changed);
  }
  return b.writes.size();
}

void DB::apply(const batch& b, const std::vector<int64_t>& changed) {
  // The cache takes the committed writes in place. A table that is not
  // cached is read whole at its next use and needs nothing.
  struct tableEdit {
    const std::string* table;
    decltype(rows_)::iterator cached;     // rows_.end(): not cached
    std::unique_ptr<RowList::Edit> edit;  // made at the first write
  };
  std::vector<tableEdit> edits;  // usually one
  std::vector<std::string> stale;
  std::lock_guard<std::mutex> l(mu_);
  // The lock was taken again after this batch began (by a commit that ran
  // beside it), and the tables may have been read again since: the batch's
  // tables are read whole at their next use, which finds it committed.
  const bool relocked = b.epoch != epoch_;
  for (size_t k = 0; k < b.writes.size(); ++k) {
    if (b.stmtOf[k] < 0) continue;
    pendingWrite& w = *b.writes[k];
    const batch::effect& e = b.effects[k];
    if (e.expectOne && changed[static_cast<size_t>(b.stmtOf[k])] == 0) {
      // The database no longer holds what the cache showed.
      w.status = notFound(w.id);
      stale.push_back(w.table);
      continue;
    }
    if (relocked) {
      stale.push_back(w.table);
      continue;
    }
    auto it = std::find_if(edits.begin(), edits.end(), [&](const tableEdit& t) { return *t.table == w.table; });
    if (it == edits.end()) {
      auto cached = rows_.find(w.table);
      // The edit gets the store's reference: unless a reader holds this
      // version, the list changes in place.
      edits.push_back({&w.table, cached,
                       cached == rows_.end() ? nullptr : std::make_unique<RowList::Edit>(std::move(cached->second))});
      it = edits.end() - 1;
    }
    if (!it->edit) continue;
    if (e.rows) {
      for (const RowPtr& r : *e.rows) it->edit->put(r);
    } else if (e.row) {
      it->edit->put(e.row);
    } else {
      it->edit->remove(w.id);
    }
  }
  for (tableEdit& t : edits)
    if (t.edit) t.cached->second = t.edit->finish();
  for (const std::string& t : stale) rows_.erase(t);
}

// --- record operations -------------------------------------------------------

base::Result<std::string> DB::TableID(const base::Context&, std::string_view, std::string_view key) {
  return std::string(key);
}

base::Result<std::string> DB::CreateRecord(const base::Context&, std::string_view, std::string_view table,
                                           const bj::value& value) {
  preparingMark mark(preparing_);
  PELMAR_ASSIGN(std::string text, bodyText(value));
  // The id, the time, the row and the statement are made here, outside the queue.
  std::string id = newID();
  std::string t = now();
  pendingWrite w(pendingWrite::Op::kCreate, table, id);
  w.record.id = id;
  w.row = makeRow(id, text, t, t);
  w.args = bound({std::string(table), id, std::move(text), t, t});
  mark.handTo(w);
  write(w);
  PELMAR_TRY(w.status);
  return w.record.id;
}

base::Result<records::Record> DB::GetRecord(const base::Context&, std::string_view, std::string_view table,
                                            std::string_view id) {
  PELMAR_ASSIGN(TablePtr rows, snapshot(table));
  const Row* r = rows->find(id);
  if (!r) return records::Record{};
  return toRecord(*r);
}

base::Status DB::UpdateRecord(const base::Context&, std::string_view, std::string_view table, std::string_view id,
                              const bj::value& value) {
  preparingMark mark(preparing_);
  PELMAR_ASSIGN(std::string text, bodyText(value));
  pendingWrite w(pendingWrite::Op::kUpdate, table, id);
  w.body = Row::Parse(text);
  w.args = bound({std::move(text), "", std::string(table), std::string(id)});
  mark.handTo(w);
  write(w);
  return w.status;
}

base::Result<records::Record> DB::ChangeRecord(
    const base::Context&, std::string_view, std::string_view table, std::string_view id,
    const std::function<base::Result<bj::value>(const records::Record&)>& change) {
  pendingWrite w(pendingWrite::Op::kChange, table, id);
  w.change = &change;
  write(w);
  PELMAR_TRY(w.status);
  return std::move(w.record);
}

base::Status DB::DeleteRecord(const base::Context&, std::string_view, std::string_view table, std::string_view id) {
  pendingWrite w(pendingWrite::Op::kDelete, table, id);
  w.args = bound({std::string(table), std::string(id)});
  write(w);
  return w.status;
}

base::Result<std::vector<records::Record>> DB::Dump(std::string_view table) {
  PELMAR_ASSIGN(TablePtr rows, snapshot(table));
  std::vector<records::Record> out;
  out.reserve(rows->size());
  rows->scan(0, [&](const Row& r) {
    out.push_back(toRecord(r));
    return true;
  });
  return out;
}

base::Status DB::ImportRecord(std::string_view table, std::string_view id, std::string_view body,
                              std::string_view created, std::string_view updated) {
  if (pg_) PELMAR_TRY(storableInPostgres(table, id, body, created, updated));
  preparingMark mark(preparing_);
  std::string c = created.empty() ? now() : std::string(created);
  std::string u = updated.empty() ? c : std::string(updated);
  pendingWrite w(pendingWrite::Op::kImport, table, id);
  w.row = makeRow(id, body, c, u);
  w.args = bound({std::string(table), std::string(id), std::string(body), c, u});
  mark.handTo(w);
  write(w);
  return w.status;
}

base::Status DB::ImportRecords(std::string_view table, const std::vector<records::Record>& records) {
  if (pg_) {
    for (const records::Record& r : records)
      PELMAR_TRY(storableInPostgres(table, r.id, r.body, r.created_at, r.updated_at));
    for (size_t at = 0; at < records.size();) {
      size_t n = 0, bytes = 0;
      while (at + n < records.size() && n < kPartRows && (n == 0 || bytes + recordBytes(records[at + n]) <= kPartBytes))
        bytes += recordBytes(records[at + n++]);
      PELMAR_TRY(importPart(table, &records[at], n));
      at += n;
    }
    return base::Ok();
  }
  // SQLite: one write of them all, committed in one transaction.
  preparingMark mark(preparing_);
  pendingWrite w(pendingWrite::Op::kImportMany, table, "");
  w.rows.reserve(records.size());
  w.rowArgs.reserve(records.size());
  for (const records::Record& r : records) {
    std::string c = r.created_at.empty() ? now() : r.created_at;
    std::string u = r.updated_at.empty() ? c : r.updated_at;
    w.rows.push_back(makeRow(r.id, r.body, c, u));
    // (Built in place: a list in braces would copy each body twice.)
    std::vector<std::string> args;
    args.reserve(5);
    args.emplace_back(table);
    args.push_back(r.id);
    args.push_back(r.body);
    args.push_back(std::move(c));
    args.push_back(std::move(u));
    w.rowArgs.push_back(std::move(args));
  }
  mark.handTo(w);
  write(w);
  return w.status;
}

base::Status DB::importPart(std::string_view table, const records::Record* first, size_t n) {
  preparingMark mark(preparing_);
  // The last record of an id is the one kept, as when each replaces the one
  // before; the others are left out (a statement may not write a record
  // twice).
  std::unordered_map<std::string_view, size_t> last;
  last.reserve(n);
  for (size_t i = 0; i < n; ++i) last[first[i].id] = i;
  std::vector<const records::Record*> kept;
  kept.reserve(last.size());
  for (size_t i = 0; i < n; ++i)
    if (last[first[i].id] == i) kept.push_back(&first[i]);
  pendingWrite w(pendingWrite::Op::kImportMany, table, "");
  // (Views of the caller's ids, which outlive the write.)
  w.ids.reserve(kept.size());
  for (const records::Record* r : kept) w.ids.insert(r->id);
  w.rows.reserve(kept.size());
  for (size_t at = 0; at < kept.size();) {
    size_t m = 0, bytes = 0;
    while (at + m < kept.size() && m < kStatementRows &&
           (m == 0 || bytes + recordBytes(*kept[at + m]) <= kStatementBytes))
      bytes += recordBytes(*kept[at + m++]);
    m = std::bit_floor(m);
    std::vector<std::string> args;
    args.reserve(2 + 4 * m);
    args.push_back(project_);
    args.emplace_back(table);
    for (size_t i = at; i < at + m; ++i) {
      const records::Record& r = *kept[i];
      std::string c = r.created_at.empty() ? now() : r.created_at;
      std::string u = r.updated_at.empty() ? c : r.updated_at;
      w.rows.push_back(makeRow(r.id, r.body, c, u));
      args.push_back(r.id);
      args.push_back(r.body);
      args.push_back(std::move(c));
      args.push_back(std::move(u));
    }
    w.rowArgs.push_back(std::move(args));
    w.stmtRows.push_back(m);
    at += m;
  }
  mark.handTo(w);
  write(w);
  return w.status;
}

base::Result<std::vector<records::Record>> DB::CopyTable(DB& from, std::string_view fromTable, std::string_view table) {
  PELMAR_ASSIGN(TablePtr rows, from.snapshot(fromTable));
  std::vector<records::Record> out;
  out.reserve(rows->size());
  if (pg_) {
    for (size_t i = 0; i < rows->size(); ++i) out.push_back(toRecord(rows->at(i)));
    PELMAR_TRY(ImportRecords(table, out));
    return out;
  }
  // Rows never change once made: this store's cache shares them with from's.
  preparingMark mark(preparing_);
  pendingWrite w(pendingWrite::Op::kImportMany, table, "");
  w.rows.reserve(rows->size());
  w.rowArgs.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    records::Record r = toRecord(rows->at(i));
    w.rows.push_back(rows->ptr(i));
    std::vector<std::string> args;
    args.reserve(5);
    args.emplace_back(table);
    args.push_back(r.id);
    args.push_back(r.body);
    args.push_back(r.created_at);
    args.push_back(r.updated_at);
    w.rowArgs.push_back(std::move(args));
    out.push_back(std::move(r));
  }
  mark.handTo(w);
  write(w);
  PELMAR_TRY(w.status);
  return out;
}

base::Result<std::vector<std::string>> DB::Tables() {
  PELMAR_ASSIGN(auto result, query(Stmt::kTables, {}));
  std::vector<std::string> out;
  out.reserve(result.size());
  for (auto& r : result) out.push_back(std::move(r[0]));
  return out;
}

}  // namespace pelmar::localdb
