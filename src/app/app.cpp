#include "app/app.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "agent/null.h"
#include "app/internal.h"
#include "assistant/assistant.h"
#include "base/env.h"
#include "base/format.h"
#include "base/io.h"
#include "base/lang.h"
#include "base/log.h"
#include "brand/brand.h"
#include "browser/chrome/chrome.h"
#include "config/config.h"
#include "connect/null.h"
#include "connect/store/store.h"
#include "extbridge/ws/bridge.h"
#include "http/http.h"
#include "http/tls.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"
#include "localdb/localdb.h"
#include "localfn/run/runtime.h"
#include "localsite/render/render.h"
#include "lumbra/host.h"
#include "lumbra/regions.h"
#include "lumbra/workspace.h"
#include "mcphub/hub/hub.h"
#include "platform/platform.h"
#include "projects/projects.h"
#include "relay/ws/relay_ws.h"
#include "server/builtin/builtin.h"
#include "server/server.h"
#include "server/settings/settings.h"
#include "tunnel/ws/ws.h"
#include "version/version.h"
#include "webui/webui.h"
#include "wsgit/git.h"

namespace pelmar::app {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {
// Tells whether the service has given its first answer. Any thread.
class FirstAnswer {
 public:
  void Given() {
    if (given_.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lk(mu_);
    given_.store(true);
    cv_.notify_all();
  }
  bool given() const { return given_.load(std::memory_order_relaxed); }
  // Returns once the first answer was given, or after `most`.
  void Wait(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, most, [this] { return given_.load(); });
  }

 private:
  std::atomic<bool> given_{false};
  std::mutex mu_;
  std::condition_variable cv_;  // with mu_: given_ turned true
};
}  // namespace

struct Instance::Impl {
  std::string URL;
  std::shared_ptr<FirstAnswer> firstAnswer;
  std::shared_ptr<config::Config> cfg;
  server::Server srv;
  std::shared_ptr<mcphub::Hub> hub;
  // The function runtime; shutdown ends its engine workers.
  std::shared_ptr<localfn::run::FunctionRuntime> functions;
  std::unique_ptr<http::Server> hs;
  std::unique_ptr<http::Listener> ln;
  // The HTTPS server and its listener of a server deployment with a TLS
  // port, and the thread that serves it (Serve starts it, Shutdown joins it).
  std::unique_ptr<http::Server> hsTLS;
  std::unique_ptr<http::Listener> lnTLS;
  std::thread servingTLS;
};

namespace {

constexpr milliseconds kHeaderLimit{10000};
// A request body none of whose bytes come for this long ends its request (408).
constexpr milliseconds kBodyIdleLimit{60000};
constexpr milliseconds kChatStopLimit{5000};
constexpr milliseconds kHTTPStopLimit{3000};
// The latest the platform's description is first read after the start when
// no request comes.
constexpr milliseconds kWarmLatest{1000};

// The handler, telling `first` when its first answer is out.
http::Handler afterFirstAnswer(http::Handler h, std::shared_ptr<FirstAnswer> first) {
  return [h = std::move(h), first = std::move(first)](http::ResponseWriter& w, http::Request& r) {
    h(w, r);
    if (!first->given()) first->Given();
  };
}

// Waits up to 120 s for the PostgreSQL server of a configured DatabaseURL
// before the first project opens. Past the limit the service starts anyway and
// the records store connects when tables are first used.
void waitForDatabase(const config::Config& cfg) {
  if (cfg.DatabaseURL.empty()) return;
  localdb::SetPoolSize(cfg.DatabasePoolSize);
  auto st = localdb::WaitPostgres(base::Context::Background(), cfg.DatabaseURL, std::chrono::seconds(120),
                                  [](const base::Error& e) { base::Logf("等 Postgres：%v", e); });
  if (!st.ok()) base::Logf("%v；先启动，用到业务表时再连", st.error());
}

// Makes sure the assistant's own project exists for editions that want one.
base::Status ensureAssistantWorkspace(config::Config& cfg) { return server::settings::EnsureAssistantWorkspace(cfg); }

// The default project opened at start, or none. A project that cannot be
// opened leaves none, with one log line that says why; so does one whose id
// is not its folder's name (requests naming the folder's id cannot find it).
std::optional<lumbra::Workspace> openDefaultProject(const config::Config& cfg) {
  std::string dir = cfg.BackendDir();
  if (dir.empty()) return std::nullopt;
  std::string host = lumbra::normHost(cfg.Current()->Lumbra);
  if (host.empty()) host = lumbra::DefaultHost();
  auto ws = lumbra::OpenWorkspaceOn(dir, host);
  if (!ws.ok()) {
    server::LogProjectNotOpened(dir, ws.error().Message());
    return std::nullopt;
  }
  if (std::string id = cfg.BackendID(); ws->ProjectID != id) {
    server::LogProjectNotOpened(dir, i18n::Tf("它的 project_id 是 %s，和文件夹名 %s 不一样",
                                              "its project_id is %s, not the folder's name %s", ws->ProjectID, id));
    return std::nullopt;
  }
  return *ws;
}

// Puts the program's own folder (or ../Resources/bin beside it, when that
// exists) in front of PATH, so programs shipped with it are found first.
void putProgramFolderOnPath() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) return;
  fs::path dir = fs::path(*exe).parent_path();
  std::error_code ec;
  fs::path res = (dir / ".." / "Resources" / "bin").lexically_normal();
  if (fs::is_directory(res, ec)) dir = res;
  // Through the environment table: threads already run.
  base::SetEnv("PATH", dir.string() + ":" + base::Getenv("PATH"));
}

