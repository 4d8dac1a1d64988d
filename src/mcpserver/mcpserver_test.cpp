/*
 * Drives the server through real HTTP clients on loopback and through a hand-fed line reader,
 * mostly comparing whole JSON answers. The Transport fixture takes both owner and provider from
 * the X-Owner header, so a test changes identity by changing one header. Calls that must overlap
 * are timed by signals from the provider, not by sleeping: a test waits until a call has started
 * and only then cancels or releases it. Waits are bounded, so that a broken server fails a test
 * instead of hanging it.
 */
#include "mcpserver/mcpserver.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_write.h"
#include "hoxel/mcp/transport.h"
#include "httpc/client.h"
#include "mcpserver/test_serve.h"
#include "testkit/env.h"
#include "testkit/wait.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace pelmar::mcpserver {
namespace {

namespace bj = boost::json;

// Two tools: "echo" answers its arguments as text, any other name is unknown.
class EchoTools : public Tools {
 public:
  // The tag appears in the tool's description and in front of its answers, which shows a test
  // whose provider served the request.
  explicit EchoTools(std::string tag) : tag_(std::move(tag)) {}
  bj::array List() override {
    return bj::array{
        bj::object{{"name", "echo"}, {"description", tag_}, {"inputSchema", bj::object{{"type", "object"}}}}};
  }
  base::Result<bj::object> Call(const base::Context&, const std::string& name, const bj::value& args) override {
    if (name != "echo") return base::NotExist("unknown tool " + name);
    // The arguments are written back as JSON text, so a test sees exactly what reached the
    // provider: tag "c" with {"q":1} answers c{"q":1}.
    return bj::object{{"content", bj::array{bj::object{{"type", "text"}, {"text", tag_ + base::json::Write(args)}}}}};
  }

 private:
  std::string tag_;
};

// A session with instructions, one prompt, two resources (the second one
// gone by the time it is read) and a tool that runs until it is cancelled.
class FullTools : public EchoTools {
 public:
  FullTools() : EchoTools("full") {}
  std::string Instructions() override { return "Use the tools."; }
  bj::array Prompts() override {
    return bj::array{bj::object{{"name", "p"}, {"arguments", bj::array{bj::object{{"name", "input"}}}}}};
  }
  base::Result<bj::object> GetPrompt(const base::Context&, const std::string& name, const bj::object& args) override {
    if (name != "p") return base::NotExist("No such task in the project: " + name);
    return bj::object{{"messages", bj::array{bj::object{
                                       {"role", "user"},
                                       {"content", bj::object{{"type", "text"}, {"text", base::json::Write(args)}}}}}}};
  }
  bj::array Resources() override {
    // The second entry is listed although ReadResource refuses it, which gives the tests a
    // resource that vanishes between list and read.
    return bj::array{bj::object{{"uri", "x://a"}, {"name", "a"}}, bj::object{{"uri", "x://gone"}, {"name", "gone"}}};
  }
  base::Result<bj::object> ReadResource(const base::Context&, const std::string& uri) override {
    if (uri != "x://a") return base::NotExist(uri);
    return bj::object{
        {"contents", bj::array{bj::object{{"uri", uri}, {"mimeType", "text/markdown"}, {"text", "# A"}}}}};
  }
  base::Result<bj::object> Call(const base::Context& ctx, const std::string& name, const bj::value& args) override {
    if (name != "wait") return EchoTools::Call(ctx, name, args);
    testkit::Signal cancelled;
    // The handler refers to the local signal, so it has to be removed before this function
    // returns.
    uint64_t token = ctx.OnCancel([&] { cancelled.Set(); });
    // Set only once the cancel handler is in place: a test that waits for started can cancel at
    // once and the notice will be noticed.
    started.Set();
    bool seen = cancelled.Wait(std::chrono::seconds(20));
    ctx.RemoveOnCancel(token);
    // Left unset when the wait merely times out, so a test waiting for ended knows that the
    // context was really cancelled.
    if (seen) ended.Set();
    // An ordinary result on purpose: the -32800 that the client receives must then come from the
    // server.
    return bj::object{{"content", bj::array{}}};
  }
  testkit::Signal started, ended;
};

class Transport : public ::testing::Test {
 protected:
  // The options are given by position: name, version, body limit, provider and owner. The limit of
  // 1024 bytes lets a small body exceed it, and the stream delays keep their defaults.
  Transport()
      : mcp_(Options{"test", "1", 1024,
                     [this](const http::Request& r) -> std::shared_ptr<Tools> {
                       // This owner gets the fixture's own provider, so that a test can wait on
                       // its signals. Other owners get a fresh EchoTools for each session.
                       if (r.header.Get("X-Owner") == "full") return full_;
                       return std::make_shared<EchoTools>(r.header.Get("X-Owner"));
                     },
                     [](const http::Request& r) { return r.header.Get("X-Owner"); }}),
        srv_([this](http::ResponseWriter& w, http::Request& r) { mcp_.Serve(w, r); }) {}

