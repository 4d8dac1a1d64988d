// The run hooks of the open project beyond tables, secrets and fetch: the
// project assistant's models, MCP servers, account connections, opening
// with the system, and the workspace record.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include "agent/agent.h"
#include "agent/models.h"
#include "base/file.h"
#include "base/format.h"
#include "brand/brand.h"
#include "config/config.h"
#include "connect/store.h"
#include "httpc/policy_fetch.h"
#include "mcphub/hub.h"
#include "projects/projects.h"
#include "server/family.h"
#include "server/project/functions.h"
#include "server/project/workfolder.h"
#include "tunnel/machine.h"

namespace pelmar::server {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The project's own agent wins; without one the root agent serves the run.
std::shared_ptr<agent::Agent> agentOf(const Server& s) { return projectAgent(s) ? projectAgent(s) : rootAgentOf(s); }

// The last good platform project list, shared by every view of the core.
struct projectListCache {
  // A caller that waited finds the fresh list once it gets the lock and makes no request of its
  // own.
  std::mutex mu;                 // held across a refresh, so concurrent callers wait for one
  std::vector<std::string> ids;  // guarded by mu
  std::optional<std::chrono::steady_clock::time_point> when;  // guarded by mu; none: never fetched
};

constexpr auto kProjectListKept = std::chrono::seconds(300);
constexpr auto kProjectListLimit = std::chrono::seconds(10);

}  // namespace

// Returns a copy of the cached IDs and refreshes them first when they are too old. The request
// runs under the service's loop context with a ten-second limit, so a caller may block that long,
// or longer if it first waits for another caller's refresh.
std::vector<std::string> velmontProjects(const Server& s) {
  projectListCache& c = coreState(s).Get<projectListCache>();
  std::lock_guard<std::mutex> lock(c.mu);
  const auto now = clockOf(s)->Monotonic();
  // A list fetched at second 0 is served until just before second 300; at 300 the difference is no
  // longer smaller and a refresh starts.
  if (c.when && now - *c.when < kProjectListKept) return c.ids;
  auto rows = listBackends(s, base::Context::WithTimeout(loopsOf(s), kProjectListLimit));
  // The time stamp is left alone on failure, so the next call tries again instead of keeping the
  // old list for another five minutes.
  if (!rows.ok()) return c.ids;  // the last good list, or none
  c.ids.clear();
  for (const projects::backendInfo& row : *rows) c.ids.push_back(row.ProjectID);
  c.when = now;
  return c.ids;
}

// Building the record can trigger the project list refresh and so wait on the network.
bj::object workspaceRecord(const Server& s, const std::string& logDir) {
  bj::array projects;
  for (const std::string& id : velmontProjects(s)) projects.push_back(bj::value(id));
  bj::object w;
  w["project_id"] = projectWS(s).ProjectID;
  w["site_id"] = "";
  w["api_host"] = projectWS(s).APIHost;
  // Copied here because the same array is moved into pelmar_projects further down; moving it at
  // this point would leave that later field empty.
  w["velmont_projects"] = projects;
  w["velmont_api"] = 68;
  w["logs_dir"] = logDir;
  const tunnel::Machine me = tunnel::MachineOf(configOf(s)->Dir);
  w["machine"] = bj::object{{"id", me.id}, {"name", me.name}};
  w["offline"] = true;
  w["work_dir"] = workFilesDir(s);
  w["pelmar_projects"] = std::move(projects);
  w["pelmar_api"] = 68;
  return w;
}

// A model that cannot be used is still described: Ready turns false and Error carries the reason,
// while the other fields show whatever was resolved.
localfn::AgentModel agentCurrent(agent::Agent& ag) {
  config::Resolved r = ag.LLM();
  localfn::AgentModel m;
  m.ID = r.Model.ID;
  m.Provider = r.Model.Provider;
  m.Model = r.Model.Model;
  m.Name = r.Model.Name.empty() ? r.Model.Model : r.Model.Name;
  m.Ready = r.Err.ok();
  if (!r.Err.ok()) m.Error = r.Err.error().Message();
  return m;
}

