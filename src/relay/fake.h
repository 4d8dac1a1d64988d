// A node hub and a node client for tests, without sockets.
//
// FakeHub lists the nodes a test connects and answers each call through the
// test's function, which may call the options' Handle and Progress as a node
// would; it records the paths that reach ServeHTTP, the calls and the
// disconnected ids. FakeClient keeps the Host it was made with (a test runs
// host.Cap with a Call whose request and progress it sets) and counts its
// starts and reconnects. Both are safe from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "relay/client.h"
#include "relay/hub.h"

namespace pelmar::relay {

class FakeHub : public Hub {
 public:
  struct CallRecord {
    std::string node, cap, op;
    boost::json::value args;
  };
  // Answers a call for a connected node; none answers null.
  using CallFn =
      std::function<base::Result<boost::json::value>(const base::Context&, const CallRecord&, const CallOpts&)>;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      paths.push_back(r.path);
    }
    w.WriteHeader(200);
  }

  std::vector<Node> Nodes() const override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<Node> out = nodes;
    std::stable_sort(out.begin(), out.end(),
                     [](const Node& a, const Node& b) { return a.ConnectedAt < b.ConnectedAt; });
    return out;
  }

  void Disconnect(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnected.push_back(id);
    std::erase_if(nodes, [&](const Node& n) { return n.ID == id; });
  }

  base::Result<boost::json::value> CallWith(const base::Context& ctx, const std::string& node, const std::string& cap,
                                            const std::string& op, const boost::json::value& args,
                                            const CallOpts& opts) override {
    CallRecord call{node, cap, op, args};
    CallFn fn;
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(call);
      if (std::none_of(nodes.begin(), nodes.end(), [&](const Node& n) { return n.ID == node; })) return ErrNoNode();
      fn = onCall;
    }
    if (!fn) return boost::json::value();
    return fn(ctx, call, opts);
  }

  // Connects a node (in place of one with the same id).
  void Connect(Node n) {
    std::lock_guard<std::mutex> lock(mu);
    std::erase_if(nodes, [&](const Node& x) { return x.ID == n.ID; });
    nodes.push_back(std::move(n));
  }

  mutable std::mutex mu;
  std::vector<std::string> paths;         // guarded by mu
  std::vector<Node> nodes;                // guarded by mu
  std::vector<CallRecord> calls;          // guarded by mu
  std::vector<std::string> disconnected;  // guarded by mu
  CallFn onCall;                          // guarded by mu
};

class FakeClient : public Client {
 public:
  explicit FakeClient(Host h) : host(std::move(h)) {}
  void Start(const base::Context&) override { ++started; }
  void Reconnect() override { ++reconnects; }
  ClientStatus Status() const override {
    std::lock_guard<std::mutex> lock(mu);
    return status;
  }
  void SetStatus(ClientStatus s) {
    std::lock_guard<std::mutex> lock(mu);
    status = std::move(s);
  }

  const Host host;
  std::atomic<int> started{0};
  std::atomic<int> reconnects{0};

 private:
  mutable std::mutex mu;
  ClientStatus status;  // guarded by mu
};

}  // namespace pelmar::relay
