// A due poll over a table of 100,000 rows, on the SQLite records store and on
// the shared PostgreSQL store, beside the poll a program of the store's users
// runs itself over the same rows with the index its users would make (an
// expression index on the time field):
// - the fair peers, which do what the poll does with the rows: read the
//   batch of 500, make each row's JSON body a value the caller can use, read
//   its time and keep the rows whose time has come. For SQLite: sqlite3's C
//   interface with Boost.JSON (the statement prepared once), and Node with
//   better-sqlite3 12 and JSON.parse. For PostgreSQL: a libpq program with
//   Boost.JSON (a prepared statement), and Node with node-postgres (a named
//   query; it parses jsonb itself).
// - the raw peers of earlier rounds, which only fetch the rows' bytes:
//   sqlite3's C interface and the sqlite3 program, and psql's own timing.
// Then the writes to that table with the poll's index and without it, in
// alternating rounds of 500 records: through the store's CreateRecord, and
// through dbCreate (what the data API and a function's ctx.db.insert run),
// and the peers' own inserts with their index and without it (sqlite3 with
// the store's WAL and synchronous NORMAL; libpq's prepared INSERT into the
// peer table, its id the primary key): what the index costs a program that
// adds nothing of its own.
// Last, the schedules answer with 20 count badges, from the count cache and
// past it. Every row's time lies in the future, so a poll reads its batch of
// 500 and runs nothing. Polls and the peers' queries alternate, round by
// round; on PostgreSQL the poll and the fair peers take turns at going
// first in a round. The Node peers come from npm through the test set of
// tools/install-deps.sh, into this folder's node_modules. Run by hand:
// bench_due [--rows N] [--rounds N] [--write-rounds N]
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "bench/timing.h"
#include "localdb/localdb.h"
#include "lumbra/workspace.h"
#include "platform/process.h"
#include "server/automation/scheduled.h"
#include "server/automation/scheduler.h"
#include "server/project/functions.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "testkit/file.h"
#include "testkit/postgres.h"

namespace {

using namespace pelmar;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using bench::loadAverage;
using bench::median;
using bench::ms;

int gRows = 100000, gRounds = 20, gWriteRounds = 10;

std::string atText(int i) {
  // 2030-01-01T00:00:00Z plus i seconds.
  return base::RFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(1893456000 + i)));
}

std::vector<records::Record> rows() {
  std::vector<records::Record> out;
  out.reserve(gRows);
  for (int i = 0; i < gRows; ++i)
    out.push_back({base::Format("r%06d", (i * 7919) % gRows),
                   "{\"at\":\"" + atText(i) + "\",\"n\":" + std::to_string(i) + "}", "2026-01-01T00:00:00Z",
                   "2026-01-01T00:00:00Z"});
  return out;
}

// What a command printed (standard output and error together).
std::string output(const std::vector<std::string>& argv, const std::string& input = "") {
  platform::Command c(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  auto r = platform::Run(base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(5)),
                         platform::RealLauncher(), c, input);
  return r.ok() ? r->out + r->err : "<" + r.error().Message() + ">";
}

// Every figure after `lead` on its lines, times scale.
std::vector<double> figures(const std::string& text, const std::string& lead, double scale) {
  std::vector<double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find(lead); at != std::string::npos)
      out.push_back(std::atof(line.c_str() + at + lead.size()) * scale);
  return out;
}

// The project's due schedule.
schedules::Def dueDef(const std::string& dir) {
  auto defs = schedules::parseSchedules(dir, schedules::rowChecks());
  if (!defs.ok()) return {};
  auto due = std::find_if(defs->begin(), defs->end(), [](const schedules::Def& d) { return d.isDue(); });
  return due == defs->end() ? schedules::Def{} : *due;
}

// One poll of the project's due schedule, in ms.
double poll(server::testing::TestServer& ts, const server::automation::scheduledProject& p, const schedules::Def& def) {
  auto t0 = Steady::now();
  server::automation::dueOutcome o =
      server::automation::runDue(ts.s, base::Context::Background(), p, def, std::chrono::system_clock::now());
  const double t = ms(Steady::now() - t0);
  if (o.err) std::printf("poll failed: %s\n", o.err->Message().c_str());
  return t;
}

