/*
 * Drives real Assistant objects against scripted engines, fake programs and a fake object store to
 * pin down how engine connections are built, kept, replaced and used. Most tests take an engine
 * through Assistant::engine and then check what the scripted side received or what the client
 * answered. The rest call the prompt, environment and file helpers directly. Work on other threads
 * or processes is awaited with Eventually before it is checked.
 */
#include "assistant/engine.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "assistant/test_fixture.h"
#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_write.h"
#include "localcmd/localcmd.h"
#include "lumbra/workdir.h"
#include "testkit/env.h"
#include "testkit/wait.h"
#include "workfs/s3.h"
#include "workfs/testdata/fake_s3.h"

namespace pelmar::assistant {
namespace {

namespace bj = boost::json;
using testengine::Script;
using testengine::Step;
using namespace std::chrono_literals;

using Engines = AssistantFixture;

// The second request for a kind must return the same object after a single handshake, while
// another kind gets its own engine. Refusals are checked by their exact English text.
TEST_F(Engines, KindsAreBuiltOnceAndRefusedClearly) {
  auto a = root({{"native", Script{}}, {"codex", Script{}}});
  auto first = a->engine("native");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  auto second = a->engine("native");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->get(), second->get());
  // One initialize for two calls shows that the second came from the table of kept engines.
  EXPECT_EQ(madeOf("native")->initializes(), 1);
  // The handshake offers no file system and no terminal.
  EXPECT_EQ(
      base::json::Write(madeOf("native")->lastInitialize()),
      R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false}})");
  auto other = a->engine("codex");
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ(builds, 2);

  struct Case {
    std::string kind, message;
  };
  // The first kind is in neither the scripts nor the built-in names; the second parses as a node
  // kind, but no dial hook has been set.
  const Case refused[] = {
      {"other", "Unknown engine: other"},
      {"node:pc/claude-code", "Only a server deployment can use the assistant on a user's computer"},
  };
  for (const Case& c : refused) {
    auto r = a->engine(c.kind);
    ASSERT_FALSE(r.ok()) << c.kind;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// The engine never answers initialize, so the build has to give up after its 3 s limit. Until then
// other calls on the assistant must go through, which they could not if the build held the
// assistant's lock.
TEST_F(Engines, SilentHandshakeEndsAtItsLimitWithoutHoldingTheLock) {
  Options o;
  o.timing.initialize = 3s;
  auto a = root({{"native", Script{true, {}}}}, o);
  std::atomic<bool> finished{false};
  // Result needs a starting value; a cancelled error cannot be mistaken for the timeout expected
  // below.
  base::Result<std::shared_ptr<acpEngine>> got = base::Canceled();
  std::thread t([&] {
    got = a->engine("native");
    finished = true;
  });
  // Waits until the handshake has really been sent. Without this the quick calls below might run
  // before the build starts and prove nothing.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto e = madeOf("native");
    return builds == 1 && e && e->initializes() == 1;
  }));
  // Status and the other chats of the project answer meanwhile.
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->RunningChats().empty());
  EXPECT_EQ(a->Workspace(), "");
  // A call stuck behind the build would wait for most of the 3 s, well past this 1 s bound. The
  // finished check that follows confirms that the build was still going on.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_FALSE(finished);
  // Joining comes before got is read, since the other thread writes it without a lock.
  t.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(base::Is(got.error(), base::Kind::kTimeout));
  EXPECT_EQ(got.error().Message(), "The engine native did not answer initialize within 3 s");
  // The failed build must also have closed the engine it had made.
  EXPECT_TRUE(madeOf("native")->closed());
  // Nothing was kept: the next chat builds a new engine.
  std::thread again([&] { (void)a->engine("native"); });
  // A second build shows that the failure was not remembered. Its thread runs into the same time
  // limit, and the join waits for that.
  ASSERT_TRUE(testkit::Eventually([&] { return builds == 2; }));
  again.join();
}

