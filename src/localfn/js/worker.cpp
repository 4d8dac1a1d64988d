// The worker mode: one process holds several runs at once, each on a thread
// of its own with an engine context of its own (a child of the process's
// first context, whose self-hosted code it shares), and each run in a fresh
// global object. A run that waits for the service (ctx.sleep, a fetch) holds
// only its thread and context, not a process.
//
// Lines in (JSON, one per line): {"op":"job","id":N,...the Job...},
// {"op":"answer","id":N,"ok":bool,"value"|"message"}, {"op":"stop","id":N},
// and {"op":"collect"} when the worker has been idle a while: every idle run
// thread then collects its context's garbage, and the last one gives the
// process's free memory back to the system. A job line and its answers may
// carry "now" (the service's clock, in ms since the epoch): the job's Date
// then shows that time, the last one sent.
// Lines out: {"op":"call","id":N,"method":m,"args":a}, {"op":"event","id":N,
// "type":t,"data":d}, {"op":"done","id":N,"end":e,...}, and
// {"op":"fatal","message":m} before the worker gives up.
//
// A job's sources (its script, its globals prelude, its ctx body) travel as
// {"k":key,"t":text}, the text only when the worker does not hold that key
// (protocol.h). Each source is compiled once per worker and instantiated in
// every global that runs it; so is the engine's own glue.
//
// A stop request marks the run and requests its context's interrupt; the
// interrupt callback then ends the running code, uncatchable by the script,
// and keeps stopping every promise job still queued. A run that was stopped
// or ran out of memory leaves its context behind (the next run on that
// thread gets a new one), so that no state of that run reaches another.
//
// One thread at a time reads the service's lines: the process's first
// thread, or an idle run thread whose next global is made, which then most
// often takes the next job itself, without a hand-off between threads, and
// gives the reading back before it runs it.
//
// The worker ends with the service however the service ends, and at once
// when its standard input ends.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Date.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/experimental/JSStencil.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/url.hpp>

#include "base/format.h"
#include "base/io.h"
#include "base/json_write.h"
#include "localfn/js/engine.h"
#include "localfn/js/protocol.h"
#include "platform/platform.h"

namespace pelmar::localfn::js {
namespace {

namespace bj = boost::json;

// The stack of a run's thread, and the part of it scripts may use (the rest
// is left to the engine's own native frames).
constexpr size_t kStackBytes = 16u << 20;
constexpr size_t kStackQuota = 8u << 20;
// Address space a run's context takes beyond its stack, counted into the
// worker's limit.
constexpr uint64_t kContextSpace = 8u << 20;
// The allocator's arenas: each thread would otherwise get one of its own,
// and each reserves a range that the address-space limit counts. The free
// top of an arena beyond kTrimBytes goes back to the system (the engine
// frees large blocks, which would otherwise raise that bound to tens of MiB
// in every arena), while blocks below kMmapBytes stay in the arenas as they
// would once that bound had risen.
constexpr int kArenas = 4;
constexpr size_t kTrimBytes = 1u << 20;
constexpr size_t kMmapBytes = 32u << 20;
// How long an idle run thread waits for another run before it may end, and
// the idle threads kept however long they wait: the two that runs following
// one another take turns on. (A new job goes to the thread that went idle
// last, so one that waited this long was not needed by the load meanwhile.)
constexpr auto kIdleThread = std::chrono::seconds(60);
constexpr size_t kKeptThreads = 2;
// A run whose engine heap is still above this share of its cap after this
// many full collections in a row has used more memory than allowed: the
// collector would otherwise grind on a heap it cannot free.
constexpr uint64_t kHeapFullPercent = 90;
constexpr int kHeapFullCollections = 3;

struct Limits {
  uint64_t memory = 0;  // the worker's memory beyond its start
  uint64_t heap = 0;    // one run's engine heap
  uint64_t cpu = 0;     // seconds one run may add to the worker's CPU time
  int runs = 1;         // runs held at once
  int parent = 0;       // the service's process id
};
Limits limits;

// --- Lines to the service ------------------------------------------------------

std::mutex outMu;

void writeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMu);
  std::string l = line;
  l.push_back('\n');
  (void)base::WriteAllErrno(1, l.data(), l.size());  // a closed pipe: the service is gone, stdin ends next
}

struct Slot;
thread_local Slot* current = nullptr;  // the run thread's own slot, while it runs a job
bool markTooLong();

// Sends a line of the running job; false (and the job ends) when it is longer
// than the service takes.
bool sendRunLine(const std::string& line) {
  if (line.size() > kMaxLine) return markTooLong();
  writeLine(line);
  return true;
}

[[noreturn]] void fatal(const std::string& msg) {
  std::string line = "{\"op\":\"fatal\",\"message\":";
  base::json::WriteString(line, msg, false);
  writeLine(line + "}");
  ::_exit(2);
}

