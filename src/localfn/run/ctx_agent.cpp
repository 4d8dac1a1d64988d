// The browser assistant's members of a page object on the service side.
// Every member runs on the run's script thread and blocks it; the model calls
// take up to two tries of 90 s each.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <initializer_list>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/clock_sleep.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "localfn/run/act.h"
#include "localfn/run/agent_members.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kModelTry = 90s;
constexpr int kModelTries = 2;
// Sent as an error reply to the calls still pending when closeAgentSession ends their session, so
// the engine reads this text as the outcome of its call.
const char* kEnded = "this browser session has ended; stop now";

// A missing key and a value of another type both give "", so toolsOf and messagesOf accept objects
// that lack fields and cannot tell absent from empty.
std::string str(const bj::object& o, const char* k) {
  const Value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A whole number argument, cut toward zero; fallback when it is none.
int64_t wholeAt(const Value& args, size_t i, int64_t fallback) {
  const Value& v = argAt(args, i);
  if (!v.is_number()) return fallback;
  // Infinity and NaN must be turned away before the cast, which is undefined for them. The clamp
  // then keeps huge numbers inside int64_t: -2.7 gives -2, 1e300 gives 1e15.
  double d = std::trunc(v.to_number<double>());
  if (!std::isfinite(d)) return fallback;
  return static_cast<int64_t>(std::clamp(d, -1e15, 1e15));
}

// For id 7 this gives [data-pelmar-act="7"]. The real hover and the scripted events both find
// their element through it.
std::string selectorOf(int64_t id) { return base::Format("[data-pelmar-act=\"%d\"]", id); }

// The page script that scrolls a numbered element to the centre and
// dispatches the events there, in order (pointer events for the names that
// begin with "pointer"); it answers whether the element was found.
std::string eventsAt(int64_t id, std::initializer_list<const char*> events) {
  bj::array names;
  for (const char* e : events) names.emplace_back(e);
  // The selector goes in as a quoted string and the names as a JSON array, which is also a valid
  // JavaScript literal. The scroll must come before the rectangle is read, since clientX and
  // clientY are relative to the viewport and scrolling changes them.
  return base::Format(R"JS((() => {
  const el = document.querySelector(%q);
  if (!el) return false;
  el.scrollIntoView({ block: "center", inline: "center" });
  const b = el.getBoundingClientRect();
  const o = { bubbles: true, cancelable: true, clientX: b.left + b.width / 2, clientY: b.top + b.height / 2, view: window };
  for (const name of %s) el.dispatchEvent(name.startsWith("pointer") ? new PointerEvent(name, o) : new MouseEvent(name, o));
  return true;
})())JS",
                      selectorOf(id), base::json::Write(names));
}

// A normal value and not an error, so a host without the hook does not fail the script's call.
Value unsupported() { return bj::object{{"unsupported", true}}; }

void emitLog(runner& r, const std::string& level, const std::string& message) {
  if (r.emit) r.emit(Event{"log", bj::object{{"level", level}, {"message", message}}});
}

// Null counts as an empty list. One entry that is not an object fails the whole list, while params
// of another type are passed over and leave the tool's Params empty.
base::Result<std::vector<AgentTool>> toolsOf(const Value& v) {
  std::vector<AgentTool> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Invalid("the tools must be a list");
  for (const Value& t : v.get_array()) {
    if (!t.is_object()) return base::Invalid("a tool must be an object");
    const bj::object& o = t.get_object();
    AgentTool tool{str(o, "name"), str(o, "description"), {}};
    if (const Value* p = o.if_contains("params"); p && p->is_object()) tool.Params = p->get_object();
    out.push_back(std::move(tool));
  }
  return out;
}

// Takes null and malformed entries as toolsOf does. The role is passed on unchecked, and a message
// counts as an error only when its error field is the boolean true.
base::Result<std::vector<AgentMessage>> messagesOf(const Value& v) {
  std::vector<AgentMessage> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Invalid("the messages must be a list");
  for (const Value& m : v.get_array()) {
    if (!m.is_object()) return base::Invalid("a message must be an object");
    const bj::object& o = m.get_object();
    // Filled by position, so the order here must follow the fields of AgentMessage.
    AgentMessage msg{str(o, "role"), str(o, "text"), str(o, "raw"), str(o, "call_id"), str(o, "name"), false};
    if (const Value* e = o.if_contains("error"); e && e->is_bool()) msg.Error = e->get_bool();
    out.push_back(std::move(msg));
  }
  return out;
}

