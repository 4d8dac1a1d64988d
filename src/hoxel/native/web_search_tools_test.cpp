// The web and search tools: fetched pages, their types, redirects and the
// address policy, and ripgrep, glob and their agreement.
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
// A local web site: pages, JSON, an image, a 404 and redirects.
class Fetch : public Tools {
 protected:
  // The server picks a page by exact target; a path it does not list, such as "/gone", falls
  // through to the 404 page. The lambda captures this because "/away" needs the site's own port,
  // which it reads while answering.
  testkit::TestServer site{[this](const testkit::TestRequest& r, testkit::TestConn& c) {
    if (r.target == "/page")
      c.Respond(200, {{"Content-Type", "text/html; charset=utf-8"}},
                "<html><head><title>Fake</title></head><body><h2>Hi</h2><ul><li>item</li></ul>"
                "<a href=\"/next\">next</a></body></html>");
    else if (r.target == "/long")
      c.Respond(200, {{"Content-Type", "text/plain"}}, std::string(50000, 'x'));
    else if (r.target == "/data")
      c.Respond(200, {{"Content-Type", "application/json"}}, R"({"a":1})");
    else if (r.target == "/img")
      c.Respond(200, {{"Content-Type", "image/png"}}, "12345");
    else if (r.target == "/away")
      c.Respond(302, {{"Location", "http://localhost:" + std::to_string(site.port()) + "/page"}}, "");
    else if (r.target == "/same")
      c.Respond(302, {{"Location", "/page"}}, "");
    else
      c.Respond(404, {{"Content-Type", "text/html"}}, "<p>Not here</p>");
  }};
  // The site listens on a loopback address, so the address policy is off by default here; a test
  // of the policy itself turns it back on first.
  Fetch() { allowPrivate = true; }
};

// Runs in one session that skips permission questions, so the checks see just the fetch and its
// conversion.
TEST_F(Fetch, PagesTypesAndRedirects) {
  const std::string sid = newSession("bypassPermissions");
  callTool(sid, "web_fetch", {{"url", site.URL("/page")}});
  // The whole text is compared: the title becomes its own line, h2 turns into "## ", the list item
  // into "- ", and the relative "/next" is resolved to a full URL on the site.
  EXPECT_EQ(toolResultText(), "URL: " + site.URL("/page") +
                                  "\nStatus: 200\n\nTitle: Fake\n\n## Hi\n\n- item\n\n[next](" + site.URL("/next") +
                                  ")");
  // An error page is still converted and returned for the model to read, but the call as a whole
  // is reported as failed.
  callTool(sid, "web_fetch", {{"url", site.URL("/gone")}});
  EXPECT_NE(toolResultText().find("Status: 404\n\nNot here"), std::string::npos);
  EXPECT_EQ(client.of("tool_call_update").back().update.Str("status"), "failed");
  callTool(sid, "web_fetch", {{"url", "ftp://x"}});
  EXPECT_EQ(toolResultText(), "invalid URL: must be http(s)");
  // The size in the message is that of the body: "12345" gives 5 bytes.
  callTool(sid, "web_fetch", {{"url", site.URL("/img")}});
  EXPECT_EQ(toolResultText(), "unsupported content type \"image/png\" (5 bytes)");
  callTool(sid, "web_fetch", {{"url", site.URL("/data")}});
  EXPECT_EQ(toolResultText(), "URL: " + site.URL("/data") + "\nStatus: 200\n\n{\"a\":1}");
  // The requested 100000 is cut to 30000 characters. Of the page's 50000 that leaves 20000, and
  // the next part starts at 30000.
  callTool(sid, "web_fetch", {{"url", site.URL("/long")}, {"max_length", 100000}});
  EXPECT_NE(toolResultText().find("[20000 more characters; fetch again with start=30000]"), std::string::npos);
  // Offsets count from 0, so 49999 is the last character of this page and a start equal to its
  // length is already past the end.
  callTool(sid, "web_fetch", {{"url", site.URL("/long")}, {"start", 50000}});
  EXPECT_EQ(toolResultText(), "start 50000 is past the end (50000 characters)");
  // A relative redirect that stays on the same host is followed, and the text is that of the page
  // it leads to.
  callTool(sid, "web_fetch", {{"url", site.URL("/same")}});
  EXPECT_NE(toolResultText().find("Title: Fake"), std::string::npos);
}