// Installs the model hooks in two stages: those the agent answers itself, then those that need its
// FunctionModels. With no agent the host is left untouched. Each hook holds a shared pointer, so
// the agent lives as long as the host's hooks do.
void modelHooks(const Server& s, localfn::Host& h) {
  std::shared_ptr<agent::Agent> ag = agentOf(s);
  if (!ag) return;
  h.LLMProviders = [ag](const base::Context& ctx) { return ag->LLMProviders(ctx); };
  // Resolved on each call, so a run sees the model in use at that moment, not the one from when
  // the hooks were set.
  h.AgentCurrent = [ag] { return agentCurrent(*ag); };
  h.BrowserDebug = [ag] {
    agent::Models* m = ag->ModelOps();
    return m && m->BrowserDebug();
  };
  h.BrowserLLM = [ag](const base::Context& ctx, const std::string& system, const std::string& prompt) {
    return ag->CompleteBrowser(ctx, system, prompt);
  };
  h.AgentLLM = [ag](const base::Context& ctx, const std::string& system, const std::string& prompt) {
    return ag->CompleteAgent(ctx, system, prompt);
  };
  // Tested once here; the hooks below use the pointer without testing it again, so they must stay
  // after this return.
  if (!ag->FunctionModels()) return;  // the runtime's own "not available" answers stand
  h.LLMAsk = [ag](const base::Context& ctx, const localfn::LLMAsk& ask) { return ag->FunctionModels()->Ask(ctx, ask); };
  h.LLMFetch = [ag](const base::Context& ctx, const std::string& provider, const localfn::FetchRequest& req) {
    // A provider's key never follows a redirect; a model's plain answer
    // may take 90 s.
    httpc::FetchOptions o;
    o.allowPrivate = brand::AllowPrivateFetch();
    o.whole = std::chrono::seconds(90);
    o.redirectDrop = {"x-api-key"};
    // Passed down so that the provider request still goes out through PolicyFetch. The options are
    // captured by value and stay valid after this hook has returned.
    localfn::FetchHook send = [o](const base::Context& c, const localfn::FetchRequest& r) {
      return httpc::PolicyFetch(c, r, o);
    };
    return ag->FunctionModels()->ProviderFetch(ctx, provider, req, send);
  };
  h.AgentTools = [ag](const base::Context& ctx, const std::string& system,
                      const std::vector<localfn::AgentMessage>& messages,
                      const std::vector<localfn::AgentTool>& tools) {
    return ag->FunctionModels()->Tools(ctx, system, messages, tools);
  };
  h.AgentSession = [ag](const base::Context& ctx, const std::string& system, const std::string& task,
                        const std::vector<localfn::AgentTool>& tools) {
    return ag->FunctionModels()->Session(ctx, system, task, tools);
  };
}

// Project ID and API host are copied into the hooks, so they keep pointing at this project. MCP
// calls are scoped by the host, account connections by the project ID. A missing hub or store
// leaves its group of hooks unset.
void serviceHooks(const Server& s, localfn::Host& h) {
  const std::string project = projectWS(s).ProjectID;
  const std::string host = projectWS(s).APIHost;
  if (std::shared_ptr<mcphub::Hub> hub = mcpHubOf(s)) {
    h.MCP = [hub, host](const base::Context& ctx, const std::string& server, const std::string& tool,
                        const std::optional<localfn::Record>& args) {
      return hub->CallIn(ctx, host, server, tool, args);
    };
    h.MCPServers = [hub, host] {
      std::vector<localfn::MCPServer> out;
      // Reduces the hub's status rows to name and status, read afresh on each call.
      for (const mcphub::ServerStatus& st : hub->StatusIn(host)) out.push_back({st.name, st.status});
      return out;
    };
  }
  if (std::shared_ptr<connect::Store> conns = connectionsOf(s)) {
    h.OAuth = [conns, project](const base::Context& ctx, const std::string& provider, const std::string& account) {
      return conns->Token(ctx, project, provider, account);
    };
    h.OAuthAccounts = [conns, project](const std::string& provider) { return conns->Accounts(project, provider); };
    h.ConnectionsList = [conns, project](const base::Context& ctx, const std::string& provider) {
      return conns->ManagedConnections(ctx, project, provider);
    };
    h.ConnectionsRequest = [conns, project](const base::Context& ctx, const std::string& provider,
                                            const localfn::Record& request) {
      return conns->ManagedRequest(ctx, project, provider, request);
    };
  }
}

}  // namespace pelmar::server