// The peer's question, as a user of sqlite3 asks it over the index.
const char* kSQLitePeerIndex = "CREATE INDEX due_at ON records (tbl, json_extract(body, '$.at'))";
const char* kSQLitePeerQuery =
    "SELECT id, body FROM records WHERE tbl = 'reminders' AND json_extract(body, '$.at') <> '' "
    "ORDER BY json_extract(body, '$.at') LIMIT 500";

// The PostgreSQL peer's table is the store's rows copied (its body jsonb),
// with an expression index on the time field.
const char* kPgPeerQuery = "SELECT id, body FROM peer WHERE body->>'at' <> '' ORDER BY body->>'at' LIMIT 500";

// What a fair peer's round left: the rows it made values of and those due.
struct peerRound {
  size_t rows = 0, due = 0;
};

// The rows of a C++ program's own poll: each body parsed with Boost.JSON into
// an object with its id, kept when its time (RFC 3339 in UTC, as the rows
// hold it) is not after now's.
struct cppPoll {
  std::string now = base::RFC3339(std::chrono::system_clock::now());
  std::vector<boost::json::object> rows, due;
  void add(std::string_view id, std::string_view body) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) return;
    boost::json::object& o = v.get_object();
    o["id"] = id;
    const boost::json::value* at = o.if_contains("at");
    const bool isDue = at && at->is_string() && std::string_view(at->get_string()) <= now;
    rows.push_back(std::move(o));
    if (isDue) due.push_back(rows.back());
  }
  peerRound round() const { return {rows.size(), due.size()}; }
};

// One poll of sqlite3's C interface with Boost.JSON over the prepared query.
peerRound sqliteFairPoll(sqlite3_stmt* q) {
  cppPoll p;
  while (sqlite3_step(q) == SQLITE_ROW)
    p.add(std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
                           static_cast<size_t>(sqlite3_column_bytes(q, 0))),
          std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(q, 1)),
                           static_cast<size_t>(sqlite3_column_bytes(q, 1))));
  sqlite3_reset(q);
  return p.round();
}

// The result of a statement sent on c (what PQexec and PQexecPrepared do).
PGresult* pgResult(PGconn* c) {
  PGresult* last = nullptr;
  while (PGresult* r = PQgetResult(c)) {
    PQclear(last);
    last = r;
  }
  return last;
}

// A libpq connection with the peer's statement prepared as "due".
PGconn* pgPeer(const std::string& address) {
  const char* keys[] = {"dbname", nullptr};
  const char* vals[] = {address.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 1);
  if (PQstatus(c) != CONNECTION_OK || !PQsendPrepare(c, "due", kPgPeerQuery, 0, nullptr)) return c;
  PGresult* r = pgResult(c);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) std::printf("the libpq peer: %s\n", PQresultErrorMessage(r));
  PQclear(r);
  return c;
}

// One poll of a libpq program with Boost.JSON over its prepared statement.
peerRound pgFairPoll(PGconn* c) {
  cppPoll p;
  PGresult* r = PQsendQueryPrepared(c, "due", 0, nullptr, nullptr, nullptr, 0) ? pgResult(c) : nullptr;
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    for (int i = 0, n = PQntuples(r); i < n; ++i)
      p.add(std::string_view(PQgetvalue(r, i, 0), static_cast<size_t>(PQgetlength(r, i, 0))),
            std::string_view(PQgetvalue(r, i, 1), static_cast<size_t>(PQgetlength(r, i, 1))));
  else
    std::printf("the libpq peer: %s\n", PQerrorMessage(c));
  PQclear(r);
  return p.round();
}

// A Node peer (due_peer.mjs), started once and asked for one poll a round.
class nodePeer {
 public:
  // Why the peer is not there; empty when it runs.
  std::string missing;

  nodePeer(const std::string& kind, const std::string& where, const std::string& sql) {
    const fs::path dir = DUE_BENCH_DIR;
    const char* module = kind == "sqlite" ? "better-sqlite3" : "pg";
    if (!fs::exists(dir / "node_modules" / module)) {
      missing = std::string(module) + " is not installed in " + dir.string() + " (run tools/install-deps.sh)";
      return;
    }
    platform::Command cmd("node", {(dir / "due_peer.mjs").string(), kind, where, sql});
    cmd.in = cmd.out = platform::Stdio::kPipe;
    cmd.err = platform::Stdio::kInherit;
    auto p = platform::RealLauncher().Start(cmd);
    if (!p.ok()) {
      missing = "node: " + p.error().Message();
      return;
    }
    proc_ = std::move(*p);
    if (line() != "ready") missing = "the Node peer did not start";
  }
  ~nodePeer() {
    if (proc_) {
      proc_->Stdin().reset();
      (void)proc_->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
    }
  }
  nodePeer(const nodePeer&) = delete;
  nodePeer& operator=(const nodePeer&) = delete;

