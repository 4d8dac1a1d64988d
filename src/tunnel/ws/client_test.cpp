#include "tunnel/ws/ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "base/clock.h"
#include "base/io.h"
#include "base/lang.h"
#include "http/http.h"
#include "platform/process.h"
#include "testkit/capture.h"
#include "testkit/need.h"
#include "testkit/wait.h"

namespace pelmar::tunnel::ws {
namespace {

namespace bj = boost::json;
using std::chrono::seconds;

void setLanguage(const char* lang) {
  base::SetLocaleSource([l = std::string(lang)] { return l; });
}

// --- What the platform's answers mean --------------------------------------

TEST(TunnelRefusal, TheAnswersStatusAndBodyGiveCodeAndText) {
  setLanguage("zh");
  const std::string expired = "lumbra 的授权失效了：到 设置 → 连接 里重新连接 lumbra";
  struct {
    int status;
    std::string body;
    std::string code, text;
  } cases[] = {
      {401, "", "unauthorized", expired},
      {401, R"({"code":"token_revoked"})", "token_revoked", expired},
      {401, R"({"message":"再登录一次"})", "unauthorized", "再登录一次"},
      {403, R"({"code":7,"msg":"x"})", "", "x"},
      {403, R"({"code":"a","reason":"b","message":"m","msg":"x"})", "b", "m"},
      {403, R"({"code":"a","reason":""})", "a", "平台拒绝了连接（403 a）"},
      {502, "<html>bad gateway</html>", "", "平台拒绝了连接（502 ）"},
      {500, R"(["not","an","object"])", "", "平台拒绝了连接（500 ）"},
      // Only the first 64 KiB are read: a longer body is no JSON.
      {403, R"({"msg":"x")" + std::string(64 << 10, ' ') + "}", "", "平台拒绝了连接（403 ）"},
      {403, R"({"msg":"x")" + std::string((64 << 10) - 11, ' ') + "}", "", "x"},
  };
  for (const auto& c : cases) {
    auto e = RefusalOf(c.status, c.body);
    ASSERT_TRUE(e) << c.status << " " << c.body.substr(0, 40);
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code) << c.body.substr(0, 40);
    EXPECT_EQ(e->Text(), c.text) << c.body.substr(0, 40);
    EXPECT_EQ(e->AsError().Message(), c.text);
  }
  EXPECT_FALSE(RefusalOf(399, R"({"msg":"x"})"));
  setLanguage("en");
  EXPECT_EQ(RefusalOf(401, "")->Text(),
            "The lumbra authorisation has expired: reconnect lumbra under Settings → Connections");
}

TEST(TunnelKick, OnlyClose4001IsAKickAndItsReasonPicksTheText) {
  setLanguage("zh");
  auto replaced = KickOf(4001, "remote_replaced");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Status, 0);
  EXPECT_EQ(replaced->Code, "remote_replaced");
  EXPECT_EQ(replaced->Text(), "这台电脑在别处又连了一次（同一个数据目录开了两个 Pelmar？），这条连接被顶掉了");
  auto other = KickOf(4001, "maintenance");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Text(), "平台断开了连接：maintenance");
  EXPECT_FALSE(KickOf(1000, "remote_replaced"));
  EXPECT_FALSE(KickOf(4002, "remote_replaced"));
}

