/*
 * Gives a user function its ctx object and its web globals, and answers the calls they make. Two
 * JavaScript sources build the objects; their members pass a method name and an argument array to
 * hostCall, which finds the C++ handler in one table and runs it on the run's host hooks (r.h).
 * The globals script puts helpers on host that the ctx script uses, and the ctx script reads
 * host.data as it starts, so the value from ctxData has to be in place by then. Handlers read
 * arguments by position, so a script member and its handler must change together. When the run
 * ends, runner::cleanup closes sessions, pages and bodies and removes the temporary folder.
 */
#include "localfn/run/ctx.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/clock_sleep.h"
#include "i18n/i18n.h"
#include "localfn/run/agent_members.h"
#include "localfn/run/ctx_members.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;

// The longest ctx.sleep.
constexpr int64_t kMaxSleepMs = 60'000;

// Null when args is no array or has no element i, so a handler can ask for optional arguments
// without checking the count. The pointer leads into args and is good only as long as args stays
// unchanged.
const bj::value* arg(const Value& args, size_t i) {
  if (!args.is_array() || args.get_array().size() <= i) return nullptr;
  return &args.get_array()[i];
}

// Boost.JSON stores a number as one of three kinds, so 5 and 2.5 may arrive under different ones
// and each kind is tested. Null, a missing argument and text all give 0: the string "5" is not
// converted.
double number(const bj::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return 0;
}

// ctx.sleep(ms): waits up to a minute; a negative time does not wait.
base::Result<Value> sleep(runner& r, const base::Context& ctx, const Value& args) {
  // The script hands over ms unconverted, so a missing or non-numeric time becomes 0 here and
  // returns at once.
  double ms = number(arg(args, 0));
  // Written as a negated test so that NaN, for which every comparison is false, also returns
  // without waiting.
  if (!(ms > 0)) return Value();
  // The limit is applied while the value is still a double, because casting a double beyond the
  // int64_t range is undefined. 90000 becomes 60000, 1500.7 becomes 1500, and 0.5 is cut to 0.
  auto d = std::chrono::milliseconds(static_cast<int64_t>(std::min<double>(ms, kMaxSleepMs)));
  // A false result is reported as kCanceled, so a stopped run ends with an error here instead of
  // going on with the function's next step.
  if (!base::SleepFor(clockOf(r), ctx, d)) return i18n::KindErrorf(base::Kind::kCanceled, "已停止", "Stopped");
  return Value();
}

// The error of a handler whose host hook is not set. For mcp, oauth and agent the ctx script tests
// host.data.has first and throws a like text itself; ctx.connections has no such flag, so there
// the handler's own check is what the function sees.
base::Error missing(std::string_view zh, std::string_view en) { return i18n::Errorf(zh, en); }

// A secret that is not set and one that is empty both come back as null, so a function has a
// single case to test for.
base::Result<Value> secretGet(runner& r, const base::Context&, const Value& args) {
  auto v = r.h.Secret(textAt(args, 0));
  if (!v || v->empty()) return Value();
  return Value(*v);
}

// Takes [server, tool, arguments]. The hook's result, value or error, is returned as it is.
base::Result<Value> mcpCall(runner& r, const base::Context& ctx, const Value& args) {
  if (!r.h.MCP) return missing("这里不能用 ctx.mcp", "ctx.mcp isn't available here");
  // Stays without a value when the third argument is not an object, so the hook can tell a call
  // without arguments from one with an empty object. The script sends null when the function gave
  // none and refuses arrays and plain values before they get here.
  std::optional<Record> in;
  if (const Value& a = argAt(args, 2); a.is_object()) in = a.get_object();
  return r.h.MCP(ctx, textAt(args, 0), textAt(args, 1), in);
}

// Copies just the name and the status of each server into the result; whatever else an MCPServer
// holds does not reach the function.
base::Result<Value> mcpServers(runner& r, const base::Context&, const Value&) {
  if (!r.h.MCPServers) return missing("这里不能用 ctx.mcp", "ctx.mcp isn't available here");
  bj::array out;
  for (const MCPServer& s : r.h.MCPServers()) out.push_back(bj::object{{"name", s.Name}, {"status", s.Status}});
  // Parentheses matter here: with braces Boost.JSON may take the array as the one element of an
  // initializer list and nest it in a second array.
  return Value(std::move(out));
}

// Takes [provider, account]. The account is empty when the function named none, and the hook then
// has to settle which one is meant. An error of the hook leaves through PELMAR_ASSIGN before a
// value is made.
base::Result<Value> oauthToken(runner& r, const base::Context& ctx, const Value& args) {
  if (!r.h.OAuth) return missing("这里不能用 ctx.oauth", "ctx.oauth isn't available here");
  PELMAR_ASSIGN(std::string token, r.h.OAuth(ctx, textAt(args, 0), textAt(args, 1)));
  return Value(token);
}

