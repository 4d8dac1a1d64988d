// The Codex roles of fake_child.
//
// App-server role (arguments hold "app-server"): reads JSON-RPC lines (no
// "jsonrpc" member) and answers each request. Scenario members:
//   "start":   steps run before reading anything
//   "methods": {method: answer}, where an answer is "hang" (never answered),
//              or an object with "result" (the result) or "error" (the error
//              object), "delay_ms" (a wait before answering, reading nothing
//              meanwhile) and "then" (steps run after the answer); a list of
//              answers gives the n-th call the n-th answer, the last one
//              repeating.
// Defaults: initialize {"userAgent":"fake"}; experimentalFeature/list,
// thread/list and thread/turns/list an empty page; model/list {"data":[]};
// thread/start a thread "thread-<n>" in the request's cwd; thread/resume the
// requested thread; turn/start a turn "turn-<n>" that starts and completes at once;
// thread/unsubscribe and turn/interrupt {}; anything else -32601.
// Placeholders in answers and steps: $threadId (the request's threadId), $cwd
// (the request's cwd), $n (the how-manieth call of that method, from 1).
// Lines without a method (answers to the fake's own requests) are only logged.
// Steps of this role, besides the shared ones:
//   {"request": {"method", "params", "wait"?}}  send a request of the
//              server's own and wait for its answer (logged as any line read;
//              "wait": false goes on at once); requests that arrive meanwhile
//              are served afterwards
//   {"rollout": {"line": value} | {"text": text}, "thread"?, "date"?, "stamp"?}
//              append to $CODEX_HOME/sessions/<date>/rollout-<stamp>-<thread>.jsonl
//              (defaults 2025/01/02, 2025-01-02T03-04-05, $threadId) the value
//              as one line, or the text as it is (half a line, say)
//
// Exec role (first argument "exec", or "--search" then "exec"): reads standard input (logged as
// {"stdin"}), then follows scenario member "exec" {"progress", "sleep_ms",
// "stdout", "stderr", "exit", "answer"}: writes progress to standard output,
// waits, writes the texts, and unless exit is non-zero writes the answer ("ok"
// when absent) into the file after -o.
#include <sys/stat.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "hoxel/fakechild/fake.h"