TEST_F(Fetch, RedirectsPassTheHostRuleAndTheAddressPolicy) {
  const std::string sid = newSession("default");
  client.permit = "allow_always";
  callTool(sid, "web_fetch", {{"url", site.URL("/away")}});
  // One question, for the first host; the redirect is refused without asking again.
  ASSERT_EQ(client.asked.size(), 1u);
  // The lasting choice is the second option and names the host without its port.
  EXPECT_EQ(client.asked[0].options[1].name,
            base::Format(shown("Allow, and don't ask again for %s in this session"), "127.0.0.1"));
  EXPECT_NE(toolResultText().find("redirect to http://localhost:"), std::string::npos) << toolResultText();
  EXPECT_NE(toolResultText().find("refused"), std::string::npos);
}

// With the outbound-address policy on, a local address is fetched only when
// the user approves that one call, told that it is a local address; the
// model reads every refusal in English.
TEST_F(Fetch, LocalAddressesOnlyByTheUsersApproval) {
  allowPrivate = false;
  const std::string refusal = "Access to localhost or private network addresses isn't allowed";
  // One fetch and what must come of it. The hosts in held get a lasting rule in the session before
  // the fetch under test; permit is the user's answer to that fetch.
  struct Case {
    std::string name, mode, path, permit;
    std::vector<std::string> held;
    std::string result;  // what the result text holds
  };
  const Case cases[] = {
      {"approved once", "default", "/page", "allow_once", {}, "Title: Fake"},
      {"declined", "default", "/page", "reject_once", {}, "The user declined this tool call."},
      {"a held host rule does not stand in for the approval",
       "default",
       "/page",
       "reject_once",
       {"127.0.0.1"},
       "The user declined this tool call."},
      {"asked even with full access", "bypassPermissions", "/page", "allow_once", {}, "Title: Fake"},
      {"a redirect to another local host", "default", "/away", "allow_once", {"localhost"}, refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lasting rules belong to a session, so a new one for each case keeps a held host from leaking
    // into the next.
    const std::string sid = newSession(c.mode);
    for (const std::string& host : c.held) {
      // The rule is granted while the policy is off, as on a machine that allows private addresses.
      allowPrivate = true;
      client.permit = "allow_always";
      callTool(sid, "web_fetch", {{"url", "http://" + host + ":" + std::to_string(site.port()) + "/page"}});
      allowPrivate = false;
    }
    client.permit = c.permit;
    // Counted after the rules were granted, because those calls may ask as well; the difference is
    // then the question of the fetch under test.
    const size_t asked = client.asked.size();
    callTool(sid, "web_fetch", {{"url", site.URL(c.path)}});
    // Must stop the test on failure: back() below would otherwise read an older question, or an
    // empty list.
    ASSERT_EQ(client.asked.size(), asked + 1);
    const auto& req = client.asked.back();
    EXPECT_EQ(req.options.size(), 2u);  // allow once or refuse: no lasting rule
    // The question itself has to tell the user that the address is local, whatever the session's
    // mode.
    EXPECT_NE(std::string(req.toolCall.at("title").as_string()).find(shown(" (a local or private network address)")),
              std::string::npos);
    EXPECT_NE(toolResultText().find(c.result), std::string::npos) << toolResultText();
  }
}

// The three ways of searching, chosen by the PATH of the session's shell
// environment: ripgrep (through a shim that records its arguments), a system
// grep, and the built-in search with neither.
class Search : public Tools {
 protected:
  void SetUp() override {
    Tools::SetUp();
    auto rg = pelmar::platform::LookPath("rg");
    // The real tools are needed: the shim below hands over to rg, and bin-grep links to grep.
    PELMAR_NEED_PART(rg.ok() ? "" : "ripgrep (rg) is not installed");
    auto grep = pelmar::platform::LookPath("grep");
    PELMAR_NEED_PART(grep.ok() ? "" : "grep is not installed");
    // The shim writes its arguments one per line, replacing those of the run before, then becomes
    // the real rg with the same arguments. Output and exit code are therefore ripgrep's own.
    dir.Write("bin-rg/rg",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.str("rg-args") + "'\nexec '" + *rg + "' \"$@\"\n");
    // Without the execute bit a search of the PATH would pass the shim over.
    fs::permissions(dir.str("bin-rg/rg"), fs::perms::owner_all);
    fs::create_directories(dir.str("bin-grep"));
    // This folder holds grep alone and the next one stays empty, so a PATH of just one of them
    // hides the tools that must not be found.
    fs::create_symlink(*grep, dir.str("bin-grep/grep"));
    fs::create_directories(dir.str("bin-none"));
    dir.Write("work/a.txt", "one\ntwo match\nthree\nfour\n");
    dir.Write("work/src/b.go", "package match\n");
    dir.Write("work/c.go", "package c\n");
    dir.Write("outside/o.txt", "match\n");
  }
  // A label for the failure trace and the folder that becomes the whole PATH of the session.
  struct way {
    std::string name, path;
  };
  std::vector<way> ways() {
    return {{"rg", dir.str("bin-rg")}, {"grep", dir.str("bin-grep")}, {"built-in", dir.str("bin-none")}};
  }
  // The arguments of the latest ripgrep run; read them before the next search, which overwrites
  // the file.
  std::vector<std::string> rgArgs() {
    std::ifstream f(dir.str("rg-args"));
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  // The result's lines, sorted (ripgrep lists in no fixed order).
  std::vector<std::string> sortedLines() {
    // Reading by getline makes a result with a final newline and one without it give the same
    // lines.
    std::vector<std::string> out;
    std::istringstream in(toolResultText());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The status of the newest update, so it belongs to the call made last; at least one call must
  // have been made.
  std::string lastStatus() { return std::string(client.of("tool_call_update").back().update.Str("status")); }
  // A larger secondsAgo means an older file. Glob lists by this time, so tests set it rather than
  // rely on the order of writing.
  void setTime(const std::string& path, int secondsAgo) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo));
  }
};

