/*
 * Runs proc against a fake child whose behaviour each test scripts with a JSON object given to
 * FakeRun. Most tests spawn through start, then compare two views: what proc returns, and what the
 * fake recorded about itself, read with Start and WaitFor. Because the child and the reader task
 * run alongside the test body, a test first waits for a record, for waitDone or for stop before it
 * checks anything that depends on their progress.
 */
#include "hoxel/claude/proc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "hoxel/claude/test_fake.h"
#include "hoxel/claude/transcript.h"
#include "hoxel/sysenv/sysenv.h"

namespace hoxel::claude {
namespace {

using test::FakeRun;
using namespace std::chrono_literals;

// Gathers the lines given to onLine. Add runs on the proc's reader task while the test body owns
// the object, hence the lock around got.
struct Lines {
  std::mutex mu;
  std::vector<std::string> got;
  void Add(const std::string& l) {
    std::lock_guard lock(mu);
    got.push_back(l);
  }
};

// Spawns the fake, or o.Bin when a test sets one. Dir, NoGUIHint and SessionID are overwritten
// whatever the caller put there, and the run's environment goes after the caller's entries.
// Returns null after a failed spawn, so callers assert the pointer before using it. The handler
// keeps the raw lines pointer, so that object has to outlive the proc.
std::shared_ptr<proc> start(const FakeRun& f, Timing t = {}, spawnOpts o = {}, Lines* lines = nullptr,
                            Logger log = nullptr) {
  if (o.Bin.empty()) o.Bin = FAKE_CHILD;
  o.Dir = f.dir.str();
  o.NoGUIHint = true;
  o.SessionID = "0b1e6b2c-3f2a-4c1d-9e8f-123456789abc";
  auto env = f.Env();
  o.Env.insert(o.Env.end(), env.begin(), env.end());
  auto p = proc::spawn(
      log,
      [lines](const bj::object&, const std::string& l) {
        if (lines) lines->Add(l);
      },
      o, t);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().Message());
  return p.ok() ? *p : nullptr;
}

// Bounds a single wait, so that a child that never answers fails the test instead of hanging it.
base::Context deadline(std::chrono::milliseconds d = 10s) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

TEST(Proc, ControlAnswersErrorsAndLinesInOrder) {
  FakeRun f(bj::object{
      {"control",
       bj::object{{"set_model", bj::object{{"error", "nope"}}},
                  {"get_usage", bj::object{{"response", bj::object{{"plan", "max"}}}}},
                  {"interrupt", "hang"},
                  {"mcp_reconnect",
                   bj::object{{"then", bj::array{bj::object{{"emit", "a string"}}, bj::object{{"emit", bj::array{1}}},
                                                 bj::object{{"emit", bj::object{{"type", "system"}}}},
                                                 bj::object{{"emit", bj::object{{"type", "control_response"},
                                                                                {"response",
                                                                                 bj::object{{"subtype", "success"}}}}}},
                                                 bj::object{{"emit", bj::object{{"type", "odd"}}}}}}}}}}});
  // Declared before p and so destroyed after it, since the handler points here.
  Lines lines;
  auto p = start(f, {}, {}, &lines);
  ASSERT_TRUE(p);
  // The script has no entry for initialize, so this answer is the fake's default one.
  auto init = p->control(deadline(), bj::object{{"subtype", "initialize"}});
  ASSERT_TRUE(init.ok()) << init.error().Message();
  EXPECT_TRUE(init->as_object().contains("models"));

  auto usage = p->control(deadline(), bj::object{{"subtype", "get_usage"}});
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->at("plan"), "max");