std::string stringField(const bj::object& o, const char* key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// --- Sources and their compiled form ------------------------------------------------

// One source: the module script as it is, or a function body of one
// parameter `host` wrapped into a named function (on the body's first line,
// so that line numbers stay the body's).
struct Source {
  std::string file;             // its name in stacks ("local.js", "ctx.js")
  std::string text;             // as compiled
  std::mutex mu;                // one compile or instantiation at a time
  RefPtr<JS::Stencil> stencil;  // guarded by mu; made on first use
};

std::shared_ptr<Source> newSource(const std::string& file, std::string text) {
  auto s = std::make_shared<Source>();
  s->file = file;
  s->text = std::move(text);
  return s;
}

std::shared_ptr<Source> bodySource(const std::string& name, const std::string& body) {
  return newSource(name + ".js", "(function " + name + "(host) {" + body + "\n})");
}

// The source instantiated in the current global, not yet run. The first use
// compiles it (everything parsed at once, so no function of it is parsed
// again in a later global); a source that does not compile is tried again by
// the next use and fails like this one.
JSScript* instantiate(JSContext* cx, Source& s) {
  JS::CompileOptions opts(cx);
  opts.setFileAndLine(s.file.c_str(), 1);
  opts.setEagerDelazificationStrategy(JS::DelazificationOption::ParseEverythingEagerly);
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.stencil) {
    JS::SourceText<mozilla::Utf8Unit> text;
    if (!text.init(cx, s.text.data(), s.text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
    s.stencil = JS::CompileGlobalScriptToStencil(cx, opts, text);
    if (!s.stencil) return nullptr;
  }
  JS::InstantiateOptions iopts(opts);
  return JS::InstantiateGlobalStencil(cx, iopts, s.stencil);
}

// Runs the source in the current global; out is its completion value.
bool runSource(JSContext* cx, Source& s, JS::MutableHandleValue out) {
  JS::RootedScript script(cx, instantiate(cx, s));
  if (!script) return false;
  return JS_ExecuteScript(cx, script, out);
}

// The sources the service sent, by key (reading thread only).
struct Held {
  SourceKeys keys;
  std::unordered_map<std::string, std::shared_ptr<Source>> byKey;
};
Held held;

// The source a job's field names: {"k": key, "t": text when new}; null when
// the job has none; body names the function a body is wrapped into. A key the worker does not hold and no text for it
// means the two lists differ, which the worker cannot mend.
std::shared_ptr<Source> heldSource(const bj::object& job, const char* field, const char* body) {
  const bj::value* v = job.if_contains(field);
  if (!v || !v->is_object()) return nullptr;
  std::string key = stringField(v->get_object(), "k");
  std::optional<std::string> dropped;
  if (held.keys.Use(key, &dropped)) return held.byKey.at(key);
  if (dropped) held.byKey.erase(*dropped);
  const bj::value* t = v->get_object().if_contains("t");
  if (!t || !t->is_string()) fatal("the service named a source this worker does not hold");
  std::string text(t->get_string());
  auto s = body ? bodySource(body, text) : newSource("local.js", std::move(text));
  held.byKey[key] = s;
  return s;
}

// --- Runs and their threads ------------------------------------------------------------

struct WorkerJob {
  int64_t id = 0;
  bj::value line;  // the job line
  std::shared_ptr<Source> script, prelude, ctx;
  std::string dataText;  // its data, as JSON text
};

// A fresh global made ready for one job, up to the job's own part: the
// engine's helpers, module, exports and require, and with globals the run
// globals and the caller's prelude. Nothing has run in it but that set-up,
// and only one job ever runs in it. A global made while the thread waited
// may also hold the last job's script instantiated in it (not run: the job
// runs it) and its ctx function made, for a next job of the same sources.
struct Ready {
  Ready(JSContext* cx, JSObject* g)
      : global(cx, g), helpers(cx), module(cx), host(cx, JS::NullValue()), scriptMade(cx), ctxFn(cx), data(cx) {}
  JS::PersistentRootedObject global, helpers, module;
  JS::PersistentRootedValue host;  // with globals: the host object; else null
  bool globals = false;
  std::shared_ptr<Source> prelude;      // the prelude it ran, if any
  std::shared_ptr<Source> script, ctx;  // the sources of scriptMade and ctxFn, when made
  JS::PersistentRootedScript scriptMade;
  JS::PersistentRootedValue ctxFn;
  // The last job's data parsed in this global, and its text: a next job
  // with the same text (the same project, user and chat) uses it.
  std::optional<std::string> dataText;
  JS::PersistentRootedValue data;
};

// One run thread with its context. The reading thread hands it jobs and
// answers; the thread runs one job at a time. Between jobs it makes the
// next job's global ready, so that a job finds its global made.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<WorkerJob> job;   // guarded by mu: the next job
  std::deque<bj::value> answers;  // guarded by mu: of the running job
  JSContext* cx = nullptr;        // guarded by mu for others; the thread's own
  // A global kept for the context's life: every run's global is made in its
  // zone (each in a compartment of its own), so the code the engine
  // generates for one run serves the next ones too.
  JS::PersistentRootedObject* zone = nullptr;
  // The global the next job runs in, made ready while the thread waited
  // (the thread's own; null when none is ready).
  std::unique_ptr<struct Ready> spare;
  // Whether it waits with that global made (read by the reading thread).
  std::atomic<bool> ready{false};
  std::atomic<int64_t> running{-1};  // the id of the job it runs
  std::atomic<int64_t> stopFor{-1};  // the id of the job the service asked to stop
  std::atomic<bool> heapFull{false};
  // The service asked for a collection that the thread has not made yet
  // (set under mu and slotsMu; counted in collecting).
  std::atomic<bool> collect{false};
  // The running job's own state (the thread only).
  int64_t id = 0;
  std::string requireMessage;
  bool memory = false;
  bool tooLong = false;  // it would have sent a line longer than kMaxLine
  int fullCollections = 0;
  // The service's time for the job (ms since the epoch), when it keeps the
  // job's time: the last one its lines carried.
  std::optional<double> now;

  bool stopped() const { return stopFor.load() == id; }
  // The job cannot go on: it ran out of memory or said too much at once.
  bool broken() const { return memory || tooLong; }
};

// The run threads (guarded by slotsMu).
std::mutex slotsMu;
std::vector<Slot*> idleSlots;
std::unordered_map<int64_t, Slot*> slotOf;  // by the id of the job it was given
int busy = 0;                               // jobs given and not done
int collecting = 0;                         // threads asked to collect that have not done it yet

JSRuntime* parentRuntime = nullptr;
std::shared_ptr<Source> helpersSource;

// The reading role: the thread that holds it alone reads standard input
// (non-blocking) and hands on what it read.
std::mutex roleMu;
std::condition_variable roleCv;  // the role came free
bool reading = false;            // guarded by roleMu
std::string inBuf;               // the role's: the start of a line not yet whole
// The role holder's run slot when it is an idle run thread: a job it reads
// goes to it first.
thread_local Slot* leading = nullptr;

bool takeRole(bool wait) {
  std::unique_lock<std::mutex> lock(roleMu);
  if (wait) roleCv.wait(lock, [] { return !reading; });
  if (reading) return false;
  reading = true;
  return true;
}
void giveRole() {
  {
    std::lock_guard<std::mutex> lock(roleMu);
    reading = false;
  }
  roleCv.notify_all();
}
void readSome();  // below: reads what came (the role held)

bool markTooLong() {
  if (current) current->tooLong = true;
  return false;
}

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

bool interrupted(JSContext* cx) {
  Slot* s = static_cast<Slot*>(JS_GetContextPrivate(cx));
  if (!s) return true;
  if (s->heapFull.load()) {
    s->memory = true;
    JS_ReportOutOfMemory(cx);
    return false;
  }
  if (!s->stopped()) return true;
  // Stop every promise job still queued too: each one is interrupted at once.
  ::js::StopDrainingJobQueue(cx);
  JS_RequestInterruptCallback(cx);
  return false;
}

void collected(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  if (status != JSGC_END) return;
  Slot* s = static_cast<Slot*>(JS_GetContextPrivate(cx));
  if (!s || s->running.load() < 0) return;
  uint64_t bytes = JS_GetGCParameter(cx, JSGC_BYTES);
  if (bytes * 100 < limits.heap * kHeapFullPercent) {
    s->fullCollections = 0;
    return;
  }
  if (++s->fullCollections >= kHeapFullCollections) {
    s->heapFull.store(true);
    JS_RequestInterruptCallback(cx);
  }
}

// A context for a run thread; null when the engine refuses one.
JSContext* newContext(Slot* s) {
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes, parentRuntime);
  if (!cx) return nullptr;
  JS_SetNativeStackQuota(cx, kStackQuota);
  if (limits.heap)
    JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<uint64_t>(limits.heap, 0xffffffffu)));
  if (!::js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    return nullptr;
  }
  JS_SetContextPrivate(cx, s);
  JS_AddInterruptCallback(cx, interrupted);
  JS_SetGCCallback(cx, collected, nullptr);
  JS::RealmOptions ropts;
  JSObject* g = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::DontFireOnNewGlobalHook, ropts);
  if (!g) {
    JS_DestroyContext(cx);
    return nullptr;
  }
  s->zone = new JS::PersistentRootedObject(cx, g);
  return cx;
}

