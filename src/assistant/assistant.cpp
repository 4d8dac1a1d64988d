#include "assistant/assistant.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "assistant/chats/chats.h"
#include "assistant/engine.h"
#include "assistant/fnmodels/providers.h"
#include "assistant/model_ops.h"
#include "assistant/models/browsermodel.h"
#include "assistant/models/catalog.h"
#include "assistant/models/cli_catalog.h"
#include "assistant/models/native_config.h"
#include "assistant/models/settings.h"
#include "assistant/usage/usage.h"
#include "base/file.h"
#include "base/json.h"
#include "brand/brand.h"
#include "hoxel/llm/llm.h"
#include "httpc/policy_fetch.h"
#include "localcmd/localcmd.h"
#include "lumbra/host.h"
#include "platform/platform.h"

namespace pelmar::assistant {

namespace bj = boost::json;
namespace chatlog = hoxel::chatlog;

namespace {

bool inTurn(const chatlog::Session& rec) { return assistant::inTurn(rec.GetState().Status); }

}  // namespace

// --- family ---

void family::add(const std::shared_ptr<Assistant>& a) {
  std::lock_guard<std::mutex> lock(mu);
  for (auto it = members.begin(); it != members.end();) it = it->second.expired() ? members.erase(it) : std::next(it);
  members[a->mcpToken()] = a;
  Assistant::runningMoved();
}

std::shared_ptr<Assistant> family::byToken(const std::string& token) {
  if (token.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  auto it = members.find(token);
  return it == members.end() ? nullptr : it->second.lock();
}

std::vector<std::shared_ptr<Assistant>> family::all() {
  std::lock_guard<std::mutex> lock(mu);
  std::vector<std::shared_ptr<Assistant>> out;
  for (auto& [token, w] : members)
    if (auto a = w.lock()) out.push_back(std::move(a));
  return out;
}

// --- creation ---

namespace {

// The command-line agents' catalogs: one per process, whose programs are
// found on the login path.
std::shared_ptr<EngineCatalogs> processCatalogs() {
  static auto* catalogs = new std::shared_ptr<EngineCatalogs>(std::make_shared<EngineCatalogs>(CLIHost{}));
  return *catalogs;
}

}  // namespace

std::shared_ptr<agent::Agent> New(std::shared_ptr<config::Config> cfg, Options opts) {
  if (!opts.RecordUsage)
    opts.RecordUsage = [data = std::filesystem::path(cfg->Dir)](const TurnUsage& u) {
      usage::UsageRecord rec = u;
      rec.TS =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      usage::Record(data, rec);
    };
  if (!opts.SessionSkills)
    opts.SessionSkills = [](Assistant& a) {
      std::vector<hoxel::native::Skill> out;
      for (const skills::Skill& s : skills::sessionSkills(a.skillRootsLocked()))
        out.push_back({s.Name, s.Description, s.BaseDir});
      return out;
    };
  if (!opts.NativeConfig)
    opts.NativeConfig = [](Assistant& a) { return NativeConfigOfActive(a.registry().Resolved()); };
  auto fam = std::make_shared<family>();
  fam->registry = std::make_shared<Registry>(cfg, std::make_shared<LumbraModels>(Platform()), processCatalogs());
  fam->models = NewModelOps(fam->registry);
  auto root = std::make_shared<Assistant>(cfg, std::make_shared<const Options>(std::move(opts)), fam, cfg->BackendID(),
                                          cfg->BackendDir(), "");
  // The platform model list starts at the configured platform host.
  std::string host = cfg->Current()->Lumbra;
  root->SetLumbraHost(host.empty() ? lumbra::DefaultHost() : lumbra::normHost(host));
  fam->add(root);
  // Chats of the old single-project folder move into their project's folder.
  migrateLegacyChats(cfg->Dir, cfg->LegacyProject(), cfg->BackendID());
  return root;
}

Assistant::Assistant(std::shared_ptr<config::Config> cfg, std::shared_ptr<const Options> opts,
                     std::shared_ptr<family> fam, std::string ws, std::string cwd, std::string mcpURL)
    : cfg_(std::move(cfg)),
      opts_(std::move(opts)),
      fam_(std::move(fam)),
      mcpToken_(base::RandomHex(24)),
      mcpURL_(std::move(mcpURL)),
      ws_(std::move(ws)),
      cwd_(std::move(cwd)) {}

std::atomic<uint64_t> Assistant::runningGen_{0};

uint64_t Assistant::nextUID() {
  static std::atomic<uint64_t> count{0};
  return count.fetch_add(1, std::memory_order_relaxed) + 1;
}

Assistant::~Assistant() {
  // Gone from its family's members: their running chats are read again.
  runningMoved();
  // A turn still running ends before its engine does: the turn's own thread
  // calls into the engine, which goes with this assistant.
  std::vector<std::shared_ptr<acpChat>> chats;
  for (auto& [id, c] : acp_) chats.push_back(c);
  stopAll(chats);
  for (auto& [kind, e] : engines_) e->close();
}

std::shared_ptr<agent::Agent> Assistant::Fork(const std::string& projectID, const std::string& dir) {
  auto fork = std::make_shared<Assistant>(cfg_, opts_, fam_, projectID, dir, MCPURL());
  fork->tools_ = tools();
  fam_->add(fork);
  return fork;
}

// --- project and tools ---

std::string Assistant::Workspace() {
  std::lock_guard<std::mutex> lock(mu_);
  return ws_;
}

void Assistant::SetWorkspace(const std::string& projectID, const std::string& dir) {
  std::lock_guard<std::mutex> lock(mu_);
  ws_ = projectID;
  cwd_ = dir;
  std::vector<std::string> idle;
  for (auto& [id, c] : acp_)
    if (!inTurn(*c->rec)) idle.push_back(id);
  for (auto& id : idle) dropACPChat(id);
}

void Assistant::SetTools(agent::ToolList tools) {
  std::lock_guard<std::mutex> lock(mu_);
  tools_ = std::move(tools);
}

agent::ToolList Assistant::tools() {
  std::lock_guard<std::mutex> lock(mu_);
  return tools_;
}

void Assistant::SetHooks(agent::Hooks hooks) {
  std::lock_guard<std::mutex> lock(hookMu_);
  hooks_ = std::move(hooks);
}

void Assistant::SetNodeACPHook(agent::NodeACPHook hook) {
  // The engine road reads and writes the hook's byte stream as its JSON-RPC
  // stream, opened with this assistant's arguments.
  NodeDial dial;
  if (hook) {
    std::weak_ptr<Assistant> self = weak_from_this();
    dial = [self, open = std::move(hook)](const std::string& node, const std::string& engine,
                                          const std::string& project) -> base::Result<hoxel::jsonrpc::Stream> {
      auto a = self.lock();
      if (!a) return base::Canceled("the assistant has gone");
      bj::value args = base::json::ToValue(a->NodeACPArgsFor(engine, project));
      PELMAR_ASSIGN(std::shared_ptr<base::Stream> stream, open(node, engine, args.as_object()));
      return node::JSONRPCStream(std::move(stream));
    };
  }
  SetNodeACP(std::move(dial));
}

void Assistant::SetNodeACP(NodeDial dial) {
  std::lock_guard<std::mutex> lock(hookMu_);
  nodeACP_ = std::move(dial);
}

void Assistant::SetProjectHost(const std::string& host) {
  std::lock_guard<std::mutex> lock(hookMu_);
  projectHost_ = host;
}

void Assistant::SetLumbraHost(const std::string& host) {
  {
    std::lock_guard<std::mutex> lock(hookMu_);
    lumbraHost_ = host;
  }
  fam_->registry->SetLumbraHost(host);
}

bool Assistant::lumbraConnected() {
  std::string host;
  {
    std::lock_guard<std::mutex> lock(hookMu_);
    host = lumbraHost_;
  }
  return lumbra::ReadToken(host).ok();
}

void Assistant::SetMCPURL(const std::string& url) {
  std::lock_guard<std::mutex> lock(hookMu_);
  mcpURL_ = url;
}

std::string Assistant::MCPURL() {
  std::lock_guard<std::mutex> lock(hookMu_);
  return mcpURL_;
}

// --- chats ---

namespace {

// A list of running chats as one thread read it last, for one assistant.
struct keptRunning {
  uint64_t owner = 0;  // the assistant's uid_; 0: none
  uint64_t running = 0, turns = 0;
  std::vector<std::string> ids;

  bool current(uint64_t uid, uint64_t r, uint64_t t) const { return owner == uid && running == r && turns == t; }
};

}  // namespace

std::vector<std::string> Assistant::RunningChats() {
  // Both generations are read before the lists they vouch for.
  const uint64_t running = runningGen_.load(std::memory_order_acquire);
  const uint64_t turns = hoxel::chatlog::TurnStateGeneration();
  thread_local keptRunning kept;
  if (kept.current(uid_, running, turns)) return kept.ids;
  std::vector<std::string> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : acp_)
      if (inTurn(*c->rec) || endingTurns_.count(id)) out.push_back(id);
    for (auto& [id, n] : endingTurns_)
      if (!acp_.count(id)) out.push_back(id);  // closed while its turn's hook runs
  }
  kept = keptRunning{uid_, running, turns, out};
  return out;
}