std::string callbackURL(const config::Config& cfg) {
  if (cfg.Server) return "";
  return "http://" + cfg.LocalAddr() + "/_velmont/oauth/callback";
}

// The services the core is given: this program's assistant and hub (made
// above), browser manager, connection store, extension bridge, renderers and
// the remote-access tunnel (made on a single computer only), the node hub (a
// server deployment) and the team-server links' node clients (a single computer).
server::Services services(const config::Config& cfg, std::shared_ptr<agent::Agent> root,
                          std::shared_ptr<mcphub::Hub> hub, std::shared_ptr<localfn::Runtime> functions) {
  server::Services sv;
  sv.root = std::move(root);
  sv.mcp = std::move(hub);
  browser::ManagerOptions bopts;
  bopts.Dir = (fs::path(cfg.Dir) / "browser").string();
  bopts.CheckHost = [](const std::string& host) { return httpc::checkTarget(host, brand::AllowPrivateFetch()); };
  sv.browser = browser::NewChromeManager(std::move(bopts));
  sv.conns = connect::store::NewStore(cfg.Dir, projects::localProjects(cfg));
  // Managed Instagram on a single computer.
  if (!cfg.Server && brand::Env("INSTAGRAM_MANAGED_PREVIEW") != "0") {
    if (auto svc = connect::store::NewInstagramService(lumbra::BuiltinHost())) {
      auto st = sv.conns->RegisterManaged("instagram", "Instagram", "通过浏览器连接专业账号，授权凭据由服务保管。",
                                          "Connect professional accounts in your browser; credentials stay with "
                                          "the service.",
                                          {}, svc);
      if (!st.ok()) base::Logf("Register Instagram: %v", st.error());
    }
  }
  // The extension's connections, also in a server deployment (where no
  // native host is registered and the route refuses them).
  extbridge::WsBridge::Options eopts;
  eopts.extensionIDs = brand::CurrentEdition().ExtensionIDs;
  sv.ext = std::make_shared<extbridge::WsBridge>(std::move(eopts));
  sv.tunnel = [](tunnel::Host h) { return tunnel::ws::NewClient(std::move(h)); };
  sv.nodeHub = [](relay::AuthFn auth) { return relay::NewHub(std::move(auth)); };
  sv.nodeClient = [](relay::Host h) { return relay::NewClient(std::move(h)); };
  // One site configuration engine for every project's renderer.
  sv.renderer = [loadSite = localsite::render::NewSiteLoader()](localsite::Options opts) {
    return localsite::render::NewRenderer(localsite::render::RenderOptions{std::move(opts), loadSite});
  };
  sv.functions = std::move(functions);
  return sv;
}

}  // namespace

