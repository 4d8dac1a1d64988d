/*
 * Tests the connection, the tab and both transports at two levels. The first tests put a scripted
 * peer behind a fake transport, so that late answers, blocked handlers and lost connections can be
 * produced at will. The later ones drive a real Chromium, over its pipe and through a WebSocket
 * relay built in the test. Commands that must stay unanswered are sent from std::async, and the
 * wait on their future is mostly bounded, so that a command that hangs shows up as a failed
 * assertion.
 */
#include "cdp/cdp.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/format.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "testkit/chromium.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::cdp {
namespace {

using namespace std::chrono_literals;

// A transport whose peer is the test: every message sent goes to `peer` on
// a thread of the transport, which may answer through Deliver.
class fakeTransport : public Transport {
 public:
  // Set before Conn::New starts the transport: the thread reads it without a lock.
  std::function<void(fakeTransport&, const bj::object&)> peer;

  ~fakeTransport() override { Close(); }
  // The thread takes one message at a time and calls the peer with the lock released, so the peer
  // may send or deliver from inside its call. Closing wins over queued messages: whatever is still
  // in the queue then is dropped unread.
  void Start(std::function<void(std::string)> onMessage, std::function<void(base::Error)> onClose) override {
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
    thread_ = std::thread([this] {
      for (;;) {
        std::string m;
        {
          std::unique_lock<std::mutex> lk(mu_);
          cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
          if (closed_) return;
          m = std::move(queue_.front());
          queue_.pop_front();
        }
        if (peer) peer(*this, boost::json::parse(m).as_object());
      }
    });
  }
  base::Status Send(std::string msg) override {
    std::lock_guard<std::mutex> lk(mu_);
    // Checked under the same lock that End takes to set closed_, so no message is queued after the
    // end.
    if (closed_) return base::Error(base::Kind::kNotConnected, "closed");
    queue_.push_back(std::move(msg));
    cv_.notify_one();
    return {};
  }
  void Close() override { End(base::Error(base::Kind::kNotConnected, "closed")); }

  // A message from the browser.
  void Deliver(const bj::object& m) { onMessage_(boost::json::serialize(m)); }
  // The browser went away.
  void End(base::Error why) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Makes the end happen once: a Close after End, such as the destructor's, returns here and
      // onClose_ is not called again with another reason.
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }
    // Waits for a peer call in progress, so that onClose_ comes after the last message delivered
    // from this thread. A thread cannot join itself, so a call from the peer skips the join.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    onClose_(std::move(why));
  }

 private:
  std::function<void(std::string)> onMessage_;
  std::function<void(base::Error)> onClose_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
};

// The raw pointer lets a test deliver events and end the transport after the Conn has taken
// ownership. It is valid only as long as the connection keeps the transport, so tests hold on to
// conn while they use it.
std::pair<std::shared_ptr<Conn>, fakeTransport*> fakeConn(std::function<void(fakeTransport&, const bj::object&)> peer) {
  auto t = std::make_unique<fakeTransport>();
  t->peer = std::move(peer);
  fakeTransport* raw = t.get();
  return {Conn::New(std::move(t)), raw};
}

