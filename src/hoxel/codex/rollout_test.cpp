/*
 * Checks that rollout lines become the cards a client sees, first function by function and then
 * through the whole adapter. The plain tests call the parsing, searching, following and ordering
 * functions on literal strings and temporary files, passing times in where a wait would otherwise
 * be needed. The CodexRolloutLive tests write a scenario of notifications, requests and rollout
 * writes, run it in a Rig, and compare the updates that reach the client. Those updates can arrive
 * after the call that caused them has returned, so the live tests collect them again and again
 * until enough are there. The two line builders below supply the rollout text for both kinds.
 */
#include "hoxel/codex/rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/codex/shown_texts.h"
#include "hoxel/codex/test_rig.h"
#include "hoxel/codex/texts.h"

namespace hoxel::codex {
namespace {

using namespace testrig;
namespace fs = std::filesystem;

// Builds a complete `exec` call line without its line feed, so a caller can join, split or leave
// it unfinished. The default time is one second before that of outputLine, which puts a call ahead
// of its output.
std::string execLine(const std::string& id, const std::string& code, const std::string& ts = "2025-01-02T03:04:05Z") {
  return bjson::Write(
      bj::object{{"timestamp", ts},
                 {"type", "response_item"},
                 {"payload", {{"type", "custom_tool_call"}, {"name", "exec"}, {"call_id", id}, {"input", code}}}});
}
// Carries no tool name: an output is tied to its call by call_id alone. The output is a JSON value
// because a cell may answer with a string or with a list of parts.
std::string outputLine(const std::string& id, bj::value output, const std::string& ts = "2025-01-02T03:04:06Z") {
  return bjson::Write(
      bj::object{{"timestamp", ts},
                 {"type", "response_item"},
                 {"payload", {{"type", "custom_tool_call_output"}, {"call_id", id}, {"output", output}}}});
}

TEST(CodexTexts, OneLine) {
  // The limit counts what is kept, and the mark comes on top: 100 characters become 80 plus "…",
  // while exactly 80 further down stay unmarked.
  EXPECT_EQ(base::OneLine(std::string(100, 'x'), 80), std::string(80, 'x') + "…");
  EXPECT_EQ(base::OneLine("  a\n\n b\t c  ", 80), "a b c");
  EXPECT_EQ(base::OneLine(std::string(80, 'x'), 80), std::string(80, 'x'));
  // Each of these characters takes three bytes in UTF-8, so a limit of 3 that counted bytes would
  // keep one of them instead of three.
  std::string wide;
  for (int i = 0; i < 5; i++) wide += "中";
  // Five characters cut to three: nine bytes of text are kept, then the mark.
  EXPECT_EQ(base::OneLine(wide, 3), "中中中…");
  // A broken character counts as one and swallows nothing after it, in titles
  // as in code lines.
  EXPECT_EQ(base::OneLine("\xE4"
                          "abc",
                          2),
            "\xE4"
            "a…");
  // The literal is split because a hex escape takes in every hex digit that follows, so "\xE4abc"
  // would be read as one oversized escape. E4 announces a three-byte character, but "a" cannot
  // continue it, so E4 counts as one and "a" as the second.
  EXPECT_EQ(cutChars("\xE4"
                     "abc",
                     2),
            "\xE4"
            "a…");
  // 80 is a continuation byte with nothing before it. It uses up the limit of 1 by itself, so both
  // letters after it are cut.
  EXPECT_EQ(cutChars("\x80"
                     "ab",
                     1),
            "\x80"
            "a…");
}

TEST(CodexTexts, ApprovalAnswers) {
  // The last two rows hold the fallback: an option the adapter does not know, or an empty one,
  // cancels and never accepts.
  for (auto [option, want] : std::vector<std::pair<std::string, std::string>>{{"allow_once", "accept"},
                                                                              {"allow_always", "acceptForSession"},
                                                                              {"reject_once", "decline"},
                                                                              {"reject_always", "decline"},
                                                                              {"other", "cancel"},
                                                                              {"", "cancel"}})
    EXPECT_EQ(approvalDecision(option), want) << option;
  bj::value perms = bjson::Parse(R"({"network":{"enabled":true},"fileSystem":{"write":["/a"]}})").value();
  // The requested permissions come back unchanged; what "always" adds is the scope, "session"
  // instead of "turn".
  EXPECT_EQ(bjson::Write(permissionsAnswer("allow_always", perms)),
            R"({"permissions":{"network":{"enabled":true},"fileSystem":{"write":["/a"]}},"scope":"session"})");
  // 28 bytes reach just into the network object, enough to show that the permissions were granted
  // and not emptied.
  EXPECT_EQ(bjson::Write(permissionsAnswer("allow_once", perms)).substr(0, 28), R"({"permissions":{"network":{")");
  EXPECT_EQ(permissionsAnswer("allow_once", perms).at("scope"), "turn");
  // A refusal is written as an empty grant. Even reject_always has the scope "turn", so a refusal
  // is not stretched over the session.
  for (const char* no : {"reject_once", "reject_always", ""})
    EXPECT_EQ(bjson::Write(permissionsAnswer(no, perms)), R"({"permissions":{},"scope":"turn"})") << no;
}

TEST(CodexRollout, CellOutputs) {
  struct Case {
    std::string raw;  // JSON
    std::string text;
    bool failed;
  };
  // A first line that is a known script status makes the text a cell report: the wall time and
  // "Output:" lines go, and "Script completed" goes too, while the other statuses stay as text.
  // Failed and terminated set the flag, running does not. "Scripted" is no status and "plain text"
  // neither, so the wall time line after it is kept. In a list, blank texts and unknown types
  // vanish, an image becomes "[image]", and the rest is joined by line feeds. An object or null
  // gives empty text without failure.
  for (
      const Case& c : std::vector<Case>{
          {R"("Script completed\nWall time 0.1s\nOutput:\n\nline1\nline2")", "line1\nline2", false},
          {R"("Script failed\nWall time 2s\nOutput:\nTypeError: x\n  at y")", "Script failed\nTypeError: x\n  at y",
           true},
          {R"("Script terminated\nOutput:\n")", "Script terminated", true},
          {R"("Script running\nWall time 1s\npartial")", "Script running\npartial", false},
          {R"("plain text\nWall time 3s")", "plain text\nWall time 3s", false},
          {R"("Scripted\nx")", "Scripted\nx", false},
          {R"([{"type":"input_text","text":"Script completed\nOutput:\nhi"},{"type":"input_image","image_url":"data:x"},{"type":"output_text","text":"  "},{"type":"other","text":"no"}])",
           "hi\n[image]", false},
          {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a\nb", false},
          {R"({"content":"x"})", "", false},
          {R"(null)", "", false},
          {R"("Script completed\nWall time 0s\nOutput:\n")", "", false},
      }) {
    auto [text, failed] = cellOutput(bjson::Parse(c.raw).value());
    EXPECT_EQ(text, c.text) << c.raw;
    EXPECT_EQ(failed, c.failed) << c.raw;
  }
}

TEST(CodexRollout, FirstCodeLineAndContent) {
  // One character over the limit, to pair with the row of exactly 80 that must come back without a
  // mark.
  std::string long81(81, 'a');
  // Blank lines and the "// @exec:" line are passed over, and if nothing else is left the result
  // is empty. Only the ends are trimmed: the double space in "let  a" survives, where OneLine
  // would have folded it.
  for (auto [code, want] : std::vector<std::pair<std::string, std::string>>{
           {"\n  \n// @exec: yield 1000\n   const x = await tool();  \nmore", "const x = await tool();"},
           {"// @exec: a\n\n", ""},
           {"", ""},
           {long81, std::string(80, 'a') + "…"},
           {std::string(80, 'b'), std::string(80, 'b')},
           {"\tlet  a =  1;", "let  a =  1;"},
       })
    EXPECT_EQ(firstCodeLine(code), want) << code;

  // An empty part makes no block, so a call with neither code nor output has an empty content
  // list.
  EXPECT_EQ(callContent(RollCall{"exec", ""}, "").size(), 0u);
  // The raw string needs the delimiter J because the text x()" contains the two characters that
  // would end a plain one.
  EXPECT_EQ(
      bjson::Write(callContent(RollCall{"exec", "x()"}, "out")),
      R"J([{"type":"content","content":{"type":"text","text":"x()"}},{"type":"content","content":{"type":"text","text":"out"}}])J");
  // 70,004 bytes in all. The last 65,536 are kept, so HEAD and the first 4,464 of the z are
  // dropped, and the mark stands at the front because the cut is there.
  std::string big = "HEAD" + std::string(70000, 'z');
  bj::array c = callContent(RollCall{"wait", ""}, big);
  // The call has no source, so the output is the single block and sits at index 0.
  ASSERT_EQ(c.size(), 1u);
  std::string text(c[0].at("content").at("text").as_string());
  EXPECT_EQ(text, "…" + std::string(65536, 'z'));
}

TEST(CodexRollout, RecognisesCodeModeLines) {
  struct Case {
    std::string line;
    bool ok;
  };
  // Wraps a payload in an otherwise valid line, so that the payload alone decides whether the line
  // is accepted.
  auto payload = [](bj::object p) {
    return bjson::Write(bj::object{{"timestamp", "2025-01-02T03:04:05Z"}, {"type", "response_item"}, {"payload", p}});
  };
  // Calls are told apart by name: exec as a custom tool, wait as a function without a namespace.
  // Outputs have no name, so one of a function call passes here whatever tool it belongs to;
  // matching it to an open call comes later. An empty call_id is refused, since nothing could be
  // matched to it. The last row contains the bytes the quick check wants but lacks its closing
  // braces, so it fails in decoding.
  for (const Case& c : std::vector<Case>{
           {execLine("c1", "x"), true},
           {payload({{"type", "custom_tool_call"}, {"name", "apply_patch"}, {"call_id", "c"}}), false},
           {payload({{"type", "function_call"}, {"name", "wait"}, {"call_id", "c"}, {"arguments", "{}"}}), true},
           {payload({{"type", "function_call"}, {"name", "wait"}, {"namespace", "mcp"}, {"call_id", "c"}}), false},
           {payload({{"type", "function_call"}, {"name", "shell"}, {"call_id", "c"}}), false},
           {payload({{"type", "function_call_output"}, {"call_id", "c"}, {"output", "x"}}), true},
           {payload({{"type", "custom_tool_call"}, {"name", "exec"}, {"call_id", ""}}), false},
           {payload({{"type", "custom_tool_call"}, {"name", 5}, {"call_id", "c"}}), false},  // does not decode
           {R"({"type":"event_msg","payload":{"type":"custom_tool_call","name":"exec","call_id":"c"}})", false},
           {R"({"type":"response_item","payload":{"type":"custom_tool_call","name":"exec","call_id":"c")", false},
       })
    EXPECT_EQ(parseRollLine(c.line).second, c.ok) << c.line;
}

TEST(CodexRollout, FindsTheFileInNameOrder) {
  // Three files belong to t1. Folder 02 comes before 03, and within it T01 before T09, so the
  // earliest name wins although it was written last of the three. The name ending in -xt1 must not
  // match, because the id has to follow a hyphen directly.
  pelmar::testkit::TempDir dir("codex-rollout");
  dir.Write("home/sessions/2025/01/03/rollout-2025-01-03T00-00-00-t1.jsonl", "");
  dir.Write("home/sessions/2025/01/02/rollout-2025-01-02T09-00-00-t1.jsonl", "");
  dir.Write("home/sessions/2025/01/02/rollout-2025-01-02T01-00-00-t1.jsonl", "");
  dir.Write("home/sessions/2025/01/02/rollout-2025-01-02T01-00-00-xt1.jsonl", "");
  dir.Write("home/sessions/2025/01/rollout-x-t2.jsonl", "");    // two levels down only
  dir.Write("home/sessions/2025/01/02/rollout-t3.jsonl", "");   // "rollout-" and "-t3" would overlap
  dir.Write("home/sessions/2025/01/02/rollout--t4.jsonl", "");  // the text between may be empty
  std::string home = dir / "home";
  EXPECT_EQ(FindRollout(home, "t1"), home + "/sessions/2025/01/02/rollout-2025-01-02T01-00-00-t1.jsonl");
  EXPECT_EQ(FindRollout(home, "t2"), "");
  EXPECT_EQ(FindRollout(home, "t3"), "");
  EXPECT_EQ(FindRollout(home, "t4"), home + "/sessions/2025/01/02/rollout--t4.jsonl");
  // None of these ids may act as a pattern or a path: "*" would otherwise match the files above.
  for (const char* bad : {"", "a*b", "a/b", "a?", "[t1]", "*"}) EXPECT_EQ(FindRollout(home, bad), "") << bad;

  // The default folder lies under HOME, so HOME is pointed into the temporary folder to keep the
  // result independent of who runs the test.
  base::ScopedEnv h("HOME", dir / "user");
  {
    // Lives in a block of its own, so that the empty CODEX_HOME set further down does not overlap
    // with it.
    base::ScopedEnv ch("CODEX_HOME", dir / "proc");
    EXPECT_EQ(CodexHome({}), dir / "proc");
    EXPECT_EQ(CodexHome({"CODEX_HOME=/a", "X=1", "CODEX_HOME=/b"}), "/b");
    // The last entry wins even though it is empty, and empty means the default folder: the result
    // is neither /a nor the process's own value.
    EXPECT_EQ(CodexHome({"CODEX_HOME=/a", "CODEX_HOME="}), dir / "user/.codex");
  }
  base::ScopedEnv ch("CODEX_HOME", "");
  EXPECT_EQ(CodexHome({}), dir / "user/.codex");
}

// A follower reads whole lines only, only new bytes, and searches for a
// missing file at most once per interval.
TEST(CodexRollout, FollowerReadsOnlyNewWholeLines) {
  pelmar::testkit::TempDir dir("codex-rollout");
  std::string path = dir / "r.jsonl";
  // Counts the searches; the test reads it to prove that a poll did or did not look for the file.
  int finds = 0;
  bool exists = false;
  auto find = [&] {
    finds++;
    return exists ? path : std::string();
  };
  using namespace std::chrono;
  // Polls get their time as an argument, so the intervals below are exact and nothing sleeps.
  auto t0 = steady_clock::now();
  RollTail t("t", false);
  // The stream closes when the lambda returns, which puts the bytes in the file before the next
  // poll reads it.
  auto append = [&](const std::string& s) {
    std::ofstream o(path, std::ios::app | std::ios::binary);
    o << s;
  };

  PollRead r = rollRead(t, t0, 1000ms, find);
  EXPECT_TRUE(r.looked);
  // One millisecond short of the interval: no search, and the count stays at 1. At exactly 1000 ms
  // the next poll searches again.
  r = rollRead(t, t0 + 999ms, 1000ms, find);
  EXPECT_FALSE(r.looked);
  EXPECT_EQ(finds, 1);
  exists = true;
  append("{\"a\":1}\n{\"b\":");  // a whole line and half of one
  r = rollRead(t, t0 + 1000ms, 1000ms, find);
  EXPECT_EQ(finds, 2);
  EXPECT_EQ(r.lines, std::vector<std::string>{"{\"a\":1}"});
  // {"a":1} is 7 bytes and its line feed the eighth. The 5 bytes of the half line were read too,
  // but the offset does not move past them.
  EXPECT_EQ(t.off, 8);
  r = rollRead(t, t0 + 2000ms, 1000ms, find);
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.bytes, 5u) << "only the unfinished half is read again";
  // Twelve bytes: the rest of the half line, an empty line, and one more whole line. The empty
  // line is consumed but not handed out, so two lines come back.
  append("2}\n\n{\"c\":3}\n");
  r = rollRead(t, t0 + 2000ms, 1000ms, find);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"{\"b\":2}", "{\"c\":3}"}));
  // The 5 bytes left over from before are read once more together with the 12 new ones, which is
  // what makes the split line whole.
  EXPECT_EQ(r.bytes, 5u + 12u);
  EXPECT_EQ(finds, 2) << "a found file is not searched again";

  // A file cut shorter gives nothing until it has grown past the offset.
  int64_t off = t.off;
  {
    // The block closes the stream, so the shorter file is on disk before the poll. It now has 8
    // bytes while the offset stands at 25.
    std::ofstream o(path, std::ios::trunc);
    o << "{\"x\":1}\n";
  }
  EXPECT_TRUE(rollRead(t, t0, 1000ms, find).lines.empty());
  EXPECT_EQ(t.off, off);
  // Adds 34 bytes, making 42. Reading resumes at byte 25, among the spaces, so {"x":1} is never
  // delivered and the first line read is only the tail of the spaces. That is why the check looks
  // at the last line alone.
  append(std::string(static_cast<size_t>(off), ' ') + "\n{\"y\":2}\n");
  r = rollRead(t, t0, 1000ms, find);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back(), "{\"y\":2}");

  // A follower of a resumed thread starts at the end of the file it finds.
  RollTail resumed("t", true);
  // This first poll finds the file and sets the offset to its end, so the lines already there are
  // not reported; the line appended next is.
  r = rollRead(resumed, t0, 1000ms, find);
  EXPECT_TRUE(r.lines.empty());
  append("{\"z\":1}\n");
  EXPECT_EQ(rollRead(resumed, t0, 1000ms, find).lines, std::vector<std::string>{"{\"z\":1}"});
}

