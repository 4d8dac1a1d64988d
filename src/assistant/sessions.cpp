// Chat sessions of an assistant: opening a chat on its engine (resuming the
// engine session its chat file records, or a new one), relaying the chat
// record's changes to the chat's subscribers, sending, steering and the turn
// controls, unattended turns and the wait for a turn's end.
//
// Openings of one chat id are serialised by a lock of that id (`opening_`),
// taken before the assistant's lock: two openers never make two sessions or
// two writers of one chat log. The assistant's lock is held only to read or
// swap fields; engine requests, chat-file writes, the reading of the chat log
// and every call into a chat record run without it (a record's calls may call
// back into OnState, which takes it).
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "assistant/assistant.h"
#include "assistant/chats/legacy.h"
#include "assistant/engine.h"
#include "assistant/models/catalog.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "http/content.h"
#include "i18n/i18n.h"

namespace pelmar::assistant {

namespace bj = boost::json;
namespace acp = hoxel::acp;
namespace chatlog = hoxel::chatlog;

namespace {

constexpr char kPrimeIntro[] =
    "下面是这段对话之前的记录（之前在别的引擎上，或者会话断了重新接上），供你接着做。读完只回复「好」，不用做别的。";

// Kinds with this prefix are built by engineKindLocked as "node:<node>/<engine>", for example
// "node:n1/codex"; the local kinds are plain names such as "native".
bool isNodeKind(const std::string& kind) { return base::HasPrefix(kind, "node:"); }

// Takes the base engine name, not the kind: "node:n1/codex" passed as it is would miss the
// comparison and yield bypassPermissions, so callers apply baseEngine first.
std::string permissionMode(const std::string& base) { return base == "codex" ? "auto" : "bypassPermissions"; }

base::Error notRunning() {
  return i18n::KindErrorf(base::Kind::kNotExist, "这段对话没有在运行", "This chat isn't running");
}

// Wall-clock time, because it is stored in chat lines as a timestamp; WaitTurn measures its
// intervals with the steady clock instead.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A JSON number may be held as signed, unsigned or double, so all three are read; a fraction is
// cut off (12.9 gives 12). A missing key or a value of another type counts as 0, so a usage report
// may leave fields out.
int64_t number(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return 0;
}

// The callbacks are copied under the lock and called after it is released, so a callback may
// subscribe or unsubscribe without deadlocking on subs->mu. The price is that a callback can still
// run once after its removal, so it must own whatever it touches, as the one in WaitTurn does.
void pushTo(const std::shared_ptr<chatSubs>& subs, const ChatPush& p) {
  std::vector<std::function<void(const ChatPush&)>> fns;
  {
    std::lock_guard<std::mutex> lock(subs->mu);
    for (auto& [n, f] : subs->fns) fns.push_back(f);
  }
  for (auto& f : fns) f(p);
}

// The chat record's way to its engine: the engine connection, with the usage
// of every answered prompt handed to `record`.
struct usageConn : chatlog::Agent {
  usageConn(std::shared_ptr<acpEngine> e, std::function<void(const bj::object&)> r)
      : eng(std::move(e)), record(std::move(r)) {}
  base::Result<bj::value> CallExtension(const base::Context& ctx, std::string_view method,
                                        const bj::value& params) override {
    return eng->CallExtension(ctx, method, params);
  }
  base::Status Cancel(const base::Context& ctx, const acp::CancelNotification& n) override {
    return eng->Cancel(ctx, n);
  }
  // Usage is handed on before the response is returned. A failed prompt, or a response whose usage
  // is not an object, records nothing.
  base::Result<acp::PromptResponse> Prompt(const base::Context& ctx, const acp::PromptRequest& req) override {
    auto r = eng->Prompt(ctx, req);
    if (r.ok() && r->usage.is_object() && record) record(r->usage.get_object());
    return r;
  }
  const std::shared_ptr<acpEngine> eng;
  const std::function<void(const bj::object&)> record;
};

}  // namespace

// --- package functions ---

std::string PushJSON(const ChatPush& p) {
  // Must stay in step with JSONMembers(const ChatPush*): same member order, and empty members left
  // out. Once a member has been written, `out` is longer than its opening brace, which is how the
  // later members know they need a comma. A push with only Replace gives {"replace":true}, an
  // empty one gives {}.
  std::string out = "{";
  if (!p.Events.empty()) {
    out += "\"events\":[";
    for (size_t i = 0; i < p.Events.size(); ++i) {
      if (i) out += ',';
      chatlog::AppendEvent(out, p.Events[i], true);
    }
    out += ']';
  }
  if (p.Replace) out += out.size() > 1 ? ",\"replace\":true" : "\"replace\":true";
  if (p.State) {
    out += out.size() > 1 ? ",\"state\":" : "\"state\":";
    base::json::AppendWrite(out, base::json::ToValue(*p.State));
  }
  out += '}';
  return out;
}

// "waiting" counts as in a turn, so a chat that is asking the user something keeps its engine,
// can't be deleted, and has its settings left alone by a further send.
bool inTurn(const std::string& status) { return status == "running" || status == "waiting"; }

// A message made only of images gives an empty string; SendChatContent then falls back on a fixed
// title.
std::string BlocksText(const std::vector<acp::ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks)
    if (b.type == "text" && b.text) out += *b.text;
  return base::TrimSpace(out);
}

