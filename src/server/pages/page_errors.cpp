// The page frame's reports (ui/page), the assistant's page_errors tool over
// them, and ui/symbolicate.
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <boost/json/value.hpp>

#include "agenttool/tool.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/pages/internal.h"
#include "server/pages/pages.h"
#include "server/reply.h"

namespace pelmar::server::pages {

namespace bj = boost::json;

namespace {

// Stands for "no time": given to errors reported without one, and to loaded_at while no load has
// been reported.
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";

// A one-shot signal: fired once, then replaced by a fresh one.
struct waker {
  std::mutex m;
  std::condition_variable cv;
  bool fired = false;  // guarded by m

  // fired is set under m so that a waiter between testing it and going to sleep can't miss the
  // change. It stays true, so a wait that begins after the signal returns at once.
  void fire() {
    {
      std::lock_guard<std::mutex> lock(m);
      fired = true;
    }
    cv.notify_all();
  }
};

enum class woke { kSignal, kTimeout, kCanceled };

// Waits until sig fires, d passes on the clock, or ctx ends, whichever comes
// first.
woke waitOn(base::Clock& clock, const base::Context& ctx, const std::shared_ptr<waker>& sig, base::Clock::Duration d) {
  // Shared rather than a local, because a timer or cancel callback may still be running when this
  // function returns; wake holds its own references to this flag and to sig.
  auto timedOut = std::make_shared<bool>(false);  // guarded by sig->m
  // A cancel changes nothing under the lock but must still take it: otherwise the notification
  // could fall between the waiter's look at ctx.Done() and its sleep, and be lost.
  auto wake = [sig, timedOut](bool timeout) {
    {
      std::lock_guard<std::mutex> lock(sig->m);
      if (timeout) *timedOut = true;
    }
    sig->cv.notify_all();
  };
  base::Timer timer = clock.AfterFunc(ctx, d, [wake] { wake(true); });
  // Both callbacks are registered before sig->m is taken below, so one that runs immediately on
  // this thread doesn't deadlock on it.
  const uint64_t token = ctx.OnCancel([wake] { wake(false); });
  woke result;
  {
    std::unique_lock<std::mutex> lock(sig->m);
    sig->cv.wait(lock, [&] { return sig->fired || *timedOut || ctx.Done(); });
    // When several ends coincide, the signal wins over cancellation and cancellation over the
    // timeout, so a load that did arrive is never reported as missed.
    result = sig->fired ? woke::kSignal : ctx.Done() ? woke::kCanceled : woke::kTimeout;
  }
  // Cleaned up after sig->m is released, as a callback already under way needs that mutex to
  // finish.
  timer.Stop();
  ctx.RemoveOnCancel(token);
  return result;
}

struct pageError {
  std::string message;
  std::string stack;
  std::string source;
  std::string at;  // RFC 3339
};
constexpr auto JSONMembers(const pageError*) {
  using namespace base::json;
  return Members(Member("message", &pageError::message), Member("stack", &pageError::stack, kOmitEmpty),
                 Member("source", &pageError::source, kOmitEmpty), Member("at", &pageError::at));
}

struct pageReport {
  std::string load_id;
  std::string path;
  std::vector<pageError> errors;
};
constexpr auto JSONMembers(const pageReport*) {
  using namespace base::json;
  return Members(Member("load_id", &pageReport::load_id), Member("path", &pageReport::path),
                 Member("errors", &pageReport::errors));
}

// What the page frame of one project record last reported, and the commands
// for it. Every member is guarded by mu.
struct pageState {
  std::mutex mu;
  std::string ws;
  std::string loadID;
  std::string path;
  // Wall-clock time, since it is shown to the caller; lastSeen is monotonic because only its age
  // matters.
  std::optional<std::chrono::system_clock::time_point> loadedAt;
  std::vector<pageError> errors;
  // Renewed by every poll and every report, even a refused one. Empty until the frame first calls.
  std::optional<std::chrono::steady_clock::time_point> lastSeen;
  // Goes up by one for each command and is returned by polls together with cmdPath; 0 means no
  // command was given yet.
  int64_t cmdSeq = 0;
  std::string cmdPath;
  std::shared_ptr<waker> loadWaker;

