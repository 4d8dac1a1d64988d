// The records store side by side with its raw database, in one run, on the
// same data and settings: SQLite through the sqlite3 C API (WAL,
// synchronous=NORMAL, the store's own table and key), and PostgreSQL through
// libpq with the same statements, on a server of the benchmark's own (the
// test kit's: fsync and synchronous_commit off, for both sides alike; with
// --pg-durable both on, as on a production server; the header says which). The
// peer's walks order by id in the database's default collation, which orders
// these ids as bytes do, so that they use the primary key.
//
// Each line prints the store's figure, the peer's and the ratio, then the
// cached table's memory per row against the records' body text.
//
// The program is a one-case test binary so that the test kit's PostgreSQL
// server starts and stops around it: run it by hand from a Release build.
#include <libpq-fe.h>
#include <malloc.h>
#include <sqlite3.h>
#include <time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "base/env.h"
#include "base/json.h"
#include "localdb/internal.h"
#include "localdb/localdb.h"
#include "testkit/postgres.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelmar;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;

size_t gRows = 100000;
bool gSQLiteOnly = false;
bool gWritesOnly = false;
bool gPgDurable = false;
bool gPgOnly = false;
int gWriteRounds = 5;
bool gLongCommits = false;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename F>
double timeIt(F f) {
  auto t0 = Clock::now();
  f();
  return seconds(Clock::now() - t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

// The best of n runs, in seconds.
template <typename F>
double best(int n, F f) {
  double b = 1e9;
  for (int i = 0; i < n; ++i) b = std::min(b, timeIt(f));
  return b;
}

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_localdb: %s\n", what.c_str());
    std::exit(1);
  }
}

template <typename T>
T must(base::Result<T> r, const char* what) {
  must(r.ok(), std::string(what) + ": " + (r.ok() ? "" : r.error().Message()));
  return std::move(*r);
}

void must(const base::Status& st, const char* what) {
  must(st.ok(), std::string(what) + ": " + (st.ok() ? "" : st.error().Message()));
}

// --- data ------------------------------------------------------------------------

const char* const kStatus[] = {"active", "archived", "draft", "pending", "closed"};

// A record body of about 1 KB: a few typed fields and a description.
std::string body(size_t i) {
  static const std::string words =
      "The quarterly review covers orders, returns and the stock of every warehouse in the region; "
      "figures are checked against the ledger before they are shared with the team. ";
  bj::object o;
  o["name"] = "item-" + std::to_string(i);
  o["category"] = "cat" + std::to_string(i % 20);
  o["status"] = kStatus[i % 5];
  o["price"] = static_cast<double>((i * 7919) % 1000) + 0.25;
  o["qty"] = static_cast<int64_t>(i % 100);
  o["city"] = i % 3 == 0 ? "Rome" : (i % 3 == 1 ? "Oslo" : "Lima");
  o["tags"] = bj::array{"t" + std::to_string(i % 7), "t" + std::to_string(i % 11)};
  o["stats"] = bj::object{{"views", static_cast<int64_t>(i % 1000)}, {"likes", static_cast<int64_t>(i % 37)}};
  std::string d;
  while (d.size() < 800) d += words;
  d.resize(800);
  o["description"] = d;
  return base::json::Write(o);
}

std::string idOf(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "r%013zx%04zx", i + 0x1000000000, i % 65536);
  return buf;
}

const char* const kTime = "2025-06-01T10:00:00Z";

// --- the raw peers -------------------------------------------------------------------

// A raw database connection with the statements of its dialect.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual Rows Query(const std::string& sql, const std::vector<std::string>& args) = 0;
  void Exec(const std::string& sql, const std::vector<std::string>& args = {}) { Query(sql, args); }

  // SQLite: whether the database keeps a write-ahead log, and copying all of
  // it into the database file (so that the next write starts it over).
  virtual bool HasLog() const { return false; }
  virtual void CopyLog() {}

  // indexFilter covers the two filtered fields, as the first figures did;
  // indexTuned every field the query filters or sorts on, in the order that
  // lets the page come off the index, as a user tuning the database would.
  std::string insert, get, page, all, filtered, count, group, indexFilter, indexTuned, indexGroup;
  std::string begin = "BEGIN", commit = "COMMIT";
  // Arguments in front of every statement's own (the PostgreSQL project).
  std::vector<std::string> front;
  std::vector<std::string> args(std::vector<std::string> a) const {
    a.insert(a.begin(), front.begin(), front.end());
    return a;
  }
};