TEST(CodexRollout, ReplayOrder) {
  auto ev = [](int64_t at, std::string id) {
    RollEvent e;
    e.at = at;
    e.line.payload.call_id = std::move(id);
    return e;
  };
  std::vector<RollEvent> events{ev(100, "c100"), ev(200, "c200"), ev(300, "c300")};
  // The steps point into events and turns, so the ids are copied into the string while turns is
  // still alive.
  auto order = [&](const std::string& turnsJson) {
    bj::value turns = bjson::Parse(turnsJson).value();
    std::string out;
    for (const ReplayStep& s : replayOrder(events, turns.as_array())) {
      if (!out.empty()) out += " ";
      out += s.event ? s.event->line.payload.call_id : std::string(s.item->at("id").as_string());
    }
    return out;
  };
  // Equal time: the cell before the item; no startedAtMs: no cells before it.
  EXPECT_EQ(
      order(
          R"([{"items":[{"id":"i1","startedAtMs":50},{"id":"i2","startedAtMs":200}]},{"items":[{"id":"i3"},{"id":"i4","startedAtMs":250}]}])"),
      "i1 c100 c200 i2 i3 i4 c300");
  // Without any start time no item can take a cell, so all cells follow the items.
  EXPECT_EQ(order(R"([{"items":[{"id":"a"},{"id":"b"}]}])"), "a b c100 c200 c300");
  EXPECT_EQ(order(R"([])"), "c100 c200 c300");
}

