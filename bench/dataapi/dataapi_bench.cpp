// The service's resident memory over repeated GETs of db/<table>: a project
// whose table holds --rows records (100,000 unless given) is served by the
// program given; the bench reads the whole table once, lets the service rest,
// notes its resident size, reads the table --gets times in all (50) from
// --clients connections at once (4), rests again and notes the size again.
// Goal: the second figure under 1.5x the first. Everything listens on
// 127.0.0.1 and lives in a temporary folder that is removed at the end.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "bench/loopback.h"
#include "localdb/localdb.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace pelmar;

namespace {

// As [[noreturn]], it can guard a result: code after a check such as `if (!v.ok()) die(...)` may
// read the value.
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_dataapi: %s\n", why.c_str());
  std::exit(1);
}

// One request on a connection of its own; gives the status and the body
// (chunks left as they came), or status 0 when the service could not be reached.
struct Answer {
  int status = 0;
  size_t bytes = 0;
};
// The byte count covers all that the callback receives, status line, headers and chunk framing
// included, so it compares only answers to the same request.
Answer get(int port, const std::string& path) {
  Answer out;
  // The project header carries the id of the folders that main fills. Connection: close asks the
  // service to end the connection after this one answer.
  const std::string req = "GET " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelmar: 1\r\nX-Pelmar-Project: bench\r\n"
                          "Connection: close\r\n\r\n";
  std::string head;
  // A failed round trip leaves status at 0, though bytes may already count what arrived before the
  // failure.
  if (!bench::roundTrip(port, req, [&](std::string_view b) {
        // Only the first 64 bytes are kept, for the status line; the rest is counted and dropped.
        // The line may come in pieces: after 40 bytes, the next piece adds at most 24.
        if (head.size() < 64) head.append(b.substr(0, 64 - head.size()));
        out.bytes += b.size();
      }))
    return out;
  out.status = bench::statusOf(head);
  return out;
}

