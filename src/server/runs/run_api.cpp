// The run API over this computer's run list (server/project/run_list.h):
// local/run with its event stream, local/functions, local/browsers and
// local/runs/<id>/show and abort.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "auth/user.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/project/functions.h"
#include "server/project/run_list.h"
#include "server/reply.h"
#include "server/runs/runs.h"
#include "server/runs/trial.h"

namespace pelmar::server::runs {

namespace {

namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxRunBody = 16 << 20;

// The event stream of the request that started a run. The run is performed
// on that request's thread, and each event is written as it is pushed, by the
// thread that pushes it (one at a time), until the client goes away; the run
// goes on either way.
struct runStream {
  std::mutex mu;
  http::ResponseWriter* w = nullptr;      // guarded by mu; null once the request is over
  const base::Context* client = nullptr;  // guarded by mu: the request's context
  size_t sent = 0;                        // guarded by mu: the events written
  bool gone = false;                      // guarded by mu: the client went away
};

// Writes the events not yet written to the run's stream, in order.
void writeNew(localRun& run, runStream& st) {
  std::lock_guard<std::mutex> wl(st.mu);
  if (!st.w || st.gone) return;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(run.mu);
    for (size_t i = st.sent; i < run.events.size(); i++) text += "data: " + run.events[i] + "\n\n";
    st.sent = run.events.size();
  }
  if (text.empty()) return;
  if (st.client->Done() || !st.w->Write(text)) {
    st.gone = true;
    return;
  }
  st.w->Flush();
}

base::Error errNoRun() {
  return i18n::New("没有这次运行（可能早就结束了）", "No such run (it may have finished long ago)",
                   base::Kind::kNotExist);
}

base::Error errBadRun() {
  return i18n::New("要给出 fn（比如 geo.check）和 input", "fn (e.g. geo.check) and input are required",
                   base::Kind::kInvalid);
}

base::Error errNoFunctions() {
  return i18n::New("这里不能运行函数", "Functions can't be run here", base::Kind::kUnsupported);
}

base::Error errNoProject() { return i18n::New("还没有打开项目", "No project is open", base::Kind::kNotExist); }

bool validChatID(const std::string& id) {
  static const std::regex re("^[A-Za-z0-9_-]{1,96}$");
  return std::regex_match(id, re);
}

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Performs the run and pushes its events; the final one ends the stream.
void runTask(const Server& s, const std::shared_ptr<localRun>& run, const bj::value& input, const localfn::Host& host,
             const devFinisher& finishTrial) {
  const Clock::time_point start = Clock::now();
  localfn::EventSink sink = [run](const localfn::Event& e) { pushRun(*run, e.Type, e.Data, false); };
  auto result = runFn(s, run->ctx, run->fn, input, sink, host);
  const int64_t ms = msSince(start);
  if (finishTrial) pushRun(*run, "dev", finishTrial(base::Context::Background(), run->fn), false);
  if (!result.ok()) {
    bj::object data;
    data["message"] = result.error().Message();
    data["ms"] = ms;
    if (const localfn::Error* se = localfn::AsScriptError(result.error()); se && !se->Stack.empty())
      data["stack"] = se->Stack;
    base::Logf("本机函数 %s 失败（%dms）：%v", run->fn, ms, result.error());
    pushRun(*run, "error", std::move(data), true);
  } else {
    bj::object data;
    data["value"] = std::move(*result);
    data["ms"] = ms;
    base::Logf("本机函数 %s 完成（%dms）", run->fn, ms);
    pushRun(*run, "result", std::move(data), true);
  }
  run->ctx.Cancel();
}

// Answers the request with the run's event stream: its head and the start
// event. False when the client is gone already.
bool startStream(http::ResponseWriter& w, const std::shared_ptr<localRun>& run) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("x-velmont-run", run->id);
  w.header().Set("x-pelmar-run", run->id);
  w.WriteHeader(200);
  bj::object start;
  start["id"] = run->id;
  start["fn"] = run->fn;
  if (!w.Write("data: " + runEventJSON("start", std::move(start)) + "\n\n")) return false;
  w.Flush();
  return true;
}