// Gives the account names as a plain array of strings. A provider without accounts gives an empty
// array, which differs from the error for a host without the hook.
base::Result<Value> oauthAccounts(runner& r, const base::Context&, const Value& args) {
  if (!r.h.OAuthAccounts) return missing("这里不能用 ctx.oauth", "ctx.oauth isn't available here");
  PELMAR_ASSIGN(std::vector<std::string> names, r.h.OAuthAccounts(textAt(args, 0)));
  bj::array out;
  for (auto& n : names) out.emplace_back(n);
  return Value(std::move(out));
}

// The hook's values are moved into the array unchanged, so their shape is settled by the host and
// not here.
base::Result<Value> connectionsList(runner& r, const base::Context& ctx, const Value& args) {
  if (!r.h.ConnectionsList) return missing("这里尚未提供托管连接", "Managed connections are not available here");
  PELMAR_ASSIGN(std::vector<Value> grants, r.h.ConnectionsList(ctx, textAt(args, 0)));
  bj::array out;
  for (auto& g : grants) out.push_back(std::move(g));
  return Value(std::move(out));
}

// Takes [provider, request] and passes on a filtered copy of the request, not the object the
// function wrote.
base::Result<Value> connectionsRequest(runner& r, const base::Context& ctx, const Value& args) {
  if (!r.h.ConnectionsRequest) return missing("这里尚未提供托管连接", "Managed connections are not available here");
  // Only the five listed keys are copied, with their values unchecked; {operation: "x", note: 1}
  // becomes {operation: "x"}. A key that is missing stays missing instead of turning into null,
  // and a request that is no object leaves req empty. A new request field has to be added to this
  // list or it is dropped without a word.
  Record req;
  if (const Value& a = argAt(args, 1); a.is_object())
    for (const char* k : {"connection_id", "asset_id", "operation", "operation_id", "input"})
      if (const Value* v = a.get_object().if_contains(k)) req[k] = *v;
  return r.h.ConnectionsRequest(ctx, textAt(args, 0), req);
}

// A model that is not ready is not an error of the call: the function gets ready as false and the
// reason in error, and decides for itself.
base::Result<Value> agentCurrent(runner& r, const base::Context&, const Value&) {
  if (!r.h.AgentCurrent) return missing("这里不能用 ctx.agent", "ctx.agent isn't available here");
  AgentModel m = r.h.AgentCurrent();
  return Value(bj::object{{"id", m.ID},
                          {"name", m.Name},
                          {"provider", m.Provider},
                          {"model", m.Model},
                          {"ready", m.Ready},
                          {"error", m.Error}});
}

// ctx.llm: [system, prompt, provider, model, web_search].
base::Result<Value> llmCall(runner& r, const base::Context& ctx, const Value& args) {
  // The script fills all five places: a plain string request "hi" arrives as ["", "hi", "", "",
  // false], and an object has its fields put in this order. An empty provider or model means the
  // function chose none.
  LLMAsk ask{textAt(args, 0), textAt(args, 1), textAt(args, 2), textAt(args, 3), false};
  const Value& ws = argAt(args, 4);
  // Only a JSON true turns the search on. The script already makes web_search a boolean, so a
  // value such as 1 arrives here as true.
  ask.WebSearch = ws.is_bool() && ws.get_bool();
  // A request that names no provider and no model and wants no search goes to the simpler LLM
  // hook. This keeps ctx.llm("hi") working on a host that has no LLMAsk.
  if (ask.Provider.empty() && ask.Model.empty() && !ask.WebSearch) {
    PELMAR_ASSIGN(std::string text, r.h.LLM(ctx, ask.System, ask.Prompt));
    return Value(text);
  }
  // Refused openly, since falling back to the LLM hook would ignore the model or the search the
  // function asked for.
  if (!r.h.LLMAsk)
    return i18n::Errorf("这里的 ctx.llm 不能指定模型、不能联网搜索",
                        "ctx.llm here can't pick a model or search the web");
  PELMAR_ASSIGN(LLMAnswer a, r.h.LLMAsk(ctx, ask));
  // The result's type depends on the search alone: a string without it, even when a model was
  // named, and an object with it. Functions rely on this, so the tokens and the model of a plain
  // answer are dropped here.
  if (!ask.WebSearch) return Value(a.Text);
  bj::array sources, searches;
  for (const auto& s : a.Sources) {
    bj::object o{{"url", s.URL}};
    // The key is left out when there is no title, so the function reads undefined and not an empty
    // string.
    if (!s.Title.empty()) o["title"] = s.Title;
    sources.push_back(std::move(o));
  }
  // Each search has its type and both arrays, which may be empty, so a function can loop over them
  // without a check. Its url is present only when there is one.
  for (const auto& s : a.Searches) {
    bj::array qs, ss;
    for (const auto& q : s.Queries) qs.emplace_back(q);
    for (const auto& x : s.Sources) ss.emplace_back(x);
    bj::object o{{"type", s.Type}, {"queries", std::move(qs)}, {"sources", std::move(ss)}};
    if (!s.URL.empty()) o["url"] = s.URL;
    searches.push_back(std::move(o));
  }
  return Value(bj::object{{"text", a.Text},
                          {"sources", std::move(sources)},
                          {"searches", std::move(searches)},
                          {"tokens", a.Tokens},
                          {"model", a.Model}});
}

