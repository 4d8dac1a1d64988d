/*
 * Runs JSON-RPC peers against two kinds of other end: a raw end that exchanges literal lines, for
 * tests where the wire text matters, and a second peer, for behaviour that spans both sides. A
 * scripted handler answers the incoming traffic, and gates and atomics let the test hold it at a
 * known point before the next step. Call blocks until its answer arrives, so a test that must act
 * while a call is pending runs it through std::async. The line reader and the descriptor streams
 * have tests of their own at the start.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/json.h"
#include "hoxel/jsonrpc/line.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"

namespace hoxel::jsonrpc {
namespace {

using namespace std::chrono_literals;
namespace bjson = pelmar::base::json;

using testing::Eventually;
using testing::kDeadline;
using testing::RawEnd;

// A gate that handlers wait at until the test opens it (with a deadline).
struct Gate {
  // Guards open, which goes from false to true once and stays so; a handler that arrives after
  // Open passes straight through.
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(m);
    open = true;
    cv.notify_all();
  }
  bool Wait() {
    std::unique_lock l(m);
    // The predicate covers an Open that came before the wait as well as spurious wake-ups. The
    // result is false when the deadline passes with the gate still shut.
    return cv.wait_for(l, kDeadline, [&] { return open; });
  }
};

// A handler scripted by the test.
struct TestHandler : Handler {
  // Both callbacks are read without the mutex, so a test assigns them before it sends the first
  // message that could reach them.
  std::function<base::Result<bj::value>(const base::Context&, std::string_view, const bj::value&)> onRequest;
  std::function<void(std::string_view, const bj::value&)> onNote;
  std::mutex m;
  std::vector<std::string> notes;

  base::Result<bj::value> HandleRequest(const base::Context& ctx, std::string_view method,
                                        const bj::value& params) override {
    if (onRequest) return onRequest(ctx, method, params);
    return MethodNotFound(method);
  }
  void HandleNotification(std::string_view method, const bj::value& params) override {
    if (onNote) onNote(method, params);
    // The note is recorded only after onNote returns, so noteCount counts finished notifications
    // and the ordering tests can rely on it. Taking the lock this late also keeps noteCount usable
    // while onNote is held at a gate.
    std::lock_guard l(m);
    notes.push_back(std::string(method) + " " + bjson::Write(params));
  }
  size_t noteCount() {
    std::lock_guard l(m);
    return notes.size();
  }
};

// One peer facing a raw end. The handler is declared before the peer that points to it, so it is
// destroyed after the peer; keep that order.
struct RawPair {
  TestHandler h;
  std::unique_ptr<Peer> peer;
  std::unique_ptr<RawEnd> raw;
  explicit RawPair(Options o = {}) {
    auto [a, b] = PipePair();
    peer = std::make_unique<Peer>(std::move(a), &h, std::move(o));
    raw = std::make_unique<RawEnd>(std::move(b));
    peer->Start();
  }
};

// Two peers facing each other, both built with the same options, so a limit set by a test applies
// to either side. The handlers come first here too, to outlive the peers that use them.
struct PeerPair {
  TestHandler ha, hb;
  std::unique_ptr<Peer> a, b;
  explicit PeerPair(Options o = {}) {
    auto [sa, sb] = PipePair();
    a = std::make_unique<Peer>(std::move(sa), &ha, o);
    b = std::make_unique<Peer>(std::move(sb), &hb, o);
    a->Start();
    b->Start();
  }
};

TEST(LineReader, EndsCarriageReturnsLastLineAndLimit) {
  auto [a, b] = PipePair();
  ASSERT_TRUE(a.out->Write("one\r\n\ntwo\n" + std::string(200, 'x') + "\nlast").ok());
  // Ends the input. Without it the loop below would wait for more after "last", which has no
  // newline; with it Next returns that line, then an ok result holding no line.
  a.out->Close();
  LineReader r(*b.in, 8, 1000);
  std::vector<std::string> got;
  for (;;) {
    auto l = r.Next();
    ASSERT_TRUE(l.ok());
    if (!*l) break;
    got.emplace_back(**l);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one", "", "two", std::string(200, 'x'), "last"}));

  auto [c, d] = PipePair();
  // 101 characters against a limit of 100: the line is refused as a whole with kTooLarge, not cut
  // short.
  ASSERT_TRUE(c.out->Write(std::string(101, 'y') + "\n").ok());
  LineReader small(*d.in, 8, 100);
  auto l = small.Next();
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(base::Is(l.error(), base::Kind::kTooLarge));
}

TEST(FdStreams, SocketPeersTalkAndCloseInterruptsABlockedRead) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::Fd a(fds[0]), b(fds[1]);
  // A stream's input and output each take over a descriptor, so each socket end is duplicated to
  // give them one apiece. F_DUPFD_CLOEXEC keeps the close-on-exec flag, which a plain dup would
  // drop.
  base::Fd a2(::fcntl(a.get(), F_DUPFD_CLOEXEC, 0)), b2(::fcntl(b.get(), F_DUPFD_CLOEXEC, 0));
  TestHandler ha, hb;
  hb.onRequest = [](const base::Context&, std::string_view, const bj::value& p) -> base::Result<bj::value> {
    return p;
  };
  Peer pa(Stream{FdInput(std::move(a)), FdOutput(std::move(a2))}, &ha);
  Peer pb(Stream{FdInput(std::move(b)), FdOutput(std::move(b2))}, &hb);
  pa.Start();
  pb.Start();
  auto r = pa.Call(base::Context::Background(), "echo", bj::object{{"x", "y"}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->at("x"), "y");
  // Both readers sit blocked in read; closing b wakes its own and ends a's input.
  pb.Close();
  EXPECT_TRUE(pb.WaitClosed(base::Context::WithTimeout(base::Context::Background(), kDeadline)));
  EXPECT_TRUE(pa.WaitClosed(base::Context::WithTimeout(base::Context::Background(), kDeadline)));
}

TEST(Peer, CallsCarryIncreasingIdsAndTheVersionMemberWhenAsked) {
  for (bool version : {true, false}) {
    Options o;
    o.versionMember = version;
    RawPair p(o);
    // Call waits for a reply that this thread has yet to send, so it needs a thread of its own.
    auto f = std::async(std::launch::async, [&] {
      return p.peer->Call(base::Context::Background(), "initialize", bj::object{{"x", 1}});
    });
    bj::value req = p.raw->Next();
    EXPECT_EQ(req.get_object().contains("jsonrpc"), version);
    EXPECT_EQ(req.at("id"), 1);
    EXPECT_EQ(req.at("method"), "initialize");
    // A string id with the call's digits resolves it.
    p.raw->Send(R"({"id":"1","result":{"ok":true}})");
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->at("ok"), true);

    auto g = std::async(std::launch::async, [&] { return p.peer->Call(base::Context::Background(), "m", nullptr); });
    // Ids start at 1 on a new peer and rise by one, so the second call carries 2. Other tests
    // write the id of their reply by hand on the strength of this.
    EXPECT_EQ(p.raw->Next().at("id"), 2);
    p.raw->Send(R"({"id":2,"error":{"code":-32602,"message":"Invalid params","data":{"field":"x"}}})");
    auto e = g.get();
    ASSERT_FALSE(e.ok());
    // An error reply reaches the caller as a failed result from which AsRpcError recovers the
    // code; the message text adds the data in parentheses.
    const RpcError* re = AsRpcError(e.error());
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->code, -32602);
    EXPECT_EQ(e.error().Message(), R"(rpc error -32602: Invalid params ({"field":"x"}))");

    // Null params leave the member out altogether instead of sending "params":null, and a
    // notification has no id because it gets no reply.
    ASSERT_TRUE(p.peer->Notify("initialized", nullptr).ok());
    bj::value note = p.raw->Next();
    EXPECT_FALSE(note.get_object().contains("params"));
    EXPECT_FALSE(note.get_object().contains("id"));
  }
}

TEST(Peer, HandlerErrorsBecomeTheirReplies) {
  struct Case {
    const char* method;
    const char* want;  // the response's error object
  };
  // Typed errors keep their own code and data. A plain error is wrapped as -32603 with its text
  // under data.error, and a thrown exception is caught and treated likewise, "boom" becoming
  // "panic: boom".
  const Case cases[] = {
      {"typed", R"({"code":-32602,"message":"Invalid params","data":"bad"})"},
      {"plain", R"({"code":-32603,"message":"Internal error","data":{"error":"disk full"}})"},
      {"cancelled", R"({"code":-32800,"message":"Request cancelled"})"},
      {"throws", R"({"code":-32603,"message":"Internal error","data":{"error":"panic: boom"}})"},
      {"unknown", R"({"code":-32601,"message":"Method not found","data":{"method":"unknown"}})"},
  };
  RawPair p;
  p.h.onRequest = [](const base::Context&, std::string_view m, const bj::value&) -> base::Result<bj::value> {
    if (m == "typed") return InvalidParams("bad");
    if (m == "plain") return base::IOError("disk full");
    if (m == "cancelled") return base::Canceled();
    if (m == "throws") throw std::runtime_error("boom");
    if (m == "empty") return bj::value();
    return MethodNotFound(m);
  };
  int id = 0;
  for (const Case& c : cases) {
    p.raw->Send(
        bjson::Write(bj::object{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", c.method}, {"params", bj::object{}}}));
    bj::value resp = p.raw->Next();
    EXPECT_EQ(resp.at("id"), id) << c.method;
    EXPECT_EQ(bjson::Write(resp.at("error")), c.want) << c.method;
  }
  // No result and no error: "result": null. A string id comes back as it was.
  p.raw->Send(R"({"jsonrpc":"2.0","id":"abc","method":"empty"})");
  EXPECT_EQ(bjson::Write(p.raw->Next()), R"({"jsonrpc":"2.0","id":"abc","result":null})");
}

TEST(Peer, IdsComeBackAsSentAndOnlyIntegersAndStringsAreServed) {
  struct Case {
    const char* id;  // as sent
    bool served;     // else answered "Invalid request"
  };
  // An id is served when it is a string or an integer by value, however it is written: "2.0E1" is
  // 20 and passes, "1.5" does not. The first three entries do not fit a signed 64-bit integer, yet
  // must come back digit for digit. "1e400" is refused although it has no fraction.
  const Case cases[] = {
      {"123456789012345678901234567890", true},
      {"-123456789012345678901234567890", true},
      {"18446744073709551615", true},
      {"2.0E1", true},
      {" 7 ", true},
      {"1e400", false},
      {"1.5", false},
      {"-0.25e-3", false},
      {"true", false},
      {"[1]", false},
      {R"({"n":1})", false},
  };
  RawPair p;
  p.h.onRequest = [](const base::Context&, std::string_view, const bj::value&) -> base::Result<bj::value> {
    return bj::value("pong");
  };
  for (const Case& c : cases) {
    std::string id = c.id;
    // The string in params holds braces and an escaped "id" member, so a search of the raw text
    // for the id that ignored string quoting would pick the wrong one. The real id comes last.
    p.raw->Send(std::string(R"({"jsonrpc":"2.0","method":"ping","params":{"s":"}{,\"id\":1"},"id":)") + id + "}");
    while (!id.empty() && id.front() == ' ') id.erase(0, 1);
    while (!id.empty() && id.back() == ' ') id.pop_back();
    // The id is echoed as written in both cases, even when it is refused, with only the spaces
    // around it dropped.
    std::string want =
        c.served ? R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":"pong"})"
                 : R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32600,"message":"Invalid request"}})";
    // Compares the raw line: parsing it first could turn 2.0E1 into 20 and hide a changed
    // spelling.
    EXPECT_EQ(p.raw->NextLine(), want) << c.id;
  }
  EXPECT_FALSE(p.peer->Closed());
}

TEST(Peer, BadLinesAreSkippedAndTheConnectionStays) {
  RawPair p;
  p.h.onRequest = [](const base::Context&, std::string_view, const bj::value&) -> base::Result<bj::value> {
    return bj::value("pong");
  };
  // Four lines that call for no reply: text that is not JSON, an array, an object that is neither
  // request nor response, and an answer to an id that was not asked. The next line read must be
  // the reply to id 7, which shows that none of them was answered.
  p.raw->Send("not json");
  p.raw->Send("[1,2]");
  p.raw->Send(R"({"nothing":"here"})");
  p.raw->Send(R"({"id":99,"result":"nobody waits for this"})");
  p.raw->Send(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  bj::value resp = p.raw->Next();
  EXPECT_EQ(resp.at("id"), 7);
  EXPECT_EQ(resp.at("result"), "pong");
  EXPECT_FALSE(p.peer->Closed());
}

TEST(Peer, OverlongLineClosesWithAClearReason) {
  Options o;
  o.maxLine = 1024;
  RawPair p(o);
  p.raw->Send(std::string(2048, ' '));
  ASSERT_TRUE(p.peer->WaitClosed(base::Context::WithTimeout(base::Context::Background(), kDeadline)));
  ASSERT_FALSE(p.peer->Err().ok());
  // Err keeps the cause of the closing, here 2048 characters against a limit of 1024, while a
  // later Call reports only kNotConnected.
  EXPECT_TRUE(base::Is(p.peer->Err().error(), base::Kind::kTooLarge));
  auto r = p.peer->Call(base::Context::Background(), "m", nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kNotConnected));
}

TEST(Peer, RequestsBeyondTheTaskLimitWaitTheirTurn) {
  Options o;
  o.maxTasks = 2;
  RawPair p(o);
  Gate gate;
  std::atomic<int> running{0}, most{0};
  p.h.onRequest = [&](const base::Context&, std::string_view, const bj::value& params) -> base::Result<bj::value> {
    int now = ++running;
    // Raises most to now unless another task has already stored more. A failed exchange reloads m
    // with the current value, so the loop ends once m is at least now.
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    if (params.as_int64() < 2) gate.Wait();  // the first two hold their tasks
    --running;
    return params;
  };
  for (int i = 0; i < 6; ++i)
    p.raw->Send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"m","params":)" + std::to_string(i) +
                "}");
  // Both tasks must be occupied before the gate opens, or the test could pass without the limit
  // ever being reached.
  ASSERT_TRUE(Eventually([&] { return running == 2; }));
  gate.Open();
  // A set, because requests that run side by side may be answered in any order.
  std::set<int64_t> answered;
  for (int i = 0; i < 6; ++i) {
    bj::value r = p.raw->Next();
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r.at("result"), r.at("id"));
    answered.insert(r.at("id").as_int64());
  }
  EXPECT_EQ(answered.size(), 6u);
  // Exactly 2 shows both that the limit holds and that two requests do run at the same time.
  EXPECT_EQ(most, 2);
}

TEST(Peer, ATaskThatCannotStartFailsItsRequest) {
  Options o;
  // Declared before the peer, whose spawn function refers to it, so that it outlives the peer.
  std::atomic<bool> refuse{true};
  o.spawn = [&](std::function<void()> task) -> base::Status {
    if (refuse) return base::Other("cannot start a task: Resource temporarily unavailable");
    std::thread(std::move(task)).detach();
    return {};
  };
  RawPair p(o);
  p.h.onRequest = [](const base::Context&, std::string_view, const bj::value& params) -> base::Result<bj::value> {
    return params;
  };
  p.raw->Send(R"({"jsonrpc":"2.0","id":1,"method":"m","params":1})");
  bj::value r = p.raw->Next();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("id"), 1);
  EXPECT_EQ(r.at("error").at("code"), -32603);
  // The text of the failed spawn travels in the error reply, so the other end learns why its
  // request was not run.
  EXPECT_NE(bjson::Write(r.at("error")).find("cannot start a task"), std::string::npos) << bjson::Write(r);
  // The peer goes on serving once tasks start again.
  refuse = false;
  p.raw->Send(R"({"jsonrpc":"2.0","id":2,"method":"m","params":2})");
  r = p.raw->Next();
  EXPECT_EQ(r.at("result"), 2);
}

TEST(Peer, ResponseWaitsForEveryEarlierNotification) {
  RawPair p;
  Gate gate;
  p.h.onNote = [&](std::string_view, const bj::value& params) {
    if (params.at("n") == 0) gate.Wait();
  };
  auto f = std::async(std::launch::async,
                      [&] { return p.peer->Call(base::Context::Background(), "session/prompt", bj::object{}); });
  bj::value req = p.raw->Next();
  std::string lines;
  for (int i = 0; i < 50; i++)
    lines += bjson::Write(bj::object{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"n", i}}}}) + "\n";
  // Id 1 is that of the pending call, the first on this peer.
  lines += R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})";
  // Everything goes out in one send, so the response can already have arrived while the first
  // notification is still held.
  p.raw->Send(lines);
  // While the first notification is held, the response must not reach the caller.
  EXPECT_NE(f.wait_for(50ms), std::future_status::ready);
  gate.Open();
  auto r = f.get();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(p.h.noteCount(), 50u);
  // Reads notes without the lock: the response came after all 50 notifications were handled, and
  // nothing more is sent.
  for (int i = 0; i < 50; i++) EXPECT_EQ(p.h.notes[i], "session/update {\"n\":" + std::to_string(i) + "}");
}

TEST(Peer, RequestsStartAfterEarlierNotifications) {
  RawPair p;
  Gate gate;
  p.h.onNote = [&](std::string_view, const bj::value& params) {
    if (params.at("n") == 0) gate.Wait();
  };
  std::atomic<int> seenAtStart{-1};
  p.h.onRequest = [&](const base::Context&, std::string_view, const bj::value&) -> base::Result<bj::value> {
    // Runs as the request starts. A count of 5 means the handler had finished with all five
    // notifications, not merely that they had been read.
    seenAtStart = static_cast<int>(p.h.noteCount());
    return bj::value("asked");
  };
  std::string lines;
  for (int i = 0; i < 5; i++)
    lines += bjson::Write(bj::object{{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"n", i}}}}) + "\n";
  lines += R"({"jsonrpc":"2.0","id":9,"method":"_hoxel/ask","params":{}})";
  p.raw->Send(lines);
  gate.Open();
  EXPECT_EQ(p.raw->Next().at("result"), "asked");
  EXPECT_EQ(seenAtStart.load(), 5);
}

TEST(Peer, FullQueuePausesTheReaderAndLosesNothing) {
  Options o;
  // A queue of 4 against 200 notifications, with the first one held, so the receiver has to fall
  // behind.
  o.queue = 4;
  PeerPair p(o);
  Gate gate;
  p.hb.onNote = [&](std::string_view, const bj::value& params) {
    if (params.at("n") == 0) gate.Wait();
  };
  // Sends from a thread of its own, so that this one stays free to open the gate should Notify
  // have to wait for the stalled receiver.
  std::thread sender([&] {
    for (int i = 0; i < 200; i++) {
      bj::value params = {{"n", i}};
      ASSERT_TRUE(p.a->Notify("n", &params).ok());
    }
  });
  gate.Open();
  sender.join();
  ASSERT_TRUE(Eventually([&] { return p.hb.noteCount() == 200; }));
  for (int i = 0; i < 200; i++) EXPECT_EQ(p.hb.notes[i], "n {\"n\":" + std::to_string(i) + "}");
}

TEST(Peer, ClosingFailsPendingCallsAndEndsIncomingContexts) {
  PeerPair p;
  std::atomic<bool> started{false}, sawEnd{false};
  p.hb.onRequest = [&](const base::Context& ctx, std::string_view m, const bj::value&) -> base::Result<bj::value> {
    if (m == "hang") {
      started = true;
      while (!ctx.Done()) ctx.Wait(kDeadline);
      sawEnd = true;
      return base::Canceled();
    }
    return bj::value(nullptr);
  };
  auto f = std::async(std::launch::async, [&] { return p.a->Call(base::Context::Background(), "hang", bj::object{}); });
  // The request must be running in b before b closes; otherwise there would be no incoming context
  // to end.
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  p.b->Close();  // the callee's streams end: a reads end of input
  ASSERT_EQ(f.wait_for(kDeadline), std::future_status::ready);
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kNotConnected)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("connection closed"), std::string::npos);
  // The handler leaves its loop only when its context is done, so this shows that closing b ended
  // it.
  ASSERT_TRUE(Eventually([&] { return sawEnd.load(); }));
  // Later calls fail at once with the stop reason.
  auto again = p.a->Call(base::Context::Background(), "x", bj::object{});
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), base::Kind::kNotConnected));
}

TEST(Peer, CallersGivingUpCancelTheCalleeAndIgnoreLateAnswers) {
  PeerPair p;
  std::atomic<bool> started{false}, cancelled{false};
  p.hb.onRequest = [&](const base::Context& ctx, std::string_view m, const bj::value&) -> base::Result<bj::value> {
    if (m == "slow") {
      started = true;
      while (!ctx.Done()) ctx.Wait(kDeadline);
      cancelled = true;
      // Returns a value although the caller has gone, so any reply now belongs to a call that
      // nobody waits for.
      return bj::value("late");
    }
    return bj::value(m);
  };
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto f = std::async(std::launch::async, [&] { return p.a->Call(ctx, "slow", bj::object{}); });
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Cancels only once the callee is running. The caller returns kCanceled, and the handler's own
  // context on the other peer must end as well.
  ctx.Cancel();
  auto r = f.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kCanceled));
  ASSERT_TRUE(Eventually([&] { return cancelled.load(); }));
  // The late answer to the given-up call disturbs nothing that follows.
  auto next = p.a->Call(base::Context::Background(), "next", bj::object{});
  ASSERT_TRUE(next.ok());
  // The handler echoes the method name, so "late" here would mean that the old answer had been
  // matched to the new call.
  EXPECT_EQ(*next, "next");
}

TEST(Peer, ConcurrentCallersEachGetTheirOwnAnswer) {
  PeerPair p;
  p.hb.onRequest = [](const base::Context&, std::string_view, const bj::value& params) -> base::Result<bj::value> {
    return params;
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 100; i++) {
        // t and i make each of the 1600 requests distinct, so a swapped answer cannot compare
        // equal. The padding grows from 0 to 99 * 37 = 3663 characters, mixing short and long
        // lines from different threads on one stream.
        bj::value params = {{"t", t}, {"i", i}, {"pad", std::string(static_cast<size_t>(i * 37), 'p')}};
        auto r = p.a->Call(base::Context::Background(), "echo", params);
        if (!r.ok() || *r != params) wrong++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace hoxel::jsonrpc
