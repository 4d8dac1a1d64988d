/*
 * Records how the process was started and plays a scripted exchange over its standard streams.
 * Start fills scenario and vars, then Run walks a step list whose emitted values pass through
 * Expand and on to WriteLine. Start, ReadLine, WriteLine and Exit report through Log, which
 * reopens the log file for each record. The args vector has to be filled before Start, which
 * copies it into the first record and looks up a flag in it.
 */
#include "hoxel/fakechild/fake.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

extern char** environ;

namespace fakechild {

namespace {

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again and the loop ends. An empty from would match at every position, hence the
// early return.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

void Fake::Start() {
  if (const char* path = std::getenv("FAKE_SCENARIO"); path && *path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    boost::system::error_code ec;
    auto v = bj::parse(ss.str(), ec);
    // Content that does not parse, or whose top level is not an object, leaves scenario as it was;
    // the start record is written all the same.
    if (!ec && v.is_object()) scenario = v.as_object();
  }
  bj::object rec;
  bj::array argv;
  for (const auto& a : args) argv.emplace_back(a);
  rec["argv"] = std::move(argv);
  char cwd[4096];
  rec["cwd"] = getcwd(cwd, sizeof cwd) ? cwd : "";
  bj::object env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // The first equals sign splits the entry, so A=b=c is logged as A with the value b=c.
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  rec["env"] = std::move(env);
  rec["pid"] = static_cast<int64_t>(getpid());
  // A configuration passed as a file is logged with its content and mode,
  // because the adapter removes the file once the child has ended.
  if (auto mcp = Flag("--mcp-config"); mcp && !mcp->empty() && (*mcp)[0] == '/') {
    // Reached only for a value that starts with a slash; any other value, such as inline JSON,
    // shows up in argv alone.
    std::ifstream in(*mcp);
    std::stringstream ss;
    ss << in.rdbuf();
    rec["mcpConfig"] = ss.str();
    struct stat st {};
    if (::stat(mcp->c_str(), &st) == 0) rec["mcpConfigMode"] = static_cast<int64_t>(st.st_mode & 0777);
  }
  vars["$cwd"] = rec["cwd"].as_string().c_str();
  Log(rec);
}

std::optional<std::string> Fake::Flag(const std::string& flag) const {
  // The bound i + 1 leaves room for the value, so a flag in last place counts as absent, and an
  // empty list does not wrap below zero.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return std::nullopt;
}

bool Fake::Has(const std::string& arg) const {
  for (const auto& a : args)
    if (a == arg) return true;
  return false;
}

void Fake::Log(const bj::object& record) {
  const char* path = std::getenv("FAKE_LOG");
  if (!path || !*path) return;
  std::string line = bj::serialize(record) + "\n";
  // One append per record, so records of several fakes never interleave.
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

std::optional<std::string> Fake::ReadLine() {
  // A queued line is returned without an "in" record; the record below is for lines taken from
  // std::cin here.
  if (!backlog.empty()) {
    std::string queued = std::move(backlog.front());
    backlog.pop_front();
    return queued;
  }
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  Log({{"in", line}});
  return line;
}

void Fake::WriteLine(const bj::value& v) {
  std::string line = bj::serialize(v);
  // Logged before the line goes out, so a reader that reacts to the line finds its record already
  // in the file.
  Log({{"out", line}});
  std::cout << line << '\n' << std::flush;
}

bj::value Fake::Expand(const bj::value& v) const {
  if (v.is_string()) {
    std::string s(v.as_string());
    // For "$repeat:3:ab" the second colon is at 9, so n is 3 and the result is "ababab". This
    // returns before the placeholder loop, so names inside the repeated text stay as they are.
    if (s.rfind("$repeat:", 0) == 0)
      if (size_t colon = s.find(':', 8); colon != std::string::npos) {
        size_t n = std::stoul(s.substr(8, colon - 8));
        std::string text = s.substr(colon + 1), out;
        out.reserve(n * text.size());
        for (size_t i = 0; i < n; ++i) out += text;
        return bj::value(out);
      }
    for (const auto& [k, val] : vars) s = replaceAll(s, k, val);
    return bj::value(s);
  }
  if (v.is_array()) {
    bj::array out;
    for (const auto& e : v.as_array()) out.push_back(Expand(e));
    return out;
  }
  if (v.is_object()) {
    bj::object out;
    for (const auto& [k, e] : v.as_object()) out[k] = Expand(e);
    return out;
  }
  return v;
}

// The members of a step are tested in the order of this code, not of the JSON: a step with emit,
// sleep_ms and exit writes, waits and then ends the list.
std::optional<int> Fake::Run(const bj::value& steps) {
  if (!steps.is_array()) return std::nullopt;
  for (const auto& step : steps.as_array()) {
    if (!step.is_object()) continue;
    const auto& s = step.as_object();
    if (onStep) onStep(s);
    if (auto* e = s.if_contains("emit")) {
      int64_t n = 1;
      if (auto* r = s.if_contains("repeat"); r && r->is_int64()) n = r->as_int64();
      // Expanded once, so repeated lines are identical; a repeat of zero or less writes nothing.
      bj::value line = Expand(*e);
      for (int64_t i = 0; i < n; ++i) WriteLine(line);
    }
    if (auto* e = s.if_contains("sleep_ms"); e && e->is_int64())
      std::this_thread::sleep_for(std::chrono::milliseconds(e->as_int64()));
    if (auto* e = s.if_contains("stderr"); e && e->is_string()) {
      std::cerr << e->as_string().c_str() << std::flush;
    }
    if (auto* e = s.if_contains("stderr_bytes"); e && e->is_int64())
      std::cerr << std::string(static_cast<size_t>(e->as_int64()), 'e') << std::flush;
    if (auto* e = s.if_contains("close_stdout"); e && e->is_bool() && e->as_bool()) {
      // Flushed while the descriptor is still open, or buffered output would be lost.
      std::cout << std::flush;
      ::close(1);  // later lines go nowhere; the program lives on
      Log({{"closed", "stdout"}});
    }
    if (auto* e = s.if_contains("exit"); e && e->is_int64()) return static_cast<int>(e->as_int64());
  }
  return std::nullopt;
}

void Fake::Exit(int code) {
  Log({{"exit", code}});
  // std::_Exit runs no destructors and need not flush streams, so both are flushed by hand.
  std::cout << std::flush;
  std::cerr << std::flush;
  std::_Exit(code);
}

}  // namespace fakechild