// Two tries of a model call, each with its own limit, the run's stop ending
// them; a warning is logged after each failed try while the run goes on.
template <typename F>
auto withRetry(runner& r, const base::Context& ctx, F call) -> decltype(call(ctx)) {
  // The result needs some value before the loop; the first try replaces it.
  decltype(call(ctx)) got = base::Other("no model call was made");
  for (int i = 0; i < kModelTries; i++) {
    // Derived afresh from the run's context on each pass, so a slow first try takes nothing from
    // the second: 180 s at most for both.
    got = call(base::Context::WithTimeout(ctx, kModelTry));
    // It is the run's ctx that is tested here, not the one with the limit: a try that ran out of
    // its 90 s leaves ctx open and is tried again, while a stopped run returns at once.
    // ErrNoToolCalls is not retried, as llmTools turns it into the unsupported answer.
    if (got.ok() || base::Is(got.error(), ErrNoToolCalls()) || ctx.Done()) return got;
    emitLog(r, "warn",
            i18n::Tf("浏览器助手问模型没回（%v），重试", "The browser assistant's model call failed (%v); retrying",
                     got.error()));
  }
  return got;
}

// Points into r.sessions, so the result holds only until closeAgentSession erases the entry. An
// entry with a null session counts as none.
runner::agentSession* sessionOf(runner& r, size_t page) {
  auto it = r.sessions.find(page);
  return it == r.sessions.end() || !it->second.session ? nullptr : &it->second;
}

// --- Members ----------------------------------------------------------------------

base::Result<Value> observe(runner&, const base::Context& ctx, BrowserPage& p) {
  // The page script answers with JSON text, parsed here. A failed Eval keeps its own error; an
  // answer that is not text, does not parse or is not an object becomes the unreadable-page error.
  PELMAR_ASSIGN(Value v, p.Eval(ctx, observeScript()));
  auto unreadable = [] { return i18n::Errorf("读不出页面", "Couldn't read the page"); };
  if (!v.is_string()) return unreadable();
  auto doc = base::json::Parse(v.get_string());
  if (!doc.ok() || !doc->is_object()) return unreadable();
  return std::move(*doc);
}

base::Result<Value> clickId(runner&, const base::Context& ctx, BrowserPage& p, int64_t id, bool hover) {
  actElement e;
  e.ID = static_cast<int>(id);
  e.Hover = hover;
  base::Status clicked = actClick(ctx, p, e);
  // With hover set there is no scripted second attempt: a failure of actClick is returned as it
  // is. Without it, only a successful click ends here.
  if (clicked.ok() || hover) {
    PELMAR_TRY(clicked);
    return Value();
  }
  // A real click that did not land (covered, moving): the same events from
  // the page's own script, at the element's centre.
  PELMAR_ASSIGN(Value hit, p.Eval(ctx, eventsAt(id, {"pointerdown", "mousedown", "pointerup", "mouseup", "click"})));
  // The script answers false when the selector matches nothing, for instance after the page has
  // redrawn itself.
  if (!(hit.is_bool() && hit.get_bool())) return base::Other(base::Format("element %d is gone", id));
  return Value();
}

// Answers true only when the page's own Hover worked. Otherwise the events are dispatched by
// script and the answer is null, whether or not the element was found.
base::Result<Value> hoverId(runner&, const base::Context& ctx, BrowserPage& p, int64_t id) {
  if (auto real = p.Hover(ctx, selectorOf(id)); real && real->ok()) return Value(true);
  PELMAR_ASSIGN(Value ignored,
                p.Eval(ctx, eventsAt(id, {"pointerover", "pointerenter", "mouseover", "mouseenter", "mousemove"})));
  (void)ignored;
  return Value();
}

