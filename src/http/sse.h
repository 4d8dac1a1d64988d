// Server-sent events: one answer of content type text/event-stream that stays
// open and carries named events, each written and flushed the moment it is
// sent, with a comment line (": ping") on an interval so that idle streams and
// the proxies between stay open. Used by every stream of the service (a chat's
// events, a run's events, page updates).
//
// Producers on any thread push events into an EventQueue; the thread serving
// a request owns its EventStream and writes. One queue may feed many streams
// (every open page of one chat): a push is stored once, each stream keeps its
// own place in it, and waking the streams asleep costs the pusher two
// wake-ups however many read. The queue is bounded: a stream that falls
// `capacity` events behind skips what it has not read and asks its caller for
// a resync, one fresh snapshot that replaces what the skipped events would
// have told, so a slow client loses nothing, the others do not wait for it,
// and memory stays bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "base/context.h"
#include "http/http.h"

namespace pelmar::http {

// One event as it goes on the wire: its name and its data (compact JSON).
struct Event {
  std::string name;
  std::string data;
};

// The events not yet written by the streams it feeds. Push from any thread; it
// never blocks on a stream. Shared between the streams and the subscriptions
// that feed them, so it may outlive every stream: a push while no stream reads
// is dropped. A stream reads from the moment it is made on the queue.
class EventQueue {
 public:
  explicit EventQueue(size_t capacity = 256);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // Adds an event for every stream reading. A stream that has `capacity`
  // events unread already skips them all (this one too) and is asked for a
  // resync instead.
  void Push(std::string name, std::string data);
  // The same with a value, written as compact JSON.
  void PushValue(std::string name, const boost::json::value& v);

  // How many times a stream fell behind so far (tests, logs).
  size_t overflows() const;

 private:
  friend class EventStream;

  // One stream's place: the number of the next event it writes.
  struct Reader {
    uint64_t next = 0;
    bool resync = false;
    bool woken = false;
    bool asleep = false;  // waits on cv for an event, and nobody is about to wake it
    std::condition_variable cv;
  };
  // What a stream takes from the queue in one go.
  struct Taken {
    std::vector<std::shared_ptr<const Event>> events;
    bool resync = false;
    bool stop = false;
  };
  // A reader reads the events pushed after it was attached, until detached.
  void Attach(const std::shared_ptr<Reader>& r);
  void Detach(const std::shared_ptr<Reader>& r);
  // Waits until r has events unread, a resync is asked, Wake(r) was called or
  // `until` passes, and takes what is there. A resync skips the events unread.
  Taken TakeUntil(Reader& r, std::chrono::steady_clock::time_point until);
  void Wake(Reader& r);
  // Drops the events every reader has taken.
  void trimLocked();
  // Takes up to two readers still to be woken. Whoever pushes wakes the first
  // two, and each reader woken wakes two more, so a push costs its producer
  // two wake-ups however many streams read.
  void nextWakesLocked(std::shared_ptr<Reader> (&out)[2]);
  static void wake(std::shared_ptr<Reader> (&rs)[2]);

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const Event>> events_;  // guarded by mu_
  uint64_t first_ = 0;                               // number of events_.front(); guarded by mu_
  std::vector<std::shared_ptr<Reader>> readers_;     // guarded by mu_
  std::vector<std::shared_ptr<Reader>> toWake_;      // asleep when an event came; guarded by mu_
  size_t overflows_ = 0;                             // guarded by mu_
};

struct EventStreamOptions {
  // Time between two pings.
  std::chrono::milliseconds ping{25000};
  // Pushes that may wait before the stream's own queue falls back to a
  // resync (a shared queue has its own capacity).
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
  // The same reading a queue shared with other streams, from now on.
  EventStream(ResponseWriter& w, base::Context ctx, std::shared_ptr<EventQueue> shared, EventStreamOptions opts = {});
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream();

  // The queue to hand to producers before the first event is sent (the shared
  // one when the stream was made on one).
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
  std::shared_ptr<EventQueue::Reader> reader_;  // its fields guarded by queue_->mu_
  bool started_ = false;
  bool failed_ = false;
};

}  // namespace pelmar::http
