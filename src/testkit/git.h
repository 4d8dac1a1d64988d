// Git for tests: a sandbox in which git reads none of the machine's or the
// user's configuration, and a runner of plain git commands (the test's own
// view of a repository, beside what the code under test does to it).
//
// A GitSandbox points HOME at a temporary folder and sets
// GIT_CONFIG_NOSYSTEM=1 and LC_ALL=C for its life (through ScopedEnv, so the
// code under test and every child see it). Use from the test's own thread.
#pragma once

#include <string>
#include <vector>

#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::testkit {

class GitSandbox {
 public:
  // identity: give the sandbox's global configuration a user name and e-mail.
  explicit GitSandbox(bool identity = true);
  GitSandbox(const GitSandbox&) = delete;
  GitSandbox& operator=(const GitSandbox&) = delete;

  // The sandbox's home folder (its .gitconfig is the global configuration).
  std::string Home() const { return home_.str(); }
  // Sets a value of the global configuration; fails the calling test when it
  // cannot.
  void Config(const std::string& key, const std::string& value) const;

 private:
  TempDir home_{"git-home"};
  ScopedEnv env_;
};

// Why git can't be run here (empty when it can); for PELMAR_NEED_PART.
std::string GitMissing();

struct GitResult {
  int code = -1;    // exit code; -1 when git did not start or end normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `git -C dir args…`.
GitResult RunGit(const std::string& dir, const std::vector<std::string>& args);

// Its standard output without the last line feed; a failure fails the calling
// test (with git's error) and gives "".
std::string Git(const std::string& dir, const std::vector<std::string>& args);

// Leaves a merge of branch "incoming" in progress in dir (made a repository
// first when it is not one; needs an identity): every file of `conflicts`
// changed on both sides, so that it holds conflict markers, and, with
// `deleted`, d.txt deleted on the incoming side and changed on ours; c.txt is
// the same on both sides. Check with ASSERT_NO_FATAL_FAILURE.
void StartMerge(const std::string& dir, const std::vector<std::string>& conflicts, bool deleted = false);

}  // namespace pelmar::testkit
