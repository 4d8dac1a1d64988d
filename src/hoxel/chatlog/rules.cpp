/*
 * Decides, from an event list or an engine's info object, what to merge, retry, report or take
 * back. chunkKey is the one test behind both Mergeable and Add, so a chunk held back from the file
 * is one that Add could still extend. The scans run backward where the newest entry decides and
 * forward where order must be kept. No lock is taken on a list, so a caller whose list can change
 * meanwhile must hold its own.
 */
#include "hoxel/chatlog/rules.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/json.h"
#include "hoxel/i18n/i18n.h"

namespace hoxel::chatlog {

namespace {

const bj::object* objectOf(const bj::value& v) { return v.if_object(); }

std::string_view strAt(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
}

// The chunk key of an event: (sessionUpdate, messageId) of a plain text chunk
// without `_meta`, as views into e.
std::optional<std::pair<std::string_view, std::string_view>> chunkKey(const Event& e) {
  if (e.Kind != "update") return std::nullopt;
  const bj::object* u = objectOf(e.Update);
  // Merging carries over only the new chunk's text and would lose its `_meta`, so such an update
  // stays an event of its own.
  if (!u || u->contains("_meta")) return std::nullopt;
  std::string_view kind = strAt(*u, "sessionUpdate");
  if (kind != "agent_message_chunk" && kind != "agent_thought_chunk") return std::nullopt;
  const bj::value* c = u->if_contains("content");
  if (!c || !c->is_object() || strAt(c->get_object(), "type") != "text") return std::nullopt;
  const bj::value* id = u->if_contains("messageId");
  if (id && !id->is_string() && !id->is_null()) return std::nullopt;
  // An absent, null or empty messageId gives the same empty view, so such chunks merge with one
  // another when their kinds agree.
  return std::make_pair(kind, strAt(*u, "messageId"));
}

// Appends to the update's content text in place: a streamed message of n
// chunks costs O(n), not a copy of the text per chunk. (The event is one no
// other list shares: see EventList::MutableBack.)
void appendText(bj::value& update, std::string_view more) {
  bj::object* u = update.if_object();
  if (!u) return;
  bj::value* c = u->if_contains("content");
  if (!c || !c->is_object()) return;
  // operator[] inserts a null for a missing key; the next line turns that, or a value of another
  // type, into an empty string to append to.
  bj::value& text = c->get_object()["text"];
  if (!text.is_string()) text = "";
  text.get_string().append(more);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, and bytes beyond ASCII are negative where char is
  // signed. In the "C" locale those bytes stay as they are, so the Chinese phrases in Retryable
  // still match.
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

bool containsAny(const std::string& s, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string::npos; });
}

base::Error refusal(std::string text) { return base::Error(base::Kind::kRefused, std::move(text)); }

}  // namespace

const std::vector<std::chrono::milliseconds>& DefaultRetryWaits() {
  static const std::vector<std::chrono::milliseconds> waits = [] {
    // A first wait of 5 s doubling, each at most 60 s, the last cut so that all add up to 300 s.
    std::vector<std::chrono::milliseconds> w;
    int64_t total = 0, next = 5;
    while (total < 300) {
      // The smallest of the doubled wait, the cap and what is left. After 5, 10, 20, 40, 60, 60
      // and 60 the total is 255, so the last wait is 300 - 255 = 45.
      int64_t d = std::min<int64_t>({next, 60, 300 - total});
      w.push_back(std::chrono::seconds(d));
      total += d;
      next *= 2;
    }
    return w;
  }();
  return waits;
}

std::string ErrBeforeClearText() {
  return std::string(
      i18n::T("这条消息在 /clear 之前：清空之后只能回退到清空以后发的消息",
              "This message is from before /clear; after clearing you can only rewind to messages sent since"));
}
std::string ErrBeforeHandoffText() {
  return std::string(
      i18n::T("这条消息是换 agent 之前说的：只能回退到换过来以后发的消息",
              "This message is from before the agent switch; you can only rewind to messages sent since"));
}
std::string ErrMessageNotFoundText() { return std::string(i18n::T("找不到这条消息", "Message not found")); }

bool Mergeable(const Event& e) { return chunkKey(e).has_value(); }