// Ends a run thread's context (the thread's own).
void dropContext(Slot* s) {
  JSContext* cx;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    cx = s->cx;
    s->cx = nullptr;
  }
  if (!cx) return;
  s->spare.reset();
  delete s->zone;
  s->zone = nullptr;
  JS_DestroyContext(cx);
}

// --- Helpers over the engine ---------------------------------------------------

std::string utf8(JSContext* cx, JS::HandleString s) {
  if (!s) return "";
  JS::UniqueChars c = JS_EncodeStringToUTF8(cx, s);
  return c ? std::string(c.get()) : std::string();
}

// The text form of a value; empty when it cannot be had (toString threw).
std::string textOf(JSContext* cx, JS::HandleValue v) {
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) {
    JS_ClearPendingException(cx);
    return "";
  }
  return utf8(cx, s);
}

JSString* newString(JSContext* cx, const std::string& s) {
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(s.data(), s.size()));
}

bool parseJSON(JSContext* cx, const std::string& text, JS::MutableHandleValue out) {
  JS::RootedString s(cx, newString(cx, text));
  if (!s) return false;
  return JS_ParseJSON(cx, s, out);
}

// --- The natives the preludes get -----------------------------------------------

std::string argText(JSContext* cx, const JS::CallArgs& args, unsigned i) {
  if (i >= args.length()) return "";
  return textOf(cx, args[i]);
}

// A TypeError whose message is its one argument.
const JSErrorFormatString typeErrorFormat = {"TypeErrorMessage", "{0}", 1, JSEXN_TYPEERR};
const JSErrorFormatString* typeErrorMessage(void*, const unsigned) { return &typeErrorFormat; }

// require(name): always a TypeError.
bool nativeRequire(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string msg = current ? current->requireMessage : "require(%q)";
  std::string name = argText(cx, args, 0);
  size_t at = msg.find("%q");
  if (at != std::string::npos) msg.replace(at, 2, base::Quote(name));
  JS_ReportErrorNumberUTF8(cx, typeErrorMessage, nullptr, 0, msg.c_str());
  return false;
}

// Takes the service's time from a line of the job, when it carries one.
void noteTime(Slot* s, const bj::object& line) {
  if (const bj::value* t = line.if_contains("now"); t && t->is_number()) s->now = t->to_number<double>();
}

// The time a job's Date shows, in microseconds since the epoch: the service's
// when it keeps the job's time, else the worker's own (real).
double jobTime(double real, JSContext* cx) {
  Slot* s = static_cast<Slot*>(JS_GetContextPrivate(cx));
  if (!s || s->running.load() < 0 || !s->now) return real;
  return *s->now * 1000;
}

// The answer to a host call, or nothing when the job was stopped first.
bool awaitAnswer(Slot* s, bj::value& out) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    if (s->stopped() || s->heapFull.load()) return false;
    while (!s->answers.empty()) {
      bj::value a = std::move(s->answers.front());
      s->answers.pop_front();
      const bj::value* aid = a.as_object().if_contains("id");
      if (aid && aid->is_int64() && aid->get_int64() == s->id) {
        out = std::move(a);
        return true;
      }
    }
    s->cv.wait(lock);
  }
}

// Makes an Error with the answer's message and extra properties.
bool answerError(JSContext* cx, const bj::object& a, JS::MutableHandleValue err) {
  std::string msg;
  if (const bj::value* m = a.if_contains("message"); m && m->is_string()) msg = std::string(m->get_string());
  JS::RootedString s(cx, newString(cx, msg));
  if (!s) return false;
  JS::RootedObject stack(cx);
  if (!JS::CaptureCurrentStack(cx, &stack)) return false;
  JS::RootedString file(cx, JS_GetEmptyString(cx));
  if (!JS::CreateError(cx, JSEXN_ERR, stack, file, 0, 0, nullptr, s, JS::NothingHandleValue, err)) return false;
  if (const bj::value* props = a.if_contains("props"); props && props->is_object()) {
    JS::RootedObject eo(cx, &err.toObject());
    for (const auto& kv : props->get_object()) {
      JS::RootedValue pv(cx);
      if (!parseJSON(cx, base::json::Write(kv.value()), &pv)) return false;
      std::string key(kv.key());
      if (!JS_SetProperty(cx, eo, key.c_str(), pv)) return false;
    }
  }
  return true;
}

// Sends a call and waits for its answer: true with *ok and the value or the
// error in out; false when the job was stopped (uncatchable).
bool hostCall(JSContext* cx, const JS::CallArgs& args, bool* ok, JS::MutableHandleValue out) {
  if (!current) return false;
  std::string method = argText(cx, args, 0);
  std::string argsJSON = args.length() > 1 && args[1].isString() ? argText(cx, args, 1) : "null";
  std::string line = "{\"op\":\"call\",\"id\":" + std::to_string(current->id) + ",\"method\":";
  base::json::WriteString(line, method, false);
  line += ",\"args\":" + argsJSON + "}";
  if (!sendRunLine(line)) return false;
  bj::value answer;
  if (!awaitAnswer(current, answer)) return false;
  const bj::object& a = answer.as_object();
  noteTime(current, a);
  const bj::value* okv = a.if_contains("ok");
  *ok = okv && okv->is_bool() && okv->get_bool();
  if (*ok) {
    const bj::value* v = a.if_contains("value");
    return parseJSON(cx, v ? base::json::Write(*v) : "null", out);
  }
  return answerError(cx, a, out);
}
// natives.call(method, argsJSON): the answer, or throws its error.
bool nativeCall(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool ok = false;
  JS::RootedValue v(cx);
  if (!hostCall(cx, args, &ok, &v)) return false;
  if (!ok) {
    JS_SetPendingException(cx, v);
    return false;
  }
  args.rval().set(v);
  return true;
}

// natives.callAsync(method, argsJSON): a promise settled with the answer.
bool nativeCallAsync(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  bool ok = false;
  JS::RootedValue v(cx);
  if (!hostCall(cx, args, &ok, &v)) return false;
  JSObject* p = ok ? JS::CallOriginalPromiseResolve(cx, v) : JS::CallOriginalPromiseReject(cx, v);
  if (!p) return false;
  args.rval().setObject(*p);
  return true;
}

// natives.emit(type, dataJSON): one event line.
bool nativeEmit(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!current) return true;
  std::string type = argText(cx, args, 0);
  std::string data = args.length() > 1 && args[1].isString() ? argText(cx, args, 1) : "null";
  std::string line = "{\"op\":\"event\",\"id\":" + std::to_string(current->id) + ",\"type\":";
  base::json::WriteString(line, type, false);
  line += ",\"data\":" + data + "}";
  if (!sendRunLine(line)) return false;
  args.rval().setUndefined();
  return true;
}