TEST(TunnelAddress, TheSchemeBecomesTheWebSocketsAndThePathFollows) {
  struct {
    const char* host;
    const char* url;
  } cases[] = {
      {"https://lumbra.example", "wss://lumbra.example/api/u/velmont/tunnel"},
      {"http://127.0.0.1:9/", "ws://127.0.0.1:9/api/u/velmont/tunnel"},
      {"https://a.example/base/", "wss://a.example/base/api/u/velmont/tunnel"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectURL(c.host), c.url);
}

// --- The reconnect loop, on a manual clock ----------------------------------

// Runs a client whose sessions fail as told and records when each began.
class Loop : public ::testing::Test {
 protected:
  void start(Host h) {
    client = internal::NewClientWith(std::move(h), Options{&clock},
                                     [this](const base::Context&, const std::function<void()>& online) {
                                       std::lock_guard<std::mutex> l(mu);
                                       began.push_back(clock.Monotonic() - t0);
                                       if (lasts.count() > 0) {
                                         online();
                                         clock.Advance(lasts);
                                       }
                                       return fail;
                                     });
    client->Start(ctx);
  }
  void TearDown() override { ctx.Cancel(); }
  // Ends the running client's loop and forgets its attempts.
  void restart() {
    ctx.Cancel();
    ctx = base::Context::WithCancel(base::Context::Background());
    std::lock_guard<std::mutex> l(mu);
    began.clear();
  }
  // Lets the loop make n attempts, skipping each wait after one.
  void runAttempts(size_t n) {
    for (size_t i = 1; i < n; ++i) {
      ASSERT_TRUE(testkit::Eventually([&] { return attempts() == i; }));
      skipWait();
    }
    ASSERT_TRUE(testkit::Eventually([&] { return attempts() == n; }));
  }

  size_t attempts() {
    std::lock_guard<std::mutex> l(mu);
    return began.size();
  }
  // Waits until the loop waits on the clock, then moves it to the timer.
  void skipWait() {
    ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
    clock.Advance(*clock.NextIn());
  }
  // The waits between the attempts.
  std::vector<int> gaps() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<int> out;
    for (size_t i = 1; i < began.size(); ++i)
      out.push_back(static_cast<int>(std::chrono::duration_cast<seconds>(began[i] - began[i - 1] - lasts).count()));
    return out;
  }

  base::ManualClock clock;
  const std::chrono::steady_clock::time_point t0 = clock.Monotonic();
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<Client> client;
  std::mutex mu;
  std::vector<base::Clock::Duration> began;  // guarded by mu
  base::Error fail = base::Error(base::Kind::kIO, "dial tcp: connection refused");
  base::Clock::Duration lasts{0};
};

Host reachable() {
  Host h;
  h.APIHost = [] { return std::string("http://127.0.0.1:9"); };
  h.Token = [] { return std::string("t"); };
  return h;
}

TEST_F(Loop, FailuresWaitDoublingTo60sAndRefusalsTo600s) {
  struct {
    bool refused;
    std::vector<int> gaps;
  } cases[] = {
      {false, {1, 2, 4, 8, 16, 32, 60, 60}},
      {true, {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 600, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused ? "refused" : "failed");
    restart();
    fail = c.refused ? Error{403, "denied", {}}.AsError() : base::Error(base::Kind::kIO, "connection refused");
    start(reachable());
    runAttempts(c.gaps.size() + 1);
    EXPECT_EQ(gaps(), c.gaps);
    auto st = client->Status();
    EXPECT_FALSE(st.online);
    ASSERT_TRUE(st.lastErr);
    EXPECT_EQ(st.lastErr->Message(), fail.Message());
    EXPECT_EQ(base::DetailOf<Error>(*st.lastErr) != nullptr, c.refused);
  }
}

TEST_F(Loop, ASessionOfOver60sIsFollowedBy1sAndAShorterOneByTheBackoff) {
  struct {
    int lasted;
    std::vector<int> gaps;
  } cases[] = {{61, {1, 1, 1}}, {59, {1, 2, 4}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lasted);
    restart();
    lasts = seconds(c.lasted);
    start(reachable());
    runAttempts(c.gaps.size() + 1);
    EXPECT_EQ(gaps(), c.gaps);
  }
}

TEST_F(Loop, ReconnectTriesAtOnceWithTheBackoffReset) {
  start(reachable());
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(testkit::Eventually([&] { return attempts() == static_cast<size_t>(i); }));
    skipWait();
  }
  ASSERT_TRUE(testkit::Eventually([&] { return attempts() == 5; }));
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
  client->Reconnect();  // the loop waits 16 s now
  ASSERT_TRUE(testkit::Eventually([&] { return attempts() == 6; }));
  skipWait();
  ASSERT_TRUE(testkit::Eventually([&] { return attempts() == 7; }));
  EXPECT_EQ(gaps(), (std::vector<int>{1, 2, 4, 8, 0, 1}));
}

