/*
 * Runs the chat store and its free helper functions against real files in temporary folders,
 * checking both the returned values and what is left on disk. Tests of the store build its options
 * with in(), hand them to a ChatFiles, then load, append, retitle, rate or delete and look at the
 * file again. Raw JSON lines are written directly where the input has to be malformed, oversized
 * or hand-made. Each test makes its own folder, so the tests depend on no order among themselves.
 * Expected error texts depend on the locale, so tests comparing English messages keep an English
 * object alive meanwhile.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <thread>

#include "assistant/chats/chats.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant {
namespace {

namespace fs = std::filesystem;

// Shows errors in English for the length of a test.
struct English {
  // The locale is given as a function, not a value. The destructor passes nullptr to withdraw it,
  // so a test without this object does not inherit English from an earlier one.
  English() {
    i18n::SetLocale([] { return std::string("en"); });
  }
  ~English() { i18n::SetLocale(nullptr); }
};

// Leaves the other options at their defaults: no session folder, the store's own lock and the
// system clock. Tests that need one of these set it on the result before building the store.
ChatFiles::Options in(std::string dir) {
  ChatFiles::Options o;
  o.Dir = std::move(dir);
  return o;
}

// Sets no TitleBy, so a chat started with this line still counts as needing an automatic title. An
// empty title is left out of the encoded line.
ChatLine meta(int64_t ts, std::string title = "") {
  ChatLine l;
  l.Type = "meta";
  l.Timestamp = ts;
  l.Title = std::move(title);
  return l;
}

// Comparing the whole chat as text also pins the order of the keys and which empty members are
// left out, not just the values.
std::string chatJSON(const Chat& c) { return base::json::Write(base::json::ToValue(c)); }

TEST(ChatFile, FoldsLinesInOrder) {
  struct Case {
    const char* name;
    std::string lines;
    std::string want;  // the folded chat as JSON
  };
  // In the first case the timestamps 5 then 3 give created_at 5, the first non-zero one, and
  // updated_at 5, the largest; title B comes without a setter, so "user" goes with title A. In the
  // last case the torn line carries timestamp 3, yet updated_at stays 2, because a line that fails
  // to decode must not stamp the chat either.
  const Case cases[] = {
      {"later title without setter clears it; timestamps",
       R"({"type":"meta","timestamp":5,"title":"A","title_by":"user"})"
       "\n"
       R"({"type":"meta","timestamp":3,"title":"B"})"
       "\n",
       R"({"id":"c","title":"B","created_at":5,"updated_at":5,"messages":[]})"},
      {"created_at is the first non-zero timestamp",
       R"({"type":"meta","timestamp":0,"title":"A"})"
       "\n"
       R"({"type":"meta","timestamp":7})"
       "\n",
       R"({"id":"c","title":"A","created_at":7,"updated_at":7,"messages":[]})"},
      {"feedback up then none leaves no entry",
       R"({"type":"feedback","timestamp":1,"message_id":"m","rating":"up"})"
       "\n"
       R"({"type":"feedback","timestamp":2,"message_id":"m","rating":"none"})"
       "\n",
       R"({"id":"c","title":"","created_at":1,"updated_at":2,"messages":[]})"},
      {"feedback up then down leaves down",
       R"({"type":"feedback","timestamp":1,"message_id":"m","rating":"up"})"
       "\n"
       R"({"type":"feedback","timestamp":2,"message_id":"m","rating":"down"})"
       "\n",
       R"({"id":"c","title":"","created_at":1,"updated_at":2,"messages":[],"feedback":{"m":"down"}})"},
      {"engine - clears the node engine",
       R"({"type":"meta","timestamp":1,"engine":"node:pc/codex"})"
       "\n"
       R"({"type":"meta","timestamp":1,"engine":"-"})"
       "\n",
       R"({"id":"c","title":"","created_at":1,"updated_at":1,"messages":[]})"},
      {"cli_session - reads as empty",
       R"({"type":"meta","timestamp":1,"cli_engine":"claude","cli_session":"-"})"
       "\n",
       R"({"id":"c","title":"","created_at":1,"updated_at":1,"messages":[],"cli_engine":"claude"})"},
      {"acp_engine without acp_session clears the session",
       R"({"type":"meta","timestamp":1,"acp_engine":"native","acp_session":"s1"})"
       "\n"
       R"({"type":"meta","timestamp":2,"acp_engine":"codex"})"
       "\n",
       R"({"id":"c","title":"","created_at":1,"updated_at":2,"messages":[],"acp_engine":"codex"})"},
      {"empty keys change nothing; id ignored; unknown kinds only stamp",
       R"({"type":"meta","timestamp":1,"title":"T","by":"u1","acp_engine":"native","acp_session":"s"})"
       "\n"
       R"({"type":"meta","timestamp":2,"id":"other","title":"","by":""})"
       "\n"
       R"({"type":"later","timestamp":9,"title":"X"})"
       "\n",
       R"({"id":"c","title":"T","created_at":1,"updated_at":9,"messages":[],"by":"u1","acp_engine":"native","acp_session":"s"})"},
      {"messages kept in order; bad and torn lines skipped",
       R"({"type":"message","timestamp":1,"message":{"role":"user"}})"
       "\n"
       "not json\n"
       R"({"type":"message","timestamp":"x"})"
       "\n"
       R"({"type":"message","timestamp":2,"message":[1]})"
       "\n"
       R"({"type":"meta","timestamp":3,"ti)",
       R"({"id":"c","title":"","created_at":1,"updated_at":2,"messages":[{"role":"user"},[1]]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so no lines carry over from the case before.
    testkit::TempDir dir;
    dir.Write("c.jsonl", c.lines);
    ChatFiles files(in(dir.str()));
    auto chat = files.LoadChat("c");
    ASSERT_TRUE(chat.ok()) << chat.error().Message();
    EXPECT_EQ(chatJSON(*chat), c.want);
  }
}

// Every entry point that takes an id has to refuse it by itself, since ids become file names. The
// 97-character id is one over the limit; the others hold a dot or a slash, or are empty.
TEST(ChatFile, RefusesBadIdsEverywhere) {
  testkit::TempDir dir;
  ChatFiles files(in(dir.str()));
  English en;
  for (std::string id :
       {std::string("a.b"), std::string(97, 'x'), std::string(), std::string("../x"), std::string("a/b")}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(ValidChatID(id));
    auto load = files.LoadChat(id);
    ASSERT_FALSE(load.ok());
    EXPECT_EQ(load.error().Message(), "Invalid chat id");
    EXPECT_FALSE(files.AppendLines(id, {meta(1)}).ok());
    EXPECT_FALSE(files.SetTitle(id, "t", "user").ok());
    EXPECT_FALSE(files.SetFeedback(id, "m", "up").ok());
    EXPECT_FALSE(files.DeleteChatFiles(id).ok());
    // These two have no error to return, so a bad id gives the same answer as a chat that does not
    // exist.
    EXPECT_FALSE(files.NeedsTitle(id, std::nullopt));
    EXPECT_EQ(files.acpMessageCount(id), 0);
  }
  // AppendLines creates files on demand, so an empty folder shows that the refusals came before
  // any write.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(ValidChatID(std::string(96, 'x')));
  EXPECT_TRUE(ValidChatID("Az09_-"));
}

// Lengths count characters, not bytes: 31 Chinese characters are cut to 30 plus "…", exactly like
// 31 ASCII letters, and a text of exactly 30 gets no ellipsis.
TEST(ChatFile, Titles) {
  struct Case {
    std::string in, want;
  };
  const Case shortened[] = {
      {"  two\n lines\there ", "two lines here"},
      {std::string(31, 'a'), std::string(30, 'a') + "…"},
      {std::string(30, 'a'), std::string(30, 'a')},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一",
       "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…"},
  };
  for (const Case& c : shortened) EXPECT_EQ(titleOf(c.in), c.want) << c.in;

  // Unlike titleOf, the cut at 24 characters adds no "…". Wrappers may be nested, as in the bold
  // marks around 《》, and closing punctuation may mix ASCII and full-width forms. Brackets around
  // nothing leave an empty title, which callers must expect.
  const Case cleaned[] = {
      {"标题：「修复站点报错」", "修复站点报错"},
      {"  Title: \"Compare views\"\nsecond line", "Compare views"},
      {"**《对比浏览量》**", "对比浏览量"},
      {"修复报错。！", "修复报错"},
      {"title: x?？", "x"},
      {std::string(30, 'b'), std::string(24, 'b')},
      {"一二三四五六七八九十一二三四五六七八九十一二三四五六", "一二三四五六七八九十一二三四五六七八九十一二三四"},
      {"「」", ""},
  };
  for (const Case& c : cleaned) EXPECT_EQ(cleanTitle(c.in), c.want) << c.in;
}

TEST(ChatFile, SetTitleKeepsUserTitlesAndListPlace) {
  testkit::TempDir dir;
  ChatFiles files(in(dir.str()));
  English en;
  ASSERT_TRUE(files.AppendLines("c", {meta(50, "first")}).ok());
  // The title "first" has no setter, so it may still be replaced; an absent setting does not hold
  // the automatic title back, while an explicit false does.
  EXPECT_TRUE(files.NeedsTitle("c", std::nullopt));
  EXPECT_FALSE(files.NeedsTitle("c", false));
  EXPECT_FALSE(files.NeedsTitle("missing", true));

  ASSERT_TRUE(files.SetTitle("c", "auto one", "auto").ok());
  // A recorded setter ends the need for a title, even an "auto" one. SetTitle itself still lets
  // one automatic title replace another, as the next call shows.
  EXPECT_FALSE(files.NeedsTitle("c", true));
  ASSERT_TRUE(files.SetTitle("c", "auto two", "auto").ok());
  EXPECT_EQ(files.LoadChat("c")->Title, "auto two");
  ASSERT_TRUE(files.SetTitle("c", std::string(31, 'u'), "user").ok());
  ASSERT_TRUE(files.SetTitle("c", "auto three", "auto").ok());  // succeeds, writes nothing

  auto chat = files.LoadChat("c");
  EXPECT_EQ(chat->Title, std::string(30, 'u') + "…");
  EXPECT_EQ(chat->TitleBy, "user");
  // Each title line reuses the chat's timestamp 50 instead of the current time; with the current
  // time, a rename would move the chat to the top of the list.
  EXPECT_EQ(chat->UpdatedAt, 50);
  const std::string text = testkit::ReadFile(files.ChatPath("c"));
  // Four lines: the first meta line, "auto one", "auto two" and the user's title. "auto three"
  // added none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_NE(text.find(R"({"type":"meta","timestamp":50,"title":"auto one","title_by":"auto"})"
                      "\n"),
            std::string::npos);

  // White space alone shortens to an empty title, which is an error and not a way to clear the
  // title.
  auto blank = files.SetTitle("c", " \n\t ", "user");
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().Message(), "The title is empty");
  EXPECT_TRUE(base::Is(files.SetTitle("missing", "t", "user").error(), base::Kind::kNotExist));
  // The chat must load before the title is appended; otherwise the append would create a file for
  // a chat that never existed.
  EXPECT_FALSE(fs::exists(files.ChatPath("missing")));
}

TEST(ChatFile, AppendsPrivateFilesAndChecksFeedback) {
  testkit::TempDir dir;
  base::ManualClock clock;
  ChatFiles::Options opts = in(dir / "chats");
  // The store keeps only a pointer, so the clock is declared before it and outlives it. A manual
  // clock makes the timestamp in the written line predictable.
  opts.Clock = &clock;
  ChatFiles files(opts);
  // Neither the folder nor the file exists yet; a rating alone is enough to create both.
  ASSERT_TRUE(files.SetFeedback("c", "m1", "up").ok());
  struct stat st {};
  ASSERT_EQ(::stat((dir / "chats").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(files.ChatPath("c").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count();
  EXPECT_EQ(testkit::ReadFile(files.ChatPath("c")), R"({"type":"feedback","timestamp":)" + std::to_string(now) +
                                                        R"(,"message_id":"m1","rating":"up"})"
                                                        "\n");
  EXPECT_EQ(files.LoadChat("c")->Feedback.at("m1"), "up");

  // An empty message id, an unknown rating and an empty rating are all refused; withdrawing a
  // rating takes the explicit word "none".
  for (auto [msg, rating] : {std::pair{"", "up"}, std::pair{"m", "meh"}, std::pair{"m", ""}}) {
    auto st2 = files.SetFeedback("c", msg, rating);
    ASSERT_FALSE(st2.ok());
    EXPECT_EQ(st2.error().Message(), "feedback：要有 message_id，rating 是 up / down / none");
  }
}

TEST(ChatFile, ConcurrentAppendsKeepWholeLines) {
  testkit::TempDir dir;
  ChatFiles files(in(dir.str()));
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&files, t] {
      for (int i = 0; i < kEach; ++i) {
        // Long lines, two to a call, give writers a real chance to collide. If one append were
        // split by another, a line would fail to decode or the count would be off.
        ChatLine line = meta(i + 1, std::string(3000, static_cast<char>('a' + t)));
        line.MessageID = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(files.AppendLines("c", {line, line}).ok());
      }
    });
  for (auto& th : threads) th.join();
  const std::string text = testkit::ReadFile(files.ChatPath("c"));
  size_t lines = 0;
  // Walks from newline to newline, so an unterminated tail would not be counted and the total
  // below would fall short of 8 * 200 * 2 = 3200.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
    ChatLine line;
    ASSERT_TRUE(base::json::Decode(std::string_view(text).substr(at, nl - at), line).ok()) << "line " << lines;
  }
  EXPECT_EQ(lines, size_t{2} * kThreads * kEach);
}

TEST(ChatFile, LongLinesMakeTheChatUnreadable) {
  testkit::TempDir dir;
  ChatFiles files(in(dir.str()));
  // A line that fits (crossing many read blocks) is read; one over the limit ends the reading.
  const std::string title(kMaxChatLine - 64, 't');
  // The JSON around the title takes 40 bytes, so the line ends 24 bytes below the limit.
  dir.Write("ok.jsonl", R"({"type":"meta","timestamp":1,"title":")" + title + "\"}\n");
  EXPECT_EQ(files.LoadChat("ok")->Title.size(), title.size());

  dir.Write("big.jsonl", R"({"type":"meta","timestamp":1,"title":"kept"})"
                         "\n" +
                             std::string(kMaxChatLine + 1, 'x') + "\n" +
                             R"({"type":"meta","timestamp":2})"
                             "\n");
  // Receives what was folded before the error. The line after the oversized one has timestamp 2,
  // so an UpdatedAt of 1 proves that reading stopped and did not skip ahead.
  Chat partial;
  auto chat = files.LoadChat("big", &partial);
  ASSERT_FALSE(chat.ok());
  EXPECT_EQ(partial.Title, "kept");
  EXPECT_EQ(partial.UpdatedAt, 1);
}

TEST(ChatFile, DeleteRemovesOnlyTheChatsOwnFiles) {
  testkit::TempDir dir;
  const std::string chats = dir / "chats", sessions = dir / "sessions";
  ChatFiles::Options opts = in(chats);
  opts.SessionsDir = sessions;
  ChatFiles files(opts);
  English en;
  dir.Write("sessions/s1.jsonl", "x");
  dir.Write("sessions/sub/s2.jsonl", "x");
  dir.Write("outside.txt", "keep");
  dir.Write("chats/other.jsonl", R"({"type":"meta","timestamp":1})"
                                 "\n");
  // Makes sessions/up lead back to the temporary folder. A path through it looks as if it were
  // inside the sessions folder but resolves outside, so comparing path prefixes is not enough.
  fs::create_symlink(dir.path(), dir.path() / "sessions" / "up");

  struct Case {
    std::string piSession;
    std::string removed;  // the file that goes, relative to dir; empty: none
  };
  // The last case names a folder. By then the second case has removed s2.jsonl, so the folder is
  // empty and a plain remove would succeed on it; only a check for the file type keeps it.
  const Case cases[] = {
      {dir / "sessions/s1.jsonl", "sessions/s1.jsonl"},
      {dir / "sessions/sub/s2.jsonl", "sessions/sub/s2.jsonl"},
      {dir / "outside.txt", ""},
      {dir / "sessions/../outside.txt", ""},
      {dir / "sessions/up/outside.txt", ""},
      {dir / "chats/other.jsonl", ""},
      {"outside.txt", ""},
      {dir / "sessions/sub", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piSession);
    // Written anew for each case, because the deletion below takes both files away.
    dir.Write("chats/c.jsonl", R"({"type":"meta","timestamp":1,"pi_session":")" + c.piSession + "\"}\n");
    dir.Write("chats/c.events.jsonl", "{}\n");
    // Succeeds even when the session file is left alone: the result reports only the removal of
    // the chat file.
    ASSERT_TRUE(files.DeleteChatFiles("c").ok());
    EXPECT_FALSE(fs::exists(files.ChatPath("c")));
    EXPECT_FALSE(fs::exists(files.EventsPath("c")));
    if (!c.removed.empty()) {
      EXPECT_FALSE(fs::exists(dir / c.removed));
    }
    EXPECT_TRUE(fs::exists(dir / "outside.txt"));
    EXPECT_TRUE(fs::exists(dir / "chats/other.jsonl"));
    EXPECT_TRUE(fs::is_directory(dir / "sessions/sub"));
  }

  auto missing = files.DeleteChatFiles("c");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), base::Kind::kNotExist));
}

// The files hold distinct texts, so the checks can tell a moved file from one that was already
// there.
TEST(ChatFile, MigratesTheOldChatsFolderOnce) {
  testkit::TempDir dir;
  dir.Write("chats/x.jsonl", "meta-x");
  dir.Write("chats/x.events.jsonl", "events-x");
  dir.Write("chats/y.jsonl", "new-y");
  dir.Write("chats/notes.txt", "stays");
  // A folder whose name ends in .jsonl must not be taken for a chat.
  fs::create_directories(dir.path() / "chats" / "d.jsonl");
  dir.Write("workspaces/site/chats/y.jsonl", "existing-y");

  migrateLegacyChats(dir.str(), "", "site");
  const std::string dest = dir / "workspaces/site/chats";
  EXPECT_EQ(testkit::ReadFile(dest + "/x.jsonl"), "meta-x");
  EXPECT_EQ(testkit::ReadFile(dest + "/x.events.jsonl"), "events-x");
  EXPECT_EQ(testkit::ReadFile(dest + "/y.jsonl"), "existing-y");  // never replaced
  EXPECT_EQ(testkit::ReadFile(dir / "chats/y.jsonl"), "new-y");
  EXPECT_TRUE(fs::exists(dir / "chats/notes.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "chats/d.jsonl"));

  // The legacy project wins over the workspace id; an emptied folder goes.
  testkit::TempDir two;
  two.Write("chats/a.jsonl", "a");
  migrateLegacyChats(two.str(), "legacy", "site");
  EXPECT_EQ(testkit::ReadFile(two / "workspaces/legacy/chats/a.jsonl"), "a");
  // Here nothing stayed behind, so the old folder itself is removed; above, the files left in
  // place keep it.
  EXPECT_FALSE(fs::exists(two / "chats"));

  // Nothing to go by: nothing moves.
  testkit::TempDir three;
  three.Write("chats/a.jsonl", "a");
  migrateLegacyChats(three.str(), "", "");
  // ".." is not accepted as a project name, and with no workspace id to fall back on nothing is
  // moved or created.
  migrateLegacyChats(three.str(), "..", "");
  EXPECT_TRUE(fs::exists(three / "chats/a.jsonl"));
  EXPECT_FALSE(fs::exists(three / "workspaces"));
}

}  // namespace
}  // namespace pelmar::assistant
