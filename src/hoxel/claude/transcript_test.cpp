/*
 * Checks the transcript lookups against literal inputs and small project trees written into
 * temporary folders. The first three tests cover the pure steps: the shape of an id, the folder
 * name made from a working folder, and the choice of root. The last two write transcripts under a
 * "projects" folder and read them back through findTranscript and resumedCost, so they also depend
 * on those naming rules. Files are added or rewritten between calls, which works because the
 * functions keep nothing from one call to the next.
 */
#include "hoxel/claude/transcript.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/env.h"
#include "hoxel/jsonrpc/peer.h"
#include "platform/platform.h"
#include "testkit/temp_dir.h"

namespace hoxel::claude {
namespace {

namespace bj = boost::json;
namespace platform = pelmar::platform;

// The cases sit on the edges of the rule: 7 characters fail and 8 pass, 64 pass and 65 fail. Eight
// dashes pass, since no digit is required, while "g" fails as the first letter past the
// hexadecimal ones.
TEST(Transcript, SessionIDShape) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"0b1e6b2c", true},
      {"0b1e6b2c-3f2a-4c1d-9e8f-123456789abc", true},
      {"--------", true},
      {"0b1e6b2", false},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), true},
      {"0b1e6b2c/..", false},
      {"0b1e6b2c.x", false},
      {"0b1e6b2g", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSessionID(c.id), c.ok) << c.id;
}

TEST(Transcript, ProjectFolderNamesReplaceEveryOtherCharacterOnce) {
  struct Case {
    std::string cwd, name;
  } cases[] = {
      {"/home/ann/my site", "-home-ann-my-site"},
      {"/home/ann/my site é", "-home-ann-my-site--"},
      {"/work/café site", "-work-caf--site"},  // é is one character, one "-"
      {"/a/日本", "-a---"},                    // three-byte characters
      {"/a/\xF0\x9F\x98\x80x", "-a--x"},       // a four-byte character
      {"/a/\xFF\xC3", "-a---"},                // broken bytes count one by one
      {"/a//b", "-a--b"},                      // runs are not collapsed
  };
  for (const auto& c : cases) EXPECT_EQ(projectDirFor("/root/projects", c.cwd), "/root/projects/" + c.name) << c.cwd;
}

TEST(Transcript, ProjectsRootLookup) {
  std::string home = platform::HomeDir();
  // Of two entries the later one wins, so "/b" is chosen over "/a".
  EXPECT_EQ(projectsRoot({"CLAUDE_CONFIG_DIR=/a", "X=1", "CLAUDE_CONFIG_DIR=/b"}), "/b/projects");
  EXPECT_EQ(projectsRoot({"CLAUDE_CONFIG_DIR=~/cfg"}), home + "/cfg/projects");
  {
    // An entry with an empty value counts as absent, so the lookup falls through to the process's
    // variable.
    base::ScopedEnv env("CLAUDE_CONFIG_DIR", "/from/env");
    EXPECT_EQ(projectsRoot({"CLAUDE_CONFIG_DIR="}), "/from/env/projects");
    EXPECT_EQ(projectsRoot({}), "/from/env/projects");
  }
  // The variable is removed for the rest of the test, so that a value set on the developer's
  // machine can't hide the home folder default.
  base::ScopedEnv env("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_EQ(projectsRoot({}), home + "/.claude/projects");
}

TEST(Transcript, FindLooksInTheProjectFolderThenInTheFirstFolderHoldingIt) {
  pelmar::testkit::TempDir dir("claude-tr");
  std::string root = dir.str("projects");
  const std::string id = "0b1e6b2c-3f2a-4c1d-9e8f-123456789abc";
  // "-z-other" is written before "-b-other", so a lookup that followed creation order would fail
  // here. The session's own project folder exists but holds only another session.
  dir.Write("projects/-z-other/" + id + ".jsonl", "{}\n");
  dir.Write("projects/-b-other/" + id + ".jsonl", "{}\n");
  dir.Write("projects/-work-mine/other.jsonl", "{}\n");

  auto r = findTranscript(root, id, "/work/mine");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, root + "/-b-other/" + id + ".jsonl");

  // Even an empty file in the project folder of cwd wins over the copies elsewhere.
  dir.Write("projects/-work-mine/" + id + ".jsonl", "");
  r = findTranscript(root, id, "/work/mine");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, root + "/-work-mine/" + id + ".jsonl");

  r = findTranscript(root, "0b1e6b2c/../x", "/work/mine");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid session id");
  // An id of the wrong shape gives a plain error, not a JSON-RPC one. Only the "not found" case
  // below carries a code and data.
  EXPECT_EQ(jsonrpc::AsRpcError(r.error()), nullptr);

  r = findTranscript(root, "deadbeef", "");
  ASSERT_FALSE(r.ok());
  auto* rpc = jsonrpc::AsRpcError(r.error());
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->code, -32602);
  EXPECT_EQ(*rpc->data, (bj::value(bj::object{{"sessionId", "deadbeef"}, {"error", "transcript not found"}})));

  r = findTranscript(dir.str("no-such-root"), id, "/work/mine");
  EXPECT_FALSE(r.ok());
}