base::Result<Value> llm(runner& r, const base::Context& ctx, const std::string& system, const std::string& prompt) {
  // The first hook that is set wins, in this order. With none set the expression ends on the empty
  // BrowserLLM, which the test below catches.
  const LLMHook& hook = r.h.AgentLLM ? r.h.AgentLLM : r.h.LLM ? r.h.LLM : r.h.BrowserLLM;
  if (!hook)
    return i18n::Errorf("这里不能用浏览器助手（b.agent）", "The browser assistant (b.agent) isn't available here");
  // The hook must be given c and not ctx, since only c carries the limit of the current try.
  PELMAR_ASSIGN(std::string text, withRetry(r, ctx, [&](const base::Context& c) { return hook(c, system, prompt); }));
  return Value(text);
}

base::Result<Value> llmTools(runner& r, const base::Context& ctx, const Value& args) {
  if (!r.h.AgentTools) return unsupported();
  // Positions 0 and 1 of args hold the page and the member, so the system text is at 2, the
  // messages at 3 and the tools at 4. Malformed lists fail here, before a model is asked.
  PELMAR_ASSIGN(std::vector<AgentMessage> messages, messagesOf(argAt(args, 3)));
  PELMAR_ASSIGN(std::vector<AgentTool> tools, toolsOf(argAt(args, 4)));
  const std::string system = textAt(args, 2);
  auto got = withRetry(r, ctx, [&](const base::Context& c) { return r.h.AgentTools(c, system, messages, tools); });
  if (!got.ok()) {
    if (base::Is(got.error(), ErrNoToolCalls())) return unsupported();
    return got.error();
  }
  bj::array calls;
  for (const AgentCall& c : got->Calls) calls.push_back(bj::object{{"id", c.ID}, {"name", c.Name}, {"args", c.Args}});
  const AgentUsage& u = got->Usage;
  return Value(bj::object{{"text", got->Text},
                          {"calls", std::move(calls)},
                          {"raw", got->Raw},
                          {"usage", bj::object{{"model", u.Model},
                                               {"input", u.Input},
                                               {"output", u.Output},
                                               {"cache_read", u.CacheRead},
                                               {"cache_write", u.CacheWrite}}}});
}

base::Result<Value> session(runner& r, const base::Context& ctx, size_t page, const Value& args) {
  // A page holds one session at a time. A second request while one is open is answered as
  // unsupported and leaves the open one untouched.
  if (!r.h.AgentSession || sessionOf(r, page)) return unsupported();
  PELMAR_ASSIGN(std::vector<AgentTool> tools, toolsOf(argAt(args, 4)));
  auto got = r.h.AgentSession(ctx, textAt(args, 2), textAt(args, 3), tools);
  if (!got.ok()) {
    if (base::Is(got.error(), ErrNoAgentSession())) return unsupported();
    return got.error();
  }
  if (!*got) return unsupported();
  std::shared_ptr<AgentSession> s = *got;
  // Stored only once the engine has started, so a failed start leaves no entry behind and the page
  // can ask again.
  r.sessions[page] = runner::agentSession{s, {}};
  return Value(bj::object{{"engine", s->EngineName()}});
}

// Gives one of three answers: a call to carry out (id, name, args), wait when none came in time,
// or end when the session is over. An ended session is thus a normal answer, and only other errors
// fail the member.
base::Result<Value> next(runner& r, const base::Context& ctx, size_t page, int64_t ms) {
  runner::agentSession* s = sessionOf(r, page);
  if (!s) return base::Other("no agent session");
  // Between 1 s and 60 s; a missing argument arrives as 0 and so waits 1 s.
  auto wait = std::chrono::milliseconds(std::clamp<int64_t>(ms, 1000, 60000));
  auto got = s->session->Next(ctx, wait);
  if (!got.ok()) {
    std::optional<std::string> text = SessionEndedText(got.error());
    if (!text) return got.error();
    bj::object end{{"end", true}, {"text", *text}};
    // Without an error of its own, the ended error's text is only the last
    // words; anything else is the engine's error.
    const std::string message = got.error().Message();
    // With the last words "bye", the message "the local agent ended: bye" adds no error field,
    // while any other message is passed on as error. The comparison depends on the exact wording
    // of that prefix.
    if (message != "the local agent ended: " + *text) end["error"] = message;
    return Value(std::move(end));
  }
  if (!*got) return Value(bj::object{{"wait", true}});
  SessionCall call = std::move(**got);
  bj::object out{{"id", call.ID}, {"name", call.Name}, {"args", call.Args}};
  // Kept with its Reply until the script answers by id. It is moved only after out has been built
  // from its fields.
  s->pending[call.ID] = std::move(call);
  return Value(std::move(out));
}