TEST_F(Loop, WhileOffOrNotOfferedNothingIsDialledAndTheTestRepeatsEvery60s) {
  std::atomic<bool> on{false};
  std::atomic<int> asked{0};
  Host h = reachable();
  h.Enabled = [&] { return on.load(); };
  h.APIHost = [&] {
    ++asked;
    return std::string("http://127.0.0.1:9");
  };
  start(h);
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
  EXPECT_EQ(asked.load(), 0);  // the host is asked only when the switch allows
  EXPECT_EQ(*clock.NextIn(), seconds(60));
  auto st = client->Status();
  EXPECT_FALSE(st.online);
  EXPECT_FALSE(st.lastErr);
  clock.Advance(seconds(60));
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
  EXPECT_EQ(attempts(), 0u);
  on = true;
  client->Reconnect();
  ASSERT_TRUE(testkit::Eventually([&] { return attempts() == 1; }));
  // A failure once the switch went off again is no error.
  on = false;
  skipWait();
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0 && !client->Status().lastErr; }));
  EXPECT_EQ(attempts(), 1u);
}

// The platform host's hook may read the platform's description: Status
// answers meanwhile.
TEST_F(Loop, StatusDoesNotWaitForAHookThatWaits) {
  // The loop's thread holds what its hook waits on: it may still be waking
  // from the wait when the test's last check fails.
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool holding = false, release = false;
  };
  auto hold = std::make_shared<Hold>();
  Host h = reachable();
  h.Enabled = [this, hold] {
    if (attempts() == 0) return true;
    std::unique_lock<std::mutex> l(hold->mu);
    if (hold->release) return true;
    hold->holding = true;
    hold->cv.notify_all();
    hold->cv.wait(l, [&] { return hold->release; });
    return true;
  };
  start(h);
  {
    std::unique_lock<std::mutex> l(hold->mu);
    ASSERT_TRUE(hold->cv.wait_for(l, seconds(10), [&] { return hold->holding; }));
  }
  std::atomic<bool> answered{false};
  std::thread asker([&] {
    (void)client->Status();
    answered = true;
  });
  const bool ok = testkit::Eventually([&] { return answered.load(); });
  {
    std::lock_guard<std::mutex> l(hold->mu);
    hold->release = true;
    hold->cv.notify_all();
  }
  asker.join();
  EXPECT_TRUE(ok) << "Status waited for the hook";
  // The loop waits on the clock once the hook has returned and the attempt's
  // error is logged: not into the next test's log.
  EXPECT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
}

TEST_F(Loop, TheSameErrorIsLoggedOnceAndAnotherAgain) {
  testkit::LogCapture logs;
  start(reachable());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(testkit::Eventually([&] { return attempts() == static_cast<size_t>(i); }));
    if (i == 3) {
      std::lock_guard<std::mutex> l(mu);
      fail = base::Error(base::Kind::kIO, "no route to host");
    }
    skipWait();
  }
  ASSERT_TRUE(testkit::Eventually([&] { return attempts() == 4; }));
  ASSERT_TRUE(testkit::Eventually([&] { return logs.text().find("no route to host") != std::string::npos; }));
  const std::string text = logs.text();
  size_t refused = 0;
  for (size_t at = text.find("connection refused"); at != std::string::npos;
       at = text.find("connection refused", at + 1))
    ++refused;
  EXPECT_EQ(refused, 1u) << text;
}

// --- Against the Go peer ------------------------------------------------------

// The Go tunnel peer on loopback; its control routes steer it.
class Peer {
 public:
  static std::string Missing() {
#ifdef PELMAR_TUNNEL_PEER
    if (std::filesystem::exists(PELMAR_TUNNEL_PEER)) return "";
#endif
    return "the Go tunnel peer is not built (golang-go and the yamux and websocket libraries: tools/install-deps.sh)";
  }

  explicit Peer(const std::string& token) {
    platform::Command cmd(PELMAR_TUNNEL_PEER, {"-token", token});
    cmd.in = platform::Stdio::kPipe;
    cmd.out = platform::Stdio::kPipe;
    auto p = platform::RealLauncher().Start(cmd);
    if (!p.ok()) return;
    proc_ = std::move(*p);
    std::string line;
    char c;
    while (::read(proc_->Stdout().get(), &c, 1) == 1 && c != '\n') line += c;
    url = line;
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }
  ~Peer() {
    if (proc_) {
      proc_->Stdin().reset();  // the peer ends when its input ends
      (void)proc_->KillTree(std::chrono::seconds(5));
    }
  }

