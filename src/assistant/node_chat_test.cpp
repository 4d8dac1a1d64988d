// The engine and sender records of a chat whose turns run on a node.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "assistant/test_fixture.h"
#include "base/file.h"
#include "base/format.h"

namespace pelmar::assistant {
namespace {

class NodeChats : public AssistantFixture {
 protected:
  std::string file(const std::string& id) { return cfg->Dir + "/chats/" + id + ".jsonl"; }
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
  std::ofstream(file("c1")) << R"({"type":"meta","timestamp":1700000000000,"title":"Orders"})" << "\n";

  ASSERT_TRUE(a->SetChatEngine("c1", "node:pc1/codex/m1#high").ok());
  ASSERT_TRUE(a->SetChatEngine("c1", "node:pc1/codex/m1#high").ok());  // the same engine writes nothing
  ASSERT_TRUE(a->SetChatEngine("c1", "").ok());
  ASSERT_TRUE(a->SetChatUser("c1", "u7").ok());
  ASSERT_TRUE(a->SetChatUser("c1", "u7").ok());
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

  for (const char* bad : {"../x", "", "a b"}) {
    EXPECT_EQ(a->SetChatEngine(bad, "node:pc1/codex").error().Message(), "Invalid chat id") << bad;
    EXPECT_EQ(a->SetChatUser(bad, "u").error().Message(), "Invalid chat id") << bad;
    EXPECT_EQ(a->ChatUser(bad), "");
  }
  EXPECT_EQ(a->ChatUser("missing"), "");
  EXPECT_FALSE(a->SetChatUser("missing", "u").ok());
}

}  // namespace
}  // namespace pelmar::assistant