bool Add(EventList& events, int64_t floor, EventList::Ptr e) {
  auto key = chunkKey(*e);
  // The last event may change only while its index is at least floor: with 4 events, floor 3
  // allows a merge and floor 4 does not, as the file already has that event. Equal keys mean the
  // same kind and message id, so thoughts and answer text never join.
  if (key && !events.empty() && static_cast<int64_t>(events.size()) - 1 >= floor && chunkKey(events.back()) == key) {
    Event& last = events.MutableBack();
    // Neither call can fail here, since chunkKey has already found content to be an object.
    const bj::object& nc = e->Update.get_object().at("content").get_object();
    appendText(last.Update, strAt(nc, "text"));
    // Taking the newer seq leaves a gap in the numbers, but numbers that rose through the list
    // still rise.
    last.Seq = e->Seq;  // the first chunk's ts stays
    return true;
  }
  events.push_back(std::move(e));
  return false;
}

bool Add(EventList& events, int64_t floor, Event e) {
  return Add(events, floor, std::make_shared<const Event>(std::move(e)));
}

bool Retryable(std::string_view errorText) {
  std::string s = lower(errorText);
  // Tested ahead of the refusing words, so "403 request not allowed" is retried although it
  // contains "403".
  if (s.find("request not allowed") != std::string::npos) return true;
  // A refusing word beats a network word: "connection closed: quota exceeded" is not retried. The
  // entries of both lists must be lowercase, because s has been lowered.
  if (containsAny(s, {"rate limit", "usage limit", "quota", "invalid", "unauthorized", "401", "403", "credit"}))
    return false;
  return containsAny(s, {"econnreset",          "etimedout",    "enotfound",    "eai_again",  "econnrefused",
                         "socket hang up",      "network",      "connection",   "timeout",    "timed out",
                         "overloaded",          "529",          "502",          "503",        "504",
                         "stream disconnected", "fetch failed", "进程意外退出", "进程退出了", "exited unexpectedly",
                         "process exited"});
}

std::optional<Event> NoticeFromInfo(const bj::object& info, int64_t nowMs) {
  const bj::value* notice = info.if_contains("notice");
  std::string_view level = strAt(info, "noticeLevel");
  if (notice && notice->is_string() && !notice->get_string().empty()) {
    Event e;
    e.Kind = "notice";
    e.Text = std::string(notice->get_string());
    e.Level = level.empty() ? "warn" : std::string(level);
    if (const bj::value* d = info.if_contains("noticeDelayMs"); d && d->is_number()) {
      // A double is cut by hand, since to_number<int64_t> throws on one with a fraction: 1500.7
      // gives 1500.
      int64_t delay = d->is_double() ? static_cast<int64_t>(d->get_double()) : d->to_number<int64_t>();
      if (delay > 0) e.Until = nowMs + delay;
    }
    return e;
  }
  // With the level "retry", a notice that is null, empty or no string still yields an event, one
  // without text or deadline. With another level it yields nothing.
  if (notice && level == "retry") {
    Event e;
    e.Kind = "notice";
    e.Level = "retry";
    return e;
  }
  return std::nullopt;
}

std::optional<std::vector<acpx::Task>> TasksFromInfo(const bj::object& info) {
  const bj::value* v = info.if_contains("tasks");
  if (!v) return std::nullopt;
  std::vector<acpx::Task> tasks;
  if (!base::json::Bind(*v, tasks).ok()) tasks.clear();  // a value that does not read is an empty list
  return tasks;
}

std::vector<Event> FinishedTasks(const std::vector<acpx::Task>& prev, const std::vector<acpx::Task>& cur) {
  std::map<std::string, std::string> before;
  for (const auto& t : prev) before[t.id] = t.status;
  std::vector<Event> out;
  for (const auto& t : cur) {
    // Running tasks and those with a parent are passed over; so, on the next line, is a foreground
    // task that belongs to a tool call.
    if (t.status == "running" || !t.parent.empty()) continue;
    if (!t.background && !t.toolCallId.empty()) continue;
    auto it = before.find(t.id);
    // Only the step out of "running" counts, so a task that had already left it gives no second
    // event. A task absent from prev is reported, as it may have started and finished between two
    // lists.
    if (it != before.end() && it->second != "running") continue;
    Event e;
    e.Kind = "task";
    e.Task = base::json::ToValue(t);
    out.push_back(std::move(e));
  }
  return out;
}

