// bench_import [--mib N] [--rows N] [--sqlite-only | --pg-only]: the time and
// peak resident memory of importProject reading a move bundle file of N MiB
// (default 2048: code files of 64 MiB and a table of --rows rows, default
// 1,000,000) into a team server, against the same bundle extracted with
// `bsdtar -xf` and its rows inserted in one transaction by `sqlite3` or
// `psql \copy` into a table of the records store's own shape. Goal: ours at
// most 2x the peer's summed time.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "base/io.h"
#include "bench/memory.h"
#include "bench/timing.h"
#include "bundle/bundle.h"
#include "localdb/localdb.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "server/import/import.h"
#include "server/test_util.h"
#include "testkit/file.h"
#include "testkit/postgres.h"
#include "testkit/temp_dir.h"

using namespace pelmar;
namespace fs = std::filesystem;

namespace {

// Set by main before the tests run and only read after that.
int64_t gMiB = 2048;
int64_t gRows = 1000000;
bool gSQLiteOnly = false, gPgOnly = false;

// Written into the bundle as its project id, then used to find what the import made: the workspace
// folder on SQLite and the rows to clear on PostgreSQL.
constexpr const char kID[] = "bench-import";

// Writes the bundle file: the table first, as a move writes it, then the
// code up to the size asked for. Gives its size.
int64_t writeBundle(const std::string& path) {
  auto fd = base::Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd.ok()) return -1;
  const int out = fd->get();
  // The writer gets only the raw descriptor, while fd keeps ownership, so fd must stay open until
  // the writer is closed.
  auto w = bundle::Writer::Open([out](std::string_view d) { return base::WriteAll(out, d); });
  if (!w.ok()) return -1;
  const std::string meta = std::string("{\"project_id\":\"") + kID + "\",\"name\":\"Bench\"}";
  // Dropping the opening brace of meta lets the version go in front, which gives
  // {"version":1,"project_id":"bench-import","name":"Bench"}.
  if (!(*w)->AddBytes("manifest.json", "{\"version\":1," + meta.substr(1), 0644, {}).ok()) return -1;
  std::string rows;
  for (int64_t i = 0; i < gRows; i++)
    bundle::AppendRow(rows, {"r" + std::to_string(i),
                             "{\"n\":" + std::to_string(i) + ",\"customer\":\"c" + std::to_string(i % 1000) +
                                 "\",\"note\":\"an order placed in the shop, paid, and sent out\"}",
                             "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"});
  if (!(*w)->AddBytes("tables/orders.jsonl", rows, 0644, {}).ok()) return -1;
  if (!(*w)->AddBytes("code/.pelmar/project.json", meta, 0644, {}).ok()) return -1;
  // The rows count towards the requested size, while archive headers and the two small JSON files
  // do not, so the file ends up slightly larger. If the rows alone exceed the size, left is
  // negative and no code file is written.
  int64_t left = gMiB * (1 << 20) - static_cast<int64_t>(rows.size());
  std::string blob(64 << 20, 'x');
  for (int k = 0; left > 0; k++) {
    // Changes one byte in every 4096 so that the files differ from each other. As i is a multiple
    // of 4096, the cast keeps only the low byte of k: in blob3 each of these bytes is 3.
    for (size_t i = 0; i < blob.size(); i += 4096) blob[i] = static_cast<char>(k + i);
    // The last file is cut to what remains: 100 MiB left become one file of 64 MiB and one of 36
    // MiB.
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(blob.size())));
    if (!(*w)->AddBytes("code/blob" + std::to_string(k) + ".bin", std::string_view(blob.data(), n), 0644, {}).ok())
      return -1;
    left -= static_cast<int64_t>(n);
  }
  // The writer closes first because it may still have the archive's end to write through the
  // descriptor. Both results count, since a write error can surface as late as the close.
  if (!(*w)->Close().ok() || !fd->Close().ok()) return -1;
  return static_cast<int64_t>(fs::file_size(path));
}

