// PostgreSQL: one pool of libpq connections per database address, shared by
// every project of the process and limited in size; one lock session per
// address that holds the advisory locks of all of the process's projects; and
// the wait for a database at start-up.
//
// Why one lock session: an advisory lock belongs to the session that took it,
// and one session can hold any number of them. Keeping a session per project
// would cost a server connection for each open project (PostgreSQL allows 100
// by default); a lease row would need a heart beat and would leave a crashed
// process's projects locked until it expired. With one session the locks end
// with the process, as before, at the cost of one connection per address.
// When that session is lost (a server restart, a terminated backend), every
// project's lock is taken again on a new session before its next write, and
// the project's cached tables are dropped, since another process may have
// written while the lock was free.
//
// Every connection attempt and statement runs asynchronously against a
// deadline, so a server that stops answering or a statement blocked by a lock
// fails with an error instead of holding the store: the server aborts a
// statement after the statement limit (statement_timeout, set per connection),
// and the client gives up a little later when even that answer does not come.
#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "i18n/i18n.h"
#include "lazylib/lazylib.h"
#include "localdb/internal.h"

namespace pelmar::localdb {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kPgTable =
    "CREATE TABLE IF NOT EXISTS pelmar_records (\n\t\t\t"
    "project TEXT NOT NULL, tbl TEXT NOT NULL, id TEXT NOT NULL, body JSONB NOT NULL,\n\t\t\t"
    "created_at TEXT NOT NULL, updated_at TEXT NOT NULL,\n\t\t\t"
    "PRIMARY KEY (project, tbl, id))";

// The project's lock key is computed by the server from a fixed prefix and the
// bound project id.
const char* const kTryLock = "SELECT pg_try_advisory_lock(hashtextextended('pelmar_records/' || $1, 0))";

// A new session's statement limit, and who it is on the server: its process
// and when that began (microseconds since 1970), which no later session of
// the same process number shares.
const char* const kSetUpSession =
    "SELECT set_config('statement_timeout', $1, false), pg_backend_pid(), "
    "(SELECT (extract(epoch FROM backend_start) * 1000000)::bigint FROM pg_stat_activity WHERE pid = pg_backend_pid())";
const char* const kSetLimit = "SELECT set_config('statement_timeout', $1, false)";
// Ends a session, if the server still runs it; no row once it is gone.
const char* const kEndSession =
    "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
    "WHERE pid = $1 AND (extract(epoch FROM backend_start) * 1000000)::bigint = $2";
// How often an ended session is looked for until it is gone.
constexpr auto kEndPause = 2ms;

constexpr auto kTableLimit = 15s;
constexpr auto kPingLimit = 5s;
// How much longer than the server's own limit the client waits for an answer.
constexpr auto kClientGrace = 2s;

std::atomic<int64_t> statementLimitMs{30000};
std::atomic<int> poolSize{10};

std::chrono::milliseconds statementLimit() { return std::chrono::milliseconds(statementLimitMs.load()); }

std::string trimMessage(const char* msg) { return base::TrimSpace(msg ? msg : ""); }

// When work must end: a time, and optionally a context that may end it earlier.
struct Deadline {
  Clock::time_point at;
  const base::Context* ctx = nullptr;
};

base::Error statementTimeout(std::chrono::nanoseconds limit, std::optional<base::Error> cause = std::nullopt) {
  std::string d = base::DurationText(limit);
  if (cause)
    return i18n::KindErrorf(base::Kind::kTimeout, "Postgres 语句 %s 内没有完成（数据库被锁住或没有回应）：%w",
                            "PostgreSQL statement did not finish within %s (the database is locked or not "
                            "answering): %w",
                            d, *cause);
  return i18n::KindErrorf(base::Kind::kTimeout, "Postgres 语句 %s 内没有完成（数据库被锁住或没有回应）",
                          "PostgreSQL statement did not finish within %s (the database is locked or not answering)", d);
}

// Waits until the socket is ready for one of `events` (POLLIN, POLLOUT). Gives
// kTimeout at the deadline and the context's error when it ends first.
base::Status waitEvents(PGconn* c, short events, const Deadline& dl) {
  int fd = PQsocket(c);
  if (fd < 0) return base::IOError("postgres: connection has no socket");
  for (;;) {
    if (dl.ctx && dl.ctx->Done()) return dl.ctx->Err();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl.at - Clock::now());
    if (left <= 0ms) return base::Timeout();
    // With a context, wake now and then to see whether it ended.
    if (dl.ctx) left = std::min(left, 50ms);
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
    if (r > 0) return base::Ok();
    if (r < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
  }
}

// Waits until the socket is ready for reading (or writing).
base::Status waitSocket(PGconn* c, bool forWrite, const Deadline& dl) {
  return waitEvents(c, forWrite ? POLLOUT : POLLIN, dl);
}

// A server session, as kSetUpSession tells it.
struct Session {
  std::string pid, started;
};

// One libpq connection.
struct PgConn {
  PGconn* c = nullptr;
  std::chrono::milliseconds applied{-1};        // statement_timeout set on the session
  bool broken = false;                          // not to be used again
  std::map<std::string, std::string> prepared;  // statement text -> name, prepared on the session
  uint64_t names = 0;                           // names given so far
  Session session;                              // the session on the server, once known
  PgConn() = default;
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
  ~PgConn() {
    if (c) PQfinish(c);
  }
};

using Rows = std::vector<std::vector<std::string>>;

// Checks that libpq takes the address; gives its complaint otherwise.
base::Status checkAddress(const std::string& address) {
  PELMAR_TRY(lazylib::Postgres());
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(address.c_str(), &err);
  if (!opts) {
    base::Error e = base::Invalid(err ? trimMessage(err) : "postgres: invalid address");
    PQfreemem(err);
    return e;
  }
  PQconninfoFree(opts);
  return base::Ok();
}

base::Result<std::unique_ptr<PgConn>> connect(const std::string& address, const Deadline& dl) {
  const char* keys[] = {"dbname", nullptr};
  const char* vals[] = {address.c_str(), nullptr};
  PELMAR_TRY(lazylib::Postgres());
  auto conn = std::make_unique<PgConn>();
  conn->c = PQconnectStartParams(keys, vals, 1);
  if (!conn->c) return base::IOError("postgres: out of memory");
  if (PQstatus(conn->c) == CONNECTION_BAD) return base::IOError(trimMessage(PQerrorMessage(conn->c)));
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return base::IOError(trimMessage(PQerrorMessage(conn->c)));
    if (auto w = waitSocket(conn->c, st == PGRES_POLLING_WRITING, dl); !w.ok()) {
      if (base::Is(w.error(), base::Kind::kTimeout) && !(dl.ctx && dl.ctx->Done()))
        return i18n::KindErrorf(base::Kind::kTimeout, "连接 Postgres 超时", "connecting to PostgreSQL timed out");
      return w.error();
    }
    st = PQconnectPoll(conn->c);
  }
  if (PQsetnonblocking(conn->c, 1) != 0) return base::IOError(trimMessage(PQerrorMessage(conn->c)));
  // Notices ("relation already exists, skipping") are not errors; nobody reads them.
  PQsetNoticeProcessor(
      conn->c, [](void*, const char*) {}, nullptr);
  return conn;
}

