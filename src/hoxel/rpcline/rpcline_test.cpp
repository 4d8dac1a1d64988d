/*
 * Checks the connection from its far end, by writing raw lines to it and comparing the lines it
 * writes back. Wire joins a Conn to that far end, and TestHandler stands on the serving side,
 * where tests plug in their own behaviour. A call blocks until it is answered, so tests run it on
 * another thread, read the request from the far end, send the answer and then collect the result.
 * Reading the request first also fixes the order of events, since it proves that the call is
 * already waiting.
 */
#include "hoxel/rpcline/rpcline.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "hoxel/jsonrpc/line.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "testkit/capture.h"

namespace hoxel::rpcline {
namespace {

using namespace std::chrono_literals;
namespace bjson = pelmar::base::json;
using jsonrpc::testing::Eventually;
using jsonrpc::testing::kDeadline;

// Both hooks are read without a lock on the connection's tasks, so a test must set them before it
// sends a line that triggers them. Without onRequest a request is answered as an unknown method.
struct TestHandler : Handler {
  std::function<base::Result<bj::value>(std::string_view, const bj::value&)> onRequest;
  std::function<void(std::string_view, const bj::value&)> onNote;
  // Guards notes, which the notification task fills while the test thread counts them.
  std::mutex m;
  std::vector<std::string> notes;

  base::Result<bj::value> HandleRequest(const base::Context&, std::string_view method,
                                        const bj::value& params) override {
    if (onRequest) return onRequest(method, params);
    return jsonrpc::MethodNotFound(method);
  }
  void HandleNotification(std::string_view method, const bj::value& params) override {
    // The hook runs before the note is recorded and outside the lock. A hook that blocks thus
    // keeps its note out of the count without blocking count().
    if (onNote) onNote(method, params);
    std::lock_guard l(m);
    notes.push_back(std::string(method) + " " + bjson::Write(params));
  }
  size_t count() {
    std::lock_guard l(m);
    return notes.size();
  }
};

// A Conn and the far end of its streams, spoken to in raw lines.
struct Wire {
  // Members are destroyed in reverse order, and the order here matters: conn goes first because it
  // uses the handler, then lines, which reads from a stream owned by far.
  TestHandler h;
  jsonrpc::Stream far;
  std::unique_ptr<jsonrpc::LineReader> lines;
  std::unique_ptr<Conn> conn;

  Wire() {
    auto [a, b] = jsonrpc::PipePair();
    // far must be in place before the reader is made, as the reader is given its input stream.
    far = std::move(b);
    lines = std::make_unique<jsonrpc::LineReader>(*far.in, 64, 1 << 20);
    conn = std::make_unique<Conn>(std::move(a), &h);
  }
  void Send(std::string_view line) { ASSERT_TRUE(far.out->Write(std::string(line) + "\n").ok()); }
  // The next line exactly as written; empty at the end of input or after the deadline.
  std::string Next() {
    // The read may block for good, so it runs on another thread, where the wait for it can be
    // limited.
    auto f = std::async(std::launch::async, [&]() -> std::string {
      auto l = lines->Next();
      // The end of input is a good result without a line, hence the second test.
      if (!l.ok() || !*l) return "";
      return std::string(**l);
    });
    if (f.wait_for(kDeadline) != std::future_status::ready) {
      // Closing the input ends the blocked read; without it get() below would hang and the test
      // would never report the failure.
      far.in->Close();
      ADD_FAILURE() << "no line within the deadline";
    }
    return f.get();
  }
  // Gives null for a line that is missing or not JSON, so a comparison with the expected value
  // fails.
  bj::value NextJSON() {
    auto v = bjson::Parse(Next());
    return v.ok() ? *v : bj::value(nullptr);
  }
};

TEST(Rpcline, WireFormOfCallsAndNotifications) {
  Wire w;
  auto call = std::async(std::launch::async, [&] {
    return w.conn->Call(base::Context::Background(), "initialize", bj::value{{"clientInfo", {{"name", "hoxel"}}}});
  });
  // Compared as text, so this also holds the order of the members and the absence of "jsonrpc".
  EXPECT_EQ(w.Next(), R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"hoxel"}}})");
  w.Send(R"({"id":1,"result":{"ok":true}})");
  auto r = call.get();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(bjson::Write(*r), R"({"ok":true})");

  ASSERT_TRUE(w.conn->Notify("initialized").ok());
  EXPECT_EQ(w.Next(), R"({"method":"initialized"})");
  bj::value p = {{"a", 1}};
  ASSERT_TRUE(w.conn->Notify("note", &p).ok());
  EXPECT_EQ(w.Next(), R"({"method":"note","params":{"a":1}})");

  // Absent parameters of a call still go out, as null; the next id is 2.
  auto call2 =
      std::async(std::launch::async, [&] { return w.conn->Call(base::Context::Background(), "model/list", nullptr); });
  EXPECT_EQ(w.Next(), R"({"id":2,"method":"model/list","params":null})");
  // This answer does carry a "jsonrpc" member, which must be ignored, and its null result still
  // makes the call succeed.
  w.Send(R"({"jsonrpc":"2.0","id":2,"result":null})");
  ASSERT_TRUE(call2.get().ok());
}