  // The reset check every operation makes first; called with mu held.
  void check(const std::string& project) {
    // A different project must not see the former one's page or errors. With loadID empty, the
    // next valid report counts as a new load. cmdSeq is kept, so the numbers don't start over, and
    // loadWaker is kept, so calls already waiting can still be woken.
    if (project != ws) {
      ws = project;
      loadID.clear();
      path.clear();
      loadedAt.reset();
      errors.clear();
      cmdPath.clear();
    }
    if (!loadWaker) loadWaker = std::make_shared<waker>();
  }
};

pageState& stateOf(const Server& s) { return projectState(s).Get<pageState>(); }

// An unlisted key, such as "none", gets the last text. The "reload" text names 20 seconds, so it
// has to change along with kPageReload.
std::string noteText(const char* which) {
  const std::string w = which;
  if (w == "closed")
    return i18n::T("用户现在没开着 Pelmar 的窗口（左侧后台没在运行），拿不到页面状态；请用户打开 Pelmar 再查",
                   "The user doesn't have the Pelmar window open (the back office isn't running), so there's no "
                   "page state; ask them to open Pelmar, then check again");
  if (w == "canceled") return i18n::T("已取消", "Canceled");
  if (w == "reload")
    return i18n::T("左侧后台 20 秒内没有重新加载完，可能窗口被关了或者页面卡住；稍后再查一次",
                   "The back office didn't finish reloading within 20 seconds; the window may be closed or the page "
                   "stuck. Check again later");
  if (w == "errors")
    return i18n::T("报错可能来自别人正在改的代码：先看调用栈里的文件是不是这次对话里改过的，不是就先告诉用户，别直接改",
                   "The errors may come from code someone else is editing: check whether the files in the stack were "
                   "changed in this chat; if not, tell the user first instead of changing them");
  return i18n::T("这个页面加载后没有报错", "No errors since this page loaded");
}

// The short answer for when no report can be read: it has no page, loaded_at or errors.
bj::object openNote(bool open, const char* which) {
  bj::object o;
  o["open"] = open;
  o["note"] = noteText(which);
  return o;
}

void apiPage(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  pageState& st = stateOf(s);
  base::Clock& clock = *clockOf(s);
  if (r.method != "POST") {
    std::lock_guard<std::mutex> lock(st.mu);
    st.check(projectWS(s).ProjectID);
    st.lastSeen = clock.Monotonic();
    bj::object o;
    o["cmd_seq"] = st.cmdSeq;
    o["cmd_path"] = st.cmdPath;
    return writeJSON(w, o);
  }
  // The body is read and its stacks mapped before the lock is taken: neither
  // a slow client nor a running page build holds up the frame's polls or a
  // waiting tool call.
  pageReport report;
  bool valid = readJSONObject(r, report).ok() && !report.load_id.empty();
  if (valid) {
    // Extra errors are dropped from the end, before any mapping is done for them; the earliest in
    // the list stay.
    if (report.errors.size() > kPageErrors) report.errors.resize(kPageErrors);
    for (pageError& e : report.errors) {
      if (e.at.empty()) {
        e.at = kZeroTime;
      } else if (!base::ParseRFC3339(e.at).ok()) {
        valid = false;
        // One bad time refuses the whole report, so the remaining errors need no work.
        break;
      }
      // Mapping comes before cutting: a cut could end in the middle of a file position that then
      // no longer matches, and the limits are meant for the mapped text.
      if (projectSite(s)) {
        e.message = projectSite(s)->Symbolicate(e.message);
        e.stack = projectSite(s)->Symbolicate(e.stack);
      }
      e.message = cutText(e.message, kPageMessage);
      e.stack = cutText(e.stack, kPageStack);
    }
  }
  std::shared_ptr<waker> fired;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.check(projectWS(s).ProjectID);
    st.lastSeen = clock.Monotonic();
    if (valid) {
      // A repeated load_id is the same load with news: path and errors are replaced, but loadedAt
      // stays and nobody is woken. A new one also swaps in a fresh waker, so later commands wait
      // for the load after this one.
      if (report.load_id != st.loadID) {
        st.loadID = report.load_id;
        st.loadedAt = clock.Now();
        fired = std::move(st.loadWaker);
        st.loadWaker = std::make_shared<waker>();
      }
      st.path = report.path;
      st.errors = std::move(report.errors);
    }
  }
  if (!valid) return fail(w, 400, i18n::New("要给出 load_id", "load_id is required", base::Kind::kInvalid));
  // Fired after the report is stored and mu released: callers that wake need mu, and then find the
  // new path and errors.
  if (fired) fired->fire();
  bj::object ok;
  ok["ok"] = true;
  writeJSON(w, ok);
}

struct symbolicateBody {
  std::string text;
};
constexpr auto JSONMembers(const symbolicateBody*) {
  using namespace base::json;
  return Members(Member("text", &symbolicateBody::text));
}

void apiSymbolicate(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  symbolicateBody body;
  if (auto st = readJSONObject(r, body); !st.ok()) return fail(w, 400, st.error());
  // Without a site there is nothing to map with, and the text goes back unchanged.
  if (projectSite(s)) body.text = projectSite(s)->Symbolicate(body.text);
  bj::object out;
  out["text"] = body.text;
  writeJSON(w, out);
}

constexpr const char* kPageErrorsDescription =
    "查左侧项目页面在浏览器里运行时的报错（渲染错误、未捕获的异常，带调用栈）。curl 拿不到这些：页面返回 200 "
    "也可能白屏。改完项目页面后用它确认（reload: true，path 传改的页面）；用户说页面空白、报错时先用它拿报错原文。"
    "返回 { open, page, loaded_at, errors }；open 为 false 说明用户没开着 Pelmar 的窗口，查不到。";

constexpr const char* kPageErrorsSchema = R"JSON({
  "type": "object",
  "additionalProperties": false,
  "properties": {
    "reload": {"type": "boolean", "description": "先刷新左侧后台再查（改了页面代码之后查要传 true，否则看到的可能是旧代码的状态）"},
    "path": {"type": "string", "description": "项目真实的页面地址，保留查询参数，比如使用查询参数切页时传 /?view=<实际视图值>。先读页面入口和导航确认，不能把组件名猜成 /组件名。会改变用户正在看的页面；不传就查当前页面"},
    "wait_seconds": {"type": "integer", "description": "刷新或切页后等多少秒再收集报错（等数据加载、异步报错），默认 5，最多 20"}
  }
})JSON";

}  // namespace

