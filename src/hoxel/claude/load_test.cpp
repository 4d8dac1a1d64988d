/*
 * Drives session/list and session/load through a connection to an agent with a fake child, and
 * calls the transcript replay directly for its stop points. Most tests first copy a recorded
 * transcript into the fake's config folder, with the test's own folder written into it, because
 * transcripts are looked up by project folder. They then send a request and compare the answer
 * with the updates the client received. Some also look at the agent afterwards, to see whether a
 * session was registered and what it holds.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/env.h"
#include "base/json_write.h"
#include "hoxel/claude/replay.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/test_acp.h"
#include "hoxel/claude/transcript.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace hoxel::claude {
namespace {

using test::AgentHarness;
using test::FakeRun;
namespace fs = std::filesystem;
using pelmar::testkit::ReadFile;

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again: "a" to "aa" turns "ba" into "baa". The pattern must not be empty, since an empty
// one matches at each position and the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

const char* kFixtureID = "5e551011-0000-4000-8000-000000000001";

// Puts the replay fixture where Claude Code keeps the transcript of kFixtureID
// for cwd, recorded in cwd; returns its path.
std::string placeFixture(const FakeRun& f, const std::string& cwd, const std::string& id = kFixtureID) {
  fs::path src = pelmar::testkit::SourcePath("src/hoxel/claude/testdata/replay/session.jsonl");
  fs::path dst = fs::path(projectDirFor(f.config + "/projects", cwd)) / (id + ".jsonl");
  fs::create_directories(dst.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a caller can load it.
  std::ofstream(dst) << replaceAll(ReadFile(src), "$CWD", cwd);
  return dst.string();
}

TEST(List, TheFakesTranscriptIsListedUnderItsFolder) {
  FakeRun f;
  AgentHarness h(f, test::AssistantOptions());
  // Resolves symbolic links in the temporary path, because the listing is filtered by this folder
  // and its cwd is compared as text.
  std::string cwd = std::filesystem::canonical(f.dir.path()).string();
  std::string id = h.StartedSession(cwd);
  // The stray blanks and the line break are there for the title: the listing trims the ends and
  // joins the inner run into one space, giving "list me".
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

  // The same session must vanish under a folder below its own, so the filter matches the whole
  // path and not a prefix.
  req.cwd = cwd + "/elsewhere";
  auto none = h.conn->ListSessions(AgentHarness::ctx(), req);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->sessions.empty());
  // Without a cwd the listing covers all project folders.
  auto all = h.conn->ListSessions(AgentHarness::ctx(), acp::ListSessionsRequest{});
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->sessions.size(), 1u);
}

TEST(Load, ReplaysTheTranscriptLikeALiveTurn) {
  FakeRun f;
  AgentHarness h(f, test::AssistantOptions());
  std::string cwd = fs::canonical(f.dir.path()).string();
  placeFixture(f, cwd);
  acp::LoadSessionRequest req;
  req.sessionId = kFixtureID;
  req.cwd = cwd;
  auto r = h.conn->LoadSession(AgentHarness::ctx(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_TRUE(r->modes);
  // Neither the request nor an earlier session chose a mode, so the load fills in the default.
  EXPECT_EQ(r->modes->currentModeId, "default");

  // Every replayed update arrived before the answer, under the loaded id.
  std::vector<std::string> got;
  for (const auto& u : h.client.Updates()) {
    EXPECT_EQ(u.at("sessionId").as_string(), kFixtureID);
    // The folder differs on each run, so it is turned back into the placeholder before the lines
    // are compared with the stored ones.
    got.push_back(replaceAll(pelmar::base::json::Write(u.at("update")), cwd, "$CWD"));
  }
  fs::path golden = pelmar::testkit::SourcePath("src/hoxel/claude/testdata/replay/session.golden.jsonl");
  // With the variable set to 1 the stored lines are replaced by the current output. The test then
  // reports itself skipped, since a run that rewrites its own expectation proves nothing.
  if (pelmar::base::Getenv("CLAUDE_GOLDEN_UPDATE") == "1") {
    std::ofstream out(golden);
    for (const auto& l : got) out << l << "\n";
    GTEST_SKIP() << "rewrote " << golden;
  }
  std::vector<std::string> want;
  std::stringstream ss(ReadFile(golden));
  for (std::string l; std::getline(ss, l);)
    if (!l.empty()) want.push_back(l);
  EXPECT_EQ(got, want);

  // The loaded record is registered: its mode can be set.
  EXPECT_TRUE(h.conn->SetSessionMode(AgentHarness::ctx(), acp::SetSessionModeRequest{{}, kFixtureID, "plan"}).ok());
}

// As in the Codex adapter: resume or load without MCP servers keeps the
// session's own; a list given replaces them.
TEST(Load, AnEmptyServerListKeepsTheSessionsServers) {
  // Each row first resumes the session with server "a", then resumes or loads it again with the
  // given list and names the servers it should hold afterwards.
  struct Case {
    const char* how;
    std::vector<std::string> given;
    std::vector<std::string> want;
  } cases[] = {
      {"resume", {}, {"a"}},
      {"load", {}, {"a"}},
      {"resume", {"b"}, {"b"}},
      {"load", {"b"}, {"b"}},
  };
  for (const auto& c : cases) {
    FakeRun f;
    AgentHarness h(f, test::AssistantOptions());
    std::string cwd = fs::canonical(f.dir.path()).string();
    placeFixture(f, cwd);
    auto server = [](const std::string& name) {
      acp::McpServer m;
      m.name = name;
      m.command = "/usr/bin/" + name;
      return m;
    };
    std::vector<acp::McpServer> given;
    for (const auto& n : c.given) given.push_back(server(n));
    // Registers the session, so the second request meets an existing record that already has a
    // server to keep or replace.
    acp::ResumeSessionRequest first;
    first.sessionId = kFixtureID;
    first.cwd = cwd;
    first.mcpServers = {server("a")};
    ASSERT_TRUE(h.conn->ResumeSession(AgentHarness::ctx(), first).ok()) << c.how;
    if (std::string(c.how) == "resume") {
      acp::ResumeSessionRequest req;
      req.sessionId = kFixtureID;
      req.cwd = cwd;
      req.mcpServers = given;
      ASSERT_TRUE(h.conn->ResumeSession(AgentHarness::ctx(), req).ok()) << c.how;
    } else {
      acp::LoadSessionRequest req;
      req.sessionId = kFixtureID;
      req.cwd = cwd;
      req.mcpServers = given;
      auto r = h.conn->LoadSession(AgentHarness::ctx(), req);
      ASSERT_TRUE(r.ok()) << c.how << ": " << r.error().Message();
    }
    auto s = h.agent->findSession(kFixtureID);
    ASSERT_TRUE(s) << c.how;
    std::vector<std::string> names;
    {
      // The list belongs to a session that other threads can use, so the names are copied out
      // under its mutex.
      std::lock_guard lock(s->mu);
      for (const auto& m : s->mcp) names.push_back(m.name);
    }
    EXPECT_EQ(names, c.want) << c.how << " with " << c.given.size() << " servers";
  }
}

TEST(Load, WithoutATranscriptNothingIsRegistered) {
  FakeRun f;
  AgentHarness h(f, test::AssistantOptions());
  std::string cwd = fs::canonical(f.dir.path()).string();
  // Another project's transcript of the same id does not count either.
  std::string other = f.dir.str("another project");
  fs::create_directories(other);
  // The file has the right name but sits in the folder of another project, so a lookup by id alone
  // would wrongly find it.
  placeFixture(f, other);
  acp::LoadSessionRequest req;
  req.sessionId = kFixtureID;
  req.cwd = cwd;
  auto r = h.conn->LoadSession(AgentHarness::ctx(), req);
  ASSERT_FALSE(r.ok());
  // The code -32602 is JSON-RPC's "invalid params"; the data names the session and the reason.
  EXPECT_EQ(test::RpcErrorOf(r.error()),
            (std::pair<int64_t, bj::value>{-32602,
                                           bj::object{{"sessionId", kFixtureID}, {"error", "transcript not found"}}}));
  EXPECT_TRUE(h.client.Updates().empty());
  // Setting a mode needs a registered session, so "unknown session" shows that the failed load
  // left none behind.
  auto mode = h.conn->SetSessionMode(AgentHarness::ctx(), acp::SetSessionModeRequest{{}, kFixtureID, "plan"});
  ASSERT_FALSE(mode.ok());
  EXPECT_EQ(test::RpcErrorOf(mode.error()).second,
            (bj::value(bj::object{{"sessionId", kFixtureID}, {"error", "unknown session"}})));
}

TEST(Load, APendingForkReplaysItsSourceUpToTheCut) {
  FakeRun f;
  AgentHarness h(f, test::AssistantOptions());
  std::string cwd = fs::canonical(f.dir.path()).string();
  placeFixture(f, cwd);
  acp::LoadSessionRequest req;
  // No transcript exists under this id. The load can succeed only through the fork given in the
  // meta, which names the source and the line to stop at.
  req.sessionId = "f0f0f0f0-0000-4000-8000-000000000002";
  req.cwd = cwd;
  req.MutableMeta() = bj::object{{"hoxel", bj::object{{"fork", bj::object{{"from", kFixtureID}, {"at", "r1"}}}}}};
  auto r = h.conn->LoadSession(AgentHarness::ctx(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<std::string> kinds;
  for (const auto& u : h.client.Updates()) {
    // The lines come from the source's transcript, but the client must see them under the id of
    // the fork.
    EXPECT_EQ(u.at("sessionId").as_string(), req.sessionId);
    kinds.emplace_back(u.at("update").at("sessionUpdate").as_string());
  }
  // The first prompt, the first answer and its tool call with the result of the cut line.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"user_message_chunk", "user_message_chunk", "user_message_chunk",
                                      "agent_thought_chunk", "agent_message_chunk", "tool_call", "tool_call_update"}));
}

TEST(Replay, StopPointsAndSideConversations) {
  FakeRun f;
  std::string cwd = "/w";
  std::string path = placeFixture(f, cwd);
  Options o;
  o.IdleTimeout = std::chrono::milliseconds(-1);
  // The agent gets no client: the replay hands its updates to the callback, so counting them needs
  // no connection.
  auto agent = Agent::New(nullptr, o);
  auto count = [&](const std::string& stop) {
    size_t n = 0;
    auto st = replayTranscriptUntil(agent.get(), path, stop, [&](const bj::object&) { ++n; });
    EXPECT_TRUE(st.ok());
    return n;
  };
  size_t all = count("");
  // One prompt line can give several updates, here three, like the three user chunks that open the
  // fork's replay above.
  EXPECT_EQ(count("11111111-1111-4111-8111-111111111111"), 3u);  // the stopping line is replayed in full
  EXPECT_EQ(count("side2"), all);                                // only a side conversation carries it
  EXPECT_EQ(count("nobody"), all);
  // A file that cannot be opened is reported as an error and not as an empty replay.
  EXPECT_FALSE(replayTranscriptUntil(agent.get(), f.dir.str("missing.jsonl"), "", [](const bj::object&) {}).ok());
}

}  // namespace
}  // namespace hoxel::claude