// Works in two passes: backwards to the last turn_end, then forwards up to it, dropping the
// collected text at each turn_start and tool_call. For turn_start, "Let me look", tool_call,
// "Done", turn_end the answer is "Done". With no turn_end the whole log is read and Err keeps its
// default.
TurnAnswer lastAnswer(const chatlog::EventList& events) {
  TurnAnswer out;
  size_t end = events.size();
  for (size_t i = events.size(); i-- > 0;)
    if (events[i].Kind == "turn_end") {
      // Events from here on are ignored, so a turn that has begun after the last finished one does
      // not mix into the answer.
      end = i;
      if (!events[i].Error.empty()) out.Err = base::Error(base::Kind::kOther, events[i].Error);
      break;
    }
  std::string text;
  for (size_t i = 0; i < end; i++) {
    const chatlog::Event& e = events[i];
    if (e.Kind == "turn_start") {
      text.clear();
      continue;
    }
    if (e.Kind != "update" || !e.Update.is_object()) continue;
    const bj::object& u = e.Update.get_object();
    const bj::value* kind = u.if_contains("sessionUpdate");
    if (!kind || !kind->is_string()) continue;
    if (kind->get_string() == "tool_call") {
      // Only the start of a tool call clears the text. Other update kinds, apart from message
      // chunks, are passed over and leave it as it is.
      text.clear();
    } else if (kind->get_string() == "agent_message_chunk") {
      const bj::value* c = u.if_contains("content");
      if (!c || !c->is_object()) continue;
      const bj::value* type = c->get_object().if_contains("type");
      const bj::value* t = c->get_object().if_contains("text");
      if (type && type->is_string() && type->get_string() == "text" && t && t->is_string())
        text += std::string(t->get_string());
    }
  }
  out.Text = base::TrimSpace(text);
  return out;
}

// Levels not named here, the empty one included, become medium.
std::string claudeEffort(const std::string& level) {
  if (level == "off" || level == "minimal" || level == "low") return "low";
  if (level == "high" || level == "xhigh" || level == "max") return "high";
  return "medium";
}

// Both separators are accepted, and the name is lower-cased before the lookup: "C:\pics\Shot.PNG"
// is looked up as "shot.png".
std::string imageType(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string type = http::MimeOf(base::ToLower(name));
  return type.empty() ? "image/png" : type;
}

// --- chat files of the assistant ---

ChatFiles* Assistant::filesLocked() {
  // The caller holds mu_. The directory follows the workspace set at the time of the call, with
  // one ChatFiles made per directory on first use. The map owns each through a unique_ptr, so the
  // returned pointer stays put when other directories are added.
  std::string dir = ws_.empty() ? cfg_->Dir + "/chats" : cfg_->Dir + "/workspaces/" + ws_ + "/chats";
  std::unique_ptr<ChatFiles>& f = chatFiles_[dir];
  if (!f) f = std::make_unique<ChatFiles>(ChatFiles::Options{dir, "", &mu_, nullptr});
  return f.get();
}

// Takes mu_, which is not recursive: code that already holds it must call filesLocked.
ChatFiles* Assistant::files() {
  std::lock_guard<std::mutex> lock(mu_);
  return filesLocked();
}

std::string Assistant::activeProvider() { return LLM().Model.Provider; }

// The engine recorded in the chat's own file goes first, but only while nodeACP_ is set; then
// comes the provider, and any provider other than the two command-line agents gives "native". The
// caller holds mu_, and hookMu_ is taken inside it, so nothing may take mu_ while holding hookMu_.
std::string Assistant::engineKindLocked(const std::string& id, const std::string& provider) {
  bool nodes;
  {
    std::lock_guard<std::mutex> lock(hookMu_);
    nodes = static_cast<bool>(nodeACP_);
  }
  if (nodes) {
    nodeEngine n;
    auto chat = filesLocked()->LoadChat(id);
    if (chat.ok() && parseNodeEngine(chat->Engine, &n)) return "node:" + n.node + "/" + n.engine;
  }
  if (provider == "claude-code" || provider == "codex") return provider;
  return "native";
}

// Made on demand and kept apart from the acpChat, so a subscriber can register before the chat is
// opened and stays registered when the chat is reopened on another engine.
std::shared_ptr<chatSubs> Assistant::subsLocked(const std::string& id) {
  std::shared_ptr<chatSubs>& s = chatSubs_[id];
  if (!s) s = std::make_shared<chatSubs>();
  return s;
}