std::string cutText(std::string_view text, size_t n) {
  size_t points = 0;
  for (size_t i = 0; i < text.size(); i++) {
    // Count the bytes that begin a code point (not continuation bytes).
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Checked at the start of the next code point, so text of exactly n stays whole and a
    // character is never split. For "页面报错了" with n = 2, the third character starts at byte 6: the
    // first 6 bytes are kept and "…" is added on top of n.
    if (points == n) return std::string(text.substr(0, i)) + "…";
    ++points;
  }
  return std::string(text);
}

std::chrono::seconds pageWait(const bj::value* v) {
  // Absent, a string such as "7" or a boolean: all give the default of 5 seconds.
  if (!v || !v->is_number()) return std::chrono::seconds(5);
  double n = v->is_double()  ? v->get_double()
             : v->is_int64() ? static_cast<double>(v->get_int64())
                             : static_cast<double>(v->get_uint64());
  // Fractions are dropped, so 2.9 gives 2 and 0.5 gives 0. The range is limited before the cast
  // because converting a double like 1e300 to int64_t is undefined.
  n = std::trunc(n);
  if (!(n > 0)) return std::chrono::seconds(0);
  if (n > 20) return std::chrono::seconds(20);
  return std::chrono::seconds(static_cast<int64_t>(n));
}

