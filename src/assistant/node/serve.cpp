// Serving one engine connection on a node: the command-line engine wrapped so
// that every prompt runs in a checkout kept in step with the server.
#include <utility>

#include "assistant/node/node.h"
#include "base/log.h"
#include "hoxel/claude/agent.h"
#include "hoxel/codex/codex.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"

namespace pelmar::assistant::node {

namespace acp = hoxel::acp;
namespace bj = boost::json;

namespace {

// A missing _meta, a missing key and a value that isn't a string all come back as "", so callers
// can't tell these cases apart and need no error path of their own.
std::string metaString(const acp::Ext& req, const char* key) {
  const bj::object* meta = req.Meta();
  if (!meta) return "";
  const bj::value* v = meta->if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

std::string metaString(const bj::object& meta, const char* key) {
  const bj::value* v = meta.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Strips every trailing slash, not just one: "host//" becomes "host", and a string of slashes
// alone becomes empty. A path that starts with "/" can then be appended without doubling the
// separator.
std::string trimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The wrapper: every method not below passes through to the inner engine.
class nodeAgent : public acp::Agent {
 public:
  nodeAgent(std::unique_ptr<acp::Agent> inner, NodeACPArgs t, std::string dir, std::vector<skills::SkillLink> links,
            Git git)
      : inner_(std::move(inner)), t_(std::move(t)), dir_(std::move(dir)), links_(std::move(links)), git_(git) {}

  // Both layers get the same connection: the inner engine for its own updates, this wrapper for
  // the push note in Prompt. The pointer is borrowed, never deleted here.
  void SetConn(acp::AgentSideConnection* conn) override {
    conn_ = conn;
    inner_->SetConn(conn);
  }
  base::Result<acp::InitializeResponse> Initialize(const base::Context& ctx,
                                                   const acp::InitializeRequest& req) override {
    return inner_->Initialize(ctx, req);
  }
  base::Result<acp::Empty> Authenticate(const base::Context& ctx, const acp::AuthenticateRequest& req) override {
    return inner_->Authenticate(ctx, req);
  }
  base::Result<acp::Empty> Logout(const base::Context& ctx, const acp::Empty& req) override {
    return inner_->Logout(ctx, req);
  }
  base::Result<acp::ListSessionsResponse> ListSessions(const base::Context& ctx,
                                                       const acp::ListSessionsRequest& req) override {
    return inner_->ListSessions(ctx, req);
  }
  base::Result<acp::Empty> CloseSession(const base::Context& ctx, const acp::CloseSessionRequest& req) override {
    return inner_->CloseSession(ctx, req);
  }
  base::Result<acp::Empty> SetSessionMode(const base::Context& ctx, const acp::SetSessionModeRequest& req) override {
    return inner_->SetSessionMode(ctx, req);
  }
  base::Result<acp::SetSessionConfigOptionResponse> SetSessionConfigOption(
      const base::Context& ctx, const acp::SetSessionConfigOptionRequest& req) override {
    return inner_->SetSessionConfigOption(ctx, req);
  }
  void Cancel(const acp::CancelNotification& n) override { inner_->Cancel(n); }
  // An inner engine without extension methods answers -32601 with the method.
  base::Result<bj::value> HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                const bj::value& params) override {
    return inner_->HandleExtensionMethod(ctx, method, params);
  }
  void HandleExtensionNotification(std::string_view method, const bj::value& params) override {
    inner_->HandleExtensionNotification(method, params);
  }
  void Close() override { inner_->Close(); }

  base::Result<acp::NewSessionResponse> NewSession(const base::Context& ctx,
                                                   const acp::NewSessionRequest& req) override {
    // Skills are linked before the inner engine sees the request, so the links are already in the
    // checkout when the session starts there. ResumeSession keeps the same order.
    skills::linkSkills(dir_, t_.Engine, links_);
    return inner_->NewSession(ctx, inCheckout(req));
  }
  base::Result<acp::ResumeSessionResponse> ResumeSession(const base::Context& ctx,
                                                         const acp::ResumeSessionRequest& req) override {
    skills::linkSkills(dir_, t_.Engine, links_);
    return inner_->ResumeSession(ctx, inCheckout(req));
  }
  // An inner engine that cannot load sessions answers -32601 for session/load.
  base::Result<acp::LoadSessionResponse> LoadSession(const base::Context& ctx,
                                                     const acp::LoadSessionRequest& req) override {
    return inner_->LoadSession(ctx, inCheckout(req));
  }

  // A turn is sync, run, push. A failed sync ends the turn before the engine sees the prompt, so
  // it never works on a checkout that couldn't be brought in step.
  base::Result<acp::PromptResponse> Prompt(const base::Context& ctx, const acp::PromptRequest& req) override {
    auto note = syncCheckout(git_, dir_, t_.Server, t_.Token, t_.Project);
    if (!note.ok()) return note.error();
    acp::PromptRequest r = req;
    // The sync note goes in front as a text block of its own, closed by a rule, so the engine
    // reads it before the user's words. With an empty note the prompt is passed on as it came. The
    // insertion is made on the copy, since the request is const.
    if (!note->empty()) r.prompt.insert(r.prompt.begin(), acp::ContentBlock::Text(*note + "\n\n---\n\n"));
    // The result is held unchecked until the push is done; returning early on an error here would
    // leave the engine's edits on this computer.
    auto answer = inner_->Prompt(ctx, r);
    // What the engine changed goes to the server whatever the turn's outcome.
    std::string pushed = pushCheckout(git_, dir_, t_.Server, t_.Token, req.sessionId, t_.CanPush);
    // An empty string means there is nothing to tell the user. Otherwise the text is sent as one
    // more message chunk of the same session, quoted with "> ", before the turn's answer is
    // returned.
    if (!pushed.empty() && conn_)
      // The note is a courtesy; a connection that has gone just misses it.
      (void)conn_->SessionUpdate(
          req.sessionId, acp::SessionUpdate::Chunk("agent_message_chunk", acp::ContentBlock::Text("\n\n> " + pushed)));
    return answer;
  }

 private:
  // The request as the inner engine gets it: in the checkout, with the
  // server's tool server as its only MCP server.
  template <typename Req>
  Req inCheckout(const Req& req) const {
    Req r = req;
    r.cwd = dir_;
    r.mcpServers = {mcpEntry(req)};
    return r;
  }
  // The server's tool server, reached with the session's own token.
  acp::McpServer mcpEntry(const acp::Ext& req) const {
    acp::McpServer m;
    m.type = "http";
    m.name = "pelmar";
    // A Server of "host/" gives "host/_pelmar/mcp?ask=0".
    m.url = trimSlash(t_.Server) + "/_pelmar/mcp?ask=0";
    acp::HttpHeader h;
    h.name = "Authorization";
    // This token is read from the meta of the request that opens the session, while t_.Token,
    // fixed for the whole connection, is the one used for syncing and pushing the checkout.
    h.value = "Bearer " + metaString(req, "mcpToken");
    m.headers = {h};
    return m;
  }

  std::unique_ptr<acp::Agent> inner_;
  const NodeACPArgs t_;
  const std::string dir_;
  const std::vector<skills::SkillLink> links_;
  const Git git_;
  acp::AgentSideConnection* conn_ = nullptr;  // set once before any request
};

}  // namespace

// Builds the engine for a kind, or returns null for a kind it doesn't know; ServeNodeACP turns
// that null into its "wasn't found" error. The hooks and environment are moved into the one engine
// that is built.
std::unique_ptr<acp::Agent> NewCLIEngine(const std::string& kind, std::vector<std::string> env, CLIHooks hooks) {
  if (kind == "claude-code") {
    hoxel::claude::Options o;
    o.Bin = localcmd::Find("claude");
    // Passed as command-line settings, so hooks configured on this computer don't run during the
    // session. The codex branch does the same through its -c overrides, which also empty the
    // notify command.
    o.Args = {"--settings", R"({"disableAllHooks":true})"};
    o.Env = std::move(env);
    o.NoGUIHint = true;
    o.StrictMCP = true;
    o.AppendPrompt = std::move(hooks.prompt);
    o.SessionEnv = std::move(hooks.sessionEnv);
    return hoxel::claude::Agent::New([](const std::string&) {}, std::move(o));
  }
  if (kind != "codex") return nullptr;
  hoxel::codex::Options o;
  o.Bin = localcmd::Find("codex");
  o.Args = {"-c", "features.hooks=false", "-c", "notify=[]"};
  o.Env = std::move(env);
  o.NoGUIHint = true;
  o.StrictMCP = true;
  o.Network = true;
  o.NoApprovals = true;
  o.AppendPrompt = std::move(hooks.prompt);
  o.SessionEnv = std::move(hooks.sessionEnv);
  return std::make_unique<hoxel::codex::Agent>(std::move(o), [](std::string_view) {});
}

namespace {

// The reader and writer are two views of one stream. Closing the reader closes the stream as a
// whole, while closing the writer ends only the sending half, so replies still on their way can be
// read.
class byteReader : public hoxel::jsonrpc::Reader {
 public:
  explicit byteReader(std::shared_ptr<base::Stream> s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return s_->Read(buf, n); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<base::Stream> s_;
};

class byteWriter : public hoxel::jsonrpc::Writer {
 public:
  explicit byteWriter(std::shared_ptr<base::Stream> s) : s_(std::move(s)) {}
  base::Status Write(std::string_view data) override { return s_->Write(data); }
  void Close() override { (void)s_->CloseWrite(); }

