/*
 * Makes and keeps one protocol connection per engine kind and carries traffic both ways between an
 * engine and the chats bound to its sessions. Assistant::engine looks in the table of kept
 * connections and otherwise calls buildEngine, which dials a node or joins an in-process engine by
 * a pipe and then does the initialize handshake. Engine updates and questions reach acpClient,
 * which finds the chat through acpEngine::route; a chat's prompts and cancels go out through
 * acpEngine itself. The rest assembles what an engine is given: prompt text, environment, skills
 * and file access, mostly through callbacks that hold the assistant weakly.
 */
#include "assistant/engine.h"

#include <filesystem>

#include "assistant/assistant.h"
#include "assistant/node/node.h"
#include "assistant/workops.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "hoxel/acpx/acpx.h"
#include "hoxel/claude/agent.h"
#include "hoxel/codex/codex.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/native/agent.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"
#include "lumbra/host.h"
#include "lumbra/workdir.h"
#include "platform/platform.h"
#include "workfs/fs.h"

namespace pelmar::assistant {

namespace bj = boost::json;
namespace acp = hoxel::acp;
namespace acpx = hoxel::acpx;
namespace chatlog = hoxel::chatlog;
namespace native = hoxel::native;

// Goes out in the text field of an ask answer marked cancelled with reason "replied". It says that
// the user is away, to carry on with sensible defaults, and to list the assumptions and open
// points in the final reply.
const char kUnattendedAnswer[] =
    "用户不在（这是在后台跑的任务）：不要等回答，按合理的默认接着做完，在最后的回复里说明做了哪些假设、有什么要用户处理"
    "的。";

namespace {

// An in-process engine: Close ends its sessions and children.
class localEngine : public engineCloser {
 public:
  explicit localEngine(std::unique_ptr<acp::Agent> a) : a_(std::move(a)) {}
  void Close() override { a_->Close(); }
  acp::Agent* get() const { return a_.get(); }

 private:
  std::unique_ptr<acp::Agent> a_;
};

// The stream to an engine on a user's computer: Close ends both directions.
class remoteAgent : public engineCloser {
 public:
  explicit remoteAgent(hoxel::jsonrpc::Stream s) : s_(std::move(s)) {}
  void Close() override {
    if (s_.in) s_.in->Close();
    if (s_.out) s_.out->Close();
  }

 private:
  hoxel::jsonrpc::Stream s_;
};

}  // namespace

// --- acpEngine ---

acpEngine::acpEngine(std::string k, std::function<bool(const chatlog::Session*)> ask)
    : kind(std::move(k)), noAsk(std::move(ask)) {}

// The connections are reset here, in the body, while the session table and its lock still exist:
// the client handlers reach both through route(). Left to the implicit member destruction, the
// table and lock, declared after conn, would go first.
acpEngine::~acpEngine() {
  close();
  conn.reset();
  agentConn.reset();
}

// A second bind for the same session id replaces the first. The table stores a weak reference, so
// a binding does not keep a chat record alive.
void acpEngine::bind(const std::string& sessionID, std::shared_ptr<chatlog::Session> rec) {
  std::lock_guard<std::mutex> lock(mu);
  sessions[sessionID] = rec;
}

// Walks the whole table because it is keyed by session id, not by record: a record bound under two
// ids loses both entries. Entries whose record has already died are swept out on the same pass.
void acpEngine::unbind(const chatlog::Session* rec) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto r = it->second.lock();
    if (!r || r.get() == rec)
      it = sessions.erase(it);
    else
      ++it;
  }
}

// Null means either an unknown session id or a chat record that has since been destroyed; callers
// treat the two alike. The returned pointer keeps the record alive after mu is released, so it can
// be called without the lock.
std::shared_ptr<chatlog::Session> acpEngine::route(const std::string& sessionID) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = sessions.find(sessionID);
  return it == sessions.end() ? nullptr : it->second.lock();
}

// Each pointer is tested because a node engine has no agentConn and a build can stop before conn
// is set. It can run twice on one engine: engine() closes an ended one, and the destructor closes
// it again.
void acpEngine::close() {
  if (agent) agent->Close();
  if (conn) conn->Close();
  if (agentConn) agentConn->Close();
}

// Needs conn to be set, as do Cancel and Prompt below. buildEngine returns an engine only after
// its handshake over conn has succeeded.
base::Result<bj::value> acpEngine::CallExtension(const base::Context& ctx, std::string_view method,
                                                 const bj::value& params) {
  return conn->CallExtension(ctx, method, params);
}

// The context goes unused: a cancel is a notification, so there is no reply to wait for.
base::Status acpEngine::Cancel(const base::Context&, const acp::CancelNotification& n) { return conn->Cancel(n); }

