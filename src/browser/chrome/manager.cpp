// The Chrome manager: profiles and their ids, launches in three window
// modes, the busy and kept tables.
//
// mu_ guards busy_ and kept_ and is never held while a browser starts, a
// page closes or a command runs; moveMu_ orders moves of old profile
// folders.
#include "browser/chrome/chrome.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/url/parse.hpp>

#include "base/file.h"
#include "base/format.h"
#include "brand/brand.h"
#include "browser/chrome/internal.h"
#include "browser/chrome/page.h"
#include "extbridge/bridge.h"
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "platform/proc_info.h"
#include "platform/process.h"

namespace pelmar::browser {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using chrome::chromePage;

namespace {

constexpr const char* kIDFile = "velmont-profile-id";

bool isUser(const std::string& name) { return name == "@user" || base::HasPrefix(name, "@user/"); }

// "@user", or "@user/pelmar-" and 36 of 0-9, a-f and "-".
bool userForm(const std::string& name) {
  if (name == "@user") return true;
  constexpr std::string_view kNamed = "@user/pelmar-";
  if (!base::HasPrefix(name, kNamed) || name.size() != kNamed.size() + 36) return false;
  for (size_t i = kNamed.size(); i < name.size(); i++) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

base::Error invalidUserProfile(const std::string& name) {
  const std::string q = base::Quote(name);
  return i18n::New(base::Format("profile 名不对：%s（用户自己的浏览器写 @user）", q),
                   base::Format("Invalid profile: %s (use @user for your own browser)", q), base::Kind::kInvalid);
}

base::Error chromeNotFound() {
  return i18n::New("没找到 Chrome：请先安装 Google Chrome", "Chrome not found: please install Google Chrome first",
                   base::Kind::kNotExist);
}

base::Error busyError(const std::string& name) {
  return i18n::New(base::Format("%s 的浏览器正在被另一个任务使用，等它跑完再试", name),
                   base::Format("The %s browser is being used by another task; try again when it finishes", name),
                   base::Kind::kRefused);
}

base::Error openElsewhere(const std::string& name) {
  return i18n::New(
      base::Format("%s 的浏览器已经在别处打开了（比如之前的登录窗口还没关），关掉再试", name),
      base::Format("The %s browser is already open elsewhere (e.g. an earlier sign-in window); close it and try again",
                   name),
      base::Kind::kRefused);
}

// The id in the profile folder, made now when there is none. An id is
// returned even when it could not be written.
base::Result<std::string> ensureProfileID(const fs::path& dir, base::Status* wrote) {
  if (auto text = base::ReadFile(dir / kIDFile); text.ok()) {
    std::string id = base::TrimSpace(*text);
    if (!id.empty()) return id;
  }
  std::string id = base::RandomHex(12);
  *wrote = base::WriteFileAtomic(dir / kIDFile, id + "\n", 0600);
  return id;
}

// A browser process of this computer holds the profile: its SingletonLock
// names "<host>-<pid>" of a live process.
bool heldElsewhere(const fs::path& dir) {
  std::error_code ec;
  fs::path target = fs::read_symlink(dir / "SingletonLock", ec);
  if (ec) return false;
  std::string t = target.string();
  size_t dash = t.rfind('-');
  if (dash == std::string::npos) return false;
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  if (t.substr(0, dash) != host) return false;
  int pid = std::atoi(t.c_str() + dash + 1);
  return pid > 0 && platform::InspectProcess(pid).ok();
}

// /dev/shm too small for the browser's shared memory (as in some containers).
bool smallShm() {
  struct statvfs st;
  if (::statvfs("/dev/shm", &st) != 0) return true;
  return static_cast<uint64_t>(st.f_blocks) * st.f_frsize < (512ull << 20);
}

class chromeManager : public Manager, public std::enable_shared_from_this<chromeManager> {
 public:
  explicit chromeManager(ManagerOptions opts) : opts_(std::move(opts)) {}

  base::Result<Lease> Acquire(const Options& o) override;
  base::Result<std::string> ProfileID(const std::string& name) override;
  bool Keep(const std::shared_ptr<Page>& page) override;
  void CloseKept() override;
  void SetExt(std::shared_ptr<extbridge::Bridge> ext) override {
    std::lock_guard<std::mutex> lk(mu_);
    ext_ = std::move(ext);
  }
  base::Status LaunchUserChrome() override;
  std::string FindChrome() override;

 private:
  // The user's own Chrome: the extension connection for the request (asking
  // the user to allow the site when needed), a driven page on one of its
  // tabs, and the connection id a user profile stands for.
  base::Result<std::shared_ptr<extbridge::Conn>> pickUser(const Options& o);
  base::Result<std::shared_ptr<chromePage>> openUser(const Options& o);
  base::Result<std::string> userProfileID(const std::string& profile);
  std::shared_ptr<extbridge::Bridge> ext();

  base::Result<std::shared_ptr<chromePage>> open(const Options& o);
  fs::path profileDir(const std::string& name);
  void free(const std::string& profile, const chromePage* page);
  // The clock of the pages' time-outs.
  base::Clock& clock() const { return opts_.Clock ? *opts_.Clock : base::SystemClock(); }

  const ManagerOptions opts_;
  std::mutex mu_;
  std::map<std::string, bool> busy_;                         // guarded by mu_
  std::map<std::string, std::shared_ptr<chromePage>> kept_;  // guarded by mu_
  std::shared_ptr<extbridge::Bridge> ext_;                   // guarded by mu_
  std::mutex moveMu_;
};

std::string chromeManager::FindChrome() {
  if (std::string own = brand::Env("CHROME"); !own.empty() && ::access(own.c_str(), X_OK) == 0) return own;
  for (const char* name : {"google-chrome-stable", "google-chrome", "chromium", "chromium-browser",
                           "microsoft-edge-stable", "microsoft-edge", "brave-browser"})
    if (auto p = platform::LookPath(name); p.ok()) return *p;
  return "";
}

base::Status chromeManager::LaunchUserChrome() {
  const std::string program = FindChrome();
  if (program.empty()) return chromeNotFound();
  auto p = platform::RealLauncher().Start(platform::Command(program));
  if (!p.ok()) return p.error();
  (*p)->Detach();
  return {};
}

fs::path chromeManager::profileDir(const std::string& name) {
  fs::path dir = fs::path(opts_.Dir) / name;
  if (name.find('/') == std::string::npos) return dir;
  // A folder from before profiles were scoped goes to the first project
  // that asks for its name.
  std::lock_guard<std::mutex> lk(moveMu_);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    fs::path old = fs::path(opts_.Dir) / chrome::profileName(name);
    if (fs::is_directory(fs::symlink_status(old, ec))) {
      if (base::MkdirAll(dir.parent_path(), 0700).ok()) fs::rename(old, dir, ec);  // a failed move leaves a new folder
    }
  }
  return dir;
}

base::Result<std::string> chromeManager::ProfileID(const std::string& name) {
  if (isUser(name)) return userProfileID(name);
  if (!chrome::validProfileName(name)) return chrome::invalidProfileName(name);
  fs::path dir = profileDir(name);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return std::string();
  base::Status wrote;
  return ensureProfileID(dir, &wrote);
}

void chromeManager::free(const std::string& profile, const chromePage* page) {
  std::lock_guard<std::mutex> lk(mu_);
  busy_.erase(profile);
  auto it = kept_.find(profile);
  if (it != kept_.end() && it->second.get() == page) kept_.erase(it);
}

base::Result<std::shared_ptr<chromePage>> chromeManager::open(const Options& o) {
  // The name, and a browser to start.
  if (isUser(o.Profile)) return openUser(o);
  if (!chrome::validProfileName(o.Profile)) return chrome::invalidProfileName(o.Profile);
  const std::string name = chrome::profileName(o.Profile);
  const std::string program = FindChrome();
  if (program.empty()) return chromeNotFound();
  // One task per profile.
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (busy_[o.Profile] || kept_.count(o.Profile)) return busyError(name);
    busy_[o.Profile] = true;
  }
  auto unbusy = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    busy_.erase(o.Profile);
  };
  // The folder and its id.
  const fs::path dir = profileDir(o.Profile);
  if (auto st = base::MkdirAll(dir, 0700); !st.ok()) {
    unbusy();
    return st.error();
  }
  base::Status wrote;
  (void)ensureProfileID(dir, &wrote);
  if (!wrote.ok()) {
    unbusy();
    return wrote.error();
  }
  // Browsers left over on this profile would hold it.
  chrome::killProfile(dir.string());
  // The launch.
  cdp::LaunchOptions lo;
  lo.program = program;
  lo.args = {"--user-data-dir=" + dir.string(),
             "--no-first-run",
             "--no-default-browser-check",
             "--window-size=1280,900",
             "--disable-blink-features=AutomationControlled",
             "--test-type",
             "--disable-features=Translate",
             "--disable-background-timer-throttling",
             "--disable-backgrounding-occluded-windows",
             "--disable-renderer-backgrounding",
             "--disable-hang-monitor",
             "--disable-breakpad",
             "--password-store=basic",
             "--use-mock-keychain"};
  const bool headless = !o.Show && !o.Offscreen;
  if (!o.Show && o.Offscreen) {
    lo.args.push_back("--window-position=-32000,-32000");
  } else if (headless) {
    for (const char* s : {"--headless=new", "--hide-scrollbars", "--mute-audio"}) lo.args.push_back(s);
  }
  // The sandbox cannot start as root; a small /dev/shm makes renderers crash.
  if (::geteuid() == 0) lo.args.push_back("--no-sandbox");
  if (smallShm()) lo.args.push_back("--disable-dev-shm-usage");
  lo.args.insert(lo.args.end(), opts_.ExtraSwitches.begin(), opts_.ExtraSwitches.end());
  lo.args.push_back("about:blank");
  auto launchCtx = base::Context::WithTimeout(base::Context::Background(), 60s);
  auto browser = cdp::Browser::Launch(launchCtx, lo);
  if (!browser.ok()) {
    unbusy();
    const std::string text = browser.error().Message();
    // A second browser on a held profile hands over to the first and ends.
    if (text.find("ProcessSingleton") != std::string::npos ||
        (text.find("profile") != std::string::npos && text.find("in use") != std::string::npos) || heldElsewhere(dir))
      return openElsewhere(name);
    return i18n::New(base::Format("启动 Chrome 失败：%s", text), base::Format("Failed to start Chrome: %s", text));
  }
  auto tab = (*browser)->FirstTab(launchCtx);
  if (!tab.ok()) {
    (*browser)->Close(0ms);
    unbusy();
    const std::string text = tab.error().Message();
    return i18n::New(base::Format("启动 Chrome 失败：%s", text), base::Format("Failed to start Chrome: %s", text));
  }
  // The page; its alloc stops the browser and frees the profile.
  std::weak_ptr<chromeManager> self = weak_from_this();
  std::shared_ptr<cdp::Browser> b = *browser;
  auto page = std::make_shared<chromePage>(o.Profile, b, *tab, headless, opts_.CheckHost, clock());
  const chromePage* raw = page.get();
  page->setAlloc([self, b, profile = o.Profile, raw] {
    b->Close(5s);
    if (auto m = self.lock()) m->free(profile, raw);
  });
  // The shared set-up.
  if (auto st = page->setup(o); !st.ok()) return st.error();
  return page;
}

