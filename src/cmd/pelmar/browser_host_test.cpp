// The native-messaging host as the browser runs it: the real program on
// pipes, with the extension's origin as its first argument, against a fake
// service that accepts the host's WebSockets.
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "extbridge/host_token.h"
#include "extbridge/register.h"
#include "platform/process.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::cmd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const std::string kIDA = "abcdefghijklmnopabcdefghijklmnop";
const std::string kIDB = "ponmlkjihgfedcbaponmlkjihgfedcba";
constexpr size_t kMiB = 1u << 20;
constexpr const char* kHello = R"({"id":1,"op":"hello","args":{}})";

// The service's side: accepts WebSockets on 127.0.0.1 and keeps what each
// one brought. Sockets without the expected host token are answered 401
// (when a token is expected).
class FakeService {
 public:
  struct Peer {
    std::string target, pelmar, token;
    std::vector<std::string> got;  // messages from the host, in order
    bool ended = false;
    int closeCode = 0;
    std::string closeReason;
  };

  explicit FakeService(std::string token) : expect_(std::move(token)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptLoop();
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~FakeService() {
    Stop();
    guard_.reset();
    thread_.join();
  }

  int Port() const { return port_; }
  void Expect(std::string token) {
    std::lock_guard<std::mutex> l(mu_);
    expect_ = std::move(token);
  }
  int Refused() {
    std::lock_guard<std::mutex> l(mu_);
    return refused_;
  }
  size_t Peers() {
    std::lock_guard<std::mutex> l(mu_);
    return peers_.size();
  }
  Peer PeerAt(size_t i) {
    std::lock_guard<std::mutex> l(mu_);
    return peers_.at(i);
  }
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 15s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, cond);
  }
  bool WaitPeers(size_t n) {
    return WaitFor([&] { return peers_.size() >= n; });
  }
  bool WaitGot(size_t i, size_t n) {
    return WaitFor([&] { return peers_.size() > i && peers_[i].got.size() >= n; });
  }
  bool WaitEnded(size_t i) {
    return WaitFor([&] { return peers_.size() > i && peers_[i].ended; });
  }

  void Send(size_t i, std::string msg) {
    asio::post(ioc_, [this, i, m = std::move(msg)]() mutable {
      auto c = byPeer_.at(i);
      c->out.push_back(std::move(m));
      if (c->out.size() == 1) writeNext(c);
    });
  }
  // Stops accepting and ends every connection.
  void Stop() {
    asio::post(ioc_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      for (auto& c : conns_) c->ws.next_layer().close(ignored);
    });
  }

 private:
  struct Conn {
    explicit Conn(tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<tcp::socket> ws;
    beast::flat_buffer buf;
    bhttp::request<bhttp::string_body> req;
    std::deque<std::string> out;
    size_t index = 0;
  };

  void acceptLoop() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s));
      conns_.push_back(c);
      bhttp::async_read(c->ws.next_layer(), c->buf, c->req, [this, c](beast::error_code ec2, size_t) {
        if (ec2) return;
        std::string token(c->req[std::string(extbridge::kHostTokenHeader)]);
        {
          std::lock_guard<std::mutex> l(mu_);
          if (!expect_.empty() && token != expect_) {
            ++refused_;
            cv_.notify_all();
            auto res = std::make_shared<bhttp::response<bhttp::string_body>>(bhttp::status::unauthorized, 11);
            res->body() = "no token";
            res->prepare_payload();
            bhttp::async_write(c->ws.next_layer(), *res, [c, res](beast::error_code, size_t) {
              beast::error_code ignored;
              c->ws.next_layer().close(ignored);
            });
            return;
          }
        }
        c->ws.read_message_max(128 * kMiB);
        c->ws.text(true);
        c->ws.async_accept(c->req, [this, c, token](beast::error_code ec3) {
          if (ec3) return;
          {
            std::lock_guard<std::mutex> l(mu_);
            c->index = peers_.size();
            Peer p;
            p.target = std::string(c->req.target());
            p.pelmar = std::string(c->req["X-Pelmar"]);
            p.token = token;
            peers_.push_back(std::move(p));
            byPeer_.push_back(c);
            cv_.notify_all();
          }
          readLoop(c);
        });
      });
      acceptLoop();
    });
  }
  void readLoop(const std::shared_ptr<Conn>& c) {
    c->buf.clear();
    c->ws.async_read(c->buf, [this, c](beast::error_code ec, size_t) {
      std::lock_guard<std::mutex> l(mu_);
      Peer& p = peers_[c->index];
      if (ec) {
        p.ended = true;
        p.closeCode = c->ws.reason().code;
        p.closeReason = std::string(c->ws.reason().reason.c_str());
      } else {
        p.got.push_back(beast::buffers_to_string(c->buf.data()));
      }
      cv_.notify_all();
      if (!ec) asio::post(ioc_, [this, c] { readLoop(c); });
    });
  }
  void writeNext(const std::shared_ptr<Conn>& c) {
    c->ws.async_write(asio::buffer(c->out.front()), [this, c](beast::error_code ec, size_t) {
      if (ec) return c->out.clear();
      c->out.pop_front();
      if (!c->out.empty()) writeNext(c);
    });
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{ioc_.get_executor()};
  tcp::acceptor acceptor_{ioc_};
  int port_ = 0;
  std::vector<std::shared_ptr<Conn>> conns_;   // on the io thread; as accepted
  std::vector<std::shared_ptr<Conn>> byPeer_;  // on the io thread; by peer index
  std::thread thread_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::string expect_;
  std::vector<Peer> peers_;  // by upgrade, in order
  int refused_ = 0;
};

