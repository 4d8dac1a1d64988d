// The extension methods against fake_child: the dispatcher's errors, plan
// usage from a short-lived child, rewinding, the holders of a session and
// taking it over, MCP reconnects and transcript stats.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/json_write.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/shown_texts.h"
#include "hoxel/claude/test_acp.h"
#include "hoxel/claude/transcript.h"
#include "hoxel/claude/usage.h"
#include "hoxel/sysenv/sysenv.h"

// Declared by hand because the C library headers need not declare it; holderProc passes it to
// posix_spawn so that the spawned process gets the test's own environment.
extern char** environ;

namespace hoxel::claude {
namespace {

namespace fs = std::filesystem;
using test::FakeRun;
using namespace std::chrono_literals;
using Harness = test::AgentHarness;

// Hands back the whole Result unchecked, so one helper serves both the tests that expect an answer
// and those that expect an error. params may be any JSON value; the usage test passes null here
// instead of an object.
base::Result<bj::value> call(Harness& h, std::string_view method, const bj::value& params) {
  return h.conn->CallExtension(Harness::ctx(), method, params);
}

// A session record without a child (session/resume starts none).
std::string resumed(Harness& h, const std::string& id, const std::string& cwd) {
  acp::ResumeSessionRequest req;
  req.sessionId = id;
  req.cwd = cwd;
  auto r = h.conn->ResumeSession(Harness::ctx(), req);
  // The message is read only on failure, since the streamed operand is evaluated when the check
  // fails and the ternary keeps error() off a good result. The check is not fatal: the id is
  // returned either way, and a failed resume shows up again in the calls that follow.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
  return id;
}

// Writes a transcript where Claude Code keeps it for (id, cwd).
void writeTranscript(const FakeRun& f, const std::string& id, const std::string& cwd,
                     const std::vector<bj::object>& lines) {
  // Taking the folder from projectDirFor keeps the test in step with the lookup in the code it
  // exercises, whatever naming that function uses. cwd must therefore be the same string the
  // session was resumed with.
  fs::path dir = projectDirFor(f.config + "/projects", cwd);
  fs::create_directories(dir);
  std::ofstream out(dir / (id + ".jsonl"));
  // One JSON object per line. The stream is closed at the end of this function, so the complete
  // file is on disk before the caller makes its next request.
  for (const auto& l : lines) out << base::json::Write(l) << "\n";
}

// parent is a JSON value and not a string so that null can mark the first message of a
// conversation. The rewind test depends on these links: the parent of a message is the point at
// which the new conversation forks.
bj::object userLine(const std::string& uuid, const bj::value& parent, const std::string& text) {
  return bj::object{{"type", "user"},
                    {"uuid", uuid},
                    {"parentUuid", parent},
                    {"message", bj::object{{"role", "user"}, {"content", text}}}};
}

std::vector<std::string> argvOf(const bj::object& start) { return test::Strings(start.at("argv")); }

// The fake's records mix process starts with the lines it received; only a start carries argv. The
// size of the result is therefore the number of children launched in this run, which several tests
// use to prove that no extra one was started.
std::vector<bj::object> starts(const FakeRun& f) {
  std::vector<bj::object> out;
  for (auto& r : f.Records())
    if (r.contains("argv")) out.push_back(r);
  return out;
}

// The value after flag in argv; empty when absent.
std::string flagOf(const std::vector<std::string>& argv, const std::string& flag) {
  auto it = std::find(argv.begin(), argv.end(), flag);
  // A flag that is the last argument gives an empty string just as a missing one does, so this
  // helper can't prove that a flag is absent. Tests that need that search argv themselves.
  return it == argv.end() || it + 1 == argv.end() ? "" : *(it + 1);
}

// Resuming creates the session record without starting a process, which is what makes the "without
// a child" cases reachable. The steps share one session and folder: the table of good calls writes
// the settings file read after it, and the transcript written here is what transcript_stat
// measures at the end.
TEST(Extensions, DispatcherErrors) {
  FakeRun f;
  Harness h(f, test::AssistantOptions());
  const std::string id = "0c8f5a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b";
  std::string dir = f.dir.str("proj");
  fs::create_directories(dir);
  resumed(h, id, dir);
  writeTranscript(f, id, dir, {userLine("11111111-1111-4111-8111-111111111111", nullptr, "first words")});

  // The codes are those of JSON-RPC: -32601 for a method that doesn't exist, -32602 for bad
  // parameters and -32600 for a request that can't be served in the present state. An unknown
  // session is thus a parameter error, while a known session with no process is a state error.
  struct Case {
    const char* name;
    std::string method;
    bj::value params;
    int64_t code;
    bj::value data;  // null: not compared
  } cases[] = {
      {"unknown method", "_hoxel/nope", bj::object{}, -32601, bj::object{{"method", "_hoxel/nope"}}},
      {"ask is the client's", "_hoxel/ask", bj::object{}, -32601, bj::object{{"method", "_hoxel/ask"}}},
      {"unknown session", "_hoxel/warm", bj::object{{"sessionId", "nope"}}, -32602,
       bj::object{{"sessionId", "nope"}, {"error", "unknown session"}}},
      {"task_stop without a child", "_hoxel/task_stop", bj::object{{"sessionId", id}, {"taskId", "b1"}}, -32600,
       bj::value(shown("the claude process isn't running"))},
      {"task_background without a child", "_hoxel/task_background", bj::object{{"sessionId", id}, {"toolCallId", "t1"}},
       -32600, bj::value(shown("the claude process isn't running"))},
      {"takeover: another action", "_hoxel/takeover", bj::object{{"sessionId", id}, {"action", "other"}}, -32602,
       bj::object{{"action", "other"}}},
  };
  for (const auto& c : cases) {
    auto r = call(h, c.method, c.params);
    // Fatal, because the next line takes the error out of the result, and a result that succeeded
    // has none.
    ASSERT_FALSE(r.ok()) << c.name;
    auto [code, data] = test::RpcErrorOf(r.error());
    EXPECT_EQ(code, c.code) << c.name;
    if (!c.data.is_null()) {
      EXPECT_EQ(data, c.data) << c.name;
    }
  }
  // A parameter of the wrong type: the decoder's text.
  auto r = call(h, "_hoxel/warm", bj::object{{"sessionId", 5}});
  ASSERT_FALSE(r.ok());
  auto [code, data] = test::RpcErrorOf(r.error());
  EXPECT_EQ(code, -32602);
  ASSERT_TRUE(data.is_string()) << base::json::Write(data);
  // Only the name of the offending member is required, so the decoder may reword the rest of its
  // text without breaking this test.
  EXPECT_NE(data.as_string().find("sessionId"), std::string::npos) << data.as_string().c_str();

  // Calls that succeed although the session has no process: counts come back as 0, lists come back
  // empty, and steering reports that a normal prompt is needed. A caller need not check for a
  // running child before making them.
  struct OK {
    const char* name;
    std::string method;
    bj::value params;
    bj::value want;
  } oks[] = {
      {"reconnect without children", "_hoxel/mcp_reconnect", bj::object{{"server", "hoxel"}},
       bj::object{{"reconnected", 0}}},
      {"withdraw without a child", "_hoxel/withdraw", bj::object{{"sessionId", id}, {"messageIds", bj::array{"m1"}}},
       bj::object{{"withdrawn", bj::array{}}}},
      {"holders of an empty id", "_hoxel/holders", bj::object{{"sessionId", ""}}, bj::object{{"holders", nullptr}}},
      {"steering without a child", "_session/steering",
       bj::object{{"sessionId", id}, {"prompt", bj::array{bj::object{{"type", "text"}, {"text", "also"}}}}},
       bj::object{{"outcome", "promptRequired"}}},
      {"the one-shot completion", "_hoxel/complete", bj::object{{"prompt", "name it"}}, bj::object{{"text", "ok"}}},
      {"allow rules in the session's folder", "_hoxel/allow_rules",
       bj::object{{"sessionId", id}, {"rules", bj::array{"Bash(npm test)"}}}, bj::object{}},
  };
  for (const auto& c : oks) {
    auto got = call(h, c.method, c.params);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name << ": " << base::json::Write(*got);
  }

  // The reply to allow_rules is an empty object whether or not a rule was stored, so the file in
  // the session's folder is read back to see the effect.
  std::ifstream settings(dir + "/.claude/settings.local.json");
  std::stringstream ss;
  ss << settings.rdbuf();
  EXPECT_EQ(bj::parse(ss.str()).at("permissions").at("allow"), (bj::array{"Bash(npm test)"}));

  // transcript_stat: the texts only for an offset of 0 or more.
  auto stat = call(h, "_hoxel/transcript_stat", bj::object{{"sessionId", id}, {"cwd", dir}, {"since", -1}});
  ASSERT_TRUE(stat.ok()) << stat.error().Message();
  // The test finds and stats the file itself, which gives it figures for size and time that don't
  // come from the method under test.
  auto path = findTranscript(f.config + "/projects", id, dir);
  ASSERT_TRUE(path.ok());
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(stat->at("size").as_int64(), st.st_size);
  // Milliseconds since the epoch, with the rest of the nanoseconds cut off and not rounded: 5 s
  // and 7,900,000 ns give 5007.
  EXPECT_EQ(stat->at("modTime").as_int64(), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000);
  EXPECT_FALSE(stat->as_object().contains("newUserTexts"));
  stat = call(h, "_hoxel/transcript_stat", bj::object{{"sessionId", id}, {"cwd", dir}, {"since", 0}});
  ASSERT_TRUE(stat.ok());
  // Offset 0 covers the whole file, so the single user line written at the top of the test is
  // reported by its plain text.
  EXPECT_EQ(stat->at("newUserTexts"), (bj::array{"first words"}));
  stat = call(h, "_hoxel/transcript_stat",
              bj::object{{"sessionId", "9c8f5a3e-1b2d-4e6f-8a9b-0c1d2e3f4a5b"}, {"since", 0}});
  // This id differs from the session's in its first digit and has no transcript, and no cwd is
  // given. The method answers with an error and not with a size of 0.
  EXPECT_FALSE(stat.ok());
}

TEST(Extensions, UsageWithoutASessionAsksAShortLivedChild) {
  FakeRun f;
  Harness h(f, test::AssistantOptions());
  auto r = call(h, "_hoxel/usage", nullptr);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The windows are in minutes: 5 hours are 300 and 7 days are 10080. The second limit has no
  // resetsAt at all, so a reader of the answer has to treat that member as optional.
  bj::value want = bj::object{{"plan", "pro"},
                              {"limits", bj::array{bj::object{{"kind", "session"},
                                                              {"label", shown("5 hours")},
                                                              {"percent", 12.5},
                                                              {"resetsAt", 1798344000250},
                                                              {"windowMins", 300}},
                                                   bj::object{{"kind", "weekly_scoped"},
                                                              {"label", shown("This week") + " · Opus"},
                                                              {"percent", 40},
                                                              {"windowMins", 10080}}}}};
  // Comparing the written text means that the two sides must look alike as JSON; whether a number
  // is held as an integer or a double doesn't matter in itself.
  EXPECT_EQ(base::json::Write(*r), base::json::Write(want));
  // The probe ran in the temporary folder, asked initialize then get_usage, and is gone.
  auto start = f.Start();
  ASSERT_TRUE(start);
  EXPECT_EQ(fs::path(start->at("cwd").as_string().c_str()), fs::temp_directory_path());
  auto controls = test::ControlRequestsIn(f);
  // The exact count matters as much as the order: a third request would mean that the probe did
  // more than shake hands and ask for usage.
  ASSERT_EQ(controls.size(), 2u);
  EXPECT_EQ(controls[0], (bj::object{{"subtype", "initialize"}}));
  EXPECT_EQ(controls[1], (bj::object{{"subtype", "get_usage"}, {"skip_behaviors", true}}));
  int pid = static_cast<int>(start->at("pid").as_int64());
  // The answer may arrive before the process has finished ending, so its end is polled for up to
  // 10 seconds instead of being checked once. The loop also stops at the deadline, which is why
  // the check after it decides the result.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (sysenv::PidAlive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(sysenv::PidAlive(pid));
}

TEST(Extensions, UsageAsksALiveChildFirstAndReportsNoLimitsWhenNoneAreAvailable) {
  // Scripts the fake's answer to get_usage: a plan name, but no rate limits on offer. The expected
  // reply keeps the plan and has an empty list, so "no limits" is not an error.
  FakeRun f(bj::object{
      {"control", bj::object{{"get_usage", bj::object{{"response", bj::object{{"subscription_type", "max"},
                                                                              {"rate_limits_available", false}}}}}}}});
  Harness h(f, test::AssistantOptions());
  std::string id = h.StartedSession(f.dir.str());
  auto r = call(h, "_hoxel/usage", bj::object{});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (bj::object{{"plan", "max"}, {"limits", bj::array{}}}));
  EXPECT_EQ(starts(f).size(), 1u);  // the session's own child answered
}

// The transcript is a chain u1, a1, u2, att through parentUuid; q1 is not a line of its own and
// appears only as the source_uuid of att. Each rewind forks at the parent of the line it finds: q1
// leads to att and forks at u2, u2 forks at a1, and u1 has no parent, so nothing is left to fork
// from.
TEST(Extensions, RewindMovesTheSessionToANewIdForkedBeforeTheMessage) {
  // The turn gives no result until the fake reads a line containing "interrupt". That holds it
  // open for as long as the test needs to see a rewind refused, with no reliance on timing.
  bj::array hangingTurn{
      bj::object{{"await_in", "\"interrupt\""}},
      bj::object{
          {"emit", bj::object{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", ""}}}}};
  FakeRun f(bj::object{{"turns", bj::array{hangingTurn}}});
  Harness h(f, test::AssistantOptions());
  const std::string id = "2d9e6b4f-2c3e-4f70-9b0c-1d2e3f4a5b6c";
  const std::string u1 = "aaaaaaaa-0000-4000-8000-000000000001", a1 = "aaaaaaaa-0000-4000-8000-000000000002",
                    u2 = "aaaaaaaa-0000-4000-8000-000000000003", q1 = "aaaaaaaa-0000-4000-8000-000000000004",
                    att = "aaaaaaaa-0000-4000-8000-000000000005";
  std::string dir = f.dir.str("proj");
  fs::create_directories(dir);
  writeTranscript(f, id, dir,
                  {userLine(u1, nullptr, "one"),
                   bj::object{{"type", "assistant"},
                              {"uuid", a1},
                              {"parentUuid", u1},
                              {"message", bj::object{{"role", "assistant"}, {"content", bj::array{}}}}},
                   userLine(u2, bj::value(a1), "two"),
                   bj::object{{"type", "attachment"},
                              {"uuid", att},
                              {"parentUuid", u2},
                              {"attachment", bj::object{{"type", "queued_command"}, {"source_uuid", q1}}}}});
  resumed(h, id, dir);

  auto bad = call(h, "_hoxel/rewind", bj::object{{"sessionId", id}, {"messageId", "nope"}});
  ASSERT_FALSE(bad.ok());
  auto [code, data] = test::RpcErrorOf(bad.error());
  // A failed rewind must leave the session as it was: the same id is used again right below.
  EXPECT_EQ(code, -32602);
  EXPECT_EQ(data, (bj::object{{"messageId", "nope"}, {"error", "message not found in transcript"}}));

  // A queued message forks before its attachment line.
  auto r = call(h, "_hoxel/rewind", bj::object{{"sessionId", id}, {"messageId", q1}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("fork"), (bj::object{{"from", id}, {"at", u2}}));
  std::string mid = r->at("sessionId").as_string().c_str();
  // Rewinding again before a start searches the first source again.
  r = call(h, "_hoxel/rewind", bj::object{{"sessionId", mid}, {"messageId", u2}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string fresh = r->at("sessionId").as_string().c_str();
  EXPECT_TRUE(isUUID(fresh));
  // The source is still id and not mid. No process ever ran under mid, so there is no conversation
  // of its own to resume, and a fork naming it would lead nowhere.
  EXPECT_EQ(*r, (bj::object{{"sessionId", fresh}, {"fork", bj::object{{"from", id}, {"at", a1}}}}));
  // Rewinding retires the old id, so a client must switch to the returned one. Takeover by fork
  // differs: there the old id keeps working.
  for (const auto& old : {id, mid}) {
    auto gone = call(h, "_hoxel/warm", bj::object{{"sessionId", old}});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(test::RpcErrorOf(gone.error()).second, (bj::object{{"sessionId", old}, {"error", "unknown session"}}));
  }

  // The next prompt resumes the source up to the fork point into the new id.
  auto prompt = std::async(std::launch::async, [&] { return h.Prompt(fresh, "again"); });
  // Prompt returns only when the turn ends, hence the second thread. Once the text shows up in the
  // fake's input, the child has started and the turn is running, which the checks on argv and on
  // the refused rewind both need.
  ASSERT_TRUE(f.WaitFor([](const bj::object& rec) {
    return rec.contains("in") && rec.at("in").as_string().find("\"again\"") != std::string::npos;
  }));
  // Index 0 is the first child of the whole run, since neither the resume nor the two rewinds
  // started one.
  auto argv = argvOf(starts(f).at(0));
  auto at = std::find(argv.begin(), argv.end(), "--resume");
  ASSERT_NE(at, argv.end());
  std::vector<std::string> want{"--resume", id, "--resume-session-at", a1, "--fork-session", "--session-id", fresh};
  // Seven neighbouring arguments are compared in one go, so each flag must be directly followed by
  // its value and the order is fixed too.
  EXPECT_EQ(std::vector<std::string>(at, std::min(at + 7, argv.end())), want);

  // During the turn a rewind is refused.
  auto busy = call(h, "_hoxel/rewind", bj::object{{"sessionId", fresh}, {"messageId", u2}});
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(test::RpcErrorOf(busy.error()),
            (std::pair<int64_t, bj::value>{-32600, "cannot rewind while a turn is running"}));
  // Cancelling sends the interrupt that the scripted turn waits for; the fake then emits its
  // result and the prompt on the other thread returns. The turn has to be over before the last
  // rewind, which would otherwise be refused like the one above.
  ASSERT_TRUE(h.conn->Cancel(acp::CancelNotification{{}, fresh}).ok());
  ASSERT_EQ(prompt.wait_for(20s), std::future_status::ready);

  // The first message: a fresh conversation.
  r = call(h, "_hoxel/rewind", bj::object{{"sessionId", fresh}, {"messageId", u1}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // An empty fork object tells the client that the new id continues from nothing.
  EXPECT_EQ(r->at("fork"), bj::object{});
  EXPECT_NE(r->at("sessionId"), bj::value(fresh));
}

// A process of the test standing in for another Claude Code holding a
// session; named claude unless plain.
struct holderProc {
  // Positive only while there is a process to clean up; -1 before the spawn and again once
  // WaitEnded has reaped it.
  pid_t pid = -1;
  holderProc(const FakeRun& f, bool claudeNamed) {
    std::string prog = "/bin/sleep";
    if (claudeNamed) {
      // A link named claude that points to sleep gives the process a claude path and argv[0] while
      // it does nothing but wait.
      prog = f.dir.str("bin/claude");
      std::error_code ec;
      fs::create_directories(f.dir.str("bin"));
      // The error code is ignored on purpose: a second holder in the same run finds the link
      // already there, and the existing one serves as well.
      fs::create_symlink("/bin/sleep", prog, ec);
    }
    // posix_spawn takes pointers to non-const char, hence the cast; the text itself isn't changed.
    // The list must end with a null pointer.
    char* argv[] = {prog.data(), const_cast<char*>("60"), nullptr};
    EXPECT_EQ(posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~holderProc() {
    // This guard matters: kill with a pid of -1 would signal every process the user may signal,
    // and 0 the test's own process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Waits (with a deadline) until the process has ended; reaps it.
  bool WaitEnded(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // With WNOHANG the call returns 0 while the process runs and its pid once it has ended. The
      // test is the parent, so the ended process stays a zombie until it is reaped here.
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        // After reaping, the system may give the number to another process, so the destructor must
        // no longer use it.
        pid = -1;
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
};

// name includes the extension, because one case checks that a file not ending in .json is passed
// over.
void writeSessionFile(const FakeRun& f, const std::string& name, const bj::object& o) {
  fs::create_directories(f.config + "/sessions");
  std::ofstream(f.config + "/sessions/" + name) << base::json::Write(o);
}

TEST(Extensions, HoldersAndTakeover) {
  FakeRun f;
  Options o = test::AssistantOptions();
  o.timing.holderExit = 2s;
  Harness h(f, o);
  std::string dir = f.dir.str();
  std::string id = h.StartedSession(dir);
  // The pid of the session's own child is needed for one of the files below and to check that
  // killing the holder spares it.
  int own = h.agent->childPid(id);
  ASSERT_GT(own, 0);
  // Both run under the name claude, so the name alone can't tell them apart. Only the first is
  // recorded as holding this session; the second must survive the takeover.
  holderProc holder(f, true), other(f, true);
  ASSERT_GT(holder.pid, 0);
  writeSessionFile(f, "1.json",
                   {{"pid", holder.pid}, {"sessionId", id}, {"cwd", dir}, {"name", "claude"}, {"status", "busy"}});
  // The files from here on must each be left out for a different reason: the session's own child,
  // the test process itself, an id in the wrong member, pid 0, a pid given as a string, and a
  // wrong extension. Counting the test process would make it a target of the kill below.
  writeSessionFile(f, "2.json", {{"pid", own}, {"sessionId", id}, {"cwd", dir}});
  writeSessionFile(f, "3.json", {{"pid", ::getpid()}, {"sessionId", id}});
  // The id inside another member only.
  writeSessionFile(f, "4.json", {{"pid", other.pid}, {"sessionId", "other"}, {"name", id}});
  writeSessionFile(f, "5.json", {{"pid", 0}, {"sessionId", id}});
  writeSessionFile(f, "6.json", {{"pid", "12"}, {"sessionId", id}});
  writeSessionFile(f, "7.txt", {{"pid", other.pid}, {"sessionId", id}});

  auto r = call(h, "_hoxel/holders", bj::object{{"sessionId", id}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Comparing the whole object also proves that the list has exactly one entry and that sessionId
  // isn't repeated in it.
  EXPECT_EQ(*r,
            (bj::object{{"holders", bj::array{bj::object{
                                        {"pid", holder.pid}, {"name", "claude"}, {"status", "busy"}, {"cwd", dir}}}}}));

  // kill ends the holder and leaves the session's own child alone.
  r = call(h, "_hoxel/takeover", bj::object{{"sessionId", id}, {"action", "kill"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (bj::object{{"sessionId", id}}));
  EXPECT_TRUE(holder.WaitEnded(5s));
  EXPECT_TRUE(sysenv::PidAlive(own));
  EXPECT_TRUE(sysenv::PidAlive(other.pid));

  // fork: a new id, the old one still reaches the session, and the next
  // start forks the whole transcript.
  ASSERT_TRUE(h.Prompt(id, "hello").ok());
  // The prompt just before gives the conversation a finished turn, so the fork starts from an idle
  // session that has a running child.
  r = call(h, "_hoxel/takeover", bj::object{{"sessionId", id}, {"action", "fork"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string forked = r->at("sessionId").as_string().c_str();
  EXPECT_NE(forked, id);
  EXPECT_TRUE(isUUID(forked));
  // Both ids lead to one session object. That is why the prompt below can still use the old id.
  EXPECT_EQ(h.agent->findSession(id), h.agent->findSession(forked));
  // Checked without polling: the old child must already be gone when the fork is answered. The
  // next prompt then has to start a second one, which is where the fork flags appear.
  EXPECT_FALSE(sysenv::PidAlive(own));
  auto p = h.Prompt(id, "after");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  auto all = starts(f);
  ASSERT_EQ(all.size(), 2u);
  auto argv = argvOf(all[1]);
  EXPECT_EQ(flagOf(argv, "--resume"), id);
  EXPECT_EQ(flagOf(argv, "--session-id"), forked);
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--fork-session"), argv.end());
  // Without a stop point the whole transcript is carried over, unlike a rewind, which names the
  // message to stop at. flagOf would give the same empty string for a flag in last place, so argv
  // is searched directly.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--resume-session-at"), argv.end());
}

TEST(Extensions, TakeoverKillLeavesAPidThatNoLongerNamesAClaudeHolder) {
  FakeRun f;
  Harness h(f, test::AssistantOptions());
  const std::string id = "3e0f7c5a-3d4f-4a81-8c1d-2e3f4a5b6c7d";
  resumed(h, id, f.dir.str());
  // A stale file whose pid now belongs to another program, and one written
  // before its claude process started.
  holderProc plain(f, false), later(f, true);
  writeSessionFile(f, "1.json", {{"pid", plain.pid}, {"sessionId", id}});
  writeSessionFile(f, "2.json", {{"pid", later.pid}, {"sessionId", id}});
  // An hour ago is well before the process was spawned, so the file can't be about it. The time is
  // set after the file is written, since writing would move it back to now.
  auto past = std::chrono::system_clock::now() - 1h;
  struct timespec times[2];
  // Entry 0 is the access time and entry 1 the modification time; utimensat sets both.
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(past);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, (f.config + "/sessions/2.json").c_str(), times, 0), 0);

  auto r = call(h, "_hoxel/holders", bj::object{{"sessionId", id}});
  ASSERT_TRUE(r.ok());
  // Listing still reports both entries. The stricter check, that the process is a claude and no
  // younger than its file, applies before a kill.
  EXPECT_EQ(r->at("holders").as_array().size(), 2u);
  r = call(h, "_hoxel/takeover", bj::object{{"sessionId", id}, {"action", "kill"}});
  // Finding nothing it may end is not a failure: takeover answers with the session id just as it
  // does after a real kill.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (bj::object{{"sessionId", id}}));
  EXPECT_TRUE(sysenv::PidAlive(plain.pid));
  EXPECT_TRUE(sysenv::PidAlive(later.pid));
}

TEST(Extensions, WarmStartsAMissingChildAndLeavesARunningOneAlone) {
  FakeRun f;
  Harness h(f, test::AssistantOptions());
  const std::string id = "4f1a8d6b-4e5a-4b92-9d2e-3f4a5b6c7d8e";
  resumed(h, id, f.dir.str());
  // -1 stands for no running child, which confirms that the resume didn't start one and that the
  // pid seen later comes from warm.
  EXPECT_EQ(h.agent->childPid(id), -1);
  auto r = call(h, "_hoxel/warm", bj::object{{"sessionId", id}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, bj::object{});
  int pid = h.agent->childPid(id);
  EXPECT_GT(pid, 0);
  r = call(h, "_hoxel/warm", bj::object{{"sessionId", id}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(h.agent->childPid(id), pid);
  // The count also rules out a second child that was started and dropped again, which the
  // unchanged pid alone would not show.
  EXPECT_EQ(starts(f).size(), 1u);
}

TEST(Extensions, ReconnectCountsTheRunningChildren) {
  FakeRun f;
  Harness h(f, test::AssistantOptions());
  fs::create_directories(f.dir.str("a"));
  fs::create_directories(f.dir.str("b"));
  h.StartedSession(f.dir.str("a"));
  h.StartedSession(f.dir.str("b"));
  auto r = call(h, "_hoxel/mcp_reconnect", bj::object{{"server", "hoxel"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (bj::object{{"reconnected", 2}}));
  // Both children write to the records of the same run, so two matching requests mean one for each
  // child, not just a count in the reply.
  int sent = 0;
  for (const auto& c : test::ControlRequestsIn(f))
    if (c == bj::object{{"subtype", "mcp_reconnect"}, {"serverName", "hoxel"}}) ++sent;
  EXPECT_EQ(sent, 2);

  // Here the child refuses the reconnect. The call itself still succeeds, with a count of 0 and
  // the child's text under error, so a caller has to look at the reply and not only at whether the
  // call worked.
  FakeRun g(bj::object{{"control", bj::object{{"mcp_reconnect", bj::object{{"error", "no such server"}}}}}});
  Harness h2(g, test::AssistantOptions());
  h2.StartedSession(g.dir.str());
  r = call(h2, "_hoxel/mcp_reconnect", bj::object{{"server", "x"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("reconnected"), 0);
  EXPECT_NE(r->at("error").as_string().find("no such server"), std::string::npos);
}

TEST(Extensions, TaskRequestsReachTheChild) {
  // Scripts an empty response to background_tasks, so the reply lacks the member that would say
  // whether the task was moved.
  FakeRun f(bj::object{{"control", bj::object{{"background_tasks", bj::object{{"response", bj::object{}}}}}}});
  Harness h(f, test::AssistantOptions());
  std::string id = h.StartedSession(f.dir.str());
  auto r = call(h, "_hoxel/task_stop", bj::object{{"sessionId", id}, {"taskId", "b1"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, bj::object{});
  // An answer without `backgrounded` counts as moved.
  r = call(h, "_hoxel/task_background", bj::object{{"sessionId", id}, {"toolCallId", "t1"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (bj::object{{"backgrounded", true}}));
  r = call(h, "_hoxel/withdraw", bj::object{{"sessionId", id}, {"messageIds", bj::array{"m1", "m2"}}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (bj::object{{"withdrawn", bj::array{"m1", "m2"}}}));
  auto c = test::ControlRequestsIn(f);
  // One request from the child's start comes first, then stop_task, background_tasks and a cancel
  // for each message id in the order given: 1 + 1 + 1 + 2 = 5. The cancel for m2 is therefore at
  // index 4.
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[1], (bj::object{{"subtype", "stop_task"}, {"task_id", "b1"}}));
  EXPECT_EQ(c[2], (bj::object{{"subtype", "background_tasks"}, {"tool_use_id", "t1"}}));
  EXPECT_EQ(c[4], (bj::object{{"subtype", "cancel_async_message"}, {"message_uuid", "m2"}}));
}

TEST(Usage, ParseUsageTable) {
  std::string week = shown("This week");
  // The cases fix how limits are chosen: a filled limits list wins, the five_hour and seven_day
  // windows are used when it is empty or missing, and a window whose utilization is null is
  // dropped. A kind without a known label is shown with spaces for underscores and has no
  // windowMins; a reset time that can't be read is left out.
  struct Case {
    const char* name;
    const char* body;
    const char* want;  // the answer as JSON; null for an error
  } cases[] = {
      {"limits in order", R"({"subscription_type":"pro","rate_limits_available":true,"rate_limits":{"limits":[
         {"kind":"weekly_scoped","percent":1,"resets_at":null},
         {"kind":"extra_usage_credits","percent":2.5,"resets_at":"bad"}]}})",
       R"({"plan":"pro","limits":[{"kind":"weekly_scoped","label":"WEEK","percent":1,"windowMins":10080},
         {"kind":"extra_usage_credits","label":"extra usage credits","percent":2.5}]})"},
      {"windows when the list is empty",
       R"({"subscription_type":null,"rate_limits_available":true,"rate_limits":{"limits":[],
         "five_hour":{"utilization":50,"resets_at":"2026-01-01T00:00:00Z"},"seven_day":{"utilization":null}}})",
       R"({"limits":[{"kind":"session","label":"FIVE","percent":50,"resetsAt":1767225600000,"windowMins":300}]})"},
      {"both windows",
       R"({"rate_limits_available":true,"rate_limits":{"five_hour":{"utilization":1},"seven_day":{"utilization":2}}})",
       R"({"limits":[{"kind":"session","label":"FIVE","percent":1,"windowMins":300},
         {"kind":"weekly_all","label":"WEEK","percent":2,"windowMins":10080}]})"},
      {"not available",
       R"({"subscription_type":"max","rate_limits_available":false,"rate_limits":{"five_hour":{"utilization":1}}})",
       R"({"plan":"max","limits":[]})"},
      {"no rate limits", R"({"rate_limits_available":true})", R"({"limits":[]})"},
      {"not an object", R"([1])", nullptr},
      {"a member of the wrong type", R"({"rate_limits_available":"yes"})", nullptr},
  };
  for (const auto& c : cases) {
    auto r = parseUsage(bj::parse(c.body));
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    std::string want = c.want;
    // WEEK and FIVE in the expected JSON stand for texts that come from shown(), so the table
    // doesn't repeat them. Each search starts again at the front until no placeholder is left, so
    // a replacement must not contain its own placeholder.
    for (auto [from, to] : {std::pair<std::string, std::string>{"WEEK", week}, {"FIVE", shown("5 hours")}})
      for (size_t at; (at = want.find(from)) != std::string::npos;) want.replace(at, from.size(), to);
    // The expected text is parsed and written again, which removes the line breaks and indentation
    // of the raw strings before the comparison.
    EXPECT_EQ(base::json::Write(acp::Encode(*r)), base::json::Write(bj::parse(want))) << c.name;
  }
  // 05:00 at an offset of +01:00 is 04:00 UTC, the same moment as in the next check. There the
  // fraction .250123 is cut to 250 ms, so both give the same number.
  EXPECT_EQ(isoMs("2026-12-27T05:00:00.250+01:00"), 1798344000250);
  EXPECT_EQ(isoMs("2026-12-27T04:00:00.250123Z"), 1798344000250);
  // 0 means that there is no usable time, for an empty text as well as for one that isn't a date.
  EXPECT_EQ(isoMs(""), 0);
  EXPECT_EQ(isoMs("yesterday"), 0);
}

}  // namespace
}  // namespace hoxel::claude
