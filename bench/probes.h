// Starting several probe programs at once, as the token benchmarks' storms
// do: each probe reads a token on some threads and prints what it got.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/reader.h"
#include "platform/process.h"

namespace pelmar::bench {

// Starts `procs` copies of program with args at once, reads their output and
// waits for them (60 s at most each); the seconds until all ended. Every probe
// that did not start or did not end with status 0 counts in failures.
inline double runProbes(const std::string& program, const std::vector<std::string>& args, int procs, int& failures) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<platform::Process>> ps;
  for (int i = 0; i < procs; i++) {
    platform::Command cmd(program, args);
    cmd.out = platform::Stdio::kPipe;
    auto p = platform::RealLauncher().Start(cmd);
    if (!p.ok()) {
      failures++;
      continue;
    }
    ps.push_back(std::move(*p));
  }
  for (auto& p : ps) {
    base::FdReader r(std::move(p->Stdout()));
    (void)base::ReadAllFrom(r);  // the probes' lines are not needed, only their ends
    auto st = p->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
    if (!st.ok() || st->code != 0) failures++;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace pelmar::bench