// natives.log(level, partsJSON): parts are [0, text] or [1, plain value]; the
// values are written as compact JSON with sorted keys.
bool nativeLog(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!current) return true;
  std::string level = argText(cx, args, 0);
  boost::system::error_code ec;
  bj::value parts = bj::parse(argText(cx, args, 1), ec);
  std::string msg;
  if (!ec && parts.is_array()) {
    bool first = true;
    for (const bj::value& p : parts.get_array()) {
      if (!first) msg.push_back(' ');
      first = false;
      if (!p.is_array() || p.get_array().size() != 2) continue;
      const bj::value& body = p.get_array()[1];
      if (p.get_array()[0] == 0 && body.is_string())
        msg += std::string(body.get_string());
      else {
        base::json::WriteOptions o;
        o.sort_keys = true;
        msg += base::json::Write(body, o);
      }
    }
  }
  bj::object data;
  data["level"] = level;
  data["message"] = msg;
  std::string line = "{\"op\":\"event\",\"id\":" + std::to_string(current->id) +
                     ",\"type\":\"log\",\"data\":" + base::json::Write(data) + "}";
  if (!sendRunLine(line)) return false;
  args.rval().setUndefined();
  return true;
}

// The parts of an address for __parseURL, as JSON text; empty when the
// address is not an absolute address with a host.
std::string urlParts(const std::string& address, const std::string& base) {
  namespace bu = boost::urls;
  bu::url u;
  if (base.empty()) {
    auto r = bu::parse_uri(address);
    if (!r) return "";
    u = *r;
  } else {
    auto b = bu::parse_uri(base);
    auto ref = bu::parse_uri_reference(address);
    if (!b || !ref) return "";
    auto res = bu::resolve(*b, *ref, u);
    if (!res) return "";
  }
  if (u.scheme().empty() || !u.has_authority() || u.encoded_host().empty()) return "";
  std::string scheme = base::ToLower(std::string(u.scheme()));
  if ((scheme == "http" || scheme == "https") && u.encoded_path().empty()) {
    std::string h = std::string(u.scheme()) + "://" + std::string(u.encoded_authority()) + "/";
    if (u.has_query()) h += "?" + std::string(u.encoded_query());
    if (u.has_fragment()) h += "#" + std::string(u.encoded_fragment());
    auto again = bu::parse_uri(h);
    if (!again) return "";
    u = *again;
  }
  std::string hostname = base::ToLower(std::string(u.encoded_host()));
  std::string port = std::string(u.port());
  std::string hostAsWritten = std::string(u.encoded_host()) + (port.empty() ? "" : ":" + port);
  bj::object o;
  o["href"] = std::string(u.buffer());
  o["protocol"] = std::string(u.scheme()) + ":";
  o["host"] = base::ToLower(hostAsWritten);
  o["hostname"] = hostname;
  o["port"] = port;
  o["pathname"] = std::string(u.encoded_path());
  o["search"] = u.has_query() && !u.encoded_query().empty() ? "?" + std::string(u.encoded_query()) : "";
  o["hash"] = u.has_fragment() && !u.encoded_fragment().empty() ? "#" + std::string(u.encoded_fragment()) : "";
  o["origin"] = std::string(u.scheme()) + "://" + hostAsWritten;
  bj::object query;
  bu::encoding_opts plus;
  plus.space_as_plus = true;
  for (const auto& p : u.params(plus)) {
    std::string k = p.key;
    if (!query.contains(k)) query[k] = p.has_value ? std::string(p.value) : std::string();
  }
  o["query"] = std::move(query);
  return base::json::Write(o);
}

