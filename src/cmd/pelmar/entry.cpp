/*
 * Turns the command line into one action and runs it: a subcommand, the server when none is named,
 * or the browser host when the first argument is an extension address. The add functions register
 * commands on a CLI11 tree, and the callback of the command that parsed stores a closure in the
 * shared action. RunCommandTree calls that closure only after parsing has ended and hands its
 * Status to Main, which turns it into an exit code. The table kCommandGroups sets the order of
 * registration and lets a run of one known command build only that command's group.
 */
#include "cmd/pelmar/entry.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "base/format.h"
#include "brand/brand.h"
#include "cli/commands.h"
#include "cli/sync.h"
#include "cli/work.h"
#include "cmd/pelmar/mcp.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "version/version.h"

namespace pelmar::cmd {
namespace {

constexpr const char* kRootDescription =
    "Pelmar: build your own workbench. Open a project and let the assistant make pages, tables and "
    "scripts (the old name velmont works too)";

// What the parse chose: the action of the subcommand that ran.
using Action = std::shared_ptr<std::function<base::Status()>>;

// The options live in a shared struct because CLI11 writes into them through references during the
// parse, after this function has returned. The callback and the stored closure each hold a copy of
// the pointer, which keeps the struct alive; the other add functions depend on the same
// arrangement.
void addRun(CLI::App& root, const Action& action) {
  auto o = std::make_shared<cli::RunOptions>();
  CLI::App* sc = root.add_subcommand("run",
                                     "Run a local function of the project (local/*.ts), e.g. pelmar run geo.check "
                                     "--input '{\"channel_id\":\"...\"}'");
  // Not marked as required, so "pelmar run --undo <id>" parses with fn left as it was.
  sc->add_option("function", o->fn, "file.function");
  sc->add_option("--input", o->input, "Input passed to the function (JSON; @file reads it from a file)");
  sc->add_flag("--dev", o->dev,
               "Trial-run code changed on this computer but not pushed yet (inside a project from pelmar clone): by "
               "default it uses temporary copies of the tables and work folder, rolls back, and only reports what "
               "would change");
  // The parser does not tie --commit or --allow-external to --dev; cli::Run receives the flags
  // just as they were given.
  sc->add_flag("--commit", o->commit, "With --dev: really write the changes (can be undone with --undo)");
  sc->add_flag("--allow-external", o->allowExternal,
               "With --dev: also allow outside effects while rolling back (POST requests, ctx.mcp, browser, "
               "ctx.exec); these can't be undone");
  sc->add_option("--undo", o->undo, "Undo a --dev --commit trial run (give the run id it printed)");
  // A CLI11 callback returns nothing and runs inside root.parse. Calling cli::Run here would drop
  // its Status and put whatever it throws under the parse error handlers, so the callback only
  // stores the call for later.
  sc->callback([action, o] { *action = [o] { return cli::Run(*o); }; });
}

void addPush(CLI::App& root, const Action& action) {
  auto o = std::make_shared<cli::PushOptions>();
  CLI::App* sc = root.add_subcommand("push",
                                     "Commit the project's changes to the local git; with a code remote, also push "
                                     "the code to lumbra (channel sites are pushed with their own tools)");
  // Neither option is required; one that is not given keeps the default of PushOptions, and
  // cli::Push sees no difference between that and the same value typed out.
  sc->add_option("-m,--message", o->message, "What this change is for (say why), used as the git commit message");
  sc->add_option("--dir", o->dir, "Any folder inside the project (default: the current folder)");
  sc->callback([action, o] { *action = [o] { return cli::Push(*o); }; });
}

void addCheckout(CLI::App& root, const Action& action) {
  auto o = std::make_shared<cli::CloneOptions>();
  auto args = std::make_shared<std::vector<std::string>>();
  CLI::App* clone = root.add_subcommand("clone",
                                        "Bring a server project's code to this computer (git); pelmar commands run "
                                        "inside it go to that project");
  // One vector takes both positionals; expected(1, 2) with required() makes a missing project or a
  // third word a parse error.
  clone->add_option("project", *args, "project id or name, and the folder")->expected(1, 2)->required();
  clone->callback([action, o, args] {
    // Final callbacks run after the requirements are checked, so element 0 exists here. "clone
    // shop" gives project "shop" and an empty folder; "clone shop work" gives the folder "work".
    o->project = (*args)[0];
    o->folder = args->size() > 1 ? (*args)[1] : "";
    *action = [o] { return cli::Clone(*o); };
  });
  CLI::App* pull = root.add_subcommand(
      "pull", "Bring new code changes from the server into this computer (inside a project from pelmar clone)");
  pull->callback([action] { *action = [] { return cli::Pull(); }; });
}

void addUpload(CLI::App& root, const Action& action) {
  auto o = std::make_shared<cli::UploadOptions>();
  CLI::App* sc = root.add_subcommand("upload",
                                     "Upload local files into the current project and print their addresses (stored "
                                     "on this computer), e.g. pelmar upload cover.png");
  // A required vector takes one path or more, so "pelmar upload a.png b.png" fills two elements
  // and "pelmar upload" alone fails in the parser.
  sc->add_option("files", o->files, "files")->required();
  sc->add_flag("--json", o->json,
               "Print JSON: [{file, url, size, content_type, existed}]; with --local: [{file, ref, url, size, "
               "content_type}]");
  sc->add_flag("--local", o->local,
               "Keep it on this computer instead of uploading (large files like videos, up to 8GB); prints "
               "local:<name> to store in tables and pass to local functions; url is for page previews");
  sc->callback([action, o] { *action = [o] { return cli::Upload(*o); }; });
}

void addTemplate(CLI::App& root, const Action& action) {
  CLI::App* sc = root.add_subcommand("template",
                                     "Show the current project's template version and release notes; pelmar template "
                                     "upgrade upgrades to the latest");
  // Stays 0 when --to is not given, and UpgradeTemplate then gets that 0 for what the help calls
  // the latest version.
  auto to = std::make_shared<int>(0);
  CLI::App* up = sc->add_subcommand("upgrade",
                                    "Upgrade the current project to the latest template version (--to picks a "
                                    "version): a three-way merge that keeps the project's own changes and lists "
                                    "conflicting files");
  up->add_option("--to", *to, "Version to upgrade to (default: the latest)");
  // The parent decides for both forms, as upgrade has no callback of its own. CLI11 runs a
  // parent's callback after those of its subcommands, so an action stored by upgrade itself would
  // be overwritten here. Without require_subcommand, a bare "pelmar template" is valid and shows
  // the version.
  sc->callback([action, up, to] {
    if (up->parsed())
      *action = [to] { return cli::UpgradeTemplate(*to); };
    else
      *action = [] { return cli::ShowTemplate(); };
  });
}

void addLogs(CLI::App& root, const Action& action) {
  auto o = std::make_shared<cli::LogsOptions>();
  CLI::App* sc = root.add_subcommand("logs", "Show run logs of the current project's local functions");
  // Words and options that logs does not know are accepted instead of failing the parse. They stay
  // inside CLI11: cli::Logs gets only what is bound to o.
  sc->allow_extras();
  sc->add_option("--fn", o->fn, "Filter by function name, e.g. social.publish");
  sc->add_option("--id", o->id, "Print the full JSONL log of one run");
  sc->add_option("--limit", o->limit, "How many recent runs, at most 100");
  sc->callback([action, o] { *action = [o] { return cli::Logs(*o); }; });
}

void addLumbra(CLI::App& root, const Action& action) {
  CLI::App* lum = root.add_subcommand("lumbra", "lumbra connection (for the lumbra CLI)");
  // "pelmar lumbra" with nothing after it is a parse error, so the group needs no callback of its
  // own.
  lum->require_subcommand(1);
  auto host = std::make_shared<std::string>();
  CLI::App* token = lum->add_subcommand("token", "Print the access token of the lumbra cluster Pelmar is connected to");
  token->footer("Example:\n  pelmar lumbra token --host <cluster address>");
  // Left empty when not given; cli::LumbraToken gets the empty string for the default named in the
  // help.
  token->add_option("--host", *host,
                    "Cluster address, e.g. https://lumbra.example.com (default: Pelmar's current cluster)");
  token->callback([action, host] { *action = [host] { return cli::LumbraToken(*host); }; });
}

// Registers four top-level commands, and each of their names has to stand in this function's entry
// in kCommandGroups for groupRun to find them.
void addSignIn(CLI::App& root, const Action& action) {
  auto login = std::make_shared<cli::LoginOptions>();
  CLI::App* in = root.add_subcommand("login",
                                     "Sign in to a server deployment of Pelmar, so pelmar clone, run, upload, fs and "
                                     "folder can reach it from this computer");
  in->add_option("server", login->server, "server address")->required();
  // Token and name are both optional and do not exclude each other in the parser, and there is no
  // option for a password. What was given goes to cli::Login as it is.
  in->add_option("--token", login->token,
                 "Use an access token (create one in Settings → Account) instead of name and password");
  in->add_option("--name", login->name, "Account name");
  in->footer(
      "Examples:\n"
      "  pelmar login https://pelmar.example.com\n"
      "  pelmar login https://pelmar.example.com --token pelmar_pat_…   # a token created in Settings → Account");
  in->callback([action, login] { *action = [login] { return cli::Login(*login); }; });

  auto server = std::make_shared<std::string>();
  CLI::App* out =
      root.add_subcommand("logout", "Sign out of a server deployment (removes the token stored on this computer)");
  // Optional, unlike the address for login: "pelmar logout" passes an empty string on to
  // cli::Logout.
  out->add_option("server", *server, "server address");
  out->callback([action, server] { *action = [server] { return cli::Logout(*server); }; });

  CLI::App* who = root.add_subcommand("whoami", "Show which Pelmar you're connected to, and as whom");
  who->callback([action] { *action = [] { return cli::Whoami(); }; });
  CLI::App* list = root.add_subcommand("projects", "List the projects on the server");
  list->callback([action] { *action = [] { return cli::Projects(); }; });
}

// The work folder: single files, and whole folders kept in sync.
void addFs(CLI::App& root, const Action& action) {
  CLI::App* fs = root.add_subcommand(
      "fs",
      "The project's work folder (the same one as ctx.fs; on a server deployment it may live in object storage): ls, "
      "get, put for single files; pull, push, status to work on a whole folder on this computer");
  fs->require_subcommand(1);
  fs->footer(
      "The project's work folder: videos, images, copy and other outputs. On a server deployment it lives on the "
      "server.\n"
      "\n"
      "Single files:  pelmar fs ls [folder]  lists without downloading;  pelmar fs get <path>;  pelmar fs put <local "
      "file> <path>\n"
      "Whole folder:  pelmar fs pull <folder> [local dir]  brings it to this computer and remembers each file's "
      "version;\n"
      "               work there, then  pelmar fs push  inside it: only changed files go up, files changed on both "
      "sides are kept twice,\n"
      "               files listed in .pelmarignore (drafts/ and the like) stay on this computer.\n"
      "First push of a folder you made here:  pelmar fs push <local dir> <path in the work folder>");
  // One struct serves all subcommands of fs, since a single parse runs just one of them. The
  // meaning of a and b changes with the command: for get, a is the path in the work folder and b
  // the local one, while for put it is the other way round.
  struct opts {
    std::string a, b, ifMatch;
    std::vector<std::string> args;
    bool json = false, isNew = false;
    // The starting value is what link uses when --days is not given.
    double days = 7;
  };
  auto o = std::make_shared<opts>();
  // Captures action by reference, which is enough because this helper is used only within addFs.
  // The callback it registers outlives the function and therefore takes its own copy of the shared
  // pointer.
  auto on = [&action](CLI::App* sc, std::function<base::Status()> run) {
    sc->callback([action, run] { *action = run; });
  };

  CLI::App* ls = fs->add_subcommand("ls", "List all files under a folder");
  ls->add_option("folder", o->a, "folder");
  ls->add_flag("--json", o->json, "Print JSON (with the etag version)");
  on(ls, [o] { return cli::FsList(o->a, o->json); });
  CLI::App* cat = fs->add_subcommand("cat", "Print a file");
  cat->add_option("path", o->a, "path")->required();
  on(cat, [o] { return cli::FsCat(o->a); });
  CLI::App* get =
      fs->add_subcommand("get", "Download a file to this computer (default: the current folder, same name)");
  get->add_option("path", o->a, "path")->required();
  get->add_option("local", o->b, "local path");
  on(get, [o] { return cli::FsGet(o->a, o->b); });
  CLI::App* put = fs->add_subcommand(
      "put", "Upload a file from this computer into the work folder (a path ending in / means into that folder)");
  put->add_option("local", o->a, "local file")->required();
  put->add_option("path", o->b, "path")->required();
  put->add_option("--if-match", o->ifMatch,
                  "Only overwrite if the file is still this version (etag): fails instead of overwriting someone "
                  "else's change");
  put->add_flag("--new", o->isNew, "Only write if the file doesn't exist yet");
  // Here a is the local file and b the target, in the order they are typed: "fs put cover.png
  // images/" gives a = "cover.png" and b = "images/".
  on(put, [o] { return cli::FsPut(o->a, o->b, o->ifMatch, o->isNew); });
  CLI::App* pull = fs->add_subcommand("pull",
                                      "Bring a folder (or one file) to this computer; inside a pulled folder with no "
                                      "arguments: get the server's changes");
  // Zero arguments are allowed on purpose of the form used inside a pulled folder; cli::syncPull
  // gets the bare list and has its length to tell the forms apart.
  pull->add_option("args", o->args, "[path] [local dir]")->expected(0, 2);
  on(pull, [o] { return cli::syncPull(o->args); });
  CLI::App* push = fs->add_subcommand("push",
                                      "Inside a pulled folder: push what changed (pulls the server's changes first). "
                                      "With two arguments: upload a file, or push a local folder there for the first "
                                      "time");
  push->add_option("args", o->args, "[local file or folder] [path]")->expected(0, 2);
  // Binds the same ifMatch and isNew fields as put does. The parser accepts them with any number
  // of arguments, and cli::syncPush receives them together with the list.
  push->add_option("--if-match", o->ifMatch, "For a single file: only overwrite if it is still this version (etag)");
  push->add_flag("--new", o->isNew, "For a single file: only write if it doesn't exist yet");
  on(push, [o] { return cli::syncPush(o->args, o->ifMatch, o->isNew); });
  CLI::App* status =
      fs->add_subcommand("status", "Inside a pulled folder: show what differs from the server (changes nothing)");
  on(status, [] { return cli::syncStatus(); });
  CLI::App* mv = fs->add_subcommand("mv", "Rename or move (file or folder)");
  mv->add_option("path", o->a, "path")->required();
  mv->add_option("new", o->b, "new path")->required();
  on(mv, [o] { return cli::FsMove(o->a, o->b); });
  CLI::App* cp = fs->add_subcommand("cp", "Copy a file");
  cp->add_option("path", o->a, "path")->required();
  cp->add_option("new", o->b, "new path")->required();
  on(cp, [o] { return cli::FsCopy(o->a, o->b); });
  CLI::App* rm = fs->add_subcommand("rm", "Move to the trash (file or folder)");
  rm->add_option("path", o->a, "path")->required();
  on(rm, [o] { return cli::FsTrash(o->a); });
  CLI::App* mkdir = fs->add_subcommand("mkdir", "Create a folder");
  mkdir->add_option("path", o->a, "path")->required();
  on(mkdir, [o] { return cli::FsMkdir(o->a); });
  CLI::App* link =
      fs->add_subcommand("link", "Make a temporary address outsiders can open (needs object storage; at most 7 days)");
  link->add_option("path", o->a, "path")->required();
  // Any number parses, a fraction such as 0.5 included, because days is a double; the parser
  // itself does not check the limit in the help text.
  link->add_option("--days", o->days, "Days until it expires (at most 7)");
  on(link, [o] { return cli::FsLink(o->a, o->days); });
}

// The older names of fs pull / push / status, hidden from help.
void addFolder(CLI::App& root, const Action& action) {
  CLI::App* folder = root.add_subcommand("folder", "Old name for pelmar fs pull / push / status");
  // An empty group name is how CLI11 leaves a command out of the help listing; the command still
  // parses as usual.
  folder->group("");
  folder->require_subcommand(1);
  struct opts {
    std::string path, from, name;
    std::vector<std::string> args;
  };
  auto o = std::make_shared<opts>();
  CLI::App* nw = folder->add_subcommand("new");
  nw->add_option("path", o->path, "path in work folder")->required();
  nw->add_option("--from", o->from, "Push this local folder");
  // Accepted so that command lines carrying it still parse; the value is stored in o->name and not
  // passed to cli::FolderNew.
  nw->add_option("--name", o->name, "Ignored");
  nw->callback([action, o] { *action = [o] { return cli::FolderNew(o->path, o->from); }; });
  folder->add_subcommand("list")->callback([action] { *action = [] { return cli::FolderList(); }; });
  CLI::App* pull = folder->add_subcommand("pull");
  pull->add_option("args", o->args, "[id or path] [local folder]")->expected(0, 2);
  pull->callback([action, o] { *action = [o] { return cli::syncPull(o->args); }; });
  // Calls the same function as fs push, but with no arguments, no version and no new-file flag, so
  // only the form used inside a pulled folder can be reached from here.
  folder->add_subcommand("push")->callback([action] { *action = [] { return cli::syncPush({}, "", false); }; });
  folder->add_subcommand("status")->callback([action] { *action = [] { return cli::syncStatus(); }; });
}

// Where the data folder is, as the start-up will find it (without moving an
// older ~/.velmont, which only the start-up does).
std::string dataFolderShown() {
  // A folder set in the environment wins over the edition's name and is shown exactly as written,
  // without being joined to the home folder.
  if (std::string d = brand::Env("DIR"); !d.empty()) return d;
  const std::string& named = brand::CurrentEdition().DataDir;
  // With the home folder /home/u and an edition that names no folder this gives /home/u/.pelmar.
  // An absolute DataDir would replace the home folder altogether, as that is how operator/ of
  // std::filesystem::path joins.
  return (std::filesystem::path(platform::HomeDir()) / (named.empty() ? ".pelmar" : named)).string();
}

// The help's closing part: the environment settings a user may give and the
// data folder.
std::string helpFooter() {
  // The one argument fills whichever text i18n::T picks, so both languages must keep exactly one
  // %s. The defaults quoted in them are plain text and do not follow a changed setting; a change
  // has to be made in both.
  return base::Format(
      i18n::T(
          "环境变量（写成 VELMONT_ 开头也行）：\n"
          "  PELMAR_DIR                  数据目录：config.json、项目 backends/<项目 id>/、日志都在里面\n"
          "  PELMAR_PORT                 固定端口（默认 7799，被占用时往后找空闲的）\n"
          "  PELMAR_HOST                 监听地址（默认 127.0.0.1）\n"
          "  PELMAR_SYSTEM_LANGUAGE      zh 或 en：config.json 没设 language 时用的语言（默认看 LANG）\n"
          "  PELMAR_FETCH_ALLOW_PRIVATE  设成 1 时，函数、页面和模型服务可以访问本机和局域网地址\n"
          "  PELMAR_VERSION_MAX_MB       从 git 仓库取的模板或插件的一个版本最大多少 MiB（默认 200）\n"
          "  PELMAR_VERSION_MAX_FILES    一个版本最多多少个文件（默认 20000）\n"
          "  PELMAR_ESBUILD              用这个 esbuild 程序（默认 tools/install-deps.sh 装的那个）\n"
          "  PELMAR_TEMPLATES_REPO       模板目录的 git 仓库（默认 https://github.com/pelmar-app/templates.git）\n"
          "  PELMAR_PLUGINS_REPO         插件目录的 git 仓库（默认 https://github.com/pelmar-app/plugins.git）\n"
          "  PELMAR_INBOX_MAX_EVENTS     一个收件箱最多存多少个事件（默认 50000，0 是不限），再来的回 507\n"
          "  PELMAR_INBOX_MAX_MB         一个收件箱的事件最多占多少 MiB（默认 1024，0 是不限）\n"
          "  PELMAR_INBOX_DISK_RESERVE_MB  磁盘至少留出多少 MiB 空间，不够时收件箱不再收（默认 512）\n"
          "\n"
          "数据目录：%s\n"
          "接口请求要带请求头 X-Pelmar: 1；项目用请求头 X-Pelmar-Project: <项目 id> 或地址 <项目 id>.localhost "
          "指定。\n",
          "Settings (environment variables; the VELMONT_ prefix works too):\n"
          "  PELMAR_DIR                  the data folder: config.json, projects under backends/<project id>/, logs\n"
          "  PELMAR_PORT                 a fixed port (default 7799, or the next free one when it is taken)\n"
          "  PELMAR_HOST                 the address to listen on (default 127.0.0.1)\n"
          "  PELMAR_SYSTEM_LANGUAGE      zh or en: the language when config.json sets none (default: from LANG)\n"
          "  PELMAR_FETCH_ALLOW_PRIVATE  1 lets functions, pages and model providers reach addresses on this\n"
          "                              computer and the local network\n"
          "  PELMAR_VERSION_MAX_MB       the largest template or plugin version taken from a git repository, in\n"
          "                              MiB (default 200)\n"
          "  PELMAR_VERSION_MAX_FILES    the most files such a version may hold (default 20000)\n"
          "  PELMAR_ESBUILD              the esbuild program to use (default: the one tools/install-deps.sh installs)\n"
          "  PELMAR_TEMPLATES_REPO       the git repository of the template catalog\n"
          "                              (default https://github.com/pelmar-app/templates.git)\n"
          "  PELMAR_PLUGINS_REPO         the git repository of the plugin catalog\n"
          "                              (default https://github.com/pelmar-app/plugins.git)\n"
          "  PELMAR_INBOX_MAX_EVENTS     the most events one inbox keeps (default 50000, 0: no limit); more get 507\n"
          "  PELMAR_INBOX_MAX_MB         the most MiB one inbox's events take (default 1024, 0: no limit)\n"
          "  PELMAR_INBOX_DISK_RESERVE_MB  the MiB of disk kept free: below it inboxes take no events (default 512)\n"
          "\n"
          "Data folder: %s\n"
          "API requests carry the header X-Pelmar: 1; a request names its project with the header\n"
          "X-Pelmar-Project: <project id> or the address <project id>.localhost.\n"),
      dataFolderShown());
}

// The command groups in the order help lists them, with the names each adds
// (unused places empty).
struct commandGroup {
  // Holds at most four names, which the sign-in group uses up; a fifth needs a larger array. The
  // list must match the commands that add registers, since groupRun knows commands only from here.
  std::array<std::string_view, 4> names;
  // Null marks the mcp group, whose registering function returns its action instead of storing it
  // and so has a different signature.
  void (*add)(CLI::App& root, const Action& action);
};
constexpr std::string_view kMCPCommand = "mcp";
// groupRun returns pointers into this array and RunCommandTree compares them with the addresses of
// its elements, so there must be just this one table.
constexpr commandGroup kCommandGroups[] = {
    {{"run"}, addRun},
    {{"upload"}, addUpload},
    {{"template"}, addTemplate},
    {{"push"}, addPush},
    {{"logs"}, addLogs},
    {{kMCPCommand}, nullptr},
    {{"lumbra"}, addLumbra},
    {{"login", "logout", "whoami", "projects"}, addSignIn},
    {{"clone", "pull"}, addCheckout},
    {{"fs"}, addFs},
    {{"folder"}, addFolder},
};

// The check for an empty word matters because short groups are padded: {"run"} leaves three empty
// places, and an empty argument would match them.
bool isCommandName(std::string_view word) {
  for (const commandGroup& g : kCommandGroups)
    if (!word.empty() && std::find(g.names.begin(), g.names.end(), word) != g.names.end()) return true;
  return false;
}

// The group of the subcommand the arguments run: the first word that is
// neither a root option nor the value of -w. None when any argument asks for
// help (help lists the whole tree), when no word names a command, or when
// another word is a command name too (the parser may go on into a sibling).
const commandGroup* groupRun(const std::vector<std::string>& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == "-h" || args[i] == "--help" || args[i] == "--help-all") return nullptr;
  // Index 0 is the program name and can't be a command, so 0 serves as "none found".
  size_t named = 0;
  for (size_t i = 1; i < args.size() && named == 0; ++i) {
    const std::string& a = args[i];
    if (a == "--") return nullptr;
    // Skips the option's value: in "pelmar -w dist run" the word dist is passed over and run is
    // found. "--web=dist" is a single argument and needs no skip. A new root option that takes a
    // separate value has to be added here, or its value is taken for the command word.
    if (a == "-w" || a == "--web")
      ++i;
    else if (!a.empty() && a[0] != '-')
      named = i;
  }
  if (named == 0) return nullptr;
  // Errs towards the whole tree. "pelmar push -m run" ends up there although run is only a
  // message, and so does "pelmar fs push", as push is a top-level name too; "pelmar fs ls" builds
  // fs alone. The whole tree parses these correctly and only costs more at start.
  for (size_t i = named + 1; i < args.size(); ++i)
    if (isCommandName(args[i])) return nullptr;
  for (const commandGroup& g : kCommandGroups)
    if (std::find(g.names.begin(), g.names.end(), args[named]) != g.names.end()) return &g;
  return nullptr;
}

}  // namespace

