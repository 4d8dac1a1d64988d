/*
 * Moves events from producer threads to the request threads that write them out. The queue numbers
 * its events: events_ holds those from first_ on, and each reader's next is its place in that
 * sequence, all under mu_. Push appends and marks who must wake; Run loops over TakeUntil, which
 * hands over the unread events or a resync, and writes them. All output passes through
 * EventStream::write, where failed_ latches the first failure and so ends the loop.
 */
#include "http/sse.h"

#include <algorithm>

#include <boost/json/value.hpp>

#include "base/json_write.h"

namespace pelmar::http {

// With a capacity of 0 each push would overflow, so at least one event may wait.
EventQueue::EventQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void EventQueue::Push(std::string name, std::string data) {
  auto e = std::make_shared<const Event>(Event{std::move(name), std::move(data)});
  std::shared_ptr<Reader> wakes[2];
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (readers_.empty()) return;
    // Events taken by all readers are dropped here, at the next push, and not when they are taken.
    trimLocked();
    const uint64_t end = first_ + events_.size() + 1;  // after this event
    events_.push_back(std::move(e));
    // Only a reader asleep has read everything before this event, so a push
    // while every reader has events unread wakes no one.
    for (const auto& r : readers_) {
      if (r->resync) {
        // Its snapshot is taken after it wakes, so it holds this event as well.
        r->next = end;
      } else if (end - r->next > capacity_) {
        // With capacity 4 and next 0, the fifth push makes end 5, and 5 - 0 > 4 skips all five.
        // Later pushes take the branch above, so one spell of falling behind counts once.
        r->next = end;
        r->resync = true;
        ++overflows_;
      }
      // Clearing the flag keeps a second push from listing the same reader again before it has
      // run.
      if (r->asleep) {
        r->asleep = false;
        toWake_.push_back(r);
      }
    }
    nextWakesLocked(wakes);
  }
  // Notified after mu_ is released, so a woken thread does not run straight into the lock. The
  // shared pointers keep the readers alive even if they detach meanwhile.
  wake(wakes);
}

// Slots left over stay null, which wake skips; out must therefore come in empty.
void EventQueue::nextWakesLocked(std::shared_ptr<Reader> (&out)[2]) {
  for (auto& r : out) {
    if (toWake_.empty()) return;
    r = std::move(toWake_.back());
    toWake_.pop_back();
  }
}

void EventQueue::wake(std::shared_ptr<Reader> (&rs)[2]) {
  for (auto& r : rs)
    if (r) r->cv.notify_one();
}
void EventQueue::PushValue(std::string name, const boost::json::value& v) {
  Push(std::move(name), base::json::Write(v));
}

size_t EventQueue::overflows() const {
  std::lock_guard<std::mutex> lk(mu_);
  return overflows_;
}

void EventQueue::trimLocked() {
  // With no readers the bound stays at the end, so everything goes.
  uint64_t upTo = first_ + events_.size();
  for (const auto& r : readers_) upTo = std::min(upTo, r->next);
  while (first_ < upTo) {
    events_.pop_front();
    ++first_;
  }
}

void EventQueue::Attach(const std::shared_ptr<Reader>& r) {
  std::lock_guard<std::mutex> lk(mu_);
  // Starts past the last event: what was pushed earlier is not seen.
  r->next = first_ + events_.size();
  readers_.push_back(r);
}

void EventQueue::Detach(const std::shared_ptr<Reader>& r) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = std::find(readers_.begin(), readers_.end(), r);
  // A second call does nothing: Run detaches at its end and the destructor does so again.
  if (it == readers_.end()) return;
  readers_.erase(it);
  toWake_.erase(std::remove(toWake_.begin(), toWake_.end(), r), toWake_.end());
  // The reader that left may have been the slowest, the only one holding old events.
  trimLocked();
}

EventQueue::Taken EventQueue::TakeUntil(Reader& r, std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lk(mu_);
  auto ready = [&] { return r.woken || r.resync || r.next < first_ + events_.size(); };
  if (!ready()) {
    r.asleep = true;
    r.cv.wait_until(lk, until, ready);
    // Also needed after a timeout, or a push would list a reader that is no longer waiting.
    r.asleep = false;
  }
  std::shared_ptr<Reader> wakes[2];
  // Each pass hands the wake-ups on, also after a timeout. With five asleep, the push wakes two,
  // the first of them two more and the second the last one.
  nextWakesLocked(wakes);
  Taken t;
  t.stop = r.woken;
  const uint64_t end = first_ + events_.size();
  if (r.resync) {
    // The snapshot is taken after this, so it holds what waits now as well.
    t.resync = true;
    r.resync = false;
  } else {
    t.events.reserve(end - r.next);
    // Copies pointers, not text. The index is in range because trimLocked never moves first_ past
    // a reader's next.
    for (uint64_t i = r.next; i < end; ++i) t.events.push_back(events_[i - first_]);
  }
  r.next = end;
  lk.unlock();
  wake(wakes);
  return t;
}

