// Byte streams that a JSON-RPC peer reads and writes: the interfaces, an
// in-memory duplex pipe pair, and streams over file descriptors (standard
// input and output, a socket).
//
// A Reader is read by one thread at a time; Close may be called from any
// thread and makes a blocked or later Read return end of input. A Writer may be
// called from several threads only under the caller's own lock (the peer holds
// one); Close ends the stream so that the other side reads end of input.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/reader.h"

namespace hoxel::jsonrpc {

namespace base = pelmar::base;

// A base::Reader (0 means end of input) that Close can interrupt.
class Reader : public base::Reader {
 public:
  virtual void Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual base::Status Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

// One end of a two-way byte stream.
struct Stream {
  std::shared_ptr<Reader> in;
  std::shared_ptr<Writer> out;
};

// Two connected ends: what one writes the other reads. Each direction buffers
// up to `capacity` bytes; a writer blocks while its direction is full. Closing
// a writer gives the reader end of input once the buffer is drained; closing a
// reader makes the other side's writes fail with "closed pipe".
std::pair<Stream, Stream> PipePair(size_t capacity = 1 << 20);

// Streams over owned descriptors (standard input and output, a socket). A read
// can be interrupted by Close from another thread. Closing a writer on a
// socket shuts its sending side, so the peer reads end of input even while a
// duplicate of the descriptor stays open; the descriptor itself is closed.
std::shared_ptr<Reader> FdInput(base::Fd fd);
std::shared_ptr<Writer> FdOutput(base::Fd fd);
// Duplicates of the process's standard input and output (close-on-exec).
Stream StdioStream();

}  // namespace hoxel::jsonrpc