  // An empty sid sends no session header. The default Accept names both forms, which yields plain
  // JSON for quick answers and still allows a slow call to be streamed.
  httpc::Response post(const std::string& body, const std::string& sid = "", const std::string& owner = "a",
                       const std::string& accept = "application/json, text/event-stream") {
    httpc::Request req;
    req.method = "POST";
    req.url = srv_.URL("/mcp");
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", accept);
    req.header.Set("X-Owner", owner);
    if (!sid.empty()) req.header.Set("Mcp-Session-Id", sid);
    req.body = body;
    auto r = client_.Do(ctx_, req);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    // A failed request has already been recorded as a test failure; the blank response lets the
    // caller's comparisons fail normally instead of reading a missing value.
    return r.ok() ? *r : httpc::Response{};
  }
  // Opens a session for the owner and returns its id, which is empty if the server sent none.
  // Later posts must name the same owner, or the id is answered with 404.
  std::string initialize(const std::string& owner = "a") {
    auto r =
        post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "", owner);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.header.Get("Mcp-Session-Id");
  }

  std::shared_ptr<FullTools> full_ = std::make_shared<FullTools>();
  // Keeps loopback requests away from any proxy set in the environment. It stands before client_,
  // so it is in force when the client is built.
  testkit::ScopedEnv noProxy_{"NO_PROXY", "127.0.0.1"};
  // One deadline for all requests of a test, counted from the fixture's construction and not from
  // each request.
  base::Context ctx_ = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  // Declared before srv_ and so destroyed after it, because the server's handler calls into mcp_.
  Server mcp_;
  LoopbackServer srv_;
  httpc::Client client_;
};

TEST_F(Transport, SessionsAnswerAndEnd) {
  std::string sid = initialize();
  // Sixteen random bytes written in hex.
  ASSERT_EQ(sid.size(), 32u);
  EXPECT_EQ(mcp_.Sessions(), 1u);

  auto list = post(R"({"jsonrpc":"2.0","id":"x","method":"tools/list"})", sid);
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header.Get("Content-Type"), "application/json");
  // Compares the whole text, so the order of members and the string form of the id are checked as
  // well.
  EXPECT_EQ(
      list.body,
      R"({"jsonrpc":"2.0","id":"x","result":{"tools":[{"name":"echo","description":"a","inputSchema":{"type":"object"}}]}})");

  // A client that takes only an event stream gets the answer as one event.
  auto sse = post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", sid, "a", "text/event-stream");
  EXPECT_EQ(sse.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(sse.body, "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n\n");

  EXPECT_EQ(post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", sid).status, 202);
  auto unknown = post(R"({"jsonrpc":"2.0","id":3,"method":"completion/complete"})", sid);
  EXPECT_EQ(
      unknown.body,
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found","data":{"method":"completion/complete"}}})");
  // The provider reports kNotExist for this name, which has to surface as -32602 in the JSON-RPC
  // error.
  auto badTool = post(R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"nope"}})", sid);
  EXPECT_EQ(base::json::Parse(badTool.body)->at("error").at("code"), -32602);

  httpc::Request del;
  del.method = "DELETE";
  del.url = srv_.URL("/mcp");
  del.header.Set("Mcp-Session-Id", sid);
  // DELETE checks the owner as POST does; without this header the answer would be 404 and the
  // session would stay.
  del.header.Set("X-Owner", "a");
  EXPECT_EQ(client_.Do(ctx_, del)->status, 200);
  EXPECT_EQ(mcp_.Sessions(), 0u);
  // The id is still sent but no longer known, hence 404; leaving it out would give 400.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":5,"method":"ping"})", sid).status, 404);
}