TEST(Conn, AnswersReachTheirCallersWhateverTheirOrder) {
  // The peer answers every fourth command late, from a thread of its own,
  // so answers come out of order; each carries the caller's number back.
  std::mutex mu;
  std::vector<std::thread> late;
  auto [conn, t] = fakeConn([&](fakeTransport& ft, const bj::object& m) {
    bj::object answer{{"id", m.at("id")}, {"result", {{"n", m.at("params").at("n")}}}};
    // Answers three of four commands on the spot. With ids 4, 5 and 6 in flight, 5 and 6 can be
    // answered while 4 still sleeps in its thread.
    if (m.at("id").as_int64() % 4 != 0) {
      ft.Deliver(answer);
      return;
    }
    std::lock_guard<std::mutex> lk(mu);
    // The answer is copied into the thread because the local one is gone when the peer returns;
    // the transport is taken by reference and outlives the threads, which are joined below.
    late.emplace_back([&ft, answer] {
      std::this_thread::sleep_for(1ms);
      ft.Deliver(answer);
    });
  });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i, conn = conn] {
      for (int k = 0; k < 200; ++k) {
        // Unique over all callers, as k stays below 200: caller 3 at k = 7 sends 3007, and an
        // answer handed to the wrong caller carries another number.
        const int64_t n = i * 1000 + k;
        auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
        auto r = conn->Call(ctx, "Test.echo", {{"n", n}});
        if (!r.ok() || r->at("n").as_int64() != n) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  // By now every call has returned, so no further late thread is started, and the join keeps them
  // from using the transport after it is gone.
  for (auto& th : late) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Conn, AHandlerThatBlocksDoesNotStallTheAnswers) {
  auto [conn, t] = fakeConn([](fakeTransport& ft, const bj::object& m) {
    // The event goes out before the answer, so a connection that ran handlers on the reader would
    // be stuck in the handler before it saw the answer.
    ft.Deliver({{"method", "Test.happened"}, {"params", {{"id", m.at("id")}}}});
    ft.Deliver({{"id", m.at("id")}, {"result", bj::object()}});
  });
  testkit::Signal release;
  std::atomic<int> seen{0};
  uint64_t token = conn->Subscribe([&](const Event& e) {
    if (e.method != "Test.happened") return;
    // Counted before the wait, so that a count of 1 tells the test that the handler has been
    // entered.
    ++seen;
    release.Wait(30s);
  });
  auto call = [&, c = conn] {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 10s);
    return c->Call(ctx, "Test.call").ok();
  };
  ASSERT_TRUE(call());
  ASSERT_TRUE(testkit::Eventually([&] { return seen.load() == 1; }));  // the handler now blocks
  // Each of these calls also sends an event, which queues up behind the blocked handler: one held
  // and four waiting give the 5 expected after the release.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(call()) << i;
  EXPECT_EQ(seen.load(), 1);  // it still holds the first event
  release.Set();
  EXPECT_TRUE(testkit::Eventually([&] { return seen.load() == 5; }));
  conn->Unsubscribe(token);
}

TEST(Conn, ErrorsCancellationAndTheEndOfTheConnection) {
  auto [conn, t] = fakeConn([](fakeTransport& ft, const bj::object& m) {
    if (m.at("method") == "Test.fail")
      ft.Deliver({{"id", m.at("id")}, {"error", {{"code", -32000}, {"message", "No node"}, {"data", "id 7"}}}});
    // Anything else is never answered.
  });
  auto r = conn->Call(base::Context::Background(), "Test.fail");
  ASSERT_FALSE(r.ok());
  // The message joins the protocol's message and its data with a colon; the code is kept apart, in
  // the detail.
  EXPECT_EQ(r.error().Message(), "No node: id 7");
  ASSERT_NE(base::DetailOf<ProtocolError>(r.error()), nullptr);
  EXPECT_EQ(base::DetailOf<ProtocolError>(r.error())->code, -32000);

  auto stopped = base::Context::WithCancel(base::Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = conn] { return c->Call(stopped, "Test.never"); });
  stopped.Cancel();
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(base::Is(cancelled.error(), base::Kind::kCanceled));

  // The browser goes while a command waits without any time limit.
  auto lost = std::async(std::launch::async, [c = conn] { return c->Call(base::Context::Background(), "Test.never"); });
  // Does not ensure that the command is already waiting. Either order gives the same result: a
  // call that starts after the end fails at once with kNotConnected too.
  std::this_thread::yield();
  t->End(base::Error(base::Kind::kNotConnected, "the browser closed its DevTools pipe"));
  ASSERT_EQ(lost.wait_for(10s), std::future_status::ready);
  auto gone = lost.get();
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(base::Is(gone.error(), base::Kind::kNotConnected)) << gone.error().Message();
  EXPECT_TRUE(conn->Done().Done());
  auto later = conn->Call(base::Context::Background(), "Test.fail");
  ASSERT_FALSE(later.ok());
  EXPECT_TRUE(base::Is(later.error(), base::Kind::kNotConnected));
}

