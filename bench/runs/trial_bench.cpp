// The first touch of a table by a rolled-back trial run: the run's scratch
// store copies the table's records from the project's store (its parsed rows,
// CopyTable) into a SQLite file of its own and then answers the run's read. The peer, from the same
// run on the same data: copying the table's SQLite file (the project's
// data.db, whose only table it is, closed and checkpointed) and opening the
// copy as a store for the same read. Each round makes a fresh copy of both;
// the medians and the best rounds are printed with their ratios (goal: at
// most 2x), and the bare file copy beside them. (On a shared machine the best
// rounds say more than the medians, and the CPU times, printed last, more
// than either.)
//
// The project's store is warm, as in a running service that has served the
// table before. Everything lives in a temporary folder removed at the end.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "localdb/localdb.h"
#include "server/project/tables.h"
#include "server/runs/trial_changes.h"

namespace fs = std::filesystem;
using namespace pelmar;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_runs_trial: %s\n", why.c_str());
  std::exit(1);
}

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The process's CPU time in milliseconds (all its threads): on a busy machine
// it varies much less than the elapsed time.
double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A record body of about 200 bytes.
std::string body(int i) {
  char buf[256];
  std::snprintf(
      buf, sizeof buf,
      R"({"code":"A%06d","name":"Item %d","qty":%d,"price":%d.5,"tags":["red","small"],)"
      R"("note":"a note that makes the record about as long as a usual one","created_at":"2026-01-01T00:00:00Z"})",
      i, i, i % 97, i % 1000);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 50000, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows")
      rows = std::atoi(argv[i + 1]);
    else if (a == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else
      die("unknown option " + a);
  }
  if (rows < 1 || rounds < 1) die("--rows and --rounds must be positive");

  std::error_code ec;
  const fs::path root = fs::temp_directory_path() / ("pelmar-bench-trial-" + base::RandomHex(6));
  fs::create_directories(root);
  const std::string dataPath = (root / "data.db").string();
  const base::Context ctx = base::Context::Background();

  // The project's store with one table of `rows` records.
  {
    auto db = localdb::Open(dataPath);
    if (!db.ok()) die(db.error().Message());
    std::vector<records::Record> all;
    all.reserve(static_cast<size_t>(rows));
    char id[32];
    for (int i = 0; i < rows; ++i) {
      std::snprintf(id, sizeof id, "r%016x", i);
      all.push_back({id, body(i), "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
    }
    if (auto st = (*db)->ImportRecords("orders", all); !st.ok()) die(st.error().Message());
  }
  // Closed: its file is whole (checkpointed) for the copies.
  if (auto st = localdb::Close(dataPath); !st.ok()) die(st.error().Message());
  const auto fileBytes = fs::file_size(dataPath);

  std::vector<double> copyOnly, peer, ours, peerCPU, oursCPU;
  for (int r = 0; r < rounds; ++r) {
    // The peer: the file copied, opened, the table read.
    const fs::path copy = root / ("copy-" + std::to_string(r) + ".db");
    auto t = Clock::now();
    double c = cpuMs();
    fs::copy_file(dataPath, copy, ec);
    if (ec) die(ec.message());
    copyOnly.push_back(msSince(t));
    {
      auto db = localdb::Open(copy.string());
      if (!db.ok()) die(db.error().Message());
      auto got = (*db)->GetRecord(ctx, "", "orders", "r0000000000000001");
      if (!got.ok() || got->id.empty()) die("the copy lacks a record");
    }
    peer.push_back(msSince(t));
    peerCPU.push_back(cpuMs() - c);
    (void)localdb::Close(copy.string());

    // Ours: the warm project store, a fresh scratch store, the first touch.
    auto base = localdb::Open(dataPath);
    if (!base.ok()) die(base.error().Message());
    (void)(*base)->GetRecord(ctx, "", "orders", "r0000000000000001");  // warm, as in the service
    const std::string scratchPath = (root / ("scratch-" + std::to_string(r) + ".db")).string();
    t = Clock::now();
    c = cpuMs();
    auto scratchDB = localdb::Open(scratchPath);
    if (!scratchDB.ok()) die(scratchDB.error().Message());
    server::runs::scratchStore scratch(server::localStore(*base), "p", *scratchDB, *base);
    auto got = scratch.GetRecord(ctx, "p", "orders", "r0000000000000001");
    if (!got.ok() || got->id.empty()) die(got.ok() ? "the scratch copy lacks a record" : got.error().Message());
    ours.push_back(msSince(t));
    oursCPU.push_back(cpuMs() - c);
    (void)localdb::Close(scratchPath);
    std::printf("round %d: scratch copy %.1f ms, file copy + open %.1f ms (file copy alone %.1f ms)\n", r + 1,
                ours.back(), peer.back(), copyOnly.back());
  }
  (void)localdb::Close(dataPath);
  fs::remove_all(root, ec);

  const double o = median(ours), p = median(peer);
  const double ob = *std::min_element(ours.begin(), ours.end()), pb = *std::min_element(peer.begin(), peer.end());
  std::printf("\n%d records, data.db %.1f MB, %d rounds:          median      best\n", rows, fileBytes / 1e6, rounds);
  std::printf("  scratch copy of the table (first touch)   %8.1f ms %8.1f ms\n", o, ob);
  std::printf("  copy of the SQLite file + open + read     %8.1f ms %8.1f ms\n", p, pb);
  std::printf("  (copy of the SQLite file alone            %8.1f ms %8.1f ms)\n", median(copyOnly),
              *std::min_element(copyOnly.begin(), copyOnly.end()));
  std::printf("  ratio                                     %8.2fx  %8.2fx   (goal: at most 2x)\n", o / p, ob / pb);
  const double oc = median(oursCPU), pc = median(peerCPU);
  std::printf(
      "CPU time (process, all threads), medians: scratch copy %.1f ms, file copy + open + read %.1f ms: "
      "%.2fx\n",
      oc, pc, oc / pc);
  return 0;
}
