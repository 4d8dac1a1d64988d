// The live connections of the browser extension, one per browser profile in
// which it runs, and the small JSON protocol spoken over them: the service
// calls operations in the browser ({"id","op","args"} answered by
// {"id","ok","result","error","code"}) and receives events ({"event",...}).
//
// One WsBridge per service process, the program's extbridge::Bridge. Serve
// runs one accepted connection until it ends; Pick, Grant, Profiles and Wait
// work over the registered ones. All members are safe for concurrent use; no
// lock is held while JSON is encoded, a frame is written or a tab's handler
// runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_write.h"
#include "extbridge/bridge.h"

namespace pelmar::extbridge {

// The largest message read from the extension.
inline constexpr size_t kMaxExtensionMessage = 64u << 20;
// How messages to the extension and the DevTools clients are written: numbers
// as JavaScript writes them, "<", ">" and "&" as they are.
inline constexpr base::json::WriteOptions kProtocolJSON{.escape_html = false};

// One message socket of an extension connection (the service's side of a
// WebSocket, or a test's pipe).
class Socket {
 public:
  virtual ~Socket() = default;
  // Starts reading, once: onMessage gets every message in order on one
  // thread of the socket, then onClose once when reading ends. The last hold
  // of the socket may go within onClose, so the socket touches nothing of
  // itself after calling it (and a destructor run on that thread must not
  // wait for it).
  virtual void Start(std::function<void(std::string)> onMessage, std::function<void()> onClose) = 0;
  // Queues one text message; never waits for the peer. Fails once closed.
  virtual base::Status Send(std::string msg) = 0;
  // Closes with a WebSocket status and reason. Never waits: safe under a
  // lock and from onMessage. Reading ends (onClose) within the socket's own
  // close limit, however the peer answers.
  virtual void Close(int status, std::string reason) = 0;
};

// The failure code of an error an extension call gave ("not_granted",
// "blocked", "disconnected", ...); read it with CallCode.
struct CallFailure {
  std::string code;
};
// The code of a failed call, empty for errors that carry none (a time-out).
std::string CallCode(const base::Error& err);

// An event of one tab, handed to the tab's handler.
struct Event {
  std::string kind;  // "cdp", "closed", "blocked", "detached"
  int64_t tab = 0;
  std::string method;
  boost::json::value params;
  std::string reason;
  std::string url;
};

class WsBridge;

// One live extension connection over its socket.
class WsConn : public Conn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(WsBridge* b, std::shared_ptr<Socket> ws) : b_(b), ws_(std::move(ws)) {}

  const std::string& ID() const override { return id_; }
  const std::string& Version() const override { return version_; }
  std::vector<std::string> Sites() const override;
  int64_t LastActive() const override;

  // Sends one call and waits for its answer, the caller's context or the
  // connection's end; gives the answer's raw result.
  base::Result<boost::json::value> Call(const base::Context& ctx, const std::string& op, boost::json::object args = {});
  // Registers the one handler of a tab (replacing an earlier one); the
  // function returned removes it. Handlers run on the connection's reading
  // thread, so a slow one delays every later message.
  std::function<void()> Subscribe(int64_t tab, std::function<void(const Event&)> handler);
  bool Allows(const std::string& url) const override;

  base::Result<Opened> Open(const base::Context& ctx, const std::string& url, bool focused) override;
  void Close(int64_t tab) override;
  void Release(int64_t tab) override;
  base::Status Focus(const base::Context& ctx, int64_t tab) override;
  base::Status Revoke(const base::Context& ctx, const std::string& origin) override;
  std::string Name() override;
  std::string String() const override { return "chrome(" + id_ + ")"; }
  // Starts the DevTools endpoint of one of this connection's tabs
  // (extbridge/ws/endpoint.h).
  base::Result<std::shared_ptr<extbridge::Endpoint>> Endpoint(int64_t tab, int64_t window) override;

 private:
  friend class WsBridge;
  struct Reply;

  void onMessage(const std::string& msg);
  void onEnd();
  bool waitDone(const base::Context& ctx);
  void fire(int64_t tab, const Event& ev);
  void callQuietly(const std::string& op, boost::json::object args);

  WsBridge* b_;
  std::shared_ptr<Socket> ws_;
  std::string id_, version_;  // set once, before the connection is registered

  // The connection lock; it guards the members below it.
  mutable std::mutex mu_;
  std::condition_variable doneCv_;
  std::vector<std::string> sites_;
  int64_t lastActive_ = 0;
  int64_t next_ = 0;
  std::map<int64_t, std::shared_ptr<Reply>> pending_;
  std::map<int64_t, std::pair<uint64_t, std::function<void(const Event&)>>> subs_;
  uint64_t subSeq_ = 0;
  bool done_ = false;
};

class WsBridge : public Bridge {
 public:
  struct Options {
    // The browser extension's Chrome ids (32 letters a-p), a setting of the
    // edition: whose storage the profile-name search reads.
    std::vector<std::string> extensionIDs;
    // Where the browsers keep their user data ("<config>/google-chrome",
    // ...); empty: $XDG_CONFIG_HOME, else ~/.config.
    std::string configHome;
  };
  explicit WsBridge(Options opt = {});
  // Closes every connection still served (1001) and waits for their Serve
  // calls to return.
  ~WsBridge() override;

  // Runs one accepted extension connection until it ends (or ctx does). The
  // bridge outlives the call: its destructor waits for it.
  void Serve(const base::Context& ctx, std::shared_ptr<Socket> ws);
  // AcceptWebSocket (extbridge/ws/socket.h), then Serve.
  void ServeRequest(const base::Context& ctx, http::ResponseWriter& w, http::Request& r) override;

  std::shared_ptr<Conn> ConnOf(const std::string& id) override;
  std::vector<std::shared_ptr<Conn>> Conns() override;
  int Connected() override;
  // The connection itself, for what only this bridge offers (calls,
  // subscriptions).
  std::shared_ptr<WsConn> WsConnOf(const std::string& id);

  base::Result<Picked> Pick(const std::string& id, const std::string& url) override;
  std::vector<Profile> Profiles() override;
  bool Wait(const base::Context& ctx) override;
  base::Result<std::shared_ptr<Conn>> Grant(const base::Context& ctx, const std::vector<std::shared_ptr<Conn>>& conns,
                                            const std::string& url, const std::string& why) override;

  // The (name, account) of each connection's browser profile that the
  // search finds, by connection id.
  std::map<std::string, std::pair<std::string, std::string>> ProfileNames(
      const std::vector<std::shared_ptr<Conn>>& conns);

 private:
  friend class WsConn;
  void changed();
  // The last step of a Serve call: the connection leaves the table (when it
  // is still there) and the served sockets. Nothing of the bridge is touched
  // after it.
  void served(const std::shared_ptr<Socket>& ws, const std::shared_ptr<WsConn>& c);

  Options opt_;
  // The bridge lock; it guards the connection table, the served sockets and
  // wakes waiters.
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable servedCv_;  // a Serve call returned
  uint64_t generation_ = 0;
  std::map<std::string, std::shared_ptr<WsConn>> conns_;
  // The sockets of the Serve calls running, from before their hello on.
  std::vector<std::shared_ptr<Socket>> serving_;
  bool ending_ = false;  // the destructor runs: no Serve starts
};

}  // namespace pelmar::extbridge
