#include "server/server.h"

#include <filesystem>

#include <boost/url/parse.hpp>

#include "accounts/store.h"
#include "auth/roles.h"
#include "auth/user.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "brand/brand.h"
#include "browser/manager.h"
#include "connect/store.h"
#include "domain/domain.h"
#include "i18n/i18n.h"
#include "i18n/unavailable.h"
#include "lumbra/host.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "mcphub/hub.h"
#include "nodes/registry.h"
#include "projects/projects.h"
#include "remoteaccess/remoteaccess.h"
#include "server/core.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "tunnel/machine.h"

namespace pelmar::server {

namespace {

// Connection renewal: 60 s after start, then 6 h after each renewal ended.
void renewConnections(const Server& s, const base::Context& ctx) {
  if (!ctx.Wait(std::chrono::seconds(60))) return;
  for (;;) {
    s.C().conns->RenewDue(ctx);
    if (!ctx.Wait(std::chrono::hours(6))) return;
  }
}

// Runs a named task of the registry now, on the caller's thread.
void callTask(const Server& s, std::string_view name) {
  if (const Task* t = s.C().handlers->FindTask(name)) (*t)(s, s.C().loops);
}

// Starts a named task of the registry in a task of its own.
void startNamed(const Server& s, std::string_view name) {
  if (const Task* t = s.C().handlers->FindTask(name)) startTask(s, *t);
}

}  // namespace

// --- Views ------------------------------------------------------------------------

http::Handler Server::Handler() const {
  Server s = *this;
  return canonicalPaths(guard(s, [s](http::ResponseWriter& w, http::Request& r) {
    Server v = requestView(s, r);
    servingView serving(v);
    routeTableOf(v).mux.Serve(w, r);
  }));
}

http::Handler Server::HTTPHandler() const {
  // In a server deployment the domain manager's front (the authority's
  // HTTP-01 answers, the self-check path, the redirect of the bound name to
  // https) stands before the chain. The handler shares the manager, so it
  // may outlive the core's last view.
  std::shared_ptr<domain::Manager> m = c_->domain;
  if (!m) return Handler();
  http::Handler front = m->HTTPHandler(Handler());
  return [m, front = std::move(front)](http::ResponseWriter& w, http::Request& r) { front(w, r); };
}

std::optional<http::TLSConfig> Server::TLSConfig() const {
  // Only the domain manager of a server deployment chooses certificates.
  std::shared_ptr<domain::Manager> m = c_->domain;
  if (!m) return std::nullopt;
  http::TLSConfig tc = m->TLSConfig();
  tc.choose = [m, choose = std::move(tc.choose)](const std::string& name, bool acmeTLS) {
    return choose(name, acmeTLS);
  };
  return tc;
}

void Server::StopRuns(std::chrono::milliseconds limit) const {
  std::vector<std::shared_ptr<agent::Agent>> agents;
  for (const Server& v : views(*this))
    if (v.P().agent) agents.push_back(v.P().agent);
  if (c_->none->agent) agents.push_back(c_->none->agent);
  for (auto& a : agents) a->Abort("");
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t running = 0;
    for (auto& a : agents) running += a->RunningChats().size();
    if (running == 0) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      base::Logf("退出时仍有对话没收尾");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

const std::string& Server::SetupCode() const { return c_->setupCode; }

std::string Server::DefaultProjectDir() const {
  const std::string backend = c_->cfg->Current()->Backend;
  if (!validProjectID(backend)) return "";
  return c_->cfg->DirFor(backend);
}

mcphub::Hub& Server::MCP() const { return *c_->mcp; }
browser::Manager& Server::Browser() const { return *c_->browser; }
config::Config& Server::Cfg() const { return *c_->cfg; }

bool WeakServer::Names(const Server& s) const {
  // Owners compare by their control blocks, which a weak reference keeps: a
  // record that lives shares its block with no other. A view with no owner
  // (a borrowed core) is never named, as Lock never gives one.
  auto same = [](const auto& weak, const auto& strong) {
    return std::weak_ptr<void>().owner_before(strong) && !weak.owner_before(strong) && !strong.owner_before(weak);
  };
  return same(c_, s.CorePtr()) && same(p_, s.ProjectPtr());
}

std::optional<Server> WeakServer::Lock() const {
  std::shared_ptr<core> c = c_.lock();
  std::shared_ptr<project> p = p_.lock();
  if (!c || !p) return std::nullopt;
  return Server(std::move(c), std::move(p));
}

void failGone(http::ResponseWriter& w) {
  fail(w, 503, i18n::KindErrorf(base::Kind::kNotConnected, "服务正在关闭", "The service is shutting down"));
}

Server noneView(const Server& s) { return Server(s.CorePtr(), s.C().none); }

std::optional<Server> openView(const Server& s, const std::string& id) {
  core& c = s.C();
  // Every request asks this, nearly always for the same record: the thread
  // remembers it (weakly, so that a closed record is not kept alive) until
  // the projects change, instead of taking projMu each time.
  struct lastFound {
    uint64_t core = 0;
    uint64_t generation = 0;
    std::string id;
    std::weak_ptr<project> p;
  };
  thread_local lastFound last;
  if (last.core == c.uid && last.generation == c.projectsGen.load(std::memory_order_acquire) && last.id == id)
    if (std::shared_ptr<project> p = last.p.lock(); p && p->ready) return Server(s.CorePtr(), std::move(p));
  std::lock_guard<std::mutex> lock(c.projMu);
  auto it = c.projects.find(id);
  if (it == c.projects.end() || !it->second->ready) return std::nullopt;
  last = {c.uid, c.projectsGen.load(std::memory_order_relaxed), id, it->second};
  return Server(s.CorePtr(), it->second);
}

std::vector<Server> views(const Server& s) {
  std::vector<Server> out;
  std::lock_guard<std::mutex> lock(s.C().projMu);
  for (auto& [id, p] : s.C().projects)
    if (p->ready) out.emplace_back(s.CorePtr(), p);
  return out;
}

bool validProjectID(std::string_view id) { return lumbra::ValidProjectID(id); }

agent::ToolList projectTools(const Server& s) {
  agent::ToolList tools;
  if (!s.C().cfg->Server && brand::WorkspaceMode()) return tools;
  for (const char* name : {kDbTools, kPageTools}) {
    auto it = s.C().handlers->tools.find(name);
    if (it == s.C().handlers->tools.end()) continue;
    for (auto& t : it->second(s)) tools.push_back(t);
  }
  return tools;
}

void refreshTools(const Server& s) {
  core& c = s.C();
  agent::ToolList rootTools = projectTools(noneView(s));
  for (auto& t : c.mcp->Tools("")) rootTools.push_back(t);
  c.root->SetTools(std::move(rootTools));
  for (const Server& v : views(s)) {
    agent::ToolList tools = projectTools(v);
    for (auto& t : c.mcp->Tools(v.P().ws.APIHost)) tools.push_back(t);
    if (v.P().agent) v.P().agent->SetTools(std::move(tools));
  }
}

void Detach(const Server& s) {
  core& c = s.C();
  if (s.ProjectPtr() == c.none) return;
  {
    std::lock_guard<std::mutex> lock(c.projMu);
    auto it = c.projects.find(s.P().ws.ProjectID);
    if (it != c.projects.end() && it->second == s.ProjectPtr()) {
      c.projects.erase(it);
      c.projectsGen.fetch_add(1, std::memory_order_release);
    }
  }
  s.P().ready = false;
  if (s.P().unwatch) {
    s.P().unwatch();
    s.P().unwatch = nullptr;
  }
}

namespace {

// callbackURL of a server deployment reached at base (publicBase).
std::string callbackURLAt(std::string_view base) {
  constexpr std::string_view kPath = "/_velmont/oauth/callback";
  auto u = boost::urls::parse_uri(base);
  if (!u) return "";
  if (u->scheme() == "https") return "https://" + std::string(u->encoded_host_and_port()) + std::string(kPath);
  // Plain HTTP works only for the machine's own address.
  const std::string host = base::ToLower(u->host_address());
  if (host != "127.0.0.1" && host != "localhost" && host != "::1") return "";
  return "http://127.0.0.1:" + (u->has_port() ? std::string(u->port()) : std::string("80")) + std::string(kPath);
}

}  // namespace

std::string callbackURL(const Server& s, const http::Request& r) {
  if (!s.C().cfg->Server) return "http://" + s.C().cfg->LocalAddr() + "/_velmont/oauth/callback";
  return callbackURLAt(publicBase(s, r));
}

bool hasCallbackURL(const Server& s, const http::Request& r) {
  if (!s.C().cfg->Server) return true;
  // Every status answer asks; the address is parsed again only when the
  // base differs from the one this thread asked about last.
  struct lastAnswer {
    std::string base;
    bool has = false;
  };
  thread_local lastAnswer last;
  thread_local std::string base;
  publicBaseTo(s, r, base);
  if (base != last.base || last.base.empty()) {
    last.has = !callbackURLAt(base).empty();
    last.base = base;
  }
  return last.has;
}

base::Error errNoCallbackURL() {
  return i18n::New(
      "用 IP 打开时没法用账号授权（授权方只认 HTTPS 或本机地址）：先在 设置 → 域名 绑一个域名，或者用 "
      "lumbra 个人访问令牌连接",
      "Account authorization doesn't work over a plain IP address (providers only accept HTTPS or this "
      "machine's address): bind a domain in Settings → Domain first, or connect lumbra with a personal "
      "access token",
      base::Kind::kInvalid);
}

base::Error errImportNeedsAdmin() {
  return i18n::New("搬项目上来要管理员：用管理员的电脑令牌（服务器的 设置 → 节点）",
                   "Moving a project in needs an admin: use an admin's computer token (the server's Settings → Nodes)",
                   base::Kind::kRefused);
}

base::Status authorize(const Server& s, const http::Request& r, std::string_view apiPath) {
  if (!s.C().cfg->Server || auth::RoleAllows(auth::UserOf(r), r.method, apiPath)) return base::Ok();
  // A computer moving a project in shows this to its user: it says whose
  // token to use.
  if (apiPath == "setup/import") return errImportNeedsAdmin();
  return i18n::New("你的角色没有这个权限，找管理员", "Your role doesn't allow this; ask an admin",
                   base::Kind::kRefused);
}

// --- The remote-access tunnel ---------------------------------------------------------

namespace {

// The platform host the tunnel goes to: the configured one, else the default.
std::string tunnelPlatform(const config::Config& cfg) { return remoteaccess::PlatformHost(cfg.Current()->Lumbra); }

// Marks every request that came through the tunnel as remote, with what the
// relay says of its user and device, and takes the relay's headers off; a
// request naming no device (or one too long) goes no further.
http::Handler tunnelReader(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auth::Remote remote;
    if (!remoteaccess::ReadRelayHeaders(r, &remote)) return http::Error(w, "missing device", 403);
    r.ctx = base::Context::WithValue(r.ctx, auth::kRemoteKey, std::move(remote));
    next(w, r);
  };
}

}  // namespace

tunnel::Host tunnelHost(const std::shared_ptr<config::Config>& cfg) {
  const tunnel::Machine me = tunnel::MachineOf(cfg->Dir);
  tunnel::Host h;
  h.APIHost = [cfg] {
    std::string host = tunnelPlatform(*cfg);
    return lumbra::Declares(host, "remote_tunnel") ? host : std::string();
  };
  h.Token = [cfg] {
    auto token = lumbra::ReadToken(tunnelPlatform(*cfg));
    return token.ok() ? *token : std::string();  // not signed in
  };
  h.MachineID = me.id;
  h.MachineName = me.name;
  h.Projects = [cfg] { return projects::localProjects(*cfg); };
  h.Enabled = [cfg] { return cfg->Current()->RemoteTunnel; };
  h.OnConnect = [cfg, id = me.id] {
    remoteaccess::URLs(cfg->Dir).Refresh(base::Context::Background(), tunnelPlatform(*cfg), id);
  };
  return h;
}

void serveTunnel(const Server& s) {
  // The task's own view borrows the core: requests hold the records through
  // a weak view of the server itself.
  startTask(s, [weak = WeakServer(s)](const Server& v, const base::Context& ctx) {
    http::ServerOptions o;
    o.readHeaderTimeout = std::chrono::seconds(30);
    http::Server srv(tunnelReader([weak](http::ResponseWriter& w, http::Request& r) {
                       std::optional<Server> view = weak.Lock();
                       if (!view) return failGone(w);
                       view->Handler()(w, r);
                     }),
                     o);
    uint64_t token = ctx.OnCancel([&srv] { srv.Shutdown(std::chrono::milliseconds(0)); });
    base::Status st = srv.Serve(std::make_unique<http::ConnListener>(v.C().tunnel->Listener()));
    ctx.RemoveOnCancel(token);
    if (!st.ok() && !ctx.Done()) base::Logf("隧道：停止接收请求：%v", st.error());
  });
}

// --- Construction -------------------------------------------------------------------

core::~core() {
  if (mcp) mcp->OnChange(nullptr);
  loops.Cancel();
  // A task may start another as it ends (that one's context has ended
  // already): join until none is left.
  for (;;) {
    std::vector<TaskThread> all;
    {
      std::lock_guard<std::mutex> lock(tasksMu);
      all.swap(tasks);
    }
    if (all.empty()) break;
    for (auto& t : all)
      if (t.thread.joinable()) t.thread.join();
  }
}

Server taskView(const Server& s) {
  return Server(std::shared_ptr<core>(std::shared_ptr<core>(), s.CorePtr().get()), s.ProjectPtr());
}

void startTask(const Server& s, Task task) {
  core& c = s.C();
  // The core is borrowed (it joins this thread before it goes); the project
  // record is shared for the task's life.
  Server w = taskView(s);
  base::Context ctx = c.loops;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<core::TaskThread> finished;
  {
    std::lock_guard<std::mutex> lock(c.tasksMu);
    for (auto it = c.tasks.begin(); it != c.tasks.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = c.tasks.erase(it);
      } else {
        ++it;
      }
    }
    std::thread t([w, ctx, task = std::move(task), done] {
      task(w, ctx);
      done->store(true);
    });
    c.tasks.push_back({std::move(t), done});
  }
  // Joined outside the lock; each of these threads has already returned.
  for (auto& f : finished) f.thread.join();
}

