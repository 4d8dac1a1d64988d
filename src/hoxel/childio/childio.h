// Reading what an agent program's child process writes: its standard output
// as lines of up to 256 MiB, the tail of its standard error, and the cuts
// that shorten a long output for a model or a card.
//
// Both command-line adapters read their child's standard output with
// ReadLines on a task of their own and keep its standard error in a RingBuf
// filled by Drain, so the child never blocks on a full pipe. ReadLines is used
// by one thread; a RingBuf may be appended to and read from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "hoxel/jsonrpc/stream.h"

namespace hoxel::childio {

namespace base = pelmar::base;

// The line buffer starts at kFirstLine bytes and grows on demand to kMaxLine.
inline constexpr size_t kFirstLine = size_t{1} << 20;
inline constexpr size_t kMaxLine = size_t{256} << 20;

// Reads fd line by line until its end and calls onLine for every line,
// without its line feed (and a carriage return just before it); a last line
// without a line feed counts too. The view is valid only during the call: the
// buffer is reused for the next line. Returns ok at the end of input, or the
// error that ended the reading (kTooLarge for a line longer than max, a read
// error). Closes fd when it returns.
base::Status ReadLines(base::Fd fd, const std::function<void(std::string_view line)>& onLine, size_t first = kFirstLine,
                       size_t max = kMaxLine);
// The same over a reader (jsonrpc::FdInput), which another thread may Close
// to end the reading early. Closes in when it returns.
base::Status ReadLines(jsonrpc::Reader& in, const std::function<void(std::string_view line)>& onLine,
                       size_t first = kFirstLine, size_t max = kMaxLine);

// The last max bytes appended.
class RingBuf {
 public:
  explicit RingBuf(size_t max) : max_(max) {}
  RingBuf(const RingBuf&) = delete;
  RingBuf& operator=(const RingBuf&) = delete;

  void Append(std::string_view data);
  std::string String() const;
  // Marks the writer's end (Drain calls it at the end of its stream).
  void Finish();
  // Waits up to d for Finish; true when it came.
  bool WaitFinished(std::chrono::milliseconds d) const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string buf_;        // guarded by mu_
  bool finished_ = false;  // guarded by mu_
};

// Starts a thread that copies fd into ring until fd's end (or a read error),
// then closes fd and calls ring->Finish(). The caller joins the thread, or
// detaches it: it holds only fd and the ring, so its owner may go away first
// (a grandchild of the child may keep the stream open).
std::thread Drain(base::Fd fd, std::shared_ptr<RingBuf> ring);

// The text cut to its first n bytes, followed by "…" when it was longer. The
// cut never splits a UTF-8 character.
std::string CutHead(std::string_view s, size_t n);

// The first at most n bytes of s, ending on a character boundary.
std::string_view truncUTF8(std::string_view s, size_t n);
// The last at most n bytes of s, starting on a character boundary.
std::string_view tailStr(std::string_view s, size_t n);
// s unchanged when it has at most n bytes; otherwise its first and last n/2
// bytes (whole characters) around "… [N characters omitted] …" on a line of
// its own between blank lines, N counting the bytes left out. Every long tool
// result of the built-in engine goes through this one cut.
std::string headTail(std::string_view s, size_t n);
// The same cut of a text of total bytes of which only the first bytes (head)
// and the last ones (tail) were kept; the count is of the whole.
std::string headTail(std::string_view head, std::string_view tail, size_t total, size_t n);

}  // namespace hoxel::childio