TEST(Tab, EndsWithItsTargetAndFailsItsCommandsAtOnce) {
  auto [conn, t] = fakeConn([](fakeTransport& ft, const bj::object& m) {
    if (m.at("method") == "Target.attachToTarget")
      ft.Deliver({{"id", m.at("id")}, {"result", {{"sessionId", "S1"}}}});
    else if (m.at("method") == "Page.enable")
      ft.Deliver({{"id", m.at("id")}, {"result", bj::object()}});
  });
  auto tab = Tab::Attach(base::Context::Background(), conn, "T1");
  ASSERT_TRUE(tab.ok()) << tab.error().Message();
  std::atomic<int> own{0};
  (*tab)->OnEvent([&](const Event& e) {
    if (e.method == "Page.loadEventFired") ++own;
  });
  ASSERT_TRUE((*tab)->Call(base::Context::Background(), "Page.enable").ok());
  // Sent ahead of the tab's own event. Events are delivered in order, so this one has been through
  // the tab's filter by the time the S1 event is counted.
  t->Deliver({{"method", "Page.loadEventFired"}, {"sessionId", "S2"}, {"params", bj::object()}});  // another tab's
  t->Deliver({{"method", "Page.loadEventFired"}, {"sessionId", "S1"}, {"params", bj::object()}});
  EXPECT_TRUE(testkit::Eventually([&] { return own.load() == 1; }));

  auto waiting =
      std::async(std::launch::async, [tb = *tab] { return tb->Call(base::Context::Background(), "Runtime.never"); });
  // Destroy events carry no session here; the target id in the parameters decides which tab ends,
  // and T2 is not this one.
  t->Deliver({{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "T2"}}}});
  EXPECT_FALSE((*tab)->Context().Done());
  t->Deliver({{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "T1"}}}});
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  // The text tells the end of the tab from the end of the connection, which stays up.
  EXPECT_EQ(r.error().Message(), "target closed");
  EXPECT_FALSE(conn->Done().Done());  // the connection lives on
}

// ---- A real browser ----------------------------------------------------------

class RealBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(testkit::Chromium::Unavailable());
    LaunchOptions opts;
    opts.program = *platform::LookPath("chromium");
    opts.args = testkit::Chromium::Switches(dir_.str("profile"));
    // Gives the browser a page at start, for FirstTab to find.
    opts.args.push_back("about:blank");
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
    auto b = Browser::Launch(ctx, opts);
    ASSERT_TRUE(b.ok()) << b.error().Message();
    browser_ = *b;
  }
  // Declared before browser_ and so destroyed after it: the browser is closed before its profile
  // directory goes away.
  testkit::TempDir dir_{"cdp"};
  std::shared_ptr<Browser> browser_;
};

TEST_F(RealBrowser, CommandsFromEightThreadsOnOnePageReachTheRightCallers) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto tab = browser_->FirstTab(ctx);
  ASSERT_TRUE(tab.ok()) << tab.error().Message();
  EXPECT_NE(browser_->Version().at("userAgent").as_string().find("Chrome"), std::string::npos);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 50; ++k) {
        // At most 50 numbers per thread in steps of 100, so none repeat: thread 7 at k = 49 sends
        // 749 and must get 1498 back.
        const int n = i * 100 + k;
        auto r =
            (*tab)->Call(ctx, "Runtime.evaluate", {{"expression", base::Format("%d * 2", n)}, {"returnByValue", true}});
        if (!r.ok() || r->at("result").at("value").to_number<int64_t>() != 2 * n) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(RealBrowser, ABrowserThatExitsMidCommandFailsTheCommandAtOnce) {
  auto tab = browser_->FirstTab(base::Context::Background());
  ASSERT_TRUE(tab.ok()) << tab.error().Message();
  auto waiting = std::async(std::launch::async, [tb = *tab] {
    return tb->Call(base::Context::Background(), "Runtime.evaluate",
                    {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}});
  });
  // A timeout is the wanted result: it shows that the command is still waiting when the kill
  // comes.
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  ASSERT_EQ(::kill(browser_->Pid(), SIGKILL), 0);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kNotConnected)) << r.error().Message();
  // Polled, since the tab's context may end a little after the command has failed.
  EXPECT_TRUE(testkit::Eventually([&] { return (*tab)->Context().Done(); }));
}

