// Listener, port search, port file and the probe, over real sockets on
// 127.0.0.1.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/internal.h"
#include "base/file.h"
#include "base/format.h"
#include "base/scope.h"
#include "config/config.h"
#include "http/http.h"
#include "httpc/client.h"
#include "testkit/capture.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "version/version.h"

namespace pelmar::app {
namespace {

namespace fs = std::filesystem;

using testkit::TempDir;
using Capture = testkit::OutputCapture;

// A socket of "another program" listening on 127.0.0.1:port (0: any); it
// accepts nothing and never answers.
class Holder {
 public:
  // Binds to loopback only. With port 0 the system picks a free port, which is read back
  // afterwards. When the bind or listen fails, the holder keeps fd_ at -1 and port_ at 0 and
  // raises no test failure; callers learn of it through ok().
  explicit Holder(int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // After a bind to port 0 the number is known only to the socket, so it is asked for here.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Holder() { Close(); }
  // Leaves port_ as it was, so a test can close the holder and still use port() as the number of a
  // port that was free a moment ago. Calling it twice is harmless because fd_ is -1 after the
  // first time.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Serves a handler on 127.0.0.1 until destroyed.
class Peer {
 public:
  // The port is read before the listener moves into the thread, since Serve takes it over. The
  // listener is already open when the constructor returns, so a test can connect at once.
  explicit Peer(http::Handler h) : srv_(std::move(h)) {
    auto ln = http::Listen("127.0.0.1", 0);
    EXPECT_TRUE(ln.ok());
    port_ = (*ln)->Port();
    th_ = std::thread([this, l = std::move(*ln)]() mutable { (void)srv_.Serve(std::move(l)); });
  }
  // Shutdown makes Serve return, and only then can the join finish. Destroying a thread that is
  // still joinable would end the process.
  ~Peer() {
    srv_.Shutdown(std::chrono::milliseconds(1000));
    th_.join();
  }
  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  http::Server srv_;
  int port_ = 0;
  std::thread th_;
};

// Answers each connection with fixed bytes, then closes it.
class RawPeer {
 public:
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    th_ = std::thread([this] {
      while (true) {
        int c = ::accept(hold_.fd(), nullptr, nullptr);
        // A negative result means the listening socket was shut down. A connection accepted after
        // stop_ was set is closed without the reply.
        if (c < 0 || stop_) {
          if (c >= 0) ::close(c);
          return;
        }
        // One read of up to 1024 bytes takes in the request without parsing it. With an empty
        // reply nothing is written, so the other side sees only the close.
        char buf[1024];
        (void)!::read(c, buf, sizeof buf);
        (void)!::write(c, reply_.data(), reply_.size());
        ::close(c);
      }
    });
  }
  // stop_ is set first so that the thread sees it however accept returns. The shutdown wakes a
  // blocked accept, while the descriptor stays open until hold_ is destroyed after the join, so
  // the thread never uses a closed one.
  ~RawPeer() {
    stop_ = true;
    ::shutdown(hold_.fd(), SHUT_RDWR);
    th_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(hold_.port()); }

 private:
  Holder hold_;
  std::string reply_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// PortFixed keeps its default here, so listenFrom may search and record; the fixed-port test sets
// it itself.
config::Config configFor(const TempDir& dir, int port) {
  config::Config cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  cfg.Dir = dir.path();
  return cfg;
}

std::string portFile(const TempDir& dir) {
  auto text = base::ReadFile(dir.str("port"));
  return text.ok() ? *text : "<none>";
}

// Keeps only the permission bits. A file that cannot be examined gives 0, which fails a comparison
// with 0600.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(Running, TellsAPelmarServiceFromOtherAnswers) {
  // The peer gives its marker only to a request with the expected path and an X-Velmont header of
  // "1"; others get a bare 400. The two true cases therefore check what Running sends as well as
  // how it reads the answer. An empty name leaves the marker out.
  auto headerPeer = [](std::string name, std::string value) {
    return std::make_unique<Peer>([name, value](http::ResponseWriter& w, http::Request& r) {
      if (r.path != "/_velmont/api/status" || r.header.Get("X-Velmont") != "1") {
        w.WriteHeader(400);
        return;
      }
      if (!name.empty()) w.header().Set(name, value);
      w.WriteHeader(403);  // any status counts
      w.Write("{}");
    });
  };
  auto velmont = headerPeer("X-Velmont", "1");
  auto pelmar = headerPeer("X-Pelmar", "1");
  auto plain = headerPeer("", "");
  auto empty = headerPeer("X-Pelmar", "");
  RawPeer garbage("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  RawPeer marksOnly("X-Pelmar: 1\r\n\r\n");
  RawPeer closes("");
  Holder silent;  // accepts into its backlog, never answers
  Holder gone;
  std::string goneAddr = "127.0.0.1:" + std::to_string(gone.port());
  gone.Close();

  struct Case {
    const char* name;
    std::string addr;
    bool want;
  } cases[] = {
      {"X-Velmont", velmont->addr(), true},
      {"X-Pelmar", pelmar->addr(), true},
      {"no marker header", plain->addr(), false},
      {"empty marker header", empty->addr(), false},
      {"not HTTP", garbage.addr(), false},
      {"header without status line", marksOnly.addr(), false},
      {"closes at once", closes.addr(), false},
      {"never answers", "127.0.0.1:" + std::to_string(silent.port()), false},
      {"nothing listening", goneAddr, false},
      {"no port", "127.0.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Running(c.addr), c.want) << c.name;
}

TEST(Listen, FreePortIsUsedAndRecorded) {
  TempDir dir;
  Holder probe;  // find a free port, then give it back
  int port = probe.port();
  probe.Close();
  config::Config cfg = configFor(dir, port);
  Capture err(2);
  auto ln = listenFrom(cfg, port);
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  EXPECT_EQ((*ln)->Port(), port);
  EXPECT_EQ(cfg.Port, port);
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(portFile(dir), std::to_string(port));
  EXPECT_EQ(modeOf(dir.str("port")), 0600u);
}

TEST(Listen, PortHeldByAnotherProgramMovesToTheNextFree) {
  TempDir dir;
  Holder other;
  ASSERT_TRUE(other.ok());
  // An earlier port file with loose permissions is replaced by a private one.
  ASSERT_TRUE(base::WriteFileAtomic(dir.str("port"), "1", 0644).ok());
  config::Config cfg = configFor(dir, other.port());
  Capture err(2);
  auto ln = listenFrom(cfg, other.port());
  std::string notice = err.Text();
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  int got = (*ln)->Port();
  EXPECT_GT(got, other.port());
  // The search covers 100 ports counting the first: with 40000 held, the result must lie in 40001
  // to 40099.
  EXPECT_LE(got, other.port() + 99);
  EXPECT_EQ(cfg.Port, got);
  EXPECT_EQ(notice, base::Format("  ! 端口 %d 被别的程序占用，改用 %d\n", other.port(), got));
  EXPECT_EQ(portFile(dir), std::to_string(got));
  EXPECT_EQ(modeOf(dir.str("port")), 0600u);
}

TEST(Listen, WholeRangeHeldFallsBackToAnyFreePort) {
  // Hold a run of 100 ports from some free port on (tries a few places).
  std::vector<std::unique_ptr<Holder>> held;
  int base = 0;
  // Each attempt starts over from a new free port. A port in the run that is already taken ends
  // the attempt early, and the next one releases the partial run before trying elsewhere.
  for (int attempt = 0; attempt < 20 && held.size() < 100; ++attempt) {
    held.clear();
    Holder first;
    base = first.port();
    first.Close();
    // The last start that fits is 65436, whose run ends at 65535.
    if (base + 99 > 65535) continue;
    for (int p = base; p < base + 100; ++p) {
      auto h = std::make_unique<Holder>(p);
      if (!h->ok()) break;
      held.push_back(std::move(h));
    }
  }
  if (held.size() < 100) GTEST_SKIP() << "no run of 100 free ports on this computer";

  TempDir dir;
  // The configured port differs from the start of the search, to show which one the notice names:
  // with base 40000 it says 40005, not 40000.
  config::Config cfg = configFor(dir, base + 5);
  Capture err(2);
  auto ln = listenFrom(cfg, base);
  std::string notice = err.Text();
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  int got = (*ln)->Port();
  EXPECT_TRUE(got < base || got > base + 99) << got;
  EXPECT_EQ(cfg.Port, got);
  EXPECT_EQ(notice, base::Format("  ! 端口 %d 被别的程序占用，改用 %d\n", base + 5, got));
  EXPECT_EQ(portFile(dir), std::to_string(got));
}

// Unlike a silent holder, this peer carries the marker headers, so the search must stop with an
// error instead of moving on. The configured port stays, no notice is printed and no port file
// appears.
TEST(Listen, PelmarAlreadyAnsweringIsAnError) {
  TempDir dir;
  Peer pelmar([](http::ResponseWriter& w, http::Request&) {
    w.header().Set("X-Velmont", "1");
    w.header().Set("X-Pelmar", "1");
    w.Write("{}");
  });
  config::Config cfg = configFor(dir, pelmar.port());
  Capture err(2);
  auto ln = listenFrom(cfg, pelmar.port());
  ASSERT_FALSE(ln.ok());
  // In the language of the moment (Chinese until a configuration is loaded).
  std::string msg = ln.error().Message();
  EXPECT_TRUE(msg == "已有 Pelmar 在 " + pelmar.addr() + " 运行" ||
              msg == "Pelmar is already running at " + pelmar.addr())
      << msg;
  EXPECT_EQ(cfg.Port, pelmar.port());
  EXPECT_EQ(err.Text(), "");
  EXPECT_EQ(portFile(dir), "<none>");
}

TEST(Listen, FixedPortIsNeitherSearchedNorRecorded) {
  TempDir dir;
  Holder other;
  config::Config cfg = configFor(dir, other.port());
  cfg.PortFixed = true;
  auto taken = listenFrom(cfg, other.port());
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(base::Is(taken.error(), base::Kind::kExist)) << taken.error().Message();
  EXPECT_EQ(portFile(dir), "<none>");

  // The same port works once it is released, and even this success records nothing.
  other.Close();
  auto free = listenFrom(cfg, other.port());
  ASSERT_TRUE(free.ok()) << free.error().Message();
  EXPECT_EQ(portFile(dir), "<none>");
}

TEST(Listen, PortZeroTakesTheChosenPort) {
  TempDir dir;
  config::Config cfg = configFor(dir, 0);
  // Only agreement between the listener, the configuration and the port file is checked, not 7799
  // itself, which may be held on the computer running the test.
  auto ln = listenFrom(cfg, 7799);
  ASSERT_TRUE(ln.ok());
  EXPECT_NE(cfg.Port, 0);
  EXPECT_EQ(cfg.Port, (*ln)->Port());
  EXPECT_EQ(portFile(dir), std::to_string(cfg.Port));
}

// Sets environment variables for the scope (nullptr unsets), restoring them after.
class ScopedEnv : public testkit::ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    // The null test must come first, because a std::string cannot be built from a null pointer. An
    // empty string would set the variable to empty, not unset it.
    for (const auto& [name, value] : vars) Set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
};

TEST(Start, ServesUntilShutdown) {
  TempDir dir;
  Holder probe;
  std::string port = std::to_string(probe.port());
  probe.Close();
  // The variables set to nullptr keep the mode, host and database settings of the surrounding
  // environment from changing what Start does.
  ScopedEnv env({{"PELMAR_DIR", dir.path().c_str()},
                 {"PELMAR_PORT", port.c_str()},
                 {"PELMAR_MODE", nullptr},
                 {"VELMONT_MODE", nullptr},
                 {"PELMAR_HOST", nullptr},
                 {"VELMONT_HOST", nullptr},
                 {"DATABASE_URL", nullptr},
                 {"PELMAR_DATABASE_URL", nullptr}});
  Capture out(1);
  auto inst = Start("");
  std::string banner = out.Text();
  ASSERT_TRUE(inst.ok()) << inst.error().Message();
  std::string url = "http://127.0.0.1:" + port + "/";
  EXPECT_EQ((*inst)->URL(), url);
  EXPECT_EQ(banner, "  ✓ Pelmar " + version::Version() + "\n    运营后台  " + url +
                        "\n    还没有运营后台：打开上面的地址，按提示登录和初始化\n");

  // Begins as an error, so an ok after the join can only have come from Serve.
  base::Status served = base::Invalid("not returned");
  std::thread th([&] { served = (*inst)->Serve(); });
  // Needs no wait for the serving thread: Start has already opened the listener, so an early
  // connection queues until Serve accepts it.
  EXPECT_TRUE(Running("127.0.0.1:" + port));
  (*inst)->Shutdown();
  // The join comes before served is read, since the other thread writes it.
  th.join();
  EXPECT_TRUE(served.ok()) << served.error().Message();
  EXPECT_FALSE(Running("127.0.0.1:" + port));
  // The environment fixed the port: nothing is recorded.
  EXPECT_EQ(portFile(dir), "<none>");
}

TEST(Start, AFreshServerDeploymentPrintsItsSetupCode) {
  TempDir dir;
  Holder probe;
  std::string port = std::to_string(probe.port());
  probe.Close();
  ScopedEnv env({{"PELMAR_DIR", dir.path().c_str()},
                 {"PELMAR_PORT", port.c_str()},
                 {"PELMAR_MODE", "server"},
                 {"PELMAR_HOST", "127.0.0.1"},
                 {"DATABASE_URL", nullptr},
                 {"PELMAR_DATABASE_URL", nullptr}});
  Capture out(1);
  auto inst = Start("");
  std::string banner = out.Text();
  ASSERT_TRUE(inst.ok()) << inst.error().Message();
  std::smatch m;
  // The match refers to positions inside banner, so banner must stay unchanged while m is used.
  ASSERT_TRUE(std::regex_search(banner, m, std::regex("初始化码  ([0-9a-f]{16})"))) << banner;
  std::ifstream kept(dir.path() / "setup-code");
  std::string code;
  // Reads up to the first whitespace, so a line end in the file does not matter to the comparison.
  kept >> code;
  EXPECT_EQ(code, m[1].str());
  base::Status served = base::Invalid("not returned");
  std::thread th([&] { served = (*inst)->Serve(); });
  // A failed assertion below still stops the service and joins its thread.
  auto stop = base::Defer([&] {
    // On the normal path the thread is already joined at the end of the test, and the second
    // Shutdown is skipped.
    if (!th.joinable()) return;
    (*inst)->Shutdown();
    th.join();
  });
  httpc::Request req;
  req.url = "http://127.0.0.1:" + port + "/_velmont/api/auth/me";
  req.header.Set("X-Pelmar", "1");
  auto me = httpc::Client().Do(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30)), req);
  ASSERT_TRUE(me.ok()) << me.error().Message();
  EXPECT_EQ(me->body, "{\"server\":true,\"setup_required\":true,\"setup_code_required\":true}\n");
  (*inst)->Shutdown();
  th.join();
  EXPECT_TRUE(served.ok()) << served.error().Message();
}

}  // namespace
}  // namespace pelmar::app
