/*
 * Runs the timed schedules of the projects the server knows. A loop wakes on a fixed beat, lists
 * the projects, refreshes each one's cached definitions and state, and hands whatever is due to a
 * background task. Projects' schedule data lives in one scheduler object guarded by its mutex, so
 * passes, starts and finished runs see consistent running marks. A started run stays marked as
 * running until its result is recorded, which also writes the state file.
 */
#include "server/automation/scheduler.h"

#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include "base/clock.h"
#include "base/clock_sleep.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "brand/brand.h"
#include "config/config.h"
#include "jsondir/json_dir.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "server/family.h"

namespace pelmar::server::automation {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using SysTime = std::chrono::system_clock::time_point;

// Both offsets count from the loop's start, so passes fall at 20 s, then 30 s, 60 s, 90 s and so
// on; the first gap is only 10 s.
constexpr auto kFirstPass = std::chrono::seconds(20);
constexpr auto kBeat = std::chrono::seconds(30);
constexpr auto kPollEvery = std::chrono::seconds(60);

// Covers both the schedule files and the user's overrides, so a change to either one makes the
// cached definitions stale.
std::string signature(const std::string& dir) {
  return jsondir::dirSignature(dir, "schedules") + schedules::customSignature(dir);
}

// Reads the state file; one that does not parse is logged and moved aside
// (its switches and stamps are not lost to the next save).
std::map<std::string, scheduleStateEntry> readSchedState(const std::string& file) {
  std::map<std::string, scheduleStateEntry> out;
  auto text = base::ReadFile(file);
  if (!text.ok()) return out;
  if (auto st = base::json::Decode(*text, out); !st.ok()) {
    const std::string aside = file + ".broken";
    std::error_code ec;
    fs::rename(file, aside, ec);
    base::Logf("定时任务的记录 %s 读不了，已挪到 %s：%v", file, aside, st.error());
    // A failed decode may have filled some entries already; the caller gets either the whole state
    // or none of it.
    out.clear();
  }
  return out;
}

// Moves overrides that older versions kept in the state into override files;
// true when a file was written.
bool migrateCustom(projectSchedules& ps) {
  bool wrote = false;
  for (const schedules::Def& d : ps.defs) {
    auto it = ps.state.find(d.ID);
    if (it == ps.state.end() || !it->second.Custom) continue;
    const std::string file = schedules::customFile(ps.dir, d.ID);
    std::error_code ec;
    // An override file that already exists wins over the copy in the state, and schedules with
    // isDue() take no override file; in both cases the old copy is simply dropped below.
    if (!fs::exists(file, ec) && !d.isDue()) {
      schedules::Custom c = *it->second.Custom;
      c.input = {};
      if (auto st = schedules::writeCustom(file, c); !st.ok()) {
        base::Logf("定时任务 %s 改过的时间挪不进 %s：%v", d.ID, "user/schedules", st.error());
        // The copy stays in the state, so the next reload tries the move again.
        continue;
      }
      wrote = true;
    }
    it->second.Custom.reset();
    saveSchedState(ps);
  }
  return wrote;
}

// Makes an ID usable as a single name without slashes: "daily/report" becomes "daily__report".
std::string sanitized(const std::string& id) {
  std::string out;
  for (char c : id) {
    if (c == '/')
      out += "__";
    else
      out += c;
  }
  return out;
}

}  // namespace

scheduler& schedulerOf(const Server& s) { return coreState(s).Get<scheduler>(); }

// Gives nullopt both when the schedule has no recorded run and when its stamp does not parse, so
// the two look the same to next().
std::optional<SysTime> lastStart(const projectSchedules& ps, const std::string& id) {
  auto it = ps.state.find(id);
  if (it == ps.state.end() || !it->second.Last) return std::nullopt;
  auto t = base::ParseRFC3339(it->second.Last->StartedAt);
  if (!t.ok()) return std::nullopt;
  return *t;
}

// Writes the whole state of one project, replacing the file atomically so a reader never meets a
// half-written one. Sorted keys keep the output stable between saves.
void saveSchedState(const projectSchedules& ps) {
  bj::object all;
  for (const auto& [id, st] : ps.state) all[id] = base::json::ToValue(st);
  base::json::WriteOptions o;
  o.sort_keys = true;
  o.indent = 2;
  base::Status st = base::MkdirAll(fs::path(ps.file).parent_path(), 0700);
  if (st.ok()) st = base::WriteFileAtomic(ps.file, base::json::Write(all, o) + "\n", 0600);
  if (!st.ok()) base::Logf("写定时任务的记录 %s 失败：%v", ps.file, st.error());  // the next save tries again
}

