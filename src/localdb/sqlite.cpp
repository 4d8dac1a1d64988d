// The SQLite connection of a records file: one connection, statements run one
// at a time under connMu, prepared once and kept. The file is held with an
// exclusive lock (flock) while the connection is open, so that a second
// service process cannot open the same project's records.
//
// Checkpoints (copying the write-ahead log into the database file, with its
// syncs) run on a second connection in a thread of their own once the log has
// grown past the usual limit, instead of inside the commit that happened to
// reach it: a write then never waits for a sync. What a commit leaves on disk
// is the same as before. Should the thread fall far behind, the commit
// checkpoints itself, as it would without the thread.
//
// The store's connection writes the log through a thin file layer that hands
// a commit's frames to the system in one write instead of two per frame.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "i18n/i18n.h"
#include "localdb/internal.h"

namespace pelmar::localdb {

namespace {

// --- the log's writes, gathered ----------------------------------------------
//
// SQLite writes each frame of the write-ahead log with two calls (its header,
// then the page), and a commit's frames one after another: a file layer over
// the system's one gathers those that follow each other and hands them to
// the system in one write, at the latest with the commit's last frame (whose
// header carries the database size), before the commit returns. Nothing
// else changes: every other call on the log writes what was gathered first
// (and fails with its error), the database file is passed through, and a
// commit is in the log file, as before, once SQLite reports it done.
//
// A transaction larger than the page cache writes frames before its end,
// and one that is then undone ends without any further call on the log:
// what it gathered is written before the connection lets go of its write
// lock (a lock of the database file's shared memory), while no other
// connection may write the log. Written later, it could land over frames
// that another connection has committed meanwhile.
namespace gather {

constexpr int kFrameHeader = 24;  // bytes of a log frame's header
// Bytes after which what was gathered is written, and the most handed to the
// system's file at once (which takes less than 128 KiB a call).
constexpr size_t kMost = 64 * 1024;

struct File {
  sqlite3_file base;    // must come first: SQLite sees this
  sqlite3_file* real;   // the system's file, in the memory after this struct
  bool log;             // the write-ahead log (else passed through)
  bool afterRead;       // the last call read: a header rewritten in place goes straight through
  bool commit;          // the gathered frames end with the commit's header
  sqlite3_int64 start;  // where the gathered bytes go
  std::string* bytes;   // gathered, not yet written
  const char* name;     // the name SQLite opened the file by
  File* wal;            // the database file's: its log, while open through this layer
  File* db;             // the log's: its database file
};

File* of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
const sqlite3_io_methods& real(File* f) { return *f->real->pMethods; }

// Writes what was gathered; gives the system's error.
int flush(File* f) {
  if (!f->log || f->bytes->empty()) return SQLITE_OK;
  const std::string& b = *f->bytes;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < b.size() && rc == SQLITE_OK; done += kMost) {
    const size_t n = std::min(kMost, b.size() - done);
    rc = real(f).xWrite(f->real, b.data() + done, static_cast<int>(n), f->start + static_cast<sqlite3_int64>(done));
  }
  f->bytes->clear();
  f->commit = false;
  return rc;
}

// The database files open through this layer, for their logs to find.
std::mutex openMu;
std::vector<File*> openDBs;  // guarded by openMu

int xClose(sqlite3_file* p) {
  File* f = of(p);
  {
    std::lock_guard<std::mutex> l(openMu);
    if (f->db) f->db->wal = nullptr;
    if (f->wal) f->wal->db = nullptr;
    std::erase(openDBs, f);
  }
  int rc = flush(f);
  int closed = real(f).xClose(f->real);
  delete f->bytes;
  f->bytes = nullptr;
  return rc != SQLITE_OK ? rc : closed;
}

int xRead(sqlite3_file* p, void* out, int n, sqlite3_int64 at) {
  File* f = of(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  f->afterRead = true;
  return real(f).xRead(f->real, out, n, at);
}

int xWrite(sqlite3_file* p, const void* data, int n, sqlite3_int64 at) {
  File* f = of(p);
  if (!f->log) return real(f).xWrite(f->real, data, n, at);
  const bool afterRead = f->afterRead;
  f->afterRead = false;
  std::string& b = *f->bytes;
  const char* d = static_cast<const char*>(data);
  if (!b.empty() && at == f->start + static_cast<sqlite3_int64>(b.size())) {
    b.append(d, static_cast<size_t>(n));
  } else {
    if (int rc = flush(f); rc != SQLITE_OK) return rc;
    // Only a frame's header starts a run: anything else, and a header
    // rewritten after reading its frame back, is written at once.
    if (n != kFrameHeader || afterRead) return real(f).xWrite(f->real, data, n, at);
    f->start = at;
    b.assign(d, static_cast<size_t>(n));
  }
  if (n == kFrameHeader) {
    // Bytes 4-7 of a frame's header: the database size after a commit, 0 in other frames.
    const auto* h = reinterpret_cast<const unsigned char*>(data);
    f->commit = (h[4] | h[5] | h[6] | h[7]) != 0;
    return SQLITE_OK;
  }
  if (f->commit || b.size() >= kMost) return flush(f);
  return SQLITE_OK;
}

// The system's method M, once what was gathered is written (and failing with
// its error), or at once.
template <auto M, typename... Args>
int afterFlush(sqlite3_file* p, Args... args) {
  File* f = of(p);
  if (int rc = flush(f); rc != SQLITE_OK) return rc;
  return (real(f).*M)(f->real, args...);
}
template <auto M, typename... Args>
auto through(sqlite3_file* p, Args... args) {
  return (real(of(p)).*M)(of(p)->real, args...);
}

// Before a lock of the shared memory is let go (the write lock among them),
// the log's gathered bytes are written. The lock goes in any case: they are
// those of an undone transaction (a commit writes its own), whose error
// nobody waits for.
int xShmLock(sqlite3_file* p, int offset, int n, int flags) {
  File* f = of(p);
  if ((flags & SQLITE_SHM_UNLOCK) && f->wal) (void)flush(f->wal);
  return real(f).xShmLock(f->real, offset, n, flags);
}

sqlite3_vfs* system = nullptr;
sqlite3_vfs vfs;
// Per version of the system's methods (a file gets the same version as its system file).
sqlite3_io_methods methods[4];

int xOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* p, int flags, int* outFlags) {
  File* f = of(p);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->real->pMethods = nullptr;
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  f->afterRead = false;
  f->commit = false;
  f->start = 0;
  f->name = name;
  f->wal = nullptr;
  f->db = nullptr;
  int rc = system->xOpen(system, name, f->real, flags, outFlags);
  // SQLite closes the file when it has methods, also after a failed open.
  if (f->real->pMethods) {
    f->bytes = new std::string;
    f->base.pMethods = &methods[std::clamp(f->real->pMethods->iVersion, 1, 3)];
    std::lock_guard<std::mutex> l(openMu);
    if (flags & SQLITE_OPEN_MAIN_DB) {
      openDBs.push_back(f);
    } else if (f->log) {
      // The log's name is given in the memory of its database's name.
      const char* db = sqlite3_filename_database(name);
      for (File* d : openDBs)
        if (d->name == db && !d->wal) {
          d->wal = f;
          f->db = d;
          break;
        }
    }
  }
  return rc;
}

// The layer's name for sqlite3_open_v2, registered once (not as the default).
const char* name() {
  static const char* const registered = [] {
    system = sqlite3_vfs_find(nullptr);
    using M = sqlite3_io_methods;
    for (int v = 1; v <= 3; ++v)
      methods[v] = {v,
                    xClose,
                    xRead,
                    xWrite,
                    afterFlush<&M::xTruncate, sqlite3_int64>,
                    afterFlush<&M::xSync, int>,
                    afterFlush<&M::xFileSize, sqlite3_int64*>,
                    afterFlush<&M::xLock, int>,
                    afterFlush<&M::xUnlock, int>,
                    afterFlush<&M::xCheckReservedLock, int*>,
                    afterFlush<&M::xFileControl, int, void*>,
                    through<&M::xSectorSize>,
                    through<&M::xDeviceCharacteristics>,
                    through<&M::xShmMap, int, int, int, void volatile**>,
                    xShmLock,
                    through<&M::xShmBarrier>,
                    through<&M::xShmUnmap, int>,
                    afterFlush<&M::xFetch, sqlite3_int64, int, void**>,
                    through<&M::xUnfetch, sqlite3_int64, void*>};
    vfs = *system;
    vfs.pNext = nullptr;
    vfs.zName = "pelmar-gathered-log";
    vfs.szOsFile = static_cast<int>(sizeof(File)) + system->szOsFile;
    vfs.xOpen = xOpen;
    return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
  }();
  return registered;
}

}  // namespace gather

base::Error closedError() { return base::IOError("sql: database is closed"); }

// Log pages after which a checkpoint is wanted (SQLite's own default), and
// after which the committing connection runs one itself.
constexpr int kCheckpointPages = 1000;
constexpr int kCheckpointInline = 16 * kCheckpointPages;

class SQLiteConn final : public Conn {
 public:
  // fresh: a descriptor of a new file (owned from here) and its folder, to
  // be synced before the first checkpoint; -1 when the file is not new.
  SQLiteConn(sqlite3* db, int lockFD, sqlite3* checkpointer, int fresh, std::string folder)
      : lockFD_(lockFD), db_(db), ckpt_(checkpointer), synced_(fresh < 0) {
    if (!ckpt_) return;
    sqlite3_wal_hook(db_, &SQLiteConn::walHook, this);
    ckptThread_ = std::thread([this, fresh, folder = std::move(folder)] {
      if (fresh >= 0) syncFresh(fresh, folder);
      checkpointLoop();
    });
  }
  ~SQLiteConn() override {
    stopCheckpoints();
    finalizeAll();
    if (db_) sqlite3_close_v2(db_);
    if (lockFD_ >= 0) ::close(lockFD_);
  }
  SQLiteConn(const SQLiteConn&) = delete;
  SQLiteConn& operator=(const SQLiteConn&) = delete;