base::Status Assistant::setACPSession(const std::string& id, const std::string& kind, const std::string& sid,
                                      const std::string& title) {
  ChatFiles* f = files();
  ChatLine l;
  l.Type = "meta";
  l.Timestamp = nowMs();
  l.ACPEngine = kind;
  l.ACPSession = sid;
  // A title is only a suggestion: one already in the file stays. The first send passes the message
  // text, while later changes of session pass "" and leave the title alone.
  if (!title.empty()) {
    auto chat = f->LoadChat(id);
    if (!chat.ok() || chat->Title.empty()) {
      l.ID = id;
      l.Title = titleOf(title);
    }
  }
  return f->AppendLines(id, {l});
}

// --- opening ---

base::Result<std::shared_ptr<acpChat>> Assistant::findChat(const std::string& id) {
  // Looks only at chats already open and never opens one. The returned shared_ptr keeps the chat
  // usable for the caller even if it is dropped from acp_ meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = acp_.find(id);
  if (it == acp_.end()) return notRunning();
  return it->second;
}

// Returns the live chat if it can still be used; otherwise builds a record, ties it to a resumed
// or new engine session, publishes it in acp_ and pushes the whole log to the subscribers.
// `opened` is filled only when a record was built. `provider` lets a sender impose the model it
// has already resolved, so that engine and settings can't come from two different readings.
base::Result<std::shared_ptr<acpChat>> Assistant::openChat(const base::Context& ctx, const std::string& id,
                                                           std::optional<chatlog::EventList>* opened,
                                                           const std::string* provider) {
  PELMAR_TRY(CheckChatID(id));
  // The model is resolved before the lock: it looks for the command-line agents' programs.
  const std::string active = provider ? *provider : activeProvider();
  std::shared_ptr<std::mutex> gate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The mutex is shared, so `gate` stays valid once mu_ is released; the reference into the map
    // is used only under mu_.
    std::shared_ptr<std::mutex>& g = opening_[id];
    if (!g) g = std::make_shared<std::mutex>();
    gate = g;
  }
  // One opening of this chat at a time; other chats and operations go on.
  std::lock_guard<std::mutex> opening(*gate);

  std::string kind;
  ChatFiles* f;
  std::shared_ptr<chatSubs> subs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    kind = engineKindLocked(id, active);
    f = filesLocked();
    subs = subsLocked(id);
    // This lookup has to come after the gate: an opener that waited there finds the chat the first
    // one published and returns it instead of making a second session. If the provider moves from
    // native to codex during a turn, the native chat is still returned; once idle, it is dropped
    // and reopened on codex.
    if (auto it = acp_.find(id); it != acp_.end()) {
      const std::shared_ptr<acpChat>& c = it->second;
      // A chat whose engine changed keeps the old one until its turn is over.
      if (!c->eng->done() && (c->kind == kind || inTurn(c->rec->GetState().Status))) return c;
      // `c` refers into acp_, so it must not be used after this call.
      dropACPChat(id);
    }
  }
  PELMAR_ASSIGN(std::shared_ptr<acpEngine> eng, engine(kind));

  std::string data = cfg_->Dir;
  PELMAR_TRY(ensureEventsFile(*f, id, [data](std::string_view name) -> std::string {
    // Only a plain file name is mapped into the uploads directory: "a.png" becomes
    // <Dir>/uploads/a.png, while "../a.png" or "x/a.png" gives an empty path.
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
        name.find("..") != std::string_view::npos)
      return "";
    return data + "/uploads/" + std::string(name);
  }));

  auto chat = std::make_shared<acpChat>();
  chat->id = id;
  chat->kind = kind;
  chat->eng = eng;
  chat->subs = subs;
  // The callbacks below hold the assistant and the chat weakly. The chat owns its record and the
  // record owns the callbacks, so a strong reference to the chat would form a cycle that is never
  // freed.
  std::weak_ptr<Assistant> self = weak_from_this();
  std::weak_ptr<acpChat> weakChat = chat;
  // The record keeps its way to the engine through its callbacks: it lives as long as the record.
  auto conn = std::make_shared<usageConn>(eng, [self, id](const bj::object& usage) {
    if (auto a = self.lock()) a->recordTurnUsage(id, usage);
  });
  chatlog::Options o;
  o.File = f->EventsPath(id);
  // `conn` is captured only to keep it alive: Session::New receives a bare pointer, which would
  // dangle without this capture. Subscribers get the events before turnEnded starts the hook for
  // them.
  o.OnEvents = [self, weakChat, conn](const chatlog::EventList& events, bool replaced) {
    auto c = weakChat.lock();
    if (!c) return;
    pushTo(c->subs, ChatPush{events, replaced, std::nullopt});
    auto a = self.lock();
    if (!a || replaced) return;  // a rewritten log holds no new turn end
    a->turnEnded(c->id, events);
  };
  o.OnState = [self, weakChat](const chatlog::State& st) {
    auto c = weakChat.lock();
    auto a = self.lock();
    if (c && a) a->chatState(c, st);
  };
  o.Steering = true;
  // Chosen by base engine, so claude-code on a node is treated like the local one.
  o.SteerRewind = baseEngine(kind) != "claude-code";
  o.StopPoll = opts_->timing.stopPoll;
  // chat->rec is null until this assignment, which is why chatState checks it before binding.
  PELMAR_ASSIGN(chat->rec, chatlog::Session::New(conn.get(), "", std::move(o)));
  const std::shared_ptr<chatlog::Session>& rec = chat->rec;

  std::string cwd;
  bj::object meta;
  std::vector<acp::McpServer> mcp;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cwd = cwd_.empty() ? std::filesystem::temp_directory_path().string() : cwd_;
    meta["chatId"] = id;
    meta["project"] = ws_;
    meta["hoxel"] = bj::object{{"mode", permissionMode(baseEngine(kind))}};
  }
  std::string url = MCPURL();
  // A node engine gets the prompt and the token in the request's meta and an empty server list.
  // The other kinds get the "pelmar" server as a list entry, and only when there is a URL for it.
  if (isNodeKind(kind)) {
    meta["pelmarPrompt"] = acpPrompt(kind) + nodeNote();
    meta["mcpToken"] = mcpToken_;
  } else if (!url.empty()) {
    acp::McpServer s;
    s.type = "http";
    s.name = "pelmar";
    s.url = url + "?ask=0";
    acp::HttpHeader auth;
    auth.name = "Authorization";
    auth.value = "Bearer " + mcpToken_;
    s.headers.push_back(std::move(auth));
    mcp.push_back(std::move(s));
  }

  std::string sid;
  std::optional<acp::SessionModeState> modes;
  std::optional<std::vector<acp::SessionConfigOption>> options;
  bool saved = false, prime = false;
  auto recorded = f->LoadChat(id);
  // A session id means something only to the engine that issued it, so one recorded for another
  // kind is not resumed: a chat with a codex session that now opens on native goes on to the
  // new-session branch.
  if (recorded.ok() && recorded->ACPEngine == kind && !recorded->ACPSession.empty()) {
    // Bound before the request, so that whatever the engine sends for this session while resuming
    // it already has a record to go to.
    eng->bind(recorded->ACPSession, rec);
    acp::ResumeSessionRequest req;
    req.sessionId = recorded->ACPSession;
    req.cwd = cwd;
    req.mcpServers = mcp;
    req.MutableMeta() = meta;
    auto r = eng->conn->ResumeSession(ctx, req);
    if (!r.ok()) {
      base::Logf("对话 %s 接不上引擎那边的会话 %s，新开一个：%s", id, recorded->ACPSession, r.error().Message());
      // A failed resume is not an error of the opening: sid stays empty, and the next block starts
      // a new session.
      eng->unbind(rec.get());
    } else {
      sid = recorded->ACPSession;
      modes = r->modes;
      options = r->configOptions;
      saved = true;
    }
  }
  if (sid.empty()) {
    // The session's id is unknown until the engine answers, so the record waits under a
    // placeholder key. The unbind after the request removes it on success and failure alike,
    // before the real id is bound.
    eng->bind("pending:" + id, rec);
    acp::NewSessionRequest req;
    req.cwd = cwd;
    req.mcpServers = mcp;
    req.MutableMeta() = meta;
    auto r = eng->conn->NewSession(ctx, req);
    eng->unbind(rec.get());
    if (!r.ok()) {
      // The chat is not in acp_ yet, so no other code could find this record to close it.
      rec->Close();
      return r.error();
    }
    sid = r->sessionId;
    eng->bind(sid, rec);
    modes = r->modes;
    options = r->configOptions;
    // A new session knows nothing of what the log holds. If the user has already written in this
    // chat, the next send that starts a turn hands the history over first (primeHistory); a fresh
    // chat needs none.
    for (const chatlog::Event& e : rec->SharedEvents())
      if (e.Kind == "user") {
        prime = true;
        break;
      }
    // If the file already names a session, that entry is replaced now. Otherwise the chat stays
    // unsaved and SendChatContent writes the entry with a title on the first send, so merely
    // opening a new chat records no session.
    auto again = f->LoadChat(id);
    if (again.ok() && !again->ACPSession.empty()) {
      saved = true;
      if (auto st = setACPSession(id, kind, sid, ""); !st.ok())
        base::Logf("记下对话 %s 的会话失败：%s", id, st.error().Message());
    }
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    chat->sid = sid;
    chat->saved = saved;
    chat->prime = prime;
  }
  // sid is set first, so the state callbacks these raise see no change of session.
  rec->SetSessionID(sid);
  rec->SetOptions(modes, options);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Published only once the session id and options are in place, so that findChat can't hand out
    // a record that has no session yet.
    acp_[id] = chat;
    runningMoved();
  }
  // Replace is set because subscribers may still show the log of an earlier record of this chat;
  // appending these events would show them twice.
  ChatPush whole{rec->SharedEvents(), true, rec->GetState()};
  pushTo(subs, whole);
  // The log just pushed is the snapshot's too.
  if (opened) *opened = std::move(whole.Events);
  return chat;
}

