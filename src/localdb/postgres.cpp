// PostgreSQL: a small pool of libpq connections per database address, the
// project's advisory-lock session, and the wait for a database at start-up.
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
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "i18n/i18n.h"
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

constexpr auto kTableLimit = 15s;
constexpr auto kPingLimit = 5s;
// How much longer than the server's own limit the client waits for an answer.
constexpr auto kClientGrace = 2s;

std::atomic<int64_t> statementLimitMs{30000};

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
                          "PostgreSQL statement did not finish within %s (the database is locked or not answering)",
                          d);
}

// Waits until the socket is ready for reading (or writing). Gives kTimeout at
// the deadline and the context's error when it ends first.
base::Status waitSocket(PGconn* c, bool forWrite, const Deadline& dl) {
  int fd = PQsocket(c);
  if (fd < 0) return base::IOError("postgres: connection has no socket");
  for (;;) {
    if (dl.ctx && dl.ctx->Done()) return dl.ctx->Err();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(dl.at - Clock::now());
    if (left <= 0ms) return base::Timeout();
    // With a context, wake now and then to see whether it ended.
    if (dl.ctx) left = std::min(left, 50ms);
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 1)));
    if (r > 0) return base::Ok();
    if (r < 0 && errno != EINTR) return base::FromErrno(errno, "poll");
  }
}

// One libpq connection.
struct PgConn {
  PGconn* c = nullptr;
  std::chrono::milliseconds applied{-1};  // statement_timeout set on the session
  bool broken = false;                    // not to be used again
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
  PQsetNoticeProcessor(conn->c, [](void*, const char*) {}, nullptr);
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

// Runs one statement with text parameters and collects its rows. On a time-out
// or a broken connection the connection is marked broken.
base::Result<Rows> run(PgConn& conn, const std::string& sql, const std::vector<std::string>& args,
                       const Deadline& dl, std::chrono::nanoseconds limit) {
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
  if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(vals.size()), nullptr, vals.data(), nullptr, nullptr, 0))
    return fail(base::IOError(trimMessage(PQerrorMessage(c))));
  for (;;) {
    int f = PQflush(c);
    if (f == 0) break;
    if (f < 0) return fail(base::IOError(trimMessage(PQerrorMessage(c))));
    if (auto w = waitSocket(c, true, dl); !w.ok()) return fail(waited(w));
    if (!PQconsumeInput(c)) return fail(base::IOError(trimMessage(PQerrorMessage(c))));
  }
  Rows rows;
  std::optional<base::Error> err;
  for (;;) {
    while (PQisBusy(c)) {
      if (auto w = waitSocket(c, false, dl); !w.ok()) return fail(waited(w));
      if (!PQconsumeInput(c)) return fail(base::IOError(trimMessage(PQerrorMessage(c))));
    }
    PGresult* r = PQgetResult(c);
    if (!r) break;
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_TUPLES_OK) {
      int n = PQntuples(r), m = PQnfields(r);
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
  if (PQstatus(c) != CONNECTION_OK) conn.broken = true;
  if (err) return *err;
  return rows;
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

// The connections of one database address. Connections are made on demand and
// kept while idle; there is no limit on how many.
class Pool {
 public:
  explicit Pool(std::string address) : address_(std::move(address)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  base::Result<Rows> Run(const std::string& sql, const std::vector<std::string>& args,
                         std::chrono::nanoseconds clientLimit) {
    auto limit = statementLimit();
    Deadline dl{Clock::now() + clientLimit};
    PELMAR_ASSIGN(std::unique_ptr<PgConn> conn, acquire(dl));
    if (conn->applied != limit) {
      PELMAR_TRY(run(*conn, "SELECT set_config('statement_timeout', $1, false)",
                     {std::to_string(limit.count())}, dl, limit));
      conn->applied = limit;
    }
    auto res = run(*conn, sql, args, dl, std::min<std::chrono::nanoseconds>(clientLimit, limit));
    release(std::move(conn));
    return res;
  }

  void CloseAll() {
    std::lock_guard<std::mutex> l(mu_);
    idle_.clear();
  }

  const std::string& address() const { return address_; }

 private:
  base::Result<std::unique_ptr<PgConn>> acquire(const Deadline& dl) {
    for (;;) {
      std::unique_ptr<PgConn> conn;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (idle_.empty()) break;
        conn = std::move(idle_.back());
        idle_.pop_back();
      }
      if (healthy(*conn)) return conn;
    }
    return connect(address_, dl);
  }

  void release(std::unique_ptr<PgConn> conn) {
    if (!healthy(*conn)) return;
    std::lock_guard<std::mutex> l(mu_);
    idle_.push_back(std::move(conn));
  }

  const std::string address_;
  std::mutex mu_;
  std::vector<std::unique_ptr<PgConn>> idle_;  // guarded by mu_
};

// The pools by database address.
std::mutex poolsMu;
std::map<std::string, std::shared_ptr<Pool>>& pools() {  // guarded by poolsMu
  static auto* m = new std::map<std::string, std::shared_ptr<Pool>>;
  return *m;
}

base::Error lockRefused(const std::string& project) {
  return i18n::KindErrorf(base::Kind::kRefused,
                          "另一个服务进程正在使用项目 %q 在 Postgres 里的记录：同一个项目同时只能由一个服务进程打开",
                          "another service process is using the PostgreSQL records of project %q: a project can be "
                          "open in only one service process at a time",
                          project);
}

// Opens a session and takes the project's advisory lock on it.
base::Result<std::unique_ptr<PgConn>> takeLock(const std::string& address, const std::string& project) {
  auto limit = statementLimit();
  Deadline dl{Clock::now() + limit + kClientGrace};
  PELMAR_ASSIGN(std::unique_ptr<PgConn> conn, connect(address, dl));
  PELMAR_ASSIGN(Rows rows, run(*conn, kTryLock, {project}, dl, limit));
  if (rows.size() != 1 || rows[0].size() != 1 || rows[0][0] != "t") return lockRefused(project);
  return conn;
}

// The store connection of one project: statements go to the address's pool;
// the lock session stays open for the store's life. When that session is lost
// (a server restart), the lock is taken again before the next write.
class PgStoreConn final : public Conn {
 public:
  PgStoreConn(std::shared_ptr<Pool> pool, std::string project, std::unique_ptr<PgConn> lock)
      : pool_(std::move(pool)), project_(std::move(project)), lock_(std::move(lock)) {}

  base::Status Exec(const std::string& sql, const std::vector<std::string>& args) override {
    PELMAR_TRY(ensureLock());
    PELMAR_TRY(pool_->Run(sql, args, statementLimit() + kClientGrace));
    return base::Ok();
  }

  base::Result<Rows> Query(const std::string& sql, const std::vector<std::string>& args) override {
    return pool_->Run(sql, args, statementLimit() + kClientGrace);
  }

  // PostgreSQL stores live until the process ends.
  base::Status Close() override { return base::Ok(); }

 private:
  base::Status ensureLock() {
    std::lock_guard<std::mutex> l(lockMu_);
    if (lock_ && lock_->c && PQstatus(lock_->c) == CONNECTION_OK) {
      // The session is idle: anything to read is the server ending it.
      pollfd p{PQsocket(lock_->c), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) return base::Ok();
    }
    lock_.reset();  // closing a session that still held the lock releases it
    PELMAR_ASSIGN(lock_, takeLock(pool_->address(), project_));
    return base::Ok();
  }

  const std::shared_ptr<Pool> pool_;
  const std::string project_;
  std::mutex lockMu_;
  std::unique_ptr<PgConn> lock_;  // guarded by lockMu_
};

}  // namespace

