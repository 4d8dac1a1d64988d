// The node protocol's envelope as both sides read and write it: one JSON
// object per text message, its kind under "type". Reading matches keys
// without regard to letter case (the last of duplicates wins) and ignores
// keys the reader does not take; a key it takes with the wrong type makes
// the message one that does not decode. And the protocol's limits.
//
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::ws {
class Socket;
}

namespace pelmar::relay::wire {

using namespace std::chrono_literals;

inline constexpr size_t kHubReadLimit = 64u << 20;   // the largest message the hub reads
inline constexpr size_t kNodeReadLimit = 32u << 20;  // the largest message a node reads
inline constexpr auto kHelloWait = 20s;              // from the upgrade to the node's first message
inline constexpr auto kWriteLimit = 30s;             // from queueing a message to its last byte on the wire
inline constexpr auto kDialLimit = 20s;
inline constexpr auto kPingEvery = 30s;
inline constexpr auto kPongWait = 15s;
inline constexpr auto kCallLimit = 290s;  // a node's call without a time limit of its own
inline constexpr auto kHeldLong = 60s;    // a connection that held longer restarts the back-off
inline constexpr auto kMaxPause = 60s;    // the back-off's ceiling

// Keys a reader takes.
enum Key : unsigned {
  kType = 1u << 0,
  kID = 1u << 1,
  kCap = 1u << 2,
  kOp = 1u << 3,
  kCall = 1u << 4,
  kMessage = 1u << 5,
  kValue = 1u << 6,
  kArgs = 1u << 7,
  kData = 1u << 8,
  kTimeout = 1u << 9,
  kMachineID = 1u << 10,
  kMachineName = 1u << 11,
  kCapabilities = 1u << 12,
};
// What the hub reads of every message after the hello, of a hello, and what
// a node reads.
inline constexpr unsigned kHubReads = kType | kID | kValue | kMessage | kCall | kOp | kArgs | kData;
inline constexpr unsigned kHelloReads = kType | kMachineID | kMachineName | kCapabilities;
inline constexpr unsigned kNodeReads = kType | kID | kCap | kOp | kArgs | kTimeout | kValue | kMessage;

// One message as read; absent keys are empty (values null).
struct Message {
  std::string type, id, cap, op, call, message, machineID, machineName;
  boost::json::value value, args, data;
  int64_t timeoutMs = 0;
  std::vector<std::string> capabilities;
};

// Parses text as a JSON object; false when it is not one.
bool Parse(std::string_view text, boost::json::value& out);
// Reads the keys of v (an object from Parse) into out, moving the values it
// takes out of v; false when a taken key has the wrong type.
bool Read(boost::json::value& v, unsigned keys, Message& out);

// The text of one message.
std::string Text(const boost::json::object& msg);

// One connection's socket while it may be written, from any thread: once
// set to null (the connection ended) Send fails and Close does nothing.
class Writer {
 public:
  void Set(ws::Socket* sock);
  base::Status Send(const boost::json::object& msg);
  void Close(int code, const std::string& reason);

 private:
  std::mutex mu_;
  ws::Socket* sock_ = nullptr;  // guarded by mu_
};

// Where the answer to one message waits (a call's on the hub, a callback's
// on a node): at most one message, then closed; closed without one when the
// connection ended. Any thread.
class ReplySlot {
 public:
  // Closes the slot with m (none: the connection ended); later calls do
  // nothing.
  void Finish(std::optional<Message> m);
  struct Outcome {
    bool closed = false;             // false: ctx ended first
    std::optional<Message> message;  // none when closed without one
  };
  // Waits until the slot is closed or ctx ends.
  Outcome Wait(const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Message> message_;  // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

}  // namespace pelmar::relay::wire
