/*
 * Answers a child's can_use_tool requests by asking the client and turning its choice into an
 * allow or deny answer. onControlRequest registers the request in the agent's pending_ map with a
 * context of its own, asks through askPermission or the question extension, answers, and lets a
 * cleanup object undo the registration on the way out; cancelControl reaches the same context by
 * request id. The option ids made by toolOptions and planOptions are compared as strings in the
 * handler, so the two sides must change together. The locks mu, pendingMu_ and mu_ are taken one
 * after another here, never nested.
 */
#include "hoxel/claude/permission.h"

#include <boost/json.hpp>
#include <optional>
#include <thread>

#include "base/json.h"
#include "hoxel/claude/rules.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/tools.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/sysenv/sysenv.h"

namespace hoxel::claude {

namespace {

acp::PermissionOption option(std::string id, std::string kind, std::string_view zh, std::string_view en) {
  acp::PermissionOption o;
  o.optionId = std::move(id);
  o.kind = std::move(kind);
  o.name = std::string(i18n::T(zh, en));
  return o;
}

}  // namespace

// onControlRequest passes false when the child suggested no permission rules, because "allow
// always" would then have nothing to hand back.
std::vector<acp::PermissionOption> toolOptions(bool withAlways) {
  std::vector<acp::PermissionOption> out;
  out.push_back(option("allow_once", "allow_once", "允许", "Allow"));
  if (withAlways)
    out.push_back(option("allow_always", "allow_always", "允许，以后不再问", "Allow, and don't ask again"));
  out.push_back(option("reject_once", "reject_once", "拒绝", "Deny"));
  return out;
}

// The ids are permission mode ids, not allow or reject names: the one picked becomes the session's
// mode as it stands. "plan" stands for staying in plan mode, which the handler answers with a
// denial.
std::vector<acp::PermissionOption> planOptions() {
  return {option("acceptEdits", "allow_always", "开始做，改文件不用问", "Start, and edit files without asking"),
          option("default", "allow_once", "开始做，改文件前问我", "Start, and ask before editing files"),
          option("plan", "reject_once", "接着规划", "Keep planning")};
}

// Entries that are no object or have no question text are skipped; an empty result makes the
// caller deny the request.
std::vector<acpx::AskQuestion> askQuestions(const bj::value& input) {
  const bj::value* qs = input.is_object() ? input.as_object().if_contains("questions") : nullptr;
  if (!qs || !qs->is_array()) return {};
  std::vector<acpx::AskQuestion> out;
  const auto& list = qs->as_array();
  for (size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) continue;
    const auto& q = list[i].as_object();
    auto* text = q.if_contains("question");
    if (!text || !text->is_string() || text->as_string().empty()) continue;
    acpx::AskQuestion aq;
    // Of three entries with a broken second one, the ids are q0 and q2.
    aq.id = "q" + std::to_string(i);  // by position, so ids keep their places when one is skipped
    aq.question = text->as_string();
    if (auto* h = q.if_contains("header"); h && h->is_string()) aq.header = h->as_string();
    if (auto* m = q.if_contains("multiSelect"); m && m->is_bool()) aq.multiSelect = m->as_bool();
    aq.allowOther = true;
    aq.secret = false;
    if (auto* opts = q.if_contains("options"); opts && opts->is_array())
      for (const auto& o : opts->as_array()) {
        if (!o.is_object()) continue;
        auto* label = o.as_object().if_contains("label");
        if (!label || !label->is_string() || label->as_string().empty()) continue;
        acpx::AskOption ao;
        ao.label = label->as_string();
        if (auto* d = o.as_object().if_contains("description"); d && d->is_string()) ao.description = d->as_string();
        aq.options.push_back(std::move(ao));
      }
    out.push_back(std::move(aq));
  }
  return out;
}