// The server's error of a result, as "ERROR: <message> (SQLSTATE <code>)".
base::Error resultError(const PGresult* r, std::chrono::nanoseconds limit) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (!primary) return base::IOError(trimMessage(PQresultErrorMessage(r)));
  std::string text = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (state) text += std::string(" (SQLSTATE ") + state + ")";
  // 57014: the statement was cancelled, here by statement_timeout.
  if (state && std::strcmp(state, "57014") == 0)
    return statementTimeout(limit, base::Error(base::Kind::kTimeout, text));
  return base::IOError(text);
}

// Hands the rows of one result to a caller, read straight off it.
using ResultVisitor = std::function<void(const PGresult* r)>;

// Runs one statement with text parameters and collects its rows (or, with
// `visit`, hands each result of rows to it instead), `prepared`: as a
// statement prepared on the session. On a time-out or a broken connection
// the connection is marked broken.
base::Result<Rows> run(PgConn& conn, const std::string& sql, const std::vector<std::string>& args, const Deadline& dl,
                       std::chrono::nanoseconds limit, bool prepared = false, const ResultVisitor* visit = nullptr) {
  PGconn* c = conn.c;
  std::vector<const char*> vals;
  vals.reserve(args.size());
  for (const auto& a : args) vals.push_back(a.c_str());
  auto fail = [&](base::Error e) -> base::Result<Rows> {
    conn.broken = true;
    return e;
  };
  auto waited = [&](const base::Status& w) -> base::Error {
    if (base::Is(w.error(), base::Kind::kTimeout) && !(dl.ctx && dl.ctx->Done())) return statementTimeout(limit);
    return w.error();
  };
  // Sends what was queued; then reads the answers of one statement, keeping
  // its rows, until the last.
  std::optional<base::Error> broke;
  auto flush = [&] {
    for (;;) {
      int f = PQflush(c);
      if (f == 0) return true;
      if (f < 0) {
        broke = base::IOError(trimMessage(PQerrorMessage(c)));
        return false;
      }
      if (auto w = waitSocket(c, true, dl); !w.ok()) {
        broke = waited(w);
        return false;
      }
      if (!PQconsumeInput(c)) {
        broke = base::IOError(trimMessage(PQerrorMessage(c)));
        return false;
      }
    }
  };
  auto answer = [&](Rows& rows, std::optional<base::Error>& err) {
    for (;;) {
      while (PQisBusy(c)) {
        if (auto w = waitSocket(c, false, dl); !w.ok()) {
          broke = waited(w);
          return false;
        }
        if (!PQconsumeInput(c)) {
          broke = base::IOError(trimMessage(PQerrorMessage(c)));
          return false;
        }
      }
      PGresult* r = PQgetResult(c);
      if (!r) return true;
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_TUPLES_OK && visit) {
        if (!err) (*visit)(r);
      } else if (st == PGRES_TUPLES_OK) {
        int n = PQntuples(r), m = PQnfields(r);
        rows.reserve(rows.size() + static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
          std::vector<std::string> row(m);
          for (int j = 0; j < m; ++j) row[j].assign(PQgetvalue(r, i, j), PQgetlength(r, i, j));
          rows.push_back(std::move(row));
        }
      } else if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && !err) {
        err = resultError(r, limit);
      }
      PQclear(r);
    }
  };
  Rows rows;
  std::optional<base::Error> err;
  // A statement run prepared is prepared on the session the first time (one
  // more round trip), and only kept as prepared once that succeeded.
  const std::string* name = nullptr;
  if (prepared) {
    auto it = conn.prepared.find(sql);
    if (it == conn.prepared.end()) {
      std::string fresh = "pelmar_" + std::to_string(++conn.names);
      if (!PQsendPrepare(c, fresh.c_str(), sql.c_str(), static_cast<int>(vals.size()), nullptr))
        return fail(base::IOError(trimMessage(PQerrorMessage(c))));
      if (!flush() || !answer(rows, err)) return fail(*broke);
      if (PQstatus(c) != CONNECTION_OK) conn.broken = true;
      if (err) return *err;
      it = conn.prepared.emplace(sql, std::move(fresh)).first;
    }
    name = &it->second;
  }
  if (!(name ? PQsendQueryPrepared(c, name->c_str(), static_cast<int>(vals.size()), vals.data(), nullptr, nullptr, 0)
             : PQsendQueryParams(c, sql.c_str(), static_cast<int>(vals.size()), nullptr, vals.data(), nullptr, nullptr,
                                 0)))
    return fail(base::IOError(trimMessage(PQerrorMessage(c))));
  if (!flush() || !answer(rows, err)) return fail(*broke);
  if (PQstatus(c) != CONNECTION_OK) conn.broken = true;
  if (err) return *err;
  return rows;
}