// Ours: one import of the file into a fresh team server. Milliseconds, and
// the peak resident memory it added.
std::pair<double, long> importOurs(const std::string& path, const std::string& database) {
  // An empty database address selects the SQLite store here, as it does throughout the benchmark.
  server::testing::TestServer ts({}, [&](config::Config& cfg) {
    cfg.Server = true;
    cfg.DatabaseURL = database;
  });
  auto fd = base::Open(path, O_RDONLY, 0);
  if (!fd.ok()) return {-1, 0};
  const int file = fd->get();
  // A read of 0 bytes passes through as size 0, which marks the end of the file; only a negative
  // result becomes an error.
  bundle::Source src = [file](char* buf, size_t n) -> base::Result<size_t> {
    const ssize_t k = ::read(file, buf, n);
    if (k < 0) return base::FromErrno(errno, "read");
    return static_cast<size_t>(k);
  };
  ::sync();
  const long before = bench::statusKiB("VmRSS:");
  // Building the bundle held all the rows and a 64 MiB block in this same process. Without the
  // reset, the peak read below could be that one rather than the import's.
  bench::resetPeak();
  const auto t0 = std::chrono::steady_clock::now();
  auto got = server::import::importProject(ts.s, base::Context::Background(), src, "", file);
  // The store's last commit is part of the import.
  if (database.empty()) (void)localdb::Close((ts.dir / "workspaces" / kID / "data.db").string());
  const double took = bench::ms(std::chrono::steady_clock::now() - t0);
  const long peak = bench::statusKiB("VmHWM:");
  // A time of -1 tells compare that the import failed; its check for a time above 0 then ends the
  // test.
  if (!got.ok()) {
    std::fprintf(stderr, "import failed: %s\n", got.error().Message().c_str());
    return {-1, 0};
  }
  if (got->counts.rows != gRows) std::fprintf(stderr, "imported %lld rows\n", static_cast<long long>(got->counts.rows));
  return {took, peak - before};
}

// Succeeds only if the program both started and exited with success. On failure it prints the
// program's error output, or the launcher's message if there was no run at all.
bool run(const std::string& program, std::vector<std::string> args) {
  auto r =
      platform::Run(base::Context::Background(), platform::RealLauncher(), platform::Command(program, std::move(args)));
  if (!r.ok() || !r->status.Success()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r.ok() ? r->err.c_str() : r.error().Message().c_str());
    return false;
  }
  return true;
}

// The peer: bsdtar -xf of the same file, then the rows in one transaction.
double importPeer(const std::string& path, const fs::path& dir, const std::string& database) {
  auto bsdtar = platform::LookPath("bsdtar");
  auto client = platform::LookPath(database.empty() ? "sqlite3" : "psql");
  if (!bsdtar.ok() || !client.ok()) {
    std::fprintf(stderr, "bsdtar (libarchive-tools) and sqlite3 or psql are needed\n");
    return -1;
  }
  const fs::path out = dir / "peer";
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string lines = (out / "tables" / "orders.jsonl").string();
  const std::string script = (dir / "peer.sql").string();
  if (database.empty()) {
    // The rows are loaded as whole JSON lines and taken apart in SQL. The separator is a control
    // character, which JSON must escape inside strings, so it cannot occur raw in a line and each
    // line stays one column. The coalesce calls turn absent times into empty text for the NOT NULL
    // columns.
    testkit::WriteFile(
        script,
        "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;\n"
        "CREATE TABLE records (tbl TEXT NOT NULL, id TEXT NOT NULL, body TEXT NOT NULL,\n"
        "  created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (tbl, id));\n"
        "BEGIN;\nCREATE TEMP TABLE lines(line TEXT);\n.separator \"\x1f\" \"\\n\"\n"
        ".import " +
            lines +
            " lines\n"
            "INSERT INTO records SELECT 'orders', json_extract(line, '$.id'), json_extract(line, '$.body'),\n"
            "  coalesce(json_extract(line, '$.created_at'), ''), coalesce(json_extract(line, "
            "'$.updated_at'), '')\n  FROM lines;\nCOMMIT;\n");
  } else {
    testkit::PgSession pg(database);
    // This table lives on the server and outlasts a run, unlike the SQLite file, which is created
    // in the folder cleared above.
    pg.Exec("DROP TABLE IF EXISTS peer_records");
    pg.Exec(
        "CREATE TABLE peer_records (project TEXT NOT NULL, tbl TEXT NOT NULL, id TEXT NOT NULL, body JSONB NOT "
        "NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (project, tbl, id))");
    // CSV with control characters as quote and delimiter leaves the quotes, commas and backslashes
    // of JSON alone; the default text format would interpret the backslashes. The inner SELECT
    // converts each line to jsonb once, and body stays jsonb through -> while the other fields
    // become text through ->>.
    testkit::WriteFile(script,
                       "BEGIN;\nCREATE TEMP TABLE lines(line TEXT);\n"
                       "\\copy lines FROM '" +
                           lines +
                           "' WITH (FORMAT csv, QUOTE E'\\x01', DELIMITER E'\\x02')\n"
                           "INSERT INTO peer_records SELECT 'peer', 'orders', l->>'id', l->'body',\n"
                           "  coalesce(l->>'created_at', ''), coalesce(l->>'updated_at', '')\n"
                           "  FROM (SELECT line::jsonb AS l FROM lines) s;\nCOMMIT;\n");
  }
  ::sync();
  // The script and the table are ready and earlier writes have been synced, so the time covers
  // only the extraction and the inserts.
  const auto t0 = std::chrono::steady_clock::now();
  if (!run(*bsdtar, {"-xf", path, "-C", out.string()})) return -1;
  // Both clients are told to stop at the first SQL error (-bail, ON_ERROR_STOP). Otherwise psql
  // would carry on through the script and could still exit with success, and run would not notice.
  if (database.empty()) {
    if (!run(*client, {"-bail", (out / "peer.db").string(), ".read " + script})) return -1;
  } else if (!run(*client, {"-q", "-v", "ON_ERROR_STOP=1", "-d", database, "-f", script})) {
    return -1;
  }
  const double took = bench::ms(std::chrono::steady_clock::now() - t0);
  // Every row arrived.
  std::string count;
  if (database.empty()) {
    // Called directly instead of through run, because the count is in the program's output.
    auto r = platform::Run(base::Context::Background(), platform::RealLauncher(),
                           platform::Command(*client, {(out / "peer.db").string(), "SELECT count(*) FROM records"}));
    if (r.ok()) count = r->out;
  } else {
    count = testkit::PgSession(database).Exec("SELECT count(*) FROM peer_records");
  }
  // atoll stops at the newline after the number and reads an empty answer as 0, so a failed query
  // is reported as well. A wrong count is only a warning; the time is still returned.
  if (std::atoll(count.c_str()) != gRows) std::fprintf(stderr, "the peer stored %s rows\n", count.c_str());
  return took;
}

