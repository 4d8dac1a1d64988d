#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

#include "assistant/chats/chats.h"
#include "base/json.h"
#include "hoxel/chatlog/event.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant {
namespace {

namespace fs = std::filesystem;

ChatFiles::Options in(std::string dir) {
  ChatFiles::Options o;
  o.Dir = std::move(dir);
  return o;
}

std::string listJSON(const std::vector<ChatSummary>& list) { return base::json::Write(base::json::ToValue(list)); }

void append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

hoxel::chatlog::Event event(int64_t seq, std::string kind) {
  hoxel::chatlog::Event e;
  e.Seq = seq;
  e.TS = seq;
  e.Kind = std::move(kind);
  return e;
}

TEST(ChatList, ListsChatsNewestFirstWithMessageCounts) {
  testkit::TempDir dir;
  ChatFiles files(in(dir.str()));

  auto empty = files.ListChats();
  ASSERT_TRUE(empty.ok());  // the folder does not exist yet
  EXPECT_TRUE(empty->empty());

  // A session chat: its log holds two user messages and one finished turn.
  dir.Write("a.jsonl", R"({"type":"meta","timestamp":20,"id":"a","title":"A","acp_engine":"native","acp_session":"s"})"
                       "\n");
  ASSERT_TRUE(hoxel::chatlog::File{files.EventsPath("a")}
                  .WriteAll({event(1, "user"), event(2, "turn_start"), event(3, "update"), event(4, "user"),
                             event(5, "turn_end")})
                  .ok());
  // A legacy chat: its messages count, its stray log does not (no engine session).
  dir.Write("b.jsonl", R"({"type":"message","timestamp":30,"message":{"id":"1"}})"
                       "\n"
                       R"({"type":"message","timestamp":31,"message":{"id":"2"}})"
                       "\n");
  dir.Write("b.events.jsonl", R"({"seq":1,"ts":1,"kind":"user"})"
                              "\n");
  // A session chat whose log is gone counts 0 from it.
  dir.Write("c.jsonl", R"({"type":"meta","timestamp":10,"title":"C","acp_engine":"codex"})"
                       "\n");
  // Not chats: a bad id, a folder, an unreadable line limit, other files.
  dir.Write("x.y.jsonl", R"({"type":"meta","timestamp":99})"
                         "\n");
  dir.Write("notes.txt", "x");
  fs::create_directories(dir.path() / "d.jsonl");
  dir.Write("big.jsonl", std::string(kMaxChatLine + 1, 'x') + "\n");

  auto list = files.ListChats([](const std::string& id) { return id == "a" ? std::string("running") : ""; });
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(listJSON(*list), R"([{"id":"b","title":"","updated_at":31,"messages":2},)"
                             R"({"id":"a","title":"A","updated_at":20,"messages":3,"status":"running"},)"
                             R"({"id":"c","title":"C","updated_at":10,"messages":0}])");
  EXPECT_EQ(files.acpMessageCount("a"), 3);
  EXPECT_EQ(files.acpMessageCount("missing"), 0);
}

TEST(ChatList, AnswersFollowEveryChangeOfTheFiles) {
  testkit::TempDir dir;
  ChatFiles files(in(dir.str()));
  dir.Write("a.jsonl", R"({"type":"meta","timestamp":1,"title":"A","acp_engine":"native"})"
                       "\n");
  dir.Write("a.events.jsonl", R"({"seq":1,"ts":1,"kind":"user"})"
                              "\n");
  auto first = files.ListChats();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].Messages, 1);

  // The same again, then after each kind of change.
  EXPECT_EQ(listJSON(*files.ListChats()), listJSON(*first));
  append(files.EventsPath("a"), R"({"seq":2,"ts":2,"kind":"turn_end"})"
                                "\n");
  EXPECT_EQ((*files.ListChats())[0].Messages, 2);
  ASSERT_TRUE(files.SetTitle("a", "renamed", "user").ok());
  EXPECT_EQ((*files.ListChats())[0].Title, "renamed");
  // A log rewritten in place.
  {
    std::ofstream out(files.EventsPath("a"), std::ios::trunc | std::ios::binary);
    out << R"({"seq":1,"ts":1,"kind":"note"})"
           "\n"
           R"({"seq":2,"ts":2,"kind":"user"})"
           "\n";
  }
  EXPECT_EQ((*files.ListChats())[0].Messages, 1);
  ASSERT_TRUE(fs::remove(files.EventsPath("a")));
  EXPECT_EQ((*files.ListChats())[0].Messages, 0);
  ASSERT_TRUE(files.DeleteChatFiles("a").ok());
  EXPECT_TRUE(files.ListChats()->empty());
}

TEST(ChatList, CountsPatternsAcrossReadBlocks) {
  testkit::TempDir dir;
  ChatFiles files(in(dir.str()));
  dir.Write("a.jsonl", R"({"type":"meta","timestamp":1,"acp_engine":"native"})"
                       "\n");
  // One pattern per 1 MiB block edge, each cut by the edge at another place.
  const std::string user = R"("kind":"user")", end = R"("kind":"turn_end")";
  std::string log;
  int64_t want = 0;
  for (size_t k = 0; k < 10; ++k) {
    const std::string& p = k % 2 ? end : user;
    const size_t cut = (k * 3) % p.size() + 1;  // bytes of the pattern before the edge
    log.append(((k + 1) << 20) - log.size() - cut, 'x');
    log += p;
    ++want;
  }
  log += user + end + user;  // adjacent at the very end
  want += 3;
  dir.Write("a.events.jsonl", log);
  EXPECT_EQ(files.acpMessageCount("a"), want);
  EXPECT_EQ((*files.ListChats())[0].Messages, want);
}

TEST(ChatList, AFolderThatCannotBeReadIsAnError) {
  testkit::TempDir dir;
  dir.Write("chats", "a file where the folder should be");
  ChatFiles files(in(dir / "chats"));
  EXPECT_FALSE(files.ListChats().ok());
}

}  // namespace
}  // namespace pelmar::assistant