// Each row breaks one rule of the transport and keeps the rest valid, so its status points to a
// single check.
TEST_F(Transport, RefusesWhatTheTransportDoesNotAllow) {
  std::string sid = initialize();
  struct Case {
    const char* name;
    std::string method, body, sid, owner, type;
    int status;
  };
  // Another owner's session must look just like an unknown one, so both expect 404. The oversized
  // row is 2000 spaces and "{}", 2002 bytes against a limit of 1024; it would parse as an object,
  // so only the size can be what refuses it.
  const Case cases[] = {
      {"no session id", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "", "a", "application/json", 400},
      {"unknown session", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "feed", "a", "application/json", 404},
      {"another owner's session", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", sid, "b", "application/json",
       404},
      {"a batch", "POST", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", sid, "a", "application/json", 400},
      {"not JSON", "POST", "{", sid, "a", "application/json", 400},
      {"not JSON by type", "POST", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", sid, "a", "text/plain", 415},
      {"over the body limit", "POST", std::string(2000, ' ') + "{}", sid, "a", "application/json", 413},
      {"a GET stream", "GET", "", sid, "a", "", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    httpc::Request req;
    req.method = c.method;
    req.url = srv_.URL("/mcp");
    if (!c.type.empty()) req.header.Set("Content-Type", c.type);
    req.header.Set("X-Owner", c.owner);
    if (!c.sid.empty()) req.header.Set("Mcp-Session-Id", c.sid);
    req.body = c.body;
    auto r = client_.Do(ctx_, req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // The session is untouched by the refusals.
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":9,"method":"ping"})", sid).status, 200);
}

TEST_F(Transport, PromptsResourcesInstructionsAndCancel) {
  // Posted directly because initialize() returns only the session id, and the body is needed here.
  auto init =
      post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "", "full");
  auto result = base::json::Parse(init.body)->at("result");
  EXPECT_EQ(result.at("instructions"), "Use the tools.");
  EXPECT_EQ(base::json::Write(result.at("capabilities")),
            R"({"tools":{"listChanged":false},"prompts":{"listChanged":false},"resources":{"listChanged":false}})");
  const std::string sid = init.header.Get("Mcp-Session-Id");
  // A session without them declares neither.
  auto plain = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", "", "a");
  // EchoTools inherits the empty prompt and resource lists, so only tools may be declared.
  EXPECT_EQ(base::json::Write(base::json::Parse(plain.body)->at("result").at("capabilities")),
            R"({"tools":{"listChanged":false}})");

  struct Case {
    const char* request;
    const char* answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":2,"result":{"prompts":[{"name":"p","arguments":[{"name":"input"}]}]}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"prompts/get","params":{"name":"p","arguments":{"input":"x"}}})",
       R"({"jsonrpc":"2.0","id":3,"result":{"messages":[{"role":"user","content":{"type":"text","text":"{\"input\":\"x\"}"}}]}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"prompts/get","params":{"name":"q"}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"No such task in the project: q"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":5,"result":{"resources":[{"uri":"x://a","name":"a"},{"uri":"x://gone","name":"gone"}]}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/read","params":{"uri":"x://a"}})",
       R"({"jsonrpc":"2.0","id":6,"result":{"contents":[{"uri":"x://a","mimeType":"text/markdown","text":"# A"}]}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/read","params":{"uri":"x://gone"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"Resource not found","data":{"uri":"x://gone"}}})"},
  };
  // The two failures differ on purpose: an unknown prompt carries the provider's own text, while a
  // missing resource gets the server's fixed message with the uri as data.
  for (const auto& c : cases) EXPECT_EQ(post(c.request, sid, "full").body, c.answer) << c.request;

  // A cancel notice ends the named call's context; the call says so.
  auto waiting = std::async(std::launch::async, [&] {
    return post(R"({"jsonrpc":"2.0","id":"w1","method":"tools/call","params":{"name":"wait"}})", sid, "full");
  });
  // A notice for an id that is not running is ignored, so the test must not send it before the
  // call has begun.
  ASSERT_TRUE(full_->started.Wait());
  EXPECT_EQ(
      post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w1"}})", sid, "full").status,
      202);
  ASSERT_TRUE(full_->ended.Wait());
  // The cancel arrives well within the default two seconds of streamAfter, so the answer is still
  // plain JSON although the client accepts streams.
  EXPECT_EQ(waiting.get().body, R"({"jsonrpc":"2.0","id":"w1","error":{"code":-32800,"message":"Request cancelled"}})");
}

// A reader fed by the test a piece at a time; ends once closed.
class FedReader : public base::Reader {
 public:
  void Feed(std::string s) {
    std::lock_guard<std::mutex> l(mu_);
    data_ += s;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Blocks until there is data or the reader is closed. Data fed before Close is still handed out
  // first; the result 0, which ServeLines takes as the end, comes only when nothing is left.
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !data_.empty() || closed_; });
    size_t k = std::min(n, data_.size());
    data_.copy(buf, k);
    data_.erase(0, k);
    return k;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
};