// natives.parseURL(address, base): the parts as JSON text, or a TypeError.
bool nativeParseURL(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string address = argText(cx, args, 0);
  std::string parts = urlParts(address, argText(cx, args, 1));
  if (parts.empty()) {
    std::string msg = "Invalid URL: " + address;
    JS_ReportErrorNumberUTF8(cx, typeErrorMessage, nullptr, 0, msg.c_str());
    return false;
  }
  JS::RootedString str(cx, newString(cx, parts));
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// The engine's own helpers, compiled per global and never visible to the
// script: the plain form of a value (records key by key, lists item by item,
// functions and promises null, a repeated reference null), the listing of
// exports, and the run globals.
const char* kHelpers = R"JS(
"use strict";
const isArr = Array.isArray, keys = Object.keys, toStr = Object.prototype.toString;
const PromiseC = Promise, DateC = Date, ABuf = ArrayBuffer, U8 = Uint8Array, stringify = JSON.stringify;
function plain(v, seen) {
  if (v === null || v === undefined) return null;
  const t = typeof v;
  if (t === "function" || t === "symbol") return null;
  if (t === "bigint") return Number(v);
  if (t !== "object") return v;
  if (v instanceof PromiseC) return null;
  if (v instanceof DateC) return isNaN(v.getTime()) ? null : v.toISOString();
  if (v instanceof ABuf) return Array.from(new U8(v));
  if (ABuf.isView(v)) return Array.from(new U8(v.buffer, v.byteOffset, v.byteLength));
  if (seen.indexOf(v) >= 0) return null;
  seen.push(v);
  let out;
  if (isArr(v)) { out = []; for (let i = 0; i < v.length; i++) out.push(plain(v[i], seen)); }
  else { out = {}; for (const k of keys(v)) out[k] = plain(v[k], seen); }
  seen.pop();
  return out;
}
function json(v) { return stringify(plain(v, [])); }
function exportsOf(mod, lists) {
  let e = mod.exports;
  if (e === null || (typeof e !== "object" && typeof e !== "function")) e = {};
  const functions = [];
  for (const k of keys(e)) if (typeof e[k] === "function") functions.push(k);
  const out = {};
  for (const name of lists) {
    const l = e[name];
    out[name] = isArr(l) && l.every((x) => typeof x === "string") ? l.slice() : null;
  }
  return stringify({ functions, lists: out });
}
function b64enc(bin) {
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  let out = "";
  for (let i = 0; i < bin.length; i += 3) {
    const a = bin.charCodeAt(i), b = i + 1 < bin.length ? bin.charCodeAt(i + 1) : 0, c = i + 2 < bin.length ? bin.charCodeAt(i + 2) : 0;
    const n = (a << 16) | (b << 8) | c;
    out += abc[(n >> 18) & 63] + abc[(n >> 12) & 63] + (i + 1 < bin.length ? abc[(n >> 6) & 63] : "=") + (i + 2 < bin.length ? abc[n & 63] : "=");
  }
  return out;
}
function b64dec(s) {
  const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  s = String(s).replace(/[\t\n\f\r ]/g, "");
  if (s.length % 4 === 0) s = s.replace(/==?$/, "");
  if (s.length % 4 === 1 || /[^A-Za-z0-9+/]/.test(s)) throw new TypeError("illegal base64 data at input byte " + s.length);
  let bits = 0, n = 0, out = "";
  for (const ch of s) {
    n = (n << 6) | abc.indexOf(ch); bits += 6;
    if (bits >= 8) { bits -= 8; out += String.fromCharCode((n >> bits) & 255); }
  }
  return out;
}
function install(g, natives) {
  const show = (a) => (a !== null && typeof a === "object" && toStr.call(a) !== "[object Error]") ? [1, plain(a, [])] : [0, String(a)];
  const logAt = (level) => function (...args) { natives.log(level, stringify(args.map(show))); };
  g.console = { log: logAt("info"), info: logAt("info"), warn: logAt("warn"), error: logAt("error") };
  g.btoa = function btoa(text) { return b64enc(unescape(encodeURIComponent(String(text)))); };
  g.atob = function atob(text) {
    let bin;
    try { bin = b64dec(text); return decodeURIComponent(escape(bin)); }
    catch (e) { throw new TypeError("atob: " + e.message); }
  };
  g.__parseURL = function __parseURL(address, base) {
    return JSON.parse(natives.parseURL(String(address), base === undefined || base === null ? "" : String(base)));
  };
  const parseURL = g.__parseURL;
  class URL {
    constructor(address, base) {
      const p = parseURL(String(address), base === undefined ? "" : String(base));
      const q = p.query;
      for (const k of keys(p)) if (k !== "query") this[k] = p[k];
      this.searchParams = {
        get: (key) => (Object.prototype.hasOwnProperty.call(q, key) ? q[key] : null),
        has: (key) => Object.prototype.hasOwnProperty.call(q, key),
      };
    }
    toString() { return this.href; }
    toJSON() { return this.href; }
  }
  g.URL = URL;
  const toFixed = Number.prototype.toFixed;
  Object.defineProperty(Number.prototype, "toLocaleString", {
    configurable: true, writable: true,
    value: function toLocaleString(locales, options) {
      const n = Number(this);
      if (!isFinite(n)) return String(n);
      const o = options !== null && typeof options === "object" ? options : {};
      const digits = (v, dflt) => {
        const x = Math.floor(Number(v));
        return typeof v === "number" && isFinite(x) ? x : dflt;
      };
      const min = Math.min(20, Math.max(0, digits(o.minimumFractionDigits, 0)));
      const max = Math.min(20, Math.max(min, o.maximumFractionDigits === undefined ? 3 : digits(o.maximumFractionDigits, 0)));
      let text = toFixed.call(Math.abs(n), max);
      let [int, frac = ""] = text.split(".");
      frac = frac.replace(/0+$/, "");
      while (frac.length < min) frac += "0";
      int = int.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
      const shown = frac ? int + "." + frac : int;
      return n < 0 && /[1-9]/.test(shown) ? "-" + shown : shown;
    },
  });
  return {
    call(method, args) { return natives.call(method, json(args === undefined ? [] : args)); },
    async(method, args) { return natives.callAsync(method, json(args === undefined ? [] : args)); },
    emit(type, data) { natives.emit(type, json(data)); },
    data: null,
  };
}
return { plain, json, exportsOf, install };
)JS";

bool helpersOf(JSContext* cx, JS::MutableHandleObject helpers) {
  JS::RootedValue rv(cx);
  if (!runSource(cx, *helpersSource, &rv)) return false;
  if (!rv.isObject()) return false;
  helpers.set(&rv.toObject());
  return true;
}

bool callHelper(JSContext* cx, JS::HandleObject helpers, const char* name, const JS::HandleValueArray& args,
                JS::MutableHandleValue rv) {
  JS::RootedValue fn(cx);
  if (!JS_GetProperty(cx, helpers, name, &fn)) return false;
  return JS_CallFunctionValue(cx, nullptr, fn, args, rv);
}

// Calls a caller's function body of one parameter with host.
bool callHostBody(JSContext* cx, Source& body, JS::HandleValue host, JS::MutableHandleValue out) {
  JS::RootedValue fn(cx);
  if (!runSource(cx, body, &fn)) return false;
  JS::RootedValueArray<1> args(cx);
  args[0].set(host);
  return JS_CallFunctionValue(cx, nullptr, fn, args, out);
}

// --- Reporting ------------------------------------------------------------------

std::string doneLine(int64_t id, const char* end) {
  return "{\"op\":\"done\",\"id\":" + std::to_string(id) + ",\"end\":\"" + end + "\"";
}

bool isMemoryText(const std::string& s) {
  return s == "out of memory" || s == "allocation size overflow" || s.find("Out of memory") != std::string::npos;
}

// The line of a failure: the pending exception, an interruption, or memory.
std::string tooLongLine(int64_t id) {
  return doneLine(id, "crashed") + ",\"message\":\"it sent more than 64 MiB at once\"}";
}

std::string failure(JSContext* cx, int64_t id, const char* threwEnd = "threw") {
  if (current->stopped()) return doneLine(id, "stopped") + "}";
  if (current->tooLong) {
    JS_ClearPendingException(cx);
    return tooLongLine(id);
  }
  if (current->memory || !JS_IsExceptionPending(cx)) {
    // Failing without an exception: the engine ran out of memory itself.
    JS_ClearPendingException(cx);
    current->memory = true;
    return doneLine(id, "memory") + ",\"message\":\"out of memory\"}";
  }
  JS::RootedValue exc(cx);
  if (!JS_GetPendingException(cx, &exc)) exc.setUndefined();
  JS_ClearPendingException(cx);
  std::string message, stack;
  bool isObject = exc.isObject(), hasStack = false;
  if (isObject) {
    JS::RootedObject o(cx, &exc.toObject());
    JS::RootedValue m(cx), s(cx);
    if (JS_GetProperty(cx, o, "message", &m) && !m.isUndefined()) message = textOf(cx, m);
    JS_ClearPendingException(cx);
    if (JS_GetProperty(cx, o, "stack", &s) && !s.isUndefined()) {
      stack = textOf(cx, s);
      hasStack = true;
    }
    JS_ClearPendingException(cx);
    if (message.empty()) message = textOf(cx, exc);
  } else {
    message = textOf(cx, exc);
  }
  if (current->stopped()) return doneLine(id, "stopped") + "}";
  std::string end = threwEnd;
  if (isMemoryText(message)) {
    current->memory = true;
    end = "memory";
  }
  std::string line = doneLine(id, end.c_str()) + ",\"message\":";
  base::json::WriteString(line, message, false);
  line += ",\"stack\":";
  base::json::WriteString(line, stack, false);
  line += std::string(",\"object\":") + (isObject ? "true" : "false") +
          ",\"hasStack\":" + (hasStack ? "true" : "false") + "}";
  return line;
}