// Called from a record's event callback, so each hook runs on a thread of its own and does not
// hold up the record. The hook is copied first, because hookMu_ must not be held when mu_ is
// taken.
void Assistant::turnEnded(const std::string& id, const chatlog::EventList& events) {
  std::function<void(const std::string&, const bj::value&)> hook;
  {
    std::lock_guard<std::mutex> lock(hookMu_);
    hook = hooks_.OnTurnEnd;
  }
  if (!hook) return;
  for (const chatlog::Event& e : events) {
    if (e.Kind != "turn_end") continue;
    // The chat counts as running until its hook (the turn's commit) is done,
    // so that a shutdown waits for it as for the turn itself.
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A count rather than a flag, because a second turn of the chat may end while the first
      // one's hook still runs: the count goes 1, 2, 1, 0, and the entry is removed only at 0.
      endingTurns_[id]++;
      runningMoved();
    }
    std::weak_ptr<Assistant> self = weak_from_this();
    std::thread([self, hook, id, v = base::json::ToValue(e)] {
      hook(id, v);
      if (auto a = self.lock()) {
        std::lock_guard<std::mutex> lock(a->mu_);
        if (--a->endingTurns_[id] == 0) a->endingTurns_.erase(id);
        runningMoved();
      }
    }).detach();
  }
}