  // One poll: its ms as the peer timed it, and what it read.
  double poll(peerRound* got) {
    if (!base::WriteAll(proc_->Stdin().get(), "\n").ok()) return -1;
    const std::string l = line();
    if (std::sscanf(l.c_str(), "%*f %zu %zu", &got->rows, &got->due) != 2) return -1;
    return std::atof(l.c_str());
  }

 private:
  std::string line() {
    std::string out;
    char c;
    while (base::ReadSome(proc_->Stdout().get(), &c, 1).value_or(0) == 1 && c != '\n') out += c;
    return out;
  }
  std::unique_ptr<platform::Process> proc_;
};

// A peer's round that did not read the batch is said so.
void check(const char* peer, const peerRound& r) {
  if (r.rows != 500 || r.due != 0) std::printf("%s read %zu rows, %zu due\n", peer, r.rows, r.due);
}

// Rounds of 500 new records, alternating: with the index on (`index(true)`
// made before the round) and off. The medians of the rounds' ms, off then on.
std::pair<double, double> writes(const std::function<void(int n)>& write, const std::function<void(bool on)>& index) {
  std::vector<double> off, on;
  int n = 0;
  for (int r = 0; r < gWriteRounds; ++r)
    for (bool with : {false, true}) {
      index(with);
      auto t0 = Steady::now();
      for (int i = 0; i < 500; ++i, ++n) write(n);
      (with ? on : off).push_back(ms(Steady::now() - t0));
    }
  return {median(off), median(on)};
}

// The write rounds of a store, through its CreateRecord and through
// dbCreate of the view over it, printed.
void writeFigures(const char* name, localdb::DB& db, const server::Server& view,
                  const std::function<void(bool on)>& toggle) {
  auto [storeOff, storeOn] = writes(
      [&](int n) {
        (void)db.CreateRecord(base::Context::Background(), "", "reminders",
                              boost::json::object{{"at", atText(gRows + n)}, {"n", gRows + n}});
      },
      toggle);
  std::printf(
      "%s writes of 500 records, store's CreateRecord: without the index median %.1f ms, with it %.1f ms: "
      "%.2fx\n",
      name, storeOff, storeOn, storeOn / storeOff);
  auto [viewOff, viewOn] = writes(
      [&](int n) {
        (void)server::dbCreate(view, base::Context::Background(), "reminders",
                               boost::json::object{{"at", atText(2 * gRows + n)}, {"n", n}});
      },
      toggle);
  std::printf(
      "%s writes of 500 records, dbCreate: without the index median %.1f ms, with it %.1f ms: %.2fx (goal "
      "<= 1.1x)\n",
      name, viewOff, viewOn, viewOn / viewOff);
}

// The same rounds by the peer, one INSERT of a new row a transaction, as
// the store commits one record a write when nothing else writes: what an
// index on the time field costs any program's writes.
void peerWriteFigures(const char* name, const std::function<void(int n)>& write,
                      const std::function<void(bool on)>& toggle) {
  auto [off, on] = writes(write, toggle);
  std::printf("  the peer's own writes (%s): without its index median %.1f ms, with it %.1f ms: %.2fx\n", name, off, on,
              on / off);
}

// A peer row's body, as the store's rows hold it.
std::string peerBody(int n) {
  return boost::json::serialize(boost::json::object{{"at", atText(3 * gRows + n)}, {"n", n}});
}

