// The chat event log: one chat with any engine recorded as a list of events
// (what the user sent, turns, streamed session updates, notices, open requests
// and their answers, finished tasks, usage), kept in a file of one JSON object
// per line. The web application replays the events; the chat session decides
// from them what Stop, Withdraw and Rewind may do.
//
// Event is a plain value. ReadFile and the File operations touch only the
// file they are given; callers serialise writes to one file (the chat
// session's file lock).
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json_members.h"

namespace hoxel::chatlog {

namespace base = pelmar::base;
namespace bj = boost::json;

struct Event {
  int64_t Seq = 0;
  int64_t TS = 0;  // ms since the Unix epoch
  std::string Kind;
  std::string MessageID;
  std::vector<bj::value> Content;  // a user message's content blocks, as encoded
  bool Steer = false;
  bool Now = false;   // kept, never set
  bool Held = false;  // kept, never set
  std::string From;   // kept, never set
  bj::value Update;   // a session update, as encoded
  bool Auto = false;
  bj::value Wake;
  std::string StopReason;
  int64_t DurationMs = 0;
  int64_t OutputTokens = 0;
  std::string Error;
  double CostUSD = 0;  // kept, never set
  bj::value ProviderUsage;
  std::string Agent;
  int64_t ContextTokens = 0;
  int64_t ContextWindow = 0;
  std::string ReqID;
  bj::value Request;
  bj::value Response;
  bj::value Task;
  std::string Level;
  std::string Text;
  int64_t Until = 0;
  std::optional<int64_t> Exit;  // kept, never set; 0 is a value when present
  bj::object Rest;              // keys of newer writers, kept
};

constexpr auto JSONMembers(const Event*) {
  using namespace pelmar::base::json;
  return Members(Member("seq", &Event::Seq), Member("ts", &Event::TS), Member("kind", &Event::Kind),
                 Member("messageId", &Event::MessageID, kOmitEmpty), Member("content", &Event::Content, kOmitEmpty),
                 Member("steer", &Event::Steer, kOmitEmpty), Member("now", &Event::Now, kOmitEmpty),
                 Member("held", &Event::Held, kOmitEmpty), Member("from", &Event::From, kOmitEmpty),
                 Member("update", &Event::Update, kOmitEmpty), Member("auto", &Event::Auto, kOmitEmpty),
                 Member("wake", &Event::Wake, kOmitEmpty), Member("stopReason", &Event::StopReason, kOmitEmpty),
                 Member("durationMs", &Event::DurationMs, kOmitEmpty),
                 Member("outputTokens", &Event::OutputTokens, kOmitEmpty), Member("error", &Event::Error, kOmitEmpty),
                 Member("costUsd", &Event::CostUSD, kOmitEmpty),
                 Member("providerUsage", &Event::ProviderUsage, kOmitEmpty), Member("agent", &Event::Agent, kOmitEmpty),
                 Member("ctxTokens", &Event::ContextTokens, kOmitEmpty),
                 Member("ctxWindow", &Event::ContextWindow, kOmitEmpty), Member("reqId", &Event::ReqID, kOmitEmpty),
                 Member("request", &Event::Request, kOmitEmpty), Member("response", &Event::Response, kOmitEmpty),
                 Member("task", &Event::Task, kOmitEmpty), Member("level", &Event::Level, kOmitEmpty),
                 Member("text", &Event::Text, kOmitEmpty), Member("until", &Event::Until, kOmitEmpty),
                 Member("exit", &Event::Exit, kOmitEmpty), Member("", &Event::Rest, kRest));
}

// A list of events that copies cheaply. It holds its events through shared
// pointers to const: copies of a list share the events themselves, and an
// event never changes once it is in a list (MutableBack, the one way to
// change one, copies it first when another list shares it). Lists iterate
// and index as const Event&. Distinct lists may be used from distinct
// threads, whatever events they share; one list changed by one thread and
// read by another needs the caller's lock.
class EventList {
 public:
  using value_type = Event;
  using Ptr = std::shared_ptr<const Event>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Event;
    using difference_type = std::ptrdiff_t;
    using pointer = const Event*;
    using reference = const Event&;

    const_iterator() = default;
    explicit const_iterator(std::vector<Ptr>::const_iterator it) : it_(it) {}
    reference operator*() const { return **it_; }
    pointer operator->() const { return it_->get(); }
    reference operator[](difference_type n) const { return *it_[n]; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    const_iterator& operator--() {
      --it_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(it_--); }
    const_iterator& operator+=(difference_type n) {
      it_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      it_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator a, difference_type n) { return a += n; }
    friend const_iterator operator+(difference_type n, const_iterator a) { return a += n; }
    friend const_iterator operator-(const_iterator a, difference_type n) { return a -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.it_ - b.it_; }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.it_ == b.it_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.it_ <=> b.it_; }
    // The shared pointer under the iterator.
    const Ptr& Shared() const { return *it_; }