StopPlanResult StopPlan(const EventList& events) {
  StopPlanResult r;
  std::optional<size_t> start;
  for (size_t i = events.size(); i-- > 0;)
    if (events[i].Kind == "turn_start") {
      start = i;
      break;
    }
  // Without a turn_start the whole list is looked at.
  size_t from = start ? *start + 1 : 0;
  std::optional<size_t> activity;
  std::map<std::string, std::string> steerState;
  for (size_t i = from; i < events.size(); i++) {
    const Event& e = events[i];
    if (e.Kind == "ask" || e.Kind == "task" || e.Kind == "update" || e.Kind == "permission") activity = i;
    // Later states overwrite earlier ones, so each message ends up with its newest.
    if (e.Kind == "steer_state") steerState[e.MessageID] = e.Text;
  }
  // The activity mark: the last activity, else the turn_start itself.
  std::optional<size_t> mark = activity ? activity : start;
  for (size_t i = from; i < events.size(); i++) {
    const Event& e = events[i];
    if (e.Kind != "user") continue;
    // With turn_start at 3, user events at 4 and 7 and an update at 5, the mark is 5: event 7 is
    // taken back, event 4 only if it was steered and its newest state is "queued".
    bool afterMark = !mark || i > *mark;
    bool queued = e.Steer && steerState.count(e.MessageID) && steerState[e.MessageID] == "queued";
    if (afterMark || queued) r.users.push_back(e);
  }
  r.onlyUsers = start.has_value() && !activity.has_value();
  return r;
}

std::string LastQueued(const EventList& events) {
  bool activity = false;
  std::map<std::string, std::string> newest;
  for (size_t i = events.size(); i-- > 0;) {
    const Event& e = events[i];
    if (e.Kind == "ask" || e.Kind == "update" || e.Kind == "permission") activity = true;
    // Going backward, the first state met for a message is its newest, so older ones must not
    // replace it.
    if (e.Kind == "steer_state" && !newest.count(e.MessageID)) newest[e.MessageID] = e.Text;
    if (e.Kind != "user") continue;
    // The newest user event alone decides; when it was not steered, older steered messages are not
    // considered.
    if (!e.Steer) return "";
    auto it = newest.find(e.MessageID);
    if (it != newest.end()) return it->second == "queued" ? e.MessageID : "";
    // With no state recorded, the message counts as waiting only if no ask, update or permission
    // came after it.
    return activity ? "" : e.MessageID;
  }
  return "";
}

std::optional<std::pair<std::string, bj::value>> UserChunk(const Event& e) {
  if (e.Kind != "update") return std::nullopt;
  const bj::object* u = objectOf(e.Update);
  if (!u || strAt(*u, "sessionUpdate") != "user_message_chunk") return std::nullopt;
  std::string_view id = strAt(*u, "messageId");
  if (id.empty()) return std::nullopt;
  const bj::value* c = u->if_contains("content");
  // A chunk without content is still a chunk, with a null value as its content.
  return std::make_pair(std::string(id), c ? *c : bj::value());
}

base::Result<RewindAt> RewindPoint(const EventList& events, std::string_view messageId) {
  std::optional<RewindAt> at;
  for (size_t i = 0; i < events.size() && !at; i++) {
    const Event& e = events[i];
    if (e.Kind == "user" && e.MessageID == messageId) {
      at = RewindAt{i, e.Content, e.Steer};
    } else if (auto uc = UserChunk(e); uc && uc->first == messageId) {
      RewindAt r{i, {}, false};
      // A replayed message can span several chunks; those with the same id are gathered until the
      // first event that is not one, and the cut stays at the first chunk.
      for (size_t j = i; j < events.size(); j++) {
        auto more = UserChunk(events[j]);
        if (!more || more->first != messageId) break;
        r.content.push_back(more->second);
      }
      at = std::move(r);
    }
  }
  if (!at) return refusal(ErrMessageNotFoundText());
  // Searched from the message onward: a clear or handoff after it rules the rewind out, and the
  // earlier of the two picks the text.
  for (size_t i = at->index; i < events.size(); i++) {
    if (events[i].Kind != "notice") continue;
    if (events[i].Level == "clear") return refusal(ErrBeforeClearText());
    if (events[i].Level == "handoff") return refusal(ErrBeforeHandoffText());
  }
  return *at;
}

bj::value usageJSON(const bj::object& usage) {
  if (usage.empty()) return nullptr;
  return usage;
}

}  // namespace hoxel::chatlog