class SQLitePeer final : public Peer {
 public:
  explicit SQLitePeer(const std::string& path) {
    must(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                         nullptr) == SQLITE_OK,
         "sqlite open");
    sqlite3_busy_timeout(db_, 5000);
    must(sqlite3_exec(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr) ==
             SQLITE_OK,
         "sqlite pragmas");
    Exec(
        "CREATE TABLE IF NOT EXISTS records (tbl TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (tbl, id))");
    insert = "INSERT INTO records (tbl, id, body, created_at, updated_at) VALUES (?, ?, ?, ?, ?)";
    get = "SELECT id, body, created_at, updated_at FROM records WHERE tbl = ? AND id = ?";
    page = "SELECT id, body, created_at, updated_at FROM records WHERE tbl = ? AND id > ? ORDER BY id LIMIT ?";
    all = "SELECT id, body, created_at, updated_at FROM records WHERE tbl = ? ORDER BY id";
    const std::string where =
        " FROM records WHERE tbl = ? AND json_extract(body, '$.status') = ? AND json_extract(body, '$.price') >= "
        "CAST(? AS REAL)";
    filtered = "SELECT id, body, created_at, updated_at" + where +
               " ORDER BY json_extract(body, '$.category'), json_extract(body, '$.price') DESC, id LIMIT 100";
    count = "SELECT count(*)" + where;
    group =
        "SELECT json_extract(body, '$.category'), count(*), sum(json_extract(body, '$.price')) FROM records "
        "WHERE tbl = ? GROUP BY 1";
    indexFilter =
        "CREATE INDEX IF NOT EXISTS by_status_price ON records (tbl, json_extract(body, '$.status'), "
        "json_extract(body, '$.price'))";
    indexTuned =
        "CREATE INDEX IF NOT EXISTS by_status_category_price ON records (tbl, json_extract(body, '$.status'), "
        "json_extract(body, '$.category'), json_extract(body, '$.price') DESC, id)";
    indexGroup =
        "CREATE INDEX IF NOT EXISTS by_category_price ON records (tbl, json_extract(body, '$.category'), "
        "json_extract(body, '$.price'))";
    begin = "BEGIN IMMEDIATE";
  }
  ~SQLitePeer() override {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close(db_);
  }

  bool HasLog() const override { return true; }
  void CopyLog() override {
    // Another checkpoint (the store's own) may be running: until all is copied.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      int log = 0, copied = 0;
      int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      if (rc == SQLITE_OK && log == copied) return;
      must(rc == SQLITE_OK || rc == SQLITE_BUSY, sqlite3_errmsg(db_));
      must(Clock::now() < deadline, "the log was not copied within 30 s");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  Rows Query(const std::string& sql, const std::vector<std::string>& args) override {
    sqlite3_stmt*& st = stmts_[sql];
    if (!st) must(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK, sqlite3_errmsg(db_));
    for (size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()), SQLITE_STATIC);
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      int n = sqlite3_column_count(st);
      std::vector<std::string> row(n);
      for (int c = 0; c < n; ++c) {
        const unsigned char* t = sqlite3_column_text(st, c);
        if (t) row[c].assign(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, c));
      }
      rows.push_back(std::move(row));
    }
    must(rc == SQLITE_DONE, sqlite3_errmsg(db_));
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