// One session over lines: answers in lines, requests served by themselves so
// that a cancel notice reaches a running call, bad lines answered, the end of
// the input awaited.
TEST(Lines, OneSessionOverStdio) {
  // Neither callback is needed: ServeLines is given its provider directly and has no request to
  // take an owner from.
  Server mcp(Options{"pelmar", "2", 1024, nullptr, nullptr});
  auto full = std::make_shared<FullTools>();
  FedReader in;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> out;
  // The server never runs two writes at once, but the test's thread reads out at the same time, so
  // the lock is still needed.
  auto write = [&](std::string_view line) -> base::Status {
    std::lock_guard<std::mutex> l(mu);
    out.emplace_back(line);
    cv.notify_all();
    return base::Ok();
  };
  // Waits until at least n answers have arrived and returns a copy, which later writes cannot
  // change.
  auto lines = [&](size_t n) {
    std::unique_lock<std::mutex> l(mu);
    EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(20), [&] { return out.size() >= n; }));
    return out;
  };
  // ServeLines returns only when the input has ended, so it runs on a thread of its own while the
  // test feeds it.
  auto served =
      std::async(std::launch::async, [&] { return mcp.ServeLines(base::Context::Background(), in, write, full); });

  in.Feed(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
          "\n");
  // Waiting here fixes which answer comes first. Later requests run on their own threads and may
  // be answered in any order.
  auto got = lines(1);
  EXPECT_EQ(base::json::Parse(got[0])->at("result").at("instructions"), "Use the tools.");
  EXPECT_EQ(got[0].back(), '\n');

  in.Feed(R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"wait"}})"
          "\n");
  ASSERT_TRUE(full->started.Wait());
  // Two lines in one piece: the first must give a parse error, and the second, a notification
  // ending in "\r\n", no answer at all.
  in.Feed(
      "{not json\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\r\n");
  // Three lines in one piece: the cancel notice, 2000 characters against the limit of 1024, and a
  // ping without a newline. The piece fits in one read of 64 KiB, so the long line is refused with
  // its newline already in view.
  in.Feed(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"w"}})"
          "\n" +
          std::string(2000, 'x') +
          "\n"
          R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // The ping is still unfinished at this point; the end of the input completes it. It is answered
  // although calls are then cancelled, since ping does not run under a context.
  in.Close();
  ASSERT_TRUE(served.get().ok());
  got = lines(5);
  // Five and no more: initialize, the parse error, the cancelled call, the oversized line and the
  // ping. The two notifications add nothing.
  ASSERT_EQ(got.size(), 5u);
  // Sorted, because only the first answer has a fixed place; a multiset also notices an answer
  // that was sent twice.
  std::multiset<std::string> rest(got.begin() + 1, got.end());
  EXPECT_EQ(rest, (std::multiset<std::string>{
                      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"
                      "\n",
                      R"({"jsonrpc":"2.0","id":"w","error":{"code":-32800,"message":"Request cancelled"}})"
                      "\n",
                      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Request body too large"}})"
                      "\n",
                      R"({"jsonrpc":"2.0","id":2,"result":{}})"
                      "\n",
                  }));
}

// The agent library's own client: initialize, list and call over one session.
TEST_F(Transport, AgentLibraryClient) {
  hoxel::mcp::HTTPOptions o;
  o.url = srv_.URL("/mcp");
  // The client sends this with its requests, so the owner stays the same and the echo answers
  // carry the tag "c".
  o.headers = {{"X-Owner", "c"}};
  auto conn = hoxel::mcp::newHTTP(o);
  auto init = conn->call(ctx_, "initialize",
                         bj::object{{"protocolVersion", "2025-03-26"},
                                    {"capabilities", bj::object{}},
                                    {"clientInfo", bj::object{{"name", "t"}, {"version", "1"}}}});
  ASSERT_TRUE(init.ok()) << init.error().Message();
  // An older version that the server knows is echoed, not replaced by the newest.
  EXPECT_EQ(init->at("protocolVersion"), "2025-03-26");
  EXPECT_EQ(init->at("serverInfo").at("name"), "test");
  // The test passes no session id; the call succeeds only if the library picked it up from the
  // initialize answer and sends it back.
  auto call = conn->call(ctx_, "tools/call", bj::object{{"name", "echo"}, {"arguments", bj::object{{"q", 1}}}});
  ASSERT_TRUE(call.ok()) << call.error().Message();
  EXPECT_EQ(call->at("content").at(0).at("text"), R"(c{"q":1})");
  conn->close();
}

