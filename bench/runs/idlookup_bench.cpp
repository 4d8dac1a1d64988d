// A function run's lookup of one record by id (ctx.db.query with where id)
// beside its get (ctx.db.get), through the run's table access over the
// project's records store, at 20,000 and 200,000 rows, on SQLite and on
// PostgreSQL (the test kit's server). Each round looks up the same 200
// random ids both ways; the medians and best rounds are printed with their
// ratio (goal: the query within 1.5x of the get), and the machine's load
// beside them.
//
// The program is a one-case test binary so that the test kit's PostgreSQL
// server starts and stops around it: run it by hand from a Release build:
//   bench_runs_idlookup [--rounds N] [--lookups N] [--sqlite-only]
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "localdb/localdb.h"
#include "server/project/tables.h"
#include "testkit/postgres.h"

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace pelmar;
using Clock = std::chrono::steady_clock;

namespace {

int gRounds = 21, gLookups = 200;
bool gSQLiteOnly = false;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A record body of about 200 bytes.
std::string body(int i) {
  char buf[256];
  std::snprintf(buf, sizeof buf,
                R"({"code":"A%06d","name":"Item %d","qty":%d,"price":%d.5,"tags":["red","small"],)"
                R"("note":"a note that makes the record about as long as a usual one"})",
                i, i, i % 97, i % 1000);
  return buf;
}

// The run's table access over one store holding `rows` records of "orders".
server::localDB accessOver(const std::shared_ptr<localdb::DB>& db, const std::string& project) {
  server::projectDB view;
  view.c = server::localStore(db);
  view.projectID = project;
  view.tids = std::make_shared<server::tableIDs>();
  view.isTable = [](std::string_view key) { return key == "orders"; };
  view.tableErr = [](const base::Error& e) { return e; };
  return server::localDB(view);
}

void measure(const char* backend, const std::shared_ptr<localdb::DB>& db, const std::string& project, int rows) {
  const base::Context ctx = base::Context::Background();
  std::vector<records::Record> all;
  all.reserve(static_cast<size_t>(rows));
  char id[32];
  for (int i = 0; i < rows; ++i) {
    std::snprintf(id, sizeof id, "r%016x", i);
    all.push_back({id, body(i), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
  }
  ASSERT_TRUE(db->ImportRecords("orders", all).ok());
  server::localDB access = accessOver(db, project);

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> pick(0, rows - 1);
  std::vector<std::string> ids;
  for (int i = 0; i < gLookups; ++i) {
    std::snprintf(id, sizeof id, "r%016x", pick(rng));
    ids.push_back(id);
  }
  // Warm, as in a running service that has served the table before.
  ASSERT_TRUE(access.Query(ctx, "orders", {}).ok());

  std::vector<double> query, get;
  for (int r = 0; r < gRounds; ++r) {
    auto t = Clock::now();
    for (const std::string& one : ids) {
      cond::Query q;
      q.Where["id"] = bj::value(one);
      auto page = access.Query(ctx, "orders", q);
      ASSERT_TRUE(page.ok() && page->rows.size() == 1) << one;
    }
    query.push_back(msSince(t));
    t = Clock::now();
    for (const std::string& one : ids) {
      auto row = access.Get(ctx, "orders", one);
      ASSERT_TRUE(row.ok() && *row) << one;
    }
    get.push_back(msSince(t));
  }
  const double q = median(query), g = median(get);
  const double qb = *std::min_element(query.begin(), query.end()), gb = *std::min_element(get.begin(), get.end());
  std::printf(
      "%-10s %7d rows, %d lookups: query by id %7.1f ms (best %7.1f), get %7.1f ms (best %7.1f): "
      "%.2fx (best %.2fx; goal at most 1.5x)   load %s\n",
      backend, rows, gLookups, q, qb, g, gb, q / g, qb / gb, loadAverage().c_str());
}

TEST(Bench, IDLookupBesideGet) {
  for (int rows : {20000, 200000}) {
    const fs::path root = fs::temp_directory_path() / ("pelmar-bench-idlookup-" + base::RandomHex(6));
    fs::create_directories(root);
    const std::string path = (root / "data.db").string();
    auto db = localdb::Open(path);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    measure("SQLite", *db, "", rows);
    (void)localdb::Close(path);
    std::error_code ec;
    fs::remove_all(root, ec);

    if (gSQLiteOnly) continue;
    ASSERT_EQ(testkit::PgUnavailable(), "");
    const std::string project = "idlookup" + std::to_string(rows);
    auto pg = localdb::OpenPostgres(testkit::PgAddress(), project);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    measure("PostgreSQL", *pg, project, rows);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      gRounds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--lookups") == 0 && i + 1 < argc)
      gLookups = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--sqlite-only") == 0)
      gSQLiteOnly = true;
  }
  if (gRounds < 1 || gLookups < 1) {
    std::fprintf(stderr, "bench_runs_idlookup: --rounds and --lookups must be positive\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