// An answer for a closed session or an unknown id is dropped without an error, so a late reply
// does not fail the script.
base::Result<Value> reply(runner& r, size_t page, const std::string& id, const std::string& text, bool isError) {
  runner::agentSession* s = sessionOf(r, page);
  if (!s) return Value();
  auto it = s->pending.find(id);
  if (it == s->pending.end()) return Value();
  SessionCall call = std::move(it->second);
  // Taken out before Reply is called, so a call is answered once and closeAgentSession does not
  // answer it again.
  s->pending.erase(it);
  if (call.Reply) call.Reply(text, isError);
  return Value();
}

base::Result<Value> notes(runner& r, const std::string& name) {
  PELMAR_ASSIGN(notePaths p, notesOf(r, name));
  // A file that is missing or cannot be read gives "", the same as an empty one. The seed path
  // itself is empty for a run whose name has no slash.
  auto read = [](const std::string& path) -> std::string {
    if (path.empty()) return "";
    auto t = base::ReadFile(path);
    return t.ok() ? *t : "";
  };
  return Value(bj::object{{"seed", read(p.seed)}, {"mine", read(p.mine)}});
}

// Writes only the user's own file, never the seed. The text is trimmed and ends in one newline, so
// blank text leaves a file holding just that newline.
base::Result<Value> saveNotes(runner& r, const std::string& name, const std::string& text) {
  PELMAR_ASSIGN(notePaths p, notesOf(r, name));
  PELMAR_TRY(base::MkdirAll(fs::path(p.mine).parent_path(), 0755));
  PELMAR_TRY(base::WriteFileAtomic(p.mine, base::TrimSpace(text) + "\n", 0644));
  return Value();
}

base::Result<Value> sleepFor(runner& r, const base::Context& ctx, int64_t ms) {
  auto d = std::chrono::milliseconds(std::clamp<int64_t>(ms, 0, 60000));
  // Sleeps on the run's clock, so a clock set by the host governs the wait. A false result means
  // that ctx ended first.
  if (d.count() > 0 && !base::SleepFor(clockOf(r), ctx, d)) return ctx.Err().error();
  // Also reached with a wait of 0, so a script that polls with zero sleeps still stops when the
  // run does.
  if (ctx.Done()) return ctx.Err().error();
  return Value();
}

base::Result<Value> progress(runner& r, const std::string& message, const Value& extra) {
  bj::object data{{"message", message}};
  if (extra.is_object())
    for (const auto& kv : extra.get_object()) data[kv.key()] = kv.value();
  if (r.emit) r.emit(Event{"progress", std::move(data)});
  return Value();
}