std::vector<std::string> Assistant::AllRunningChats() {
  const uint64_t running = runningGen_.load(std::memory_order_acquire);
  const uint64_t turns = hoxel::chatlog::TurnStateGeneration();
  thread_local keptRunning kept;
  if (kept.current(uid_, running, turns)) return kept.ids;
  std::vector<std::string> all;
  for (auto& a : fam_->all())
    for (auto& id : a->RunningChats()) all.push_back(id);
  kept = keptRunning{uid_, running, turns, all};
  return all;
}

std::map<std::string, std::string> Assistant::ChatStatuses() {
  std::lock_guard<std::mutex> lock(mu_);
  std::map<std::string, std::string> out;
  for (auto& [id, c] : acp_) {
    std::string st = c->rec->GetState().Status;
    if (st == "running") out[id] = "running";
    if (st == "waiting") out[id] = "asking";
  }
  return out;
}

bool Assistant::Running(const std::string& chatID) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = acp_.find(chatID);
  return it != acp_.end() && inTurn(*it->second->rec);
}

void Assistant::putChat(const std::string& chatID, acpChat chat) {
  std::lock_guard<std::mutex> lock(mu_);
  chat.id = chatID;
  acp_[chatID] = std::make_shared<acpChat>(std::move(chat));
  runningMoved();
}