struct runRequest {
  std::string fn;
  bj::value input;
  std::string chat_id;
  std::string browser;
  std::optional<devRequest> dev;
};

void apiLocalRun(const Server& s, http::ResponseWriter& w, http::Request& r) {
  if (!functionsOf(s)) return fail(w, 503, errNoFunctions());
  if (!projectReady(s)) return fail(w, 400, errNoProject());
  auto body = r.ReadBody(kMaxRunBody);
  if (!body.ok()) return fail(w, 400, errBadRun());
  auto parsed = base::json::Parse(*body);
  if (!parsed.ok() || !parsed->is_object()) return fail(w, 400, errBadRun());
  const bj::object& o = parsed->get_object();
  runRequest req;
  if (const bj::value* v = o.if_contains("fn"); v && v->is_string()) req.fn = std::string(v->get_string());
  if (const bj::value* v = o.if_contains("input")) req.input = *v;
  if (const bj::value* v = o.if_contains("chat_id"); v && v->is_string()) req.chat_id = std::string(v->get_string());
  if (const bj::value* v = o.if_contains("browser"); v && v->is_string()) req.browser = std::string(v->get_string());
  if (const bj::value* v = o.if_contains("dev"); v && !v->is_null()) {
    if (!readDevRequest(*v, req.dev.emplace())) return fail(w, 400, errBadRun());
  }
  if (req.fn.empty()) return fail(w, 400, errBadRun());
  const auth::User* user = auth::UserOf(r);
  if (auto st = readonlyRun(s, user, req.fn); !st.ok()) return fail(w, 403, st.error());

  auto run = std::make_shared<localRun>();
  run->fn = req.fn;
  run->project = projectWS(s).ProjectID;
  run->kept = kRunKept;
  run->ctx = base::Context::WithTimeout(loopsOf(s), req.dev && !req.dev->commit ? kTrialLimit : kRunLimit);
  enterRun(s, run, 'r');

  localfn::Host host = localHost(s);
  host.RunID = run->id;
  if (auth::RemoteOf(r)) host.Open = nullptr;  // nothing opens on this computer for a remote user
  if (validChatID(req.chat_id)) host.ChatID = req.chat_id;
  if (user && user->id != "cli")
    host.User = localfn::Record{{"id", user->id}, {"name", user->name}, {"role", user->role}};
  if (host.Browser && configOf(s)->Server)
    host.Browser = serverBrowser(s, projectWS(s).ProjectID, user && user->id != "cli" ? user->id : "");
  else if (host.Browser)
    host.Browser =
        newBrowserHost(s.Browser(), pagesOf(run), req.browser == "offscreen", projectWS(s).ProjectID, req.fn, extOf(s));
  devFinisher finishTrial;
  if (req.dev) {
    auto fin = devHost(s, r, host, *req.dev, run->id);
    if (!fin.ok()) {
      run->ctx.Cancel();
      forgetRun(s, run->id);
      return fail(w, 403, fin.error());
    }
    finishTrial = std::move(*fin);
  }

  // The run is performed here, on the request's thread, its events written
  // as they come; a client that goes away stops only the writing.
  auto stream = std::make_shared<runStream>();
  stream->w = &w;
  stream->client = &r.ctx;
  stream->gone = !startStream(w, run);
  run->pushed = [raw = run.get(), stream] { writeNew(*raw, *stream); };
  runTask(s, run, req.input, host, finishTrial);
  writeNew(*run, *stream);
  {
    std::lock_guard<std::mutex> lock(stream->mu);
    stream->w = nullptr;
    stream->client = nullptr;
  }
  retireRun(s, *run);
}

