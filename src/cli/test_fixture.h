// Test help of the clone and run tests: the data folder of a command line
// that names no target by its environment, and a bare repository standing
// for a server's. Main thread only.
#pragma once

#include <map>
#include <string>

#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/temp_dir.h"

namespace pelmar::cli::testing {

// <top>/data as the data folder (English texts), no server, token, project
// or chat in the environment.
inline void UseDataFolder(const testkit::TempDir& top, testkit::ScopedEnv& env) {
  top.Write("data/config.json", R"({"language":"en"})");
  env.Set("PELMAR_DIR", top.str("data"));
  for (const char* name : {"SERVER", "SERVER_TOKEN", "PROJECT", "CHAT_ID"}) {
    env.Set(std::string("PELMAR_") + name, std::nullopt);
    env.Set(std::string("VELMONT_") + name, std::nullopt);
  }
}

// A bare repository <top>/origin.git whose branch main holds one commit,
// "start", of files (path -> text). Needs a git identity (testkit::GitSandbox).
inline void SeedOrigin(const testkit::TempDir& top, const std::map<std::string, std::string>& files) {
  testkit::Git(top.str(), {"init", "-q", "--bare", "-b", "main", "origin.git"});
  for (const auto& [path, text] : files) top.Write("seed/" + path, text);
  testkit::Git(top.str(), {"init", "-q", "-b", "main", "seed"});
  testkit::Git(top.str("seed"), {"add", "-A"});
  testkit::Git(top.str("seed"), {"commit", "-qm", "start"});
  testkit::Git(top.str("seed"), {"push", "-q", top.str("origin.git"), "main"});
}

}  // namespace pelmar::cli::testing
