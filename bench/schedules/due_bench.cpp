// A due poll over a table of 100,000 rows, on the SQLite records store and on
// the shared PostgreSQL store, beside the same query run by hand in sqlite3
// (an index on the time field) and psql (an expression index on it); and the
// schedules answer with 20 count badges, from the count cache and past it.
// Every row's time lies in the future, so a poll reads its batch of 500 and
// runs nothing. Run by hand: bench_due [--rows N] [--rounds N]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "bench/timing.h"
#include "localdb/localdb.h"
#include "lumbra/workspace.h"
#include "platform/process.h"
#include "server/automation/scheduled.h"
#include "server/automation/scheduler.h"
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

int gRows = 100000, gRounds = 20;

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

// Polls of the project's due schedule: the first (which loads the table) and
// the median of the later ones.
std::pair<double, double> polls(server::testing::TestServer& ts, const std::string& id, const std::string& dir) {
  server::schedProject p{id, dir, id, false, false};
  auto defs = schedules::parseSchedules(dir, schedules::rowChecks());
  if (!defs.ok()) return {-1, -1};
  auto due = std::find_if(defs->begin(), defs->end(), [](const schedules::Def& d) { return d.isDue(); });
  if (due == defs->end()) return {-1, -1};
  const schedules::Def def = *due;
  std::vector<double> t;
  for (int r = 0; r <= gRounds; ++r) {
    auto t0 = Steady::now();
    server::dueOutcome o = server::runDue(ts.s, base::Context::Background(), p, def, std::chrono::system_clock::now());
    t.push_back(ms(Steady::now() - t0));
    if (o.err) std::printf("poll failed: %s\n", o.err->Message().c_str());
  }
  const double first = t.front();
  t.erase(t.begin());
  return {first, median(t)};
}

const char* kPeerQuery =
    "SELECT id, body FROM records WHERE tbl = 'reminders' AND json_extract(body, '$.at') <> '' "
    "ORDER BY json_extract(body, '$.at') LIMIT 500;";

void project(server::testing::TestServer& ts, const std::string& id, int counts) {
  const fs::path dir = ts.dir / "backends" / id;
  (void)lumbra::WriteProject(dir.string(), id, id, "", "2026-01-01T00:00:00Z");
  testkit::WriteFile(dir / "tables/reminders.json", R"({"name":"R","json_schema":{"type":"object"}})");
  testkit::WriteFile(dir / "schedules/remind.json", R"({"fn":"r.send","due":{"table":"reminders","field":"at"}})");
  for (int k = 0; k < counts; ++k)
    testkit::WriteFile(dir / "schedules" / ("c" + std::to_string(k) + ".json"),
                       R"({"fn":"r.count","every":"1h","count":{"table":"reminders","where":{"n":)" +
                           std::to_string(k) + R"(},"label":"{n} waiting"}})");
}

TEST(Due, PollAndBadges) {
  std::printf("rows: %d, rounds: %d; load average before %s\n", gRows, gRounds, loadAverage().c_str());
  const std::vector<records::Record> all = rows();

  // SQLite: our store, and the same rows in a file of their own for sqlite3.
  {
    base::ManualClock clock;
    server::testing::TestServer ts([](server::Registry&) {});
    project(ts, "lite", 20);
    const std::string file = (ts.dir / "workspaces/lite/data.db").string();
    fs::create_directories(ts.dir / "workspaces/lite");
    {
      auto db = localdb::Open(file);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE((*db)->ImportRecords("reminders", all).ok());
    }
    auto [first, warm] = polls(ts, "lite", (ts.dir / "backends/lite").string());
    std::printf("SQLite store: first poll %.1f ms (loads the table), later polls median %.2f ms\n", first, warm);

    const std::string peer = (ts.dir / "peer.db").string();
    std::string load =
        "CREATE TABLE records (tbl TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL, "
        "created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (tbl, id));\nBEGIN;\n";
    for (const auto& r : all)
      load += "INSERT INTO records VALUES ('reminders','" + r.id + "','" + r.body + "','" + r.created_at + "','" +
              r.updated_at + "');\n";
    load += "COMMIT;\nCREATE INDEX due_at ON records (tbl, json_extract(body, '$.at'));\nANALYZE;\n";
    output({"sqlite3", peer}, load);
    std::string q = ".timer on\n.output /dev/null\n";
    for (int r = 0; r < gRounds; ++r) q += std::string(kPeerQuery) + "\n";
    std::vector<double> t = figures(output({"sqlite3", peer}, q), "Run Time: real ", 1000);
    std::printf("sqlite3 by hand (indexed): median %.2f ms over %zu runs\n", t.empty() ? -1 : median(t), t.size());
    if (!t.empty() && median(t) > 0) std::printf("  ratio ours/sqlite3: %.2fx\n", warm / median(t));

    // The schedules answer with 20 count badges: within 30 s and past it.
    ts.s.C().clock = &clock;
    std::vector<double> hit, miss;
    (void)server::scheduleResponse(ts.s);
    for (int r = 0; r < gRounds; ++r) {
      auto t0 = Steady::now();
      (void)server::scheduleResponse(ts.s);
      hit.push_back(ms(Steady::now() - t0));
      clock.Advance(std::chrono::seconds(31));
      t0 = Steady::now();
      (void)server::scheduleResponse(ts.s);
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
    server::testing::TestServer ts([](server::Registry&) {},
                                   [](config::Config& cfg) { cfg.DatabaseURL = testkit::PgAddress(); });
    project(ts, "pg", 0);
    {
      auto db = localdb::OpenPostgres(testkit::PgAddress(), "pg");
      ASSERT_TRUE(db.ok()) << db.error().Message();
      ASSERT_TRUE((*db)->ImportRecords("reminders", all).ok());
    }
    auto [first, warm] = polls(ts, "pg", (ts.dir / "backends/pg").string());
    std::printf("PostgreSQL store: first poll %.1f ms (loads the table), later polls median %.2f ms\n", first, warm);
    testkit::PgSession sql(testkit::PgAddress());
    sql.Exec("CREATE TABLE peer AS SELECT id, body FROM pelmar_records WHERE project = 'pg' AND tbl = 'reminders'");
    sql.Exec("CREATE INDEX peer_at ON peer ((body->>'at'))");
    sql.Exec("ANALYZE peer");
    std::vector<std::string> argv = {"psql", testkit::PgAddress(), "-X", "-q",         "-A", "-t",
                                     "-o",   "/dev/null",          "-c", "\\timing on"};
    for (int r = 0; r < gRounds; ++r) {
      argv.push_back("-c");
      argv.push_back("SELECT id, body FROM peer WHERE body->>'at' <> '' ORDER BY body->>'at' LIMIT 500");
    }
    std::vector<double> t = figures(output(argv), "Time: ", 1);
    std::printf("psql by hand (indexed): median %.2f ms over %zu runs\n", t.empty() ? -1 : median(t), t.size());
    if (!t.empty() && median(t) > 0) std::printf("  ratio ours/psql: %.2fx\n", warm / median(t));
  }
  std::printf("load average after %s\n", loadAverage().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) gRows = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) gRounds = std::atoi(argv[i + 1]);
  }
  return RUN_ALL_TESTS();
}