void Assistant::dropACPChat(const std::string& chatID) {
  auto it = acp_.find(chatID);
  if (it == acp_.end()) return;
  if (it->second->eng) it->second->eng->unbind(it->second->rec.get());
  it->second->rec->Close();
  acp_.erase(it);
  runningMoved();
}

bool Assistant::unattended(const chatlog::Session* rec) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, c] : acp_)
    if (c->rec.get() == rec) {
      auto it = unattendedChats_.find(id);
      return it != unattendedChats_.end() && it->second;
    }
  return false;
}

void Assistant::SetChatUnattended(const std::string& chatID, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (on)
    unattendedChats_[chatID] = true;
  else
    unattendedChats_.erase(chatID);
}

void Assistant::SetChatThinking(const std::string& chatID, const std::string& level) {
  chatThinking_.Set(chatID, level);
}

std::string Assistant::chatThinkingLevel(const std::string& chatID) {
  std::string level = chatThinking_.Get(chatID);
  return level.empty() ? ThinkingLevel() : level;
}

void Assistant::Reset() {
  std::vector<std::shared_ptr<acpChat>> chats;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, c] : acp_) chats.push_back(c);
  }
  // The running turns are stopped side by side without the lock, so status
  // and the other operations keep answering meanwhile.
  stopAll(chats);
  std::map<std::string, std::shared_ptr<acpEngine>> engines;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> ids;
    for (auto& [id, c] : acp_) ids.push_back(id);
    for (auto& id : ids) dropACPChat(id);
    engines.swap(engines_);
  }
  // The engines are closed and let go of once the lock is released: their
  // connections wait for the client's handlers, which may take the lock.
  for (auto& [kind, e] : engines) e->close();
}

