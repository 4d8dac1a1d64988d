// The Claude Code roles of fake_child.
//
// Session role (arguments hold --input-format stream-json). Scenario members:
//   "start":   steps run before reading anything
//   "control": {subtype: answer}; an answer is "hang" (never answered), or an
//              object with "response" (the success payload, default {}) or
//              "error" (an error answer), and "then" (steps run after it).
//              "initialize" answers {"models":[],"commands":[],
//              "current_permission_mode":"default"} unless given.
//   "turns":   list of step lists; the n-th `user` line runs the n-th list
//              (default: one assistant text "ok" and a success result).
//   "eof":     "exit" (default) or "ignore": at the end of standard input the
//              fake keeps running until it is killed.
//   "ignore_term": true makes the fake ignore SIGTERM.
// Placeholders: $session (from --session-id or --resume), $uuid (of the user
// line being answered), $cwd.
//
// One-shot role (-p). Scenario member "oneshot": {"sleep_ms", "stdout"
// (default "ok\n"), "stderr", "exit"}. Standard input is logged as {"stdin"}.
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "hoxel/fakechild/fake.h"

namespace fakechild {

namespace {

bj::value defaultTurn() {
  bj::array steps;
  steps.push_back(bj::object{
      {"emit", bj::object{{"type", "assistant"},
                          {"session_id", "$session"},
                          {"message", bj::object{{"id", "msg-$uuid"},
                                                 {"role", "assistant"},
                                                 {"content", bj::array{bj::object{{"type", "text"}, {"text", "ok"}}}}}}}}});
  steps.push_back(bj::object{{"emit", bj::object{{"type", "result"},
                                                 {"subtype", "success"},
                                                 {"is_error", false},
                                                 {"result", "ok"},
                                                 {"session_id", "$session"},
                                                 {"total_cost_usd", 0}}}});
  return steps;
}

std::string str(const bj::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

int ClaudeSession(Fake& f) {
  if (auto id = f.Flag("--session-id")) f.vars["$session"] = *id;
  if (auto id = f.Flag("--resume")) f.vars["$session"] = *id;
  const bj::object& sc = f.scenario;
  if (auto* t = sc.if_contains("ignore_term"); t && t->is_bool() && t->as_bool()) std::signal(SIGTERM, SIG_IGN);
  if (auto* start = sc.if_contains("start"))
    if (auto code = f.Run(*start)) return *code;

  size_t turn = 0;
  while (auto line = f.ReadLine()) {
    boost::system::error_code ec;
    auto v = bj::parse(*line, ec);
    if (ec || !v.is_object()) continue;
    const auto& msg = v.as_object();
    std::string type = str(msg, "type");
    if (type == "control_request") {
      std::string id = str(msg, "request_id");
      const bj::object* req = nullptr;
      if (auto* r = msg.if_contains("request"); r && r->is_object()) req = &r->as_object();
      std::string subtype = req ? str(*req, "subtype") : "";
      bj::value answer = bj::object{};
      if (subtype == "initialize")
        answer = bj::object{{"response", bj::object{{"models", bj::array{}},
                                                    {"commands", bj::array{}},
                                                    {"current_permission_mode", "default"}}}};
      if (auto* c = sc.if_contains("control"); c && c->is_object())
        if (auto* a = c->as_object().if_contains(subtype)) answer = *a;
      if (answer.is_string() && answer.as_string() == "hang") continue;
      bj::object resp{{"request_id", id}};
      const bj::object empty;
      const bj::object& ao = answer.is_object() ? answer.as_object() : empty;
      if (auto* e = ao.if_contains("error")) {
        resp["subtype"] = "error";
        resp["error"] = *e;
      } else {
        resp["subtype"] = "success";
        auto* r = ao.if_contains("response");
        resp["response"] = r ? f.Expand(*r) : bj::object{};
      }
      f.WriteLine(bj::object{{"type", "control_response"}, {"response", resp}});
      if (auto* then = ao.if_contains("then"))
        if (auto code = f.Run(*then)) return *code;
    } else if (type == "user") {
      f.vars["$uuid"] = str(msg, "uuid");
      bj::value steps = defaultTurn();
      if (auto* t = sc.if_contains("turns"); t && t->is_array() && turn < t->as_array().size())
        steps = t->as_array()[turn];
      ++turn;
      if (auto code = f.Run(steps)) return *code;
    }
  }
  if (auto* e = sc.if_contains("eof"); e && e->is_string() && e->as_string() == "ignore") {
    f.Log({{"eof", "ignored"}});
    for (;;) pause();
  }
  return 0;
}

int ClaudeOneShot(Fake& f) {
  std::stringstream ss;
  ss << std::cin.rdbuf();
  f.Log({{"stdin", ss.str()}});
  bj::object o;
  if (auto* v = f.scenario.if_contains("oneshot"); v && v->is_object()) o = v->as_object();
  if (auto* s = o.if_contains("sleep_ms"); s && s->is_int64())
    std::this_thread::sleep_for(std::chrono::milliseconds(s->as_int64()));
  std::string out = "ok\n";
  if (auto* s = o.if_contains("stdout"); s && s->is_string()) out = s->as_string().c_str();
  std::cout << out << std::flush;
  if (auto* s = o.if_contains("stderr"); s && s->is_string()) std::cerr << s->as_string().c_str() << std::flush;
  if (auto* s = o.if_contains("exit"); s && s->is_int64()) return static_cast<int>(s->as_int64());
  return 0;
}

}  // namespace fakechild