class PgPeer final : public Peer {
 public:
  PgPeer(const std::string& address, const std::string& project) {
    const char* keys[] = {"dbname", nullptr};
    const char* vals[] = {address.c_str(), nullptr};
    c_ = PQconnectdbParams(keys, vals, 1);
    must(PQstatus(c_) == CONNECTION_OK, PQerrorMessage(c_));
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
    front = {project};
    insert =
        "INSERT INTO pelmar_records (project, tbl, id, body, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4::jsonb, $5, $6)";
    get =
        "SELECT id, body::text, created_at, updated_at FROM pelmar_records WHERE project = $1 AND tbl = $2 AND id = $3";
    page =
        "SELECT id, body::text, created_at, updated_at FROM pelmar_records WHERE project = $1 AND tbl = $2 "
        "AND id > $3 ORDER BY id LIMIT $4";
    all =
        "SELECT id, body::text, created_at, updated_at FROM pelmar_records WHERE project = $1 AND tbl = $2 "
        "ORDER BY id";
    const std::string where =
        " FROM pelmar_records WHERE project = $1 AND tbl = $2 AND body->>'status' = $3 "
        "AND (body->>'price')::float8 >= $4::float8";
    filtered = "SELECT id, body::text, created_at, updated_at" + where +
               " ORDER BY body->>'category' COLLATE \"C\", (body->>'price')::float8 DESC, id COLLATE \"C\" LIMIT 100";
    count = "SELECT count(*)" + where;
    group =
        "SELECT body->>'category', count(*), sum((body->>'price')::float8) FROM pelmar_records "
        "WHERE project = $1 AND tbl = $2 GROUP BY 1";
    indexFilter =
        "CREATE INDEX IF NOT EXISTS bench_status_price ON pelmar_records (project, tbl, (body->>'status'), "
        "((body->>'price')::float8))";
    indexTuned =
        "CREATE INDEX IF NOT EXISTS bench_status_category_price ON pelmar_records (project, tbl, (body->>'status'), "
        "(body->>'category') COLLATE \"C\", ((body->>'price')::float8) DESC, id COLLATE \"C\")";
    indexGroup =
        "CREATE INDEX IF NOT EXISTS bench_category_price ON pelmar_records (project, tbl, (body->>'category'), "
        "((body->>'price')::float8))";
  }
  ~PgPeer() override { PQfinish(c_); }

  Rows Query(const std::string& sql, const std::vector<std::string>& args) override {
    std::vector<const char*> vals;
    for (const auto& a : args) vals.push_back(a.c_str());
    PGresult* r =
        PQexecParams(c_, sql.c_str(), static_cast<int>(vals.size()), nullptr, vals.data(), nullptr, nullptr, 0);
    ExecStatusType st = PQresultStatus(r);
    must(st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK, PQresultErrorMessage(r));
    Rows rows;
    int n = PQntuples(r), m = PQnfields(r);
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> row(m);
      for (int j = 0; j < m; ++j) row[j].assign(PQgetvalue(r, i, j), PQgetlength(r, i, j));
      rows.push_back(std::move(row));
    }
    PQclear(r);
    return rows;
  }

 private:
  PGconn* c_ = nullptr;
};

// --- printing ----------------------------------------------------------------------

void header(const char* backend) {
  std::printf("\n== %s, %zu records of about %zu bytes ==\n", backend, gRows, body(0).size());
  std::printf("%-58s %16s %16s %s\n", "measure", "this store", "peer", "ratio");
}

std::string rate(double perSec) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1fk/s", perSec / 1000);
  return b;
}

std::string dur(double s) {
  char b[32];
  if (s < 1e-3)
    std::snprintf(b, sizeof b, "%.2f us", s * 1e6);
  else if (s < 1)
    std::snprintf(b, sizeof b, "%.2f ms", s * 1e3);
  else
    std::snprintf(b, sizeof b, "%.2f s", s);
  return b;
}

// A rate: higher is better.
void lineRate(const std::string& what, double ours, double peer) {
  std::printf("%-58s %16s %16s %.2fx %s\n", what.c_str(), rate(ours).c_str(), rate(peer).c_str(),
              ours >= peer ? ours / peer : peer / ours, ours >= peer ? "faster" : "slower");
}

// A time: lower is better.
void lineTime(const std::string& what, double ours, double peer) {
  if (peer <= 0) {
    std::printf("%-58s %16s %16s %s\n", what.c_str(), dur(ours).c_str(), "-", "-");
    return;
  }
  std::printf("%-58s %16s %16s %.2fx %s\n", what.c_str(), dur(ours).c_str(), dur(peer).c_str(),
              ours <= peer ? peer / ours : ours / peer, ours <= peer ? "faster" : "slower");
}

size_t heapBytes() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// --- one backend ------------------------------------------------------------------

