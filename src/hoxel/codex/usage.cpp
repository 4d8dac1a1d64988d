// Plan usage: the account's rate-limit windows from account/rateLimits/read.
#include <boost/json.hpp>

#include "base/format.h"
#include "hoxel/codex/internal.h"
#include "hoxel/codex/wire.h"
#include "hoxel/i18n/i18n.h"
#include "hoxel/rpcline/rpcline.h"

namespace hoxel::codex {

namespace {

// The host the rate limits come from, named when reading them times out.
constexpr char kQuotaHost[] = "chatgpt.com";

// The Chinese unit has no plural form. In English 1 gives "1 day", while 0 and 3 give "0 days" and
// "3 days".
std::string plural(int64_t n, std::string_view zh, std::string_view en) {
  if (i18n::Current() == "zh") return base::Format("%d %s", n, zh);
  if (n == 1) return "1 " + std::string(en);
  return base::Format("%d %ss", n, en);
}

// A JSON number may be stored in any of three forms. A double loses its fraction, so 299.9 reads
// as 299. No value, as opposed to 0, means that the member is absent or not a number.
std::optional<int64_t> intOf(const bj::object* o, std::string_view key) {
  const bj::value* v = o ? o->if_contains(key) : nullptr;
  if (!v) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->get_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->get_double());
  return std::nullopt;
}

}  // namespace

// Names a window by the largest unit that divides it evenly: 2880 is "2 days", 300 is "5 hours",
// and 90 stays "90 minutes". A missing or non-positive length is just "Quota".
std::string windowLabel(std::optional<int64_t> mins) {
  if (!mins || *mins <= 0) return std::string(i18n::T("额度", "Quota"));
  // A week is 7 * 1440 minutes and must be tested before the day case, which would call it "7
  // days".
  if (*mins == 10080) return std::string(i18n::T("本周", "This week"));
  if (*mins % 1440 == 0) return plural(*mins / 1440, "天", "day");
  if (*mins % 60 != 0) return plural(*mins, "分钟", "minute");
  return plural(*mins / 60, "小时", "hour");
}

// Flattens the answer into one list of limits, one for each window present. The snapshots by limit
// id are preferred; the single "rateLimits" is used when that map is absent or empty.
acpx::UsageResponse convertRateLimits(const bj::value& answer) {
  const bj::object* a = answer.if_object();
  std::vector<const bj::object*> snaps;
  const bj::value* byId = a ? a->if_contains("rateLimitsByLimitId") : nullptr;
  if (byId && byId->is_object() && !byId->get_object().empty()) {
    // Sorting keeps the order of the limits independent of the order in the answer. The pointers
    // refer into answer, which outlives them.
    std::map<std::string, const bj::object*> sorted;  // limit ids in byte order
    for (const auto& [id, snap] : byId->get_object())
      if (snap.is_object()) sorted[std::string(id)] = &snap.get_object();
    for (const auto& [id, snap] : sorted) snaps.push_back(snap);
  } else if (const bj::value* one = a ? a->if_contains("rateLimits") : nullptr; one && one->is_object()) {
    snaps.push_back(&one->get_object());
  }
  acpx::UsageResponse out;
  for (const bj::object* snap : snaps) {
    // The plan is taken from the first snapshot that names one.
    if (out.plan.empty()) out.plan = str(snap, "planType");
    std::string prefix;
    // The prefix tells the windows of several limits apart. A snapshot with no name and limit id
    // "other" gives "other · 5 hours", whereas the id "codex" gives plain "5 hours".
    if (std::string name = str(snap, "limitName"); !name.empty())
      prefix = name + " · ";
    else if (std::string id = str(snap, "limitId"); !id.empty() && id != "codex")
      prefix = id + " · ";
    for (const char* kind : {"primary", "secondary"}) {
      const bj::value* w = snap->if_contains(kind);
      if (!w || !w->is_object()) continue;
      const bj::object& win = w->get_object();
      acpx::UsageLimit l;
      l.kind = kind;
      if (const bj::value* p = win.if_contains("usedPercent"); p && p->is_number()) l.percent = p->to_number<double>();
      std::optional<int64_t> mins = intOf(&win, "windowDurationMins");
      l.windowMins = mins.value_or(0);
      // Scaled by 1000, as from seconds to milliseconds; a missing reset time stays 0.
      l.resetsAt = intOf(&win, "resetsAt").value_or(0) * 1000;
      l.label = prefix + windowLabel(mins);
      out.limits.push_back(std::move(l));
    }
  }
  return out;
}

base::Result<acpx::UsageResponse> Agent::usage(const base::Context& ctx) {
  PELMAR_ASSIGN(auto conn, client(ctx));
  auto r = conn->Call(ctx, "account/rateLimits/read", bj::object{{"excludeResetCreditDetails", true}});
  if (!r.ok()) {
    // The caller's context is examined, not the call's error, so the hint about the network
    // appears only when the caller's own time ran out. Other errors pass unchanged.
    if (auto st = ctx.Err(); !st.ok() && base::Is(st.error(), base::Kind::kTimeout))
      return base::Error(base::Kind::kTimeout,
                         base::Text::Plain(std::string(i18n::T("codex 查额度超时：多半是连不上 ",
                                                               "codex timed out reading the quota: most likely ")) +
                                           kQuotaHost +
                                           std::string(i18n::T("（看看网络 / 代理）",
                                                               " can't be reached (check the network / proxy)"))));
    return r.error();
  }
  return convertRateLimits(*r);
}

}  // namespace hoxel::codex
