// pelmar mcp: list, add and remove the MCP servers of the service on this
// computer through its settings routes, and the stdio bridge that offers a
// project's MCP server to an agent that speaks MCP over standard input and
// output only.
#include "cmd/pelmar/mcp.h"

#include <unistd.h>

#include <CLI/CLI.hpp>

#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>

#include "app/app.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/json_write.h"
#include "base/reader.h"
#include "cli/target.h"
#include "hoxel/mcp/pool.h"
#include "hoxel/mcp/transport.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "mcpserver/mcpserver.h"
#include "version/version.h"

namespace pelmar::cmd {

namespace bj = boost::json;

namespace {

// --- The settings as the commands read them ----------------------------------------

struct mcpTool {
  std::string name;
  bool enabled = false;
};
// One server as the settings route reports it. printMCP has hints for four status values
// (connected, connecting, needs_auth and failed); any other status gets the plain line alone.
// managed marks an entry that mcpAdd and mcpRemove refuse to touch.
struct mcpServer {
  std::string name, transport, status, error, auth_url;
  bool managed = false;
  std::vector<mcpTool> tools;
};
// Two views of the same settings: config is the text that mcpAdd and mcpRemove edit and send back,
// while servers is the reported status, used for printing, waiting and spotting managed entries.
// file is read only for the folder it lies in.
struct mcpState {
  std::string config, file;
  std::vector<mcpServer> servers;
};
// The unnamed pointer is never read; its type alone picks the overload. The strings are the names
// in the service's answer, so they have to stay as they are even if a C++ field is renamed.
constexpr auto JSONMembers(const mcpTool*) {
  using namespace base::json;
  return Members(Member("name", &mcpTool::name), Member("enabled", &mcpTool::enabled));
}
constexpr auto JSONMembers(const mcpServer*) {
  using namespace base::json;
  return Members(Member("name", &mcpServer::name), Member("transport", &mcpServer::transport),
                 Member("status", &mcpServer::status), Member("error", &mcpServer::error),
                 Member("auth_url", &mcpServer::auth_url), Member("managed", &mcpServer::managed),
                 Member("tools", &mcpServer::tools));
}
constexpr auto JSONMembers(const mcpState*) {
  using namespace base::json;
  return Members(Member("config", &mcpState::config), Member("file", &mcpState::file),
                 Member("servers", &mcpState::servers));
}

// The bridge's set-up gets this long to reach its service.
constexpr auto kBridgeSetupLimit = std::chrono::seconds(30);

// One request to the settings route of the local service: the answer's body.
base::Result<std::string> mcpRequest(const std::string& method, const std::optional<bj::value>& body) {
  // The path is joined by plain concatenation, so the address from LocalAPI has to end in a slash.
  PELMAR_ASSIGN(std::string api, cli::LocalAPI());
  PELMAR_ASSIGN(httpc::Opened answer, cli::VelmontReq(method, api + "settings/mcp", body));
  return cli::ReadBody(answer);
}

// Shared by the GET and the PUT, since both answer with the whole state. Text that isn't JSON and
// JSON that doesn't bind to mcpState both come back as errors, never as a half-filled state.
base::Result<mcpState> decodeState(const std::string& body) {
  auto v = base::json::Parse(body);
  if (!v.ok()) return v.error();
  mcpState st;
  PELMAR_TRY(base::json::Bind(*v, st));
  return st;
}

base::Result<mcpState> mcpGet() {
  PELMAR_ASSIGN(std::string body, mcpRequest("GET", std::nullopt));
  return decodeState(body);
}

// The top level of the configuration and its mcpServers member.
struct parsedConfig {
  // Holds every top-level member as it was read, mcpServers included. Edits go to the separate
  // copy in servers, and mcpSave puts that copy back over the old member.
  bj::object top;
  bj::object servers;
};

base::Result<parsedConfig> mcpParse(const std::string& text) {
  parsedConfig out;
  // A blank configuration counts as one without servers, so the first add works on it instead of
  // failing as invalid JSON.
  if (base::TrimSpace(text).empty()) return out;
  auto v = base::json::Parse(text);
  // Two failures share this message: text that doesn't parse carries the parser's error, while
  // valid JSON of another shape, such as [], carries "not an object".
  if (!v.ok() || !v->is_object())
    return i18n::Errorf("mcp.json 不是合法 JSON：%w", "mcp.json isn't valid JSON: %w",
                        v.ok() ? base::Invalid("not an object") : v.error());
  out.top = v->as_object();
  // A missing mcpServers leaves servers empty and is no error. One that is present but not an
  // object, null included, is refused, because saving would otherwise overwrite it.
  if (const bj::value* s = out.top.if_contains("mcpServers")) {
    if (!s->is_object())
      return i18n::Errorf("mcp.json 的 mcpServers 不对：%w", "mcp.json's mcpServers is invalid: %w",
                          base::Invalid("not an object"));
    out.servers = s->as_object();
  }
  return out;
}

// Sends the whole configuration, not a difference, so top must still hold the members other than
// mcpServers that mcpParse read; one dropped on the way would be missing from what is saved.
// Returns the state from the PUT's answer.
base::Result<mcpState> mcpSave(bj::object top, const bj::object& servers) {
  top["mcpServers"] = servers;
  base::json::WriteOptions o;
  o.sort_keys = true;
  o.indent = 2;
  // The configuration travels as a string inside the request's JSON, not as a nested object:
  // {"config": "{ ... }"}. That mirrors mcpState::config, which arrives as text too.
  PELMAR_ASSIGN(std::string body, mcpRequest("PUT", bj::value(bj::object{{"config", base::json::Write(top, o)}})));
  return decodeState(body);
}

base::Error builtInRefused(const std::string& name) {
  return i18n::KindErrorf(
      base::Kind::kRefused,
      "%s 是 Pelmar 内置的 MCP，跟着 设置 → 连接 里的 lumbra 走，不能换掉或删掉；不想用可以在 设置 → MCP 里停用",
      "%s is a built-in Pelmar MCP that follows lumbra in Settings → Connections; it can't be "
      "replaced or removed. Turn it off in Settings → MCP if you don't want it",
      name);
}

// Looks in the reported servers, because the managed mark is not something mcpParse takes from the
// configuration text. A name that isn't reported counts as not built in.
bool isBuiltIn(const mcpState& st, const std::string& name) {
  for (const mcpServer& s : st.servers)
    if (s.name == name && s.managed) return true;
  return false;
}

// Serves two callers. With an empty name it lists each server briefly; with a name, as after an
// add, it shows that server alone and adds a hint on what to do next. Without a state it prints
// nothing, which is what happens when no request of mcpWait succeeded.
void printMCP(const std::optional<mcpState>& st, const std::string& name) {
  if (!st) return;
  if (st->servers.empty()) {
    app::Print(1, i18n::T("还没有 MCP server", "No MCP servers yet") + "\n");
    return;
  }
  for (const mcpServer& s : st->servers) {
    if (!name.empty() && s.name != name) continue;
    int on = 0;
    for (const mcpTool& t : s.tools) on += t.enabled ? 1 : 0;
    char line[512];
    // The columns are padded to line up but not cut, so a name over 20 characters pushes the rest
    // to the right. The buffer bounds this part only; the tool count and the line break are
    // appended afterwards and survive a cut.
    std::snprintf(line, sizeof line, "%-20s %-6s %-11s ", s.name.c_str(), s.transport.c_str(), s.status.c_str());
    app::Print(1, std::string(line) +
                      i18n::Tf("工具 %d/%d 个开着", "%d/%d tools on", on, static_cast<int>(s.tools.size())) + "\n");
    if (!s.error.empty()) app::Print(1, "  " + s.error + "\n");
    // The hints below are for the single server just added; a plain list stops here, after the
    // error if there is one.
    if (name.empty()) continue;
    if (s.status == "connected") {
      app::Print(
          1,
          i18n::T("  连上了。从下一条消息开始工具是 mcp__", "  Connected. From the next message its tools are mcp__") +
              s.name + i18n::T("__<工具>；本机函数里用 ctx.mcp('", "__<tool>; in local functions use ctx.mcp('") +
              s.name + i18n::T("', 工具, 参数)。", "', tool, args).") + "\n");
    } else if (s.status == "connecting") {
      app::Print(1, i18n::T("  还在连，过一会儿 pelmar mcp list 再看",
                            "  Still connecting; check again later with pelmar mcp list") +
                        "\n");
    } else if (s.status == "needs_auth") {
      app::Print(1, i18n::T("  要用户授权：让用户打开下面的地址登录（或在 设置 → MCP 里点授权），授权完自动连上：",
                            "  Needs the user to authorize: have them open this URL (or click Authorize in Settings → "
                            "MCP); it connects once done:") +
                        "\n  " + s.auth_url + "\n");
    } else if (s.status == "failed") {
      app::Print(1, i18n::T("  没连上：按上面的报错改，再 pelmar mcp add ",
                            "  Failed: fix it per the error above and rerun pelmar mcp add ") +
                        s.name + " … --force\n");
      if (s.transport == "stdio") {
        // The log's path is derived from where the configuration file lies: with file /d/mcp.json
        // and a server named files it is /d/logs/mcp-files.log. Only a stdio server has a command
        // whose output could be there.
        std::string log =
            (std::filesystem::path(st->file).parent_path() / "logs" / ("mcp-" + s.name + ".log")).string();
        app::Print(1, i18n::T("  命令的输出在 ", "  The command's output is in ") + log + "\n");
      }
    }
  }
}

// Up to 60 answers, 500 ms apart, until the server shows a status other
// than connecting; the last answer obtained (maybe none).
std::optional<mcpState> mcpWait(const std::string& name) {
  std::optional<mcpState> last;
  for (int attempt = 0; attempt < 60; ++attempt) {
    // A failed request uses up an attempt but keeps the previous answer, so a short interruption
    // doesn't end the wait or lose what was known.
    if (auto st = mcpGet(); st.ok()) {
      last = *st;
      // A server that isn't in the answer yet is treated like one still connecting: the loop goes
      // on. Any other status ends the wait, including needs_auth and failed, which waiting longer
      // wouldn't settle without the user.
      for (const mcpServer& s : st->servers)
        if (s.name == name && s.status != "connecting") return last;
    }
    // No pause after the last attempt, so the pauses add up to at most 59 × 500 ms = 29.5 s, plus
    // the time the requests take.
    if (attempt + 1 < 60) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return last;
}

// The options of mcp add as typed. An empty transport means it is guessed from the second
// argument.
struct addFlags {
  std::string transport;
  std::vector<std::string> headers, env;
  bool force = false;
};

// Checks the arguments and builds the entry before the first request, so a mistyped option is
// reported even when the service isn't running. Reads args[0] and args[1] without a check: the
// command's definition demands at least two values.
base::Status mcpAdd(const std::vector<std::string>& args, const addFlags& f) {
  const std::string& name = args[0];
  const std::string& second = args[1];
  std::string transport = f.transport;
  if (transport.empty())
    transport = base::HasPrefix(second, "http://") || base::HasPrefix(second, "https://") ? "http" : "stdio";
  bj::object entry;
  if (transport == "http" || transport == "sse") {
    // A URL takes no further arguments, so extra words are refused rather than dropped; for stdio
    // the same words become the command's args.
    if (args.size() != 2)
      return i18n::KindErrorf(base::Kind::kInvalid, "远程 MCP 只给一个地址", "A remote MCP takes exactly one URL");
    entry["type"] = transport;
    entry["url"] = second;
    bj::object headers;
    for (const std::string& h : f.headers) {
      size_t colon = h.find(':');
      if (colon == std::string::npos)
        return i18n::KindErrorf(base::Kind::kInvalid, "--header 要写成 '名字: 值'：%s",
                                "--header must look like 'Name: value': %s", h);
      headers[base::TrimSpace(h.substr(0, colon))] = base::TrimSpace(h.substr(colon + 1));
    }
    if (!headers.empty()) entry["headers"] = std::move(headers);
  } else if (transport == "stdio") {
    entry["command"] = second;
    if (args.size() > 2) {
      bj::array more;
      for (size_t i = 2; i < args.size(); ++i) more.push_back(bj::value(args[i]));
      entry["args"] = std::move(more);
    }
    bj::object env;
    for (const std::string& e : f.env) {
      // Splits at the first equals sign and trims nothing: 'OPTS=a=b' gives OPTS the value 'a=b',
      // and spaces in the value are kept.
      size_t eq = e.find('=');
      if (eq == std::string::npos)
        return i18n::KindErrorf(base::Kind::kInvalid, "--env 要写成 名字=值：%s", "--env must look like NAME=value: %s",
                                e);
      env[e.substr(0, eq)] = e.substr(eq + 1);
    }
    if (!env.empty()) entry["env"] = std::move(env);
  } else {
    return i18n::KindErrorf(base::Kind::kInvalid, "--transport 只能是 http / sse / stdio",
                            "--transport must be http / sse / stdio");
  }
  PELMAR_ASSIGN(mcpState st, mcpGet());
  PELMAR_ASSIGN(parsedConfig cfg, mcpParse(st.config));
  // Comes before the check for an existing name, so --force can't replace a built-in server.
  if (isBuiltIn(st, name)) return builtInRefused(name);
  if (cfg.servers.contains(name) && !f.force)
    return i18n::KindErrorf(
        base::Kind::kExist, "已经有叫 %s 的 MCP 了：要换掉就加 --force，或者先 pelmar mcp remove %s",
        "There's already an MCP named %s: add --force to replace it, or run pelmar mcp remove %s first", name, name);
  base::json::WriteOptions sorted;
  sorted.sort_keys = true;
  // The trip through sorted text puts the entry's own members in name order: a stdio entry built
  // as command, args, env comes back as args, command, env.
  cfg.servers[name] = *base::json::Parse(base::json::Write(entry, sorted));
  PELMAR_TRY(mcpSave(std::move(cfg.top), cfg.servers));
  // The entry is already saved here, so a server that fails to connect or is still connecting is
  // only printed; the command itself succeeds.
  printMCP(mcpWait(name), name);
  return base::Ok();
}

base::Status mcpRemove(const std::string& name) {
  PELMAR_ASSIGN(mcpState st, mcpGet());
  PELMAR_ASSIGN(parsedConfig cfg, mcpParse(st.config));
  // Judged by the configuration text and not by the reported servers, because the text is what
  // erase and mcpSave work on.
  if (!cfg.servers.contains(name))
    return i18n::KindErrorf(base::Kind::kNotExist, "没有叫 %s 的 MCP", "No MCP named %s", name);
  if (isBuiltIn(st, name)) return builtInRefused(name);
  cfg.servers.erase(name);
  PELMAR_TRY(mcpSave(std::move(cfg.top), cfg.servers));
  app::Print(1, i18n::T("已删掉 ", "Removed ") + name + "\n");
  return base::Ok();
}

// --- The stdio bridge --------------------------------------------------------------

// What the bridge offers: the remote session's lists, each call relayed.
class bridgeTools : public mcpserver::Tools {
 public:
  // Takes the lists fetched during set-up and answers from them for the whole session; a tool the
  // remote server adds later isn't listed until the bridge is started again. The connection is
  // shared with mcpStdio, which closes it once serving has ended.
  bridgeTools(std::shared_ptr<hoxel::mcp::mcpConn> conn, std::string instructions, bj::array tools, bj::array prompts,
              bj::array resources)
      : conn_(std::move(conn)),
        instructions_(std::move(instructions)),
        tools_(std::move(tools)),
        prompts_(std::move(prompts)),
        resources_(std::move(resources)) {}
  std::string Instructions() override { return instructions_; }
  bj::array List() override { return tools_; }
  bj::array Prompts() override { return prompts_; }
  bj::array Resources() override { return resources_; }
  base::Result<bj::object> Call(const base::Context& ctx, const std::string& name, const bj::value& args) override {
    bj::object params{{"name", name}};
    // Null arguments are left out of the request instead of being sent as an explicit null.
    if (!args.is_null()) params["arguments"] = args;
    return relay(ctx, "tools/call", params);
  }
  base::Result<bj::object> GetPrompt(const base::Context& ctx, const std::string& name,
                                     const bj::object& args) override {
    return relay(ctx, "prompts/get", bj::object{{"name", name}, {"arguments", args}});
  }
  base::Result<bj::object> ReadResource(const base::Context& ctx, const std::string& uri) override {
    auto r = relay(ctx, "resources/read", bj::object{{"uri", uri}});
    // The code is recognized in the error's text, so this depends on how the connection words its
    // errors. -32602 is JSON-RPC's code for invalid params; for a read, whose one parameter is the
    // uri, it is passed on as a resource that doesn't exist.
    if (!r.ok() && r.error().Message().find("(code -32602)") != std::string::npos) return base::NotExist(uri);
    return r;
  }

 private:
  base::Result<bj::object> relay(const base::Context& ctx, std::string_view method, const bj::object& params) {
    PELMAR_ASSIGN(bj::value v, conn_->call(ctx, method, params));
    // Callers need an object, so a result of any other type, null for example, becomes an empty
    // one. A failed call has already returned its error on the line before.
    if (!v.is_object()) return bj::object{};
    return v.as_object();
  }

  const std::shared_ptr<hoxel::mcp::mcpConn> conn_;
  const std::string instructions_;
  const bj::array tools_, prompts_, resources_;
};

// The empty server of a bridge that could not set up; its instructions say why.
class emptyTools : public mcpserver::Tools {
 public:
  // Takes the full message of the failed set-up. Prompts and Resources are not overridden, so they
  // keep the base class's behaviour.
  explicit emptyTools(std::string why) : why_(std::move(why)) {}
  std::string Instructions() override { return why_; }
  bj::array List() override { return {}; }
  base::Result<bj::object> Call(const base::Context&, const std::string& name, const bj::value&) override {
    return base::NotExist(base::Format("unknown tool %q", name));
  }

 private:
  std::string why_;
};

// The first page of a list of the remote session; none on a failure.
base::Result<bj::array> firstPage(const base::Context& ctx, hoxel::mcp::mcpConn& conn, std::string_view method,
                                  std::string_view key) {
  // A failed call returns its error, whereas an answer without an array under key gives an empty
  // list. connectBridge relies on the difference: it gives up over tools but not over prompts or
  // resources.
  PELMAR_ASSIGN(bj::value v, conn.call(ctx, method, bj::object{}));
  if (const bj::object* o = v.if_object())
    if (const bj::value* list = o->if_contains(key); list && list->is_array()) return list->as_array();
  return bj::array{};
}

// Finds the target, opens the session and reads its lists. conn is handed out through the
// parameter and not only inside the result, so the caller can close it even when a step after its
// creation fails.
base::Result<std::shared_ptr<mcpserver::Tools>> connectBridge(const base::Context& ctx, const std::string& project,
                                                              std::shared_ptr<hoxel::mcp::mcpConn>& conn) {
  PELMAR_ASSIGN(cli::Target t, cli::ResolveTarget());
  std::string endpoint;
  if (t.remote()) {
    // A remote server needs the project from the folder or from --project. The local service is
    // asked without one, and then no project header is sent.
    if (t.Project.empty() && project.empty())
      return i18n::KindErrorf(base::Kind::kInvalid,
                              "不知道是哪个项目：在 pelmar clone 下来的项目里开，或者加 --project",
                              "Unknown project: start it inside a project from pelmar clone, or pass --project");
    endpoint = t.Server + "/_pelmar/mcp";
  } else {
    endpoint = "http://" + t.local + "/_velmont/mcp";
  }
  hoxel::mcp::HTTPOptions o;
  o.url = endpoint;
  // The target's headers once, for every request of the session.
  base::Header fixed;
  // Collected once and copied into the callback below, which therefore doesn't refer to t after
  // this function has returned.
  t.decorate(fixed);
  o.decorate = [fixed, project](const base::Context&, base::Header& h) -> base::Status {
    for (const auto& [name, value] : fixed.Fields()) h.Set(name, value);
    // Set after the target's own headers, so the project given with --project is applied last.
    h.Set("X-Pelmar", "1");
    if (!project.empty()) h.Set("X-Pelmar-Project", project);
    return base::Ok();
  };
  conn = hoxel::mcp::newHTTP(std::move(o));
  hoxel::mcp::ClientInfo who{"pelmar-cli", version::Version()};
  auto init = hoxel::mcp::Initialize(ctx, *conn, who);
  // The cause is replaced by the target's own message for the endpoint, whatever made the
  // handshake fail.
  if (!init.ok()) return t.unreachable(endpoint);
  std::string instructions;
  if (const bj::object* o2 = init->if_object())
    if (const bj::value* i = o2->if_contains("instructions"); i && i->is_string()) instructions = i->as_string();
  PELMAR_ASSIGN(bj::array tools, firstPage(ctx, *conn, "tools/list", "tools"));
  // A server may offer tools alone, so a failure here or for resources leaves that list empty
  // instead of ending the set-up. All of these requests share the one time limit in ctx.
  auto prompts = firstPage(ctx, *conn, "prompts/list", "prompts");
  auto resources = firstPage(ctx, *conn, "resources/list", "resources");
  return std::shared_ptr<mcpserver::Tools>(std::make_shared<bridgeTools>(conn, instructions, std::move(tools),
                                                                         prompts.ok() ? *prompts : bj::array{},
                                                                         resources.ok() ? *resources : bj::array{}));
}

// Serves even when the set-up failed: the agent then gets a working session without tools whose
// instructions carry the reason. The status returned is therefore that of serving, not of the
// set-up.
base::Status mcpStdio(const std::string& project) {
  (void)cli::LocalAPI();  // reads the configuration: texts follow its language from here on
  std::shared_ptr<hoxel::mcp::mcpConn> conn;
  auto setup =
      connectBridge(base::Context::WithTimeout(base::Context::Background(), kBridgeSetupLimit), project, conn);
  std::shared_ptr<mcpserver::Tools> tools;
  if (setup.ok()) {
    tools = *setup;
  } else {
    const std::string why = "pelmar mcp stdio: " + setup.error().Message();
    // Goes to 2 because standard output carries the protocol's lines, and any other text there
    // would break the exchange.
    app::Print(2, why + "\n");
    tools = std::make_shared<emptyTools>(why);
  }
  mcpserver::Options o;
  o.name = "pelmar";
  o.version = version::Version();
  mcpserver::Server srv(std::move(o));
  // Reads from a duplicate, so closing the reader's descriptor would leave descriptor 0 itself
  // open.
  base::FdReader in{base::Fd(::dup(0))};
  // Runs under a fresh context, since the set-up's limit would otherwise cut off the session after
  // 30 seconds.
  auto st = srv.ServeLines(
      base::Context::Background(), in,
      [](std::string_view line) { return base::WriteAll(1, line, "write standard output"); }, tools);
  // Null when the set-up ended before a connection was made, for example when no project was
  // known.
  if (conn) conn->close();
  return st;
}

}  // namespace

// Defines the subcommands but runs none. Parsing only stores the chosen command in action, and the
// returned function carries it out later, so its status reaches the caller as a return value.
std::function<base::Status()> addMCPCommand(CLI::App& root, const char* description) {
  CLI::App* mcp = root.add_subcommand("mcp", description);
  mcp->require_subcommand(1);
  auto action = std::make_shared<std::function<base::Status()>>();

  CLI::App* list = mcp->add_subcommand("list", "List MCP servers and their status");
  list->callback([action] {
    *action = []() -> base::Status {
      PELMAR_ASSIGN(mcpState st, mcpGet());
      printMCP(st, "");
      return base::Ok();
    };
  });

  // On the heap because the options write into these objects during parsing, after this function
  // has returned. The callbacks hold shared pointers that keep them alive.
  auto addArgs = std::make_shared<std::vector<std::string>>();
  auto flags = std::make_shared<addFlags>();
  CLI::App* add = mcp->add_subcommand("add", "Add an MCP server: a URL for a remote one, a command for a local one");
  add->add_option("name_and_target", *addArgs)->expected(2, std::numeric_limits<int>::max())->required();
  add->add_option("-t,--transport", flags->transport,
                  "http / sse / stdio (default: guessed from the second argument: http(s):// means http, otherwise a "
                  "local command)");
  // Without allow_extra_args(false) an option bound to a vector would also swallow the words after
  // its value, such as the name and the URL. Repeating the option adds further headers.
  add->add_option("-H,--header", flags->headers,
                  "Request header for a remote MCP, e.g. 'Authorization: Bearer ${SECRET_NAME}' (repeatable; ${NAME} "
                  "is replaced with the value from Settings → Secrets)")
      ->allow_extra_args(false);
  add->add_option("-e,--env", flags->env,
                  "Environment variable NAME=value for a local MCP (repeatable; ${NAME} in the value is replaced with "
                  "a secret too)")
      ->allow_extra_args(false);
  add->add_flag("--force", flags->force, "Replace an existing server with the same name");
  add->footer(
      "Usage: add <name> <url> | add <name> -- <command> [args…]\n\n"
      "Examples:\n"
      "  pelmar mcp add linear https://mcp.linear.app/mcp\n"
      "  pelmar mcp add github https://api.githubcopilot.com/mcp/ -H 'Authorization: Bearer ${GITHUB_TOKEN}'\n"
      "  pelmar mcp add everything -- npx -y @modelcontextprotocol/server-everything\n"
      "  pelmar mcp add files -e ROOT_DIR=/tmp -- npx -y @modelcontextprotocol/server-filesystem /tmp");
  add->callback([action, addArgs, flags] { *action = [addArgs, flags] { return mcpAdd(*addArgs, *flags); }; });

  auto removeName = std::make_shared<std::string>();
  CLI::App* remove = mcp->add_subcommand("remove", "Remove an MCP server");
  remove->add_option("name", *removeName)->required();
  remove->callback([action, removeName] { *action = [removeName] { return mcpRemove(*removeName); }; });

  auto project = std::make_shared<std::string>();
  CLI::App* stdio = mcp->add_subcommand(
      "stdio",
      "Serve a Pelmar project to your own agent as a stdio MCP: data tables, local functions, tasks (prompts), "
      "project notes and skills");
  stdio->add_option("--project", *project, "Project id (default: the folder you are in, else the last opened project)");
  stdio->footer(
      "Examples:\n"
      "  claude mcp add pelmar -s user -- pelmar mcp stdio\n"
      "  codex mcp add pelmar -- pelmar mcp stdio\n"
      "  pelmar mcp stdio --project my-shop   # Claude Desktop: pick the project instead of the last opened one");
  stdio->callback([action, project] { *action = [project] { return mcpStdio(*project); }; });

  // The action is empty when another command of the program was chosen; the result is then Ok and
  // nothing runs.
  return [action] { return *action ? (*action)() : base::Status(base::Ok()); };
}

}  // namespace pelmar::cmd
