// Helpers of the package's tests: a time limit for calls, an error's text,
// a file's content, and the fixture of tests over a usable git.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "i18n/i18n.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "wsgit/git.h"

namespace pelmar::wsgit::testing {

inline base::Context deadline() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
}

// The message of a failure; "" for a success.
inline std::string errText(const base::Status& s) { return s.ok() ? "" : s.error().Message(); }
template <typename T>
std::string errText(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().Message();
}

// The file's content; "<missing>" when it can't be read.
inline std::string read(const std::filesystem::path& p) {
  auto body = base::ReadFile(p);
  return body.ok() ? *body : "<missing>";
}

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
