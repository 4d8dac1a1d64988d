// run against a loopback fake of the service that records what it was sent
// and answers with a scripted event stream; --dev in a clone of a plain git
// repository on this computer.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/json.h"
#include "cli/commands.h"
#include "cli/test_fixture.h"
#include "cli/testing.h"
#include "config/config.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/git.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::cli {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using testing::InFolder;

struct Outcome {
  std::string error, out, err;
};

// Runs the command with descriptors 1 and 2 captured, so tests can check what went to each; a
// success leaves error empty.
Outcome run(const RunOptions& o) {
  testkit::OutputCapture out(1);
  testkit::OutputCapture err(2);
  base::Status st = Run(o);
  std::string text = out.Text();
  return Outcome{st.ok() ? "" : st.error().Message(), text, err.Text()};
}

// The service as a fake answering `answer` to every request.
class Runs : public ::testing::Test {
 protected:
  // The fake's port is known only once it exists, so it goes into the environment here, before
  // config::Load.
  void SetUp() override {
    testing::UseDataFolder(top, env);
    env.Set("PELMAR_PORT", std::to_string(fake.port()));
    ASSERT_TRUE(config::Load().ok());
  }
  // Returns a copy made under the lock that the fake's handler also takes, so a test can look at
  // it while the server is still up.
  std::vector<testkit::TestRequest> requests() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
  // Needs at least one recorded request, as back() has no meaning on an empty list. A body that
  // isn't JSON reads as null.
  bj::value lastBody() { return base::json::Parse(requests().back().body).value_or(bj::value()); }

  // Declared before fake, whose handler uses mu, seen and answer: members are built in this order
  // and destroyed in reverse, so the three outlast the server.
  std::mutex mu;
  std::vector<testkit::TestRequest> seen;
  std::string answer;  // the body of every 200 answer
  testkit::TestServer fake{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    std::string a;
    {
      // Held just for recording and copying the answer, not while the response is sent.
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r);
      a = answer;
    }
    c.Respond(200, {{"Content-Type", "text/event-stream"}}, a);
  }};
  testkit::TempDir top{"cli-run"};
  testkit::ScopedEnv env;
  // Built from the path of top, so it has to stay below it. Relative names such as "@args.json"
  // are then found in that folder.
  InFolder here{top.str("")};
};

// Frames each string as one event: a "data: " line and the blank line that ends it.
std::string events(const std::vector<std::string>& data) {
  std::string out;
  for (const std::string& d : data) out += "data: " + d + "\n\n";
  return out;
}