TEST(Rpcline, ResponsesByIdTextAndLateOnesDropped) {
  Wire w;
  // A call whose caller gives up: its late response is dropped.
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto gaveUp = std::async(std::launch::async, [&] { return w.conn->Call(ctx, "slow", nullptr); });
  // Waiting for the request makes sure that id 1 was used and the call is under way before it is
  // cancelled.
  EXPECT_EQ(bjson::Write(w.NextJSON().at("id")), "1");
  ctx.Cancel();
  auto r1 = gaveUp.get();
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(base::Is(r1.error(), base::Kind::kCanceled));
  // No one waits for id 1 any more. The calls below show that this answer neither disturbs the
  // connection nor resolves a later call.
  w.Send(R"({"id":1,"result":"late"})");

  // Ids go on counting; a string id holding the digits resolves the call.
  for (int id = 2; id <= 7; id++) {
    auto c = std::async(std::launch::async, [&] { return w.conn->Call(base::Context::Background(), "m", nullptr); });
    EXPECT_EQ(w.NextJSON().at("id").as_int64(), id);
    // Ids 2 to 6 are answered with a number; for 7 the id is the text "7", which must reach the
    // same call.
    w.Send(id == 7 ? R"({"id":"7","result":"seven"})" : R"({"id":)" + std::to_string(id) + R"(,"result":1})");
    auto r = c.get();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    if (id == 7) {
      EXPECT_EQ(r->as_string(), "seven");
    }
  }

  // A typed result; one that does not decode is the decoding error.
  std::map<std::string, std::string> out;
  auto typed =
      std::async(std::launch::async, [&] { return w.conn->Call(base::Context::Background(), "t", nullptr, out); });
  EXPECT_EQ(w.NextJSON().at("id").as_int64(), 8);
  w.Send(R"({"id":8,"result":{"name":"x"}})");
  ASSERT_TRUE(typed.get().ok());
  EXPECT_EQ(out["name"], "x");
  std::vector<int> nums;
  auto bad =
      std::async(std::launch::async, [&] { return w.conn->Call(base::Context::Background(), "t", nullptr, nums); });
  EXPECT_EQ(w.NextJSON().at("id").as_int64(), 9);
  // An object cannot become a list of integers, so the call fails although the peer answered
  // without an error.
  w.Send(R"({"id":9,"result":{"name":"x"}})");
  EXPECT_FALSE(bad.get().ok());

  // An error response is the peer's Error, code and data intact.
  auto failed = std::async(std::launch::async, [&] { return w.conn->Call(base::Context::Background(), "f", nullptr); });
  EXPECT_EQ(w.NextJSON().at("id").as_int64(), 10);
  w.Send(R"({"id":10,"error":{"code":-32602,"message":"Invalid params","data":{"x":1}}})");
  auto fr = failed.get();
  ASSERT_FALSE(fr.ok());
  const Error* e = AsRpcError(fr.error());
  // Has to stop the test when no RpcError is found, since the lines below read through the
  // pointer.
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, -32602);
  EXPECT_EQ(e->Text(), R"(rpc error -32602: Invalid params ({"x":1}))");
}