// The script sends three requests in one turn: a file read, an unknown extension method and a
// question. The first two must be refused as unknown methods, the third answered without a user.
TEST_F(Engines, ClientAnswersTheEnginesRequests) {
  bj::value questions = bj::array{bj::object{{"id", "0"}, {"question", "Q?"}}};
  auto a = root({{"native", Script{false,
                                   {{Step::kRequest, "fs/read_text_file", bj::object{{"path", "/etc/passwd"}}},
                                    {Step::kRequest, "_other/thing", bj::object{}},
                                    {Step::kAsk, "", questions}}}}});
  auto e = a->engine("native");
  ASSERT_TRUE(e.ok());
  auto rec = openChat(*a, *e, "bg");
  ASSERT_TRUE(rec);
  // Marks the chat as running without a user, which is what noAsk reports to the client handler.
  a->SetChatUnattended("bg", true);
  ASSERT_TRUE(rec->Send(ctx, {hoxel::acp::ContentBlock::Text("go")}, "", false).ok());
  ASSERT_TRUE(testkit::Eventually([&] { return madeOf("native")->answers().size() == 3; }));
  auto answers = madeOf("native")->answers();
  EXPECT_EQ(base::json::Write(answers[0]),
            R"({"code":-32601,"message":"Method not found","data":{"method":"fs/read_text_file"}})");
  EXPECT_EQ(base::json::Write(answers[1]),
            R"({"code":-32601,"message":"Method not found","data":{"method":"_other/thing"}})");
  EXPECT_EQ(answers[2].at("cancelled"), true);
  EXPECT_EQ(answers[2].at("reason"), "replied");
  EXPECT_EQ(answers[2].at("text"), kUnattendedAnswer);
  // No question card appeared in the chat.
  EXPECT_TRUE(rec->ListPending().empty());
  // Neither a pending request nor an ask event may exist: the reply came from the client handler
  // and the chat record was never asked.
  for (const auto& ev : rec->Events()) EXPECT_NE(ev.Kind, "ask");
}

// Opens the session straight on the connection instead of through a chat, so no record is bound to
// its id and route() finds nothing.
TEST_F(Engines, QuestionsOfASessionNoChatHoldsAreCancelled) {
  auto a = root({{"native", Script{false, {{Step::kAsk, "", bj::array{}}}}}});
  auto e = a->engine("native");
  ASSERT_TRUE(e.ok());
  hoxel::acp::NewSessionRequest req;
  req.cwd = dir.str();
  auto s = (*e)->conn->NewSession(ctx, req);
  ASSERT_TRUE(s.ok());
  hoxel::acp::PromptRequest p;
  p.sessionId = s->sessionId;
  p.prompt = {hoxel::acp::ContentBlock::Text("hi")};
  ASSERT_TRUE((*e)->conn->Prompt(ctx, p).ok());
  // No waiting is needed: the question belongs to the turn, and Prompt has returned by now.
  ASSERT_EQ(madeOf("native")->answers().size(), 1u);
  EXPECT_EQ(base::json::Write(madeOf("native")->answers()[0]), R"({"cancelled":true,"reason":"no chat"})");
}

// The hook plays the node: each dial makes a pipe, puts a scripted engine on the far end and
// returns the near one. A live connection is reused; an ended one leads to a new dial.
TEST_F(Engines, NodeKindsDialTheHookAndRedialOnceTheStreamEnded) {
  auto a = root();
  std::vector<std::string> dialed;
  std::vector<std::unique_ptr<testengine::Engine>> engines;  // the nodes' engines
  std::vector<std::unique_ptr<hoxel::acp::AgentSideConnection>> far;
  a->SetNodeACP([&](const std::string& node, const std::string& engine,
                    const std::string& project) -> base::Result<hoxel::jsonrpc::Stream> {
    dialed.push_back(node + "|" + engine + "|" + project);
    auto [mine, theirs] = hoxel::jsonrpc::PipePair();
    engines.push_back(std::make_unique<testengine::Engine>(Script{}));
    far.push_back(std::make_unique<hoxel::acp::AgentSideConnection>(engines.back().get(), theirs));
    return mine;
  });
  auto first = a->engine("node:pc1/codex");
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(a->engine("node:pc1/codex").ok());
  // The part after the last bar is the workspace, empty for a root assistant. A single entry after
  // two engine() calls shows the reuse.
  EXPECT_EQ(dialed, (std::vector<std::string>{"pc1|codex|"}));
  far.back()->Close();  // the node's side ends the stream
  // The near side notices the closed stream on its own time, and engine() redials only once done()
  // is true.
  ASSERT_TRUE(testkit::Eventually([&] { return (*first)->done(); }));
  auto second = a->engine("node:pc1/codex");
  ASSERT_TRUE(second.ok());
  // Comparing addresses is sound because first still holds the old engine, so its memory cannot
  // have been reused.
  EXPECT_NE(second->get(), first->get());
  EXPECT_EQ(dialed.size(), 2u);
  // Ends the connections while the far ends and their engines still exist; those locals are
  // declared after the assistant and so are destroyed before it.
  a->Reset();
}

