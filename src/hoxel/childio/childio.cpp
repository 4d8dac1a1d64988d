/*
 * Moves a child's output from a descriptor to its consumer, either line by line through a callback
 * or as raw bytes into a bounded buffer that keeps only the newest ones. Drain fills that buffer
 * on its own thread and then marks it finished, so a reader calls WaitFinished before String to
 * get the complete tail. The remaining functions shorten text without splitting a UTF-8 character.
 */
#include "hoxel/childio/childio.h"

#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/format.h"
#include "hoxel/jsonrpc/line.h"
#include "hoxel/jsonrpc/stream.h"

namespace hoxel::childio {

base::Status ReadLines(base::Fd fd, const std::function<void(std::string_view)>& onLine, size_t first, size_t max) {
  auto in = jsonrpc::FdInput(std::move(fd));
  return ReadLines(*in, onLine, first, max);
}

base::Status ReadLines(jsonrpc::Reader& in, const std::function<void(std::string_view)>& onLine, size_t first,
                       size_t max) {
  // The starting size is capped at max, so first may exceed it.
  jsonrpc::LineReader lines(in, first < max ? first : max, max);
  for (;;) {
    auto line = lines.Next();
    if (!line.ok()) {
      in.Close();
      return line.error();
    }
    if (!*line) break;
    onLine(**line);
  }
  in.Close();
  return base::Ok();
}

void RingBuf::Append(std::string_view data) {
  std::lock_guard lock(mu_);
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
    return;
  }
  buf_.append(data);
  // With max_ 8, 6 bytes held and 5 added, the oldest 3 go.
  if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
}

std::string RingBuf::String() const {
  std::lock_guard lock(mu_);
  return buf_;
}

void RingBuf::Finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

bool RingBuf::WaitFinished(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // The predicate covers a Finish that came before the wait, as well as spurious wakeups.
  return cv_.wait_for(lock, d, [&] { return finished_; });
}

// The thread shares ownership of the ring; the caller must join or detach it.
std::thread Drain(base::Fd fd, std::shared_ptr<RingBuf> ring) {
  return std::thread([fd = std::move(fd), ring = std::move(ring)]() mutable {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error ends the drain just as end of input does.
      if (n <= 0) break;
      ring->Append(std::string_view(buf, static_cast<size_t>(n)));
    }
    fd.reset();
    ring->Finish();
  });
}

namespace {
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Backs up to a character's first byte: "aé" (3 bytes) cut at 2 gives "a".
std::string_view truncUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && continuation(s[n])) --n;
  return s.substr(0, n);
}

// Moves forward instead, so the result may be shorter than n, never longer.
std::string_view tailStr(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t at = s.size() - n;
  while (at < s.size() && continuation(s[at])) ++at;
  return s.substr(at);
}

std::string CutHead(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(truncUTF8(s, n)) + "…";
}

std::string headTail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return headTail(truncUTF8(s, n / 2), tailStr(s, n / 2), s.size(), n);
}

// Takes the two ends separately, so the middle need not be kept; total must be at least the bytes
// shown, or the subtraction wraps.
std::string headTail(std::string_view head, std::string_view tail, size_t total, size_t n) {
  std::string_view first = truncUTF8(head, n / 2), last = tailStr(tail, n / 2);
  size_t omitted = total - first.size() - last.size();
  return std::string(first) + base::Format("\n\n… [%d characters omitted] …\n\n", static_cast<int64_t>(omitted)) +
         std::string(last);
}

}  // namespace hoxel::childio
