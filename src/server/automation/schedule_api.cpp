// local/schedules: every project's schedules with their next and last runs,
// and the actions run, config and toggle.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "brand/brand.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "jsondir/json_dir.h"
#include "server/automation/scheduled.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
using SysTime = std::chrono::system_clock::time_point;

// Builds the schedules answer and carries out run, config and toggle. A plain GET returns the
// whole answer, while a POST names a schedule and an action, and each action that succeeds replies
// with that same whole answer. For each project, listOf copies what it needs out of the
// scheduler's records under the scheduler's mu, and fillCounts then adds badges outside it,
// because counting queries a table. scheduleResponse takes mu itself, so the actions release it
// before they call it.
constexpr size_t kPromptChars = 200;
constexpr size_t kUpcomingShown = 20;
// The bound is inclusive: a count exactly 30 s old is still served, one 31 s old is taken again.
constexpr auto kCountKept = std::chrono::seconds(30);

// One entry of a project's list, with the count it still needs.
struct listed {
  // name is the effective name, which the list is sorted by; id is the one from the schedule's
  // definition and is part of the count's cache key.
  std::string id, name;
  bj::object info;
  // Held here as a copy, so fillCounts can use it after the scheduler's lock is gone. Stays empty
  // when the schedule has no count or its count cannot be read.
  std::optional<schedules::CountSpec> count;
};

// Used for the effective timing and, when that differs, for the file's own timing under "default".
// A part that is empty is left out, so a missing key means it is not set.
bj::object timing(const schedules::Def& d) {
  bj::object o;
  if (!d.every.empty()) o["every"] = d.every;
  if (!d.at.empty()) o["at"] = d.at;
  if (!d.jitter.empty()) o["jitter"] = d.jitter;
  return o;
}

// The entries of one project, by name; the caller holds the scheduler's mu.
std::vector<listed> listOf(const Server& s, scheduler& sc, const scheduledProject& p, std::optional<base::Error>* err) {
  // ps belongs to the scheduler's shared records, so everything taken from it below is copied into
  // the entries before the caller lets go of mu.
  projectSchedules& ps = upToDateSchedules(s, sc, p.ID, p.Dir);
  const SysTime now = clockOf(s)->Now();
  std::vector<listed> out;
  for (const schedules::Def& d : ps.defs) {
    auto c = ps.custom.find(d.ID);
    // The user's changes laid over the file's definition; a null pointer means there are none. d
    // stays the file's version, for comparison.
    const schedules::Def eff = schedules::effective(d, c == ps.custom.end() ? nullptr : &c->second);
    auto stIt = ps.state.find(d.ID);
    const scheduleStateEntry* st = stIt == ps.state.end() ? nullptr : &stIt->second;
    auto run = ps.running.find(d.ID);
    const bool assistant = !d.prompt.empty() || !d.task.empty();
    // Assistant work needs an open project. For a closed one the entry says so, and the time
    // branch below gives it no next run.
    const bool onlyWhenOpen = assistant && !p.Open;
    const bool disabled = st && st->Disabled;

    bj::object o;
    o["id"] = d.ID;
    if (!eff.fn.empty()) o["fn"] = eff.fn;
    if (!eff.prompt.empty()) {
      bool cut = false;
      std::string prompt(base::FirstChars(eff.prompt, kPromptChars, &cut));
      // The mark is added only when something was cut: a prompt of 250 characters shows 200 and
      // "…", one of 200 shows whole.
      if (cut) prompt += "…";
      o["prompt"] = prompt;
    }
    if (!eff.task.empty()) o["task"] = eff.task;
    o["name"] = eff.name;
    for (auto& [k, v] : timing(eff)) o[k] = v;
    // Shown only when the timing differs: with "1h" in the file and "2h" from the user, every is
    // "2h" and default is {"every":"1h"}.
    if (eff.every != d.every || eff.at != d.at || eff.jitter != d.jitter) o["default"] = timing(d);
    // Follows the presence of a user record, not a difference in timing, so it can be set without
    // "default".
    if (c != ps.custom.end()) o["customized"] = true;
    if (std::vector<bj::object> params = schedules::paramInfos(d, eff); !params.empty())
      o["params"] = bj::array(params.begin(), params.end());
    o["disabled"] = disabled;
    o["running"] = run != ps.running.end();
    if (run != ps.running.end() && !run->second.ChatID.empty()) o["chat_id"] = run->second.ChatID;
    std::optional<SysTime> next;
    if (d.isDue()) {
      auto up = ps.upcoming.find(d.ID);
      // The front of the upcoming rows is taken as the soonest. With no upcoming row, or when
      // switched off, the entry has no next_at.
      if (!disabled && up != ps.upcoming.end() && !up->second.empty()) next = up->second.front().second;
    } else if (!disabled && !onlyWhenOpen) {
      // Never shows a time in the past: if the computed run was 10:05 and it is 10:07 now, the
      // answer is 10:07.
      next = std::max(eff.next(lastStart(ps, d.ID), now), now);
    }
    if (next) o["next_at"] = base::RFC3339Nano(*next, false);
    if (st && st->Last) o["last"] = base::json::ToValue(*st->Last);
    if (st && !st->LastOK.empty()) o["last_ok"] = st->LastOK;
    o["fails"] = st ? st->Fails : 0;
    if (onlyWhenOpen) o["only_when_open"] = true;
    if (d.isDue()) {
      auto spec = schedules::dueSpec(d.File, d);
      bj::object due;
      // A due part that cannot be read leaves both names empty instead of dropping the entry, so
      // the schedule stays visible.
      due["table"] = spec.ok() ? spec->table : "";
      due["field"] = spec.ok() ? spec->field : "";
      bj::array shown;
      size_t more = 0;
      if (auto up = ps.upcoming.find(d.ID); up != ps.upcoming.end()) {
        for (const auto& [rowID, at] : up->second) {
          // With 25 upcoming rows, 20 are listed and more is 5.
          if (shown.size() < kUpcomingShown)
            shown.push_back(bj::object{{"id", rowID}, {"at", base::RFC3339Nano(at, false)}});
          else
            ++more;
        }
      }
      due["upcoming"] = std::move(shown);
      if (more > 0) due["more"] = more;
      o["due"] = std::move(due);
    }
    listed e{d.ID, eff.name, std::move(o), std::nullopt};
    if (d.count) {
      auto spec = schedules::countSpec(d.File, d);
      if (spec.ok()) e.count = std::move(*spec);
    }
    out.push_back(std::move(e));
  }
  // Entries with the same name keep the order of the definitions, so the list does not shuffle
  // between requests.
  std::stable_sort(out.begin(), out.end(), [](const listed& a, const listed& b) { return a.name < b.name; });
  // The error goes out beside the entries that could be read, not instead of them.
  if (ps.defsErr) *err = *ps.defsErr;
  return out;
}

