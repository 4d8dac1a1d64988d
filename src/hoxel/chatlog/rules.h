// The pure rules over a chat's event list: merging streamed text chunks, the
// retry test for failed turns, notices and finished tasks from an engine's
// `_meta.hoxel` info object, and what Stop, Withdraw and Rewind may take back.
// Plain functions of their arguments; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hoxel/acpx/acpx.h"
#include "hoxel/chatlog/event.h"

namespace hoxel::chatlog {

// The default waits before retrying a failed turn: 5, 10, 20, 40, 60, 60, 60
// and 45 seconds (300 s in all).
const std::vector<std::chrono::milliseconds>& DefaultRetryWaits();

// The texts of a refused rewind, in the library's language.
std::string ErrBeforeClearText();
std::string ErrBeforeHandoffText();
std::string ErrMessageNotFoundText();

// Whether later chunks could merge into e (a plain text chunk of a message).
bool Mergeable(const Event& e);

// Adds e to events, merging a streamed text chunk into the last event when
// both belong to the same message and the last event is not yet in the file
// (its index is at least floor). True when merged; e itself is then not
// added, and lists sharing the last event keep it as it was.
bool Add(EventList& events, int64_t floor, EventList::Ptr e);
bool Add(EventList& events, int64_t floor, Event e);

// Whether a turn that failed with this error text may be retried.
bool Retryable(std::string_view errorText);

// The notice carried by an engine's info object (`_meta.hoxel`); now in ms.
std::optional<Event> NoticeFromInfo(const bj::object& info, int64_t nowMs);

// The info object's task list; nullopt when it has no `tasks` key.
std::optional<std::vector<acpx::Task>> TasksFromInfo(const bj::object& info);

// "task" events (without seq and ts) for the tasks of cur that have just finished.
std::vector<Event> FinishedTasks(const std::vector<acpx::Task>& prev, const std::vector<acpx::Task>& cur);

struct StopPlanResult {
  std::vector<Event> users;  // the user events that stopping takes back, in order
  bool onlyUsers = false;    // a turn started and the engine produced nothing yet
};
StopPlanResult StopPlan(const EventList& events);

// The id of the last steering message still waiting in the engine; empty when none.
std::string LastQueued(const EventList& events);

struct RewindAt {
  size_t index = 0;                // the log is cut here, the message included
  std::vector<bj::value> content;  // the message's content blocks
  bool steer = false;
};
// Where the log is cut when rewinding to the user message messageId; a
// refusal (kRefused, one of the three texts above) otherwise.
base::Result<RewindAt> RewindPoint(const EventList& events, std::string_view messageId);

// The message id and content of a replayed user-message chunk; nullopt for any other event.
std::optional<std::pair<std::string, bj::value>> UserChunk(const Event& e);

// The encoded usage object, null when it is empty.
bj::value usageJSON(const bj::object& usage);

}  // namespace hoxel::chatlog