// Makes a fresh global ready (in the thread's zone, in a compartment of its
// own): the helpers, module, exports and require, and with globals the run
// globals and the prelude. Null on failure, with the engine's exception
// pending (or none, when it ran out of memory or was interrupted).
std::unique_ptr<Ready> makeReady(JSContext* cx, Slot* s, bool globals, const std::shared_ptr<Source>& prelude) {
  JS::RealmOptions ropts;
  ropts.creationOptions().setNewCompartmentInExistingZone(*s->zone);
  JSObject* g = JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, ropts);
  if (!g) return nullptr;
  auto r = std::make_unique<Ready>(cx, g);
  r->globals = globals;
  r->prelude = globals ? prelude : nullptr;
  JSAutoRealm ar(cx, r->global);
  // The standard classes are made when first used (the global's resolve hook).
  JS::RootedObject helpers(cx);
  if (!helpersOf(cx, &helpers)) return nullptr;
  r->helpers = helpers;

  // module, exports, require.
  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  JS::RootedObject exports(cx, JS_NewPlainObject(cx));
  if (!module || !exports) return nullptr;
  JS::RootedValue ev(cx, JS::ObjectValue(*exports));
  if (!JS_SetProperty(cx, module, "exports", ev)) return nullptr;
  if (!JS_DefineProperty(cx, r->global, "module", module, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, r->global, "exports", exports, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, r->global, "require", nativeRequire, 1, JSPROP_ENUMERATE))
    return nullptr;
  r->module = module;
  if (!globals) return r;

  JS::RootedObject natives(cx, JS_NewPlainObject(cx));
  if (!natives || !JS_DefineFunction(cx, natives, "call", nativeCall, 2, 0) ||
      !JS_DefineFunction(cx, natives, "callAsync", nativeCallAsync, 2, 0) ||
      !JS_DefineFunction(cx, natives, "emit", nativeEmit, 2, 0) ||
      !JS_DefineFunction(cx, natives, "log", nativeLog, 2, 0) ||
      !JS_DefineFunction(cx, natives, "parseURL", nativeParseURL, 2, 0))
    return nullptr;
  JS::RootedValueArray<2> iargs(cx);
  iargs[0].setObject(*r->global);
  iargs[1].setObject(*natives);
  JS::RootedValue host(cx);
  if (!callHelper(cx, helpers, "install", iargs, &host)) return nullptr;
  r->host = host;
  JS::RootedValue ignored(cx);
  if (prelude && !callHostBody(cx, *prelude, host, &ignored)) return nullptr;
  return r;
}

// Makes the next job's global ready while the thread has nothing to do, like
// the last job's (with or without globals, the same prelude), with the last
// job's script instantiated and its ctx function made in it: jobs of the same
// function then only run them. A failure only means the next job makes its
// own (or instantiates its own).
void makeSpare(Slot* s, bool globals, const std::shared_ptr<Source>& prelude, const std::shared_ptr<Source>& script,
               const std::shared_ptr<Source>& ctx, std::string dataText) {
  if (!s->cx || s->spare) return;
  JSContext* cx = s->cx;
  s->id = 0;  // no job has this id: a late stop of the last job stops nothing here
  s->spare = makeReady(cx, s, globals, prelude);
  if (!s->spare) {
    JS_ClearPendingException(cx);
    return;
  }
  Ready& r = *s->spare;
  JSAutoRealm ar(cx, r.global);
  if (script) {
    r.scriptMade = instantiate(cx, *script);
    if (r.scriptMade) r.script = script;
    JS_ClearPendingException(cx);
  }
  if (ctx && globals) {
    // Running a body's source only makes its function: nothing of it is called.
    JS::RootedValue fn(cx);
    if (runSource(cx, *ctx, &fn) && fn.isObject()) {
      r.ctxFn = fn;
      r.ctx = ctx;
    }
    JS_ClearPendingException(cx);
  }
  if (globals) {
    JS::RootedValue dv(cx);
    if (parseJSON(cx, dataText, &dv)) {
      r.data = dv;
      r.dataText = std::move(dataText);
    }
    JS_ClearPendingException(cx);
  }
}

// The text of a job's data as the worker parses it.
std::string dataTextOf(const bj::object& job) {
  const bj::value* data = job.if_contains("data");
  return data ? base::json::Write(*data) : "null";
}

std::string runJob(JSContext* cx, const WorkerJob& j) {
  const bj::object& job = j.line.as_object();
  const int64_t id = j.id;
  const bj::value* globalsField = job.if_contains("globals");
  const bool globals = globalsField && globalsField->is_bool() && globalsField->get_bool();
  // The global made ready for this job, or one made now.
  std::unique_ptr<Ready> ready = std::move(current->spare);
  if (ready && (ready->globals != globals || (globals && ready->prelude != j.prelude))) ready.reset();
  if (!ready) ready = makeReady(cx, current, globals, j.prelude);
  if (!ready) {
    // Report in the zone's first global, where nothing of a job ever runs.
    JSAutoRealm ar(cx, *current->zone);
    return failure(cx, id);
  }
  JSAutoRealm ar(cx, ready->global);
  JS::RootedObject helpers(cx, ready->helpers);
  JS::RootedObject module(cx, ready->module);
  JS::RootedValue host(cx, ready->host);
  if (globals) {
    JS::RootedValue dv(cx);
    if (ready->dataText && *ready->dataText == j.dataText)
      dv = ready->data;
    else if (!parseJSON(cx, j.dataText, &dv))
      return failure(cx, id);
    JS::RootedObject ho(cx, &host.toObject());
    if (!JS_SetProperty(cx, ho, "data", dv)) return failure(cx, id);
  }

  // The module.
  JS::RootedValue rv(cx);
  if (j.script && ready->script == j.script) {
    JS::RootedScript made(cx, ready->scriptMade);
    if (!JS_ExecuteScript(cx, made, &rv)) return failure(cx, id);
  } else if (j.script && !runSource(cx, *j.script, &rv)) {
    return failure(cx, id);
  }
  ::js::RunJobs(cx);
  if (current->stopped()) return doneLine(id, "stopped") + "}";
  if (current->broken() || JS_IsExceptionPending(cx)) return failure(cx, id);

  std::string call = stringField(job, "call");
  JS::RootedValue modv(cx, JS::ObjectValue(*module));
  if (call.empty()) {
    JS::RootedValue lists(cx);
    const bj::value* l = job.if_contains("lists");
    if (!parseJSON(cx, l ? base::json::Write(*l) : "[]", &lists)) return failure(cx, id);
    JS::RootedValueArray<2> eargs(cx);
    eargs[0].set(modv);
    eargs[1].set(lists);
    JS::RootedValue out(cx);
    if (!callHelper(cx, helpers, "exportsOf", eargs, &out)) return failure(cx, id);
    return doneLine(id, "done") + ",\"value\":" + textOf(cx, out) + "}";
  }

  // The export.
  JS::RootedValue exv(cx);
  if (!JS_GetProperty(cx, module, "exports", &exv)) return failure(cx, id);
  JS::RootedValue fn(cx);
  if (exv.isObject()) {
    JS::RootedObject exo(cx, &exv.toObject());
    if (!JS_GetProperty(cx, exo, call.c_str(), &fn)) return failure(cx, id);
  }
  if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) return doneLine(id, "noexport") + "}";

  // ctx, from the caller's function body over host.
  JS::RootedValue ctxv(cx, JS::UndefinedValue());
  if (j.ctx && ready->ctx == j.ctx) {
    JS::RootedValue made(cx, ready->ctxFn);
    JS::RootedValueArray<1> hargs(cx);
    hargs[0].set(host);
    if (!JS_CallFunctionValue(cx, nullptr, made, hargs, &ctxv)) return failure(cx, id);
  } else if (j.ctx && !callHostBody(cx, *j.ctx, host, &ctxv)) {
    return failure(cx, id);
  }

  JS::RootedValue input(cx);
  const bj::value* in = job.if_contains("input");
  if (!parseJSON(cx, in ? base::json::Write(*in) : "null", &input)) return failure(cx, id);
  JS::RootedValueArray<2> cargs(cx);
  cargs[0].set(input);
  cargs[1].set(ctxv);
  JS::RootedValue result(cx);
  bool called = JS::Call(cx, JS::UndefinedHandleValue, fn, cargs, &result);
  if (!called) return failure(cx, id);
  ::js::RunJobs(cx);
  if (current->stopped()) return doneLine(id, "stopped") + "}";
  if (current->broken() || JS_IsExceptionPending(cx)) return failure(cx, id);

  if (result.isObject()) {
    JS::RootedObject ro(cx, &result.toObject());
    if (JS::IsPromiseObject(ro)) {
      switch (JS::GetPromiseState(ro)) {
        case JS::PromiseState::Pending:
          return doneLine(id, "pending") + "}";
        case JS::PromiseState::Rejected: {
          JS::RootedValue why(cx, JS::GetPromiseResult(ro));
          JS_SetPendingException(cx, why);
          return failure(cx, id);
        }
        case JS::PromiseState::Fulfilled:
          result.set(JS::GetPromiseResult(ro));
          break;
      }
    }
  }
  JS::RootedValueArray<1> jargs(cx);
  jargs[0].set(result);
  JS::RootedValue text(cx);
  if (!callHelper(cx, helpers, "json", jargs, &text)) return failure(cx, id);
  std::string value = text.isString() ? textOf(cx, text) : "null";
  return doneLine(id, "done") + ",\"value\":" + value + "}";
}