// Returns the Status of the action or of the server, Invalid for a command line that doesn't
// parse, and Ok after printing help or the version. The first element of args is the program name.
base::Status RunCommandTree(const std::vector<std::string>& args, bool wholeTree) {
  CLI::App root(kRootDescription, "pelmar");
  std::string web;
  bool noOpen = false;
  bool appFlag = false;
  root.add_option("-w,--web", web,
                  "For development: serve the frontend from this folder instead of the embedded build");
  root.add_flag("--no-open", noOpen, "Don't open the browser after starting");
  root.add_flag("--app", appFlag)->group("");  // hidden: the desktop shell's switch
  root.set_version_flag("-v,--version", "pelmar version " + version::Version());

  // A run of one known subcommand builds only that command's group: nothing
  // else of the tree can show in its parse or its errors, and the rest of the
  // tree (its texts, the help footer) is then never touched at start. Help,
  // unknown words and serving build the whole tree.
  const commandGroup* only = wholeTree ? nullptr : groupRun(args);
  if (only == nullptr) root.footer(helpFooter());

  // Registered in this order.
  Action action = std::make_shared<std::function<base::Status()>>();
  // Stays empty when the mcp group is not built, which the check after the parse relies on.
  std::function<base::Status()> mcp;
  for (const commandGroup& g : kCommandGroups) {
    // Compares addresses, so g must be a reference into the table; a copy would never equal the
    // group that was picked.
    if (only != nullptr && only != &g) continue;
    if (g.add != nullptr)
      g.add(root, action);
    else
      mcp = addMCPCommand(root, "Manage the MCP servers Pelmar connects to (list / add / remove)");
  }

  std::vector<const char*> argv;
  // The pointers refer to the strings in args, which must stay unchanged until the parse is done.
  for (const std::string& a : args) argv.push_back(a.c_str());
  // The parser expects a program name in the first place, so an empty args still gets one and goes
  // on to serve.
  if (argv.empty()) argv.push_back("pelmar");
  try {
    // Fills the bound options, checks what is required and runs the callbacks. Help and version
    // requests leave it as exceptions derived from ParseError, so the general handler has to come
    // last or it would report them as errors.
    root.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    // CLI11 passes the request on to the subcommand that was parsed, so "pelmar fs push --help"
    // prints the help of push and not that of the root.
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

  // Testing mcp first is needed: got_subcommand throws for a name that was never registered, as
  // when only another group was built.
  if (mcp && root.got_subcommand(std::string(kMCPCommand))) return mcp();
  if (*action) return (*action)();
  // Reached when no callback stored an action, as with "pelmar" or "pelmar -w dist"; an unknown
  // word has already failed in the parser. The browser opens only if neither --no-open nor --app
  // was given.
  return serve(web, !noOpen && !appFlag, appFlag);
}

int Main(const std::vector<std::string>& args) {
  version::FromBuildInfo();
  // Until the configuration is read (the service's start-up), texts follow
  // the computer's language, as the configured default does.
  i18n::SetLocale([] { return config::SystemLocale(); });
  // Chrome starts a native messaging host with the address of the calling extension as its first
  // argument. This has to be tested before the command tree, whose parser would reject the address
  // as an unknown word.
  if (args.size() > 1 && base::HasPrefix(args[1], "chrome-extension://")) {
    auto st = runBrowserHost(args[1]);
    if (!st.ok()) {
      // Failures go to stream 2, since native messaging uses standard output for the messages
      // themselves.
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