void Assistant::Abort(const std::string& chatID) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, c] : acp_) {
    if (!chatID.empty() && id != chatID) continue;
    // The stop runs beside the caller; its failure is dropped as Reset's is.
    std::thread([chat = c] { (void)chat->rec->Stop(base::Context::Background()); }).detach();
  }
}

// --- models and language ---

std::string Assistant::Locale() { return assistant::Locale(*cfg_); }
std::string Assistant::LanguagePref() { return cfg_->LanguagePref(); }
base::Status Assistant::SetLanguage(const std::string& lang) { return assistant::SetLanguage(*cfg_, lang); }
std::string Assistant::ThinkingLevel() { return assistant::ThinkingLevel(*cfg_); }
config::Resolved Assistant::LLM() { return registry().LLM(); }
uint64_t Assistant::LLMGeneration() { return registry().Generation(); }
std::string Assistant::EffectiveThinking(const std::string& level, const config::LLM& model) {
  return assistant::EffectiveThinking(level, model);
}
agent::ThinkingInfo Assistant::ModelThinking(const config::LLM& model) {
  ThinkingInfo t = assistant::ModelThinking(model);
  return {std::move(t.levels), std::move(t.source), std::move(t.custom)};
}
void Assistant::RefreshLumbraModels(const base::Context& ctx, bool force) {
  if (force)
    (void)registry().RefreshLumbraModels(ctx, true);  // the answer is the caller's next Cached
  else
    registry().RefreshLumbraModelsIfDue(ctx);
}
// --- skills ---

skills::Roots Assistant::skillRootsLocked() { return {cfg_->Dir, cwd_, platform::HomeDir()}; }

base::Status Assistant::InstallSkills() {
  const brand::Edition& ed = brand::CurrentEdition();
  skills::StartOptions o;
  o.writeBuiltin = cfg_->Server || !ed.Workspace;
  if (!ed.Dir.empty()) o.editionSkills = (std::filesystem::path(ed.Dir) / "skills").string();
  {
    std::lock_guard<std::mutex> lock(mu_);
    o.project = cwd_;
  }
  return skills::InstallBuiltin(cfg_->Dir, o);
}

agent::SkillLists Assistant::ListSkills() {
  skills::Roots roots;
  {
    std::lock_guard<std::mutex> lock(mu_);
    roots = skillRootsLocked();
  }
  return skills::ListSkills(roots);
}

base::Status Assistant::SetSkillEnabled(const std::string& name, bool enabled) {
  return skills::SetSkillEnabled(cfg_->Dir, name, enabled);
}

base::Status Assistant::RemoveSkill(const std::string& name) { return skills::RemoveSkill(cfg_->Dir, name); }

base::Result<std::vector<agent::SkillInfo>> Assistant::InstallSkill(const base::Context& ctx, const std::string& source,
                                                                    bool link) {
  return skills::InstallSkill(ctx, cfg_->Dir, source, link, opts_->skillInstall);
}

node::NodeACPArgs Assistant::NodeACPArgsFor(const std::string& engine, const std::string& project) {
  node::NodeACPArgs out;
  out.Engine = engine;
  out.Project = project;
  std::lock_guard<std::mutex> lock(mu_);
  if (!opts_->SessionSkills) return out;
  std::vector<skills::Skill> list;
  for (const hoxel::native::Skill& s : opts_->SessionSkills(*this))
    list.push_back({s.Name, s.Description, (std::filesystem::path(s.Dir) / "SKILL.md").string(), s.Dir});
  out.Skills = node::ShippedSkills(cfg_->Dir, list);
  return out;
}

// --- the chat's engine and sender ---

namespace {

// A meta line at the chat's update time, so it never moves that time.
ChatLine metaAt(const Chat& chat) {
  ChatLine l;
  l.Type = "meta";
  l.Timestamp = chat.UpdatedAt;
  if (l.Timestamp == 0)
    l.Timestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  return l;
}

}  // namespace