// Sets the count badges, each taken again only after 30 s; a count that
// fails leaves its entry without a badge.
void fillCounts(const Server& s, const scheduledProject& p, std::vector<listed>& list) {
  scheduledState& st = scheduledOf(s);
  for (listed& e : list) {
    if (!e.count) continue;
    std::string key = p.ID;
    // The NUL keeps the pairs "a" + "bc" and "ab" + "c" apart. It is appended as a char because a
    // "\0" literal would add nothing.
    key += '\0';
    key += e.id;
    const SysTime now = clockOf(s)->Now();
    std::optional<int64_t> n;
    {
      // Held for the lookup alone. Two requests may therefore count the same rows at once, and the
      // later store wins.
      std::lock_guard<std::mutex> lock(st.mu);
      if (auto it = st.counts.find(key); it != st.counts.end() && now - it->second.at <= kCountKept) n = it->second.n;
    }
    if (!n) {
      auto counted = countRows(s, p, *e.count);
      // A failure is not cached, so the next list tries again.
      if (!counted.ok()) continue;
      n = *counted;
      std::lock_guard<std::mutex> lock(st.mu);
      // Stamped with the time from before the query, so the age includes the time spent counting.
      st.counts[key] = {now, *n};
    }
    e.info["count"] = schedules::countBadge(*e.count, *n);
  }
}

// Moves each info out, so the list must not be read for them afterwards.
bj::array entries(std::vector<listed>& list) {
  bj::array out;
  for (listed& e : list) out.push_back(std::move(e.info));
  return out;
}

base::Error noSuchSchedule(const std::string& id) {
  return i18n::KindErrorf(base::Kind::kNotExist, "没有这个定时任务：%s", "No such scheduled task: %s", id);
}

// Members left out of the body stay empty.
struct configBody {
  std::string every, at, jitter;
  bj::object input;
};
constexpr auto JSONMembers(const configBody*) {
  using namespace base::json;
  return Members(Member("every", &configBody::every), Member("at", &configBody::at),
                 Member("jitter", &configBody::jitter), Member("input", &configBody::input));
}

// A body without "disabled" switches the schedule on.
struct toggleBody {
  bool disabled = false;
};
constexpr auto JSONMembers(const toggleBody*) {
  using namespace base::json;
  return Members(Member("disabled", &toggleBody::disabled));
}