std::string frame(std::string_view m) {
  const auto n = static_cast<uint32_t>(m.size());
  std::string out{char(n & 0xff), char((n >> 8) & 0xff), char((n >> 16) & 0xff), char(n >> 24)};
  out += m;
  return out;
}

// A port with nothing listening on it.
int deadPort() {
  asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// The host program on pipes.
class HostProc {
 public:
  HostProc(const std::vector<std::string>& env, const std::string& origin) {
    platform::Command cmd(PELMAR_PROGRAM, {origin});
    cmd.env = env;
    cmd.in = cmd.out = cmd.err = platform::Stdio::kPipe;
    auto p = platform::RealLauncher().Start(cmd);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    if (p.ok()) proc_ = std::move(*p);
  }

  void Write(std::string_view bytes) {
    auto st = platform::WriteToChild(proc_->Stdin().get(), bytes);
    EXPECT_TRUE(st.ok()) << st.error().Message();
  }
  void Send(std::string_view m) { Write(frame(m)); }
  void CloseInput() { proc_->Stdin().reset(); }

  // The next message on standard output, or what went wrong.
  std::string Next(std::chrono::milliseconds limit = 15s) {
    std::string head;
    if (!readExactly(head, 4, limit)) return "<no frame>";
    const uint32_t n =
        uint8_t(head[0]) | uint8_t(head[1]) << 8 | uint8_t(head[2]) << 16 | uint32_t(uint8_t(head[3])) << 24;
    std::string body;
    if (!readExactly(body, n, limit)) return "<short frame>";
    return body;
  }
  // Whether standard error came to hold text within the limit.
  bool ErrHas(std::string_view text, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (err_.find(text) == std::string::npos) {
      if (!readSome(proc_->Stderr().get(), err_, end)) return false;
    }
    return true;
  }

  // Waits for the end: the exit code, the rest of standard error, and
  // whatever was left unread on standard output.
  struct End {
    int code = -1;
    std::string err, out;
  };
  End Finish() {
    End e;
    auto st = proc_->Wait(base::Context::WithTimeout(base::Context::Background(), 20s));
    if (!st.ok()) {
      ADD_FAILURE() << "the host did not end";
      (void)proc_->KillTree();
      return e;
    }
    e.code = st->code;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (readSome(proc_->Stderr().get(), err_, end)) {
    }
    while (readSome(proc_->Stdout().get(), e.out, end)) {
    }
    e.err = err_;
    return e;
  }

 private:
  // Appends what fd gives; false at its end or at the deadline.
  static bool readSome(int fd, std::string& to, std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[1 << 16];
    ssize_t k = ::read(fd, buf, sizeof buf);
    if (k <= 0) return false;
    to.append(buf, static_cast<size_t>(k));
    return true;
  }
  bool readExactly(std::string& to, size_t n, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (pending_.size() < n)
      if (!readSome(proc_->Stdout().get(), pending_, end)) return false;
    to = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }

  std::unique_ptr<platform::Process> proc_;
  std::string pending_;  // read from standard output, not yet taken
  std::string err_;
};

class NativeHost : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("edition/edition.json", R"({"extension_ids":[")" + kIDA + R"(",")" + kIDB + R"("]})");
    tmp_.Write("plain/edition.json", "{}");
    auto t = extbridge::WriteHostToken(tmp_.path() / "data");
    ASSERT_TRUE(t.ok());
    token_ = *t;
  }

  // The environment of a host whose data folder, home and edition are the
  // test's own.
  std::vector<std::string> env(const std::string& edition = "edition") {
    std::vector<std::string> out;
    for (const std::string& kv : base::Environ()) {
      if (base::HasPrefix(kv, "PELMAR_") || base::HasPrefix(kv, "VELMONT_") || base::HasPrefix(kv, "HOME=") ||
          base::HasPrefix(kv, "XDG_CONFIG_HOME="))
        continue;
      out.push_back(kv);
    }
    out.push_back("PELMAR_DIR=" + tmp_ / "data");
    out.push_back("PELMAR_EDITION=" + tmp_ / edition);
    out.push_back("PELMAR_SYSTEM_LANGUAGE=en");
    out.push_back("HOME=" + tmp_ / "home");
    out.push_back("XDG_CONFIG_HOME=" + tmp_ / "home/.config");
    return out;
  }
  // The running service's port, as the service records it.
  void portFile(int port) {
    ASSERT_TRUE(base::WriteFileAtomic(tmp_.path() / "data/port", std::to_string(port), 0600).ok());
  }
  std::string origin(const std::string& id) { return "chrome-extension://" + id + "/"; }
  // Waits for the host's socket number i and for the host to relay on it,
  // as the service's hello does: messages from the browser before that may
  // be dropped.
  void connected(FakeService& svc, HostProc& host, size_t i) {
    ASSERT_TRUE(svc.WaitPeers(i + 1));
    svc.Send(i, kHello);
    ASSERT_EQ(host.Next(), kHello);
  }

  testkit::TempDir tmp_{"pelmar-host"};
  std::string token_;
};