TEST(CodexRollout, CallsAndUserTextsOfAFile) {
  pelmar::testkit::TempDir dir("codex-rollout");
  std::string user1 = R"({"type":"event_msg","payload":{"type":"user_message","message":"  first  "}})";
  std::string user2 = R"({"type":"event_msg","payload":{"type":"user_message","message":"second\n"}})";
  std::string blankUser = R"({"type":"event_msg","payload":{"type":"user_message","message":"   "}})";
  // Holds the bytes user_message, but as the content of a response_item, so it must not be counted
  // as a user text.
  std::string other = R"({"type":"response_item","payload":{"type":"message","role":"user","content":"user_message"}})";
  // "late" is written first and its clock shows 03:04, but with the +01:00 offset it is
  // 02:04:09.500Z, 250 ms after the other two. Sorting by the text of the timestamp would give
  // another order.
  std::string text = execLine("late", "a", "2025-01-02T03:04:09.500+01:00") + "\n" + user1 + "\n" + "not json\n" +
                     execLine("early", "b", "2025-01-02T02:04:09.250Z") + "\n" +
                     execLine("same", "c", "2025-01-02T02:04:09.250Z") + "\n" + execLine("bad", "d", "yesterday") +
                     "\n" + blankUser + "\n" + other + "\n";
  // The byte offset just past a line feed, where the line of "second" will begin.
  size_t mark = text.size();
  text += user2 + "\n";
  dir.Write("r.jsonl", text);
  auto calls = rolloutCalls(dir / "r.jsonl");
  // Four calls are in the file. "bad" is left out for its unreadable time, and the line that is
  // not JSON does not stop the reading.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].line.payload.call_id, "early");
  EXPECT_EQ(calls[1].line.payload.call_id, "same");
  EXPECT_EQ(calls[2].line.payload.call_id, "late");
  // 2025-01-02T02:04:09.250Z in milliseconds; "late" is 250 more once its zone is taken off.
  EXPECT_EQ(calls[0].at, 1735783449250);
  EXPECT_EQ(calls[2].at, calls[0].at + 250);

  // "first" and "second" lose their surrounding blanks, and the message made of blanks alone is
  // dropped.
  EXPECT_EQ(rolloutUserTexts(dir / "r.jsonl", 0), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(rolloutUserTexts(dir / "r.jsonl", static_cast<int64_t>(mark)), std::vector<std::string>{"second"});
  EXPECT_EQ(rolloutUserTexts(dir / "r.jsonl", 1 << 30), (std::vector<std::string>{"first", "second"}))
      << "an offset past the end reads from the start";
  // A missing file gives an empty result, the same as a file without matching lines.
  EXPECT_TRUE(rolloutUserTexts(dir / "missing.jsonl", 0).empty());
  EXPECT_TRUE(rolloutCalls(dir / "missing.jsonl").empty());
}

// Adds nothing to its base; it gives the tests of the running adapter a suite name of their own.
class CodexRolloutLive : public CodexTest {};

// Steps that append one line to the thread's rollout file in two writes.
void splitLine(bj::array& steps, const std::string& line, size_t at) {
  // The first write has no line feed, so a poll that sees it must leave the offset alone and send
  // no card. The position must not exceed the line's length, or substr throws.
  steps.push_back(bj::object{{"rollout", {{"text", line.substr(0, at)}}}});
  // A notification and a request of the server's own: the adapter has polled
  // (and seen half a line) once the request is answered.
  steps.push_back(bj::object{{"emit", {{"method", "thread/status/changed"}, {"params", {{"threadId", "$threadId"}}}}}});
  steps.push_back(bj::object{{"request", {{"method", "fake/barrier"}, {"params", bj::object{}}}}});
  // The line feed comes with the second part; only now does the line count as whole.
  steps.push_back(bj::object{{"rollout", {{"text", line.substr(at) + "\n"}}}});
}

// Takes params by value, so adding the thread leaves the caller's object alone. The id is written
// as a placeholder because the scenario is put together before any session exists.
bj::object notification(const char* method, bj::object params) {
  params["threadId"] = "$threadId";
  return {{"emit", {{"method", method}, {"params", params}}}};
}

TEST_F(CodexRolloutLive, CellsOfARunningTurn) {
  bj::array then;
  then.push_back(notification("turn/started", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}));
  // The cut at 40 falls inside the line. A follower that lost the first half, or read it twice,
  // would show up below as a missing, broken or doubled card for call-1.
  splitLine(then, execLine("call-1", "// @exec: yield 10\n\nconst r = await tools.exec_command({cmd: 'ls'});\ntext(r)"),
            40);
  then.push_back(notification("item/started", {{"item", {{"type", "reasoning"}, {"id", "r1"}}}}));
  then.push_back(bj::object{
      {"rollout",
       {{"line",
         bjson::Parse(outputLine("call-1", "Script completed\nWall time 0.1s\nOutput:\n\nline1\nline2")).value()}}}});
  then.push_back(bj::object{{"rollout", {{"line", bjson::Parse(execLine("call-2", "boom()")).value()}}}});
  then.push_back(
      bj::object{{"rollout", {{"line", bjson::Parse(outputLine("call-2", "Script failed\nError: boom")).value()}}}});
  // No output for call-3 follows, so the end of the turn has to close its card.
  then.push_back(bj::object{{"rollout", {{"line", bjson::Parse(execLine("call-3", "await sleep(1e9)")).value()}}}});
  // An output of a call that is no cell, and a second output of a finished one.
  then.push_back(bj::object{{"rollout", {{"line", bjson::Parse(outputLine("shell-1", "x")).value()}}}});
  then.push_back(bj::object{{"rollout", {{"line", bjson::Parse(outputLine("call-1", "again")).value()}}}});
  then.push_back(notification("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}));
  Rig rig(scenario({{"turn/start", bj::object{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}},
                                              {"then", then}}}}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  acp::PromptRequest pr;
  pr.sessionId = s->sessionId;
  pr.prompt.push_back(acp::ContentBlock::Text("go"));
  auto answer = rig.clientConn->Prompt(rig.ctx, pr);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();

  std::vector<std::string> cards;
  // The condition runs many times and rebuilds the list from the start on each try, hence the
  // clear. It waits for at least six, and the exact comparison afterwards catches a surplus card
  // that has arrived by then.
  ASSERT_TRUE(eventually([&] {
    cards.clear();
    for (auto& u : rig.client.updateValues()) {
      const bj::object& up = u.at("update").as_object();
      // Not a card of any cell, so it is left out of the comparison.
      if (up.at("sessionUpdate") == "available_commands_update") continue;
      EXPECT_EQ(u.at("sessionId"), s->sessionId.c_str());
      cards.push_back(bjson::Write(up));
    }
    return cards.size() >= 6;
  })) << testing::PrintToString(cards);
  // The backslashes are doubled because the cards are compared as written JSON, where a line feed
  // in the code shows as a backslash and an n.
  const std::string code1 = "// @exec: yield 10\\n\\nconst r = await tools.exec_command({cmd: 'ls'});\\ntext(r)";
  // Two cards for each of three cells. An update carries the code again and not just what is new.
  // call-3 ends as failed with its code alone, as it never produced output.
  std::vector<std::string> want{
      R"({"sessionUpdate":"tool_call","toolCallId":"call-1","title":"Run JS · const r = await tools.exec_command({cmd: 'ls'});","kind":"other","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":")" +
          code1 + R"("}}]})",
      R"({"sessionUpdate":"tool_call_update","toolCallId":"call-1","status":"completed","content":[{"type":"content","content":{"type":"text","text":")" +
          code1 + R"("}},{"type":"content","content":{"type":"text","text":"line1\nline2"}}]})",
      R"J({"sessionUpdate":"tool_call","toolCallId":"call-2","title":"Run JS · boom()","kind":"other","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"boom()"}}]})J",
      R"J({"sessionUpdate":"tool_call_update","toolCallId":"call-2","status":"failed","content":[{"type":"content","content":{"type":"text","text":"boom()"}},{"type":"content","content":{"type":"text","text":"Script failed\nError: boom"}}]})J",
      R"J({"sessionUpdate":"tool_call","toolCallId":"call-3","title":"Run JS · await sleep(1e9)","kind":"other","status":"in_progress","content":[{"type":"content","content":{"type":"text","text":"await sleep(1e9)"}}]})J",
      R"J({"sessionUpdate":"tool_call_update","toolCallId":"call-3","status":"failed","content":[{"type":"content","content":{"type":"text","text":"await sleep(1e9)"}}]})J",
  };
  EXPECT_EQ(cards, want);
  // The barrier request was refused as any unknown request is.
  bool refused = false;
  for (auto& in : rig.received())
    if (in.contains("error") && in.at("id") == 1001) refused = in.at("error").at("code") == -32601;
  EXPECT_TRUE(refused);
}