  base::Result<uint64_t> Acquire() override { return uint64_t{0}; }

  base::Result<std::vector<int64_t>> Transact(const std::vector<Statement>& stmts, bool&,
                                              std::chrono::nanoseconds) override {
    std::lock_guard<std::mutex> l(connMu_);
    if (!db_) return closedError();
    std::vector<int64_t> changed;
    changed.reserve(stmts.size());
    bool many = stmts.size() > 1;
    if (many) PELMAR_TRY(run(begin_, {}, nullptr));
    for (const Statement& st : stmts) {
      if (auto r = run(*st.sql, st.values(), nullptr); !r.ok()) {
        // The failed statement undid itself; the transaction is undone whole.
        if (many) (void)run(rollback_, {}, nullptr);
        return r.error();
      }
      changed.push_back(sqlite3_changes(db_));
    }
    if (many) {
      if (auto r = run(commit_, {}, nullptr); !r.ok()) {
        (void)run(rollback_, {}, nullptr);  // the commit's error is the one to report
        return r.error();
      }
    }
    return changed;
  }

  bool Stepwise() const override { return true; }

  base::Status Begin() override {
    connMu_.lock();
    base::Status st = db_ ? run(begin_, {}, nullptr) : base::Status(closedError());
    if (!st.ok()) connMu_.unlock();
    return st;
  }

