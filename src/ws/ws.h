// WebSocket connections, both sides: a client's dial (ws:// and wss://, the
// latter checked against the system's trusted roots) and a server's upgrade
// of a request that the HTTP server hands over. The DevTools client, the
// browser extension's sockets, the node links and the tunnel speak through it.
//
// A Socket has one I/O thread of its own for reads, the rest of writes and
// time limits, and, once Start is called, one reading thread for its
// callbacks (unless they run on the I/O thread). Every member may be called
// from any thread. Writes go through one queue per socket, one message at a
// time (Beast allows one write in flight): a Send that finds no write in
// flight writes its message on the caller's thread, as far as the socket
// takes it at once, and the I/O thread writes the rest and what queued
// meanwhile. The queue is bounded and each message has a time limit, so a
// peer that stops reading ends its connection instead of growing this side's
// memory. Beast stays in this package's .cpp files.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace pelmar::ws {

enum class Type { kText, kBinary };

// The largest message read unless told otherwise.
inline constexpr size_t kDefaultReadLimit = 64u << 20;
// The bytes that may wait in a socket's write queue behind the message being
// written unless told otherwise.
inline constexpr size_t kDefaultQueueLimit = 64u << 20;
// How long a message may take from Send to the wire unless told otherwise.
inline constexpr std::chrono::milliseconds kDefaultWriteLimit{10000};
// How much of a refused upgrade's body a dial keeps.
inline constexpr size_t kMaxRefusalBody = 64u << 10;

struct Options {
  // The largest message read; 0 for none. A longer one ends the connection.
  size_t readLimit = kDefaultReadLimit;
  // A Send that would take the bytes waiting behind the message being written
  // over this fails and ends the connection; a message is always taken when
  // nothing waits.
  size_t queueLimit = kDefaultQueueLimit;
  // Each message must be written within this time of its Send, or the
  // connection ends (a WebSocket cannot give up half a message).
  std::chrono::milliseconds writeLimit = kDefaultWriteLimit;
  // The clock of the write and pong limits (it outlives the socket); null for
  // the system's.
  base::Clock* clock = nullptr;
  // Runs onMessage and onEnd on the I/O thread rather than on a reading
  // thread of their own: one thread hop less per message, for callbacks that
  // never block for long (they may Send, Close and drop the socket from
  // onEnd). The next message is then read once onMessage has returned, and a
  // slow one holds back, besides the reads, the closing handshake and what
  // waits behind a write the socket could not take at once or whose end the
  // I/O thread has not seen yet (a Send that finds no write in flight still
  // writes, and the write limit still ends the connection).
  bool callbacksOnIOThread = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct DialOptions : Options {
  // Extra fields of the upgrade request.
  Headers headers;
  // The whole dial: name lookup, connection, TLS and the upgrade (20 s).
  std::chrono::milliseconds limit{20000};
};

// A dial that the server answered with another status than the upgrade's:
// the detail of the dial's error (base::DetailOf<Refusal>). The answer is read
// whole up to Beast's 8 MiB (a longer one fails the dial without a Refusal).
struct Refusal {
  int status = 0;
  std::string body;  // at most kMaxRefusalBody bytes
};

// The peer's close frame: the detail of the error a connection ended with,
// when it ended by one (base::DetailOf<CloseFrame>).
struct CloseFrame {
  int code = 0;
  std::string reason;
};

namespace internal {
class Conn;
}

class Socket {
 public:
  explicit Socket(std::shared_ptr<internal::Conn> c);
  // Ends the connection at once when Close was not called (else lets the
  // closing handshake finish, bounded by its time limit) and waits for the
  // socket's threads; from within a callback it does not wait.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Starts reading, once: onMessage gets every message in order on the
  // socket's reading thread (its I/O thread with callbacksOnIOThread), then
  // onEnd once with why the connection ended (kind kNotConnected; a
  // CloseFrame detail when the peer closed). The next message after one is
  // read while its onMessage runs, the one after only once it returns: a slow
  // callback holds back the peer, never this side's writes. The socket may be
  // destroyed from within onEnd.
  void Start(std::function<void(std::string data, Type type)> onMessage,
             std::function<void(const base::Error& why)> onEnd);
  // Queues one message; never waits for the peer. Fails once the connection
  // ends or Close was called, and when the queue is full (the connection then
  // ends too).
  base::Status Send(std::string data, Type type = Type::kText);
  // Queues one message made of the parts one after the other, as Send
  // queues it, without joining them first (the peer gets one message).
  base::Status SendParts(std::vector<std::string> parts, Type type = Type::kText);
  // Sends a ping and waits for its pong, at most `wait` (kTimeout) or until
  // ctx ends. Pongs are seen only while the socket reads (after Start), so
  // never call it from onMessage.
  base::Status Ping(const base::Context& ctx, std::chrono::milliseconds wait);
  // Sends the close frame after what is queued and ends the connection when
  // the peer answers (or after 5 s). Never waits; later Sends fail.
  void Close(int code, std::string reason);

 private:
  std::shared_ptr<internal::Conn> c_;
};

// Dials a ws:// or wss:// address. The dial ends with ctx or after the
// limit; a server that answers without upgrading gives an error of kind
// kRefused with its Refusal, anything else kNotConnected (kTimeout for the
// limit).
base::Result<std::unique_ptr<Socket>> Dial(const base::Context& ctx, const std::string& url,
                                           const DialOptions& opts = {});

// Answers r's upgrade on its connection and gives the socket. Fails, having
// answered 400, when r is not a WebSocket upgrade, and when the connection
// cannot be taken over. The server side pings a peer silent for 150 s and
// drops it after 300 s.
base::Result<std::unique_ptr<Socket>> Accept(http::ResponseWriter& w, http::Request& r, const Options& opts = {});

}  // namespace pelmar::ws