// Each case scripts a whole stream and checks standard output, standard error and the returned
// error apart. The first also feeds a comment, a start event, a line that isn't JSON and a log
// after the result, none of which may show up. 50 ms is 0.05 seconds and prints as 0.1s. The
// commit case has no result event, so it fails although its changes were reported.
TEST_F(Runs, TheEventStreamIsPrintedUntilItsOutcome) {
  struct Case {
    std::string name, body, out, err, error;
  } cases[] = {
      {"logs, progress and a result",
       ": a comment\n" +
           events({R"({"type":"start","data":{}})", R"({"type":"log","data":{"message":"x","level":"info"}})",
                   R"({"type":"progress","data":0.5})", "not json",
                   R"({"type":"progress","data":{"message":{"done":2}}})",
                   R"({"type":"result","data":{"value":{"a":1},"ms":1234}})",
                   R"({"type":"log","data":{"message":"after the end"}})"}),
       "{\n  \"a\": 1\n}\n", "  › x\n  · 0.5\n  · {\"done\":2}\n  ✓ geo.check done in 1.2s\n", ""},
      {"a result without value", events({R"({"type":"result","data":{"ms":50}})"}), "\n",
       "  ✓ geo.check done in 0.1s\n", ""},
      {"a failure with its stack", events({R"j({"type":"error","data":{"message":"boom","stack":"at f (a.ts:1)"}})j"}),
       "", "at f (a.ts:1)\n", "geo.check failed: boom"},
      {"a trial run rolled back",
       events(
           {R"({"type":"dev","data":{"mode":"rollback","run_id":"r1","changes":[{"table":"posts","op":"insert","id":"a"},)"
            R"({"table":"posts","op":"update","id":7},{"table":"tags","op":"delete","id":"c"},{"table":"x","op":"odd","id":"d"}],)"
            R"("files":{"out/v.mp4":"write"}}})",
            R"({"type":"result","data":{"value":null,"ms":0}})"}),
       "null\n",
       "  ↺ Trial run rolled back; tables and the work folder are untouched. It would have changed:\n"
       "    + posts a\n    ~ posts 7\n    - tags c\n     x d\n    ~ out/v.mp4\n  ✓ geo.check done in 0.0s\n",
       ""},
      {"a trial run written for real, changing nothing",
       events({R"({"type":"dev","data":{"mode":"commit","run_id":"r9"}})"}), "",
       "  ✎ Written for real (undo: pelmar run --undo r9):\n    (nothing)\n",
       "The connection dropped before a result came back"},
      {"a stream that ends after its start", events({R"({"type":"start","data":{}})"}), "", "",
       "The connection dropped before a result came back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.body;
    // The third value is dev and the last is undo; both are off here, so this is a plain run of
    // the named function.
    Outcome r = run({"geo.check", "", false, false, false, ""});
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The request is the same in all cases, so looking at the last one is enough.
  const testkit::TestRequest sent = requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/_velmont/api/local/run");
  EXPECT_EQ(sent.header.at("x-pelmar"), "1");
  // Compares the whole object, which also proves that no "dev" member is sent. Empty input arrives
  // as null and an unset chat as an empty string.
  EXPECT_EQ(lastBody(), (bj::object{{"fn", "geo.check"}, {"input", nullptr}, {"chat_id", ""}}));
}

// Checks what is sent, and that input or flags which can't be used stop the command before any
// request.
TEST_F(Runs, InputAndFlagsShapeTheRequest) {
  answer = events({R"({"type":"result","data":{"value":1,"ms":1}})"});
  top.Write("args.json", R"({"channel_id":"c1"})");
  // Read back below as "chat_id" in each body that is sent.
  env.Set("PELMAR_CHAT_ID", "chat-7");
  struct Case {
    std::string name;
    RunOptions o;
    // Only the start of the expected message, since the parser's or the system's own words may
    // follow.
    std::string error;
    bj::value body;  // null: no request
  } cases[] = {
      {"JSON input",
       {"a.f", R"([1,"x"])", false, false, false, ""},
       "",
       bj::object{{"fn", "a.f"}, {"input", bj::array{1, "x"}}, {"chat_id", "chat-7"}}},
      {"input from a file, --commit without --dev",
       {"a.f", "@args.json", false, true, true, ""},
       "",
       bj::object{{"fn", "a.f"}, {"input", bj::object{{"channel_id", "c1"}}}, {"chat_id", "chat-7"}}},
      {"bad JSON", {"a.f", "{bad", false, false, false, ""}, "--input isn't valid JSON: ", nullptr},
      {"a missing input file", {"a.f", "@missing.json", false, false, false, ""}, "open missing.json", nullptr},
      {"--dev on this computer",
       {"a.f", "", true, false, false, ""},
       "--dev trial-runs unpushed code inside a project from pelmar clone; in Pelmar on this computer, plain pelmar "
       "run already uses the current code",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps requests from earlier cases, so each case counts from here.
    const size_t before = requests().size();
    Outcome r = run(c.o);
    EXPECT_EQ(r.error.substr(0, c.error.size()), c.error) << r.error;
    // An empty prefix matches any message, so success needs this check of its own.
    if (c.error.empty()) {
      EXPECT_EQ(r.error, "");
    }
    // Stops the test on a wrong count, before lastBody() could return the body of an earlier case.
    ASSERT_EQ(requests().size() - before, c.body.is_null() ? 0u : 1u);
    if (!c.body.is_null()) {
      EXPECT_EQ(lastBody(), c.body);
    }
  }

  // No function lists them; --undo undoes even when one is named.
  answer =
      R"({"list":[{"name":"geo.check","file":"local/geo.ts"},{"name":"a.very.long.function.name.here","file":"local/a.ts"}]})";
  // dev is set outside a clone, which would be refused for a named function; the listing comes
  // first, so it doesn't matter. The second name has 30 characters, over the column's 28, and is
  // followed by a single space.
  Outcome r = run({"", "", true, false, false, ""});
  EXPECT_EQ(r.out, "geo.check                    local/geo.ts\na.very.long.function.name.here local/a.ts\n");
  EXPECT_EQ(requests().back().target, "/_velmont/api/local/functions");
  answer = R"({"list":[]})";
  EXPECT_EQ(run({"", "", false, false, false, ""}).out, "The back office has no local functions yet (local/*.ts)\n");
  answer = R"({"reverted":3,"errors":["posts/a changed since"]})";
  // The broken input and dev would each fail a run. With an undo id neither is looked at.
  r = run({"a.f", "{bad", true, false, false, "r17"});
  EXPECT_EQ(r.error, "");
  // A row that could not be reverted is a line on standard error, not a failure of the command.
  EXPECT_EQ(r.err, "  ✓ Reverted 3 rows\n  ! posts/a changed since\n");
  EXPECT_EQ(requests().back().target, "/_velmont/api/local/dev-runs/r17/undo");
  EXPECT_EQ(requests().back().method, "POST");
}

// Uses real git, as the choice of files rests on its diff against the upstream branch and its list
// of untracked files.
TEST_F(Runs, DevSendsWhatTheCloneChangedAndDidNotPush) {
  PELMAR_NEED_PART(testkit::GitMissing());
  testkit::GitSandbox sandbox;
  testing::SeedOrigin(top, {{"local/a.ts", "a1\n"}, {"local/gone.ts", "gone\n"}, {"local/b.ts", "b1\n"}});
  // Cloning also sets the upstream branch that "@{u}" names.
  testkit::Git(top.str(), {"clone", "-q", top.str("origin.git"), "clone"});
  const fs::path clone = top.path() / "clone";
  // Makes the clone a remote target: the fake's address and the project come from this file, the
  // token from the environment.
  testkit::WriteFile(clone / ".pelmar" / "remote.json", R"({"server":")" + fake.URL("") + R"(","project":"p1"})");
  env.Set("PELMAR_SERVER_TOKEN", "pelmar_pat_t");
  // Starts in a subfolder on purpose: the clone has to be found from below, and the paths sent
  // must still begin with "local/".
  InFolder inClone((clone / "local").string());
  answer = events({R"({"type":"result","data":{"value":1,"ms":1}})"});

  // Only a deletion: the server's code, still a trial run.
  fs::remove(clone / "local" / "gone.ts");
  Outcome r = run({"a.f", "", true, false, false, ""});
  EXPECT_EQ(r.error, "");
  // Matches only the beginning, because the line about the finished run comes after it.
  EXPECT_EQ(r.err.rfind("  · No unpushed changes: trial-running the server's code\n", 0), 0u) << r.err;
  // "files" is empty but "dev" is there, which keeps this from becoming an ordinary run.
  EXPECT_EQ(lastBody().at("dev"), (bj::object{{"files", bj::object{}}, {"commit", false}, {"allow_external", false}}));

  // A committed change, an uncommitted one, new files; the clone's own files
  // and one over 1 MiB stay here.
  testkit::WriteFile(clone / "local" / "a.ts", "a2\n");
  // -a also commits the deletion of gone.ts, so from here on it is an unpushed commit; it must
  // still be left out of the files.
  testkit::Git(clone.string(), {"commit", "-qam", "a2"});
  // Written after the commit, so this one stays an uncommitted edit.
  testkit::WriteFile(clone / "local" / "b.ts", "b2\n");
  // By default git prints such a name quoted and escaped, and no file would be found under it;
  // this covers the core.quotePath setting in devFiles.
  testkit::WriteFile(clone / "local" / "新.ts", "new\n");
  testkit::WriteFile(clone / ".mcp.json", "{}");
  // One byte over the limit, so it is left out; edge.ts below has exactly 1048576 bytes and is
  // sent.
  testkit::WriteFile(clone / "local" / "big.ts", std::string((1 << 20) + 1, 'x'));
  testkit::WriteFile(clone / "local" / "edge.ts", std::string(1 << 20, 'y'));
  r = run({"a.f", "", true, true, true, ""});
  EXPECT_EQ(r.error, "");
  // The four are a.ts, b.ts, edge.ts and 新.ts.
  EXPECT_EQ(r.err.rfind("  · Trial-running with 4 changed files\n", 0), 0u) << r.err;
  const testkit::TestRequest sent = requests().back();
  // A remote target has another path prefix than the service on this computer, and names its
  // project and token in headers.
  EXPECT_EQ(sent.target, "/_pelmar/api/local/run");
  EXPECT_EQ(sent.header.at("authorization"), "Bearer pelmar_pat_t");
  EXPECT_EQ(sent.header.at("x-pelmar-project"), "p1");
  const bj::value dev = lastBody().at("dev");
  EXPECT_EQ(dev.at("commit"), true);
  EXPECT_EQ(dev.at("allow_external"), true);
  std::vector<std::string> names;
  for (const auto& kv : dev.at("files").as_object()) names.push_back(std::string(kv.key()));
  // Sorted so that the check doesn't depend on the order of members in the JSON; the name beyond
  // ASCII comes last by its bytes.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"local/a.ts", "local/b.ts", "local/edge.ts", "local/新.ts"}));
  // The text on disk is sent, not the "b1" that was last committed.
  EXPECT_EQ(dev.at("files").at("local/b.ts"), "b2\n");
}

}  // namespace
}  // namespace pelmar::cli