base::Result<Lease> chromeManager::Acquire(const Options& o) {
  // A kept window is for the user to see.
  if (o.KeepOpen && !o.Show)
    return i18n::New("保留窗口需要 show: true", "Keeping a window open requires show: true", base::Kind::kInvalid);
  // The user's own Chrome: closing the page closes the tab, or gives it
  // back to the user when it is to stay open.
  if (isUser(o.Profile)) {
    PELMAR_ASSIGN(std::shared_ptr<chromePage> page, openUser(o));
    return Lease{page, [page, keep = o.KeepOpen] {
                   if (keep) page->user_->ep->KeepForUser();
                   (void)page->Close();  // always succeeds
                 }};
  }
  // A kept window of the profile is reused.
  std::shared_ptr<chromePage> page;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = kept_.find(o.Profile); it != kept_.end()) {
      if (busy_[o.Profile])
        return i18n::New("这个账号的浏览器正在执行另一个任务，请等它完成",
                         "This account's browser is running another task. Wait for it to finish.",
                         base::Kind::kRefused);
      busy_[o.Profile] = true;
      page = it->second;
    }
  }
  const bool reused = page != nullptr;
  if (!reused) {
    // A fresh browser.
    PELMAR_ASSIGN(page, open(o));
    if (!o.KeepOpen) return Lease{page, [page] { (void)page->Close(); }};
    std::lock_guard<std::mutex> lk(mu_);
    if (page->ended()) {
      (void)page->Close();  // always succeeds
      return i18n::New("浏览器已关闭，请重新打开", "The browser was closed. Open it again.", base::Kind::kNotConnected);
    }
    kept_[o.Profile] = page;
  }
  // A kept window: its release leaves it open and only ends the task.
  std::weak_ptr<chromeManager> self = weak_from_this();
  auto once = std::make_shared<std::once_flag>();
  auto release = [self, once, page, profile = o.Profile] {
    std::call_once(*once, [&] {
      auto m = self.lock();
      if (!m) return;
      std::lock_guard<std::mutex> lk(m->mu_);
      if (auto it = m->kept_.find(profile); it != m->kept_.end() && it->second == page) m->busy_.erase(profile);
    });
  };
  // The next task starts with nothing captured.
  page->resetCapture();
  // A reused window goes to the address asked for.
  if (reused && !o.URL.empty()) {
    if (auto st = page->Goto(base::Context::Background(), o.URL, "", 0s); !st.ok()) {
      release();
      return st.error();
    }
  }
  return Lease{page, release};
}