namespace fakechild {

namespace {

std::string str(const bj::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bj::object page() { return bj::object{{"data", bj::array{}}, {"nextCursor", nullptr}}; }

bj::value defaultAnswer(const std::string& method, const bj::object& params, int n) {
  if (method == "initialize") return bj::object{{"result", bj::object{{"userAgent", "fake"}}}};
  if (method == "experimentalFeature/list" || method == "thread/list" || method == "thread/turns/list")
    return bj::object{{"result", page()}};
  if (method == "model/list") return bj::object{{"result", bj::object{{"data", bj::array{}}}}};
  if (method == "thread/start")
    return bj::object{{"result", bj::object{{"thread", bj::object{{"id", "thread-" + std::to_string(n)},
                                                                  {"cwd", str(params, "cwd")}}},
                                            {"model", "gpt-fake"},
                                            {"reasoningEffort", nullptr}}}};
  if (method == "thread/resume")
    return bj::object{
        {"result", bj::object{{"thread", bj::object{{"id", str(params, "threadId")}, {"cwd", str(params, "cwd")}}},
                              {"model", "gpt-fake"},
                              {"reasoningEffort", nullptr}}}};
  if (method == "turn/start") {
    std::string turn = "turn-" + std::to_string(n);
    bj::object turnObj{{"id", turn}, {"status", "completed"}, {"items", bj::array{}}};
    bj::object done{{"method", "turn/completed"}, {"params", bj::object{{"threadId", "$threadId"}, {"turn", turnObj}}}};
    bj::object started{{"id", turn}, {"status", "inProgress"}, {"items", bj::array{}}};
    bj::array then;
    then.push_back(
        bj::object{{"emit", bj::object{{"method", "turn/started"},
                                       {"params", bj::object{{"threadId", "$threadId"}, {"turn", started}}}}}});
    then.push_back(bj::object{{"emit", done}});
    return bj::object{{"result", bj::object{{"turn", started}}}, {"then", then}};
  }
  if (method == "thread/unsubscribe" || method == "turn/interrupt") return bj::object{{"result", bj::object{}}};
  return bj::object{{"error", bj::object{{"code", -32601}, {"message", "Method not found"}}}};
}

// Lines read while waiting for the answer to one of the fake's own requests.
std::deque<std::string> pendingLines;
int64_t ownRequests = 0;

std::optional<std::string> nextLine(Fake& f) {
  if (!pendingLines.empty()) {
    std::string l = std::move(pendingLines.front());
    pendingLines.pop_front();
    return l;
  }
  return f.ReadLine();
}

void requestStep(Fake& f, const bj::object& req) {
  int64_t id = 1000 + ++ownRequests;
  bj::object msg{{"id", id}, {"method", str(req, "method")}};
  if (auto* p = req.if_contains("params")) msg["params"] = f.Expand(*p);
  f.WriteLine(msg);
  if (auto* w = req.if_contains("wait"); w && w->is_bool() && !w->as_bool()) return;  // the answer is only logged
  while (auto line = f.ReadLine()) {
    boost::system::error_code ec;
    auto v = bj::parse(*line, ec);
    if (!ec && v.is_object() && !v.as_object().contains("method")) {
      const bj::value* got = v.as_object().if_contains("id");
      if (got && got->is_int64() && got->as_int64() == id) return;
    }
    pendingLines.push_back(*line);
  }
}

void rolloutStep(Fake& f, const bj::object& r) {
  auto get = [&](const char* key, const char* def) {
    auto* v = r.if_contains(key);
    bj::value e = f.Expand(v && v->is_string() ? *v : bj::value(def));
    return std::string(e.as_string());
  };
  const char* home = std::getenv("CODEX_HOME");
  std::filesystem::path dir = std::filesystem::path(home ? home : ".") / "sessions" / get("date", "2025/01/02");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string text;
  if (auto* l = r.if_contains("line")) text = bj::serialize(f.Expand(*l)) + "\n";
  if (auto* t = r.if_contains("text"); t && t->is_string()) text = std::string(f.Expand(*t).as_string());
  std::ofstream out(
      dir / ("rollout-" + get("stamp", "2025-01-02T03-04-05") + "-" + get("thread", "$threadId") + ".jsonl"),
      std::ios::app | std::ios::binary);
  out << text << std::flush;
}

// Runs steps of this role, handing the shared ones to Fake::Run.
std::optional<int> runSteps(Fake& f, const bj::value& steps) {
  if (!steps.is_array()) return std::nullopt;
  for (const auto& step : steps.as_array()) {
    const bj::object* s = step.if_object();
    if (s && s->contains("request") && s->at("request").is_object()) {
      requestStep(f, s->at("request").as_object());
    } else if (s && s->contains("rollout") && s->at("rollout").is_object()) {
      rolloutStep(f, s->at("rollout").as_object());
    } else if (auto code = f.Run(bj::array{step})) {
      return code;
    }
  }
  return std::nullopt;
}

}  // namespace

int CodexAppServer(Fake& f) {
  const bj::object& sc = f.scenario;
  if (auto* start = sc.if_contains("start"))
    if (auto code = runSteps(f, *start)) return *code;
  std::map<std::string, int> calls;
  while (auto line = nextLine(f)) {
    boost::system::error_code ec;
    auto v = bj::parse(*line, ec);
    if (ec || !v.is_object()) continue;
    const auto& msg = v.as_object();
    std::string method = str(msg, "method");
    const bj::value* id = msg.if_contains("id");
    if (method.empty() || !id) continue;  // a notification or an answer: logged only
    int n = ++calls[method];
    bj::object params;
    if (auto* p = msg.if_contains("params"); p && p->is_object()) params = p->as_object();
    f.vars["$threadId"] = str(params, "threadId");
    f.vars["$cwd"] = str(params, "cwd");
    f.vars["$n"] = std::to_string(n);
    bj::value answer = defaultAnswer(method, params, n);
    if (auto* m = sc.if_contains("methods"); m && m->is_object())
      if (auto* a = m->as_object().if_contains(method)) {
        answer = *a;
        if (a->is_array() && !a->as_array().empty()) {
          const auto& list = a->as_array();
          answer = list[std::min<size_t>(n - 1, list.size() - 1)];
        }
      }
    if (answer.is_string() && answer.as_string() == "hang") continue;
    const bj::object empty;
    const bj::object& ao = answer.is_object() ? answer.as_object() : empty;
    if (auto* d = ao.if_contains("delay_ms"); d && d->is_int64())
      std::this_thread::sleep_for(std::chrono::milliseconds(d->as_int64()));
    bj::object resp{{"id", *id}};
    if (auto* e = ao.if_contains("error"))
      resp["error"] = f.Expand(*e);
    else
      resp["result"] = ao.contains("result") ? f.Expand(ao.at("result")) : bj::value(nullptr);
    f.WriteLine(resp);
    if (auto* then = ao.if_contains("then"))
      if (auto code = runSteps(f, *then)) return *code;
  }
  return 0;
}

int CodexExec(Fake& f) {
  std::stringstream ss;
  ss << std::cin.rdbuf();
  f.Log({{"stdin", ss.str()}});
  bj::object o;
  if (auto* v = f.scenario.if_contains("exec"); v && v->is_object()) o = v->as_object();
  if (auto* s = o.if_contains("progress"); s && s->is_string()) std::cout << s->as_string().c_str() << std::flush;
  if (auto* s = o.if_contains("sleep_ms"); s && s->is_int64())
    std::this_thread::sleep_for(std::chrono::milliseconds(s->as_int64()));
  if (auto* s = o.if_contains("stdout"); s && s->is_string()) std::cout << s->as_string().c_str() << std::flush;
  if (auto* s = o.if_contains("stderr"); s && s->is_string()) std::cerr << s->as_string().c_str() << std::flush;
  int code = 0;
  if (auto* s = o.if_contains("exit"); s && s->is_int64()) code = static_cast<int>(s->as_int64());
  if (code != 0) return code;
  if (auto out = f.Flag("-o")) {
    std::ofstream file(*out);
    file << (o.contains("answer") && o.at("answer").is_string() ? o.at("answer").as_string().c_str() : "ok");
  }
  return 0;
}

}  // namespace fakechild
