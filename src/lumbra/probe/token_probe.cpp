// lumbra-token-probe <host> [threads]: reads the host's platform token with
// ReadToken on each of `threads` threads (1 when not given), all starting
// together, and prints one line per thread: "token <token>" or
// "error <message>". Exit status 0 when every thread got a token.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lumbra/token.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lumbra-token-probe <host> [threads]\n");
    return 2;
  }
  const std::string host = argv[1];
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::vector<std::string> lines(threads);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++)
    ts.emplace_back([&, i] {
      auto tok = pelmar::lumbra::ReadToken(host);
      lines[i] = tok.ok() ? "token " + *tok : "error " + tok.error().Message();
    });
  int rc = 0;
  for (int i = 0; i < threads; i++) {
    ts[i].join();
    if (lines[i].rfind("token ", 0) != 0) rc = 1;
    std::printf("%s\n", lines[i].c_str());
  }
  return rc;
}
