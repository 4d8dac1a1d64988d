// Server-sent events: one answer of content type text/event-stream that stays
// open and carries named events, each written and flushed the moment it is
// sent, with a comment line (": ping") on an interval so that idle streams and
// the proxies between stay open. Used by every stream of the service (a chat's
// events, a run's events, page updates).
//
// Producers on any thread push events into an EventQueue; the thread serving
// the request owns the EventStream and writes. The queue is bounded: when it
// is full the events waiting in it are dropped and the stream asks its caller
// for a resync, one fresh snapshot that replaces what the dropped events would
// have told, so a slow client loses nothing and memory stays bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "base/context.h"
#include "http/http.h"

namespace pelmar::http {

// One event as it goes on the wire: its name and its data (compact JSON).
struct Event {
  std::string name;
  std::string data;
};

// The events waiting for one stream. Push from any thread; it never blocks.
// Shared between the stream and the subscriptions that feed it, so it may
// outlive the stream (pushes after the stream ended are dropped).
class EventQueue {
 public:
  explicit EventQueue(size_t capacity = 256);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Adds an event. When `capacity` events wait already, all waiting events are
  // dropped (this one too) and a resync is asked for instead.
  void Push(std::string name, std::string data);
  // The same with a value, written as compact JSON.
  void PushValue(std::string name, const boost::json::value& v);

  // How many times the queue overflowed so far (tests, logs).
  size_t overflows() const;

 private:
  friend class EventStream;

  // What the stream takes from the queue in one go.
  struct Taken {
    std::deque<Event> events;
    bool resync = false;
    bool stop = false;
  };
  // Waits until events wait, a resync is asked, Wake() was called or `until`
  // passes, and takes what is there. A resync drops the events taken with it.
  Taken TakeUntil(std::chrono::steady_clock::time_point until);
  void Wake();
  void Close();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> events_;  // guarded by mu_
  bool resync_ = false;       // guarded by mu_
  bool woken_ = false;        // guarded by mu_
  bool closed_ = false;       // guarded by mu_
  size_t overflows_ = 0;      // guarded by mu_
};

struct EventStreamOptions {
  // Time between two pings.
  std::chrono::milliseconds ping{25000};
  // Pushes that may wait before the queue falls back to a resync.
  size_t queue = 256;
};

// One stream over a response writer, used only by the thread serving the
// request. The headers (Content-Type text/event-stream, Cache-Control
// no-store, x-accel-buffering no) are set when the first event or ping is
// written, so that a caller may still answer an error before that.
class EventStream {
 public:
  // Ends when ctx ends (the server cancels a request's context when its client
  // goes away) or a write fails.
  EventStream(ResponseWriter& w, base::Context ctx, EventStreamOptions opts = {});
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // The queue to hand to producers before the first event is sent.
  const std::shared_ptr<EventQueue>& queue() const { return queue_; }

  // Writes one event ("event: <name>", "data: <data>", a blank line) and
  // flushes it. Data holding line feeds goes on one data line per line.
  // False once the stream cannot go on (client gone, writer that cannot
  // stream, context ended).
  bool Send(std::string_view name, std::string_view data);
  bool SendValue(std::string_view name, const boost::json::value& v);
  // Writes one event whose data comes in pieces, so that a large value is
  // never held as one text: body writes the pieces through the sink it is
  // given (each answers false once the stream cannot go on). The data must be
  // one line (compact JSON is). Pieces are gathered into blocks of about
  // 64 KiB; the event is flushed when body returns.
  using Sink = std::function<bool(std::string_view piece)>;
  bool SendPieces(std::string_view name, const std::function<bool(const Sink&)>& body);

  // Writes the queued events in their order as they arrive and pings on the
  // interval, until the stream ends. After an overflow it calls resync on this
  // thread, which sends a fresh snapshot with Send and returns whether the
  // stream goes on; without a resync the stream ends there (its client starts
  // over when it connects again).
  void Run(const std::function<bool(EventStream&)>& resync);

 private:
  bool write(std::string_view text, bool flush = true);
  bool send(std::string_view name, std::string_view data, bool flush);

  ResponseWriter& w_;
  base::Context ctx_;
  EventStreamOptions opts_;
  std::shared_ptr<EventQueue> queue_;
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace pelmar::http
