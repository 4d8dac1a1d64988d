// The session's messages to its child, steering, id adoption, forks and the
// title check.
#include <gtest/gtest.h>

#include <fstream>

#include "base/json_write.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/test_acp.h"
#include "hoxel/claude/transcript.h"

namespace hoxel::claude {
namespace {

using test::FakeRun;
using namespace std::chrono_literals;
namespace base = pelmar::base;

// Binds one JSON literal to a content block. A bind failure is recorded without ending the test,
// so the caller still gets a block and the failure output shows the literal.
acp::ContentBlock block(const char* json) {
  acp::ContentBlock b;
  EXPECT_TRUE(base::json::Bind(bj::parse(json), b).ok()) << json;
  return b;
}

// Each case compares the whole converted array, so the order and the number of the blocks count as
// well as their text.
TEST(Lifecycle, ContentBlocksBecomeClaudeContent) {
  // A file link becomes an @ mention of its path, and an embedded text resource is wrapped in a
  // file tag. Backslashes and quotes in that path are escaped, so the path C:\w\"q".txt is written
  // as C:\\w\\\"q\".txt. A binary resource and audio add nothing, and when no block yields content
  // a single empty text block stands in, as it does for an empty list.
  struct Case {
    std::vector<const char*> blocks;
    std::string content;
  } cases[] = {
      {{R"({"type":"text","text":"hi"})"}, R"([{"type":"text","text":"hi"}])"},
      {{R"({"type":"image","data":"AAAA","mimeType":"image/png"})"},
       R"([{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}}])"},
      {{R"({"type":"resource_link","uri":"file:///w/a.go","name":"a.go"})"}, R"([{"type":"text","text":"@/w/a.go"}])"},
      {{R"({"type":"resource","resource":{"uri":"file://C:\\w\\\"q\".txt","text":"body"}})"},
       R"([{"type":"text","text":"<file path=\"C:\\\\w\\\\\\\"q\\\".txt\">\nbody\n</file>"}])"},
      {{R"({"type":"resource","resource":{"uri":"file:///w/b.bin","blob":"AA=="}})",
        R"({"type":"audio","data":"AA","mimeType":"audio/wav"})"},
       R"([{"type":"text","text":""}])"},
      {{}, R"([{"type":"text","text":""}])"},
  };
  for (const auto& c : cases) {
    std::vector<acp::ContentBlock> blocks;
    for (auto* b : c.blocks) blocks.push_back(block(b));
    auto content = toClaudeContent(blocks);
    // Comparing parsed values keeps the order of the keys and the spacing of the literals out of
    // the result.
    EXPECT_EQ(bj::value(bj::array(content.begin(), content.end())), bj::parse(c.content)) << c.content;
  }
  // The braced upper-case form has to come through as given, neither lower-cased nor stripped of
  // its braces.
  auto m = userMessage({acp::ContentBlock::Text("x")}, "{5D0E7C1A-8B9F-4E2D-A1C3-0F9E8D7C6B5A}", "later");
  EXPECT_EQ(m.at("uuid"), "{5D0E7C1A-8B9F-4E2D-A1C3-0F9E8D7C6B5A}");
  EXPECT_EQ(m.at("priority"), "later");
  // An id that is no UUID leaves the member out altogether instead of sending an empty one.
  EXPECT_FALSE(userMessage({}, "m-1", "").contains("uuid"));
}

// Four spellings count as a UUID: hyphenated, hyphenated in braces, with the urn:uuid: prefix, and
// 32 bare hex digits.
TEST(Lifecycle, UUIDForms) {
  for (const char* ok : {"5d0e7c1a-8b9f-4e2d-a1c3-0f9e8d7c6b5a", "{5d0e7c1a-8b9f-4e2d-a1c3-0f9e8d7c6b5a}",
                         "urn:uuid:5d0e7c1a-8b9f-4e2d-a1c3-0f9e8d7c6b5a", "5d0e7c1a8b9f4e2da1c30f9e8d7c6b5a"})
    EXPECT_TRUE(isUUID(ok)) << ok;
  // In order: the empty string, a free-form id, a last group one digit short, an underscore in
  // place of a hyphen, a brace that is not closed, and 32 characters ending in g, which is no hex
  // digit.
  for (const char* bad : {"", "m-1", "5d0e7c1a-8b9f-4e2d-a1c3-0f9e8d7c6b5", "5d0e7c1a_8b9f-4e2d-a1c3-0f9e8d7c6b5a",
                          "{5d0e7c1a-8b9f-4e2d-a1c3-0f9e8d7c6b5a", "5d0e7c1a8b9f4e2da1c30f9e8d7c6b5g"})
    EXPECT_FALSE(isUUID(bad)) << bad;
}

// A record's "in" member holds a line sent to the child as raw text. The search matches only
// compact JSON, so a space after the colon would hide the line from this check.
bool isUserLine(const bj::object& r) {
  return r.contains("in") && r.at("in").as_string().find("\"type\":\"user\"") != std::string::npos;
}

// No real turn runs here. The test sets the session's turn fields by hand and reads the resulting
// priority from the lines that reached the fake child.
TEST(Lifecycle, SteeringPriorities) {
  FakeRun f;
  test::AgentHarness h(f, test::AssistantOptions());
  std::string id = h.StartedSession(f.dir.str());
  auto s = h.agent->findSession(id);
  ASSERT_TRUE(s);
  auto steer = [&] { return s->steer({acp::ContentBlock::Text("more")}, "", true); };
  auto r = steer();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "promptRequired");  // no turn runs
  // An urgent message during a turn goes out as "now" and one that is not urgent as "next". An
  // open input turns even an urgent one into "later". The last row shows that autoTurn alone,
  // without a turn object, is enough for the message to be injected.
  struct Case {
    bool turn, autoTurn, urgent;
    int openInputs;
    std::string priority;
  } cases[] = {{true, false, true, 0, "now"},
               {true, false, false, 0, "next"},
               {true, false, true, 1, "later"},
               {false, true, false, 0, "next"}};
  for (const auto& c : cases) {
    {
      // The fields belong to a live session, so they change under its mutex. The inner block
      // releases it before steer is called.
      std::lock_guard lock(s->mu);
      s->turn = c.turn ? std::make_shared<turnState>() : nullptr;
      s->autoTurn = c.autoTurn;
      s->openInputs = c.openInputs;
    }
    auto out = s->steer({acp::ContentBlock::Text("more")}, "", c.urgent);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(*out, "injected");
  }
  {
    // Clears the made-up state again, so the session does not count as busy when the harness goes
    // away.
    std::lock_guard lock(s->mu);
    s->turn.reset();
    s->autoTurn = false;
  }
  std::vector<std::string> got;
  ASSERT_TRUE(f.WaitFor([&](const bj::object&) {
    // The predicate can run many times and reads the records from the start each time. Without the
    // clear, lines seen on an earlier try would be counted twice.
    got.clear();
    for (auto& rec : f.Records())
      if (isUserLine(rec)) got.emplace_back(bj::parse(rec.at("in").as_string()).at("priority").as_string());
    return got.size() == 4;
  }));
  // Exactly four lines in the order of the cases also shows that the first steer, answered with
  // promptRequired, sent nothing to the child.
  EXPECT_EQ(got, (std::vector<std::string>{"now", "next", "later", "next"}));
}

TEST(Lifecycle, AnAdoptedIdReachesTheSessionAndNamesItsUpdates) {
  const std::string newID = "77777777-8b9f-4e2d-a1c3-0f9e8d7c6b5a";
  // The init line names a session id other than the one the session was started with, which is how
  // the child announces a new id.
  bj::object init{{"type", "system"}, {"subtype", "init"}, {"session_id", newID}, {"permissionMode", "default"}};
  // The script holds one inner array for each turn, and a result line closes each of them. The
  // first turn switches the id and the second changes the title. The third prompt has no scripted
  // steps and only has to succeed.
  FakeRun f(bj::object{
      {"turns", bj::array{bj::array{bj::object{{"emit", init}},
                                    bj::object{{"emit", bj::object{{"type", "result"}, {"subtype", "success"}}}}},
                          bj::array{bj::object{{"emit", bj::object{{"type", "system"},
                                                                   {"subtype", "session_title_changed"},
                                                                   {"title", "t"}}}},
                                    bj::object{{"emit", bj::object{{"type", "result"}, {"subtype", "success"}}}}}}}});
  test::AgentHarness h(f, test::AssistantOptions());
  std::string id = h.StartedSession(f.dir.str());
  ASSERT_TRUE(h.Prompt(id, "/clear").ok());
  // Both ids lead to the session; the next turn's updates carry the new one.
  ASSERT_TRUE(h.Prompt(id, "next").ok());
  // The child has already switched by now, so this lookup goes through the new id, while the
  // prompt before it still used the old one.
  ASSERT_TRUE(h.Prompt(newID, "third").ok());
  auto updates = h.client.Updates();
  std::vector<std::pair<std::string, std::string>> seen;  // session id, what
  for (auto& u : updates) {
    acp::SessionUpdate su(u.at("update").as_object());
    // The cleared mark wins over a title, so an update with both would be listed once. Updates
    // with neither give an empty string and are dropped.
    std::string what = su.HoxelMeta() && su.HoxelMeta()->contains("cleared") ? "cleared" : std::string(su.Str("title"));
    if (!what.empty()) seen.emplace_back(std::string(u.at("sessionId").as_string()), what);
  }
  // The cleared notice still carries the old id, since that is the one the client knows at that
  // moment. The title of the following turn carries the new one.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(id, std::string("cleared")));
  EXPECT_EQ(seen[1], std::make_pair(newID, std::string("t")));
}

TEST(Lifecycle, APendingForkStartsFromItsSourceAndThenResumesItsOwnTranscript) {
  FakeRun f;
  const std::string source = "11111111-8b9f-4e2d-a1c3-0f9e8d7c6b5a";
  const std::string cut = "22222222-8b9f-4e2d-a1c3-0f9e8d7c6b5a";
  std::string root = f.config + "/projects";
  std::string srcPath = projectDirFor(root, f.dir.str()) + "/" + source + ".jsonl";
  std::filesystem::create_directories(std::filesystem::path(srcPath).parent_path());
  // Two user lines, with the cut on the first, so the second lies past the point where the fork
  // leaves its source. The file has to exist before the session is requested.
  std::ofstream(srcPath) << R"({"type":"user","uuid":")" << cut << "\"}\n"
                         << R"({"type":"user","uuid":"33333333-8b9f-4e2d-a1c3-0f9e8d7c6b5a"})"
                         << "\n";
  test::AgentHarness h(f, test::AssistantOptions());
  auto r = h.NewSessionWith(f.dir.str(),
                            bj::object{{"hoxel", bj::object{{"fork", bj::object{{"from", source}, {"at", cut}}}}}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string id = r->sessionId;
  // The child starts apart from the answer to the request, so its arguments can be read only after
  // this wait.
  ASSERT_TRUE(h.agent->waitStarted(id, 10s));
  auto first = f.Start();
  ASSERT_TRUE(first);
  auto argv = test::Strings(first->at("argv"));
  // Gives the argument that follows a flag, or "(none)" when the flag is absent or stands last, so
  // a failed comparison shows what was missing.
  auto after = [&](const std::vector<std::string>& a, const std::string& flag) {
    auto it = std::find(a.begin(), a.end(), flag);
    return it == a.end() || it + 1 == a.end() ? std::string("(none)") : *(it + 1);
  };
  // The first start reads the source's conversation up to the cut but writes under the fork's own
  // id, which takes all four flags together.
  EXPECT_EQ(after(argv, "--resume"), source);
  EXPECT_EQ(after(argv, "--resume-session-at"), cut);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--fork-session"), argv.end());
  EXPECT_EQ(after(argv, "--session-id"), id);
  // The fork copied the source up to the cut into the new transcript.
  auto mine = findTranscript(root, id, f.dir.str());
  ASSERT_TRUE(mine.ok());
  ASSERT_TRUE(h.Prompt(id, "hi").ok());
  // Ending the child makes the next prompt start another one, whose arguments are compared below.
  h.agent->findSession(id)->kill();
  ASSERT_TRUE(h.Prompt(id, "again").ok());
  std::vector<bj::object> starts;
  // Only start records carry argv; the others hold traffic and are passed over.
  for (auto& rec : f.Records())
    if (rec.contains("argv")) starts.push_back(rec);
  ASSERT_EQ(starts.size(), 2u);
  auto second = test::Strings(starts[1].at("argv"));
  // By now the fork has a transcript of its own, so it resumes by its own id. Repeating the fork
  // flags would branch off once more.
  EXPECT_EQ(after(second, "--resume"), id);
  EXPECT_EQ(std::find(second.begin(), second.end(), "--fork-session"), second.end());
  EXPECT_EQ(std::find(second.begin(), second.end(), "--session-id"), second.end());
}

TEST(Lifecycle, TheTitleCheckSendsChangedTitlesOnly) {
  bj::object custom{{"type", "custom-title"}, {"customTitle", "Mine"}};
  bj::object ai{{"type", "ai-title"}, {"aiTitle", "Guess"}};
  bj::object done{{"type", "result"}, {"subtype", "success"}};
  // Builds the steps of one turn: the given lines go into the transcript first and the result is
  // emitted last, so a title is already on disk when the turn ends.
  auto turn = [&](std::vector<bj::object> lines) {
    bj::array steps;
    for (auto& l : lines) steps.push_back(bj::object{{"transcript", l}});
    steps.push_back(bj::object{{"emit", done}});
    return steps;
  };
  // The first turn writes a generated title, the second none, and the third a custom one.
  FakeRun f(bj::object{{"turns", bj::array{turn({ai}), turn({}), turn({custom})}}});
  Options o = test::AssistantOptions();
  o.timing.titleDelay = 1ms;
  test::AgentHarness h(f, o);
  std::string id = h.StartedSession(f.dir.str());
  // Reduces the updates to their titles in order of arrival and marks those whose meta carries
  // "renamed", which tells a custom title from a generated one.
  auto titlesOf = [](const std::vector<bj::object>& updates) {
    std::vector<std::string> out;
    for (auto& u : updates) {
      acp::SessionUpdate su(u.at("update").as_object());
      if (su.Str("title").empty()) continue;
      bool renamed = su.HoxelMeta() && su.HoxelMeta()->contains("renamed");
      out.push_back(std::string(su.Str("title")) + (renamed ? " (renamed)" : ""));
    }
    return out;
  };
  // A title can arrive after the prompt has been answered, so the test waits for a count instead
  // of reading the updates at once.
  auto waitTitles = [&](size_t n) {
    return h.client.WaitFor([&](const auto& updates, const auto&) { return titlesOf(updates).size() >= n; }, 10s);
  };
  ASSERT_TRUE(h.Prompt(id, "one").ok());
  ASSERT_TRUE(waitTitles(1));
  ASSERT_TRUE(h.Prompt(id, "two").ok());  // unchanged: nothing
  ASSERT_TRUE(h.Prompt(id, "three").ok());
  ASSERT_TRUE(waitTitles(2));
  // Had the second turn sent "Guess" again, it would stand here as an extra entry before the
  // custom title.
  EXPECT_EQ(titlesOf(h.client.Updates()), (std::vector<std::string>{"Guess", "Mine (renamed)"}));
}

}  // namespace
}  // namespace hoxel::claude