  base::Result<int64_t> Step(const Statement& st) override {  // connMu_ held since Begin
    PELMAR_TRY(run(*st.sql, st.values(), nullptr));
    return int64_t{sqlite3_changes(db_)};
  }

  base::Status End(bool keep) override {  // connMu_ held since Begin
    base::Status st = keep ? run(commit_, {}, nullptr) : base::Ok();
    if (!keep || !st.ok()) (void)run(rollback_, {}, nullptr);  // the commit's error is the one to report
    connMu_.unlock();
    return st;
  }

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

  base::Status QueryEach(const std::string& sql, const std::vector<std::string>& args, const RowVisitor& row) override {
    std::lock_guard<std::mutex> l(connMu_);
    return run(sql, args, nullptr, &row);
  }

  base::Status Close() override {
    std::lock_guard<std::mutex> l(connMu_);
    if (!db_) return base::Ok();
    stopCheckpoints();
    finalizeAll();
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      base::Error err = base::IOError(sqlite3_errmsg(db_));
      sqlite3_close_v2(db_);  // closes once the last statement is gone
      db_ = nullptr;
      unlock();
      return err;
    }
    db_ = nullptr;
    unlock();
    return base::Ok();
  }

 private:
  // Runs one statement with bound text arguments; collects result rows when
  // `rows` is given, or hands them to `each` until it answers false. Caller
  // holds connMu_.
  base::Status run(const std::string& sql, const std::vector<std::string>& args,
                   std::vector<std::vector<std::string>>* rows, const RowVisitor* each = nullptr) {
    if (!db_) return closedError();
    sqlite3_stmt*& stmt = prepared_[sql];
    if (!stmt && sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      base::Error err = base::IOError(sqlite3_errmsg(db_));
      sqlite3_finalize(stmt);
      prepared_.erase(sql);
      return err;
    }
    for (size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_STATIC);
    int rc;
    std::vector<std::string_view> columns;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (each) {
        columns.resize(static_cast<size_t>(sqlite3_column_count(stmt)));
        for (size_t c = 0; c < columns.size(); ++c) {
          const unsigned char* text = sqlite3_column_text(stmt, static_cast<int>(c));
          columns[c] = text ? std::string_view(reinterpret_cast<const char*>(text),
                                               static_cast<size_t>(sqlite3_column_bytes(stmt, static_cast<int>(c))))
                            : std::string_view();
        }
        if (!(*each)(columns)) {
          rc = SQLITE_DONE;
          break;
        }
        continue;
      }
      if (!rows) continue;
      int n = sqlite3_column_count(stmt);
      std::vector<std::string> row(n);
      for (int c = 0; c < n; ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        if (text) row[c].assign(reinterpret_cast<const char*>(text), sqlite3_column_bytes(stmt, c));
      }
      rows->push_back(std::move(row));
    }
    std::optional<base::Error> err;
    if (rc != SQLITE_DONE) {
      err = base::IOError(sqlite3_errmsg(db_));
      if (rows) rows->clear();
    }
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    if (err) return *err;
    return base::Ok();
  }

  void finalizeAll() {
    for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
    prepared_.clear();
  }

  // The new file's header and its name reach the disk before any checkpoint
  // copies a commit into it (a commit is no more durable than that before),
  // here rather than in the opening's path. A failure is logged: the
  // checkpoints still sync the file itself.
  void syncFresh(int fd, const std::string& folder) {
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::fdatasync(fd) != 0 || dir < 0 || ::fsync(dir) != 0)
      base::Logf("新数据库文件写到磁盘失败：%v", base::FromErrno(errno, "sync " + folder));
    if (dir >= 0) ::close(dir);
    ::close(fd);
    std::lock_guard<std::mutex> l(ckptMu_);
    synced_ = true;
    ckptCv_.notify_all();
  }

  // Called by SQLite after each commit with the pages in the log.
  static int walHook(void* self, sqlite3* db, const char*, int pages) {
    auto* c = static_cast<SQLiteConn*>(self);
    if (pages >= kCheckpointInline) {
      {
        std::unique_lock<std::mutex> l(c->ckptMu_);
        c->ckptCv_.wait(l, [&] { return c->synced_; });
      }
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
      std::lock_guard<std::mutex> l(c->ckptMu_);
      c->ckptWanted_ = true;
      c->ckptCv_.notify_one();
    }
    return SQLITE_OK;
  }

  void checkpointLoop() {
    std::unique_lock<std::mutex> l(ckptMu_);
    for (;;) {
      ckptCv_.wait(l, [&] { return ckptWanted_ || ckptStop_; });
      if (ckptStop_) return;
      ckptWanted_ = false;
      l.unlock();
      // Copies what no reader still needs; the log starts over at the next
      // commit once all of it is copied.
      (void)sqlite3_wal_checkpoint_v2(ckpt_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      l.lock();
    }
  }

  void stopCheckpoints() {
    if (!ckpt_) return;
    {
      std::lock_guard<std::mutex> l(ckptMu_);
      ckptStop_ = true;
      ckptCv_.notify_one();
    }
    if (ckptThread_.joinable()) ckptThread_.join();
    sqlite3_close_v2(ckpt_);
    ckpt_ = nullptr;
  }

  void unlock() {
    if (lockFD_ >= 0) ::close(lockFD_);  // closing the descriptor ends the lock
    lockFD_ = -1;
  }

  const std::string begin_ = "BEGIN IMMEDIATE", commit_ = "COMMIT", rollback_ = "ROLLBACK";
  std::map<std::string, sqlite3_stmt*> prepared_;  // guarded by connMu_
  int lockFD_;                                     // guarded by connMu_; -1 once closed
  std::mutex connMu_;
  sqlite3* db_;    // guarded by connMu_; null once closed
  sqlite3* ckpt_;  // the checkpoint connection, used by ckptThread_; null when none
  std::thread ckptThread_;
  std::mutex ckptMu_;
  std::condition_variable ckptCv_;
  bool ckptWanted_ = false;  // guarded by ckptMu_
  bool ckptStop_ = false;    // guarded by ckptMu_
  bool synced_;              // guarded by ckptMu_: a new file reached the disk
};

}  // namespace

