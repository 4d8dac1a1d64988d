// The desktop program's web-view library: one application window that shows
// a splash page while the program finds its start address, then the page at
// that address; page scripts, links in the product's URL schemes, one running
// instance per profile folder, and a message box.
//
// The desktop shell (package desktop) hands a Library its Options and calls
// Run on the program's main thread; Run owns that thread (the user-interface
// thread) until the last window closes or the application is told to quit.
// The start function, the ready hook and the link hook run on tasks of the
// library's own, each with a context that ends when the run ends; Run returns
// only after they have returned. App may be used from those tasks (any
// thread but the user-interface thread); its calls fail once the run is ending.
//
// webview/null.h has a library without windows; webview/fake.h one that runs
// the hooks without a display, for tests; webview/gtk is the WebKitGTK one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::webview {

// The running application, as the hooks see it. Windows are named by ids
// that stay the same while a window is open.
class App {
 public:
  virtual ~App() = default;
  // The open windows, the first one opened first.
  virtual std::vector<std::string> Windows() = 0;
  // Runs script in the window's page and waits until it has run.
  virtual base::Status Evaluate(const std::string& window, const std::string& script) = 0;
  // A DevTools-protocol call on the window: the method's result, or an error
  // for a failed call or a method the library does not offer. The methods
  // the desktop shell uses: "Page.navigate" (url), "Runtime.evaluate"
  // (expression, returnByValue: {result: {type, value}}), "Network.getCookies"
  // (urls: {cookies: [{name, value, domain, path}]}) and
  // "Emulation.setEmulatedMedia" (features: [{name: "prefers-color-scheme",
  // value: "light", "dark" or ""}]; a library may apply it to every window).
  virtual base::Result<boost::json::value> Call(const std::string& window, const std::string& method,
                                                const boost::json::object& params) = 0;
  // Brings the window to the front.
  virtual base::Status Focus(const std::string& window) = 0;
  // Opens a new window at the address.
  virtual base::Status Open(const std::string& url) = 0;
  // Ends the run: every window closes and Run returns.
  virtual void Quit() = 0;
  // Hands an installer over (HandOffInstaller below): it runs silently once
  // this program has ended.
  virtual base::Status HandOff(const std::string& installer) = 0;
};

// The installer hand-off: a process of its own, outside this program's tree,
// waits until this program has ended and then runs the installer with the
// one argument "--silent" (a self-contained installer's silent mode). Returns
// once that process waits. An installer whose file name does not end in
// ".run" (letter case aside) is refused with "update: <name> isn't an
// installer (.run)"; one that cannot be run fails the hand-off too.
base::Status HandOffInstaller(const std::string& installer);

// The page function a library defines in the application's own pages (those
// that get ownScript) before ownScript runs: window.__pelmarPathOf(file)
// gives the file-system path of a File object that the user dropped on the
// page or chose in its file dialog, or "" when the library knows none.
inline constexpr char kPathOfFunction[] = "__pelmarPathOf";

struct Options {
  std::string name;     // window title, message boxes, the schemes' registration
  std::string appID;    // the application's id (the window's class)
  std::string version;  // the program's version
  std::string icon;     // the window icon, PNG bytes
  // Gives the address the window loads; runs on a task of its own while the
  // splash page shows. Its error ends the run with that error.
  std::function<base::Result<std::string>(const base::Context&)> start;
  std::string splash;              // HTML of the splash page
  int width = 1440, height = 900;  // the first window's size
  // Injected at document creation, also into frames: ownScript only into
  // pages whose origin is the start address's or matches one of ownOrigins
  // ("http://*.localhost:7799": "*." stands for any host part); everyScript
  // into every page. Empty scripts are not injected.
  std::string ownScript;
  std::string everyScript;
  std::vector<std::string> ownOrigins;
  // Browser switches in Chromium's spelling; the library maps those it has a
  // counterpart for ("--remote-debugging-port=<n>") and ignores the others.
  std::vector<std::string> browserArgs;
  std::string userAgentSuffix;  // appended to the view's user agent
  // Called once, on a task of its own, as soon as the main window exists.
  std::function<void(App&, const base::Context&)> ready;
  // URL schemes registered for the current user at every start. Arguments of
  // the first start that begin with one of them and a colon (letter case
  // aside) and hold no line break reach onLink once the start address has
  // loaded; a later start hands its links to the running instance and ends.
  std::vector<std::string> schemes;
  std::function<void(App&, const std::string& link, const base::Context&)> onLink;
  std::vector<std::string> args;  // the program's arguments after its name
  std::string profileDir;         // the view's cookies and storage; one instance per folder
};

// How a run ended without an error.
enum class End {
  kClosed,      // the last window closed, or Quit
  kHandedOver,  // another instance runs on the profile folder and got this start's links
};

class Library {
 public:
  virtual ~Library() = default;
  // Runs the application; see Options. Errors: the start function's error,
  // a display or web view that cannot be had, a profile folder that cannot
  // be made.
  virtual base::Result<End> Run(const Options& opts) = 0;
  // A message box with a warning sign and an OK button, in front of other
  // windows; returns when it is dismissed. Without a display the title and
  // text go to standard error instead.
  virtual void MessageBox(const std::string& title, const std::string& text) = 0;
};

// The arguments that are links in one of the schemes: those that begin with
// a scheme and a colon, letter case aside, and hold no line break; in order.
std::vector<std::string> LinksOf(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

}  // namespace pelmar::webview
