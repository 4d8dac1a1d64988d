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
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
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
  return Members(
      Member("seq", &Event::Seq), Member("ts", &Event::TS), Member("kind", &Event::Kind),
      Member("messageId", &Event::MessageID, kOmitEmpty), Member("content", &Event::Content, kOmitEmpty),
      Member("steer", &Event::Steer, kOmitEmpty), Member("now", &Event::Now, kOmitEmpty),
      Member("held", &Event::Held, kOmitEmpty), Member("from", &Event::From, kOmitEmpty),
      Member("update", &Event::Update, kOmitEmpty), Member("auto", &Event::Auto, kOmitEmpty),
      Member("wake", &Event::Wake, kOmitEmpty), Member("stopReason", &Event::StopReason, kOmitEmpty),
      Member("durationMs", &Event::DurationMs, kOmitEmpty), Member("outputTokens", &Event::OutputTokens, kOmitEmpty),
      Member("error", &Event::Error, kOmitEmpty), Member("costUsd", &Event::CostUSD, kOmitEmpty),
      Member("providerUsage", &Event::ProviderUsage, kOmitEmpty), Member("agent", &Event::Agent, kOmitEmpty),
      Member("ctxTokens", &Event::ContextTokens, kOmitEmpty), Member("ctxWindow", &Event::ContextWindow, kOmitEmpty),
      Member("reqId", &Event::ReqID, kOmitEmpty), Member("request", &Event::Request, kOmitEmpty),
      Member("response", &Event::Response, kOmitEmpty), Member("task", &Event::Task, kOmitEmpty),
      Member("level", &Event::Level, kOmitEmpty), Member("text", &Event::Text, kOmitEmpty),
      Member("until", &Event::Until, kOmitEmpty), Member("exit", &Event::Exit, kOmitEmpty),
      Member("", &Event::Rest, kRest));
}

// One event as its line (without the line feed).
std::string EncodeLine(const Event& e);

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

// The log file of one chat. Created with mode 0600.
struct File {
  std::string Path;
  int64_t Flushed = 0;  // events at the start of the in-memory list already in the file

  // Appends the events, one line each, in one write. A last line that an
  // earlier write left without its line feed is ended first, so it stays a
  // line of its own (skipped on reading when it is torn).
  base::Status Append(const std::vector<Event>& events) const;
  // Replaces the whole file: writes "<Path>.tmp" and renames it over the log;
  // on failure the log file is untouched.
  base::Status WriteAll(const std::vector<Event>& events) const;
  // WriteAll, then Flushed = the number of events.
  base::Status Rewrite(const std::vector<Event>& events);
};

}  // namespace hoxel::chatlog