// Resident size in KiB, or -1 when the process or its VmRSS line is gone. For "VmRSS:   5120 kB",
// std::stol gets the text after the colon, skips the blanks and stops at the unit, giving 5120.
long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Sample record i, the same on every run. For i = 1001 the status is closed (1001 % 3 is 2), the
// price 1.5 and the note ends in 7926919.
boost::json::value body(size_t i) {
  auto v = base::json::Parse(
      "{\"name\":\"item " + std::to_string(i) + "\",\"status\":\"" + (i % 3 == 0 ? "open" : "closed") +
      "\",\"price\":" + std::to_string(i % 1000) +
      ".5,\"note\":\"a note of some length, as rows of a back office have: " + std::to_string(i * 7919) + "\"}");
  if (!v.ok()) die("bad sample row");
  return *v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_dataapi <pelmar program> [--rows N] [--gets N] [--clients N]");
  std::string program = fs::absolute(argv[1]).string();
  size_t rows = 100000, gets = 50, clients = 4;
  // Options come in pairs, so a last option without a value is not looked at. A value that is no
  // number reads as 0; gets and clients are then raised to 1, which also keeps the unsigned `gets
  // - 1` below from wrapping.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    size_t v = std::strtoul(argv[i + 1], nullptr, 10);
    if (k == "--rows")
      rows = v;
    else if (k == "--gets")
      gets = std::max<size_t>(v, 1);
    else if (k == "--clients")
      clients = std::max<size_t>(v, 1);
    else
      die("unknown option " + k);
  }

  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/pelmar-dataapi.XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  fs::path t = tmpl;
  // Declared before the child, so when main returns the process handle is destroyed first and the
  // folder removed after it. The error_code overload keeps a failed removal from throwing out of a
  // destructor.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{t};

  // The project, its declared table and its records.
  int port = bench::freePort();
  if (port == 0) die("no free port");
  fs::create_directories(t / "edition");
  fs::create_directories(t / "data/backends/bench/.pelmar");
  fs::create_directories(t / "data/backends/bench/tables");
  fs::create_directories(t / "data/workspaces/bench");
  fs::create_directories(t / "home");
  // Each of these streams is a temporary that is flushed and closed at the end of its statement,
  // so the files are complete before the service starts. The port written here is the one polled
  // below.
  std::ofstream(t / "edition/edition.json") << "{\"port\": " << port << "}\n";
  std::ofstream(t / "data/backends/bench/.pelmar/project.json") << R"({"project_id":"bench","name":"Bench"})"
                                                                << "\n";
  std::ofstream(t / "data/backends/bench/tables/items.json") << R"({"name":"items","json_schema":{"type":"object"}})"
                                                             << "\n";
  std::ofstream(t / "data/config.json") << R"({"backend":"bench"})"
                                        << "\n";
  {
    // The records go straight into the workspace's data file, without passing through the service.
    // The store is closed again before the service is started on the same folder.
    std::string dbPath = (t / "data/workspaces/bench/data.db").string();
    auto db = localdb::Open(dbPath);
    if (!db.ok()) die("open the records store: " + db.error().Message());
    std::vector<std::thread> writers;
    std::atomic<size_t> next{0};
    for (int w = 0; w < 16; ++w)
      writers.emplace_back([&] {
        base::Context ctx = base::Context::Background();
        // The shared counter hands each index to exactly one writer; a writer stops at the first
        // index not below rows. The order in which records are created is therefore not fixed.
        for (size_t i; (i = next++) < rows;)
          if (!(*db)->CreateRecord(ctx, "bench", "items", body(i)).ok()) die("create");
      });
    // All writers must have finished before Close, as they use the store through db.
    for (auto& w : writers) w.join();
    if (!localdb::Close(dbPath).ok()) die("close the records store");
  }

  // The service.
  platform::Command cmd(program, {"--no-open"});
  cmd.env = bench::serviceEnv(t);
  auto child = platform::RealLauncher().Start(cmd);
  if (!child.ok()) die("start the service: " + child.error().Message());
  int pid = (*child)->Pid();
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A service that is not listening yet gives status 0, so a refused connection and an early error
  // answer are both retried, every 100 ms until the deadline.
  while (get(port, "/_velmont/api/status").status != 200) {
    if (std::chrono::steady_clock::now() > until) die("the service did not answer within 20 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string path = "/_velmont/api/db/items";
  long idle = rssKiB(pid);

  auto t0 = std::chrono::steady_clock::now();
  // This answer is the yardstick for the later ones: its status is checked here, and its size is
  // what the readers compare with.
  Answer first = get(port, path);
  double firstMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (first.status != 200) die("GET db/items answered " + std::to_string(first.status));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // at rest
  long afterFirst = rssKiB(pid);

  std::atomic<size_t> taken{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  t0 = std::chrono::steady_clock::now();
  for (size_t c = 0; c < clients; ++c)
    readers.emplace_back([&] {
      // The first GET counts towards the total, so with gets = 50 the readers claim 0 to 48 and
      // make 49 more between them.
      while (taken++ < gets - 1)
        if (get(port, path).bytes != first.bytes) bad = true;
    });
  for (auto& r : readers) r.join();
  double restMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (bad) die("an answer differed in size from the first");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Read while the service still runs; once it is killed there would be no resident size to read.
  long afterAll = rssKiB(pid);
  (void)(*child)->KillTree(std::chrono::milliseconds(3000));

  std::printf("rows %zu, answer %.1f MB, %zu GETs from %zu connections at once\n", rows, first.bytes / 1e6, gets,
              clients);
  std::printf("%-44s %10.1f MB\n", "resident, service idle before any GET", idle / 1024.0);
  std::printf("%-44s %10.1f MB\n", "resident at rest after the first GET", afterFirst / 1024.0);
  std::printf("%-44s %10.1f MB\n", "resident at rest after all GETs", afterAll / 1024.0);
  std::printf("%-44s %10.2fx (goal: under 1.5x)\n", "after all against after the first", 1.0 * afterAll / afterFirst);
  // Wall time times clients over the number of GETs gives the mean time of one GET under load:
  // 4900 ms for 49 GETs from 4 clients is 400 ms. With a single GET the divisor is held at 1.
  std::printf("%-44s %10.1f ms (first), %.1f ms per GET after it\n", "time", firstMs,
              restMs / static_cast<double>(std::max<size_t>(gets - 1, 1)) * static_cast<double>(clients));
  return 0;
}
