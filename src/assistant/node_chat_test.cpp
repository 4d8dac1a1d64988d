// The engine and sender records of a chat whose turns run on a node.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "assistant/test_fixture.h"
#include "base/file.h"
#include "base/format.h"
#include "hoxel/acp/conn.h"
#include "hoxel/jsonrpc/stream.h"

namespace pelmar::assistant {
namespace {

// Reads the chat's log straight from disk, so the tests check what was written and not only what
// the assistant reports back.
class NodeChats : public AssistantFixture {
 protected:
  std::string file(const std::string& id) { return cfg->Dir + "/chats/" + id + ".jsonl"; }
  // A missing file gives an empty list, which lets a test assert that nothing was written. Blank
  // pieces are dropped, as the newline ending the last record would otherwise count as a line.
  std::vector<std::string> lines(const std::string& id) {
    auto text = base::ReadFile(file(id));
    std::vector<std::string> out;
    if (!text.ok()) return out;
    for (const std::string& l : base::Split(*text, "\n"))
      if (!l.empty()) out.push_back(l);
    return out;
  }
};

TEST_F(NodeChats, EngineAndSenderAreMetaLinesAtTheChatsTime) {
  auto a = root();
  std::filesystem::create_directories(cfg->Dir + "/chats");
  // The fixed timestamp is the point of the seed: later meta lines must repeat 1700000000000 and
  // not carry the time of the call.
  std::ofstream(file("c1")) << R"({"type":"meta","timestamp":1700000000000,"title":"Orders"})"
                            << "\n";

  ASSERT_TRUE(a->SetChatEngine("c1", "node:pc1/codex/m1#high").ok());
  ASSERT_TRUE(a->SetChatEngine("c1", "node:pc1/codex/m1#high").ok());  // the same engine writes nothing
  // Clearing an engine that was set has to be recorded, so "" is written as "-".
  ASSERT_TRUE(a->SetChatEngine("c1", "").ok());
  ASSERT_TRUE(a->SetChatUser("c1", "u7").ok());
  ASSERT_TRUE(a->SetChatUser("c1", "u7").ok());
  // Unlike the engine, an empty sender clears nothing: no line is added and "u7" stays the sender.
  // The six calls therefore add three lines to the seeded one.
  ASSERT_TRUE(a->SetChatUser("c1", "").ok());
  EXPECT_EQ(lines("c1"), (std::vector<std::string>{
                             R"({"type":"meta","timestamp":1700000000000,"title":"Orders"})",
                             R"({"type":"meta","timestamp":1700000000000,"engine":"node:pc1/codex/m1#high"})",
                             R"({"type":"meta","timestamp":1700000000000,"engine":"-"})",
                             R"({"type":"meta","timestamp":1700000000000,"by":"u7"})",
                         }));
  EXPECT_EQ(a->ChatUser("c1"), "u7");
  // "-" reads back as no engine.
  auto chat = a->LoadChat("c1");
  ASSERT_TRUE(chat.ok());
  EXPECT_FALSE(chat->as_object().contains("engine"));

  // A chat without a file: the engine starts it; an empty engine writes nothing.
  ASSERT_TRUE(a->SetChatEngine("fresh", "").ok());
  EXPECT_TRUE(lines("fresh").empty());
  ASSERT_TRUE(a->SetChatEngine("fresh", "node:pc1/claude-code").ok());
  EXPECT_EQ(lines("fresh").size(), 1u);

  // The id becomes part of a file name, so a path that climbs out, an empty id and one with a
  // space are all refused. The setters return an error; ChatUser just answers "".
  for (const char* bad : {"../x", "", "a b"}) {
    EXPECT_EQ(a->SetChatEngine(bad, "node:pc1/codex").error().Message(), "Invalid chat id") << bad;
    EXPECT_EQ(a->SetChatUser(bad, "u").error().Message(), "Invalid chat id") << bad;
    EXPECT_EQ(a->ChatUser(bad), "");
  }
  EXPECT_EQ(a->ChatUser("missing"), "");
  // Setting a sender doesn't start a chat, whereas setting an engine does, as "fresh" shows above.
  EXPECT_FALSE(a->SetChatUser("missing", "u").ok());
}

// The system prompt handed to an engine on a user's computer: the project's
// prompt with the engine's note, closed by the section on working there. A
// local engine's prompt has no such section.
TEST_F(NodeChats, TheComputersEngineIsToldWhereItRuns) {
  auto a = root();
  // Declared before the connections that point into it, so it is destroyed after them. Holding
  // unique pointers keeps each engine's address fixed when the vector grows.
  std::vector<std::unique_ptr<testengine::Engine>> engines;  // the computer's engines
  std::vector<std::unique_ptr<hoxel::acp::AgentSideConnection>> far;
  a->SetNodeACP(
      [&](const std::string&, const std::string&, const std::string&) -> base::Result<hoxel::jsonrpc::Stream> {
        // An in-process pipe takes the place of the network: the assistant gets one end, and a
        // scripted engine answers on the other.
        auto [mine, theirs] = hoxel::jsonrpc::PipePair();
        engines.push_back(std::make_unique<testengine::Engine>(testengine::Script{}));
        far.push_back(std::make_unique<hoxel::acp::AgentSideConnection>(engines.back().get(), theirs));
        return mine;
      });
  ASSERT_TRUE(a->SetChatEngine("c1", "node:pc1/codex").ok());
  auto snap = a->OpenChat(ctx, "c1");
  ASSERT_TRUE(snap.ok()) << snap.error().Message();
  ASSERT_EQ(engines.size(), 1u);
  auto sessions = engines[0]->record()->sessions();
  ASSERT_EQ(sessions.size(), 1u);
  // The same meta key that the node's prompt hook reads in ServeNodeACP, so both sides must change
  // together.
  const boost::json::value* prompt = sessions[0].at("_meta").as_object().if_contains("pelmarPrompt");
  ASSERT_TRUE(prompt && prompt->is_string()) << sessions[0];
  const std::string text(prompt->get_string());
  const size_t engineNote = text.find("## 运行环境"), computer = text.find("## 你在用户自己的电脑上");
  ASSERT_NE(engineNote, std::string::npos) << text;
  ASSERT_NE(computer, std::string::npos) << text;
  EXPECT_LT(engineNote, computer);
  for (const char* needed :
       {"pelmar run", "--dev", "pelmar fs", "--if-match", "草稿/", ".pelmarignore", "db_aggregate"})
    EXPECT_NE(text.find(needed, computer), std::string::npos) << needed;
  EXPECT_EQ(a->acpPrompt("codex").find("## 你在用户自己的电脑上"), std::string::npos);
  // Done while the engines and connections are still alive; the assistant was declared before them
  // and would otherwise outlast them.
  a->Reset();
}

}  // namespace
}  // namespace pelmar::assistant
