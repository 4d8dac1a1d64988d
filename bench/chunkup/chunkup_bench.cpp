// Peak memory (VmHWM) of the service while it receives a chunked upload over
// loopback. The client runs in a child process forked before any thread
// starts, so the figures are the server's alone; the peak is reset through
// /proc/self/clear_refs once the service is set up.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <thread>
#include "bench/memory.h"

#include "auth/user.h"
#include "chunkup/chunkup.h"
#include "http/http.h"
#include "server/builtin/builtin.h"
#include "server/test_util.h"
#include "server/work/chunks.h"

namespace pelmar {
namespace {

using GenReader = pelmar::bench::GenReader<chunkup::Reader>;
using pelmar::bench::resetPeak;
using pelmar::bench::statusKiB;

int client(uint16_t port, int64_t bytes) {
  chunkup::Client c;
  c.Base = "http://127.0.0.1:" + std::to_string(port) + "/_velmont/api/";
  GenReader r(bytes);
  auto t0 = std::chrono::steady_clock::now();
  auto id = c.Upload(base::Context::Background(), r, bytes);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!id.ok()) {
    std::fprintf(stderr, "upload failed: %s\n", id.error().Message().c_str());
    return 1;
  }
  std::printf("client: %lld MiB in %.1f s (%.0f MiB/s), client peak %ld KiB\n", static_cast<long long>(bytes >> 20),
              secs, static_cast<double>(bytes >> 20) / secs, statusKiB("VmHWM:"));
  return 0;
}

}  // namespace
}  // namespace pelmar

int main(int argc, char** argv) {
  using namespace pelmar;
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 2048;
  const int64_t bytes = mib << 20;

  auto l = http::Listen("127.0.0.1", 0);
  if (!l.ok()) {
    std::fprintf(stderr, "listen: %s\n", l.error().Message().c_str());
    return 1;
  }
  const uint16_t port = (*l)->Port();
  std::fflush(stdout);
  pid_t child = ::fork();
  if (child == 0) {
    int rc = client(port, bytes);
    std::fflush(stdout);
    _exit(rc);
  }

  // The service: a ready project and the chunk routes, every request carrying
  // the user a server deployment's sign-in would give it.
  server::testing::TestServer ts([](server::Registry& reg) { server::registerHandlers(reg); });
  server::work::chunkFreeDisk() = [](const std::string&) { return int64_t{-1}; };
  ts.readyProject("bench");
  server::Server core = ts.s;
  auth::User user;
  user.id = "bench";
  user.role = "admin";
  http::Server srv([&](http::ResponseWriter& w, http::Request& r) {
    r.header.Set("X-Pelmar-Project", "bench");
    r.host = "127.0.0.1:7799";
    http::Request withUser = r.WithContext(base::Context::WithValue(r.ctx, auth::kUserKey, user));
    core.Handler()(w, withUser);
  });
  long before = statusKiB("VmRSS:");
  resetPeak();
  std::thread serving([&] { (void)srv.Serve(std::move(*l)); });

  int status = 0;
  ::waitpid(child, &status, 0);
  long peak = statusKiB("VmHWM:");
  srv.Shutdown(std::chrono::seconds(3));
  serving.join();

  std::error_code ec;
  uintmax_t held = 0;
  for (auto& e : std::filesystem::directory_iterator(ts.dir / "chunks", ec))
    if (e.path().extension() == ".part") held += e.file_size();
  std::printf("server: RSS before %ld KiB, peak during the upload %ld KiB (+%ld KiB); %ju bytes on disk\n", before,
              peak, peak - before, held);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && held == static_cast<uintmax_t>(bytes) ? 0 : 1;
}