void runBackend(const char* name, const std::function<std::shared_ptr<localdb::DB>()>& open, Peer& peer, Peer& behind) {
  header(name);
  auto ctx = base::Context::Background();

  // Writes. A commit per record, one writer.
  constexpr size_t kOne = 5000, kMany = 16000;
  std::shared_ptr<localdb::DB> db = open();
  bj::value sample = bj::parse(body(1));
  // SQLite: both timed phases start with the log copied into the file, so
  // that their commits start it over (else the one writer's log could reach
  // the length at which a commit copies it, in the eight writers' phase).
  // And the log has first grown to about the size a phase needs, as in a
  // store that has been written to for a while: the commits then go over the
  // log's earlier pages instead of growing the file, which costs more (and
  // would fall on the first phase only). The peer alike.
  auto copyLogs = [&] {
    behind.CopyLog();
    peer.CopyLog();
  };
  if (behind.HasLog()) {
    for (size_t i = 0; i < kOne; ++i) must(db->CreateRecord(ctx, "", "w0", sample).ok(), "create");
    std::string text = body(1);
    for (size_t i = 0; i < kOne; ++i) peer.Exec(peer.insert, peer.args({"w0", idOf(i), text, kTime, kTime}));
    copyLogs();
  }
  // The store's two phases take turns over some rounds, each round's phases
  // back to back: a machine whose load changes within a run then weighs on
  // both alike, and the ratio is the median of the rounds' own ratios. Which
  // phase goes first changes every round, so that a load that rises or falls
  // within a round falls on each phase as often. Each phase writes a table of
  // its own, whose name sorts after every earlier one (the round, then the
  // phase's place in it): both phases then start an empty table, and their
  // rows go at the end of the primary key's index, as a store's new records do.
  auto tableOf = [](int round, int place, int writers) {
    char b[32];
    std::snprintf(b, sizeof b, "w%06d%c-%d", round, 'a' + place, writers);
    return std::string(b);
  };
  auto oneWriter = [&](const std::string& table) {
    copyLogs();
    return kOne / timeIt([&] {
             for (size_t i = 0; i < kOne; ++i) must(db->CreateRecord(ctx, "", table, sample).ok(), "create");
           });
  };
  // Eight writers (the peer: one writer, 1000 per transaction). Gives the
  // rate and the writes per commit.
  auto eightWriters = [&](const std::string& table) {
    copyLogs();
    const uint64_t commitsBefore = localdb::writeQueue::Commits(*db);
    double r = kMany / timeIt([&] {
                 std::vector<std::thread> ts;
                 for (int t = 0; t < 8; ++t)
                   ts.emplace_back([&] {
                     for (size_t i = 0; i < kMany / 8; ++i)
                       must(db->CreateRecord(ctx, "", table, sample).ok(), "create");
                   });
                 for (auto& t : ts) t.join();
               });
    const uint64_t commits = localdb::writeQueue::Commits(*db) - commitsBefore;
    return std::pair(r, commits ? static_cast<double>(kMany) / static_cast<double>(commits) : 0.0);
  };
  std::vector<double> ones, manys, perCommit, ratios;
  for (int round = 1; round <= gWriteRounds; ++round) {
    // Odd rounds: the one writer first; even rounds: the eight writers.
    const bool oneFirst = round % 2 == 1;
    double one = 0, many = 0, per = 0;
    if (oneFirst) {
      one = oneWriter(tableOf(round, 0, 1));
      std::tie(many, per) = eightWriters(tableOf(round, 1, 8));
    } else {
      std::tie(many, per) = eightWriters(tableOf(round, 0, 8));
      one = oneWriter(tableOf(round, 1, 1));
    }
    ones.push_back(one);
    manys.push_back(many);
    perCommit.push_back(per);
    ratios.push_back(many / one);
    std::printf("  round %d (%s first): one writer %s, 8 writers %s, %.2f writes per commit, %.2fx\n", round,
                oneFirst ? "one writer" : "8 writers", rate(one).c_str(), rate(many).c_str(), per, many / one);
  }
  copyLogs();
  double peerOne = kOne / timeIt([&] {
                     std::string text = body(1);
                     for (size_t i = 0; i < kOne; ++i)
                       peer.Exec(peer.insert, peer.args({"w1", idOf(i), text, kTime, kTime}));
                   });
  lineRate("create, one writer, a commit per record (median)", median(ones), peerOne);
  copyLogs();
  double peerMany = kMany / timeIt([&] {
                      std::string text = body(1);
                      for (size_t i = 0; i < kMany; i += 1000) {
                        peer.Exec(peer.begin);
                        for (size_t j = i; j < i + 1000; ++j)
                          peer.Exec(peer.insert, peer.args({"w8", idOf(j), text, kTime, kTime}));
                        peer.Exec(peer.commit);
                      }
                    });
  lineRate("create, 8 writer threads (peer: 1 writer, 1000 per transaction)", median(manys), peerMany);
  std::printf("%-58s %16.2f\n", "  writes per commit with 8 writers", median(perCommit));
  std::printf("%-58s %16.2fx (median of the rounds, %.2fx to %.2fx; target: at least 3x)\n",
              "  8 writers against one writer of this store", median(ratios),
              *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
  if (gWritesOnly) return;

  // The read table: the same records on both sides.
  auto fill = [&](Peer& p) {
    size_t done = 0;
    while (done < gRows) {
      p.Exec(p.begin);
      for (size_t j = 0; j < 5000 && done < gRows; ++j, ++done)
        p.Exec(p.insert, p.args({"main", idOf(done), body(done), kTime, kTime}));
      p.Exec(p.commit);
    }
  };
  fill(peer);
  fill(behind);
  size_t text = 0;
  for (size_t i = 0; i < gRows; ++i) text += body(i).size();

  size_t heap0 = heapBytes();
  double load = timeIt([&] { must(db->GetRecord(ctx, "", "main", idOf(0)).ok(), "first read"); });
  size_t heap1 = heapBytes();
  std::printf("%-58s %16s\n", "first read of the table (load)", dur(load).c_str());

  // Lookups by id.
  std::mt19937 rng(7);
  std::vector<std::string> ids;
  for (int i = 0; i < 100000; ++i) ids.push_back(idOf(rng() % gRows));
  double oursGet = timeIt([&] {
                     for (const auto& id : ids) must(db->GetRecord(ctx, "", "main", id)->id == id, "get");
                   }) /
                   ids.size();
  double peerGet = timeIt([&] {
                     for (const auto& id : ids) must(peer.Query(peer.get, peer.args({"main", id})).size() == 1, "get");
                   }) /
                   ids.size();
  lineTime("GetRecord by id (cached) vs SELECT by key", oursGet, peerGet);

  // Two filters, two order keys, a page of 100 and the total.
  records::RecordQuery fq;
  must(base::json::Bind(bj::parse(R"({"filter":{"conditions":[{"fieldId":"status","operator":"eq","value":"active"},
      {"fieldId":"price","operator":"gte","value":500}]},"order_by":"category asc, price desc","limit":100})"),
                        fq),
       "query");
  int64_t oursTotal = 0;
  double oursFilter = best(5, [&] {
    auto p = must(db->QueryRecords(ctx, "", "main", fq), "query");
    oursTotal = p.total;
  });
  int64_t peerTotal = 0;
  auto peerFiltered = [&] {
    auto rows = peer.Query(peer.filtered, peer.args({"main", "active", "500"}));
    peerTotal = std::atoll(peer.Query(peer.count, peer.args({"main", "active", "500"}))[0][0].c_str());
    must(rows.size() == 100, "peer page");
  };
  double peerNoIndex = best(3, peerFiltered);
  peer.Exec(peer.indexFilter);
  peer.Exec("ANALYZE");
  double peerIndexed = best(5, peerFiltered);
  must(oursTotal == peerTotal, "totals differ: " + std::to_string(oursTotal) + " " + std::to_string(peerTotal));
  peer.Exec(peer.indexTuned);
  peer.Exec("ANALYZE");
  double peerTuned = best(5, peerFiltered);
  must(oursTotal == peerTotal, "totals differ: " + std::to_string(oursTotal) + " " + std::to_string(peerTotal));
  lineTime("2 filters, 2 order keys, page of 100 + total (every field indexed)", oursFilter, peerTuned);
  lineTime("  the same against the peer indexed on the two filters only", oursFilter, peerIndexed);
  lineTime("  the same against the peer without an index", oursFilter, peerNoIndex);

  // Walks by cursor and the whole list. Both sides hand out the same rows:
  // one page of each, compared field by field outside the timing.
  {
    records::RecordQuery q;
    q.order_by = "id asc";
    q.limit = 1000;
    q.cursor = idOf(gRows / 2);
    auto p = must(db->QueryRecords(ctx, "", "main", q), "page");
    auto rows = peer.Query(peer.page, peer.args({"main", q.cursor, "1000"}));
    must(p.records.size() == rows.size(), "pages of different sizes");
    for (size_t i = 0; i < rows.size(); ++i) {
      const records::Record& r = p.records[i];
      must(std::vector<std::string>{r.id, r.body, r.created_at, r.updated_at} == rows[i],
           "the page differs from the peer's at " + rows[i][0]);
    }
  }
  for (int64_t size : {1000, 100}) {
    size_t seen = 0;
    double ours = timeIt([&] {
      records::RecordQuery q;
      q.order_by = "id asc";
      q.limit = size;
      for (;;) {
        auto p = must(db->QueryRecords(ctx, "", "main", q), "page");
        seen += p.records.size();
        if (p.next_cursor.empty()) break;
        q.cursor = p.next_cursor;
      }
    });
    must(seen == gRows, "walk saw " + std::to_string(seen));
    size_t theirSeen = 0;
    double theirs = timeIt([&] {
      std::string after;
      for (;;) {
        auto rows = peer.Query(peer.page, peer.args({"main", after, std::to_string(size)}));
        theirSeen += rows.size();
        if (rows.size() < static_cast<size_t>(size)) break;
        after = rows.back()[0];
      }
    });
    must(theirSeen == gRows, "the peer's walk saw " + std::to_string(theirSeen));
    lineTime("cursor paging through all rows, pages of " + std::to_string(size), ours, theirs);
  }
  double oursAll = best(3, [&] { must(must(db->ListRecords(ctx, "", "main", {}), "list").size() == gRows, "list"); });
  double peerAll = best(3, [&] { must(peer.Query(peer.all, peer.args({"main"})).size() == gRows, "all"); });
  lineTime("list every row", oursAll, peerAll);

  // Group by with a sum and a count.
  bj::object agg =
      bj::parse(R"({"group_by":["category"],"metrics":[{"op":"count"},{"op":"sum","field":"price"}]})").as_object();
  double oursAgg =
      best(5, [&] { must(must(db->AggregateRecords(ctx, "", "main", agg), "agg").rows.size() == 20, "agg"); });
  double peerAggPlain = best(3, [&] { must(peer.Query(peer.group, peer.args({"main"})).size() == 20, "group"); });
  peer.Exec(peer.indexGroup);
  peer.Exec("ANALYZE");
  double peerAgg = best(5, [&] { must(peer.Query(peer.group, peer.args({"main"})).size() == 20, "group"); });
  lineTime("group by + sum + count (covering index)", oursAgg, peerAgg);
  lineTime("  the same against the peer without an index", oursAgg, peerAggPlain);

  // A write on the big table, then the next read.
  constexpr int kRounds = 200;
  double imp = timeIt([&] {
                 for (int i = 0; i < kRounds; ++i) {
                   std::string id = "r-import-" + std::to_string(i);
                   must(db->ImportRecord("main", id, body(i), "", ""), "import");
                   must(db->GetRecord(ctx, "", "main", id)->id == id, "read after import");
                 }
               }) /
               kRounds;
  lineTime("import one record, then the next read", imp, 0);
  double upd = timeIt([&] {
                 for (int i = 0; i < kRounds; ++i) {
                   must(db->UpdateRecord(ctx, "", "main", idOf(i), bj::parse(body(i + 1))), "update");
                   records::RecordQuery q;
                   q.limit = 10;
                   must(db->QueryRecords(ctx, "", "main", q).ok(), "read after update");
                 }
               }) /
               kRounds;
  lineTime("update one record, then the next page", upd, 0);

  double perRow = static_cast<double>(heap1 - heap0) / gRows;
  double textPerRow = static_cast<double>(text) / gRows;
  std::printf("%-58s %13.0f B %13.0f B %.2fx the body text (target: at most 1.5x)\n",
              "memory of the cached table per row (vs body text)", perRow, textPerRow, perRow / textPerRow);
}

