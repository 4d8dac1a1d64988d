// Main-view docking: an edition may name a web site of its own (its main
// view) that the window shows full size, with the web application's
// assistant panel docked on its right. The shell gives the web-view library
// two page scripts: a compatibility script for the web application's own
// pages (the desktop objects it looks for; once the user is signed in and a
// project is ready it sends the window over to the site), and a dock script
// for every page (on the site it makes room on the right, loads the panel in
// a frame and relays messages between the two). A watcher then makes the
// site follow the panel's light or dark theme and reports the site's address,
// title and chosen cookies to the service, which follows the site's account;
// when the service answers that the account changed, every window goes back
// to the web application.
//
// One MainView per process, made by the shell's start-up with the service's
// port of that moment (the scripts are built from it). Watch runs on the
// ready hook's task for the rest of the run; its memory is its own. The
// scripts may be asked for from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "desktop/edition.h"
#include "desktop/launcher.h"
#include "httpc/client.h"
#include "webview/webview.h"

namespace pelmar::desktop {

// text as a JavaScript string literal, safe inside a script element: JSON's
// form with <, > and & as \u003c, \u003e, \u0026 and the line and paragraph
// separators escaped.
std::string JSString(std::string_view text);

// The main view's origin: scheme, "://" and host with its port (in lower
// case, the scheme's default port left out, as a page's location.origin
// shows it); empty without a main view or when its address doesn't parse.
std::string HomeOrigin(const Edition& ed);

class MainView {
 public:
  // The backend gives the service's port: the one of this moment for the
  // panel's address, the current one for each report.
  MainView(const Backend& backend, const Edition& ed, base::Clock& clock = base::SystemClock());

  // The script for the web application's own pages: velmontDesktop, and with
  // a main view pelmarMainView and the window.open that keeps the site in
  // this window.
  std::string CompatScript() const;
  // The script for every page: empty without a main view; else it docks the
  // panel on pages of the site's origin.
  std::string DockScript() const;

  // Every 1.5 s until ctx ends (the first time 1.5 s from now): Tick.
  void Watch(webview::App& app, const base::Context& ctx);
  // One pass of the watcher: the windows' themes follow their pages' choice,
  // and the first window that shows the site is reported to the service when
  // its address, title or cookies of interest changed since the last report
  // that reached it.
  void Tick(webview::App& app, const base::Context& ctx);

 private:
  struct sitePage {
    std::string window, url, title;
  };
  void syncTheme(webview::App& app);
  std::optional<sitePage> page(webview::App& app) const;
  std::vector<std::pair<std::string, std::string>> cookies(webview::App& app, const sitePage& p) const;
  base::Result<bool> report(const base::Context& ctx, const std::string& body) const;

  const Backend& backend_;
  const Edition ed_;
  base::Clock& clock_;
  const std::string home_, homeOrigin_, panel_;
  const httpc::Client client_;

  // The watcher's memory (its task only).
  std::map<std::string, std::string> themes_;  // the theme applied per window
  bool signedIn_ = false;                      // the account cookie had a value on the last page found
  std::optional<std::string> last_;            // the last report that reached the service
};

}  // namespace pelmar::desktop