// Both callers hold sc.mu, and must, since this changes the shared cache and may write files. The
// returned reference points into sc.projects and is used under the same lock.
projectSchedules& upToDateSchedules(const Server& s, scheduler& sc, const std::string& projectID,
                                    const std::string& dir) {
  auto [it, made] = sc.projects.try_emplace(projectID);
  projectSchedules& ps = it->second;
  // The state file is read only once per project; from then on the copy in memory counts, and each
  // save overwrites the file with it.
  if (made) {
    ps.file = (fs::path(configOf(s)->Dir) / "workspaces" / projectID / "schedules.json").string();
    ps.state = readSchedState(ps.file);
  }
  const std::string sig = signature(dir);
  // An empty signature never matches, so the definitions are then read again on every call.
  if (dir == ps.dir && sig == ps.sig && !sig.empty()) return ps;
  ps.dir = dir;
  ps.sig = sig;
  ++ps.reads;
  auto defs = schedules::parseSchedules(dir, sc.checks);
  if (defs.ok()) {
    ps.defs = std::move(*defs);
    ps.defsErr.reset();
  } else {
    // With no definitions nothing of this project comes due, but its state is kept. The signature
    // is already stored, so a broken file is not parsed again until something changes.
    ps.defs.clear();
    ps.defsErr = defs.error();
    base::Logf("项目 %s 的定时任务读不了：%v", projectID, defs.error());
  }
  // The migration's own writes change the signature; taking it anew avoids a needless reload on
  // the next call.
  if (migrateCustom(ps)) ps.sig = signature(dir);
  ps.custom = schedules::readCustoms(dir, ps.defs);
  return ps;
}

std::vector<scheduledProject> scheduleProjects(const Server& s) {
  const config::Config& cfg = *configOf(s);
  std::vector<scheduledProject> out;
  const bool viewReady = projectReady(s);
  const std::vector<Server> open = views(s);
  // In this mode there is a single project with a fixed ID, and the folder list is not consulted.
  if (!cfg.Server && brand::WorkspaceMode()) {
    const std::string id = "workspace";
    const std::string dir = cfg.DirFor(id);
    if (!pelmar::lumbra::ReadProject(dir).ok()) return out;
    scheduledProject p{id, dir, projectName(s, id, dir), true, false};
    if (viewReady && projectWS(s).ProjectID == id) p.Open = true;
    for (const Server& v : open)
      if (projectWS(v).ProjectID == id) p.Open = true;
    out.push_back(std::move(p));
    return out;
  }
  // The first entry for an ID wins, so the order below matters: a project that is open and also
  // listed as a folder keeps its open flag.
  std::set<std::string> seen;
  auto add = [&](const std::string& id, const std::string& dir, bool current, bool isOpen) {
    if (id.empty() || !seen.insert(id).second) return;
    out.push_back({id, dir, projectName(s, id, dir), current, isOpen});
  };
  if (viewReady) add(projectWS(s).ProjectID, projectWS(s).Dir, true, true);
  for (const Server& v : open) add(projectWS(v).ProjectID, projectWS(v).Dir, false, true);
  const std::string host = loginHost(s);
  for (const projects::Folder& f : projects::Folders(cfg)) {
    auto ws = pelmar::lumbra::OpenWorkspaceOn(f.dir, host);
    if (ws.ok()) add(ws->ProjectID, ws->Dir, false, false);  // folders that do not open are left out
  }
  return out;
}