TEST_F(NativeHost, RelaysFramesUnchangedBothWays) {
  FakeService svc(token_);
  portFile(svc.Port());
  HostProc host(env(), origin(kIDA));
  ASSERT_TRUE(svc.WaitPeers(1));
  FakeService::Peer p = svc.PeerAt(0);
  EXPECT_EQ(p.target, "/_pelmar/api/browser/ext?ext=" + kIDA);
  EXPECT_EQ(p.pelmar, "1");
  EXPECT_EQ(p.token, token_);
  connected(svc, host, 0);

  const std::vector<std::string> up = {
      R"({"id":1,"ok":true,"result":{"id":"pelmar-x","sites":[],"lastActive":5}})",
      "{\"event\":\"cdp\",\"params\":{\"text\":\"\xe4\xbd\xa0\xe5\xa5\xbd \\u0000 \xf0\x9f\x98\x80\"}}",
      "{\"data\":\"" + std::string(3 * kMiB, 'u') + "\"}",
      "{}",
  };
  for (const std::string& m : up) host.Send(m);
  ASSERT_TRUE(svc.WaitGot(0, up.size()));
  EXPECT_EQ(svc.PeerAt(0).got, up);

  // Down to the browser, a message of exactly 1 MiB included.
  const std::vector<std::string> down = {
      R"({"id":2,"op":"focus","args":{"tab":7}})",
      "{\"x\":\"" + std::string(kMiB - 8, 'd') + "\"}",
      R"({"id":3,"op":"open","args":{"url":"https://example.com/","focused":false}})",
  };
  ASSERT_EQ(down[1].size(), kMiB);
  for (const std::string& m : down) svc.Send(0, m);
  for (const std::string& m : down) EXPECT_EQ(host.Next(), m);

  // The browser closes its input between two frames.
  host.CloseInput();
  ASSERT_TRUE(svc.WaitEnded(0));
  EXPECT_EQ(svc.PeerAt(0).closeCode, 1000);
  EXPECT_EQ(svc.PeerAt(0).closeReason, "chrome closed");
  HostProc::End e = host.Finish();
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.err, "");
  EXPECT_EQ(e.out, "") << "standard output carries frames only";
}

