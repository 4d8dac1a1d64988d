// The run hooks of the open project.
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/format.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "server/family.h"
#include "server/project/functions.h"
#include "server/project/tables.h"

namespace pelmar::server {

namespace {

// dir / name for a relative name (as std::filesystem joins them), without
// making path objects on every run.
std::string under(std::string dir, std::string_view name) {
  // A slash is added only where one is missing: "/d" and "/d/" with "logs" both give "/d/logs". An
  // empty dir gives the bare name.
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += name;
  return dir;
}

// A run's table access over the project's records view.
class runDB : public localfn::DB {
 public:
  // Holds its own localDB, so the hooks that share this object need nothing else to reach the
  // tables. Most calls pass straight through; Aggregate and Query also repack their results into
  // the interface's types.
  explicit runDB(localDB db) : db_(std::move(db)) {}

  base::Result<Aggregated> Aggregate(const base::Context& ctx, const std::string& table, const localfn::Record& spec,
                                     const std::vector<localfn::Cond>& conds) override {
    PELMAR_ASSIGN(localdb::Aggregation a, db_.Aggregate(ctx, table, spec, conds));
    return Aggregated{std::move(a.rows), a.truncated};
  }
  base::Status Delete(const base::Context& ctx, const std::string& table, const std::string& id) override {
    return db_.Delete(ctx, table, id);
  }
  base::Result<std::optional<localfn::Record>> Get(const base::Context& ctx, const std::string& table,
                                                   const std::string& id) override {
    return db_.Get(ctx, table, id);
  }
  base::Result<localfn::Record> Insert(const base::Context& ctx, const std::string& table,
                                       const localfn::Record& r) override {
    return db_.Insert(ctx, table, r);
  }
  base::Result<Page> Query(const base::Context& ctx, const std::string& table, const localfn::Query& q) override {
    // The page is moved field by field, so the rows are not copied on their way to the function.
    PELMAR_ASSIGN(rowPage p, db_.Query(ctx, table, q));
    return Page{std::move(p.rows), std::move(p.next_cursor), p.total};
  }
  base::Result<localfn::Record> Update(const base::Context& ctx, const std::string& table, const std::string& id,
                                       const localfn::Record& changes) override {
    return db_.Update(ctx, table, id, changes);
  }

 private:
  localDB db_;
};

// The same name goes into both language texts; the kind lets callers tell a missing feature from a
// failed call.
base::Error notHere(std::string_view what) {
  return i18n::KindErrorf(base::Kind::kUnsupported, "这里还不能用 %s", "%s is not available here", what);
}

// The service's secrets: the stored value, else (on a single computer) the
// environment variable of that name; found only when not empty. A server
// deployment never hands its own environment to a function.
std::function<std::optional<std::string>(const std::string&)> secretHook(const Server& s) {
  std::shared_ptr<config::Secrets> secrets = secretsOf(s);
  const bool server = configOf(s)->Server;
  // Captures the store and the flag by value, so the hook does not depend on s still being there
  // when a function asks for a secret.
  return [secrets, server](const std::string& name) -> std::optional<std::string> {
    if (!secrets) return std::nullopt;
    if (server) {
      // The "=" belongs to the prefix, so asking for "KEY" does not match "KEY2=x". An entry that
      // is just "KEY=" is passed over as empty.
      const std::string prefix = name + "=";
      for (const std::string& e : secrets->Entries())
        if (base::HasPrefix(e, prefix) && e.size() > prefix.size()) return e.substr(prefix.size());
      return std::nullopt;
    }
    auto [value, found] = secrets->Get(name);
    if (!found || value.empty()) return std::nullopt;
    return value;
  };
}

}  // namespace

// Fills the hooks in order, and later steps build on earlier ones: LogDir is set before
// workspaceRecord reads it, and a helper that gets h can replace what was set before it.
localfn::Host localHost(const Server& s) {
  localfn::Host h;
  const std::string& id = projectWS(s).ProjectID;
  const std::string& data = configOf(s)->Dir;
  // With a data folder "/d" and project "p1" this is "/d/logs/local/p1"; the snapshots below go to
  // "/d/snapshots/p1".
  h.LogDir = under(under(under(data, "logs"), "local"), id);
  h.WorkDir = projectWS(s).Dir;
  h.DB = std::make_shared<runDB>(localDB(cur(s)));
  h.Secret = secretHook(s);
  fetchHooks(s, h);
  // The project's own agent comes first and the root agent is the fallback. The choice is made
  // once, when the host is built, not at each call.
  std::shared_ptr<agent::Agent> ag = projectAgent(s) ? projectAgent(s) : rootAgentOf(s);
  // The captured pointer keeps the agent alive as long as the hook. Having no agent does not stop
  // the host from being built; only a call to this hook then fails.
  h.LLM = [ag](const base::Context& ctx, const std::string& system,
               const std::string& prompt) -> base::Result<std::string> {
    if (!ag) return notHere("ctx.llm");
    return ag->Complete(ctx, system, prompt);
  };
  h.SnapshotDir = under(under(data, "snapshots"), id);
  h.ActCache = under(under(data, "cache"), "browser-act.json");
  fileHooks(s, h);
  h.Workspace = workspaceRecord(s, h.LogDir);
  modelHooks(s, h);
  serviceHooks(s, h);
  // A server deployment runs no programs for functions, and its functions
  // reach browsers through nodes.
  h.NoExec = configOf(s)->Server;
  // Only the single-computer branch touches the local browser manager and the extension bridge.
  // The user is left empty for the server branch, since a view alone names none here.
  if (!configOf(s)->Server)
    h.Browser = newBrowserHost(s.Browser(), std::nullopt, false, id, "", extOf(s));
  else
    h.Browser = serverBrowser(s, id, "");
  return h;
}

std::shared_ptr<localfn::BrowserHost> serverBrowser(const Server& s, const std::string& project,
                                                    const std::string& user) {
  // The registry and its remoteBrowser entry may each be absent, and either case gives null, so
  // h.Browser can be null in a server deployment.
  const Registry* r = handlersOf(s);
  return r && r->remoteBrowser ? r->remoteBrowser(s, project, user) : nullptr;
}

// Wraps the view in the same adapter that localHost uses, so table calls behave alike with or
// without the other hooks.
std::shared_ptr<localfn::DB> runTables(localDB db) { return std::make_shared<runDB>(std::move(db)); }

}  // namespace pelmar::server