void Print(int fd, std::string_view text) {
  (void)base::WriteAllErrno(fd, text.data(), text.size());  // nowhere left to print to
}

Instance::Instance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Instance::~Instance() {
  // An instance dropped without Shutdown still ends its HTTPS thread.
  if (impl_ && impl_->servingTLS.joinable()) {
    impl_->hsTLS->Shutdown(milliseconds(0));
    impl_->servingTLS.join();
  }
}

const std::string& Instance::URL() const { return impl_->URL; }

base::Result<std::unique_ptr<Instance>> Start(const std::string& web, base::Clock* clock) {
  auto in = std::make_unique<Instance::Impl>();

  // The configuration.
  PELMAR_ASSIGN(in->cfg, config::Load());
  config::Config& cfg = *in->cfg;

  // The listening socket is opened before anything starts.
  PELMAR_ASSIGN(in->ln, listen(cfg));
  in->URL = "http://" + cfg.Addr() + "/";

  // git's probe (it runs `git --version`) goes on beside the rest of the
  // start: the default project's opening below waits for its answer.
  std::thread([] { (void)wsgit::gitBin(); }).detach();  // its answer is kept for every later caller
  // So does the first reading of the platform's description (system_info),
  // which the status answer uses: it answers at once while the reading (an
  // outbound request, and libcurl's loading) goes on. The reading begins
  // once the first answer is out (or kWarmLatest after the start): while a
  // library loads, no thread of the process can start a thread, and the
  // start and the first request make several.
  in->firstAnswer = std::make_shared<FirstAnswer>();
  lumbra::WarmSystemInfo(
      cfg.Current()->Lumbra.empty() ? lumbra::DefaultHost() : lumbra::normHost(cfg.Current()->Lumbra),
      [first = in->firstAnswer] { first->Wait(kWarmLatest); });

  // The PostgreSQL server of a shared records store.
  waitForDatabase(cfg);

  // The legacy project folder moves into backends.
  if (auto st = cfg.MigrateLegacyBackend(); !st.ok()) {
    base::Logf("把老的项目目录挪进 backends 失败，照旧用老位置：%v", st.error());
  }

  // The assistant's own project.
  if (auto st = ensureAssistantWorkspace(cfg); !st.ok()) {
    base::Logf("建助手的工作空间失败：%v", st.error());
  }

  // The default project.
  std::optional<lumbra::Workspace> workspace = openDefaultProject(cfg);

  // The web application's files: embedded, or the folder given.
  std::shared_ptr<const webui::Tree> files = web.empty() ? webui::FS() : webui::DirFS(web);

  // The program's folder in front of PATH.
  putProgramFolderOnPath();

  // The root assistant and the built-in skills.
  // SKILL.md links are fetched under the outbound-address policy.
  assistant::Options aopts;
  aopts.skillInstall.allowPrivate = brand::AllowPrivateFetch();
  std::shared_ptr<agent::Agent> root = assistant::New(in->cfg, std::move(aopts));
  if (auto st = root->InstallSkills(); !st.ok()) {
    Print(2, base::Format("  ! 安装 skill 失败：%v\n", st.error()));
  }

  // The MCP hub.
  mcphub::hub::Options hubOpts;
  hubOpts.dir = cfg.Dir;
  hubOpts.callbackURL = callbackURL(cfg);
  hubOpts.version = version::Version();
  hubOpts.allowPrivate = brand::AllowPrivateFetch();
  in->hub = mcphub::hub::NewHub(std::move(hubOpts));

  // Functions run in workers of this program (its js-worker mode), as many at
  // once as the FUNCTION_WORKERS setting allows.
  localfn::run::Options fopts;
  fopts.engine.maxWorkers = cfg.FunctionWorkers;
  in->functions = localfn::run::NewRuntime(fopts);

  // The shared server core, over the services of this program.
  PELMAR_ASSIGN(in->srv, server::New(in->cfg, files, workspace, services(cfg, root, in->hub, in->functions)));

  // The hub reads its servers' configuration.
  if (auto st = in->hub->Reload(); !st.ok()) {
    Print(2, base::Format("  ! MCP 配置有误：%v\n", st.error()));
  }

  // The plain HTTP server. Each connection holds a descriptor: the soft
  // limit (often 1024) would otherwise stop it long before the cap.
  uint64_t openFiles = platform::RaiseOpenFileLimit();
  http::ServerOptions opts;
  opts.readHeaderTimeout = kHeaderLimit;
  opts.bodyIdleTimeout = kBodyIdleLimit;
  opts.maxConnections = static_cast<size_t>(cfg.MaxConnections);
  opts.clock = clock;
  if (openFiles > 0 && openFiles < opts.maxConnections + opts.maxStreams + 256) {
    base::Logf("最多只能打开 %d 个文件，连接数上限 %d（另有事件流 %d 个）可能用不满", openFiles, opts.maxConnections,
               opts.maxStreams);
  }
  in->hs = std::make_unique<http::Server>(afterFirstAnswer(in->srv.HTTPHandler(), in->firstAnswer), opts);

  // The HTTPS server of a server deployment with a TLS port: certificates
  // from the domain manager per handshake (it need not have a domain yet),
  // the whole request chain without the plain listener's domain front.
  if (std::optional<http::TLSConfig> tls = in->srv.TLSConfig(); tls && cfg.TLSPort > 0) {
    if (cfg.TLSPort > 65535) return base::Invalid(base::Format("listen: no such port: %d", cfg.TLSPort));
    PELMAR_ASSIGN(in->lnTLS, http::ListenTLS(cfg.Host, static_cast<uint16_t>(cfg.TLSPort), std::move(*tls)));
    in->hsTLS = std::make_unique<http::Server>(afterFirstAnswer(in->srv.Handler(), in->firstAnswer), opts);
  }

  // The banner tells the user where the service listens.
  std::string banner = base::Format("  ✓ Pelmar %s\n", version::Version());
  banner += base::Format("    运营后台  %s\n", in->URL);
  // Only a project that opened is named.
  std::string projectDir = workspace ? in->srv.DefaultProjectDir() : "";
  if (!projectDir.empty()) {
    banner += base::Format("    工作目录  %s\n", projectDir);
  } else {
    banner += "    还没有运营后台：打开上面的地址，按提示登录和初始化\n";
  }
  // A fresh server deployment: the first admin's setup needs this code.
  if (const std::string& code = in->srv.SetupCode(); !code.empty())
    banner += base::Format("    初始化码  %s（创建第一个管理员时要填）\n", code);
  Print(1, base::Rename(banner));

  return std::make_unique<Instance>(std::move(in));
}