// After /clear the session's cells come from the new thread's file.
TEST_F(CodexRolloutLive, AClearedSessionFollowsItsNewThread) {
  bj::array then;
  then.push_back(notification("turn/started", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}));
  // The call gets no output, so its second card can only come from the end of the turn.
  then.push_back(bj::object{{"rollout", {{"line", bjson::Parse(execLine("call-1", "fresh()")).value()}}}});
  then.push_back(notification("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}));
  Rig rig(scenario({{"turn/start", bj::object{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}},
                                              {"then", then}}}}));
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The id is used as a literal from here on, so the test stops if the fake server numbers its
  // threads differently.
  ASSERT_EQ(s->sessionId, "thread-1");
  ASSERT_TRUE(rig.prompt("thread-1", "/clear").ok());
  auto r = rig.prompt("thread-1", "go");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The client still prompts with thread-1, but after /clear the turn starts on thread-2, and the
  // cards below are sent under that id too.
  ASSERT_EQ(rig.received("turn/start").at(0).at("params").at("threadId"), "thread-2");
  std::vector<std::string> cards;
  EXPECT_TRUE(eventually([&] {
    cards.clear();
    for (auto& u : rig.client.updateValues()) {
      const bj::object& up = u.at("update").as_object();
      if (up.contains("toolCallId"))
        cards.push_back(std::string(u.at("sessionId").as_string()) + " " +
                        std::string(up.at("sessionUpdate").as_string()) + " " +
                        std::string(up.at("toolCallId").as_string()));
    }
    return cards.size() >= 2;
  })) << testing::PrintToString(cards);
  EXPECT_EQ(cards, (std::vector<std::string>{"thread-2 tool_call call-1", "thread-2 tool_call_update call-1"}));
}

