/*
 * Keeps one running instance per folder and passes the links of later starts to it. A start tries
 * the lock file first: the winner binds a Unix socket beside it, and a loser connects to that
 * socket, sends its links one per line and waits for an acknowledging byte. The winner then serves
 * connections one at a time on a thread of its own, calling the handler there for each message.
 * The destructor wakes that thread through a pipe and joins it.
 */
#include "webview/gtk/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/io.h"
#include "base/log.h"

namespace pelmar::webview::gtk {

namespace {

using namespace std::chrono_literals;

// Checked before each read of up to 4096 bytes, so a message can pass it a little: 65535 bytes
// held plus 4096 gives 69631.
constexpr size_t kMessageLimit = 64 << 10;
// Applies to each wait for more bytes and starts anew after each read.
constexpr int kReadLimitMs = 2000;
constexpr auto kConnectLimit = 5s;

// The socket's address. A path too long for sun_path is reached through the
// folder's descriptor (/proc/self/fd/<n>/instance.sock); dir keeps it open.
base::Result<sockaddr_un> addressOf(const std::string& path, base::Fd& dir) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = path;
  // A path of exactly the array's size is too long as well, since the zeroed structure must keep a
  // final NUL.
  if (p.size() >= sizeof a.sun_path) {
    PELMAR_ASSIGN(dir,
                  base::Open(std::filesystem::path(path).parent_path().string(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // With descriptor 7 the address becomes "/proc/self/fd/7/instance.sock", whose length does not
    // depend on the folder's. It works only while dir stays open, so callers keep dir until they
    // have connected or bound.
    p = base::Format("/proc/self/fd/%d/%s", dir.get(), std::filesystem::path(path).filename().string());
    if (p.size() >= sizeof a.sun_path) return base::Invalid("socket path too long: " + path);
  }
  std::memcpy(a.sun_path, p.data(), p.size());
  return a;
}

base::Status handOver(const std::string& path, const std::vector<std::string>& links) {
  base::Fd dir;
  PELMAR_ASSIGN(sockaddr_un a, addressOf(path, dir));
  // The newline is the separator, so a link must not contain one.
  std::string msg = base::Join(links, "\n");
  // The holder may still be starting: it takes the lock before it listens.
  const auto until = std::chrono::steady_clock::now() + kConnectLimit;
  for (;;) {
    base::Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s.ok()) return base::FromErrno(errno, "socket");
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // Shutting down the sending side afterwards marks the end of the message; without it the
      // holder would wait out its read limit before answering.
      PELMAR_TRY(base::WriteAll(s.get(), msg, "send to the running instance"));
      ::shutdown(s.get(), SHUT_WR);
      char ack;
      (void)::read(s.get(), &ack, 1);  // waits until the holder has read the message
      return base::Ok();
    }
    int e = errno;
    if (std::chrono::steady_clock::now() > until) return base::FromErrno(e, "connect " + path);
    std::this_thread::sleep_for(100ms);  // not a timing wait: the holder's listener is not up yet
  }
}

}  // namespace

base::Result<std::unique_ptr<Instance>> Instance::Claim(const std::string& folder,
                                                        const std::vector<std::string>& links) {
  const std::string lockPath = (std::filesystem::path(folder) / "instance.lock").string();
  const std::string sockPath = (std::filesystem::path(folder) / "instance.sock").string();
  auto lock = platform::FileLock::TryLock(lockPath);
  if (!lock.ok()) {
    // kExist means that another process holds the lock; other errors end the claim. After a
    // hand-over the result is a null pointer without an error, which tells the caller to exit.
    if (!base::Is(lock.error(), base::Kind::kExist)) return lock.error();
    PELMAR_TRY(handOver(sockPath, links));
    return std::unique_ptr<Instance>();
  }
  std::unique_ptr<Instance> in(new Instance());
  in->lock_ = std::move(*lock);
  // Set only once the lock is held, so that a later failure here removes the socket file through
  // the destructor, while a start that lost the lock never touches it.
  in->socketPath_ = sockPath;
  // Whatever socket file is left belongs to a process that ended.
  ::unlink(sockPath.c_str());
  base::Fd dir;
  PELMAR_ASSIGN(sockaddr_un a, addressOf(sockPath, dir));
  in->listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!in->listen_.ok()) return base::FromErrno(errno, "socket");
  if (::bind(in->listen_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return base::FromErrno(errno, "bind " + sockPath);
  ::chmod(sockPath.c_str(), 0600);
  if (::listen(in->listen_.get(), 16) != 0) return base::FromErrno(errno, "listen " + sockPath);
  PELMAR_ASSIGN(in->wake_, base::NewPipe());
  return in;
}

Instance::~Instance() {
  if (thread_.joinable()) {
    (void)base::WriteAllErrno(wake_.write.get(), "x", 1);  // the loop ends either way once the pipe closes
    wake_.write.reset();
    thread_.join();
  }
  // Members are destroyed after this body, so lock_ is still held here and the file removed cannot
  // be a successor's.
  if (!socketPath_.empty()) ::unlink(socketPath_.c_str());
}

void Instance::Serve(Handler handler) {
  // To be called at most once, as assigning over a running thread ends the program. The handler
  // must not destroy this object, since the thread would then join itself.
  thread_ = std::thread([this, handler] { loop(handler); });
}

void Instance::loop(Handler handler) {
  for (;;) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_.read.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the listener, so a pending connection does not delay the shutdown. Closing the
    // pipe's write end sets revents as well.
    if (fds[1].revents) return;
    base::Fd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c.ok()) continue;
    // Only this user's own starts count (the folder is private too).
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) continue;
    std::string msg;
    char buf[4096];
    while (msg.size() < kMessageLimit) {
      pollfd p{c.get(), POLLIN, 0};
      if (::poll(&p, 1, kReadLimitMs) <= 0) break;
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n <= 0) break;
      msg.append(buf, static_cast<size_t>(n));
    }
    (void)base::WriteAllErrno(c.get(), "k", 1);  // the sender may have gone
    std::vector<std::string> links;
    // Empty lines are dropped: "a\n\nb" gives two links. A start without links sends nothing, and
    // the handler still runs with an empty list.
    for (std::string& l : base::Split(msg, "\n"))
      if (!l.empty()) links.push_back(std::move(l));
    handler(std::move(links));
  }
}

}  // namespace pelmar::webview::gtk