// The WebSocket transport, against a stand-in for the per-tab endpoint that
// relays every frame to a real browser's pipe and back.
TEST(WebSocket, DrivesARealBrowserThroughARelay) {
  PELMAR_NEED_PART(testkit::Chromium::Unavailable());
  namespace asio = boost::asio;
  namespace ws = boost::beast::websocket;
  using tcp = asio::ip::tcp;
  testkit::TempDir dir("cdp-ws");

  auto commands = base::NewPipe();
  auto answers = base::NewPipe();
  ASSERT_TRUE(commands.ok() && answers.ok());
  platform::Command cmd(*platform::LookPath("chromium"), testkit::Chromium::Switches(dir.str("profile")));
  cmd.args.push_back("--remote-debugging-pipe");
  cmd.extraFds = {commands->read.get(), answers->write.get()};
  auto proc = platform::RealLauncher().Start(cmd);
  ASSERT_TRUE(proc.ok()) << proc.error().Message();
  // The test's copies of the browser's ends must go, or the relay would never read end of file
  // from the answer pipe.
  commands->read.reset();
  answers->write.reset();

  asio::io_context ioc;
  // Port 0 lets the system pick a free one, which is read back for the URL.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int port = acceptor.local_endpoint().port();
  std::mutex writeMu;
  std::thread relay([&] {
    tcp::socket sock(ioc);
    acceptor.accept(sock);
    ws::stream<tcp::socket> s(std::move(sock));
    s.accept();
    s.text(true);
    std::thread back([&] {
      std::string buf;
      char chunk[65536];
      for (ssize_t n; (n = ::read(answers->read.get(), chunk, sizeof chunk)) > 0;) {
        buf.append(chunk, static_cast<size_t>(n));
        // One read may hold part of a message or several. From "a", NUL, "b", NUL, "c" it sends
        // the frames a and b and leaves c for the next read.
        for (size_t end; (end = buf.find('\0')) != std::string::npos; buf.erase(0, end + 1)) {
          std::lock_guard<std::mutex> lk(writeMu);
          boost::beast::error_code ec;
          s.write(asio::buffer(buf.data(), end), ec);
        }
      }
    });
    for (;;) {
      boost::beast::flat_buffer b;
      boost::beast::error_code ec;
      s.read(b, ec);
      if (ec) break;
      // The pipe marks the end of a message with a NUL byte where the WebSocket has frames, so it
      // is added here and cut off on the way back.
      std::string m = boost::beast::buffers_to_string(b.data()) + '\0';
      if (!platform::WriteToChild(commands->write.get(), m).ok()) break;
    }
    // Must precede the join: the browser's exit closes the answer pipe, and only that ends the
    // loop of the other thread.
    commands->write.reset();  // the browser ends with its pipe
    back.join();
  });

  {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 30s);
    auto t = DialWebSocket(ctx, base::Format("ws://127.0.0.1:%d/devtools/tab/1", port));
    ASSERT_TRUE(t.ok()) << t.error().Message();
    auto conn = Conn::New(std::move(*t));
    auto version = conn->Call(ctx, "Browser.getVersion");
    ASSERT_TRUE(version.ok()) << version.error().Message();
    auto made = conn->Call(ctx, "Target.createTarget", {{"url", "about:blank"}});
    ASSERT_TRUE(made.ok()) << made.error().Message();
    auto tab = Tab::Attach(ctx, conn, std::string(made->at("targetId").as_string()));
    ASSERT_TRUE(tab.ok()) << tab.error().Message();
    // A message of 2 MiB comes through whole.
    auto r = (*tab)->Call(ctx, "Runtime.evaluate", {{"expression", "'x'.repeat(2 << 20)"}, {"returnByValue", true}});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // 2 << 20 is 2097152 characters, so the answer takes more than 32 reads of the relay's 64 KiB
    // chunk and has to be put together again.
    EXPECT_EQ(r->at("result").at("value").as_string().size(), 2u << 20);
    // Ends the relay's read loop with an error; without it the join below would wait for good.
    conn->Close();
  }
  relay.join();
  EXPECT_TRUE((*proc)->KillTree(2s).ok());
}

TEST(WebSocket, RefusesWhatIsNotAWebSocketAddress) {
  // In turn a wrong scheme, a missing host and no scheme at all.
  for (const char* bad : {"http://127.0.0.1:1/x", "ws://", "not a url"}) {
    auto t = DialWebSocket(base::Context::Background(), bad);
    EXPECT_FALSE(t.ok()) << bad;
  }
  // Nobody listens: a clear error, not a hang.
  auto t = DialWebSocket(base::Context::Background(), "ws://127.0.0.1:1/x");
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.error(), base::Kind::kNotConnected)) << t.error().Message();
}

}  // namespace
}  // namespace pelmar::cdp
