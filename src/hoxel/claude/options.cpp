// The permission mode, model and effort of a session: session/set_mode,
// session/set_config_option, and the mode state and config options of the
// session answers.
#include <filesystem>

#include "hoxel/claude/agent.h"
#include "hoxel/claude/modes.h"
#include "hoxel/claude/session.h"
#include "hoxel/jsonrpc/peer.h"

namespace hoxel::claude {

namespace {

// The session's child when a control request can reach it now: not one being
// stopped, not one that has ended. Takes the session lock.
std::shared_ptr<proc> liveChildLocked(Agent::session& s) {
  if (!s.p || s.p == s.exiting || s.p->done()) return nullptr;
  return s.p;
}

}  // namespace

std::string Agent::defaultMode() {
  std::lock_guard lock(mu_);
  return defMode_.empty() ? "default" : defMode_;
}

acp::SessionModeState Agent::modeState(session& s) {
  std::string mode;
  {
    std::lock_guard lock(s.mu);
    mode = s.mode;
  }
  return modeStateFor(mode.empty() ? defaultMode() : mode);
}

std::vector<acp::SessionConfigOption> Agent::configOptions(session& s) {
  std::vector<cliModel> models;
  {
    std::lock_guard lock(mu_);
    models = cliModels(models_);
  }
  if (models.empty()) return {};
  std::string model, effort, cwd;
  {
    std::lock_guard lock(s.mu);
    model = s.model;
    effort = s.effort;
    cwd = s.cwd;
  }
  std::string cfg = std::filesystem::path(projectsDir()).parent_path().string();
  return buildConfigOptions(models, model, effort,
                            [&](const std::string& resolved) { return defaultEffort(cfg, cwd, resolved); });
}

base::Result<acp::Empty> Agent::SetSessionMode(const base::Context& ctx, const acp::SetSessionModeRequest& req) {
  auto s = lookup(req.sessionId);
  if (!s.ok()) return s.error();
  if (!isMode(req.modeId)) return jsonrpc::InvalidParams(bj::object{{"modeId", req.modeId}});
  std::shared_ptr<proc> p;
  {
    std::lock_guard lock((*s)->mu);
    (*s)->mode = req.modeId;
    p = liveChildLocked(**s);
  }
  // Without a child the mode applies from the next start (--permission-mode).
  if (p)
    if (auto r = p->control(ctx, bj::object{{"subtype", "set_permission_mode"}, {"mode", req.modeId}}); !r.ok())
      return r.error();
  return acp::Empty{};
}

base::Result<acp::SetSessionConfigOptionResponse> Agent::SetSessionConfigOption(
    const base::Context& ctx, const acp::SetSessionConfigOptionRequest& req) {
  if (!req.value.is_string()) return jsonrpc::InvalidParams(bj::value("only select options are supported"));
  auto s = lookup(req.sessionId);
  if (!s.ok()) return s.error();
  std::string value(req.value.as_string());
  if (req.configId == "model") {
    std::shared_ptr<proc> p;
    {
      std::lock_guard lock((*s)->mu);
      (*s)->model = value;
      p = liveChildLocked(**s);
    }
    if (p) {
      bj::value model = value == "default" ? bj::value(nullptr) : bj::value(value);
      if (auto r = p->control(ctx, bj::object{{"subtype", "set_model"}, {"model", model}}); !r.ok()) return r.error();
    }
  } else if (req.configId == "effort") {
    // The running child keeps its effort; the next ensure restarts it with --effort.
    std::lock_guard lock((*s)->mu);
    (*s)->effort = value;
    (*s)->respawn = true;
  } else {
    return jsonrpc::InvalidParams(bj::object{{"configId", req.configId}});
  }
  acp::SetSessionConfigOptionResponse r;
  r.configOptions = configOptions(**s);
  return r;
}

}  // namespace hoxel::claude
