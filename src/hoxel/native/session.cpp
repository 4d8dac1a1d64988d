/*
 * Keeps one conversation's history, settings, message queue and turn state, and saves the history
 * through the agent's store. New entries join entries and unsaved together under mu, then flush
 * appends the waiting ones; rewind and answerUnanswered can rewrite the stored history instead. An
 * index, idx, follows entries through syncIndex and serves the model context and the tool call
 * checks. A turn lasts from begin to its finish function, while enqueue takes in messages and
 * drainQueue moves them into the history. Where locks nest, fileMu or steerMu comes before mu, and
 * send and flush are called with mu released because they lock it themselves.
 */
#include "hoxel/native/session.h"

#include <algorithm>
#include <chrono>

#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/internal.h"

namespace hoxel::native {

// The tag is declared before the error that points to it, and both are static, so the pointer
// stays valid and callers share one error.
const base::Error& ErrStopped() {
  static const base::SentinelTag tag{"stopped"};
  static const base::Error e = base::Error::Sentinel(&tag, base::Kind::kCanceled, base::Text::Plain("stopped"));
  return e;
}

// Wall clock time, so a clock adjustment can make a later entry carry an earlier stamp.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The three optional counts are left out when unset, which keeps "not reported" apart from zero.
bj::value turnCounts::toJSON() const {
  bj::object o;
  o["inputTokens"] = inputTokens;
  o["outputTokens"] = outputTokens;
  o["totalTokens"] = totalTokens;
  if (cachedReadTokens) o["cachedReadTokens"] = *cachedReadTokens;
  if (cachedWriteTokens) o["cachedWriteTokens"] = *cachedWriteTokens;
  if (thoughtTokens) o["thoughtTokens"] = *thoughtTokens;
  return o;
}

session::session(Agent* agent, std::string sid, std::vector<entry> es, sessionMeta m)
    : a(agent), id(std::move(sid)), entries(std::move(es)), meta(std::move(m)) {
  // Filled from meta, not from m, which has been moved from by now. The set answers allowed; the
  // list in meta is what gets saved.
  rules.insert(meta.Allow.begin(), meta.Allow.end());
}

std::string session::currentID() {
  std::lock_guard l(mu);
  return id;
}
std::string session::cwd() {
  std::lock_guard l(mu);
  return meta.Cwd;
}
std::string session::mode() {
  std::lock_guard l(mu);
  return meta.Mode;
}
bj::object session::clientMetaMap() {
  std::lock_guard l(mu);
  return clientMeta;
}
bool session::allowed(const std::string& rule) {
  std::lock_guard l(mu);
  return rules.count(rule) > 0;
}
// A rule already present returns early, so no second meta entry is written for it. The inner scope
// ends before saveMeta, which locks mu again.
void session::allow(const std::string& rule) {
  if (rule.empty()) return;
  {
    std::lock_guard l(mu);
    if (!rules.insert(rule).second) return;
    meta.Allow.push_back(rule);
  }
  saveMeta();
}
void session::markRead(const std::string& path, const std::string& version) {
  std::lock_guard l(mu);
  read[path] = version;
}
std::string session::readVersion(const std::string& path) {
  std::lock_guard l(mu);
  auto it = read.find(path);
  return it == read.end() ? "" : it->second;
}
void session::setStreamCancel(std::optional<base::Context> c) {
  std::lock_guard l(mu);
  streamCancel = std::move(c);
}
void session::setLastInput(int64_t input, int64_t chars) {
  std::lock_guard l(mu);
  lastInput = input;
  // Both values must be positive, or the former scale stays. Input 1000 for 4000 chars gives 0.25;
  // without the casts the integer division would give 0.
  if (input > 0 && chars > 0) charScale = static_cast<double>(input) / static_cast<double>(chars);
}
bool session::isBusy() {
  std::lock_guard l(mu);
  return busy;
}
bool session::isUrgent() {
  std::lock_guard l(mu);
  return urgentOn;
}
bool session::hasQueued() {
  std::lock_guard l(mu);
  return !queue.empty();
}
// Created on first demand and shared with enqueue, which cancels it when an urgent message
// arrives. After drainQueue has reset it, the next call makes a new one.
base::Context session::urgentWait() {
  std::lock_guard l(mu);
  if (!urgent) urgent = base::Context::WithCancel(base::Context::Background());
  return *urgent;
}
void session::resetIndex() {
  idx = historyIndex{};
  idx.id = id;
}

// Call with mu held. Two cursors move through entries: upto for call ids and notes, ctxUpto for
// the model context, so the first can go on while the context is lent. Each call reads only what
// was added since the last one. A changed id or a history shorter than a cursor starts over; an
// edit that keeps the length is not noticed, so code that inserts or erases must call resetIndex.
void session::syncIndex() {
  if (idx.id != id || idx.upto > entries.size() || idx.ctxUpto > entries.size()) resetIndex();
  for (; idx.upto < entries.size(); ++idx.upto) {
    const entry& e = entries[idx.upto];
    if (e.ContextNote) idx.noted = true;
    if (e.T == "compact") idx.noted = false;
    if (e.T != "msg" || !e.Msg) continue;
    for (const llm::ToolCall& tc : e.Msg->ToolCalls) {
      idx.calls.insert(tc.ID);
      // A result may already have been seen before its call; such a call is not open.
      if (!idx.results.count(tc.ID)) idx.open.insert(tc.ID);
    }
    if (e.Msg->Role == "tool") {
      idx.results.insert(e.Msg->CallID);
      idx.open.erase(e.Msg->CallID);
    }
  }
  // A lent context takes in nothing until it is back.
  if (idx.lent) return;
  for (; idx.ctxUpto < entries.size(); ++idx.ctxUpto) {
    const entry& e = entries[idx.ctxUpto];
    if (e.T == "compact") {
      idx.ctx.add(e);
      // Compaction replaces the message list, so the size is summed again instead of being added
      // to.
      idx.chars = 0;
      for (const llm::Message& m : idx.ctx.msgs) idx.chars += msgSize(m);
    } else if (e.T == "msg" && e.Msg) {
      idx.ctx.add(e);
      idx.chars += msgSize(idx.ctx.msgs.back());
    }
  }
}

// While the index's own messages are lent out, the context is rebuilt from the entries, which is
// slower but complete.
std::vector<llm::Message> session::contextMessages() {
  std::lock_guard l(mu);
  if (idx.lent) return buildContext(entries);
  syncIndex();
  return idx.ctx.msgs;
}

// Moves the messages out instead of copying them; returnContext gives them back. A second borrower
// meanwhile gets a list built from the entries, without keys.
session::lent session::lendContext() {
  std::lock_guard l(mu);
  if (idx.lent) {
    lent fresh;
    fresh.msgs = buildContext(entries);
    for (const llm::Message& m : fresh.msgs) fresh.chars += msgSize(m);
    return fresh;
  }
  syncIndex();
  idx.lent = true;
  // chars is copied, not moved: it stays in the index, and since ctxUpto stands still during the
  // loan, both still describe the list that was lent.
  return lent{std::move(idx.ctx.msgs), std::move(idx.ctx.keys), idx.chars};
}

void session::returnContext(lent back) {
  std::lock_guard l(mu);
  if (!idx.lent) return;
  idx.lent = false;
  idx.ctx.msgs = std::move(back.msgs);
  idx.ctx.keys = std::move(back.keys);
  // A history rewritten meanwhile is taken in afresh.
  if (idx.id != id || idx.ctxUpto > entries.size()) resetIndex();
}

// Answers which of the given calls reuse an id that a call in the history already has.
std::set<std::string> session::takenCallIDs(const std::vector<llm::ToolCall>& calls) {
  std::lock_guard l(mu);
  syncIndex();
  std::set<std::string> out;
  for (const llm::ToolCall& tc : calls)
    if (idx.calls.count(tc.ID)) out.insert(tc.ID);
  return out;
}

bool session::notedSinceCompact() {
  std::lock_guard l(mu);
  syncIndex();
  return idx.noted;
}
void session::send(const acp::SessionUpdate& u) { a->send(currentID(), u); }

// The context is copied under mu and cancelled after the lock is released. With no turn running
// this does nothing.
void session::cancel() {
  std::optional<base::Context> c;
  {
    std::lock_guard l(mu);
    c = turnCancel;
  }
  if (c) c->Cancel();
}

// A null m keeps the former client meta, while the server list is replaced in either case and
// keeps only servers with an empty, "http" or "sse" type.
void session::setClient(const bj::object* m, const std::vector<acp::McpServer>& servers) {
  std::lock_guard l(mu);
  if (m) clientMeta = *m;
  clientMCP.clear();
  for (const auto& s : servers)
    if (s.type.empty() || s.type == "http" || s.type == "sse") clientMCP.push_back(s);
}

// The updates go out before mu is taken, because send locks it to read the id.
void session::addUsage(const std::string& modelKey, const std::string& agentId, const llm::Usage& u) {
  if (u.Input > 0 || u.Output > 0) {
    acpx::Tokens t;
    t.model = modelKey;
    t.input = u.Input;
    t.output = u.Output;
    t.cacheRead = u.CacheRead;
    t.cacheWrite = u.CacheWrite;
    send(acp::SessionUpdate::Info("", bj::object{{"tokens", acp::Encode(t)}}));
  }
  if (!u.Raw.empty() && u.Raw != "{}") {
    auto raw = pelmar::base::json::Parse(u.Raw);
    // Catches what the text comparison lets through, such as "{ }", invalid JSON or a value that
    // is not an object.
    if (raw.ok() && raw->is_object() && !raw->get_object().empty()) {
      bj::object h{{"providerUsage", *raw}};
      if (!agentId.empty()) h["providerUsageAgent"] = agentId;
      send(acp::SessionUpdate::Info("", h));
    }
  }
  std::lock_guard l(mu);
  usage.inputTokens += u.Input;
  usage.outputTokens += u.Output;
  usage.totalTokens += u.Input + u.Output;
  // The count stays unset until a positive value arrives, so toJSON omits it for a turn that never
  // reported one.
  if (u.CacheRead > 0) usage.cachedReadTokens = usage.cachedReadTokens.value_or(0) + u.CacheRead;
  if (u.CacheWrite > 0) usage.cachedWriteTokens = usage.cachedWriteTokens.value_or(0) + u.CacheWrite;
  if (u.Reasoning > 0) usage.thoughtTokens = usage.thoughtTokens.value_or(0) + u.Reasoning;
}

std::optional<bj::value> session::turnUsage() {
  std::lock_guard l(mu);
  if (usage.totalTokens == 0) return std::nullopt;
  return usage.toJSON();
}

void session::addMsg(const std::string& mid, std::optional<toolUI> ui, const llm::Message& m) {
  entry e;
  e.T = "msg";
  e.At = nowMillis();
  e.ID = mid;
  e.Msg = m;
  e.UI = std::move(ui);
  addEntry(std::move(e));
}

void session::addEntry(entry e) {
  {
    std::lock_guard l(mu);
    // The id is stored beside the entry, so it is written to the session it was added under even
    // if id changes before the flush. Both lists grow under one lock and so keep the same order.
    unsaved.emplace_back(id, e);
    entries.push_back(std::move(e));
  }
  flush();
}

void session::saveMeta() {
  {
    std::lock_guard l(mu);
    entry e;
    e.T = "meta";
    e.At = nowMillis();
    e.Meta = meta;
    unsaved.emplace_back(id, e);
    entries.push_back(std::move(e));
  }
  flush();
}

// fileMu is held throughout so that two flushes cannot interleave their appends, while mu is held
// only to swap the list, which lets entries be added during slow writes.
void session::flush() {
  std::lock_guard fl(fileMu);
  std::vector<std::pair<std::string, entry>> todo;
  {
    std::lock_guard l(mu);
    todo.swap(unsaved);
  }
  size_t done = 0;
  std::optional<base::Error> failed;
  // One entry per append, so a failure tells exactly which entries are in
  // the file; the store ends a line cut short before writing the next.
  for (; done < todo.size(); ++done) {
    auto st = a->store().append(todo[done].first, {todo[done].second});
    if (!st.ok()) {
      failed = st.error();
      break;
    }
  }
  if (!failed) return;
  base::Logf("save session: err=%s", failed->Message());
  // Keep what was not written, ahead of anything added meanwhile: the next
  // append writes it first, so the file keeps the history's order.
  std::lock_guard l(mu);
  // done is the index of the entry that failed: with three waiting and the second failing, done is
  // 1 and the last two go back.
  unsaved.insert(unsaved.begin(), std::make_move_iterator(todo.begin() + static_cast<ptrdiff_t>(done)),
                 std::make_move_iterator(todo.end()));
}

// Returns false when no turn is running, as nothing would drain the queue. An urgent message (now)
// also cancels the running model stream and, if it is the first one since the last drain, the
// urgent signal.
bool session::enqueue(const std::string& mid, const std::vector<acp::ContentBlock>& blocks, bool now) {
  std::optional<base::Context> stream, urgentSig;
  // Held until "queued" is sent: a drain that takes the message meanwhile
  // waits for it before it sends "started".
  std::unique_lock order(steerMu);
  {
    std::lock_guard l(mu);
    if (!busy) return false;
    queue.push_back(queued{mid, blocks, "", now});
    if (now) {
      if (streamCancel) stream = streamCancel;
      if (!urgentOn) {
        urgentOn = true;
        if (!urgent) urgent = base::Context::WithCancel(base::Context::Background());
        urgentSig = urgent;
      }
    }
  }
  steerState(mid, "queued");
  order.unlock();
  // Cancelling only ends contexts; it calls nothing back into the session.
  if (stream) stream->Cancel();
  if (urgentSig) urgentSig->Cancel();
  return true;
}

void session::steerState(const std::string& mid, const std::string& state) {
  if (mid.empty()) return;
  send(acp::SessionUpdate::Info("", bj::object{{"steer", bj::object{{"id", mid}, {"state", state}}}}));
}

// Entries without an id, such as notes, cannot be withdrawn. The urgent state is dropped once no
// urgent message is left, which includes an empty queue.
std::vector<std::string> session::withdraw(const std::vector<std::string>& ids) {
  std::lock_guard l(mu);
  std::vector<std::string> removed;
  std::vector<queued> keep;
  for (auto& q : queue) {
    if (!q.id.empty() && std::find(ids.begin(), ids.end(), q.id) != ids.end())
      removed.push_back(q.id);
    else
      keep.push_back(std::move(q));
  }
  queue = std::move(keep);
  if (std::none_of(queue.begin(), queue.end(), [](const queued& q) { return q.now; })) {
    urgentOn = false;
    urgent.reset();
  }
  return removed;
}

// The queue and the urgent state are cleared under one lock, so a message arriving just after
// raises a signal of its own. Entries are added outside mu, which addEntry needs.
void session::drainQueue() {
  std::vector<queued> taken;
  {
    std::lock_guard l(mu);
    taken.swap(queue);
    urgentOn = false;
    urgent.reset();
  }
  for (queued& q : taken) {
    llm::Message m;
    m.Role = "user";
    if (!q.note.empty()) {
      m.Content.push_back(llm::TextPart(q.note));
      addMsg("", std::nullopt, m);
      continue;
    }
    m.Content = a->toParts(q.blocks, *this);
    entry e;
    e.T = "msg";
    e.At = nowMillis();
    e.ID = q.id;
    e.Msg = std::move(m);
    e.Steer = true;
    addEntry(std::move(e));
    std::lock_guard order(steerMu);
    steerState(q.id, "started");
  }
}

// Only one turn may run at a time. The returned function ends it and may be called more than once;
// it holds the session weakly, so a kept copy does not keep the session alive.
base::Result<std::pair<base::Context, session::finishFn>> session::begin() {
  std::lock_guard l(mu);
  if (busy) return jsonrpc::InvalidRequest(bj::value("a turn is already running; use _session/steering"));
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto done = std::make_shared<int>(0);
  busy = true;
  turnCancel = ctx;
  turnDone = done;
  urgentOn = false;
  urgent.reset();
  tok.Reset();
  usage = turnCounts{};
  auto once = std::make_shared<std::once_flag>();
  std::weak_ptr<session> self = weak_from_this();
  finishFn finish = [self, ctx, done, once] {
    std::call_once(*once, [&] {
      ctx.Cancel();
      auto s = self.lock();
      if (!s) return;
      std::lock_guard l2(s->mu);
      // done identifies this turn. A late finish finds another turnDone once a new turn has begun,
      // and must not clear that turn's state.
      if (s->turnDone == done) {
        s->busy = false;
        s->turnCancel.reset();
        s->streamCancel.reset();
      }
    });
  };
  return std::make_pair(ctx, finish);
}

bool session::endIfIdle(const finishFn& finish) {
  {
    std::lock_guard l(mu);
    if (!queue.empty()) return false;
    // Cleared under the same lock as the queue check: a message is either queued before it and
    // seen, or refused by enqueue afterwards. Separate locks could strand one in the queue.
    busy = false;
  }
  finish();
  return true;
}

// Cuts the history from the given user message on, that message included, so [meta, u1, a1, u2,
// a2] rewound to u2 becomes [meta, u1, a1, meta]. fileMu is held from before the cut until the
// rewrite ends; otherwise a flush already under way could append an entry that was just removed.
base::Status session::rewind(const std::string& messageId) {
  std::vector<entry> hist;
  std::string sid;
  std::lock_guard fl(fileMu);
  {
    std::lock_guard l(mu);
    if (busy) return jsonrpc::InvalidRequest(bj::value("cannot rewind while a turn is running"));
    auto it = std::find_if(entries.begin(), entries.end(), [&](const entry& e) {
      return e.T == "msg" && e.ID == messageId && e.Msg && e.Msg->Role == "user";
    });
    if (it == entries.end()) return base::Errorf("message %s not found in this session", messageId);
    entries.erase(it, entries.end());
    resetIndex();
    // The cut may have taken the newest meta entry with it, so the current settings are added
    // again.
    entry m;
    m.T = "meta";
    m.At = nowMillis();
    m.Meta = meta;
    entries.push_back(std::move(m));
    lastInput = 0;
    hist = entries;
    sid = id;
    // The rewrite holds the whole history: drop what waited for this file.
    std::erase_if(unsaved, [&](const auto& p) { return p.first == sid; });
  }
  return a->store().rewrite(sid, hist);
}

// Gives tool calls left without a result an interrupted one. Results that all belong at the end
// are appended like normal entries; if any belongs earlier, the entries are changed in place and
// the whole history is rewritten.
void session::answerUnanswered() {
  std::vector<entry> hist;
  std::string sid;
  {
    std::lock_guard fl(fileMu);
    {
      std::lock_guard l(mu);
      syncIndex();
      if (idx.open.empty()) return;  // every call has its result
      auto missing = interruptedResults(entries, nowMillis());
      if (missing.empty()) return;
      const size_t n = entries.size();
      if (std::all_of(missing.begin(), missing.end(), [&](const auto& m) { return m.first == n; })) {
        for (auto& [at, e] : missing) {
          unsaved.emplace_back(id, e);
          entries.push_back(std::move(e));
        }
      } else {
        // Back to front, so earlier positions stay valid: with results for 2 and 5, inserting at 5
        // first leaves 2 where it was.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it)
          entries.insert(entries.begin() + static_cast<ptrdiff_t>(it->first), std::move(it->second));
        resetIndex();
        hist = entries;
        sid = id;
        // The rewrite holds the whole history: drop what waited for this file.
        std::erase_if(unsaved, [&](const auto& p) { return p.first == sid; });
      }
    }
    if (!sid.empty()) {
      if (auto st = a->store().rewrite(sid, hist); !st.ok()) base::Logf("save session: err=%s", st.error().Message());
      return;
    }
  }
  // Reached only on the append path, after fileMu is released, because flush locks it again.
  flush();
}

}  // namespace hoxel::native