// Runs statements with text parameters as one pipeline: all are sent at once,
// and the server runs them as one implicit transaction that ends at the sync
// point, committed when every statement succeeded and undone whole when one
// failed. So a batch costs one round trip. Each statement text is prepared
// once per session (in the same pipeline, the first time). Gives the rows
// each changed. The answer is waited for awake until `awakeUntil`. On a
// time-out or anything unexpected on the connection it is marked broken.
base::Result<std::vector<int64_t>> runPipeline(PgConn& conn, const std::vector<Statement>& stmts, const Deadline& dl,
                                               std::chrono::nanoseconds limit, Clock::time_point awakeUntil) {
  PGconn* c = conn.c;
  auto fail = [&](base::Error e) -> base::Result<std::vector<int64_t>> {
    conn.broken = true;
    return e;
  };
  auto connError = [&] { return base::IOError(trimMessage(PQerrorMessage(c))); };
  auto waited = [&](const base::Status& w) -> base::Error {
    if (base::Is(w.error(), base::Kind::kTimeout) && !(dl.ctx && dl.ctx->Done())) return statementTimeout(limit);
    return w.error();
  };
  if (PQenterPipelineMode(c) != 1) return fail(connError());
  std::vector<const char*> vals;
  std::vector<bool> preparing;     // per result group: a preparation (true) or a statement
  std::vector<std::string> fresh;  // texts prepared by this pipeline
  for (const Statement& st : stmts) {
    vals.clear();
    for (const auto& a : st.values()) vals.push_back(a.c_str());
    auto it = conn.prepared.find(*st.sql);
    if (it == conn.prepared.end()) {
      // A new name each time: a preparation lost with a failed pipeline is
      // never asked for again.
      std::string name = "pelmar_" + std::to_string(++conn.names);
      if (!PQsendPrepare(c, name.c_str(), st.sql->c_str(), static_cast<int>(vals.size()), nullptr))
        return fail(connError());
      it = conn.prepared.emplace(*st.sql, std::move(name)).first;
      fresh.push_back(*st.sql);
      preparing.push_back(true);
    }
    if (!PQsendQueryPrepared(c, it->second.c_str(), static_cast<int>(vals.size()), vals.data(), nullptr, nullptr, 0))
      return fail(connError());
    preparing.push_back(false);
  }
  if (PQpipelineSync(c) != 1) return fail(connError());
  // Everything goes out while what comes back is read, so that neither side
  // waits on a full buffer.
  for (;;) {
    int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) return fail(connError());
    if (auto w = waitEvents(c, POLLIN | POLLOUT, dl); !w.ok()) return fail(waited(w));
    if (!PQconsumeInput(c)) return fail(connError());
  }
  // The next result, once it is there.
  awakeUntil = std::min(awakeUntil, dl.at);
  auto next = [&](PGresult*& r) -> base::Status {
    if (PQisBusy(c) && Clock::now() < awakeUntil) {
      bool failed = false;
      waitAwake(
          awakeUntil,
          [&] {
            failed = !PQconsumeInput(c);
            return failed || !PQisBusy(c);
          },
          [](Clock::time_point) { return false; });
      if (failed) return connError();
    }
    while (PQisBusy(c)) {
      if (auto w = waitSocket(c, false, dl); !w.ok()) return waited(w);
      if (!PQconsumeInput(c)) return connError();
    }
    r = PQgetResult(c);
    return base::Ok();
  };
  std::vector<int64_t> changed;
  changed.reserve(stmts.size());
  std::optional<base::Error> err;
  // Each preparation's and statement's results end with a null; one after a
  // failure gives PGRES_PIPELINE_ABORTED.
  for (bool prep : preparing) {
    for (;;) {
      PGresult* r = nullptr;
      if (auto st = next(r); !st.ok()) return fail(st.error());
      if (!r) break;
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
        if (!prep) changed.push_back(std::atoll(PQcmdTuples(r)));
      } else if (st == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        return fail(base::IOError("postgres: the pipeline ended early"));
      } else if (st != PGRES_PIPELINE_ABORTED && !err) {
        err = resultError(r, limit);
      }
      PQclear(r);
    }
  }
  // The sync point; an error before it (the commit's) fails the batch.
  for (;;) {
    PGresult* r = nullptr;
    if (auto st = next(r); !st.ok()) return fail(st.error());
    if (!r) return fail(base::IOError("postgres: no sync point at the end of the pipeline"));
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_PIPELINE_SYNC && st != PGRES_PIPELINE_ABORTED && !err) err = resultError(r, limit);
    PQclear(r);
    if (st == PGRES_PIPELINE_SYNC) break;
  }
  if (PQexitPipelineMode(c) != 1) return fail(connError());
  if (PQstatus(c) != CONNECTION_OK) conn.broken = true;
  if (err) {
    // What this pipeline prepared may not exist.
    for (const std::string& sql : fresh) conn.prepared.erase(sql);
    return *err;
  }
  if (changed.size() != stmts.size())
    return fail(base::IOError("postgres: a statement of the pipeline gave no result"));
  return changed;
}