base::Result<acp::PromptResponse> acpEngine::Prompt(const base::Context& ctx, const acp::PromptRequest& req) {
  return conn->Prompt(ctx, req);
}

// --- acpClient ---

void acpClient::SessionUpdate(const acp::SessionNotification& n) {
  // An update for a session no chat holds is dropped.
  if (auto rec = e_->route(n.sessionId)) rec->Update(n.update);
}

// Same routing as the overload above, but the update is moved into the chat record instead of
// being passed by const reference.
void acpClient::SessionUpdate(acp::SessionNotification&& n) {
  if (auto rec = e_->route(n.sessionId)) rec->Update(std::move(n.update));
}

base::Result<acp::RequestPermissionResponse> acpClient::RequestPermission(const base::Context& ctx,
                                                                          const acp::RequestPermissionRequest& req) {
  // Without a chat there is nobody to decide, so the engine gets the cancelled outcome at once
  // instead of a request left open.
  auto rec = e_->route(req.sessionId);
  if (!rec) return acp::RequestPermissionResponse::Cancelled();
  return rec->RequestPermission(ctx, req);
}

base::Result<bj::value> acpClient::HandleExtensionMethod(const base::Context& ctx, std::string_view method,
                                                         const bj::value& params) {
  // The ask request is the one extension method answered here. Another name, such as
  // "_other/thing", gets the JSON-RPC "Method not found" error, code -32601.
  if (method != "_hoxel/ask") {
    return hoxel::jsonrpc::MethodNotFound(method);
  }
  auto req = acp::DecodeParams<acpx::AskRequest>(params);
  if (!req.ok()) return req.error();
  // Three cases follow: no chat holds the session (cancelled, "no chat"), the chat runs without a
  // user (cancelled, but with text to go on with), or the chat record puts the question itself.
  auto rec = e_->route(req->sessionId);
  acpx::AskResponse out;
  if (!rec) {
    out.cancelled = true;
    out.reason = "no chat";
  } else if (e_->noAsk && e_->noAsk(rec.get())) {
    out.cancelled = true;
    out.reason = "replied";
    out.text = kUnattendedAnswer;
  } else {
    out = rec->Ask(ctx, *req);
  }
  return base::json::ToValue(out);
}

// --- names and texts ---

bool parseNodeEngine(const std::string& s, nodeEngine* out) {
  // On failure *out is left untouched. The thinking level is read from the string separately, and
  // can be empty although a suffix was given: node:pc/codex#max parses with level "".
  node::NodeEngine n;
  if (!node::ParseNodeEngine(s, &n)) return false;
  *out = {n.node, n.engine, n.model, node::NodeEngineThinking(s)};
  return true;
}

// For example node:pc/codex/gpt-5#high gives codex. A string that does not parse as a node kind
// comes back unchanged, even if it names no known engine.
std::string baseEngine(const std::string& kind) {
  nodeEngine n;
  if (parseNodeEngine(kind, &n)) return n.engine;
  return kind;
}

// Expects a base engine, not a node kind: node:pc/codex passed directly would fall through to
// ask_user. Callers run baseEngine first.
std::string askTool(const std::string& base) {
  if (base == "claude-code") return "AskUserQuestion";
  if (base == "codex") return "request_user_input";
  return "ask_user";
}

// The four %s take, in order, the engine's display name, the MCP server name twice, and the ask
// tool's name. A base engine other than claude-code and codex is described as the built-in
// assistant.
std::string acpNote(const std::string& kind) {
  std::string base = baseEngine(kind);
  std::string shown = base == "claude-code" ? "Claude Code" : base == "codex" ? "Codex" : "Pelmar 内置助手";
  return base::Format(
      "\n\n## 运行环境\n\n"
      "你是 Pelmar 助手，这次通过 %s 运行。Pelmar 的工具（db_query、db_aggregate、page_errors 等）在名为 %s 的 MCP "
      "服务器里，工具名形如 mcp__%s__db_query；提示里提到这些工具时，指的就是它们。\n"
      "需要问用户时用 %s 工具：问题会以卡片显示给用户，用户回答后工作接着进行。"
      "后台任务和定时任务里没有人回答：不要提问，按合理的默认做完，在最后说明做了哪些假设。\n",
      shown, "pelmar", "pelmar", askTool(base));
}