void EventQueue::Wake(Reader& r) {
  // Setting the flag under the lock keeps it from falling between a reader's check and its sleep,
  // where the notification would be lost. It is never cleared, so the stop is final.
  std::lock_guard<std::mutex> lk(mu_);
  r.woken = true;
  r.cv.notify_one();
}

EventStream::EventStream(ResponseWriter& w, base::Context ctx, EventStreamOptions opts)
    : EventStream(w, std::move(ctx), std::make_shared<EventQueue>(opts.queue), opts) {}

EventStream::EventStream(ResponseWriter& w, base::Context ctx, std::shared_ptr<EventQueue> shared,
                         EventStreamOptions opts)
    : w_(w),
      ctx_(std::move(ctx)),
      opts_(opts),
      queue_(std::move(shared)),
      reader_(std::make_shared<EventQueue::Reader>()) {
  // Attached from construction, so pushes made before Run are kept for it.
  queue_->Attach(reader_);
}

EventStream::~EventStream() { queue_->Detach(reader_); }

bool EventStream::write(std::string_view text, bool flush) {
  if (failed_) return false;
  if (ctx_.Done()) {
    failed_ = true;
    return false;
  }
  if (!started_) {
    started_ = true;
    w_.header().Set("Content-Type", "text/event-stream");
    w_.header().Set("Cache-Control", "no-store");
    w_.header().Set("x-accel-buffering", "no");
  }
  if (!w_.Write(text) || (flush && !w_.Flush())) failed_ = true;
  return !failed_;
}

bool EventStream::Send(std::string_view name, std::string_view data) { return send(name, data, true); }

bool EventStream::send(std::string_view name, std::string_view data, bool flush) {
  std::string text;
  text.reserve(name.size() + data.size() + 16);
  text += "event: ";
  text += name;
  text += '\n';
  // A line feed inside the data would end the field: each line is a field of
  // its own, which the client joins again with line feeds.
  for (;;) {
    // "a\nb" gives two data lines; empty data still gives one, as the loop ends only after
    // writing.
    size_t nl = data.find('\n');
    text += "data: ";
    text += data.substr(0, nl);
    text += '\n';
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  text += '\n';
  return write(text, flush);
}

bool EventStream::SendValue(std::string_view name, const boost::json::value& v) {
  return Send(name, base::json::Write(v));
}

bool EventStream::SendPieces(std::string_view name, const std::function<bool(const Sink&)>& body) {
  constexpr size_t kBlock = 64 * 1024;
  std::string block;
  block.reserve(kBlock + 1024);
  block += "event: ";
  block += name;
  block += "\ndata: ";
  const Sink sink = [&](std::string_view piece) {
    if (failed_) return false;
    block += piece;
    // A piece is never split, so a block may exceed kBlock by up to one piece.
    if (block.size() >= kBlock) {
      if (!write(block, false)) return false;
      block.clear();
    }
    return true;
  };
  // failed_ is tested as well, in case body ignored a false from the sink.
  if (!body(sink) || failed_) return false;
  block += "\n\n";
  return write(block);
}

void EventStream::Run(const std::function<bool(EventStream&)>& resync) {
  // The callback shares ownership of the queue and reader and does not touch the stream itself.
  const std::shared_ptr<EventQueue> q = queue_;
  const std::shared_ptr<EventQueue::Reader> reader = reader_;
  uint64_t token = ctx_.OnCancel([q, reader] { q->Wake(*reader); });
  using Clock = std::chrono::steady_clock;
  // A ping of zero or less means one a day, not none.
  auto interval = opts_.ping.count() > 0 ? Clock::duration(opts_.ping) : Clock::duration(std::chrono::hours(24));
  auto nextPing = Clock::now() + interval;
  while (!failed_ && !ctx_.Done()) {
    EventQueue::Taken t = q->TakeUntil(*reader, nextPing);
    // Events taken along with the stop are not written.
    if (t.stop) break;
    if (t.resync) {
      if (!resync || !resync(*this)) break;
      continue;
    }
    // Events that waited together go out with one flush.
    for (size_t i = 0; i < t.events.size(); ++i) {
      if (!send(t.events[i]->name, t.events[i]->data, i + 1 == t.events.size())) break;
    }
    // A ping that fell due meanwhile is not lost: the next TakeUntil returns at once if nothing is
    // unread.
    if (!t.events.empty()) continue;
    if (Clock::now() >= nextPing) {
      if (!write(": ping\n\n")) break;
      // As a ticker: the next ping keeps the rhythm, and one missed is not made up.
      nextPing += interval;
      // With an interval of 25 s, a ping due at 25 and written at 26 is followed by one at 50;
      // written at 60, by one at 85.
      if (nextPing <= Clock::now()) nextPing = Clock::now() + interval;
    }
  }
  ctx_.RemoveOnCancel(token);
  // Pushes after this are not kept for a stream that ended.
  q->Detach(reader);
}

}  // namespace pelmar::http