// True when an idle connection is still usable: a server that went away has
// left an end of file or a termination notice on the socket.
bool healthy(PgConn& conn) {
  if (conn.broken || PQstatus(conn.c) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn.c), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0) {
    if (!PQconsumeInput(conn.c) || PQstatus(conn.c) != CONNECTION_OK) return false;
  }
  return PQtransactionStatus(conn.c) == PQTRANS_IDLE;
}

// The connections of one database address, at most poolSize of them at once
// (in use or idle). Connections are made on demand and kept while idle; a
// statement that finds every connection in use waits for one within its
// time limit.
class Pool {
 public:
  explicit Pool(std::string address) : address_(std::move(address)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Result<Rows> Run(const std::string& sql, const std::vector<std::string>& args,
                         std::chrono::nanoseconds clientLimit, bool prepared = false,
                         const ResultVisitor* visit = nullptr) {
    auto limit = statementLimit();
    Deadline dl{Clock::now() + clientLimit};
    PELMAR_ASSIGN(std::unique_ptr<PgConn> conn, acquire(dl, limit));
    auto res = run(*conn, sql, args, dl, std::min<std::chrono::nanoseconds>(clientLimit, limit), prepared, visit);
    release(std::move(conn));
    return res;
  }

  // Runs the statements in one transaction on one connection (one round
  // trip), waiting for the answer awake for up to `awake`; gives the rows
  // each changed. When it sets `unsure`, `lost` is the session that had
  // them, if known.
  base::Result<std::vector<int64_t>> Transact(const std::vector<Statement>& stmts, std::chrono::nanoseconds clientLimit,
                                              bool& unsure, std::chrono::nanoseconds awake, Session& lost) {
    auto limit = statementLimit();
    Deadline dl{Clock::now() + clientLimit};
    auto each = std::min<std::chrono::nanoseconds>(clientLimit, limit);
    PELMAR_ASSIGN(std::unique_ptr<PgConn> conn, acquire(dl, limit));
    base::Result<std::vector<int64_t>> changed = std::vector<int64_t>{};
    if (!stmts.empty())
      changed = runPipeline(*conn, stmts, dl, each, Clock::now() + std::chrono::duration_cast<Clock::duration>(awake));
    // A broken connection may have lost the answer to a commit that the server made.
    if (!changed.ok() && conn->broken) {
      unsure = true;
      lost = conn->session;
    }
    release(std::move(conn));
    return changed;
  }

  // Ends a session that broke after it sent a commit, and waits until the
  // server no longer runs it. Until then the server may still commit what
  // the session sent (it had the statements, and no answer has to reach the
  // client for a commit); from then on what it committed no longer changes.
  base::Status End(const Session& s, std::chrono::nanoseconds clientLimit) {
    auto limit = statementLimit();
    Deadline dl{Clock::now() + clientLimit};
    auto each = std::min<std::chrono::nanoseconds>(clientLimit, limit);
    PELMAR_ASSIGN(std::unique_ptr<PgConn> conn, acquire(dl, limit));
    base::Status st = base::Ok();
    for (;;) {
      auto r = run(*conn, kEndSession, {s.pid, s.started}, dl, each);
      if (!r.ok()) {
        st = r.error();
        break;
      }
      if (r->empty()) break;
      if (Clock::now() + kEndPause >= dl.at) {
        st = statementTimeout(each);
        break;
      }
      std::this_thread::sleep_for(kEndPause);
    }
    release(std::move(conn));
    return st;
  }

  void CloseAll() {
    std::lock_guard<std::mutex> l(mu_);
    total_ -= static_cast<int>(idle_.size());
    idle_.clear();
  }

  const std::string& address() const { return address_; }

  // Connections open now, in use or idle (for tests).
  int Open() {
    std::lock_guard<std::mutex> l(mu_);
    return total_;
  }

 private:
  base::Result<std::unique_ptr<PgConn>> acquire(const Deadline& dl, std::chrono::milliseconds limit) {
    std::unique_ptr<PgConn> conn;
    {
      std::unique_lock<std::mutex> l(mu_);
      for (;;) {
        while (!idle_.empty()) {
          std::unique_ptr<PgConn> c = std::move(idle_.back());
          idle_.pop_back();
          if (healthy(*c)) {
            conn = std::move(c);
            break;
          }
          --total_;
        }
        if (conn) break;
        if (total_ < std::max(1, poolSize.load())) {
          ++total_;
          break;
        }
        if (cv_.wait_until(l, dl.at) == std::cv_status::timeout && idle_.empty() &&
            total_ >= std::max(1, poolSize.load()))
          return i18n::KindErrorf(base::Kind::kTimeout, "Postgres 连接池 %s 内没有空闲的连接",
                                  "no PostgreSQL connection of the pool came free within %s",
                                  base::DurationText(limit));
      }
    }
    if (!conn) {
      auto made = connect(address_, dl);
      if (!made.ok()) {
        std::lock_guard<std::mutex> l(mu_);
        --total_;
        cv_.notify_one();
        return made.error();
      }
      conn = std::move(*made);
    }
    if (conn->applied != limit) {
      const bool fresh = conn->applied.count() < 0;
      auto r = run(*conn, fresh ? kSetUpSession : kSetLimit, {std::to_string(limit.count())}, dl, limit);
      if (!r.ok()) {
        release(std::move(conn));
        return r.error();
      }
      if (fresh && r->size() == 1 && (*r)[0].size() == 3) {
        conn->session = {(*r)[0][1], (*r)[0][2]};
      }
      conn->applied = limit;
    }
    return conn;
  }

  void release(std::unique_ptr<PgConn> conn) {
    bool keep = healthy(*conn);
    std::lock_guard<std::mutex> l(mu_);
    if (keep)
      idle_.push_back(std::move(conn));
    else
      --total_;
    cv_.notify_one();
  }

  const std::string address_;
  std::mutex mu_;
  std::condition_variable cv_;                 // signalled when a connection is released
  std::vector<std::unique_ptr<PgConn>> idle_;  // guarded by mu_
  int total_ = 0;                              // guarded by mu_: connections in use or idle
};

base::Error lockRefused(const std::string& project) {
  return i18n::KindErrorf(base::Kind::kRefused,
                          "另一个服务进程正在使用项目 %q 在 Postgres 里的记录：同一个项目同时只能由一个服务进程打开",
                          "another service process is using the PostgreSQL records of project %q: a project can be "
                          "open in only one service process at a time",
                          project);
}

// The session that holds the advisory locks of this process's projects on one
// address. `generation` counts the sessions: a lock taken on an earlier
// session than the current one is lost and must be taken again.
class Locks {
 public:
  explicit Locks(std::string address) : address_(std::move(address)) {}