// Returns void because the ASSERT macros leave a function with a plain return. A failed step
// therefore skips the rest and prints no ratio.
void compare(const char* name, const std::string& database) {
  testkit::TempDir dir("bench-import");
  const std::string path = dir / "bundle.tar";
  const int64_t size = writeBundle(path);
  ASSERT_GT(size, 0);
  if (!database.empty()) {
    testkit::PgSession pg(database);
    // Rows of an earlier run would still be on the PostgreSQL server. The SQLite store needs no
    // clearing, as it starts empty with each test server.
    pg.Exec("DELETE FROM pelmar_records WHERE project = $1", {kID});
  }
  const auto [ours, oursRSS] = importOurs(path, database);
  ASSERT_GT(ours, 0);
  const double peer = importPeer(path, dir.path(), database);
  ASSERT_GT(peer, 0);
  // For children, ru_maxrss is the largest single process waited for so far, not a sum.
  struct rusage kids {};
  ::getrusage(RUSAGE_CHILDREN, &kids);
  std::printf("import of a %.0f MiB bundle with %lld rows, %s\n", static_cast<double>(size) / (1 << 20),
              static_cast<long long>(gRows), name);
  // The two memory figures differ in kind: ours is the growth over the resident size before the
  // import, the peer's is a process's whole peak.
  std::printf("  ours                      %9.0f ms  peak RSS +%ld KiB\n", ours, oursRSS);
  std::printf("  bsdtar -xf + %-12s %9.0f ms  peak RSS %ld KiB (largest child)\n",
              database.empty() ? "sqlite3" : "psql \\copy", peer, kids.ru_maxrss);
  // Above 1 means ours was slower: 3000 ms against 2000 ms prints 1.50x. The goal is only printed,
  // so missing it does not fail the test.
  std::printf("  ratio %.2fx (goal <= 2x)   load average %s\n", ours / peer, bench::loadAverage().c_str());
}

TEST(Bench, ImportOnSQLite) {
  if (gPgOnly) GTEST_SKIP();
  compare("SQLite", "");
}

TEST(Bench, ImportOnPostgres) {
  if (gSQLiteOnly) GTEST_SKIP();
  // An empty string means PostgreSQL can be used. Otherwise the test fails with the reason instead
  // of skipping; --sqlite-only is the way to leave it out.
  ASSERT_TRUE(testkit::PgUnavailable().empty()) << testkit::PgUnavailable();
  testkit::PgSession pg(testkit::PgAddress());
  // Commit times depend heavily on these two settings, so they are printed beside the result.
  std::printf("PostgreSQL server: fsync %s, synchronous_commit %s\n", pg.Exec("SHOW fsync").c_str(),
              pg.Exec("SHOW synchronous_commit").c_str());
  compare("PostgreSQL", testkit::PgAddress());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest has already removed its own flags from argv. Unknown arguments are passed over, and
  // so is --mib or --rows without a value after it.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc)
      gMiB = std::atoll(argv[++i]);
    else if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
      gRows = std::atoll(argv[++i]);
    else if (std::strcmp(argv[i], "--sqlite-only") == 0)
      gSQLiteOnly = true;
    else if (std::strcmp(argv[i], "--pg-only") == 0)
      gPgOnly = true;
  }
  return RUN_ALL_TESTS();
}