// Unlike the handlers above, a host without this hook gives an empty list and no error, so a
// function can call ctx.llm.providers() to find out whether there is a choice.
base::Result<Value> llmProviders(runner& r, const base::Context& ctx, const Value&) {
  bj::array out;
  if (r.h.LLMProviders)
    for (auto& rec : r.h.LLMProviders(ctx)) out.emplace_back(std::move(rec));
  return Value(std::move(out));
}

// Built on the first call and kept until the program ends. C++ makes the setup of a local static
// happen once even when several threads arrive together, and the map is not changed afterwards.
const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> h = [] {
    // The keys are the very names the two scripts pass to host.call and host.async. Renaming one
    // means changing the script as well; a mismatch shows up only when a function makes the call,
    // as the Unsupported error of hostCall.
    std::map<std::string, Handler> all = {
        {"db.query", dbQuery},
        {"db.aggregate", dbAggregate},
        {"db.get", dbGet},
        {"db.insert", dbInsert},
        {"db.update", dbUpdate},
        {"db.delete", dbDelete},
        {"secrets.get", secretGet},
        {"fetch", fetchOne},
        {"fetchAll", fetchAll},
        {"body.read", bodyRead},
        {"body.all", bodyAll},
        {"body.cancel", bodyCancel},
        {"body.state", bodyState},
        {"html.find", htmlFind},
        {"html.text", htmlText},
        {"html.markdown", htmlMarkdown},
        {"mcp", mcpCall},
        {"mcp.servers", mcpServers},
        {"oauth", oauthToken},
        {"oauth.accounts", oauthAccounts},
        {"connections.list", connectionsList},
        {"connections.request", connectionsRequest},
        {"agent.current", agentCurrent},
        {"exec", execCall},
        {"sleep", sleep},
        {"llm", llmCall},
        {"llm.providers", llmProviders},
        {"llm.fetch", llmFetch},
    };
    // insert keeps an entry that is already there, so a name that appears twice belongs to the map
    // added first, and the handlers listed above win over these four. Each line calls its function
    // twice, for begin and for end, which needs both calls to return the same map.
    all.insert(fsHandlers().begin(), fsHandlers().end());
    all.insert(fileHandlers().begin(), fileHandlers().end());
    all.insert(browserHandlers().begin(), browserHandlers().end());
    all.insert(agentHandlers().begin(), agentHandlers().end());
    return all;
  }();
  return h;
}

}  // namespace

// Never fails: a missing argument reads as JSON null, so handlers treat "not given" and null
// alike. The result is a reference into args or to the shared null, so it must not be kept longer
// than args.
const Value& argAt(const Value& args, size_t i) {
  // Static because a reference to it is returned; a plain local would be gone by the time the
  // caller looks.
  static const Value null;
  const bj::value* v = arg(args, i);
  return v ? *v : null;
}

// Does not convert: a number or an object gives the empty string, just like a missing argument. It
// is the script's str() that turns 42 into "42", so a new script member has to wrap its text
// arguments in str() or they arrive here as nothing.
std::string textAt(const Value& args, size_t i) {
  const Value& v = argAt(args, i);
  return v.is_string() ? std::string(v.get_string()) : std::string();
}

// The host's own clock when it gives one, else the system's. Waits should go through this, as
// ctx.sleep does, so that a replaced clock governs them too.
base::Clock& clockOf(const runner& r) { return r.h.Clock ? *r.h.Clock : base::SystemClock(); }

