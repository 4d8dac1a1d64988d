// Test fixtures of the server package: a core over a temporary data folder
// with a registry of the test's own handlers. The families' and the
// program's tests use it too; it is the one place outside the core's own
// files where a test reaches the records (server/core.h) to set one up.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "accounts/store.h"
#include "agent/agent.h"
#include "agent/null.h"
#include "base/log.h"
#include "browser/null.h"
#include "config/config.h"
#include "connect/null.h"
#include "extbridge/null.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "localfn/null.h"
#include "localsite/null.h"
#include "mcphub/null.h"
#include "projects/projects.h"
#include "server/core.h"
#include "testkit/capture.h"
#include "testkit/outside.h"

namespace pelmar::server::testing {

// Publishes settings changed by `change`, without writing config.json (set-up
// before the core serves).
inline void tweakSettings(config::Config& cfg, const std::function<void(config::Settings&)>& change) {
  config::Settings s = *cfg.Current();
  change(s);
  cfg.Set(std::move(s));
}

inline void useEnglish() {
  i18n::SetLocale([] { return std::string("en"); });
}

// The services of a test core: null objects only, so a test server starts no
// engine, renderer build or watcher and reaches no network. Tests put fakes in.
inline Services nullServices(const std::shared_ptr<config::Config>& cfg) {
  Services sv;
  sv.root = pelmar::agent::NewNull(cfg);
  sv.mcp = mcphub::NewNullHub(cfg->Dir, "");
  sv.browser = pelmar::browser::NewNullManager({});
  sv.conns = connect::NewNullStore(cfg->Dir, {});
  sv.ext = extbridge::NewNullBridge();
  sv.renderer = [](localsite::Options opts) { return localsite::NewNullRenderer(std::move(opts)); };
  sv.functions = localfn::NewNullRuntime();
  return sv;
}

class TestServer {
 public:
  // fill adds the test's handlers, tweak changes the configuration, and
  // serve changes the null services (a fake in place of one).
  explicit TestServer(std::function<void(Registry&)> fill = {}, std::function<void(config::Config&)> tweak = {},
                      std::function<void(Services&)> serve = {}) {
    useEnglish();
    static int seq = 0;
    dir = std::filesystem::temp_directory_path() /
          ("pelmar-srv-" + std::to_string(getpid()) + "-" + std::to_string(++seq));
    std::filesystem::create_directories(dir);
    cfg = std::make_shared<config::Config>();
    cfg->Host = "127.0.0.1";
    cfg->Port = 7799;
    cfg->Dir = dir.string();
    if (tweak) tweak(*cfg);
    if (fill) fill(reg);
    Services sv = nullServices(cfg);
    if (serve) serve(sv);
    auto made = newCore(cfg, nullptr, std::nullopt, std::move(sv), &reg);
    if (made.ok()) s = *made;
  }
  ~TestServer() {
    s = Server();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Serves a request through the whole chain.
  http::Recorder serve(http::Request r) const {
    http::Recorder w;
    s.Handler()(w, r);
    return w;
  }

  // A ready project record with that id, put into the open projects.
  Server readyProject(const std::string& id) const {
    auto p = std::make_shared<project>();
    p->ws.ProjectID = id;
    p->ws.Dir = (dir / "backends" / id).string();
    p->agent = s.C().root;
    p->ready = true;
    std::lock_guard<std::mutex> lock(s.C().projMu);
    s.C().projects[id] = p;
    s.C().projectsGen.fetch_add(1);
    return Server(s.CorePtr(), p);
  }

  // Made first, gone last: the core reaches nothing outside.
  testkit::OutsideGuard outside;
  std::filesystem::path dir;
  std::shared_ptr<config::Config> cfg;
  Registry reg;
  Server s;
};

// A row of the platform's project list, as a fake listing gives it.
inline projects::backendInfo platformRow(const std::string& id, const std::string& name) {
  projects::backendInfo r;
  r.ProjectID = id;
  r.Name = name;
  return r;
}

// A request from this computer to the local service.
inline http::Request localRequest(std::string method, std::string target, std::string body = "") {
  http::Request r = http::NewRequest(std::move(method), std::move(target), std::move(body));
  r.host = "127.0.0.1:7799";
  r.remoteAddr = "127.0.0.1:50000";
  return r;
}

// The same with the anti-forgery header of the service's own clients.
inline http::Request apiRequest(std::string method, std::string target, std::string body = "") {
  http::Request r = localRequest(std::move(method), std::move(target), std::move(body));
  r.header.Set("X-Pelmar", "1");
  return r;
}

using testkit::LogCapture;

// The accounts of a server deployment's test: its first admin "root" and a
// member "mia", both with the password "correct horse", signed in.
struct TestAccounts {
  pelmar::accounts::Store::Signin admin, member;
};
inline TestAccounts signUp(const Server& s) {
  pelmar::accounts::Store& store = *s.C().accounts;
  TestAccounts out;
  auto root = store.Setup("root", "correct horse");
  EXPECT_TRUE(root.ok());
  if (!root.ok()) return out;
  out.admin = *root;
  auto invite = store.CreateInvite("member", root->user.id);
  EXPECT_TRUE(invite.ok());
  if (!invite.ok()) return out;
  auto in = store.AcceptInvite(*invite, "mia", "correct horse");
  EXPECT_TRUE(in.ok());
  if (in.ok()) out.member = *in;
  return out;
}

}  // namespace pelmar::server::testing
