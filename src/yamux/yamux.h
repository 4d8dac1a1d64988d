// The yamux stream multiplexer: many two-way byte streams over one
// connection (a WebSocket carrying bytes, a socket), as hashicorp's yamux
// speaks it. The remote-access tunnel runs it in the server role: the peer
// opens the streams (odd ids) and this side accepts them.
//
// Frames have a 12-byte big-endian header (version 0, type, flags, stream id,
// length): Data carries length bytes, Window Update grants length more bytes
// to the peer, Ping carries an opaque value in length, Go Away a reason code.
// Each stream may have at most its window (256 KiB) of unread data in flight;
// data beyond it, unknown versions and types, and streams the peer may not
// open are protocol errors: the session sends Go Away (protocol error) and
// ends.
//
// A Session has a reading and a writing thread of its own; its timers (the
// keep-alive ping, its answer's limit, the streams' close limits) run on its
// clock. Every member of Session and Stream may be called from any thread;
// one thread reads a stream while another writes it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/stream.h"

namespace pelmar::yamux {

// The frame header.
enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
inline constexpr uint16_t kFlagSYN = 1;
inline constexpr uint16_t kFlagACK = 2;
inline constexpr uint16_t kFlagFIN = 4;
inline constexpr uint16_t kFlagRST = 8;
inline constexpr size_t kHeaderSize = 12;
// Every stream's window when it opens.
inline constexpr uint32_t kInitialWindow = 256u << 10;
// Go Away reasons.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;  // a FrameType, or what the peer sent
  uint16_t flags = 0;
  uint32_t streamID = 0;
  uint32_t length = 0;
};
std::string EncodeHeader(const Header& h);
// Reads the first kHeaderSize bytes at p.
Header DecodeHeader(const char* p);

struct Config {
  // Streams opened by the peer and not yet accepted; one more is reset.
  size_t acceptBacklog = 256;
  bool keepAlive = true;
  std::chrono::milliseconds keepAliveInterval{25000};
  // How long the peer has to answer a keep-alive ping, and how long a
  // session ending with a Go Away waits for it to be written.
  std::chrono::milliseconds connectionWriteTimeout{10000};
  // The largest window granted to the peer for one stream (at least
  // kInitialWindow).
  uint32_t maxStreamWindow = kInitialWindow;
  // After this side ended its data, how long the peer has to end its own
  // before the stream is reset.
  std::chrono::milliseconds streamCloseTimeout{300000};
  // The timers' clock (it outlives the session); null for the system's.
  base::Clock* clock = nullptr;
};

namespace internal {
struct Core;
struct StreamState;
}  // namespace internal

// One stream. Read gives the peer's data until its end (0) even after this
// side ended its own with CloseWrite; Write waits while the peer's window is
// used up. Close ends this side's data and drops what the peer still sends;
// the stream leaves the session when both sides have ended, when reset, or
// streamCloseTimeout after this side ended (then it is reset); a reader that
// sees the end or the reset that made it leave finds it gone already. Reads
// and writes fail once the stream is reset or the session ended.
class Stream : public base::Stream {
 public:
  Stream(std::shared_ptr<internal::Core> core, std::shared_ptr<internal::StreamState> st);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t ID() const;
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view data) override;
  base::Status CloseWrite() override;
  void Close() override;
  // Resets the stream at once (the peer's reads and writes fail).
  void Reset();

 private:
  std::shared_ptr<internal::Core> core_;
  std::shared_ptr<internal::StreamState> st_;
};

class Session {
 public:
  // Runs the server role over conn. Fails on a Config it cannot use.
  static base::Result<std::shared_ptr<Session>> Server(std::unique_ptr<base::Stream> conn, Config cfg);
  explicit Session(std::shared_ptr<internal::Core> core);
  // Closes the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The next stream the peer opened (answering its opening). Fails when ctx
  // ends, when the peer said Go Away, and once the session ended.
  base::Result<std::unique_ptr<Stream>> Accept(const base::Context& ctx);
  // Ends the session: the connection is closed, every stream fails. Once it
  // returns the session reads from the connection and uses its clock no more
  // (a Go Away it is sending still goes out, within connectionWriteTimeout).
  void Close();
  bool IsClosed() const;
  // Why the session ended; none while it runs.
  std::optional<base::Error> Err() const;
  // Runs fn once when the session ends (at once, here, when it has). fn must
  // not block.
  void OnClose(std::function<void()> fn);
  // Streams open now (accepted or waiting to be).
  size_t NumStreams() const;

 private:
  std::shared_ptr<internal::Core> core_;
};

}  // namespace pelmar::yamux
