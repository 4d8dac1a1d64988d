// Reading server-sent events in tests: a parser of the event-stream text and a
// client that opens a stream on a loopback port and reads it event by event,
// each wait bounded. One thread per reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmar::testkit {

// One event, or one comment line (": ping" gives comment true, data "ping").
struct SSEEvent {
  std::string name;  // "message" when the event named none
  std::string data;  // its data lines joined with line feeds
  bool comment = false;
};

// Turns event-stream text, fed in pieces of any size, into events.
class SSEParser {
 public:
  void Feed(std::string_view bytes);
  // The next complete event or comment, if one is there.
  std::optional<SSEEvent> Pop();

 private:
  void line(std::string_view l);

  std::string partial_;
  std::string name_, data_;
  bool hasData_ = false;
  std::deque<SSEEvent> ready_;
};

// A GET of an event stream on 127.0.0.1:port.
class SSEClient {
 public:
  // Connects and sends the request (header lines given as "Name: value";
  // Host is 127.0.0.1 unless one of them names it).
  SSEClient(uint16_t port, std::string_view target, const std::vector<std::string>& header = {});
  ~SSEClient();
  SSEClient(const SSEClient&) = delete;
  SSEClient& operator=(const SSEClient&) = delete;

  // Reads the answer's head; false when none came within limit.
  bool ReadHead(std::chrono::milliseconds limit = std::chrono::seconds(10));
  int status() const { return status_; }
  // A header field of the answer by its lower-case name, empty when absent.
  std::string Header(std::string_view lowerName) const;

  // The next event or comment within limit (the head is read first if need
  // be); none when the stream ended, broke, or nothing came in time.
  std::optional<SSEEvent> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next event (comments skipped) within limit.
  std::optional<SSEEvent> NextEvent(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next event named `name`, skipping all else, within limit.
  std::optional<SSEEvent> NextNamed(std::string_view name, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True when the server ended the stream (its last chunk or a close).
  bool ended() const { return ended_; }
  // Waits up to limit for the server to end the stream.
  bool WaitEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Stops reading and closes the connection (the client goes away).
  void Close();

 private:
  bool readSome(std::chrono::steady_clock::time_point until);
  void dechunk();

  int fd_ = -1;
  bool headRead_ = false;
  bool chunked_ = false;
  bool ended_ = false;
  int status_ = 0;
  std::map<std::string, std::string> header_;
  std::string raw_;  // bytes received and not yet handed on
  SSEParser parser_;
};

}  // namespace pelmar::testkit
