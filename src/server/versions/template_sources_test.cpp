#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "server/handler_names.h"
#include "server/test_util.h"
#include "server/versions/versions.h"
#include "testkit/git.h"
#include "testkit/need.h"
#include "wsgit/git.h"
#include "wsgit/template.h"

namespace pelmar::server {
namespace {

using testing::TestServer;

// A server deployment refuses git template sources on its own disk from the
// start; a single computer takes them.
TEST(TemplateSources, LocalRepositoriesOnlyOnOneComputer) {
  PELMAR_NEED_PART(testkit::GitMissing());
  testkit::GitSandbox sandbox;
  wsgit::ResetForTest();
  auto repo = testkit::TemplateRepo();
  testkit::TempDir data("versions-sources");
  const wsgit::Template t{"git:" + repo->Bare(), data.str("t"), wsgit::kPelmarAPI, ""};
  auto ctx = [] { return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)); };
  // The start task as it runs in a server deployment (which can't start in
  // full yet) and on one computer.
  TestServer ts{[](Registry& r) { registerVersions(r); }};
  const Task* start = ts.reg.FindTask(kSetTemplateSources);
  ASSERT_NE(start, nullptr);
  ts.cfg->Server = true;
  (*start)(ts.s, base::Context::Background());
  auto refused = wsgit::Versions(ctx(), t);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "On a server, a template repository can't be a local path or file://: " + repo->Bare());
  ts.cfg->Server = false;
  (*start)(ts.s, base::Context::Background());
  auto listed = wsgit::Versions(ctx(), t);
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ(listed->size(), 2u);
}

}  // namespace
}  // namespace pelmar::server
