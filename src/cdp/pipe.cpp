// The browser's DevTools pipe: one reader and one writer thread, each
// waiting in poll on its descriptor and on a wake-up pipe, so that Close
// ends both whatever the browser does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include "cdp/cdp.h"

namespace pelmar::cdp {

namespace {

class pipeTransport : public Transport {
 public:
  pipeTransport(base::Fd commands, base::Fd answers) : out_(std::move(commands)), in_(std::move(answers)) {
    auto p = base::NewPipe();
    if (p.ok()) {
      wakeRead_ = std::move(p->read);
      wakeWrite_ = std::move(p->write);
    }
    ::fcntl(out_.get(), F_SETFL, ::fcntl(out_.get(), F_GETFL) | O_NONBLOCK);
  }
  ~pipeTransport() override { Close(); }

  void Start(std::function<void(std::string)> onMessage, std::function<void(base::Error)> onClose) override {
    onMessage_ = std::move(onMessage);
    onClose_ = std::move(onClose);
    reader_ = std::thread([this] { read(); });
    writer_ = std::thread([this] { write(); });
  }

  base::Status Send(std::string msg) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return base::Error(base::Kind::kNotConnected, "the DevTools pipe is closed");
    msg += '\0';
    queue_.push_back(std::move(msg));
    cv_.notify_one();
    return {};
  }

  void Close() override {
    std::lock_guard<std::mutex> closing(closeMu_);  // one caller joins the threads
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (wakeWrite_.ok()) (void)!::write(wakeWrite_.get(), "x", 1);
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
    finish(base::Error(base::Kind::kNotConnected, "closed"));
  }

 private:
  void finish(base::Error why) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    if (!told_.exchange(true) && onClose_) onClose_(std::move(why));
  }

  // Waits until fd is ready for events or the transport is closed; false
  // on closing.
  bool ready(int fd, short events) {
    for (;;) {
      pollfd p[2] = {{fd, events, 0}, {wakeRead_.get(), POLLIN, 0}};
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (p[1].revents) return false;
      if (p[0].revents) return true;
    }
  }

  void read() {
    std::string buf;
    char chunk[1 << 16];
    base::Error why(base::Kind::kNotConnected, "the browser closed its DevTools pipe");
    for (;;) {
      if (!ready(in_.get(), POLLIN)) break;
      ssize_t n = ::read(in_.get(), chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        why = base::FromErrno(errno, "read the DevTools pipe");
        break;
      }
      if (n == 0) break;
      size_t from = buf.size();
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = buf.find('\0', from)) != std::string::npos; from = start = end + 1)
        onMessage_(buf.substr(start, end - start));
      buf.erase(0, start);
    }
    finish(std::move(why));
    if (wakeWrite_.ok()) (void)!::write(wakeWrite_.get(), "x", 1);  // the writer ends too
  }

  void write() {
    // A browser that went away makes writes fail with EPIPE; the signal
    // stays blocked (and pending) on this thread alone, and goes with it.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
    for (;;) {
      std::string msg;
      {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty() || closed_; });
        if (closed_) return;
        msg = std::move(queue_.front());
        queue_.pop_front();
      }
      for (std::string_view left = msg; !left.empty();) {
        ssize_t n = ::write(out_.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
          if (!ready(out_.get(), POLLOUT)) return;
          continue;
        }
        if (n <= 0) {
          finish(base::FromErrno(errno, "write the DevTools pipe"));
          return;
        }
        left.remove_prefix(static_cast<size_t>(n));
      }
    }
  }

  base::Fd out_, in_, wakeRead_, wakeWrite_;
  std::function<void(std::string)> onMessage_;
  std::function<void(base::Error)> onClose_;
  std::thread reader_, writer_;
  std::mutex closeMu_;
  std::atomic<bool> told_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // guarded by mu_
  bool closed_ = false;            // guarded by mu_
};

}  // namespace

std::unique_ptr<Transport> NewPipeTransport(base::Fd commands, base::Fd answers) {
  return std::make_unique<pipeTransport>(std::move(commands), std::move(answers));
}

}  // namespace pelmar::cdp
