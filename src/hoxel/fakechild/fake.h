// The shared part of fake_child: its log, its scenario and its stdio.
//
// On start the fake writes {"argv":[…],"cwd":…,"env":{…},"pid":…} to the
// JSONL file named by FAKE_LOG, then one {"in":line} per line read, one
// {"out":line} per line written and {"exit":code} when it ends. FAKE_SCENARIO
// names a JSON file with the role's script; each role documents its members.
// Steps shared by all roles, run in order:
//   {"emit": value}        write value as one line on standard output
//                          ({"repeat": n} beside it: n times)
//   {"sleep_ms": n}        wait n milliseconds
//   {"stderr": text}       write text to standard error
//   {"stderr_bytes": n}    write n bytes of "e" to standard error
//   {"close_stdout": true} close standard output and go on (the program stays)
//   {"exit": code}         end now with code
// Strings of emitted values have "$session", "$uuid" and "$cwd" replaced; a
// string "$repeat:<n>:<text>" becomes text written n times.
// Single-threaded.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fakechild {

namespace bj = boost::json;

struct Fake {
  std::vector<std::string> args;            // argv[1..]
  bj::object scenario;                      // empty when FAKE_SCENARIO is unset
  std::map<std::string, std::string> vars;  // placeholder name → value

  // Loads FAKE_SCENARIO and writes the start record; called once by main.
  void Start();
  // The value after the first occurrence of flag, nullopt when absent.
  std::optional<std::string> Flag(const std::string& flag) const;
  bool Has(const std::string& arg) const;

  void Log(const bj::object& record);
  // One line of standard input without its line feed; nullopt at its end.
  // Lines put back into `backlog` (read while a step waited) come first.
  std::optional<std::string> ReadLine();
  std::deque<std::string> backlog;
  void WriteLine(const bj::value& v);
  // Runs a step list; returns the exit code when a step ended the program.
  std::optional<int> Run(const bj::value& steps);
  [[noreturn]] void Exit(int code);
  bj::value Expand(const bj::value& v) const;
  // A role's own steps: called for every step object before the shared ones.
  std::function<void(const bj::object& step)> onStep;
};

// The roles. Each returns the exit code.
int ClaudeSession(Fake& f);
int ClaudeOneShot(Fake& f);
// The Claude session role's permission steps (claude_perm.cpp); true when
// step was one of them.
bool ClaudePermStep(Fake& f, const bj::object& step);
// The session role's task steps and its default answers to the extension
// requests (claude_ext.cpp).
bool ClaudeExtStep(Fake& f, const bj::object& step, const std::function<void(const std::string&)>& appendTranscript);
std::optional<bj::value> ClaudeExtAnswer(const std::string& subtype);
int CodexAppServer(Fake& f);
int CodexExec(Fake& f);
// The browser-session roles, MCP clients of their one server (browser_role.cpp).
int ClaudeBrowser(Fake& f);
int CodexBrowser(Fake& f);
// The model catalog roles (catalog_roles.cpp).
int ClaudeCatalog(Fake& f);
int CodexCatalog(Fake& f);

}  // namespace fakechild