TEST_F(NativeHost, OnlyTheEditionsExtensionsAreServed) {
  FakeService svc(token_);
  portFile(svc.Port());
  // Without the trailing "/" too.
  {
    HostProc host(env(), "chrome-extension://" + kIDB);
    ASSERT_TRUE(svc.WaitPeers(1));
    EXPECT_EQ(svc.PeerAt(0).target, "/_pelmar/api/browser/ext?ext=" + kIDB);
    host.CloseInput();
    EXPECT_EQ(host.Finish().code, 0);
  }
  struct Case {
    std::string origin, edition;
  } cases[] = {
      {"chrome-extension://x/", "edition"},
      {"chrome-extension://" + kIDA + "//", "edition"},
      {"chrome-extension://" + kIDA + "x/", "edition"},
      {"chrome-extension:///", "edition"},
      {origin(kIDA), "plain"},  // an edition that names no extension serves none
  };
  for (const Case& c : cases) {
    HostProc host(env(c.edition), c.origin);
    HostProc::End e = host.Finish();
    EXPECT_EQ(e.code, 1) << c.origin;
    EXPECT_EQ(e.err, "unknown extension \"" + c.origin + "\"\n") << c.origin;
    EXPECT_EQ(e.out, "");
  }
  EXPECT_EQ(svc.Peers(), 1u);
}

