// The tools through the engine: the fake model calls a tool, the client sees
// the cards, permission requests and questions, and the next model request
// carries the tool's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "hoxel/native/tools.h"
#include "hoxel/native/tools_fixture.h"
#include "hoxel/native/web_fetch.h"
#include "platform/platform.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

namespace fs = std::filesystem;
namespace testkit = pelmar::testkit;
namespace json = pelmar::base::json;

using namespace tools_testing;
TEST_F(Tools, ReadPagesLongFilesAndRefusesImagesForTextModels) {
  const std::string sid = newSession("default");
  std::string text;
  for (int i = 1; i <= 5000; ++i) text += "line " + std::to_string(i) + "\n";
  dir.Write("work/big.txt", text);
  callTool(sid, "read", {{"path", "big.txt"}});
  std::string got = toolResultText();
  EXPECT_EQ(got.substr(0, 14), "     1\tline 1\n");
  EXPECT_NE(got.find("  2000\tline 2000\n\n[3000 more lines; continue with offset=2001]"), std::string::npos);
  // The hint itself says "offset=2001", so this search matches only if a line of the next page
  // leaked in.
  EXPECT_EQ(got.find("line 2001"), std::string::npos);

  // The extension is upper case on purpose: the check for images must ignore case. The fixture's
  // model is configured with images set to false, so the result is the refusal and not the bytes.
  dir.Write("work/pic.PNG", "\x89PNG....");
  callTool(sid, "read", {{"path", "pic.PNG"}});
  EXPECT_EQ(toolResultText(), "the current model cannot view images");
  EXPECT_TRUE(client.asked.empty());  // read-only: never asked
}

// The model writes plain "\n" in both strings while the file has "\r\n". The edit must still find
// the text, then write the replacement in the file's own line endings and keep the mark at the
// front.
TEST_F(Tools, EditKeepsCRLFAndTheByteOrderMark) {
  const std::string sid = newSession("acceptEdits");
  dir.Write("work/win.txt", "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n");
  callTool(sid, "edit", {{"path", "win.txt"}, {"old_string", "one\ntwo"}, {"new_string", "1\n2"}});
  // Opened in binary so that no newline translation can hide a wrong line ending.
  std::ifstream f(work + "/win.txt", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(f)), {});
  // The literal is split because a hex escape takes in every hex digit that follows: "\xBF1" would
  // be read as one escape, not as the byte BF and the character 1.
  EXPECT_EQ(bytes,
            "\xEF\xBB\xBF"
            "1\r\n2\r\nthree\r\n");
  // The last update of the card carries the diff. Its newText is the whole file as written, mark
  // and CRLF included, not just the replaced fragment.
  auto ups = client.of("tool_call_update");
  ASSERT_FALSE(ups.empty());
  const bj::value& content = ups.back().update.Raw().at("content");
  EXPECT_EQ(content.at(0).at("type"), "diff");
  EXPECT_EQ(content.at(0).at("newText"),
            "\xEF\xBB\xBF"
            "1\r\n2\r\nthree\r\n");

  // An old_string that matches more than once is refused with the count, since the tool can't tell
  // which place is meant. The message gives the absolute path although the model passed a relative
  // one.
  dir.Write("work/twice.txt", "x\nx\n");
  callTool(sid, "edit", {{"path", "twice.txt"}, {"old_string", "x"}, {"new_string", "y"}});
  EXPECT_EQ(toolResultText().rfind("old_string appears 2 times in " + work + "/twice.txt", 0), 0u);
}

