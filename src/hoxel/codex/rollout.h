// Reading Codex's rollout files: the JSON-lines history that Codex writes for
// every thread under $CODEX_HOME/sessions/YYYY/MM/DD/rollout-…-<thread>.jsonl.
// The adapter never writes them, takes no lock on them and keeps nothing of
// them between calls except a follower's offset.
//
// Code-mode cells (the custom tool `exec` and the function `wait`) appear
// only here, so they are shown as cards from these lines: live by a follower
// (RollTail) that reads only the bytes appended since its last poll, and on
// session/load by a replay of the whole file among the thread's items.
//
// A RollTail is shared by the poller task, the notification task and
// rollEndTurn; its lock `mu` guards every field and is held for a whole poll,
// including the sends, so one follower's cards leave in file order. The free
// functions here keep no state and may be called from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json_members.h"

namespace hoxel::codex {

namespace bj = boost::json;

// The item of a rollout line; members not listed are ignored.
struct RollPayload {
  std::string type;
  std::string name;
  std::string ns;  // "namespace"
  std::string call_id;
  std::string input;
  std::string arguments;
  bj::value output;  // kept as it came
};
constexpr auto JSONMembers(const RollPayload*) {
  using namespace pelmar::base::json;
  return Members(Member("type", &RollPayload::type), Member("name", &RollPayload::name),
                 Member("namespace", &RollPayload::ns), Member("call_id", &RollPayload::call_id),
                 Member("input", &RollPayload::input), Member("arguments", &RollPayload::arguments),
                 Member("output", &RollPayload::output));
}

// One line of a rollout file (`rollLine`).
struct RollLine {
  std::string timestamp;
  std::string type;
  RollPayload payload;
};
constexpr auto JSONMembers(const RollLine*) {
  using namespace pelmar::base::json;
  return Members(Member("timestamp", &RollLine::timestamp), Member("type", &RollLine::type),
                 Member("payload", &RollLine::payload));
}

// An open code-mode call (`rollCall`): its tool and, for exec, its source.
struct RollCall {
  std::string tool;
  std::string code;
};

// The follower of one session's rollout file (`rollTail`).
struct RollTail {
  std::mutex mu;  // guards every field below
  std::string thread;
  std::string path;  // empty until the file is found
  int64_t off = 0;   // read up to here; always just past a line feed
  bool fromEnd = false;
  std::optional<std::chrono::steady_clock::time_point> lastLook;
  std::map<std::string, RollCall> open;  // call id → call whose output has not been seen
  // The poller task, while one runs: setting *stop (and notifying stopCv)
  // ends it. Each poller has a flag of its own, so one told to stop never
  // mistakes a successor's start for its own.
  std::shared_ptr<bool> stop;
  std::condition_variable stopCv;
  std::optional<std::thread> poller;

  RollTail(std::string threadId, bool startAtEnd) : thread(std::move(threadId)), fromEnd(startAtEnd) {}
  ~RollTail();  // joins a poller left running
  RollTail(const RollTail&) = delete;
  RollTail& operator=(const RollTail&) = delete;
};

// One code-mode line of a replay (`rollEvent`): its time in ms since 1970.
struct RollEvent {
  int64_t at = 0;
  RollLine line;
};

// The Codex home: the last CODEX_HOME= entry of env (even an empty one), else
// the process's CODEX_HOME; an empty value means ~/.codex.
std::string CodexHome(const std::vector<std::string>& env);
// The first file sessions/*/*/*/rollout-*-<thread>.jsonl under home in name
// order (folders first, then names, bytewise), or empty. A thread id that is
// empty or holds "/", "*", "?" or "[" has none.
std::string FindRollout(const std::string& home, const std::string& thread);

// Decodes a line and says whether it is a code-mode line. Lines without the
// bytes "response_item" (quoted) and call are refused undecoded.
std::pair<RollLine, bool> parseRollLine(std::string_view line);
// The card content: the code, then the output (its last 65,536 bytes after "…").
bj::array callContent(const RollCall& call, std::string_view output);
// A cell's output as one text, and whether the cell failed.
std::pair<std::string, bool> cellOutput(const bj::value& raw);
// The first line of the source worth a title, trimmed, at most 80 characters + "…".
std::string firstCodeLine(std::string_view code);
// The code-mode lines of a file with a readable timestamp, in time order
// (file order among equal times).
std::vector<RollEvent> rolloutCalls(const std::string& path);
// The trimmed, non-empty user texts recorded after byte offset off (from the
// start when the file is shorter than off).
std::vector<std::string> rolloutUserTexts(const std::string& path, int64_t off);

// One step of a replay: a cell event, or an item of a turn.
struct ReplayStep {
  const RollEvent* event = nullptr;  // set for a cell
  const bj::value* item = nullptr;   // set for an item
};
// The order of a replay: each item after every remaining cell whose time is
// not after the item's startedAtMs (items without one take no cells), then the
// cells that remain.
std::vector<ReplayStep> replayOrder(const std::vector<RollEvent>& events, const bj::array& turns);

// What one poll consumed: the whole lines appended since the last poll.
struct PollRead {
  bool looked = false;  // the file was searched for
  size_t bytes = 0;     // bytes read from the file
  std::vector<std::string> lines;
};
// Steps 1-4 of a poll, with the follower's lock held by the caller: finds the
// file (at most once per lookEvery), reads what was appended and advances off
// past the last line feed. find gives the file's path or empty.
PollRead rollRead(RollTail& t, std::chrono::steady_clock::time_point now, std::chrono::milliseconds lookEvery,
                  const std::function<std::string()>& find);

}  // namespace hoxel::codex