// --- The run threads ---------------------------------------------------------------

// Allows the next job cpu seconds of CPU time beyond what the worker used.
void allowCPU(uint64_t cpu) {
  if (!cpu) return;
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return;
  rlimit rl{};
  if (::getrlimit(RLIMIT_CPU, &rl) != 0) return;
  rlim_t want = static_cast<rlim_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1) + cpu;
  if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
  if (rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  (void)::setrlimit(RLIMIT_CPU, &rl);  // best effort: the service's own limits still hold
}

// Takes back the thread's pending collection (it has a job, or ends), or
// makes it: a full collection of its context that gives back the chunks it
// frees. The last pending collection ends with the allocator's free memory
// given back to the system when no job runs.
void collectIdle(Slot* s, bool make) {
  if (!s->collect.exchange(false)) return;
  if (make && s->cx) {
    JS::PrepareForFullGC(s->cx);
    JS::NonIncrementalGC(s->cx, JS::GCOptions::Shrink, JS::GCReason::API);
  }
  bool last;
  {
    std::lock_guard<std::mutex> lock(slotsMu);
    last = --collecting == 0 && busy == 0;
  }
  if (last && make) platform::ReleaseFreeMemory();
}

// The service's request for a collection: every idle thread collects (the
// one reading the request, when it is one of them, once it stops reading).
void collectAll() {
  bool none;
  {
    std::lock_guard<std::mutex> lock(slotsMu);
    for (Slot* s : idleSlots) {
      std::lock_guard<std::mutex> sl(s->mu);
      if (s->collect.exchange(true)) continue;
      collecting++;
      s->cv.notify_all();
    }
    none = collecting == 0 && busy == 0;
  }
  if (none) platform::ReleaseFreeMemory();
}

void* runThread(void* arg) {
  Slot* s = static_cast<Slot*>(arg);
  for (;;) {
    WorkerJob job;
    {
      std::unique_lock<std::mutex> lock(s->mu);
      // Waiting with its next global made, it reads the service's lines
      // itself while no other thread does, and so most often gives the next
      // job to itself.
      const auto idleUntil = std::chrono::steady_clock::now() + kIdleThread;
      if (!s->job && s->ready.load()) {
        lock.unlock();
        if (takeRole(false)) {
          leading = s;
          for (;;) {
            {
              std::lock_guard<std::mutex> l(s->mu);
              if (s->job || s->collect.load()) break;
            }
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(idleUntil - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{0, POLLIN, 0};
            int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
            if (n < 0 && errno != EINTR) break;
            if (n > 0) readSome();
          }
          leading = nullptr;
          giveRole();
        }
        lock.lock();
      }
      if (!s->cv.wait_until(lock, idleUntil, [s] { return s->job || s->collect.load(); })) {
        // Idle for a while: end unless it is among the idle threads kept.
        lock.unlock();
        std::unique_lock<std::mutex> all(slotsMu);
        lock.lock();
        if (s->job || s->collect.load()) continue;
        if (idleSlots.size() > kKeptThreads) {
          idleSlots.erase(std::find(idleSlots.begin(), idleSlots.end(), s));
          all.unlock();
          lock.unlock();
          dropContext(s);
          delete s;
          // What the context held goes back to the system.
          platform::ReleaseFreeMemory();
          return nullptr;
        }
        continue;
      }
      if (!s->job) {
        lock.unlock();
        collectIdle(s, true);
        continue;
      }
      job = std::move(*s->job);
      s->job.reset();
      s->answers.clear();
    }
    collectIdle(s, false);  // a job came first: the collection is not needed now
    s->id = job.id;
    s->requireMessage = stringField(job.line.as_object(), "requireMessage");
    s->memory = false;
    s->tooLong = false;
    s->fullCollections = 0;
    s->now.reset();
    noteTime(s, job.line.as_object());
    s->heapFull.store(false);
    if (!s->cx) {
      JSContext* cx = newContext(s);
      if (!cx) fatal("cannot make an engine context");
      std::lock_guard<std::mutex> lock(s->mu);
      s->cx = cx;
    }
    allowCPU(limits.cpu);
    s->running.store(job.id);
    if (s->stopped()) JS_RequestInterruptCallback(s->cx);  // stopped before it began
    current = s;
    std::string line = runJob(s->cx, job);
    if (line.size() > kMaxLine) line = tooLongLine(job.id);
    current = nullptr;
    s->running.store(-1);
    // A stopped job may have left promise jobs queued, and a context that ran
    // out of memory is best not trusted again: the next job gets a new one.
    bool drop = s->stopped() || s->memory;
    if (drop) dropContext(s);
    {
      std::lock_guard<std::mutex> lock(slotsMu);
      slotOf.erase(job.id);
      busy--;
      idleSlots.push_back(s);
    }
    writeLine(line);
    const bj::value* g = job.line.as_object().if_contains("globals");
    const bool globals = g && g->is_bool() && g->get_bool();
    std::shared_ptr<Source> prelude = job.prelude, script = job.script, ctx = job.ctx;
    std::string dataText = std::move(job.dataText);
    job = WorkerJob{};
    if (drop) continue;
    JS_MaybeGC(s->cx);
    makeSpare(s, globals, prelude, script, ctx, std::move(dataText));
    s->ready.store(s->spare != nullptr);
  }
}

// Hands a job to an idle run thread whose next global is made, else to a new
// thread when at most one is idle (it is still making its global: runs that
// follow one another then take turns on two threads, each finding its global
// made), else to the idle thread that went idle last.
void give(WorkerJob job) {
  std::lock_guard<std::mutex> lock(slotsMu);
  Slot* s = nullptr;
  auto readyAt = std::find_if(idleSlots.rbegin(), idleSlots.rend(), [](Slot* x) { return x->ready.load(); });
  if (auto self = std::find(idleSlots.begin(), idleSlots.end(), leading); leading && self != idleSlots.end()) {
    s = leading;
    idleSlots.erase(self);
  } else if (readyAt != idleSlots.rend()) {
    s = *readyAt;
    idleSlots.erase(std::next(readyAt).base());
  } else if (idleSlots.size() > 1) {
    s = idleSlots.back();
    idleSlots.pop_back();
  } else {
    s = new Slot;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBytes);
    pthread_t th;
    int rc = pthread_create(&th, &attr, runThread, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) fatal("cannot start a run thread");
    pthread_detach(th);
  }
  s->ready.store(false);
  slotOf[job.id] = s;
  busy++;
  std::lock_guard<std::mutex> sl(s->mu);
  s->job = std::move(job);
  s->cv.notify_all();
}