base::Status Instance::Serve() {
  Impl& in = *impl_;
  if (!in.ln) return base::Invalid("serve: the listener is already in use");
  // The HTTPS server on a thread of its own; its failure is logged, the
  // plain server goes on.
  if (in.hsTLS && in.lnTLS) {
    in.servingTLS = std::thread([&in, l = std::move(in.lnTLS)]() mutable {
      if (base::Status st = in.hsTLS->Serve(std::move(l)); !st.ok()) base::Logf("HTTPS 服务停了：%v", st.error());
    });
  }
  return in.hs->Serve(std::move(in.ln));
}

void Instance::Shutdown() {
  Impl& in = *impl_;
  // Running chats, up to 5 s.
  in.srv.StopRuns(kChatStopLimit);
  // Function runs: their engine workers end, and the runs with them. A run
  // stopped here may keep its window for the user as it ends, so the kept
  // windows are closed only after the runs have ended.
  in.functions->Close();
  // Browser windows kept open for the user.
  in.srv.Browser().CloseKept();
  // The HTTP servers, within one 3 s deadline.
  auto deadline = std::chrono::steady_clock::now() + kHTTPStopLimit;
  auto left = [&] {
    auto d = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    return d.count() > 0 ? d : milliseconds(0);
  };
  in.hs->Shutdown(left());
  if (in.hsTLS) in.hsTLS->Shutdown(left());
  if (in.servingTLS.joinable()) in.servingTLS.join();
  // The MCP hub's server sessions.
  in.hub->Close();
}

}  // namespace pelmar::app