// The session id is compared and swapped under mu_, while the binding, the file write and the push
// run after it is released. The state is pushed whether or not the session changed.
void Assistant::chatState(const std::shared_ptr<acpChat>& c, const chatlog::State& st) {
  if (!st.SessionID.empty()) {
    bool changed = false, saved = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (st.SessionID != c->sid) {
        c->sid = st.SessionID;
        saved = c->saved;
        changed = true;
      }
    }
    if (changed) {
      // The engine answered a rewind with a new session: the old binding stays.
      if (c->rec) c->eng->bind(st.SessionID, c->rec);
      // An unsaved chat writes nothing here; its first send reads the current c->sid and records
      // that.
      if (saved)
        if (auto r = setACPSession(c->id, c->kind, st.SessionID, ""); !r.ok())
          base::Logf("记下对话 %s 的会话失败：%s", c->id, r.error().Message());
    }
  }
  pushTo(c->subs, ChatPush{{}, false, st});
}

base::Result<ChatSnapshot> Assistant::OpenChat(const base::Context& ctx, const std::string& id) {
  std::optional<chatlog::EventList> opened;
  PELMAR_ASSIGN(std::shared_ptr<acpChat> c, openChat(ctx, id, &opened));
  ChatSnapshot s;
  s.Engine = baseEngine(c->kind);
  // `opened` is empty when the chat was already open; the record's current events are taken then.
  s.Events = opened ? std::move(*opened) : c->rec->SharedEvents();
  s.State = c->rec->GetState();
  s.Pending = c->rec->ListPending();
  return s;
}

// Works for a chat that isn't open yet; opening it later pushes the whole log to `fn`. The
// returned function removes only its own entry, since numbers only go up, and a second call does
// nothing. It holds the subscriber list itself, so it doesn't depend on the assistant being alive.
base::Result<std::function<void()>> Assistant::SubscribeChat(const base::Context&, const std::string& id,
                                                             std::function<void(const ChatPush&)> fn) {
  PELMAR_TRY(CheckChatID(id));
  std::shared_ptr<chatSubs> s;
  {
    std::lock_guard<std::mutex> lock(mu_);
    s = subsLocked(id);
  }
  int n;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    n = s->next++;
    s->fns[n] = std::move(fn);
  }
  return std::function<void()>([s, n] {
    std::lock_guard<std::mutex> lock(s->mu);
    s->fns.erase(n);
  });
}

// Asks whether the chat's file can be loaded, not whether the chat is open on an engine.
bool Assistant::HasChat(const std::string& id) { return files()->LoadChat(id).ok(); }

bool Assistant::ChatRunning(const std::string& id) { return Running(id); }

std::string Assistant::chatStatus(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = acp_.find(id);
  if (it == acp_.end()) return "";
  std::string st = it->second->rec->GetState().Status;
  // The chat list's words differ from the record's: "waiting" becomes "asking", and idle, failed
  // or unopened chats give an empty status.
  return st == "running" ? "running" : st == "waiting" ? "asking" : "";
}