// Between notifications the poller task reads the file on its own.
TEST_F(CodexRolloutLive, ThePollerReadsBetweenNotifications) {
  bj::array then;
  then.push_back(notification("turn/started", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}));
  then.push_back(bj::object{{"rollout", {{"line", bjson::Parse(execLine("call-1", "tick()")).value()}}}});
  // The question is answered only once the cell's card has arrived.
  bj::object ask{{"threadId", "$threadId"}, {"itemId", "q"}, {"questions", bj::array{}}};
  // The scenario holds turn/completed back until this request is answered, so the end of the turn
  // cannot be what delivers the card.
  then.push_back(bj::object{{"request", bj::object{{"method", "item/tool/requestUserInput"}, {"params", ask}}}});
  then.push_back(notification("turn/completed", {{"turn", {{"id", "turn-1"}, {"status", "completed"}}}}));
  Rig rig(scenario({{"turn/start", bj::object{{"result", {{"turn", {{"id", "turn-1"}, {"status", "inProgress"}}}}},
                                              {"then", then}}}}));
  bool sawCard = false;
  // Blocks the answer until the card is there. If it never comes, eventually gives up, the turn
  // still finishes, and the check at the end fails instead of the test hanging.
  rig.client.onExt = [&](const base::Context&, std::string_view, const bj::value&) -> base::Result<bj::value> {
    sawCard = eventually([&] {
      for (auto& u : rig.client.updateValues())
        if (u.at("update").at("sessionUpdate") == "tool_call") return true;
      return false;
    });
    return bj::value(bj::object{});
  };
  auto s = rig.newSession();
  ASSERT_TRUE(s.ok());
  acp::PromptRequest pr;
  pr.sessionId = s->sessionId;
  pr.prompt.push_back(acp::ContentBlock::Text("go"));
  ASSERT_TRUE(rig.clientConn->Prompt(rig.ctx, pr).ok());
  EXPECT_TRUE(sawCard);
}