base::Result<Server> newCore(std::shared_ptr<config::Config> cfg, std::shared_ptr<const webui::Tree> web,
                             std::optional<lumbra::Workspace> workspace, Services services, const Registry* handlers) {
  const bool local = !cfg->Server;
  const std::pair<bool, const char*> required[] = {{!services.root, "root"},       {!services.mcp, "mcp"},
                                                   {!services.browser, "browser"}, {!services.conns, "conns"},
                                                   {!services.ext, "ext"},         {!services.renderer, "renderer"}};
  for (const auto& [missing, name] : required)
    if (missing) return base::Invalid(base::Format("server: the service %s is missing", name));
  if (handlers) PELMAR_TRY(checkWhole(*handlers));

  // Secrets, then the core over the program's services (the program
  // registers managed connection providers on its store before).
  auto c = std::make_shared<core>();
  c->cfg = cfg;
  c->web = std::move(web);
  c->mcp = std::move(services.mcp);
  c->root = services.root;
  c->secrets = cfg->LoadSecrets();
  c->conns = std::move(services.conns);
  c->browser = std::move(services.browser);
  c->newRenderer = std::move(services.renderer);
  c->functions = std::move(services.functions);
  if (local) c->newNodeClient = std::move(services.nodeClient);
  c->handlers = handlers;
  if (!local) {
    // A server deployment does not start without its accounts.
    PELMAR_ASSIGN(std::unique_ptr<accounts::Store> store, accounts::Store::Open(cfg->Dir));
    c->accounts = std::move(store);
    c->cliToken = accounts::CLIToken(cfg->Dir);
    c->nodeRegistry = nodes::Registry::Open(cfg->Dir);
    if (services.nodeHub)
      c->nodeHub = services.nodeHub([reg = c->nodeRegistry](const std::string& token) { return reg->Auth(token); });
    // The custom domain: a bound one's certificate is loaded or obtained in
    // the background.
    domain::Config dc = domain::ConfigFromEnvironment(cfg->Dir);
    if (services.domain) services.domain(dc);
    c->domain = std::make_shared<domain::Manager>(std::move(dc));
    c->setupCode = c->accounts->ArmSetupCode();
    if (!c->setupCode.empty())
      base::Logf("还没有账号：第一个管理员的一次性初始化码是 %s（也存在 %s）", c->setupCode,
                 (std::filesystem::path(cfg->Dir) / "setup-code").string());
  }
  if (handlers) {
    core::statusHookSet& h = c->statusHooks;
    h.keptCert = handlers->KeptStatus(kCertWarning);
    h.cert = handlers->Status(kCertWarning);
    h.keptUpdate = handlers->KeptStatus(kUpdateNotice);
    h.update = handlers->Status(kUpdateNotice);
    h.user = handlers->Status(kCurrentUser);
    h.switchedTo = handlers->Status(kMainViewSwitchedTo);
    h.keptAssistant = handlers->KeptStatus(kProjectAssistant);
    h.assistant = handlers->Status(kProjectAssistant);
    h.minAPI = handlers->Status(kDirMinAPI);
    h.moved = handlers->Status(kMovedTo);
    h.siteRemote = handlers->Status(kSiteRemote);
    h.fileName = handlers->Status(kProjectFileName);
  }
  std::shared_ptr<agent::Agent> root = std::move(services.root);

  // The `none` record.
  c->none = std::make_shared<project>();
  c->none->agent = root;
  Server s(c, c->none);

  // Self-hosted platform addresses.
  lumbra::SetCustom(cfg->Current()->LumbraCustom);

  // Team-server links (the server-deployment stores were refused above).
  if (local) callTask(s, kSyncTeamServers);

  // The extension bridge, given to the browser manager.
  c->ext = std::move(services.ext);
  c->browser->SetExt(c->ext);

  // Native-messaging host registration.
  if (local) startNamed(s, kRegisterBrowserHost);

  // The assistant's tool-server address.
  root->SetMCPURL("http://" + cfg->LocalAddr() + "/_velmont/mcp");

  // Template sources.
  callTask(s, kSetTemplateSources);

  // The remote-access tunnel.
  if (local && services.tunnel) {
    c->tunnel = services.tunnel(tunnelHost(cfg));
    if (c->tunnel) {
      c->tunnel->Start(c->loops);
      serveTunnel(s);
    }
  }

  // Move-in of legacy projects, then warming of the setup lists.
  if (local) {
    const Task* moveIn = handlers->FindTask("moveInAll");
    const Task* warm = handlers->FindTask("warmSetup");
    if (moveIn || warm) {
      startTask(s, [moveIn, warm](const Server& v, const base::Context& ctx) {
        if (moveIn) (*moveIn)(v, ctx);
        if (warm) (*warm)(v, ctx);
      });
    }
  }

  // The background loops.
  startNamed(s, kRunSchedules);
  startTask(s, renewConnections);
  startNamed(s, kRunInboxes);
  startNamed(s, kRunInboxRelay);
  startNamed(s, kRetryFeedback);

  // Tool lists, now and whenever the hub changes.
  c->mcp->OnChange([weak = WeakServer(s)] {
    if (std::optional<Server> v = weak.Lock()) refreshTools(*v);
  });
  refreshTools(s);

  // The project opened at start becomes the current project.
  if (workspace) activate(s, *workspace);
  return s;
}

}  // namespace pelmar::server