std::string Assistant::ChatPrompt(const std::string& id) {
  auto c = findChat(id);
  if (!c.ok()) return "";
  auto content = (*c)->rec->LastPrompt();
  if (!content) return "";
  std::vector<acp::ContentBlock> blocks;
  // Blocks that don't decode are skipped, so one bad block doesn't lose the rest of the prompt.
  for (const bj::value& v : *content)
    if (auto b = acp::DecodeParams<acp::ContentBlock>(v); b.ok()) blocks.push_back(std::move(*b));
  return BlocksText(blocks);
}

// --- sending ---

base::Result<chatlog::SendResult> Assistant::SendChat(const base::Context& ctx, const std::string& id,
                                                      const std::string& messageID, const std::string& text,
                                                      const std::vector<std::string>& imagePaths, bool now) {
  PELMAR_TRY(CheckChatID(id));
  std::vector<acp::ContentBlock> blocks;
  if (!text.empty()) blocks.push_back(acp::ContentBlock::Text(text));
  // All images are read before the chat is opened, so an unreadable one fails the send without
  // touching the engine or the log.
  for (const std::string& p : imagePaths) {
    auto bytes = base::ReadFile(p);
    if (!bytes.ok())
      return i18n::Errorf("读不到图片 %s：%w", "Can't read image %s: %w", std::filesystem::path(p).filename().string(),
                          bytes.error());
    blocks.push_back(acp::ContentBlock::Image(base::Base64Encode(*bytes), imageType(p)));
  }
  return SendChatContent(ctx, id, messageID, now, blocks);
}

base::Result<chatlog::SendResult> Assistant::SendChatContent(const base::Context& ctx, const std::string& id,
                                                             const std::string& messageID, bool now,
                                                             const std::vector<acp::ContentBlock>& blocks) {
  PELMAR_TRY(CheckChatID(id));
  if (blocks.empty()) return i18n::KindErrorf(base::Kind::kInvalid, "消息是空的", "The message is empty");
  // The turn's model, resolved once: the engine kind, the session's settings
  // and the turn's usage line all take this one.
  config::Resolved model = LLM();
  std::string kind;
  {
    std::lock_guard<std::mutex> lock(mu_);
    kind = engineKindLocked(id, model.Model.Provider);
  }
  // A model that failed to resolve matters only to the local kinds; a node chat takes its model
  // from its own engine string.
  if (!isNodeKind(kind) && !model.Err.ok()) return model.Err.error();
  PELMAR_ASSIGN(std::shared_ptr<acpChat> c, openChat(ctx, id, nullptr, &model.Model.Provider));
  bool saved;
  std::string sid;
  // A message sent into a running turn changes neither the turn's model nor the session's
  // settings, and hands over no history: those steps belong to a send that starts a turn.
  bool running = inTurn(c->rec->GetState().Status);
  {
    std::lock_guard<std::mutex> lock(mu_);
    saved = c->saved;
    sid = c->sid;
    // Read and set under one lock, so of two sends at once only one sees the chat as unsaved and
    // writes the title.
    c->saved = true;
    if (!running) c->turnModel = model;
  }
  if (!saved) {
    std::string title = BlocksText(blocks);
    if (title.empty()) title = i18n::T("图片", "Image");
    PELMAR_TRY(setACPSession(id, c->kind, sid, title));
  }
  // The settings go first, so that the history is read by the model chosen for this turn; both
  // must precede Send, which starts it.
  if (!running) {
    applyACPSettings(ctx, *c, model);
    primeHistory(ctx, *c);
  }
  return c->rec->Send(ctx, blocks, messageID, now);
}

// A setting the engine refuses is logged and the send goes on with whatever the session had. Empty
// values are not sent.
void Assistant::applyACPSettings(const base::Context& ctx, const acpChat& c, const config::Resolved& model) {
  if (c.kind == "claude-code" || c.kind == "codex") linkSessionSkills(c.kind);
  std::string level = chatThinkingLevel(c.id);
  std::string sid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sid = c.sid;
  }
  std::string engineString;
  if (auto chat = files()->LoadChat(c.id); chat.ok()) engineString = chat->Engine;
  auto send = [&](const std::string& name, const std::string& value) {
    if (value.empty()) return;
    acp::SetSessionConfigOptionRequest req;
    req.sessionId = sid;
    req.configId = name;
    req.value = bj::value(value);
    if (auto r = c.eng->conn->SetSessionConfigOption(ctx, req); !r.ok())
      base::Logf("对话 %s 设 %s=%s 失败：%s", c.id, name, value, r.error().Message());
  };
  nodeEngine node;
  // A level set in the chat's engine string wins over the chat's thinking level; with none there,
  // "max" for instance becomes "high".
  if (isNodeKind(c.kind) && parseNodeEngine(engineString, &node)) {
    send("model", node.model);
    if (node.engine == "claude-code") send("effort", node.level.empty() ? claudeEffort(level) : node.level);
    return;
  }
  if (!model.Err.ok()) return;
  if (c.kind == "native") {
    send("model", "pelmar/" + model.Model.Model);
    send("effort", NativeEffort(level, model.Model));
  } else if (c.kind == "claude-code" || c.kind == "codex") {
    // When the model is named like its provider, as in codex/codex, no model option is sent and
    // the engine keeps its own choice.
    if (model.Model.Model != model.Model.Provider) send("model", model.Model.Model);
    if (c.kind == "claude-code") send("effort", claudeEffort(level));
  }
}