// SQLite commits that take milliseconds (a stalling disk, say): each
// writer's write is a change of its own record whose function sleeps, inside
// the commit. Prints the rate, the writes per commit, a commit's mean time and
// how many CPUs the writers kept busy while they waited for their commits.
void longCommits(const std::string& path) {
  std::printf("\n== SQLite, commits of milliseconds (changes whose function sleeps) ==\n");
  auto db = must(localdb::Open(path), "open");
  auto ctx = base::Context::Background();
  const bj::value v{{"n", 1}};
  struct shape {
    int writers;
    int sleepUs;  // per change, in its commit
  };
  for (shape sh : {shape{8, 150}, shape{8, 400}, shape{8, 700}, shape{64, 1}}) {
    std::atomic<bool> stop{false};
    std::atomic<int64_t> writes{0}, cpuNs{0};
    const uint64_t commits0 = localdb::writeQueue::Commits(*db);
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < sh.writers; ++t)
      ts.emplace_back([&] {
        const std::string id = must(db->CreateRecord(ctx, "", "long", v), "create");
        const std::function<base::Result<bj::value>(const records::Record&)> change =
            [&](const records::Record&) -> base::Result<bj::value> {
          std::this_thread::sleep_for(std::chrono::microseconds(sh.sleepUs));
          return v;
        };
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        int64_t n = 0;
        for (; !stop.load(); ++n) must(db->ChangeRecord(ctx, "", "long", id, change).ok(), "change");
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        writes += n;
        cpuNs += (b.tv_sec - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
      });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    stop = true;
    for (auto& t : ts) t.join();
    const double wall = seconds(Clock::now() - t0);
    const double commits = static_cast<double>(localdb::writeQueue::Commits(*db) - commits0);
    std::printf(
        "  %2d writers, %3d us asleep a change: %s, %.1f writes per commit, %.2f ms a commit, "
        "the writers kept %.2f CPUs busy\n",
        sh.writers, sh.sleepUs, rate(static_cast<double>(writes) / wall).c_str(), static_cast<double>(writes) / commits,
        wall * 1000 / commits, static_cast<double>(cpuNs) / 1e9 / wall);
  }
  must(localdb::Close(path), "close");
}