  auto bad = p->control(deadline(), bj::object{{"subtype", "set_model"}, {"model", nullptr}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "nope");

  // "hang" leaves the request unanswered, so only the 200 ms context ends the wait. The channel
  // stays usable afterwards, as the mcp_reconnect request below shows.
  auto hung = p->control(deadline(200ms), bj::object{{"subtype", "interrupt"}});
  ASSERT_FALSE(hung.ok());
  EXPECT_EQ(hung.error().Message(), "context deadline exceeded");

  // Non-object lines and a control answer without an id go nowhere; the
  // other lines reach the handler in order.
  ASSERT_TRUE(p->control(deadline(), bj::object{{"subtype", "mcp_reconnect"}}).ok());
  // The control answer alone does not prove that the lines under "then" were written. Waiting for
  // the record of the last one keeps stop from cutting them off.
  ASSERT_TRUE(f.WaitFor(
      [](const bj::object& r) { return r.contains("out") && r.at("out").as_string() == R"({"type":"odd"})"; }));
  // Once stop has returned the reader task has finished, so no further line can arrive while got
  // is compared.
  p->stop();
  std::lock_guard lock(lines.mu);
  EXPECT_EQ(lines.got, (std::vector<std::string>{R"({"type":"system"})", R"({"type":"odd"})"}));
}

TEST(Proc, ExitErrorCarriesTheStderrTailAndEndsWaiters) {
  // The child answers "boom", then writes 10240 bytes and an X to stderr and exits with 1. The X
  // comes last, far beyond the 1500 characters shown, so it is missing from the expected message.
  FakeRun f(bj::object{
      {"control", bj::object{{"initialize", bj::object{{"error", "boom"},
                                                       {"then", bj::array{bj::object{{"stderr_bytes", 10240}},
                                                                          bj::object{{"stderr", "X"}},
                                                                          bj::object{{"exit", 1}}}}}}}}});
  auto p = start(f);
  ASSERT_TRUE(p);
  auto r = p->control(deadline(), bj::object{{"subtype", "initialize"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "boom");
  // The request was answered before the child exited, and err is only set once the proc is done.
  ASSERT_TRUE(p->waitDone(deadline()));
  auto err = p->err();
  ASSERT_TRUE(err);
  // The ring keeps the last 8192 bytes; the message shows the first 1500 of them.
  EXPECT_EQ(err->Message(), "exit status 1: " + std::string(1500, 'e') + "…");
  // Nothing is written once the child is gone.
  auto again = p->control(deadline(), bj::object{{"subtype", "initialize"}});
  ASSERT_FALSE(again.ok());
  // A late control call gets the stored exit error, while send has a fixed message of its own.
  EXPECT_EQ(again.error().Message(), err->Message());
  EXPECT_EQ(p->send(bj::object{}).error().Message(), "claude process is not running");
}

TEST(Proc, ChildExitingDuringARequestAnswersItWithTheExitError) {
  FakeRun f(bj::object{
      {"control", bj::object{{"interrupt", "hang"}}},
      {"turns", bj::array{bj::array{bj::object{{"stderr", " fatal: no auth \n"}}, bj::object{{"exit", 0}}}}}});
  auto p = start(f);
  ASSERT_TRUE(p);
  // Filled by the thread below and read only after join, so it needs no lock.
  std::optional<base::Result<bj::value>> r;
  std::thread t([&] { r = p->control(deadline(), bj::object{{"subtype", "interrupt"}}); });
  // The fake must have read the interrupt before the next message is sent. Otherwise the child
  // could exit first, and the test would cover a request made after the exit, not one already
  // waiting.
  ASSERT_TRUE(f.WaitFor([](const bj::object& rec) {
    return rec.contains("in") && rec.at("in").as_string().find("interrupt") != std::string::npos;
  }));
  // Starts the scripted turn, which writes to stderr and exits with status 0.
  ASSERT_TRUE(p->send(bj::object{{"type", "user"}}).ok());
  t.join();
  ASSERT_TRUE(r && !r->ok());
  // With status 0 the message starts with "claude exited: " instead of a status, and the blanks
  // and line feed around the stderr text are trimmed.
  EXPECT_EQ(r->error().Message(), "claude exited: fatal: no auth");
  EXPECT_EQ(p->err()->Message(), "claude exited: fatal: no auth");
}

TEST(Proc, CostDelta) {
  FakeRun f;
  spawnOpts o;
  // Seeds the running total, so a first report of 1.5 counts as 0.25. Each call also stores its
  // total: after the drops to 0.5 and 0.25, a report of 0.75 gives 0.5.
  o.Cost = 1.25;
  auto p = start(f, {}, o);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(proc::costDelta(p.get(), 1.5), 0.25);  // first report on a seeded child
  EXPECT_DOUBLE_EQ(proc::costDelta(p.get(), 0.5), 0.5);   // fell: the total itself
  EXPECT_DOUBLE_EQ(proc::costDelta(p.get(), 0.25), 0.25);
  EXPECT_DOUBLE_EQ(proc::costDelta(p.get(), 0.75), 0.5);
  // Without a proc there is no earlier total, so the whole amount counts.
  EXPECT_DOUBLE_EQ(proc::costDelta(nullptr, 2.0), 2.0);
}

TEST(Proc, StopKillsAChildThatIgnoresItsInputEndAndItsWholeGroup) {
  // Neither the end of input nor a terminate signal ends this child, so stop has to go through
  // both grace periods, shortened below to keep the test quick.
  FakeRun f(bj::object{{"eof", "ignore"}, {"ignore_term", true}});
  // A wrapper that leaves a grandchild in the group, as a shell the agent ran would.
  f.dir.Write("wrap.sh",
              "#!/bin/sh\nsleep 300 &\necho $! > " + f.dir.str("grandchild") + "\nexec " FAKE_CHILD " \"$@\"\n");
  ::chmod(f.dir.str("wrap.sh").c_str(), 0755);
  Timing t;
  t.stopGrace = 200ms;
  t.killGrace = 100ms;
  spawnOpts o;
  o.Bin = f.dir.str("wrap.sh");
  auto p = start(f, t, o);
  ASSERT_TRUE(p);
  // The wrapper stores the grandchild's pid before it execs the fake, so the file is complete once
  // the fake's start record exists.
  auto rec = f.Start();
  ASSERT_TRUE(rec);
  int pid = static_cast<int>(rec->at("pid").as_int64());
  int grandchild = 0;
  {
    std::ifstream in(f.dir.str("grandchild"));
    in >> grandchild;
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(sysenv::PidAlive(grandchild));
  p->stop();
  EXPECT_TRUE(p->done());
  EXPECT_FALSE(sysenv::PidAlive(pid));
  // The grandchild is not the process that was spawned; it dies only because the signal goes to
  // the whole group.
  EXPECT_FALSE(sysenv::PidAlive(grandchild));
  p->stop();  // again: at once
}

TEST(Proc, AnOverlongLineKillsTheChildInsteadOfHanging) {
  FakeRun f(
      bj::object{{"start", bj::array{bj::object{{"emit", bj::object{{"type", "x"}, {"big", std::string(5000, 'b')}}}},
                                     bj::object{{"sleep_ms", 600000}}}}});
  // The 5000-byte value breaks the 1000-byte limit, and the child then sleeps for ten minutes.
  // Finishing within the deadline therefore proves that it was killed.
  Timing t;
  t.maxLine = 1000;
  t.killGrace = 100ms;
  auto p = start(f, t);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->waitDone(deadline()));
  EXPECT_EQ(p->err()->Message(), "signal: terminated");
}

TEST(Proc, MCPConfigTravelsInAPrivateFileAndStaysOutOfTheLog) {
  FakeRun f;
  std::string config =
      R"({"mcpServers":{"t":{"type":"http","url":"http://127.0.0.1:1/mcp","headers":{"Authorization":"Bearer s3cret"}}}})";
  spawnOpts o;
  o.Args = {"--mcp-config", config, "--allowedTools", "mcp__t"};
  std::vector<std::string> logged;
  auto p = start(f, {}, o, nullptr, [&](const std::string& l) { logged.push_back(l); });
  ASSERT_TRUE(p);
  auto rec = f.Start();
  ASSERT_TRUE(rec);
  auto argv = test::Strings(rec->at("argv"));
  auto it = std::find(argv.begin(), argv.end(), "--mcp-config");
  ASSERT_NE(it, argv.end());
  // The argument after the flag has to be a file path; a brace in it would mean that the JSON
  // itself was on the command line.
  std::string path = *(it + 1);
  EXPECT_EQ(path.find('{'), std::string::npos);
  // Content and mode come from the fake's record, taken while the file still existed; after stop
  // it is gone.
  EXPECT_EQ(rec->at("mcpConfig").as_string(), config);
  EXPECT_EQ(rec->at("mcpConfigMode").as_int64(), 0600);
  p->stop();
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_FALSE(logged.empty());
  for (const auto& l : logged) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  EXPECT_NE(logged[0].find("spawn claude args=--output-format stream-json"), std::string::npos);
}

TEST(Proc, StartFailure) {
  spawnOpts o;
  o.Bin = "/no/such/claude";
  auto p = proc::spawn(nullptr, nullptr, o);
  ASSERT_FALSE(p.ok());
  // rfind from position 0 can only match at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(p.error().Message().rfind("start claude: ", 0), 0u) << p.error().Message();
}

}  // namespace
}  // namespace hoxel::claude

namespace hoxel::claude {
namespace {

// The fake keeps its transcript where Claude Code does; the adapter's look-up
// must find it there, also for a folder name with blanks and accents.
TEST(Proc, TheFakesTranscriptLiesWhereTheAdapterLooksForIt) {
  FakeRun f(bj::object{
      {"turns", bj::array{bj::array{bj::object{{"transcript", bj::object{{"type", "ai-title"}, {"aiTitle", "t"}}}}}}}});
  std::string cwd = f.dir.str("my site é");
  std::filesystem::create_directories(cwd);
  spawnOpts o;
  o.Bin = FAKE_CHILD;
  o.Dir = cwd;
  o.NoGUIHint = true;
  o.SessionID = "0b1e6b2c-3f2a-4c1d-9e8f-123456789abc";
  o.Env = f.Env();
  // Calls spawn directly, because start would replace Dir with the run's own folder.
  auto p = proc::spawn(nullptr, nullptr, o);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // Uses the same environment as the child, so both sides derive the same root.
  std::string root = projectsRoot(o.Env);
  EXPECT_FALSE(findTranscript(root, o.SessionID, cwd).ok());  // made with the first line only
  ASSERT_TRUE((*p)->send(bj::object{{"type", "user"},
                                    {"uuid", "6f1c9a9e-0000-4000-8000-000000000001"},
                                    {"message", bj::object{{"role", "user"}, {"content", "hi"}}}})
                  .ok());
  // Stopping before the fake has read the message could end it before the turn that writes the
  // transcript.
  ASSERT_TRUE(f.WaitFor([](const bj::object& r) { return r.contains("in"); }));
  (*p)->stop();
  auto path = findTranscript(root, o.SessionID, cwd);
  ASSERT_TRUE(path.ok()) << path.error().Message();
  EXPECT_EQ(std::filesystem::path(*path).parent_path().string(), projectDirFor(root, cwd));
  std::ifstream in(*path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // The user message is the first line of the transcript, and the scripted record follows it.
  EXPECT_EQ(bj::parse(first).at("uuid"), "6f1c9a9e-0000-4000-8000-000000000001");
  EXPECT_EQ(bj::parse(second).at("aiTitle"), "t");
}

}  // namespace
}  // namespace hoxel::claude