void Assistant::primeHistory(const base::Context& ctx, acpChat& c) {
  bool prime;
  std::string sid;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prime = c.prime;
    // Cleared under the lock before the attempt, so the hand-over is tried once, even if it fails
    // or two sends arrive together.
    c.prime = false;
    sid = c.sid;
  }
  if (!prime) return;
  std::string text = historyText(c.rec->SharedEvents(), kHistoryLimit);
  if (text.empty()) return;
  // The engine's answer to the hand-over is not part of the chat.
  c.eng->unbind(c.rec.get());
  // Sent on the engine's connection directly, not through usageConn, so this prompt's tokens are
  // not recorded as a turn's usage.
  acp::PromptRequest req;
  req.sessionId = sid;
  req.prompt.push_back(acp::ContentBlock::Text(std::string(kPrimeIntro) + "\n\n<history>\n" + text + "\n</history>"));
  if (auto r = c.eng->conn->Prompt(ctx, req); !r.ok())
    base::Logf("对话 %s 把前面的对话交给新会话失败：%s", c.id, r.error().Message());
  // Bound again after a failure too; otherwise the updates of the user's own turn would not reach
  // the record.
  c.eng->bind(sid, c.rec);
}

void Assistant::recordTurnUsage(const std::string& id, const bj::object& usage) {
  if (!opts_->RecordUsage) return;
  // The model the chat's engine session was last given, by the send of this
  // turn or of the one before a turn the engine started on its own; before
  // any send, the active one.
  std::optional<config::Resolved> sent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = acp_.find(id); it != acp_.end()) sent = it->second->turnModel;
  }
  config::Resolved r = sent ? std::move(*sent) : LLM();
  if (!r.Err.ok()) return;
  // Turns on these two providers are not reported to RecordUsage.
  if (r.Model.Provider == "claude-code" || r.Model.Provider == "codex") return;
  TurnUsage u;
  u.Chat = id;
  u.Workspace = Workspace();
  u.Model = r.Model.Label();
  u.CacheRead = number(usage, "cachedReadTokens");
  // The cached tokens are taken out of the input count so that they aren't charged twice: 1000
  // input tokens of which 800 were cached give Input 200 and CacheRead 800. The floor at 0 covers
  // a report with more cached than input tokens.
  u.Input = std::max<int64_t>(0, number(usage, "inputTokens") - u.CacheRead);
  u.Output = number(usage, "outputTokens");
  u.CacheWrite = number(usage, "cachedWriteTokens");
  if (r.Model.Pricing) {
    const config::Pricing& p = *r.Model.Pricing;
    // Prices are per million tokens. With Input 200 at 3, CacheRead 800 at 0.3 and Output 100 at
    // 15, the sum is 600 + 240 + 1500 = 2340, so the cost is 0.00234.
    u.Cost = (static_cast<double>(u.Input) * p.Input + static_cast<double>(u.CacheRead) * p.CachedInput +
              static_cast<double>(u.Output) * p.Output) /
             1000000.0;
  }
  opts_->RecordUsage(u);
}

// --- turn control ---

base::Result<chatlog::StopResult> Assistant::StopChat(const base::Context& ctx, const std::string& id) {
  auto c = findChat(id);
  // Stopping a chat that isn't open succeeds with an empty result, while the other turn controls
  // that use findChat return its error.
  if (!c.ok()) return chatlog::StopResult{};
  return (*c)->rec->Stop(ctx);
}

base::Result<chatlog::StopResult> Assistant::WithdrawChat(const base::Context& ctx, const std::string& id,
                                                          const std::string& messageID) {
  PELMAR_ASSIGN(auto c, findChat(id));
  return c->rec->Withdraw(ctx, messageID);
}

base::Result<chatlog::StopResult> Assistant::WithdrawLastChat(const base::Context& ctx, const std::string& id) {
  PELMAR_ASSIGN(auto c, findChat(id));
  return c->rec->WithdrawLast(ctx);
}

base::Result<std::vector<bj::value>> Assistant::RewindChat(const base::Context& ctx, const std::string& id,
                                                           const std::string& messageID) {
  // Opens the chat if needed, so an old chat can be rewound without sending to it first. If the
  // engine answers with a new session, chatState binds and records it.
  PELMAR_ASSIGN(auto c, openChat(ctx, id));
  return c->rec->Rewind(ctx, messageID);
}

