// The worker mode: one SpiderMonkey context on a thread with a large stack,
// jobs read from standard input by the main thread.
//
// Lines in (JSON, one per line): {"op":"job","id":N,...the Job...},
// {"op":"answer","id":N,"ok":bool,"value"|"message"}, {"op":"stop","id":N}.
// Lines out: {"op":"call","id":N,"method":m,"args":a}, {"op":"event","id":N,
// "type":t,"data":d}, {"op":"done","id":N,"end":e,...}, and
// {"op":"fatal","message":m} before the worker gives up.
//
// A stop request sets the stop flag and requests the engine's interrupt; the
// interrupt callback then ends the running code, uncatchable by the script,
// and keeps stopping every promise job still queued. A worker whose job was
// stopped or ran out of memory exits after answering, so that no state of
// that job can reach the next one.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/CallAndConstruct.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/ContextOptions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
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

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/url.hpp>

#include "base/format.h"
#include "base/io.h"
#include "base/json_write.h"
#include "localfn/js/engine.h"

namespace pelmar::localfn::js {
namespace {

namespace bj = boost::json;

// The JavaScript thread's stack, and the part of it scripts may use (the
// rest is left to the engine's own native frames).
constexpr size_t kStackBytes = 16u << 20;
constexpr size_t kStackQuota = 8u << 20;

// --- Lines between the threads and the service --------------------------------

std::mutex outMu;

void writeLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(outMu);
  std::string l = line;
  l.push_back('\n');
  (void)base::WriteAllErrno(1, l.data(), l.size());  // a closed pipe: the service is gone, stdin ends next
}

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<bj::value> jobs;     // guarded by mu
  std::deque<bj::value> answers;  // guarded by mu
  bool closed = false;            // guarded by mu
};
Inbox inbox;

std::atomic<JSContext*> theCx{nullptr};
std::atomic<int64_t> runningJob{-1};
std::atomic<bool> stopFlag{false};
std::atomic<int64_t> stopUpTo{-1};  // the highest job id the service asked to stop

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

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

bool interrupted(JSContext* cx) {
  if (!stopFlag.load()) return true;
  // Stop every promise job still queued too: each one is interrupted at once.
  ::js::StopDrainingJobQueue(cx);
  JS_RequestInterruptCallback(cx);
  return false;
}

// --- The natives the preludes get -----------------------------------------------

struct JobState {
  int64_t id = 0;
  std::string requireMessage;
  bool memory = false;  // the engine ran out of memory
};
JobState* current = nullptr;  // the JavaScript thread's job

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