base::Result<std::shared_ptr<Conn>> openSQLite(const std::string& path, const std::string& schema) {
  // The lock first: nothing of the file is read while another process has it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::FromErrno(errno, "open " + path);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return i18n::KindErrorf(base::Kind::kRefused, "项目的数据库 %s 已被另一个 Pelmar 进程打开",
                              "The project's database %s is already open in another Pelmar process", path);
    return base::FromErrno(e, "flock " + path);
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           gather::name());
  if (rc != SQLITE_OK) {
    base::Error err = base::IOError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    ::close(fd);
    return err;
  }
  sqlite3_busy_timeout(db, 5000);
  // A new, empty file holds nothing a crash could lose: it turns to WAL and
  // gets its tables without the waits for the disk (the rollback journal's,
  // and the new log's header and folder, which the first checkpoint syncs),
  // and one sync of the file and its folder before the first checkpoint
  // makes the header as durable as they would. The tables' commit is no more durable than any
  // commit of synchronous NORMAL, and a log that is lost leaves a file whose
  // schema statement makes them again at the next opening.
  struct stat st {};
  const bool fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
  std::string settings = fresh ? "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL; " + schema +
                                     (schema.empty() ? "" : ";") + " PRAGMA synchronous=NORMAL;"
                               : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; " + schema;
  char* msg = nullptr;
  if (sqlite3_exec(db, settings.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    base::Error err = base::IOError(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    sqlite3_close_v2(db);
    ::close(fd);
    return err;
  }
  // The checkpoint connection; without it the commits checkpoint as usual.
  // A connection finds the file's log only once it has read the file, and
  // until then its checkpoints do nothing: it reads the schema first.
  sqlite3* ckpt = nullptr;
  if (sqlite3_open_v2(path.c_str(), &ckpt, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
      sqlite3_exec(ckpt, "PRAGMA synchronous=NORMAL; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    sqlite3_close_v2(ckpt);
    ckpt = nullptr;
  }
  // A new file is synced by the checkpoint thread before its first
  // checkpoint; without that thread, here.
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  const int freshFD = fresh && ckpt ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (fresh && freshFD < 0) {
    int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool synced = ::fdatasync(fd) == 0 && dir >= 0 && ::fsync(dir) == 0;
    int e = errno;
    if (dir >= 0) ::close(dir);
    if (!synced) {
      sqlite3_close_v2(ckpt);
      sqlite3_close_v2(db);
      ::close(fd);
      return base::FromErrno(e, "sync " + path);
    }
  }
  return std::shared_ptr<Conn>(std::make_shared<SQLiteConn>(db, fd, ckpt, freshFD, folder));
}

}  // namespace pelmar::localdb