// The id may itself hold a slash: in a project with the plugin crm, "crm/sync/run" is schedule
// "crm/sync" and action "run". That is why the project is settled before the path is split.
void apiSchedules(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  // The whole answer.
  if (rest.empty() && r.method == "GET") return writeJSON(w, scheduleResponse(s));
  // The project.
  const std::string want = r.Query().Get("project");
  std::optional<scheduledProject> found;
  // Without the parameter the current project is meant.
  for (const scheduledProject& p : scheduleProjects(s))
    if (want.empty() ? p.Current : p.ID == want) {
      found = p;
      break;
    }
  if (!found)
    return fail(w, 404, i18n::KindErrorf(base::Kind::kNotExist, "没有这个项目：%s", "No such project: %s", want));
  const scheduledProject& p = *found;
  // The schedule and the action. A body is read and decoded before the
  // scheduler's lock is taken: a client that sends it slowly must not hold up
  // every project's schedules (the loop's passes and every list).
  auto [id, action] = jsondir::splitNameAction(p.Dir, rest);
  const bool post = r.method == "POST";
  configBody config;
  toggleBody toggle;
  // Kept for later, so that an unknown schedule answers 404 even when the body is bad too.
  base::Status bodyRead;
  if (post && action == "config") bodyRead = readJSON(r, config);
  if (post && action == "toggle") bodyRead = readJSON(r, toggle);
  scheduler& sc = schedulerOf(s);
  // Can be released early, which every branch does before it answers: the mutex is not recursive,
  // and scheduleResponse locks it again.
  std::unique_lock<std::mutex> lock(sc.mu);
  projectSchedules& ps = upToDateSchedules(s, sc, p.ID, p.Dir);
  auto def = std::find_if(ps.defs.begin(), ps.defs.end(), [&](const schedules::Def& d) { return d.ID == id; });
  if (def == ps.defs.end() || !post) {
    lock.unlock();
    return fail(w, 404, noSuchSchedule(id));
  }
  // A copy, because def points into ps.defs, which may change once the lock is released.
  const schedules::Def file = *def;
  if (action == "run") {
    // A manual run ignores the switch and the times.
    if ((!file.prompt.empty() || !file.task.empty()) && !p.Open) {
      lock.unlock();
      return fail(w, 409,
                  i18n::New("交给助手的定时任务只在打开这个项目时跑：先切到这个项目",
                            "Scheduled assistant tasks only run while their project is open: switch to it "
                            "first",
                            base::Kind::kPrecondition));
    }
    auto c = ps.custom.find(id);
    // A schedule driven by table rows runs as its file says; user changes are laid over the other
    // kinds only.
    const schedules::Def eff =
        file.isDue() ? file : schedules::effective(file, c == ps.custom.end() ? nullptr : &c->second);
    lock.unlock();
    if (!startScheduled(s, p, eff))
      return fail(w, 409, i18n::New("这个任务正在跑", "This task is already running", base::Kind::kExist));
    return writeJSON(w, scheduleResponse(s));
  }
  if (action == "config") {
    // The user's timing and input.
    if (!bodyRead.ok()) {
      lock.unlock();
      return fail(w, 400, bodyRead.error());
    }
    std::optional<schedules::Custom> kept;
    // The record in memory changes only after the save succeeded, so a refused or failed change
    // leaves the old timing in force.
    if (auto st = schedules::saveCustom(p.Dir, file, config.every, config.at, config.jitter, config.input, &kept);
        !st.ok()) {
      lock.unlock();
      return fail(w, 400, st.error());
    }
    // An empty kept means no user change remains, as when the timing sent equals the file's.
    if (kept)
      ps.custom[id] = *kept;
    else
      ps.custom.erase(id);
    lock.unlock();
    return writeJSON(w, scheduleResponse(s));
  }
  if (action == "toggle") {
    // The on/off switch.
    if (!bodyRead.ok()) {
      lock.unlock();
      return fail(w, 400, bodyRead.error());
    }
    // Creates the record of a schedule that has none yet. The last run and the failure count are
    // left as they were.
    ps.state[id].Disabled = toggle.disabled;
    saveSchedState(ps);
    lock.unlock();
    return writeJSON(w, scheduleResponse(s));
  }
  lock.unlock();
  fail(w, 404, errNoSuchAction(action));
}

}  // namespace

bj::object scheduleResponse(const Server& s) {
  const config::Config& cfg = *configOf(s);
  bj::object out;
  // These empty values stand when no project is current.
  out["list"] = bj::array();
  out["error"] = "";
  out["file"] = "schedules/";
  out["server"] = cfg.Server;
  out["workspace"] = !cfg.Server && brand::WorkspaceMode();
  bj::array groups;
  scheduler& sc = schedulerOf(s);
  for (const scheduledProject& p : scheduleProjects(s)) {
    std::optional<base::Error> err;
    std::vector<listed> list;
    {
      // Taken anew for each project, so a long answer does not keep the scheduler waiting
      // throughout.
      std::lock_guard<std::mutex> lock(sc.mu);
      list = listOf(s, sc, p, &err);
    }
    fillCounts(s, p, list);
    bj::array shown = entries(list);
    const std::string errText = err ? err->Message() : "";
    if (p.Current) {
      // A copy, since the same entries are moved into the project's group below.
      out["list"] = shown;
      out["error"] = errText;
    }
    // Projects with nothing to show are left out, but the current one is always a group and one
    // with an error is still reported.
    if (shown.empty() && !err && !p.Current) continue;
    bj::object g;
    g["project_id"] = p.ID;
    g["name"] = p.Name;
    if (p.Current) g["current"] = true;
    g["list"] = std::move(shown);
    if (!errText.empty()) g["error"] = errText;
    groups.push_back(std::move(g));
  }
  out["projects"] = std::move(groups);
  return out;
}

void registerSchedules(Registry& r) {
  r.tasks[kRunSchedules] = runSchedules;
  r.api[kApiSchedules] = apiSchedules;
}

}  // namespace pelmar::server::automation