  // Makes sure the session holds the project's lock; gives the generation of
  // the session it is held on, or lockRefused while another session has it.
  base::Result<uint64_t> Ensure(const std::string& project) {
    std::lock_guard<std::mutex> l(mu_);
    if (!usable()) {
      session_.reset();  // closing a session that still held locks releases them
      held_.clear();
    }
    auto limit = statementLimit();
    Deadline dl{Clock::now() + limit + kClientGrace};
    if (!session_) {
      PELMAR_ASSIGN(session_, connect(address_, dl));
      ++generation_;
    }
    if (held_.count(project)) return generation_;
    PELMAR_ASSIGN(Rows rows, run(*session_, kTryLock, {project}, dl, limit));
    if (rows.size() != 1 || rows[0].size() != 1 || rows[0][0] != "t") return lockRefused(project);
    held_.insert(project);
    return generation_;
  }

 private:
  // The session is idle: anything to read is the server ending it. Caller holds mu_.
  bool usable() {
    if (!session_ || session_->broken || PQstatus(session_->c) != CONNECTION_OK) return false;
    pollfd p{PQsocket(session_->c), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

  const std::string address_;
  std::mutex mu_;
  std::unique_ptr<PgConn> session_;  // guarded by mu_
  std::set<std::string> held_;       // guarded by mu_: the projects locked on session_
  uint64_t generation_ = 0;          // guarded by mu_
};

// A pool and the lock session of one address.
struct Address {
  explicit Address(const std::string& a) : pool(a), locks(a) {}
  Pool pool;
  Locks locks;
  // Whether a commit waits for the server's log to reach the disk (as the
  // server's settings for this process's sessions say).
  bool syncedCommits = true;
};

// The pools by database address.
std::mutex poolsMu;
std::map<std::string, std::shared_ptr<Address>>& pools() {  // guarded by poolsMu
  static auto* m = new std::map<std::string, std::shared_ptr<Address>>;
  return *m;
}

// The store connection of one project: statements go to the address's pool,
// the project's lock is kept on the address's lock session.
class PgStoreConn final : public Conn {
 public:
  PgStoreConn(std::shared_ptr<Address> addr, std::string project)
      : addr_(std::move(addr)), project_(std::move(project)) {}

  base::Result<uint64_t> Acquire() override { return addr_->locks.Ensure(project_); }

  base::Result<std::vector<int64_t>> Transact(const std::vector<Statement>& stmts, bool& unsure,
                                              std::chrono::nanoseconds awake) override {
    PELMAR_TRY(settle());
    Session lost;
    auto changed = addr_->pool.Transact(stmts, statementLimit() + kClientGrace, unsure, awake, lost);
    // The next statement ends the session first.
    if (unsure && !lost.pid.empty() && !lost.started.empty()) {
      std::lock_guard<std::mutex> l(settleMu_);
      unsettled_.push_back(std::move(lost));
      anyUnsettled_.store(true, std::memory_order_release);
    }
    return changed;
  }

  // The server works on two connections at once, but it syncs its log for
  // one commit after the other.
  int Flights() const override { return addr_->syncedCommits || poolSize.load() < 2 ? 1 : 2; }

  base::Status Exec(const std::string& sql, const std::vector<std::string>& args) override {
    PELMAR_TRY(settle());
    PELMAR_TRY(Acquire());
    PELMAR_TRY(addr_->pool.Run(sql, args, statementLimit() + kClientGrace));
    return base::Ok();
  }

  // The store's queries are a few fixed texts: each is prepared once per
  // session, so that the server plans it once.
  base::Result<Rows> Query(const std::string& sql, const std::vector<std::string>& args) override {
    PELMAR_TRY(settle());
    return addr_->pool.Run(sql, args, statementLimit() + kClientGrace, true);
  }

  // The same statements, their rows read straight off the answer.
  base::Status QueryAll(const std::string& sql, const std::vector<std::string>& args,
                        const RowsVisitor& rows) override {
    PELMAR_TRY(settle());
    std::vector<std::string_view> cells;
    const ResultVisitor visit = [&](const PGresult* r) {
      const int n = PQntuples(r), m = PQnfields(r);
      cells.clear();
      cells.reserve(static_cast<size_t>(n) * static_cast<size_t>(m));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < m; ++j) cells.emplace_back(PQgetvalue(r, i, j), static_cast<size_t>(PQgetlength(r, i, j)));
      rows(cells, static_cast<size_t>(m));
    };
    PELMAR_TRY(addr_->pool.Run(sql, args, statementLimit() + kClientGrace, true, &visit));
    return base::Ok();
  }
  base::Status QueryEach(const std::string& sql, const std::vector<std::string>& args, const RowVisitor& row) override {
    return QueryAll(sql, args, [&](const std::vector<std::string_view>& cells, size_t columns) {
      std::vector<std::string_view> r;
      for (size_t at = 0; columns > 0 && at < cells.size(); at += columns) {
        r.assign(cells.begin() + static_cast<std::ptrdiff_t>(at),
                 cells.begin() + static_cast<std::ptrdiff_t>(at + columns));
        if (!row(r)) break;
      }
    });
  }

  // PostgreSQL stores live until the process ends.
  base::Status Close() override { return base::Ok(); }

 private:
  // Ends the sessions of the project's commits whose answers were lost, so
  // that nothing reads the records, or writes them, while one of those
  // commits may still be made. Fails while one of them cannot be ended.
  base::Status settle() {
    if (!anyUnsettled_.load(std::memory_order_acquire)) return base::Ok();
    std::lock_guard<std::mutex> l(settleMu_);
    while (!unsettled_.empty()) {
      if (auto st = addr_->pool.End(unsettled_.back(), statementLimit() + kClientGrace); !st.ok())
        return i18n::Errorf("Postgres 里一次提交的答复丢失了，它的会话还没有结束，不知道它是否会提交：%w",
                            "the answer to a PostgreSQL commit was lost and its session has not ended: whether it "
                            "commits is not known: %w",
                            st.error());
      unsettled_.pop_back();
    }
    anyUnsettled_.store(false, std::memory_order_release);
    return base::Ok();
  }

  const std::shared_ptr<Address> addr_;
  const std::string project_;
  std::mutex settleMu_;
  std::vector<Session> unsettled_;  // guarded by settleMu_: sessions of lost answers not yet ended
  std::atomic<bool> anyUnsettled_{false};
};

}  // namespace

void SetStatementLimit(std::chrono::milliseconds limit) { statementLimitMs.store(limit.count()); }

void SetPoolSize(int size) { poolSize.store(std::max(1, size)); }

int openConnections(const std::string& address) {
  std::lock_guard<std::mutex> l(poolsMu);
  auto it = pools().find(address);
  return it == pools().end() ? 0 : it->second->pool.Open();
}

base::Result<std::shared_ptr<Conn>> openPostgresConn(const std::string& address, const std::string& project) {
  PELMAR_TRY(checkAddress(address));
  std::shared_ptr<Address> addr;
  {
    std::lock_guard<std::mutex> l(poolsMu);
    if (auto it = pools().find(address); it != pools().end()) addr = it->second;
  }
  if (!addr) {
    auto fresh = std::make_shared<Address>(address);
    // No statement waits longer than the statement limit allows.
    auto tableLimit = std::min<std::chrono::nanoseconds>(kTableLimit, statementLimit() + kClientGrace);
    if (auto r = fresh->pool.Run(kPgTable, {}, tableLimit); !r.ok()) {
      fresh->pool.CloseAll();
      return base::Errorf("连不上 Postgres 或建表失败：%w", r.error());
    }
    // (Unknown: taken to be synced.)
    if (auto r =
            fresh->pool.Run("SELECT current_setting('fsync'), current_setting('synchronous_commit')", {}, tableLimit);
        r.ok() && r->size() == 1 && (*r)[0].size() == 2)
      fresh->syncedCommits = (*r)[0][0] != "off" && (*r)[0][1] != "off";
    std::lock_guard<std::mutex> l(poolsMu);
    pools()[address] = fresh;
    addr = fresh;
  }
  PELMAR_TRY(addr->locks.Ensure(project));
  return std::shared_ptr<Conn>(std::make_shared<PgStoreConn>(addr, project));
}

base::Status WaitPostgres(const base::Context& ctx, std::string_view address, std::chrono::nanoseconds limit,
                          std::function<void(const base::Error&)> onRetry) {
  base::Context overall = base::Context::WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(limit));
  std::string addr(address);
  auto ping = [&]() -> base::Status {
    PELMAR_TRY(checkAddress(addr));
    Deadline dl{Clock::now() + kPingLimit, &overall};
    PELMAR_ASSIGN(std::unique_ptr<PgConn> conn, connect(addr, dl));
    PELMAR_TRY(run(*conn, "SELECT 1", {}, dl, kPingLimit));
    return base::Ok();
  };
  std::chrono::seconds pause = 1s;
  for (;;) {
    base::Status st = ping();
    if (st.ok()) {
      overall.Cancel();
      return base::Ok();
    }
    if (onRetry) onRetry(st.error());
    if (!overall.Wait(pause))
      return base::Errorf("等了 %s 还连不上 Postgres：%w", base::DurationText(limit), st.error());
    pause = std::min<std::chrono::seconds>(pause * 2, 10s);
  }
}

}  // namespace pelmar::localdb
