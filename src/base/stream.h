// Stream: the one interface for a two-way byte stream (a socket, one stream of
// a multiplexed connection, a WebSocket carrying bytes).
//
// One thread may read while another writes; Close may be called from any
// thread and ends a Read or Write that waits. Read fills up to n bytes and
// returns how many, 0 at the end of the peer's data; Write sends all of data
// or fails, and WriteOwned does the same with bytes the caller gives up (a
// stream that queues them keeps them without a copy); WriteParts writes the
// parts one after the other as WriteOwned would write them joined (a
// WebSocket sends them as one message, without joining them). CloseWrite
// ends this side's data (the peer reads its end) and keeps reading possible.
// Destroying a stream closes it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace pelmar::base {

class Stream {
 public:
  virtual ~Stream() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual Status WriteOwned(std::string data) { return Write(data); }
  virtual Status WriteParts(std::vector<std::string> parts);
  virtual Status CloseWrite() = 0;
  virtual void Close() = 0;
};

// A stream over a connected socket (a socket pair's end, a TCP connection):
// Read is recv, Write is send (no SIGPIPE), CloseWrite is shutdown(SHUT_WR),
// Close is shutdown of both directions; the descriptor is closed when the
// stream is destroyed.
std::unique_ptr<Stream> NewSocketStream(Fd fd);

// Two connected AF_UNIX stream sockets, close-on-exec.
struct SocketPair {
  Fd a;
  Fd b;
};
Result<SocketPair> NewSocketPair();

}  // namespace pelmar::base