   private:
    std::vector<Ptr>::const_iterator it_;
  };

  EventList() = default;
  // Takes the events over, each into a shared pointer of its own.
  EventList(std::vector<Event> events);  // implicit: a vector passes where a list is asked for
  EventList(std::initializer_list<Event> events) : EventList(std::vector<Event>(events)) {}
  EventList(std::initializer_list<Ptr> events) : items_(events) {}

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const Event& operator[](size_t i) const { return *items_[i]; }
  const Event& front() const { return *items_.front(); }
  const Event& back() const { return *items_.back(); }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  const Ptr& Shared(size_t i) const { return items_[i]; }

  void reserve(size_t n) { items_.reserve(n); }
  void clear() { items_.clear(); }
  void push_back(Event e) { items_.push_back(std::make_shared<const Event>(std::move(e))); }
  void push_back(Ptr e) { items_.push_back(std::move(e)); }
  // Keeps the first n events (n at most size()).
  void resize(size_t n) { items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(n), items_.end()); }
  // The last event, to change: copied first when another list shares it.
  Event& MutableBack();
  // The events from..to as a list of their own, sharing them.
  EventList Slice(size_t from, size_t to) const;
  // A copy of the events themselves.
  std::vector<Event> ToVector() const;

 private:
  std::vector<Ptr> items_;
};

// One event as its line (without the line feed).
std::string EncodeLine(const Event& e);
// Appends the JSON of e to out, byte for byte what base::json::Write gives
// for base::json::ToValue(e) with these escapes, without building the tree.
void AppendEvent(std::string& out, const Event& e, bool escapeHTML = false);

// Writes the JSON list of the events, byte for byte what base::json::Write
// gives for base::json::ToValue(events) with these escapes, to write in
// pieces of about blockSize bytes (an event larger than that is one piece):
// the memory it takes is one piece, not the list's text. Stops at write's
// first failure and returns it.
base::Status WriteEventsJSON(const EventList& events, const std::function<base::Status(std::string_view)>& write,
                             bool escapeHTML = true, size_t blockSize = size_t{64} << 10);

// What ReadFile passed over.
struct ReadReport {
  int badLines = 0;   // lines that did not decode (empty ones included)
  int longLines = 0;  // lines longer than the limit, skipped without being held
};

// The events of a log file; a missing file is an empty list. Lines that do not
// decode are skipped, and so are lines longer than maxLine (128 MiB by
// default): one broken or oversized line never makes a chat unopenable. A
// read error ends the reading with that error.
base::Result<std::vector<Event>> ReadFile(const std::string& path, ReadReport* report = nullptr,
                                          size_t maxLine = size_t{128} << 20);
// ReadFile, into a shared list.
base::Result<EventList> ReadEvents(const std::string& path, ReadReport* report = nullptr,
                                   size_t maxLine = size_t{128} << 20);

// The log file of one chat. Created with mode 0600.
//
// A File keeps its descriptor open between appends, and with it whether the
// file ends in a line feed, so an append is one write. A file the descriptor
// no longer names (removed, or renamed over by another writer) is opened
// again at the next append. A File is not thread-safe; it moves, never copies.
class File {
 public:
  File() = default;
  explicit File(std::string path, int64_t flushed = 0) : Path(std::move(path)), Flushed(flushed) {}

  std::string Path;
  int64_t Flushed = 0;  // events at the start of the in-memory list already in the file

  // Appends the events, one line each, in one write. A last line that an
  // earlier write left without its line feed is ended first, so it stays a
  // line of its own (skipped on reading when it is torn).
  base::Status Append(const EventList& events);
  // Append of lines already encoded, each ending in a line feed.
  base::Status AppendEncoded(std::string_view lines);
  // Replaces the whole file: writes "<Path>.tmp" and renames it over the log;
  // on failure the log file is untouched.
  base::Status WriteAll(const EventList& events);
  // WriteAll, then Flushed = the number of events.
  base::Status Rewrite(const EventList& events);

 private:
  base::Status openForAppend();

  pelmar::base::Fd fd_;     // open for appending; closed when the tail is not known
  bool endsInLine_ = true;  // the file ends in a line feed (or is empty); valid while fd_ is open
  std::string buf_;         // the lines of one Append, kept for the next one
};

}  // namespace hoxel::chatlog

template <>
struct pelmar::base::json::ListType<hoxel::chatlog::EventList> : std::true_type {};
