// The project MCP server for outside agents: the choice between it and the
// assistant's tool server on /_velmont/mcp, and what one session offers (the
// table tools, the function and task tools, the tasks as prompts, the notes,
// instructions and skills as resources).
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "agenttool/tool.h"
#include "auth/user.h"
#include "base/file.h"
#include "base/format.h"
#include "base/inside.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "i18n/unavailable.h"
#include "localfn/localfn.h"
#include "mcpserver/mcpserver.h"
#include "mcpserver/tool.h"
#include "plugin/plugin.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/mcp/internal.h"
#include "server/mcp/mcp.h"
#include "server/project/functions.h"
#include "tasks/tasks.h"
#include "version/version.h"

namespace pelmar::server::mcp {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kResourcePrefix = "pelmar://project/";

std::string instructions() {
  return i18n::T(
      "Pelmar 项目的工具：读业务表（db_query / db_aggregate）、执行项目的本机函数（list_functions / run_function）。"
      "要做的业务（写文章、出选题、写周报…）是项目里的任务：先 get_task 取它的步骤和用户的写法再照着做，取数、存表都用 "
      "run_function，内容由你来写。项目是什么、有哪些页面和流程，读 resources 里的项目说明和 skill。",
      "Tools for a Pelmar project: read data tables (db_query / db_aggregate) and run the project's local functions "
      "(list_functions / run_function). Business jobs (write an article, suggest topics, weekly report…) are the "
      "project's tasks: get_task first for its steps and the user's writing guide, then follow them, fetching and "
      "saving through run_function while you write the content. Read the project notes and skills in resources for "
      "what the project is.");
}

// What a session without a project says of it, with why that project did not
// open (empty: the request named none).
std::string noProjectText(const std::string& why) {
  const std::string reason = why.empty() ? i18n::T("请求没有指定项目", "the request names no project") : why;
  return i18n::Tf(
      "这个会话没有打开的项目，所以没有工具、提示和资源：%s。用请求头 X-Pelmar-Project: <项目 id> 指定项目"
      "（pelmar mcp stdio --project <项目 id>），或者在 config.json 里设 \"backend\"。",
      "This session has no open project, so it offers no tools, prompts or resources: %s. Name the project with "
      "the header X-Pelmar-Project: <project id> (pelmar mcp stdio --project <project id>), or set \"backend\" in "
      "config.json.",
      reason);
}

constexpr const char* kListFunctionsSchema =
    R"({"type":"object","properties":{"file":{"type":"string","description":"只看这个文件的（比如 content 或 local/content.ts），不传是全部"}},"additionalProperties":false})";
constexpr const char* kRunFunctionSchema =
    R"({"type":"object","properties":{"name":{"type":"string","description":"<文件>.<函数>，比如 content.context"},"input":{"description":"函数的参数，一般是对象；没有参数不传"}},"required":["name"],"additionalProperties":false})";
constexpr const char* kGetTaskSchema =
    R"({"type":"object","properties":{"name":{"type":"string","description":"任务名，比如 write-article、social__write-x；不传就是列出全部"},"input":{"type":"string","description":"这次的参数或要求（JSON 或一句话），会写进说明里"}},"additionalProperties":false})";

constexpr const char* kListFunctionsDescription =
    "列出项目的本机函数（local/*.ts，插件的带 <插件>/ 前缀），按文件分组，带文件开头的说明（每个函数做什么、参数）。"
    "调 run_function 之前先看这里；任务里写的 `pelmar run <函数> --input '<JSON>'` 就是 run_function。";
constexpr const char* kRunFunctionDescription =
    "执行项目的一个本机函数，和页面上点按钮、命令行 pelmar run 是同一条路：用项目的业务表、密钥、登录态，返回函数的结果"
    "（JSON）。name 是 <文件>.<函数>（比如 content.save、social/x.publish），input 是函数的参数对象。会真的写表、调外部"
    "接口、发布，照任务和用户的意思调。";
constexpr const char* kGetTaskDescription =
    "项目里的任务（写文章、出选题、写周报、写各平台的帖子…）：项目规定的做法和用户自己的写法都在里面。用户要做的事对得"
    "上"
    "某个任务时，先用它取完整说明再照着做。不传 name 列出全部任务（name、标题、说明），传 name "
    "返回那个任务的完整说明。";

// A text argument, or empty when absent or of another type.
std::string textArg(const bj::object& args, std::string_view key) {
  const bj::value* v = args.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

agenttool::Content textItem(std::string text) {
  agenttool::Content c;
  c.Text = std::move(text);
  return c;
}

std::string promptName(const std::string& taskID) { return replaceAll(taskID, "/", "__"); }

base::Result<agenttool::Result> projectGone() {
  return i18n::KindErrorf(base::Kind::kNotConnected, "项目已经关闭", "The project is closed");
}

// Reads a project file by its path relative to the project folder, links
// followed only inside it.
base::Result<std::string> readProjectFile(const std::string& dir, const std::string& rel) {
  PELMAR_ASSIGN(std::string real, base::ResolveInside(fs::path(dir), fs::path(dir) / fs::path(rel)));
  return base::ReadFile(real);
}

bool projectFileExists(const std::string& dir, const std::string& rel) {
  auto real = base::ResolveInside(fs::path(dir), fs::path(dir) / fs::path(rel));
  std::error_code ec;
  return real.ok() && fs::is_regular_file(*real, ec);
}

// The folder names under dir, in name order.
std::vector<std::string> folders(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_directory(ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// list_functions: the function list of the project folder, grouped by file,
// each file read once.
base::Result<bj::object> listFunctionsDoc(const Server& s, const std::string& file) {
  const std::string dir = projectWS(s).Dir;
  const auto& functions = functionsOf(s);
  if (!functions) return i18n::Unavailable();
  PELMAR_ASSIGN(std::vector<localfn::Fn> list, functions->List(dir));
  struct group {
    std::string file;
    fnDoc docs;
    bj::array functions;
  };
  std::vector<group> groups;
  for (const localfn::Fn& fn : list) {
    const size_t dot = fn.Name.rfind('.');
    const std::string filePart = dot == std::string::npos ? fn.Name : fn.Name.substr(0, dot);
    if (!file.empty() && file != filePart && file != fn.File) continue;
    auto g = std::find_if(groups.begin(), groups.end(), [&](const group& x) { return x.file == fn.File; });
    if (g == groups.end()) {
      group made{fn.File, {}, {}};
      if (auto real = base::ResolveInside(fs::path(dir), fs::path(dir) / fs::path(fn.File)); real.ok())
        made.docs = fnDocs(*real);
      groups.push_back(std::move(made));
      g = groups.end() - 1;
    }
    bj::object entry{{"name", fn.Name}};
    const std::string exportName = dot == std::string::npos ? fn.Name : fn.Name.substr(dot + 1);
    if (auto d = g->docs.exports.find(exportName); d != g->docs.exports.end()) entry["doc"] = d->second;
    g->functions.push_back(std::move(entry));
  }
  bj::array files;
  for (group& g : groups) {
    bj::object o{{"file", g.file}};
    if (!g.docs.file.empty()) o["doc"] = g.docs.file;
    o["functions"] = std::move(g.functions);
    files.push_back(std::move(o));
  }
  return bj::object{{"files", std::move(files)}};
}

// run_function: one run with the session's user, no opener and an hour's limit.
base::Result<localfn::Value> outsideRunFn(const Server& s, const base::Context& ctx,
                                          const std::optional<auth::User>& user, const bj::object& args) {
  const std::string name = textArg(args, "name");
  if (name.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "要给出 name（比如 content.context）",
                            "name is required (e.g. content.context)");
  PELMAR_TRY(readonlyRun(s, user ? &*user : nullptr, name));
  base::Context run = base::Context::WithTimeout(ctx, std::chrono::seconds(3600));
  localfn::Host host = localHost(s);
  host.Open = nullptr;  // an outside agent's run opens nothing on the user's desktop
  if (user) host.User = localfn::Record{{"id", user->id}, {"name", user->name}, {"role", user->role}};
  const bj::value* input = args.if_contains("input");
  const auto started = std::chrono::steady_clock::now();
  auto result = runFn(
      s, run, name, input ? *input : bj::value(), [](const localfn::Event&) {}, host);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!result.ok()) {
    base::Logf("本机函数 %s 失败（对外 MCP，%dms）：%v", name, ms, result.error().Message());
  } else {
    base::Logf("本机函数 %s 完成（对外 MCP，%dms）", name, ms);
  }
  return result;
}

// get_task: the list without a name, else one task's text.
base::Result<agenttool::Result> taskTool(const Server& s, const bj::object& args) {
  const std::string dir = projectWS(s).Dir;
  const std::string name = textArg(args, "name");
  agenttool::Result out;
  if (name.empty()) {
    bj::array list;
    for (const tasks::Task& t : tasks::List(dir))
      list.push_back(bj::object{{"name", promptName(t.ID)}, {"title", t.Name}, {"description", t.Description}});
    out.Content.push_back(textItem(base::json::Write(bj::object{{"tasks", std::move(list)}})));
    return out;
  }
  PELMAR_ASSIGN(tasks::Task t, tasks::Load(dir, replaceAll(name, "__", "/")));
  out.Content.push_back(textItem(taskForOutsideAgent(t, textArg(args, "input"))));
  return out;
}

// What one session of an outside agent is offered, fixed when it opens.
class outsideTools : public mcpserver::ToolSet {
 public:
  struct resource {
    std::string rel;  // path relative to the project folder
    std::string name, description;
  };
  outsideTools(std::string dir, mcpserver::ToolList tools, bj::array prompts,
               std::map<std::string, std::string> promptTasks, std::vector<resource> resources,
               std::string instructions, std::string noProject = "")
      : ToolSet(std::move(tools)),
        dir_(std::move(dir)),
        prompts_(std::move(prompts)),
        promptTasks_(std::move(promptTasks)),
        resources_(std::move(resources)),
        instructions_(std::move(instructions)),
        noProject_(std::move(noProject)) {}

  std::string Instructions() override { return instructions_; }
  // A session without a project answers every tool call with the reason.
  base::Result<bj::object> Call(const base::Context& ctx, const std::string& name, const bj::value& args) override {
    if (noProject_.empty()) return ToolSet::Call(ctx, name, args);
    return base::NotExist(i18n::Tf("这里没有工具 %q：%s", "There's no tool %q here: %s", name, noProject_));
  }
  bj::array Prompts() override { return prompts_; }
  bj::array Resources() override {
    bj::array out;
    for (const resource& r : resources_)
      out.push_back(bj::object{{"uri", std::string(kResourcePrefix) + r.rel},
                               {"name", r.name},
                               {"description", r.description},
                               {"mimeType", "text/markdown"}});
    return out;
  }
  base::Result<bj::object> GetPrompt(const base::Context&, const std::string& name, const bj::object& args) override {
    auto it = promptTasks_.find(name);
    if (it == promptTasks_.end()) return base::NotExist(base::Format("unknown prompt %q", name));
    PELMAR_ASSIGN(tasks::Task t, tasks::Load(dir_, it->second));
    bj::object content{{"type", "text"}, {"text", taskForOutsideAgent(t, textArg(args, "input"))}};
    return bj::object{{"description", t.Description},
                      {"messages", bj::array{bj::object{{"role", "user"}, {"content", std::move(content)}}}}};
  }
  base::Result<bj::object> ReadResource(const base::Context&, const std::string& uri) override {
    for (const resource& r : resources_) {
      if (std::string(kResourcePrefix) + r.rel != uri) continue;
      auto text = readProjectFile(dir_, r.rel);
      if (!text.ok()) return base::NotExist(uri);
      return bj::object{
          {"contents", bj::array{bj::object{{"uri", uri}, {"mimeType", "text/markdown"}, {"text", *text}}}}};
    }
    return base::NotExist(uri);
  }

 private:
  const std::string dir_;
  const bj::array prompts_;
  const std::map<std::string, std::string> promptTasks_;  // prompt name → task id
  const std::vector<resource> resources_;
  const std::string instructions_;
  const std::string noProject_;  // why the session has no project; empty when it has one
};

// The session's function and task tools; they hold the view weakly.
mcpserver::ToolList projectServerTools(const Server& s, const std::optional<auth::User>& user) {
  const WeakServer view(s);
  mcpserver::ToolList out;
  if (const auto* reg = handlersOf(s)) {
    if (auto it = reg->tools.find(kDbTools); it != reg->tools.end()) {
      for (const auto& t : it->second(s))
        if (t && (t->Name == "db_query" || t->Name == "db_aggregate")) out.push_back(t);
    }
  }
  auto list = std::make_shared<agenttool::Tool>();
  list->Name = "list_functions";
  list->Description = kListFunctionsDescription;
  list->Schema = agenttool::MustSchema(kListFunctionsSchema);
  list->Run = [view](const base::Context&, const agenttool::Call& call) -> base::Result<agenttool::Result> {
    std::optional<Server> v = view.Lock();
    if (!v) return projectGone();
    PELMAR_ASSIGN(bj::object files, listFunctionsDoc(*v, textArg(call.Args, "file")));
    agenttool::Result r;
    r.Content.push_back(textItem(base::json::Write(files)));
    return r;
  };
  auto run = std::make_shared<agenttool::Tool>();
  run->Name = "run_function";
  run->Description = kRunFunctionDescription;
  run->Schema = agenttool::MustSchema(kRunFunctionSchema);
  run->Run = [view, user](const base::Context& ctx, const agenttool::Call& call) -> base::Result<agenttool::Result> {
    std::optional<Server> v = view.Lock();
    if (!v) return projectGone();
    PELMAR_ASSIGN(localfn::Value value, outsideRunFn(*v, ctx, user, call.Args));
    agenttool::Result r;
    r.Content = agenttool::JSONResult(value);
    return r;
  };
  auto task = std::make_shared<agenttool::Tool>();
  task->Name = "get_task";
  task->Description = kGetTaskDescription;
  task->Schema = agenttool::MustSchema(kGetTaskSchema);
  task->Run = [view](const base::Context&, const agenttool::Call& call) -> base::Result<agenttool::Result> {
    std::optional<Server> v = view.Lock();
    if (!v) return projectGone();
    return taskTool(*v, call.Args);
  };
  out.push_back(list);
  out.push_back(run);
  out.push_back(task);
  return out;
}

// outsideMCPServer: a new session's offer, from the project at this moment.
std::shared_ptr<mcpserver::Tools> outsideMCPServer(const Server& s, const http::Request& r) {
  const std::string dir = projectWS(s).Dir;
  if (!projectReady(s) || dir.empty()) {
    const std::string why = noProjectText(NotOpenedReason(s, r));
    return std::make_shared<outsideTools>(dir, mcpserver::ToolList{}, bj::array{}, std::map<std::string, std::string>{},
                                          std::vector<outsideTools::resource>{}, instructions() + "\n\n" + why, why);
  }
  std::optional<auth::User> user;
  if (const auth::User* u = auth::UserOf(r)) user = *u;

  bj::array prompts;
  std::map<std::string, std::string> promptTasks;
  const std::string inputDescription =
      i18n::T("这次的参数或要求（任务开头写了有哪些参数；JSON 或一句话都行），没有就不填",
              "Input for this run (the task lists its parameters; JSON or plain words), optional");
  for (const tasks::Task& t : tasks::List(dir)) {
    const std::string name = promptName(t.ID);
    promptTasks[name] = t.ID;
    prompts.push_back(
        bj::object{{"name", name},
                   {"title", t.Name},
                   {"description", t.Description},
                   {"arguments",
                    bj::array{bj::object{{"name", "input"}, {"description", inputDescription}, {"required", false}}}}});
  }

  std::vector<outsideTools::resource> resources;
  for (const char* notes : {"PELMAR.md", "VELMONT.md"}) {
    if (!projectFileExists(dir, notes)) continue;
    resources.push_back(
        {notes, i18n::T("项目说明", "Project notes"),
         i18n::T("这个项目是什么、有哪些页面、模块和 skill", "What this project is: pages, modules and skills")});
    break;
  }
  if (projectFileExists(dir, "INSTRUCTIONS.md"))
    resources.push_back(
        {"INSTRUCTIONS.md", i18n::T("用户的要求", "User's instructions"),
         i18n::T("用户要求在这个项目里一直怎么做，优先于项目说明",
                 "How the user always wants things done in this project; overrides the project notes")});
  auto addSkills = [&](const std::string& base, const std::string& label) {
    for (const std::string& n : folders(fs::path(dir) / base)) {
      const std::string rel = base + "/" + n + "/SKILL.md";
      if (!projectFileExists(dir, rel)) continue;
      std::string description;
      if (auto real = base::ResolveInside(fs::path(dir), fs::path(dir) / rel); real.ok())
        description = skillDescription(*real);
      resources.push_back({rel, "skill: " + label + n, description});
    }
  };
  addSkills("skills", "");
  for (const std::string& p : plugin::IDs(dir)) addSkills("plugins/" + p + "/skills", p + "/");

  return std::make_shared<outsideTools>(dir, projectServerTools(s, user), std::move(prompts), std::move(promptTasks),
                                        std::move(resources), instructions());
}

// The personal access token of a request, or empty.
std::string bearerToken(const http::Request& r) {
  auto pat = [](std::string v) {
    v = std::string(base::TrimSpace(v));
    return base::HasPrefix(v, "pelmar_pat_") && v.size() > 10 ? v : std::string();
  };
  if (std::string t = pat(http::BearerToken(r)); !t.empty()) return t;
  return pat(r.header.Get("X-Pelmar-Token"));
}

// The project record's project server: one per record, made on first use.
struct outsideServerSlot {
  std::mutex mu;
  std::shared_ptr<mcpserver::Server> srv;  // guarded by mu
};

std::shared_ptr<mcpserver::Server> projectServer(const Server& s) {
  auto& slot = projectState(s).Get<outsideServerSlot>();
  std::lock_guard<std::mutex> lock(slot.mu);
  if (slot.srv) return slot.srv;
  mcpserver::Options o;
  o.name = "pelmar";
  o.version = version::Version();
  const WeakServer view(s);
  o.newSession = [view](const http::Request& r) -> std::shared_ptr<mcpserver::Tools> {
    std::optional<Server> v = view.Lock();
    if (!v) return nullptr;
    return outsideMCPServer(*v, r);
  };
  // A session stays with the token that opened it.
  o.owner = [](const http::Request& r) { return bearerToken(r); };
  slot.srv = std::make_shared<mcpserver::Server>(std::move(o));
  return slot.srv;
}

}  // namespace

bool projectServerAdmits(const Server& s, const http::Request& r, bool* refuse) {
  *refuse = false;
  if (!bearerToken(r).empty()) {
    if (auth::UserOf(r)) return true;
    *refuse = true;
    return false;
  }
  return !r.header.Has("Authorization") && !configOf(s)->Server && !auth::RemoteOf(r) && hasCSRFHeader(r) &&
         originOK(r) && hostProject(r.host).empty();
}

void registerOutsideServer(Registry& reg) {
  reg.paths[kMcpHandler] = [](const Server& s) -> http::Handler {
    const WeakServer view(s);
    return [view](http::ResponseWriter& w, http::Request& r) {
      std::optional<Server> v = view.Lock();
      if (!v) return failGone(w);
      bool refuse = false;
      if (projectServerAdmits(*v, r, &refuse)) return projectServer(*v)->Serve(w, r);
      if (refuse) return http::Error(w, "unauthorized", 401);
      http::Handler tools = projectAgent(*v) ? projectAgent(*v)->MCPHandler() : nullptr;
      if (!tools) return http::Error(w, "unauthorized", 401);
      tools(w, r);
    };
  };
}

}  // namespace pelmar::server::mcp
