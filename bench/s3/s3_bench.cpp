// Peak memory (VmHWM) and throughput of S3 writes against the fake store,
// which hashes the body and drops it. The peak is reset before each run
// through /proc/self/clear_refs.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/memory.h"

#include "workfs/s3.h"
#include "workfs/testdata/fake_s3.h"

namespace wf = pelmar::workfs;

namespace {

using GenReader = pelmar::bench::GenReader<wf::Reader>;
using pelmar::bench::resetPeak;
using pelmar::bench::statusKiB;

// Writes one object of the given size through s3 and prints a line of figures; with tellSize false
// the length goes in as -1 while the reader is still built for the same bytes, so the two modes
// differ only in what Write is told.
void run(wf::S3& s3, const char* name, int64_t bytes, bool tellSize) {
  resetPeak();
  // The high-water mark includes memory the process already held, so this baseline is subtracted
  // at the end: 10000 KiB before and a peak of 12000 KiB prints +2000.
  long before = statusKiB("VmRSS:");
  GenReader r(bytes);
  auto t0 = std::chrono::steady_clock::now();
  auto e = s3.Write(pelmar::base::Context::Background(), std::string("bench/") + name + ".bin", r,
                    tellSize ? bytes : -1, {});
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!e.ok()) {
    std::printf("%-8s failed: %s\n", name, e.error().Message().c_str());
    return;
  }
  long peak = statusKiB("VmHWM:");
  std::printf("%-8s %6lld MiB in %6.2f s (%7.1f MiB/s)  RSS before %6ld KiB  peak %6ld KiB  (+%ld KiB)  etag %s\n",
              name, static_cast<long long>(e->Size >> 20), secs, static_cast<double>(bytes >> 20) / secs, before, peak,
              peak - before, e->ETag.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  // The key, secret and bucket here must match those put in cfg below.
  wf::testing::FakeS3 fake(FAKE_S3_SCRIPT, "AKBENCH", "bench-secret", {"b"}, 1 << 20);
  wf::S3Config cfg;
  // The endpoint comes from the fake, so the fake is constructed first and, being declared
  // earlier, is destroyed after s3.
  cfg.Endpoint = fake.Endpoint();
  cfg.Bucket = "b";
  cfg.AccessKey = "AKBENCH";
  cfg.SecretKey = "bench-secret";
  cfg.PathStyle = true;
  wf::S3 s3(cfg, "bench", "/tmp");
  std::printf("buffers: 256 KiB download buffer, 256 KiB spool copy buffer, curl upload buffer\n");
  // The shift turns MiB into bytes: the default 1024 gives 1073741824.
  run(s3, "known", mib << 20, true);
  run(s3, "untold", mib << 20, false);
  return 0;
}