TEST(Bench, LocalDB) {
  testkit::TempDir dir("pelmar-bench-localdb");
  // SQLite: the store's file and the peer's, same settings.
  std::string storePath = dir.str() + "/store/data.db";
  std::string peerPath = dir.str() + "/peer.db";
  std::filesystem::create_directories(dir.str() + "/store");
  if (gLongCommits) return longCommits(dir.str() + "/store/long.db");
  if (!gPgOnly) {
    SQLitePeer peer(peerPath);
    SQLitePeer behind(storePath);  // the store's file before the store opens it
    runBackend(
        "SQLite", [&] { return must(localdb::Open(storePath), "open"); }, peer, behind);
    must(localdb::Close(storePath), "close");
  }

  if (gSQLiteOnly) return;
  ASSERT_TRUE(testkit::PgUnavailable().empty()) << testkit::PgUnavailable();
  std::string addr = testkit::PgAddress();
  auto db = must(localdb::OpenPostgres(addr, "bench"), "open postgres");  // creates the table
  PgPeer peer(addr, "peer");
  PgPeer behind(addr, "bench");
  std::string name = "PostgreSQL (server: fsync " + peer.Query("SHOW fsync", {})[0][0] + ", synchronous_commit " +
                     peer.Query("SHOW synchronous_commit", {})[0][0] + ")";
  runBackend(
      name.c_str(), [&] { return db; }, peer, behind);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
      gRows = std::strtoul(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--sqlite-only") == 0)
      gSQLiteOnly = true;
    else if (std::strcmp(argv[i], "--writes-only") == 0)
      gWritesOnly = true;
    else if (std::strcmp(argv[i], "--pg-durable") == 0)
      gPgDurable = true;
    else if (std::strcmp(argv[i], "--pg-only") == 0)
      gPgOnly = true;
    else if (std::strcmp(argv[i], "--long-commits") == 0)
      gLongCommits = true;
    else if (std::strcmp(argv[i], "--write-rounds") == 0 && i + 1 < argc)
      gWriteRounds = std::max(1, std::atoi(argv[++i]));
  }
  // Read by the test kit when it starts the server.
  if (gPgDurable) base::SetEnv("PELMAR_TEST_PG_DURABLE", "1");
  return RUN_ALL_TESTS();
}
