// connect-token-probe <data folder> <project> <provider> [threads]: asks the
// connection store of the data folder for the provider's token in the
// project on each of `threads` threads (1 when not given), all starting
// together, and prints one line per thread: "token <token>" or
// "error <message>". Exit status 0 when every thread got a token.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "connect/store/store.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: connect-token-probe <data folder> <project> <provider> [threads]\n");
    return 2;
  }
  auto store = pelmar::connect::store::NewStore(argv[1], {});
  const std::string project = argv[2], provider = argv[3];
  const int threads = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  std::vector<std::string> lines(threads);
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; i++)
    ts.emplace_back([&, i] {
      auto tok = store->Token(pelmar::base::Context::Background(), project, provider, "");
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