  // One control call: the answer's status and body.
  std::pair<int, std::string> Call(const std::string& target, const std::string& body = "") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return {0, "connect failed"};
    }
    std::string req = "POST " + target + " HTTP/1.0\r\nHost: peer\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    auto answer = base::ReadToEnd(fd);
    ::close(fd);
    if (!answer.ok() || answer->size() < 12) return {0, ""};
    const size_t end = answer->find("\r\n\r\n");
    return {std::stoi(answer->substr(9, 3)), end == std::string::npos ? "" : answer->substr(end + 4)};
  }
  bj::object State() {
    auto [status, body] = Call("/control/state");
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec);
    return !ec && v.is_object() ? v.as_object() : bj::object{};
  }
  int64_t Count(const char* key) {
    bj::object s = State();
    const bj::value* v = s.if_contains(key);
    return v && v->is_int64() ? v->as_int64() : -1;
  }

  std::string url;

 private:
  std::unique_ptr<platform::Process> proc_;
  int port_ = 0;
};

// A client of the peer whose listener is served by an HTTP server that
// echoes request bodies at /echo and names the path elsewhere.
class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    PELMAR_NEED_PART(Peer::Missing());
    setLanguage("zh");
    peer = std::make_unique<Peer>("secret-token");
    ASSERT_FALSE(peer->url.empty());
    host.APIHost = [url = peer->url] { return url; };
    host.Token = [] { return std::string("secret-token"); };
    host.MachineID = "0123456789abcdef01234567";
    host.MachineName = "Ada's box/2";
    host.Projects = [] { return std::vector<std::string>{"local-000000000001", "p2"}; };
  }
  void startClient() {
    client = NewClient(host, Options{&clock});
    srv = std::make_unique<http::Server>([](http::ResponseWriter& w, http::Request& r) {
      if (r.path == "/echo") {
        auto body = r.ReadBody(64u << 20);
        w.WriteHeader(200);
        w.Write(body.ok() ? *body : "");
        return;
      }
      w.WriteHeader(200);
      w.Write("path " + r.path);
    });
    serving = std::thread([this] { (void)srv->Serve(std::make_unique<http::ConnListener>(client->Listener())); });
    client->Start(ctx);
  }
  void TearDown() override {
    ctx.Cancel();
    if (client) client->Reconnect();
    if (srv) srv->Shutdown(std::chrono::seconds(5));
    if (serving.joinable()) serving.join();
  }
  bool online() { return client->Status().online && peer->State()["up"] == true; }
  std::string request(const std::string& path) {
    return peer->Call("/control/request", "GET " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n").second;
  }

  std::unique_ptr<Peer> peer;
  Host host;
  base::ManualClock clock;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<Client> client;
  std::unique_ptr<http::Server> srv;
  std::thread serving;
};

TEST_F(Tunnel, TheHandshakeCarriesTokenAndIdentity) {
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  bj::object h = peer->State()["headers"].as_object();
  EXPECT_EQ(h["Authorization"], "Bearer secret-token");
  EXPECT_EQ(h["X-Pelmar"], "1");
  EXPECT_EQ(h["X-Pelmar-Machine-Id"], "0123456789abcdef01234567");
  EXPECT_EQ(h["X-Pelmar-Machine-Name"], "Ada%27s%20box%2F2");
  EXPECT_EQ(h["X-Pelmar-Projects"], "local-000000000001,p2");
  EXPECT_FALSE(client->Status().lastErr);
}

TEST_F(Tunnel, WithoutAProjectsHookTheHeaderIsLeftOut) {
  host.Projects = nullptr;
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  EXPECT_FALSE(peer->State()["headers"].as_object().contains("X-Pelmar-Projects"));
}

TEST_F(Tunnel, FiftyConcurrentRequestsEchoTenMiBByteForByte) {
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  auto [status, body] = peer->Call("/control/load?streams=50&size=10485760");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(bj::parse(body).at("ok"), 50) << body;
  const std::string after = request("/after");
  EXPECT_EQ(after.rfind("HTTP/1.1 200", 0), 0u) << after;
  EXPECT_NE(after.find("path /after"), std::string::npos) << "the session goes on";
}

TEST_F(Tunnel, AnIdleSessionLivesThroughAMinuteOfKeepAlives) {
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  // Each keep-alive ping is answered before its 10 s are up.
  for (int i = 0; i < 12; ++i) {
    clock.Advance(seconds(5));
    ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; })) << "ping " << i;
  }
  EXPECT_TRUE(client->Status().online);
  EXPECT_EQ(peer->Count("sessions"), 1);
  EXPECT_NE(request("/still").find("path /still"), std::string::npos);
}

