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

#include "base/file.h"
#include "base/format.h"
#include "brand/brand.h"
#include "browser/chrome/internal.h"
#include "browser/chrome/page.h"
#include "i18n/i18n.h"
#include "i18n/unavailable.h"
#include "platform/platform.h"
#include "platform/proc_info.h"
#include "platform/process.h"

namespace pelmar::browser {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using chrome::chromePage;

namespace {

constexpr const char* kIDFile = "velmont-profile-id";

bool isUser(const std::string& name) { return name == "@user" || base::HasPrefix(name, "@user/"); }

// The user's own Chrome is reached through the extension, which this
// manager does not drive yet.
base::Error userChromeUnavailable() { return i18n::Unavailable(); }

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
  base::Result<std::shared_ptr<chromePage>> open(const Options& o);
  fs::path profileDir(const std::string& name);
  void free(const std::string& profile, const chromePage* page);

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
  if (program.empty())
    return i18n::New("没找到 Chrome：请先安装 Google Chrome", "Chrome not found: please install Google Chrome first",
                     base::Kind::kNotExist);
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
  if (isUser(name)) return userChromeUnavailable();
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
  if (isUser(o.Profile)) return userChromeUnavailable();
  if (!chrome::validProfileName(o.Profile)) return chrome::invalidProfileName(o.Profile);
  const std::string name = chrome::profileName(o.Profile);
  const std::string program = FindChrome();
  if (program.empty())
    return i18n::New("没找到 Chrome：请先安装 Google Chrome", "Chrome not found: please install Google Chrome first",
                     base::Kind::kNotExist);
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
  auto page = std::make_shared<chromePage>(o.Profile, b, *tab, headless, opts_.CheckHost);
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
  // The user's own Chrome.
  if (isUser(o.Profile)) return userChromeUnavailable();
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

}  // namespace

std::shared_ptr<Manager> NewChromeManager(ManagerOptions opts) { return std::make_shared<chromeManager>(std::move(opts)); }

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