bool chromeManager::Keep(const std::shared_ptr<Page>& p) {
  auto page = std::dynamic_pointer_cast<chromePage>(p);
  if (!page || page->headless_ || !page->seen_ || page->ended()) return false;
  // A tab of the user's own Chrome stays theirs: the page lets go of it.
  if (page->user_) {
    page->user_->ep->KeepForUser();
    chrome::spawn([page] { (void)page->Close(); });  // always succeeds
    return true;
  }
  std::lock_guard<std::mutex> lk(mu_);
  if (auto it = kept_.find(page->profile_); it != kept_.end() && it->second != page) return false;
  kept_[page->profile_] = page;
  busy_.erase(page->profile_);
  return true;
}

void chromeManager::CloseKept() {
  std::vector<std::shared_ptr<chromePage>> pages;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& [name, page] : kept_) pages.push_back(page);
  }
  std::vector<std::thread> closing;
  for (auto& page : pages) closing.emplace_back([page] { (void)page->Close(); });
  for (auto& t : closing) t.join();
}

std::shared_ptr<extbridge::Bridge> chromeManager::ext() {
  std::lock_guard<std::mutex> lk(mu_);
  return ext_;
}

base::Result<std::shared_ptr<extbridge::Conn>> chromeManager::pickUser(const Options& o) {
  // The profile's form, and a bridge to reach the extension through.
  if (!userForm(o.Profile)) return invalidUserProfile(o.Profile);
  std::shared_ptr<extbridge::Bridge> bridge = ext();
  if (!bridge)
    return i18n::New("这个版本的 Pelmar 不能操作你自己的浏览器",
                     "This version of Pelmar can't work in your own browser", base::Kind::kUnsupported);
  // The address, when given: http or https, and allowed by the address
  // policy.
  std::string host;
  if (!o.URL.empty()) {
    auto u = boost::urls::parse_uri(o.URL);
    if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty()) {
      const std::string q = base::Quote(o.URL);
      return i18n::New(base::Format("浏览器只能打开 http / https 地址：%s", q),
                       base::Format("The browser can only open http / https URLs: %s", q), base::Kind::kInvalid);
    }
    host = std::string(u->host());
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    if (opts_.CheckHost)
      if (auto st = opts_.CheckHost(host); !st.ok()) return st.error();
  }
  // The connection: the named one, or whichever fits.
  const std::string id = o.Profile == "@user" ? "" : o.Profile.substr(std::string_view("@user/").size());
  auto picked = bridge->Pick(id, o.URL);
  if (!picked.ok() && base::Is(picked.error(), extbridge::ErrNotConnected())) {
    // No extension at all: start Chrome once and give its extension time to
    // connect.
    if (LaunchUserChrome().ok()) {
      auto waiting = base::Context::WithTimeout(base::Context::Background(), opts_.UserChromeWait);
      if (bridge->Wait(waiting)) picked = bridge->Pick(id, o.URL);
    }
    if (!picked.ok() && base::Is(picked.error(), extbridge::ErrNotConnected()))
      return i18n::New("没连上你的 Chrome：在 Chrome 里装上 Pelmar 插件并打开 Chrome，再试一次",
                       "Couldn't reach your Chrome: install the Pelmar extension in Chrome, keep Chrome open, and try "
                       "again",
                       base::Kind::kNotConnected);
  }
  if (!picked.ok()) return picked.error();
  if (!picked->needsGrant) return picked->conn;
  // The site is not allowed yet.
  if (!o.AskGrant)
    return i18n::New(
        base::Format("还没允许 Pelmar 在 %s 上操作你的浏览器：先在页面上运行一次，在弹出的窗口里点「允许」", host),
        base::Format("Pelmar isn't allowed on %s in your browser yet: run this once from a page and click "
                     "Allow in the window that pops up",
                     host),
        base::Kind::kRefused);
  // The question is the user's to answer: it is tied to no caller, only to
  // its own limit.
  std::vector<std::shared_ptr<extbridge::Conn>> asked;
  if (!id.empty())
    asked.push_back(picked->conn);
  else
    asked = bridge->Conns();
  auto question = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(10));
  PELMAR_ASSIGN(std::shared_ptr<extbridge::Conn> allowed, bridge->Grant(question, asked, o.URL, o.Why));
  if (!allowed)
    return i18n::New(base::Format("你没有允许 Pelmar 在 %s 上操作", host),
                     base::Format("You didn't allow Pelmar on %s", host), base::Kind::kRefused);
  return allowed;
}

