// The browser-extension bridge seam: the live connections of the browser
// extension, one per Chrome profile in which it runs, as the browser manager
// (pages in the user's own Chrome) and the browser settings routes use them.
//
// The program makes one bridge per process (extbridge/ws is the real one,
// extbridge/null.h one no extension ever reaches) and gives it to the core,
// which hands it to the browser manager; extbridge/fake.h is a bridge for
// tests. Every member of Bridge, Conn and Endpoint is safe for concurrent use
// from any thread; none holds a lock of the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::http {
class ResponseWriter;
struct Request;
}  // namespace pelmar::http

namespace pelmar::extbridge {

// The per-tab DevTools endpoint of one tab of the user's Chrome: a loopback
// WebSocket that behaves like a browser holding that one page.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // "ws://127.0.0.1:<port>/devtools/browser/<32 hex>".
  virtual const std::string& URL() const = 0;
  // Once: stops the tab's events, closes the client and the listener.
  virtual void Close() = 0;
  // Gives the tab back to the user when KeepForUser was called, else closes
  // it (5 s of their own).
  virtual void CloseTab() = 0;
  virtual void KeepForUser() = 0;
  // Why the tab can no longer be driven (it went to a site not allowed, or
  // the debugger was detached); empty while it is there or when it was
  // simply closed.
  virtual std::string Gone() = 0;
};

// One live extension connection: one browser profile.
class Conn {
 public:
  virtual ~Conn() = default;
  // The id the extension reported ("pelmar-..."), and its version.
  virtual const std::string& ID() const = 0;
  virtual const std::string& Version() const = 0;
  // The site patterns the user allowed in this profile.
  virtual std::vector<std::string> Sites() const = 0;
  // The extension's last-activity stamp; only its order means anything.
  virtual int64_t LastActive() const = 0;
  // Whether one of the profile's site patterns allows the address.
  virtual bool Allows(const std::string& url) const = 0;

  struct Opened {
    int64_t tab = 0, window = 0;
  };
  // Opens a tab (brought to the front when focused).
  virtual base::Result<Opened> Open(const base::Context& ctx, const std::string& url, bool focused) = 0;
  // Ask the extension to close the tab, or to give it back to the user open;
  // 5 s of their own, answers and errors ignored.
  virtual void Close(int64_t tab) = 0;
  virtual void Release(int64_t tab) = 0;
  virtual base::Status Focus(const base::Context& ctx, int64_t tab) = 0;
  // Removes an allowed site pattern from the profile.
  virtual base::Status Revoke(const base::Context& ctx, const std::string& origin) = 0;
  // The browser profile's display name when found, else the id.
  virtual std::string Name() = 0;
  // "chrome(<id>)".
  virtual std::string String() const = 0;
  // Starts the DevTools endpoint of one of this connection's tabs.
  virtual base::Result<std::shared_ptr<extbridge::Endpoint>> Endpoint(int64_t tab, int64_t window) = 0;
};

// A connected profile as the settings page shows it.
struct Profile {
  std::string id, name, email, version;
  std::vector<std::string> sites;
  int64_t lastActive = 0;
};
// {"id","name"?,"email"?,"version","sites","last_active"} (name and email
// left out when empty; sites always a list).
boost::json::object ProfileJSON(const Profile& p);

// The "browser extension not connected" error of Pick and Grant when no
// profile is connected at all; callers compare with base::Is.
const base::Error& ErrNotConnected();

class Bridge {
 public:
  virtual ~Bridge() = default;
  // Number of connected extension profiles.
  virtual int Connected() = 0;
  // Takes over r's connection as an extension's WebSocket (answering the
  // upgrade, or a failure status when it is not one) and serves it until it
  // ends or ctx does. The caller has checked who is dialling.
  virtual void ServeRequest(const base::Context& ctx, http::ResponseWriter& w, http::Request& r) = 0;
  // The connection with that id, or null.
  virtual std::shared_ptr<Conn> ConnOf(const std::string& id) = 0;
  // A snapshot of all connections, in no particular order.
  virtual std::vector<std::shared_ptr<Conn>> Conns() = 0;

  struct Picked {
    std::shared_ptr<Conn> conn;
    bool needsGrant = false;  // the profile has not allowed the address yet
  };
  // The connection for a page: the one named by id (an error naming it when
  // it is not connected); else, of those allowing url, the most recently
  // active; else the most recently active of all, needing a grant (none
  // when url is empty). ErrNotConnected when none is connected.
  virtual base::Result<Picked> Pick(const std::string& id, const std::string& url) = 0;
  // The connected profiles, most recently active first.
  virtual std::vector<Profile> Profiles() = 0;
  // True once a connection exists; false when ctx ends first.
  virtual bool Wait(const base::Context& ctx) = 0;
  // Asks the users of the given connections to allow url (why: the caller's
  // reason, shown to them): the connection that allowed it; null when all
  // refused; the error of the one connection asked when it failed; ctx's
  // error when it ends first (the questions are then withdrawn).
  virtual base::Result<std::shared_ptr<Conn>> Grant(const base::Context& ctx,
                                                    const std::vector<std::shared_ptr<Conn>>& conns,
                                                    const std::string& url, const std::string& why) = 0;
};

}  // namespace pelmar::extbridge
