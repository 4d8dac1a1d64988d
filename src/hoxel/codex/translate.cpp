// The server's notifications as session updates: turns, items, streamed text
// and command output, the plan, token counts, renames and retried errors.
//
// Everything here runs on the connection's one notification task, except the
// replay of a loaded thread, which calls itemStarted/itemCompleted from the
// load request's task. The session lock guards the turn state and the item
// states and is released before every send.
#include <boost/json.hpp>
#include <cmath>

#include "base/format.h"
#include "base/json.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/wire.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/rpcline/rpcline.h"

namespace hoxel::codex {

namespace bjson = pelmar::base::json;

namespace {

// Limits in this file count bytes, not characters. A push while the command runs carries the last
// 16384 bytes at most, and the finished card up to 65536, so a card can show more output on
// completion than it did before.
constexpr size_t kLiveTail = 16384;
constexpr size_t kDoneTail = 65536;
// The buffered output of a command is trimmed to its tail past this size;
// nothing shows more than kDoneTail bytes of it.
constexpr size_t kOutputKeep = 4 * kDoneTail;

// Takes a null object and gives null for an absent or differently typed member, so lookups chain
// without checks, as in objOf(&change, "kind"). The pointer leads into the notification's own JSON
// and must not outlive it.
const bj::object* objOf(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v ? v->if_object() : nullptr;
}

const bj::array* arrOf(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v ? v->if_array() : nullptr;
}

// A member that is present and not null.
const bj::value* given(const bj::object* o, std::string_view key) {
  if (!o) return nullptr;
  const bj::value* v = o->if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// A double loses its fraction, so 12.9 reads as 12. An absent member, a null or a numeric string
// like "12" gives nullopt, which callers keep apart from a real 0, as with exit codes.
std::optional<int64_t> intOf(const bj::object* o, std::string_view key) {
  const bj::value* v = given(o, key);
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return std::nullopt;
}

// Just a JSON true counts: absent, null, 1 and "true" all read as false.
bool boolOf(const bj::object* o, std::string_view key) {
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  return v && v->is_bool() && v->get_bool();
}

bj::object textBlock(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }

bj::object textEntry(std::string text) { return {{"type", "content"}, {"content", textBlock(std::move(text))}}; }

// The diff goes out twice, as plain text for the card and in _meta with its path and kind. The
// _meta copy is built first because textEntry then moves the string away; the other way round it
// would be empty.
bj::object diffEntry(const bj::object& change) {
  std::string diff = str(&change, "diff");
  bj::object unified{{"path", str(&change, "path")}, {"kind", str(objOf(&change, "kind"), "type")}, {"diff", diff}};
  bj::object e = textEntry(std::move(diff));
  e["_meta"] = bj::object{{"hoxel", bj::object{{"unifiedDiff", std::move(unified)}}}};
  return e;
}

// Callers pass the item's id as messageId, so streamed pieces and the completed text of one item
// carry the same id.
bj::object chunk(std::string_view kind, std::string text, const std::string& messageId) {
  return {{"sessionUpdate", kind}, {"content", textBlock(std::move(text))}, {"messageId", messageId}};
}

// Wraps extension fields in _meta.hoxel. Standard fields go beside _meta, as the rename branch
// does with title.
bj::object info(bj::object hoxel) {
  return {{"sessionUpdate", "session_info_update"}, {"_meta", bj::object{{"hoxel", std::move(hoxel)}}}};
}

// Diff entries and locations of a change list, in its order.
void changeLists(const bj::array* changes, bj::array& content, bj::array* locations) {
  if (!changes) return;
  for (const bj::value& c : *changes) {
    const bj::object* o = c.if_object();
    if (!o) continue;
    content.push_back(diffEntry(*o));
    // An entry that is not an object is skipped before either list grows, so content and locations
    // keep matching indexes. A completion passes null locations, having sent them with the card.
    if (locations) locations->push_back(bj::object{{"path", str(o, "path")}});
  }
}

// An empty list leaves the key out, so an update never carries an empty content or locations array
// through here.
void putList(bj::object& update, std::string_view key, bj::array list) {
  if (!list.empty()) update[key] = std::move(list);
}

bool isGeneric(std::string_view type) {
  return type == "sleep" || type == "imageView" || type == "dynamicToolCall" || type == "imageGeneration" ||
         type == "contextCompaction" || type == "enteredReviewMode" || type == "exitedReviewMode" ||
         type == "collabAgentToolCall";
}

// The types for which a replay first builds a card through itemStarted. This must agree with the
// branches there that reach the send. subAgentActivity stays out: itemCompleted handles it itself,
// and listing it would run it twice on a replay.
bool isCard(std::string_view type) {
  return type == "commandExecution" || type == "fileChange" || type == "mcpToolCall" || type == "webSearch" ||
         isGeneric(type);
}

// read, read → "read"; search, listFiles → "search"; a mix or anything else → "execute".
std::string commandKind(const bj::array* actions) {
  if (!actions || actions->empty()) return "execute";
  std::string kind;
  for (const bj::value& a : *actions) {
    std::string type = str(a.if_object(), "type");
    std::string cls;
    if (type == "read")
      cls = "read";
    else if (type == "search" || type == "listFiles")
      cls = "search";
    else
      return "execute";
    // The first action sets the class and a later one of another class ends the loop. [search,
    // listFiles] stays "search" throughout, while [read, search] holds "read", meets "search" and
    // gives "execute".
    if (!kind.empty() && kind != cls) return "execute";
    kind = cls;
  }
  return kind;
}

// Joins with a blank line. Non-string parts leave no gap, so ["a", 3, "b"] gives "a\n\nb". An
// empty string still counts as a part, which is why a flag is used and not a test of out.
std::string joinTexts(const bj::array* parts) {
  std::string out;
  if (!parts) return out;
  bool first = true;
  for (const bj::value& p : *parts) {
    if (!p.is_string()) continue;
    if (!first) out += "\n\n";
    out += p.get_string();
    first = false;
  }
  return out;
}

// Whether the item's state has seen streamed text, without creating a state.
bool sawDelta(Session& s, const std::string& id) {
  std::lock_guard l(s.mu);
  auto it = s.items.find(id);
  return it != s.items.end() && it->second->sawDelta;
}

// The caller must hold s.mu and drop the reference before unlocking, because turnCompleted clears
// the map. Code that needs a state for longer takes the shared pointer from Session::state.
ItemState& stateLocked(Session& s, const std::string& id) {
  auto& slot = s.items[id];
  if (!slot) slot = std::make_shared<ItemState>();
  return *slot;
}

}  // namespace

// --- Session helpers ---

std::shared_ptr<ItemState> Session::state(const std::string& itemId) {
  // Creates the state on first use. The shared pointer keeps it alive for its holder after the end
  // of a turn has emptied the map.
  std::lock_guard l(mu);
  auto& slot = items[itemId];
  if (!slot) slot = std::make_shared<ItemState>();
  return slot;
}

// The scope for a request made now. The next withdrawRequests cancels it, so it should be fetched
// anew for each request rather than kept across turns.
base::Context Session::requestScope() {
  std::lock_guard l(mu);
  return scope;
}

// Swaps in a new scope under the lock and cancels the old one after it. A request that asks for
// its scope after the swap gets a live one, and whatever the cancel wakes can take mu.
void Session::withdrawRequests() {
  base::Context fresh = base::Context::WithCancel(base::Context::Background());
  {
    std::lock_guard l(mu);
    std::swap(scope, fresh);
  }
  fresh.Cancel();  // the old scope
}

// --- Texts ---

std::string cutTail(std::string_view s, size_t n) {
  // n bounds the bytes kept from s; the leading "…" comes on top, so a cut result can be n + 3
  // bytes long. A text of exactly n bytes comes back unchanged.
  if (s.size() <= n) return std::string(s);
  // For "x中文" (7 bytes) and n = 4, start is 3, the last byte of "中". The loop moves it to 4, where
  // "文" begins, and the result is "…文".
  size_t start = s.size() - n;
  // A character cut in two is left out whole.
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start++;
  return "…" + std::string(s.substr(start));
}

// One change is named by its path, several by their count. A kind other than "add" or "delete", or
// a missing one, reads as "Edit".
std::string fileTitle(const bj::array& changes) {
  if (changes.empty()) return "Edit files";
  if (changes.size() > 1) return base::Format("Edit %d files", changes.size());
  const bj::object* c = changes[0].if_object();
  std::string kind = str(objOf(c, "kind"), "type");
  std::string verb = kind == "add" ? "Create" : kind == "delete" ? "Delete" : "Edit";
  return verb + " " + str(c, "path");
}

// Fields are used only when they have the expected JSON type; otherwise the title falls back to a
// general one. Types without a branch of their own, such as the review modes, are shown by their
// type name.
std::string genericTitle(std::string_view type, const bj::object& item) {
  auto text = [&](std::string_view key) -> const bj::value* {
    const bj::value* v = item.if_contains(key);
    return v && v->is_string() ? v : nullptr;
  };
  if (type == "sleep") {
    const bj::value* d = item.if_contains("durationMs");
    if (d && d->is_number()) {
      double ms = d->to_number<double>();
      // The test looks at the value before rounding down. 1500.7 becomes 1500 ms and "Sleep 1.5s",
      // 0.5 passes and shows "Sleep 0s", and 0 or a negative value gives plain "Sleep".
      if (ms > 0) {
        auto whole = std::chrono::milliseconds(static_cast<int64_t>(std::floor(ms)));
        return "Sleep " + base::DurationText(whole);
      }
    }
    return "Sleep";
  }
  if (type == "imageView") {
    if (const bj::value* p = text("path")) return "View image " + std::string(p->get_string());
    return "imageView";
  }
  if (type == "dynamicToolCall") {
    if (const bj::value* t = text("tool")) return std::string(t->get_string());
    return "dynamicToolCall";
  }
  if (type == "contextCompaction") return "Compact context";
  if (type == "collabAgentToolCall") {
    const bj::value* t = text("tool");
    std::string tool = t ? std::string(t->get_string()) : "";
    if (tool == "spawnAgent") return "Spawn sub-agent";
    if (tool == "wait") return "Wait for sub-agents";
    if (tool == "sendInput" || tool == "sendMessage" || tool == "followupTask") return "Message sub-agent";
    if (tool == "interruptAgent" || tool == "closeAgent") return "Stop sub-agent";
    if (tool == "listAgents") return "List sub-agents";
    return "Sub-agent";
  }
  return std::string(type);
}

std::string mcpResultText(const bj::value* result) {
  if (!result || result->is_null()) return "";
  std::string text;
  if (const bj::array* parts = arrOf(result->if_object(), "content"))
    for (const bj::value& p : *parts) {
      const bj::object* o = p.if_object();
      if (o && str(o, "type") == "text") text += str(o, "text") + "\n";
    }
  // A result without text parts, such as one with just an image, is shown as its whole JSON. Each
  // text part adds a newline, so even a part with empty text prevents this fallback.
  if (text.empty()) text = bjson::Write(*result);
  return text;
}

// Takes off a shell wrapper so that a card shows the command proper. The prefix must match from
// the first byte, and a command without a listed one is returned as it is.
std::string stripShell(std::string_view command) {
  for (std::string_view prefix :
       {"/bin/zsh -lc ", "/bin/bash -lc ", "bash -lc ", "zsh -lc ", "/bin/sh -c ", "sh -c "}) {
    if (command.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = command.substr(prefix.size());
    // Two characters are required because a lone quote is both front and back of rest. Without the
    // check, size() - 2 would wrap around for "sh -c '".
    if (rest.size() >= 2 && rest.front() == '\'' && rest.back() == '\'') {
      std::string inner(rest.substr(1, rest.size() - 2));
      std::string out;
      for (size_t i = 0; i < inner.size();) {
        // Inside single quotes a shell writes a quote as '\'' (close, escaped quote, reopen). Each
        // such run becomes one quote, so 'echo '\''hi'\''' turns into echo 'hi'.
        if (inner.compare(i, 4, "'\\''") == 0) {
          out += '\'';
          i += 4;
        } else {
          out += inner[i++];
        }
      }
      return out;
    }
    // With double quotes just the outer pair goes. Backslash escapes inside stay as written, so
    // "ls \"x\"" gives ls \"x\".
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"')
      return std::string(rest.substr(1, rest.size() - 2));
    return std::string(rest);
  }
  return std::string(command);
}

// --- Sending ---

void Agent::out(Session& s, bj::object update) {
  // A sub-agent's updates go through relay and are not sent under its own id. Other sessions copy
  // their id under the lock and send once it is released.
  if (s.sub) return relay(s, std::move(update));
  std::string id;
  {
    std::lock_guard l(s.mu);
    id = s.id;
  }
  send(id, std::move(update));
}

// Announces a turn that no prompt asked for. The wake is added only if one was recorded, and
// turnCompleted later sends autoTurn false as the counterpart.
void Agent::autoStart(Session& s, std::optional<acpx::Wake> wake) {
  bj::object hoxel{{"autoTurn", true}};
  if (wake) hoxel["autoTurnWake"] = acp::Encode(*wake);
  std::string id;
  {
    std::lock_guard l(s.mu);
    id = s.id;
  }
  send(id, info(std::move(hoxel)));
}

// The key is the thread id that HandleNotification looks up, and notifications for an unregistered
// thread are dropped. An existing entry under the key is replaced.
void Agent::AddSession(const std::string& key, std::shared_ptr<Session> s) {
  std::lock_guard lock(mu_);
  sessions_[key] = std::move(s);
}

// Streamed text is counted under the number of the running request. tokenUsage later files the
// exact figure under that same number, then advances it, so both sides must use s.req in the same
// way.
void Agent::countTokens(Session& s, int64_t n) {
  if (s.sub) return;
  std::string key, id;
  {
    std::lock_guard l(s.mu);
    key = std::to_string(s.req);
    id = s.id;
  }
  s.tok.Chars(key, n);
  if (s.tok.Due()) send(id, info({{"progress", bj::object{{"outputTokens", s.tok.Total()}}}}));
}

// --- Notifications ---

void Agent::HandleNotification(std::string_view method, const bj::value& params) {
  const bj::object* p = params.if_object();
  std::string thread = str(p, "threadId");
  // Without its first letter the pattern matches both "item/agentMessage/delta" and
  // "item/reasoning/textDelta". These frequent notifications are neither logged nor followed by a
  // look at the rollout file.
  bool streaming = method.find("elta") != std::string_view::npos;
  if (!streaming) logf(base::Format("codex notification: method=%s turn=%s", method, str(p, "turnId")));
  if (thread.empty()) return;
  std::shared_ptr<Session> s;
  {
    // mu_ covers just the lookup. The shared pointer keeps the session alive for the rest of the
    // call, and the handlers below take the session's own lock.
    std::lock_guard lock(mu_);
    auto it = sessions_.find(thread);
    if (it == sessions_.end()) return;
    s = it->second;
  }
  // Cells of the rollout file come with every notification but the streaming ones.
  base::Context bg = base::Context::Background();
  // This comes before the translation below, and also before the check that drops a sub-agent's
  // turn events, so sub-agents have their rollout file followed too. The end of a turn calls
  // rollEndTurn in place of the plain poll.
  if (method == "turn/started") {
    rollPoll(bg, *s);
    rollStartTurn(s);
  } else if (method == "turn/completed") {
    rollEndTurn(bg, *s);
  } else if (!streaming) {
    rollPoll(bg, *s);
  }
  if (s->sub && (method == "error" || method == "turn/started" || method == "turn/completed" ||
                 method == "turn/plan/updated" || method == "thread/name/updated")) {
    // Its turn shows nowhere, but the approvals and questions it left open end with it.
    if (method == "turn/completed") s->withdrawRequests();
    return;
  }

  if (method == "turn/started") {
    turnStarted(*s, objOf(p, "turn"));
  } else if (method == "turn/completed") {
    turnCompleted(*s, objOf(p, "turn"));
  } else if (method == "turn/plan/updated") {
    bj::array entries;
    if (const bj::array* plan = arrOf(p, "plan"))
      for (const bj::value& step : *plan) {
        const bj::object* o = step.if_object();
        std::string st = str(o, "status");
        // Both spellings of the running state are accepted, and an unknown or missing status
        // counts as pending. The entries are sent even when empty, so a plan without steps still
        // reaches the client.
        std::string status = st == "completed"                             ? "completed"
                             : (st == "inProgress" || st == "in_progress") ? "in_progress"
                                                                           : "pending";
        entries.push_back(bj::object{{"content", str(o, "step")}, {"priority", "medium"}, {"status", status}});
      }
    out(*s, {{"sessionUpdate", "plan"}, {"entries", std::move(entries)}});
  } else if (method == "error") {
    // Shows only errors the server will retry. The error that ends a turn is read from
    // turn/completed.
    if (!boolOf(p, "willRetry")) return;
    std::string msg =
        str(objOf(p, "error"), "message") + std::string(i18n::T("（codex 在重试）", " (codex is retrying)"));
    out(*s, info({{"notice", msg}, {"noticeLevel", "retry"}}));
  } else if (method == "thread/name/updated") {
    std::string name = str(p, "name");
    if (name.empty()) return;
    bj::object u = info({{"renamed", true}});
    u["title"] = name;
    out(*s, std::move(u));
  } else if (method == "item/started") {
    // p cannot be null here, since a non-empty thread id was read from it above.
    if (const bj::value* item = p->if_contains("item")) itemStarted(*s, *item);
  } else if (method == "item/completed") {
    if (const bj::value* item = p->if_contains("item")) itemCompleted(*s, *item, false);
  } else if (method == "item/agentMessage/delta" || method == "item/reasoning/textDelta" ||
             method == "item/reasoning/summaryTextDelta") {
    std::string itemId = str(p, "itemId");
    std::string delta = str(p, "delta");
    {
      std::lock_guard l(s->mu);
      // Marks the item before the text goes out, so its completion knows that the text was
      // streamed and does not send it a second time.
      stateLocked(*s, itemId).sawDelta = true;
    }
    // Must come before the move of delta below. The size is in bytes, so "中" counts as 3.
    countTokens(*s, static_cast<int64_t>(delta.size()));
    out(*s, chunk(method == "item/agentMessage/delta" ? "agent_message_chunk" : "agent_thought_chunk", std::move(delta),
                  itemId));
  } else if (method == "item/reasoning/summaryPartAdded") {
    std::string itemId = str(p, "itemId");
    // Puts a blank line between summary parts as joinTexts does for a complete text. The first
    // part is announced before any of its text, so no separator leads the thought.
    if (sawDelta(*s, itemId)) out(*s, chunk("agent_thought_chunk", "\n\n", itemId));
  } else if (method == "thread/tokenUsage/updated") {
    tokenUsage(*s, objOf(p, "tokenUsage"));
  } else if (method == "item/fileChange/patchUpdated") {
    bj::array content, locations;
    changeLists(arrOf(p, "changes"), content, &locations);
    bj::object u{{"sessionUpdate", "tool_call_update"}, {"toolCallId", str(p, "itemId")}};
    putList(u, "content", std::move(content));
    putList(u, "locations", std::move(locations));
    out(*s, std::move(u));
  } else if (method == "item/commandExecution/outputDelta") {
    commandOutput(*s, str(p, "itemId"), str(p, "delta"));
  }
}

void Agent::turnStarted(Session& s, const bj::object* turn) {
  std::string id = str(turn, "id");
  if (s.sub) return;
  std::optional<acpx::Wake> wake;
  bool automatic = false;
  {
    std::lock_guard l(s.mu);
    // A turn a prompt gave up on still runs in Codex; it is nobody's turn now.
    if (s.abandoned.count(id)) return;
  }
  // Stands after the abandoned check, so the late start of a turn given up on does not reset the
  // count of the current one.
  s.tok.Reset();
  std::shared_ptr<rpcline::Conn> interrupt;
  std::string thread;
  {
    std::lock_guard l(s.mu);
    // With a prompt waiting, the new turn is that prompt's, and a recorded wake is dropped as not
    // its cause. With no prompt and no known turn it is an automatic one. If a turn id is already
    // set without a prompt, nothing changes.
    if (s.turnDone) {
      s.turnID = id;
      s.woke.reset();
      // An interrupt asked for before the turn's id was known is taken up now, because
      // turn/interrupt needs that id. Moving it out under the lock makes sure it is sent once.
      interrupt = std::move(s.interruptOn);
      s.interruptOn.reset();
      thread = s.id;
    } else if (s.turnID.empty()) {
      s.turnID = id;
      s.autoTurn = true;
      wake = std::move(s.woke);
      s.woke.reset();
      automatic = true;
    }
  }
  if (automatic) autoStart(s, std::move(wake));
  // Runs apart, since waiting here for the answer would hold up later notifications. The lambda
  // owns copies of the connection pointer and both ids and does not touch the session.
  if (interrupt && !id.empty())
    (void)spawn([this, interrupt, thread, id] {  // none once Close has begun: it kills the server
      base::Context ictx = base::Context::WithTimeout(base::Context::Background(), timing_.interrupt);
      if (auto r = interrupt->Call(ictx, "turn/interrupt", bj::object{{"threadId", thread}, {"turnId", id}}); !r.ok())
        logf("turn/interrupt failed: err=" + r.error().Message());
    });
}

void Agent::turnCompleted(Session& s, const bj::object* turn) {
  if (s.sub) return;
  std::string id = str(turn, "id");
  std::string status = str(turn, "status");
  std::optional<std::string> msg;
  std::string details;
  if (const bj::object* e = objOf(turn, "error")) {
    // msg stays nullopt for a turn without an error, which differs from an error whose message is
    // empty.
    msg = str(e, "message");
    details = str(e, "additionalDetails");
  }
  bool match = false, autoEnded = false;
  std::string sid;
  {
    std::lock_guard l(s.mu);
    sid = s.id;
    s.items.clear();
    if (s.abandoned.erase(id)) {
      match = false;  // the late end of a turn given up on
    } else if (s.turnID.empty() && s.turnDone) {
      // The waiting prompt's turn is not known yet: its turn/start answer
      // says which turn it is, and only then can this end be its end.
      s.early = TurnResult{id, status, msg, details};
    } else {
      // An empty turnID accepts whichever turn ended; otherwise the ids must agree. While "turn-1"
      // runs, the end of "turn-0" leaves match false, so neither the open requests nor the waiting
      // prompt are touched.
      match = s.turnID.empty() || s.turnID == id;
    }
    if (match && s.autoTurn) {
      s.autoTurn = false;
      autoEnded = true;
    }
  }
  if (match) {
    // Open approvals and questions are cancelled before finish reports the result, so the turn's
    // requests are withdrawn by the time its end is passed on.
    s.withdrawRequests();
    s.finish(id, status, std::move(msg), std::move(details));
  }
  if (autoEnded) send(sid, info({{"autoTurn", false}}));
}

void Agent::tokenUsage(Session& s, const bj::object* usage) {
  if (s.sub) return;
  const bj::object* last = objOf(usage, "last");
  std::string key, id;
  {
    std::lock_guard l(s.mu);
    key = std::to_string(s.req);
    // Advancing the number makes text streamed from now on count towards the next request and not
    // towards the one just settled.
    s.req++;
    id = s.id;
  }
  s.tok.Exact(key, intOf(last, "outputTokens").value_or(0));
  send(id, info({{"progress", bj::object{{"outputTokens", s.tok.Total()}}}}));
  int64_t input = intOf(last, "inputTokens").value_or(0);
  // With 12000 input tokens and a window of 200000 this sends contextTokens 12000 and
  // contextWindow 200000. A missing input count reads as 0 and sends nothing; a missing window is
  // left out.
  if (input >= 1) {
    bj::object progress{{"contextTokens", input}};
    if (int64_t window = intOf(usage, "modelContextWindow").value_or(0); window > 0) progress["contextWindow"] = window;
    send(id, info({{"progress", std::move(progress)}}));
  }
}

void Agent::commandOutput(Session& s, const std::string& itemId, const std::string& delta) {
  std::optional<std::string> push;
  {
    std::lock_guard l(s.mu);
    ItemState& st = stateLocked(s, itemId);
    st.output += delta;
    // Past 262144 bytes the buffer drops to 65537, so erasing happens rarely and not on each
    // delta. The one byte beyond kDoneTail matters: it keeps the text longer than cutTail's limit,
    // so the final card still starts with "…".
    if (st.output.size() > kOutputKeep) st.output.erase(0, st.output.size() - kDoneTail - 1);
    auto now = clock_->Monotonic();
    // The first output is pushed at once, later output only after more than outputPush has passed.
    // Skipped deltas are not lost: each push sends the tail of the whole buffer, and completion
    // sends the rest.
    if (!st.lastPush || now - *st.lastPush > timing_.outputPush) {
      st.lastPush = now;
      push = cutTail(st.output, kLiveTail);
    }
  }
  if (!push) return;
  bj::array content;
  content.push_back(textEntry(std::move(*push)));
  out(s, {{"sessionUpdate", "tool_call_update"}, {"toolCallId", itemId}, {"content", std::move(content)}});
}

// --- Items ---

void Agent::itemStarted(Session& s, const bj::value& item) {
  const bj::object* o = item.if_object();
  std::string type = str(o, "type");
  std::string id = str(o, "id");
  std::string title, kind;
  bool keepTitle = true;
  bj::object u{{"sessionUpdate", "tool_call"}, {"toolCallId", id}};
  bj::array content, locations;
  std::optional<bj::value> rawInput;
  if (type == "commandExecution") {
    // The stripped command serves as title and as rawInput's command, so the shell wrapper shows
    // in neither.
    title = stripShell(str(o, "command"));
    kind = commandKind(arrOf(o, "commandActions"));
    rawInput = bj::object{{"command", title}, {"cwd", str(o, "cwd")}};
  } else if (type == "fileChange") {
    const bj::array* changes = arrOf(o, "changes");
    title = fileTitle(changes ? *changes : bj::array{});
    kind = "edit";
    changeLists(changes, content, &locations);
  } else if (type == "mcpToolCall") {
    title = str(o, "server") + " · " + str(o, "tool");
    kind = "other";
    if (const bj::value* args = given(o, "arguments")) rawInput = *args;
  } else if (type == "webSearch") {
    std::string query = str(o, "query");
    title = query.empty() ? "Web search" : "Search: " + query;
    kind = "fetch";
    rawInput = bj::object{{"query", query}};
    keepTitle = false;
  } else if (isGeneric(type)) {
    title = genericTitle(type, *o);
    kind = "other";
    rawInput = *o;
    keepTitle = false;
  } else if (type == "subAgentActivity") {
    // subAgentActivity takes a shared pointer, so the item is passed over when the session is no
    // longer owned by one.
    if (auto self = s.weak_from_this().lock()) subAgentActivity(self, item);
    return;
  } else {
    return;  // messages, reasoning, plans, user messages and unknown items have no card
  }
  if (keepTitle) {
    std::lock_guard l(s.mu);
    // Stored before the card is sent, so whoever reacts to the card finds the title in place.
    stateLocked(s, id).title = title;
  }
  u["title"] = title;
  u["kind"] = kind;
  u["status"] = "in_progress";
  if (rawInput) u["rawInput"] = std::move(*rawInput);
  putList(u, "content", std::move(content));
  putList(u, "locations", std::move(locations));
  out(s, std::move(u));
}

void Agent::itemCompleted(Session& s, const bj::value& item, bool replay) {
  const bj::object* o = item.if_object();
  std::string type = str(o, "type");
  std::string id = str(o, "id");
  // A stored thread holds finished items, so a replay creates the card first and then completes it
  // as a live item would be.
  if (replay && isCard(type)) itemStarted(s, item);
  std::string status = str(o, "status");
  // A declined command or file change shows as failed. MCP calls look at "failed" alone.
  bool failedStatus = status == "failed" || status == "declined";
  auto update = [&](std::string_view st) {
    return bj::object{{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", st}};
  };

  if (type == "agentMessage") {
    bool streamed;
    {
      std::lock_guard l(s.mu);
      streamed = stateLocked(s, id).sawDelta;
    }
    bj::array replies;
    if (const bj::array* qs = arrOf(o, "questions"))
      for (const bj::value& q : *qs) {
        const bj::object* qo = q.if_object();
        const bj::array* opts = arrOf(qo, "options");
        if (!opts || opts->empty()) continue;
        replies.push_back(bj::object{{"question", str(qo, "title")}, {"options", *opts}});
      }
    bj::object u;
    // Live text that was already streamed is not repeated. If it has quick replies, an empty chunk
    // with the same messageId carries them. A replay sends the full text, as nothing was streamed
    // to this client.
    if (!streamed || replay)
      u = chunk("agent_message_chunk", str(o, "text"), id);
    else if (!replies.empty())
      u = chunk("agent_message_chunk", "", id);
    else
      return;
    if (!replies.empty()) u["_meta"] = bj::object{{"hoxel", bj::object{{"quickReplies", std::move(replies)}}}};
    out(s, std::move(u));
  } else if (type == "reasoning") {
    if (!replay && sawDelta(s, id)) return;
    std::string text = joinTexts(arrOf(o, "summary"));
    // The summary is preferred; the full reasoning content stands in when there is none.
    if (text.empty()) text = joinTexts(arrOf(o, "content"));
    if (!text.empty()) out(s, chunk("agent_thought_chunk", std::move(text), id));
  } else if (type == "plan") {
    if (std::string text = str(o, "text"); replay && !text.empty()) out(s, chunk("agent_message_chunk", text, id));
  } else if (type == "subAgentActivity") {
    if (auto self = s.weak_from_this().lock()) subAgentActivity(self, item);
  } else if (type == "userMessage") {
    // This must precede the replay test: a sub-agent's user message is handled live as well, while
    // an ordinary session's is sent only on a replay, one chunk for each text input.
    if (s.sub) return subPrompt(s, item);
    if (!replay) return;
    std::optional<std::string> clientId;
    if (const bj::value* c = given(o, "clientId"); c && c->is_string()) clientId = std::string(c->get_string());
    if (const bj::array* inputs = arrOf(o, "content"))
      for (const bj::value& in : *inputs) {
        const bj::object* io = in.if_object();
        if (str(io, "type") != "text") continue;
        bj::object u{{"sessionUpdate", "user_message_chunk"}, {"content", textBlock(str(io, "text"))}};
        if (clientId) u["messageId"] = *clientId;
        out(s, std::move(u));
      }
  } else if (type == "commandExecution") {
    std::string output;
    // The server's own total wins, even when it is an empty string. Otherwise the buffer that
    // commandOutput filled is used, which holds at least the tail the card shows.
    if (const bj::value* agg = given(o, "aggregatedOutput"); agg && agg->is_string()) {
      output = agg->get_string();
    } else {
      std::lock_guard l(s.mu);
      if (auto it = s.items.find(id); it != s.items.end()) output = it->second->output;
    }
    std::optional<int64_t> exitCode = intOf(o, "exitCode");
    std::optional<int64_t> duration = intOf(o, "durationMs");
    // An exit code other than 0 fails the card whatever the status says: "completed" with exit
    // code 2 shows as failed. rawOutput still carries the server's own status word.
    bj::object u = update(failedStatus || (exitCode && *exitCode != 0) ? "failed" : "completed");
    if (!output.empty()) u["content"] = bj::array{textEntry(cutTail(output, kDoneTail))};
    bj::object raw{{"status", status}};
    if (exitCode) raw["exitCode"] = *exitCode;
    if (duration) raw["durationMs"] = *duration;
    u["rawOutput"] = std::move(raw);
    out(s, std::move(u));
  } else if (type == "fileChange") {
    bj::object u = update(failedStatus ? "failed" : "completed");
    bj::array content;
    changeLists(arrOf(o, "changes"), content, nullptr);
    putList(u, "content", std::move(content));
    out(s, std::move(u));
  } else if (type == "mcpToolCall") {
    bool failed = status == "failed";
    std::string text;
    if (failed) {
      // The error is shown as its JSON. Without one the text stays empty and the update has no
      // content.
      if (const bj::value* e = given(o, "error")) text = bjson::Write(*e);
    } else {
      text = mcpResultText(o->if_contains("result"));
    }
    bj::object u = update(failed ? "failed" : "completed");
    if (!text.empty()) u["content"] = bj::array{textEntry(cutTail(text, kDoneTail))};
    out(s, std::move(u));
  } else if (type == "webSearch" || isGeneric(type)) {
    out(s, update("completed"));
  }
}

}  // namespace hoxel::codex