// A project whose table declares the time field (declared false: a table
// without declared fields, whose polls run over the store's cached copy, as
// every poll did before the query went to the database).
void project(server::testing::TestServer& ts, const std::string& id, int counts, bool declared = true) {
  const fs::path dir = ts.dir / "backends" / id;
  (void)lumbra::WriteProject(dir.string(), id, id, "", "2026-01-01T00:00:00Z");
  testkit::WriteFile(
      dir / "tables/reminders.json",
      declared ? R"({"name":"R","json_schema":{"type":"object","properties":{"at":{"type":"string"},"n":{}}}})"
               : R"({"name":"R","json_schema":{"type":"object"}})");
  testkit::WriteFile(dir / "schedules/remind.json", R"({"fn":"r.send","due":{"table":"reminders","field":"at"}})");
  for (int k = 0; k < counts; ++k)
    testkit::WriteFile(dir / "schedules" / ("c" + std::to_string(k) + ".json"),
                       R"({"fn":"r.count","every":"1h","count":{"table":"reminders","where":{"n":)" +
                           std::to_string(k) + R"(},"label":"{n} waiting"}})");
}

// A statement of SQLite run once on a connection of its own; its error, or "".
std::string sqliteExec(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return "open";
  char* msg = nullptr;
  std::string out;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) out = msg ? msg : "error";
  sqlite3_free(msg);
  sqlite3_close(db);
  return out;
}

