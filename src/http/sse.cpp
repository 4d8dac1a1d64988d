#include "http/sse.h"

#include <boost/json/value.hpp>

#include "base/json_write.h"

namespace pelmar::http {

EventQueue::EventQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void EventQueue::Push(std::string name, std::string data) {
  bool wake;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_) return;
    // The taker waits only while nothing waits: a push onto waiting events
    // needs no wake-up of its own.
    wake = events_.empty() && !resync_;
    if (events_.size() >= capacity_) {
      // The snapshot that the resync sends holds what these events told.
      events_.clear();
      resync_ = true;
      ++overflows_;
      wake = true;
    } else {
      events_.push_back(Event{std::move(name), std::move(data)});
    }
  }
  if (wake) cv_.notify_one();
}
void EventQueue::PushValue(std::string name, const boost::json::value& v) { Push(std::move(name), base::json::Write(v)); }

size_t EventQueue::overflows() const {
  std::lock_guard<std::mutex> lk(mu_);
  return overflows_;
}

EventQueue::Taken EventQueue::TakeUntil(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_until(lk, until, [&] { return woken_ || resync_ || !events_.empty(); });
  Taken t;
  t.stop = woken_;
  if (resync_) {
    // The snapshot is taken after this, so it holds what waits now as well.
    t.resync = true;
    resync_ = false;
    events_.clear();
  } else {
    t.events.swap(events_);
  }
  return t;
}

void EventQueue::Wake() {
  std::lock_guard<std::mutex> lk(mu_);
  woken_ = true;
  cv_.notify_all();
}

void EventQueue::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  events_.clear();
  resync_ = false;
}

EventStream::EventStream(ResponseWriter& w, base::Context ctx, EventStreamOptions opts)
    : w_(w), ctx_(std::move(ctx)), opts_(opts), queue_(std::make_shared<EventQueue>(opts.queue)) {}

EventStream::~EventStream() { queue_->Close(); }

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
    if (block.size() >= kBlock) {
      if (!write(block, false)) return false;
      block.clear();
    }
    return true;
  };
  if (!body(sink) || failed_) return false;
  block += "\n\n";
  return write(block);
}

void EventStream::Run(const std::function<bool(EventStream&)>& resync) {
  const std::shared_ptr<EventQueue> q = queue_;
  uint64_t token = ctx_.OnCancel([q] { q->Wake(); });
  using Clock = std::chrono::steady_clock;
  auto interval = opts_.ping.count() > 0 ? Clock::duration(opts_.ping) : Clock::duration(std::chrono::hours(24));
  auto nextPing = Clock::now() + interval;
  while (!failed_ && !ctx_.Done()) {
    EventQueue::Taken t = q->TakeUntil(nextPing);
    if (t.stop) break;
    if (t.resync) {
      if (!resync || !resync(*this)) break;
      continue;
    }
    // Events that waited together go out with one flush.
    for (size_t i = 0; i < t.events.size(); ++i) {
      if (!send(t.events[i].name, t.events[i].data, i + 1 == t.events.size())) break;
    }
    if (!t.events.empty()) continue;
    if (Clock::now() >= nextPing) {
      if (!write(": ping\n\n")) break;
      // As a ticker: the next ping keeps the rhythm, and one missed is not made up.
      nextPing += interval;
      if (nextPing <= Clock::now()) nextPing = Clock::now() + interval;
    }
  }
  ctx_.RemoveOnCancel(token);
  q->Close();
}

}  // namespace pelmar::http