TEST_F(NativeHost, FramesFromTheBrowserUpToTheirLimit) {
  FakeService svc(token_);
  portFile(svc.Port());
  // Exactly 64 MiB is relayed.
  {
    HostProc host(env(), origin(kIDA));
    connected(svc, host, 0);
    std::string big(64 * kMiB, 'b');
    big.front() = '"';
    big.back() = '"';
    host.Send(big);
    ASSERT_TRUE(svc.WaitGot(0, 1));
    EXPECT_TRUE(svc.PeerAt(0).got[0] == big);
    host.CloseInput();
    EXPECT_EQ(host.Finish().code, 0);
  }
  // A frame over the limit, or an input that ends inside a frame, ends the
  // host with the failure alone on standard error.
  struct Case {
    std::string bytes, err;
  } cases[] = {
      {std::string("\x01\x00\x00\x04", 4), "message from the extension is too large"},  // 64 MiB + 1
      {std::string("\x05\x00", 2), "standard input ended in the middle of a message"},
      {std::string("\x05\x00\x00\x00{}", 6), "standard input ended in the middle of a message"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    HostProc host(env(), origin(kIDA));
    ASSERT_TRUE(svc.WaitPeers(2 + i));
    host.Write(cases[i].bytes);
    host.CloseInput();
    HostProc::End e = host.Finish();
    EXPECT_EQ(e.code, 1) << i;
    EXPECT_EQ(e.err, cases[i].err + "\n") << i;
  }
}

TEST_F(NativeHost, AServiceMessageOver1MiBMakesItReconnect) {
  FakeService svc(token_);
  portFile(svc.Port());
  HostProc host(env(), origin(kIDA));
  ASSERT_TRUE(svc.WaitPeers(1));
  svc.Send(0, std::string(kMiB + 1, 'x'));
  ASSERT_TRUE(svc.WaitEnded(0));
  // The big message never reached the browser; the new socket relays.
  connected(svc, host, 1);
  host.Send("{\"id\":1,\"ok\":true}");
  ASSERT_TRUE(svc.WaitGot(1, 1));
  EXPECT_EQ(svc.PeerAt(1).got[0], "{\"id\":1,\"ok\":true}");
  host.CloseInput();
  EXPECT_EQ(host.Finish().code, 0);
}

TEST_F(NativeHost, WithoutAServiceItKeepsTryingAndFollowsThePortFile) {
  portFile(deadPort());
  HostProc host(env(), origin(kIDA));
  ASSERT_TRUE(host.ErrHas("每 2 秒重试"));
  // Dropped: nothing to send it to.
  host.Send(R"({"event":"activity","lastActive":1})");

  // The service starts on another port: the next dial finds it.
  FakeService first(token_);
  portFile(first.Port());
  connected(first, host, 0);
  host.Send(R"({"event":"activity","lastActive":2})");
  ASSERT_TRUE(first.WaitGot(0, 1));
  EXPECT_EQ(first.PeerAt(0).got, std::vector<std::string>{R"({"event":"activity","lastActive":2})"});

  // It restarts on yet another port.
  FakeService second(token_);
  portFile(second.Port());
  first.Stop();
  ASSERT_TRUE(second.WaitPeers(1));

  host.CloseInput();
  HostProc::End e = host.Finish();
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(e.out, "");
}

TEST_F(NativeHost, WithNoServiceAtAllItEndsWhenTheInputDoes) {
  portFile(deadPort());
  HostProc host(env(), origin(kIDA));
  ASSERT_TRUE(host.ErrHas("每 2 秒重试"));
  host.CloseInput();
  EXPECT_EQ(host.Finish().code, 0);
}

TEST_F(NativeHost, TheHostTokenIsReadBeforeEveryDial) {
  std::filesystem::remove(extbridge::HostTokenFile(tmp_.path() / "data"));
  FakeService svc("not-yet");
  portFile(svc.Port());
  HostProc host(env(), origin(kIDA));
  // Without a token file no token is sent, and the service refuses.
  ASSERT_TRUE(testkit::Eventually([&] { return svc.Refused() >= 1; }, 15s));
  // The service starts anew with a fresh token.
  auto t = extbridge::WriteHostToken(tmp_.path() / "data");
  ASSERT_TRUE(t.ok());
  svc.Expect(*t);
  ASSERT_TRUE(svc.WaitPeers(1));
  EXPECT_EQ(svc.PeerAt(0).token, *t);
  host.CloseInput();
  EXPECT_EQ(host.Finish().code, 0);
}

// The service registers the host at its start on this computer, when it is
// an installed program (here: a link to the built one outside the build
// folder); a server deployment registers nothing.
TEST_F(NativeHost, ALocalStartOfAnInstalledProgramRegistersIt) {
  namespace fs = std::filesystem;
  const fs::path exe = tmp_.path() / "opt/bin/pelmar";
  fs::create_directories(exe.parent_path());
  std::error_code ec;
  fs::create_hard_link(PELMAR_PROGRAM, exe, ec);
  if (ec) fs::copy_file(PELMAR_PROGRAM, exe, ec);  // another file system
  ASSERT_FALSE(ec) << ec.message();
  const fs::path data = tmp_.path() / "data";
  fs::remove_all(data / "browser-extension");
  const std::vector<fs::path> manifests = {
      data / "browser-extension/com.pelmar.browser.json",
      tmp_.path() / "home/.config/google-chrome/NativeMessagingHosts/com.pelmar.browser.json",
      tmp_.path() / "home/.config/chromium/NativeMessagingHosts/com.pelmar.browser.json",
      tmp_.path() / "home/.config/microsoft-edge/NativeMessagingHosts/com.pelmar.browser.json",
      tmp_.path() / "home/.config/BraveSoftware/Brave-Browser/NativeMessagingHosts/com.pelmar.browser.json",
  };
  auto start = [&](std::vector<std::string> extra) {
    std::vector<std::string> e = env();
    e.insert(e.end(), extra.begin(), extra.end());
    platform::Command cmd(exe.string(), {"--no-open"});
    cmd.env = e;
    cmd.out = cmd.err = platform::Stdio::kNull;
    auto p = platform::RealLauncher().Start(cmd);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return p.ok() ? std::move(*p) : nullptr;
  };

  {
    auto server = start({"PELMAR_MODE=server", "PELMAR_HOST=127.0.0.1", "PELMAR_PORT=0"});
    ASSERT_TRUE(server);
    // Its core is made once it has written its setup code; a single
    // computer's core starts the registration at that point.
    EXPECT_TRUE(testkit::Eventually([&] { return fs::exists(data / "setup-code"); }, 30s));
    (void)server->KillTree();
    for (const fs::path& m : manifests) EXPECT_FALSE(fs::exists(m)) << m;
  }

  auto local = start({"PELMAR_PORT=0"});
  ASSERT_TRUE(local);
  EXPECT_TRUE(testkit::Eventually(
      [&] { return std::all_of(manifests.begin(), manifests.end(), [](const fs::path& m) { return fs::exists(m); }); },
      30s));
  EXPECT_TRUE(extbridge::ReadHostToken(data).ok());
  (void)local->KillTree();
  // The text itself is checked byte for byte beside Register.
  const std::string want = extbridge::HostManifest(exe.string(), {kIDA, kIDB});
  for (const fs::path& m : manifests) {
    auto text = base::ReadFile(m);
    EXPECT_EQ(text.ok() ? *text : "", want) << m;
  }
}

}  // namespace
}  // namespace pelmar::cmd