// A call that outlives streamAfter is answered as an event stream: pings
// while it runs, then its answer as one event, which the agent library's
// client reads like any other; a quick call stays a JSON answer.
TEST(LongCalls, StreamWithPingsWhileTheCallRuns) {
  testkit::Signal release;
  class slow : public EchoTools {
   public:
    explicit slow(testkit::Signal& release) : EchoTools("slow"), release_(release) {}
    base::Result<bj::object> Call(const base::Context& ctx, const std::string& name, const bj::value& args) override {
      // Holds the call open until the test releases it, so the test and not a timer decides how
      // long the stream lasts.
      if (name == "wait") release_.Wait(std::chrono::seconds(20));
      // A fresh signal that nobody sets, so this is simply a pause of 200 ms.
      if (name == "nap") testkit::Signal().Wait(std::chrono::milliseconds(200));
      // Passes "echo" whatever the name was, so that "wait" and "nap" also end in an ordinary
      // result.
      return EchoTools::Call(ctx, "echo", args);
    }
    testkit::Signal& release_;
  };
  Options o;
  o.name = "test";
  o.version = "1";
  // No owner callback is set, so sessions have an empty owner and the requests here need no owner
  // header.
  o.newSession = [&](const http::Request&) { return std::make_shared<slow>(release); };
  // With these times the head and first ping come at about 50 ms and further pings at about 70 and
  // 90 ms, so three of them take roughly a tenth of a second.
  o.streamAfter = std::chrono::milliseconds(50);
  o.ping = std::chrono::milliseconds(20);
  Server mcp(o);
  LoopbackServer srv([&](http::ResponseWriter& w, http::Request& r) { mcp.Serve(w, r); });
  testkit::ScopedEnv noProxy{"NO_PROXY", "127.0.0.1"};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  httpc::Client client;
  auto request = [&](const std::string& body, const std::string& sid) {
    httpc::Request req;
    req.method = "POST";
    req.url = srv.URL("/mcp");
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    if (!sid.empty()) req.header.Set("Mcp-Session-Id", sid);
    req.body = body;
    return req;
  };
  auto init = client.Do(ctx, request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", ""));
  ASSERT_TRUE(init.ok());
  const std::string sid = init->header.Get("Mcp-Session-Id");

  auto quick =
      client.Do(ctx, request(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo"}})", sid));
  ASSERT_TRUE(quick.ok());
  // The echo returns well before streamAfter, so the pinger must have left the response alone.
  EXPECT_EQ(quick->header.Get("Content-Type"), "application/json");

  // Guards the three values below: the sink fills them on the caller's thread while the test polls
  // the count.
  std::mutex mu;
  std::string body, type;
  int pings = 0;
  httpc::BodySink sink;
  sink.onHead = [&](const httpc::Response& r) {
    std::lock_guard<std::mutex> lock(mu);
    type = r.header.Get("Content-Type");
    return base::Ok();
  };
  sink.onData = [&](std::string_view piece) {
    std::lock_guard<std::mutex> lock(mu);
    body += piece;
    size_t n = 0;
    // Counts over the whole body so far, since a ping may be split between two pieces. The step of
    // 8 is the length of ": ping\n\n", so no ping is counted twice.
    for (size_t at = 0; (at = body.find(": ping\n\n", at)) != std::string::npos; at += 8) ++n;
    pings = static_cast<int>(n);
    return base::Ok();
  };
  std::thread caller([&] {
    auto st = client.Stream(
        ctx,
        request(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"wait","arguments":{"n":1}}})", sid),
        sink);
    EXPECT_TRUE(st.ok());
  });
  // The call is released only after three pings have been seen, which proves that they were sent
  // while it was running.
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return pings >= 3;
      },
      std::chrono::seconds(10)));
  release.Set();
  // Once the caller has ended, nothing else writes type and body, so the checks below read them
  // without the lock.
  caller.join();
  EXPECT_EQ(type, "text/event-stream");
  ASSERT_NE(body.rfind("event: message\ndata: "), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"jsonrpc":"2.0","id":3,"result":{"content":[{"type":"text","text":"slow{\"n\":1}"}]}})"),
            std::string::npos)
      << body;

  // The agent library's client takes a streamed answer as its result (the
  // tool naps for four times streamAfter).
  hoxel::mcp::HTTPOptions ho;
  ho.url = srv.URL("/mcp");
  auto conn = hoxel::mcp::newHTTP(ho);
  // Opens a second session on the same server, independent of the one used above.
  ASSERT_TRUE(conn->call(ctx, "initialize", bj::object{{"protocolVersion", "2025-06-18"}}).ok());
  auto got = conn->call(ctx, "tools/call", bj::object{{"name", "nap"}, {"arguments", bj::object{{"k", 2}}}});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->at("content").at(0).at("text"), R"(slow{"k":2})");
  conn->close();
}

}  // namespace
}  // namespace pelmar::mcpserver