TEST_F(CodexRolloutLive, LoadReplaysCellsAndResumeSkipsThem) {
  // c1 starts at 03:04:05 and ends at :06, c2 starts at :07 and never ends.
  auto user = [](const char* id, const char* text, int64_t at) {
    return bj::object{{"type", "userMessage"},
                      {"id", id},
                      {"content", bj::array{{{"type", "text"}, {"text", text}}}},
                      {"startedAtMs", at}};
  };
  // Has no startedAtMs on purpose: it takes no cells, so c2 must land after it although it is the
  // last item.
  bj::object a2{{"type", "agentMessage"}, {"id", "a2"}, {"text", "later"}};
  // 03:04:06.500Z, half a second after the output of c1, so that output is shown before this
  // message.
  bj::object a1{{"type", "agentMessage"}, {"id", "a1"}, {"text", "done"}, {"startedAtMs", 1735787046500}};
  bj::array turns{bj::object{{"id", "turn-1"}, {"items", bj::array{user("u1", "first", 1735787045000), a1}}},
                  bj::object{{"id", "turn-2"}, {"items", bj::array{a2}}}};
  // A null cursor marks the only page, so both turns come from one answer.
  Rig rig(scenario({{"thread/turns/list", bj::object{{"result", {{"data", turns}, {"nextCursor", nullptr}}}}}}));
  std::string thread = "0194-thread";
  // Must be in place before the load, under a name that ends in the thread id, or the search finds
  // nothing to replay.
  rig.dir.Write("home/sessions/2025/01/02/rollout-2025-01-02T03-04-05-" + thread + ".jsonl",
                execLine("c1", "one()", "2025-01-02T03:04:05Z") + "\n" +
                    outputLine("c1", "Script completed\nOutput:\nok", "2025-01-02T03:04:06Z") + "\n" +
                    execLine("c2", "two()", "2025-01-02T03:04:07Z") + "\n");
  acp::LoadSessionRequest req;
  req.sessionId = thread;
  req.cwd = rig.dir.str();
  ASSERT_TRUE(rig.clientConn->LoadSession(rig.ctx, req).ok());
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    seen.clear();
    for (auto& u : rig.client.updateValues()) {
      const bj::object& up = u.at("update").as_object();
      if (up.at("sessionUpdate") == "available_commands_update") continue;
      std::string kind(up.at("sessionUpdate").as_string());
      // Cells are noted with id and status, messages with their text, so that one list shows how
      // the two are mixed.
      if (up.contains("toolCallId"))
        seen.push_back(kind + " " + std::string(up.at("toolCallId").as_string()) + " " +
                       std::string(up.contains("status") ? up.at("status").as_string() : ""));
      else
        seen.push_back(kind + " " + std::string(up.at("content").at("text").as_string()));
    }
    return seen.size() >= 7;
  }));
  // A cell goes just before the first item that started at or after it; an
  // item without a start time takes none, so what is left comes last.
  EXPECT_EQ(seen, (std::vector<std::string>{"tool_call c1 in_progress", "user_message_chunk first",
                                            "tool_call_update c1 completed", "agent_message_chunk done",
                                            "agent_message_chunk later", "tool_call c2 in_progress",
                                            "tool_call_update c2 failed"}));

  // The attached thread's follower starts at the end of the file: a turn shows
  // only what is written after.
  auto s = rig.agent->session(thread);
  ASSERT_TRUE(s.ok());
  // The first poll puts the offset at the end of the file. It has to run before c3 is appended, or
  // c3 would lie before the offset and never be shown.
  rig.agent->rollPoll(rig.ctx, **s);
  {
    std::ofstream o(rig.dir / ("home/sessions/2025/01/02/rollout-2025-01-02T03-04-05-" + thread + ".jsonl"),
                    std::ios::app);
    o << execLine("c3", "three()") << "\n";
  }
  // Reads what was appended and then closes what is still open, so c3 gets both its cards here
  // without a running turn.
  rig.agent->rollEndTurn(rig.ctx, **s);
  std::vector<std::string> later;
  EXPECT_TRUE(eventually([&] {
    later.clear();
    for (auto& u : rig.client.updateValues()) {
      const bj::object& up = u.at("update").as_object();
      if (up.contains("toolCallId")) later.push_back(std::string(up.at("toolCallId").as_string()));
    }
    return later.size() >= 6;
  }));
  // c1 and c2 appear twice each from the load and not again from the follower; c3 adds its start
  // and its end.
  EXPECT_EQ(later, (std::vector<std::string>{"c1", "c1", "c2", "c2", "c3", "c3"}));
}

