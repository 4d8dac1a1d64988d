// fake_child: picks its role from its arguments (see fake.h for the log and
// the scenario). A role is a function of fake.h in a source file of its own.
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "hoxel/fakechild/fake.h"

namespace {

// An entry pairs a test on the arguments with the function that then runs on the same Fake.
struct Role {
  const char* name;
  std::function<bool(const fakechild::Fake&)> matches;
  int (*run)(fakechild::Fake&);
};

// First match wins.
const Role kRoles[] = {
    {"claude-catalog",
     [](const fakechild::Fake& f) {
       // Narrower than the claude-session test below, which accepts any stream-json input, so this
       // entry has to stand before it.
       return f.Flag("--input-format") == "stream-json" && f.Has("--no-session-persistence") && f.Flag("--tools") == "";
     },
     fakechild::ClaudeCatalog},
    {"codex-catalog",
     [](const fakechild::Fake& f) { return f.args.size() >= 2 && f.args[0] == "debug" && f.args[1] == "models"; },
     fakechild::CodexCatalog},
    {"claude-session", [](const fakechild::Fake& f) { return f.Flag("--input-format") == "stream-json"; },
     fakechild::ClaudeSession},
    {"claude-browser", [](const fakechild::Fake& f) { return f.Has("-p") && f.Flag("--mcp-config").has_value(); },
     fakechild::ClaudeBrowser},
    {"codex-browser",
     [](const fakechild::Fake& f) {
       // Has to stand before codex-exec, which accepts every argument list that starts with exec.
       // The prefix may begin any argument in the list.
       if (f.args.empty() || f.args[0] != "exec") return false;
       for (const auto& a : f.args)
         if (a.rfind("mcp_servers={pelmar_browser=", 0) == 0) return true;
       return false;
     },
     fakechild::CodexBrowser},
    {"claude-oneshot", [](const fakechild::Fake& f) { return f.Has("-p"); }, fakechild::ClaudeOneShot},
    {"codex-app-server", [](const fakechild::Fake& f) { return f.Has("app-server"); }, fakechild::CodexAppServer},
    {"codex-exec",
     [](const fakechild::Fake& f) {
       // Takes exec in first place or right after a leading --search; any other option in front of
       // exec does not match.
       return !f.args.empty() &&
              (f.args[0] == "exec" || (f.args[0] == "--search" && f.args.size() > 1 && f.args[1] == "exec"));
     },
     fakechild::CodexExec},
};

}  // namespace

namespace bj = boost::json;

int main(int argc, char** argv) {
  // With the signal ignored, a write to a pipe whose reader has gone fails with an error instead
  // of ending the process, so the log can still be completed.
  std::signal(SIGPIPE, SIG_IGN);
  fakechild::Fake f;
  for (int i = 1; i < argc; ++i) f.args.emplace_back(argv[i]);
  // The arguments have to be complete by now, because Start logs them and the matchers below read
  // them.
  f.Start();
  for (const auto& r : kRoles)
    if (r.matches(f)) {
      int code = r.run(f);
      // Exit does not return, so no second role is tried.
      f.Exit(code);
    }
  f.Log({{"error", "no role for these arguments"}});
  f.Exit(2);
}