// The response is keyed by question id, while the child gets its answers keyed by question text.
// Several choices are joined, so "A" and "B" become "A, B"; a question without an answer gets no
// key.
bj::object answeredInput(const bj::value& input, const std::vector<acpx::AskQuestion>& questions,
                         const acpx::AskResponse& answer) {
  bj::object answers;
  for (const auto& q : questions) {
    auto it = answer.answers.find(q.id);
    if (it == answer.answers.end() || it->second.empty()) continue;
    std::string joined;
    for (const auto& a : it->second) joined += (joined.empty() ? "" : ", ") + a;
    answers[q.question] = joined;
  }
  // Starts from a copy of the child's own input, so its other members go back unchanged next to
  // the answers.
  bj::object out = input.is_object() ? input.as_object() : bj::object{};
  out["answers"] = std::move(answers);
  return out;
}

// --- the session's handling of its child's permission requests ---

namespace {

// The fields of a can_use_tool request; a field that does not decode stays empty.
struct toolRequest {
  std::string toolName;
  // Stays an object in every case: parseToolRequest only replaces it with another object, which
  // lets onControlRequest call as_object() without a check.
  bj::value input = bj::object{};
  std::string toolUseID;
  bj::array suggestions;
  std::string title, description, decisionReason;
};

toolRequest parseToolRequest(const bj::object& body) {
  toolRequest r;
  r.toolName = base::json::StringAt(body, "tool_name");
  if (auto* in = body.if_contains("input"); in && in->is_object()) r.input = *in;
  r.toolUseID = base::json::StringAt(body, "tool_use_id");
  if (auto* s = body.if_contains("permission_suggestions"); s && s->is_array()) r.suggestions = s->as_array();
  r.title = base::json::StringAt(body, "title");
  r.description = base::json::StringAt(body, "description");
  r.decisionReason = base::json::StringAt(body, "decision_reason");
  return r;
}

bj::object allowBody(const toolRequest& r, const bj::value& input, const bj::array* permissions = nullptr) {
  bj::object b{{"behavior", "allow"}, {"updatedInput", input}, {"toolUseID", r.toolUseID}};
  if (permissions) b["updatedPermissions"] = *permissions;
  return b;
}

bj::object denyBody(const toolRequest& r, std::string_view message) {
  return bj::object{{"behavior", "deny"}, {"message", message}, {"toolUseID", r.toolUseID}};
}

}  // namespace

// A command counts as a skill when it is not marked builtin, or when its name is in skills, so a
// builtin one can gain the mark later through learnSkills.
bj::array commandList(const bj::array& cmds, const std::set<std::string>& skills) {
  bj::array list;
  for (const auto& c : cmds) {
    if (!c.is_object()) continue;
    const auto& co = c.as_object();
    std::string name = base::json::StringAt(co, "name");
    bj::object cmd{{"name", name}, {"description", base::json::StringAt(co, "description")}};
    if (auto hint = base::json::StringAt(co, "argumentHint"); !hint.empty()) cmd["input"] = bj::object{{"hint", hint}};
    auto* builtin = co.if_contains("builtin");
    bool isBuiltin = builtin && builtin->is_bool() && builtin->as_bool();
    if (!isBuiltin || skills.count(name)) cmd["_meta"] = bj::object{{"skill", true}};
    list.push_back(std::move(cmd));
  }
  return list;
}

std::string Agent::session::currentID() {
  std::lock_guard lock(mu);
  return id;
}