TEST(Rpcline, BadLinesAndMessagesWithNeitherMethodNorId) {
  // Made before the connection, so that the log is already captured when the reader starts.
  pelmar::testkit::LogCapture log;
  Wire w;
  w.Send("this is not json");
  w.Send(R"({"result":5})");
  w.Send("");
  w.Send(R"({"method":"after","params":1})");
  // Lines are read in order, so once the last one was handled, the bad ones before it have been
  // dealt with and the log can be checked.
  ASSERT_TRUE(Eventually([&] { return w.h.count() == 1; }));
  EXPECT_EQ(w.h.notes[0], "after 1");
  std::string text = log.text();
  EXPECT_NE(text.find("rpcline"), std::string::npos) << text;
  EXPECT_NE(text.find("this is not json"), std::string::npos) << text;
  // Unlike the line that is not JSON, a message with neither method nor id leaves no copy of
  // itself in the log.
  EXPECT_EQ(text.find(R"({"result":5})"), std::string::npos) << text;
  EXPECT_FALSE(w.conn->Closed());
}

TEST(Rpcline, ServingRequests) {
  Wire w;
  // Each method name stands for one way a handler can end: an error with a code, the same under a
  // wrapping text, a plain error, an exception, a null result and an echo of the parameters.
  w.h.onRequest = [](std::string_view method, const bj::value& params) -> base::Result<bj::value> {
    if (method == "typed") {
      bj::value data = {{"field", "x"}};
      return jsonrpc::MakeError(-32602, "Invalid params", &data);
    }
    if (method == "wrapped") {
      bj::value data = {{"field", "y"}};
      // The expected answer has the inner code, message and data, without "outer: ".
      return base::Error::Wrap("outer: ", jsonrpc::MakeError(-32001, "busy", &data));
    }
    if (method == "plain") return base::Invalid("no such thing");
    if (method == "throws") throw std::runtime_error("boom");
    if (method == "nil") return bj::value(nullptr);
    return params;
  };
  struct Case {
    std::string request;
    std::string response;
  };
  // The first id is a text, which must come back as a text and not as a number.
  std::vector<Case> cases = {
      {R"({"id":"a","method":"typed"})",
       R"({"id":"a","error":{"code":-32602,"message":"Invalid params","data":{"field":"x"}}})"},
      {R"({"id":2,"method":"wrapped"})", R"({"id":2,"error":{"code":-32001,"message":"busy","data":{"field":"y"}}})"},
      {R"({"id":3,"method":"plain"})", R"({"id":3,"error":{"code":-32603,"message":"no such thing"}})"},
      {R"({"id":4,"method":"throws"})", R"({"id":4,"error":{"code":-32603,"message":"panic: boom"}})"},
      {R"({"id":5,"method":"nil"})", R"({"id":5,"result":null})"},
      {R"({"id":6,"method":"echo","params":[1,"x"]})", R"({"id":6,"result":[1,"x"]})"},
  };
  // One request at a time: each is served on a task of its own, so answers to several at once
  // could arrive in any order.
  for (const Case& c : cases) {
    w.Send(c.request);
    EXPECT_EQ(w.Next(), c.response) << c.request;
  }
}

TEST(Rpcline, PeerEndOfInput) {
  Wire w;
  auto waiting =
      std::async(std::launch::async, [&] { return w.conn->Call(base::Context::Background(), "m", nullptr); });
  EXPECT_EQ(w.NextJSON().at("id").as_int64(), 1);
  // Ends just the input of the connection, as a peer that exits would; the call that is waiting
  // must fail rather than hang.
  w.far.out->Close();
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "connection closed: EOF");
  EXPECT_TRUE(w.conn->WaitClosed(base::Context::WithTimeout(base::Context::Background(), kDeadline)));
  EXPECT_EQ(w.conn->Err().error().Message(), "EOF");
  // Later calls fail at once, with nothing written.
  auto later = w.conn->Call(base::Context::Background(), "m", nullptr);
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().Message(), "connection closed: EOF");
}