bj::object checkPage(const Server& s, const base::Context& ctx, bool reload, std::string path,
                     std::chrono::seconds wait) {
  pageState& st = stateOf(s);
  base::Clock& clock = *clockOf(s);
  std::unique_lock<std::mutex> lock(st.mu);
  st.check(projectWS(s).ProjectID);
  // A frame that hasn't called within kPageOpen can't carry out a command, so none is issued and
  // the caller isn't kept waiting.
  if (!st.lastSeen || clock.Monotonic() - *st.lastSeen > kPageOpen) return openNote(false, "closed");
  if (!path.empty() && path[0] != '/') path = "/" + path;
  if (reload || !path.empty()) {
    ++st.cmdSeq;
    st.cmdPath = path;
    // Taken under the same lock that issues the command. A load arriving right after the unlock
    // fires this very waker, and the wait below then returns at once.
    std::shared_ptr<waker> sig = st.loadWaker;
    // apiPage needs mu to hand out the command and to store the report; holding it here would make
    // every wait run into its limit.
    lock.unlock();
    switch (waitOn(clock, ctx, sig, kPageReload)) {
      case woke::kCanceled:
        return openNote(true, "canceled");
      case woke::kTimeout:
        return openNote(true, "reload");
      case woke::kSignal:
        break;
    }
    // Late errors of the new load: a signal that never fires, so only the
    // time or the end of ctx ends this wait; either way the report is read.
    (void)waitOn(clock, ctx, std::make_shared<waker>(), wait);
    lock.lock();
    // The project may have changed while mu was free, so the reset check is repeated before
    // anything is read.
    st.check(projectWS(s).ProjectID);
  }
  bj::object o;
  o["open"] = true;
  o["page"] = st.path;
  o["loaded_at"] = st.loadedAt ? base::RFC3339Nano(*st.loadedAt) : std::string(kZeroTime);
  if (st.errors.empty()) {
    // No errors is sent as null, not as an empty list.
    o["errors"] = nullptr;
  } else {
    bj::array list;
    for (const pageError& e : st.errors) list.push_back(base::json::ToValue(e));
    o["errors"] = std::move(list);
  }
  o["note"] = noteText(st.errors.empty() ? "none" : "errors");
  return o;
}

pelmar::agent::ToolList pageTools(const Server& s) {
  // Parsed once, on the first call, and copied into each tool after that.
  static const bj::object schema = agenttool::MustSchema(kPageErrorsSchema);
  // The tool lives in the project's assistant: it holds the record weakly.
  const WeakServer view(s);
  auto tool = std::make_shared<agenttool::Tool>();
  tool->Name = "page_errors";
  tool->Label = "查后台页面报错";
  tool->Description = kPageErrorsDescription;
  tool->Schema = schema;
  tool->Run = [view](const base::Context& ctx, const agenttool::Call& call) -> base::Result<agenttool::Result> {
    // The lock is taken per call and held until the answer is built, so the project can't go away
    // in the middle of a check.
    std::optional<Server> v = view.Lock();
    if (!v) return i18n::KindErrorf(base::Kind::kNotConnected, "项目已经关闭", "The project is closed");
    const bj::value* reload = call.Args.if_contains("reload");
    const bj::value* path = call.Args.if_contains("path");
    // A path that isn't a string counts as absent, and one of only spaces is trimmed to empty;
    // both leave the user's page where it is. In the same way, only a real true asks for a reload.
    std::string where = path && path->is_string() ? base::TrimSpace(std::string(path->get_string())) : "";
    bj::object report = checkPage(*v, ctx, reload && reload->is_bool() && reload->get_bool(), std::move(where),
                                  pageWait(call.Args.if_contains("wait_seconds")));
    agenttool::Result out;
    out.Content = agenttool::JSONResult(report);
    return out;
  };
  return {tool};
}

void registerPages(Registry& r) {
  r.api[kApiPage] = apiPage;
  r.api[kApiSymbolicate] = apiSymbolicate;
  r.tools[kPageTools] = pageTools;
  registerPreviews(r);
  registerProxies(r);
}

}  // namespace pelmar::server::pages