TEST_F(Tunnel, APeersGoAwayEndsTheSessionAsALostConnection) {
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  peer->Call("/control/goaway");
  ASSERT_TRUE(testkit::Eventually([&] { return client->Status().lastErr.has_value(); }));
  auto st = client->Status();
  EXPECT_FALSE(st.online);
  EXPECT_EQ(st.lastErr->Message(), "连接断开");
  // It tries again after 1 s.
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
  clock.Advance(seconds(1));
  ASSERT_TRUE(testkit::Eventually([&] { return online() && peer->Count("sessions") == 2; }));
}

TEST_F(Tunnel, AKickWith4001IsARefusalWithItsReasonsText) {
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  peer->Call("/control/kick?reason=remote_replaced");
  ASSERT_TRUE(testkit::Eventually([&] { return client->Status().lastErr.has_value(); }));
  auto st = client->Status();
  const Error* kick = base::DetailOf<Error>(*st.lastErr);
  ASSERT_TRUE(kick) << st.lastErr->Message();
  EXPECT_EQ(kick->Status, 0);
  EXPECT_EQ(kick->Code, "remote_replaced");
  EXPECT_EQ(st.lastErr->Message(), "这台电脑在别处又连了一次（同一个数据目录开了两个 Pelmar？），这条连接被顶掉了");
}

TEST_F(Tunnel, ARefusedHandshakeIsReportedWithThePlatformsText) {
  struct {
    int status;
    std::string body, code, text;
  } cases[] = {
      {401, "", "unauthorized", "lumbra 的授权失效了：到 设置 → 连接 里重新连接 lumbra"},
      {403, R"({"code":7,"msg":"x"})", "", "x"},
      {403, std::string(65537, 'x'), "", "平台拒绝了连接（403 ）"},
  };
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  for (const auto& c : cases) {
    peer->Call("/control/refuse?status=" + std::to_string(c.status), c.body);
    client->Reconnect();
    ASSERT_TRUE(testkit::Eventually([&] {
      auto st = client->Status();
      const Error* e = st.lastErr ? base::DetailOf<Error>(*st.lastErr) : nullptr;
      return e && e->Status == c.status && e->Code == c.code;
    })) << c.status;
    EXPECT_EQ(client->Status().lastErr->Message(), c.text);
  }
  peer->Call("/control/accept");
  client->Reconnect();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  EXPECT_FALSE(client->Status().lastErr);
}

TEST_F(Tunnel, WithoutATokenNothingIsDialled) {
  host.Token = [] { return std::string(); };
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return client->Status().lastErr.has_value(); }));
  EXPECT_EQ(client->Status().lastErr->Message(), "还没登录 lumbra");
  EXPECT_EQ(peer->Count("attempts"), 0);
}

TEST_F(Tunnel, FramesSplitIntoTinyMessagesArriveWhole) {
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  peer->Call("/control/split?size=3");
  EXPECT_NE(request("/tiny").find("path /tiny"), std::string::npos);
  auto [status, body] = peer->Call("/control/load?streams=4&size=100000");
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(bj::parse(body).at("ok"), 4) << body;
}

TEST_F(Tunnel, ATextMessageEndsTheSessionAndTheClientComesBack) {
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  peer->Call("/control/text");
  (void)request("/text");  // its opening goes out as text
  ASSERT_TRUE(testkit::Eventually([&] { return client->Status().lastErr.has_value(); }));
  EXPECT_FALSE(client->Status().online);
  ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
  clock.Advance(seconds(1));
  ASSERT_TRUE(testkit::Eventually([&] { return online() && peer->Count("sessions") == 2; }));
  EXPECT_NE(request("/again").find("path /again"), std::string::npos);
}

TEST_F(Tunnel, ReconnectDropsTheSessionAndDialsAtOnce) {
  startClient();
  ASSERT_TRUE(testkit::Eventually([&] { return online(); }));
  client->Reconnect();
  ASSERT_TRUE(testkit::Eventually([&] { return peer->Count("sessions") == 2 && online(); }));
  EXPECT_EQ(peer->Count("attempts"), 2);
}

}  // namespace
}  // namespace pelmar::tunnel::ws