// The answer to a host call, or nothing when the job was stopped first.
bool awaitAnswer(int64_t id, bj::value& out) {
  std::unique_lock<std::mutex> lock(inbox.mu);
  for (;;) {
    if (stopFlag.load() || inbox.closed) return false;
    while (!inbox.answers.empty()) {
      bj::value a = std::move(inbox.answers.front());
      inbox.answers.pop_front();
      const bj::value* aid = a.as_object().if_contains("id");
      if (aid && aid->is_int64() && aid->get_int64() == id) {
        out = std::move(a);
        return true;
      }
    }
    inbox.cv.wait_for(lock, std::chrono::milliseconds(100));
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
  writeLine(line);
  bj::value answer;
  if (!awaitAnswer(current->id, answer)) return false;
  const bj::object& a = answer.as_object();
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
  writeLine(line);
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
      if (p.get_array()[0] == 0 && body.is_string()) msg += std::string(body.get_string());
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
  writeLine(line);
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

bool compileHelpers(JSContext* cx, JS::MutableHandleObject helpers) {
  JS::RootedObjectVector env(cx);
  JS::CompileOptions opts(cx);
  opts.setFileAndLine("engine.js", 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, kHelpers, std::strlen(kHelpers), JS::SourceOwnership::Borrowed)) return false;
  JS::RootedFunction f(cx, JS::CompileFunction(cx, env, opts, "helpers", 0, nullptr, src));
  if (!f) return false;
  JS::RootedValue rv(cx);
  if (!JS_CallFunction(cx, nullptr, f, JS::HandleValueArray::empty(), &rv)) return false;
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

// Compiles a caller's function body of one parameter, host, under the name
// (its file is "<name>.js") and calls it with host.
bool callHostBody(JSContext* cx, const std::string& body, const char* name, JS::HandleValue host,
                  JS::MutableHandleValue out) {
  JS::RootedObjectVector env(cx);
  JS::CompileOptions opts(cx);
  std::string file = std::string(name) + ".js";
  opts.setFileAndLine(file.c_str(), 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, body.data(), body.size(), JS::SourceOwnership::Borrowed)) return false;
  const char* params[] = {"host"};
  JS::RootedFunction mk(cx, JS::CompileFunction(cx, env, opts, name, 1, params, src));
  if (!mk) return false;
  JS::RootedValueArray<1> args(cx);
  args[0].set(host);
  return JS_CallFunction(cx, nullptr, mk, args, out);
}

// --- Reporting ------------------------------------------------------------------

std::string doneLine(int64_t id, const char* end) {
  return "{\"op\":\"done\",\"id\":" + std::to_string(id) + ",\"end\":\"" + end + "\"";
}

bool isMemoryText(const std::string& s) {
  return s == "out of memory" || s == "allocation size overflow" ||
         s.find("Out of memory") != std::string::npos;
}

// The line of a failure: the pending exception, an interruption, or memory.
std::string failure(JSContext* cx, int64_t id, const char* threwEnd = "threw") {
  if (stopFlag.load()) return doneLine(id, "stopped") + "}";
  if (!JS_IsExceptionPending(cx)) {
    // Failing without an exception: the engine ran out of memory itself.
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
  if (stopFlag.load()) return doneLine(id, "stopped") + "}";
  std::string end = threwEnd;
  if (isMemoryText(message)) {
    current->memory = true;
    end = "memory";
  }
  std::string line = doneLine(id, end.c_str()) + ",\"message\":";
  base::json::WriteString(line, message, false);
  line += ",\"stack\":";
  base::json::WriteString(line, stack, false);
  line += std::string(",\"object\":") + (isObject ? "true" : "false") + ",\"hasStack\":" + (hasStack ? "true" : "false") +
          "}";
  return line;
}

std::string stringField(const bj::object& o, const char* key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// --- One job ----------------------------------------------------------------------

std::string runJob(JSContext* cx, const bj::object& job, int64_t id) {
  JS::RealmOptions ropts;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, ropts));
  if (!global) return failure(cx, id);
  JSAutoRealm ar(cx, global);
  if (!JS::InitRealmStandardClasses(cx)) return failure(cx, id);

  JS::RootedObject helpers(cx);
  if (!compileHelpers(cx, &helpers)) return failure(cx, id);

  // module, exports, require.
  JS::RootedObject module(cx, JS_NewPlainObject(cx));
  JS::RootedObject exports(cx, JS_NewPlainObject(cx));
  if (!module || !exports) return failure(cx, id);
  JS::RootedValue ev(cx, JS::ObjectValue(*exports));
  if (!JS_SetProperty(cx, module, "exports", ev)) return failure(cx, id);
  if (!JS_DefineProperty(cx, global, "module", module, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, global, "exports", exports, JSPROP_ENUMERATE) ||
      !JS_DefineFunction(cx, global, "require", nativeRequire, 1, JSPROP_ENUMERATE))
    return failure(cx, id);

  JS::RootedValue host(cx, JS::NullValue());
  const bj::value* globals = job.if_contains("globals");
  if (globals && globals->is_bool() && globals->get_bool()) {
    JS::RootedObject natives(cx, JS_NewPlainObject(cx));
    if (!natives || !JS_DefineFunction(cx, natives, "call", nativeCall, 2, 0) ||
        !JS_DefineFunction(cx, natives, "callAsync", nativeCallAsync, 2, 0) ||
        !JS_DefineFunction(cx, natives, "emit", nativeEmit, 2, 0) ||
        !JS_DefineFunction(cx, natives, "log", nativeLog, 2, 0) ||
        !JS_DefineFunction(cx, natives, "parseURL", nativeParseURL, 2, 0))
      return failure(cx, id);
    JS::RootedValueArray<2> iargs(cx);
    iargs[0].setObject(*global);
    iargs[1].setObject(*natives);
    if (!callHelper(cx, helpers, "install", iargs, &host)) return failure(cx, id);
    const bj::value* data = job.if_contains("data");
    JS::RootedValue dv(cx);
    if (!parseJSON(cx, data ? base::json::Write(*data) : "null", &dv)) return failure(cx, id);
    JS::RootedObject ho(cx, &host.toObject());
    if (!JS_SetProperty(cx, ho, "data", dv)) return failure(cx, id);
    std::string prelude = stringField(job, "prelude");
    JS::RootedValue ignored(cx);
    if (!prelude.empty() && !callHostBody(cx, prelude, "globals", host, &ignored)) return failure(cx, id);
  }

  // The module.
  std::string script = stringField(job, "script");
  JS::CompileOptions copts(cx);
  copts.setFileAndLine("local.js", 1);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, script.data(), script.size(), JS::SourceOwnership::Borrowed)) return failure(cx, id);
  JS::RootedValue rv(cx);
  if (!JS::Evaluate(cx, copts, src, &rv)) return failure(cx, id);
  ::js::RunJobs(cx);
  if (stopFlag.load()) return doneLine(id, "stopped") + "}";
  if (JS_IsExceptionPending(cx)) return failure(cx, id);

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
  std::string ctxSrc = stringField(job, "ctx");
  if (!ctxSrc.empty() && !callHostBody(cx, ctxSrc, "ctx", host, &ctxv)) return failure(cx, id);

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
  if (stopFlag.load()) return doneLine(id, "stopped") + "}";
  if (JS_IsExceptionPending(cx)) return failure(cx, id);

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

// --- The JavaScript thread -----------------------------------------------------------

struct Limits {
  uint64_t memory = 0;
  uint64_t cpu = 0;
};

