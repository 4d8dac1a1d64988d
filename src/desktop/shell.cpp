#include "desktop/shell.h"

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/codec.h"
#include "base/env.h"
#include "base/file.h"
#include "base/format.h"
#include "base/io.h"
#include "base/log.h"
#include "base/scope.h"
#include "brand/brand.h"
#include "desktop/edition.h"
#include "desktop/launcher.h"
#include "desktop/mainview.h"
#include "desktop/system.h"
#include "desktop/updater.h"
#include "http/http.h"
#include "platform/platform.h"
#include "version/version.h"

namespace pelmar::desktop {

namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "Usage of pelmar-desktop:\n"
    "  -bin string\n"
    "    \t本机服务（pelmar）所在的目录\n"
    "  -edition string\n"
    "    \t发行版目录（edition.json）\n";

void toStderr(const std::string& text) {
  (void)base::WriteAllErrno(2, text.data(), text.size());  // nowhere else to say it
}

// Development flags, Go's flag syntax: -bin <folder> or -bin=<folder> (one or
// two dashes), up to the first argument that is no flag. Returns an exit
// status when the program should end at once (help, a bad flag).
std::optional<int> parseFlags(const std::vector<std::string>& args, std::string& bin, std::string& edition) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    a = a.substr(a[1] == '-' ? 2 : 1);
    std::string name = a.substr(0, a.find('=')), value;
    const bool inline_ = a.find('=') != std::string::npos;
    if (name == "h" || name == "help") {
      toStderr(kUsage);
      return 0;
    }
    if (name != "bin" && name != "edition") {
      toStderr("flag provided but not defined: -" + name + "\n" + kUsage);
      return 2;
    }
    if (inline_) {
      value = a.substr(a.find('=') + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      toStderr("flag needs an argument: -" + name + "\n" + kUsage);
      return 2;
    }
    (name == "bin" ? bin : edition) = value;
  }
  return std::nullopt;
}

}  // namespace

std::string SplashPage(std::string_view name, std::string_view icon, bool zh) {
  const std::string title = http::HTMLEscape(name);
  const std::string text = http::HTMLEscape(zh ? "正在启动…" : "Starting…");
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>"
         ":root{color-scheme:light dark}"
         "html,body{height:100%;margin:0}"
         "body{display:flex;flex-direction:column;align-items:center;justify-content:center;gap:18px;"
         "background:#fff;color:#71717a;"
         "font:14px system-ui,-apple-system,\"Segoe UI\",\"PingFang SC\",\"Microsoft YaHei\",\"Noto Sans CJK SC\","
         "sans-serif;user-select:none;-webkit-user-select:none;cursor:default}"
         "img{width:72px;height:72px}"
         ".ring{width:18px;height:18px;box-sizing:border-box;border:2px solid currentColor;"
         "border-right-color:transparent;border-radius:50%;opacity:.6;animation:spin .8s linear infinite}"
         "@keyframes spin{to{transform:rotate(360deg)}}"
         "@media (prefers-color-scheme:dark){body{background:#111;color:#a1a1aa}}"
         "</style></head><body><img alt=\"\" src=\"data:image/png;base64," +
         base::Base64Encode(icon) + "\"><div class=\"ring\"></div><div>" + text + "</div></body></html>";
}

int Main(const std::vector<std::string>& args, webview::Library& lib) {
  // The installation, the service folder and the edition folder.
  const Installation in = Installed();
  std::string bin, editionDir = brand::Env("EDITION");
  if (in.installed) {
    bin = (fs::path(in.folder) / "bin").string();
    if (editionDir.empty() && fs::exists(fs::path(in.folder) / "edition" / "edition.json"))
      editionDir = (fs::path(in.folder) / "edition").string();
  } else if (auto status = parseFlags(args, bin, editionDir)) {
    return *status;
  }
  auto fatal = [&](std::string_view step, const base::Error& err) {
    base::Logf("%s: %v", step, err);
    if (in.installed) {
      lib.MessageBox(std::string(step), err.Message());
    } else {
      toStderr(base::Format("%s: %v\n", step, err));
    }
    return 1;
  };

  // The edition.
  auto loaded = LoadEdition(editionDir);
  if (!loaded.ok()) return fatal("读发行版失败", loaded.error());
  const Edition ed = std::move(*loaded);

  // The data folder.
  std::string data = brand::Env("DIR");
  if (data.empty()) {
    const std::string home = platform::HomeDir();
    data = ed.DataDir.empty() ? brand::MigrateDataDir(home) : (fs::path(home) / ed.DataDir).string();
  }

  // The log, and the start line.
  base::SetLogMicroseconds(true);
  const fs::path logs = fs::path(data) / "logs";
  base::Fd logFile;
  auto unhookLog = base::Defer([&] {
    if (logFile.ok()) base::SetLogFd(-1);
  });
  if (base::MkdirAll(logs, 0700).ok()) {
    if (auto f = OpenLog((logs / "desktop.log").string()); f.ok()) {
      logFile = std::move(*f);
      base::SetLogFd(logFile.get());
    }
  }
  const std::string version = version::Version();
  base::Logf("%s %s 启动：数据 %s，本机服务 %s，发行版 %s", ed.Name, version, data, bin, editionDir);

  // The service folder.
  if (bin.empty()) return fatal("找不到本机服务", base::Other("开发时用 -bin 指定 pelmar 所在的目录"));

  // The launcher, the icon, the main view, browser switches and URL schemes.
  Backend backend(bin, data, ed, ServicePort(data, ed));
  MainView view(backend, ed);
  webview::Options opts;
  opts.name = ed.Name;
  opts.appID = ed.AppUserModelID;
  opts.version = version;
  opts.icon = AppIcon(ed);
  opts.splash = SplashPage(ed.Name, opts.icon, Zh());
  opts.start = [&backend](const base::Context& ctx) { return backend.Start(ctx); };
  opts.ownScript = view.CompatScript();
  opts.everyScript = view.DockScript();
  opts.ownOrigins = {"http://*.localhost:" + std::to_string(backend.Port())};
  if (ed.MainView) opts.browserArgs.push_back("--disable-features=LocalNetworkAccessChecks");
  if (std::string port = base::Getenv("PELMAR_DEBUG_PORT"); !port.empty())
    opts.browserArgs.push_back("--remote-debugging-port=" + port);
  opts.userAgentSuffix = " Pelmar/" + version;
  opts.schemes = Schemes(ed);
  opts.onLink = [&backend, schemes = opts.schemes](webview::App& app, const std::string& link,
                                                   const base::Context& ctx) {
    backend.OpenLink(app, link, schemes, ctx);
  };
  // The window is up: the updater and its endpoint on a task of their own,
  // and this task watches the main view.
  opts.ready = [&](webview::App& app, const base::Context& ctx) {
    Updater updater(ed, data, in.installed ? in.folder : "");
    std::thread run([&] { updater.Run(app, ctx); });
    if (ed.MainView) view.Watch(app, ctx);
    run.join();
  };
  opts.args = args;
  opts.profileDir = (fs::path(data) / kProfileFolder).string();

  // The run.
  auto run = lib.Run(opts);
  // Another instance runs on this data folder and took this start's links:
  // its endpoint file and its service stay.
  if (run.ok() && *run == webview::End::kHandedOver) return 0;

  // The exit.
  std::error_code ec;
  fs::remove(fs::path(data) / "desktop-shell.json", ec);  // gone either way
  if (!run.ok()) return fatal("启动失败", run.error());
  backend.Stop();
  return 0;
}

}  // namespace pelmar::desktop