TEST(Transcript, ResumedCostTakesTheLastCostOfThisSession) {
  pelmar::testkit::TempDir dir("claude-cost");
  std::string root = dir.str("projects");
  const std::string id = "0b1e6b2c-3f2a-4c1d-9e8f-123456789abc";
  // cost is a piece of raw JSON that starts with its own comma, so an empty string builds a line
  // with no total.
  auto line = [&](const std::string& sid, const std::string& cost) {
    return R"({"type":"cost-state","sessionId":")" + sid + "\"" + cost + "}\n";
  };
  struct Case {
    const char* name;
    std::string text;
    double cost;
  } cases[] = {
      {"the later of two", line(id, R"(,"totalCostUSD":0.5)") + line(id, R"(,"totalCostUSD":1.25)"), 1.25},
      {"another session's line is ignored",
       line(id, R"(,"totalCostUSD":0.5)") + line("deadbeef", R"(,"totalCostUSD":9)"), 0.5},
      {"a line without a total leaves the cost", line(id, R"(,"totalCostUSD":0.5)") + line(id, ""), 0.5},
      {"the last line counts without its line feed",
       line(id, R"(,"totalCostUSD":0.5)") + R"({"type":"cost-state","sessionId":")" + id + R"(","totalCostUSD":2})", 2},
      {"a line over 64 KiB is passed over whole",
       line(id, R"(,"totalCostUSD":0.5)") + R"({"type":"cost-state","sessionId":")" + id +
           R"(","totalCostUSD":7,"pad":")" + std::string(70000, 'x') + "\"}\n" + "{}\n",
       0.5},
      {"a longer line does not hide the next one", std::string(70000, 'x') + "\n" + line(id, R"(,"totalCostUSD":3)"),
       3},
      {"spaced type is another kind",
       R"({"type": "cost-state2","sessionId":")" + id +
           R"(","totalCostUSD":1})"
           "\n",
       0},
      {"broken lines are skipped", "{\"cost-state\"\n" + line(id, R"(,"totalCostUSD":0.75)"), 0.75},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file, so no cost carries over from the case before.
    dir.Write("projects/-w/" + id + ".jsonl", c.text);
    EXPECT_DOUBLE_EQ(resumedCost(root, id, "/w"), c.cost) << c.name;
  }
  // A missing transcript and a malformed id both read as zero cost, not as an error.
  EXPECT_EQ(resumedCost(root, "deadbeef", "/w"), 0);
  EXPECT_EQ(resumedCost(root, "bad/id", "/w"), 0);
}

}  // namespace
}  // namespace hoxel::claude