TEST_F(Engines, NodeEngineStrings) {
  struct Case {
    std::string s;
    bool ok;
    std::string node, engine, model, level;
  };
  // The model is everything between the second slash and the '#', so it may hold slashes itself
  // (a/b). An unknown engine or an empty node name fails the parse, whereas #max on codex parses
  // and leaves the level empty.
  const Case cases[] = {
      {"node:pc/claude-code", true, "pc", "claude-code", "", ""},
      {"node:pc/codex/gpt-5#high", true, "pc", "codex", "gpt-5", "high"},
      {"node:pc/other", false, "", "", "", ""},
      {"node:pc/codex#max", true, "pc", "codex", "", ""},
      {"node:pc/codex/a/b", true, "pc", "codex", "a/b", ""},
      {"node:/codex", false, "", "", "", ""},
      {"native", false, "", "", "", ""},
  };
  for (const Case& c : cases) {
    nodeEngine n;
    ASSERT_EQ(parseNodeEngine(c.s, &n), c.ok) << c.s;
    if (!c.ok) continue;
    EXPECT_EQ(n.node, c.node);
    EXPECT_EQ(n.engine, c.engine);
    EXPECT_EQ(n.model, c.model);
    EXPECT_EQ(n.level, c.level);
  }
}

// The command-line engines start the programs found on the login path with
// their fixed arguments.
TEST_F(Engines, CommandLineEnginesRunTheProgramsFound) {
  // Both program names link to the same fake child, and their folder is put first in PATH, so the
  // fakes win over installed programs.
  std::string bin = dir.str("bin");
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(FAKE_CHILD, bin + "/claude");
  std::filesystem::create_symlink(FAKE_CHILD, bin + "/codex");
  testkit::ScopedEnv env({{"PATH", bin + ":" + base::Getenv("PATH")}, {"FAKE_LOG", dir.str("fake.jsonl")}});
  // Has to come after PATH is changed, so that the lookup of programs starts from the new value.
  localcmd::ResetForTest();
  auto a = root();
  for (const char* kind : {"claude-code", "codex"}) {
    SCOPED_TRACE(kind);
    auto e = a->engine(kind);
    ASSERT_TRUE(e.ok()) << e.error().Message();
    hoxel::acp::NewSessionRequest req;
    req.cwd = dir.str();
    auto s = (*e)->conn->NewSession(ctx, req);
    ASSERT_TRUE(s.ok()) << s.error().Message();
  }
  // The children write the log in their own time, hence the polling. The backslashes in the first
  // pattern are literal: the setting is JSON inside a string of a JSON log line, so its quotes
  // appear escaped.
  ASSERT_TRUE(testkit::Eventually([&] {
    auto log = base::ReadFile(dir.str("fake.jsonl"));
    return log.ok() && log->find(R"(\"disableAllHooks\":true)") != std::string::npos &&
           log->find("features.hooks=false") != std::string::npos;
  }));
  a->Reset();
  localcmd::ResetForTest();
}

// Checks the variables first for a plain root, where the list must match exactly, and then for a
// fork with a project and a platform host, where more are added.
TEST_F(Engines, ChatEnvironment) {
  auto a = root();
  // A root without project or platform host: exactly the chat id entries.
  auto env = a->acpSessionEnv("", bj::object{{"chatId", "c1"}});
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"PELMAR_CHAT_ID=c1", "VELMONT_CHAT_ID=c1"}));

  auto fork = std::static_pointer_cast<Assistant>(a->Fork("demo", dir.str("demo")));
  fork->SetProjectHost("https://Lumbra.Example");
  auto fenv = fork->acpSessionEnv("", bj::object{});
  std::map<std::string, std::string> m;
  for (auto& kv : fenv) m[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
  EXPECT_EQ(m["PELMAR_CHAT_ID"], "");
  EXPECT_EQ(m["PELMAR_PROJECT"], "demo");
  EXPECT_EQ(m["VELMONT_PROJECT"], "demo");
  // The host was given with capitals and comes out in lower case.
  EXPECT_EQ(m["LUMBRA_API_HOST"], "https://lumbra.example");
  EXPECT_EQ(m["LUMBRA_NO_AUTO_UPDATE"], "1");
  EXPECT_NE(m["LUMBRA_TOKEN_COMMAND"].find("' lumbra token"), std::string::npos);
  // The token itself never enters the environment of the commands a model runs.
  EXPECT_EQ(m.count("LUMBRA_TOKEN"), 0u);
}