base::Status Assistant::AnswerChat(const std::string& id, const std::string& reqID, const bj::value& response) {
  PELMAR_ASSIGN(auto c, findChat(id));
  return c->rec->Answer(reqID, response);
}

base::Status Assistant::StopChatTask(const base::Context& ctx, const std::string& id, const std::string& taskID) {
  PELMAR_ASSIGN(auto c, findChat(id));
  return c->rec->StopTask(ctx, taskID);
}

base::Result<bool> Assistant::BackgroundChatTool(const base::Context& ctx, const std::string& id,
                                                 const std::string& toolCallID) {
  PELMAR_ASSIGN(auto c, findChat(id));
  return c->rec->BackgroundTool(ctx, toolCallID);
}

TurnAnswer Assistant::WaitTurn(const base::Context& ctx, const std::string& id) {
  auto found = findChat(id);
  if (!found.ok()) return TurnAnswer{"", found.error()};
  std::shared_ptr<acpChat> c = *found;
  struct notice {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
  };
  auto n = std::make_shared<notice>();
  // Subscribed before the state is first read, so a change in between leaves `set` true and the
  // wait returns at once. The notice is shared because a push already under way may call this
  // after the unsubscribe. If subscribing fails, the loop still polls.
  auto unsubscribe = SubscribeChat(ctx, id, [n](const ChatPush&) {
    std::lock_guard<std::mutex> lock(n->mu);
    n->set = true;
    n->cv.notify_all();
  });
  auto leave = [&] {
    if (unsubscribe.ok()) (*unsubscribe)();
  };
  constexpr auto kSlice = std::chrono::milliseconds(50);
  while (true) {
    std::string st = c->rec->GetState().Status;
    // A chat that is already idle returns at once with the last finished turn of its log, so the
    // caller has to start the turn before waiting.
    if (st == "idle" || st == "error") {
      leave();
      return lastAnswer(c->rec->SharedEvents());
    }
    // A notice, the poll interval, or the caller's end, whichever comes first.
    auto until = std::chrono::steady_clock::now() + opts_->timing.waitPoll;
    std::unique_lock<std::mutex> lock(n->mu);
    // The end of the context does not signal the condition variable, so the wait is cut into
    // slices of 50 ms and the context checked between them.
    while (!n->set && !ctx.Done() && std::chrono::steady_clock::now() < until)
      n->cv.wait_for(lock,
                     std::min<std::chrono::steady_clock::duration>(kSlice, until - std::chrono::steady_clock::now()));
    // Cleared before the state is read again; a push that arrives after this sets it once more, so
    // no change is lost.
    n->set = false;
    lock.unlock();
    // The turn is stopped as well, not just the wait. The stop runs on a background context
    // because `ctx` has already ended.
    if (ctx.Done()) {
      (void)c->rec->Stop(base::Context::Background());
      leave();
      return TurnAnswer{"", ctx.Err()};
    }
  }
}

// --- stopping many chats ---

void Assistant::stopAll(const std::vector<std::shared_ptr<acpChat>>& chats) {
  // Each stop waits for its turn to end (up to its limit); they run side by
  // side, so the whole lasts as long as the slowest one, and without the
  // assistant's lock.
  std::vector<std::thread> stops;
  for (const auto& c : chats) stops.emplace_back([c] { (void)c->rec->Stop(base::Context::Background()); });
  for (auto& t : stops) t.join();
}

// --- chat files through the assistant ---

base::Status Assistant::DeleteChat(const std::string& id) {
  PELMAR_TRY(CheckChatID(id));
  ChatFiles* f;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = acp_.find(id); it != acp_.end()) {
      // A chat waiting for the user's answer is refused too, as inTurn covers both statuses.
      if (inTurn(it->second->rec->GetState().Status))
        return i18n::KindErrorf(base::Kind::kPrecondition, "这段对话的上一条还在执行",
                                "The previous message in this chat is still running");
      dropACPChat(id);
    }
    unattendedChats_.erase(id);
    f = filesLocked();
  }
  return f->DeleteChatFiles(id);
}

base::Status Assistant::SetTitle(const std::string& id, const std::string& title, const std::string& source) {
  return files()->SetTitle(id, title, source);
}

base::Result<boost::json::value> Assistant::LoadChat(const std::string& id) {
  PELMAR_ASSIGN(Chat c, files()->LoadChat(id));
  return base::json::ToValue(c);
}

base::Result<std::vector<agent::ChatSummary>> Assistant::ListChats() {
  // The callback takes mu_ through chatStatus, so it must not be run with that lock held.
  PELMAR_ASSIGN(std::vector<ChatSummary> list,
                files()->ListChats([this](const std::string& id) { return chatStatus(id); }));
  std::vector<agent::ChatSummary> out;
  for (const ChatSummary& s : list)
    out.push_back(agent::ChatSummary{s.ID, s.Title, s.UpdatedAt, static_cast<int>(s.Messages), s.Status});
  return out;
}

}  // namespace pelmar::assistant