// Returns only after the request is answered, so it blocks for as long as the client takes to
// choose. Each path below sends one answer; a null child gets none.
void Agent::session::onControlRequest(const std::shared_ptr<proc>& child, const std::string& requestID,
                                      const bj::value& request) {
  if (!child) return;
  static const bj::object kEmpty;
  const bj::object& body = request.is_object() ? request.as_object() : kEmpty;
  if (std::string subtype = base::json::StringAt(body, "subtype"); subtype != "can_use_tool") {
    child->respond(requestID, nullptr, "Hoxel does not handle " + subtype);
    return;
  }
  toolRequest r = parseToolRequest(body);

  // A context of its own, withdrawn by a control_cancel_request, by the
  // child's exit (then nobody is left to read the answer) or by the adapter's
  // Close.
  base::Context ctx = base::Context::WithCancel(a->stopCtx_);
  uint64_t token;
  {
    std::lock_guard lock(a->pendingMu_);
    // The token tells apart two registrations under one request id. If token 1's entry is replaced
    // by token 2's, the cleanup of the first finds 2, not 1, and leaves the entry in place.
    token = ++a->nextPending_;
    a->pending_.insert_or_assign(requestID, std::make_pair(token, ctx));
  }
  {
    std::lock_guard lock(mu);
    ++openInputs;
  }
  // waitDone also returns when ctx is cancelled, which is what lets the cleanup join this thread
  // while the child still runs.
  std::thread exitWatch([child, ctx] {
    if (child->waitDone(ctx)) ctx.Cancel();
  });
  auto answer = [&](const bj::object& response) { child->respond(requestID, response, ""); };
  // On every way out, after the answer.
  struct finish {
    session* s;
    const std::shared_ptr<proc>& child;
    const std::string& requestID;
    uint64_t token;
    base::Context& ctx;
    std::thread& watch;
    ~finish() {
      {
        std::lock_guard lock(s->mu);
        // An exit already set the count to zero; never below it, and never
        // for the requests of a child that is gone.
        if (s->p == child && s->openInputs > 0) --s->openInputs;
      }
      // Cancel must come before join: the watcher may still be waiting on a running child. The
      // join cannot be left out, since destroying a joinable std::thread ends the program.
      ctx.Cancel();
      watch.join();
      std::lock_guard lock(s->a->pendingMu_);
      auto it = s->a->pending_.find(requestID);
      if (it != s->a->pending_.end() && it->second.first == token) s->a->pending_.erase(it);
    }
  } cleanup{this, child, requestID, token, ctx, exitWatch};

  const bj::object& input = r.input.as_object();
  // The makers' own command-line tool, when plainly called, is allowed at once.
  if (r.toolName == "Bash")
    if (auto* c = input.if_contains("command"); c && c->is_string() && sysenv::SafeHoxelCLI(c->as_string())) {
      answer(allowBody(r, r.input));
      return;
    }

  if (r.toolName == "ExitPlanMode") {
    std::string plan = base::json::StringAt(input, "plan");
    auto chosen = askPermission(ctx, r.toolUseID, "Ready to code?", "switch_mode", r.input, plan, planOptions());
    // A failed request, a choice without an id and "plan" all keep the child planning.
    if (!chosen.ok() || chosen->empty() || *chosen == "plan") {
      answer(denyBody(r, kKeepPlanning));
      return;
    }
    // The session takes the mode, and the client hears of it, before the
    // child goes on: its turn may end (and the prompt be answered) as soon as
    // it has the answer.
    {
      std::lock_guard lock(mu);
      mode = *chosen;
    }
    update(bj::object{{"sessionUpdate", "current_mode_update"}, {"currentModeId", *chosen}});
    // The mode travels inside the allow answer, so no separate set_permission_mode request is
    // sent.
    bj::array perms{bj::object{{"type", "setMode"}, {"mode", *chosen}, {"destination", "session"}}};
    answer(allowBody(r, r.input, &perms));
    return;
  }

  if (r.toolName == "AskUserQuestion") {
    auto questions = askQuestions(r.input);
    if (questions.empty()) {
      answer(denyBody(r, kNoQuestions));
      return;
    }
    acpx::AskRequest req;
    req.sessionId = currentID();
    req.toolCallId = r.toolUseID;
    req.questions = questions;
    std::optional<acpx::AskResponse> resp;
    // The shared lock is held through the call so that conn_ stays in place. Without a connection,
    // or when the call or the decoding fails, resp stays unset and the request is denied below.
    std::shared_lock conn(a->connMu_);
    if (a->conn_) {
      auto raw = a->conn_->CallExtension(ctx, acpx::kAsk, acp::Encode(req));
      acpx::AskResponse decoded;
      if (raw.ok() && base::json::Bind(*raw, decoded).ok()) resp = std::move(decoded);
    }
    conn.unlock();
    if (!resp || resp->cancelled) {
      answer(denyBody(r, acpx::AskUnansweredText(resp ? &*resp : nullptr)));
      return;
    }
    answer(allowBody(r, answeredInput(r.input, questions, *resp)));
    return;
  }

  // Ordinary permission.
  std::string dir;
  {
    std::lock_guard lock(mu);
    dir = cwd;
  }
  toolDesc desc = describeTool(r.toolName, r.input, dir);
  std::string title = r.title.empty() ? desc.title : r.title;
  // The child's own description comes first, its decision reason second; if both are empty,
  // askPermission leaves the detail out.
  std::string detail = r.description.empty() ? r.decisionReason : r.description;
  auto chosen = askPermission(ctx, r.toolUseID, title, desc.kind, r.input, detail, toolOptions(!r.suggestions.empty()));
  if (!chosen.ok()) {
    answer(denyBody(r, kCancelled));
  } else if (*chosen == "allow_once") {
    answer(allowBody(r, r.input));
  } else if (*chosen == "allow_always") {
    // An allow_always that was not offered, because there were no suggestions, is answered like
    // allow_once.
    answer(allowBody(r, r.input, r.suggestions.empty() ? nullptr : &r.suggestions));
  } else {
    // Any other id, the empty one included, counts as a rejection.
    answer(denyBody(r, kRejected));
  }
}