void SetStatementLimit(std::chrono::milliseconds limit) { statementLimitMs.store(limit.count()); }

base::Result<std::shared_ptr<Conn>> openPostgresConn(const std::string& address, const std::string& project) {
  PELMAR_TRY(checkAddress(address));
  std::shared_ptr<Pool> pool;
  {
    std::lock_guard<std::mutex> l(poolsMu);
    if (auto it = pools().find(address); it != pools().end()) pool = it->second;
  }
  if (!pool) {
    auto fresh = std::make_shared<Pool>(address);
    // No statement waits longer than the statement limit allows.
    auto tableLimit = std::min<std::chrono::nanoseconds>(kTableLimit, statementLimit() + kClientGrace);
    if (auto r = fresh->Run(kPgTable, {}, tableLimit); !r.ok()) {
      fresh->CloseAll();
      return base::Errorf("连不上 Postgres 或建表失败：%w", r.error());
    }
    std::lock_guard<std::mutex> l(poolsMu);
    pools()[address] = fresh;
    pool = fresh;
  }
  PELMAR_ASSIGN(std::unique_ptr<PgConn> lock, takeLock(address, project));
  return std::shared_ptr<Conn>(std::make_shared<PgStoreConn>(pool, project, std::move(lock)));
}

base::Status WaitPostgres(const base::Context& ctx, std::string_view address, std::chrono::nanoseconds limit,
                          std::function<void(const base::Error&)> onRetry) {
  base::Context overall =
      base::Context::WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(limit));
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
    if (!overall.Wait(pause)) return base::Errorf("等了 %s 还连不上 Postgres：%w", base::DurationText(limit), st.error());
    pause = std::min<std::chrono::seconds>(pause * 2, 10s);
  }
}

}  // namespace pelmar::localdb