void answer(int64_t id, bj::value v) {
  std::lock_guard<std::mutex> lock(slotsMu);
  auto it = slotOf.find(id);
  if (it == slotOf.end()) return;  // that job is over
  Slot* s = it->second;
  std::lock_guard<std::mutex> sl(s->mu);
  s->answers.push_back(std::move(v));
  s->cv.notify_all();
}

void stop(int64_t id) {
  std::lock_guard<std::mutex> lock(slotsMu);
  auto it = slotOf.find(id);
  if (it == slotOf.end()) return;
  Slot* s = it->second;
  std::lock_guard<std::mutex> sl(s->mu);
  s->stopFor.store(id);
  if (s->cx && s->running.load() == id) JS_RequestInterruptCallback(s->cx);
  s->cv.notify_all();
}

// The engine of the process: the first context, whose runtime every run
// context shares, made on the reading thread and kept to the end.
void setUp() {
  if (!JS_Init()) fatal("JS_Init failed");
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (!cx) fatal("JS_NewContext failed");
  if (!JS::InitSelfHostedCode(cx)) fatal("InitSelfHostedCode failed");
  JS::SetReduceMicrosecondTimePrecisionCallback(jobTime);
  parentRuntime = JS_GetRuntime(cx);
  helpersSource = newSource("engine.js", std::string("(function helpers() {") + kHelpers + "\n})()");
  // The engine reserves a large address range for its code at start-up; the
  // limit counts from what the worker holds once it is ready, plus the
  // stack and context of every run it may hold.
  if (limits.memory) {
    uint64_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    uint64_t perRun = kStackBytes + kContextSpace;
    rlim_t cap = static_cast<rlim_t>(pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + limits.memory +
                                     perRun * static_cast<uint64_t>(limits.runs));
    rlimit rl{cap, cap};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) fatal("setrlimit(RLIMIT_AS) failed");
  }
}

// The id of a line: every line of the service begins {"op":"…","id":N.
int64_t lineID(const bj::object& o) {
  const bj::value* v = o.if_contains("id");
  return v && v->is_int64() ? v->get_int64() : -2;
}

// One line of the service.
void handleLine(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_object()) return;
  const bj::object& o = v.as_object();
  std::string op = stringField(o, "op");
  int64_t id = lineID(o);
  if (op == "stop") {
    stop(id);
  } else if (op == "answer") {
    answer(id, std::move(v));
  } else if (op == "collect") {
    collectAll();
  } else if (op == "job") {
    WorkerJob j;
    j.id = id;
    j.script = heldSource(o, "script", nullptr);
    j.prelude = heldSource(o, "prelude", "globals");
    j.ctx = heldSource(o, "ctx", "ctx");
    j.dataText = dataTextOf(o);
    j.line = std::move(v);
    give(std::move(j));
  }
}

// Reads what came on standard input and handles each whole line. The end of
// the input ends the worker: the service is done with it (or gone), and
// whatever still runs ends with the process.
void readSome() {
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) ::_exit(0);
    inBuf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = inBuf.find('\n', start)) != std::string::npos; start = nl + 1)
      handleLine(std::string_view(inBuf).substr(start, nl - start));
    inBuf.erase(0, start);
    // A short read most often took all there was: poll tells of the rest.
    if (static_cast<size_t>(n) < sizeof chunk) return;
  }
}

}  // namespace

int WorkerMain(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    auto num = [&](const char* prefix, uint64_t& out) {
      size_t n = std::strlen(prefix);
      if (a.compare(0, n, prefix) == 0) out = std::strtoull(a.c_str() + n, nullptr, 10);
    };
    uint64_t runs = 0, parent = 0;
    num("--memory=", limits.memory);
    num("--heap=", limits.heap);
    num("--cpu=", limits.cpu);
    num("--runs=", runs);
    num("--parent=", parent);
    if (runs) limits.runs = static_cast<int>(runs);
    if (parent) limits.parent = static_cast<int>(parent);
  }
  // A worker never outlives the service, however the service ends.
  if (limits.parent) platform::EndWithParent(limits.parent);
  platform::BoundMallocArenas(kArenas);
  platform::FixMallocThresholds(kTrimBytes, kMmapBytes);
  setUp();

  // This thread reads the service's lines whenever no idle run thread does.
  {
    int fl = ::fcntl(0, F_GETFL);
    if (fl < 0 || ::fcntl(0, F_SETFL, fl | O_NONBLOCK) < 0) fatal("cannot set up standard input");
  }
  for (;;) {
    pollfd p{0, POLLIN, 0};
    int n = ::poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    takeRole(true);
    readSome();
    giveRole();
  }
  // The service is done with this worker (or gone): whatever still runs ends
  // with the process.
  ::_exit(0);
}

}  // namespace pelmar::localfn::js