// The source is a function body: it uses host as a free name and ends by returning ctx. It reads
// host.data at the top, and whether ctx.exec exists is decided there once, so flags changed later
// do not add or remove it. The other has flags are tested when a member is called.
const std::string& ctxSource() {
  // Members that use host.call directly return or throw at once, and host.settle turns a throw
  // into a rejected promise. In fetchAll an entry with ok false and no id is a failure and is
  // handed over as it is, so one failed request does not reject the list. On a page, closed is set
  // before the close call goes out; from then on url and listen throw and the other wrapped
  // methods reject. close itself is not wrapped and can be called again.
  static const std::string s = R"JS(
const T = host.data.text, has = host.data.has;
const str = (v) => (v === undefined || v === null ? "" : String(v));
const fail = (text) => { throw new Error(text); };
const ctx = {};
ctx.db = {
  query: (table, options) => host.call("db.query", [str(table), options]),
  aggregate: (table, spec) => host.call("db.aggregate", [str(table), spec]),
  get: (table, id) => host.call("db.get", [str(table), str(id)]),
  insert: (table, row) => host.call("db.insert", [str(table), row]),
  update: (table, id, changes) => host.call("db.update", [str(table), str(id), changes]),
  delete: (table, id) => { host.call("db.delete", [str(table), str(id)]); },
};
ctx.secrets = { get: (name) => host.call("secrets.get", [str(name)]) };
ctx.fetch = () => fail(T.fetchGone);
ctx.fetchAll = (list) => {
  const reqs = (Array.isArray(list) ? list : []).map((e) => {
    if (typeof e === "string") return host.request(e);
    if (e !== null && typeof e === "object") return host.request(typeof e.url === "string" ? e.url : "", e);
    return host.request(String(e));
  });
  return host.settle(() => host.call("fetchAll", [reqs]).map((d) => (d.ok === false && d.id === undefined ? d : host.response(d))));
};
ctx.html = (text) => {
  const src = str(text);
  return {
    find: (selector) => host.call("html.find", [src, str(selector)]),
    text: () => host.call("html.text", [src]),
    markdown: () => host.call("html.markdown", [src]),
  };
};
const mcp = (server, tool, args) => {
  if (!has.mcp) fail(T.noMCP);
  if (args !== undefined && args !== null && (typeof args !== "object" || Array.isArray(args))) fail(T.mcpArgs);
  return host.async("mcp", [str(server), str(tool), args === undefined ? null : args]);
};
mcp.servers = () => { if (!has.mcpServers) fail(T.noMCP); return host.call("mcp.servers", []); };
ctx.mcp = mcp;
ctx.upload = (options) => host.async("upload", [options === undefined ? null : options]);
const oauth = (provider, options) => {
  if (!has.oauth) fail(T.noOAuth);
  const account = options !== null && typeof options === "object" && typeof options.account === "string" ? options.account : "";
  return host.async("oauth", [str(provider), account]);
};
oauth.accounts = (provider) => { if (!has.oauthAccounts) fail(T.noOAuth); return host.call("oauth.accounts", [str(provider)]); };
ctx.oauth = oauth;
ctx.connections = {
  list: (provider) => host.async("connections.list", [str(provider)]),
  request: (provider, request) => host.async("connections.request", [str(provider), request]),
};
ctx.agent = { current: () => { if (!has.agent) fail(T.noAgent); return host.call("agent.current", []); } };
let agentLoop = null;  // the browser assistant's loop, made once a run
const plainObject = (v) => v !== null && typeof v === "object" && Object.prototype.toString.call(v) === "[object Object]";
const page = (id) => {
  const state = { closed: false };
  const call = (name, target, options, extra) =>
    host.async("page", [id, name, target, options === undefined ? null : options, extra === undefined ? null : extra]);
  const b = {
    goto: (url, options) => call("goto", str(url), options),
    waitFor: (selector, options) => call("waitFor", str(selector), options),
    exists: (selector) => call("exists", str(selector)),
    click: (target, options) => {
      if (plainObject(target) && target.text !== undefined) return call("click", "", options, String(target.text));
      if (plainObject(target) && target.selector !== undefined) return call("click", String(target.selector), options);
      return call("click", String(target), options);
    },
    type: (selector, text, options) => call("type", str(selector), options, str(text)),
    press: (key) => call("press", str(key)),
    act: (goal, options) => call("act", str(goal), options),
    show: () => call("show", ""),
    upload: (selector, files, options) => call("upload", str(selector), options, files === undefined ? null : files),
    eval: (expression) => typeof expression === "function" ? call("eval", String(expression), null, true) : call("eval", String(expression)),
    text: (selector) => call("text", str(selector)),
    html: (selector) => call("html", str(selector)),
    url: () => host.call("page", [id, "url", "", null, null]),
    listen: (pattern) => { host.call("page", [id, "listen", str(pattern), null, null]); },
    responses: (pattern, options) => call("responses", str(pattern), options),
    snapshot: (options) => call("snapshot", "", options),
    screenshot: (options) => call("screenshot", "", options),
    setContent: (markup) => call("setContent", str(markup)),
    close: () => { state.closed = true; return call("close", ""); },
  };
  const ask = (name, a) => host.async("agent", [id, name].concat(a));
  const tell = (name, a) => { host.call("agent", [id, name].concat(a)); };
  Object.assign(b, {
    observe: () => ask("observe", []),
    __clickId: (n, hover) => ask("__clickId", [Number(n), hover === true]),
    __hover: (n) => ask("__hover", [Number(n)]),
    __llm: (system, prompt) => ask("__llm", [str(system), str(prompt)]),
    __llmTools: (system, messages, tools) => ask("__llmTools", [str(system), messages === undefined ? null : messages,
                                                                tools === undefined ? null : tools]),
    __session: (system, prompt, tools) => ask("__session", [str(system), str(prompt), tools === undefined ? null : tools]),
    __next: (ms) => ask("__next", [Number(ms)]),
    __reply: (callId, text, isError) => tell("__reply", [str(callId), str(text), isError === true]),
    __closeSession: () => tell("__closeSession", []),
    __notes: (name) => ask("__notes", [str(name)]),
    __saveNotes: (name, text) => ask("__saveNotes", [str(name), str(text)]),
    __sleep: (ms) => ask("__sleep", [Number(ms)]),
    __progress: (message, extra) => tell("__progress", [str(message), extra === undefined ? null : extra]),
    __debug: (message) => tell("__debug", [str(message)]),
    __log: (message) => tell("__log", [str(message)]),
    __locale: () => host.call("agent", [id, "__locale"]),
    agent: (task, options) => {
      try {
        if (!agentLoop) {
          const fn = (0, eval)(host.call("agent.script", []));
          if (typeof fn !== "function") throw new Error("agent.js must evaluate to a function");
          agentLoop = fn;
        }
      } catch (e) { return Promise.reject(e); }
      try { return agentLoop.call(undefined, b, task, options); }
      catch (e) { return Promise.reject(new Error(String(e && e.message !== undefined ? e.message : e))); }
    },
  });
  for (const k of Object.keys(b)) {
    const f = b[k];
    if (k === "close" || typeof f !== "function") continue;
    b[k] = function (...a) {
      if (state.closed) {
        if (k === "url" || k === "listen") throw new Error(T.pageEnded);
        return Promise.reject(new Error(T.pageEnded));
      }
      return f.apply(this, a);
    };
  }
  return b;
};
ctx.browser = {
  open: (options) => {
    if (!has.browser) fail(T.noBrowser);
    return host.settle(() => page(host.call("browser.open", [options === undefined ? null : options])));
  },
  user: () => host.call("browser.user", []),
  profile: (name) => { if (!has.browser) fail(T.noBrowser); return host.call("browser.profile", [str(name)]); },
};
if (has.exec) {
  ctx.exec = (command, args, options) => {
    if (args !== null && typeof args === "object" && !Array.isArray(args) && options === undefined) { options = args; args = undefined; }
    let list = null, badArgs = false, opts = null, badOpts = false;
    if (args !== undefined && args !== null) {
      if (Array.isArray(args)) list = args.map((a) => (a === undefined || a === null ? null : String(a)));
      else badArgs = true;
    }
    if (options !== undefined && options !== null) {
      if (typeof options !== "object" || Array.isArray(options)) badOpts = true;
      else {
        opts = {};
        if (typeof options.cwd === "string") opts.cwd = options.cwd;
        if (options.input !== undefined && options.input !== null) opts.input = String(options.input);
        if (typeof options.timeout === "number") opts.timeout = options.timeout === Infinity ? 6e5 : options.timeout;
        const env = options.env;
        if (env !== null && typeof env === "object") {
          opts.env = {};
          for (const k of Object.keys(env)) if (env[k] !== undefined && env[k] !== null) opts.env[k] = String(env[k]);
        }
      }
    }
    return host.async("exec", [str(command), list, badArgs, opts, badOpts]);
  };
}
ctx.workspace = host.data.workspace;
const W = host.data.work;
const opt = (o, k, type) => (o !== null && typeof o === "object" && typeof o[k] === type ? o[k] : null);
ctx.fs = {
  root: W.root, kind: W.kind, canOpen: W.canOpen,
  list: (dir) => host.call("fs.list", [str(dir)]),
  stat: (path) => host.call("fs.stat", [str(path)]),
  read: (path) => host.call("fs.read", [str(path)]),
  write: (path, text, options) => host.call("fs.write", [str(path), str(text), opt(options, "etag", "string")]),
  mkdir: (path) => { host.call("fs.mkdir", [str(path)]); },
  move: (from, to) => { host.call("fs.move", [str(from), str(to)]); },
  trash: (path) => { host.call("fs.trash", [str(path)]); },
  copy: (from, to) => { host.call("fs.copy", [str(from), str(to)]); },
  ref: (path) => host.call("fs.ref", [str(path)]),
  resolve: (ref) => host.call("fs.resolve", [str(ref)]),
  toLocal: (path) => host.call("fs.toLocal", [str(path)]),
  url: (path, options) => host.call("fs.url", [str(path), opt(options, "days", "number")]),
  open: (path, options) => { host.call("fs.open", [str(path), opt(options, "reveal", "boolean") === true]); },
};
ctx.file = (reference) => {
  const d = host.call("file", [str(reference)]);
  const f = { name: d.name, size: d.size, type: d.type, sha256: d.sha256 };
  host.files.set(f, d.id);
  return f;
};
ctx.folders = {
  create: (path, options) => host.call("folders.create", [str(path), options === undefined ? null : options]),
  get: (id) => host.call("folders.get", [str(id)]),
  at: (path) => host.call("folders.at", [str(path)]),
  list: () => host.call("folders.list", []),
  upload: (path) => host.call("folders.upload", [str(path)]),
  uploading: (path) => host.call("folders.uploading", [str(path)]),
  canUpload: W.canUpload,
  status: (idOrPath) => host.call("folders.status", [str(idOrPath)]),
  move: (id, to) => host.call("folders.move", [str(id), str(to)]),
};
ctx.locale = host.data.locale;
ctx.chat_id = host.data.chat_id;
ctx.user = host.data.user;
ctx.progress = (value) => { host.emit("progress", value); };
ctx.log = (...args) => console.log(...args);
ctx.sleep = (ms) => host.async("sleep", [ms]);
const llm = (request) => {
  let q = ["", "", "", "", false];
  if (request !== null && typeof request === "object" && !Array.isArray(request))
    q = [str(request.system), str(request.prompt), str(request.provider), str(request.model), !!request.web_search];
  else q[1] = String(request);
  return host.async("llm", q);
};
llm.providers = () => host.call("llm.providers", []);
llm.fetch = (provider, url, init) => host.settle(() => host.response(host.call("llm.fetch", [str(provider), host.request(url, init)])));
ctx.llm = llm;
return ctx;
)JS";
  // In ctx.exec above, an object in second place with no third argument is taken as the options,
  // so exec("ls", {cwd: "x"}) works. Wrong kinds of arguments or options are not thrown there but
  // sent along as the flags badArgs and badOpts for the handler to answer. A null list element
  // stays null instead of becoming the text "null", and an Infinity timeout is replaced by 600000.
  return s;
}