base::Result<std::shared_ptr<chromePage>> chromeManager::openUser(const Options& o) {
  PELMAR_ASSIGN(std::shared_ptr<extbridge::Conn> conn, pickUser(o));
  // A blank tab, brought to the front when the page is to be seen.
  auto opening = base::Context::WithTimeout(base::Context::Background(), 30s);
  auto opened = conn->Open(opening, "about:blank", o.Show);
  auto failedOpen = [](const base::Error& e) {
    return i18n::New(base::Format("在你的浏览器里打开窗口失败：%s", e.Message()),
                     base::Format("Failed to open a window in your browser: %s", e.Message()));
  };
  if (!opened.ok()) return failedOpen(opened.error());
  const int64_t tab = opened->tab;
  // Its DevTools endpoint.
  auto ep = conn->Endpoint(tab, opened->window);
  if (!ep.ok()) {
    conn->Close(tab);
    return ep.error();
  }
  std::shared_ptr<extbridge::Endpoint> endpoint = *ep;
  // The DevTools client on the endpoint, as on a browser of one page.
  auto client = [&]() -> base::Result<std::shared_ptr<cdp::Tab>> {
    PELMAR_ASSIGN(std::unique_ptr<cdp::Transport> t, cdp::DialWebSocket(opening, endpoint->URL()));
    std::shared_ptr<cdp::Conn> c = cdp::Conn::New(std::move(t));
    auto made = c->Call(opening, "Target.createTarget", {{"url", "about:blank"}});
    const bj::value* target = made.ok() ? made->if_contains("targetId") : nullptr;
    if (!made.ok() || !target || !target->is_string()) {
      c->Close();
      return made.ok() ? base::Other("Target.createTarget gave no target") : made.error();
    }
    auto attached = cdp::Tab::Attach(opening, c, std::string(target->get_string()));
    if (!attached.ok()) c->Close();
    return attached;
  }();
  if (!client.ok()) {
    endpoint->Close();
    endpoint->CloseTab();
    return failedOpen(client.error());
  }
  std::shared_ptr<cdp::Tab> cdpTab = *client;
  // The page; closing it ends the client, then the endpoint, then the tab
  // (or gives the tab back to the user).
  auto page = std::make_shared<chromePage>("@user/" + conn->ID(), nullptr, cdpTab, false, opts_.CheckHost, clock(),
                                           chrome::userTab{conn, tab, endpoint});
  page->setAlloc([cdpTab, endpoint] {
    cdpTab->Connection()->Close();
    endpoint->Close();
    endpoint->CloseTab();
  });
  if (auto st = page->setup(o); !st.ok()) return st.error();
  return page;
}

base::Result<std::string> chromeManager::userProfileID(const std::string& profile) {
  if (!userForm(profile)) return invalidUserProfile(profile);
  std::shared_ptr<extbridge::Bridge> bridge = ext();
  if (!bridge) return std::string();
  const std::string id = profile == "@user" ? "" : profile.substr(std::string_view("@user/").size());
  auto picked = bridge->Pick(id, "");
  if (!picked.ok()) return std::string();
  return picked->conn->ID();
}

}  // namespace

std::shared_ptr<Manager> NewChromeManager(ManagerOptions opts) {
  return std::make_shared<chromeManager>(std::move(opts));
}

namespace chrome {

int pagePid(const Page& p) {
  auto* c = dynamic_cast<const chromePage*>(&p);
  return c ? c->pid() : -1;
}

std::shared_ptr<cdp::Tab> pageTab(const Page& p) {
  auto* c = dynamic_cast<const chromePage*>(&p);
  return c ? c->tab() : nullptr;
}

}  // namespace chrome

}  // namespace pelmar::browser