TEST_F(CodexRolloutLive, TranscriptStat) {
  Rig rig(scenario({}));
  std::string file = "home/sessions/2025/01/02/rollout-2025-01-02T03-04-05-t9.jsonl";
  std::string first = R"({"type":"event_msg","payload":{"type":"user_message","message":" hello "}})";
  rig.dir.Write(file,
                first + "\n" + R"({"type":"event_msg","payload":{"type":"user_message","message":"again"}})" + "\n");
  struct stat st {};
  // The expected size and time come from the system itself, since the time of writing cannot be
  // known beforehand. From the next statement on, the plain name stat means the lambda.
  ASSERT_EQ(::stat((rig.dir / file).c_str(), &st), 0);
  auto stat = [&](bj::value params) {
    return rig.clientConn->CallExtension(rig.ctx, "_hoxel/transcript_stat", params);
  };

  auto r = stat({{"sessionId", "t9"}, {"since", 0}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("size"), st.st_size);
  // Whole milliseconds since 1970: the nanoseconds are divided down and the remainder dropped.
  EXPECT_EQ(r->at("modTime"), static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  EXPECT_EQ(bjson::Write(r->at("newUserTexts")), R"(["hello","again"])");
  // One past the first line's length skips its line feed too, so the offset is the start of the
  // second line.
  r = stat({{"sessionId", "t9"}, {"since", first.size() + 1}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(bjson::Write(r->at("newUserTexts")), R"(["again"])");
  // With a negative offset the member is absent altogether, which differs from an empty list.
  r = stat({{"sessionId", "t9"}, {"since", -1}});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->as_object().contains("newUserTexts"));

  // An id that may not be searched for and one without a file get the same answer, JSON-RPC's
  // internal error, with the readable text in data.
  for (const char* id : {"a*b", "missing"}) {
    r = stat({{"sessionId", id}, {"since", 0}});
    ASSERT_FALSE(r.ok()) << id;
    const jsonrpc::RpcError* e = jsonrpc::AsRpcError(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, -32603);
    ASSERT_TRUE(e->data);
    std::string want = base::Format(shown("no record of thread %s"), id);
    EXPECT_EQ(bjson::Write(*e->data), bjson::Write(bj::value{{"error", want}})) << id;
  }
  // A number where the id should be text is refused as invalid parameters, -32602, and not
  // reported as a missing record.
  r = stat({{"sessionId", 5}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(jsonrpc::AsRpcError(r.error())->code, -32602);
}

}  // namespace
}  // namespace hoxel::codex