std::string sqliteFirst(const std::string& file, const std::string& sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return "";
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW &&
      sqlite3_column_text(st, 0))
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(Due, PollAndBadges) {
  std::printf("rows: %d, rounds: %d; load average before %s\n", gRows, gRounds, loadAverage().c_str());
  const std::vector<records::Record> all = rows();

  // SQLite: our store (project lite, open in the view), and the same rows in
  // a file of their own for the peer.
  {
    base::ManualClock clock;
    server::testing::TestServer ts([](server::Registry& r) { server::registerCore(r); },
                                   [](config::Config& cfg) {
                                     server::testing::tweakSettings(cfg,
                                                                    [](config::Settings& st) { st.Backend = "lite"; });
                                   });
    project(ts, "lite", 20);
    const std::string dir = (ts.dir / "backends/lite").string();
    const std::string file = (ts.dir / "workspaces/lite/data.db").string();
    fs::create_directories(ts.dir / "workspaces/lite");
    {
      auto db = localdb::Open(file);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->ImportRecords("reminders", all).ok());
    }
    server::Server view = ts.readyProject("lite");
    const server::automation::scheduledProject p{"lite", dir, "lite", true, true};
    const schedules::Def def = dueDef(dir);
    const double first = poll(ts, p, def);
    // The same rows in a project whose table declares no fields.
    project(ts, "cached", 0, false);
    fs::create_directories(ts.dir / "workspaces/cached");
    {
      auto db = localdb::Open((ts.dir / "workspaces/cached/data.db").string());
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->ImportRecords("reminders", all).ok());
    }
    const std::string cachedDir = (ts.dir / "backends/cached").string();
    const server::automation::scheduledProject cp{"cached", cachedDir, "cached", false, false};
    const schedules::Def cachedDef = dueDef(cachedDir);
    const double cachedFirst = poll(ts, cp, cachedDef);
    std::vector<double> cachedPolls;

    const std::string peerFile = (ts.dir / "peer.db").string();
    sqlite3* peer = nullptr;
    ASSERT_EQ(sqlite3_open(peerFile.c_str(), &peer), SQLITE_OK);
    sqlite3_exec(peer,
                 "CREATE TABLE records (tbl TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL, "
                 "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (tbl, id)); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(peer, "INSERT INTO records VALUES ('reminders', ?, ?, ?, ?)", -1, &ins, nullptr);
    for (const auto& r : all) {
      sqlite3_bind_text(ins, 1, r.id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 2, r.body.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, r.created_at.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 4, r.updated_at.c_str(), -1, SQLITE_STATIC);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(peer, (std::string("COMMIT; ") + kSQLitePeerIndex + "; ANALYZE").c_str(), nullptr, nullptr, nullptr);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(peer, kSQLitePeerQuery, -1, &q, nullptr), SQLITE_OK);
    sqlite3_stmt* fq = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(peer, kSQLitePeerQuery, -1, &fq, nullptr), SQLITE_OK);
    nodePeer node("sqlite", peerFile, kSQLitePeerQuery);
    std::vector<double> ours, query, store, host, theirs, fair, nodeFair;
    auto spec = schedules::dueSpec(def.File, def);
    ASSERT_TRUE(spec.ok());
    cond::Query dq;
    dq.Where = spec->where;
    dq.Filter = spec->filter;
    dq.Filter.push_back(cond::Cond{spec->field, "neq", boost::json::value("")});
    dq.Limit = 500;
    auto storeDB = localdb::Open(file);
    ASSERT_TRUE(storeDB.ok());
    records::RecordQuery rq;
    rq.limit = 500;
    rq.filter = records::RecordFilter{{{spec->field, "neq", boost::json::value("")}}};
    for (int r = 0; r < gRounds; ++r) {
      ours.push_back(poll(ts, p, def));
      cachedPolls.push_back(poll(ts, cp, cachedDef));
      auto t1 = Steady::now();
      auto got = server::projectDueRows(ts.s, base::Context::Background(), "lite", "reminders", "at", dq);
      query.push_back(ms(Steady::now() - t1));
      if (!got.ok() || got->rows.size() != 500) std::printf("the due query failed\n");
      t1 = Steady::now();
      (void)(*storeDB)->EarliestRecords("reminders", "at", rq);
      store.push_back(ms(Steady::now() - t1));
      t1 = Steady::now();
      (void)server::projectHost(ts.s, "lite");
      host.push_back(ms(Steady::now() - t1));
      auto t0 = Steady::now();
      size_t n = 0, bytes = 0;
      while (sqlite3_step(q) == SQLITE_ROW) {
        bytes += static_cast<size_t>(sqlite3_column_bytes(q, 1));
        (void)sqlite3_column_text(q, 0);
        ++n;
      }
      sqlite3_reset(q);
      theirs.push_back(ms(Steady::now() - t0));
      if (n != 500 || bytes == 0) std::printf("the peer read %zu rows\n", n);
      t0 = Steady::now();
      const peerRound fr = sqliteFairPoll(fq);
      fair.push_back(ms(Steady::now() - t0));
      check("sqlite3 with Boost.JSON", fr);
      if (node.missing.empty()) {
        peerRound nr;
        nodeFair.push_back(node.poll(&nr));
        check("better-sqlite3", nr);
      }
    }
    sqlite3_finalize(q);
    sqlite3_finalize(fq);
    sqlite3_close(peer);
    // And through the sqlite3 program, as a user asks it by hand: the time a
    // run of the query 200 times takes beyond a run of as many empty ones.
    auto cliRun = [&](const std::string& stmt) {
      std::string in = ".output /dev/null\n";
      for (int i = 0; i < 200; ++i) in += stmt + ";\n";
      auto t0 = Steady::now();
      output({"sqlite3", peerFile}, in);
      return ms(Steady::now() - t0);
    };
    std::vector<double> cli;
    for (int r = 0; r < 5; ++r) cli.push_back((cliRun(kSQLitePeerQuery) - cliRun("SELECT 1")) / 200);
    std::printf("SQLite store: first poll %.1f ms (makes the index), later polls median %.2f ms\n", first,
                median(ours));
    std::printf(
        "  over the cached copy (a table that declares no fields, as every poll ran before): first poll %.1f "
        "ms (loads the table), later polls median %.2f ms\n",
        cachedFirst, median(cachedPolls));
    std::printf(
        "  the due query through the records view median %.2f ms, the store's EarliestRecords %.2f ms, "
        "the function host %.2f ms\n",
        median(query), median(store), median(host));
    std::printf("fair peers (read the batch, parse each body, read its time, keep the due rows):\n");
    std::printf("  sqlite3's C interface + Boost.JSON (prepared once): median %.2f ms\n", median(fair));
    std::printf("    ratio ours/it: the whole poll %.2fx (goal <= 1.3x), the due query %.2fx\n",
                median(ours) / median(fair), median(query) / median(fair));
    if (node.missing.empty()) {
      std::printf("  Node %s + better-sqlite3 + JSON.parse (prepared once): median %.2f ms\n",
                  base::TrimSpace(output({"node", "--version"})).c_str() + 1, median(nodeFair));
      std::printf("    ratio ours/it: the whole poll %.2fx (goal <= 1.3x), the due query %.2fx\n",
                  median(ours) / median(nodeFair), median(query) / median(nodeFair));
    } else {
      std::printf("  Node + better-sqlite3: %s\n", node.missing.c_str());
    }
    std::printf("raw peers (fetch the rows' bytes only, nothing parsed):\n");
    std::printf("  sqlite3's C interface (indexed, prepared once): median %.2f ms over %d runs\n", median(theirs),
                gRounds);
    std::printf("    ratio ours/it: the due query %.2fx, the whole poll %.2fx (over the cached copy %.2fx)\n",
                median(query) / median(theirs), median(ours) / median(theirs), median(cachedPolls) / median(theirs));
    std::printf("  the sqlite3 program (indexed): median %.2f ms a query\n", median(cli));
    std::printf("    ratio ours/it: the due query %.2fx, the whole poll %.2fx\n", median(query) / median(cli),
                median(ours) / median(cli));

    // Writes to the table with the poll's index and without it (dropped and
    // made again by hand between the rounds).
    const std::string made =
        sqliteFirst(file, "SELECT sql FROM sqlite_master WHERE type = 'index' AND name LIKE 'records_due_%'");
    const std::string name =
        sqliteFirst(file, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'records_due_%'");
    auto toggle = [&](bool on) {
      const std::string err = sqliteExec(file, on ? made : "DROP INDEX IF EXISTS " + name);
      if (!err.empty()) std::printf("index: %s\n", err.c_str());
    };
    auto db = localdb::Open(file);
    ASSERT_TRUE(db.ok());
    writeFigures("SQLite", **db, view, toggle);
    {
      // The peer's file as the store keeps its own: WAL, synchronous NORMAL.
      sqlite3* pw = nullptr;
      ASSERT_EQ(sqlite3_open(peerFile.c_str(), &pw), SQLITE_OK);
      sqlite3_exec(pw, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
      sqlite3_stmt* ins = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(pw, "INSERT INTO records VALUES ('reminders', ?, ?, ?, ?)", -1, &ins, nullptr),
                SQLITE_OK);
      const std::string at = atText(0);
      peerWriteFigures(
          "sqlite3's C interface",
          [&](int n) {
            const std::string id = "peer" + std::to_string(n), body = peerBody(n);
            sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 2, body.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(ins, 3, at.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(ins, 4, at.c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(ins) != SQLITE_DONE) std::printf("the peer's insert: %s\n", sqlite3_errmsg(pw));
            sqlite3_reset(ins);
          },
          [&](bool on) {
            sqlite3_exec(pw, on ? kSQLitePeerIndex : "DROP INDEX IF EXISTS due_at", nullptr, nullptr, nullptr);
          });
      sqlite3_finalize(ins);
      sqlite3_close(pw);
    }

    // The schedules answer with 20 count badges: within 30 s and past it.
    ts.s.C().clock = &clock;
    std::vector<double> hit, miss;
    (void)server::automation::scheduleResponse(ts.s);
    for (int r = 0; r < gRounds; ++r) {
      auto t0 = Steady::now();
      (void)server::automation::scheduleResponse(ts.s);
      hit.push_back(ms(Steady::now() - t0));
      clock.Advance(std::chrono::seconds(31));
      t0 = Steady::now();
      (void)server::automation::scheduleResponse(ts.s);
      miss.push_back(ms(Steady::now() - t0));
    }
    std::printf("GET local/schedules, 20 badges over %d rows: cache hit median %.2f ms, miss median %.2f ms\n", gRows,
                median(hit), median(miss));
  }

  // PostgreSQL: the shared store, and the same rows in a table of their own for psql.
  if (!testkit::PgUnavailable().empty()) {
    std::printf("PostgreSQL: %s\n", testkit::PgUnavailable().c_str());
    return;
  }
  {
    server::testing::TestServer ts([](server::Registry& r) { server::registerCore(r); },
                                   [](config::Config& cfg) {
                                     cfg.DatabaseURL = testkit::PgAddress();
                                     server::testing::tweakSettings(cfg,
                                                                    [](config::Settings& st) { st.Backend = "pg"; });
                                   });
    project(ts, "pg", 0);
    {
      auto db = localdb::OpenPostgres(testkit::PgAddress(), "pg");
      ASSERT_TRUE(db.ok()) << db.error().Message();
      ASSERT_TRUE((*db)->ImportRecords("reminders", all).ok());
    }
    server::Server view = ts.readyProject("pg");
    const std::string dir = (ts.dir / "backends/pg").string();
    const server::automation::scheduledProject p{"pg", dir, "pg", true, true};
    const schedules::Def def = dueDef(dir);
    const double first = poll(ts, p, def);
    project(ts, "pgcached", 0, false);
    {
      auto db = localdb::OpenPostgres(testkit::PgAddress(), "pgcached");
      ASSERT_TRUE(db.ok()) << db.error().Message();
      ASSERT_TRUE((*db)->ImportRecords("reminders", all).ok());
    }
    const std::string cachedDir = (ts.dir / "backends/pgcached").string();
    const server::automation::scheduledProject cp{"pgcached", cachedDir, "pgcached", false, false};
    const schedules::Def cachedDef = dueDef(cachedDir);
    const double cachedFirst = poll(ts, cp, cachedDef);
    std::vector<double> cachedPolls;
    testkit::PgSession sql(testkit::PgAddress());
    sql.Exec("CREATE TABLE peer AS SELECT id, body FROM pelmar_records WHERE project = 'pg' AND tbl = 'reminders'");
    sql.Exec("ALTER TABLE peer ADD PRIMARY KEY (id)");
    sql.Exec("CREATE INDEX peer_at ON peer ((body->>'at'))");
    sql.Exec("ANALYZE peer");
    // Rounds of ours, of the fair peers and of psql (which reports each
    // statement's time) alternate.
    PGconn* pq = pgPeer(testkit::PgAddress());
    ASSERT_EQ(PQstatus(pq), CONNECTION_OK) << PQerrorMessage(pq);
    nodePeer node("pg", testkit::PgAddress(), kPgPeerQuery);
    std::vector<double> ours, query, theirs, fair, nodeFair;
    cond::Query dq;
    dq.Filter.push_back(cond::Cond{"at", "neq", boost::json::value("")});
    dq.Limit = 500;
    // The store's own due query, beside the view's.
    auto pgStore = localdb::OpenPostgres(testkit::PgAddress(), "pg");
    ASSERT_TRUE(pgStore.ok()) << pgStore.error().Message();
    records::RecordQuery rq;
    rq.limit = 500;
    rq.filter = records::RecordFilter{{{"at", "neq", boost::json::value("")}}};
    std::vector<double> store;
    // The poll and the two fair peers take turns at being first of a round:
    // the first statement after a pause waits for its server process to be
    // woken and run, which a loaded machine makes a good part of a poll.
    const std::function<void()> fairRounds[] = {
        [&] { ours.push_back(poll(ts, p, def)); },
        [&] {
          auto t1 = Steady::now();
          const peerRound fr = pgFairPoll(pq);
          fair.push_back(ms(Steady::now() - t1));
          check("libpq with Boost.JSON", fr);
        },
        [&] {
          if (!node.missing.empty()) return;
          peerRound nr;
          nodeFair.push_back(node.poll(&nr));
          check("node-postgres", nr);
        },
    };
    for (int r = 0; r < gRounds; ++r) {
      for (int k = 0; k < 3; ++k) fairRounds[(r + k) % 3]();
      cachedPolls.push_back(poll(ts, cp, cachedDef));
      auto t1 = Steady::now();
      auto sr = (*pgStore)->EarliestRecords("reminders", "at", rq);
      store.push_back(ms(Steady::now() - t1));
      if (!sr.ok() || sr->records.size() != 500) std::printf("the store's due query failed\n");
      t1 = Steady::now();
      auto got = server::projectDueRows(ts.s, base::Context::Background(), "pg", "reminders", "at", dq);
      query.push_back(ms(Steady::now() - t1));
      if (!got.ok() || got->rows.size() != 500) std::printf("the due query failed\n");
      std::vector<double> t = figures(output({"psql", testkit::PgAddress(), "-X", "-q", "-A", "-t", "-o", "/dev/null",
                                              "-c", "\\timing on", "-c", kPgPeerQuery}),
                                      "Time: ", 1);
      if (!t.empty()) theirs.push_back(t.back());
    }
    PQfinish(pq);
    std::printf("PostgreSQL store: first poll %.1f ms (makes the indexes), later polls median %.2f ms\n", first,
                median(ours));
    std::printf(
        "  over the cached copy (a table that declares no fields): first poll %.1f ms (loads the table), "
        "later polls median %.2f ms\n",
        cachedFirst, median(cachedPolls));
    std::printf("  the due query through the records view median %.2f ms, the store's EarliestRecords %.2f ms\n",
                median(query), median(store));
    std::printf("fair peers (read the batch, parse each body, read its time, keep the due rows):\n");
    std::printf("  a libpq program + Boost.JSON (prepared statement): median %.2f ms\n", median(fair));
    std::printf("    ratio ours/it: the whole poll %.2fx (goal <= 1.3x), the due query %.2fx\n",
                median(ours) / median(fair), median(query) / median(fair));
    if (node.missing.empty()) {
      std::printf("  Node + node-postgres (named query, jsonb parsed by it): median %.2f ms\n", median(nodeFair));
      std::printf("    ratio ours/it: the whole poll %.2fx (goal <= 1.3x), the due query %.2fx\n",
                  median(ours) / median(nodeFair), median(query) / median(nodeFair));
    } else {
      std::printf("  Node + node-postgres: %s\n", node.missing.c_str());
    }
    std::printf("raw peer (the server's own time of the statement, nothing parsed or sent to a program):\n");
    std::printf("  psql's \\timing (indexed): median %.2f ms over %zu runs\n", theirs.empty() ? -1 : median(theirs),
                theirs.size());
    if (!theirs.empty())
      std::printf("    ratio ours/it: the due query %.2fx, the whole poll %.2fx (over the cached copy %.2fx)\n",
                  median(query) / median(theirs), median(ours) / median(theirs), median(cachedPolls) / median(theirs));

    // Writes with the poll's indexes and without them: the indexes are on
    // the shared table, so they are dropped and made again between rounds.
    std::vector<std::string> defs, names;
    {
      std::istringstream in(sql.Exec(
          "SELECT string_agg(indexname || '|' || indexdef, ';') FROM pg_indexes WHERE tablename = 'pelmar_records' "
          "AND indexname LIKE 'pelmar_due_%'"));
      for (std::string d; std::getline(in, d, ';');) {
        names.push_back(d.substr(0, d.find('|')));
        defs.push_back(d.substr(d.find('|') + 1));
      }
    }
    auto toggle = [&](bool on) {
      for (size_t i = 0; i < defs.size(); ++i) {
        const std::string err = sql.Exec(on ? defs[i] : "DROP INDEX IF EXISTS " + names[i]);
        if (err.rfind("ERROR", 0) == 0) std::printf("index: %s\n", err.c_str());
      }
    };
    auto db = localdb::OpenPostgres(testkit::PgAddress(), "pg");
    ASSERT_TRUE(db.ok()) << db.error().Message();
    std::printf("PostgreSQL: %zu due indexes\n", defs.size());
    writeFigures("PostgreSQL", **db, view, toggle);
    {
      PGconn* pw = pgPeer(testkit::PgAddress());
      ASSERT_EQ(PQstatus(pw), CONNECTION_OK) << PQerrorMessage(pw);
      if (PQsendPrepare(pw, "ins", "INSERT INTO peer (id, body) VALUES ($1, $2::jsonb)", 0, nullptr))
        PQclear(pgResult(pw));
      peerWriteFigures(
          "libpq, a prepared INSERT",
          [&](int n) {
            const std::string id = "peer" + std::to_string(n), body = peerBody(n);
            const char* vals[] = {id.c_str(), body.c_str()};
            PGresult* r = PQsendQueryPrepared(pw, "ins", 2, vals, nullptr, nullptr, 0) ? pgResult(pw) : nullptr;
            if (PQresultStatus(r) != PGRES_COMMAND_OK) std::printf("the peer's insert: %s\n", PQerrorMessage(pw));
            PQclear(r);
          },
          [&](bool on) {
            if (PQsendQueryParams(pw,
                                  on ? "CREATE INDEX peer_at ON peer ((body->>'at'))" : "DROP INDEX IF EXISTS peer_at",
                                  0, nullptr, nullptr, nullptr, nullptr, 0))
              PQclear(pgResult(pw));
          });
      PQfinish(pw);
    }
  }
  std::printf("load average after %s\n", loadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) gRows = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) gRounds = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--write-rounds") == 0) gWriteRounds = std::atoi(argv[i + 1]);
  }
  return RUN_ALL_TESTS();
}