TEST_F(Search, RipgrepGetsLineNumbersAndContext) {
  childPath = dir.str("bin-rg");
  const std::string sid = newSession("default");
  // The glob keeps src/b.go out, which leaves one file and so a fixed order of lines.
  callTool(sid, "grep", {{"pattern", "match"}, {"output_mode", "content"}, {"context", 2}, {"glob", "*.txt"}});
  std::vector<std::string> args = rgArgs();
  auto n = std::find(args.begin(), args.end(), "-n");
  ASSERT_NE(n, args.end());
  ASSERT_NE(n + 1, args.end());
  EXPECT_EQ(*(n + 1), "-C2");
  EXPECT_EQ(toolResultText(), "a.txt-1-one\na.txt:2:two match\na.txt-3-three\na.txt-4-four\n");
  // The pattern is in capitals and the files are not, so the counts below also prove that
  // ignore_case took effect.
  callTool(sid, "grep", {{"pattern", "MATCH"}, {"ignore_case", true}, {"output_mode", "count"}});
  args = rgArgs();
  EXPECT_NE(std::find(args.begin(), args.end(), "-c"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "-i"), args.end());
  // c.go has no match and is left out rather than listed with a count of 0.
  EXPECT_EQ(sortedLines(), (std::vector<std::string>{"a.txt:1", "src/b.go:1"}));
}

TEST_F(Search, ThreeWaysAgree) {
  for (const way& w : ways()) {
    SCOPED_TRACE(w.name);
    // Set before the session is made, since the session's shell environment decides which way is
    // taken.
    childPath = w.path;
    const std::string sid = newSession("default");
    callTool(sid, "grep", {{"pattern", "match"}});
    EXPECT_EQ(sortedLines(), (std::vector<std::string>{"a.txt", "src/b.go"}));
    // Both rg and grep exit with 1 when nothing matches and with 2 on an error. The first must
    // come out as a completed call with a plain message, the second, as with the bad pattern
    // below, as a failed one.
    callTool(sid, "grep", {{"pattern", "nothing-like-this"}});
    EXPECT_EQ(toolResultText(), "No matches.");
    EXPECT_EQ(lastStatus(), "completed");
    // Outside the working directory paths stay absolute.
    callTool(sid, "grep", {{"pattern", "match"}, {"path", dir.str("outside")}});
    EXPECT_EQ(toolResultText(), dir.str("outside/o.txt") + "\n");
    // An unclosed group is an error only where the pattern is read as a regular expression with
    // groups, so this also shows that no way takes it literally.
    callTool(sid, "grep", {{"pattern", "("}});
    EXPECT_EQ(lastStatus(), "failed");
    if (w.name == "built-in") {
      // A starts-with check; the rest of the message is left open.
      EXPECT_EQ(toolResultText().rfind("bad pattern: ", 0), 0u) << toolResultText();
    }
    if (w.name != "rg") {
      // grep and the built-in search show no context lines.
      callTool(sid, "grep", {{"pattern", "match"}, {"output_mode", "content"}, {"context", 2}, {"glob", "*.txt"}});
      // The same request that gives four lines with ripgrep gives the matching line alone here.
      EXPECT_EQ(toolResultText(), "a.txt:2:two match\n");
    }
  }
}

