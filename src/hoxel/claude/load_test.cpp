#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "hoxel/claude/test_acp.h"

namespace hoxel::claude {
namespace {

using test::AgentHarness;
using test::FakeRun;

TEST(List, TheFakesTranscriptIsListedUnderItsFolder) {
  FakeRun f;
  AgentHarness h(f, test::AssistantOptions());
  std::string cwd = std::filesystem::canonical(f.dir.path()).string();
  std::string id = h.StartedSession(cwd);
  auto turn = h.Prompt(id, "  list\n me ");
  ASSERT_TRUE(turn.ok()) << turn.error().Message();

  acp::ListSessionsRequest req;
  req.cwd = cwd;
  auto r = h.conn->ListSessions(AgentHarness::ctx(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->sessions.size(), 1u);
  EXPECT_EQ(r->sessions[0].sessionId, id);
  EXPECT_EQ(r->sessions[0].cwd, cwd);
  EXPECT_EQ(r->sessions[0].title, "list me");
  EXPECT_FALSE(r->nextCursor);

  req.cwd = cwd + "/elsewhere";
  auto none = h.conn->ListSessions(AgentHarness::ctx(), req);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->sessions.empty());
  auto all = h.conn->ListSessions(AgentHarness::ctx(), acp::ListSessionsRequest{});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->sessions.size(), 1u);
}

}  // namespace
}  // namespace hoxel::claude
