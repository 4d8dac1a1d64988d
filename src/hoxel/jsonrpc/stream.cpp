/*
 * Carries bytes between two ends, either through memory or through file descriptors. An in-memory
 * pair is two Channels crossed between the ends, each shared by one end's reader and the other
 * end's writer, with one mutex and condition variable for both waiting sides. Descriptor reads
 * wait in poll on the data and on an eventfd, which Close writes to so that the wait ends.
 * Descriptor writes and the writer's Close take turns under a mutex. Destroying a pipe end or a
 * descriptor writer closes it.
 */
#include "hoxel/jsonrpc/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>

namespace hoxel::jsonrpc {
namespace {

// One direction of a pipe pair: a bounded byte queue.
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Blocks until there are bytes or a side closes, then returns what is there, up to n, without
  // waiting to fill buf. After CloseWriter the remaining bytes are still handed out first; after
  // CloseReader the result is 0 at once.
  base::Result<size_t> Read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return size() > 0 || writerClosed_ || readerClosed_; });
    if (readerClosed_ || size() == 0) return size_t{0};
    size_t k = std::min(n, size());
    std::copy_n(data_.data() + off_, k, buf);
    off_ += k;
    if (off_ == data_.size()) {
      data_.clear();
      off_ = 0;
    }
    cv_.notify_all();
    return k;
  }

  base::Status Write(std::string_view s) {
    std::unique_lock lock(mu_);
    // Sends in pieces as room appears: with capacity 4, 10 bytes go as 4, 4 and 2 if the reader
    // empties the queue each time. An error can therefore come after part of s was already queued.
    while (!s.empty()) {
      cv_.wait(lock, [&] { return size() < capacity_ || readerClosed_ || writerClosed_; });
      if (readerClosed_) return base::IOError("write: closed pipe");
      if (writerClosed_) return base::IOError("write: pipe closed by this side");
      if (off_ > 0) {  // move the unread bytes to the front before growing
        data_.erase(0, off_);
        off_ = 0;
      }
      size_t k = std::min(s.size(), capacity_ - size());
      data_.append(s.substr(0, k));
      s.remove_prefix(k);
      cv_.notify_all();
    }
    return {};
  }

  void CloseReader() {
    std::lock_guard lock(mu_);
    readerClosed_ = true;
    data_.clear();
    off_ = 0;
    cv_.notify_all();
  }
  void CloseWriter() {
    std::lock_guard lock(mu_);
    writerClosed_ = true;
    cv_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  size_t size() const { return data_.size() - off_; }

  std::string data_;  // unread bytes start at off_
  size_t off_ = 0;
  bool readerClosed_ = false;
  bool writerClosed_ = false;
};

class PipeReader : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ~PipeReader() override { ch_->CloseReader(); }
  base::Result<size_t> Read(char* buf, size_t n) override { return ch_->Read(buf, n); }
  void Close() override { ch_->CloseReader(); }

 private:
  std::shared_ptr<Channel> ch_;
};

class PipeWriter : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  ~PipeWriter() override { ch_->CloseWriter(); }
  base::Status Write(std::string_view s) override { return ch_->Write(s); }
  void Close() override { ch_->CloseWriter(); }

 private:
  std::shared_ptr<Channel> ch_;
};

class FdReaderImpl : public Reader {
 public:
  explicit FdReaderImpl(base::Fd fd) : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      if (closed_.load()) return size_t{0};
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // There is no timeout, so a Close from another thread ends this wait through wake_. Nothing
      // reads the eventfd afterwards, so it stays readable for good.
      int r = ::poll(fds, wake_ ? 2 : 1, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return base::FromErrno(errno, "poll");
      }
      // Checked again because the wake-up may have come from Close; with no input pending, the
      // read below could block.
      if (closed_.load()) return size_t{0};
      ssize_t k = ::read(fd_.get(), buf, n);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::FromErrno(errno, "read");
    }
  }

  void Close() override {
    closed_.store(true);
    uint64_t one = 1;
    if (wake_ && ::write(wake_.get(), &one, sizeof one) < 0) {
      // The counter cannot overflow from one write per Close; nothing to do.
    }
  }

 private:
  const base::Fd fd_;
  const base::Fd wake_;
  std::atomic<bool> closed_{false};
};

class FdWriterImpl : public Writer {
 public:
  explicit FdWriterImpl(base::Fd fd) : fd_(std::move(fd)) {}
  ~FdWriterImpl() override { Close(); }

  base::Status Write(std::string_view s) override {
    std::lock_guard lock(mu_);
    if (closed_) return base::IOError("write: stream closed");
    while (!s.empty()) {
      ssize_t k =
          isSocket_ ? ::send(fd_.get(), s.data(), s.size(), MSG_NOSIGNAL) : ::write(fd_.get(), s.data(), s.size());
      if (k < 0) {
        // The kind of descriptor is learned by trying: the first send on a pipe or file fails with
        // ENOTSOCK, and from then on plain write is used. On sockets MSG_NOSIGNAL gives an EPIPE
        // error in place of a SIGPIPE signal.
        if (errno == ENOTSOCK && isSocket_) {
          isSocket_ = false;
          continue;
        }
        if (errno == EINTR) continue;
        return base::FromErrno(errno, "write");
      }
      s.remove_prefix(static_cast<size_t>(k));
    }
    return {};
  }

  void Close() override {
    std::lock_guard lock(mu_);
    // The destructor calls Close again after an explicit one; the second call must not touch the
    // released descriptor.
    if (closed_) return;
    closed_ = true;
    ::shutdown(fd_.get(), SHUT_WR);  // fails with ENOTSOCK on pipes and files: nothing to shut there
    fd_.reset();
  }

 private:
  std::mutex mu_;  // guards fd_, closed_ and isSocket_
  base::Fd fd_;
  bool closed_ = false;
  bool isSocket_ = true;
};

}  // namespace

std::pair<Stream, Stream> PipePair(size_t capacity) {
  auto ab = std::make_shared<Channel>(capacity);
  auto ba = std::make_shared<Channel>(capacity);
  // Each end reads the channel that the other end writes: a writes ab, which b reads, and b writes
  // ba, which a reads.
  Stream a{std::make_shared<PipeReader>(ba), std::make_shared<PipeWriter>(ab)};
  Stream b{std::make_shared<PipeReader>(ab), std::make_shared<PipeWriter>(ba)};
  return {std::move(a), std::move(b)};
}

std::shared_ptr<Reader> FdInput(base::Fd fd) { return std::make_shared<FdReaderImpl>(std::move(fd)); }
std::shared_ptr<Writer> FdOutput(base::Fd fd) { return std::make_shared<FdWriterImpl>(std::move(fd)); }

Stream StdioStream() {
  return Stream{FdInput(base::Fd(::fcntl(0, F_DUPFD_CLOEXEC, 0))), FdOutput(base::Fd(::fcntl(1, F_DUPFD_CLOEXEC, 0)))};
}

}  // namespace hoxel::jsonrpc
