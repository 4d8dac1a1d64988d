// Modes, the model and effort options, and the cached model catalogue.
#include <boost/json.hpp>

#include "base/json.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/wire.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/rpcline/rpcline.h"

namespace hoxel::codex {

namespace {

// Offers the session modes, turns a mode into the approval policy and sandbox for Codex, and
// builds the model and effort selectors from the server's model list. The setters only record the
// choice in the session under its mu; modeParams and configOptions work out what it means later.
// An empty model or effort stands for "the default", which configOptions resolves against the
// catalogue. listModels keeps that catalogue in models_ under the agent's mu_ and falls back to
// the previous one when the server can't answer.
bool flag(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_bool() && v->get_bool();
}

acp::SessionMode mode(std::string_view id, std::string_view name, std::string_view zh, std::string_view en) {
  acp::SessionMode m;
  m.id = id;
  m.name = name;
  m.description = std::string(i18n::T(zh, en));
  return m;
}

}  // namespace

// Also the list SetSessionMode checks ids against. The ids are the same with approvals on or off;
// only the name and description of "ask" differ.
std::vector<acp::SessionMode> Agent::modes() const {
  std::vector<acp::SessionMode> out;
  // With approvals off "ask" never asks: it works like "auto", and says so.
  if (opts_.NoApprovals)
    out.push_back(mode(kAsk, "Ask (approvals off)", "审批已关闭：和 Auto 一样，不会询问",
                       "Approvals are off: works like Auto and never asks"));
  else
    out.push_back(mode(kAsk, "Ask", "除了明显安全的读操作，每条命令都问你",
                       "Asks before every command except clearly safe reads"));
  out.push_back(mode(kAuto, "Auto", "工作区内随便改、随便跑；越界（联网、写工作区外）才问",
                     "Edits and runs freely in the workspace; asks only to go beyond it (network, writing outside)"));
  out.push_back(mode(kReadOnly, "Read only", "只读，不改文件", "Read-only: no file edits"));
  out.push_back(mode(kFullAccess, "Full access", "不问、不设沙箱", "Never asks, no sandbox"));
  return out;
}

std::pair<std::string, bj::object> Agent::modeParams(std::string_view m) const {
  // These defaults are the "auto" mode, and an empty or unknown mode gets them too, since no
  // branch below matches it.
  std::string approval = "on-request";
  bj::object sandbox{{"type", "workspaceWrite"},
                     {"writableRoots", bj::array{}},
                     {"networkAccess", false},
                     {"excludeTmpdirEnvVar", false},
                     {"excludeSlashTmp", false}};
  if (m == kAsk) {
    approval = "untrusted";
  } else if (m == kReadOnly) {
    sandbox = {{"type", "readOnly"}, {"networkAccess", false}};
  } else if (m == kFullAccess) {
    approval = "never";
    sandbox = {{"type", "dangerFullAccess"}};
  }
  // Opens the network for the workspace sandbox only: read-only keeps it shut, and full access has
  // no such key.
  if (opts_.Network && str(&sandbox, "type") == "workspaceWrite") sandbox["networkAccess"] = true;
  // Must come after the mode branches to override them all. With Network and NoApprovals both set,
  // "ask" ends as "never" with a workspaceWrite sandbox and network access, the same as "auto".
  if (opts_.NoApprovals) approval = "never";
  return {approval, sandbox};
}

base::Result<acp::Empty> Agent::SetSessionMode(const base::Context&, const acp::SetSessionModeRequest& req) {
  PELMAR_ASSIGN(auto s, session(req.sessionId));
  for (const acp::SessionMode& m : modes())
    if (m.id == req.modeId) {
      std::lock_guard sl(s->mu);
      s->mode = req.modeId;
      return acp::Empty{};
    }
  // Reached when no offered mode has this id; the session's mode is unchanged.
  return jsonrpc::InvalidParams(bj::value{{"modeId", req.modeId}});
}

base::Result<acp::SetSessionConfigOptionResponse> Agent::SetSessionConfigOption(
    const base::Context& ctx, const acp::SetSessionConfigOptionRequest& req) {
  if (req.value.is_bool()) return jsonrpc::InvalidParams(bj::value("only select options are supported"));
  PELMAR_ASSIGN(auto s, session(req.sessionId));
  // A value that is not a string counts as empty, which selects the default.
  std::string value = req.value.is_string() ? std::string(req.value.get_string()) : std::string();
  {
    std::lock_guard sl(s->mu);
    if (req.configId == "model") {
      s->model = value;
      s->effort.clear();  // the new model's default effort applies
    } else if (req.configId == "effort") {
      s->effort = value;
    } else {
      return jsonrpc::InvalidParams(bj::value{{"configId", req.configId}});
    }
  }
  acp::SetSessionConfigOptionResponse r;
  // s->mu must be free by now, because configOptions locks it again. The whole list is sent back
  // since another model can bring other efforts.
  r.configOptions = configOptions(ctx, *s);
  return r;
}

std::vector<acp::SessionConfigOption> Agent::configOptions(const base::Context& ctx, Session& s) {
  // Runs before s.mu is taken: it may wait for the server, and the session should not be blocked
  // meanwhile.
  std::vector<ModelInfo> cat = listModels(ctx);
  if (cat.empty()) return {};
  std::string model, effort;
  {
    std::lock_guard sl(s.mu);
    model = s.model;
    effort = s.effort;
  }
  acp::SessionConfigOption mo;
  mo.id = "model";
  mo.name = "Model";
  mo.category = "model";
  // Points into cat, which must not change from here on.
  const ModelInfo* current = nullptr;
  bool offered = false;
  for (const ModelInfo& e : cat) {
    // A hidden model is listed only when the session already uses it.
    if (e.hidden && e.model != model) continue;
    acp::ConfigSelectOption o;
    o.value = e.model;
    o.name = e.displayName.empty() ? e.model : e.displayName;
    if (!e.description.empty()) o.description = e.description;
    mo.options.push_back(std::move(o));
    if (!model.empty() && e.model == model) {
      current = &e;
      offered = true;
    }
  }
  if (model.empty()) {
    // When several models are marked default the last one wins. With none, current stays null, the
    // current value is empty and no effort option is sent.
    for (const ModelInfo& e : cat)
      if (e.isDefault) current = &e;
    if (current) model = current->model;
  } else if (!offered) {
    // The session's model is not in the catalogue, so it is put first under its own id. With model
    // "x" and a catalogue of a and b, the options are x, a, b; its efforts are unknown, so the
    // effort option is left out.
    acp::ConfigSelectOption o;
    o.value = o.name = model;
    mo.options.insert(mo.options.begin(), std::move(o));
  }
  mo.currentValue = model;
  std::vector<acp::SessionConfigOption> out{std::move(mo)};
  if (!current || current->efforts.empty()) return out;
  acp::SessionConfigOption eo;
  eo.id = "effort";
  eo.name = "Effort";
  eo.category = "thought_level";
  eo.currentValue = effort.empty() ? current->defaultReasoningEffort : effort;
  for (const auto& [value, desc] : current->efforts) {
    acp::ConfigSelectOption o;
    o.value = o.name = value;
    if (!desc.empty()) o.description = desc;
    eo.options.push_back(std::move(o));
  }
  out.push_back(std::move(eo));
  return out;
}

std::vector<ModelInfo> Agent::listModels(const base::Context& ctx) {
  std::vector<ModelInfo> old;
  {
    std::lock_guard lock(mu_);
    // An empty list never counts as cached, so it is asked for again on the next call.
    if (!models_.empty() && modelsAt_ && clock_->Monotonic() - *modelsAt_ < timing_.modelCache) return models_;
    old = models_;
  }
  auto conn = client(ctx);
  // The lock is not held from here to the end of the request. On failure modelsAt_ stays as it
  // was, so the old list is returned now and the next call tries again.
  if (!conn.ok()) return old;
  base::Context lctx = base::Context::WithTimeout(ctx, timing_.modelList);
  auto r = (*conn)->Call(lctx, "model/list", bj::object{{"limit", 100}});
  if (!r.ok()) {
    logf("model/list failed: err=" + r.error().Message());
    return old;
  }
  std::vector<ModelInfo> cat;
  const bj::object* o = r->if_object();
  if (const bj::value* d = o ? o->if_contains("data") : nullptr; d && d->is_array())
    for (const bj::value& ev : d->get_array()) {
      const bj::object* e = ev.if_object();
      if (!e) continue;
      ModelInfo m;
      m.model = str(e, "model");
      m.displayName = str(e, "displayName");
      m.description = str(e, "description");
      m.hidden = flag(*e, "hidden");
      m.isDefault = flag(*e, "isDefault");
      m.defaultReasoningEffort = str(e, "defaultReasoningEffort");
      if (const bj::value* sv = e->if_contains("supportedReasoningEfforts"); sv && sv->is_array())
        for (const bj::value& x : sv->get_array())
          if (const bj::object* xo = x.if_object())
            m.efforts.emplace_back(str(xo, "reasoningEffort"), str(xo, "description"));
      cat.push_back(std::move(m));
    }
  // Two callers may have asked at the same time; the one that finishes last sets the cache.
  std::lock_guard lock(mu_);
  models_ = cat;
  modelsAt_ = clock_->Monotonic();
  return cat;
}

}  // namespace hoxel::codex