base::Status Assistant::SetChatEngine(const std::string& chatID, const std::string& engine) {
  if (auto st = CheckChatID(chatID); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  ChatFiles* f = filesLocked();
  auto loaded = f->LoadChat(chatID);
  Chat chat = loaded.ok() ? *loaded : Chat{};  // a chat that does not load counts as empty
  if (chat.Engine == engine) return base::Ok();
  ChatLine l = metaAt(chat);
  l.Engine = engine.empty() ? "-" : engine;
  return f->AppendLines(chatID, {l});
}

base::Status Assistant::SetChatUser(const std::string& chatID, const std::string& user) {
  if (auto st = CheckChatID(chatID); !st.ok()) return st;
  std::lock_guard<std::mutex> lock(mu_);
  ChatFiles* f = filesLocked();
  auto chat = f->LoadChat(chatID);
  if (!chat.ok()) return chat.error();
  if (user.empty() || chat->By == user) return base::Ok();
  ChatLine l = metaAt(*chat);
  l.By = user;
  return f->AppendLines(chatID, {l});
}

std::string Assistant::ChatUser(const std::string& chatID) {
  if (!ValidChatID(chatID)) return "";
  auto chat = files()->LoadChat(chatID);
  return chat.ok() ? chat->By : "";
}

void Assistant::linkSessionSkills(const std::string& kind) {
  std::string dir;
  std::vector<skills::SkillLink> links;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cwd_.empty()) return;
    dir = cwd_;
    if (opts_->SessionSkills)
      for (const hoxel::native::Skill& s : opts_->SessionSkills(*this)) links.push_back({s.Name, s.Dir});
  }
  skills::linkSkills(dir, kind, links);
}
std::vector<boost::json::object> Assistant::LLMProviders(const base::Context& ctx) {
  return fnmodels::llmProviders(ctx, registry());
}
std::function<std::string(const std::string&)> Assistant::cliFind() {
  return [reg = fam_->registry](const std::string& program) {
    CLIAgent a;
    a.cmd = program;
    return reg->cli().Installed(a);
  };
}

std::function<std::vector<std::string>(const std::vector<std::string>&)> Assistant::cliEnv() {
  return [opts = opts_](const std::vector<std::string>& extra) {
    return opts->CLIEnv ? opts->CLIEnv(extra) : localcmd::Env(extra);
  };
}

base::Result<localfn::FetchResponse> Assistant::LLMFetch(const base::Context& ctx, const std::string& provider,
                                                         const localfn::FetchRequest& req) {
  return fnmodels::llmFetch(ctx, registry(), provider, req,
                            fnmodels::FetchSender(hoxel::llm::PrivateFetchAllowedByEnv()));
}

base::Result<fnmodels::WebAnswer> Assistant::CLIWebSearch(const base::Context& ctx, const config::LLM& record,
                                                          const std::string& system, const std::string& question) {
  complete::Env env;
  env.Find = cliFind();
  env.CliEnv = [env = cliEnv()] { return env({}); };
  return fnmodels::CLIWebSearch(ctx, env, record, system, question);
}

base::Result<fnmodels::WebAnswer> Assistant::ResponsesSearch(const base::Context& ctx, const config::LLM& record,
                                                             const std::string& system, const std::string& question) {
  auto fetch = [this](const base::Context& c, const std::string& provider, const localfn::FetchRequest& r) {
    return LLMFetch(c, provider, r);
  };
  return fnmodels::responsesSearch(ctx, fetch, record, system, question);
}

base::Result<std::shared_ptr<fnmodels::BrowserSession>> Assistant::StartBrowserSession(
    const base::Context& ctx, const std::string& system, const std::string& task,
    const std::vector<complete::ToolSpec>& tools) {
  // The browser model when it is set and listed, else the active model.
  config::LLM model = registry().Current();
  PELMAR_ASSIGN(std::string id, browserModel(registry()));
  if (!id.empty())
    if (auto m = registry().Model(id)) model = std::move(*m);
  fnmodels::BrowserEnv env;
  env.Find = cliFind();
  env.CLIEnv = cliEnv();
  return fnmodels::StartBrowserSession(ctx, model, MCPURL(), system, task, tools, env);
}
base::Result<boost::json::value> Assistant::Usage(int days) {
  auto r = usage::Report(cfg_->Dir, days, std::chrono::system_clock::now());
  if (!r.ok()) return r.error();
  return usage::ToJSON(*r);
}

}  // namespace pelmar::assistant