// A request starts once the notifications before it were handled: an approval
// finds the item it is about. The notification waits a while for the request
// to start: it may only once the notification is done.
TEST(Rpcline, ARequestStartsAfterTheNotificationsBeforeIt) {
  Wire w;
  std::mutex gm;
  std::condition_variable gcv;
  bool noted = false, started = false, sawNote = false;
  w.h.onNote = [&](std::string_view, const bj::value&) {
    // The wait gives up gm, so a request that started too early could get in, end the wait and
    // find noted still false. When the order is kept, nothing wakes it and it runs out after 300
    // ms.
    std::unique_lock l(gm);
    (void)gcv.wait_for(l, 300ms, [&] { return started; });
    noted = true;
  };
  w.h.onRequest = [&](std::string_view, const bj::value&) -> base::Result<bj::value> {
    std::lock_guard l(gm);
    started = true;
    sawNote = noted;
    gcv.notify_all();
    return bj::value(true);
  };
  // Both lines go out in one write, so the request is already behind the notification while that
  // one is being handled.
  w.Send(R"({"method":"item/started","params":{"id":"f1"}})"
         "\n"
         R"({"id":7,"method":"approve","params":{"id":"f1"}})");
  EXPECT_EQ(w.NextJSON(), bjson::Parse(R"({"id":7,"result":true})").value());
  std::lock_guard l(gm);
  EXPECT_TRUE(sawNote) << "the request started before the notification before it was handled";
}

TEST(Rpcline, SlowHandlerGetsEveryNotificationInOrder) {
  Wire w;
  std::mutex gm;
  std::condition_variable gcv;
  bool open = false;
  w.h.onNote = [&](std::string_view, const bj::value&) {
    std::unique_lock l(gm);
    // Holds the handler until the test opens the gate; the time limit keeps a failed test from
    // hanging.
    gcv.wait_for(l, kDeadline, [&] { return open; });
    l.unlock();
    std::this_thread::sleep_for(20us);  // a handler that lags behind the reader
  };
  // More than twice the queue of 4096, so the reader has to pause and resume along the way.
  constexpr int kCount = 10000;
  auto send = [&](int from, int to) {
    std::string batch;
    for (int i = from; i < to; i++) batch += R"({"method":"n","params":)" + std::to_string(i) + "}\n";
    ASSERT_TRUE(w.far.out->Write(batch).ok());
  };
  // While the handler is stuck on the first notification, a response behind
  // a hundred more still reaches its caller.
  auto c = std::async(std::launch::async, [&] { return w.conn->Call(base::Context::Background(), "m", nullptr); });
  EXPECT_EQ(w.NextJSON().at("id").as_int64(), 1);
  // A hundred stay well below the queue's limit. The reader therefore does not pause and can get
  // to the response behind them.
  send(0, 100);
  w.Send(R"({"id":1,"result":true})");
  ASSERT_EQ(c.wait_for(kDeadline), std::future_status::ready);
  ASSERT_TRUE(c.get().ok());
  // A note is recorded after its hook returns, so the low count proves that the response overtook
  // the notifications.
  EXPECT_LE(w.h.count(), 1u);
  {
    // Set under the lock so that the change cannot fall between the handler's check of open and
    // its wait, which would lose the wake-up.
    std::lock_guard l(gm);
    open = true;
  }
  gcv.notify_all();
  // The rest at once: the reader fills the queue, pauses, and drops nothing.
  send(100, kCount);
  ASSERT_TRUE(Eventually([&] { return w.h.count() == size_t(kCount); }));
  // Every note carries its own number, so a lost, doubled or swapped one shows at the first wrong
  // index. Nothing more arrives by now, so the list is read without the lock.
  for (int i = 0; i < kCount; i++) ASSERT_EQ(w.h.notes[i], "n " + std::to_string(i));
}

}  // namespace
}  // namespace hoxel::rpcline