// Allows the next job cpu seconds of CPU time beyond what the worker used.
void allowCPU(uint64_t cpu) {
  if (!cpu) return;
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return;
  rlimit rl{};
  if (::getrlimit(RLIMIT_CPU, &rl) != 0) return;
  rlim_t want = static_cast<rlim_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + 1) + cpu;
  if (rl.rlim_max != RLIM_INFINITY && want > rl.rlim_max) want = rl.rlim_max;
  rl.rlim_cur = want;
  (void)::setrlimit(RLIMIT_CPU, &rl);  // best effort: the service's own limits still hold
}

void fatal(const std::string& msg) {
  std::string line = "{\"op\":\"fatal\",\"message\":";
  base::json::WriteString(line, msg, false);
  writeLine(line + "}");
  ::_exit(2);
}

void* jsThread(void* arg) {
  const Limits lim = *static_cast<Limits*>(arg);
  if (!JS_Init()) fatal("JS_Init failed");
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (!cx) fatal("JS_NewContext failed");
  JS_SetNativeStackQuota(cx, kStackQuota);
  if (lim.memory) JS_SetGCParameter(cx, JSGC_MAX_BYTES, static_cast<uint32_t>(std::min<uint64_t>(lim.memory / 2, 0xffffffffu)));
  if (!::js::UseInternalJobQueues(cx)) fatal("UseInternalJobQueues failed");
  if (!JS::InitSelfHostedCode(cx)) fatal("InitSelfHostedCode failed");
  // The engine reserves a large address range for its code at start-up; the
  // limit counts from what the worker holds once it is ready.
  if (lim.memory) {
    uint64_t pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    rlim_t cap = static_cast<rlim_t>(pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + lim.memory);
    rlimit rl{cap, cap};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) fatal("setrlimit(RLIMIT_AS) failed");
  }
  JS_AddInterruptCallback(cx, interrupted);
  theCx.store(cx);

  for (;;) {
    bj::value job;
    {
      std::unique_lock<std::mutex> lock(inbox.mu);
      inbox.cv.wait(lock, [] { return !inbox.jobs.empty() || inbox.closed; });
      if (inbox.jobs.empty()) ::_exit(0);
      job = std::move(inbox.jobs.front());
      inbox.jobs.pop_front();
    }
    const bj::object& jo = job.as_object();
    int64_t id = jo.if_contains("id") && jo.at("id").is_int64() ? jo.at("id").get_int64() : 0;
    JobState st;
    st.id = id;
    st.requireMessage = stringField(jo, "requireMessage");
    current = &st;
    allowCPU(lim.cpu);
    runningJob.store(id);
    std::string line;
    if (stopUpTo.load() >= id) stopFlag.store(true);
    line = runJob(cx, jo, id);
    bool stopped = stopFlag.load();
    runningJob.store(-1);
    current = nullptr;
    writeLine(line);
    // A stopped job may have left promise jobs queued, and an engine that ran
    // out of memory is best not trusted again: this worker is done.
    if (stopped || st.memory) ::_exit(0);
    JS_MaybeGC(cx);
  }
  return nullptr;
}

}  // namespace

int WorkerMain(const std::vector<std::string>& args) {
  Limits lim;
  for (const std::string& a : args) {
    if (a.rfind("--memory=", 0) == 0) lim.memory = std::strtoull(a.c_str() + 9, nullptr, 10);
    else if (a.rfind("--cpu=", 0) == 0) lim.cpu = std::strtoull(a.c_str() + 6, nullptr, 10);
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackBytes);
  pthread_t th;
  if (pthread_create(&th, &attr, jsThread, &lim) != 0) fatal("cannot start the engine's thread");
  pthread_attr_destroy(&attr);

  // The main thread reads the service's lines.
  std::string buf;
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      boost::system::error_code ec;
      bj::value v = bj::parse(std::string_view(buf).substr(start, nl - start), ec);
      if (ec || !v.is_object()) continue;
      std::string op = stringField(v.as_object(), "op");
      const bj::value* idv = v.as_object().if_contains("id");
      int64_t id = idv && idv->is_int64() ? idv->get_int64() : -2;
      if (op == "stop") {
        if (id > stopUpTo.load()) stopUpTo.store(id);
        if (id == runningJob.load()) {
          stopFlag.store(true);
          if (JSContext* cx = theCx.load()) JS_RequestInterruptCallback(cx);
          inbox.cv.notify_all();
        }
        continue;
      }
      std::lock_guard<std::mutex> lock(inbox.mu);
      if (op == "job") inbox.jobs.push_back(std::move(v));
      else if (op == "answer") inbox.answers.push_back(std::move(v));
      inbox.cv.notify_all();
    }
    buf.erase(0, start);
  }
  // The service is done with this worker: the queued jobs still run, a job
  // that waits for an answer is stopped.
  {
    std::lock_guard<std::mutex> lock(inbox.mu);
    inbox.closed = true;
    inbox.cv.notify_all();
  }
  pthread_join(th, nullptr);
  return 0;
}

}  // namespace pelmar::localfn::js