// Returns the id of the chosen option, or an empty string when the client reports a selection
// without one; each caller treats that as a refusal. A missing connection, a failed call and any
// other outcome come back as errors.
base::Result<std::string> Agent::session::askPermission(const base::Context& ctx, const std::string& toolCallID,
                                                        const std::string& title, const std::string& kind,
                                                        const bj::value& input, const std::string& detail,
                                                        std::vector<acp::PermissionOption> options) {
  bj::object call{
      {"toolCallId", toolCallID}, {"title", title}, {"kind", kind}, {"status", "pending"}, {"rawInput", input}};
  if (!detail.empty()) call["_meta"] = bj::object{{"hoxel", bj::object{{"detail", detail}}}};
  acp::RequestPermissionRequest req;
  req.sessionId = currentID();
  req.toolCall = std::move(call);
  req.options = std::move(options);
  std::shared_lock conn(a->connMu_);
  if (!a->conn_) return base::Error(base::Kind::kNotConnected, "no client connection");
  auto r = a->conn_->RequestPermission(ctx, req);
  conn.unlock();
  if (!r.ok()) return r.error();
  if (r->outcome.outcome == "selected") return r->outcome.optionId.value_or("");
  return base::Canceled("the permission request was cancelled");
}

size_t Agent::openControlRequests() {
  std::lock_guard lock(pendingMu_);
  return pending_.size();
}

// Copies the context under the lock and cancels it after. The entry stays for the handler's
// cleanup to erase, and an id that is unknown or already finished does nothing.
void Agent::session::cancelControl(const std::string& requestID) {
  std::optional<base::Context> ctx;
  {
    std::lock_guard lock(a->pendingMu_);
    if (auto it = a->pending_.find(requestID); it != a->pending_.end()) ctx = it->second.second;
  }
  if (ctx) ctx->Cancel();
}

// The skills are kept by the agent, the command list by the session. insert().second is true only
// for a new name, so with "a" known, the names "a" and "b" send an update, and the same names a
// second time send none. Names learnt while the session has no command list yet are kept, without
// an update.
void Agent::session::learnSkills(const bj::array& names) {
  bj::array commands;
  {
    std::lock_guard lock(mu);
    commands = cmds;
  }
  bool learnt = false;
  bj::array list;
  {
    std::lock_guard lock(a->mu_);
    for (const auto& n : names)
      if (n.is_string()) learnt |= a->skills_.insert(std::string(n.as_string())).second;
    if (learnt && !commands.empty()) list = commandList(commands, a->skills_);
  }
  if (list.empty()) return;
  update(bj::object{{"sessionUpdate", "available_commands_update"}, {"availableCommands", std::move(list)}});
}

std::vector<std::string> Agent::session::allowRules(const std::string& tool, const bj::value& input) {
  static const bj::object kEmpty;
  // The claude:: qualifier is needed: the bare name would find this member first and call it
  // again. An input that is no object is passed as an empty one.
  return claude::allowRules(tool, input.is_object() ? input.as_object() : kEmpty);
}

}  // namespace hoxel::claude