// What a file tool must not do to the disk or the engine: follow a dangling
// link out of the working directory, change the permission of a folder it
// did not make, take in a file of any size, or block on a special file.
TEST_F(Tools, FileToolsStayInTheirBounds) {
  // Both link targets are missing but their parent folders exist, so a write that followed a link
  // would succeed in creating the file. That is what makes the later checks for absence
  // meaningful.
  const std::string outside = dir.str("outside");
  fs::create_directories(outside);
  fs::create_directories(dir.str("home/.ssh"));
  fs::create_symlink(dir.str("home/.ssh/authorized_keys"), work + "/ak");
  fs::create_symlink(outside + "/planted.txt", work + "/out");
  fs::create_directories(work + "/private");
  // Set explicitly with replace, because the mode create_directories gives depends on the umask.
  fs::permissions(work + "/private", fs::perms(0700), fs::perm_options::replace);
  fs::create_directories(work + "/shared");
  fs::permissions(work + "/shared", fs::perms(01777), fs::perm_options::replace);
  {
    // The inner scope closes the stream, so "start" is on disk before the file is resized. An edit
    // that read the file would therefore find its old_string.
    std::ofstream big(work + "/big.txt");
    big << "start\n";
  }
  // Growing the file by resize gives a size of 67108864 + 100 = 67108964 bytes without writing
  // them, just past the limit quoted in the expected message.
  fs::resize_file(work + "/big.txt", (64u << 20) + 100);
  // Nothing ever writes to this pipe, so a plain blocking open for reading would wait forever. A
  // tool that opened it that way would hang the call instead of returning an error.
  ASSERT_EQ(::mkfifo((work + "/fifo").c_str(), 0600), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back. It belongs
  // to the whole process, which is why this happens before any tool call runs.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // Masking with 07777 rather than 0777 keeps the sticky bit in the comparison.
  auto modeOf = [](const std::string& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 07777; };

  struct Case {
    std::string name, mode, tool;
    bj::object args;
    std::string permit;  // the answer to a permission request, when one comes
    size_t asks;
    std::function<void()> check;
  };
  // The checks run in this order against one working directory and see what earlier cases left
  // there. Links are judged by where they lead: "ak" lies inside the project, yet acceptEdits
  // still has to ask because its target does not.
  const Case cases[] = {
      {"a dangling link to the keys",
       "acceptEdits",
       "write",
       {{"path", "ak"}, {"content", "ssh-ed25519 AAAA"}},
       "reject_once",
       1,
       [&] {
         // The request was rejected, so the target must still be missing. The request must also
         // not have offered a lasting rule for such a path.
         EXPECT_FALSE(fs::exists(dir.str("home/.ssh/authorized_keys")));
         if (!client.asked.empty()) {
           for (const auto& o : client.asked.back().options) EXPECT_NE(o.optionId, "allow_always");
         }
       }},
      {"a dangling link out of the project",
       "acceptEdits",
       "write",
       {{"path", "out"}, {"content", "x"}},
       "reject_once",
       1,
       [&] { EXPECT_FALSE(fs::exists(outside + "/planted.txt")); }},
      {"an existing private folder",
       "acceptEdits",
       "write",
       {{"path", "private/a.txt"}, {"content", "x"}},
       "",
       0,
       [&] { EXPECT_EQ(modeOf(work + "/private"), 0700u); }},
      {"an existing sticky folder",
       "acceptEdits",
       "edit",
       {{"path", "shared/b.txt"}, {"old_string", "a"}, {"new_string", "b"}},
       "",
       0,
       [&] { EXPECT_EQ(modeOf(work + "/shared"), 01777u); }},
      {"folders it makes",
       "acceptEdits",
       "write",
       {{"path", "shared/new/deeper/c.txt"}, {"content", "x"}},
       "",
       0,
       [&] {
         // New folders get 0755 less the umask: 0755 under a umask of 022, 0700 under 077. Both
         // levels are checked, since one write creates the two of them.
         EXPECT_EQ(modeOf(work + "/shared/new"), 0755u & ~mask);
         EXPECT_EQ(modeOf(work + "/shared/new/deeper"), 0755u & ~mask);
         // The parent that was already there keeps its mode even though the write made folders
         // below it.
         EXPECT_EQ(modeOf(work + "/shared"), 01777u);
       }},
      {"an edit past the read limit",
       "acceptEdits",
       "edit",
       {{"path", "big.txt"}, {"old_string", "start"}, {"new_string", "begin"}},
       "",
       0,
       [&] {
         EXPECT_EQ(toolResultText(), work +
                                         "/big.txt is 67108964 bytes, more than the 67108864 bytes (64 MiB) a file "
                                         "tool reads; change it with bash instead");
         // An unchanged size shows that the refused edit did not write back a shortened copy.
         EXPECT_EQ(fs::file_size(work + "/big.txt"), (64u << 20) + 100);
       }},
      {"the preview of an edit past the read limit",
       "default",
       "edit",
       {{"path", "big.txt"}, {"old_string", "start"}, {"new_string", "begin"}},
       "reject_once",
       1,
       [&] { EXPECT_FALSE(client.asked.back().toolCall.as_object().contains("content")); }},
      {"a read of a pipe",
       "default",
       "read",
       {{"path", "fifo"}},
       "",
       0,
       [&] { EXPECT_EQ(toolResultText(), work + "/fifo is not a regular file"); }},
      {"an edit of a pipe",
       "acceptEdits",
       "edit",
       {{"path", "fifo"}, {"old_string", "a"}, {"new_string", "b"}},
       "",
       0,
       [&] { EXPECT_EQ(toolResultText(), work + "/fifo is not a regular file"); }},
      {"the preview of a write to a device",
       "default",
       "write",
       {{"path", "/dev/zero"}, {"content", "x"}},
       "allow_once",
       1,
       [&] {
         // Reading this device never ends, so the preview must do without the old text: the diff
         // is still shown, but has no oldText. The user then allows the call, and the write itself
         // refuses the device.
         const bj::object& call = client.asked.back().toolCall.as_object();
         ASSERT_TRUE(call.contains("content"));
         EXPECT_FALSE(call.at("content").at(0).as_object().contains("oldText"));
         EXPECT_EQ(toolResultText(), "/dev/zero is not a regular file");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a session of its own, and callAnswering returns only the requests made by
    // this call. The client's list keeps growing over the cases, so the checks look at its last
    // entry.
    EXPECT_EQ(callAnswering(c.mode, c.permit, c.tool, c.args), c.asks);
    c.check();
  }
}

// The host's file access: each write hands over the tag of the version the
// engine last saw, its own writes included.
class HostFiles : public Tools {
 protected:
  // The callbacks must be in place before Tools::SetUp runs, because that is where files is handed
  // to the engine's options. Only paths below work/host/ are claimed by the host.
  void SetUp() override {
    files.Owns = [this](const std::string& p) { return p.rfind(work + "/host/", 0) == 0; };
    files.Read = [this](const base::Context&,
                        const std::string& p) -> base::Result<std::pair<std::string, std::string>> {
      // The engine may call in from its own tasks, so both callbacks take the lock before touching
      // held.
      std::lock_guard l(mu);
      auto it = held.find(p);
      if (it == held.end()) return base::NotExist("no such file");
      return std::pair{it->second.first, std::to_string(it->second.second)};
    };
    files.Write = [this](const base::Context&, const std::string& p, const std::string& data,
                         const std::string& version) -> base::Status {
      std::lock_guard l(mu);
      // A path not held yet starts here with version 0, which the check below accepts with any
      // tag. Its first write makes it version 1.
      auto& f = held[p];
      // Recorded before the version check, so refused writes leave their tag here too.
      tags.push_back(version);
      // A write is accepted only with the tag of the current version, and each accepted write
      // raises the version by one. The tag handed out at the last read is thus out of date after
      // any write.
      if (f.second != 0 && version != std::to_string(f.second)) return base::Refused("changed since read");
      f = {data, f.second + 1};
      return {};
    };
    Tools::SetUp();
  }
  std::mutex mu;
  std::map<std::string, std::pair<std::string, int>> held;  // path → content, version
  std::vector<std::string> tags;                            // the tag of every write
};

TEST_F(HostFiles, EveryWriteCarriesTheLatestTag) {
  const std::string p = work + "/host/a.txt";
  held[p] = {"one\n", 1};
  const std::string sid = newSession("bypassPermissions");
  struct Step {
    const char* tool;
    bj::object args;
    const char* result;  // how the result text starts
    const char* tag;     // the tag the write handed over; empty: no write
  };
  // The file starts at version 1, so the read yields tag 1. The first edit hands over 1 and makes
  // version 2, the second hands over 2 and makes 3, and the write hands over 3. An engine that
  // kept the tag of its first read would be refused at the second edit.
  const Step steps[] = {
      {"read", {{"path", p}}, "     1\tone", ""},
      {"edit", {{"path", p}, {"old_string", "one"}, {"new_string", "two"}}, "Edited", "1"},
      {"edit", {{"path", p}, {"old_string", "two"}, {"new_string", "three"}}, "Edited", "2"},
      {"write", {{"path", p}, {"content", "four\n"}}, "Overwrote", "3"},
  };
  // One session runs all the steps, as the tag has to carry over from one call to the next.
  for (const Step& st : steps) {
    SCOPED_TRACE(json::Write(st.args));
    const size_t writes = tags.size();
    callTool(sid, st.tool, st.args);
    EXPECT_EQ(toolResultText().rfind(st.result, 0), 0u) << toolResultText();
    // An empty tag marks a step that must not write, so there is nothing to compare.
    if (*st.tag) {
      ASSERT_EQ(tags.size(), writes + 1);
      EXPECT_EQ(tags.back(), st.tag);
    }
  }
  EXPECT_EQ(held[p].first, "four\n");
  // A change by someone else since the engine's last look is still refused.
  held[p] = {"five\n", 9};
  // The engine last saw version 4, its own write, while the host now holds 9. The write must hand
  // over what the engine saw; fetching a fresh tag first would silently overwrite the other
  // change.
  callTool(sid, "write", {{"path", p}, {"content", "six\n"}});
  EXPECT_EQ(toolResultText(), "changed since read");
}

TEST_F(Tools, AllowAlwaysHoldsTheCommandPrefix) {
  const std::string sid = newSession("default");
  client.permit = "allow_always";
  callTool(sid, "bash", {{"command", "npm test"}});
  ASSERT_EQ(client.asked.size(), 1u);
  // This refers into the client's list, so it is used only before the next call, which may add to
  // that list.
  const auto& opts = client.asked[0].options;
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(opts[0].optionId, "allow_once");
  EXPECT_EQ(opts[0].name, shown("Allow"));
  EXPECT_EQ(opts[1].optionId, "allow_always");
  EXPECT_EQ(
      opts[1].name,
      base::Format(shown("Allow, and don't ask again for commands starting with `%s` in this session"), "npm test"));
  EXPECT_EQ(opts[2].optionId, "reject_once");
  EXPECT_EQ(opts[2].name, shown("Deny"));
  // Each meta line with an allow list overwrites the result, so the last one in the session file
  // decides. A rule is stored as the tool's name, a colon and the command prefix.
  bool saved = false;
  for (const bj::object& l : fileLines(sid))
    if (l.at("t") == "meta" && l.at("meta").as_object().contains("allow"))
      saved = json::Write(l.at("meta").at("allow")) == R"(["bash:npm test"])";
  EXPECT_TRUE(saved);
  // Starts with the held prefix "npm test", so the count of requests stays at 1.
  callTool(sid, "bash", {{"command", "npm test --watch"}});
  EXPECT_EQ(client.asked.size(), 1u);
  // Redirection behind the held prefix asks again, with no lasting rule.
  client.permit = "reject_once";
  callTool(sid, "bash", {{"command", "npm test > ~/.bashrc"}});
  ASSERT_EQ(client.asked.size(), 2u);
  EXPECT_EQ(client.asked[1].options.size(), 2u);
  EXPECT_EQ(toolResultText().rfind("The user declined this tool call.", 0), 0u);
}

TEST_F(Tools, ReadOnlyModeAndSecrets) {
  // The count checked further down starts from the beginning of the test, so it also shows that
  // this write was refused without asking the user.
  const std::string plan = newSession("plan");
  callTool(plan, "write", {{"path", "a.txt"}, {"content", "x"}});
  EXPECT_EQ(toolResultText(),
            "Not allowed in read-only mode. Describe the change instead, or ask the user to switch modes.");
  EXPECT_FALSE(fs::exists(work + "/a.txt"));

  // Even the mode that skips permission requests asks before reading below ~/.ssh, and offers no
  // lasting rule for it. HOME points into the test's own directory.
  const std::string full = newSession("bypassPermissions");
  dir.Write("home/.ssh/config", "Host x");
  client.permit = "allow_once";
  callTool(full, "read", {{"path", "~/.ssh/config"}});
  ASSERT_EQ(client.asked.size(), 1u);
  for (const auto& o : client.asked[0].options) EXPECT_NE(o.optionId, "allow_always");
  EXPECT_NE(toolResultText().find("Host x"), std::string::npos);
}

// An answer runs the call only when it names an option the request offered.
TEST_F(Tools, PermissionAnswers) {
  dir.Write("home/.ssh/config", "Host x");
  struct Case {
    std::string name, mode, tool;
    bj::object args;
    std::string answer;
    bool runs;
    std::vector<std::string> held;  // the session's allow rules afterwards
  };
  // The answer is compared exactly with the offered ids: "allow" and "Allow_Once" both count as a
  // refusal. So does "allow_always" when only a single permission was offered; it is not taken as
  // "allow once".
  const Case cases[] = {
      {"allow_always where only once was offered",
       "bypassPermissions",
       "read",
       {{"path", "~/.ssh/config"}},
       "allow_always",
       false,
       {}},
      {"allow once of a secret", "bypassPermissions", "read", {{"path", "~/.ssh/config"}}, "allow_once", true, {}},
      {"an option never offered", "default", "bash", {{"command", "npm test"}}, "allow", false, {}},
      {"an option in other letters", "default", "bash", {{"command", "npm test"}}, "Allow_Once", false, {}},
      {"reject", "default", "bash", {{"command", "npm test"}}, "reject_once", false, {}},
      {"allow_always where offered",
       "default",
       "bash",
       {{"command", "npm test"}},
       "allow_always",
       true,
       {"bash:npm test"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case asks exactly once because each has a new session: the rule held by one case can't
    // answer for another.
    EXPECT_EQ(callAnswering(c.mode, c.answer, c.tool, c.args), 1u);
    const std::string sid = lastSid;
    // Only the text of a refusal is looked for, so the cases that run don't depend on npm being
    // installed or its tests passing.
    const bool declined = toolResultText().rfind("The user declined this tool call.", 0) == 0;
    EXPECT_EQ(!declined, c.runs) << toolResultText();
    std::vector<std::string> held;
    // Rules are gathered from all meta lines, so a match also shows that the rule was written once
    // and that a refused call wrote none.
    for (const bj::object& l : fileLines(sid))
      if (l.at("t") == "meta" && l.at("meta").as_object().contains("allow"))
        for (const bj::value& r : l.at("meta").at("allow").as_array()) held.emplace_back(r.as_string());
    EXPECT_EQ(held, c.held);
  }
}

TEST_F(Tools, AskUserAndTodos) {
  const std::string sid = newSession("default");
  // Answers are keyed by the question's position as text, the same "0" and "1" the engine sends as
  // ids. Several labels for one question are joined with a comma in the result.
  client.askAnswer = bj::object{{"answers", bj::object{{"0", bj::array{"A"}}, {"1", bj::array{"B", "C"}}}}};
  bj::array qs{bj::object{{"question", "First?"}, {"options", bj::array{bj::object{{"label", "A"}}}}},
               bj::object{{"question", "Second?"}, {"multi_select", true}, {"options", bj::array{}}}};
  callTool(sid, "ask_user", {{"questions", qs}});
  ASSERT_EQ(client.extCalls.size(), 1u);
  EXPECT_EQ(client.extCalls[0].first, "_hoxel/ask");
  const bj::value& sent = client.extCalls[0].second;
  EXPECT_EQ(sent.at("questions").at(0).at("id"), "0");
  EXPECT_EQ(sent.at("questions").at(1).at("id"), "1");
  // The model did not ask for this; the engine adds it, so the user can answer outside the given
  // options.
  EXPECT_EQ(sent.at("questions").at(0).at("allowOther"), true);
  EXPECT_EQ(toolResultText(), "Q: First?\nA: A\nQ: Second?\nA: B, C");
  EXPECT_TRUE(client.of("tool_call").empty());  // hidden: no card

  // Skipping is reported to the model as a deliberate choice, not as a failed call.
  client.askAnswer = bj::object{{"cancelled", true}, {"reason", "skipped"}};
  callTool(sid, "ask_user", {{"questions", qs}});
  EXPECT_EQ(toolResultText().rfind("The user deliberately chose not to answer", 0), 0u);
  callTool(sid, "ask_user", {{"questions", bj::array{}}});
  EXPECT_EQ(toolResultText(), "questions must be a non-empty array of {question, options}");

  // The plan sent to the client fills in what the model left out: each entry gets priority
  // "medium", and the status "done" comes out as "pending".
  callTool(sid, "todo_write",
           {{"todos", bj::array{bj::object{{"content", "a"}, {"status", "in_progress"}},
                                bj::object{{"content", "b"}, {"status", "done"}}}}});
  auto plans = client.of("plan");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(
      json::Write(plans[0].update.Raw().at("entries")),
      R"([{"content":"a","priority":"medium","status":"in_progress"},{"content":"b","priority":"medium","status":"pending"}])");
  callTool(sid, "todo_write", {{"todos", "x"}});
  EXPECT_EQ(toolResultText(), "todos must be an array of {content, status}");
}

TEST_F(Tools, CallerToolsJoinTheTable) {
  // The table itself: twelve tools with valid object schemas, in order.
  const auto& table = builtinTools();
  ASSERT_EQ(table.size(), 12u);
  std::vector<std::string> names;
  for (const tool& t : table) {
    names.push_back(t.name);
    // Schemas are kept as JSON text, so a typing error in one would show up only when it is
    // parsed.
    auto v = json::Parse(t.schema);
    ASSERT_TRUE(v.ok()) << t.name;
    EXPECT_EQ(v->at("type"), "object") << t.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"read", "write", "edit", "bash", "grep", "glob", "todo_write", "ask_user",
                                             "task", "task_output", "task_stop", "web_fetch"}));
  // The host gives neither a schema nor a usable title. The wrapper then supplies an empty object
  // schema and falls back to the tool's name for the card.
  Tool t;
  t.Name = "shot";
  t.ReadOnly = true;
  t.Title = [](const bj::object&) { return std::string(); };
  t.Run = [](const base::Context&, const ToolCall& c) -> base::Result<ToolResult> {
    EXPECT_FALSE(c.SessionID.empty());
    return ToolResult{"", {Image{"image/png", "\x89PNG"}}};
  };
  tool w = callerTool(t);
  EXPECT_EQ(w.schema, R"({"type":"object","properties":{},"required":[]})");
  EXPECT_EQ(w.show(bj::object{}, "/").title, "shot");
}

TEST(ToolArgs, Readers) {
  // Numbers are cut toward zero, so 12.9 gives 12 and -1.5 gives -1, not -2. Text is read up to
  // the first character that doesn't fit: " -7x" gives -7 and "abc" gives 0. A boolean is not a
  // number, and an absent argument also reads as 0, so callers can't tell it from a real 0.
  bj::object a{{"n1", 12.9},   {"n2", "12"},   {"n3", "abc"}, {"n4", true},   {"n5", -1.5},
               {"n6", " -7x"}, {"f1", "true"}, {"f2", 1},     {"f3", "True"}, {"f4", true}};
  EXPECT_EQ(num(a, "n1"), 12);
  EXPECT_EQ(num(a, "n2"), 12);
  EXPECT_EQ(num(a, "n3"), 0);
  EXPECT_EQ(num(a, "n4"), 0);
  EXPECT_EQ(num(a, "n5"), -1);
  EXPECT_EQ(num(a, "n6"), -7);
  EXPECT_EQ(num(a, "none"), 0);
  // Only the boolean true and the exact text "true" count; 1 and "True" do not.
  EXPECT_TRUE(flag(a, "f1"));
  EXPECT_FALSE(flag(a, "f2"));
  EXPECT_FALSE(flag(a, "f3"));
  EXPECT_TRUE(flag(a, "f4"));
  auto show = pathShow("Read", "read");
  EXPECT_EQ(show(bj::object{{"path", "src/main.go"}}, "/w").title, "Read src/main.go");
  EXPECT_EQ(show(bj::object{{"path", "/etc/x"}}, "/w").title, "Read /etc/x");
  // Without a path the title has no trailing blank and the card points at no file.
  auto none = show(bj::object{}, "/w");
  EXPECT_EQ(none.title, "Read");
  EXPECT_TRUE(none.locs.empty());
  EXPECT_TRUE(isCRLF("a\r\nb"));
  // A newline as the very first character has nothing before it, so the look back for "\r" must
  // not step outside the text.
  EXPECT_FALSE(isCRLF("\nb"));
  EXPECT_FALSE(isCRLF("ab"));
  EXPECT_EQ(likeOld("\xEF\xBB\xBFx\r\n", "a\nb\n"),
            "\xEF\xBB\xBF"
            "a\r\nb\r\n");
  // It works the other way too: the old file had no mark, so the one in the new text is dropped.
  EXPECT_EQ(likeOld("x\n", "\xEF\xBB\xBFy"), "y");
  // New text that already holds a "\r\n" is left alone, even when mixed. Converting every "\n"
  // would turn that pair into "\r\r\n".
  EXPECT_EQ(likeOld("x\r\n", "a\r\nb\n"), "a\r\nb\n");
}

TEST(ShellEnv, LeavesOutProviderKeyVariables) {
  testkit::ScopedEnv env{{{"MY_PROVIDER_KEY", "sk-secret"}, {"KEEP_ME", "1"}}};
  Config cfg;
  cfg.Providers.push_back(Provider{});
  // This holds the name of the variable, not the key, and that name is what shellEnv filters by.
  cfg.Providers[0].APIKeyEnv = "MY_PROVIDER_KEY";
  std::vector<std::string> got = shellEnv(Options{}, cfg, {"EXTRA=1"});
  // Counted rather than searched for, so a variable listed twice fails as well.
  EXPECT_EQ(std::count(got.begin(), got.end(), "KEEP_ME=1"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "EXTRA=1"), 1);
  for (const std::string& kv : got) EXPECT_NE(kv.rfind("MY_PROVIDER_KEY=", 0), 0u) << kv;
}

TEST(HtmlToText, Converts) {
  const std::string html =
      "<html><head><title> The Page </title><style>x{}</style></head><body><nav>Menu stuff</nav>"
      "<h2>Heading</h2><p>Some <b>bold</b> text and <a href=\"/rel\">a link</a>.</p>"
      "<ul><li>one</li><li>two<ol><li>inner</li></ol></li></ul><p><a href=\"#top\">top</a> "
      "<a href=\"javascript:x()\">js</a><a href=\"/x\"></a></p><pre><code>a  b\n c</code></pre>"
      "<p>x</p><br><br><br><br><p>y</p></body></html>";
  std::string got = htmlToText(html, "http://ex.com/dir/page");
  // The link "/rel" is resolved against the host, not the page's folder. Fragment and script links
  // keep only their text, and the link without text disappears. The nested list is indented by two
  // blanks, the code block keeps its spacing, and the four breaks between x and y shrink to one
  // blank line.
  EXPECT_EQ(got,
            "Title: The Page\n\n## Heading\n\nSome bold text and [a link](http://ex.com/rel).\n\n- one\n- two\n\n  1. "
            "inner\n\ntop js\n\n```\na  b\n c\n```\n\nx\n\ny");
  EXPECT_EQ(got.find("Menu"), std::string::npos);
}

TEST(HtmlToText, APageNestedTooDeepIsPassedOnAsItIs) {
  std::string deep;
  // The tags are never closed, so every one of them nests a level deeper: 100,000 levels in
  // 500,000 characters.
  for (int i = 0; i < 100'000; i++) deep += "<div>";
  EXPECT_EQ(htmlToText(deep, "http://ex.com/"), deep);  // not a minute in the parser
}

}  // namespace
}  // namespace hoxel::native