 private:
  std::shared_ptr<base::Stream> s_;
};

}  // namespace

// Each half holds a shared pointer, so the stream lives until both halves have been released.
hoxel::jsonrpc::Stream JSONRPCStream(std::shared_ptr<base::Stream> s) {
  return {std::make_shared<byteReader>(s), std::make_shared<byteWriter>(s)};
}

// Blocks for the life of the connection. Errors come only from the setup steps; once the engine is
// being served, the result is Ok however the connection ends.
base::Status ServeNodeACP(const base::Context& ctx, const ServeOptions& opts, hoxel::jsonrpc::Stream stream,
                          const NodeACPArgs& args) {
  // "claude-code" maps to the program "claude" and "codex" to itself. Any other engine gives "",
  // which fails the next check without a lookup.
  std::string program = args.Engine == "claude-code" ? "claude" : args.Engine == "codex" ? "codex" : "";
  auto found = opts.found ? opts.found : [](const std::string& p) { return !localcmd::Find(p).empty(); };
  if (program.empty() || !found(program))
    return i18n::KindErrorf(base::Kind::kNotExist, "这台电脑上没找到 %s：装好并登录后再试",
                            "%s wasn't found on this computer: install and sign in to it, then try again", args.Engine);
  // Checked before the checkout is touched, because its directory and the sync are both worked out
  // from these values.
  if (args.Server.empty() || args.Token.empty() || args.Project.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "服务器没给项目和令牌",
                            "The server didn't send the project and token");
  std::string dir = RemoteCheckout(opts.data, args.Server, args.Project);
  // Syncing once before an engine exists makes a failure here the result of the whole call, not of
  // a later turn. Prompt syncs again on every turn.
  if (auto note = syncCheckout(opts.git, dir, args.Server, args.Token, args.Project); !note.ok()) return note.error();
  std::vector<skills::SkillLink> links = nodeSkillLinks(opts.data, opts.home, dir, args.Skills);

  auto prompt = [](const bj::object& meta) { return metaString(meta, "pelmarPrompt"); };
  // Captures args by value, because the hook is kept by the engine and called later, for a
  // session. The chat id can only be read then, from that session's meta; the other values are
  // fixed for the connection. Each value is set under two names.
  auto env = [args](const bj::object& meta) {
    std::string chat = metaString(meta, "chatId");
    return std::vector<std::string>{
        "VELMONT_SERVER=" + args.Server,     "PELMAR_SERVER=" + args.Server,   "VELMONT_SERVER_TOKEN=" + args.Token,
        "PELMAR_SERVER_TOKEN=" + args.Token, "VELMONT_CHAT_ID=" + chat,        "PELMAR_CHAT_ID=" + chat,
        "VELMONT_PROJECT=" + args.Project,   "PELMAR_PROJECT=" + args.Project,
    };
  };
  std::unique_ptr<acp::Agent> inner;
  if (opts.newEngine) {
    inner = opts.newEngine(args.Engine, prompt, env);
  } else {
    CLIHooks hooks;
    // The engine's hooks pass extra strings that aren't needed here; these adapters drop them, so
    // opts.newEngine and the command-line engines share the same two functions.
    hooks.prompt = [prompt](const std::string&, const std::string&, const bj::object& meta) { return prompt(meta); };
    hooks.sessionEnv = [env](const std::string&, const bj::object& meta) { return env(meta); };
    inner = NewCLIEngine(args.Engine, localcmd::Env({}), std::move(hooks));
  }
  if (!inner)
    return i18n::KindErrorf(base::Kind::kNotExist, "这台电脑上没找到 %s：装好并登录后再试",
                            "%s wasn't found on this computer: install and sign in to it, then try again", args.Engine);
  // Declared before conn, which holds a plain pointer to it: locals are destroyed in reverse
  // order, so the connection goes first.
  nodeAgent wrapper(std::move(inner), args, dir, std::move(links), opts.git);
  acp::AgentSideConnection conn(&wrapper, std::move(stream));
  base::Logf("节点：接通服务器的助手（%s，项目 %s）", args.Engine, args.Project);
  conn.WaitClosed(ctx);
  // The engine is closed while the connection object still exists, since both the wrapper and the
  // inner engine hold a pointer to it.
  wrapper.Close();
  conn.Close();
  return base::Ok();
}

}  // namespace pelmar::assistant::node