// The sample prompt holds the tool's name once as a whole word and once inside a longer word; only
// the first may change.
TEST_F(Engines, PromptNamesTheKindsAskTool) {
  Options o;
  o.SystemPrompt = [](Assistant&) { return std::string("Use request_user_input, not request_user_inputs."); };
  auto a = root({}, o);
  std::string p = a->acpPrompt("claude-code");
  // The 48 characters are the 45 of the rewritten sentence, two line breaks and the '#' that opens
  // the appended engine section.
  EXPECT_EQ(p.substr(0, 48), "Use AskUserQuestion, not request_user_inputs.\n\n#");
  EXPECT_NE(p.find("## 运行环境"), std::string::npos);
  EXPECT_NE(p.find("Claude Code"), std::string::npos);
  EXPECT_NE(p.find("mcp__pelmar__db_query"), std::string::npos);
  EXPECT_NE(a->acpPrompt("node:pc/codex").find("request_user_input"), std::string::npos);
}

// The built-in engine's file access on a work folder in an object store.
TEST_F(Engines, WorkFolderInObjectStore) {
  // The store is a local fake, and HOME and the cache are set to paths in the test's own folder.
  workfs::testing::FakeS3 s3(testkit::SourcePath("src/workfs/testdata/fake_s3.py"), "ak", "sk", {"b"});
  config::S3Config c;
  c.Endpoint = s3.Endpoint();
  c.Bucket = "b";
  c.AccessKey = "ak";
  c.SecretKey = "sk";
  c.PathStyle = true;
  std::shared_ptr<workfs::FS> store = workfs::NewS3(c, "p1", dir.str("cache"));
  testkit::ScopedEnv home("HOME", dir.str("home"));
  auto a = root();
  auto fork = std::static_pointer_cast<Assistant>(a->Fork("p1", dir.str("p1")));
  agent::Hooks h;
  h.WorkFS = [store] { return store; };
  h.ProjectName = [] { return std::string("Shop"); };
  fork->SetHooks(h);
  EXPECT_FALSE(a->fileOps().Owns);  // no work folder hook: the disk directly

  hoxel::native::Files f = fork->fileOps();
  ASSERT_TRUE(f.Owns);
  // Computed with the same function and inputs that fileOps uses, so the paths below are in the
  // folder it claims.
  std::string root = lumbra::WorkFilesDir(cfg->Dir, false, "Shop", "p1");
  ASSERT_FALSE(root.empty());
  EXPECT_TRUE(f.Owns(root));
  // Paths are judged after ".." is resolved: a/../b.txt stays inside, ../other/b.txt leaves. A
  // folder that merely starts with the same letters, root-x, is outside too, as is a relative
  // path.
  EXPECT_TRUE(f.Owns(root + "/a/../b.txt"));
  EXPECT_FALSE(f.Owns(root + "/../other/b.txt"));
  EXPECT_FALSE(f.Owns(root + "-x/b.txt"));
  EXPECT_FALSE(f.Owns("relative/b.txt"));

  // The last argument is the version the writer last read; it is empty here because the file is
  // new.
  ASSERT_TRUE(f.Write(ctx, root + "/b.txt", "one", "").ok());
  auto read = f.Read(ctx, root + "/b.txt");
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->first, "one");
  // Changes the file in the store directly, behind the version held in read. The key is b.txt, the
  // path relative to the work folder.
  ASSERT_TRUE(workfs::WriteBytes(ctx, *store, "b.txt", "teammate", {}).ok());
  auto stale = f.Write(ctx, root + "/b.txt", "two", read->second);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(),
            "This file was changed by someone else after you read it (a teammate on a page, or another "
            "conversation): read it again and edit the new content");
  // The refused write must leave the other person's content in place.
  EXPECT_EQ(f.Read(ctx, root + "/b.txt")->first, "teammate");
}

}  // namespace
}  // namespace pelmar::assistant
