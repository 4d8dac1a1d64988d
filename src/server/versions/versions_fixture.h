// Fixtures of the family's route tests: a service with the versions family
// and one open project "p" whose assistant is a fake, in a git sandbox.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agent/fake.h"
#include "base/file.h"
#include "base/json.h"
#include "localcmd/localcmd.h"
#include "server/test_util.h"
#include "server/versions/versions.h"
#include "testkit/env.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "wsgit/git.h"

namespace pelmar::server::versions {

inline boost::json::value answer(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  return v.ok() ? *v : boost::json::value();
}
// Gives empty text when the body is not a JSON object or has no error, so tests can compare it
// directly on success as well.
inline std::string errorOf(const http::Recorder& w) {
  boost::json::value v = answer(w);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : "";
}

class VersionsProject : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::useEnglish();
    PELMAR_NEED_PART(testkit::GitMissing());
    wsgit::ResetForTest();
    PELMAR_NEED_PART(wsgit::Available().ok() ? "" : "git is not usable");
    ts.readyProject("p");
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // These resets undo state shared by the process, so that one test's git, commands and language
    // do not reach the next.
    wsgit::ResetForTest();
    localcmd::ResetForTest();
    i18n::SetLocale(nullptr);
  }
  // Creates missing parent folders, so rel may be nested. A failed write ends this helper but not
  // the calling test, as ASSERT returns only from its own function.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((dir / rel).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(dir / rel, text).ok());
  }
  std::string subject() { return testkit::Git(dir.string(), {"log", "-1", "--format=%s"}); }

  testkit::GitSandbox sandbox;
  testkit::ScopedEnv env;
  // Has to stay above ts: the server's setup function reads it through this while ts is being
  // built, and a later member would not exist yet.
  std::shared_ptr<pelmar::agent::FakeAgent> assistant = std::make_shared<pelmar::agent::FakeAgent>();
  testing::TestServer ts{
      [](Registry& r) {
        registerCore(r);
        registerVersions(r);
      },
      [](config::Config& cfg) { testing::tweakSettings(cfg, [](config::Settings& s) { s.Backend = "p"; }); },
      [this](Services& sv) { sv.root = assistant; }};
  // Built from ts.dir, so it has to stay below ts.
  std::filesystem::path dir = ts.dir / "backends" / "p";
};

}  // namespace pelmar::server::versions