// Tells the engine that its folder is a fresh copy of the project code, that tables and work files
// stay on the server behind the pelmar commands, and that server paths mentioned earlier do not
// exist here. That last point only makes sense after the main prompt.
std::string nodeNote() {
  return "\n\n## 你在用户自己的电脑上\n\n"
         "这一轮是服务器发到用户自己电脑（一个 Pelmar 节点）上来跑的：你在这台电脑上工作，项目和数据都留在服务器上。\n"
         "- 当前文件夹是这台电脑上的项目代码副本，每轮开始时从服务器的 git 拉下来，是最新的。"
         "前面提到的服务器上的路径（数据文件夹、工作文件夹）在这里都不存在。\n"
         "- 业务表在服务器上：读用 MCP 的 `db_query` 和 `db_aggregate`；写只能在服务器上运行函数："
         "`pelmar run <函数>`。没有合适的函数就在 `local/` 下写一个新的，先加 `--dev` 试跑"
         "（默认回滚，只报告会改什么）。\n"
         "- 工作文件夹（视频、图片、文字，一份内容一个文件夹）在服务器上，用 `pelmar fs` 访问："
         "`ls` 列目录，不下载；`get` 取一个文件，改完用 `put … --if-match <etag>` 放回去；"
         "要在整个文件夹里干活就 `pull` 下来，在里面 `push` 只把改过的文件送回去"
         "（新文件夹第一次用 `push <本地文件夹> <路径>`）。没做完的中间文件和渲染缓存放在那个文件夹的"
         " 草稿/ 子文件夹里（默认不推送），或者写进 `.pelmarignore`。\n"
         "- 这一轮改过的项目代码（页面、本地函数、表、技能）在这一轮结束时提交，"
         "账号能改后台时会推回服务器，你不用自己推送。\n";
}

// --- the factory ---

std::shared_ptr<std::mutex> Assistant::buildLock(const std::string& kind) {
  // Call with the assistant's lock held, since the table is changed on first use. The mutex is
  // shared so that a caller can drop the assistant's lock and then wait on the build lock alone.
  std::shared_ptr<std::mutex>& m = building_[kind];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The kept connection of the kind while it lives; the ended one is taken out
// (the caller closes it).
std::shared_ptr<acpEngine> Assistant::liveEngine(const std::string& kind, std::shared_ptr<acpEngine>* ended) {
  // Needs the assistant's lock. Null is returned both when nothing was kept and when the kept
  // connection had ended; only the second case sets *ended.
  auto it = engines_.find(kind);
  if (it == engines_.end()) return nullptr;
  if (!it->second->done()) return it->second;
  *ended = it->second;
  engines_.erase(it);
  return nullptr;
}

// Looks twice, with the build lock taken in between. If two threads ask for "native" at once, both
// miss and get the same build lock; one builds, and the other then finds that engine on its second
// look instead of starting another.
base::Result<std::shared_ptr<acpEngine>> Assistant::engine(const std::string& kind) {
  std::shared_ptr<std::mutex> build;
  std::shared_ptr<acpEngine> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto e = liveEngine(kind, &ended)) return e;
    build = buildLock(kind);
  }
  // Closed only after the assistant's lock is released: closing calls out to the engine, and a
  // client handler still at work may need that lock for noAsk.
  if (ended) ended->close();
  // One build per kind at a time; the assistant's lock stays free meanwhile.
  std::lock_guard<std::mutex> building(*build);
  // Drops this reference outside the assistant's lock, as it may be the last one and run the
  // destructor, and empties the variable for the second look.
  ended.reset();
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto e = liveEngine(kind, &ended)) return e;
  }
  if (ended) ended->close();
  // A failed build stores nothing, so the next call for the kind starts afresh. Threads waiting on
  // the build lock then make their own attempt in turn.
  auto e = buildEngine(kind);
  if (!e.ok()) return e.error();
  std::lock_guard<std::mutex> lock(mu_);
  engines_[kind] = *e;
  return *e;
}