// Secret files under the search folder stay out of an answer that does not
// name them; a call that names them asks first, as read does.
TEST_F(Search, SecretsOnlyByNameAndAsked) {
  // All three files contain "match", so a search that read them would show them. The last one
  // counts as secret too, though its own name is ordinary; the cases below rely on that.
  dir.Write("work/.env", "match=1\n");
  dir.Write("work/conf/secrets.json", "{\"match\":1}\n");
  dir.Write("work/user/team.json", "{\"match\":1}\n");
  // asks tells whether the call must raise exactly one question or none; lines is the expected
  // answer in sorted order.
  struct Case {
    std::string tool;
    bj::object args;
    bool asks;
    std::vector<std::string> lines;
  };
  const std::vector<std::string> plain = {"a.txt", "src/b.go"};
  const Case cases[] = {
      {"grep", {{"pattern", "match"}}, false, plain},
      {"grep",
       {{"pattern", "match"}, {"output_mode", "content"}},
       false,
       {"a.txt:2:two match", "src/b.go:1:package match"}},
      {"grep", {{"pattern", "match"}, {"glob", ".env"}}, true, {".env"}},
      {"grep", {{"pattern", "match"}, {"path", ".env"}}, true, {".env"}},
      {"glob", {{"pattern", "**/*.json"}}, false, {"No files found."}},
      {"glob", {{"pattern", ".env"}}, true, {".env"}},
      {"glob", {{"pattern", "**/user/team.json"}}, true, {"user/team.json"}},
  };
  // Allowing once leaves no rule behind, so the three calls that name .env must each ask anew
  // within one session.
  client.permit = "allow_once";
  for (const way& w : ways()) {
    childPath = w.path;
    const std::string sid = newSession("default");
    for (const Case& c : cases) {
      SCOPED_TRACE(w.name + " " + c.tool + " " + json::Write(c.args));
      const size_t asked = client.asked.size();
      callTool(sid, c.tool, c.args);
      EXPECT_EQ(client.asked.size() - asked, c.asks ? 1u : 0u);
      std::vector<std::string> got = sortedLines();
      // A search given a single file may answer with its absolute path; that is brought to the
      // short form the table uses.
      if (c.tool == "grep" && c.args.contains("path") && got.size() == 1 && got[0] == work + "/.env") got = {".env"};
      if (got.size() == 1 && got[0] == "match=1") got = {".env"};  // grep of one file names no file
      EXPECT_EQ(got, c.lines);
    }
  }
}

TEST_F(Search, GlobListsTheNewestHundred) {
  for (int i = 0; i < 150; ++i) {
    std::string name = base::Format("many/f%03d.txt", static_cast<int64_t>(i));
    dir.Write("work/" + name, "x");
    // The higher the number, the newer the file: f149 is 851 seconds old, f000 is 1000.
    setTime(dir.str("work/" + name), 1000 - i);
  }
  std::string want;
  // Newest first, f149 down to f050, makes exactly 100 lines. The last gets no newline because the
  // note about the other 50 brings its own.
  for (int i = 149; i >= 50; --i)
    want += base::Format("many/f%03d.txt", static_cast<int64_t>(i)) + (i > 50 ? "\n" : "");
  want += "\n[50 more files not shown; narrow the pattern or the path]";
  for (const way& w : ways()) {
    if (w.name == "grep") continue;  // glob has no grep way: it walks
    SCOPED_TRACE(w.name);
    childPath = w.path;
    const std::string sid = newSession("default");
    // The pattern is matched below "many", yet the paths in the answer are relative to the working
    // directory.
    callTool(sid, "glob", {{"pattern", "*.txt"}, {"path", "many"}});
    EXPECT_EQ(toolResultText(), want);
  }
}

TEST_F(Search, GlobDepthAndSkippedFolders) {
  // b.go is made newer than c.go, so the order expected below is by time and not by name or depth.
  setTime(dir.str("work/c.go"), 100);
  setTime(dir.str("work/src/b.go"), 10);
  dir.Write("work/node_modules/m.txt", "match\n");
  for (const way& w : ways()) {
    if (w.name == "grep") continue;
    SCOPED_TRACE(w.name);
    childPath = w.path;
    const std::string sid = newSession("default");
    callTool(sid, "glob", {{"pattern", "*.go"}});
    EXPECT_EQ(toolResultText(), "c.go");
    callTool(sid, "glob", {{"pattern", "**/*.go"}});
    EXPECT_EQ(toolResultText(), "src/b.go\nc.go");
    callTool(sid, "glob", {{"pattern", "*.none"}});
    EXPECT_EQ(toolResultText(), "No files found.");
    EXPECT_EQ(lastStatus(), "completed");
  }
  // The walk never enters node_modules, even when started there; the
  // built-in grep searches a root of that name.
  childPath = dir.str("bin-none");
  const std::string sid = newSession("default");
  callTool(sid, "glob", {{"pattern", "*"}, {"path", "node_modules"}});
  EXPECT_EQ(toolResultText(), "No files found.");
  callTool(sid, "grep", {{"pattern", "match"}, {"path", "node_modules"}});
  EXPECT_EQ(toolResultText(), "node_modules/m.txt\n");
}

}  // namespace
}  // namespace hoxel::native