void tickSchedules(const Server& s) {
  const SysTime now = clockOf(s)->Now();
  const std::vector<scheduledProject> projects = scheduleProjects(s);
  scheduler& sc = schedulerOf(s);
  // Due schedules are gathered under the lock and started after it is released, because
  // startScheduled takes the same non-recursive mutex.
  std::vector<std::pair<scheduledProject, schedules::Def>> due;
  {
    std::lock_guard<std::mutex> lock(sc.mu);
    for (const scheduledProject& p : projects) {
      projectSchedules& ps = upToDateSchedules(s, sc, p.ID, p.Dir);
      for (const schedules::Def& d : ps.defs) {
        if (!p.Open && d.fn.empty()) continue;  // assistant schedules run only while their project is open
        if (auto st = ps.state.find(d.ID); st != ps.state.end() && st->second.Disabled) continue;
        if (ps.running.count(d.ID)) continue;
        if (d.isDue()) {
          auto polled = ps.polled.find(d.ID);
          // The stamp is set when a run starts, so a schedule polled at one beat is passed over 30
          // s later and becomes eligible once a full 60 s have gone by.
          if (polled == ps.polled.end() || now - polled->second >= kPollEvery) due.emplace_back(p, d);
          continue;
        }
        auto c = ps.custom.find(d.ID);
        schedules::Def eff = schedules::effective(d, c == ps.custom.end() ? nullptr : &c->second);
        if (eff.next(lastStart(ps, d.ID), now) <= now) due.emplace_back(p, std::move(eff));
      }
    }
  }
  for (const auto& [p, d] : due) startScheduled(s, p, d);
  sc.passes.fetch_add(1);
}

bool startScheduled(const Server& s, const scheduledProject& p, const schedules::Def& def) {
  scheduler& sc = schedulerOf(s);
  startedRun r;
  r.project = p;
  r.def = def;
  startedRunTask task;
  {
    std::lock_guard<std::mutex> lock(sc.mu);
    task = sc.runTask;
    if (!task) return false;  // none set: nothing is started
    projectSchedules& ps = upToDateSchedules(s, sc, p.ID, p.Dir);
    // Checked again because the lock was free between the pass and this call, and another start
    // may have come in meanwhile.
    if (ps.running.count(def.ID)) return false;
    r.start = clockOf(s)->Now();
    if (auto v = openView(s, p.ID)) {
      // Borrowed like the task's own view: the core waits for its tasks.
      r.view = taskView(*v);
    }
    r.run.StartedAt = base::RFC3339Nano(r.start, false);
    // Only schedules with a task or prompt get a chat, and only with an open view. "daily/report"
    // started at Unix second 1700000000 gets "sched-daily__report-1700000000".
    if ((!def.task.empty() || !def.prompt.empty()) && r.view)
      r.run.ChatID = base::Format("sched-%s-%d", sanitized(def.ID),
                                  std::chrono::duration_cast<std::chrono::seconds>(r.start.time_since_epoch()).count());
    // Marked before the task is launched, so no later pass can start it twice; recordScheduled
    // removes the mark.
    ps.running[def.ID] = r.run;
    if (def.isDue()) ps.polled[def.ID] = r.start;
  }
  // The callable and the run are captured by value, as the task can outlive this call.
  startTask(s, [task, r](const Server& view, const base::Context& ctx) { task(view, ctx, r); });
  return true;
}

// Ends a run begun by startScheduled. Without this call the schedule stays marked as running and
// is skipped by later passes.
void recordScheduled(const Server& s, const std::string& projectID, const std::string& id,
                     const scheduleRunRecord& run) {
  scheduler& sc = schedulerOf(s);
  std::lock_guard<std::mutex> lock(sc.mu);
  auto it = sc.projects.find(projectID);
  if (it == sc.projects.end()) return;
  projectSchedules& ps = it->second;
  ps.running.erase(id);
  scheduleStateEntry& st = ps.state[id];
  st.Last = run;
  // Fails counts failures in a row: two failures and then a success give 1, 2, 0. LastOK keeps its
  // older stamp through failures.
  if (run.OK) {
    st.LastOK = run.StartedAt;
    st.Fails = 0;
  } else {
    ++st.Fails;
  }
  saveSchedState(ps);
}

void runSchedules(const Server& s, const base::Context& ctx) {
  base::Clock& clock = *clockOf(s);
  const auto t0 = clock.Monotonic();
  if (!base::SleepFor(clock, ctx, kFirstPass)) return;
  tickSchedules(s);
  for (int64_t k = 1;; ++k) {
    // Beats are computed from t0, not from the end of the last pass, so the time a pass takes does
    // not add up as drift.
    const auto beat = t0 + k * kBeat;
    const auto now = clock.Monotonic();
    if (beat > now) {
      if (!base::SleepFor(clock, ctx, beat - now)) return;
    } else {
      // If a pass ends 130 s after t0 with k at 3, k becomes 4 and the pass runs now; the next
      // beat is at 150 s.
      k = (now - t0) / kBeat;  // beats missed during the pass are dropped; this one runs at once
    }
    // The late branch does not sleep, so cancellation has to be checked here as well.
    if (ctx.Done()) return;
    tickSchedules(s);
  }
}

}  // namespace pelmar::server::automation
