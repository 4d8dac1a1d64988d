// The browser-manager seam: the Chrome manager held by the service core for
// function runs and the user's kept windows.
//
// The manager starts local browsers under automation profiles (folders of
// <data>/browser), lends one page of a profile to one task at a time, keeps
// windows open for the user when asked or when a failed run's window was
// seen, and closes those at shutdown. Created once by the core's program with
// its folder and the outbound-address check; the extension bridge is given to
// it afterwards. Every operation may be called from any thread; a Page may be
// used from several threads of the task that holds it.
//
// The program makes the manager (browser/chrome is the real one, browser/null.h
// one that drives nothing) and gives it to the core; browser/fake.h is a
// counting manager for tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelmar::extbridge {
class Bridge;
}

namespace pelmar::browser {

// The outbound-address check: none for an allowed host, else the refusal.
using HostCheck = std::function<base::Status(const std::string& host)>;

// One request for a page.
struct Options {
  // An automation profile: plain ("shop") or scoped by a project
  // ("<project>/shop"); or "@user" / "@user/pelmar-<uuid>" for the user's own
  // Chrome.
  std::string Profile;
  std::string URL;         // first address to open; empty leaves the tab blank
  bool Show = false;       // a visible window
  bool Offscreen = false;  // a real window placed off screen, when not Show
  bool KeepOpen = false;   // keep the window for the user afterwards; needs Show
  bool AskGrant = false;   // the user's own Chrome: the user may be asked
  std::string Why;         // the user's own Chrome: the reason shown
};

// One driven tab. Its operations take the caller's context; a time-out of
// zero or less means 30 s. A failed operation leaves the page usable; once
// the tab has closed every operation fails with the page-closed message.
class Page {
 public:
  using Duration = std::chrono::nanoseconds;
  virtual ~Page() = default;

  // The profile's display name (its last path element).
  virtual std::string Profile() const = 0;
  // Opens an http or https address (after the outbound-address check) and
  // waits for its load, then for the selector `wait` unless it is empty or
  // "load".
  virtual base::Status Goto(const base::Context& ctx, const std::string& url, const std::string& wait,
                            Duration timeout) = 0;
  // The value of the script (awaited when it is a promise); undefined gives
  // null.
  virtual base::Result<boost::json::value> Eval(const base::Context& ctx, const std::string& script) = 0;
  // The page's address.
  virtual base::Result<std::string> URL(const base::Context& ctx) = 0;
  // Waits until an element matches the selector (and, with visible, is
  // visible).
  virtual base::Status WaitFor(const base::Context& ctx, const std::string& selector, bool visible,
                               Duration timeout) = 0;
  // Whether an element matches the selector now.
  virtual base::Result<bool> Exists(const base::Context& ctx, const std::string& selector) = 0;
  // Moves the mouse onto the first match.
  virtual base::Status Hover(const base::Context& ctx, const std::string& selector) = 0;
  // Clicks the first match of the selector once visible or, when selector is
  // empty, the element showing text (closed shadow roots included).
  virtual base::Status Click(const base::Context& ctx, const std::string& selector, const std::string& text,
                             Duration timeout) = 0;
  // Clicks the element and types text into it (line feeds press Enter; an
  // input field gets one line); clear replaces what it held.
  virtual base::Status Type(const base::Context& ctx, const std::string& selector, const std::string& text, bool clear,
                            Duration timeout) = 0;
  // Presses a named key (Enter, Tab, Escape, ...) or types one character.
  virtual base::Status Press(const base::Context& ctx, const std::string& key) = 0;
  // Sets the files of a file input.
  virtual base::Status Upload(const base::Context& ctx, const std::string& selector,
                              const std::vector<std::string>& files, Duration timeout) = 0;
  // The text or markup of the first match, or of the page for "".
  virtual base::Result<std::string> Text(const base::Context& ctx, const std::string& selector) = 0;
  virtual base::Result<std::string> HTML(const base::Context& ctx, const std::string& selector) = 0;
  // PNG bytes of the first match, of the whole page (full) or the viewport.
  virtual base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& selector, bool full) = 0;
  // Shows the HTML in the tab once its fonts and images have loaded.
  virtual base::Status SetContent(const base::Context& ctx, const std::string& html) = 0;
  // Brings the window to the front at (80, 60); headless pages have none.
  virtual base::Status Reveal(const base::Context& ctx) = 0;

  // From now on the responses of the page's script requests whose address
  // holds fragment are captured.
  virtual void Listen(const std::string& fragment) = 0;
  // Waits until at least count captured responses have fragment in their
  // address, then gives all of them as {url, status, text[, json]}.
  virtual base::Result<std::vector<boost::json::object>> Responses(const base::Context& ctx,
                                                                   const std::string& fragment, int count,
                                                                   Duration timeout) = 0;

  // The browser has no window (neither shown nor off screen).
  virtual bool Headless() const = 0;
  // Closes the tab and what stands behind it; later calls do nothing.
  virtual base::Status Close() = 0;
};

// A page lent to a task, and how to give it back: Release must be called
// exactly once when the task is done with the page.
struct Lease {
  std::shared_ptr<Page> page;
  std::function<void()> Release;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Lends a page of the profile to the caller (opening its browser unless a
  // kept window of the profile is reused). A busy profile fails at once.
  virtual base::Result<Lease> Acquire(const Options& opts) = 0;
  // The stable id of a profile; empty when it has no folder yet.
  virtual base::Result<std::string> ProfileID(const std::string& name) = 0;
  // Keeps a page's window open for the user after its task; true when it
  // stays (the task then no longer releases it).
  virtual bool Keep(const std::shared_ptr<Page>& page) = 0;
  // Closes every browser window kept open for the user and waits until all
  // are closed.
  virtual void CloseKept() = 0;
  // Gives the manager the extension bridge.
  virtual void SetExt(std::shared_ptr<extbridge::Bridge> ext) = 0;
  // Starts the installed Chrome (or Edge) with no arguments, for the user;
  // an error when none is found.
  virtual base::Status LaunchUserChrome() = 0;
  // The browser program the manager launches; empty when none is found.
  virtual std::string FindChrome() = 0;
};

struct ManagerOptions {
  std::string Dir;      // <data>/browser
  HostCheck CheckHost;  // the outbound-address check
  // Switches added after the manager's own (tests on a closed network).
  std::vector<std::string> ExtraSwitches;
  // How long a page of the user's own Chrome waits for the extension after
  // the manager started Chrome for it (tests shorten it).
  std::chrono::milliseconds UserChromeWait = std::chrono::seconds(15);
  // The clock of the pages' time-outs (a test's ManualClock); null: the
  // system clock.
  base::Clock* Clock = nullptr;
};

}  // namespace pelmar::browser
