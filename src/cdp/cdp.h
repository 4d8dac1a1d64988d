// A client of the DevTools protocol: commands to a Chrome-family browser and
// its events, over the browser's own pipe (automation profiles, the tests'
// browser) or a WebSocket (the per-tab endpoint of the user's own Chrome).
//
// A Conn is one connection. Commands from any number of threads are written
// in turn by one writer and each answer reaches its caller; events are handed
// to the subscribers on one delivery thread of the connection, never on the
// reader, so a slow handler delays later events but no answer. When the
// connection ends (the transport closes, the browser exits) every command
// waiting fails at once and later ones fail at once.
//
// A Tab is one page target attached in flat mode: its commands carry its
// session id, and its context ends when the target is destroyed or detached
// or the connection ends. Browser launches a browser with the pipe, so that
// no debugging port is ever opened.
//
// Every class here may be used from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace pelmar::cdp {

namespace bj = boost::json;

// Carries whole protocol messages (JSON texts) both ways.
class Transport {
 public:
  virtual ~Transport() = default;
  // Starts reading, once: onMessage gets every message in order on one
  // thread of the transport, then onClose once with why it ended.
  virtual void Start(std::function<void(std::string)> onMessage, std::function<void(base::Error)> onClose) = 0;
  // Queues one message for writing; never waits for the peer. Fails once the
  // transport has closed.
  virtual base::Status Send(std::string msg) = 0;
  // Ends the transport; onClose follows unless it came already. Waits until
  // the transport's threads are done, so never call it from onMessage.
  virtual void Close() = 0;
};

// The pipe of --remote-debugging-pipe: commands are written to `commands`
// (the browser's descriptor 3), answers and events read from `answers` (its
// descriptor 4), each message ended by a NUL byte.
std::unique_ptr<Transport> NewPipeTransport(base::Fd commands, base::Fd answers);

// The largest message read from a WebSocket.
inline constexpr size_t kMaxWebSocketMessage = 64u << 20;

// Dials ws://host:port/path (no TLS: the endpoints are on this computer). The
// handshake ends with ctx or after 10 s.
base::Result<std::unique_ptr<Transport>> DialWebSocket(const base::Context& ctx, const std::string& url);

// One event: its method, the session it came from (empty: the browser's) and
// its parameters.
struct Event {
  std::string method;
  std::string session;
  bj::object params;
};
using EventHandler = std::function<void(const Event&)>;

// The protocol's error answer to a command, found on a returned error with
// base::DetailOf<ProtocolError>.
struct ProtocolError {
  int64_t code = 0;
  std::string message;
};

class Conn {
 public:
  // Starts the connection over t.
  static std::shared_ptr<Conn> New(std::unique_ptr<Transport> t);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends the command (to the session when one is given) and waits for its
  // answer. Fails with the protocol's error (kOther, ProtocolError detail),
  // with ctx's error, or at once with kNotConnected when the connection has
  // ended.
  base::Result<bj::object> Call(const base::Context& ctx, std::string_view method, bj::object params = {},
                                std::string_view session = {});
  // Handlers get every event, browser-level and of every session, in order.
  // Unsubscribe waits for a delivery to that handler in progress, except
  // when called from a handler.
  uint64_t Subscribe(EventHandler h);
  void Unsubscribe(uint64_t token);

  // Ends when the connection ends.
  const base::Context& Done() const;
  // Why it ended; ok while it lives.
  base::Status Err() const;
  // Ends the connection.
  void Close();

 private:
  struct State;
  explicit Conn(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// One page target attached to in flat mode.
class Tab {
 public:
  // Attaches to the target.
  static base::Result<std::shared_ptr<Tab>> Attach(const base::Context& ctx, std::shared_ptr<Conn> conn,
                                                   const std::string& targetId);
  ~Tab();
  Tab(const Tab&) = delete;
  Tab& operator=(const Tab&) = delete;

  const std::string& TargetID() const { return target_; }
  const std::string& SessionID() const { return session_; }
  const std::shared_ptr<Conn>& Connection() const { return conn_; }
  // Ends when the target is destroyed or detached, or the connection ends.
  const base::Context& Context() const { return ctx_; }

  // A command of the tab's session; fails at once (kNotConnected, "target
  // closed") once the tab's context has ended.
  base::Result<bj::object> Call(const base::Context& ctx, std::string_view method, bj::object params = {});
  // The tab's own events, in order, on the connection's delivery thread.
  // Replaces an earlier handler.
  void OnEvent(EventHandler h);
  // Closes the target (Target.closeTarget).
  base::Status Close(const base::Context& ctx);

 private:
  Tab(std::shared_ptr<Conn> conn, std::string target, std::string session);
  void event(const Event& e);

  const std::shared_ptr<Conn> conn_;
  const std::string target_, session_;
  base::Context ctx_;
  uint64_t sub_ = 0;
  std::mutex mu_;
  std::shared_ptr<EventHandler> handler_;  // guarded by mu_
};

// What Browser::Launch starts.
struct LaunchOptions {
  std::string program;            // the browser's executable
  std::vector<std::string> args;  // its switches; --remote-debugging-pipe is added
  std::vector<std::string> env;   // the whole environment; empty: this program's
};

// A browser this program started, with its pipe.
class Browser {
 public:
  // Starts the browser and waits until it answers (Browser.getVersion), at
  // most until ctx ends. A browser that ends first fails with its last
  // words on standard error.
  static base::Result<std::shared_ptr<Browser>> Launch(const base::Context& ctx, const LaunchOptions& opts);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  const std::shared_ptr<Conn>& Connection() const { return conn_; }
  int Pid() const;
  // The product and user agent of Browser.getVersion, read at launch.
  const bj::object& Version() const { return version_; }
  // The first page target, attached (the one the browser opened at start,
  // else a new one).
  base::Result<std::shared_ptr<Tab>> FirstTab(const base::Context& ctx);
  // What the browser wrote last on standard error (at most 4 KiB).
  std::string Stderr() const;
  // Asks the browser to close (Browser.close), waits up to grace for it to
  // end, then ends its process group. Returns once it is gone; later calls
  // do nothing.
  void Close(std::chrono::milliseconds grace = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit Browser(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<Conn> conn_;
  bj::object version_;
};

}  // namespace pelmar::cdp
