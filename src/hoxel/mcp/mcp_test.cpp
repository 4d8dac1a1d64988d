/*
 * Runs the MCP client code against real peers and checks what comes back, mostly by exact text.
 * The cases start with the text helpers and the event-stream reader, then go through stdio, HTTP
 * and SSE connections, the pool that shares clients, and the texts built for tools and reports. A
 * server setting built by fake() or remote() goes to startMCP or to a pool's get, and the client
 * that comes out is used through call or callTool. The fake server is a program whose flags choose
 * its behaviour, and the last cases use node peers instead. Pool cases take their idle and failure
 * times from a manual clock, so only Advance moves them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/env.h"
#include "base/reader.h"
#include "hoxel/i18n/test_shown.h"
#include "hoxel/mcp/pool.h"
#include "hoxel/mcp/tools.h"
#include "hoxel/mcp/transport.h"
#include "platform/process.h"
#include "testkit/listener.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

// The cases name only the members of options and tools that they set.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace hoxel::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelmar::base::Context;

// The texts /mcp shows, in both languages: the binary runs in English and, for
// the cases that check these texts, in Chinese (ctest hoxel_mcp_zh).
constexpr i18n::ShownText kShown[] = {
    {"MCP server x didn't connect: ", "MCP 服务器 x 没连上："},
    {"- Connected, 3 tools", "- 已连上，3 个工具"},
    {"- Connected, 0 tools", "- 已连上，0 个工具"},
    {"- Not connected: ", "- 没连上："},
    {" (read-only, no approval needed)", "（只读，不用审批）"},
    {"- Didn't connect within 30 seconds (it may still be starting; check again in a moment)",
     "- 30 秒内没连上（可能还在启动，过一会儿再看）"},
    {"No MCP server named `nosuch`. This session has: ", "没有叫 `nosuch` 的 MCP 服务器。这个会话有："},
    {"No MCP server named `n`. This session has: ", "没有叫 `n` 的 MCP 服务器。这个会话有："},
    {"\n`/mcp <name>` shows tool descriptions, `/mcp reconnect [name]` reconnects.",
     "\n`/mcp <名字>` 看工具说明，`/mcp reconnect [名字]` 重连。"},
    {"Usage: `/mcp`, `/mcp <name>`, `/mcp reconnect [name]`", "用法：`/mcp`、`/mcp <名字>`、`/mcp reconnect [名字]`"},
    {"No MCP servers are configured for this session.", "这个会话没有配 MCP 服务器。"},
    {"Reconnected.", "已重连。"},
};
// The key is the English column of kShown, to the byte: leading line breaks and the space after a
// colon belong to it. Tests add the variable parts, such as a server list, after the looked-up
// text.
std::string shown(std::string_view en) { return i18n::ShownIn(kShown, en); }

// The limit counts from this call, so a test that writes deadline() at each step gives each step
// its own 20 s, not one limit for the whole test.
Context deadline(std::chrono::milliseconds d = 20s) { return Context::WithTimeout(Context::Background(), d); }

bj::object echoArgs(const std::string& m) { return bj::object{{"message", m}}; }

// Reads the first content block only. at() throws where a part is missing, so an answer of another
// shape ends the test instead of comparing as an empty text.
std::string textOf(const bj::value& v) { return std::string(v.at("content").at(0).at("text").as_string()); }

// A setting for a child process: Command is set and Type stays as it is by default. The default
// name "x" is what the expected texts ("MCP x initialize: ...") and the lookups in errors count
// on.
MCPServer fake(std::vector<std::string> args, std::string name = "x") {
  MCPServer s;
  s.Name = std::move(name);
  s.Command = FAKE_MCP;
  s.Args = std::move(args);
  return s;
}

using pelmar::testkit::Listener;

// Starts the same program as a listening server. url() gives its base address, to which the tests
// add "/mcp" or "/sse". Keep the Listener in scope for as long as its server is called.
Listener fakeHTTP(std::vector<std::string> args) {
  return Listener(pelmar::platform::Command(FAKE_MCP, std::move(args)));
}

// Counts process starts from the file named by --starts. A file that does not exist gives 0, as
// getline fails at once on a stream that did not open.
int countLines(const fs::path& p) {
  std::ifstream in(p);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

// ---- expansion and event streams -----------------------------------------

TEST(Expand, References) {
  // An unknown name gives an empty text, so "$UNSET!" comes out as "!".
  auto look = [](std::string_view n) -> std::string {
    if (n == "HOME") return "/home/u";
    if (n == "A_1") return "a";
    if (n == "1") return "one";
    if (n == "?") return "q";
    return "";
  };
  // A bare name runs as far as it can: "$A_1b" asks for A_1b, which is unknown, while "$A_1-b"
  // stops at the dash and gives "a-b". A digit or a sign such as ? is a name of one character, so
  // "$1x" is "one" and then "x". A $ with no name after it stays, "${}" vanishes, and an unclosed
  // "${HOME" loses only its "${".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"${HOME}/x", "/home/u/x"}, {"$HOME/x", "/home/u/x"}, {"$A_1b", ""},
      {"$A_1-b", "a-b"},          {"$1x", "onex"},          {"$?", "q"},
      {"cost$", "cost$"},         {"a$ b", "a$ b"},         {"a${}b", "ab"},
      {"a${HOME", "aHOME"},       {"$UNSET!", "!"},         {"$$", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.in, look), c.want) << c.in;
}

// A reader that hands out its text in pieces of at most `piece` bytes.
class ByteReader : public pelmar::base::Reader {
 public:
  // Only a view is kept, so the text must outlive the reader; the tests pass a stream held in
  // their case table.
  ByteReader(std::string_view text, size_t piece) : text_(text), piece_(piece) {}
  // Once the text is used up the smallest of the three is 0, and a read of 0 bytes is the end of
  // the stream.
  pelmar::base::Result<size_t> Read(char* buf, size_t n) override {
    n = std::min({n, piece_, text_.size()});
    std::copy_n(text_.data(), n, buf);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  size_t piece_;
};

TEST(ReadEvents, JoinsDataLinesAndNamesEvents) {
  // Besides the joining, the table fixes these rules: blanks around an event name go, an event
  // without data is still handed over, comment, id and retry lines with spare blank lines make no
  // event, the space after "data:" may be missing, and a last event counts even if the stream ends
  // before its blank line.
  struct Case {
    std::string stream;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      // Two data lines are one payload joined by a line break (the model
      // stream's reader would take them as two).
      {"data: {\"a\":\ndata: 1}\n\n", {{"", "{\"a\":\n1}"}}},
      {"event: endpoint\ndata: /msg?sid=1\n\n", {{"endpoint", "/msg?sid=1"}}},
      {"event:  ping \n\n", {{"ping", ""}}},
      {": comment\nid: 4\nretry: 10\n\n\ndata:x\n\n", {{"", "x"}}},
      {"data: last", {{"", "last"}}},
      {"data: a\r\n\r\ndata: b\r\n\r\n", {{"", "a"}, {"", "b"}}},
  };
  for (const auto& c : cases)
    for (size_t piece : {c.stream.size(), size_t{1}}) {
      // All at once, and a byte at a time: a line break or a field name cut
      // between two reads is read the same.
      ByteReader r(c.stream, piece);
      std::vector<std::pair<std::string, std::string>> got;
      // The views are copied, since the callback is not told that they stay valid after it
      // returns. Returning true keeps the events coming, as the case with "a" and "b" needs.
      auto st = readEvents(r, [&](std::string_view n, std::string_view d) {
        got.emplace_back(std::string(n), std::string(d));
        return true;
      });
      EXPECT_TRUE(st.ok());
      EXPECT_EQ(got, c.want) << c.stream << " in pieces of " << piece;
    }
}

// An event's data may reach 64 MiB over any number of lines; one byte more,
// or a line as long, ends the stream with the text of stdio's limit.
TEST(ReadEvents, AnEventOver64MiBEndsTheStream) {
  // One line carries 1 MiB, far below the limit, so the first two cases test the sum over many
  // lines and not the length of a line.
  const std::string line(1 << 20, 'x');
  std::string full;
  // The 64 lines are joined by 63 line breaks, which count towards the size, so the first line is
  // 63 bytes short: 64 * 1048576 - 63 + 63 = 67108864 bytes, exactly 64 MiB. "data:" has no space
  // after it here, and the field name is not counted.
  for (int i = 0; i < 64; ++i) full += "data:" + line.substr(0, i == 0 ? line.size() - 63 : line.size()) + "\n";
  // The second case adds one more data line to the full event, so its line break and its x go
  // over. The third is a single data line one byte too long. The last is a comment, which shows
  // that an overlong line ends the stream even when it carries no data.
  struct Case {
    std::string stream;
    bool ok;
  } cases[] = {
      {full + "\n", true},
      {full + "data:x\n\n", false},
      {"data: " + std::string((64 << 20) + 1, 'y') + "\n\n", false},
      {": " + std::string((64 << 20) + 1, 'z') + "\n\n", false},
  };
  for (const auto& c : cases) {
    // Reads of 64 KiB keep this quick; a byte at a time would take over 67 million reads for one
    // case.
    ByteReader r(c.stream, 65536);
    size_t size = 0;
    int events = 0;
    auto st = readEvents(r, [&](std::string_view, std::string_view d) {
      size = d.size();
      ++events;
      return true;
    });
    if (c.ok) {
      ASSERT_TRUE(st.ok()) << st.error().Message();
      EXPECT_EQ(events, 1);
      EXPECT_EQ(size, size_t{64} << 20);
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), pelmar::base::Kind::kTooLarge);
      EXPECT_EQ(st.error().Message(), "the server sent a message longer than 64 MiB");
      // Nothing of the event is handed over, not even the part that would have fitted.
      EXPECT_EQ(events, 0);
    }
  }
}

TEST(Messages, RequestAndRefusalAreSortedCompactJSON) {
  // The comparison is on the text, so it also fixes the key order and the lack of spaces, which a
  // comparison of parsed values would let pass.
  EXPECT_EQ(request(3, "tools/list", bj::object{}), R"({"id":3,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  // The id is given as a JSON value and goes back in its own type: a text id keeps its quotes.
  EXPECT_EQ(unsupported(bj::value("srv-1")),
            R"({"error":{"code":-32601,"message":"method not found"},"id":"srv-1","jsonrpc":"2.0"})");
}

// ---- stdio ------------------------------------------------------------------

TEST(Stdio, CallsAndRefusesTheServersRequests) {
  auto c = startMCP(deadline(), nullptr, nullptr, fake({"--ask-roots"}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // startMCP has already done the handshake and listed the tools when it returns, so they can be
  // read with no further call.
  ASSERT_EQ((*c)->tools.size(), 3u);
  EXPECT_EQ((*c)->tools[0].Name, "echo");
  EXPECT_TRUE((*c)->tools[2].ReadOnlyHint);
  auto r = (*c)->call(deadline(), "tools/call", bj::object{{"name", "echo"}, {"arguments", echoArgs("hi")}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(textOf(*r), "Echo: hi");
  // The server's roots/list got the refusal with its own id (it is answered
  // on a task of its own, so it may come after the calls above).
  std::string seen;
  // Asks the fake what refusal it has received until it has one. The time is checked only between
  // calls, so the last call may run past the 10 s under its own deadline.
  for (auto until = std::chrono::steady_clock::now() + 10s; seen.empty() && std::chrono::steady_clock::now() < until;) {
    r = (*c)->call(deadline(), "tools/call", bj::object{{"name", "refusal"}});
    ASSERT_TRUE(r.ok());
    seen = textOf(*r);
  }
  ASSERT_FALSE(seen.empty());
  auto refusal = bj::parse(seen);
  EXPECT_EQ(refusal.at("id"), "srv-1");
  EXPECT_EQ(refusal.at("error").at("code"), -32601);
  // An error answer of the server.
  r = (*c)->call(deadline(), "tools/call", bj::object{{"name", "nosuch"}});
  ASSERT_FALSE(r.ok());
  // A JSON-RPC error is turned into one text, the server's message followed by its code.
  EXPECT_EQ(r.error().Message(), "Unknown tool: nosuch (code -32602)");
  (*c)->conn->close();
}

TEST(Stdio, ProcessEndGivesTheReason) {
  // The reason is built from the exit status and from what the process wrote to standard error.
  // Status 1 is named while status 0 reads "process exited". Runs of blanks and line breaks shrink
  // to one space, so "  bye \n now " gives "bye now", and with no error output there is no
  // trailing colon.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"--exit-on-call", "1", "--stderr", "boom\n"}, "MCP server connection closed: exit status 1: boom"},
      {{"--exit-on-call", "0", "--stderr", "  bye \n now "}, "MCP server connection closed: process exited: bye now"},
      {{"--exit-on-call", "0"}, "MCP server connection closed: process exited"},
  };
  for (const auto& c : cases) {
    auto cl = startMCP(deadline(), nullptr, nullptr, fake(c.args));
    ASSERT_TRUE(cl.ok()) << cl.error().Message();
    auto r = (*cl)->call(deadline(), "tools/call", bj::object{{"name", "echo"}});
    ASSERT_FALSE(r.ok());
    // IsDead marks a lost connection, which the pool answers by dropping the client; the tests of
    // call limits and answer limits lean on the same mark.
    EXPECT_TRUE(IsDead(r.error()));
    EXPECT_EQ(r.error().Message(), c.want);
    // Later calls fail the same way at once.
    r = (*cl)->call(deadline(), "tools/call", bj::object{{"name", "echo"}});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(IsDead(r.error()));
  }
}

TEST(Stdio, TextIdIsNotAnAnswer) {
  auto c = startMCP(deadline(), nullptr, nullptr, fake({"--string-id"}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // An answer whose id is a text matches no waiting call, so the call can end only by its limit.
  // 300 ms keeps that wait short. The kind is checked rather than the text.
  auto r = (*c)->call(deadline(300ms), "tools/call", bj::object{{"name", "echo"}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(pelmar::base::Is(r.error(), pelmar::base::Kind::kTimeout)) << r.error().Message();
  (*c)->conn->close();
}

TEST(Start, ListingAndFailures) {
  // A cursor on every page: exactly 20 pages.
  auto c = startMCP(deadline(), nullptr, nullptr, fake({"--endless-cursor"}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Each page brings one tool, so 20 tools, the last named t20, mean 20 pages. Reaching the page
  // limit is no failure: the start succeeds with what it has.
  ASSERT_EQ((*c)->tools.size(), 20u);
  EXPECT_EQ((*c)->tools[19].Name, "t20");
  (*c)->conn->close();

  // With neither a command nor an address the start fails before any handshake, so the text names
  // no "initialize" step.
  MCPServer empty;
  empty.Name = "e";
  auto e = startMCP(deadline(), nullptr, nullptr, empty);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "MCP e: no command");

  auto bad = startMCP(deadline(), nullptr, nullptr, fake({"--no-such-flag"}));
  ASSERT_FALSE(bad.ok());
  // The process ends during the handshake, and the text nests from the outside in: server and
  // step, then the lost connection, then the exit status, then the standard error output.
  EXPECT_EQ(bad.error().Message(),
            "MCP x initialize: MCP server connection closed: exit status 2: fake-mcp: unknown flag --no-such-flag");
}

// ---- Streamable HTTP -------------------------------------------------------

class CountingAuth : public MCPAuth {
 public:
  // The list needs the lock, while the count below is atomic. The test reads both only after get
  // has returned.
  void Invalidate(const std::string& server, const std::string&) override {
    std::lock_guard l(mu);
    invalidated.push_back(server);
  }
  // Hands out the same token each time and counts how often it is asked, which tells a real new
  // start from a remembered failure.
  std::string Token(const Context&, const std::string&, const std::string&,
                    const std::map<std::string, std::string>&) override {
    ++tokens;
    return "tok";
  }
  std::mutex mu;
  std::vector<std::string> invalidated;
  std::atomic<int> tokens{0};
};

// Type chooses the transport, "http" or "sse". Tests that check names in tool texts overwrite Name
// after this.
MCPServer remote(const std::string& url, std::string type = "http") {
  MCPServer s;
  s.Name = "x";
  s.Type = std::move(type);
  s.URL = url;
  return s;
}

TEST(HTTP, Unauthorized) {
  Listener srv = fakeHTTP({"--http", "--status401"});
  ASSERT_FALSE(srv.url().empty());
  // Without a token source the 401 text tells the user to set a token in the headers; with one,
  // below, it tells them to sign in. The server behaves the same in both halves.
  mcpPool pool;
  auto got = pool.get(deadline(), {remote(srv.url() + "/mcp")}, 30s);
  ASSERT_EQ(got.errors.count("x"), 1u);
  EXPECT_EQ(got.errors.at("x").Message(),
            "MCP x initialize: HTTP 401: the server needs authorization; put a token in the server's headers");
  EXPECT_EQ(connectNotice("x", got.errors.at("x")),
            shown("MCP server x didn't connect: ") +
                "MCP x initialize: HTTP 401: the server needs authorization; put a token in the server's headers");

  // With a token source: the hook runs, and a 401 is not remembered, so the
  // next get starts again at once.
  CountingAuth auth;
  // The pool is given only a pointer, so auth is declared first and thus destroyed after the pool.
  mcpPool withAuth(PoolOptions{.auth = &auth});
  got = withAuth.get(deadline(), {remote(srv.url() + "/mcp")}, 30s);
  ASSERT_EQ(got.errors.count("x"), 1u);
  EXPECT_EQ(got.errors.at("x").Message(),
            "MCP x initialize: HTTP 401: not signed in to this MCP server (or the login expired); authorize it in "
            "Settings → Agent → MCP");
  EXPECT_EQ(auth.tokens, 1);
  withAuth.get(deadline(), {remote(srv.url() + "/mcp")}, 30s);
  EXPECT_EQ(auth.tokens, 2);
  EXPECT_EQ(auth.invalidated, (std::vector<std::string>{"x", "x"}));

  // A configured Authorization header (any case) keeps the token source out.
  MCPServer withHeader = remote(srv.url() + "/mcp");
  withHeader.Headers["authorization"] = "Bearer mine";
  withAuth.get(deadline(), {withHeader}, 30s);
  // The count stays at 2 although the header made this a new setting: the token source was not
  // asked.
  EXPECT_EQ(auth.tokens, 2);
}

TEST(HTTP, SessionIdEventStreamAndWrongId) {
  Listener srv = fakeHTTP({"--http", "--session-id", "S1"});
  ASSERT_FALSE(srv.url().empty());
  auto c = startMCP(deadline(), nullptr, nullptr, remote(srv.url() + "/mcp"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // initialize answered S1; tools/list carried it and got "S1+" back, which
  // the call now carries.
  auto r = (*c)->call(deadline(), "tools/call", bj::object{{"name", "session"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(textOf(*r), "S1+");

  // Here the answers come as an event stream inside the HTTP response; the caller sees no
  // difference.
  Listener es = fakeHTTP({"--http", "--event-stream"});
  c = startMCP(deadline(), nullptr, nullptr, remote(es.url() + "/mcp"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  r = (*c)->call(deadline(), "tools/call", bj::object{{"name", "echo"}, {"arguments", echoArgs("e")}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(textOf(*r), "Echo: e");

  Listener wrong = fakeHTTP({"--http", "--wrong-id"});
  c = startMCP(deadline(), nullptr, nullptr, remote(wrong.url() + "/mcp"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  r = (*c)->call(deadline(), "tools/call", bj::object{{"name", "echo"}});
  ASSERT_FALSE(r.ok());
  // An HTTP response belongs to its request, so a wrong id fails the call at once. Over stdio,
  // where answers are matched by id on one stream, the same mistake lasts until the call's limit.
  EXPECT_EQ(r.error().Message(), "unexpected response");
}

// ---- HTTP+SSE --------------------------------------------------------------

TEST(SSE, EndpointAndMissingEndpoint) {
  Listener srv = fakeHTTP({"--sse"});
  ASSERT_FALSE(srv.url().empty());
  // The endpoint "/msg?sid=1" is resolved against the stream's address: the
  // fake answers only there.
  auto c = startMCP(deadline(), nullptr, nullptr, remote(srv.url() + "/sse", "sse"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto r = (*c)->call(deadline(), "tools/call", bj::object{{"name", "echo"}, {"arguments", echoArgs("s")}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(textOf(*r), "Echo: s");
  (*c)->conn->close();
  // After a close by our own side, calls fail with the transport's reason instead of waiting.
  r = (*c)->call(deadline(), "tools/call", bj::object{{"name", "echo"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "MCP server connection closed: SSE stream closed");

  Listener none = fakeHTTP({"--sse", "--no-endpoint"});
  // The last argument cuts the wait for the endpoint event to 300 ms, far below the context's 20
  // s. The failure has its own text and does not read as a plain timeout.
  auto e = startMCP(deadline(), nullptr, nullptr, remote(none.url() + "/sse", "sse"), 300ms);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Message(), "MCP x: no endpoint event from the SSE server");
}

// ---- concurrency -----------------------------------------------------------

void hammer(mcpClient& c) {
  // The threads only count failures, and one check after the joins reports them all.
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t)
    ts.emplace_back([&, t] {
      // Splits 0 to 999 among 16 threads without overlap: thread 0 takes 0, 16, ... 992 and thread
      // 15 takes 15, 31, ... 991. As no two calls send the same text, an answer given to the wrong
      // caller shows up as a mismatch.
      for (int i = t; i < 1000; i += 16) {
        std::string m = "m" + std::to_string(i);
        auto r = c.call(deadline(), "tools/call", bj::object{{"name", "echo"}, {"arguments", echoArgs(m)}});
        if (!r.ok() || textOf(*r) != "Echo: " + m) ++bad;
      }
    });
  // The threads use bad and c by reference, so they must all be done before this function reads
  // the count and returns.
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad, 0);
}

TEST(Concurrency, ThousandCallsComeBackToTheirCallers) {
  auto c = startMCP(deadline(), nullptr, nullptr, fake({}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  hammer(**c);
  (*c)->conn->close();
  // The same load over SSE, where the answers come back on the shared event stream and must again
  // be matched to their callers by id.
  Listener srv = fakeHTTP({"--sse"});
  c = startMCP(deadline(), nullptr, nullptr, remote(srv.url() + "/sse", "sse"));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  hammer(**c);
  (*c)->conn->close();
}

// ---- pool ------------------------------------------------------------------

TEST(Pool, SharesRemembersAndCloses) {
  pelmar::testkit::TempDir dir;
  fs::path starts = dir.path() / "starts";
  pelmar::base::ManualClock clock;
  // The clock is declared before the pool that points to it, so it outlives the pool.
  mcpPool pool(PoolOptions{.clock = &clock});
  MCPServer s = fake({"--starts", starts.string()});

  // Two sessions with one setting share one process.
  auto a = pool.get(deadline(), {s}, 30s, "sa");
  auto b = pool.get(deadline(), {s}, 30s, "sb");
  ASSERT_EQ(a.clients.size(), 1u);
  ASSERT_EQ(b.clients.size(), 1u);
  // Compares the clients themselves: the same object means the same connection.
  EXPECT_EQ(a.clients[0], b.clients[0]);
  EXPECT_EQ(countLines(starts), 1);

  // Another variable value is another connection.
  MCPServer s2 = s;
  s2.Env["TOKEN"] = "two";
  // The key decides what is shared, so it must take in the variables; otherwise s2 would be given
  // a process that runs with the wrong value.
  EXPECT_NE(mcpKey(s), mcpKey(s2));
  auto c = pool.get(deadline(), {s2}, 30s, "sa");
  ASSERT_EQ(c.clients.size(), 1u);
  EXPECT_NE(c.clients[0], a.clients[0]);
  EXPECT_EQ(countLines(starts), 2);
  // Session b still holds the first setting: it stays.
  EXPECT_EQ(pool.get(deadline(), {s}, 30s, "sb").clients[0], a.clients[0]);
  // Once b moves on too, the first setting's connection is closed.
  pool.get(deadline(), {s2}, 30s, "sb");
  // a still owns the old client object, so a new one cannot lie at the same address and the
  // comparison can be relied on. The same goes for before and after below.
  EXPECT_NE(pool.get(deadline(), {s}, 30s).clients[0], a.clients[0]);
  EXPECT_EQ(countLines(starts), 3);

  // Unused for ten minutes: closed, and the next get starts it again.
  auto before = pool.get(deadline(), {s}, 30s).clients[0];
  clock.Advance(11min);
  auto after = pool.get(deadline(), {s}, 30s).clients[0];
  EXPECT_NE(before, after);
  EXPECT_EQ(countLines(starts), 4);  // s and s2 were idle; s started again
}

TEST(Pool, FailureMemoryFollowsTheClock) {
  pelmar::testkit::TempDir dir;
  fs::path starts = dir.path() / "starts";
  pelmar::base::ManualClock clock;
  mcpPool pool(PoolOptions{.clock = &clock});
  MCPServer s = fake({"--starts", starts.string(), "--fail-init"});
  // The first get starts the process and fails. The next one answers from memory with the same
  // error, which is why the file still has one line.
  EXPECT_EQ(pool.get(deadline(), {s}, 30s).errors.count("x"), 1u);
  EXPECT_EQ(pool.get(deadline(), {s}, 30s).errors.at("x").Message(), "MCP x initialize: init refused (code -32603)");
  EXPECT_EQ(countLines(starts), 1);
  // At 61 s the failure is no longer remembered, and the get starts the server again.
  clock.Advance(61s);
  pool.get(deadline(), {s}, 30s);
  EXPECT_EQ(countLines(starts), 2);
  // forget works by server name and at once, with the clock standing still.
  pool.forget("x");
  pool.get(deadline(), {s}, 30s);
  EXPECT_EQ(countLines(starts), 3);
}

TEST(Pool, CallLimitAndDeadClients) {
  // A 200 ms call limit set on the pool ends the call long before the context's 20 s.
  mcpPool pool(PoolOptions{.callLimit = 200ms});
  auto got = pool.get(deadline(), {fake({"--string-id"})}, 30s);
  ASSERT_EQ(got.clients.size(), 1u);
  auto out = callTool(deadline(), pool, got.clients[0], "echo", bj::object{}, nullptr);
  EXPECT_TRUE(out.isError);
  // The limit is shown in whole seconds, so 200 ms reads as "0s".
  EXPECT_EQ(out.text, "MCP call failed: no answer within 0s");

  // A pool with the default limits, so that here the end of the process fails the call and not the
  // short limit above.
  mcpPool p2;
  MCPServer dying = fake({"--exit-on-call", "1", "--stderr", "boom"});
  got = p2.get(deadline(), {dying}, 30s);
  ASSERT_EQ(got.clients.size(), 1u);
  // callTool is given the pool as well as the client so that it can drop a client it finds dead.
  out = callTool(deadline(), p2, got.clients[0], "echo", bj::object{}, nullptr);
  EXPECT_EQ(out.text, "MCP call failed: MCP server connection closed: exit status 1: boom");
  // The dead client was dropped: the next get starts a new process.
  auto again = p2.get(deadline(), {dying}, 30s);
  ASSERT_EQ(again.clients.size(), 1u);
  EXPECT_NE(again.clients[0], got.clients[0]);

  // A stopped turn gives an empty result.
  Context stopped = Context::WithCancel(Context::Background());
  stopped.Cancel();
  out = callTool(stopped, p2, again.clients[0], "echo", bj::object{}, nullptr);
  EXPECT_FALSE(out.isError);
  EXPECT_EQ(out.text, "");
}

TEST(Stdio, AnAnswerOverTheLineLimitFailsTheCall) {
  // The fake is asked for an answer of 67108865 bytes, one more than 64 MiB.
  auto c = startMCP(deadline(), nullptr, nullptr, fake({"--huge-answer", std::to_string((size_t{64} << 20) + 1)}));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // The server lives on after its answer; the call must not wait for its end.
  auto r = (*c)->call(deadline(60s), "tools/call", bj::object{{"name", "echo"}});
  ASSERT_FALSE(r.ok());
  // The connection is given up as a whole, not just this call, so the error has the same mark as
  // an ended process.
  EXPECT_TRUE(IsDead(r.error())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "MCP server connection closed: the server sent a message longer than 64 MiB");
}

TEST(Pool, AStartEndsWithinTheCallersLimit) {
  // The start's own limit is far beyond the test; the get's limit ends it.
  mcpPool pool(PoolOptions{.startLimit = 1h});
  // get runs on a thread of its own so that the test can watch it from outside: its 300 ms must
  // end the start well before the 20 s waited below.
  auto got = std::async(std::launch::async, [&] { return pool.get(deadline(), {fake({"--silent-init"})}, 300ms); });
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  auto r = got.get();
  ASSERT_EQ(r.errors.count("x"), 1u);
  EXPECT_TRUE(pelmar::base::Is(r.errors.at("x"), pelmar::base::Kind::kTimeout)) << r.errors.at("x").Message();
  // A start cut off by the caller still names the server and the step it was in.
  EXPECT_NE(r.errors.at("x").Message().find("MCP x initialize: "), std::string::npos) << r.errors.at("x").Message();
}

TEST(Pool, TheIdleCloseLeavesHeldClientsOpen) {
  pelmar::base::ManualClock clock;
  mcpPool pool(PoolOptions{.clock = &clock});
  const MCPServer s = fake({});
  auto c = pool.get(deadline(), {s}, 30s, "sa").clients.at(0);
  // Owning the client pointer does not keep the connection open, as the sharing test shows with
  // before; only an mcpHold does. It sits in an optional so that it can be let go in the middle of
  // the test.
  std::optional<mcpHold> hold(std::in_place, c);
  // A turn that runs for longer than the idle limit still reaches its tools.
  clock.Advance(11min);
  // Closes idle connections now, without a get that might start something or count as a use.
  pool.sweep();
  auto out = callTool(deadline(), pool, c, "echo", echoArgs("late"), nullptr);
  EXPECT_FALSE(out.isError) << out.text;
  EXPECT_EQ(out.text, "Echo: late");
  EXPECT_EQ(pool.get(deadline(), {s}, 30s).clients.at(0), c);
  // A changed setting does not close it under the holder either.
  MCPServer s2 = s;
  s2.Env["V"] = "2";
  // Session sa moves from s to s2, which would close the connection of s if it were not held.
  pool.get(deadline(), {s2}, 30s, "sa");
  EXPECT_FALSE(callTool(deadline(), pool, c, "echo", echoArgs("still"), nullptr).isError);
  // Once let go, it is closed after the idle limit like any other.
  hold.reset();
  clock.Advance(11min);
  pool.sweep();
  // c still points to a valid object after the close, and the call comes back as an error result.
  auto later = callTool(deadline(), pool, c, "echo", echoArgs("gone"), nullptr);
  EXPECT_TRUE(later.isError);
  EXPECT_NE(pool.get(deadline(), {s}, 30s).clients.at(0), c);
}

// ---- tools and /mcp texts --------------------------------------------------

TEST(Tools, Names) {
  EXPECT_EQ(mcpToolName("files", "read"), "mcp__files__read");
  // Characters that a tool name may not contain each turn into one underscore, here the dot and
  // the space.
  EXPECT_EQ(mcpToolName("my.server", "get item"), "mcp__my_server__get_item");
  // Counted by characters, not bytes: the two characters take six bytes in UTF-8 but give two
  // underscores, which stand between the "__" after mcp and the "__" before t.
  EXPECT_EQ(mcpToolName("服务", "t"), "mcp______t");
  std::string a(40, 'a'), b(40, 'b');
  std::string n = mcpToolName(a, b);
  // The full name would have 5 + 40 + 2 + 40 = 87 bytes. It is cut to its first 55, then come an
  // underscore and 8 more characters, 64 in all.
  EXPECT_EQ(n.size(), 64u);
  EXPECT_EQ(n.substr(0, 56), ("mcp__" + a + "__" + b).substr(0, 55) + "_");
  // The ending must be the same each time, or a shortened name could not be found again by a later
  // call.
  EXPECT_EQ(n, mcpToolName(a, b));
  std::string fits(64 - 9 - 4, 'c');  // "mcp__" + "__" + 4 + 51 = 62 bytes
  EXPECT_EQ(mcpToolName("abcd", fits), "mcp__abcd__" + fits);
}

TEST(Tools, SchemaDescriptionTitle) {
  // Objects compare without regard to key order. With no schema at all, a complete empty one is
  // made, "required" included; a schema that is there gets only a missing type, and null
  // properties become an empty object.
  EXPECT_EQ(bj::value(completeSchema(std::nullopt)), bj::parse(R"({"type":"object","properties":{},"required":[]})"));
  EXPECT_EQ(bj::value(completeSchema(bj::parse(R"({"properties":{"q":{"type":"string"}}})").as_object())),
            bj::parse(R"({"properties":{"q":{"type":"string"}},"type":"object"})"));
  EXPECT_EQ(bj::value(completeSchema(bj::parse(R"({"type":"object","properties":null})").as_object())),
            bj::parse(R"({"type":"object","properties":{}})"));
  EXPECT_EQ(toolDescription("everything", "Echoes"), "[MCP server everything] Echoes");
  std::string longDesc(2500, 'd');
  // The 2000 are counted on the description alone, without the prefix, and the mark comes on top.
  EXPECT_EQ(toolDescription("s", longDesc), "[MCP server s] " + std::string(2000, 'd') + "…");
  mcpTool t{.Name = "search", .Title = "Search"};
  EXPECT_EQ(toolTitle("docs", t), "docs · Search");
  // With an empty title the tool's name takes its place.
  t.Title.clear();
  EXPECT_EQ(toolTitle("docs", t), "docs · search");
}

TEST(Tools, Results) {
  // Passes the data through unchanged, since only the number of images is checked.
  ImageConverter conv = [](const std::string& mime, const std::string& data) { return Image{mime, data}; };
  // An image alone leaves "(empty result)" as text when it is converted, and a note when it is
  // not. structuredContent fills in for empty content and keeps its own key order, b before a.
  // Quotes in a resource's uri are escaped. Blocks with nothing to show are skipped, and if
  // content is not a list the whole result is shown as JSON.
  struct Case {
    const char* raw;
    bool withConv;
    std::string text;
    size_t images;
    bool isError;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})", false, "a\nb", 0, false},
      {R"({"content":[{"type":"image","data":"AA==","mimeType":"image/png"}]})", true, "(empty result)", 1, false},
      {R"({"content":[{"type":"image","data":"AA==","mimeType":"image/png"}]})", false,
       "[image omitted: the current model cannot view images]", 0, false},
      {R"({"content":[],"structuredContent":{"b":1,"a":2}})", false, R"({"b":1,"a":2})", 0, false},
      {R"({"content":[{"type":"text","text":"bad"}],"isError":true})", false, "bad", 0, true},
      {R"({"content":[{"type":"resource","resource":{"uri":"file:///a \"b\"","text":"body"}}]})", false,
       "<resource uri=\"file:///a \\\"b\\\"\">\nbody\n</resource>", 0, false},
      {R"({"content":[{"type":"audio"},{"type":"resource"}]})", false, "(empty result)", 0, false},
      {R"({"content":"nope"})", false, R"({"content":"nope"})", 0, false},
  };
  for (const auto& c : cases) {
    // A null converter stands for a model that cannot view images.
    auto out = mcpResult(bj::parse(c.raw), c.withConv ? &conv : nullptr);
    EXPECT_EQ(out.text, c.text) << c.raw;
    EXPECT_EQ(out.images.size(), c.images) << c.raw;
    EXPECT_EQ(out.isError, c.isError) << c.raw;
  }
  std::string big(40000, 'x');
  auto out = mcpResult(bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", big}}}}}, nullptr);
  // Of 40000 characters 30000 are kept. The search fixes the note and its number, not where the
  // cut lies.
  EXPECT_NE(out.text.find("… [10000 characters omitted] …"), std::string::npos);
}

TEST(Tools, Report) {
  MCPServer x = remote("http://127.0.0.1:1/mcp");
  MCPServer y;
  y.Name = "y";
  y.Command = "npx";
  y.Args = {"-y", "srv"};
  MCPServer z = y;
  z.Name = "z";
  // Made by hand with no server running, so the report can draw only on names, tools and errors.
  // The tools are out of order on purpose: the short list must come out as a, b, c.
  auto client = std::make_shared<mcpClient>(
      "x", nullptr,
      std::vector<mcpTool>{{.Name = "b", .Description = "B\ntool", .hasAnnotations = true, .ReadOnlyHint = true},
                           {.Name = "a", .Description = "A"},
                           {.Name = "c"}});
  auto noTools = std::make_shared<mcpClient>("y", nullptr, std::vector<mcpTool>{});
  GetResult got;
  got.clients = {client, noTools};
  // The line break must not reach the report, where it would break the list; it is expected as a
  // space.
  got.errors.insert_or_assign("z", pelmar::base::IOError("spawn\nfailed"));
  // The sections follow the order of the servers passed in, and clients and errors are matched to
  // them by name.
  EXPECT_EQ(mcpReport({x, y, z}, got, false),
            "\n**x** · http `http://127.0.0.1:1/mcp`\n" + shown("- Connected, 3 tools") + "\n- `a` `b` `c`\n" +
                "\n**y** · stdio `npx -y srv`\n" + shown("- Connected, 0 tools") + "\n" +
                "\n**z** · stdio `npx -y srv`\n" + shown("- Not connected: ") + "spawn failed\n");
  // The long form gives each tool a line. Tool c has no description, and the space after its name
  // stays.
  EXPECT_EQ(mcpReport({x}, got, true), "\n**x** · http `http://127.0.0.1:1/mcp`\n" + shown("- Connected, 3 tools") +
                                           "\n  - `a` A\n" + "  - `b`" + shown(" (read-only, no approval needed)") +
                                           " B tool\n  - `c` \n");
  // Replaces the earlier error of z. The kind of the error, not its text, chooses the line about
  // 30 seconds.
  got.errors.insert_or_assign("z", pelmar::base::Timeout());
  EXPECT_EQ(mcpReport({z}, got, false),
            "\n**z** · stdio `npx -y srv`\n" +
                shown("- Didn't connect within 30 seconds (it may still be starting; check again in a moment)") + "\n");
  EXPECT_EQ(unknownServer("nosuch", {x}), shown("No MCP server named `nosuch`. This session has: ") + "`x`");
  EXPECT_EQ(unknownServer("n", {x, y}), shown("No MCP server named `n`. This session has: ") + "`x` `y`");
  // The command's fixed lines.
  EXPECT_EQ(hintText(), shown("\n`/mcp <name>` shows tool descriptions, `/mcp reconnect [name]` reconnects."));
  EXPECT_EQ(usageText(), shown("Usage: `/mcp`, `/mcp <name>`, `/mcp reconnect [name]`"));
  EXPECT_EQ(noServersText(), shown("No MCP servers are configured for this session."));
  EXPECT_EQ(reconnectedText(), shown("Reconnected."));
}

// ---- the independent peer --------------------------------------------------

std::string everythingMissing() {
  // Returns the reason why the peer cannot run, or an empty text when it can. The package is
  // looked for first, so node is started only if the package is there.
  if (!fs::exists(fs::path(INTEROP_DIR) / "node_modules/@modelcontextprotocol/server-everything/package.json"))
    return "npm @modelcontextprotocol/server-everything is not installed (run tools/install-deps.sh)";
  if (pelmar::platform::Run(deadline(), pelmar::platform::RealLauncher(),
                            pelmar::platform::Command("node", {"--version"}))
          .ok())
    return "";
  return "node is not installed";
}

pelmar::platform::Command everything(const std::string& mode) {
  return pelmar::testkit::NodePeer("mcp-everything.mjs", {mode});
}

// Needs s.Name to be "everything", as the checks below spell that name out. A failed ASSERT leaves
// only this helper, so the calling test goes on with its next transport.
void echoThrough(mcpPool& pool, const MCPServer& s) {
  auto got = pool.get(deadline(60s), {s}, 60s);
  ASSERT_EQ(got.clients.size(), 1u) << (got.errors.empty() ? "" : got.errors.begin()->second.Message());
  const auto& c = got.clients[0];
  // Looks the tool up by name, as the order in which the peer lists its tools is not fixed here.
  auto it = std::find_if(c->tools.begin(), c->tools.end(), [](const mcpTool& t) { return t.Name == "echo"; });
  ASSERT_NE(it, c->tools.end());
  // rfind from position 0 can match only at the start, so this checks the prefix and lets the peer
  // word the rest.
  EXPECT_EQ(toolDescription(c->name, it->Description).rfind("[MCP server everything] ", 0), 0u);
  EXPECT_EQ(mcpToolName(c->name, it->Name), "mcp__everything__echo");
  auto out = callTool(deadline(), pool, c, "echo", echoArgs("hello"), nullptr);
  EXPECT_FALSE(out.isError) << out.text;
  EXPECT_NE(out.text.find("hello"), std::string::npos) << out.text;
}

// The hooks the MCP hub uses: headers set per request (an error sends
// nothing), a 401 met once by the challenge hook, the negotiated version, the
// client's identity, and standard error kept in a log file.
TEST(Hooks, DecorateChallengeVersionAndErrLog) {
  PELMAR_NEED_PART(everythingMissing());
  Listener srv(pelmar::testkit::NodePeer("mcp-hub-peer.mjs", {"http", "--bearer", "right"}));
  ASSERT_FALSE(srv.url().empty());
  // Guards the state that the hooks and the test share. The hooks hold it by reference, so it is
  // declared before conn and outlives it.
  std::mutex mu;
  std::string token = "wrong";
  std::vector<std::string> challenges;
  bool refuse = false;
  HTTPOptions o;
  o.url = srv.url() + "/mcp";
  // Runs for each request and reads the token afresh, so a token changed by the challenge hook is
  // used the next time something is sent.
  o.decorate = [&](const Context&, pelmar::base::Header& h) -> base::Status {
    std::lock_guard l(mu);
    if (refuse) return base::Refused("no token today");
    h.Set("Authorization", "Bearer " + token);
    return base::Ok();
  };
  // Returning true has the request sent again. The first request goes out with "wrong" and gets a
  // 401, this hook sets "right", and the repeat passes; later requests start with "right", so one
  // challenge is all there is.
  o.challenge = [&](const Context&, const std::string& c) -> base::Result<bool> {
    std::lock_guard l(mu);
    challenges.push_back(c);
    token = "right";
    return true;
  };
  auto conn = newHTTP(o);
  auto init = Initialize(deadline(), *conn, ClientInfo{"velmont", "2.0"});
  ASSERT_TRUE(init.ok()) << init.error().Message();
  EXPECT_EQ(challenges.size(), 1u);
  EXPECT_EQ(init->at("protocolVersion").as_string(), "2025-06-18");
  auto tools = ListTools(deadline(), *conn);
  ASSERT_TRUE(tools.ok());
  EXPECT_EQ(tools->front().Name, "echo");
  // The peer's "seen" tool reports the headers that reached it, which shows what was really sent.
  auto seen = conn->call(deadline(), "tools/call", bj::object{{"name", "seen"}, {"arguments", bj::object{}}});
  ASSERT_TRUE(seen.ok());
  // From here to the end of the test this name hides the function shown().
  auto shown = bj::parse(textOf(*seen));
  EXPECT_EQ(shown.at("authorization").as_string(), "Bearer right");
  EXPECT_EQ(shown.at("protocol").as_string(), "2025-06-18");
  {
    // The block lets the lock go before the next call, because decorate takes the same lock during
    // that call and would otherwise wait for ever.
    std::lock_guard l(mu);
    refuse = true;
  }
  auto refused = conn->call(deadline(), "tools/list", bj::object{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "no token today");

  // A challenge that declines leaves the 401.
  HTTPOptions no;
  no.url = srv.url() + "/mcp";
  no.challenge = [](const Context&, const std::string&) -> base::Result<bool> { return false; };
  auto declined = Initialize(deadline(), *newHTTP(no), ClientInfo{});
  ASSERT_FALSE(declined.ok());
  EXPECT_TRUE(pelmar::base::Is(declined.error(), pelmar::base::Kind::kNotConnected));

  pelmar::testkit::TempDir dir("mcplog");
  StdioOptions so;
  pelmar::platform::Command peer = pelmar::testkit::NodePeer("mcp-hub-peer.mjs", {"stdio", "--name", "logged"});
  so.command = peer.program;
  so.args = peer.args;
  // The child's variables are set in full by this field, so the test passes on its own.
  so.env = pelmar::base::Environ();
  // The folder "logs" does not exist yet; the start has to make it, and its permissions are
  // checked below.
  so.errLog = dir.str("logs/mcp-logged.log");
  auto child = startStdio(so);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  ASSERT_TRUE(Initialize(deadline(), **child, ClientInfo{}).ok());
  std::string log;
  // The child writes its line in its own time, maybe after the handshake is over, so the file is
  // read again until something is in it.
  EXPECT_TRUE(pelmar::testkit::Eventually(
      [&] {
        std::ifstream in(so.errLog);
        log.assign(std::istreambuf_iterator<char>(in), {});
        return !log.empty();
      },
      20s));
  EXPECT_EQ(log, "hub peer logged started\n");
  // The log is for its owner alone, 0600 in a folder of 0700. The mask drops special bits, such as
  // a set-group-ID bit taken over from the parent folder.
  EXPECT_EQ(fs::status(so.errLog).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir.str("logs")).permissions() & fs::perms::all, fs::perms::owner_all);
  (*child)->close();

  // A log that cannot be made: the server starts without it.
  dir.Write("file", "x");
  // "file" is a plain file, so no folder can be made below it. The rest of the options stay as
  // they were for the start that worked.
  so.errLog = dir.str("file/sub/mcp.log");
  child = startStdio(so);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(Initialize(deadline(), **child, ClientInfo{}).ok());
  (*child)->close();
}

TEST(Everything, AllThreeTransports) {
  PELMAR_NEED_PART(everythingMissing());
  mcpPool pool;
  MCPServer stdio;
  // The name is the same for all three transports because echoThrough expects it; remote() sets
  // "x", which is overwritten below.
  stdio.Name = "everything";
  stdio.Command = "node";
  stdio.Args = {std::string(INTEROP_DIR) + "/mcp-everything.mjs", "stdio"};
  echoThrough(pool, stdio);

  Listener http(everything("streamableHttp"));
  ASSERT_FALSE(http.url().empty());
  MCPServer h = remote(http.url() + "/mcp");
  h.Name = "everything";
  echoThrough(pool, h);

  Listener sse(everything("sse"));
  ASSERT_FALSE(sse.url().empty());
  MCPServer s = remote(sse.url() + "/sse", "sse");
  s.Name = "everything";
  echoThrough(pool, s);
}

}  // namespace
}  // namespace hoxel::mcp