// Installs fetch, TextEncoder and TextDecoder as globals and puts request, response, settle and
// files on host. A response holds only the id of its body: total_ms, truncated and error ask
// body.state on each read, since they can change while the body is being read. The builtins saved
// in constants at the top keep the helpers working when a function replaces those globals. Base64
// loses its padding first: "TWE=" leaves 3 characters, and (3 * 3) >> 2 gives 2 bytes, "Ma".
const std::string& globalsSource() {
  // host.data is set only after this has run (the engine may run it before
  // the job comes): it is read when a member is called.
  static const std::string s = R"JS(
const U8 = Uint8Array, ABuf = ArrayBuffer, fromCodes = String.fromCharCode, keys = Object.keys;
const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const sextet = new Int16Array(128).fill(-1);
for (let i = 0; i < 64; i++) sextet[abc.charCodeAt(i)] = i;
function fromB64(s) {
  let n = s.length;
  while (n > 0 && s.charCodeAt(n - 1) === 61) n--;
  const out = new U8((n * 3) >> 2);
  let o = 0, bits = 0, acc = 0;
  for (let i = 0; i < n; i++) {
    acc = (acc << 6) | sextet[s.charCodeAt(i)];
    bits += 6;
    if (bits >= 8) { bits -= 8; out[o++] = (acc >> bits) & 255; }
  }
  return out;
}
function bytes(buf) {
  try {
    const b = new ABuf(buf.length);
    const u = new globalThis.Uint8Array(b);
    u.set(buf);
    return u;
  } catch (e) { return buf.buffer; }
}
const settle = (f) => { try { return Promise.resolve(f()); } catch (e) { return Promise.reject(e); } };
function request(url, init) {
  const r = { url: String(url), method: "", headers: {}, body: null, text: false };
  if (init !== null && typeof init === "object") {
    if (typeof init.method === "string") r.method = init.method;
    const h = init.headers;
    if (h !== null && typeof h === "object" && !Array.isArray(h) && (Object.getPrototypeOf(h) === Object.prototype || Object.getPrototypeOf(h) === null))
      for (const k of keys(h)) r.headers[k] = String(h[k]);
    const b = init.body;
    if (b !== null && typeof b === "object" && host.files.has(b)) r.file = host.files.get(b);
    else if (typeof b === "string") { r.body = b; r.text = true; }
    else if (b !== undefined && b !== null) r.body = b;
  }
  return r;
}
function response(d) {
  const id = d.id, hs = d.headers || {};
  const state = () => host.call("body.state", [id]);
  let reader = null;
  const res = {
    status: d.status, statusText: d.statusText, ok: d.status >= 200 && d.status <= 299, url: d.url,
    headers: {
      get(name) { const n = String(name).toLowerCase(); for (const k of keys(hs)) if (k.toLowerCase() === n) return hs[k]; return null; },
      forEach(cb) { for (const k of keys(hs)) cb(hs[k], k); },
    },
    timing: { ttfb_ms: d.ttfb_ms },
    body: {
      getReader() {
        if (!reader) reader = {
          read: () => settle(() => { const c = host.call("body.read", [id]); return c.done ? { done: true, value: undefined } : { done: false, value: bytes(fromB64(c.b64)) }; }),
          cancel: () => settle(() => { host.call("body.cancel", [id]); }),
          releaseLock() {},
        };
        return reader;
      },
    },
    text: () => host.async("body.all", [id, "text"]),
    json: () => host.async("body.all", [id, "json"]),
    arrayBuffer: () => settle(() => { const u = fromB64(host.call("body.all", [id, "bytes"])); return u.buffer; }),
  };
  Object.defineProperty(res.timing, "total_ms", { enumerable: true, get: () => state().total_ms });
  Object.defineProperty(res, "truncated", { enumerable: true, get: () => state().truncated });
  Object.defineProperty(res, "error", { enumerable: true, get: () => { const e = state().error; return e === "" ? undefined : e; } });
  return res;
}
host.request = request;
host.files = new WeakMap();  // file objects of ctx.file -> the id of their local file
host.response = response;
host.settle = settle;
globalThis.fetch = function fetch(url, init) { return settle(() => response(host.call("fetch", [request(url, init)]))); };

function encode(text) {
  const s = String(text);
  const out = [];
  for (let i = 0; i < s.length; i++) {
    let c = s.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
      const d = s.charCodeAt(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) { c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00); i++; }
    }
    if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;
    if (c < 0x80) out.push(c);
    else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
    else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
  }
  return U8.from(out);
}
// The length and the range of the second byte of a sequence's lead byte; 0 for no lead byte.
function lead(c) {
  if (c >= 0xc2 && c <= 0xdf) return [2, 0x80, 0xbf];
  if (c === 0xe0) return [3, 0xa0, 0xbf];
  if ((c >= 0xe1 && c <= 0xec) || c === 0xee || c === 0xef) return [3, 0x80, 0xbf];
  if (c === 0xed) return [3, 0x80, 0x9f];
  if (c === 0xf0) return [4, 0x90, 0xbf];
  if (c >= 0xf1 && c <= 0xf3) return [4, 0x80, 0xbf];
  if (c === 0xf4) return [4, 0x80, 0x8f];
  return [0, 0, 0];
}
function decode(b) {
  const units = [];
  let out = "", bad = false;
  const flush = () => { out += fromCodes.apply(null, units); units.length = 0; };
  for (let i = 0; i < b.length;) {
    const c = b[i];
    if (c < 0x80) { units.push(c); i++; bad = false; }
    else {
      const [n, lo, hi] = lead(c);
      let ok = n > 0 && i + n <= b.length;
      for (let k = 1; ok && k < n; k++) ok = k === 1 ? b[i + k] >= lo && b[i + k] <= hi : b[i + k] >= 0x80 && b[i + k] <= 0xbf;
      if (ok) {
        let cp = n === 2 ? c & 0x1f : n === 3 ? c & 0x0f : c & 0x07;
        for (let k = 1; k < n; k++) cp = (cp << 6) | (b[i + k] & 63);
        if (cp >= 0x10000) { cp -= 0x10000; units.push(0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff)); }
        else units.push(cp);
        i += n; bad = false;
      } else {
        if (!bad) units.push(0xfffd);
        bad = true; i++;
      }
    }
    if (units.length >= 8192) flush();
  }
  flush();
  return out;
}
function bytesOf(v) {
  if (v === undefined || v === null) return new U8(0);
  if (v instanceof ABuf) return new U8(v);
  if (typeof v === "string") return encode(v);
  if (ABuf.isView(v)) return new U8(v.buffer, v.byteOffset, v.byteLength);
  if (Array.isArray(v)) return U8.from(v);
  throw new Error(host.data.text.notBytes.replace("%v", String(v)));
}
class TextEncoder {
  get encoding() { return "utf-8"; }
  encode(text) { return bytes(encode(text === undefined ? "" : text)); }
}
class TextDecoder {
  #pending = new U8(0);
  get encoding() { return "utf-8"; }
  decode(value, options) {
    const more = bytesOf(value);
    let b = new U8(this.#pending.length + more.length);
    b.set(this.#pending);
    b.set(more, this.#pending.length);
    this.#pending = new U8(0);
    if (options !== null && typeof options === "object" && options.stream === true) {
      let at = b.length - 1;
      const stop = Math.max(0, b.length - 3);
      while (at > stop && b[at] >= 0x80 && b[at] <= 0xbf) at--;
      if (at >= 0 && at < b.length) {
        const [n, lo, hi] = lead(b[at]);
        const present = b.length - at;
        const validSoFar = present < 2 || (b[at + 1] >= lo && b[at + 1] <= hi && (present < 3 || (b[at + 2] >= 0x80 && b[at + 2] <= 0xbf)));
        if (n > present && validSoFar) {
          this.#pending = b.slice(at);
          b = b.subarray(0, at);
        }
      }
    }
    return decode(b);
  }
}
globalThis.TextEncoder = TextEncoder;
globalThis.TextDecoder = TextDecoder;
)JS";
  // Decoding turns a run of bad bytes into a single U+FFFD: FF FF 41 reads as that mark and "A".
  // With stream set, an unfinished character at the end is held back in #pending: E4 B8 gives an
  // empty string, and a following AD completes "中". Without stream such an ending is decoded as
  // bad bytes. Units are flushed at 8192 because each flush passes them as call arguments, whose
  // number an engine limits. In encode, half of a surrogate pair on its own becomes U+FFFD.
  return s;
}

// The value the scripts read as host.data. Its keys are used there by name, so they have to match.
// It is a snapshot: a hook set on the host later does not show in it.
Value ctxData(runner& r) {
  bj::object d;
  // The script takes root, kind, canOpen and canUpload from this for ctx.fs and ctx.folders.
  d["work"] = chooseWork(r);
  // A host without a workspace gives null, so ctx.workspace is there in either case; user below
  // works the same way.
  d["workspace"] = r.h.Workspace ? Value(*r.h.Workspace) : Value();
  d["locale"] = i18n::Locale();
  d["chat_id"] = r.h.ChatID;
  d["user"] = r.h.User ? Value(*r.h.User) : Value();
  // Tells the script which hooks are set, so it can fail with a clear text before calling out.
  // exec is the odd one: it comes from a switch that forbids it, and when false the script does
  // not define ctx.exec at all, so a function can test for the member.
  d["has"] = bj::object{{"mcp", bool(r.h.MCP)},
                        {"mcpServers", bool(r.h.MCPServers)},
                        {"oauth", bool(r.h.OAuth)},
                        {"oauthAccounts", bool(r.h.OAuthAccounts)},
                        {"agent", bool(r.h.AgentCurrent)},
                        {"browser", bool(r.h.Browser)},
                        {"exec", !r.h.NoExec}};
  // Texts the scripts throw themselves, already in the language of the run because the scripts
  // cannot translate. The %v in notBytes is filled in by the script's own replace, not by a C++
  // format call, so it has to stay in both languages.
  d["text"] = bj::object{
      {"fetchGone", i18n::T("ctx.fetch 已去掉，直接用全局 fetch(url, init)，和站点 Func 一样",
                            "ctx.fetch is gone: use the global fetch(url, init), same as site Funcs")},
      {"noMCP", i18n::T("这里不能用 ctx.mcp", "ctx.mcp isn't available here")},
      {"mcpArgs", i18n::T("ctx.mcp 的第三个参数要是对象：ctx.mcp('server', 'tool', { … })",
                          "The third argument of ctx.mcp must be an object: ctx.mcp('server', 'tool', { … })")},
      {"noOAuth", i18n::T("这里不能用 ctx.oauth", "ctx.oauth isn't available here")},
      {"noAgent", i18n::T("这里不能用 ctx.agent", "ctx.agent isn't available here")},
      {"noBrowser", i18n::T("这里不能用 ctx.browser", "ctx.browser isn't available here")},
      {"pageEnded", i18n::T("浏览器操作已结束，请重新打开后再操作",
                            "This browser session has ended. Open it again before operating.")},
      {"notBytes", i18n::T("要传 Uint8Array 或 ArrayBuffer：%v", "Expected a Uint8Array or ArrayBuffer: %v")},
  };
  return d;
}

// The way from a script's method name to its handler. The handler's value or error is returned
// untouched, and an unknown name gives an error instead of ending the program.
base::Result<Value> hostCall(runner& r, const base::Context& ctx, const std::string& method, const Value& args) {
  auto it = handlers().find(method);
  if (it == handlers().end()) return base::Unsupported("no such ctx member: " + method);
  return it->second(r, ctx, args);
}

// Ends what the run opened; failed tells whether the function ended in an error. Sessions are
// closed first, while the pages are still there. The first loop ends only because
// closeAgentSession takes the entry out of sessions, so that must hold for every session. The
// lists and tmp are emptied on the way, so a second call finds nothing left to do.
void runner::cleanup(bool failed) {
  while (!sessions.empty()) closeAgentSession(*this, sessions.begin()->first);
  // Walks by index because closed is matched to pages by position. It may be shorter than pages,
  // and a page without an entry counts as still open: with three pages and one entry, pages 1 and
  // 2 are open.
  for (size_t i = 0; i < pages.size(); i++) {
    const auto& page = pages[i];
    if (!page) continue;
    // A page the script closed is never kept; closing it again does nothing more.
    if (failed && !(i < closed.size() && closed[i]) && page->KeepForUser()) {
      // The window stays open even when nobody listens for events; only the message is lost then.
      if (emit)
        emit(Event{"log", bj::object{{"level", "warn"},
                                     {"message", i18n::T("失败了：浏览器窗口留着，方便看卡在哪一步，看完自己关掉",
                                                         "Failed: the browser window stays open so you can see where "
                                                         "it got stuck; close it when you're done")}}});
      // Skips the Close below, which would take away the window the message has just promised.
      continue;
    }
    (void)page->Close();  // close errors are of no use at the end of a run
  }
  // Both are cleared together, as an entry of closed means nothing without the page at the same
  // index.
  pages.clear();
  closed.clear();
  // Each body is finished before the list lets go of it, so one the function left half read is
  // ended here too.
  for (const auto& b : bodies) b->finish();
  bodies.clear();
  // An empty tmp means there is no temporary folder to remove.
  if (!tmp.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);  // a left-over temporary folder only costs space
    // Forgotten even when the removal failed, so a later cleanup does not try the same path again.
    tmp.clear();
  }
}

}  // namespace pelmar::localfn::run
