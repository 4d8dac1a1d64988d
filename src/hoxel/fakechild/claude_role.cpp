// The Claude Code roles of fake_child.
//
// Session role (arguments hold --input-format stream-json). Scenario members:
//   "start":   steps run before reading anything
//   "control": {subtype: answer}; an answer is "hang" (never answered), or an
//              object with "response" (the success payload, default {}) or
//              "error" (an error answer), "delay_ms" (wait before
//              answering) and "then" (steps run after it).
//              "initialize" answers {"models":[],"commands":[],
//              "current_permission_mode":"default"} unless given.
//   "turns":   list of step lists; the n-th `user` line runs the n-th list
//              (default: one assistant text "ok" and a success result).
//   "eof":     "exit" (default) or "ignore": at the end of standard input the
//              fake keeps running until it is killed.
//   "ignore_term": true makes the fake ignore SIGTERM.
//   "transcript": false keeps the fake from writing its transcript.
// Placeholders: $session (from --session-id or --resume), $uuid (of the user
// line being answered), $cwd.
// Extra step of this role: {"transcript": value} appends value as one line
// to the transcript. Task events, task notifications and the default
// answers to the extension requests: claude_ext.cpp.
//
// Transcript: when CLAUDE_CONFIG_DIR is set, the fake keeps the session's
// transcript where Claude Code keeps it, <CLAUDE_CONFIG_DIR>/projects/<the
// working folder with every character but ASCII letters and digits as
// "-">/<session>.jsonl, and appends every `user` line it reads to it as
// {"type":"user","uuid":…,"sessionId":…,"cwd":…,"message":…}. The file is
// made with the first line. With --fork-session it starts as a copy of the
// --resume transcript up to and including the line of --resume-session-at.
//
// One-shot role (-p). Scenario member "oneshot": {"sleep_ms", "stdout"
// (default "ok\n"), "stderr", "exit"}. Standard input is logged as {"stdin"}.
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

#include "hoxel/fakechild/fake.h"

namespace fakechild {

namespace {

bj::value defaultTurn() {
  bj::array steps;
  steps.push_back(bj::object{
      {"emit",
       bj::object{{"type", "assistant"},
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

// Computed here on its own, so a test sees the adapter's folder name disagree.
std::string folderName(const std::string& cwd) {
  std::string out;
  for (size_t i = 0; i < cwd.size();) {
    unsigned char c = static_cast<unsigned char>(cwd[i]);
    if (std::isalnum(c) && c < 0x80) {
      out += cwd[i++];
      continue;
    }
    size_t n = 1;
    if (c >= 0xC2 && c < 0xE0)
      n = 2;
    else if (c >= 0xE0 && c < 0xF0)
      n = 3;
    else if (c >= 0xF0 && c < 0xF5)
      n = 4;
    for (size_t k = 1; k < n; ++k)
      if (i + k >= cwd.size() || (static_cast<unsigned char>(cwd[i + k]) & 0xC0) != 0x80) n = 1;
    out += '-';
    i += n;
  }
  return out;
}

struct Transcript {
  std::string projects;  // empty: none is written
  std::string path;

  void Append(const std::string& line) const {
    if (path.empty()) return;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::app);
    out << line << '\n';
  }
  // The first file <projects>/*/<id>.jsonl, own folder first.
  std::string Find(const std::string& id, const std::string& cwd) const {
    namespace fs = std::filesystem;
    fs::path own = fs::path(projects) / folderName(cwd) / (id + ".jsonl");
    if (fs::exists(own)) return own.string();
    std::vector<std::string> dirs;
    std::error_code ec;
    for (fs::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec))
      dirs.push_back(it->path().string());
    std::sort(dirs.begin(), dirs.end());
    for (auto& d : dirs)
      if (fs::exists(fs::path(d) / (id + ".jsonl"))) return (fs::path(d) / (id + ".jsonl")).string();
    return "";
  }
};

}  // namespace

int ClaudeSession(Fake& f) {
  if (auto id = f.Flag("--session-id")) f.vars["$session"] = *id;
  bool fork = f.Has("--fork-session");
  if (auto id = f.Flag("--resume"); id && !fork) f.vars["$session"] = *id;
  const bj::object& sc = f.scenario;
  Transcript tr;
  const char* cfg = std::getenv("CLAUDE_CONFIG_DIR");
  auto* want = sc.if_contains("transcript");
  if (cfg && *cfg && !(want && want->is_bool() && !want->as_bool())) {
    tr.projects = std::string(cfg) + "/projects";
    tr.path = tr.projects + "/" + folderName(f.vars["$cwd"]) + "/" + f.vars["$session"] + ".jsonl";
    if (fork)
      if (std::string src = tr.Find(f.Flag("--resume").value_or(""), f.vars["$cwd"]); !src.empty()) {
        std::ifstream in(src);
        std::string at = f.Flag("--resume-session-at").value_or("");
        for (std::string line; std::getline(in, line);) {
          tr.Append(line);
          boost::system::error_code ec;
          auto v = bj::parse(line, ec);
          if (!at.empty() && !ec && v.is_object() && str(v.as_object(), "uuid") == at) break;
        }
      }
  }
  f.onStep = [&tr, &f](const bj::object& step) {
    if (auto* t = step.if_contains("transcript")) tr.Append(bj::serialize(f.Expand(*t)));
    if (!ClaudePermStep(f, step)) ClaudeExtStep(f, step, [&tr](const std::string& l) { tr.Append(l); });
  };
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
        answer = bj::object{
            {"response",
             bj::object{{"models", bj::array{}}, {"commands", bj::array{}}, {"current_permission_mode", "default"}}}};
      else if (auto ext = ClaudeExtAnswer(subtype))
        answer = *ext;
      if (auto* c = sc.if_contains("control"); c && c->is_object())
        if (auto* a = c->as_object().if_contains(subtype)) answer = *a;
      if (answer.is_string() && answer.as_string() == "hang") continue;
      bj::object resp{{"request_id", id}};
      const bj::object empty;
      const bj::object& ao = answer.is_object() ? answer.as_object() : empty;
      if (auto* d = ao.if_contains("delay_ms"); d && d->is_int64())
        std::this_thread::sleep_for(std::chrono::milliseconds(d->as_int64()));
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
      bj::object rec{{"type", "user"}};
      if (auto u = str(msg, "uuid"); !u.empty()) rec["uuid"] = u;
      rec["sessionId"] = f.vars["$session"];
      rec["cwd"] = f.vars["$cwd"];
      if (auto* m = msg.if_contains("message")) rec["message"] = *m;
      tr.Append(bj::serialize(rec));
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
