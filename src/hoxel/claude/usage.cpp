/*
 * Finds out how much of the plan's limits is used, by asking a Claude Code child and reading its
 * JSON answer. Agent::usage prefers the child of a live session and otherwise starts one just for
 * the question. Both answers go through parseUsage, which fails as a whole on a member of the
 * wrong type but accepts missing ones. Each limit is labelled by its kind, and its reset time
 * becomes milliseconds.
 */
#include "hoxel/claude/usage.h"

#include <algorithm>
#include <filesystem>

#include "base/format.h"
#include "base/scope.h"
#include "hoxel/claude/members.h"
#include "hoxel/claude/session.h"
#include "hoxel/i18n/i18n.h"

namespace hoxel::claude {

namespace {

// A number member that may be null or missing; false when of another type.
bool getNum(const bj::object& o, std::string_view key, std::optional<double>& out) {
  // Cleared first, so no earlier value survives when the member is missing or wrong.
  out.reset();
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_number()) return false;
  out = v->to_number<double>();
  return true;
}

base::Error badAnswer(std::string_view what) {
  return base::Error(base::Kind::kInvalid, "get_usage: unexpected answer: " + std::string(what));
}

// Reads `l.kind`, so that must be set before the call. The windows are in minutes: 5 × 60 = 300
// and 7 × 24 × 60 = 10080. An unknown kind keeps its name with spaces, "monthly_all" becoming
// "monthly all", and gets no window.
void labelFor(acpx::UsageLimit& l, const std::string& model) {
  if (l.kind == "session") {
    l.label = i18n::T("5 小时", "5 hours");
    l.windowMins = 300;
  } else if (l.kind == "weekly_all" || l.kind == "weekly_scoped") {
    l.label = i18n::T("本周", "This week");
    if (l.kind == "weekly_scoped" && !model.empty()) l.label += " · " + model;
    l.windowMins = 10080;
  } else {
    l.label = l.kind;
    std::replace(l.label.begin(), l.label.end(), '_', ' ');
  }
}

}  // namespace

// For example, "1970-01-01T00:01:00Z" gives 60000.
int64_t isoMs(std::string_view text) {
  if (text.empty()) return 0;
  auto t = base::ParseRFC3339(text);
  if (!t.ok()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
}

base::Result<acpx::UsageResponse> parseUsage(const bj::value& body) {
  if (!body.is_object()) return badAnswer("not an object");
  const auto& o = body.as_object();
  acpx::UsageResponse r;
  // The plan, and whether limits are given.
  if (!optString(o, "subscription_type", r.plan)) return badAnswer("subscription_type");
  // A missing or null flag counts as false, and then only the plan is returned, even when
  // `rate_limits` is there.
  bool available = false;
  if (auto* v = o.if_contains("rate_limits_available"); v && !v->is_null()) {
    if (!v->is_bool()) return badAnswer("rate_limits_available");
    available = v->as_bool();
  }
  const bj::object* rl;
  if (!optObject(o, "rate_limits", rl)) return badAnswer("rate_limits");
  // The per-model limits when listed, else the five-hour and weekly windows.
  if (!available || !rl) return r;
  const bj::array* limits = nullptr;
  if (auto* v = rl->if_contains("limits"); v && !v->is_null()) {
    if (!v->is_array()) return badAnswer("rate_limits.limits");
    limits = &v->as_array();
  }
  // An empty list counts as none and falls through to the windows; the two sources are never
  // mixed.
  if (limits && !limits->empty()) {
    for (const auto& e : *limits) {
      if (!e.is_object()) return badAnswer("rate_limits.limits");
      const auto& eo = e.as_object();
      acpx::UsageLimit l;
      std::optional<double> pct;
      std::string resets, model;
      // `m` starts as null because its lookup is skipped when there is no scope.
      const bj::object *scope, *m = nullptr;
      if (!optString(eo, "kind", l.kind) || !getNum(eo, "percent", pct) || !optString(eo, "resets_at", resets) ||
          !optObject(eo, "scope", scope) || (scope && !optObject(*scope, "model", m)) ||
          (m && !optString(*m, "display_name", model)))
        return badAnswer("rate_limits.limits");
      // A listed limit without a percentage is kept and shown as 0, whereas a window without
      // `utilization` is left out below.
      l.percent = pct.value_or(0);
      l.resetsAt = isoMs(resets);
      labelFor(l, model);
      r.limits.push_back(std::move(l));
    }
    return r;
  }
  // `key` is the member to read and `kind` picks the label. A missing window is no error and adds
  // nothing.
  auto window = [&](std::string_view key, const char* kind) -> base::Status {
    const bj::object* w;
    if (!optObject(*rl, key, w)) return badAnswer(key);
    if (!w) return base::Ok();
    std::optional<double> util;
    std::string resets;
    if (!getNum(*w, "utilization", util) || !optString(*w, "resets_at", resets)) return badAnswer(key);
    if (!util) return base::Ok();
    acpx::UsageLimit l;
    l.kind = kind;
    l.percent = *util;
    l.resetsAt = isoMs(resets);
    labelFor(l, "");
    r.limits.push_back(std::move(l));
    return base::Ok();
  };
  if (auto st = window("five_hour", "session"); !st.ok()) return st.error();
  if (auto st = window("seven_day", "weekly_all"); !st.ok()) return st.error();
  return r;
}

base::Result<acpx::UsageResponse> Agent::usage(const base::Context& ctx) {
  const bj::object ask{{"subtype", "get_usage"}, {"skip_behaviors", true}};
  // A live session's child answers without a start.
  if (auto live = liveProcs(); !live.empty()) {
    // Only the first live child is asked. A failed call falls through to a child of its own, but
    // an answer that does not parse is returned as the error.
    auto r = live.front()->control(ctx, ask);
    if (r.ok()) return parseUsage(*r);
    if (log_) log_("get_usage on a session's claude failed err=" + r.error().Message());
  }
  // Else a short-lived child of its own.
  auto b = bin();
  if (!b.ok()) return b.error();
  spawnOpts o;
  o.Bin = *b;
  o.Dir = std::filesystem::temp_directory_path().string();
  o.Args = opts_.Args;
  o.Env = opts_.Env;
  auto spawned = proc::spawn(
      log_, [](const bj::object&, const std::string&) {}, o, opts_.timing, *opts_.launcher);
  if (!spawned.ok()) return spawned.error();
  std::shared_ptr<proc> child = *spawned;
  // Stopped on a task of its own on every way out.
  auto stop = base::Defer([this, child] { runAlways([c = child] { c->stop(); }); });
  // Initialize, then ask, within the probe limit.
  auto limited = base::Context::WithTimeout(ctx, opts_.timing.usageProbe);
  auto init = child->control(limited, bj::object{{"subtype", "initialize"}});
  if (!init.ok()) return base::Error::Wrap("claude initialize: ", init.error());
  auto r = child->control(limited, ask);
  if (!r.ok()) return r.error();
  return parseUsage(*r);
}

}  // namespace hoxel::claude