// One member of the browser assistant on a page: [page, member, arguments...].
base::Result<Value> agentStep(runner& r, const base::Context& ctx, const Value& args) {
  const Value& idv = argAt(args, 0);
  // The id must be an integer value, as a double such as 1.0 is refused. It indexes pages, closed
  // and sessions alike, so closed needs an entry for each page.
  if (!idv.is_int64() || idv.get_int64() < 0 || static_cast<size_t>(idv.get_int64()) >= r.pages.size())
    return base::Invalid("no such page");
  const size_t page = static_cast<size_t>(idv.get_int64());
  if (r.closed[page])
    return i18n::Errorf("浏览器操作已结束，请重新打开后再操作",
                        "This browser session has ended. Open it again before operating.");
  BrowserPage& p = *r.pages[page];
  const std::string m = textAt(args, 1);
  if (m == "observe") return observe(r, ctx, p);
  if (m == "__clickId") {
    const Value& h = argAt(args, 3);
    return clickId(r, ctx, p, wholeAt(args, 2, 0), h.is_bool() && h.get_bool());
  }
  if (m == "__hover") return hoverId(r, ctx, p, wholeAt(args, 2, 0));
  if (m == "__llm") return llm(r, ctx, textAt(args, 2), textAt(args, 3));
  if (m == "__llmTools") return llmTools(r, ctx, args);
  if (m == "__session") return session(r, ctx, page, args);
  if (m == "__next") return next(r, ctx, page, wholeAt(args, 2, 0));
  if (m == "__reply") {
    const Value& e = argAt(args, 4);
    return reply(r, page, textAt(args, 2), textAt(args, 3), e.is_bool() && e.get_bool());
  }
  if (m == "__closeSession") {
    closeAgentSession(r, page);
    return Value();
  }
  if (m == "__notes") return notes(r, textAt(args, 2));
  if (m == "__saveNotes") return saveNotes(r, textAt(args, 2), textAt(args, 3));
  if (m == "__sleep") return sleepFor(r, ctx, wholeAt(args, 2, 0));
  if (m == "__progress") return progress(r, textAt(args, 2), argAt(args, 3));
  if (m == "__debug") {
    // The host is asked on each call, so debug output can be switched during a run. Without the
    // hook the line is dropped.
    if (r.h.BrowserDebug && r.h.BrowserDebug()) emitLog(r, "info", "[agent] " + textAt(args, 2));
    return Value();
  }
  if (m == "__log") {
    emitLog(r, "info", textAt(args, 2));
    return Value();
  }
  if (m == "__locale") return Value(i18n::Locale() == "en" ? "en" : "zh");
  return base::Unsupported("no such page member: " + m);
}

// The loop's source, once a run (the script keeps the function it gives).
base::Result<Value> loopScript(runner& r, const base::Context&, const Value&) {
  r.agentCompiles++;
  return Value(agentScript());
}

}  // namespace

void closeAgentSession(runner& r, size_t page) {
  auto it = r.sessions.find(page);
  if (it == r.sessions.end()) return;
  // Moved out and erased before anything is called, so a Reply or Close that leads back here finds
  // no session. Closing a page without a session does nothing.
  runner::agentSession s = std::move(it->second);
  r.sessions.erase(it);
  // Pending calls are answered before the session is closed, so the engine is not left waiting for
  // them.
  for (auto& [id, call] : s.pending)
    if (call.Reply) call.Reply(kEnded, true);
  if (s.session) s.session->Close();
}

base::Result<notePaths> notesOf(const runner& r, const std::string& name) {
  // The name becomes one file name: a letter or digit first, then also . _ and -, 81 characters at
  // most. A slash or a leading dot is refused, so "a.b" passes and "../a" does not. The empty test
  // must come first, before name[0] is read.
  bool valid =
      !name.empty() && name.size() <= 81 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'));
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) valid = false;
  if (!valid)
    return i18n::Errorf("笔记名不对：%q（小写字母、数字、. _ -，比如 bilibili.publish）",
                        "Invalid notes name: %q (lowercase letters, digits, . _ -, e.g. bilibili.publish)", name);
  if (r.h.WorkDir.empty())
    return i18n::Errorf("这里没有项目目录，记不了笔记", "No project directory here, so notes can't be kept");
  const fs::path root(r.h.WorkDir);
  const size_t slash = r.name.find('/');
  // A run outside a plugin has no seed notes, hence the empty first path.
  if (slash == std::string::npos) return notePaths{"", (root / "user" / "notes" / (name + ".md")).string()};
  // Only the part before the first slash counts: run "shop/order" with notes "a.b" reads
  // plugins/shop/notes/a.b.md as the seed and keeps its own in user/notes/shop/a.b.md.
  const std::string plugin = r.name.substr(0, slash);
  return notePaths{(root / "plugins" / plugin / "notes" / (name + ".md")).string(),
                   (root / "user" / "notes" / plugin / (name + ".md")).string()};
}

const std::map<std::string, Handler>& agentHandlers() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::map<std::string, Handler> h = {
      {"agent", agentStep},
      {"agent.script", loopScript},
  };
  return h;
}

}  // namespace pelmar::localfn::run
