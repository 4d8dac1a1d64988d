// The service core: the one shared core record of the process, the project
// records, and the view that pairs them.
//
// `New` (server/builtin/builtin.h) builds the core once at start-up, with the
// handler families of this program; what it returns is a view of the
// core and its `none` record (no project chosen). Every HTTP handler of the
// service is an operation on a view; `Handler()` gives the whole request chain
// (canonical paths, guard, project view, the project's route table) and is
// what the start-up code serves. Views are cheap values: copy them freely. They
// share ownership of their project record (a retired record stays valid for the
// requests still using it) and never free the core before its last view.
//
// Thread safety: every method may be called from any thread at any time after
// `New` returns. The core's maps are guarded by their own locks (`projMu` for the
// open projects and their route tables, `openMu` for opening, taken first).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/http.h"
#include "http/tls.h"
#include "localsite/renderer.h"
#include "lumbra/workspace.h"
#include "relay/client.h"
#include "relay/hub.h"
#include "tunnel/client.h"

namespace pelmar::config {
struct Config;
}
namespace pelmar::webui {
class Tree;
}
namespace pelmar::agent {
class Agent;
}
namespace pelmar::mcphub {
class Hub;
}
namespace pelmar::browser {
class Manager;
}
namespace pelmar::connect {
class Store;
}
namespace pelmar::extbridge {
class Bridge;
}
namespace pelmar::localfn {
class Runtime;
}
namespace pelmar::domain {
struct Config;
}

namespace pelmar::server {

// The capability level of this service, in the status answer and in what it reports to the platform.
inline constexpr int kAPILevel = 68;

struct core;
struct project;

// The services the core works with, made by the program (app) and handed to
// New: the core builds none of them. It wires them together (the bridge to
// the browser manager, the tool-server address to the root assistant, its
// tools) and calls the two factories for what needs its own parts. Tests fill
// it with null objects and fakes. Every member is required unless marked.
struct Services {
  std::shared_ptr<pelmar::agent::Agent> root;         // the root assistant
  std::shared_ptr<mcphub::Hub> mcp;                   // the MCP client hub, with its OAuth return address
  std::shared_ptr<pelmar::browser::Manager> browser;  // the browser manager
  std::shared_ptr<connect::Store> conns;              // the account connections of this computer's projects
  std::shared_ptr<extbridge::Bridge> ext;             // the browser-extension bridge
  // Optional: the remote-access tunnel client, for hooks the core fills; the
  // core serves its listener with its own chain. Empty, or a null answer,
  // leaves the tunnel routes closed. Called once, on a single computer only.
  std::function<std::shared_ptr<tunnel::Client>(tunnel::Host)> tunnel;
  // Optional: the node hub of a server deployment, checking tokens with the
  // AuthFn the core gives (the node registry's); the core mounts it at
  // "/_velmont/api/nodes/connect". Empty, or a null answer, leaves nodes
  // out. Called once, in a server deployment only.
  std::function<std::shared_ptr<relay::Hub>(relay::AuthFn)> nodeHub;
  // Optional: a node client for one team-server link, over the hooks the
  // link gives; called on a single computer for each link it makes. Empty,
  // or a null answer, makes links that never connect.
  std::function<std::shared_ptr<relay::Client>(relay::Host)> nodeClient;
  // A project's page renderer, made when the project is attached.
  std::function<std::shared_ptr<localsite::Renderer>(localsite::Options)> renderer;
  // Optional: the function runtime; held for the routes that will run functions.
  std::shared_ptr<localfn::Runtime> functions;
  // Optional: changes the custom-domain manager's configuration, read from
  // the environment, before the manager is made (tests: the resolver and
  // port of the self-check, the clock). Server deployments only.
  std::function<void(pelmar::domain::Config&)> domain;
};

class Server {
 public:
  // An empty view: no core. Only assignment and comparison are meaningful.
  Server() = default;
  Server(std::shared_ptr<core> c, std::shared_ptr<project> p) : c_(std::move(c)), p_(std::move(p)) {}

  // The whole request chain: path canonicalisation, the guard, the choice of
  // the project view and that project's route table.
  http::Handler Handler() const;
  // The handler of the plain listener. On a single computer it is Handler();
  // with a custom-domain manager the certificate challenge and the HTTPS
  // redirect stand in front of the chain.
  http::Handler HTTPHandler() const;
  // The HTTPS listener's certificate choice from the custom-domain manager;
  // none without one (a single computer).
  std::optional<http::TLSConfig> TLSConfig() const;

  // Aborts every running chat of every open project's assistant and of the
  // `none` record, then polls every 100 ms until none is running or `limit`
  // has passed (logging "退出时仍有对话没收尾" then). Shutdown calls it with 5 s.
  void StopRuns(std::chrono::milliseconds limit) const;

  // The one-time code the first admin's setup needs, for the start-up
  // banner: set in a server deployment that had no account at start, else
  // empty (it stays as it was after the setup).
  const std::string& SetupCode() const;

  // The folder of the configured default project when the `backend` setting
  // is a valid project id; otherwise empty. For the start-up banner.
  std::string DefaultProjectDir() const;

  // The MCP client hub and the browser manager held by the core; shutdown
  // calls CloseKept on the manager and Close on the hub.
  mcphub::Hub& MCP() const;
  pelmar::browser::Manager& Browser() const;
  // The configuration shared by the core.
  config::Config& Cfg() const;

  // Package-internal: the records this view pairs.
  core& C() const { return *c_; }
  project& P() const { return *p_; }
  const std::shared_ptr<core>& CorePtr() const { return c_; }
  const std::shared_ptr<project>& ProjectPtr() const { return p_; }
  bool operator==(const Server& o) const { return c_ == o.c_ && p_ == o.p_; }

 private:
  std::shared_ptr<core> c_;
  std::shared_ptr<project> p_;
};

// Logs, once per folder and reason in this process, why the project folder
// `dir` did not open (`why`), so that a wrong project file is not dropped
// without a word. Start-up and the views call it.
void LogProjectNotOpened(const std::string& dir, const std::string& why);

}  // namespace pelmar::server