void apiLocalFunctions(const Server& s, http::ResponseWriter& w, http::Request&) {
  if (!functionsOf(s)) return fail(w, 503, errNoFunctions());
  if (!projectReady(s)) return fail(w, 400, errNoProject());
  auto list = functionsOf(s)->List(projectWS(s).Dir);
  if (!list.ok()) return fail(w, 500, list.error());
  bj::array items;
  for (const localfn::Fn& f : *list) {
    bj::object item;
    item["name"] = f.Name;
    item["file"] = f.File;
    items.push_back(std::move(item));
  }
  bj::object out;
  out["list"] = std::move(items);
  writeJSON(w, out);
}

// GET local/browsers: one item per open page of each running run, earliest
// run first.
void apiLocalBrowsers(const Server& s, http::ResponseWriter& w, http::Request& r) {
  std::vector<std::shared_ptr<localRun>> runs = liveRuns(s);
  std::vector<bj::object> items;
  for (const auto& run : runs) {
    std::vector<localRun::openPage> pages;
    std::string step;
    {
      std::lock_guard<std::mutex> lock(run->mu);
      if (run->done) continue;
      pages = run->pages;
      step = run->step;
    }
    for (const auto& open : pages) {
      auto url = open.page->URL(base::Context::WithTimeout(r.ctx, std::chrono::seconds(1)));
      bj::object item;
      item["run_id"] = run->id;
      item["fn"] = run->fn;
      item["profile"] = open.profile;
      item["url"] = url.ok() ? *url : std::string();
      item["step"] = step;
      item["started"] = base::RFC3339(run->started, false);
      items.push_back(std::move(item));
    }
  }
  std::stable_sort(items.begin(), items.end(), [](const bj::object& a, const bj::object& b) {
    return a.at("started").get_string() < b.at("started").get_string();
  });
  bj::array list;
  for (auto& item : items) list.push_back(std::move(item));
  writeJSON(w, bj::object{{"list", std::move(list)}});
}

// POST local/runs/<id>/show: brings the run's pages to the front, or shows
// the next page it opens.
void apiLocalShow(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& id) {
  std::optional<foundRun> found = findRun(s, id);
  if (!found) return fail(w, 404, errNoRun());
  auto finished = [&] {
    fail(w, 409,
         i18n::New("已经跑完了，浏览器也关了", "It has finished and the browser is closed", base::Kind::kPrecondition));
  };
  if (found->ended) return finished();
  const std::shared_ptr<localRun>& run = found->live;
  std::vector<localRun::openPage> pages;
  {
    std::lock_guard<std::mutex> lock(run->mu);
    if (run->done) return finished();
    pages = run->pages;
    if (pages.empty()) run->wantShow = true;
  }
  if (pages.empty()) return writeJSON(w, bj::object{{"ok", true}, {"pending", true}});
  for (const auto& open : pages)
    if (std::optional<base::Status> st = open.page->Reveal(r.ctx); st && !st->ok()) return fail(w, 409, st->error());
  writeJSON(w, bj::object{{"ok", true}});
}

void apiLocalAbort(const Server& s, http::ResponseWriter& w, const std::string& id) {
  std::optional<foundRun> found = findRun(s, id);
  if (!found) return fail(w, 404, errNoRun());
  if (found->live) found->live->ctx.Cancel();  // an ended run has nothing left to stop
  bj::object out;
  out["ok"] = true;
  writeJSON(w, out);
}

}  // namespace

void registerRuns(Registry& r) {
  r.api[kApiLocalRun] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiLocalRun(s, w, req);
  };
  r.api[kApiLocalFunctions] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiLocalFunctions(s, w, req);
  };
  r.api[kApiLocalAbort] = [](const Server& s, http::ResponseWriter& w, http::Request&, const std::string& id) {
    apiLocalAbort(s, w, id);
  };
  r.api[kApiLocalBrowsers] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiLocalBrowsers(s, w, req);
  };
  r.api[kApiLocalShow] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string& id) {
    apiLocalShow(s, w, req, id);
  };
  registerRunLogs(r);
  registerDevRuns(r);
}

}  // namespace pelmar::server::runs
