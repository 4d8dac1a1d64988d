// A git on PATH that notes each start in a file, for the benchmarks that
// count the git programs a call starts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "localcmd/localcmd.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"

namespace pelmar::bench {

class Counter {
 public:
  explicit Counter(const std::string& git) {
    if (!base::WriteFileAtomic(dir_.path() / "git",
                               "#!/bin/sh\necho \"$*\" >> '" + starts().string() + "'\nexec '" + git + "' \"$@\"\n",
                               0755)
             .ok())
      die("cannot write the counting git");
    path_.emplace("PATH", dir_.str() + ":" + base::Getenv("PATH"));
    wsgit::ResetForTest();
    localcmd::ResetForTest();
    if (!wsgit::Available().ok()) die("the counting git is not usable");
    Clear();
  }
  ~Counter() {
    path_.reset();
    wsgit::ResetForTest();
    localcmd::ResetForTest();
  }
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;

  void Clear() { std::filesystem::remove(starts()); }
  // Starts so far whose arguments hold `word` (all with an empty word).
  long Count(const std::string& word = "") {
    auto text = base::ReadFile(starts());
    if (!text.ok()) return 0;
    long n = 0;
    for (const std::string& line : base::Split(*text, "\n"))
      if (!line.empty() && (word.empty() || line.find(word) != std::string::npos)) ++n;
    return n;
  }

 private:
  static void die(const char* what) {
    std::fprintf(stderr, "bench: %s\n", what);
    std::exit(1);
  }
  std::filesystem::path starts() const { return dir_.path() / "starts"; }
  testkit::TempDir dir_{"bench-git-count"};
  std::optional<testkit::ScopedEnv> path_;
};

}  // namespace pelmar::bench
