#include "cmd/pelmar/entry.h"

#include <CLI/CLI.hpp>

#include "app/app.h"
#include "base/format.h"
#include "i18n/i18n.h"
#include "version/version.h"

namespace pelmar::cmd {
namespace {

constexpr const char* kRootDescription =
    "Pelmar: build your own workbench. Open a project and let the assistant make pages, tables and "
    "scripts (the old name velmont works too)";

// The arguments a subcommand's record takes; kAny leaves them to the action.
enum class Args { kAny, kAtMostOne, kOneOrTwo };

struct Subcommand {
  const char* name;
  const char* description;
  Args args;
};

// Registered in this order. Their actions belong to the command-line client
// and the MCP hub, which are not in this build yet.
constexpr Subcommand kSubcommands[] = {
    {"run", "", Args::kAny},
    {"upload", "", Args::kAny},
    {"template", "", Args::kAny},
    {"push", "", Args::kAny},
    {"logs", "", Args::kAny},
    {"mcp", "", Args::kAny},
    {"lumbra", "", Args::kAny},
    {"login", "", Args::kAny},
    {"logout", "Sign out of a server deployment (removes the token stored on this computer)",
     Args::kAtMostOne},
    {"whoami", "Show which Pelmar you're connected to, and as whom", Args::kAny},
    {"projects", "List the projects on the server", Args::kAny},
    {"clone",
     "Bring a server project's code to this computer (git); pelmar commands run inside it go to "
     "that project",
     Args::kOneOrTwo},
    {"pull", "Bring new code changes from the server into this computer (inside a project from pelmar clone)",
     Args::kAny},
    {"fs", "", Args::kAny},
    {"folder", "", Args::kAny},
};

base::Status notAvailable(const std::string& name) {
  return i18n::KindErrorf(base::Kind::kUnsupported, "%s 命令在这个版本里还不能用",
                          "The %s command isn't available in this build yet", name);
}

}  // namespace

base::Status RunCommandTree(const std::vector<std::string>& args) {
  CLI::App root(kRootDescription, "pelmar");
  std::string web;
  bool noOpen = false;
  bool appFlag = false;
  root.add_option("-w,--web", web,
                  "For development: serve the frontend from this folder instead of the embedded build");
  root.add_flag("--no-open", noOpen, "Don't open the browser after starting");
  root.add_flag("--app", appFlag)->group("");  // hidden: the desktop shell's switch
  root.set_version_flag("-v,--version", "pelmar version " + version::Version());

  std::vector<CLI::App*> subs;
  std::vector<std::string> positional;
  for (const Subcommand& s : kSubcommands) {
    CLI::App* sc = root.add_subcommand(s.name, s.description);
    switch (s.args) {
      case Args::kAny:
        sc->allow_extras();
        break;
      case Args::kAtMostOne:
        sc->add_option("server", positional, "server address")->expected(0, 1);
        break;
      case Args::kOneOrTwo:
        sc->add_option("project", positional, "project id or name")->expected(1, 2)->required();
        break;
    }
    subs.push_back(sc);
  }

  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  if (argv.empty()) argv.push_back("pelmar");
  try {
    root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    app::Print(1, root.help());
    return base::Ok();
  } catch (const CLI::CallForAllHelp&) {
    app::Print(1, root.help("", CLI::AppFormatMode::All));
    return base::Ok();
  } catch (const CLI::CallForVersion& e) {
    app::Print(1, std::string(e.what()) + "\n");
    return base::Ok();
  } catch (const CLI::ParseError& e) {
    return base::Invalid(e.what());
  }

  for (size_t i = 0; i < subs.size(); ++i) {
    if (subs[i]->parsed()) return notAvailable(kSubcommands[i].name);
  }
  return serve(web, !noOpen && !appFlag, appFlag);
}

int Main(const std::vector<std::string>& args) {
  version::FromBuildInfo();
  if (args.size() > 1 && base::HasPrefix(args[1], "chrome-extension://")) {
    auto st = runBrowserHost(args[1]);
    if (!st.ok()) {
      app::Print(2, st.error().Message() + "\n");
      return 1;
    }
    return 0;
  }
  auto st = RunCommandTree(args);
  if (!st.ok()) {
    app::Print(2, "  ✗ " + st.error().Message() + "\n");
    return 1;
  }
  return 0;
}

}  // namespace pelmar::cmd