base::Result<std::shared_ptr<acpEngine>> Assistant::buildEngine(const std::string& kind) {
  // Weak, because the assistant keeps the engine and the engine keeps this callback: a strong
  // pointer would make a cycle that never frees either. Once the assistant is gone, noAsk answers
  // false.
  std::weak_ptr<Assistant> self = weak_from_this();
  auto e = std::make_shared<acpEngine>(kind, [self](const chatlog::Session* rec) {
    auto a = self.lock();
    return a && a->unattended(rec);
  });
  nodeEngine node;
  if (parseNodeEngine(kind, &node)) {
    NodeDial dial;
    {
      // The hook is copied under its lock and called after release, so a slow dial does not hold
      // up whoever sets or reads hooks.
      std::lock_guard<std::mutex> lock(hookMu_);
      dial = nodeACP_;
    }
    if (!dial)
      return i18n::KindErrorf(base::Kind::kUnsupported, "只有服务端部署能用用户电脑上的助手",
                              "Only a server deployment can use the assistant on a user's computer");
    auto stream = dial(node.node, node.engine, Workspace());
    if (!stream.ok()) return stream.error();
    // The closer and the connection share one stream: closing the agent ends both directions
    // beneath the connection.
    e->agent = std::make_unique<remoteAgent>(*stream);
    e->conn = std::make_unique<acp::ClientSideConnection>(&e->client, *stream);
  } else {
    std::unique_ptr<acp::Agent> a;
    // The caller's factory has first say, even for the built-in names. A null from it falls
    // through to the known kinds, and only then is a name refused as unknown.
    if (opts_->NewEngine) a = opts_->NewEngine(kind);
    if (!a) {
      if (kind == "native") {
        a = native::New(nativeOptions());
      } else if (kind == "claude-code" || kind == "codex") {
        a = newCLIAgent(kind);
      } else {
        return i18n::KindErrorf(base::Kind::kInvalid, "不认识的引擎：%s", "Unknown engine: %s", kind);
      }
    }
    // An in-process engine also speaks the protocol, over a pipe, so the handshake and handlers
    // below are the same as for a node.
    auto [agentEnd, clientEnd] = hoxel::jsonrpc::PipePair();
    auto local = std::make_unique<localEngine>(std::move(a));
    // The raw pointer is taken before local is moved from. It stays valid because the move hands
    // over ownership without relocating the engine, and e->agent is declared before agentConn, so
    // it is destroyed later.
    e->agentConn = std::make_unique<acp::AgentSideConnection>(local->get(), agentEnd);
    e->agent = std::move(local);
    e->conn = std::make_unique<acp::ClientSideConnection>(&e->client, clientEnd);
  }
  acp::InitializeRequest init;
  init.protocolVersion = 1;
  init.clientCapabilities =
      bj::object{{"fs", bj::object{{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), opts_->timing.initialize);
  auto r = e->conn->Initialize(ctx, init);
  // The half-built engine is closed on any failure. An expired context is reported as a timeout
  // with the limit in whole seconds, cut off rather than rounded (2500 ms reads as 2); other
  // errors pass through as they came.
  if (!r.ok()) {
    e->close();
    if (ctx.Done())
      return i18n::KindErrorf(
          base::Kind::kTimeout, "引擎 %s 在 %d 秒内没有回应 initialize",
          "The engine %s did not answer initialize within %d s", kind,
          static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(opts_->timing.initialize).count()));
    return r.error();
  }
  return e;
}

std::unique_ptr<acp::Agent> Assistant::newCLIAgent(const std::string& kind) {
  std::weak_ptr<Assistant> self = weak_from_this();
  // Both callbacks run when the engine calls them, so they reflect the assistant's state at that
  // time. With the assistant gone they return an empty prompt and no variables.
  auto prompt = [self, kind](const std::string&, const std::string&, const bj::object&) {
    auto a = self.lock();
    return a ? a->acpPrompt(kind) : std::string();
  };
  auto sessionEnv = [self](const std::string& id, const bj::object& meta) {
    auto a = self.lock();
    return a ? a->acpSessionEnv(id, meta) : std::vector<std::string>{};
  };
  std::vector<std::string> env = opts_->CLIEnv ? opts_->CLIEnv({}) : localcmd::Env({});
  return node::NewCLIEngine(kind, std::move(env), {prompt, sessionEnv});
}

native::Options Assistant::nativeOptions() {
  std::weak_ptr<Assistant> self = weak_from_this();
  native::Options o;
  o.Dir = cfg_->Dir + "/native";
  o.Config = [self]() -> native::Config {
    auto a = self.lock();
    if (!a || !a->opts_->NativeConfig) return {};
    return a->opts_->NativeConfig(*a);
  };
  o.SystemPrompt = [self](const std::string&, const std::string&, const bj::object&) {
    auto a = self.lock();
    return a ? a->acpPrompt("native") : std::string();
  };
  o.Skills = [self](const std::string&, const bj::object&) -> std::vector<native::Skill> {
    auto a = self.lock();
    if (!a || !a->opts_->SessionSkills) return {};
    // The skills hook runs under the assistant's lock, which is not recursive: it must not call a
    // method that takes the lock again. NativeConfig above is called without it.
    std::lock_guard<std::mutex> lock(a->mu_);
    return a->opts_->SessionSkills(*a);
  };
  o.BashEnv = [self](const std::string& id, const bj::object& meta) {
    auto a = self.lock();
    return a ? a->acpSessionEnv(id, meta) : std::vector<std::string>{};
  };
  // Evaluated once, when the options are built, unlike the callbacks above.
  o.Files = fileOps();
  o.NoInstructionFiles = true;
  o.NoMemory = true;
  o.Images = native::ImageLimits{1568, 0, 786432};
  return o;
}

// An empty result means no special file handling. That is the answer unless a work folder hook is
// set, its store is of kind "s3" and the folder's path can be worked out.
native::Files Assistant::fileOps() {
  std::function<std::shared_ptr<workfs::FS>()> workFS;
  std::function<std::string()> projectName;
  {
    std::lock_guard<std::mutex> lock(hookMu_);
    workFS = hooks_.WorkFS;
    projectName = hooks_.ProjectName;
  }
  if (!workFS) return {};
  auto fs = workFS();
  if (!fs || fs->Kind() != "s3") return {};
  std::string root = lumbra::WorkFilesDir(cfg_->Dir, cfg_->Server, projectName ? projectName() : "", Workspace());
  if (root.empty()) return {};
  return workOps(root, workFS).Files();
}

// Call with the assistant's lock held. The hook lock is taken inside it, so code that holds the
// hook lock must not go for the assistant's lock. The storage hook also runs under the assistant's
// lock here.
PromptInput Assistant::promptInputLocked() {
  std::function<std::shared_ptr<workfs::FS>()> workFS;
  std::function<std::string()> projectName;
  {
    std::lock_guard<std::mutex> lock(hookMu_);
    workFS = hooks_.WorkFS;
    projectName = hooks_.ProjectName;
  }
  const brand::Edition& ed = brand::CurrentEdition();
  PromptInput in;
  in.DataDir = cfg_->Dir;
  in.Server = cfg_->Server;
  in.Locale = Locale();
  in.EditionName = ed.Name;
  in.EditionWorkspace = ed.Workspace;
  if (ed.MainView) in.MainViewURL = ed.MainView->URL;
  in.ProjectDir = cwd_;
  in.WorkspaceID = ws_;
  in.PlatformConnected = lumbraConnected();
  in.WorkFilesDir = lumbra::WorkFilesDir(cfg_->Dir, cfg_->Server, projectName ? projectName() : "", ws_);
  if (auto fs = workFS ? workFS() : nullptr) {
    in.StorageKind = fs->Kind();
    in.StorageWhere = fs->Where();
  }
  return in;
}

std::string Assistant::acpPrompt(const std::string& kind) {
  std::string prompt;
  if (opts_->SystemPrompt) {
    std::lock_guard<std::mutex> lock(mu_);
    prompt = opts_->SystemPrompt(*this);
  } else {
    std::lock_guard<std::mutex> lock(mu_);
    prompt = systemPrompt(promptInputLocked());
  }
  // The prompt is written with codex's name for the ask tool; this swaps in the right one as a
  // whole word. For claude-code, request_user_input becomes AskUserQuestion while
  // request_user_inputs stays; for codex nothing changes.
  return replaceWord(prompt, "request_user_input", askTool(baseEngine(kind))) + acpNote(kind);
}

std::vector<std::string> Assistant::acpSessionEnv(const std::string&, const bj::object& meta) {
  std::string chatID;
  // A missing or non-string chatId leaves the id empty; the chat id variables are then still set,
  // with empty values.
  if (auto* v = meta.if_contains("chatId"); v && v->is_string()) chatID = std::string(v->as_string());
  std::map<std::string, std::string> env;
  {
    std::lock_guard<std::mutex> lock(mu_);
    env = chatEnv(chatID);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Call with the assistant's lock held. Entries are gathered as KEY=value and then put in a map, so
// a later one wins: a variable from the platform host would replace an earlier one of the same
// name.
std::map<std::string, std::string> Assistant::chatEnv(const std::string& chatID) {
  std::vector<std::string> entries{"VELMONT_CHAT_ID=" + chatID, "PELMAR_CHAT_ID=" + chatID};
  if (!ws_.empty()) {
    entries.push_back("VELMONT_PROJECT=" + ws_);
    entries.push_back("PELMAR_PROJECT=" + ws_);
  }
  std::string host;
  {
    std::lock_guard<std::mutex> lock(hookMu_);
    host = projectHost_;
  }
  if (!host.empty())
    for (auto& kv : lumbra::CLIEnv(host)) entries.push_back(std::move(kv));
  std::map<std::string, std::string> out;
  for (const std::string& kv : entries) {
    // Splits at the first '=', so A=b=c gives A the value b=c. An entry without '=' becomes a name
    // with an empty value.
    size_t eq = kv.find('=');
    out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  return out;
}

}  // namespace pelmar::assistant
