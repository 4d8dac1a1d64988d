// The fixture of the package's tests over a usable git.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"
#include "wsgit/testing.h"

namespace pelmar::wsgit::testing {

// A test over a usable git (found afresh), in English, with git's settings
// kept to the test: `project` is the folder "p" in `dir` (not yet a
// repository), `data` holds version folders, and `repo` is the source
// repository a test makes. A fixture's own SetUp calls this one first and
// stops when Ready() is false (git is missing, or under CI a failure).
class GitTest : public ::testing::Test {
 protected:
  explicit GitTest(const std::string& name) : data(name + "-data"), dir(name), project(dir.str("p")) {}
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    PELMAR_NEED_PART(testkit::GitMissing());
    ResetForTest();
    PELMAR_NEED_PART(errText(Available()).empty() ? "" : "git is not usable: " + errText(Available()));
  }
  void TearDown() override { i18n::SetLocale(nullptr); }
  static bool Ready() { return !IsSkipped() && !HasFatalFailure(); }
  // The subject of a commit of the project.
  std::string subject(const std::string& rev = "HEAD") {
    return testkit::Git(project, {"log", "-1", "--format=%s", rev});
  }

  testkit::GitSandbox sandbox;
  testkit::TempDir data;
  testkit::TempDir dir;
  const std::string project;
  std::unique_ptr<testkit::RepoBuilder> repo;
};

}  // namespace pelmar::wsgit::testing
